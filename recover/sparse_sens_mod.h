// Products with the wavelet-compressed rows.  A wavelet-domain vector c has
// nw = pz*px*py entries (the padded cube, vertical index fastest); row i of
// Gs holds nnz_i kept coefficients at ascending 0-based positions of c.
//
// Every row is cut into nseg segments of nearly equal length: with
// h = ceil(nnz_i / nseg), segment s (0-based) covers entries s*h .. min((s+1)*h,
// nnz_i) - 1 and is empty when that range is.  Segments are handed out one at
// a time to the next free thread, so every thread carries about the same
// share of every row whatever the row lengths; each thread accumulates into a
// private copy, and the copies are added at the end with the index range
// sliced across the threads.
#pragma once
#include <cstdint>
#include <utility>

#include "gtgprod_mod.h"

namespace vx {

// Entries [first, second) of segment s of a row of nnz values.
inline std::pair<std::int64_t, std::int64_t> segment_range(std::int64_t nnz, int nseg, int s) {
  const std::int64_t h = (nnz + nseg - 1) / nseg;
  const std::int64_t b = std::min<std::int64_t>(h * s, nnz);
  return {b, std::min<std::int64_t>(b + h, nnz)};
}

// sum_l val[l] * c[idx[l]] over n entries, in double (4 partial sums).
inline double dot_segment(const float* val, const std::int32_t* idx, const double* c, std::int64_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::int64_t l = 0;
  for (; l + 4 <= n; l += 4) {
    s0 += static_cast<double>(val[l]) * c[idx[l]];
    s1 += static_cast<double>(val[l + 1]) * c[idx[l + 1]];
    s2 += static_cast<double>(val[l + 2]) * c[idx[l + 2]];
    s3 += static_cast<double>(val[l + 3]) * c[idx[l + 3]];
  }
  for (; l < n; ++l) s0 += static_cast<double>(val[l]) * c[idx[l]];
  return (s0 + s1) + (s2 + s3);
}

// d (ndata) = Gs c.
void calc_gv(const MatrixState& G, const double* c, double* d);
// c (nw) = Gs^T v, v over the data.
void calc_gtv(const MatrixState& G, const double* v, double* c);
// c = Gs^T Gs c in place (G.gwork holds Gs c in between).
void calc_gtgv(const MatrixState& G, double* c);

}  // namespace vx
