#include "hybrid_mod.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "alloc_guard.h"
#include "model_objective_mod.h"
#include "gtgprod_mod.h"
#include "frame_mod.h"
#include "interrupt_mod.h"

namespace vx {

namespace {

// The evidence that the target is out of reach.  The projected problem
// says only that the target lies below the misfit at beta_lo *on the basis
// built so far*; on a badly conditioned problem (the weakly sensed cells of
// a large mesh) the residual at that nearly unregularised beta is small
// relative to the right-hand side long before the misfit stops falling.
// So while the target is below the basis' reach, the solve ends converged
// only once the misfit at beta_lo has stagnated as well: over the last
// reach_window passes it fell by less than reach_progress of its distance
// to the target (at that pace the target lies more than reach_window /
// reach_progress passes away, with a falling pace more).
constexpr int reach_window = 10;
constexpr double reach_progress = 0.01;

// A restart keeps up to restart_keep columns (and at most a quarter of the
// basis): the step at the current beta, its change over the last pass, and
// the steps at the betas a decade apart around it; see
// HybridKrylov::restart.
constexpr int restart_keep = 12;

// Long vectors are summed in blocks of this many values, the blocks' sums
// added in block order: the same bits whatever the thread count.
constexpr std::size_t sum_block = 4096;

std::size_t blocks_of(std::size_t n) { return (n + sum_block - 1) / sum_block; }

// out[c] = V_c . w[i0, i1) for the G columns from V (column-major, n rows):
// each sum is added value by value in index order, as one column alone; the
// G sums run side by side, so the additions of one column no longer wait
// for each other (a lone running sum is bound by the adder's latency).
template <int G, class T>
void dot_columns(const T* V, std::size_t n, std::size_t i0, std::size_t i1, const double* w, double* out) {
  double s[G];
  for (int c = 0; c < G; ++c) s[c] = 0.0;
  for (std::size_t i = i0; i < i1; ++i) {
    const double wi = w[i];
    for (int c = 0; c < G; ++c) s[c] += static_cast<double>(V[static_cast<std::size_t>(c) * n + i]) * wi;
  }
  for (int c = 0; c < G; ++c) out[c] = s[c];
}

// out[j] = V_j . w for the k columns of V (column-major, n rows).
template <class T>
void multi_dot(const T* V, std::size_t n, int k, const double* w, double* out, std::vector<double>& part) {
  if (k <= 0) return;
  const std::size_t nb = blocks_of(n), kk = static_cast<std::size_t>(k);
  if (part.size() < nb * kk) part.resize(nb * kk);
  double* pp = part.data();
#pragma omp parallel for schedule(static) if (n * kk > 65536)
  for (long long b = 0; b < static_cast<long long>(nb); ++b) {
    const std::size_t i0 = static_cast<std::size_t>(b) * sum_block, i1 = std::min(n, i0 + sum_block);
    double* o = pp + static_cast<std::size_t>(b) * kk;
    std::size_t j = 0;
    for (; j + 8 <= kk; j += 8) dot_columns<8>(V + j * n, n, i0, i1, w, o + j);
    if (j + 4 <= kk) {
      dot_columns<4>(V + j * n, n, i0, i1, w, o + j);
      j += 4;
    }
    if (j + 2 <= kk) {
      dot_columns<2>(V + j * n, n, i0, i1, w, o + j);
      j += 2;
    }
    if (j < kk) dot_columns<1>(V + j * n, n, i0, i1, w, o + j);
  }
  for (std::size_t j = 0; j < kk; ++j) {
    double s = 0.0;
    for (std::size_t b = 0; b < nb; ++b) s += pp[b * kk + j];
    out[j] = s;
  }
}

double dot(const double* a, const double* b, std::size_t n, std::vector<double>& part) {
  double s = 0.0;
  multi_dot(a, n, 1, b, &s, part);
  return s;
}

// w = a w + f sum_j c_j V_j, block by block: each block of a column is
// read once, contiguously (the sum over j for every value in column order).
template <class T>
void combine(double* w, double a, double f, const T* V, std::size_t n, int k, const double* c) {
  const std::size_t kk = static_cast<std::size_t>(std::max(k, 0)), nb = blocks_of(n);
#pragma omp parallel for schedule(static) if (n * (kk + 1) > 65536)
  for (long long b = 0; b < static_cast<long long>(nb); ++b) {
    const std::size_t i0 = static_cast<std::size_t>(b) * sum_block, i1 = std::min(n, i0 + sum_block);
    double acc[sum_block];
    const std::size_t len = i1 - i0;
    for (std::size_t i = 0; i < len; ++i) acc[i] = 0.0;
    // Four columns per sweep over the block (each value still takes the
    // columns one after the other, in column order: the same sums).
    std::size_t j = 0;
    for (; j + 4 <= kk; j += 4) {
      const double c0 = c[j], c1 = c[j + 1], c2 = c[j + 2], c3 = c[j + 3];
      const T* v0 = V + j * n + i0;
      const T* v1 = v0 + n;
      const T* v2 = v1 + n;
      const T* v3 = v2 + n;
      for (std::size_t i = 0; i < len; ++i) {
        double a = acc[i];
        a += c0 * static_cast<double>(v0[i]);
        a += c1 * static_cast<double>(v1[i]);
        a += c2 * static_cast<double>(v2[i]);
        a += c3 * static_cast<double>(v3[i]);
        acc[i] = a;
      }
    }
    for (; j < kk; ++j) {
      const double cj = c[j];
      const T* v = V + j * n + i0;
      for (std::size_t i = 0; i < len; ++i) acc[i] += cj * static_cast<double>(v[i]);
    }
    double* wb = w + i0;
    for (std::size_t i = 0; i < len; ++i) wb[i] = a * wb[i] + f * acc[i];
  }
}

// The projected Tikhonov solution at one beta: y, and phid = r.r - 2 y.c + y^T B y.
struct Projected {
  int k;
  const std::vector<double>& B;
  const std::vector<double>& H;
  const std::vector<double>& c;
  const std::vector<double>& h;
  double rr;
  std::vector<double> R;  // factor workspace

