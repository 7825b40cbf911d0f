// Compiled with -ffast-math (see the top-level CMakeLists.txt): the C
// library then declares vector variants of log and atan2, and GCC
// vectorises the loop below with them.  The relaxed rules are confined to
// this loop; the table combinations and the forward sums live in strictly
// evaluated code elsewhere.
#include "node_line_kernel.h"

#include <cmath>

namespace vx {

namespace {

// One clone per instruction-set level, picked once at load time.  The
// r = 0 lane (node at the observation point) is handled by selects, not a
// branch: the log and atan2 arguments are shifted by 1 there so that no lane
// ever sees ln(0) or atan2(0, 0), and the result is replaced by 0.  With
// a = 0 (or b = 0) the first (second) term is 0 times a finite logarithm.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void phi_line_impl(
    double a, double b, const double* __restrict c, double* __restrict out, int n) {
  const double ab2 = a * a + b * b;
#pragma omp simd
  for (int k = 0; k < n; ++k) {
    const double ck = c[k];
    const double r = std::sqrt(ab2 + ck * ck);
    const bool at_point = (r == 0.0);
    const double s = at_point ? 1.0 : 0.0;
    const double v =
        a * std::log(b + r + s) + b * std::log(a + r + s) + 2.0 * ck * std::atan2(a + b + r + s, ck);
    out[k] = at_point ? 0.0 : v;
  }
}

}  // namespace

// phi is symmetric in a and b; passing them in a fixed order makes the
// result bit-symmetric too (the relaxed rules may contract or reorder the
// two logarithm terms differently).
void node_phi_line(double a, double b, const double* c, double* out, int n) {
  if (a > b) phi_line_impl(b, a, c, out, n);
  else phi_line_impl(a, b, c, out, n);
}

const char* node_line_isa() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq"))
    return "avx512";
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "avx2";
  return "baseline";
}

}  // namespace vx
