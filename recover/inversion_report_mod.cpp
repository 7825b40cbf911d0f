/*
 * Turns the events of an inversion run into text: the starting misfit, each iteration's heading
 * and misfit, notes from CG and bounded hybrid solves, the start and end of the sparse stage,
 * ensemble members, model resolution and stop messages. InversionReport keeps the output settings,
 * the observations, the observed data and an optional observer, and fixes at construction which
 * data components are present. Each event method writes its lines through to_screen, to_log,
 * to_both or warn_both, then forwards the same record to the observer when there is one. Lines
 * passed to table_text start with "!" and reach only the observer. report_step_stop is a free
 * function that prints the CG report and then calls fatal_exit.
 */
#include "inversion_report_mod.h"

#include "ensemble_mod.h"

#include "cg_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "hybrid_mod.h"
#include "obs_mod.h"
#include "recov_files_mod.h"
#include "sparse_mod.h"

namespace vx {

namespace {

// Scales the fraction to a percentage with two decimals and trims the padding, so 0.0123 gives
// "1.23 %".
std::string percent(double fraction) { return trim(fmt_f(100.0 * fraction, 8, 2)) + " %"; }

// The log lines of the misfit of each component (none for gz alone).
std::string misfit_log(const std::vector<ComponentMisfit>& list) {
  // Each label is right-justified to 21 characters, as on the other log lines, so the values line
  // up in one column; an empty list gives an empty string.
  std::string t;
  for (const ComponentMisfit& c : list)
    t += rjust(std::string("misfit ") + component_name(c.component) + ": ", 21) + fmt_es(c.phid, 13, 6) + "  (" +
         std::to_string(c.ndata) + " data)\n";
  return t;
}

// Why a bounded hybrid solve did not reach the target (empty when it did).
std::string hybrid_why(const HybridOutcome& o) {
  // Each miss kind reads different fields of the outcome; Miss::none breaks out to the empty
  // string, so callers can append the result unconditionally.
  switch (o.miss) {
    case HybridOutcome::Miss::unreachable:
      return "the smallest misfit the free cells can give (" + trim(fmt_es(o.phid_lo, 12, 4)) +
             " at the smallest beta searched) is above the target: the cells held at the bounds or the data "
             "errors leave no model that fits the data that closely (raise chifact or the data errors, or widen "
             "the bounds)";
    case HybridOutcome::Miss::unconverged:
      return "the solve stopped after " + std::to_string(o.miss_passes) + " passes with the relative residual " +
             trim(fmt_es(o.resid, 10, 3)) + " (limit " + std::to_string(o.max_passes) + ")";
    case HybridOutcome::Miss::clipping:
      return "cells still left the bounds after " + std::to_string(o.solves) +
             " solves; the clipped model's misfit is " + trim(fmt_es(o.phid, 12, 4));
    case HybridOutcome::Miss::bounds:
      return "the bounds exclude it: solved again from the clipped model, the free cells gave a clipped model "
             "whose misfit rose from " + trim(fmt_es(o.rising_from, 12, 4)) + " to " +
             trim(fmt_es(o.rising_to, 12, 4)) + " after " + std::to_string(o.solves) +
             " solves (to fit the data the solve needs values beyond the bounds: widen the bounds, or raise "
             "chifact or the data errors)";
    case HybridOutcome::Miss::none:
      break;
  }
  return "";
}

// Which model a hybrid step that missed its target left.
std::string hybrid_kept(const HybridOutcome& o) {
  // kept_solve < 0 adds no line, 0 means no solve beat the starting misfit, and a positive value
  // is the number of the solve whose clipped model is kept, printed against the total solves.
  if (o.kept_solve < 0) return "";
  if (o.kept_solve == 0)
    return "No solve fitted the data better than the starting model (misfit " + trim(fmt_es(o.start_phid, 13, 6)) +
           "): the starting model is kept.\n";
  return "The best model found is kept: the clipped model of solve " + std::to_string(o.kept_solve) + " of " +
         std::to_string(o.solves) + " (starting misfit " + trim(fmt_es(o.start_phid, 13, 6)) + ").\n";
}

}  // namespace

// present_ is computed once here; every later call to misfits splits the predicted data by these
// components.
InversionReport::InversionReport(const InversionOutput& io, const ObsSet& obs, const std::vector<double>& dobs,
                                 InversionObserver* results)
    : io_(io), obs_(obs), dobs_(dobs), results_(results), present_(components_present(obs)) {}

// Only forwards the problem and cell weights; nothing is printed.
void InversionReport::setup(const InversionProblem& P, const std::vector<double>& cell_weight) {
  if (results_) results_->setup(P, cell_weight);
}

void InversionReport::ensemble_member(const MemberResult& m) {
  // The statistics part of the line is added only for finished members, and the target only in
  // target mode.
  std::string line = "Ensemble member " + m.member.name() + (m.own_stage ? " (the run's own sparse stage)" : "") + ": " +
                     member_end_text(m);
  if (m.finished)
    line += ", " + std::to_string(m.steps) + " steps, " + std::to_string(m.cg) + " CG passes, misfit " +
            fmt_short(m.phid) + (io_.target_mode() ? " (target " + fmt_short(m.target) + ")" : std::string());
  to_both(line + ".\n");
  // Every reason other than sparse_step_limit is printed as "CG budget".
  if (m.finished && !m.converged)
    warn_both("\nWARNING: the ensemble member " + m.member.name() + " has not converged (" +
              (m.why == StageEnd::Why::sparse_step_limit ? "step limit" : "CG budget") + "); its model enters the statistics as it stands.\n");
  // m.stop holds the reason text for a member that did not finish.
  if (!m.finished)
    warn_both("\nWARNING: the ensemble member " + m.member.name() + " stopped (" + m.stop +
              "); it is left out of the statistics.\n");
  // The observer gets the member only after its lines and warnings are written.
  if (results_) results_->ensemble_member(m);
}

void InversionReport::ensemble(const EnsembleResult& e) {
  // A finished member that was not counted missed the misfit band; member_misfit_band is a
  // fraction, so it is multiplied by 100 for the message.
  for (const MemberResult& m : e.members)
    if (m.finished && !m.counted)
      warn_both("\nWARNING: the ensemble member " + m.member.name() + " ends with the data misfit " + fmt_short(m.phid) +
                ", off the target " + fmt_short(m.target) + " by more than " +
                fmt_short(100.0 * member_misfit_band) + " %; it is left out of the statistics.\n");
  // Sums the decided count of every body for the summary line; one body gets the singular "body".
  int decided = 0;
  for (const EnsembleBody& b : e.bodies) decided += b.decided;
  to_both("Ensemble: " + std::to_string(e.finished) + " of " + std::to_string(e.members.size()) +
          " members in the statistics; " + std::to_string(e.bodies.size()) +
          (e.bodies.size() == 1 ? " body, " : " bodies, ") + std::to_string(decided) + " decided.\n");
  if (results_) results_->ensemble(e);
}

void InversionReport::finish(const std::vector<double>& m, const std::vector<double>& pred) {
  if (results_) results_->finish(m, pred);
}

void InversionReport::table_text(const std::string& text) {
  if (results_) results_->table_text(text);
}

std::vector<ComponentMisfit> InversionReport::misfits(const std::vector<double>& pred) const {
  return component_misfits(present_, obs_, pred, dobs_);
}

// The starting model: the observer's start, the table's heading, the log
// lines of the starting misfit and the warning of a misfit far above what
// is expected (units).
void InversionReport::loop_start(double phid, const Norms& norms, double target, const std::vector<double>& pred) {
  // mode 1 is target mode; it chooses both the expected misfit and the wording of the warning
  // below.
  const bool target_mode = io_.settings.mode == 1;
  to_screen("\n");
  // The observer receives the start before the table heading text, so the heading follows the
  // start record.
  if (results_) results_->start(phid, norms);
  table_text(out_header(io_.settings.mode, io_.settings.chifact, norms, phid, target, io_.settings.alphas.a));
  to_log("\n" + rjust(" initial misfit: ", 21) + fmt_es(phid, 13, 6) + "\n");
  to_log(misfit_log(misfits(pred)));
  if (target_mode) to_log(rjust(" target data misfit: ", 21) + fmt_es(target, 13, 6) + "\n");
  flush_all();
  // The expected misfit is the target in target mode, otherwise the number of data: with 1000 data
  // and phid 50000 the warning, when triggered, reports 50 times the number of data. The expected
  // > 0 check keeps the ratio from dividing by zero.
  const double expected = target_mode ? target : static_cast<double>(dobs_.size());
  if (expected > 0.0 && phid > misfit_warning_ratio * expected)
    warn_both("\nWARNING: the initial misfit is " + trim(fmt_es(phid / expected, 12, 2)) + " times " +
              (target_mode ? "the target misfit." : "the number of data.") +
              "\n         Check the units: data and standard deviations in mGal, models in g/cm3.\n");
  to_screen(" Start inversion ...\n");
}

void InversionReport::heading(int it, double beta) {
  // Iteration number in a 4-wide field; beta goes only to the log.
  to_both("\n          Iteration:" + fmt_i(it, 4) + "\n");
  to_log(rjust("     beta: ", 21) + fmt_es(beta, 13, 6) + "\n");
  flush_all();
}

// A step solver's lines: the CG solve's outcome (a log line and a warning
// when it did not converge), a hybrid step's miss, its line after the row and
// the line of each of its solves, a step tried again.
void InversionReport::solver_note(const SolverNote& n) {
  // A step counts as hybrid only when there is a result and its hybrid part made at least one
  // solve; otherwise the CG report is written.
  const bool hybrid = n.result && n.result->hybrid.solves > 0;
  switch (n.kind) {
    case SolverNote::Kind::solved:
      if (hybrid) hybrid_missed(n.result->hybrid);
      else write_cg_report(cg_report(n.result->cg, n.result->controls));
      break;
    case SolverNote::Kind::row:
      // Row notes print only for hybrid steps; a CG step adds nothing after its row.
      if (hybrid) hybrid_row(n.result->hybrid, n.target);
      break;
    case SolverNote::Kind::pass:
      // Pass notes dereference n.pass and always go to the hybrid solve line.
      hybrid_solve(*n.pass, n.phid, n.newly, n.released, n.target);
      break;
    case SolverNote::Kind::repeat:
      repeat(n.beta, n.passes);
      break;
  }
}

// Logs the beta of a repeated step with the CG passes spent before it.
void InversionReport::repeat(double beta, int niter) {
  to_log(rjust("     beta: ", 21) + fmt_es(beta, 13, 6) + "  (step repeated for the target misfit; " +
         std::to_string(niter) + " CG passes before)\n");
}

// The recycled-columns, restarts, bound-stop, clipped and released parts appear only when their
// count or flag is nonzero.
void InversionReport::hybrid_solve(const HybridResult& r, double phid, int newly, int released, double target) {
  to_log(rjust("     hybrid solve: ", 21) + "beta " + fmt_es(r.beta, 13, 6) + ", " + std::to_string(r.passes) +
         " passes, basis " + std::to_string(r.basis) +
         (r.recycled ? " (" + std::to_string(r.recycled) + " columns kept from the last solve)" : "") +
         (r.restarts ? " (" + std::to_string(r.restarts) + " restarts)" : "") + ", residual " +
         trim(fmt_es(r.resid, 10, 3)) + ", misfit " + trim(fmt_es(phid, 13, 6)) +
         (r.bound_stop ? ", stopped on cells leaving the bounds" : "") +
         (newly ? ", " + std::to_string(newly) + " cells clipped and held" : "") +
         (released ? ", " + std::to_string(released) + " held cells let go" : "") + "\n");
  // Where the time went: the G and G^T products, the W^T W products, and
  // the rest (basis, projected problems).
  if (r.passes > 0)
    to_log(rjust("hybrid wall time: ", 21) + trim(fmt_f(r.seconds, 10, 3)) + " s, " +
           trim(fmt_f(1000.0 * r.seconds / r.passes, 10, 1)) + " ms per pass; G and G^T products " +
           trim(fmt_f(r.product_seconds, 10, 3)) + " s, W^T W products " + trim(fmt_f(r.wtw_seconds, 10, 3)) +
           " s\n");
  // The timing line needs at least one pass because the per-pass time divides by r.passes.
  flush_all();
  // Below the target as the schedule's first step can be: accepted as it
  // accepts it.
  if (r.reachable || r.phid_lo >= target) return;
  // Reached only when the solve is not reachable and even its smallest misfit phid_lo is below the
  // target; the message reports phid_hi, the misfit at the largest beta.
  to_log("     hybrid: even the largest beta searched leaves the misfit (" + trim(fmt_es(r.phid_hi, 12, 4)) +
         ") below the target: the starting model fits the data better than the target asks\n");
}

// Logs nothing when the target was reached.
void InversionReport::hybrid_missed(const HybridOutcome& o) {
  if (o.miss != HybridOutcome::Miss::none)
    to_log("     hybrid: the target misfit is not reached: " + hybrid_why(o) + "\n");
}

// The comment line that follows a hybrid row of "vxrecov.out".
void InversionReport::hybrid_row(const HybridOutcome& o, double target) {
  // A capped solve gives both a table comment and a warning, naming the solves made and the cells
  // still moving.
  if (o.capped) {
    const std::string why = "the bounded solve stopped at its cap of " + std::to_string(o.solves) + " solves with " +
                            std::to_string(o.moving) + " cells still leaving the bounds";
    table_text("! hybrid step not converged: " + why + "\n");
    warn_both("\nWARNING: the hybrid step has not converged: " + why +
              "; the misfit is on the target, but the cells held at the bounds have not settled.\n");
  }
  // The ratio is printed to four decimals: phid 1010 against target 1000 gives "1.0100".
  table_text("!   hybrid: beta " + trim(fmt_es(o.beta, 13, 6)) + " by the discrepancy principle (misfit/target " +
             trim(fmt_f(o.phid / target, 8, 4)) + "), " + std::to_string(o.passes) + " passes in " +
             std::to_string(o.solves) + (o.solves == 1 ? " solve" : " solves") + ", basis " +
             std::to_string(o.basis) + ", relative residual " + trim(fmt_es(o.resid, 10, 3)) + "\n");
}

// A finished iteration: the misfit lines, the record for the observer of
// the results (the misfit of each component and, on sparse rows, the norms
// and the threshold added here), the timer.
void InversionReport::iteration(const IterationRecord& rec) {
  // Works on a copy so the component misfits, norms, comment and eps can be filled in without
  // touching the caller's record.
  IterationRecord r = rec;
  r.component_misfit = misfits(*r.pred);
  to_both(rjust("    data misfit: ", 21) + fmt_es(r.phid, 13, 6) + "\n");
  to_log(misfit_log(r.component_misfit));
  if (results_) {
    // Sparse rows carry the norms p and an IRLS comment built from eps; other stages have eps set
    // to zero before the observer sees them.
    if (r.stage == InversionStage::sparse) {
      r.p = io_.settings.p;
      r.comment = irls_comment(io_.settings.p, r.eps);
    } else {
      r.eps = 0.0;
    }
    results_->iteration(r);
  }
  // The timer line comes after the misfit lines and before the flush.
  elapsed_time_report("beta", 1);
  flush_all();
}

void InversionReport::stage_begin(const StageBegin& b) {
  // Only the sparse stage prints anything when it begins.
  if (b.stage != InversionStage::sparse) return;
  const SparseScales& scales = b.scales;
  const int step_cg = b.step_cg;
  const long stage_cg = b.stage_cg;
  // Four norms, each 5 wide with two decimals: p = 0, 1, 1, 1 gives " 0.00 1.00 1.00 1.00".
  const std::string norms_text =
      fmt_f(io_.settings.p[0], 5, 2) + fmt_f(io_.settings.p[1], 5, 2) + fmt_f(io_.settings.p[2], 5, 2) + fmt_f(io_.settings.p[3], 5, 2);
  table_text("! sparse stage: p =" + norms_text + "\n");
  to_both("\n Sparse stage: p =" + norms_text + "\n");
  const std::string controls = sparse_controls_text(io_.settings.sparse_controls, io_.hybrid()) + " (at most " +
                               std::to_string(step_cg) + " CG passes a step, " + std::to_string(stage_cg) + " in all)";
  to_log(" " + controls + "\n");
  to_log(" " + sparse_scales_text(scales) + "\n");
  // The scales always go to the log, but to the table only when they were derived.
  if (scales.derived) table_text("! " + sparse_scales_text(scales) + "\n");
  table_text("! sparse control: " + controls + "\n");
}

void InversionReport::sparse_change(const SparseStep& s) {
  // Both changes are fractions, printed as percentages.
  to_log("   model change " + percent(s.model_change) + ", objective change " + percent(s.objective_change) + "\n");
}

void InversionReport::stage_finished(const StageEnd& e) {
  // Builds the whole end message in finish first, so it can be split into plain and warning lines
  // below.
  std::string finish;
  switch (e.why) {
    case StageEnd::Why::target_reached:
      finish = "   Target misfit reached.";
      break;
    case StageEnd::Why::plateaued:
      finish = "   Objective function has plateaued.";
      break;
    case StageEnd::Why::sparse_converged:
      finish = "   Sparse model converged.";
      break;
    case StageEnd::Why::sparse_skipped:
      finish = "   Sparse stage skipped: the smooth model does not differ from the reference model.";
      break;
    case StageEnd::Why::sparse_step_limit:
    case StageEnd::Why::sparse_budget: {
      // Not converged: the table's line, then the message with its warnings.
      const bool step_limit = e.why == StageEnd::Why::sparse_step_limit;
      const SparseStep& s = *e.step;
      const std::string why =
          (step_limit ? "step limit of " + std::to_string(io_.settings.sparse_controls.max_steps)
                      : "CG budget of " + std::to_string(e.stage_cg) + " passes (cg_budget=" +
                            fmt_short(io_.settings.sparse_controls.cg_budget) + ")") +
          (e.used_cg > e.stage_cg ? " reached (" + std::to_string(e.used_cg) + " passes used, model change "
                                  : std::string(" reached (model change ")) +
          percent(s.model_change) + ", objective change " + percent(s.objective_change) +
          (s.at_floor ? "" : ", eps above its floor") + (s.in_band ? "" : ", misfit off the target") + ")";
      table_text("! sparse model not converged: " + why + "\n");
      finish = std::string(step_limit ? "   Sparse stage: step limit reached." : "   Sparse stage: CG budget spent.") +
               "\nWARNING: the sparse model has not converged: " + why + ".";
      // The 5 % in the text is fixed; the decision comes from s.in_band.
      if (!s.in_band)
        finish += "\nWARNING: the data misfit " + trim((fmt_es(e.phid, 12, 4))) + " is off the target " +
                  trim((fmt_es(e.target, 12, 4))) + " by more than 5 %.";
      break;
    }
  }
  // The marks of the weighting on the sparse model, whatever ended the stage.
  for (const WeightingMark& m : e.marks) {
    // Each mark goes to the table and is appended to the message as a warning line, whatever ended
    // the stage.
    table_text("! sparse model mark of the weighting: " + weighting_mark_text(m) + "\n");
    finish += "\nWARNING: " + weighting_mark_text(m);
  }
  // WARNING lines of the message go to the caller's sink as warnings (the
  // programs print them as the other lines; Python raises them as warnings).
  const std::size_t w = finish.find("\nWARNING");
  if (w == std::string::npos) {
    to_both("\n" + finish + "\n\n");
  } else {
    to_both("\n" + finish.substr(0, w + 1));
    warn_both(finish.substr(w + 1) + "\n\n");
  }
  // The observer receives the full message, warnings included.
  if (results_) results_->stage_end(e.stage, finish);
}

// The line of the model resolution (console and log); a WARNING when the
// estimate stopped before its checkpoints agreed.
void InversionReport::resolution(const ModelResolutionRecord& r) {
  std::string how;
  // Three forms: a local tiled estimate with the change from shrinking the margin by one column,
  // an exhausted basis that is exact up to rounding, or a basis estimate with its accuracy.
  if (r.local)
    how = "local estimate on " + std::to_string(r.tiles) + " tiles of " + std::to_string(r.tile) + " x " +
          std::to_string(r.tile) + " columns with " + std::to_string(r.margin) + " columns around each (one column less " +
          "around a sample of tiles changes it by " + percent(r.change) + ")";
  else if (r.exhausted)
    how = std::to_string(r.basis) + " basis vectors, " + std::to_string(r.passes) +
          " passes (the basis holds every direction the data reach: exact up to rounding)";
  else
    how = std::to_string(r.basis) + " basis vectors, " + std::to_string(r.passes) + " passes, estimated accuracy " +
          percent(r.change);
  // The held-cell count is added only when some cells are held at a bound.
  const std::string what = "Model resolution of the smooth stage at beta " + trim(fmt_es(r.beta, 12, 4)) + ": " + how +
                           ", trace " + trim(fmt_f(r.trace, 12, 2)) +
                           (r.held > 0 ? ", " + std::to_string(r.held) + " cells held at a bound (0)" : "") + ".";
  to_both("\n" + what + "\n");
  // Wall time and stored-row size are logged only for the local estimate; 1048576 bytes make one
  // MiB.
  if (r.local)
    to_log("   resolution wall time: " + trim(fmt_f(r.seconds, 10, 3)) + " s, of which reading the rows " +
           trim(fmt_f(r.row_seconds, 10, 3)) + " s; rows kept " + trim(fmt_f(r.store_bytes / 1048576.0, 10, 1)) +
           " MiB\n");
  // The warning names r.basis as the limit that was reached.
  if (!r.converged)
    warn_both("WARNING: the model resolution has not converged: the basis limit of " + std::to_string(r.basis) +
              " vectors was reached before two estimates agreed to 2 %.\n");
  to_both("\n");
  if (results_) results_->resolution(r);
}

// Returns the message without writing it; hybrid_target and bounds_stall have their own texts, and
// any other code gets the iteration-limit text.
std::string InversionReport::stop_text(const LoopStop& s) const {
  if (s.code == LoopStop::Code::hybrid_target)
    return "\nERROR: the hybrid solve cannot reach the target misfit: " + hybrid_why(s.hybrid) + ".\nData misfit " +
           trim(fmt_es(s.hybrid.phid, 13, 6)) + " (target " + trim(fmt_es(s.target, 13, 6)) + ").\n" +
           hybrid_kept(s.hybrid);
  // progress holds the last two relative decreases as fractions, printed with percent.
  if (s.code == LoopStop::Code::bounds_stall)
    return "\nERROR: the target misfit cannot be reached within the bounds: the last two decreases of beta lowered the data misfit by " + percent(s.progress[0]) + " and " +
           percent(s.progress[1]) + " of its distance to the target (less than 1 % each).\nBest data misfit " +
           trim(fmt_es(s.best_phid, 13, 6)) + " at iteration " + std::to_string(s.best_it) + " (target " +
           trim(fmt_es(s.target, 13, 6)) + ").\n" + bound_cells_note(s.at_bound, s.ncell) +
           "Widen the bounds, or raise chifact or the data errors.\n";
  // The iteration-limit text names the target in target mode and the plateau otherwise, and adds
  // the target value only in target mode.
  const bool target_mode = io_.settings.mode == 1;
  return "\nERROR: iteration limit of " + std::to_string(io_.settings.max_iterations) + " reached before " +
         (target_mode ? "the target misfit." : "the objective function plateaued.") + "\nBest data misfit " +
         trim(fmt_es(s.best_phid, 13, 6)) + " at iteration " + std::to_string(s.best_it) +
         (target_mode ? " (target " + trim(fmt_es(s.target, 13, 6)) + ")." : ".") + "\n" +
         bound_cells_note(s.at_bound, s.ncell);
}

void report_step_stop(const StepStop& s) {
  // The CG report is written before either stop message; the all_at_bounds code gets its own
  // message ahead of the general one about the objective.
  write_cg_report(cg_report(s.cg, s.controls));  // what the solve left behind comes before the stop
  if (s.code == StepStop::Code::all_at_bounds)
    fatal_exit("\nError: All cells reach the bounds!\n" + bound_cells_note(s.at_bound, s.ncell));
  fatal_exit("\nNot able to reduce the objective function.\nERROR: no step along the search direction lowers the "
             "objective; the run is stopped.\n" +
             bound_cells_note(s.at_bound, s.ncell) + "\n");
}

}  // namespace vx
