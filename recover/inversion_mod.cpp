#include "inversion_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "alloc_guard.h"
#include "cg_mod.h"
#include "frame_mod.h"
#include "hybrid_mod.h"
#include "obs_mod.h"
#include "sparse_mod.h"
#include "calc_wtw_mod.h"
#include "wops_mod.h"

namespace vx {

bool target_reached(double phid, double target) {
  return target >= phid || (phid - target) / target < target_band;
}

bool objective_plateaued(int counter, double phi, double prev_phi) {
  return counter > 1 && std::fabs(prev_phi - phi) / phi < plateau_tolerance;
}

BetaUpdate next_beta(int counter, double beta, double prev_beta, double phid, double prev_phid, double target) {
  if (counter == 1) return {0.5 * beta, beta};
  const double s = std::log(prev_phid / phid) / std::log(prev_beta / beta);
  const double c = std::exp(std::log(beta) - std::log(phid / target) / s);
  const double d = std::min(std::max(cooling_factor * target / phid, 0.5), 0.8) * beta;
  return {(s > 0 && c > d) ? c : d, beta};
}

double abs_percentile(const std::vector<double>& v, double q) {
  if (v.empty()) return 0.0;
  std::vector<double> a(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) a[i] = std::fabs(v[i]);
  const double pos = std::min(std::max(q, 0.0), 100.0) / 100.0 * static_cast<double>(a.size() - 1);
  const std::size_t k = static_cast<std::size_t>(std::lround(pos));
  std::nth_element(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(k), a.end());
  return a[k];
}

double irls_beta(double beta, double phid, double target) {
  const double f = std::pow(target / phid, irls_beta_exponent);
  return beta * std::min(std::max(f, 1.0 / irls_beta_limit), irls_beta_limit);
}

double irls_misfit_slope(double beta1, double phid1, double beta2, double phid2) {
  const double s = std::log(phid2 / phid1) / std::log(beta2 / beta1);
  return (s > 0.01 && std::isfinite(s)) ? s : 0.0;
}

double irls_beta_with_slope(double beta, double phid, double target, double slope) {
  if (!(slope > 0.0)) return irls_beta(beta, phid, target);
  const double f = std::pow(target / phid, 1.0 / slope);
  const double lim = irls_beta_limit * irls_beta_limit;
  return beta * std::min(std::max(f, 1.0 / lim), lim);
}

double irls_beta_secant(double beta1, double phid1, double beta2, double phid2, double target) {
  return irls_beta_with_slope(beta2, phid2, target, irls_misfit_slope(beta1, phid1, beta2, phid2));
}

std::string sparse_controls_text(const SparseControls& c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "steps=%d eps_floor=%.6g cooling=%.6g", c.max_steps, c.eps_floor, c.cooling);
  return buf;
}

double eps_fraction(int k, const SparseControls& c) {
  return std::max(std::pow(c.cooling, -static_cast<double>(k)), c.eps_floor);
}

int sparse_step_cg_limit(long smooth_cg, int smooth_iterations) {
  const long mean = smooth_iterations > 0 ? (smooth_cg + smooth_iterations - 1) / smooth_iterations : 0;
  return static_cast<int>(std::min<long>(std::max<long>(mean, sparse_step_cg_min), cg_max_iterations));
}

double sparse_step_tolerance(int k, double prev_change) {
  if (k == 0 || !std::isfinite(prev_change)) return cg_tolerance;
  return std::min(std::max(prev_change, cg_tolerance), sparse_cg_tolerance_max);
}

bool sparse_converged(const SparseStep& s) {
  if (!s.at_floor || !s.in_band) return false;
  if (!s.moved) return true;
  return s.model_change < irls_model_tolerance && s.objective_change < irls_objective_tolerance;
}

