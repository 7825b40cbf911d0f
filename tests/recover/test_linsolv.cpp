// One bounded inversion step on a tiny problem held in memory (uncompressed
// matrix), against a dense re-computation of the Gauss-Newton step; the
// held-cell rule, the projection and the two stops of the step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "test_support.h"
#include "model_objective_mod.h"
#include "cg_mod.h"
#include "dense_solve.h"
#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "inversion_mod.h"
#include "inversion_report_mod.h"
#include "linsolv_mod.h"

using namespace vx;
using vxtest::Dense;
using vxtest::direct_solve;

namespace {

void add_wtw(Dense& H, const SparseOp& W, double f) {
  for (int r = 0; r < W.nrows; ++r)
    for (int p = W.rowptr[r]; p < W.rowptr[r + 1]; ++p)
      for (int q = W.rowptr[r]; q < W.rowptr[r + 1]; ++q) H[W.cols[p]][W.cols[q]] += f * W.vals[p] * W.vals[q];
}

// A 3 x 2 x 2 mesh, 5 data, an uncompressed matrix in memory.  Cell 3 (0-based
// storage position) is inactive with influence, cell 8 plainly inactive.
struct Tiny {
  Mesh mesh = make_mesh(3, 2, 2, 0, 0, 0, {10, 12, 10}, {8, 16}, {5, 10});
  ColumnCounts above = ColumnCounts(6, 0);
  ActiveCells act;
  SensMatrix G;
  ObsSet obs;
  ModelObjective ops;
  ActiveColumns columns;
  Bounds bounds;
  std::vector<double> mref;
  Dense Gd;  // ndata x ncell_mtx, as stored (rows divided by sd)
  int ndata = 5;