  bool solve(double beta, std::vector<double>& y, double& phid) {
    const std::size_t kk = static_cast<std::size_t>(k);
    // R (upper, column-major: R(p, j) at j*kk + p) with R^T R = B + beta H.
    R.assign(kk * kk, 0.0);
    double shift = 0.0;
    for (int attempt = 0; attempt < 4; ++attempt) {
      bool ok = true;
      for (std::size_t j = 0; j < kk && ok; ++j) {
        for (std::size_t p = 0; p <= j; ++p) {
          double s = B[j * kk + p] + beta * H[j * kk + p] + (p == j ? shift : 0.0);
          for (std::size_t q = 0; q < p; ++q) s -= R[p * kk + q] * R[j * kk + q];
          if (p == j) {
            if (!(s > 0.0) || !std::isfinite(s)) {
              ok = false;
              break;
            }
            R[j * kk + j] = std::sqrt(s);
          } else {
            R[j * kk + p] = s / R[p * kk + p];
          }
        }
      }
      if (ok) break;
      // Not positive definite in rounding (a nearly singular projected
      // problem): a shift of the diagonal at the rounding level.
      double tr = 0.0;
      for (std::size_t j = 0; j < kk; ++j) tr += B[j * kk + j] + beta * H[j * kk + j];
      shift = (shift == 0.0 ? 1e-14 : shift * 1e3) * (tr > 0.0 ? tr / static_cast<double>(kk) : 1.0);
      if (attempt == 3) return false;
    }
    y.assign(kk, 0.0);
    // R^T z = c + beta h, then R y = z.
    for (std::size_t j = 0; j < kk; ++j) {
      double s = c[j] + beta * h[j];
      for (std::size_t q = 0; q < j; ++q) s -= R[j * kk + q] * y[q];
      y[j] = s / R[j * kk + j];
    }
    for (std::size_t jj = kk; jj-- > 0;) {
      double s = y[jj];
      for (std::size_t q = jj + 1; q < kk; ++q) s -= R[q * kk + jj] * y[q];
      y[jj] = s / R[jj * kk + jj];
    }
    double yc = 0.0, yBy = 0.0;
    for (std::size_t j = 0; j < kk; ++j) {
      yc += y[j] * c[j];
      double s = 0.0;
      for (std::size_t p = 0; p < kk; ++p) s += B[j * kk + p] * y[p];
      yBy += y[j] * s;
    }
    phid = std::max(rr - 2.0 * yc + yBy, 0.0);
    return true;
  }
};

}  // namespace

double discrepancy_beta(int k, const std::vector<double>& B, const std::vector<double>& H,
                        const std::vector<double>& c, const std::vector<double>& h, const std::vector<double>& GV,
                        const std::vector<double>& r, double target, double lo, double hi, double guess,
                        double misfit_tol, std::vector<double>& y, double& phid, double& phid_lo, double& phid_hi) {
  double rr = 0.0;
  for (double v : r) rr += v * v;
  Projected pr{k, B, H, c, h, rr, {}};
  std::vector<double> ylo, yhi;
  double beta = lo;
  if (!pr.solve(lo, ylo, phid_lo)) phid_lo = rr;
  if (!pr.solve(hi, yhi, phid_hi)) phid_hi = rr;
  if (phid_lo >= target) {
    beta = lo;
    y = ylo;
    phid = phid_lo;
  } else if (phid_hi <= target) {
    beta = hi;
    y = yhi;
    phid = phid_hi;
  } else {
    // phid grows with beta: regula falsi (Illinois) on ln phid - ln target
    // against ln beta, bracketed, from the guess when it lies inside.
    double ta = std::log(lo), tb = std::log(hi);
    double fa = std::log(phid_lo / target), fb = std::log(phid_hi / target);
    if (!std::isfinite(fa)) fa = -50.0;
    y = yhi;
    phid = phid_hi;
    beta = hi;
    double t = guess > lo && guess < hi ? std::log(guess) : 0.5 * (ta + tb);
    int side = 0;
    for (int it = 0; it < 200; ++it) {
      std::vector<double> yt;
      double pt = 0.0;
      const double bt = std::exp(t);
      if (!pr.solve(bt, yt, pt)) break;
      beta = bt;
      y.swap(yt);
      phid = pt;
      if (std::fabs(pt / target - 1.0) < misfit_tol || tb - ta < 1e-12) break;
      const double ft = std::log(pt / target);
      if (ft < 0.0) {
        ta = t;
        fa = ft;
        if (side == -1) fb *= 0.5;
        side = -1;
      } else {
        tb = t;
        fb = ft;
        if (side == 1) fa *= 0.5;
        side = 1;
      }
      t = (fb - fa) != 0.0 ? ta - fa * (tb - ta) / (fb - fa) : 0.5 * (ta + tb);
      if (!(t > ta && t < tb)) t = 0.5 * (ta + tb);
    }
  }
  // The misfit of y itself, from the data-space columns.
  const std::size_t nd = r.size();
  double s = 0.0;
  for (std::size_t i = 0; i < nd; ++i) {
    double e = -r[i];
    for (int j = 0; j < k; ++j) e += GV[static_cast<std::size_t>(j) * nd + i] * y[static_cast<std::size_t>(j)];
    s += e * e;
  }
  phid = s;
  return beta;
}

namespace {

using hybrid_clock = std::chrono::steady_clock;

double seconds_since(hybrid_clock::time_point t0) {
  return std::chrono::duration<double>(hybrid_clock::now() - t0).count();
}

// The state of one hybrid solve: the basis V (single precision, column-
// major, n rows) and its G products GV, the projected matrices B = GV^T GV,
// H = V^T A V and vectors c = GV^T r, h = V^T g (leading dimension kmax),
// the projected solution y at the current beta and the normal-equation
// residual w of the current iterate.
//
// The basis is stored in single precision: half the memory and half the
// memory traffic of the passes over it, which bound the basis work.  Every
// product and projected matrix is formed from the stored (rounded) vectors,
// so the projected problem is exact for the basis as stored; only its
// orthogonality is at the single-precision level, which the projected solve
// does not assume.
class HybridKrylov {
 public:
  HybridKrylov(const HybridProblem& P, const HybridSettings& s, std::vector<double>& dm, HybridBasis* keep);
  // Starts from the columns of a kept basis of the same free cells (their G
  // products stand; H, c and h are formed again for this A, r and g: one A
  // product per column, no G product) and projects on them.
  void recycle();
  // The tests of the current iterate: true when the solve ends here.
  bool done();
  // The basis is full: restart on the step reached and what the basis
  // knew about the steps at the other betas (see restart).
  bool full() const { return k_ == kmax_; }
  void restart();
  // A new column from the residual; false when there is nothing to add.
  bool grow();
  // The projected problem on the k columns (beta by the discrepancy
  // principle), then (residual) the normal-equation residual w of its
  // solution: one G^T product.
  void project(bool residual = true);
  // The step dm (restarted part + V y) and the basis handed on.
  HybridResult finish();
  // One IRLS step in the growing subspace (settings' expansions > 0).
  void expand_only();
  // The projected problem on the current basis: B, H (k x k, packed) and c, h.
  void leading_block(std::vector<double>& Bk, std::vector<double>& Hk, std::vector<double>& ck,
                     std::vector<double>& hk) const;
  // The most columns a restart keeps (each costs a G product, a pass).
  int restart_columns() const { return std::max(1, std::min(restart_keep, kmax_ / 4)); }

