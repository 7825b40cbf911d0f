#include "gtgprod_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "full_sens_mod.h"
#include "sparse_sens_mod.h"
#include "thread_work_mod.h"

namespace vx {

namespace {

// Cube dimensions in the order wtn takes them (vertical first).
struct CubeShape {
  int nn[3];
  explicit CubeShape(const CubeDims& d) : nn{d.pz, d.px, d.py} {}
};

// The calling thread's ncell_mtx temporary of the full form, in a vector
// because the layout conversions take vectors; kept between calls.
std::vector<double>& cells_temp(int which, std::size_t n, const char* routine) {
  thread_local std::vector<double> temps[2];
  std::vector<double>& v = temps[which];
  if (v.size() != n) {
    try {
      v.resize(n);
    } catch (const std::bad_alloc&) {
      report_allocation_failure(routine);
    }
  }
  return v;
}

}  // namespace

MatrixState make_matrix_state(MatrixFile file) {
  MatrixState G;
  G.file = std::move(file);
  if (G.file.compressed()) {
    G.filter = set_wavelet_filter(G.file.filter);
    G.dims = CubeDims{G.file.pz, G.file.px, G.file.py};
  }
  return G;
}

MatrixState read_matrix_state(const std::string& filename) { return make_matrix_state(read_matrix_file(trim(filename))); }

void prepare_products(MatrixState& G, int threads) {
  const int T = threads > 0 ? threads : omp_get_max_threads();
  if (G.compressed()) {
    long long total = 0;
    for (const SparseRow& r : G.file.rows) total += static_cast<long long>(r.idx.size());
    const double mean = static_cast<double>(total) / G.file.ndata;
    G.nseg = std::max(static_cast<int>(std::ceil(mean / 5000.0)), T);
    try {
      G.gwork.assign(static_cast<std::size_t>(G.file.ndata), 0.0);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("getpar");
    }
  } else {
    G.nchunk = std::max(static_cast<int>(std::ceil(G.file.ncell_mtx / 10000.0)), T);
  }
}

MatrixState getpar(const std::string& filename) {
  MatrixState G = read_matrix_state(filename);
  prepare_products(G);
  return G;
}

void scale_rows(MatrixState& G, const std::vector<double>& sd) {
  const int ndata = G.file.ndata;
  if (sd.size() != static_cast<std::size_t>(ndata)) internal_stop("size(sd) /= ndata");
  const std::size_t ncell = static_cast<std::size_t>(G.file.ncell_mtx);
  for (int i = 0; i < ndata; ++i) {
    const double s = 1.0 / sd[i];
    if (G.compressed()) {
      for (float& v : G.file.rows[i].val) v = static_cast<float>(static_cast<double>(v) * s);
    } else {
      float* col = G.file.gfull.data() + ncell * i;
      for (std::size_t k = 0; k < ncell; ++k) col[k] = static_cast<float>(static_cast<double>(col[k]) * s);
    }
  }
}

ObsSet apply_data_weights(MatrixState& G, const std::string& obs_filename) {
  ObsSet obs = read_data_file(obs_filename, true, G.file.ndata);
  scale_rows(G, obs.sd);
  return obs;
}

void gprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d) {
  d.resize(static_cast<std::size_t>(G.file.ndata));
  if (G.compressed()) {
    double* cube = thread_work(WorkSlot::cube, G.dims.nw(), "gprod");
    const CubeShape shape(G.dims);
    model_to_cube(L, m, cube, G.dims, 0);
    wtn(G.filter, cube, shape.nn, 1);
    calc_gv(G, cube, d.data());
    return;
  }
  const std::size_t ncell = static_cast<std::size_t>(G.file.ncell_mtx);
  if (m.size() == ncell) {
    calc_full_gv(G, m.data(), d.data());
  } else if (m.size() == L.mesh.ncells()) {
    std::vector<double>& t = cells_temp(0, ncell, "gprod");
    full_to_topo(L, m, t);
    calc_full_gv(G, t.data(), d.data());
  } else {
    fatal_exit("problem in gprod\n");
  }
}

void gtprod(const MatrixState& G, const CellLayout& L, std::vector<double>& y, const std::vector<double>& v) {
  if (v.size() != static_cast<std::size_t>(G.file.ndata)) internal_stop("size(v) /= ndata");
  if (G.compressed()) {
    double* cube = thread_work(WorkSlot::cube, G.dims.nw(), "gtprod");
    const CubeShape shape(G.dims);
    calc_gtv(G, v.data(), cube);
    wtn(G.filter, cube, shape.nn, -1);
    cube_to_model(L, cube, G.dims, y);
    return;
  }
  const std::size_t ncell = static_cast<std::size_t>(G.file.ncell_mtx);
  if (y.size() == ncell) {
    calc_full_gtv(G, v.data(), y.data());
  } else {
    std::vector<double>& t = cells_temp(0, ncell, "gtprod");
    calc_full_gtv(G, v.data(), t.data());
    topo_to_active(L, t, y);
  }
}

void gtgprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& x, std::vector<double>& y) {
  if (G.compressed()) {
    double* cube = thread_work(WorkSlot::cube, G.dims.nw(), "gtgprod");
    const CubeShape shape(G.dims);
    model_to_cube(L, x, cube, G.dims, 0);
    wtn(G.filter, cube, shape.nn, 1);
    calc_gtgv(G, cube);
    wtn(G.filter, cube, shape.nn, -1);
    cube_to_model(L, cube, G.dims, y);
    return;
  }
  const std::size_t ncell = static_cast<std::size_t>(G.file.ncell_mtx);
  if (x.size() == ncell) {
    if (y.size() != ncell) internal_stop("size(y) /= size(x)");
    calc_full_gtgv(G, x.data(), y.data());
  } else {
    std::vector<double>& t1 = cells_temp(0, ncell, "gtgprod");
    std::vector<double>& t2 = cells_temp(1, ncell, "gtgprod");
    active_to_topo(L, x, t1);
    calc_full_gtgv(G, t1.data(), t2.data());
    topo_to_active(L, t2, y);
  }
}

}  // namespace vx
