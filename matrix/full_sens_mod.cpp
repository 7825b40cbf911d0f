/*
 * Holds the uncompressed sensitivity matrix as floats, one contiguous run of ncell_ values per
 * local datum, taken over from the MatrixFile. It forms G m, G^T v, the normal product, the
 * diagonal of G^T G, single rows and row scalings on the local rows, accumulating in double.
 * Thread counts come from product_threads on the product size. The node-level normal product puts
 * x together in a shared node buffer between two barriers.
 */
#include "full_sens_mod.h"

#include <omp.h>

#include <algorithm>

#include "frame_mod.h"
#include "sens_operator_mod.h"
#include "thread_work_mod.h"

namespace vx {

// Empty row_offsets means the operator holds all data 0..ndata; otherwise it holds the file's row
// slice. gfull is moved out, so the file no longer holds the matrix afterwards.
DenseSensOperator::DenseSensOperator(MatrixFile& mf)
    : SensOperator(mf.ndata, mf.ncell_mtx, mf.row_offsets.empty() ? 0 : mf.row_begin,
                   mf.row_offsets.empty() ? mf.ndata : mf.row_end, mf.row_offsets, mf.sens_diag),
      g_(std::move(mf.gfull)) {
  if (g_.size() != static_cast<std::size_t>(ncell_) * static_cast<std::size_t>(local_rows()))
    internal_stop("DenseSensOperator: size(gfull) /= ncell_mtx * rows");
  set_node_part(mf.mesh, mf.above);
}

void DenseSensOperator::local_mult(const std::vector<double>& m, double* d) const {
  const int n = local_rows();
  const std::int64_t nc = ncell_;
  const float* g = g_.data();
  const double* x = m.data();
  // Each output is the dot product of row i with x, computed by one thread. The result therefore
  // does not change with the thread count.
  const int T = product_threads(static_cast<double>(n) * nc);
  // Every datum whole by one thread: the sum does not depend on the threads.
#pragma omp parallel for schedule(static) num_threads(T) if (T > 1)
  for (int i = 0; i < n; ++i) d[i] = dot_column(g + nc * i, x, nc);
}

void DenseSensOperator::local_mult_transpose(const double* v, std::vector<double>& y) const {
  const int n = local_rows();
  const std::int64_t nc = ncell_;
  const float* g = g_.data();
  double* yp = y.data();
  const int T = product_threads(static_cast<double>(n) * nc);
  // The columns shared out in contiguous parts; each column summed in row order.
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    // Thread t gets columns [nc*t/nt, nc*(t+1)/nt); for nc = 10 and nt = 3 these are [0,3), [3,6)
    // and [6,10). The parts are disjoint, so no locking is needed, and y must hold ncell_ entries.
    const std::int64_t b = nc * t / nt, e = nc * (t + 1) / nt;
    std::fill(yp + b, yp + e, 0.0);
    for (int i = 0; i < n; ++i) {
      const float* row = g + nc * i;
      const double w = v[i];
      for (std::int64_t k = b; k < e; ++k) yp[k] += static_cast<double>(row[k]) * w;
    }
  }
}

void DenseSensOperator::local_normal(const std::vector<double>& x, std::vector<double>& y) const {
  // dwork_ takes G x as scratch and must hold local_rows() entries.
  local_mult(x, dwork_.data());
  local_mult_transpose(dwork_.data(), y);
}

void DenseSensOperator::local_normal_node(const std::vector<double>& x, std::vector<double>& y) const {
  // A single rank on a single node needs no sharing and takes the plain local product.
  if (dist::node_size() == 1 && dist::nodes() == 1) {
    local_normal(x, y);
    return;
  }
  // Dense rows serve small problems: the node puts x together and every
  // rank forms the whole product.
  if (shared_x_.size() != static_cast<std::size_t>(ncell_)) shared_x_ = dist::NodeBuffer(ncell_);
  // Each rank writes only its own part [c0, c1) of x; the first barrier waits until every part is
  // in place.
  std::copy(x.begin() + part_.c0, x.begin() + part_.c1, shared_x_.data() + part_.c0);
  dist::node_barrier();
  node_x_.assign(shared_x_.data(), shared_x_.data() + ncell_);
  dist::node_barrier();  // every rank has read the node's x before it is written again
  // Every rank forms the whole product but keeps only its own part of y.
  normal_mult(node_x_, node_y_);
  std::copy(node_y_.begin() + part_.c0, node_y_.begin() + part_.c1, y.begin() + part_.c0);
}

void DenseSensOperator::local_diagonal(double* dg) const {
  const std::int64_t nc = ncell_;
  for (int i = 0; i < local_rows(); ++i) {
    const float* row = g_.data() + nc * i;
    // Adds to dg rather than overwriting it, so the caller supplies the starting values.
    for (std::int64_t k = 0; k < nc; ++k) dg[k] += static_cast<double>(row[k]) * row[k];
  }
}

void DenseSensOperator::local_row_values(int i, std::vector<double>& row, std::vector<double>&) const {
  const float* r = g_.data() + static_cast<std::size_t>(ncell_) * i;
  // row must already hold ncell_ entries; the third argument is not used here.
  for (int k = 0; k < ncell_; ++k) row[static_cast<std::size_t>(k)] = static_cast<double>(r[k]);
}

void DenseSensOperator::local_scale(int i, double s) {
  float* row = g_.data() + static_cast<std::size_t>(ncell_) * i;
  // The product is formed in double and rounded back to float once.
  for (int k = 0; k < ncell_; ++k) row[k] = static_cast<float>(static_cast<double>(row[k]) * s);
}

}  // namespace vx
