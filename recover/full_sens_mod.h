// Products with the full (uncompressed) float32 matrix, ncell_mtx x ndata
// with one column per datum.  The cells are cut into chunks of 10000 (chunk c
// holds cells c*10000 .. min((c+1)*10000, ncell_mtx) - 1, later chunks are
// empty); the chunks are shared out in contiguous static blocks.  Vectors are
// over the matrix columns (ncell_mtx) and the data (ndata); all sums in double.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gtgprod_mod.h"

namespace vx {

constexpr int full_chunk_cells = 10000;

// Dot product of n float32 matrix values with n doubles (4 partial sums).
inline double dot_column(const float* g, const double* m, std::int64_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += static_cast<double>(g[k]) * m[k];
    s1 += static_cast<double>(g[k + 1]) * m[k + 1];
    s2 += static_cast<double>(g[k + 2]) * m[k + 2];
    s3 += static_cast<double>(g[k + 3]) * m[k + 3];
  }
  for (; k < n; ++k) s0 += static_cast<double>(g[k]) * m[k];
  return (s0 + s1) + (s2 + s3);
}

// d (ndata) = G m, m over the ncell_mtx matrix columns.
void calc_full_gv(const MatrixState& G, const double* m, double* d);
// y (ncell_mtx) = G^T v, v over the data.
void calc_full_gtv(const MatrixState& G, const double* v, double* y);
// y (ncell_mtx) = G^T G x.
void calc_full_gtgv(const MatrixState& G, const double* x, double* y);

}  // namespace vx
