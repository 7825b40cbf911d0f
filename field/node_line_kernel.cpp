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

// The quantities shared by the component node functions, one loop each (the
// loops of the quantities no component of the set needs are skipped).  The
// special cases of component_kernel_mod.h by selects: every argument of a
// logarithm is positive and no atan2 sees (0, 0).
constexpr double kPi = 3.14159265358979323846;

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void component_lines_impl(
    double a, double b, const double* __restrict c, int n, ComponentSet set, double* const* out,
    double* __restrict work, bool a_face, bool b_face) {
  double* __restrict r = work;
  double* __restrict la = work + n;
  double* __restrict lb = work + 2 * n;
  double* __restrict lc = work + 3 * n;
  double* __restrict ax = work + 4 * n;
  double* __restrict ay = work + 5 * n;
  double* __restrict az = work + 6 * n;
  const auto has = [set](Component q) { return has_component(set, q); };
  const bool need_la = has(Component::gy) || has(Component::gyz);
  const bool need_lb = has(Component::gx) || has(Component::gxz);
  const bool need_lc = has(Component::gx) || has(Component::gy) || has(Component::gxy);
  const bool need_ax = has(Component::gx) || has(Component::gxx);
  const bool need_ay = has(Component::gy) || has(Component::gyy);
  const bool need_az = has(Component::gzz);
  const double q = a * a + b * b;
#pragma omp simd
  for (int k = 0; k < n; ++k) r[k] = std::sqrt(q + c[k] * c[k]);
  if (need_la) {
#pragma omp simd
    for (int k = 0; k < n; ++k) {
      const bool zero = (r[k] == 0.0);
      la[k] = zero ? 0.0 : std::log(a + r[k] + (zero ? 1.0 : 0.0));
    }
  }
  if (need_lb) {
#pragma omp simd
    for (int k = 0; k < n; ++k) {
      const bool zero = (r[k] == 0.0);
      lb[k] = zero ? 0.0 : std::log(b + r[k] + (zero ? 1.0 : 0.0));
    }
  }
  if (need_lc) {
#pragma omp simd
    for (int k = 0; k < n; ++k) {
      const double ck = c[k], rk = r[k];
      const bool neg = ck < 0.0;
      // c < 0: (a^2 + b^2) / (r - c), 1 / (r - c) on the vertical through
      // the point; c >= 0: c + r, 1 at r = 0.
      const double den = neg ? rk - ck : 1.0;
      const double lo = ((q > 0.0) ? q : 1.0) / den;
      const double hi = (rk > 0.0) ? ck + rk : 1.0;
      lc[k] = std::log(neg ? lo : hi);
    }
  }
  // Ax = atan(b c / (a r)); on a line with a = 0 its limit (component_kernel_mod.h).
  if (need_ax) {
    if (a == 0.0) {
      const double h = (b > 0.0 || (b_face && !a_face)) ? 0.5 * kPi : 0.0;
#pragma omp simd
      for (int k = 0; k < n; ++k) ax[k] = (r[k] == 0.0) ? 0.0 : (c[k] < 0.0) ? -h : h;
    } else {
#pragma omp simd
      for (int k = 0; k < n; ++k) {
        const double num = b * c[k];
        ax[k] = (num == 0.0) ? 0.0 : std::atan2(num, a * r[k]);
      }
    }
  }
  if (need_ay) {
    if (b == 0.0) {
      const double h = (a > 0.0 || (a_face && !b_face)) ? 0.5 * kPi : 0.0;
#pragma omp simd
      for (int k = 0; k < n; ++k) ay[k] = (r[k] == 0.0) ? 0.0 : (c[k] < 0.0) ? -h : h;
    } else {
#pragma omp simd
      for (int k = 0; k < n; ++k) {
        const double num = a * c[k];
        ay[k] = (num == 0.0) ? 0.0 : std::atan2(num, b * r[k]);
      }
    }
  }
  if (need_az) {
    const double ab = a * b;
#pragma omp simd
    for (int k = 0; k < n; ++k) {
      const double ck = c[k];
      const double den0 = std::fabs(ck) * r[k];
      const bool flat = (ab == 0.0 && den0 == 0.0);
      const double t = flat ? 0.0 : std::atan2(ab, flat ? 1.0 : den0);
      az[k] = (ck < 0.0) ? kPi - t : t;
    }
  }
  if (double* o = has(Component::gx) ? out[component_index(Component::gx)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = b * lc[k] + c[k] * lb[k] - a * ax[k];
  }
  if (double* o = has(Component::gy) ? out[component_index(Component::gy)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = a * lc[k] + c[k] * la[k] - b * ay[k];
  }
  if (double* o = has(Component::gxx) ? out[component_index(Component::gxx)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = -ax[k];
  }
  if (double* o = has(Component::gyy) ? out[component_index(Component::gyy)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = -ay[k];
  }
  if (double* o = has(Component::gzz) ? out[component_index(Component::gzz)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = -az[k];
  }
  if (double* o = has(Component::gxy) ? out[component_index(Component::gxy)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = lc[k];
  }
  if (double* o = has(Component::gxz) ? out[component_index(Component::gxz)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = lb[k];
  }
  if (double* o = has(Component::gyz) ? out[component_index(Component::gyz)] : nullptr) {
#pragma omp simd
    for (int k = 0; k < n; ++k) o[k] = la[k];
  }
}

// One pass per line: every quantity in registers, the eight products summed
// lane by lane (the lanes added in a fixed order at the end).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void component_dots_impl(
    double a, double b, const double* __restrict c, const double* __restrict w, int n, ComponentSet set,
    double* dots) {
  const double q = a * a + b * b, ab = a * b, lnq = std::log(q), iab = 1.0 / ab;
  double sgx = 0, sgy = 0, sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;
#pragma omp simd reduction(+ : sgx, sgy, sxx, syy, szz, sxy, sxz, syz)
  for (int k = 0; k < n; ++k) {
    const double ck = c[k], wk = w[k];
    const double r = std::sqrt(q + ck * ck);
    const double la = std::log(a + r), lb = std::log(b + r);
    // ln(c + r); for c < 0 as ln(a^2 + b^2) - ln(r - c), without cancellation.
    const double ac = std::fabs(ck);
    const double lr = std::log(r + ac);
    const double lc = (ck < 0.0) ? lnq - lr : lr;
    // a, b > 0: Ax = atan(b c / (a r)); Az = atan2(a b, c r) = pi/2 - atan(c r / (a b)).
    const double ax = std::atan(b * ck / (a * r));
    const double az = 0.5 * kPi - std::atan(ck * r * iab);
    const double ay = 0.5 * kPi - ax - az;
    sgx += wk * (b * lc + ck * lb - a * ax);
    sgy += wk * (a * lc + ck * la - b * ay);
    sxx -= wk * ax;
    syy -= wk * ay;
    szz -= wk * az;
    sxy += wk * lc;
    sxz += wk * lb;
    syz += wk * la;
  }
  const auto put = [&](Component comp, double v) {
    if (has_component(set, comp)) dots[component_index(comp)] = v;
  };
  put(Component::gx, sgx);
  put(Component::gy, sgy);
  put(Component::gxx, sxx);
  put(Component::gyy, syy);
  put(Component::gzz, szz);
  put(Component::gxy, sxy);
  put(Component::gxz, sxz);
  put(Component::gyz, syz);
}

// The same sums with gz's node function written out on the way: phi[k] is
// phi_line_impl's value bit for bit (the same operations on the same
// arguments, a and b passed in the same order), and its logarithms
// ln(a + r), ln(b + r) serve the other components.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void phi_dots_impl(
    double a, double b, const double* __restrict c, const double* __restrict w, int n, ComponentSet set,
    double* __restrict phi, double* dots) {
  const bool swapped = a > b;
  const double lo = swapped ? b : a, hi = swapped ? a : b;
  const double ab2 = lo * lo + hi * hi;
  const double lnq = std::log(ab2), iab = 1.0 / (a * b);
  double sgx = 0, sgy = 0, sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0;
#pragma omp simd reduction(+ : sgx, sgy, sxx, syy, szz, sxy, sxz, syz)
  for (int k = 0; k < n; ++k) {
    const double ck = c[k], wk = w[k];
    const double r = std::sqrt(ab2 + ck * ck);
    const bool at_point = (r == 0.0);
    const double s = at_point ? 1.0 : 0.0;
    const double l1 = std::log(hi + r + s), l2 = std::log(lo + r + s);
    const double at = std::atan2(lo + hi + r + s, ck);
    const double v = lo * l1 + hi * l2 + 2.0 * ck * at;
    phi[k] = at_point ? 0.0 : v;
    const double la = swapped ? l1 : l2, lb = swapped ? l2 : l1;
    const double ac = std::fabs(ck);
    const double lr = std::log(r + ac);
    const double lc = (ck < 0.0) ? lnq - lr : lr;
    const double ax = std::atan(b * ck / (a * r));
    const double az = 0.5 * kPi - std::atan(ck * r * iab);
    const double ay = 0.5 * kPi - ax - az;
    sgx += wk * (b * lc + ck * lb - a * ax);
    sgy += wk * (a * lc + ck * la - b * ay);
    sxx -= wk * ax;
    syy -= wk * ay;
    szz -= wk * az;
    sxy += wk * lc;
    sxz += wk * lb;
    syz += wk * la;
  }
  const auto put = [&](Component comp, double v) {
    if (has_component(set, comp)) dots[component_index(comp)] = v;
  };
  put(Component::gx, sgx);
  put(Component::gy, sgy);
  put(Component::gxx, sxx);
  put(Component::gyy, syy);
  put(Component::gzz, szz);
  put(Component::gxy, sxy);
  put(Component::gxz, sxz);
  put(Component::gyz, syz);
}

}  // namespace

void node_phi_component_dots(double a, double b, const double* c, const double* w, int n, ComponentSet set,
                             double* phi, double* dots) {
  phi_dots_impl(a, b, c, w, n, set, phi, dots);
}

void node_component_dots(double a, double b, const double* c, const double* w, int n, ComponentSet set,
                         double* dots) {
  component_dots_impl(a, b, c, w, n, set, dots);
}

void node_component_lines(double a, double b, const double* c, int n, ComponentSet set, double* const* out,
                          double* work, bool a_face, bool b_face) {
  component_lines_impl(a, b, c, n, set, out, work, a_face, b_face);
}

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
