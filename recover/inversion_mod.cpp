#include "inversion_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

#include "alloc_guard.h"
#include "cg_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "hybrid_mod.h"
#include "obs_mod.h"
#include "model_objective_mod.h"
#include "sparse_mod.h"
#include "step_solver_mod.h"

namespace vx {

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

std::string sparse_controls_text(const SparseControls& c, bool hybrid) {
  return "steps=" + std::to_string(c.max_steps) + " eps_floor=" + fmt_short(c.eps_floor) + " cooling=" +
         fmt_short(c.cooling) + " cg_budget=" + fmt_short(c.cg_budget) + " irls=" +
         (c.irls_density ? "density" : "weighted") + " cell_weights=" + (c.weights_on_terms ? "terms" : "model") +
         " beta_rule=" + (c.beta_band ? "band" : "power") + " scaling=" + (c.gradient_scaling ? "gradient" : "value") +
         (c.length_scale_factor != 1.0 ? " scales=" + fmt_short(c.length_scale_factor) : std::string()) +
         (hybrid ? std::string(" hybrid_steps=") + (c.hybrid_one ? "one" : "solve") : std::string());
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
SmoothEnd smooth_end_at(const BoundedStepState& st, double beta, int counter, long smooth_cg, const std::vector<double>& m,
                        const std::vector<double>& pred, const HybridContext* hy = nullptr) {
  SmoothEnd e;
  if (hy) {
    e.hybrid = true;
    e.hybrid_context = *hy;
  }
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
IterationRecord iteration_record(InversionStage stage, int it, const StepResult& r, int passes,
                                 const std::vector<double>& m, const std::vector<double>& pred, double eps = 0.0) {
  IterationRecord rec;
  rec.it = it;
  rec.stage = stage;
  rec.beta = r.beta;
  rec.phid = r.phid;
  rec.norms = r.norms;
  rec.phi = r.phi;
  rec.niter = passes;
  rec.ntrunc = r.ntrunc;
  rec.m = &m;
  rec.pred = &pred;
  rec.eps = eps;
  return rec;
}

void note(InversionObserver& report, SolverNote::Kind kind, const StepResult& r, double target = 0.0) {
  SolverNote n;
  n.kind = kind;
  n.result = &r;
  n.target = target;
  report.solver_note(n);
}

// What the stages of a run work on (owned by run_inversion or
// run_sparse_from).
struct Run {
  const InversionProblem& P;
  const Bounds& bounds;
  const InversionOutput& io;
  const std::vector<double>& mref;
  const std::vector<double>& dobs;
  double target;
  const std::vector<double>& gdiag;
  InversionObserver& report;
  std::vector<double>& m;
  std::vector<double>& pred;
  bool target_mode() const { return io.target_mode(); }
  bool in_band(double phid) const { return !target_mode() || std::fabs(phid - target) / target <= target_band; }
};

// The beta of the smooth stage from step to step, and its stop test.
class SmoothSchedule {
 public:
  virtual ~SmoothSchedule() = default;
  // True when the step r (after `counter` completed iterations) ends the stage.
  virtual bool finished(int counter, const StepResult& r) = 0;
  // The beta of the next step (counter: the completed iterations, this one included).
  virtual double next(int counter, double beta, const StepResult& r) = 0;
  // True when phid is a better result than best (for the message of a stage that does not end).
  virtual bool better(double phid, double best) const = 0;
  virtual StageEnd::Why why() const = 0;
  // True when the stage cannot reach its end: the misfit has stalled above a
  // target the bounds exclude (held: cells the step holds at a bound).
  virtual bool stalled(const StepResult& /*r*/, long long /*held*/) { return false; }
};

// The beta schedule gives up on a target the bounds exclude when
// schedule_stall_steps successive steps (beta at least halved each) each
// closed less than schedule_progress_floor of the misfit's distance to the
// target, each less than the step before, with cells held at a bound.  The
// falling progress tells the low-beta plateau (the misfit tends to the
// smallest one the bounds allow) from the high-beta start, where the
// progress grows from step to step.  Measured under bounds 0..1 over a
// negative block (bench/bounds_bench.py): the progress fell from 11 % a step
// to 1.3, 0.69 and 0.28 % at the 13th to 15th step, then stayed below 0.05 %
// for 17 more steps and about 3,800 CG passes; under positivity the data can
// meet it never fell below 15 %.
constexpr double schedule_progress_floor = 0.01;
constexpr int schedule_stall_steps = 2;

// Mode 1: beta lowered until the misfit reaches the target band (next_beta).
class BetaSchedule : public SmoothSchedule {
 public:
  explicit BetaSchedule(double target) : target_(target) {}
  bool finished(int, const StepResult& r) override { return target_reached(r.phid, target_); }
  double next(int counter, double beta, const StepResult& r) override {
    const BetaUpdate u = next_beta(counter, beta, prev_beta_, r.phid, prev_phid_, target_);
    prev_beta_ = u.prev_beta;
    prev_phid_ = r.phid;
    return u.beta;
  }
  bool better(double phid, double best) const override {
    return std::fabs(phid - target_) < std::fabs(best - target_);
  }
  StageEnd::Why why() const override { return StageEnd::Why::target_reached; }
  // The progress of the step: the fraction of the distance to the target
  // that it closed (from the misfit of the step before, the start's first).
  bool stalled(const StepResult& r, long long held) override {
    const double from = last_phid_;
    last_phid_ = r.phid;
    if (!(from > target_) || held == 0) {
      stalls_ = 0;
      last_progress_ = 1.0;
      return false;
    }
    const double progress = (from - r.phid) / (from - target_);
    stalls_ = progress < schedule_progress_floor && progress < last_progress_ ? stalls_ + 1 : 0;
    if (stalls_ > 0) progress_[stalls_ % 2] = progress;
    last_progress_ = progress;
    return stalls_ >= schedule_stall_steps;
  }
  void start(double phid) { last_phid_ = phid; }
  // The progress of the last two steps (earlier first).
  double progress(int q) const { return progress_[(stalls_ + 1 + q) % 2]; }

 private:
  double target_, prev_beta_ = 0.0, prev_phid_ = 0.0;
  double last_phid_ = 0.0, last_progress_ = 1.0, progress_[2] = {0.0, 0.0};
  int stalls_ = 0;
};

// Mode 2: a fixed beta until the objective stops changing.
class FixedBeta : public SmoothSchedule {
 public:
  bool finished(int counter, const StepResult& r) override { return objective_plateaued(counter, r.phi, prev_phi_); }
  double next(int, double beta, const StepResult& r) override {
    prev_phi_ = r.phi;
    return beta;
  }
  bool better(double phid, double best) const override { return phid < best; }
  StageEnd::Why why() const override { return StageEnd::Why::plateaued; }

 private:
  double prev_phi_ = 0.0;
};

// The smooth stage of a schedule from the model c.m (misfit phid, norms):
// steps until the schedule's stop test; the iteration limit is a LoopStop.
double smooth_stage(Run& c, StepSolver& solver, SmoothSchedule& schedule, double beta, double phid, Norms norms,
                    int& counter, long& smooth_cg) {
  double best_phid = phid;
  int best_it = 0;
  for (;;) {
    const int it = counter + 1;
    c.report.heading(it, beta);
    const StepResult r = solver.step(beta, c.m, c.pred, StepFit{phid, norms});
    note(c.report, SolverNote::Kind::solved, r);
    phid = r.phid;
    norms = r.norms;
    c.report.iteration(iteration_record(InversionStage::smooth, it, r, r.passes, c.m, c.pred));
    smooth_cg += r.passes;
    if (best_it == 0 || schedule.better(phid, best_phid)) {
      best_phid = phid;
      best_it = it;
    }
    if (schedule.finished(counter, r)) break;
    if (schedule.stalled(r, solver.held())) {
      LoopStop stop;
      stop.code = LoopStop::Code::bounds_stall;
      stop.best_phid = best_phid;
      stop.best_it = best_it;
      stop.target = c.target;
      stop.at_bound = solver.held();
      stop.ncell = c.P.objective.ncell();
      if (const BetaSchedule* b = dynamic_cast<const BetaSchedule*>(&schedule)) {
        stop.progress[0] = b->progress(0);
        stop.progress[1] = b->progress(1);
      }
      throw stop;
    }
    if (it >= c.io.settings.max_iterations) {
      LoopStop stop;
      stop.best_phid = best_phid;
      stop.best_it = best_it;
      stop.target = c.target;
      stop.at_bound = solver.held();
      stop.ncell = c.P.objective.ncell();
      throw stop;
    }
    ++counter;
    beta = schedule.next(counter, beta, r);
  }
  c.report.stage_finished(StageEnd{InversionStage::smooth, schedule.why()});
  return beta;
}

// METHOD hybrid: one bounded solve finds beta and the model together; a
// solve that cannot reach the target is a LoopStop.
double hybrid_stage(Run& c, StepSolver& solver, HybridContext& hy, double beta, long& passes) {
  c.report.heading(1, beta);
  const StepResult r = solver.step(beta, c.m, c.pred, StepFit{});
  c.report.iteration(iteration_record(InversionStage::smooth, 1, r, r.passes, c.m, c.pred));
  note(c.report, SolverNote::Kind::row, r, c.target);
  if (r.status != StepStatus::done) {
    LoopStop stop;
    stop.code = LoopStop::Code::hybrid_target;
    stop.hybrid = r.hybrid;
    stop.target = c.target;
    throw stop;
  }
  c.report.stage_finished(StageEnd{InversionStage::smooth, StageEnd::Why::target_reached});
  hy.abs_tol = hybrid_tolerance * r.hybrid.rhs_norm;
  passes = r.passes;
  return r.beta;
}

// The factor that makes a reweighted term's largest gradient, max |R f|
// over its rows, equal to that of its l2 form, max |f| (f what each row
// measures, R its IRLS weight); 1 for a term without weights or with nothing
// measured.
double gradient_scale(const ObjectiveTerm& t) {
  if (t.weights.empty() || t.weights.size() != t.measured.size()) return 1.0;
  double g2 = 0.0, gp = 0.0;
  for (std::size_t r = 0; r < t.measured.size(); ++r) {
    const double f = std::fabs(t.measured[r]);
    g2 = std::max(g2, f);
    gp = std::max(gp, f * t.weights[r]);
  }
  return g2 > 0.0 && gp > 0.0 && std::isfinite(g2 / gp) ? g2 / gp : 1.0;
}

// Makes the solver of the sparse stage's steps on its problem (the
// reweighted objective) and fixed data.
using SolverFactory = std::function<std::unique_ptr<StepSolver>(const InversionProblem&, const StepData&)>;

// The IRLS schedule of the sparse stage, from the model of the finished
// smooth stage; its steps are numbered from first_it on.  Each step
// reweights the terms at the model it starts from (eps cooled step by step),
// takes one step of the solver, repeats it with a corrected beta when the
// misfit at the floor of eps lands off the target, and tests convergence.
class IrlsSchedule {
 public:
  IrlsSchedule(Run& c, const SolverFactory& make_solver, bool hybrid, double beta, int first_it, long smooth_cg,
               int smooth_iterations)
      : c_(c), make_solver_(make_solver), hybrid_(hybrid), ctl_(c.io.settings.sparse_controls), beta_(beta), first_it_(first_it),
        smooth_cg_(smooth_cg), smooth_iterations_(smooth_iterations), objective_(c.P.objective),
        Pk_{c.P.G, c.P.L, objective_, c.P.obs, c.P.smooth_mod_dif, c.P.columns} {}
  // Runs the stage; returns the final beta.
  double run();

 private:
  bool open();
  void reweight(int k);
  StepResult step(int k, StepSolver& solver);
  bool finished(int k, const StepResult& r, bool finds_beta);
  // What the IRLS weights measure: the weighted model, or (irls=density)
  // the density, the model over the active cells' weights.
  void measure() {
    if (!ctl_.irls_density) {
      objective_.measure(c_.P.L, c_.P.smooth_mod_dif, c_.m, c_.mref);
      return;
    }
    for (std::size_t a = 0; a < c_.m.size(); ++a) {
      density_[a] = c_.m[a] / cell_weight_[a];
      density_ref_[a] = c_.mref[a] / cell_weight_[a];
    }
    objective_.measure(c_.P.L, c_.P.smooth_mod_dif, density_, density_ref_);
  }
  std::vector<double> cell_weight_, density_, density_ref_;

  Run& c_;
  const SolverFactory& make_solver_;
  bool hybrid_;  // hybrid steps: the budget of the stage allows a short solve a step
  const SparseControls& ctl_;
  double beta_;
  int first_it_;
  long smooth_cg_;
  int smooth_iterations_;
  // The stage's objective: the smooth terms, reweighted in place step by
  // step, and its problem.
  ModelObjective objective_;
  const InversionProblem Pk_;
  TermArray factor_{};
  int step_cg_ = 0;
  long stage_cg_ = 0, used_cg_ = 0;
  std::vector<double> wdiag_, m_prev_, pred_prev_;
  double prev_phi_ = 0.0, fraction_ = 1.0;
  // The slope of ln phid against ln beta that the last repeated step
  // measured (0 until a step is repeated).
  double misfit_slope_ = 0.0;
  SparseStep s_;
  StageEnd end_{InversionStage::sparse, StageEnd::Why::sparse_converged};
};

double IrlsSchedule::run() {
  if (!open()) {
    c_.report.stage_finished(StageEnd{InversionStage::sparse, StageEnd::Why::sparse_skipped});
    return beta_;
  }
  const std::unique_ptr<StepSolver> solver = make_solver_(Pk_, StepData{c_.bounds, c_.mref, c_.dobs, c_.gdiag, wdiag_});
  for (int k = 0;; ++k) {
    reweight(k);
    c_.report.heading(first_it_ + k, beta_);
    const StepResult r = step(k, *solver);
    if (finished(k, r, solver->finds_beta())) break;
  }
  static const std::vector<double> no_weights;
  end_.marks = weighting_marks(c_.P.L.mesh, c_.P.L.above,
                               density_of_weighted(c_.P.L, c_.m, c_.io.cell_weight ? *c_.io.cell_weight : no_weights));
  c_.report.stage_finished(end_);
  return beta_;
}

// The stage's work, scales and thresholds; false when no term has anything
// to measure.
bool IrlsSchedule::open() {
  // The work of the stage in CG passes: each step at most the mean of a
  // smooth iteration (an inexact Gauss-Newton step: the weights change at
  // the next step anyway), the whole stage at most cg_budget (a control of
  // the SPARSE line) times the smooth stage.  A hybrid smooth stage takes a handful of passes (its
  // Krylov basis then serves every sparse step), so its budget is at least a
  // short solve's worth for each step the controls allow.
  // Under hybrid_steps=one a step is hybrid_irls_passes passes, and the
  // budget at least that for each step.
  step_cg_ = hybrid_ && ctl_.hybrid_one ? hybrid_irls_passes : sparse_step_cg_limit(smooth_cg_, smooth_iterations_);
  const long smooth_budget = static_cast<long>(ctl_.cg_budget * static_cast<double>(smooth_cg_));
  stage_cg_ = hybrid_ ? std::max<long>(smooth_budget, static_cast<long>(ctl_.max_steps) *
                                                          (ctl_.hybrid_one ? hybrid_irls_passes : sparse_step_cg_min))
                      : smooth_budget;
  // The length scales of the stage: from the core cell widths when line 10
  // left them to the program, else those of line 10 (sparse_mod).
  StageBegin begin;
  begin.stage = InversionStage::sparse;
  if (c_.io.sparse_scales_from_mesh()) begin.scales = sparse_length_scales(c_.P.L.mesh);
  sparse_term_factors(c_.io.settings.alphas.a, begin.scales, factor_);
  const double lf = ctl_.length_scale_factor;
  if (lf != 1.0) {
    for (Term t : {term_e, term_n, term_z}) factor_[t] *= lf * lf;
    begin.scales.Le *= lf;
    begin.scales.Ln *= lf;
    begin.scales.Lz *= lf;
    begin.scales.cells *= lf;
  }
  begin.step_cg = step_cg_;
  begin.stage_cg = stage_cg_;
  c_.report.stage_begin(begin);

  if (ctl_.irls_density || ctl_.weights_on_terms) {
    // The cell weight of every mesh cell (the matrix file's, in matrix
    // column order: the cells below the ground in cell order; 1 elsewhere).
    const Mesh& mesh = c_.P.L.mesh;
    std::vector<double> full(mesh.ncells(), 1.0);
    if (c_.io.cell_weight) {
      const std::vector<double>& cw = *c_.io.cell_weight;
      std::size_t r = 0;
      for (int j = 0; j < mesh.ny; ++j)
        for (int i = 0; i < mesh.nx; ++i) {
          const int air = c_.P.L.above.empty() ? 0 : c_.P.L.above[column_index(mesh, i, j)];
          for (int k = std::max(air, 0); k < mesh.nz && r < cw.size(); ++k) full[mesh.cell(i, j, k)] = cw[r++];
        }
    }
    if (ctl_.weights_on_terms) objective_.cell_weights_on_terms(mesh, c_.P.L.act, full);
    if (ctl_.irls_density) {
      cell_weight_.assign(c_.m.size(), 1.0);
      compress_full_model(c_.P.L, full, cell_weight_);
      density_.resize(c_.m.size());
      density_ref_.resize(c_.m.size());
    }
  }
  measure();
  // The start of each threshold: a high percentile of what the term
  // measures, so the first step is still close to the smooth one.
  TermArray eps0{};
  bool any = false;
  for (int t = 0; t < user_term_count; ++t) {
    if (c_.io.settings.p[t] >= 2.0) continue;
    eps0[t] = abs_percentile(objective_.term(t).measured, eps_percentile);
    // A threshold whose floor squared would underflow measures nothing a
    // double can weigh: the term keeps its smooth form.
    if (!(eps0[t] * ctl_.eps_floor > 1e-150) || !std::isfinite(eps0[t])) eps0[t] = 0.0;
    any = any || eps0[t] > 0.0;
  }
  if (!any) return false;
  // A term that measures nothing in the smooth model keeps its smooth form.
  for (int t = 0; t < term_count; ++t) objective_.set_norm(t, t < user_term_count && eps0[t] > 0.0 ? c_.io.settings.p[t] : 2.0, eps0[t]);
  wdiag_.resize(c_.m.size());
  return true;
}

// The weights at the model step k starts from, each term scaled so that
// there it keeps the value the smooth terms give it.
void IrlsSchedule::reweight(int k) {
  const bool smd = c_.P.smooth_mod_dif;
  fraction_ = eps_fraction(k, ctl_);
  if (k > 0) measure();
  objective_.irls_weights(fraction_);
  const Norms base = objective_.base_norms(smd, c_.m, c_.mref);
  const Norms weighted = objective_.weighted_norms(smd, c_.m, c_.mref);
  TermArray b, gamma;
  for (int t = 0; t < term_count; ++t) b[t] = term_norm(base, t);
  if (!ctl_.weights_on_terms && !ctl_.gradient_scaling) {
    const double f = sparse_total_factor(b, factor_);
    for (int t = 0; t < term_count; ++t)
      gamma[t] = f * factor_[t] *
                 (term_norm(weighted, t) > 0.0 && term_norm(base, t) > 0.0 ? term_norm(base, t) / term_norm(weighted, t)
                                                                           : 1.0);
  } else {
    // Each term's own scale s_t (the value it keeps, or its largest gradient
    // that of its l2 form), then one factor that keeps the total at the
    // smooth objective's (the operators of the run, whose rows act on the
    // weighted model) so that beta keeps its meaning.
    TermArray scale;
    for (int t = 0; t < term_count; ++t) {
      const double wt = term_norm(weighted, t), bt = term_norm(base, t);
      scale[t] = wt > 0.0 && bt > 0.0 ? bt / wt : 1.0;
      if (ctl_.gradient_scaling) scale[t] = gradient_scale(objective_.term(t));
    }
    const Norms smooth = ctl_.weights_on_terms ? c_.P.objective.norms(smd, c_.m, c_.mref) : base;
    double num = 0.0, den = 0.0;
    for (int t = 0; t < term_count; ++t) {
      num += term_norm(smooth, t);
      den += factor_[t] * scale[t] * term_norm(weighted, t);
    }
    const double f = num > 0.0 && den > 0.0 ? num / den : 1.0;
    for (int t = 0; t < term_count; ++t) gamma[t] = f * factor_[t] * scale[t];
  }
  objective_.reweight(gamma);
  double trace_w = 0.0;
  objective_.diagonal(wdiag_, trace_w);
}

// One step, tried again from the same model (up to irls_beta_retries times)
// with a corrected beta while eps is at its floor and the misfit lands off
// the target band; the passes of every try counted in the step's row.
StepResult IrlsSchedule::step(int k, StepSolver& solver) {
  Run& c = c_;
  m_prev_ = c.m;
  pred_prev_ = c.pred;
  solver.keep_held();
  if (CgStepSolver* cg = dynamic_cast<CgStepSolver*>(&solver)) {
    // The solve as close as the stage's progress needs (repeats of a step
    // ask what its first try asked), within the step's budget.
    cg->settings = CgStepSettings{sparse_step_tolerance(k, s_.model_change), step_cg_, true, true};
  }
  if (HybridStepSolver* hy = dynamic_cast<HybridStepSolver*>(&solver)) {
    // One IRLS step in the growing subspace, or a solve to the tolerance;
    // either cut at what is left of the stage's budget.
    hy->irls_passes = ctl_.hybrid_one ? hybrid_irls_passes : 0;
    hy->pass_limit = std::max<long>(stage_cg_ - used_cg_, 1);
  }
  double tried_beta = 0.0, tried_phid = 0.0;
  int step_passes = 0;
  StepResult r;
  for (int attempt = 0;; ++attempt) {
    double phid = 0.0;
    Norms norms{};
    eval_objective(Pk_, c.m, c.mref, c.dobs, c.pred, phid, norms);
    if (k == 0 && attempt == 0) prev_phi_ = phid + beta_ * model_objective(Pk_, c.m, c.mref, norms);
    r = solver.step(beta_, c.m, c.pred, StepFit{phid, norms});
    note(c.report, SolverNote::Kind::solved, r);
    beta_ = r.beta;
    step_passes += r.passes;
    s_.moved = r.status != StepStatus::no_descent;
    if (solver.finds_beta()) break;  // the step found its beta: nothing to correct
    if (attempt > 0) {
      const double sl = irls_misfit_slope(tried_beta, tried_phid, beta_, r.phid);
      if (sl > 0.0) misfit_slope_ = sl;
    }
    if (c.in_band(r.phid) || fraction_ > ctl_.eps_floor || attempt >= irls_beta_retries ||
        used_cg_ + step_passes + step_cg_ > stage_cg_)
      break;
    const double next = attempt == 0 ? irls_beta_with_slope(beta_, r.phid, c.target, misfit_slope_)
                                     : irls_beta_secant(tried_beta, tried_phid, beta_, r.phid, c.target);
    tried_beta = beta_;
    tried_phid = r.phid;
    beta_ = next;
    c.m = m_prev_;
    c.pred = pred_prev_;
    solver.restore_held();
    SolverNote n;
    n.kind = SolverNote::Kind::repeat;
    n.beta = beta_;
    n.passes = r.passes;
    c.report.solver_note(n);
  }
  r.passes = step_passes;
  used_cg_ += step_passes;
  c.report.iteration(
      iteration_record(InversionStage::sparse, first_it_ + k, r, step_passes, c.m, c.pred, objective_.largest_eps()));
  note(c.report, SolverNote::Kind::row, r, c.target);
  return r;
}

// The changes of step k and the tests: converged, or a safety net (the step
// limit, the CG budget) that ends the stage unconverged; else the beta of
// the next step.
bool IrlsSchedule::finished(int k, const StepResult& r, bool finds_beta) {
  const std::vector<double>& m = c_.m;
  double dm = 0.0, mm = 0.0;
  for (std::size_t a = 0; a < m.size(); ++a) {
    dm += (m[a] - m_prev_[a]) * (m[a] - m_prev_[a]);
    mm += m_prev_[a] * m_prev_[a];
  }
  s_.at_floor = fraction_ <= ctl_.eps_floor;
  s_.in_band = c_.in_band(r.phid);
  s_.model_change = mm > 0.0 ? std::sqrt(dm / mm) : std::sqrt(dm);
  s_.objective_change = r.phi > 0.0 ? std::fabs(r.phi - prev_phi_) / r.phi : 0.0;
  prev_phi_ = r.phi;
  c_.report.sparse_change(s_);
  if (sparse_converged(s_)) {
    end_.why = StageEnd::Why::sparse_converged;
    return true;
  }
  // A hybrid step reuses the basis of the last: its next step costs about
  // what this one did, not a CG solve's share.
  const long next_step = finds_beta && !ctl_.hybrid_one ? std::max(1, r.passes) : step_cg_;
  const bool out_of_work = used_cg_ + next_step > stage_cg_;
  if (k + 1 >= ctl_.max_steps || out_of_work) {
    end_.why = k + 1 >= ctl_.max_steps ? StageEnd::Why::sparse_step_limit : StageEnd::Why::sparse_budget;
    end_.step = &s_;
    end_.stage_cg = stage_cg_;
    end_.used_cg = used_cg_;
    end_.phid = r.phid;
    end_.target = c_.target;
    return true;
  }
  if (c_.target_mode() && !finds_beta) {
    if (ctl_.beta_band) {
      if (std::fabs(r.phid / c_.target - 1.0) > irls_beta_band)
        beta_ *= std::min(std::max(c_.target / r.phid, 1.0 / irls_beta_band_step), irls_beta_band_step);
    } else if (std::fabs(r.phid / c_.target - 1.0) > irls_band) {
      beta_ = irls_beta(beta_, r.phid, c_.target);
    }
  }
  return false;
}

// The sparse stage with the solver of the run (io.hybrid(): hybrid
// steps continuing hy; else CG steps through the run's work and held cells).
double sparse_stage(Run& c, double beta, BoundedStepState& st, StepWork* work, HybridContext* hy, int first_it,
                    long smooth_cg, int smooth_iterations) {
  const SolverFactory make = [&](const InversionProblem& Pk, const StepData& d) -> std::unique_ptr<StepSolver> {
    if (hy) return std::make_unique<HybridStepSolver>(Pk, d, *hy, c.target, c.report);
    return std::make_unique<CgStepSolver>(Pk, d, st, *work);
  };
  return IrlsSchedule(c, make, hy != nullptr, beta, first_it, smooth_cg, smooth_iterations).run();
}

bool has_sparse_stage(const InversionOutput& io) {
  const InversionSettingsValues& s = io.settings;
  return s.sparse && (s.p[0] < 2.0 || s.p[1] < 2.0 || s.p[2] < 2.0 || s.p[3] < 2.0);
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

void prepare_inversion(const InversionProblem& P, int mode, double chifact, const std::vector<double>& sens_diag,
                       const std::vector<double>& mref, const std::vector<double>& dobs, std::vector<double>& pred,
                       std::vector<double>& gdiag, std::vector<double>& wdiag, double& beta) {
  const int ndata = P.G.height();
  assign_or_stop(pred, static_cast<std::size_t>(ndata), 0.0, "recov");
  assign_or_stop(wdiag, static_cast<std::size_t>(P.L.act.ncell), 0.0, "recov");
  if (mode == 1) {
    double phid_ref = 0.0;
    eval_misfit(P, mref, dobs, pred, phid_ref);
    if (ndata * chifact > phid_ref)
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
  SilentObserver silent;
  Run c{P, bounds, io, mref, dobs, target, gdiag, io.observer ? *io.observer : silent, m, pred};
  counter = 0;
  double phid = 0.0;
  Norms norms{};
  eval_objective(P, m, mref, dobs, pred, phid, norms);
  c.report.loop_start(phid, norms, target, pred);
  const StepData data{bounds, mref, dobs, gdiag, wdiag};
  BoundedStepState st;
  long smooth_cg = 0;
  if (io.hybrid()) {
    HybridContext hy;
    hy.beta_ref = beta;
    HybridStepSolver solver(P, data, hy, target, c.report);
    beta = hybrid_stage(c, solver, hy, beta, smooth_cg);
    if (io.smooth_end) *io.smooth_end = smooth_end_at(st, beta, 0, smooth_cg, m, pred, &hy);
    return has_sparse_stage(io) ? sparse_stage(c, beta, st, nullptr, &hy, 2, smooth_cg, 1) : beta;
  }
  // The work of every step of the run, made once.
  StepWork work(P);
  CgStepSolver solver(P, data, st, work);
  solver.settings = CgStepSettings{cg_tolerance, cg_max_iterations, false, false};
  BetaSchedule schedule(target);
  schedule.start(phid);
  FixedBeta fixed;
  beta = smooth_stage(c, solver, c.target_mode() ? static_cast<SmoothSchedule&>(schedule) : fixed, beta, phid, norms,
                      counter, smooth_cg);
  if (io.smooth_end) *io.smooth_end = smooth_end_at(st, beta, counter, smooth_cg, m, pred);
  return has_sparse_stage(io) ? sparse_stage(c, beta, st, &work, nullptr, counter + 2, smooth_cg, counter + 1) : beta;
}

double run_sparse_from(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                       const std::vector<double>& mref, const std::vector<double>& dobs, double target,
                       const std::vector<double>& gdiag, const SmoothEnd& from, std::vector<double>& m,
                       std::vector<double>& pred) {
  m = from.m;
  pred = from.pred;
  BoundedStepState st = from.st;
  SilentObserver silent;
  Run c{P, bounds, io, mref, dobs, target, gdiag, io.observer ? *io.observer : silent, m, pred};
  if (from.hybrid) {
    // The sparse steps of a hybrid run continue its basis, as in one run.
    HybridContext hy = from.hybrid_context;
    return sparse_stage(c, from.beta, st, nullptr, &hy, 2, from.smooth_cg, 1);
  }
  StepWork work(P);
  return sparse_stage(c, from.beta, st, &work, nullptr, from.counter + 2, from.smooth_cg, from.counter + 1);
}

}  // namespace vx
