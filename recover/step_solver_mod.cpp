#include "step_solver_mod.h"

#include <algorithm>
#include <cmath>

#include "inversion_mod.h"

namespace vx {

bool target_reached(double phid, double target) {
  return target >= phid || (phid - target) / target < target_band;
}

StepResult CgStepSolver::step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit& entry) {
  StepFit fit = entry;
  StepResult r;
  r.controls = StepControls{beta, settings.tol, settings.maxit, settings.inexact};
  if (settings.may_fail) {
    if (!bounded_cg_step_try(P_, d_, st_, work_, r.controls, m, pred, fit)) r.status = StepStatus::no_descent;
  } else {
    bounded_cg_step(P_, d_, st_, work_, r.controls, m, pred, fit);
  }
  r.beta = beta;
  r.phid = fit.phid;
  r.norms = fit.norms;
  r.phi = fit.phi;
  r.passes = fit.niter;
  r.ntrunc = fit.ntrunc;
  r.cg = fit.cg;
  return r;
}

HybridSettings hybrid_settings(const InversionProblem& P, double target, double beta_start, double beta_ref) {
  HybridSettings hs;
  hs.target = target;
  hs.beta_start = beta_start;
  hs.beta_lo = beta_ref * hybrid_beta_low;
  hs.beta_hi = beta_ref * hybrid_beta_high;
  hs.tol = hybrid_tolerance;
  hs.max_passes = cg_max_iterations;
  const double per_column =
      4.0 * static_cast<double>(P.objective.ncell()) + 8.0 * static_cast<double>(P.G.height());
  hs.max_basis = static_cast<int>(std::min<double>(hybrid_max_basis, std::max<double>(hybrid_min_basis,
                                                                                    hybrid_basis_bytes / per_column)));
  return hs;
}

long long HybridStepSolver::held() const {
  if (irls_passes > 0) return clipped_;
  long long h = 0;
  for (int v : hy_.mask) h += v == 0;
  return h;
}

StepResult HybridStepSolver::step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit&) {
  if (hy_.mask.size() != m.size()) hy_.mask.assign(m.size(), 1);
  HybridSettings hs = hybrid_settings(P_, target_, beta, hy_.beta_ref);
  hs.abs_tol = hy_.abs_tol;
  if (pass_limit > 0) hs.max_passes = static_cast<int>(std::min<long>(hs.max_passes, pass_limit));
  StepResult r;
  r.hybrid = irls_passes > 0 ? irls_step(hs, m, pred) : bounded_solve(hs, m, pred);
  const HybridOutcome& o = r.hybrid;
  r.status = o.reached ? StepStatus::done : StepStatus::missed_target;
  r.beta = o.beta;
  r.phid = o.phid;
  r.norms = o.norms;
  r.phi = o.phi;
  r.passes = o.passes;
  r.ntrunc = o.ntrunc;
  return r;
}