 private:
  template <class F>
  void timed(double& acc, F&& f) {
    const hybrid_clock::time_point t0 = hybrid_clock::now();
    f();
    acc += seconds_since(t0);
  }
  double rhs_norm(double b) const { return std::sqrt(std::max(aa_ + 2.0 * b * ag_ + b * b * gg_, 0.0)); }
  void add_column(std::size_t kc);
  // y = A x plus the hold of the held cells (P.hold).
  void apply_a(const std::vector<double>& x, std::vector<double>& y) const {
    P_.A(x, y);
    if (P_.hold.empty()) return;
    for (std::size_t i = 0; i < n_; ++i) y[i] += P_.hold[i] * x[i];
  }
  double model_change() const;
  void expansion();
  void irls_expansion();
  // Free cells of the current iterate (dm + V y, V y in x) past the step bounds.
  int outside();
  // The target below the misfit at beta_lo on this basis, and that misfit
  // no longer falling (see reach_window).
  bool short_of_target() const { return !res_.reachable && res_.phid_lo >= s_.target; }
  bool reach_stalled() const;

  const HybridProblem& P_;
  const HybridSettings& s_;
  std::vector<double>& dm_;
  HybridBasis* keep_;
  HybridResult res_;
  hybrid_clock::time_point t_start_ = hybrid_clock::now();
  std::size_t n_, nd_;
  int kmax_;
  std::size_t km_;
  bool reuse_ = false;
  std::vector<float> V_;
  std::vector<double> GV_, B_, H_, c_, h_, y_;
  std::vector<double> r_, g_, w_, av_, x_, ax_, gv_, e_, t_, gtr_, part_, coef_;
  std::vector<double> z_, p_;  // the inner solve of an IRLS step's expansion
  bool gradient_done_ = false;  // an IRLS step left P.gradient at its last residual
  double aa_ = 0.0, ag_ = 0.0, gg_ = 0.0;
  double beta_ = 0.0, phid_ = 0.0;
  int k_ = 0;
  // The projected model of the previous pass (its coefficients; zero-padded
  // to the current basis).
  std::vector<double> yprev_;
  // The misfit at beta_lo on the basis of every pass, restarts included.
  std::vector<double> lo_history_;
};

HybridKrylov::HybridKrylov(const HybridProblem& P, const HybridSettings& s, std::vector<double>& dm,
                           HybridBasis* keep)
    : P_(P), s_(s), dm_(dm), keep_(keep), n_(P.g.size()), nd_(P.r.size()), kmax_(std::max(2, s.max_basis)),
      km_(static_cast<std::size_t>(kmax_)) {
  const std::size_t n = n_, nd = nd_, km = km_;
  assign_or_stop(dm_, n, 0.0, "hybrid");
  B_.resize(km * km);
  H_.resize(km * km);
  c_.resize(km);
  h_.resize(km);
  reuse_ = keep && keep->k > 0 && keep->kmax == kmax_ && keep->n == n && keep->nd == nd &&
           (keep->mask == P.mask || s.expansions > 0);
  if (!reuse_) {
    if (keep) {  // a kept basis of other cells is given up first
      std::vector<float>().swap(keep->V);
      std::vector<double>().swap(keep->GV);
      keep->k = 0;
    }
    // Reserved, not filled: the columns are written (and the pages touched)
    // as the basis grows.
    try {
      V_.reserve(n * km);
      GV_.reserve(nd * km);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("hybrid");
    } catch (const std::length_error&) {
      report_allocation_failure("hybrid");
    }
  }
  r_ = P.r;
  g_ = P.g;
  for (std::vector<double>* v : {&w_, &av_, &x_, &ax_, &t_, &gtr_}) v->resize(n);
  gv_.resize(nd);
  e_.resize(nd);
  coef_.resize(km);
  for (std::size_t i = 0; i < n; ++i) g_[i] *= P.mask[i];
  // G^T r at the start; the residual test is relative to the right-hand
  // side of the original problem, mask o (G^T r + beta g), also after a
  // restart.  An IRLS step on a kept basis needs neither: its first
  // projection forms the residual (measured against its own parts).
  if (!(s.expansions > 0 && reuse_)) {
    timed(res_.product_seconds, [&] { P.Gt(r_, gtr_); });
    for (std::size_t i = 0; i < n; ++i) gtr_[i] *= P.mask[i];
  }
  aa_ = dot(gtr_.data(), gtr_.data(), n, part_);
  ag_ = dot(gtr_.data(), g_.data(), n, part_);
  gg_ = dot(g_.data(), g_.data(), n, part_);
  beta_ = s.beta_start;
  // The residual at y = 0.
  for (std::size_t i = 0; i < n; ++i) w_[i] = gtr_[i] + beta_ * g_[i];
  for (std::size_t i = 0; i < nd; ++i) phid_ += r_[i] * r_[i];
  res_.phid = phid_;
  res_.beta = beta_;
  if (reuse_) recycle();
}

// The new column kc of B, H (av = A V_kc), c and h.
void HybridKrylov::add_column(std::size_t kc) {
  const std::size_t n = n_, nd = nd_, km = km_;
  const double* gk = GV_.data() + kc * nd;
  for (std::size_t j = 0; j <= kc; ++j) {
    double sb = 0.0;
    const double* gj = GV_.data() + j * nd;
    for (std::size_t i = 0; i < nd; ++i) sb += gj[i] * gk[i];
    B_[kc * km + j] = B_[j * km + kc] = sb;
  }
  multi_dot(V_.data(), n, static_cast<int>(kc + 1), av_.data(), coef_.data(), part_);
  for (std::size_t j = 0; j <= kc; ++j) H_[kc * km + j] = H_[j * km + kc] = coef_[j];
  double sc = 0.0;
  for (std::size_t i = 0; i < nd; ++i) sc += gk[i] * r_[i];
  c_[kc] = sc;
  multi_dot(V_.data() + kc * n, n, 1, g_.data(), &h_[kc], part_);
}

double HybridKrylov::model_change() const {
  double dd = 0.0, yy = 0.0;
  for (std::size_t j = 0; j < y_.size(); ++j) {
    const double d = y_[j] - (j < yprev_.size() ? yprev_[j] : 0.0);
    dd += d * d;
    yy += y_[j] * y_[j];
  }
  const double mn = std::sqrt(yy);
  return mn > 0.0 ? std::sqrt(dd) / mn : 0.0;
}

void HybridKrylov::leading_block(std::vector<double>& Bk, std::vector<double>& Hk, std::vector<double>& ck,
                                 std::vector<double>& hk) const {
  const std::size_t km = km_, kk = static_cast<std::size_t>(k_);
  Bk.resize(kk * kk);
  Hk.resize(kk * kk);
  ck.assign(c_.begin(), c_.begin() + static_cast<std::ptrdiff_t>(kk));
  hk.assign(h_.begin(), h_.begin() + static_cast<std::ptrdiff_t>(kk));
  for (std::size_t j = 0; j < kk; ++j)
    for (std::size_t p = 0; p < kk; ++p) {
      Bk[j * kk + p] = B_[j * km + p];
      Hk[j * kk + p] = H_[j * km + p];
    }
}

void HybridKrylov::project(bool residual) {
  const std::size_t n = n_, nd = nd_, kk = static_cast<std::size_t>(k_);
  yprev_.swap(y_);
  std::vector<double> Bk, Hk, ck, hk;
  leading_block(Bk, Hk, ck, hk);
  double plo = 0.0, phi_hi = 0.0;
  beta_ = discrepancy_beta(k_, Bk, Hk, ck, hk, GV_, r_, s_.target, s_.beta_lo, s_.beta_hi, beta_, s_.misfit_tol, y_,
                           phid_, plo, phi_hi);
  res_.reachable = plo < s_.target && phi_hi > s_.target;
  res_.phid_lo = plo;
  lo_history_.push_back(plo);
  res_.phid_hi = phi_hi;
  res_.beta = beta_;
  res_.phid = phid_;
  res_.basis = k_;
  if (!residual) return;
  // The normal-equation residual of y at this beta:
  //   mask o (G^T (r - GV y) + beta (g - A V y)).
  combine(x_.data(), 0.0, 1.0, V_.data(), n, k_, y_.data());
  timed(res_.wtw_seconds, [&] { apply_a(x_, ax_); });
  for (std::size_t i = 0; i < nd; ++i) {
    double sv = 0.0;
    for (std::size_t j = 0; j < kk; ++j) sv += GV_[j * nd + i] * y_[j];
    e_[i] = r_[i] - sv;
  }
  timed(res_.product_seconds, [&] { P_.Gt(e_, t_); });
  for (std::size_t i = 0; i < n; ++i) w_[i] = P_.mask[i] * (t_[i] + beta_ * (g_[i] - ax_[i]));
}

// The expansion applied to w (in place): the residual seen through the
// regulariser, scaled by 1 / diag(A) on the free cells (the first step of a
// Jacobi-preconditioned conjugate-gradient solve on A from z = 0; its length
// does not matter, the vector is normalised).  Any expansion keeps the
// projected problem exact on the basis, so the answer stays the Tikhonov
// solution at the beta found; only the passes change.  Measured on
// 40x40x20 and 64x64x32-cell surveys: the scaling by diag(A) took 34 and 39
// passes where diag(G^T G + beta A) took 43 and 51; further CG steps on A
// gained nothing (2: 35 and 42, 10: 33 and 40 at a higher cost per pass).
void HybridKrylov::expansion() {
  if (s_.expansions > 0 && !P_.lo.empty()) {
    // A cell of the iterate (dm + V y, V y in x) on or past a bound that the
    // residual pushes further out: no part in the new column (w is minus
    // half the gradient).
    for (std::size_t i = 0; i < n_; ++i) {
      const double v = dm_[i] + x_[i];
      if ((v <= P_.lo[i] && w_[i] < 0.0) || (v >= P_.hi[i] && w_[i] > 0.0)) w_[i] = 0.0;
    }
  }
  if (s_.expansions > 0) {
    irls_expansion();
    return;
  }
  for (std::size_t i = 0; i < n_; ++i) w_[i] = P_.mask[i] && P_.wdiag[i] > 0.0 ? w_[i] / P_.wdiag[i] : 0.0;
}

// The expansion of an IRLS step (expansions > 0): z ~ A^-1 w by
// hybrid_irls_inner steps of a Jacobi-preconditioned conjugate-gradient
// solve on A (with the hold of the held cells), from z = 0: A products only,
// no G product.  The reweighted regulariser of a sparse stage weighs the
// cells by decades (small weights on the bodies, large ones around them), so
// one scaling by 1 / diag(A) leaves much of the new column off the bodies,
// and the subspace, which gains one column a step, then cannot hold a
// compact model; the inner solve puts it where the reweighted regulariser
// lets the model move.
void HybridKrylov::irls_expansion() {
  const std::size_t n = n_;
  // Work vectors: z and the search direction of its own, q in gtr (free
  // after the start) and A p in av (written again by the new column).
  if (z_.size() < n) z_.resize(n);
  if (p_.size() < n) p_.resize(n);
  std::vector<double>& z = z_;
  std::vector<double>& p = p_;
  std::vector<double>& q = gtr_;
  std::vector<double>& aq = av_;
  for (std::size_t i = 0; i < n; ++i) {
    z[i] = 0.0;
    p[i] = 0.0;
    if (!P_.mask[i]) w_[i] = 0.0;
  }
  auto diag = [&](std::size_t i) { return P_.wdiag[i] + (P_.hold.empty() ? 0.0 : P_.hold[i]); };
  double rz_old = 0.0;
  for (int it = 0; it < hybrid_irls_inner; ++it) {
    double rz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double di = diag(i);
      q[i] = P_.mask[i] && di > 0.0 ? w_[i] / di : 0.0;
      rz += w_[i] * q[i];
    }
    if (!(rz > 0.0) || !std::isfinite(rz)) break;
    const double b = it == 0 ? 0.0 : rz / rz_old;
    for (std::size_t i = 0; i < n; ++i) p[i] = q[i] + b * p[i];
    timed(res_.wtw_seconds, [&] { apply_a(p, aq); });
    double pap = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      aq[i] *= P_.mask[i];
      pap += p[i] * aq[i];
    }
    if (!(pap > 0.0) || !std::isfinite(pap)) break;
    const double a = rz / pap;
    for (std::size_t i = 0; i < n; ++i) {
      z[i] += a * p[i];
      w_[i] -= a * aq[i];
    }
    rz_old = rz;
  }
  for (std::size_t i = 0; i < n; ++i) w_[i] = z[i];
}

