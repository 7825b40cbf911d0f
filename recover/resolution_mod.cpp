#include "resolution_mod.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "alloc_guard.h"
#include "gtgprod_mod.h"
#include "interrupt_mod.h"
#include "model_objective_mod.h"

namespace vx {

namespace {

// Long sums run in blocks of this many values, the blocks' sums added in
// block order: the same bits whatever the thread count.
constexpr std::size_t sum_block = 4096;

// out[j] = X_j . w for the k columns of X (column-major, n rows).
void column_dots(const float* X, std::size_t n, int k, const double* w, double* out, std::vector<double>& part) {
  if (k <= 0) return;
  const std::size_t nb = (n + sum_block - 1) / sum_block, kk = static_cast<std::size_t>(k);
  if (part.size() < nb * kk) part.resize(nb * kk);
  double* pp = part.data();
#pragma omp parallel for schedule(static) if (n * kk > 65536)
  for (long long b = 0; b < static_cast<long long>(nb); ++b) {
    const std::size_t i0 = static_cast<std::size_t>(b) * sum_block, i1 = std::min(n, i0 + sum_block);
    for (std::size_t j = 0; j < kk; ++j) {
      const float* x = X + j * n;
      double s = 0.0;
      for (std::size_t i = i0; i < i1; ++i) s += static_cast<double>(x[i]) * w[i];
      pp[static_cast<std::size_t>(b) * kk + j] = s;
    }
  }
  for (std::size_t j = 0; j < kk; ++j) {
    double s = 0.0;
    for (std::size_t b = 0; b < nb; ++b) s += pp[b * kk + j];
    out[j] = s;
  }
}

double dot(const std::vector<double>& a, const std::vector<double>& b, std::vector<double>& part) {
  const std::size_t n = a.size(), nb = (n + sum_block - 1) / sum_block;
  if (part.size() < nb) part.resize(nb);
  double* pp = part.data();
#pragma omp parallel for schedule(static) if (n > 65536)
  for (long long blk = 0; blk < static_cast<long long>(nb); ++blk) {
    const std::size_t i0 = static_cast<std::size_t>(blk) * sum_block, i1 = std::min(n, i0 + sum_block);
    double s = 0.0;
    for (std::size_t i = i0; i < i1; ++i) s += a[i] * b[i];
    pp[blk] = s;
  }
  double s = 0.0;
  for (std::size_t blk = 0; blk < nb; ++blk) s += pp[blk];
  return s;
}

// A pseudo-random sign per datum (splitmix64): the same vector on every
// platform and thread count.
std::vector<double> sign_vector(std::size_t nd, std::uint64_t seed) {
  std::vector<double> w(nd);
  std::uint64_t z = seed;
  for (std::size_t i = 0; i < nd; ++i) {
    z += 0x9e3779b97f4a7c15ULL;
    std::uint64_t x = z;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    w[i] = (x >> 63) ? 1.0 : -1.0;
  }
  return w;
}

// Cholesky factor (lower, row-major k x k) of N; a shift at the rounding
// level when N is not positive definite in rounding.  False when even the
// shifted matrix fails.
bool cholesky(const std::vector<double>& N, int k, std::vector<double>& L) {
  const std::size_t kk = static_cast<std::size_t>(k);
  double tr = 0.0;
  for (std::size_t j = 0; j < kk; ++j) tr += N[j * kk + j];
  double shift = 0.0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    L.assign(kk * kk, 0.0);
    bool ok = true;
    for (std::size_t i = 0; i < kk && ok; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double s = N[i * kk + j] + (i == j ? shift : 0.0);
        for (std::size_t q = 0; q < j; ++q) s -= L[i * kk + q] * L[j * kk + q];
        if (i == j) {
          if (!(s > 0.0) || !std::isfinite(s)) {
            ok = false;
            break;
          }
          L[i * kk + i] = std::sqrt(s);
        } else {
          L[i * kk + j] = s / L[j * kk + j];
        }
      }
    if (ok) return true;
    shift = (shift == 0.0 ? 1e-14 : shift * 100.0) * (tr > 0.0 ? tr / static_cast<double>(kk) : 1.0);
  }
  return false;
}

using clock_type = std::chrono::steady_clock;

class ResolutionKrylov {
 public:
  ResolutionKrylov(const ResolutionProblem& P, const ResolutionSettings& s);
  ResolutionResult run();

