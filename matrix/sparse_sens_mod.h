// Kernels of the wavelet form of the sensitivity operator: a row holds nnz
// kept coefficients (float32) at ascending 0-based positions of the padded
// cube of nw = pz*px*py values; all sums in double.
#pragma once
#include <cstdint>

namespace vx {

// sum_l val[l] * c[idx[l]] over n entries (4 partial sums).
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

}  // namespace vx