  Tiny(bool smooth_dif, double upper) {
    const int nc = static_cast<int>(mesh.ncells());
    act.index.assign(nc, 0);
    int a = 0;
    for (int c = 0; c < nc; ++c) {
      if (c == 3 && !smooth_dif) act.index[c] = -1;
      else if (c == 8) act.index[c] = 0;
      else act.index[c] = ++a;
    }
    act.ncell = a;
    act.ninf = smooth_dif ? 0 : 1;
    if (!smooth_dif) act.m_inf = {0.3};
    act.inactive_values = {0.1};

    MatrixFile f;
    f.ndata = ndata;
    f.ncell_mtx = nc;
    f.mesh = mesh;
    f.above = above;
    f.cell_weight.assign(nc, 1.0);
    f.gfull.resize(static_cast<std::size_t>(nc) * ndata);
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> U(0.1, 1.0);
    for (float& v : f.gfull) v = static_cast<float>(U(rng));
    f.sens_diag.assign(nc, 0.0);
    for (int i = 0; i < ndata; ++i)
      for (int c = 0; c < nc; ++c) f.sens_diag[c] += double(f.gfull[i * nc + c]) * f.gfull[i * nc + c];
    Gd.assign(ndata, std::vector<double>(nc));
    for (int i = 0; i < ndata; ++i)
      for (int c = 0; c < nc; ++c) Gd[i][c] = f.gfull[i * nc + c];
    G = make_sens_matrix(std::move(f));

    obs.ndata = ndata;
    obs.x = obs.y = obs.z = std::vector<double>(ndata, 0.0);
    obs.sd = {1, 2, 1, 0.5, 1};
    obs.d = {1.0, 0.4, 0.8, 2.0, 1.1};
    ops = ModelObjective(mesh, act, Alphas{0.01, 1.0, 1.0, 1.0});
    bounds.lower.assign(act.ncell, -1.0);
    bounds.upper.assign(act.ncell, upper);
    mref.assign(act.ncell, 0.05);
    columns = active_columns(CellLayout{mesh, act, above}, static_cast<std::size_t>(G.op->width()));
  }
  InversionProblem problem(bool smooth_dif) const {
    return InversionProblem{*G.op, CellLayout{mesh, act, above}, ops, obs, smooth_dif, columns};
  }
  // Full model of an active vector: fixed cells carry their values.
  std::vector<double> full(const std::vector<double>& m) const {
    std::vector<double> f(mesh.ncells());
    for (std::size_t c = 0; c < f.size(); ++c) {
      const int a = act.index[c];
      f[c] = a > 0 ? m[a - 1] : a < 0 ? act.m_inf[-a - 1] : act.inactive_values[0];
    }
    return f;
  }
};

// The Gauss-Newton step over the free cells (free[a] = 1), done densely.
std::vector<double> dense_step(const Tiny& t, bool smooth_dif, const std::vector<double>& m, double beta,
                               const std::vector<int>& freec) {
  const int n = t.act.ncell;
  std::vector<int> col(n);  // active index -> storage position
  for (std::size_t c = 0; c < t.act.index.size(); ++c)
    if (t.act.index[c] > 0) col[t.act.index[c] - 1] = static_cast<int>(c);
  const auto mf = t.full(m);
  std::vector<double> res(t.ndata);
  for (int i = 0; i < t.ndata; ++i) {
    double s = 0;
    for (std::size_t c = 0; c < mf.size(); ++c) s += t.Gd[i][c] * mf[c];
    res[i] = s - t.obs.d[i];
  }
  Dense H(n, std::vector<double>(n, 0.0)), R(n, std::vector<double>(n, 0.0));
  std::vector<double> g(n, 0.0);
  for (int a = 0; a < n; ++a) {
    for (int i = 0; i < t.ndata; ++i) g[a] += t.Gd[i][col[a]] * res[i];
    for (int b = 0; b < n; ++b)
      for (int i = 0; i < t.ndata; ++i) H[a][b] += t.Gd[i][col[a]] * t.Gd[i][col[b]];
  }
  add_wtw(R, t.ops.term(term_n).rows, 1.0);
  add_wtw(R, t.ops.term(term_e).rows, 1.0);
  add_wtw(R, t.ops.term(term_z).rows, 1.0);
  for (int a = 0; a < n; ++a) {
    const double s2 = t.ops.term(term_s).cells[a] * t.ops.term(term_s).cells[a];
    double rv = 0;
    for (int b = 0; b < n; ++b) rv += R[a][b] * (smooth_dif ? m[b] - t.mref[b] : m[b]);
    g[a] += beta * (s2 * (m[a] - t.mref[a]) + rv);
    if (!t.ops.fixed_gradient().empty()) g[a] += beta * t.ops.fixed_gradient()[a];
    for (int b = 0; b < n; ++b) H[a][b] += beta * (R[a][b] + (a == b ? s2 : 0.0));
  }
  std::vector<int> idx;
  for (int a = 0; a < n; ++a)
    if (freec[a]) idx.push_back(a);
  Dense Hf(idx.size(), std::vector<double>(idx.size()));
  std::vector<double> rf(idx.size());
  for (std::size_t p = 0; p < idx.size(); ++p) {
    rf[p] = -g[idx[p]];
    for (std::size_t q = 0; q < idx.size(); ++q) Hf[p][q] = H[idx[p]][idx[q]];
  }
  const auto d = direct_solve(Hf, rf);
  std::vector<double> out = m;
  for (std::size_t p = 0; p < idx.size(); ++p) out[idx[p]] += d[p];
  return out;
}

struct StepOutput {
  std::vector<double> m, pred;
  double phid, phi;
  Norms norms;
  int ntrunc, niter;
  CgResult cg;
};

StepOutput step(const Tiny& t, bool smooth_dif, BoundedStepState& st, std::vector<double> m, const StepControls& ctl) {
  const InversionProblem P = t.problem(smooth_dif);
  std::vector<double> gdiag = t.G.file.sens_diag, wdiag;
  double tg = 0, tw = 0;
  prepare_gdiag(P, gdiag, wdiag, tg, tw);
  StepOutput r;
  r.pred.assign(t.ndata, 0.0);
  eval_objective(P, m, t.mref, t.obs.d, r.pred, r.phid, r.norms);
  StepFit fit{r.phid, r.norms};
  StepWork work(P);
  linsolv(P, StepData{t.bounds, t.mref, t.obs.d, gdiag, wdiag}, st, work, ctl, m, r.pred, fit);
  r.phid = fit.phid;
  r.norms = fit.norms;
  r.phi = fit.phi;
  r.ntrunc = fit.ntrunc;
  r.niter = fit.niter;
  r.cg = fit.cg;
  r.m = m;
  return r;
}

StepOutput step(const Tiny& t, bool smooth_dif, BoundedStepState& st, std::vector<double> m, double beta) {
  return step(t, smooth_dif, st, std::move(m), StepControls{beta, 1e-13, 500});
}

}  // namespace

