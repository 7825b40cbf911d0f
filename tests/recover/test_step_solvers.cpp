// The step solvers behind their common interface and the schedules that
// drive them, on a block of 320 cells and six data held in memory, against
// dense solves of the same Gauss-Newton system:
//   CgStepSolver      the step of (G^T G + beta W^T W) dm = -g, bounds wide
//                     and tight (the cells a step put on a bound are held in
//                     the next one);
//   HybridStepSolver  the beta of the discrepancy principle (phid = target);
//   the schedules     the beta schedule reaches the target band, a fixed beta
//                     stays, the IRLS schedule cools eps to its floor and says
//                     whether it converged or stopped at its step limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dense_solve.h"
#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "inversion_mod.h"
#include "model_objective_mod.h"
#include "step_solver_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::Dense;
using vxtest::direct_solve;

namespace {

// An 8 x 8 x 5 block, every cell active, an uncompressed matrix of six data
// (sd 1) made from a compact body plus fixed noise of about one per datum.
struct Block {
  static constexpr int nx = 8, ny = 8, nz = 5, ndata = 6;
  Mesh mesh = make_mesh(nx, ny, nz, 0, 0, 0, std::vector<double>(nx, 10.0), std::vector<double>(ny, 10.0),
                        std::vector<double>(nz, 10.0));
  ColumnCounts above = ColumnCounts(nx * ny, 0);
  ActiveCells act;
  SensMatrix G;
  ObsSet obs;
  ModelObjective objective;
  ActiveColumns columns;
  Bounds bounds;
  std::vector<double> mref;
  Dense Gd;  // ndata x ncell
  int n = nx * ny * nz;

