/*
 * Computes d = G m for a matrix held in one of two forms. In the compressed form the model is laid
 * into a cube, transformed by wtn with G.filter, and each datum is a sparse dot product over that
 * cube. In the full form each datum is a dot product of one float row of ncell_mtx values with the
 * model. Each datum is computed whole by one thread in a static split.
 */
#include "row_gprod_mod.h"

#include <new>

#include "frame_mod.h"
#include "full_sens_mod.h"
#include "sparse_sens_mod.h"
#include "thread_work_mod.h"

namespace vx {

void row_gprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d) {
  const int ndata = G.file.ndata;
  d.resize(static_cast<std::size_t>(ndata));
  if (G.compressed()) {
    double* cube = thread_work(WorkSlot::cube, G.dims.nw(), "gprod");
    const int nn[3] = {G.dims.pz, G.dims.px, G.dims.py};
    model_to_cube(L, m, cube, G.dims, 0);
    wtn(G.filter, cube, nn, 1);
    const SparseRow* rows = G.file.rows.data();
#pragma omp parallel for schedule(static)
    for (int i = 0; i < ndata; ++i)
      d[i] = dot_segment(rows[i].val.data(), rows[i].idx.data(), cube, static_cast<std::int64_t>(rows[i].idx.size()));
    return;
  }

  const std::size_t ncell = static_cast<std::size_t>(G.file.ncell_mtx);
  std::vector<double> topo;
  const double* x = m.data();
  // A model over the whole mesh is first reduced to the ncell_mtx cells by full_to_topo; any other
  // length stops.
  if (m.size() != ncell) {
    if (m.size() != L.mesh.ncells()) fatal_exit("problem in gprod\n");
    try {
      topo.resize(ncell);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("gprod");
    }
    full_to_topo(L, m, topo);
    x = topo.data();
  }
  const float* g = G.file.gfull.data();
#pragma omp parallel for schedule(static)
  for (int i = 0; i < ndata; ++i) d[i] = dot_column(g + ncell * i, x, static_cast<std::int64_t>(ncell));
}

}  // namespace vx
