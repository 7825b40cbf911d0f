#include "kernel_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "frame_mod.h"
#include "interrupt_mod.h"
#include "vector_isa.h"

namespace vx {

MatrixFile matrix_file_of(const SensProblem& P, Compression& cz, std::vector<double> sens_diag) {
  MatrixFile mf;
  mf.ndata = P.obs.ndata;
  mf.ncell_mtx = P.act.ncell;
  mf.mesh = P.mesh;
  mf.above = P.above;
  mf.filter = cz.coeffs;
  mf.pz = cz.dims.pz;
  mf.px = cz.dims.px;
  mf.py = cz.dims.py;
  mf.cell_weight = P.cell_weight;
  mf.rows = std::move(cz.rows);
  mf.gfull = std::move(cz.gfull);
  mf.sens_diag = std::move(sens_diag);
  mf.loc_x = P.obs.x;
  mf.loc_y = P.obs.y;
  mf.loc_z = P.obs.z;
  mf.component = P.obs.component;
  return mf;
}

TestBox test_box(const Mesh& m) {
  std::mt19937 rng(20260101u);
  auto span = [&](int n, int& b, int& e) {
    const int len = std::max(1, n / 4);
    b = static_cast<int>(rng() % static_cast<unsigned>(n - len + 1));
    e = b + len;
  };
  TestBox box;
  span(m.nx, box.ib, box.ie);
  span(m.ny, box.jb, box.je);
  span(m.nz, box.kb, box.ke);
  return box;
}

std::vector<char> test_block(const SensProblem& P) {
  const Mesh& m = P.mesh;
  const TestBox box = test_box(m);
  std::vector<char> flag(static_cast<std::size_t>(P.ncell()), 0);
  for (int j = box.jb; j < box.je; ++j)
    for (int i = box.ib; i < box.ie; ++i)
      for (int k = box.kb; k < box.ke; ++k) {
        const int a = P.act.index[m.cell(i, j, k)];
        if (a > 0) flag[static_cast<std::size_t>(a - 1)] = 1;
      }
  return flag;
}

namespace {

// One pass over a row g of unweighted sensitivities: |g| into ap and the
// test sums (dsum of 0.01 g, the test model's datum; bsum of g over the
// block's cells, bmask 1 there and 0 elsewhere, when Block), then g times
// the reciprocal cell weights iw into gw (which may be g) and its square
// into dp (Divide: g divided by the cell weights, iw holding the weights
// themselves, as the uncompressed rows keep them).
// Eight lanes at a time; the two sums keep eight lanes added in lane order
// at the end, so the sums are the same in every run.
template <bool Block, bool Divide = false>
VX_WIDE_CLONES void row_statistics(const double* g, double* gw, const double* iw, const double* bmask, std::size_t n,
                                   double* ap, double* dp, double& dsum, double& bsum) {
  const mask8 no_sign = mask8{} + 0x7fffffffffffffffLL;
  lanes8 dl = {}, bl = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const lanes8 v = *reinterpret_cast<const lanes8*>(g + k);
    lanes8* ak = reinterpret_cast<lanes8*>(ap + k);
    lanes8* dk = reinterpret_cast<lanes8*>(dp + k);
    *ak = *ak + (lanes8)((mask8)v & no_sign);
    dl += 0.01 * v;
    if (Block) bl += v * *reinterpret_cast<const lanes8*>(bmask + k);
    const lanes8 vw = Divide ? v / *reinterpret_cast<const lanes8*>(iw + k) : v * *reinterpret_cast<const lanes8*>(iw + k);
    *reinterpret_cast<lanes8*>(gw + k) = vw;
    *dk = *dk + vw * vw;
  }
  for (; k < n; ++k) {
    const double v = g[k];
    ap[k] += std::fabs(v);
    dl[0] += 0.01 * v;
    if (Block) bl[0] += v * bmask[k];
    const double vw = Divide ? v / iw[k] : v * iw[k];
    gw[k] = vw;
    dp[k] += vw * vw;
  }
  dsum = 0.0;
  bsum = 0.0;
  for (int l = 0; l < 8; ++l) {
    dsum += dl[l];
    bsum += bl[l];
  }
}

// row_statistics for the same column of NR rows at once (no block sum):
// g[b] the values of row b, gw[b] where its weighted values go.  The sums
// of every cell take the rows in order b = 0, 1, ..., each term as
// row_statistics adds it, so ap and dp end as NR calls in that order would
// leave them, bit for bit; they are read and written once instead of NR
// times.  dsum[b] as row_statistics returns it for row b.
template <int NR, bool Divide>
VX_WIDE_CLONES void rows_statistics(const double* const* g, double* const* gw, const double* iw, std::size_t n,
                                    double* ap, double* dp, double* dsum) {
  const mask8 no_sign = mask8{} + 0x7fffffffffffffffLL;
  lanes8 dl[NR] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    lanes8* ak = reinterpret_cast<lanes8*>(ap + k);
    lanes8* dk = reinterpret_cast<lanes8*>(dp + k);
    const lanes8 wk = *reinterpret_cast<const lanes8*>(iw + k);
    lanes8 a = *ak, d = *dk;
    for (int b = 0; b < NR; ++b) {
      const lanes8 v = *reinterpret_cast<const lanes8*>(g[b] + k);
      a = a + (lanes8)((mask8)v & no_sign);
      dl[b] += 0.01 * v;
      const lanes8 vw = Divide ? v / wk : v * wk;
      *reinterpret_cast<lanes8*>(gw[b] + k) = vw;
      d = d + vw * vw;
    }
    *ak = a;
    *dk = d;
  }
  for (; k < n; ++k) {
    double a = ap[k], d = dp[k];
    for (int b = 0; b < NR; ++b) {
      const double v = g[b][k];
      a += std::fabs(v);
      dl[b][0] += 0.01 * v;
      const double vw = Divide ? v / iw[k] : v * iw[k];
      gw[b][k] = vw;
      d += vw * vw;
    }
    ap[k] = a;
    dp[k] = d;
  }
  for (int b = 0; b < NR; ++b) {
    double t = 0.0;
    for (int l = 0; l < 8; ++l) t += dl[b][l];
    dsum[b] = t;
  }
}