  explicit Block(double lower = -10.0, double upper = 10.0) {
    act.index.resize(n);
    for (int c = 0; c < n; ++c) act.index[c] = c + 1;
    act.ncell = n;
    act.inactive_values = {0.0};
    MatrixFile f;
    f.ndata = ndata;
    f.ncell_mtx = n;
    f.mesh = mesh;
    f.above = above;
    f.cell_weight.assign(n, 1.0);
    f.gfull.resize(static_cast<std::size_t>(n) * ndata);
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> U(0.1, 1.0);
    for (float& v : f.gfull) v = static_cast<float>(U(rng));
    f.sens_diag.assign(n, 0.0);
    Gd.assign(ndata, std::vector<double>(n));
    for (int i = 0; i < ndata; ++i)
      for (int c = 0; c < n; ++c) {
        Gd[i][c] = f.gfull[static_cast<std::size_t>(i) * n + c];
        f.sens_diag[c] += Gd[i][c] * Gd[i][c];
      }
    G = make_sens_matrix(std::move(f));
    obs.ndata = ndata;
    obs.x = obs.y = obs.z = std::vector<double>(ndata, 0.0);
    obs.sd.assign(ndata, 1.0);
    const double noise[ndata] = {0.9, -1.1, 1.0, -0.8, 1.2, -1.0};
    obs.d.assign(ndata, 0.0);
    for (int i = 0; i < ndata; ++i) {
      for (int c = 0; c < n; ++c) obs.d[i] += Gd[i][c] * (c % 37 == 5 ? 0.5 : 0.0);
      obs.d[i] += noise[i];
    }
    objective = ModelObjective(mesh, act, Alphas{0.001, 1.0, 1.0, 1.0});
    bounds.lower.assign(n, lower);
    bounds.upper.assign(n, upper);
    mref.assign(n, 0.0);
    columns = active_columns(CellLayout{mesh, act, above}, static_cast<std::size_t>(G.op->width()));
  }
  InversionProblem problem(bool smooth_dif) const {
    return InversionProblem{*G.op, CellLayout{mesh, act, above}, objective, obs, smooth_dif, columns};
  }
  std::vector<double> predict(const std::vector<double>& m) const {
    std::vector<double> p(ndata, 0.0);
    for (int i = 0; i < ndata; ++i)
      for (int c = 0; c < n; ++c) p[i] += Gd[i][c] * m[c];
    return p;
  }
  double misfit(const std::vector<double>& m) const {
    const std::vector<double> p = predict(m);
    double s = 0.0;
    for (int i = 0; i < ndata; ++i) s += (p[i] - obs.d[i]) * (p[i] - obs.d[i]);
    return s;
  }
  // W^T W, dense, from the objective's rows.
  Dense wtw() const {
    Dense R(n, std::vector<double>(n, 0.0));
    for (Term t : {term_e, term_n, term_z}) {
      const SparseOp& W = objective.term(t).rows;
      for (int r = 0; r < W.nrows; ++r)
        for (int p = W.rowptr[r]; p < W.rowptr[r + 1]; ++p)
          for (int q = W.rowptr[r]; q < W.rowptr[r + 1]; ++q) R[W.cols[p]][W.cols[q]] += W.vals[p] * W.vals[q];
    }
    for (int a = 0; a < n; ++a) R[a][a] += std::pow(objective.term(term_s).cells[a], 2);
    return R;
  }
  // The Gauss-Newton step from m at beta over the free cells, densely (the
  // reference model is 0, so the smallness and the differences both measure m).
  std::vector<double> dense_step(const std::vector<double>& m, double beta, const std::vector<int>& free) const {
    const Dense R = wtw();
    const std::vector<double> p = predict(m);
    std::vector<double> g(n, 0.0);
    Dense H(n, std::vector<double>(n, 0.0));
    for (int a = 0; a < n; ++a) {
      for (int i = 0; i < ndata; ++i) g[a] += Gd[i][a] * (p[i] - obs.d[i]);
      for (int b = 0; b < n; ++b) {
        g[a] += beta * R[a][b] * m[b];
        double h = beta * R[a][b];
        for (int i = 0; i < ndata; ++i) h += Gd[i][a] * Gd[i][b];
        H[a][b] = h;
      }
    }
    std::vector<int> idx;
    for (int a = 0; a < n; ++a)
      if (free[a]) idx.push_back(a);
    Dense Hf(idx.size(), std::vector<double>(idx.size()));
    std::vector<double> rf(idx.size());
    for (std::size_t i = 0; i < idx.size(); ++i) {
      rf[i] = -g[idx[i]];
      for (std::size_t j = 0; j < idx.size(); ++j) Hf[i][j] = H[idx[i]][idx[j]];
    }
    const std::vector<double> d = direct_solve(Hf, rf);
    std::vector<double> out = m;
    for (std::size_t i = 0; i < idx.size(); ++i) out[idx[i]] += d[i];
    return out;
  }
};

// What a solver needs beside the problem: the preconditioner's diagonals.
struct Diagonals {
  std::vector<double> gdiag, wdiag;
  Diagonals(const Block& b, const InversionProblem& P) : gdiag(b.G.file.sens_diag) {
    double tg = 0.0, tw = 0.0;
    prepare_gdiag(P, gdiag, wdiag, tg, tw);
  }
};

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
  return d;
}

double max_abs(const std::vector<double>& a) {
  double d = 0.0;
  for (double v : a) d = std::max(d, std::fabs(v));
  return d;
}

struct QuietSink : OutputSink {
  void console(const std::string&) override {}
  void log(const std::string&) override {}
  void progress(long long, long long) override {}
};

class Rows : public InversionObserver {
 public:
  void iteration(const IterationRecord& r) override { rows.push_back(r); }
  void stage_finished(const StageEnd& e) override {
    ends.push_back(e.why);
    used_cg = e.used_cg;
  }
  void solver_note(const SolverNote& n) override {
    if (n.kind != SolverNote::Kind::pass) return;
    held += n.newly;
    released += n.released;
  }
  std::vector<IterationRecord> rows;
  int held = 0, released = 0;  // over the solves of the bounded hybrid steps
  std::vector<StageEnd::Why> ends;
  long used_cg = 0;  // of the last stage that ended on a safety net
};

}  // namespace