// The active-set outer iteration.  Each solve works on the free cells from
// the model reached; it stops early, once its relative residual is below
// hybrid_bound_tolerance, when its iterate carries free cells past the
// bounds: those cells are clipped and held and the rest solved again, so no
// accuracy is spent on a model the next hold changes.  A solve that ends
// converged with no cell leaving the bounds, or with cells whose clip moves
// the model by less than its own test of a settled model (model_tol of the
// whole step), has settled the held set for the free cells (those last
// cells are held all the same; solving again for them cost two passes and a
// G and a G^T product a time, for a change the solve's accuracy does not
// see: on the design case of bench/bounds_bench, 46 passes in 13 solves
// without the test, 42 in 10 with it).  The held cells are then checked
// against the gradient of the objective at its solution: those it pulls
// back inside (the conditions of the bounded minimum broken) are let go
// when together they miss the step's accuracy, and the free cells solved
// again.
//
// Every clipped model is compared with the best one met so far (the entry
// model first): a step that ends off the target leaves the best of them,
// never one that fits the data worse than the model it started from.  Two
// signs that the bounds exclude the target end the iteration early: a solve
// from a clipped model that needs more passes than the first solve took
// (its budget; the free cells must move far to fit the data) and a clipped
// model that fits worse than the clipped model before it (not after a
// release: cells let go and clipped again raise the misfit on the way).
HybridOutcome HybridStepSolver::bounded_solve(HybridSettings hs, std::vector<double>& m, std::vector<double>& pred) {
  const InversionProblem& P = P_;
  const Bounds& b = d_.bounds;
  std::vector<int>& mask = hy_.mask;
  HybridOutcome o;
  const std::size_t n = m.size();
  std::vector<double> dm, m_new(n), grad;
  std::vector<int> trunc(n);
  double start = 0.0;
  for (std::size_t i = 0; i < d_.dobs.size() && i < pred.size(); ++i)
    start += (pred[i] - d_.dobs[i]) * (pred[i] - d_.dobs[i]);
  o.start_phid = start;
  // The best model met so far, with its held cells.
  struct Kept {
    std::vector<double> m, pred;
    std::vector<int> mask;
    double phid = 0.0;
    int ntrunc = 0, solve = 0;
  } best{m, pred, mask, start, static_cast<int>(n - static_cast<std::size_t>(std::count(mask.begin(), mask.end(), 1))), 0};
  const int max_passes = hs.max_passes;
  int first_passes = 0, newly = 0, released = 0;
  bool settled = false;
  const std::vector<double> entry = m;
  double last_phid = start;
  hs.bound_tol = hybrid_bound_tolerance;
  for (int outer = 0; outer < hybrid_max_outer; ++outer) {
    int nfree = 0;
    for (int v : mask) nfree += v;
    if (nfree == 0) {
      // Every cell held at a bound: the stop of a step (one error path).
      StepStop stop;
      stop.at_bound = static_cast<long long>(n);
      stop.ncell = static_cast<long long>(n);
      stop.cg.status = CgStatus::zero_rhs;  // no solve ran: nothing to report of it
      throw stop;
    }
    if (outer > 0) {
      hs.max_passes = std::min(max_passes, std::max(hybrid_min_basis, static_cast<int>(std::ceil(
                                                                        hybrid_resolve_passes * first_passes))));
      // Within what is left of the step's passes: a step cut there ends.
      if (pass_limit > 0) {
        const long left = pass_limit - o.passes;
        if (left <= 0) {
          o.cut = true;
          break;
        }
        hs.max_passes = static_cast<int>(std::min<long>(hs.max_passes, left));
      }
      // The accuracy of the whole step, that of the first solve.
      hs.abs_tol = std::max(hs.abs_tol, hybrid_tolerance * o.rhs_norm);
    }
    const HybridResult r = hybrid_model_step(P, mask, m, d_.mref, d_.dobs, pred, d_.gdiag, d_.wdiag, hs, dm,
                                             &hy_.basis, &b, &grad);
    if (outer == 0) first_passes = r.passes;
    ++o.solves;
    o.passes += r.passes;
    if (pass_limit > 0 && o.passes >= pass_limit && !r.converged) o.cut = true;
    o.beta = r.beta;
    o.basis = r.basis;
    o.restarts += r.restarts;
    o.resid = r.resid;
    if (outer == 0) o.rhs_norm = r.rhs_norm;
    hs.beta_start = r.beta;
    for (std::size_t i = 0; i < n; ++i) m_new[i] = m[i] + dm[i];
    // How far the clip moves the solution, against the whole step.
    double clip2 = 0.0, step2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double c = std::min(std::max(m_new[i], b.lower[i]), b.upper[i]);
      clip2 += (c - m_new[i]) * (c - m_new[i]);
      step2 += (c - entry[i]) * (c - entry[i]);
    }
    int ntrunc = 0;
    project_on_bounds(m_new, b, trunc, ntrunc);
    newly = 0;
    for (int q = 0; q < ntrunc; ++q)
      if (mask[static_cast<std::size_t>(trunc[q])]) {
        mask[static_cast<std::size_t>(trunc[q])] = 0;
        ++newly;
      }
    // Settled: a converged solve whose clip moves the model by less than the
    // solve's own test of a settled model (model_tol of the step).
    settled = r.converged && (newly == 0 || std::sqrt(clip2) < hs.model_tol * std::sqrt(step2));
    const bool after_release = released > 0;
    released = 0;
    // The tolerance is the accuracy the free cells were solved to: that of
    // this step's first solve, or in the steps of a sparse stage (which start
    // near their solution) the smooth stage's absolute residual.
    if (settled) released = release_held(m_new, grad, std::max(hs.abs_tol, hybrid_tolerance * o.rhs_norm));
    m.swap(m_new);
    o.ntrunc = ntrunc;
    note_pass(r, m, pred, o, newly, released, hs.target);
    o.miss = HybridOutcome::Miss::none;
    // Out of reach only on the solve's evidence (its misfit at the smallest
    // beta stagnated above the target); a solve stopped by its pass limit
    // short of the target is not converged, nothing more.
    if (!r.reachable && r.phid_lo >= hs.target && r.converged) {
      o.miss = HybridOutcome::Miss::unreachable;
      o.phid_lo = r.phid_lo;
    } else if (!r.converged && !r.bound_stop) {
      o.miss = HybridOutcome::Miss::unconverged;
      o.miss_passes = r.passes;
      o.max_passes = hs.max_passes;
    }
    if (o.phid < best.phid) {
      best.m = m;
      best.pred = pred;
      best.mask = mask;
      best.phid = o.phid;
      best.ntrunc = ntrunc;
      best.solve = outer + 1;
    }
    // A solve from a clipped model stopped by its budget goes on from where
    // it stopped while it still lowers the misfit.
    const bool budget_spent = outer > 0 && !r.converged && !r.bound_stop && r.passes >= hs.max_passes;
    const bool goes_on = budget_spent && o.phid < last_phid && !target_reached(o.phid, hs.target);
    if ((settled || newly == 0) && released == 0 && !goes_on) break;
    // A solve from a clipped model that fits worse, off the target, than
    // the clipped model it started from: the bounds fight the data.
    if (outer > 0 && !after_release && o.phid > last_phid && !target_reached(o.phid, hs.target)) {
      o.miss = HybridOutcome::Miss::bounds;
      o.rising_from = last_phid;
      o.rising_to = o.phid;
      break;
    }
    last_phid = o.phid;
  }
  const int moving = settled && released == 0 ? 0 : newly + released;
  o.reached = o.miss == HybridOutcome::Miss::none && target_reached(o.phid, hs.target);
  if (o.miss == HybridOutcome::Miss::none && !o.reached) o.miss = HybridOutcome::Miss::clipping;
  if (o.reached && moving > 0) {
    // The cap stopped the outer iteration with cells still leaving the
    // bounds (or held cells still to let go): on target, but not settled.
    o.capped = true;
    o.moving = moving;
  }
  if (!o.reached) {
    o.kept_solve = best.solve;
    if (best.solve != o.solves) {
      m.swap(best.m);
      pred.swap(best.pred);
      mask.swap(best.mask);
      o.phid = best.phid;
      o.ntrunc = best.ntrunc;
      o.norms = P.objective.norms(P.smooth_mod_dif, m, d_.mref);
      o.phi = o.phid + o.beta * model_objective(P, m, d_.mref, o.norms);
    }
  }
  return o;
}

