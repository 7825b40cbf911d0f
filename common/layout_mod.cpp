#include "layout_mod.h"

#include <algorithm>

#include "frame_mod.h"

namespace vx {

namespace {

// Air cells of column (i, j); the counts are stored y fastest.
inline int air_of(const CellLayout& L, int i, int j) {
  return L.above.empty() ? 0 : L.above[column_index(L.mesh, i, j)];
}

void check_full(const CellLayout& L, std::size_t n) {
  if (n != L.mesh.ncells()) internal_stop("size(full) /= # of cells");
}

void check_columns(const CellLayout& L) {
  if (!L.above.empty() && L.above.size() != L.mesh.ncolumns()) internal_stop("size(cells_above_topo) /= # of columns");
  if (L.act.index.size() != L.mesh.ncells()) internal_stop("size(active_index) /= # of cells");
}

// Walks the columns in topography-vector order (x fastest, then y) and calls
// fn(first cell below the ground, cells below the ground, position in the
// topography vector) for each; stops with `what` unless the columns fill a
// vector of `size` values exactly.
// Only the columns of the northing planes j0 <= j < j1 are handed to fn.
template <class Fn>
void for_each_ground_column(const CellLayout& L, std::size_t size, const char* what, Fn&& fn, int j0 = 0,
                            int j1 = -1) {
  const Mesh& m = L.mesh;
  if (j1 < 0) j1 = m.ny;
  std::size_t p = 0;
  for (int j = 0; j < m.ny; ++j) {
    for (int i = 0; i < m.nx; ++i) {
      const int k0 = std::min(std::max(air_of(L, i, j), 0), m.nz);
      const std::size_t len = static_cast<std::size_t>(m.nz - k0);
      if (p + len > size) internal_stop(what);
      if (j >= j0 && j < j1) fn(m.cell(i, j, k0), len, p);
      p += len;
    }
  }
  if (p != size) internal_stop(what);
}

}  // namespace

int next_pow2(int n) {
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

void compress_full_model(const CellLayout& L, const std::vector<double>& full, std::vector<double>& amodel) {
  if (amodel.size() != static_cast<std::size_t>(L.act.ncell)) internal_stop("size(amodel) /= ncell");
  check_full(L, full.size());
  check_columns(L);
  const int* idx = L.act.index.data();
  const std::size_t n = full.size();
  for (std::size_t c = 0; c < n; ++c)
    if (idx[c] > 0) amodel[idx[c] - 1] = full[c];
}

void expand_active_model(const CellLayout& L, const std::vector<double>& amodel, std::vector<double>& full) {
  if (amodel.size() != static_cast<std::size_t>(L.act.ncell)) internal_stop("size(amodel) /= ncell");
  check_columns(L);
  const std::size_t n = L.mesh.ncells();
  if (full.size() != n) full.assign(n, 0.0);
  const int* idx = L.act.index.data();
  // The inactive lists exist only once the reference model has set them;
  // before that (or in programs that never set them) those cells expand to 0.
  const std::vector<double>& iv = L.act.inactive_values;
  const std::vector<double>& mi = L.act.m_inf;
  std::size_t z = 0;
  for (std::size_t c = 0; c < n; ++c) {
    const int a = idx[c];
    if (a > 0) {
      full[c] = amodel[a - 1];
    } else if (a < 0) {
      const std::size_t b = static_cast<std::size_t>(-a) - 1;
      full[c] = b < mi.size() ? mi[b] : 0.0;
    } else {
      full[c] = z < iv.size() ? iv[z] : 0.0;
      ++z;
    }
  }
}

void full_to_topo(const CellLayout& L, const std::vector<double>& full, std::vector<double>& amodel) {
  check_full(L, full.size());
  check_columns(L);
  double* dst = amodel.data();
  for_each_ground_column(L, amodel.size(), "idx1 /= size(amodel)", [&](std::size_t c0, std::size_t len, std::size_t p) {
    const double* src = full.data() + c0;
    std::copy(src, src + len, dst + p);
  });
}

void topo_to_active(const CellLayout& L, const std::vector<double>& m1, std::vector<double>& m2, int j0, int j1) {
  if (m2.size() != static_cast<std::size_t>(L.act.ncell)) internal_stop("size(m2) /= ncell");
  check_columns(L);
  const int* idx = L.act.index.data();
  for_each_ground_column(
      L, m1.size(), "idx1 /= size(m1)",
      [&](std::size_t c0, std::size_t len, std::size_t p) {
        const int* col = idx + c0;
        const double* src = m1.data() + p;
        for (std::size_t k = 0; k < len; ++k)
          if (col[k] > 0) m2[col[k] - 1] = src[k];
      },
      j0, j1);
}

void active_to_topo(const CellLayout& L, const std::vector<double>& m2, std::vector<double>& m1, int j0, int j1) {
  if (m2.size() != static_cast<std::size_t>(L.act.ncell)) internal_stop("size(m2) /= ncell");
  check_columns(L);
  const int* idx = L.act.index.data();
  for_each_ground_column(
      L, m1.size(), "idx1 /= size(m1)",
      [&](std::size_t c0, std::size_t len, std::size_t p) {
        const int* col = idx + c0;
        double* dst = m1.data() + p;
        for (std::size_t k = 0; k < len; ++k) dst[k] = col[k] > 0 ? m2[col[k] - 1] : 0.0;
      },
      j0, j1);
}

void model_to_cube(const CellLayout& L, const std::vector<double>& x, double* cube, const CubeDims& dims,
                   int pad_with_mean, int j0, int j1) {
  const Mesh& m = L.mesh;
  const std::size_t ncells = m.ncells();
  const bool active = x.size() == static_cast<std::size_t>(L.act.ncell);
  if (!active && x.size() != ncells) internal_stop("size(x) /= # of cells");
  if (dims.pz < m.nz || dims.px < m.nx || dims.py < m.ny) internal_stop("wavelet cube smaller than the mesh");
  if (active) check_columns(L);

  double e = 0.0;
  if (pad_with_mean > 0 && !x.empty()) {
    double s = 0.0;
    for (double v : x) s += v;
    e = s / static_cast<double>(x.size());
  }

  const int* idx = L.act.index.data();
  const double* xv = x.data();
  const std::size_t pz = static_cast<std::size_t>(dims.pz);
  if (j1 < 0) j1 = dims.py;
  double* col = cube + static_cast<std::size_t>(j0) * dims.px * pz;
  for (int j = j0; j < j1; ++j) {
    for (int i = 0; i < dims.px; ++i, col += pz) {
      if (j >= m.ny || i >= m.nx) {
        std::fill(col, col + pz, e);
        continue;
      }
      const std::size_t c0 = m.cell(i, j, 0);
      if (active) {
        const int* ic = idx + c0;
        // Active indices rise along the column; when the last cell's index is
        // the first ground cell's plus the cells between, every cell below the
        // ground is active and the column is one contiguous run of x.
        const int k0 = std::min(std::max(air_of(L, i, j), 0), m.nz);
        if (k0 < m.nz && ic[k0] > 0 && ic[m.nz - 1] - ic[k0] == m.nz - 1 - k0) {
          std::fill(col, col + k0, e);
          std::copy(xv + ic[k0] - 1, xv + ic[k0] - 1 + (m.nz - k0), col + k0);
        } else {
          for (int k = 0; k < m.nz; ++k) col[k] = ic[k] > 0 ? xv[ic[k] - 1] : e;
        }
      } else {
        std::copy(xv + c0, xv + c0 + m.nz, col);
      }
      std::fill(col + m.nz, col + pz, e);
    }
  }
}

void cube_to_model(const CellLayout& L, const double* cube, const CubeDims& dims, std::vector<double>& amodel, int j0,
                   int j1) {
  const Mesh& m = L.mesh;
  if (amodel.size() != static_cast<std::size_t>(L.act.ncell)) internal_stop("size(amodel) /= ncell");
  if (dims.pz < m.nz || dims.px < m.nx || dims.py < m.ny) internal_stop("wavelet cube smaller than the mesh");
  check_columns(L);
  const int* idx = L.act.index.data();
  const std::size_t pz = static_cast<std::size_t>(dims.pz);
  if (j1 < 0) j1 = m.ny;
  for (int j = j0; j < j1; ++j) {
    for (int i = 0; i < m.nx; ++i) {
      const double* col = cube + (static_cast<std::size_t>(j) * dims.px + i) * pz;
      const int* ic = idx + m.cell(i, j, 0);
      // Air cells lie at the top of the column and are never active.
      const int k0 = std::min(std::max(air_of(L, i, j), 0), m.nz);
      for (int k = k0; k < m.nz; ++k)
        if (ic[k] > 0) amodel[ic[k] - 1] = col[k];
    }
  }
}

}  // namespace vx