int HybridKrylov::outside() {
  int out = 0;
  for (std::size_t i = 0; i < n_; ++i) {
    if (!P_.mask[i]) continue;
    const double v = dm_[i] + x_[i];
    out += v < P_.lo[i] || v > P_.hi[i];
  }
  res_.outside = out;
  return out;
}

void HybridKrylov::recycle() {
  V_.swap(keep_->V);
  GV_.swap(keep_->GV);
  const int k0 = std::min(keep_->k, kmax_);
  for (int j = 0; j < k0; ++j) {
    const float* vj = V_.data() + static_cast<std::size_t>(j) * n_;
    for (std::size_t i = 0; i < n_; ++i) x_[i] = vj[i];
    timed(res_.wtw_seconds, [&] { apply_a(x_, av_); });
    add_column(static_cast<std::size_t>(j));
  }
  k_ = k0;
  res_.recycled = k0;
  project();
}

bool HybridKrylov::done() {
  const double rn = std::sqrt(dot(w_.data(), w_.data(), n_, part_));
  const double bn = rhs_norm(beta_);
  res_.resid = bn > 0.0 ? rn / bn : 0.0;
  res_.rhs_norm = bn;
  // The change test needs a previous projected model of this basis (none
  // right after a start or a restart).
  res_.model_change = k_ > 1 && !yprev_.empty() ? model_change() : 1.0;
  // Short of the target the residual tests are met near beta_lo, where the
  // problem is hardly regularised: they end the solve only with the
  // evidence that the basis stopped getting closer.
  if (k_ > 0 && ((res_.resid < s_.tol && res_.model_change < s_.model_tol) || rn <= s_.abs_tol) &&
      (!short_of_target() || reach_stalled())) {
    res_.converged = true;
    return true;
  }
  // The early stop on the bounds is taken short of the target as well: the
  // cells the nearly unregularised step at beta_lo carries past the bounds
  // are held, and the free cells solved again (ending the first solve there
  // took 19 to 23 passes on the cases of bench/bounds_bench whose bounds
  // exclude the target, against 33 to 35 without, and 42 to 46 against 44
  // to 59 on those the bounds allow).
  if (k_ > 0 && !P_.lo.empty() && res_.resid < s_.bound_tol && outside() > 0) {
    res_.bound_stop = true;
    return true;
  }
  if (bn == 0.0 && k_ == 0) {
    res_.converged = true;  // nothing to fit and nothing to regularise
    return true;
  }
  return res_.passes >= s_.max_passes;
}

