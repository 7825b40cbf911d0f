/*
 * Applies a compressed-row operator W to a vector in three ways: W x as one dot product per row,
 * W^T x by scattering each row's entries into y, and W^T W x in a single sweep over the rows that
 * never stores the full nrows-long W x.
 */
#include "sparse_op_mod.h"

#include <algorithm>

namespace vx {

void sparse_mult(const SparseOp& W, const double* x, double* y) {
  const int* rp = W.rowptr.data();
  const int* cols = W.cols.data();
  const double* vals = W.vals.data();
  for (int r = 0; r < W.nrows; ++r) {
    double s = 0.0;
    for (int q = rp[r]; q < rp[r + 1]; ++q) s += vals[q] * x[cols[q]];
    y[r] = s;
  }
}

void sparse_mult_t(const SparseOp& W, const double* x, double* y, std::size_t ny) {
  std::fill(y, y + ny, 0.0);
  const int* rp = W.rowptr.data();
  const int* cols = W.cols.data();
  const double* vals = W.vals.data();
  for (int r = 0; r < W.nrows; ++r) {
    const double xr = x[r];
    for (int q = rp[r]; q < rp[r + 1]; ++q) y[cols[q]] += vals[q] * xr;
  }
}

void sparse_wtw(const SparseOp& W, const double* x, double* y, std::size_t ny) {
  std::fill(y, y + ny, 0.0);
  const int* rp = W.rowptr.data();
  const int* cols = W.cols.data();
  const double* vals = W.vals.data();
  for (int r = 0; r < W.nrows; ++r) {
    double t = 0.0;
    for (int q = rp[r]; q < rp[r + 1]; ++q) t += vals[q] * x[cols[q]];
    // Scatter row r's value t of W x back through the same entries, so y accumulates W^T (W x) one
    // row at a time; this relies on y having been zeroed.
    for (int q = rp[r]; q < rp[r + 1]; ++q) y[cols[q]] += vals[q] * t;
  }
}

}  // namespace vx
