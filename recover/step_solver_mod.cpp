#include "step_solver_mod.h"

#include <algorithm>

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
  long long h = 0;
  for (int v : hy_.mask) h += v == 0;
  return h;
}

StepResult HybridStepSolver::step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit&) {
  if (hy_.mask.size() != m.size()) hy_.mask.assign(m.size(), 1);
  HybridSettings hs = hybrid_settings(P_, target_, beta, hy_.beta_ref);
  hs.abs_tol = hy_.abs_tol;
  StepResult r;
  r.hybrid = bounded_solve(hs, m, pred);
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

HybridOutcome HybridStepSolver::bounded_solve(HybridSettings hs, std::vector<double>& m, std::vector<double>& pred) {
  const InversionProblem& P = P_;
  std::vector<int>& mask = hy_.mask;
  HybridOutcome o;
  const std::size_t n = m.size();
  std::vector<double> dm, m_new(n);
  std::vector<int> trunc(n);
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
    const HybridResult r = hybrid_model_step(P, mask, m, d_.mref, d_.dobs, pred, d_.gdiag, d_.wdiag, hs, dm, &hy_.basis);
    ++o.solves;
    o.passes += r.passes;
    o.beta = r.beta;
    o.basis = r.basis;
    o.restarts += r.restarts;
    o.resid = r.resid;
    if (outer == 0) o.rhs_norm = r.rhs_norm;
    hs.beta_start = r.beta;
    for (std::size_t i = 0; i < n; ++i) m_new[i] = m[i] + dm[i];
    int ntrunc = 0;
    project_on_bounds(m_new, d_.bounds, trunc, ntrunc);
    int newly = 0;
    for (int q = 0; q < ntrunc; ++q)
      if (mask[static_cast<std::size_t>(trunc[q])]) {
        mask[static_cast<std::size_t>(trunc[q])] = 0;
        ++newly;
      }
    m.swap(m_new);
    o.ntrunc = ntrunc;
    eval_objective(P, m, d_.mref, d_.dobs, pred, o.phid, o.norms);
    o.phi = o.phid + o.beta * model_objective(P, m, d_.mref, o.norms);
    SolverNote note;
    note.kind = SolverNote::Kind::pass;
    note.pass = &r;
    note.phid = o.phid;
    note.newly = newly;
    note.target = hs.target;
    report_.solver_note(note);
    o.miss = HybridOutcome::Miss::none;
    if (!r.reachable && r.phid_lo >= hs.target) {
      o.miss = HybridOutcome::Miss::unreachable;
      o.phid_lo = r.phid_lo;
    } else if (r.reachable && !r.converged) {
      o.miss = HybridOutcome::Miss::unconverged;
      o.miss_passes = r.passes;
      o.max_passes = hs.max_passes;
    }
    if (newly == 0) break;
  }
  o.reached = o.miss == HybridOutcome::Miss::none && target_reached(o.phid, hs.target);
  if (o.miss == HybridOutcome::Miss::none && !o.reached) o.miss = HybridOutcome::Miss::clipping;
  return o;
}

}  // namespace vx