TEST(Linsolv, UnboundedStepIsTheGaussNewtonMinimiser) {
  for (bool smooth_dif : {false, true}) {
    const Tiny t(smooth_dif, 100.0);
    BoundedStepState st;
    const std::vector<double> m0(t.act.ncell, 0.2);
    const double beta = 0.7;
    const StepOutput r = step(t, smooth_dif, st, m0, beta);
    const auto expect = dense_step(t, smooth_dif, m0, beta, std::vector<int>(t.act.ncell, 1));
    for (int a = 0; a < t.act.ncell; ++a) EXPECT_NEAR(r.m[a], expect[a], 1e-8) << "cell " << a;
    EXPECT_EQ(r.ntrunc, 0);
    EXPECT_GT(r.niter, 0);
    // pred, phid, phi belong to the accepted model.
    const auto mf = t.full(r.m);
    double phid = 0;
    for (int i = 0; i < t.ndata; ++i) {
      double s = 0;
      for (std::size_t c = 0; c < mf.size(); ++c) s += t.Gd[i][c] * mf[c];
      EXPECT_NEAR(r.pred[i], s, 1e-12);
      phid += (s - t.obs.d[i]) * (s - t.obs.d[i]);
    }
    EXPECT_NEAR(r.phid, phid, 1e-12);
    // phi is the objective the step lowers: the difference terms across the
    // faces to the fixed cell (value 0.3) included.
    double phim = 0;
    for (int a = 0; a < t.act.ncell; ++a) phim += std::pow(t.ops.term(term_s).cells[a] * (r.m[a] - t.mref[a]), 2);
    std::vector<double> v(t.act.ncell);
    for (int a = 0; a < t.act.ncell; ++a) v[a] = smooth_dif ? r.m[a] - t.mref[a] : r.m[a];
    for (const auto& [W, Wi] : {std::pair{&t.ops.term(term_n).rows, &t.ops.term(term_n).fixed_rows}, {&t.ops.term(term_e).rows, &t.ops.term(term_e).fixed_rows}, {&t.ops.term(term_z).rows, &t.ops.term(term_z).fixed_rows}}) {
      std::vector<double> rows(W->nrows, 0.0), fixed(W->nrows, 0.0);
      sparse_mult(*W, v.data(), rows.data());
      if (!smooth_dif) sparse_mult(*Wi, t.act.m_inf.data(), fixed.data());
      for (int q = 0; q < W->nrows; ++q) phim += (rows[q] + fixed[q]) * (rows[q] + fixed[q]);
    }
    EXPECT_NEAR(r.phi, phim * beta + r.phid, 1e-12 * r.phi);
    if (!smooth_dif) {
      EXPECT_GT(std::fabs(r.phi - (r.norms[0] * beta + r.phid)), 1e-3);
    }
  }
}