 private:
  void masked(std::vector<double>& v) const {
    for (std::size_t i = 0; i < n_; ++i)
      if (!P_.mask[i]) v[i] = 0.0;
  }
  void expand(std::vector<double>& v);
  bool add_column(std::vector<double>& v);
  bool diagonal(std::vector<double>& d);

  const ResolutionProblem& P_;
  const ResolutionSettings& s_;
  ResolutionResult res_;
  std::size_t n_, nd_;
  int kmax_;
  int k_ = 0;
  std::vector<float> X_;
  std::vector<double> CX_;  // G^T G X of the stored columns, kept whole: N^-1 magnifies its rounding
  std::vector<double> GX_, Nc_, Na_;  // GX (nd x kmax), X^T G^T G X and X^T A X (kmax x kmax)
  std::vector<double> x_, gx_, cx_, ax_, coef_, part_;
  std::vector<double> r_, z_, p_, q_;  // the expansion's CG
};

ResolutionKrylov::ResolutionKrylov(const ResolutionProblem& P, const ResolutionSettings& s)
    : P_(P), s_(s), n_(P.mask.size()), nd_(P.ndata) {
  long long free = 0;
  for (int f : P.mask) free += f != 0;
  kmax_ = static_cast<int>(std::min<long long>({static_cast<long long>(std::max(s.max_basis, 2)), free,
                                                static_cast<long long>(nd_) + 1}));
  const std::size_t km = static_cast<std::size_t>(std::max(kmax_, 1));
  try {
    X_.reserve(n_ * km);
    CX_.reserve(n_ * km);
    GX_.reserve(nd_ * km);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("resolution");
  } catch (const std::length_error&) {
    report_allocation_failure("resolution");
  }
  assign_or_stop(Nc_, km * km, 0.0, "resolution");
  assign_or_stop(Na_, km * km, 0.0, "resolution");
  for (std::vector<double>* v : {&x_, &cx_, &ax_, &r_, &z_, &p_, &q_}) assign_or_stop(*v, n_, 0.0, "resolution");
  assign_or_stop(gx_, nd_, 0.0, "resolution");
  coef_.resize(km);
  assign_or_stop(res_.diag, n_, 0.0, "resolution");
}

// v <- a few Jacobi-preconditioned CG steps on A (free cells) for the
// right-hand side v, from zero: an approximation of A^-1 v.
void ResolutionKrylov::expand(std::vector<double>& v) {
  const std::size_t n = n_;
  const std::vector<double>& d = P_.wdiag;
  auto precond = [&](const std::vector<double>& in, std::vector<double>& out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = P_.mask[i] && d[i] > 0.0 ? in[i] / d[i] : 0.0;
  };
  masked(v);
  if (s_.inner_steps <= 1) {
    precond(v, z_);
    v.swap(z_);
    return;
  }
  r_ = v;
  std::fill(v.begin(), v.end(), 0.0);
  precond(r_, z_);
  p_ = z_;
  double rz = dot(r_, z_, part_);
  const double rz0 = rz;
  for (int it = 0; it < s_.inner_steps && rz > 0.0; ++it) {
    P_.A(p_, q_);
    ++res_.a_products;
    masked(q_);
    const double pq = dot(p_, q_, part_);
    if (!(pq > 0.0)) break;
    const double a = rz / pq;
    for (std::size_t i = 0; i < n; ++i) {
      v[i] += a * p_[i];
      r_[i] -= a * q_[i];
    }
    if (it + 1 == s_.inner_steps) break;
    precond(r_, z_);
    const double rz1 = dot(r_, z_, part_);
    if (rz1 <= s_.inner_tol * s_.inner_tol * rz0) break;
    const double b = rz1 / rz;
    rz = rz1;
    for (std::size_t i = 0; i < n; ++i) p_[i] = z_[i] + b * p_[i];
  }
}

// Orthogonalises v against the basis, stores it (single precision) with its
// products; false when nothing is left of it.
bool ResolutionKrylov::add_column(std::vector<double>& v) {
  const std::size_t n = n_, nd = nd_;
  masked(v);
  const double v0 = std::sqrt(dot(v, v, part_));
  if (!(v0 > 0.0) || !std::isfinite(v0)) return false;
  double vn = v0;
  for (int pass = 0; pass < 2; ++pass) {
    const double before = vn;
    column_dots(X_.data(), n, k_, v.data(), coef_.data(), part_);
    for (int j = 0; j < k_; ++j) {
      const float* xj = X_.data() + static_cast<std::size_t>(j) * n;
      const double c = coef_[static_cast<std::size_t>(j)];
      for (std::size_t i = 0; i < n; ++i) v[i] -= c * static_cast<double>(xj[i]);
    }
    vn = std::sqrt(dot(v, v, part_));
    if (vn > 0.7071 * before) break;
  }
  if (!(vn > 1e-10 * v0) || !std::isfinite(vn)) return false;
  const std::size_t kc = static_cast<std::size_t>(k_);
  X_.resize((kc + 1) * n);
  CX_.resize((kc + 1) * n);
  GX_.resize((kc + 1) * nd);
  float* xk = X_.data() + kc * n;
  for (std::size_t i = 0; i < n; ++i) {
    xk[i] = static_cast<float>(v[i] / vn);
    x_[i] = xk[i];
  }
  // The products of the stored vector: the projection is exact for the
  // basis as stored.
  P_.G(x_, gx_);
  P_.Gt(gx_, cx_);
  ++res_.passes;
  masked(cx_);
  P_.A(x_, ax_);
  ++res_.a_products;
  masked(ax_);
  std::copy(gx_.begin(), gx_.end(), GX_.begin() + static_cast<std::ptrdiff_t>(kc * nd));
  std::copy(cx_.begin(), cx_.end(), CX_.begin() + static_cast<std::ptrdiff_t>(kc * n));
  const std::size_t km = static_cast<std::size_t>(kmax_);
  for (std::size_t j = 0; j <= kc; ++j) {
    const double* gj = GX_.data() + j * nd;
    double sc = 0.0;
    for (std::size_t i = 0; i < nd; ++i) sc += gj[i] * gx_[i];
    Nc_[kc * km + j] = Nc_[j * km + kc] = sc;
  }
  column_dots(X_.data(), n, k_ + 1, ax_.data(), coef_.data(), part_);
  for (std::size_t j = 0; j <= kc; ++j) Na_[kc * km + j] = Na_[j * km + kc] = coef_[j];
  ++k_;
  return true;
}

// d_i = x_i^T (Nc + beta Na)^-1 c_i over the cells (x_i, c_i the rows of X
// and G^T G X); false when the projected matrix cannot be factored.
bool ResolutionKrylov::diagonal(std::vector<double>& d) {
  const std::size_t kk = static_cast<std::size_t>(k_), km = static_cast<std::size_t>(kmax_), n = n_;
  std::vector<double> N(kk * kk), L;
  for (std::size_t i = 0; i < kk; ++i)
    for (std::size_t j = 0; j < kk; ++j) N[i * kk + j] = Nc_[i * km + j] + P_.beta * Na_[i * km + j];
  if (!cholesky(N, k_, L)) return false;
  // Ninv = L^-T L^-1 (row-major, symmetric).
  std::vector<double> Li(kk * kk, 0.0), Ninv(kk * kk, 0.0);
  for (std::size_t c = 0; c < kk; ++c) {
    // column c of L^-1: solve L y = e_c
    for (std::size_t i = c; i < kk; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t q = c; q < i; ++q) s -= L[i * kk + q] * Li[q * kk + c];
      Li[i * kk + c] = s / L[i * kk + i];
    }
  }
  for (std::size_t i = 0; i < kk; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t q = i; q < kk; ++q) s += Li[q * kk + i] * Li[q * kk + j];
      Ninv[i * kk + j] = Ninv[j * kk + i] = s;
    }
  // Per block of cells: gather the rows, then x_i^T Ninv c_i.
  constexpr std::size_t cb = 64;
  const std::size_t nb = (n + cb - 1) / cb;
  const float* X = X_.data();
  const double* C = CX_.data();