HybridOutcome HybridStepSolver::irls_step(HybridSettings hs, std::vector<double>& m, std::vector<double>& pred) {
  const Bounds& b = d_.bounds;
  const std::size_t n = m.size();
  HybridOutcome o;
  for (std::size_t i = 0; i < d_.dobs.size() && i < pred.size(); ++i)
    o.start_phid += (pred[i] - d_.dobs[i]) * (pred[i] - d_.dobs[i]);
  // Every cell free: the basis is kept whatever the bounds do.
  hy_.mask.assign(n, 1);
  hs.expansions = irls_passes;
  held_.resize(n, 0);
  std::vector<double> dm, grad, hold;
  const bool holding = std::find(held_.begin(), held_.end(), 1) != held_.end();
  if (holding) held_stiffness(held_, d_.gdiag, d_.wdiag, hs.beta_start, hold);
  const HybridResult r = hybrid_model_step(P_, hy_.mask, m, d_.mref, d_.dobs, pred, d_.gdiag, d_.wdiag, hs, dm,
                                           &hy_.basis, &b, &grad, holding ? &hold : nullptr);
  for (std::size_t i = 0; i < n; ++i) m[i] += dm[i];
  int newly = 0;
  const int released = update_held(m, b.lower, b.upper, grad, held_, newly);
  std::vector<int> trunc(n);
  int ntrunc = 0;
  project_on_bounds(m, b, trunc, ntrunc);
  clipped_ = ntrunc;
  o.solves = 1;
  o.passes = r.passes;
  o.beta = r.beta;
  o.basis = r.basis;
  o.restarts = r.restarts;
  o.resid = r.resid;
  o.rhs_norm = r.rhs_norm;
  o.ntrunc = ntrunc;
  o.cut = pass_limit > 0 && r.passes >= pass_limit && r.passes < irls_passes;
  note_pass(r, m, pred, o, newly, released, hs.target);
  if (!r.reachable && r.phid_lo >= hs.target) {
    o.miss = HybridOutcome::Miss::unreachable;
    o.phid_lo = r.phid_lo;
  }
  o.reached = o.miss == HybridOutcome::Miss::none && target_reached(o.phid, hs.target);
  if (o.miss == HybridOutcome::Miss::none && !o.reached) o.miss = HybridOutcome::Miss::clipping;
  return o;
}

// grad is minus half the gradient of the objective at the solution m: on a
// cell at its lower bound a positive value (at the upper bound a negative
// one) says that the objective falls as the cell moves inside.  Those cells
// are let go when the norm of their gradient exceeds tol, the accuracy the
// free cells' residual was solved to; below it the held set is as good as
// the solve.
void HybridStepSolver::note_pass(const HybridResult& r, const std::vector<double>& m, std::vector<double>& pred,
                                 HybridOutcome& o, int newly, int released, double target) {
  eval_objective(P_, m, d_.mref, d_.dobs, pred, o.phid, o.norms);
  o.phi = o.phid + o.beta * model_objective(P_, m, d_.mref, o.norms);
  SolverNote note;
  note.kind = SolverNote::Kind::pass;
  note.pass = &r;
  note.phid = o.phid;
  note.newly = newly;
  note.released = released;
  note.target = target;
  report_.solver_note(note);
}

int HybridStepSolver::release_held(const std::vector<double>& m, const std::vector<double>& grad, double tol) {
  const Bounds& b = d_.bounds;
  std::vector<int>& mask = hy_.mask;
  auto inward = [&](std::size_t i) { return m[i] <= b.lower[i] ? grad[i] : -grad[i]; };
  double ss = 0.0;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (!mask[i] && inward(i) > 0.0) ss += grad[i] * grad[i];
  if (!(std::sqrt(ss) > tol)) return 0;
  int released = 0;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (!mask[i] && inward(i) > 0.0) {
      mask[i] = 1;
      ++released;
    }
  return released;
}

}  // namespace vx
