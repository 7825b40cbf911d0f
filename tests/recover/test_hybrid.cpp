// The hybrid solve on small dense problems, against a direct solve of the
// Tikhonov normal equations at the beta it finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "dense_solve.h"
#include "hybrid_mod.h"

namespace {

using vxtest::Dense;

struct DenseCase {
  int nd, n;
  Dense G, A;
  vx::HybridProblem P;
};

// Settings of the dense cases: a wide beta search from 1, the tolerance and
// basis size a test asks for.
vx::HybridSettings dense_settings(double target, double tol, int max_basis) {
  vx::HybridSettings s;
  s.target = target;
  s.beta_start = 1.0;
  s.beta_lo = 1e-14;
  s.beta_hi = 1e6;
  s.tol = tol;
  s.max_basis = max_basis;
  return s;
}

// A smooth-kernel G (decaying with "depth" like gravity rows), A a second
// difference plus a small smallness term, g from a reference offset.
DenseCase make_case(int nd, int n, unsigned seed, double noise) {
  DenseCase c{nd, n, Dense(nd, std::vector<double>(n)), Dense(n, std::vector<double>(n, 0.0)), {}};
  std::mt19937 rng(seed);
  std::normal_distribution<double> N01(0.0, 1.0);
  for (int i = 0; i < nd; ++i)
    for (int j = 0; j < n; ++j) {
      const double dx = (i + 0.5) / nd - (j % 10 + 0.5) / 10.0, z = 0.1 + 0.1 * (j / 10);
      c.G[i][j] = z / std::pow(dx * dx + z * z, 1.5) * 0.05;
    }
  for (int j = 0; j < n; ++j) {
    c.A[j][j] += 1e-3;
    if (j + 1 < n) {
      c.A[j][j] += 1.0;
      c.A[j + 1][j + 1] += 1.0;
      c.A[j][j + 1] -= 1.0;
      c.A[j + 1][j] -= 1.0;
    }
  }
  std::vector<double> mtrue(n, 0.0);
  for (int j = 3; j < 8; ++j) mtrue[j] = 1.0;
  c.P.r.assign(nd, 0.0);
  for (int i = 0; i < nd; ++i) {
    for (int j = 0; j < n; ++j) c.P.r[i] += c.G[i][j] * mtrue[j];
    c.P.r[i] += noise * N01(rng);
  }
  c.P.g.assign(n, 0.0);
  c.P.mask.assign(n, 1);
  c.P.gdiag.assign(n, 0.0);
  c.P.wdiag.assign(n, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < nd; ++i) c.P.gdiag[j] += c.G[i][j] * c.G[i][j];
    c.P.wdiag[j] = c.A[j][j];
  }
  const Dense G = c.G, A = c.A;
  c.P.G = [G](const std::vector<double>& x, std::vector<double>& d) {
    d.assign(G.size(), 0.0);
    for (std::size_t i = 0; i < G.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) d[i] += G[i][j] * x[j];
  };
  c.P.Gt = [G](const std::vector<double>& d, std::vector<double>& x) {
    x.assign(G[0].size(), 0.0);
    for (std::size_t i = 0; i < G.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) x[j] += G[i][j] * d[i];
  };
  c.P.A = [A](const std::vector<double>& x, std::vector<double>& y) {
    y.assign(A.size(), 0.0);
    for (std::size_t i = 0; i < A.size(); ++i)
      for (std::size_t j = 0; j < A.size(); ++j) y[i] += A[i][j] * x[j];
  };
  return c;
}

// The minimiser of ||G dm - r||^2 + beta (dm A dm - 2 g dm) over the free cells.
std::vector<double> direct_step(const DenseCase& c, double beta) {
  std::vector<int> free;
  for (int j = 0; j < c.n; ++j)
    if (c.P.mask[j]) free.push_back(j);
  const std::size_t f = free.size();
  Dense M(f, std::vector<double>(f, 0.0));
  std::vector<double> b(f, 0.0);
  for (std::size_t a = 0; a < f; ++a) {
    for (std::size_t q = 0; q < f; ++q) {
      double s = 0.0;
      for (int i = 0; i < c.nd; ++i) s += c.G[i][free[a]] * c.G[i][free[q]];
      M[a][q] = s + beta * c.A[free[a]][free[q]];
    }
    for (int i = 0; i < c.nd; ++i) b[a] += c.G[i][free[a]] * c.P.r[i];
    b[a] += beta * c.P.g[free[a]];
  }
  const std::vector<double> x = vxtest::direct_solve(M, b);
  std::vector<double> dm(c.n, 0.0);
  for (std::size_t a = 0; a < f; ++a) dm[free[a]] = x[a];
  return dm;
}