// The CG step through the solver interface: with wide bounds the step is the
// dense Gauss-Newton step; with an upper bound inside the unbounded step's
// range the step ends inside the bounds and the cells it put on the bound
// are held in the next step, which is the dense step over the free cells.
TEST(StepSolvers, CgStepIsTheDenseGaussNewtonStepWithAndWithoutBounds) {
  struct Case {
    const char* name;
    double beta;
    bool tight;
  };
  const Case cases[] = {{"wide, small beta", 1e-3, false}, {"wide, large beta", 10.0, false},
                        {"tight, small beta", 1e-3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block wide;
    const std::vector<double> m0(wide.n, 0.0);
    const std::vector<double> unbounded = wide.dense_step(m0, c.beta, std::vector<int>(wide.n, 1));
    const double top = *std::max_element(unbounded.begin(), unbounded.end());
    const double upper = c.tight ? 0.5 * top : 10.0;
    ASSERT_LT(top, 10.0);
    const Block b(-10.0, upper);
    const InversionProblem P = b.problem(true);
    const Diagonals dg(b, P);
    const StepData data{b.bounds, b.mref, b.obs.d, dg.gdiag, dg.wdiag};
    BoundedStepState st;
    StepWork work(P);
    CgStepSolver solver(P, data, st, work);
    solver.settings = CgStepSettings{1e-13, 2000, false, false};
    EXPECT_FALSE(solver.finds_beta());
    std::vector<double> m = m0, pred(b.ndata, 0.0);
    StepFit fit{};
    eval_objective(P, m, b.mref, b.obs.d, pred, fit.phid, fit.norms);
    const StepResult r = solver.step(c.beta, m, pred, fit);
    EXPECT_EQ(r.status, StepStatus::done);
    EXPECT_EQ(r.beta, c.beta);
    EXPECT_NEAR(r.phid, b.misfit(m), 1e-9 * std::max(1.0, r.phid));
    for (int a = 0; a < b.n; ++a) {
      EXPECT_LE(m[a], upper);
      EXPECT_GE(m[a], -10.0);
    }
    if (!c.tight) {
      EXPECT_EQ(solver.held(), 0);
      EXPECT_LT(max_abs_diff(m, unbounded), 1e-6 * max_abs(unbounded));
      continue;
    }
    // The step stopped at the bound: some cells sit on it and are held.
    ASSERT_GT(solver.held(), 0);
    std::vector<int> free(b.n, 1);
    for (int k = 0; k < st.ntrunc; ++k) {
      EXPECT_EQ(m[st.trunc[k]], upper);
      free[st.trunc[k]] = 0;
    }
    const std::vector<double> expect = b.dense_step(m, c.beta, free);
    bool inside = true;
    for (int a = 0; a < b.n; ++a) inside = inside && expect[a] <= upper && expect[a] >= -10.0;
    StepFit fit2{r.phid, r.norms};
    solver.step(c.beta, m, pred, fit2);
    for (int a = 0; a < b.n; ++a) {
      if (!free[a]) {
        EXPECT_EQ(m[a], upper) << "held cell " << a;
      }
    }
    // When the free cells' step stays inside the bounds it is taken whole.
    if (inside) {
      EXPECT_LT(max_abs_diff(m, expect), 1e-6 * max_abs(expect));
    }
  }
}

// The hybrid step finds the beta of the discrepancy principle: the dense
// solve at that beta fits the data to the target, and the beta agrees with
// the one a bisection of dense solves finds.
TEST(StepSolvers, HybridStepFindsTheDiscrepancyBeta) {
  const Block b;
  const InversionProblem P = b.problem(true);
  const Diagonals dg(b, P);
  const StepData data{b.bounds, b.mref, b.obs.d, dg.gdiag, dg.wdiag};
  const std::vector<double> m0(b.n, 0.0);
  const std::vector<int> all(b.n, 1);
  const double phid0 = b.misfit(m0);
  for (double fraction : {0.3, 0.05}) {
    SCOPED_TRACE(fraction);
    const double target = fraction * phid0;
    // Dense reference: phid(beta) rises with beta; bisect in log beta.
    double lo = std::log(1e-9), hi = std::log(1e6);
    for (int k = 0; k < 40; ++k) {
      const double mid = 0.5 * (lo + hi);
      (b.misfit(b.dense_step(m0, std::exp(mid), all)) > target ? hi : lo) = mid;
    }
    const double beta_dense = std::exp(0.5 * (lo + hi));
    // The search starts where the loop starts it: 10^4 trace(G^T G) / trace(W^T W).
    std::vector<double> gdiag, wdiag, pred;
    double beta0 = 0.0;
    prepare_inversion(P, 2, 1.0, b.G.file.sens_diag, b.mref, b.obs.d, pred, gdiag, wdiag, beta0);
    Rows quiet;
    HybridContext hy;
    hy.beta_ref = beta0;
    HybridStepSolver solver(P, data, hy, target, quiet);
    EXPECT_TRUE(solver.finds_beta());
    std::vector<double> m = m0;
    const StepResult r = solver.step(beta0, m, pred, StepFit{});
    ASSERT_EQ(r.status, StepStatus::done);
    EXPECT_TRUE(target_reached(r.phid, target)) << r.phid << " " << target;
    EXPECT_NEAR(r.phid, b.misfit(m), 1e-9 * r.phid);
    EXPECT_NEAR(std::log(r.beta), std::log(beta_dense), 0.1) << r.beta << " " << beta_dense;
    const std::vector<double> expect = b.dense_step(m0, r.beta, all);
    EXPECT_LT(max_abs_diff(m, expect), 1e-2 * max_abs(expect));
  }
}

// Under positivity the hybrid step is the bounded minimum at the beta it
// finds: against the dense solution of the same bound-constrained problem at
// that beta (an active-set iteration of dense solves, its optimality checked
// cell by cell), with the misfit on the target.  The data are shifted so
// that the unbounded step takes cells below zero: the bounds must act, some
// cells ending on them and some held on the way let go again.
TEST(StepSolvers, BoundedHybridStepIsTheDenseBoundedMinimum) {
  Block b(0.0, 10.0);
  // Two data far below what positive densities can give.
  b.obs.d[1] -= 6.0;
  b.obs.d[4] -= 4.0;
  const InversionProblem P = b.problem(true);
  const Diagonals dg(b, P);
  const StepData data{b.bounds, b.mref, b.obs.d, dg.gdiag, dg.wdiag};
  const std::vector<double> m0(b.n, 0.0);
  const std::vector<int> all(b.n, 1);
  std::vector<double> gdiag, wdiag, pred;
  double beta0 = 0.0;
  prepare_inversion(P, 2, 1.0, b.G.file.sens_diag, b.mref, b.obs.d, pred, gdiag, wdiag, beta0);
  Rows quiet;
  HybridContext hy;
  hy.beta_ref = beta0;
  const double target = 0.75 * b.misfit(m0);
  HybridStepSolver solver(P, data, hy, target, quiet);
  std::vector<double> m = m0;
  const StepResult r = solver.step(beta0, m, pred, StepFit{});
  ASSERT_EQ(r.status, StepStatus::done);
  EXPECT_FALSE(r.hybrid.capped);
  EXPECT_GT(quiet.held, 0);
  EXPECT_GT(quiet.released, 0);
  EXPECT_TRUE(target_reached(r.phid, target)) << r.phid << " " << target;
  EXPECT_NEAR(r.phid, b.misfit(m), 1e-9 * r.phid);
  const std::vector<double> unbounded = b.dense_step(m0, r.beta, all);
  ASSERT_LT(*std::min_element(unbounded.begin(), unbounded.end()), 0.0)
      << "the unbounded step stays positive: the case does not test the bounds";
  // The dense bounded minimum at r.beta: hold the cells a solve takes below
  // zero, let go the held cells the gradient pulls up, until neither moves.
  const Dense R = b.wtw();
  auto gradient = [&](const std::vector<double>& x) {  // of the objective, halved
    const std::vector<double> p = b.predict(x);
    std::vector<double> g(b.n, 0.0);
    for (int a = 0; a < b.n; ++a) {
      for (int i = 0; i < b.ndata; ++i) g[a] += b.Gd[i][a] * (p[i] - b.obs.d[i]);
      for (int c = 0; c < b.n; ++c) g[a] += r.beta * R[a][c] * x[c];
    }
    return g;
  };
  std::vector<int> free = all;
  std::vector<double> x;
  bool settled = false;
  for (int it = 0; it < 200 && !settled; ++it) {
    x = b.dense_step(m0, r.beta, free);
    settled = true;
    for (int a = 0; a < b.n; ++a)
      if (free[a] && x[a] < 0.0) {
        free[a] = 0;
        settled = false;
      }
    if (!settled) continue;
    const std::vector<double> g = gradient(x);
    for (int a = 0; a < b.n; ++a)
      if (!free[a] && g[a] < 0.0) {
        free[a] = 1;
        settled = false;
      }
  }
  ASSERT_TRUE(settled);
  const std::vector<double> g = gradient(x);
  double gmax = 0.0;
  for (int a = 0; a < b.n; ++a) gmax = std::max(gmax, std::fabs(g[a]));
  int held = 0;
  for (int a = 0; a < b.n; ++a) {
    if (free[a]) {
      EXPECT_GE(x[a], 0.0);
      EXPECT_LT(std::fabs(g[a]), 1e-8 * gmax) << "free cell " << a;
    } else {
      ++held;
      EXPECT_EQ(x[a], 0.0);
      EXPECT_GE(g[a], 0.0) << "held cell " << a;
    }
  }
  ASSERT_GT(held, 0);
  for (int a = 0; a < b.n; ++a) {
    EXPECT_GE(m[a], 0.0);
    EXPECT_LE(m[a], 10.0);
  }
  EXPECT_LT(max_abs_diff(m, x), 1e-2 * max_abs(x));
}

// A hybrid step held to the passes it may take (what is left of the sparse
// stage's budget): cut there in its first solve or in a solve from a
// clipped model, and said to be cut; a step of the IRLS in one growing
// subspace takes one pass on the basis the step before left, and ends
// inside the bounds.
TEST(StepSolvers, HybridStepIsCutAtItsPassLimit) {
  Block b(0.0, 10.0);
  b.obs.d[1] -= 6.0;
  b.obs.d[4] -= 4.0;
  const InversionProblem P = b.problem(true);
  const Diagonals dg(b, P);
  const StepData data{b.bounds, b.mref, b.obs.d, dg.gdiag, dg.wdiag};
  std::vector<double> gdiag, wdiag, pred0;
  double beta0 = 0.0;
  prepare_inversion(P, 2, 1.0, b.G.file.sens_diag, b.mref, b.obs.d, pred0, gdiag, wdiag, beta0);
  const double target = 0.75 * b.misfit(std::vector<double>(b.n, 0.0));
  auto step = [&](long limit, int irls, HybridContext& hy, std::vector<double>& m, std::vector<double>& pred) {
    Rows quiet;
    HybridStepSolver solver(P, data, hy, target, quiet);
    solver.pass_limit = limit;
    solver.irls_passes = irls;
    return solver.step(beta0, m, pred, StepFit{});
  };
  HybridContext free_hy;
  free_hy.beta_ref = beta0;
  std::vector<double> m(b.n, 0.0), pred = pred0;
  const StepResult whole = step(0, 0, free_hy, m, pred);
  ASSERT_EQ(whole.status, StepStatus::done);
  ASSERT_GT(whole.hybrid.solves, 1) << "the case does not test a cut after the first solve";
  EXPECT_FALSE(whole.hybrid.cut);
  for (const long limit : {2L, static_cast<long>(whole.passes) - 1}) {
    SCOPED_TRACE(limit);
    HybridContext hy;
    hy.beta_ref = beta0;
    std::vector<double> mc(b.n, 0.0), pc = pred0;
    const StepResult r = step(limit, 0, hy, mc, pc);
    EXPECT_LE(r.passes, limit);
    EXPECT_TRUE(r.hybrid.cut);
    EXPECT_NEAR(r.phid, b.misfit(mc), 1e-9 * r.phid);
  }
  // The next step in one growing subspace: one pass, inside the bounds.
  free_hy.abs_tol = hybrid_tolerance * whole.hybrid.rhs_norm;
  const int k0 = free_hy.basis.k;
  const StepResult one = step(0, 1, free_hy, m, pred);
  EXPECT_EQ(one.passes, 1);
  EXPECT_EQ(free_hy.basis.k, k0 + 1);
  EXPECT_NEAR(one.phid, b.misfit(m), 1e-9 * one.phid);
  for (double v : m) {
    EXPECT_GE(v, 0.0);
    EXPECT_LE(v, 10.0);
  }
}

// The schedules through the loop: the beta schedule lowers beta until the
// misfit lands in the target band; a fixed beta keeps its beta on every row;
// the IRLS schedule cools eps by its factor down to its floor and ends
// converged, or at its step limit, which it reports as such.
TEST(StepSolvers, SchedulesDriveTheSolverToTheirEnds) {
  struct Case {
    const char* name;
    int mode;
    bool sparse;
    int steps;
    StageEnd::Why sparse_end;
  };
  const Case cases[] = {{"beta schedule", 1, false, 0, StageEnd::Why::target_reached},
                        {"fixed beta", 2, false, 0, StageEnd::Why::target_reached},
                        {"IRLS, step limit", 1, true, 2, StageEnd::Why::sparse_step_limit},
                        {"IRLS, converged", 1, true, 200, StageEnd::Why::sparse_converged}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Block b;
    const InversionProblem P = b.problem(true);
    InversionOutput io;
    io.settings.mode = c.mode;
    io.settings.chifact = 1.0;
    io.settings.fixed_beta = 0.5;
    io.settings.sparse = c.sparse;
    for (double& p : io.settings.p) p = 1.0;
    if (c.sparse) io.settings.sparse_controls.max_steps = c.steps;
    std::vector<double> gdiag, wdiag, pred;
    double beta = c.mode == 2 ? io.settings.fixed_beta : 0.0;
    prepare_inversion(P, c.mode, io.settings.chifact, b.G.file.sens_diag, b.mref, b.obs.d, pred, gdiag, wdiag, beta);
    const double target = b.ndata * io.settings.trade_off();
    Rows rows;
    io.observer = &rows;
    QuietSink quiet;
    SinkScope scope(quiet);
    std::vector<double> m(b.n, 0.0);
    int counter = 0;
    run_inversion(P, b.bounds, io, b.mref, b.obs.d, beta, target, gdiag, wdiag, m, pred, counter);
    ASSERT_FALSE(rows.rows.empty());
    std::vector<const IterationRecord*> smooth, sparse;
    for (const IterationRecord& r : rows.rows)
      (r.stage == InversionStage::sparse ? sparse : smooth).push_back(&r);
    ASSERT_FALSE(smooth.empty());
    if (c.mode == 2) {
      for (const IterationRecord* r : smooth) EXPECT_EQ(r->beta, io.settings.fixed_beta);
      continue;
    }
    for (std::size_t k = 1; k < smooth.size(); ++k) EXPECT_LT(smooth[k]->beta, smooth[k - 1]->beta);
    EXPECT_TRUE(target_reached(smooth.back()->phid, target)) << smooth.back()->phid << " " << target;
    ASSERT_FALSE(rows.ends.empty());
    EXPECT_EQ(rows.ends.front(), StageEnd::Why::target_reached);
    if (!c.sparse) continue;
    ASSERT_FALSE(sparse.empty());
    EXPECT_EQ(rows.ends.back(), c.sparse_end);
    if (c.sparse_end == StageEnd::Why::sparse_step_limit) {
      EXPECT_EQ(static_cast<int>(sparse.size()), c.steps);
      // The passes the stage's message reports are those of its rows.
      long passes = 0;
      for (const IterationRecord* r : sparse) passes += r->niter;
      EXPECT_EQ(rows.used_cg, passes);
    }
    // eps: eps0 * max(cooling^-k, floor) on step k.
    const SparseControls& sc = io.settings.sparse_controls;
    const double eps0 = sparse.front()->eps;
    for (std::size_t k = 0; k < sparse.size(); ++k) {
      const double expect = eps0 * std::max(std::pow(sc.cooling, -static_cast<double>(k)), sc.eps_floor);
      EXPECT_NEAR(sparse[k]->eps, expect, 1e-12 * eps0) << "step " << k;
    }
  }
}