#pragma omp parallel
  {
    std::vector<double> xr(cb * kk), cr(cb * kk), t(kk);
#pragma omp for schedule(static)
    for (long long b = 0; b < static_cast<long long>(nb); ++b) {
      const std::size_t i0 = static_cast<std::size_t>(b) * cb, i1 = std::min(n, i0 + cb), len = i1 - i0;
      for (std::size_t j = 0; j < kk; ++j)
        for (std::size_t i = 0; i < len; ++i) {
          xr[i * kk + j] = X[j * n + i0 + i];
          cr[i * kk + j] = C[j * n + i0 + i];
        }
      for (std::size_t i = 0; i < len; ++i) {
        if (!P_.mask[i0 + i]) {
          d[i0 + i] = 0.0;
          continue;
        }
        const double* x = xr.data() + i * kk;
        const double* c = cr.data() + i * kk;
        std::fill(t.begin(), t.end(), 0.0);
        for (std::size_t j = 0; j < kk; ++j) {
          const double xj = x[j];
          const double* row = Ninv.data() + j * kk;
          for (std::size_t l = 0; l < kk; ++l) t[l] += xj * row[l];
        }
        double s = 0.0;
        for (std::size_t l = 0; l < kk; ++l) s += t[l] * c[l];
        d[i0 + i] = s;
      }
    }
  }
  return true;
}

