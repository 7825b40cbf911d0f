// The compressed-row operators of the model objective (the smallness and
// difference terms and their companions for the fixed cells) and their
// products.  The inversion alone applies them.
#pragma once
#include <cstddef>
#include <vector>

namespace vx {

// Compressed-row operator.  Stored 0-based: the entries of row r are
// rowptr[r] .. rowptr[r+1]-1, cols are 0-based column indices.
struct SparseOp {
  int nrows = 0;
  std::vector<int> rowptr;  // nrows + 1
  std::vector<int> cols;
  std::vector<double> vals;
};

void sparse_mult(const SparseOp& W, const double* x, double* y);    // y = W x   (y: nrows)
void sparse_mult_t(const SparseOp& W, const double* x, double* y, std::size_t ny);  // y = W^T x (y zeroed first)
void sparse_wtw(const SparseOp& W, const double* x, double* y, std::size_t ny);     // y = W^T W x (y zeroed first)

}  // namespace vx