bool HybridKrylov::reach_stalled() const {
  const std::size_t m = lo_history_.size();
  if (m <= static_cast<std::size_t>(reach_window)) return false;
  const double now = lo_history_[m - 1], before = lo_history_[m - 1 - static_cast<std::size_t>(reach_window)];
  return before - now <= reach_progress * (now - s_.target);
}

// The basis is compressed to a few combinations of its columns, V Q (Q
// orthonormal, k x p, in the coefficients of V), and grows again from them.
// Kept, in this order (each orthogonalised against the ones before, and
// dropped when it adds less than 1e-6 of its length):
// - y, the step at the current beta: the solve goes on from it;
// - y - yprev, its change over the last pass (as restarted Krylov methods
//   keep the last correction, so the next columns do not search that
//   direction again);
// - the steps at beta / 10, 10 beta, 100 beta, ... within the search range:
//   the discrepancy beta moves as the basis grows (upwards while the target
//   is out of reach at beta_lo), and these carry what the basis knew of the
//   steps there.
// Restarting on y alone (the earlier rule) keeps one direction: on the
// badly conditioned dense cases of tests/recover/test_hybrid (a target that
// only betas near 1e-7 reach; 16 and 20 columns where an unrestarted solve
// takes 21 to 33 passes) the misfit at beta_lo then stagnated 24 and 19 %
// above the target on two of the three cases; with these columns all three
// reach it, in 36 to 43 passes (the restarts' products counted).  The
// eigenvectors of the projected pencil (B, H) with the smallest eigenvalues,
// or with the largest part in the step, kept instead of the betas' steps,
// did no better there.  The kept columns are rounded to the stored
// precision and their G and A products formed again (one G product a
// column, counted as a pass): the projected problem stays exact for the
// basis as stored (forming them as GV Q instead, from the unrounded
// combinations, left the misfit of the returned step 0.3 % off the
// projected one on those cases).
void HybridKrylov::restart() {
  const std::size_t n = n_, nd = nd_, kk = static_cast<std::size_t>(k_);
  ++res_.restarts;
  // The candidate directions, in coefficients of the current basis.
  std::vector<std::vector<double>> cand;
  const int keep = restart_columns();
  if (y_.size() == kk) cand.push_back(y_);
  if (y_.size() == kk && yprev_.size() <= kk && !yprev_.empty()) {
    std::vector<double> d(y_);
    for (std::size_t j = 0; j < yprev_.size(); ++j) d[j] -= yprev_[j];
    cand.push_back(d);
  }
  {
    std::vector<double> Bk, Hk, ck, hk;
    leading_block(Bk, Hk, ck, hk);
    double rr = 0.0;
    for (std::size_t i = 0; i < nd; ++i) rr += r_[i] * r_[i];
    Projected pr{k_, Bk, Hk, ck, hk, rr, {}};
    std::vector<double> betas;
    if (beta_ / 10.0 >= s_.beta_lo) betas.push_back(beta_ / 10.0);
    for (double b = beta_ * 10.0; b <= s_.beta_hi && static_cast<int>(betas.size()) < keep; b *= 10.0)
      betas.push_back(b);
    for (double b : betas) {
      std::vector<double> yb;
      double pb = 0.0;
      if (static_cast<int>(cand.size()) >= 2 * keep) break;
      if (pr.solve(b, yb, pb)) cand.push_back(yb);
    }
  }
  // Q: the candidates orthonormalised (twice, modified Gram-Schmidt).
  std::vector<double> Q;
  int p = 0;
  for (std::vector<double>& q : cand) {
    if (p >= keep) break;
    double q0 = 0.0;
    for (double v : q) q0 += v * v;
    q0 = std::sqrt(q0);
    if (!(q0 > 0.0) || !std::isfinite(q0)) continue;
    for (int pass = 0; pass < 2; ++pass)
      for (int j = 0; j < p; ++j) {
        const double* qj = Q.data() + static_cast<std::size_t>(j) * kk;
        double d = 0.0;
        for (std::size_t i = 0; i < kk; ++i) d += qj[i] * q[i];
        for (std::size_t i = 0; i < kk; ++i) q[i] -= d * qj[i];
      }
    double qn = 0.0;
    for (double v : q) qn += v * v;
    qn = std::sqrt(qn);
    if (!(qn > 1e-6 * q0)) continue;
    for (double v : q) Q.push_back(v / qn);
    ++p;
  }
  const std::size_t pp = static_cast<std::size_t>(p);
  // The coefficients of the step in the kept columns.
  std::vector<double> ny(pp, 0.0);
  if (y_.size() == kk)
    for (std::size_t a = 0; a < pp; ++a)
      for (std::size_t i = 0; i < kk; ++i) ny[a] += Q[a * kk + i] * y_[i];
  // The columns V Q, rounded to the stored precision; their products are
  // formed again, so the projected problem stays exact for the basis as
  // stored (one G and one A product a column).
  std::vector<float> nV(pp * n);
  for (std::size_t a = 0; a < pp; ++a) {
    combine(x_.data(), 0.0, 1.0, V_.data(), n, k_, Q.data() + a * kk);
    float* va = nV.data() + a * n;
    for (std::size_t i = 0; i < n; ++i) va[i] = static_cast<float>(x_[i]);
  }
  V_.resize(pp * n);  // within the reserved capacity
  GV_.resize(pp * nd);
  std::copy(nV.begin(), nV.end(), V_.begin());
  std::vector<float>().swap(nV);
  for (std::size_t a = 0; a < pp; ++a) {
    const float* va = V_.data() + a * n;
    for (std::size_t i = 0; i < n; ++i) x_[i] = va[i];
    timed(res_.product_seconds, [&] { P_.G(x_, gv_); });
    timed(res_.wtw_seconds, [&] { apply_a(x_, av_); });
    std::copy(gv_.begin(), gv_.end(), GV_.begin() + static_cast<std::ptrdiff_t>(a * nd));
    ++res_.passes;
    add_column(a);
  }
  k_ = p;
  // The step at the current beta is in the kept span: its coefficients
  // there are the previous model of the next pass's change test.
  y_ = ny;
  yprev_.clear();
}