TEST(Linsolv, CellsPushedOverABoundAreHeldInTheNextStep) {
  const Tiny free_t(false, 100.0);
  const std::vector<double> m0(free_t.act.ncell, 0.2);
  const double beta = 0.05;
  const auto unbounded = dense_step(free_t, false, m0, beta, std::vector<int>(free_t.act.ncell, 1));
  // An upper bound between the start and the largest unbounded value.
  double mx = -1e300;
  for (double v : unbounded) mx = std::max(mx, v);
  ASSERT_GT(mx, 0.25);
  const double upper = 0.5 * (0.2 + mx);
  const Tiny t(false, upper);
  BoundedStepState st;
  const StepOutput r1 = step(t, false, st, m0, beta);
  ASSERT_GT(r1.ntrunc, 0);
  std::vector<int> freec(t.act.ncell, 1);
  for (int k = 0; k < r1.ntrunc; ++k) {
    EXPECT_EQ(r1.m[st.trunc[k]], upper);
    if (k > 0) {
      EXPECT_LT(st.trunc[k - 1], st.trunc[k]);
    }
    freec[st.trunc[k]] = 0;
  }
  // Second step: listed cells are masked out of the solve; their gradient
  // still points out of the range, so the held-cell move is projected back.
  const StepOutput r2 = step(t, false, st, r1.m, beta);
  const auto expect = dense_step(t, false, r1.m, beta, freec);
  bool stayed = true;
  for (int a = 0; a < t.act.ncell; ++a) stayed = stayed && (expect[a] < upper || !freec[a]);
  ASSERT_TRUE(stayed) << "fixture: the free solve itself crosses the bound";
  for (int a = 0; a < t.act.ncell; ++a) {
    if (freec[a]) EXPECT_NEAR(r2.m[a], expect[a], 1e-8) << "cell " << a;
    else EXPECT_EQ(r2.m[a], upper);
  }
  EXPECT_LT(r2.phi, r1.phi);
}

// The step work of a run serves every step: steps through one StepWork (the
// held cells changing from step to step, a step that finds no descent in
// between) give bit for bit the models of steps that each make their own.
TEST(Linsolv, StepWorkMadeOnceServesEveryStep) {
  const Tiny t(false, 0.3);
  const InversionProblem P = t.problem(false);
  std::vector<double> gdiag = t.G.file.sens_diag, wdiag;
  double tg = 0, tw = 0;
  prepare_gdiag(P, gdiag, wdiag, tg, tw);
  const StepData d{t.bounds, t.mref, t.obs.d, gdiag, wdiag};
  StepWork shared(P);
  BoundedStepState st_a, st_b;
  std::vector<double> ma(t.act.ncell, 0.2), mb = ma, pa(t.ndata), pb(t.ndata);
  StepFit fa, fb;
  eval_objective(P, ma, t.mref, t.obs.d, pa, fa.phid, fa.norms);
  fb = fa;
  pb = pa;
  const double betas[] = {0.05, 0.02, 0.02, 0.5, 0.01};
  int held = 0;
  for (double beta : betas) {
    const StepControls c{beta, 1e-10, 500};
    StepWork own(P);
    const bool ok_a = linsolv_try(P, d, st_a, own, c, ma, pa, fa);
    const bool ok_b = linsolv_try(P, d, st_b, shared, c, mb, pb, fb);
    ASSERT_EQ(ok_a, ok_b) << "beta " << beta;
    EXPECT_EQ(fb.niter, fa.niter) << "beta " << beta;
    EXPECT_EQ(fb.ntrunc, fa.ntrunc) << "beta " << beta;
    EXPECT_EQ(fb.phi, fa.phi) << "beta " << beta;
    for (int a = 0; a < t.act.ncell; ++a) ASSERT_EQ(mb[a], ma[a]) << "cell " << a << ", beta " << beta;
    for (int i = 0; i < t.ndata; ++i) ASSERT_EQ(pb[i], pa[i]) << "datum " << i << ", beta " << beta;
    held = std::max(held, fb.ntrunc);
  }
  EXPECT_GT(held, 0) << "fixture: no step put a cell on a bound";
}