double misfit(const DenseCase& c, const std::vector<double>& dm) {
  double s = 0.0;
  for (int i = 0; i < c.nd; ++i) {
    double e = -c.P.r[i];
    for (int j = 0; j < c.n; ++j) e += c.G[i][j] * dm[j];
    s += e * e;
  }
  return s;
}

struct HybridCase {
  const char* name;
  unsigned seed;
  bool hold_some;  // cells 0, 19 and 39 held
  bool reference;  // a nonzero g (model away from the reference)
};

class HybridDense : public ::testing::TestWithParam<HybridCase> {};

TEST_P(HybridDense, MatchesDirectSolveAtTheBetaFound) {
  const HybridCase hc = GetParam();
  const double sd = 0.01;
  DenseCase c = make_case(24, 40, hc.seed, sd);
  if (hc.hold_some)
    for (int j : {0, 19, 39}) c.P.mask[j] = 0;
  if (hc.reference)
    for (int j = 0; j < c.n; ++j) c.P.g[j] = 0.05 * std::sin(0.3 * j);
  // Target: the noise level in units of the residual (as chifact = 1 with sd).
  vx::HybridSettings s = dense_settings(c.nd * sd * sd, 1e-10, 60);
  double rr = 0.0;
  for (double v : c.P.r) rr += v * v;
  ASSERT_LT(s.target, rr);
  {
    std::vector<double> dm;
    const vx::HybridResult r = vx::hybrid_solve(c.P, s, dm);
    ASSERT_TRUE(r.converged);
    ASSERT_TRUE(r.reachable);
    EXPECT_LE(r.passes, c.n + 2);
    // The discrepancy principle is met, by the projected and the true misfit.
    EXPECT_NEAR(r.phid / s.target, 1.0, 2e-4);
    EXPECT_NEAR(misfit(c, dm) / s.target, 1.0, 2e-4);
    // The step is the Tikhonov solution at that beta.
    const std::vector<double> ref = direct_step(c, r.beta);
    double num = 0.0, den = 0.0;
    for (int j = 0; j < c.n; ++j) {
      num += (dm[j] - ref[j]) * (dm[j] - ref[j]);
      den += ref[j] * ref[j];
      if (!c.P.mask[j]) {
        EXPECT_EQ(dm[j], 0.0) << "held cell " << j;
      }
    }
    EXPECT_LT(std::sqrt(num / den), 1e-6);
    // Run again: the same bits.
    std::vector<double> dm2;
    const vx::HybridResult r2 = vx::hybrid_solve(c.P, s, dm2);
    EXPECT_EQ(r2.passes, r.passes);
    EXPECT_EQ(r2.beta, r.beta);
    EXPECT_TRUE(dm2 == dm);
  }
}

