#include "resolution_mod.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "alloc_guard.h"
#include "dist_mod.h"
#include "gtgprod_mod.h"
#include "interrupt_mod.h"
#include "model_objective_mod.h"
#include "vector_isa.h"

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

// ---- the local estimate -----------------------------------------------------------
//
// R_ii = e_i^T A^-1 G^T (G A^-1 G^T + beta I)^-1 G e_i (push-through) is set
// by the data and cells near cell i: a unit change of a cell is given back
// within a few columns of it, and the data farther away neither see it nor
// compete for it.  So every tile of tile x tile columns is solved with the
// problem restricted to the columns within `margin` of it (cells outside held
// at 0, A restricted to the box) and the data over those columns, in the
// data-space form: B = A_E^-1 G_E^T by a banded Cholesky factor of A_E (the
// box ordered layer by layer: bandwidth = the columns of the box), M = G_E B +
// beta I (data of the box squared), R_ii = B_i. M^-1 g_i for the tile's cells.
// The rows of G come one at a time (for the wavelet form: one inverse
// transform each) into a window of every datum: the columns of the boxes
// that hold it.

namespace {

// The tile's kernels are built for every vector width (vector_isa.h); every
// value is summed in the same order as the plain loops would (the right-hand
// sides, or the entries of a row, side by side), so each width gives the
// same bits.

// Lower band factor C of the symmetric positive definite matrix whose lower
// band A holds entry (i, i - q) at A[i * (bw + 1) + q] (left as it is); C by
// columns, entry (j + q, j) at C[j * (bw + 1) + q].  Row i is the triangular
// solve of the rows above it, taken column by column so that the updates run
// along contiguous entries of C; entry (i, j) still subtracts its products in
// ascending order of k, as the dot product of row i with row j would.  x
// holds bw values.  False when a pivot is not positive.
VX_WIDE_CLONES bool band_cholesky(const double* A, double* C, int n, int bw, double* x) {
  const std::size_t w = static_cast<std::size_t>(bw) + 1;
  for (int i = 0; i < n; ++i) {
    const int j0 = std::max(0, i - bw), m = i - j0;
    const double* Ai = A + static_cast<std::size_t>(i) * w;
    for (int t = 0; t < m; ++t) x[t] = Ai[m - t];  // entry (i, j0 + t)
    for (int t = 0; t < m; ++t) {
      const double* Ck = C + static_cast<std::size_t>(j0 + t) * w;  // Ck[q] = L(j0 + t + q, j0 + t)
      const double xk = x[t] / Ck[0];
      x[t] = xk;
      const double* cu = Ck - t;
      for (int u = t + 1; u < m; ++u) x[u] -= xk * cu[u];
    }
    double s = Ai[0];
    for (int t = 0; t < m; ++t) s -= x[t] * x[t];
    if (!(s > 0.0) || !std::isfinite(s)) return false;
    C[static_cast<std::size_t>(i) * w] = std::sqrt(s);
    for (int t = 0; t < m; ++t) C[static_cast<std::size_t>(j0 + t) * w + static_cast<std::size_t>(m - t)] = x[t];
  }
  return true;
}

// The sweeps of (C C^T)^-1 on the columns [c0, c0 + 8 NV) of X (row-major, n
// rows of ldx values): the row being solved stays in registers while the
// rows it depends on stream past.
template <int NV>
VX_WIDE_CLONES void band_sweeps(const double* C, int n, int bw, double* X, std::size_t ldx, std::size_t c0) {
  const std::size_t w = static_cast<std::size_t>(bw) + 1;
  lanes8 acc[NV];
  for (int i = 0; i < n; ++i) {
    double* xi = X + static_cast<std::size_t>(i) * ldx + c0;
    for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const lanes8*>(xi + 8 * v);
    for (int k = std::max(0, i - bw); k < i; ++k) {
      const double l = C[static_cast<std::size_t>(k) * w + static_cast<std::size_t>(i - k)];
      if (l == 0.0) continue;
      const double* xk = X + static_cast<std::size_t>(k) * ldx + c0;
      for (int v = 0; v < NV; ++v) acc[v] -= l * *reinterpret_cast<const lanes8*>(xk + 8 * v);
    }
    const double d = 1.0 / C[static_cast<std::size_t>(i) * w];
    for (int v = 0; v < NV; ++v) *reinterpret_cast<lanes8*>(xi + 8 * v) = acc[v] * d;
  }
  for (int i = n - 1; i >= 0; --i) {
    const double* Ci = C + static_cast<std::size_t>(i) * w;
    double* xi = X + static_cast<std::size_t>(i) * ldx + c0;
    for (int v = 0; v < NV; ++v) acc[v] = *reinterpret_cast<const lanes8*>(xi + 8 * v);
    const int k1 = std::min(n - 1, i + bw);
    for (int k = i + 1; k <= k1; ++k) {
      const double l = Ci[k - i];
      if (l == 0.0) continue;
      const double* xk = X + static_cast<std::size_t>(k) * ldx + c0;
      for (int v = 0; v < NV; ++v) acc[v] -= l * *reinterpret_cast<const lanes8*>(xk + 8 * v);
    }
    const double d = 1.0 / Ci[0];
    for (int v = 0; v < NV; ++v) *reinterpret_cast<lanes8*>(xi + 8 * v) = acc[v] * d;
  }
}

// X <- (C C^T)^-1 X for the band factor C (by columns) and the right-hand
// sides side by side, X row-major (n x ldx, ldx a multiple of 8).
void band_solve_block(const double* C, int n, int bw, double* X, std::size_t ldx) {
  using Sweeps = void (*)(const double*, int, int, double*, std::size_t, std::size_t);
  static const Sweeps by_width[8] = {band_sweeps<1>, band_sweeps<2>, band_sweeps<3>, band_sweeps<4>,
                                     band_sweeps<5>, band_sweeps<6>, band_sweeps<7>, band_sweeps<8>};
  for (std::size_t c0 = 0; c0 < ldx; c0 += 64)
    by_width[std::min<std::size_t>(8, (ldx - c0) / 8) - 1](C, n, bw, X, ldx, c0);
}

// M[l1][c0 .. c0 + 8 NV) = sum over the rows q of X[q][l1] Y[q][..], q in
// ascending order (rows with X[q][l1] = 0 skipped).
template <int NV>
VX_WIDE_CLONES void gram_row(const double* X, const double* Y, const int* rows, int nrows, std::size_t ld,
                             std::size_t l1, std::size_t c0, double* out) {
  lanes8 acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = lanes8{};
  for (int r = 0; r < nrows; ++r) {
    const std::size_t q = static_cast<std::size_t>(rows[r]);
    const double xl = X[q * ld + l1];
    if (xl == 0.0) continue;
    const double* y = Y + q * ld + c0;
    for (int v = 0; v < NV; ++v) acc[v] += xl * *reinterpret_cast<const lanes8*>(y + 8 * v);
  }
  for (int v = 0; v < NV; ++v) *reinterpret_cast<lanes8*>(out + c0 + 8 * v) = acc[v];
}

// The lower triangle of X^T Y over the given rows: row l1 of M (m x ld) on
// the columns up to l1 (and on to the next multiple of 8).
void gram_lower(const double* X, const double* Y, const int* rows, int nrows, std::size_t m, std::size_t ld,
                double* M) {
  using Row = void (*)(const double*, const double*, const int*, int, std::size_t, std::size_t, std::size_t, double*);
  static const Row by_width[8] = {gram_row<1>, gram_row<2>, gram_row<3>, gram_row<4>,
                                  gram_row<5>, gram_row<6>, gram_row<7>, gram_row<8>};
  for (std::size_t l1 = 0; l1 < m; ++l1) {
    const std::size_t nv = l1 / 8 + 1;
    for (std::size_t g = 0; g < nv; g += 8)
      by_width[std::min<std::size_t>(8, nv - g) - 1](X, Y, rows, nrows, ld, l1, g * 8, M + l1 * ld);
  }
}

// Y <- N^-1 Y with the Cholesky factor L (row-major, k x k) of N, for the
// right-hand sides side by side (Y row-major, k x ld, p of them), then
// out[c] = sum_l Bt[l][c] Y[l][c]: the values of b_c^T N^-1 y_c, each summed
// as the one-at-a-time solve would.
VX_WIDE_CLONES void dense_solve_dots(const double* L, int k, double* Y, const double* Bt, std::size_t ld, std::size_t p,
                                     double* out) {
  const std::size_t kk = static_cast<std::size_t>(k);
  for (std::size_t i = 0; i < kk; ++i) {
    double* yi = Y + i * ld;
    for (std::size_t q = 0; q < i; ++q) {
      const double l = L[i * kk + q];
      const double* yq = Y + q * ld;
      for (std::size_t c = 0; c < p; ++c) yi[c] -= l * yq[c];
    }
    const double d = L[i * kk + i];
    for (std::size_t c = 0; c < p; ++c) yi[c] /= d;
  }
  for (std::size_t i = kk; i-- > 0;) {
    double* yi = Y + i * ld;
    for (std::size_t q = i + 1; q < kk; ++q) {
      const double l = L[q * kk + i];
      const double* yq = Y + q * ld;
      for (std::size_t c = 0; c < p; ++c) yi[c] -= l * yq[c];
    }
    const double d = L[i * kk + i];
    for (std::size_t c = 0; c < p; ++c) yi[c] /= d;
  }
  for (std::size_t c = 0; c < p; ++c) out[c] = 0.0;
  for (std::size_t l = 0; l < kk; ++l) {
    const double* b = Bt + l * ld;
    const double* y = Y + l * ld;
    for (std::size_t c = 0; c < p; ++c) out[c] += b[c] * y[c];
  }
}

// Directions of the seven-point stencil: the cell, then -x +x -y +y -z +z.
constexpr int stencil = 7;

class LocalResolution {
 public:
  LocalResolution(const ResolutionProblem& P, const ResolutionGrid& g, const ResolutionSettings& s)
      : P_(P), g_(g), s_(s), n_(P.mask.size()), nd_(P.ndata) {}
  ResolutionResult run();