// New direction: the residual through the expansion, orthogonalised against
// the basis (classical Gram-Schmidt, a second pass only when the first
// cancelled much of w: "twice is enough").
bool HybridKrylov::grow() {
  const std::size_t n = n_, nd = nd_;
  expansion();
  const double w0 = std::sqrt(dot(w_.data(), w_.data(), n, part_));
  double wn = w0;
  for (int pass = 0; pass < 2; ++pass) {
    const double before = wn;
    multi_dot(V_.data(), n, k_, w_.data(), coef_.data(), part_);
    combine(w_.data(), 1.0, -1.0, V_.data(), n, k_, coef_.data());
    wn = std::sqrt(dot(w_.data(), w_.data(), n, part_));
    if (wn > 0.7071 * before) break;
  }
  if (!(wn > 1e-12 * w0) || !std::isfinite(wn)) {
    // The space holds the solution at this beta (or the residual lies
    // outside the free cells): nothing to add.
    res_.converged = k_ > 0;
    return false;
  }
  const std::size_t kc = static_cast<std::size_t>(k_);
  V_.resize((kc + 1) * n);  // within the reserved capacity
  GV_.resize((kc + 1) * nd);
  float* vk = V_.data() + kc * n;
  for (std::size_t i = 0; i < n; ++i) {
    vk[i] = static_cast<float>(w_[i] / wn);
    x_[i] = vk[i];
  }
  // Its products (of the stored vector): data (one G pass) and regulariser.
  timed(res_.product_seconds, [&] { P_.G(x_, gv_); });
  timed(res_.wtw_seconds, [&] { apply_a(x_, av_); });
  std::copy(gv_.begin(), gv_.end(), GV_.begin() + static_cast<std::ptrdiff_t>(kc * nd));
  ++res_.passes;
  ++k_;
  add_column(kc);
  return true;
}