template <bool Divide>
void rows_statistics(int nr, const double* const* g, double* const* gw, const double* iw, std::size_t n, double* ap,
                     double* dp, double* dsum) {
  switch (nr) {
    case 1: return rows_statistics<1, Divide>(g, gw, iw, n, ap, dp, dsum);
    case 2: return rows_statistics<2, Divide>(g, gw, iw, n, ap, dp, dsum);
    default: internal_stop("rows_statistics: rows in flight");
  }
}

// True when the cells of the row are the active cells in cube order: every
// column's cells from its first one below the ground down are active with
// consecutive indices following the previous column's, and no other cell is
// active (vxmatrx makes every cell below the ground active).  Then a row
// can be written column by column straight into the cube.
bool row_is_cube_ordered(const SensProblem& P) {
  const Mesh& m = P.mesh;
  if (P.act.index.size() != m.ncells() || (!P.above.empty() && P.above.size() != m.ncolumns())) return false;
  int next = 1;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i) {
      const int top = P.above.empty() ? 0 : P.above[column_index(m, i, j)];
      for (int k = 0; k < m.nz; ++k) {
        const int a = P.act.index[m.cell(i, j, k)];
        if (k < top ? a > 0 : a != next++) return false;
      }
    }
  return next - 1 == P.ncell();
}

// Rows of gz computed column by column go through the cube two at a time
// on each thread, column by column together: column (i, j) of both rows is
// made, then their statistics are added in one pass (sens_avg, sens_diag
// and the reciprocal weights: 40 bytes per cell read or written once per
// pair of rows instead of once per row), and plane j of each cube is
// transformed once it is complete.  Each row in flight holds its own node
// table and cube (about 17 MB per thread on 10^6 cells); four rows gained
// no more than two on the scale probe (docs/scaling.md).
constexpr int rows_in_flight = 2;

// A row in flight: the table of its point, its cube (nw values), the line
// energies of its staged transform, its column buffer, and its test sums.
struct RowSlot {
  NodeTable tab;
  double* cube = nullptr;
  std::vector<double> own_cube;
  LineEnergies energy;
  std::vector<double> col;
  std::vector<int> cut;  // the far-field cut of every column of the plane (nx)
  AxisPieces yp;
  int datum = 0;
  double dsum = 0.0, bsum = 0.0;
};