 private:
  int neighbour(int c, int d) const;
  bool find_stencil();
  void boxes_span(int c, int n, int& lo, int& hi) const;
  void fill_windows();
  // The diagonal on the tile (ti, tj) with margin mg, into d (cells).
  struct Work {
    std::vector<double> band, bandc, x, gt, b, mp, m, lm, y, bt, r;
    // The last factor: A_E as given (band_in), its factor (bandc), the band
    // width it was taken with (-1: none).
    std::vector<double> band_in;
    int factored_bw = -1;
    std::vector<int> box, data, rows, inner;
    std::vector<std::ptrdiff_t> off;
  };
  // False when a factorisation failed (the tile's cells are then 0).
  bool solve_tile(int ti, int tj, int mg, std::vector<double>& d, Work& w) const;

  const ResolutionProblem& P_;
  const ResolutionGrid& g_;
  const ResolutionSettings& s_;
  std::size_t n_, nd_;
  std::vector<int> cell_at_;             // (column, layer) -> cell, -1 none
  std::vector<double> st_;               // stencil values per cell
  std::vector<std::vector<int>> col_data_;  // the data over each column, ascending
  // The window of a datum: the columns of the boxes that hold its column,
  // from (ox_, oy_) on, within winx_ x winy_ columns (the widest such span).
  int winx_ = 0, winy_ = 0;
  std::vector<int> ox_, oy_;
  std::vector<float> windows_;  // per datum: winx_ x winy_ columns x nz layers
  ResolutionResult res_;
};

int LocalResolution::neighbour(int c, int d) const {
  const int col = g_.cell_col[static_cast<std::size_t>(c)], k = g_.cell_layer[static_cast<std::size_t>(c)];
  int i = col % g_.nx, j = col / g_.nx, kk = k;
  switch (d) {
    case 1: --i; break;
    case 2: ++i; break;
    case 3: --j; break;
    case 4: ++j; break;
    case 5: --kk; break;
    case 6: ++kk; break;
    default: return c;
  }
  if (i < 0 || i >= g_.nx || j < 0 || j >= g_.ny || kk < 0 || kk >= g_.nz) return -1;
  return cell_at_[(static_cast<std::size_t>(j) * g_.nx + static_cast<std::size_t>(i)) * g_.nz + static_cast<std::size_t>(kk)];
}

// A's stencil by 27 products (cells of one colour (i mod 3, j mod 3, k mod 3)
// at a time: no two of one colour share a neighbour), checked on a product
// with a pseudo-random vector: false when A couples cells beyond it.
bool LocalResolution::find_stencil() {
  assign_or_stop(st_, n_ * stencil, 0.0, "resolution");
  std::vector<double> z(n_), az(n_);
  auto colour = [&](std::size_t c) {
    const int col = g_.cell_col[c];
    return (col % g_.nx) % 3 + 3 * ((col / g_.nx) % 3) + 9 * (g_.cell_layer[c] % 3);
  };
  std::vector<int> col_of(n_);
  for (std::size_t c = 0; c < n_; ++c) col_of[c] = colour(c);
  for (int q = 0; q < 27; ++q) {
    bool any = false;
    for (std::size_t c = 0; c < n_; ++c) {
      z[c] = col_of[c] == q ? 1.0 : 0.0;
      any = any || col_of[c] == q;
    }
    if (!any) continue;
    P_.A(z, az);
    ++res_.a_products;
    // Coefficient (c, d) comes from the product whose colour is that of
    // c's neighbour d: walk from the cells of this colour back to c.
    for (std::size_t nb = 0; nb < n_; ++nb) {
      if (col_of[nb] != q) continue;
      for (int d = 0; d < stencil; ++d) {
        const int c = neighbour(static_cast<int>(nb), d == 0 ? 0 : (d % 2 == 1 ? d + 1 : d - 1));
        if (c >= 0) st_[static_cast<std::size_t>(c) * stencil + static_cast<std::size_t>(d)] = az[static_cast<std::size_t>(c)];
      }
    }
  }
  const std::vector<double> v = sign_vector(n_, s_.seed + 1);
  P_.A(v, az);
  ++res_.a_products;
  double dd = 0.0, aa = 0.0;
  for (std::size_t c = 0; c < n_; ++c) {
    double s = 0.0;
    for (int d = 0; d < stencil; ++d) {
      const int nb = neighbour(static_cast<int>(c), d);
      if (nb >= 0) s += st_[c * stencil + d] * v[static_cast<std::size_t>(nb)];
    }
    dd += (s - az[c]) * (s - az[c]);
    aa += az[c] * az[c];
  }
  return aa > 0.0 && std::isfinite(dd) && dd <= 1e-20 * aa;
}

// The columns [lo, hi) along one axis (n columns) of the boxes that hold
// column c: the tiles whose box (the tile and margin columns on each side)
// reaches c.
void LocalResolution::boxes_span(int c, int n, int& lo, int& hi) const {
  const int T = std::max(1, s_.tile), mg = std::max(0, s_.margin), nt = (n + T - 1) / T;
  const int t1 = std::min(nt - 1, (c + mg) / T);  // the last tile whose box starts at or before c
  int t0 = t1;
  while (t0 > 0 && (t0 - 1) * T + T + mg > c) --t0;
  lo = std::max(0, t0 * T - mg);
  hi = std::min(n, t1 * T + T + mg);
}

// Every row once, its values on the columns of the boxes that hold the
// datum's column kept in single precision (the rest of its window stays 0).
void LocalResolution::fill_windows() {
  int lo, hi;
  for (int c = 0; c < g_.nx; ++c) {
    boxes_span(c, g_.nx, lo, hi);
    winx_ = std::max(winx_, hi - lo);
  }
  for (int c = 0; c < g_.ny; ++c) {
    boxes_span(c, g_.ny, lo, hi);
    winy_ = std::max(winy_, hi - lo);
  }
  ox_.resize(nd_);
  oy_.resize(nd_);
  for (std::size_t a = 0; a < nd_; ++a) {
    boxes_span(g_.data_col[a] % g_.nx, g_.nx, ox_[a], hi);
    boxes_span(g_.data_col[a] / g_.nx, g_.ny, oy_[a], hi);
  }
  const std::size_t per = static_cast<std::size_t>(winx_) * winy_ * g_.nz;
  assign_or_stop(windows_, per * nd_, 0.0f, "resolution");
  res_.store_bytes = static_cast<double>(windows_.size()) * sizeof(float);
  const bool split = g_.offsets.size() > 2;
  const long long a0 = split ? g_.offsets[static_cast<std::size_t>(dist::rank())] : 0;
  const long long a1 = split ? g_.offsets[static_cast<std::size_t>(dist::rank()) + 1] : static_cast<long long>(nd_);
#pragma omp parallel
  {
    std::vector<double> row(n_), work;
#pragma omp for schedule(dynamic, 4)
    for (long long a = a0; a < a1; ++a) {
      const int dc = g_.data_col[static_cast<std::size_t>(a)], di = dc % g_.nx, dj = dc / g_.nx;
      int i0, i1, j0, j1;
      boxes_span(di, g_.nx, i0, i1);
      boxes_span(dj, g_.ny, j0, j1);
      g_.row(static_cast<int>(a), i0, i1, row, work);
      float* w = windows_.data() + static_cast<std::size_t>(a) * per;
      for (int j = j0; j < j1; ++j)
        for (int i = i0; i < i1; ++i)
          for (int k = 0; k < g_.nz; ++k) {
            const int c = cell_at_[(static_cast<std::size_t>(j) * g_.nx + static_cast<std::size_t>(i)) * g_.nz +
                                   static_cast<std::size_t>(k)];
            if (c >= 0)
              w[(static_cast<std::size_t>(j - j0) * winx_ + static_cast<std::size_t>(i - i0)) * g_.nz +
                static_cast<std::size_t>(k)] = static_cast<float>(row[static_cast<std::size_t>(c)]);
          }
    }
  }
  if (!split) return;
  // Every rank's windows to every rank (in double for the exchange; the
  // values are floats, so the copy back is exact).
  std::vector<double> all;
  assign_or_stop(all, per * nd_, 0.0, "resolution");
  for (std::size_t q = static_cast<std::size_t>(a0) * per; q < static_cast<std::size_t>(a1) * per; ++q)
    all[q] = static_cast<double>(windows_[q]);
  std::vector<std::int64_t> off(g_.offsets.size());
  for (std::size_t r = 0; r < off.size(); ++r) off[r] = g_.offsets[r] * static_cast<std::int64_t>(per);
  dist::allgather_blocks(all.data(), off);
  for (std::size_t q = 0; q < all.size(); ++q) windows_[q] = static_cast<float>(all[q]);
}

bool LocalResolution::solve_tile(int ti, int tj, int mg, std::vector<double>& d, Work& w) const {
  const int T = std::max(1, s_.tile), nz = g_.nz;
  const int ia = std::max(0, ti * T - mg), ib = std::min(g_.nx, ti * T + T + mg);
  const int ja = std::max(0, tj * T - mg), jb = std::min(g_.ny, tj * T + T + mg);
  const int wx = ib - ia, wy = jb - ja, bw = wx * wy, nb = bw * nz;
  const std::size_t nbs = static_cast<std::size_t>(nb);
  // The box, layer by layer: box position -> free cell (-1: none or held).
  w.box.assign(nbs, -1);
  for (int k = 0; k < nz; ++k)
    for (int j = ja; j < jb; ++j)
      for (int i = ia; i < ib; ++i) {
        const int c = cell_at_[(static_cast<std::size_t>(j) * g_.nx + static_cast<std::size_t>(i)) * nz +
                               static_cast<std::size_t>(k)];
        if (c >= 0 && P_.mask[static_cast<std::size_t>(c)])
          w.box[(static_cast<std::size_t>(k) * wy + static_cast<std::size_t>(j - ja)) * wx + static_cast<std::size_t>(i - ia)] = c;
      }
  w.data.clear();
  for (int j = ja; j < jb; ++j)
    for (int i = ia; i < ib; ++i)
      for (int a : col_data_[static_cast<std::size_t>(j) * g_.nx + static_cast<std::size_t>(i)]) w.data.push_back(a);
  const int i0 = ti * T, i1 = std::min(g_.nx, i0 + T), j0 = tj * T, j1 = std::min(g_.ny, j0 + T);
  auto inner = [&](std::size_t q) {
    const int i = ia + static_cast<int>(q % static_cast<std::size_t>(wx));
    const int j = ja + static_cast<int>((q / static_cast<std::size_t>(wx)) % static_cast<std::size_t>(wy));
    return i >= i0 && i < i1 && j >= j0 && j < j1;
  };
  for (std::size_t q = 0; q < nbs; ++q)
    if (w.box[q] >= 0 && inner(q)) d[static_cast<std::size_t>(w.box[q])] = 0.0;
  const int de = static_cast<int>(w.data.size());
  if (de == 0) return true;
  // A on the box (held, absent: a unit row), lower band.
  const std::size_t wb = static_cast<std::size_t>(bw) + 1;
  w.band.assign(nbs * wb, 0.0);
  const int lower[3] = {1, 3, 5};
  const int step[3] = {1, wx, bw};
  for (std::size_t q = 0; q < nbs; ++q) {
    const int c = w.box[q];
    if (c < 0) {
      w.band[q * wb] = 1.0;
      continue;
    }
    w.band[q * wb] = st_[static_cast<std::size_t>(c) * stencil];
    for (int t = 0; t < 3; ++t) {
      const int nbc = neighbour(c, lower[t]);
      if (nbc < 0 || q < static_cast<std::size_t>(step[t])) continue;
      if (w.box[q - static_cast<std::size_t>(step[t])] != nbc) continue;  // outside the box, or held
      w.band[q * wb + static_cast<std::size_t>(step[t])] = st_[static_cast<std::size_t>(c) * stencil + lower[t]];
    }
  }
  // Boxes alike (the same cell weights and held cells) have the same A_E:
  // the thread's last factor serves again when its matrix was this one.
  if (w.factored_bw != bw || w.band != w.band_in) {
    w.band_in.swap(w.band);
    w.factored_bw = -1;
    w.bandc.assign(nbs * wb, 0.0);
    w.x.resize(wb);
    if (!band_cholesky(w.band_in.data(), w.bandc.data(), nb, bw, w.x.data())) return false;  // (rounding only)
    w.factored_bw = bw;
  }
  // G_E^T (box positions x data, row-major, rows padded to a multiple of 8)
  // and B = A_E^-1 G_E^T.
  const std::size_t per = static_cast<std::size_t>(winx_) * winy_ * nz;
  const std::size_t ds = static_cast<std::size_t>(de);
  const std::size_t ld = (ds + 7) / 8 * 8;
  w.off.resize(ds);
  for (std::size_t l = 0; l < ds; ++l) {
    const int a = w.data[l];
    // window of datum a at (i, j, k): a * per + ((j - oy) winx + (i - ox)) nz + k
    w.off[l] = static_cast<std::ptrdiff_t>(static_cast<std::size_t>(a) * per) -
               (static_cast<std::ptrdiff_t>(oy_[static_cast<std::size_t>(a)]) * winx_ + ox_[static_cast<std::size_t>(a)]) * nz;
  }
  w.gt.assign(nbs * ld, 0.0);
  w.rows.clear();
  w.inner.clear();
  for (std::size_t q = 0; q < nbs; ++q) {
    if (w.box[q] < 0) continue;
    w.rows.push_back(static_cast<int>(q));
    if (inner(q)) w.inner.push_back(static_cast<int>(q));
    const int i = ia + static_cast<int>(q % static_cast<std::size_t>(wx));
    const int j = ja + static_cast<int>((q / static_cast<std::size_t>(wx)) % static_cast<std::size_t>(wy));
    const int k = static_cast<int>(q / static_cast<std::size_t>(bw));
    const std::ptrdiff_t at = (static_cast<std::ptrdiff_t>(j) * winx_ + i) * nz + k;
    double* row = w.gt.data() + q * ld;
    for (std::size_t l = 0; l < ds; ++l) row[l] = static_cast<double>(windows_[static_cast<std::size_t>(w.off[l] + at)]);
  }
  w.b = w.gt;
  band_solve_block(w.bandc.data(), nb, bw, w.b.data(), ld);
  // M = G_E B + beta I, its lower triangle summed over the box in order.
  w.mp.assign(ds * ld, 0.0);
  gram_lower(w.gt.data(), w.b.data(), w.rows.data(), static_cast<int>(w.rows.size()), ds, ld, w.mp.data());
  w.m.assign(ds * ds, 0.0);
  for (std::size_t l1 = 0; l1 < ds; ++l1) {
    for (std::size_t l2 = 0; l2 < l1; ++l2) w.m[l2 * ds + l1] = w.m[l1 * ds + l2] = w.mp[l1 * ld + l2];
    w.m[l1 * ds + l1] = w.mp[l1 * ld + l1] + P_.beta;
  }
  if (!cholesky(w.m, de, w.lm)) return false;
  // R_ii = b_i^T M^-1 g_i for the tile's cells, side by side.
  const std::size_t p = w.inner.size(), lp = (p + 7) / 8 * 8;
  if (p == 0) return true;
  w.y.assign(ds * lp, 0.0);
  w.bt.assign(ds * lp, 0.0);
  for (std::size_t c = 0; c < p; ++c) {
    const std::size_t q = static_cast<std::size_t>(w.inner[c]);
    for (std::size_t l = 0; l < ds; ++l) {
      w.y[l * lp + c] = w.gt[q * ld + l];
      w.bt[l * lp + c] = w.b[q * ld + l];
    }
  }
  w.r.resize(lp);
  dense_solve_dots(w.lm.data(), de, w.y.data(), w.bt.data(), lp, p, w.r.data());
  for (std::size_t c = 0; c < p; ++c) d[static_cast<std::size_t>(w.box[static_cast<std::size_t>(w.inner[c])])] = w.r[c];
  return true;
}

ResolutionResult LocalResolution::run() {
  const clock_type::time_point t0 = clock_type::now();
  res_.method = ResolutionMethod::local;
  const int nx = g_.nx, ny = g_.ny, nz = g_.nz;
  cell_at_.assign(static_cast<std::size_t>(nx) * ny * nz, -1);
  for (std::size_t c = 0; c < n_; ++c)
    cell_at_[static_cast<std::size_t>(g_.cell_col[c]) * nz + static_cast<std::size_t>(g_.cell_layer[c])] = static_cast<int>(c);
  if (!find_stencil()) return res_;  // diag empty: not a seven-point A
  col_data_.assign(static_cast<std::size_t>(nx) * ny, {});
  for (std::size_t a = 0; a < nd_; ++a) col_data_[static_cast<std::size_t>(g_.data_col[a])].push_back(static_cast<int>(a));
  const int T = std::max(1, s_.tile), mg = std::max(0, s_.margin);
  const clock_type::time_point tr = clock_type::now();
  fill_windows();
  res_.row_seconds = std::chrono::duration<double>(clock_type::now() - tr).count();
  const int tx = (nx + T - 1) / T, ty = (ny + T - 1) / T, ntile = tx * ty;
  assign_or_stop(res_.diag, n_, 0.0, "resolution");
  // With several ranks each solves every size-th tile (the others' cells stay
  // 0) and the sum over the ranks puts each value in place.
  const bool split = g_.offsets.size() > 2;
  const int nr = split ? dist::size() : 1, me = split ? dist::rank() : 0;
  std::vector<long long> failed(static_cast<std::size_t>(ntile), 0);
#pragma omp parallel
  {
    Work w;
#pragma omp for schedule(dynamic, 1)
    for (int t = me; t < ntile; t += nr)
      if (!solve_tile(t % tx, t / tx, mg, res_.diag, w)) failed[static_cast<std::size_t>(t)] = 1;
  }
  if (split) {
    dist::allreduce_sum(res_.diag.data(), res_.diag.size());
    dist::allreduce_sum(failed.data(), failed.size());
  }
  // A tile that could not be factored (rounding on a nearly singular
  // problem) leaves no estimate there: the caller takes the Krylov one.
  for (long long f : failed)
    if (f != 0) {
      res_.diag.clear();
      return res_;
    }
  res_.tiles = ntile;
  // The estimate's accuracy: tiles with data solved again with one column
  // less around them; the relative change over their cells.
  std::vector<int> with_data;
  for (int t = 0; t < ntile; ++t) {
    const int ti = t % tx, tj = t / tx;
    bool any = false;
    for (int j = tj * T; j < std::min(ny, tj * T + T) && !any; ++j)
      for (int i = ti * T; i < std::min(nx, ti * T + T) && !any; ++i)
        any = !col_data_[static_cast<std::size_t>(j) * nx + static_cast<std::size_t>(i)].empty();
    if (any) with_data.push_back(t);
  }
  const int nc = mg > 0 ? std::min<int>(std::max(0, s_.check_tiles), static_cast<int>(with_data.size())) : 0;
  std::vector<int> checked(static_cast<std::size_t>(nc));
  for (int c = 0; c < nc; ++c)
    checked[static_cast<std::size_t>(c)] =
        with_data[static_cast<std::size_t>((static_cast<long long>(2 * c + 1) * static_cast<long long>(with_data.size())) / (2 * nc))];
  std::vector<double> coarse(n_, 0.0);
#pragma omp parallel
  {
    Work w;
#pragma omp for schedule(dynamic, 1)
    for (int c = me; c < nc; c += nr) {
      const int t = checked[static_cast<std::size_t>(c)];
      (void)solve_tile(t % tx, t / tx, mg - 1, coarse, w);  // a failure shows as a large change
    }
  }
  if (split) dist::allreduce_sum(coarse.data(), coarse.size());
  double dd = 0.0, cc = 0.0;
  for (int t : checked) {
    const int ti = t % tx, tj = t / tx;
    for (std::size_t c = 0; c < n_; ++c) {
      const int col = g_.cell_col[c], i = col % nx, j = col / nx;
      if (i / T != ti || j / T != tj) continue;
      dd += (res_.diag[c] - coarse[c]) * (res_.diag[c] - coarse[c]);
      cc += res_.diag[c] * res_.diag[c];
    }
  }
  res_.change = cc > 0.0 ? std::sqrt(dd / cc) : 0.0;
  res_.converged = true;
  res_.basis = 0;
  res_.trace = 0.0;
  for (double v : res_.diag) res_.trace += v;
  res_.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  return res_;
}

}  // namespace