namespace {

// The loop's observer when its caller gives none.
class SilentObserver : public InversionObserver {
 public:
  void iteration(const IterationRecord&) override {}
};

// Where a smooth stage ended (the hybrid's basis is added by its caller).
SmoothEnd smooth_end_at(const LinsolvState& st, double beta, int counter, long smooth_cg, const std::vector<double>& m,
                        const std::vector<double>& pred) {
  SmoothEnd e;
  e.st = st;
  e.beta = beta;
  e.counter = counter;
  e.smooth_cg = smooth_cg;
  e.m = m;
  e.pred = pred;
  return e;
}

// The record of a finished iteration (the loop's vectors, valid during the
// report).
IterationRecord iteration_record(InversionStage stage, int it, double beta, double phid, const Norms& norms,
                                 double phi, int niter, int ntrunc, const std::vector<double>& m,
                                 const std::vector<double>& pred, double eps = 0.0) {
  IterationRecord r;
  r.it = it;
  r.stage = stage;
  r.beta = beta;
  r.phid = phid;
  r.norms = norms;
  r.phi = phi;
  r.niter = niter;
  r.ntrunc = ntrunc;
  r.m = &m;
  r.pred = &pred;
  r.eps = eps;
  return r;
}

// The bounded hybrid solve from m (pred = G m on entry; on return m, pred
// belong to the solution).  mask: the held cells (0), kept and extended: a
// free cell that the solution carries past a bound is clipped and held, and
// the free cells are solved again from the clipped model.
HybridOutcome hybrid_bounded_solve(const InversionProblem& P, const Bounds& bounds, const std::vector<double>& mref,
                                   const std::vector<double>& dobs, const std::vector<double>& gdiag,
                                   const std::vector<double>& wdiag, HybridSettings hs, std::vector<int>& mask,
                                   std::vector<double>& m, std::vector<double>& pred, HybridBasis* keep,
                                   InversionObserver& report) {
  HybridOutcome o;
  const std::size_t n = m.size();
  std::vector<double> dm, m_new(n);
  std::vector<int> trunc(n);
  for (int outer = 0; outer < hybrid_max_outer; ++outer) {
    int nfree = 0;
    for (int v : mask) nfree += v;
    if (nfree == 0) fatal_exit("\nError: All cells reach the bounds!\n");
    const HybridResult r = hybrid_model_step(P, mask, m, mref, dobs, pred, gdiag, wdiag, hs, dm, keep);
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
    project_on_bounds(m_new, bounds, trunc, ntrunc);
    int newly = 0;
    for (int q = 0; q < ntrunc; ++q)
      if (mask[static_cast<std::size_t>(trunc[q])]) {
        mask[static_cast<std::size_t>(trunc[q])] = 0;
        ++newly;
      }
    m.swap(m_new);
    o.ntrunc = ntrunc;
    eval_objective(P, m, mref, dobs, pred, o.phid, o.norms);
    o.phi = o.phid + o.beta * model_objective(P, m, mref, o.norms);
    report.hybrid_solve(r, o.phid, newly, hs.target);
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

// The settings of a hybrid solve of the problem P (basis within the memory
// budget; beta searched around the starting beta).
HybridSettings hybrid_settings(const InversionProblem& P, double target, double beta_start, double beta_ref) {
  HybridSettings hs;
  hs.target = target;
  hs.beta_start = beta_start;
  hs.beta_lo = beta_ref * hybrid_beta_low;
  hs.beta_hi = beta_ref * hybrid_beta_high;
  hs.tol = hybrid_tolerance;
  hs.max_passes = cg_max_iterations;
  const double per_column = 4.0 * static_cast<double>(P.ops.ncell) + 8.0 * static_cast<double>(P.G.height());
  hs.max_basis = static_cast<int>(std::min<double>(hybrid_max_basis, std::max<double>(hybrid_min_basis,
                                                                                    hybrid_basis_bytes / per_column)));
  return hs;
}

// METHOD hybrid across the stages: the beta the search range is built on,
// the absolute residual of the first solve (warm-started solves stop there
// too), the held cells and the basis handed from solve to solve.
struct HybridContext {
  double beta_ref = 0.0;
  double abs_tol = 0.0;
  std::vector<int>* mask = nullptr;
  HybridBasis basis;  // the last solve's basis, for the next step
};

// The sparse stage, from the model m of the finished smooth stage; its steps
// are numbered from first_it on.  work: the step work of the run (none for
// METHOD hybrid, whose steps are hybrid solves).
double run_sparse_stage(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                        const std::vector<double>& mref, const std::vector<double>& dobs, double beta, double target,
                        const std::vector<double>& gdiag, std::vector<double>& m, std::vector<double>& pred,
                        LinsolvState& st, StepWork* work, InversionObserver& report, int first_it, long smooth_cg,
                        int smooth_iterations, HybridContext* hy = nullptr) {
  const bool target_mode = io.mode == 1;
  const SparseControls& ctl = io.sparse_controls;
  // The work of the stage in CG passes: each step at most the mean of a
  // smooth iteration (an inexact Gauss-Newton step: the weights change at
  // the next step anyway), the whole stage at most sparse_cg_budget times the
  // smooth stage.
  const int step_cg = sparse_step_cg_limit(smooth_cg, smooth_iterations);
  // A hybrid smooth stage takes a handful of passes (its Krylov basis then
  // serves every sparse step), so its budget is at least a short solve's
  // worth for each step the controls allow.
  const long smooth_budget = static_cast<long>(sparse_cg_budget * static_cast<double>(smooth_cg));
  const long stage_cg =
      hy ? std::max<long>(smooth_budget, static_cast<long>(ctl.max_steps) * sparse_step_cg_min) : smooth_budget;
  long used_cg = 0;

  // The length scales of the stage: from the core cell widths when line 10
  // left them to the program, else those of line 10 (sparse_mod).
  SparseScales scales;
  if (io.sparse_scales_from_mesh) scales = sparse_length_scales(P.L.mesh);
  double factor[4];
  sparse_term_factors(io.alphas, scales, factor);
  report.sparse_open(scales, step_cg, stage_cg);

  // The rows' layout made once for the stage; each step only fills values.
  TermValues tv;
  term_layout(P.L, tv);
  term_values(P.L, P.smooth_mod_dif, m, mref, tv);
  // The start of each threshold: a high percentile of what the term
  // measures, so the first step is still close to the smooth one.
  double eps0[4] = {0.0, 0.0, 0.0, 0.0};
  bool any = false;
  for (int t = 0; t < 4; ++t) {
    if (io.p[t] >= 2.0) continue;
    eps0[t] = abs_percentile(term_part(tv, t), eps_percentile);
    // A threshold whose floor squared would underflow measures nothing a
    // double can weigh: the term keeps its smooth form.
    if (!(eps0[t] * ctl.eps_floor > 1e-150) || !std::isfinite(eps0[t])) eps0[t] = 0.0;
    any = any || eps0[t] > 0.0;
  }
  if (!any) {
    report.stage_finished(StageEnd{InversionStage::sparse, StageEnd::Why::sparse_skipped});
    return beta;
  }
  // A term that measures nothing in the smooth model keeps its smooth form.
  double p[4];
  for (int t = 0; t < 4; ++t) p[t] = eps0[t] > 0.0 ? io.p[t] : 2.0;

  SparseWeights R;
  const double one[4] = {1.0, 1.0, 1.0, 1.0};
  std::vector<double> wdiag(m.size()), m_prev, pred_prev;
  double prev_phi = 0.0;
  StageEnd end{InversionStage::sparse, StageEnd::Why::sparse_converged};
  SparseStep s;
  // The slope of ln phid against ln beta that the last repeated step
  // measured (0 until a step is repeated).
  double misfit_slope = 0.0;
  for (int k = 0;; ++k) {
    const int it = first_it + k;
    const double f = eps_fraction(k, ctl);
    double eps[4];
    for (int t = 0; t < 4; ++t) eps[t] = f * eps0[t];
    if (k > 0) term_values(P.L, P.smooth_mod_dif, m, mref, tv);
    sparse_weights(tv, p, eps, eps0, R);
    // Each term scaled so that at the model the step starts from it keeps the
    // value the smooth operators give it.
    double gamma[4];
    {
      const Operators unit = reweighted_operators(P.ops, P.L.act, R, one);
      const Norms base = calc_model_norm(P.ops, P.smooth_mod_dif, m, mref);
      const Norms weighted = calc_model_norm(unit, P.smooth_mod_dif, m, mref);
      double b[4];
      for (int t = 0; t < 4; ++t) b[t] = term_norm(base, t);
      const double c = sparse_total_factor(b, factor);
      for (int t = 0; t < 4; ++t)
        gamma[t] = c * factor[t] *
                   (term_norm(weighted, t) > 0.0 && term_norm(base, t) > 0.0 ? term_norm(base, t) / term_norm(weighted, t)
                                                                             : 1.0);
    }
    const Operators ops = reweighted_operators(P.ops, P.L.act, R, gamma);
    double trace_w = 0.0;
    calc_WTW_diag(ops, wdiag, trace_w);
    const InversionProblem Pk{P.G, P.L, ops, P.obs, P.smooth_mod_dif, P.columns};

    report.heading(it, beta);
    double phid = 0.0, phi = 0.0;
    Norms norms{};
    int ntrunc = 0, niter = 0;
    m_prev = m;
    pred_prev = pred;
    const LinsolvState st_prev = st;
    double tried_beta = 0.0, tried_phid = 0.0;
    bool hybrid_row = false;
    HybridOutcome o;
    int step_passes = 0;
    for (int attempt = 0;; ++attempt) {
      eval_objective(Pk, m, mref, dobs, pred, phid, norms);
      if (k == 0 && attempt == 0) prev_phi = phid + beta * model_objective(Pk, m, mref, norms);
      if (hy) {
        // Each step is a fixed-weight linear problem: one hybrid solve from
        // the model reached, its beta found again.
        HybridSettings hs = hybrid_settings(Pk, target, beta, hy->beta_ref);
        hs.abs_tol = hy->abs_tol;
        o = hybrid_bounded_solve(Pk, bounds, mref, dobs, gdiag, wdiag, hs, *hy->mask, m, pred, &hy->basis, report);
        beta = o.beta;
        phid = o.phid;
        norms = o.norms;
        phi = o.phi;
        ntrunc = o.ntrunc;
        niter = o.passes;
        step_passes += niter;
        s.moved = true;
        hybrid_row = true;
        report.hybrid_missed(o);
        break;
      }
      StepFit fit{phid, norms};
      // The solve as close as the stage's progress needs (repeats of a step
      // ask what its first try asked).
      const StepControls controls{beta, sparse_step_tolerance(k, s.model_change), step_cg, true};
      s.moved = linsolv_try(Pk, StepData{bounds, mref, dobs, gdiag, wdiag}, st, *work, controls, m, pred, fit);
      report.solve(fit.cg, controls);
      phid = fit.phid;
      norms = fit.norms;
      phi = fit.phi;
      ntrunc = fit.ntrunc;
      niter = fit.niter;
      step_passes += niter;
      if (attempt > 0) {
        const double sl = irls_misfit_slope(tried_beta, tried_phid, beta, phid);
        if (sl > 0.0) misfit_slope = sl;
      }
      const bool band = !target_mode || std::fabs(phid - target) / target <= target_band;
      if (band || f > ctl.eps_floor || attempt >= irls_beta_retries || used_cg + step_passes + step_cg > stage_cg) break;
      const double next = attempt == 0 ? irls_beta_with_slope(beta, phid, target, misfit_slope)
                                       : irls_beta_secant(tried_beta, tried_phid, beta, phid, target);
      tried_beta = beta;
      tried_phid = phid;
      beta = next;
      m = m_prev;
      pred = pred_prev;
      st = st_prev;
      // The row of the step counts the passes of every try.
      report.repeat(beta, niter);
    }
    niter = step_passes;
    used_cg += niter;
    report.iteration(iteration_record(InversionStage::sparse, it, beta, phid, norms, phi, niter, ntrunc, m, pred,
                                      std::max(std::max(eps[0], eps[1]), std::max(eps[2], eps[3]))));
    if (hybrid_row) report.hybrid_row(o, target);

    double dm = 0.0, mm = 0.0;
    for (std::size_t a = 0; a < m.size(); ++a) {
      dm += (m[a] - m_prev[a]) * (m[a] - m_prev[a]);
      mm += m_prev[a] * m_prev[a];
    }
    s.at_floor = f <= ctl.eps_floor;
    s.in_band = !target_mode || std::fabs(phid - target) / target <= target_band;
    s.model_change = mm > 0.0 ? std::sqrt(dm / mm) : std::sqrt(dm);
    s.objective_change = phi > 0.0 ? std::fabs(phi - prev_phi) / phi : 0.0;
    prev_phi = phi;
    report.sparse_change(s);
    if (sparse_converged(s)) {
      end.why = StageEnd::Why::sparse_converged;
      break;
    }
    // A hybrid step reuses the basis of the last: its next step costs about
    // what this one did, not a CG solve's share.
    const long next_step = hy ? std::max(1, niter) : step_cg;
    const bool out_of_work = used_cg + next_step > stage_cg;
    if (k + 1 >= ctl.max_steps || out_of_work) {
      end.why = k + 1 >= ctl.max_steps ? StageEnd::Why::sparse_step_limit : StageEnd::Why::sparse_budget;
      end.step = &s;
      end.stage_cg = stage_cg;
      end.phid = phid;
      end.target = target;
      break;
    }
    if (target_mode && !hy && std::fabs(phid / target - 1.0) > irls_band) beta = irls_beta(beta, phid, target);
  }
  report.stage_finished(end);
  return beta;
}

}  // namespace

std::vector<ComponentMisfit> component_misfits(const ObsSet& obs, const std::vector<double>& pred,
                                               const std::vector<double>& dobs) {
  if (obs.component.empty()) return {};
  return component_misfits(components_present(obs), obs, pred, dobs);
}

std::vector<ComponentMisfit> component_misfits(const std::vector<Component>& present, const ObsSet& obs,
                                               const std::vector<double>& pred, const std::vector<double>& dobs) {
  std::vector<ComponentMisfit> list;
  if (obs.component.empty()) return list;
  for (Component c : present) list.push_back(ComponentMisfit{c, 0, 0.0});
  const std::size_t n = std::min({pred.size(), dobs.size(), obs.component.size()});
  for (std::size_t i = 0; i < n; ++i) {
    ComponentMisfit* cm = nullptr;
    for (ComponentMisfit& x : list)
      if (x.component == obs.component[i]) cm = &x;
    if (!cm) internal_stop("component_misfits: a component not in the list");
    const double r = pred[i] - dobs[i];
    cm->phid += r * r;
    ++cm->ndata;
  }
  return list;
}

void prepare_inversion(const InversionProblem& P, int mode, double par, const std::vector<double>& sens_diag,
                       const std::vector<double>& mref, const std::vector<double>& dobs, std::vector<double>& pred,
                       std::vector<double>& gdiag, std::vector<double>& wdiag, double& beta) {
  const int ndata = P.G.height();
  assign_or_stop(pred, static_cast<std::size_t>(ndata), 0.0, "recov");
  assign_or_stop(wdiag, static_cast<std::size_t>(P.L.act.ncell), 0.0, "recov");
  if (mode == 1) {
    double phid_ref = 0.0;
    eval_misfit(P, mref, dobs, pred, phid_ref);
    if (ndata * par > phid_ref)
      fatal_exit(
          "Target misfit is too large to be meaningful.\nPlease change chifact or data errors.\n"
          "Program is terminated.\n\n");
  }
  gdiag = sens_diag;
  double trace_g = 0.0, trace_w = 0.0;
  prepare_gdiag(P, gdiag, wdiag, trace_g, trace_w);
  if (beta <= 0.0) beta = trace_g / trace_w * 10000.0;
}

double run_inversion(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                     const std::vector<double>& mref, const std::vector<double>& dobs, double beta, double target,
                     const std::vector<double>& gdiag, const std::vector<double>& wdiag, std::vector<double>& m,
                     std::vector<double>& pred, int& counter) {
  const bool target_mode = io.mode == 1;
  const bool sparse = io.sparse && (io.p[0] < 2.0 || io.p[1] < 2.0 || io.p[2] < 2.0 || io.p[3] < 2.0);
  SilentObserver silent;
  InversionObserver& report = io.observer ? *io.observer : silent;
  counter = 0;

  double phid = 0.0;
  Norms norms{};
  eval_objective(P, m, mref, dobs, pred, phid, norms);
  double phi = phid + beta * model_objective(P, m, mref, norms);
  report.loop_start(phid, norms, target, pred);

  if (io.hybrid && target_mode) {
    // METHOD hybrid: one bounded solve finds beta and the model together.
    std::vector<int> mask(m.size(), 1);
    HybridContext hy;
    hy.beta_ref = beta;
    hy.mask = &mask;
    report.heading(1, beta);
    const HybridOutcome o = hybrid_bounded_solve(P, bounds, mref, dobs, gdiag, wdiag,
                                                 hybrid_settings(P, target, beta, beta), mask, m, pred, &hy.basis,
                                                 report);
    report.iteration(iteration_record(InversionStage::smooth, 1, o.beta, o.phid, o.norms, o.phi, o.passes, o.ntrunc,
                                      m, pred));
    report.hybrid_row(o, target);
    if (!o.reached) {
      LoopStop stop;
      stop.code = LoopStop::Code::hybrid_target;
      stop.hybrid = o;
      stop.target = target;
      throw stop;
    }
    report.stage_finished(StageEnd{InversionStage::smooth, StageEnd::Why::target_reached});
    beta = o.beta;
    hy.abs_tol = hybrid_tolerance * o.rhs_norm;
    LinsolvState st;
    if (io.smooth_end) {
      SmoothEnd& e = *io.smooth_end;
      e = smooth_end_at(st, beta, 0, o.passes, m, pred);
      e.hybrid = true;
      e.hybrid_beta_ref = hy.beta_ref;
      e.hybrid_abs_tol = hy.abs_tol;
      e.hybrid_mask = mask;
      e.hybrid_basis = hy.basis;
    }
    if (sparse)
      beta = run_sparse_stage(P, bounds, io, mref, dobs, beta, target, gdiag, m, pred, st, nullptr, report, 2,
                              o.passes, 1, &hy);
    return beta;
  }

  // The work of every step of the run, made once.
  StepWork work(P);
  LinsolvState st;
  long smooth_cg = 0;
  double prev_phid = 0.0, prev_phi = 0.0, prev_beta = 0.0;
  double best_phid = phid;
  int best_it = 0;
  bool finished = false;
  StageEnd end{InversionStage::smooth, StageEnd::Why::target_reached};
  for (;;) {
    const int it = counter + 1;
    report.heading(it, beta);

    StepFit fit{phid, norms};
    const StepControls controls{beta, cg_tolerance, cg_max_iterations};
    linsolv(P, StepData{bounds, mref, dobs, gdiag, wdiag}, st, work, controls, m, pred, fit);
    report.solve(fit.cg, controls);
    phid = fit.phid;
    norms = fit.norms;
    phi = fit.phi;
    report.iteration(iteration_record(InversionStage::smooth, it, beta, phid, norms, phi, fit.niter, fit.ntrunc, m,
                                      pred));
    smooth_cg += fit.niter;
    if (best_it == 0 || (target_mode ? std::fabs(phid - target) < std::fabs(best_phid - target) : phid < best_phid)) {
      best_phid = phid;
      best_it = it;
    }

    const bool last_allowed = it >= io.max_iterations;
    if (target_mode) {
      if (target_reached(phid, target)) {
        finished = true;
        break;
      }
      if (last_allowed) break;
      ++counter;
      const BetaUpdate u = next_beta(counter, beta, prev_beta, phid, prev_phid, target);
      beta = u.beta;
      prev_beta = u.prev_beta;
    } else {
      if (objective_plateaued(counter, phi, prev_phi)) {
        finished = true;
        end.why = StageEnd::Why::plateaued;
        break;
      }
      if (last_allowed) break;
      ++counter;
    }
    prev_phid = phid;
    prev_phi = phi;
  }
  if (!finished) {
    LoopStop stop;
    stop.best_phid = best_phid;
    stop.best_it = best_it;
    stop.target = target;
    stop.at_bound = st.ntrunc;
    stop.ncell = P.ops.ncell;
    throw stop;
  }
  report.stage_finished(end);
  if (io.smooth_end) *io.smooth_end = smooth_end_at(st, beta, counter, smooth_cg, m, pred);
  if (sparse)
    beta = run_sparse_stage(P, bounds, io, mref, dobs, beta, target, gdiag, m, pred, st, &work, report, counter + 2,
                            smooth_cg, counter + 1);
  return beta;
}

double run_sparse_from(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                       const std::vector<double>& mref, const std::vector<double>& dobs, double target,
                       const std::vector<double>& gdiag, const SmoothEnd& from, std::vector<double>& m,
                       std::vector<double>& pred) {
  m = from.m;
  pred = from.pred;
  LinsolvState st = from.st;
  SilentObserver silent;
  InversionObserver& report = io.observer ? *io.observer : silent;
  if (from.hybrid) {
    // The sparse steps of a hybrid run continue its basis, as in one run.
    std::vector<int> mask = from.hybrid_mask;
    HybridContext hy;
    hy.beta_ref = from.hybrid_beta_ref;
    hy.abs_tol = from.hybrid_abs_tol;
    hy.mask = &mask;
    hy.basis = from.hybrid_basis;
    return run_sparse_stage(P, bounds, io, mref, dobs, from.beta, target, gdiag, m, pred, st, nullptr, report, 2,
                            from.smooth_cg, 1, &hy);
  }
  StepWork work(P);
  return run_sparse_stage(P, bounds, io, mref, dobs, from.beta, target, gdiag, m, pred, st, &work, report,
                          from.counter + 2, from.smooth_cg, from.counter + 1);
}

}  // namespace vx
