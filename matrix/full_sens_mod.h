// Kernels of the dense form of the sensitivity operator: float32 rows of
// ncell_mtx values, all sums in double.
#pragma once
#include <cstdint>

namespace vx {

// Dot product of n float32 row values with n doubles (4 partial sums).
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

}  // namespace vx