// The held-cell list a step leaves is exactly the cells on a bound, nothing
// past them: readers of the state (the resolution of the smooth stage takes
// its mask from it) walk the whole list.  Steps whose number of held cells
// rises and falls, a step that finds no descent among them.
TEST(Linsolv, HeldListIsExactlyTheCellsOnABound) {
  const Tiny t(false, 0.3);
  const InversionProblem P = t.problem(false);
  std::vector<double> gdiag = t.G.file.sens_diag, wdiag;
  double tg = 0, tw = 0;
  prepare_gdiag(P, gdiag, wdiag, tg, tw);
  const StepData d{t.bounds, t.mref, t.obs.d, gdiag, wdiag};
  StepWork work(P);
  BoundedStepState st;
  std::vector<double> m(t.act.ncell, 0.2), pred(t.ndata);
  StepFit fit;
  eval_objective(P, m, t.mref, t.obs.d, pred, fit.phid, fit.norms);
  int most = 0, fewer_after_most = 0;
  for (double beta : {0.01, 0.02, 0.5, 5.0, 0.01, 50.0}) {
    linsolv_try(P, d, st, work, StepControls{beta, 1e-10, 500}, m, pred, fit);
    ASSERT_EQ(st.trunc.size(), static_cast<std::size_t>(st.ntrunc)) << "beta " << beta;
    std::vector<int> on_bound;
    for (int a = 0; a < t.act.ncell; ++a)
      if (m[a] == t.bounds.lower[a] || m[a] == t.bounds.upper[a]) on_bound.push_back(a);
    EXPECT_EQ(st.trunc, on_bound) << "beta " << beta;
    if (st.ntrunc < most) ++fewer_after_most;
    most = std::max(most, st.ntrunc);
  }
  EXPECT_GT(most, 0) << "fixture: no step put a cell on a bound";
  EXPECT_GT(fewer_after_most, 0) << "fixture: the held cells never became fewer";
}

// The system product of a step with held cells, against M (G^T G + beta
// W^T W) M x done densely: held rows zero, the W^T W part added into the
// G^T G part.  Its input must vanish on the held cells (the CG's directions
// do); a value there is an internal stop, not a silently wrong product.
TEST(Linsolv, SystemProductOnTheFreeCells) {
  const Tiny t(false, 1.0);
  const InversionProblem P = t.problem(false);
  const int n = t.act.ncell;
  std::vector<int> col(n);  // active index -> storage position
  for (std::size_t c = 0; c < t.act.index.size(); ++c)
    if (t.act.index[c] > 0) col[t.act.index[c] - 1] = static_cast<int>(c);
  Dense H(n, std::vector<double>(n, 0.0)), R(n, std::vector<double>(n, 0.0));
  add_wtw(R, t.ops.term(term_n).rows, 1.0);
  add_wtw(R, t.ops.term(term_e).rows, 1.0);
  add_wtw(R, t.ops.term(term_z).rows, 1.0);
  const double beta = 0.3;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      for (int i = 0; i < t.ndata; ++i) H[a][b] += t.Gd[i][col[a]] * t.Gd[i][col[b]];
      const double s2 = a == b ? t.ops.term(term_s).cells[a] * t.ops.term(term_s).cells[a] : 0.0;
      H[a][b] += beta * (R[a][b] + s2);
    }
  const std::vector<int> held = {0, 4, n - 1};
  std::vector<double> x(n);
  for (int a = 0; a < n; ++a) x[a] = std::sin(1.0 + a);
  for (int h : held) x[h] = 0.0;
  std::vector<double> y(n, 7.0);
  SystemMultWork work(static_cast<std::size_t>(n));
  system_mult(P, HeldCells{held.data(), held.size()}, x, y, beta, work);
  for (int a = 0; a < n; ++a) {
    const bool is_held = std::find(held.begin(), held.end(), a) != held.end();
    double e = 0.0;
    for (int b = 0; b < n; ++b) e += H[a][b] * x[b];
    if (is_held) EXPECT_EQ(y[a], 0.0) << "cell " << a;
    else EXPECT_NEAR(y[a], e, 1e-12 * (1.0 + std::fabs(e))) << "cell " << a;
  }
  // No held cell: the whole product.
  std::vector<double> yall(n);
  system_mult(P, HeldCells{}, x, yall, beta, work);
  for (int a = 0; a < n; ++a) {
    double e = 0.0;
    for (int b = 0; b < n; ++b) e += H[a][b] * x[b];
    EXPECT_NEAR(yall[a], e, 1e-12 * (1.0 + std::fabs(e))) << "cell " << a;
  }
  x[4] = 0.5;
  EXPECT_THROW(system_mult(P, HeldCells{held.data(), held.size()}, x, y, beta, work), Stop);
}

