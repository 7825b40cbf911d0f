/*
 * Computes Gs c, Gs^T v and Gs^T Gs c over the wavelet-compressed rows inside OpenMP parallel
 * regions. Each entry point first checks that the matrix was prepared. Every thread then enters a
 * region function, takes row segments one at a time, and accumulates into its own copy of the
 * output. The copies are merged at the end. calc_gtgv runs both regions in one parallel block,
 * with G.gwork holding the data-space vector in between.
 */
#include "sparse_sens_mod.h"

#include <omp.h>

#include <algorithm>

#include "frame_mod.h"
#include "thread_work_mod.h"

namespace vx {

namespace {

void check_prepared(const MatrixState& G) {
  // Prepared means at least one segment and one loaded row per datum; anything else stops the run
  // with an internal error.
  if (G.nseg < 1 || G.file.rows.size() != static_cast<std::size_t>(G.file.ndata))
    internal_stop("sparse products used before prepare_products");
}

// d = Gs c inside an open parallel region (every thread calls it).
void gv_region(const MatrixState& G, const double* c, double* d, std::vector<double*>& copies) {
  const int ndata = G.file.ndata, nseg = G.nseg;
  const SparseRow* rows = G.file.rows.data();
  const int nth = omp_get_num_threads();
  // The first thread adds straight into d, the others into private copies.
  double* dp = open_private_copy(copies, d, WorkSlot::private_data, static_cast<std::size_t>(ndata), "calc_gv");
#pragma omp for schedule(dynamic, 1)
  for (int s = 0; s < nseg; ++s) {
    for (int i = 0; i < ndata; ++i) {
      const SparseRow& r = rows[i];
      // Segment s of every row goes to one thread, so the work stays balanced however the row
      // lengths differ.
      const auto [b, e] = segment_range(static_cast<std::int64_t>(r.idx.size()), nseg, s);
      if (b < e) dp[i] += dot_segment(r.val.data() + b, r.idx.data() + b, c, e - b);
    }
  }
  // Private copies exist only when there is more than one thread; the merge follows the loop's
  // implicit barrier, so every copy is complete.
  if (nth > 1) merge_private_copies(copies, nth, static_cast<std::size_t>(ndata), d);
}

// c = Gs^T v inside an open parallel region: scatter into the private copy.
void gtv_region(const MatrixState& G, const double* v, double* c, std::vector<double*>& copies) {
  const int ndata = G.file.ndata, nseg = G.nseg;
  const std::size_t nw = G.dims.nw();
  const SparseRow* rows = G.file.rows.data();
  const int nth = omp_get_num_threads();
  double* cp = open_private_copy(copies, c, WorkSlot::private_cube, nw, "calc_gtv");
#pragma omp for schedule(dynamic, 1)
  for (int s = 0; s < nseg; ++s) {
    for (int i = 0; i < ndata; ++i) {
      const SparseRow& r = rows[i];
      const auto [b, e] = segment_range(static_cast<std::int64_t>(r.idx.size()), nseg, s);
      const float* val = r.val.data();
      const std::int32_t* idx = r.idx.data();
      const double w = v[i];
      // Different data rows can hit the same cube index, which is why each thread scatters into a
      // private copy rather than into c directly.
      for (std::int64_t l = b; l < e; ++l) cp[idx[l]] += static_cast<double>(val[l]) * w;
    }
  }
  if (nth > 1) merge_private_copies(copies, nth, nw, c);
}

}  // namespace

void calc_gv(const MatrixState& G, const double* c, double* d) {
  check_prepared(G);
  std::vector<double*>& copies = private_copy_table();
#pragma omp parallel
  gv_region(G, c, d, copies);
}

void calc_gtv(const MatrixState& G, const double* v, double* c) {
  check_prepared(G);
  std::vector<double*>& copies = private_copy_table();
#pragma omp parallel
  gtv_region(G, v, c, copies);
}

void calc_gtgv(const MatrixState& G, double* c) {
  check_prepared(G);
  if (G.gwork.size() != static_cast<std::size_t>(G.file.ndata)) internal_stop("size(gwork) /= ndata");
  double* t = G.gwork.data();
  std::vector<double*>& copies = private_copy_table();
#pragma omp parallel
  {
    gv_region(G, c, t, copies);  // ends with a barrier: gwork is complete, c no longer read
    gtv_region(G, t, c, copies);
  }
}

}  // namespace vx
