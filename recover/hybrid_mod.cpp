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

HybridResult hybrid_solve(const HybridProblem& P, const HybridSettings& s, std::vector<double>& dm,
                          HybridBasis* keep) {
  HybridResult res;
  using clock = std::chrono::steady_clock;
  const clock::time_point t_start = clock::now();
  auto since = [](clock::time_point t0) { return std::chrono::duration<double>(clock::now() - t0).count(); };
  auto timed = [&](double& acc, auto&& f) {
    const clock::time_point t0 = clock::now();
    f();
    acc += since(t0);
  };
  const std::size_t n = P.g.size(), nd = P.r.size();
  const int kmax = std::max(2, s.max_basis);
  const std::size_t km = static_cast<std::size_t>(kmax);
  assign_or_stop(dm, n, 0.0, "hybrid");
  // The basis is stored in single precision: half the memory and half the
  // memory traffic of the passes over it, which bound the basis work.  Every
  // product and projected matrix is formed from the stored (rounded) vectors,
  // so the projected problem is exact for the basis as stored; only its
  // orthogonality is at the single-precision level, which the projected
  // solve does not assume.
  std::vector<float> V;
  std::vector<double> GV, B(km * km), H(km * km), c(km), h(km), y;
  const bool reuse = keep && keep->k > 0 && keep->kmax == kmax && keep->n == n && keep->nd == nd &&
                     keep->mask == P.mask;
  if (!reuse) {
    if (keep) {  // a kept basis of other cells is given up first
      std::vector<float>().swap(keep->V);
      std::vector<double>().swap(keep->GV);
      keep->k = 0;
    }
    // Reserved, not filled: the columns are written (and the pages touched)
    // as the basis grows.
    try {
      V.clear();
      GV.clear();
      V.reserve(n * km);
      GV.reserve(nd * km);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("hybrid");
    } catch (const std::length_error&) {
      report_allocation_failure("hybrid");
    }
  }
  std::vector<double> r = P.r, g = P.g, w(n), av(n), x(n), ax(n), gv(nd), e(nd), t(n), gtr(n), part, coef(km);
  for (std::size_t i = 0; i < n; ++i) g[i] *= P.mask[i];

  // G^T r at the start; the residual test is relative to the right-hand
  // side of the original problem, mask o (G^T r + beta g), also after a
  // restart.
  timed(res.product_seconds, [&] { P.Gt(r, gtr); });
  for (std::size_t i = 0; i < n; ++i) gtr[i] *= P.mask[i];
  double aa = dot(gtr.data(), gtr.data(), n, part), ag = dot(gtr.data(), g.data(), n, part),
         gg = dot(g.data(), g.data(), n, part);
  auto rhs_norm = [&](double b) { return std::sqrt(std::max(aa + 2.0 * b * ag + b * b * gg, 0.0)); };

  double beta = s.beta_start;
  // The residual at y = 0.
  for (std::size_t i = 0; i < n; ++i) w[i] = gtr[i] + beta * g[i];
  int k = 0;
  // The new column kc of B = GV^T GV, H = V^T A V (av = A V_kc), c = GV^T r
  // and h = V^T g (leading dimension kmax).
  auto add_column = [&](std::size_t kc) {
    const double* gk = GV.data() + kc * nd;
    for (std::size_t j = 0; j <= kc; ++j) {
      double sb = 0.0;
      const double* gj = GV.data() + j * nd;
      for (std::size_t i = 0; i < nd; ++i) sb += gj[i] * gk[i];
      B[kc * km + j] = B[j * km + kc] = sb;
    }
    multi_dot(V.data(), n, static_cast<int>(kc + 1), av.data(), coef.data(), part);
    for (std::size_t j = 0; j <= kc; ++j) H[kc * km + j] = H[j * km + kc] = coef[j];
    double sc = 0.0;
    for (std::size_t i = 0; i < nd; ++i) sc += gk[i] * r[i];
    c[kc] = sc;
    multi_dot(V.data() + kc * n, n, 1, g.data(), &h[kc], part);
  };
  // The projected model of the previous pass (its coefficients; zero-padded
  // to the current basis) and the norm of the restarted part of the step.
  std::vector<double> yprev;
  double dm_norm = 0.0;
  auto model_change = [&]() {
    double dd = 0.0, yy = 0.0;
    for (std::size_t j = 0; j < y.size(); ++j) {
      const double d = y[j] - (j < yprev.size() ? yprev[j] : 0.0);
      dd += d * d;
      yy += y[j] * y[j];
    }
    const double mn = std::sqrt(yy) + dm_norm;
    return mn > 0.0 ? std::sqrt(dd) / mn : 0.0;
  };
  double phid = 0.0;
  for (std::size_t i = 0; i < nd; ++i) phid += r[i] * r[i];
  res.phid = phid;
  res.beta = beta;
  // The projected problem on the k columns (beta by the discrepancy
  // principle), then the normal-equation residual w of its solution.
  auto project = [&]() {
    const std::size_t kk = static_cast<std::size_t>(k);
    yprev.swap(y);
    // The discrepancy principle on the projected problem.
    std::vector<double> Bk(kk * kk), Hk(kk * kk), ck(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(kk)),
        hk(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(kk));
    for (std::size_t j = 0; j < kk; ++j)
      for (std::size_t p = 0; p < kk; ++p) {
        Bk[j * kk + p] = B[j * km + p];
        Hk[j * kk + p] = H[j * km + p];
      }
    double plo = 0.0, phi_hi = 0.0;
    beta = discrepancy_beta(k, Bk, Hk, ck, hk, GV, r, s.target, s.beta_lo, s.beta_hi, beta, s.misfit_tol, y, phid,
                            plo, phi_hi);
    res.reachable = plo < s.target && phi_hi > s.target;
    res.phid_lo = plo;
    res.phid_hi = phi_hi;
    res.beta = beta;
    res.phid = phid;
    res.basis = k;

    // The normal-equation residual of y at this beta:
    //   mask o (G^T (r - GV y) + beta (g - A V y)).
    combine(x.data(), 0.0, 1.0, V.data(), n, k, y.data());
    timed(res.wtw_seconds, [&] { P.A(x, ax); });
    for (std::size_t i = 0; i < nd; ++i) {
      double sv = 0.0;
      for (std::size_t j = 0; j < kk; ++j) sv += GV[j * nd + i] * y[j];
      e[i] = r[i] - sv;
    }
    timed(res.product_seconds, [&] { P.Gt(e, t); });
    for (std::size_t i = 0; i < n; ++i) w[i] = P.mask[i] * (t[i] + beta * (g[i] - ax[i]));
  };
  // The expansion applied to w (in place): the residual seen through the
  // regulariser, z ~ A^-1 w on the free cells, by inner_steps
  // Jacobi-preconditioned conjugate-gradient steps on A from z = 0 (the
  // first step is the scaling by 1 / diag(A), no product needed).  A costs
  // W^T W products only, no G product.  Any expansion keeps the projected
  // problem exact on the basis, so the answer stays the Tikhonov solution at
  // the beta found whatever z is; only the passes change, and the fixed step
  // count and the fixed order of the sums keep the bits.  With inner_steps =
  // 0 the older scaling by diag(G^T G + beta A).  Measured on 40x40x20 and
  // 64x64x32-cell surveys: the scaling by diag(A) alone took 34 and 39
  // passes where diag(G^T G + beta A) took 43 and 51; further steps on A
  // gained nothing (2: 35 and 42, 10: 33 and 40 at a higher cost per pass),
  // and putting diag(G^T G) into the inner matrix undid the gain (2 steps:
  // 42 and 50).
  const int inner = std::max(0, s.inner_steps);
  std::vector<double> pz, pr, pp, pq, pd;
  if (inner > 1) {
    pz.resize(n);
    pr.resize(n);
    pp.resize(n);
    pq.resize(n);
    pd.resize(n);
  }
  auto expansion = [&]() {
    if (inner == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        const double d = P.gdiag[i] + beta * P.wdiag[i];
        w[i] = P.mask[i] && d > 0.0 ? w[i] / d : 0.0;
      }
      return;
    }
    if (inner == 1) {  // the first step: its length does not matter (the vector is normalised)
      for (std::size_t i = 0; i < n; ++i) w[i] = P.mask[i] && P.wdiag[i] > 0.0 ? w[i] / P.wdiag[i] : 0.0;
      return;
    }
    // pd = 1 / diag(A) on the free cells, 0 on the held ones.
    for (std::size_t i = 0; i < n; ++i) {
      pd[i] = P.mask[i] && P.wdiag[i] > 0.0 ? 1.0 / P.wdiag[i] : 0.0;
      pr[i] = P.mask[i] ? w[i] : 0.0;
      pz[i] = 0.0;
      pp[i] = pd[i] * pr[i];
    }
    double rz = dot(pr.data(), pp.data(), n, part);
    for (int it = 0; it < inner && rz > 0.0 && std::isfinite(rz); ++it) {
      // pq = A pp on the free cells (pp is 0 on the held ones).
      timed(res.wtw_seconds, [&] { P.A(pp, pq); });
      for (std::size_t i = 0; i < n; ++i) pq[i] *= P.mask[i];
      const double pap = dot(pp.data(), pq.data(), n, part);
      if (!(pap > 0.0) || !std::isfinite(pap)) break;
      const double alpha = rz / pap;
      for (std::size_t i = 0; i < n; ++i) {
        pz[i] += alpha * pp[i];
        pr[i] -= alpha * pq[i];
      }
      if (it + 1 == inner) break;
      for (std::size_t i = 0; i < n; ++i) pq[i] = pd[i] * pr[i];
      const double rz1 = dot(pr.data(), pq.data(), n, part);
      const double bt = rz1 / rz;
      rz = rz1;
      for (std::size_t i = 0; i < n; ++i) pp[i] = pq[i] + bt * pp[i];
    }
    // rz was 0 (w vanishes on the free cells) or the first step broke down:
    // the Jacobi scaling of w.
    bool any = false;
    for (std::size_t i = 0; i < n && !any; ++i) any = pz[i] != 0.0;
    if (any)
      w.swap(pz);
    else
      for (std::size_t i = 0; i < n; ++i) w[i] = pd[i] * pr[i];
  };
  // A kept basis of the same free cells: its columns and their G products
  // stand; H, c and h are formed again for this A, r and g (one A product
  // per column, no G product), and the solve starts from its projection.
  if (reuse) {
    V.swap(keep->V);
    GV.swap(keep->GV);
    const int k0 = std::min(keep->k, kmax);
    for (int j = 0; j < k0; ++j) {
      const float* vj = V.data() + static_cast<std::size_t>(j) * n;
      for (std::size_t i = 0; i < n; ++i) x[i] = vj[i];
      timed(res.wtw_seconds, [&] { P.A(x, av); });
      add_column(static_cast<std::size_t>(j));
    }
    k = k0;
    res.recycled = k0;
    project();
  }
  for (;;) {
    poll_interrupt();
    const double rn = std::sqrt(dot(w.data(), w.data(), n, part));
    const double bn = rhs_norm(beta);
    res.resid = bn > 0.0 ? rn / bn : 0.0;
    res.rhs_norm = bn;
    // The change test needs a previous projected model of this basis (none
    // right after a start or a restart).
    res.model_change = k > 1 && !yprev.empty() ? model_change() : 1.0;
    if (k > 0 && ((res.resid < s.tol && res.model_change < s.model_tol) || rn <= s.abs_tol)) {
      res.converged = true;
      break;
    }
    if (bn == 0.0 && k == 0) {
      res.converged = true;  // nothing to fit and nothing to regularise
      break;
    }
    if (res.passes >= s.max_passes) break;
    if (k == kmax) {
      // Restart: the step so far becomes the base and r, g follow it (e
      // holds r - GV y and ax = A V y from the residual below).  The step
      // itself, V y, stays in the new basis as its first column (its products
      // are known), so the solve can still rescale it.
      const double xn = std::sqrt(dot(x.data(), x.data(), n, part));
      for (std::size_t i = 0; i < n; ++i) dm[i] += x[i];
      dm_norm = std::sqrt(dot(dm.data(), dm.data(), n, part));
      yprev.clear();
      y.clear();
      for (std::size_t i = 0; i < nd; ++i) {
        gv[i] = r[i] - e[i];
        r[i] = e[i];
      }
      for (std::size_t i = 0; i < n; ++i) g[i] = (g[i] - ax[i]) * P.mask[i];
      k = 0;
      ++res.restarts;
      if (xn > 0.0 && std::isfinite(xn)) {
        // Rounded to the stored precision: its products are formed again.
        V.resize(n);
        GV.resize(nd);
        for (std::size_t i = 0; i < n; ++i) {
          V[i] = static_cast<float>(x[i] / xn);
          x[i] = V[i];
        }
        timed(res.product_seconds, [&] { P.G(x, gv); });
        timed(res.wtw_seconds, [&] { P.A(x, av); });
        std::copy(gv.begin(), gv.end(), GV.begin());
        ++res.passes;
        add_column(0);
        k = 1;
      }
    }
    // New direction: the residual through the expansion, orthogonalised
    // twice against the basis (classical Gram-Schmidt with
    // reorthogonalisation).
    expansion();
    const double w0 = std::sqrt(dot(w.data(), w.data(), n, part));
    // The second pass only when the first cancelled much of w ("twice is
    // enough"): the basis stays orthogonal to working precision.
    double wn = w0;
    for (int pass = 0; pass < 2; ++pass) {
      const double before = wn;
      multi_dot(V.data(), n, k, w.data(), coef.data(), part);
      combine(w.data(), 1.0, -1.0, V.data(), n, k, coef.data());
      wn = std::sqrt(dot(w.data(), w.data(), n, part));
      if (wn > 0.7071 * before) break;
    }
    if (!(wn > 1e-12 * w0) || !std::isfinite(wn)) {
      // The space holds the solution at this beta (or the residual lies
      // outside the free cells): nothing to add.
      res.converged = k > 0;
      break;
    }
    const std::size_t kc = static_cast<std::size_t>(k);
    V.resize((kc + 1) * n);  // within the reserved capacity
    GV.resize((kc + 1) * nd);
    float* vk = V.data() + kc * n;
    for (std::size_t i = 0; i < n; ++i) {
      vk[i] = static_cast<float>(w[i] / wn);
      x[i] = vk[i];
    }
    // Its products (of the stored vector): data (one G pass) and regulariser.
    timed(res.product_seconds, [&] { P.G(x, gv); });
    timed(res.wtw_seconds, [&] { P.A(x, av); });
    std::copy(gv.begin(), gv.end(), GV.begin() + static_cast<std::ptrdiff_t>(kc * nd));
    ++res.passes;
    ++k;
    add_column(kc);
    project();
  }
  // The step: dm (restarted part) + V y.
  if (k > 0 && y.size() == static_cast<std::size_t>(k)) {
    combine(x.data(), 0.0, 1.0, V.data(), n, k, y.data());
    for (std::size_t i = 0; i < n; ++i) dm[i] += x[i];
  }
  for (std::size_t i = 0; i < n; ++i) dm[i] *= P.mask[i];
  if (keep) {
    keep->V.swap(V);
    keep->GV.swap(GV);
    keep->k = k;
    keep->kmax = kmax;
    keep->n = n;
    keep->nd = nd;
    keep->mask = P.mask;
  }
  res.seconds = since(t_start);
  return res;
}

HybridResult hybrid_model_step(const InversionProblem& P, const std::vector<int>& mask, const std::vector<double>& m,
                               const std::vector<double>& mref, const std::vector<double>& dobs,
                               const std::vector<double>& pred, const std::vector<double>& gdiag,
                               const std::vector<double>& wdiag, const HybridSettings& s, std::vector<double>& dm,
                               HybridBasis* keep) {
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