TEST(Linsolv, PreparedDiagonalsCoverTheActiveCellsOnly) {
  const Tiny t(false, 1.0);
  const InversionProblem P = t.problem(false);
  std::vector<double> gdiag = t.G.file.sens_diag, wdiag;
  double tg = 0, tw = 0;
  prepare_gdiag(P, gdiag, wdiag, tg, tw);
  double S = 0;
  for (double sd : t.obs.sd) S += 1.0 / sd;
  const double f = (S / t.ndata) * (S / t.ndata);
  ASSERT_EQ(gdiag.size(), t.G.file.sens_diag.size());
  double sum = 0;
  for (std::size_t c = 0; c < t.act.index.size(); ++c)
    if (t.act.index[c] > 0) {
      EXPECT_DOUBLE_EQ(gdiag[t.act.index[c] - 1], t.G.file.sens_diag[c] * f);
      sum += gdiag[t.act.index[c] - 1];
    }
  for (std::size_t a = t.act.ncell; a < gdiag.size(); ++a) EXPECT_EQ(gdiag[a], 0.0);
  EXPECT_NEAR(tg, sum, 1e-12 * sum);
  ASSERT_EQ(wdiag.size(), static_cast<std::size_t>(t.act.ncell));
  double wsum = 0;
  for (double v : wdiag) wsum += v;
  EXPECT_DOUBLE_EQ(tw, wsum);
}