HybridResult HybridKrylov::finish() {
  const std::size_t n = n_;
  // The last projected solution (on the first y.size() columns: an IRLS
  // step leaves one column more, for the next step).
  const bool projected = !y_.empty() && y_.size() <= static_cast<std::size_t>(k_);
  if (projected) {
    combine(x_.data(), 0.0, 1.0, V_.data(), n, static_cast<int>(y_.size()), y_.data());
    for (std::size_t i = 0; i < n; ++i) dm_[i] += x_[i];
  }
  for (std::size_t i = 0; i < n; ++i) dm_[i] *= P_.mask[i];
  if (P_.gradient && !gradient_done_) {
    // t holds G^T of the data residual of the solution (last projection);
    // with no column yet, that of the start.
    if (!projected) timed(res_.product_seconds, [&] { P_.Gt(r_, t_); });
    timed(res_.wtw_seconds, [&] { P_.A(dm_, av_); });
    std::vector<double>& gr = *P_.gradient;
    gr.resize(n);
    for (std::size_t i = 0; i < n; ++i) gr[i] = t_[i] + beta_ * (P_.g[i] - av_[i]);
  }
  if (keep_) {
    keep_->V.swap(V_);
    keep_->GV.swap(GV_);
    keep_->k = k_;
    keep_->kmax = kmax_;
    keep_->n = n;
    keep_->nd = nd_;
    keep_->mask = P_.mask;
  }
  res_.seconds = seconds_since(t_start_);
  return res_;
}