// The rows of the data of slots[0..nrows) (with far_field, the far cells in
// their far-field form) and their statistics with each weighted row written
// straight into its cube (zeros elsewhere), as model_to_cube would lay it
// out, each column's first (vertical) axis transformed as soon as it is
// written (wtn_forward_lines) and each northing plane of a cube along its
// second axis as soon as it is complete (wtn_forward_plane): a row is never
// stored whole, each column is transformed in L1 on its way into the cube
// and each plane in cache.  The values, sums and transforms are
// those of the rows taken one after another (row_statistics column by
// column).
// `top` (nx values) is work storage of the caller.
void cube_rows(RowSlot* slots, int nrows, const SensProblem& P, bool far_field, const Compression& cz,
               const double* iw, bool divide, const TestBox& box, double* ap, double* dp, std::vector<int>& top) {
  const Mesh& m = P.mesh;
  const CubeDims& dims = cz.dims;
  const std::size_t pz = static_cast<std::size_t>(dims.pz);
  const std::size_t nz = static_cast<std::size_t>(m.nz);
  int nn[3];
  cz.cube_dims(nn);
  for (int b = 0; b < nrows; ++b) {
    RowSlot& s = slots[b];
    calc_fields(s.tab, m, P.above, P.obs.x[s.datum], P.obs.y[s.datum], m.ztop - P.obs.z[s.datum], far_field);
    s.dsum = s.bsum = 0.0;
  }
  // The first axis of each column is transformed as soon as the column is
  // written, while it is in cache; the planes then do the rest.
  const bool by_lines = wtn_forward_by_lines(cz.filter, nn);
  const std::size_t ncell = static_cast<std::size_t>(P.ncell());
  const double* g[rows_in_flight];
  double* gw[rows_in_flight];
  double ds[rows_in_flight];
  std::size_t r = 0;
  for (int j = 0; j < m.ny; ++j) {
    for (int b = 0; b < nrows; ++b) {
      // A cell whose span contains the point is split there (two pieces).
      slots[b].yp = axis_pieces(m.yn, P.obs.y[slots[b].datum], j);
      if (far_field) far_plane_setup(slots[b].tab, m, j);
    }
    // The columns' first cells below the ground and their far-field cuts,
    // gathered for the plane (both tables run along northing fastest).
    for (int i = 0; i < m.nx; ++i) top[static_cast<std::size_t>(i)] = P.above.empty() ? 0 : P.above[column_index(m, i, j)];
    for (int b = 0; b < nrows; ++b)
      for (int i = 0; i < m.nx; ++i)
        slots[b].cut[static_cast<std::size_t>(i)] = far_field ? slots[b].tab.col_cut[column_index(m, i, j)] : m.nz;
    for (int i = 0; i < m.nx; ++i) {
      const std::size_t c = static_cast<std::size_t>(j) * dims.px + i;
      const int top_i = top[static_cast<std::size_t>(i)];
      if (top_i >= m.nz) {
        for (int b = 0; b < nrows; ++b) std::fill(slots[b].cube + c * pz, slots[b].cube + (c + 1) * pz, 0.0);
        continue;
      }
      const std::size_t len = nz - static_cast<std::size_t>(top_i);
      if (r + len > ncell) internal_stop("indx /= size(g)");
      for (int b = 0; b < nrows; ++b) {
        RowSlot& s = slots[b];
        row_column(s.tab, m, P.obs.x[s.datum], s.yp, i, j, top_i, s.cut[static_cast<std::size_t>(i)], s.col.data());
        double* cc = s.cube + c * pz;
        std::fill(cc, cc + top_i, 0.0);
        std::fill(cc + nz, cc + pz, 0.0);
        g[b] = s.col.data();
        gw[b] = cc + top_i;
      }
      if (divide)
        rows_statistics<true>(nrows, g, gw, iw + r, len, ap + r, dp + r, ds);
      else
        rows_statistics<false>(nrows, g, gw, iw + r, len, ap + r, dp + r, ds);
      for (int b = 0; b < nrows; ++b) {
        RowSlot& s = slots[b];
        if (by_lines) wtn_forward_lines(cz.filter, s.cube + c * pz, nn, 1);
        s.dsum += ds[b];
        if (box.has_column(i, j))
          for (int k = std::max(top_i, box.kb); k < box.ke; ++k) s.bsum += s.col[static_cast<std::size_t>(k - top_i)];
      }
      r += len;
    }
    // The columns of the cube beyond the mesh's easting count hold zeros.
    for (int b = 0; b < nrows; ++b) {
      double* cube = slots[b].cube;
      std::fill(cube + (static_cast<std::size_t>(j) * dims.px + m.nx) * pz,
                cube + static_cast<std::size_t>(j + 1) * dims.px * pz, 0.0);
      wtn_forward_plane(cz.filter, cube, nn, j, slots[b].energy, by_lines);
    }
  }
  if (r != ncell) internal_stop("indx /= size(g)");
  // The planes beyond the mesh hold zeros, which the transform keeps.
  for (int b = 0; b < nrows; ++b)
    std::fill(slots[b].cube + static_cast<std::size_t>(m.ny) * dims.px * pz, slots[b].cube + dims.nw(), 0.0);
}

}  // namespace