TEST(Linsolv, HeldCellStepRule) {
  struct Case {
    std::vector<int> mask;
    std::vector<double> rhs, dm, expect;
  };
  const Case cases[] = {
      // Z = 2 < Y = 4: held cells move by g * Z / Y / 10.
      {{1, 0, 0}, {9, 4, -2}, {2, 0, 0}, {2, 0.2, -0.1}},
      // Z >= Y: held cells move by g itself.
      {{1, 0}, {9, 0.5}, {2, 0}, {2, 0.5}},
      // Y = 0 (no held cell, or no gradient on them): nothing moves.
      {{1, 1}, {3, 4}, {1, -1}, {1, -1}},
      {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
      // No free move (Z = 0) and a gradient: X = 0, nothing moves.
      {{0, 0}, {1, -1}, {0, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<double> dm = c.dm;
    held_cell_step(c.mask, c.rhs, dm);
    ASSERT_EQ(dm.size(), c.expect.size());
    for (std::size_t i = 0; i < dm.size(); ++i) EXPECT_DOUBLE_EQ(dm[i], c.expect[i]);
  }
}

TEST(Linsolv, ProjectionListsCellsOnTheBounds) {
  Bounds b;
  b.lower = {0, 0, 0, 0, 0};
  b.upper = {1, 1, 1, 1, 1};
  std::vector<double> m = {-0.5, 0.0, 0.5, 1.0, 2.0};
  std::vector<int> trunc(5, -1);
  int n = 0;
  project_on_bounds(m, b, trunc, n);
  EXPECT_EQ(m, (std::vector<double>{0, 0, 0.5, 1, 1}));
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::vector<int>(trunc.begin(), trunc.begin() + 4), (std::vector<int>{0, 1, 3, 4}));
}

TEST(Linsolv, Stops) {
  // The process holds OpenMP threads: the child must re-execute the binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every cell driven onto its upper bound.
  EXPECT_EXIT(
      vxtest::exit_on_stop([&] {
        dup2(2, 1);
        Tiny t(true, 0.21);
        for (double& l : t.bounds.lower) l = 0.2;
        BoundedStepState st;
        // Data and reference model far above anything the bounds allow.
        t.obs.d.assign(t.ndata, 1e6);
        t.mref.assign(t.act.ncell, 100.0);
        try {
          step(t, true, st, std::vector<double>(t.act.ncell, 0.205), 1.0);
        } catch (const StepStop& s) {
          EXPECT_EQ(s.code, StepStop::Code::all_at_bounds);
          report_step_stop(s);  // as the inversion's entry point does
        }
      }),
      testing::ExitedWithCode(1), "\nError: All cells reach the bounds!\n");
  // A model at the minimum of a flat problem: no step lowers phi.
  EXPECT_EXIT(
      vxtest::exit_on_stop([&] {
        dup2(2, 1);
        Tiny t(true, 1.0);
        t.G.op->scale_rows(std::vector<double>(t.ndata, 0.0));
        t.obs.d.assign(t.ndata, 0.0);
        BoundedStepState st;
        try {
          step(t, true, st, t.mref, 1.0);
        } catch (const StepStop& s) {
          EXPECT_EQ(s.code, StepStop::Code::no_descent);
          report_step_stop(s);
        }
      }),
      testing::ExitedWithCode(1), "\nNot able to reduce the objective function.\n");
}

// A solve that stops at its pass limit before the tolerance, or breaks down,
// is reported (a log line and a WARNING through the sink, as the loop writes
// the step's outcome); a converged solve, and a limit that is a deliberate
// budget (an inexact step), are not.
TEST(Linsolv, UnconvergedSolveIsReported) {
  struct Keep : OutputSink {
    std::string warnings, logged;
    void console(const std::string&) override {}
    void log(const std::string& t) override { logged += t; }
    void warning(const std::string& t) override { warnings += t; }
    void progress(long long, long long) override {}
  };
  const Tiny t(false, 100.0);
  const std::vector<double> m0(t.act.ncell, 0.2);
  struct Case {
    const char* what;
    StepControls ctl;
    bool reported;
  };
  const Case cases[] = {
      {"converged", {0.7, 1e-13, 500, false}, false},
      {"one pass, tolerance not met", {0.7, 1e-13, 1, false}, true},
      {"one pass as the budget of an inexact step", {0.7, 1e-13, 1, true}, false},
  };
  for (const Case& c : cases) {
    Keep keep;
    SinkScope scope(keep);
    BoundedStepState st;
    const StepOutput r = step(t, false, st, m0, c.ctl);
    EXPECT_EQ(r.cg.niter, r.niter) << c.what;
    write_cg_report(cg_report(r.cg, c.ctl));
    if (c.reported) {
      EXPECT_EQ(r.niter, 1) << c.what;
      EXPECT_NE(keep.warnings.find("\nWARNING: the conjugate-gradient solve of this step stopped at its limit of 1 "
                                   "pass"),
                std::string::npos)
          << c.what << ": " << keep.warnings;
      EXPECT_NE(keep.warnings.find("the step is not converged."), std::string::npos) << c.what;
      EXPECT_NE(keep.logged.find("     CG: iteration limit of 1 pass reached, relative residual "),
                std::string::npos)
          << c.what << ": " << keep.logged;
    } else {
      EXPECT_EQ(keep.warnings, "") << c.what;
      EXPECT_EQ(keep.logged.find("CG:"), std::string::npos) << c.what << ": " << keep.logged;
    }
  }
}

TEST(Linsolv, CgReportTable) {
  const StepControls full{1.0, 0.001, 2000, false}, budget{1.0, 0.001, 28, true};
  struct Case {
    CgResult r;
    StepControls ctl;
    const char* log_start;  // nullptr: nothing reported
  };
  const Case cases[] = {
      {{12, 5e-4, CgStatus::converged}, full, nullptr},
      {{0, 0.0, CgStatus::zero_rhs}, full, nullptr},
      {{2000, 3e-3, CgStatus::iteration_limit}, full, "     CG: iteration limit of 2000 passes reached"},
      {{28, 3e-3, CgStatus::iteration_limit}, budget, nullptr},
      {{7, 0.2, CgStatus::breakdown}, full, "     CG: breakdown after 7 passes, relative residual 2.000E-01"},
      {{7, 0.2, CgStatus::breakdown}, budget, "     CG: breakdown after 7 passes, relative residual 2.000E-01"},
  };
  for (const Case& c : cases) {
    const CgReport rep = cg_report(c.r, c.ctl);
    if (!c.log_start) {
      EXPECT_EQ(rep.log, "");
      EXPECT_EQ(rep.warning, "");
      continue;
    }
    EXPECT_EQ(rep.log.rfind(c.log_start, 0), 0u) << rep.log;
    EXPECT_EQ(rep.warning.rfind("\nWARNING: the conjugate-gradient solve of this step ", 0), 0u) << rep.warning;
    EXPECT_EQ(rep.warning.back(), '\n');
  }
}

// The loop computes and formats nothing: it hands its records to the
// observer in the order it makes them, writes no line itself, and a stop at
// the iteration limit comes out with its numbers; the output step turns
// those into the ERROR message the programs print.
TEST(InversionLoop, HandsRecordsAndStopsWithNumbers) {
  struct Keep : OutputSink {
    std::string all;
    void console(const std::string& t) override { all += t; }
    void log(const std::string& t) override { all += t; }
    void progress(long long, long long) override {}
  };
  struct Trace : InversionObserver {
    std::vector<std::string> calls;
    std::vector<int> its;
    double first_phid = -1.0;
    void loop_start(double phid, const Norms&, double, const std::vector<double>&) override {
      calls.push_back("start");
      first_phid = phid;
    }
    void heading(int it, double) override {
      calls.push_back("heading");
      its.push_back(it);
    }
    void solver_note(const SolverNote& n) override {
      EXPECT_EQ(n.kind, SolverNote::Kind::solved);
      calls.push_back("solve");
    }
    void iteration(const IterationRecord& r) override {
      calls.push_back("iteration");
      EXPECT_TRUE(r.component_misfit.empty());  // the output step adds them, not the loop
      EXPECT_TRUE(r.comment.empty());
    }
    void stage_finished(const StageEnd&) override { calls.push_back("end"); }
  };
  const Tiny t(true, 100.0);
  const InversionProblem P = t.problem(true);
  std::vector<double> gdiag, wdiag, pred;
  InversionOutput io;
  io.settings.mode = 1;
  io.settings.chifact = 1e-9;  // a target no model of this problem reaches
  io.settings.max_iterations = 2;
  double beta = 0.0;
  prepare_inversion(P, io.settings.mode, io.settings.chifact, t.G.file.sens_diag, t.mref, t.obs.d, pred, gdiag, wdiag, beta);
  const double target = io.settings.chifact * t.ndata;

  Keep keep;
  SinkScope scope(keep);
  Trace trace;
  io.observer = &trace;
  std::vector<double> m(t.act.ncell, 0.0);
  int counter = 0;
  bool stopped = false;
  try {
    run_inversion(P, t.bounds, io, t.mref, t.obs.d, beta, target, gdiag, wdiag, m, pred, counter);
  } catch (const LoopStop& s) {
    stopped = true;
    EXPECT_EQ(s.code, LoopStop::Code::iteration_limit);
    EXPECT_GE(s.best_it, 1);
    EXPECT_LE(s.best_it, 2);
    EXPECT_GT(s.best_phid, target);
    EXPECT_LT(s.best_phid, trace.first_phid);
    EXPECT_EQ(s.target, target);
    EXPECT_EQ(s.ncell, t.act.ncell);
    // The output step's message for it.
    InversionReport report(io, t.obs, t.obs.d, nullptr);
    const std::string text = report.stop_text(s);
    EXPECT_EQ(text.rfind("\nERROR: iteration limit of 2 reached before the target misfit.\nBest data misfit ", 0), 0u)
        << text;
    EXPECT_NE(text.find(" at iteration " + std::to_string(s.best_it) + " (target "), std::string::npos) << text;
  }
  EXPECT_TRUE(stopped);
  const std::vector<std::string> expected = {"start", "heading", "solve", "iteration", "heading", "solve",
                                             "iteration"};
  EXPECT_EQ(trace.calls, expected);
  EXPECT_EQ(trace.its, (std::vector<int>{1, 2}));
  EXPECT_EQ(keep.all, "");  // no line from the loop itself
}