// The projected solution on the basis as it stands, then its residual
// expands the basis (repeated `expansions` times).  The step is the
// projected solution on the grown basis: it needs B, H, c and h of the new
// column only, no product (its residual, one G^T product, is the next
// step's, under the next weights).  The gradient handed back is that of the
// last residual formed.  Without a kept basis the first column comes from
// the residual at dm = 0.  The residual is measured at every projection;
// the step never ends on it (its weights change at the next step anyway).
void HybridKrylov::expand_only() {
  if (!reuse_) {
    if (!grow()) return;
    project();
  }
  for (int e = 0; e < s_.expansions; ++e) {
    poll_interrupt();
    if (e > 0) project();
    // The residual against its two parts, the data's pull G^T e and the
    // regulariser's beta (g - A x): 0 at a stationary point of the step's
    // weights, at most 1.  The right-hand side of the step would cost one
    // more G^T product, and one of the smooth stage is no measure: the
    // reweighted regulariser grows by decades as eps cools.
    // Each cell's part scaled by the diagonal of the normal equations,
    // gdiag + beta diag(A): the reweighted regulariser gives the cells off
    // the bodies weights decades above those on them, and their residual
    // would swamp the plain norm while a move there gains nothing.
    double rr = 0.0, tt = 0.0, aa = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!P_.mask[i]) continue;
      const double d = P_.gdiag[i] + beta_ * (P_.wdiag[i] + (P_.hold.empty() ? 0.0 : P_.hold[i]));
      if (!(d > 0.0)) continue;
      const double a = g_[i] - ax_[i];
      rr += w_[i] * w_[i] / d;
      tt += t_[i] * t_[i] / d;
      aa += a * a / d;
    }
    const double rn = std::sqrt(rr);
    const double bn = std::sqrt(tt) + beta_ * std::sqrt(aa);
    res_.rhs_norm = bn;
    res_.resid = bn > 0.0 ? rn / bn : 0.0;
    res_.model_change = k_ > 1 && !yprev_.empty() ? model_change() : 1.0;
    if (P_.gradient) {
      // Minus half the gradient at this solution, without the hold: t =
      // G^T e, ax = (A + hold) x, g the right-hand side at dm (after a
      // restart too).
      std::vector<double>& gr = *P_.gradient;
      gr.resize(n_);
      for (std::size_t i = 0; i < n_; ++i)
        gr[i] = t_[i] + beta_ * (g_[i] - ax_[i] + (P_.hold.empty() ? 0.0 : P_.hold[i] * x_[i]));
      gradient_done_ = true;
    }
    if (res_.passes >= s_.max_passes) break;
    if (full()) {
      // The restart's passes (a G product per kept column) and the new column's.
      if (res_.passes + restart_columns() + 1 > s_.max_passes) break;
      restart();
      // The restart's column holds the step reached; project on it so the
      // step keeps it.
      project();
    }
    if (!grow()) break;
    project(false);
  }
}

}  // namespace

HybridResult hybrid_solve(const HybridProblem& P, const HybridSettings& s, std::vector<double>& dm,
                          HybridBasis* keep) {
  HybridKrylov K(P, s, dm, keep);
  if (s.expansions > 0) {
    K.expand_only();
    return K.finish();
  }
  for (;;) {
    poll_interrupt();
    if (K.done()) break;
    if (K.full()) K.restart();
    if (!K.grow()) break;
    K.project();
  }
  return K.finish();
}

void held_stiffness(const std::vector<char>& held, const std::vector<double>& gdiag,
                    const std::vector<double>& wdiag, double beta, std::vector<double>& hold) {
  const std::size_t n = held.size();
  hold.assign(n, 0.0);
  const double b = beta > 0.0 ? beta : 1.0;
  for (std::size_t i = 0; i < n; ++i)
    if (held[i]) hold[i] = hybrid_hold_factor * (gdiag[i] / b + wdiag[i]);
}

int update_held(const std::vector<double>& free, const std::vector<double>& lower, const std::vector<double>& upper,
                const std::vector<double>& grad, std::vector<char>& held, int& newly) {
  const std::size_t n = free.size();
  held.resize(n, 0);
  newly = 0;
  int released = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = free[i];
    if (v < lower[i] || v > upper[i]) {
      if (!held[i]) ++newly;
      held[i] = 1;
    } else if (held[i]) {
      // Inside (the stiffness kept it at or near its bound): let go when the
      // objective falls as it moves away from the nearer bound.
      const bool at_lower = v - lower[i] <= upper[i] - v;
      if (at_lower ? grad[i] > 0.0 : grad[i] < 0.0) {
        held[i] = 0;
        ++released;
      }
    }
  }
  return released;
}

HybridResult hybrid_model_step(const InversionProblem& P, const std::vector<int>& mask, const std::vector<double>& m,
                               const std::vector<double>& mref, const std::vector<double>& dobs,
                               const std::vector<double>& pred, const std::vector<double>& gdiag,
                               const std::vector<double>& wdiag, const HybridSettings& s, std::vector<double>& dm,
                               HybridBasis* keep, const Bounds* bounds, std::vector<double>* gradient,
                               const std::vector<double>* hold) {
  const std::size_t n = static_cast<std::size_t>(P.objective.ncell());
  HybridProblem H;
  H.r.resize(dobs.size());
  for (std::size_t i = 0; i < dobs.size(); ++i) H.r[i] = dobs[i] - pred[i];
  std::vector<double> d(n), q(n);
  for (std::size_t i = 0; i < n; ++i) d[i] = m[i] - mref[i];
  if (P.smooth_mod_dif) P.objective.apply(d, q);
  else P.objective.apply(m, q, &d);
  H.g.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    H.g[i] = -q[i] - (P.objective.fixed_gradient().empty() ? 0.0 : P.objective.fixed_gradient()[i]);
  H.mask = mask;
  if (bounds) {
    H.lo.resize(n);
    H.hi.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      H.lo[i] = bounds->lower[i] - m[i];
      H.hi[i] = bounds->upper[i] - m[i];
    }
  }
  H.gradient = gradient;
  if (hold) H.hold = *hold;
  H.gdiag.assign(gdiag.begin(), gdiag.begin() + static_cast<std::ptrdiff_t>(n));
  H.wdiag = wdiag;
  const InversionProblem* pp = &P;
  // The ranks of a node share the products' model-space work (the cube and
  // its transforms); every rank gets the whole vectors.
  H.G = [pp](const std::vector<double>& x, std::vector<double>& out) {
    gprod_active_node(pp->G, pp->columns, x, out);
  };
  H.Gt = [pp](const std::vector<double>& v, std::vector<double>& out) {
    if (out.size() != static_cast<std::size_t>(pp->objective.ncell())) out.assign(static_cast<std::size_t>(pp->objective.ncell()), 0.0);
    gtprod_active_node(pp->G, pp->columns, out, v);
  };
  H.A = [pp](const std::vector<double>& x, std::vector<double>& out) { pp->objective.apply(x, out); };
  return hybrid_solve(H, s, dm, keep);
}

}  // namespace vx