ResolutionResult ResolutionKrylov::run() {
  const clock_type::time_point t0 = clock_type::now();
  if (kmax_ <= 0 || nd_ == 0) {
    res_.converged = true;
    return res_;
  }
  std::vector<double> w = sign_vector(nd_, s_.seed), v(n_), prev, cur(n_, 0.0);
  P_.Gt(w, v);
  ++res_.passes;
  expand(v);
  int check = std::max(2, s_.first_check);
  for (;;) {
    poll_interrupt();
    const bool grown = k_ < kmax_ && add_column(v);
    // The space ends: nothing new to add, or ndata + 1 columns (it holds
    // A^-1 range(G^T), and with it every column of R).
    res_.exhausted = (!grown && k_ < kmax_) || static_cast<std::size_t>(k_) > nd_;
    if (grown && k_ < check) {
      v = cx_;
      expand(v);
      continue;
    }
    if (k_ == 0 || !diagonal(cur)) break;
    if (!prev.empty()) {
      double dd = 0.0, cc = 0.0;
      for (std::size_t i = 0; i < n_; ++i) {
        dd += (cur[i] - prev[i]) * (cur[i] - prev[i]);
        cc += cur[i] * cur[i];
      }
      res_.change = cc > 0.0 ? std::sqrt(dd / cc) : 0.0;
    }
    res_.diag = cur;
    res_.basis = k_;
    if ((!prev.empty() && res_.change < s_.tol) || !grown || k_ >= kmax_) {
      res_.converged = (!prev.empty() && res_.change < s_.tol) || res_.exhausted;
      break;
    }
    prev = cur;
    check = std::max(check + 1, static_cast<int>(std::ceil(s_.growth * check)));
    v = cx_;
    expand(v);
  }
  res_.basis = k_;
  res_.trace = 0.0;
  for (double d : res_.diag) res_.trace += d;
  res_.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  return res_;
}

}  // namespace

int resolution_basis_limit(std::size_t ncell, std::size_t ndata) {
  const double per_column = 8.0 * static_cast<double>(ncell) + 8.0 * static_cast<double>(ndata);
  const double by_memory = std::max(16.0, resolution_basis_bytes / per_column);
  return static_cast<int>(std::min<double>(by_memory, static_cast<double>(ndata) + 1.0));
}

ResolutionResult resolution_diagonal(const ResolutionProblem& P, const ResolutionSettings& s) {
  ResolutionKrylov K(P, s);
  return K.run();
}

ResolutionResult model_resolution(const InversionProblem& P, const std::vector<int>& mask, double beta,
                                  const std::vector<double>& wdiag, const ResolutionSettings& s) {
  ResolutionProblem R;
  R.mask = mask;
  R.wdiag = wdiag;
  R.beta = beta;
  R.ndata = static_cast<std::size_t>(P.G.height());
  const InversionProblem* pp = &P;
  R.G = [pp](const std::vector<double>& x, std::vector<double>& out) {
    gprod_active_node(pp->G, pp->columns, x, out);
  };
  R.Gt = [pp](const std::vector<double>& v, std::vector<double>& out) {
    if (out.size() != static_cast<std::size_t>(pp->objective.ncell()))
      out.assign(static_cast<std::size_t>(pp->objective.ncell()), 0.0);
    gtprod_active_node(pp->G, pp->columns, out, v);
  };
  R.A = [pp](const std::vector<double>& x, std::vector<double>& out) { pp->objective.apply(x, out); };
  return resolution_diagonal(R, s);
}

}  // namespace vx