TEST_P(HybridDense, SmallBasisRestartsToTheSameSolution) {
  const HybridCase hc = GetParam();
  DenseCase c = make_case(24, 40, hc.seed, 0.01);
  if (hc.reference)
    for (int j = 0; j < c.n; ++j) c.P.g[j] = 0.05 * std::cos(0.2 * j);
  vx::HybridSettings s = dense_settings(c.nd * 1e-4, 1e-7, 12);
  {
    std::vector<double> dm;
    const vx::HybridResult r = vx::hybrid_solve(c.P, s, dm);
    ASSERT_TRUE(r.converged);
    EXPECT_GT(r.restarts, 0);
    EXPECT_NEAR(misfit(c, dm) / s.target, 1.0, 1e-3);
    // The normal equations at the beta found hold to the tolerance asked for
    // (the restarts lose nothing but passes).
    std::vector<double> Gdm, e(c.nd), t, Adm;
    c.P.G(dm, Gdm);
    for (int i = 0; i < c.nd; ++i) e[i] = c.P.r[i] - Gdm[i];
    c.P.Gt(e, t);
    c.P.A(dm, Adm);
    std::vector<double> Gtr;
    c.P.Gt(c.P.r, Gtr);
    double num = 0.0, den = 0.0;
    for (int j = 0; j < c.n; ++j) {
      const double res = t[j] + r.beta * (c.P.g[j] - Adm[j]);
      const double rhs = Gtr[j] + r.beta * c.P.g[j];
      num += res * res;
      den += rhs * rhs;
    }
    EXPECT_LT(std::sqrt(num / den), 2e-7);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HybridDense,
                         ::testing::Values(HybridCase{"plain", 1, false, false}, HybridCase{"held", 2, true, false},
                                           HybridCase{"reference", 3, false, true},
                                           HybridCase{"held_reference", 4, true, true}),
                         [](const ::testing::TestParamInfo<HybridCase>& i) { return std::string(i.param.name); });

// A loose residual test alone stops while the model still moves; the stop on
// the model's change per pass holds the solve until the model has settled.
// Compared with the Tikhonov solution at the beta found.
TEST(HybridDense, StopsOnlyWhenTheModelHasSettled) {
  DenseCase c = make_case(24, 40, 7, 0.01);
  for (int j = 0; j < c.n; ++j) c.P.g[j] = 0.05 * std::sin(0.3 * j);
  vx::HybridSettings s = dense_settings(c.nd * 1e-4, 1e-2, 60);
  auto error_of = [&](const vx::HybridSettings& st, vx::HybridResult& r) {
    std::vector<double> dm;
    r = vx::hybrid_solve(c.P, st, dm);
    const std::vector<double> ref = direct_step(c, r.beta);
    double num = 0.0, den = 0.0;
    for (int j = 0; j < c.n; ++j) {
      num += (dm[j] - ref[j]) * (dm[j] - ref[j]);
      den += ref[j] * ref[j];
    }
    return std::sqrt(num / den);
  };
  vx::HybridSettings loose = s;
  loose.model_tol = 1.0;  // the residual test alone
  vx::HybridResult r_loose, r_settled;
  const double err_loose = error_of(loose, r_loose);
  const double err_settled = error_of(s, r_settled);  // the default stop on the change
  ASSERT_TRUE(r_loose.converged);
  ASSERT_TRUE(r_settled.converged);
  EXPECT_GT(err_loose, 0.1);
  EXPECT_GT(r_settled.passes, r_loose.passes);
  EXPECT_LT(r_settled.resid, s.tol);
  // Settled: the last change below the bound, or the basis spans every cell.
  EXPECT_TRUE(r_settled.model_change < s.model_tol || r_settled.basis == c.n) << r_settled.model_change;
  EXPECT_LT(err_settled, 1e-2);
}

// What a bounded outer iteration reads from a solve: the gradient on every
// cell at the solution (held cells included: the sign that decides whether a
// held cell is let go), and the early stop once the iterate carries a free
// cell past the step's bounds, at the looser residual asked for.
TEST(HybridDense, GradientOnHeldCellsAndStopOnTheBounds) {
  DenseCase c = make_case(24, 40, 3, 0.01);
  for (int j : {0, 19, 39}) c.P.mask[j] = 0;
  for (int j = 0; j < c.n; ++j) c.P.g[j] = 0.05 * std::sin(0.3 * j);
  const vx::HybridSettings s = dense_settings(c.nd * 1e-4, 1e-8, 60);
  std::vector<double> grad, dm;
  c.P.gradient = &grad;
  const vx::HybridResult r = vx::hybrid_solve(c.P, s, dm);
  ASSERT_TRUE(r.converged);
  EXPECT_FALSE(r.bound_stop);
  ASSERT_EQ(grad.size(), static_cast<std::size_t>(c.n));
  std::vector<double> Gdm, e(c.nd), t, Adm;
  c.P.G(dm, Gdm);
  for (int i = 0; i < c.nd; ++i) e[i] = c.P.r[i] - Gdm[i];
  c.P.Gt(e, t);
  c.P.A(dm, Adm);
  double scale = 0.0;
  for (int j = 0; j < c.n; ++j) scale = std::max(scale, std::fabs(t[j]) + r.beta * std::fabs(c.P.g[j]));
  for (int j = 0; j < c.n; ++j) {
    const double expect = t[j] + r.beta * (c.P.g[j] - Adm[j]);
    EXPECT_NEAR(grad[j], expect, 1e-9 * scale) << "cell " << j;
    if (!c.P.mask[j]) {
      EXPECT_GT(std::fabs(grad[j]), 1e-6 * scale) << "held cell " << j;
    }
  }
  // Bounds that the solution leaves: the solve stops early, with cells out.
  double top = 0.0;
  for (double v : dm) top = std::max(top, v);
  ASSERT_GT(top, 0.0);
  c.P.lo.assign(c.n, -10.0 * top);
  c.P.hi.assign(c.n, 0.5 * top);
  vx::HybridSettings sb = s;
  sb.bound_tol = 1e-2;
  std::vector<double> dmb;
  const vx::HybridResult rb = vx::hybrid_solve(c.P, sb, dmb);
  EXPECT_TRUE(rb.bound_stop);
  EXPECT_FALSE(rb.converged);
  EXPECT_GT(rb.outside, 0);
  EXPECT_LT(rb.resid, sb.bound_tol);
  EXPECT_LT(rb.passes, r.passes);
  // Bounds it never reaches change nothing: the same bits as without them.
  c.P.hi.assign(c.n, 10.0 * top);
  std::vector<double> dmw;
  const vx::HybridResult rw = vx::hybrid_solve(c.P, sb, dmw);
  EXPECT_FALSE(rw.bound_stop);
  EXPECT_EQ(rw.passes, r.passes);
  EXPECT_TRUE(dmw == dm);
}

// A target the free cells can reach, but only at a small beta of a badly
// conditioned problem (a smooth kernel, four times more cells than data):
// at the smallest beta the relative residual falls below the tolerance long
// before the misfit there stops falling.  That is no evidence that the
// target is out of reach; the solve must go on, restarting its basis, and
// land on the target.
TEST(HybridDense, ReachesATargetOnlyASmallBetaGivesAcrossRestarts) {
  const struct {
    const char* name;
    unsigned seed;
    int nd, n, max_basis;
    double g;  // the size of the reference term
  } cases[] = {{"plain", 11, 30, 120, 20, 0.0}, {"reference", 12, 30, 120, 16, 0.05}, {"wide", 13, 40, 200, 20, 0.0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DenseCase c = make_case(k.nd, k.n, k.seed, 1e-5);
    for (int j = 0; j < c.n; ++j) c.P.g[j] = k.g * std::sin(0.3 * j);
    vx::HybridSettings s = dense_settings(0.0, 1e-3, k.max_basis);
    s.beta_lo = 1e-12;
    // The target: a little above the misfit of the dense solve at a beta
    // inside the search range, so a model that fits it exists.
    s.target = 1.05 * misfit(c, direct_step(c, 1e-7));
    std::vector<double> dm;
    const vx::HybridResult r = vx::hybrid_solve(c.P, s, dm);
    EXPECT_GT(r.restarts, 0);
    EXPECT_TRUE(r.reachable) << r.phid_lo / s.target;
    EXPECT_TRUE(r.converged);
    EXPECT_NEAR(misfit(c, dm) / s.target, 1.0, 2e-3);
  }
}

// Out of reach: with the evidence (the misfit at the smallest beta stopped
// falling: 10 free cells cannot fit 24 noisy data) the solve ends converged
// and unreachable; stopped by its pass limit it only says it has not
// converged.
TEST(HybridDense, TargetOutOfReachIsReported) {
  const struct {
    const char* name;
    int free_cells, max_passes;
    bool converged;
  } cases[] = {{"evidence", 10, 200, true}, {"pass_limit", 40, 3, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DenseCase c = make_case(24, 40, 5, 0.01);
    for (int j = k.free_cells; j < c.n; ++j) c.P.mask[j] = 0;
    vx::HybridSettings s;
    s.target = 1e-30;  // below any misfit the model space can give with noise
    s.beta_start = 1.0;
    s.beta_lo = 1e-8;
    s.beta_hi = 1e6;
    s.tol = 1e-3;
    s.max_passes = k.max_passes;
    std::vector<double> dm;
    const vx::HybridResult r = vx::hybrid_solve(c.P, s, dm);
    EXPECT_FALSE(r.reachable);
    EXPECT_EQ(r.converged, k.converged);
    EXPECT_EQ(r.beta, s.beta_lo);
    EXPECT_GT(r.phid_lo, s.target);
    EXPECT_LE(r.passes, k.max_passes);
  }
}

// IRLS in one growing subspace: each step reweights a smoothed l1
// smallness, sum 2 sqrt(m^2 + eps^2), beside the second difference of A
// (A_k = A + diag(1 / sqrt(m_k^2 + eps^2)), g_k = -A_k m_k: the quadratic
// that majorises the objective at m_k), projects on the basis kept from the
// step before at the beta of the discrepancy principle, clips to the bounds
// and adds one column.  Its fixed point is the minimiser of the convex
// objective at the beta it ends on; the reference finds that minimiser
// densely (majorisation steps, each quadratic minimised over the box by
// coordinate descent to convergence).  120 cells, the basis never spans
// them: the step limit is the test of the method, not of a full space.
TEST(HybridDense, IrlsInOneGrowingSubspaceReachesTheFixedPoint) {
  struct Case {
    const char* name;
    double lower, upper;  // bounds of the model
    double chi;           // the target over the expected misfit of the noise
    int bound_cells;      // at least this many cells end on a bound
  };
  const Case cases[] = {
      {"no bounds", -1e9, 1e9, 1.0, 0},
      {"positivity", 0.0, 1e9, 2.0, 5},
      {"positivity and a top below the peak", 0.0, 0.95, 15.0, 5},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    DenseCase c = make_case(24, 160, 11, 0.01);
    const int n = c.n, nd = c.nd;
    const double eps = 0.05, target = tc.chi * nd * 1e-4;
    const Dense A0 = [&] {
      Dense a(n, std::vector<double>(n));
      for (int j = 0; j < n; ++j) {
        std::vector<double> e(n, 0.0), y;
        e[j] = 1.0;
        c.P.A(e, y);
        for (int i = 0; i < n; ++i) a[i][j] = 1e-2 * y[i];
      }
      return a;
    }();
    const std::vector<double> d = c.P.r;  // the data (the model starts at 0)
    auto weights = [&](const std::vector<double>& m) {
      std::vector<double> w(n);
      for (int j = 0; j < n; ++j) w[j] = 1.0 / std::sqrt(m[j] * m[j] + eps * eps);
      return w;
    };
    std::vector<double> m(n, 0.0), pred(nd, 0.0);
    vx::HybridBasis basis;
    vx::HybridSettings s = dense_settings(target, 1e-6, 200);
    double beta = 1.0;
    vx::HybridResult r;
    std::vector<char> held(n, 0);
    std::vector<double> grad;
    c.P.gradient = &grad;
    int steps = 0, ever_held = 0, let_go = 0;
    double last_change = 1.0;
    for (; steps < 40; ++steps) {
      const std::vector<double> w = weights(m);
      c.P.A = [&A0, w](const std::vector<double>& x, std::vector<double>& y) {
        y.assign(x.size(), 0.0);
        for (std::size_t i = 0; i < x.size(); ++i) {  // A0 is tridiagonal
          for (std::size_t j = i > 0 ? i - 1 : 0; j <= i + 1 && j < x.size(); ++j) y[i] += A0[i][j] * x[j];
          y[i] += w[i] * x[i];
        }
      };
      std::vector<double> am;
      c.P.A(m, am);
      for (int j = 0; j < n; ++j) {
        c.P.g[j] = -am[j];
        c.P.wdiag[j] = A0[j][j] + w[j];
      }
      for (int i = 0; i < nd; ++i) c.P.r[i] = d[i] - pred[i];
      c.P.lo.assign(n, 0.0);
      c.P.hi.assign(n, 0.0);
      for (int j = 0; j < n; ++j) {
        c.P.lo[j] = tc.lower - m[j];
        c.P.hi[j] = tc.upper - m[j];
      }
      // The first step is the smooth stage (the weights of m = 0 are
      // uniform: an l2 smallness) solved closely; its basis starts the IRLS.
      s.expansions = steps == 0 ? 0 : 1;
      s.beta_start = beta;
      vx::held_stiffness(held, c.P.gdiag, c.P.wdiag, beta, c.P.hold);
      std::vector<double> dm;
      r = vx::hybrid_solve(c.P, s, dm, &basis);
      // One G and one G^T product an IRLS step.
      if (steps > 0) {
        ASSERT_EQ(r.passes, 1) << "step " << steps;
      }
      beta = r.beta;
      std::vector<double> free(n);
      for (int j = 0; j < n; ++j) free[j] = m[j] + dm[j];
      int newly = 0;
      let_go += vx::update_held(free, std::vector<double>(n, tc.lower), std::vector<double>(n, tc.upper), grad,
                                held, newly);
      ever_held += newly;
      double change = 0.0, norm = 0.0;
      for (int j = 0; j < n; ++j) {
        const double v = std::min(std::max(free[j], tc.lower), tc.upper);
        change += (v - m[j]) * (v - m[j]);
        norm += v * v;
        m[j] = v;
      }
      c.P.G(m, pred);
      last_change = std::sqrt(change / norm);
    }
    EXPECT_LT(last_change, 1e-3) << "the steps did not settle";
    EXPECT_LT(basis.k, n / 2) << "the basis spans too much of the space for a test of the method";
    double phid = 0.0;
    for (int i = 0; i < nd; ++i) phid += (pred[i] - d[i]) * (pred[i] - d[i]);
    // On the target; with bounds within the band the stage accepts (the held
    // cells move a little in each step and are clipped back).
    EXPECT_NEAR(phid / target, 1.0, tc.bound_cells > 0 ? 0.05 : 1e-3);
    // The dense minimiser at that beta over the box.
    std::vector<double> x = m;  // a convex objective: its one minimiser from any start
    // M = G^T G + beta A0 and s = M x kept as x changes (coordinate descent
    // over the box on each majorising quadratic).
    Dense M(n, std::vector<double>(n, 0.0));
    std::vector<double> Gtd(n, 0.0), sx(n, 0.0);
    for (int a = 0; a < n; ++a) {
      for (int i = 0; i < nd; ++i) Gtd[a] += c.G[i][a] * d[i];
      for (int b = 0; b < n; ++b) {
        for (int i = 0; i < nd; ++i) M[a][b] += c.G[i][a] * c.G[i][b];
        M[a][b] += beta * A0[a][b];
      }
    }
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) sx[a] += M[a][b] * x[b];
    for (int mm = 0; mm < 400; ++mm) {
      const std::vector<double> w = weights(x), x0 = x;
      for (int sweep = 0; sweep < 500; ++sweep) {
        double moved = 0.0;
        for (int a = 0; a < n; ++a) {
          const double rhs = Gtd[a] - (sx[a] - M[a][a] * x[a]);
          const double v = std::min(std::max(rhs / (M[a][a] + beta * w[a]), tc.lower), tc.upper);
          const double dv = v - x[a];
          if (dv == 0.0) continue;
          for (int b = 0; b < n; ++b) sx[b] += M[b][a] * dv;
          moved = std::max(moved, std::fabs(dv));
          x[a] = v;
        }
        if (moved < 1e-12) break;
      }
      double dx = 0.0;
      for (int j = 0; j < n; ++j) dx = std::max(dx, std::fabs(x[j] - x0[j]));
      if (dx < 1e-10) break;
    }
    double diff = 0.0, top = 0.0;
    int on_bound = 0;
    for (int j = 0; j < n; ++j) {
      diff = std::max(diff, std::fabs(m[j] - x[j]));
      top = std::max(top, std::fabs(x[j]));
      on_bound += x[j] == tc.lower || x[j] == tc.upper;
    }
    EXPECT_GE(on_bound, tc.bound_cells);
    if (tc.bound_cells > 0) {
      EXPECT_GT(ever_held, 0);
    }
    EXPECT_LT(diff, 1e-2 * top) << "steps " << steps << ", basis " << basis.k;
  }
}

}  // namespace