KernelResult kernel(const SensProblem& P, Compression& cz, std::vector<double>& sens_avg,
                    std::vector<double>& sens_diag) {
  const int ndata = P.ndata();
  const int r0 = cz.row_begin, r1 = cz.row_end;
  const std::size_t ncell = static_cast<std::size_t>(P.ncell());
  if (sens_avg.size() != ncell || sens_diag.size() != ncell || P.cell_weight.size() != ncell)
    internal_stop("size(sens) /= ncell");
  const CellLayout L = P.layout();
  const Mesh& mesh = P.mesh;
  const double* w = P.cell_weight.data();
  // Compressed rows with the far field are weighted by a product with the
  // reciprocal weights (a division per cell costs more than the rest of the
  // weighting); rows of the closed form (no far field, uncompressed or
  // VX_EXACT_ROWS) keep the division, the values of earlier builds bit for bit.
  const bool divide = !(cz.compressed && cz.far_field);
  std::vector<double> inv_w(divide ? 0 : ncell);
  for (std::size_t k = 0; k < inv_w.size(); ++k) inv_w[k] = 1.0 / w[k];
  const double* iw = divide ? w : inv_w.data();

  // Accuracy tests: T is the forward transform of the weighted test model
  // 0.01 * w padded with zeros, so that sparse_row_dot(row, T) is the test
  // datum the compressed row predicts; B the same for the block model.
  KernelResult res;
  std::vector<double> T, B;
  std::vector<char> block;
  std::vector<double> bmask;  // the block as 1 (inside) and 0, for rows computed whole
  const TestBox box = test_box(mesh);
  int nn[3];
  cz.cube_dims(nn);
  // A compressed row goes column by column into the cube when the cells
  // allow it (always in vxmatrx); g is then one column.
  const bool by_columns = cz.compressed && row_is_cube_ordered(P);
  // Rows of a component other than gz are computed whole (calc_row_component).
  const bool whole_rows = !by_columns || !P.obs.component.empty();
  if (cz.compressed) {
    block = test_block(P);
    if (whole_rows) {
      bmask.assign(ncell, 0.0);
      for (std::size_t k = 0; k < ncell; ++k) bmask[k] = block[k] ? 1.0 : 0.0;
    }
    std::vector<double> test_model(ncell), block_model(ncell);
    for (std::size_t k = 0; k < ncell; ++k) {
      test_model[k] = 0.01 * w[k];
      block_model[k] = block[k] ? w[k] : 0.0;
    }
    T.assign(cz.dims.nw(), 0.0);
    B.assign(cz.dims.nw(), 0.0);
    model_to_cube(L, test_model, T.data(), cz.dims, 0);
    model_to_cube(L, block_model, B.data(), cz.dims, 0);
    for (std::vector<double>* v : {&res.d_full, &res.d_comp, &res.b_full, &res.b_comp})
      v->assign(static_cast<std::size_t>(ndata), 0.0);
    wtn(cz.filter, T.data(), nn, 1);
    wtn(cz.filter, B.data(), nn, 1);
  }

  to_screen("\nCalculating sensitivity matrix ...\n % done:\n");
  flush_all();
  long long done = 0;
  const long long held = r1 - r0;
  Progress progress(held);

  // Each thread's sums, added in thread order after the loop.
  const int nthreads = omp_get_max_threads();
  std::vector<std::vector<double>> avg(static_cast<std::size_t>(nthreads)), diag(avg.size());
  std::vector<long long> nnz(avg.size(), 0);
  ParallelStops stops;
#pragma omp parallel default(shared) num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    std::vector<double> g;
    CompressWork work;
    std::vector<RowSlot> slots(by_columns ? rows_in_flight : 1);
    std::vector<int> top;
    stops.run([&] {
      g.assign(whole_rows ? ncell : static_cast<std::size_t>(mesh.nz), 0.0);
      avg[tid].assign(ncell, 0.0);
      diag[tid].assign(ncell, 0.0);
      if (cz.compressed) {
        alloc_work(work, cz.dims);
        slots[0].cube = work.cube.data();
        for (std::size_t b = 1; b < slots.size(); ++b) {
          slots[b].own_cube.assign(cz.dims.nw(), 0.0);
          slots[b].cube = slots[b].own_cube.data();
        }
        if (by_columns) {
          for (RowSlot& s : slots) {
            s.col.assign(static_cast<std::size_t>(mesh.nz), 0.0);
            s.cut.assign(static_cast<std::size_t>(mesh.nx), 0);
          }
          top.assign(static_cast<std::size_t>(mesh.nx), 0);
        }
      }
    });
    // The rows of this thread: a contiguous block, the first (held % nt)
    // threads one row more (the blocks of a static schedule).
    const int nt = omp_get_num_threads();
    const int q = static_cast<int>(held / nt), extra = static_cast<int>(held % nt);
    const int lo = r0 + q * tid + std::min(tid, extra);
    const int hi = lo + q + (tid < extra ? 1 : 0);

    for (int i = lo; i < hi;) {
      int nb = 1;
      stops.run([&] {
        poll_interrupt();
        const Component comp = datum_component(P.obs, i);
        if (by_columns && comp == Component::gz) {
          nb = 0;
          while (nb < static_cast<int>(slots.size()) && i + nb < hi && datum_component(P.obs, i + nb) == Component::gz)
            slots[nb].datum = i + nb, ++nb;
          cube_rows(slots.data(), nb, P, cz.far_field, cz, iw, divide, box, avg[tid].data(), diag[tid].data(), top);
          for (int b = 0; b < nb; ++b) {
            RowSlot& s = slots[b];
            SparseRow& row = cz.rows[static_cast<std::size_t>(s.datum - r0)];
            compress_cube(cz, s.cube, true, row, nnz[tid], P.location_type[s.datum], work, comp, &s.energy);
            res.d_full[s.datum] = s.dsum;
            res.d_comp[s.datum] = sparse_row_dot(row, T.data());
            res.b_full[s.datum] = s.bsum;
            res.b_comp[s.datum] = sparse_row_dot(row, B.data());
          }
          return;
        }
        double dsum = 0.0, bsum = 0.0;
        const double d0 = mesh.ztop - P.obs.z[i];
        component_row(slots[0].tab, mesh, P.above, P.obs.x[i], P.obs.y[i], d0, comp, g, cz.compressed && cz.far_field);
        if (cz.compressed && !divide)
          row_statistics<true>(g.data(), g.data(), iw, bmask.data(), ncell, avg[tid].data(), diag[tid].data(), dsum,
                               bsum);
        else if (cz.compressed)
          row_statistics<true, true>(g.data(), g.data(), w, bmask.data(), ncell, avg[tid].data(), diag[tid].data(),
                                     dsum, bsum);
        else
          row_statistics<false, true>(g.data(), g.data(), w, nullptr, ncell, avg[tid].data(), diag[tid].data(), dsum,
                                      bsum);
        if (cz.compressed) {
          model_to_cube(L, g, work.cube.data(), cz.dims, 0);
          SparseRow& row = cz.rows[static_cast<std::size_t>(i - r0)];
          compress_cube(cz, work.cube.data(), false, row, nnz[tid], P.location_type[i], work, comp);
          res.d_full[i] = dsum;
          res.d_comp[i] = sparse_row_dot(row, T.data());
          res.b_full[i] = bsum;
          res.b_comp[i] = sparse_row_dot(row, B.data());
        } else {
          float* c = cz.gfull.data() + static_cast<std::size_t>(i - r0) * ncell;
          for (std::size_t k = 0; k < ncell; ++k) c[k] = static_cast<float>(g[k]);
        }
      });
      i += nb;
#pragma omp critical(vx_kernel_progress)
      {
        done += nb;
        progress.report(done);
      }
    }
    for (RowSlot& s : slots) dealloc_fields(s.tab);
    dealloc_work(work);
  }
  stops.rethrow();

  for (int t = 0; t < nthreads; ++t) {
    if (avg[t].empty()) continue;
    for (std::size_t k = 0; k < ncell; ++k) {
      sens_avg[k] += avg[t][k];
      sens_diag[k] += diag[t][k];
    }
    res.nnz += nnz[t];
    std::vector<double>().swap(avg[t]);
    std::vector<double>().swap(diag[t]);
  }
  for (std::size_t k = 0; k < ncell; ++k) sens_avg[k] /= ndata;
  return res;
}

}  // namespace vx