ResolutionResult local_resolution(const ResolutionProblem& P, const ResolutionGrid& g, const ResolutionSettings& s) {
  LocalResolution L(P, g, s);
  return L.run();
}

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
  if (s.tile > 0) {
    const Mesh& mesh = P.L.mesh;
    const std::size_t n = mask.size();
    ResolutionGrid g;
    g.nx = mesh.nx;
    g.ny = mesh.ny;
    g.nz = mesh.nz;
    g.cell_col.assign(n, 0);
    g.cell_layer.assign(n, 0);
    for (int j = 0; j < mesh.ny; ++j)
      for (int i = 0; i < mesh.nx; ++i)
        for (int k = 0; k < mesh.nz; ++k) {
          const int a = P.L.act.index[mesh.cell(i, j, k)];
          if (a <= 0 || static_cast<std::size_t>(a) > n) continue;
          g.cell_col[static_cast<std::size_t>(a - 1)] = i + mesh.nx * j;
          g.cell_layer[static_cast<std::size_t>(a - 1)] = k;
        }
    auto column_of = [](const std::vector<double>& nodes, double v) {
      const int nc = static_cast<int>(nodes.size()) - 1;
      const int i = static_cast<int>(std::upper_bound(nodes.begin(), nodes.end(), v) - nodes.begin()) - 1;
      return std::min(std::max(i, 0), nc - 1);
    };
    g.data_col.resize(R.ndata);
    for (std::size_t d = 0; d < R.ndata; ++d)
      g.data_col[d] = column_of(mesh.xn, P.obs.x[d]) + mesh.nx * column_of(mesh.yn, P.obs.y[d]);
    if (P.G.local_rows() != P.G.height()) {
      // The row blocks of the ranks, from each rank's own.
      std::vector<long long> ends(static_cast<std::size_t>(dist::size()), 0);
      ends[static_cast<std::size_t>(dist::rank())] = P.G.row_end();
      dist::allreduce_sum(ends.data(), ends.size());
      g.offsets.assign(1, 0);
      for (long long e : ends) g.offsets.push_back(e);
    }
    const int first = P.G.row_begin();
    g.row = [pp, n, first](int a, int i0, int i1, std::vector<double>& out, std::vector<double>& work) {
      const ActiveColumns& c = pp->columns;
      if (c.identity()) {  // the matrix's columns are the cells: no copy
        pp->G.local_row(a - first, i0, i1, out, work);
        return;
      }
      thread_local std::vector<double> mc;
      pp->G.local_row(a - first, i0, i1, mc, work);
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = c.column[i] == ActiveColumns::none ? 0.0 : mc[c.column[i]];
    };
    ResolutionResult r = local_resolution(R, g, s);
    if (!r.diag.empty()) return r;
  }
  return resolution_diagonal(R, s);
}

}  // namespace vx
