#include "recover_run_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "checksum_mod.h"
#include "ensemble_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "inversion_report_mod.h"
#include "model_setup_mod.h"
#include "resolution_mod.h"
#include "weight_file_mod.h"

namespace vx {

namespace {

template <class T>
std::uint32_t digest(std::uint32_t crc, const std::vector<T>& v) {
  return v.empty() ? crc : crc32c(crc, v.data(), v.size() * sizeof(T));
}

std::uint32_t digest(std::uint32_t crc, const SparseOp& W) {
  return digest(digest(digest(crc, W.rowptr), W.cols), W.vals);
}

// The matrix as the loop sees it, before the data weighting: its mesh,
// columns, weights, diagonal and locations (the rows themselves are not
// read again: two matrices alike in all of these are the same computation).
std::uint32_t matrix_digest(const MatrixFile& f) {
  std::uint32_t c = crc32c(0, &f.ndata, sizeof f.ndata);
  c = crc32c(c, &f.ncell_mtx, sizeof f.ncell_mtx);
  c = digest(digest(digest(c, f.mesh.xn), f.mesh.yn), f.mesh.zn);
  c = crc32c(c, &f.mesh.ztop, sizeof f.mesh.ztop);
  c = digest(digest(digest(c, f.above), f.filter), f.cell_weight);
  c = digest(digest(digest(digest(digest(c, f.sens_diag), f.loc_x), f.loc_y), f.loc_z), f.component);
  return c;
}

ProblemPrint problem_print(const InversionSettingsValues& s, std::uint32_t matrix, const ObsSet& obs,
                           const ModelSetup& ms, const ModelObjective& objective) {
  ProblemPrint p;
  p.set = true;
  p.mode = s.mode;
  p.trade_off = s.trade_off();
  p.first_beta = s.mode == 1 ? s.first_beta : 0.0;
  p.hybrid = s.hybrid && s.mode == 1;
  p.smooth_mod_dif = s.smooth_mod_dif;
  p.alphas = s.alphas.a;
  p.matrix = matrix;
  p.locations = digest(digest(digest(digest(0, obs.x), obs.y), obs.z), obs.component);
  p.active = digest(0, ms.act.index);
  p.initial = digest(0, ms.m0);
  p.reference = digest(0, ms.mref);
  p.bounds = digest(digest(0, ms.bounds.lower), ms.bounds.upper);
  std::uint32_t w = 0;
  for (int t = 0; t < term_count; ++t) {
    const ObjectiveTerm& term = objective.term(t);
    w = digest(digest(digest(w, term.cells), term.rows), term.fixed_rows);
  }
  p.weights = w;
  p.d = obs.d;
  p.sd = obs.sd;
  return p;
}

// A model objective that measures nothing (W^T W zero on every active cell:
// a weighting of zeros, or alphas whose terms have no rows) gives beta no
// scale and the solve nothing to choose a model by: a stop before the first
// iteration, whatever the method.
void refuse_empty_objective(const ModelObjective& objective, const std::string& weights) {
  std::vector<double> diag(static_cast<std::size_t>(objective.ncell()));
  double trace = 0.0;
  objective.diagonal(diag, trace);
  if (trace > 0.0) return;
  fatal_exit("\nERROR: the model objective is empty: W^T W is zero on every active cell.\n"
             "The alphas and " + weights + " leave no term that measures the model, "
             "so the trade-off parameter has no scale; give nonzero weights where the model may change.\n");
}

}  // namespace

std::string problem_difference(const ProblemPrint& was, const ProblemPrint& now) {
  std::vector<std::string> diff;
  auto setting = [&](const char* name, double a, double b) {
    if (a != b) diff.push_back(std::string(name) + " (" + fmt_short(a) + " there, " + fmt_short(b) + " here)");
  };
  setting("mode", was.mode, now.mode);
  if (was.mode == now.mode) {
    setting(now.mode == 1 ? "chifact" : "beta", was.trade_off, now.trade_off);
    if (now.mode == 1) setting("beta (the first beta)", was.first_beta, now.first_beta);
  }
  if (was.hybrid != now.hybrid)
    diff.push_back(std::string("method (") + (was.hybrid ? "hybrid" : "schedule") + " there, " +
                   (now.hybrid ? "hybrid" : "schedule") + " here)");
  if (was.smooth_mod_dif != now.smooth_mod_dif) diff.push_back("smooth_mod_dif");
  if (was.matrix != now.matrix) diff.push_back("matrix");
  // The data and their standard deviations, to 1e-9 of the largest of each:
  // the same numbers written to a file with ten digits and read back are the
  // same data.
  const bool same_count = was.sd.size() == now.sd.size() && was.d.size() == now.sd.size();
  bool sd_differ = !same_count, d_differ = !same_count || was.locations != now.locations;
  if (same_count) {
    double sd_scale = 0.0, g_scale = 0.0;
    for (std::size_t i = 0; i < now.sd.size(); ++i) {
      sd_scale = std::max({sd_scale, std::fabs(was.sd[i]), std::fabs(now.sd[i])});
      g_scale = std::max({g_scale, std::fabs(was.d[i] * was.sd[i]), std::fabs(now.d[i] * now.sd[i])});
    }
    for (std::size_t i = 0; i < now.sd.size(); ++i) {
      if (std::fabs(was.sd[i] - now.sd[i]) > 1e-9 * sd_scale) sd_differ = true;
      if (std::fabs(was.d[i] * was.sd[i] - now.d[i] * now.sd[i]) > 1e-9 * g_scale) d_differ = true;
    }
  }
  if (d_differ) diff.push_back("data");
  if (sd_differ) diff.push_back("standard deviations");
  if (was.active != now.active) diff.push_back("active cells");
  if (was.initial != now.initial) diff.push_back("initial model");
  if (was.reference != now.reference) diff.push_back("reference model");
  if (was.bounds != now.bounds) diff.push_back("bounds");
  const bool alphas_differ = was.alphas.S != now.alphas.S || was.alphas.E != now.alphas.E ||
                             was.alphas.N != now.alphas.N || was.alphas.Z != now.alphas.Z;
  if (alphas_differ)
    diff.push_back("alphas (" + fmt_short(was.alphas.S) + " " + fmt_short(was.alphas.E) + " " + fmt_short(was.alphas.N) + " " +
                   fmt_short(was.alphas.Z) + " there, " + fmt_short(now.alphas.S) + " " + fmt_short(now.alphas.E) + " " +
                   fmt_short(now.alphas.N) + " " + fmt_short(now.alphas.Z) + " here)");
  // The operators carry the alphas and the active cells: with those the
  // same, a difference is one of the weights.
  if (!alphas_differ && was.active == now.active && was.matrix == now.matrix && was.weights != now.weights)
    diff.push_back("weights");
  std::string text;
  for (const std::string& d : diff) text += (text.empty() ? "" : ", ") + d;
  return text;
}

namespace {

// The model resolution at the end of the smooth stage e: at its last beta,
// on the cells its last step left free; reported through the output step.
void report_resolution(const InversionProblem& P, const SmoothEnd& e, const std::vector<double>& wdiag,
                       InversionObserver& report) {
  const std::size_t n = static_cast<std::size_t>(P.objective.ncell());
  std::vector<int> mask(n, 1);
  if (e.hybrid) {
    if (e.hybrid_context.mask.size() == n) mask = e.hybrid_context.mask;
  } else {
    for (int c : e.st.trunc)
      if (c >= 0 && static_cast<std::size_t>(c) < n) mask[static_cast<std::size_t>(c)] = 0;
  }
  ResolutionSettings rs;
  rs.max_basis = resolution_basis_limit(n, static_cast<std::size_t>(P.G.height()));
  const ResolutionResult r = model_resolution(P, mask, e.beta, wdiag, rs);
  ModelResolutionRecord rec;
  rec.diag = &r.diag;
  rec.beta = e.beta;
  rec.local = r.method == ResolutionMethod::local;
  rec.tile = rs.tile;
  rec.margin = rs.margin;
  rec.tiles = r.tiles;
  rec.row_seconds = r.row_seconds;
  rec.store_bytes = r.store_bytes;
  rec.basis = r.basis;
  rec.passes = r.passes;
  rec.a_products = r.a_products;
  for (int f : mask) rec.held += f == 0;
  rec.change = r.change;
  rec.trace = r.trace;
  rec.converged = r.converged;
  rec.exhausted = r.exhausted;
  rec.seconds = r.seconds;
  report.resolution(rec);
}

}  // namespace

InversionRun recover_run(InversionInputs& in, InversionObserver* observer, SmoothEnd* smooth_end) {
  const InversionSettingsValues& s = in.settings;
  // An ensemble keeps the smooth end and its own copy of weights held
  // (the objective frees them as it builds its terms).
  SmoothEnd own_end;
  if (s.ensemble && !in.start && !smooth_end) smooth_end = &own_end;
  ObjectiveWeights ensemble_weights;
  if (s.ensemble && in.weights) ensemble_weights = *in.weights;
  SensMatrix G = in.matrix ? make_sens_matrix(std::move(*in.matrix)) : read_sens_matrix(in.matrix_file);
  const std::uint32_t matrix = in.start || smooth_end ? matrix_digest(G.file) : 0;
  const ObsSet obs = in.obs ? apply_data_weights(G, *in.obs) : apply_data_weights(G, in.obs_file);
  to_log(rjust("# of data:", 30) + fmt_i(G.file.ndata, 9) + "\n\n");

  ModelSetup ms = setup_models(in.active, in.initial, in.reference, in.lower, in.upper, s.smooth_mod_dif,
                               G.file.mesh, G.file.above, G.file.cell_weight);
  to_log("\n");
  to_log(alpha_log_block(s.alphas));
  const ModelObjective objective = in.weights ? ModelObjective(G.file.mesh, ms.act, s.alphas.a, in.weights)
                                              : objective_from_file(in.weight_file, G.file.mesh, ms.act, s.alphas.a);
  refuse_empty_objective(objective,
                         in.weights ? std::string("the weights given") : "the 3-D weighting file " + trim(in.weight_file));
  flush_all();

  const CellLayout L{G.file.mesh, ms.act, G.file.above};
  const ActiveColumns columns = active_columns(L, static_cast<std::size_t>(G.op->width()));
  const InversionProblem P{*G.op, L, objective, obs, s.smooth_mod_dif, columns};
  std::vector<double> pred, gdiag, wdiag;
  InversionRun run;
  run.beta = s.mode == 1 ? s.first_beta : s.fixed_beta;
  prepare_inversion(P, s.mode, s.chifact, G.file.sens_diag, ms.mref, obs.d, pred, gdiag, wdiag, run.beta);
  elapsed_time_report("init", 1);
  flush_all();

  run.target = G.file.ndata * s.trade_off();
  InversionOutput io;
  io.settings = s;
  // The loop hands its records to the output step, which formats the
  // progress and hands the results on to the caller's observer.
  InversionReport report(io, obs, obs.d, observer);
  io.observer = &report;
  // An ensemble member with the run's prior is the run's own sparse stage:
  // the tally keeps what the ensemble needs of it on the way to the report.
  OwnStageTally own_stage(&report);
  if (s.ensemble) io.observer = &own_stage;
  io.cell_weight = &G.file.cell_weight;
  if (observer) observer->setup(P, G.file.cell_weight);
  std::vector<double> m = ms.m0;
  ProblemPrint print;
  if (in.start || smooth_end) print = problem_print(s, matrix, obs, ms, objective);
  if (in.start) {
    const SmoothEnd& from = *in.start;
    const std::string diff = from.problem.set ? problem_difference(from.problem, print) : "its problem is not known";
    if (!diff.empty() || from.m.size() != m.size() || from.pred.size() != pred.size())
      throw Stop("start: the result was made on another problem; what differs: " +
                     (diff.empty() ? std::to_string(from.m.size()) + " active cells and " +
                                         std::to_string(from.pred.size()) + " data there, " +
                                         std::to_string(m.size()) + " and " + std::to_string(pred.size()) + " here"
                                   : diff) +
                     ".\nA sparse stage goes on only from a result of the same problem (matrix, data, models, "
                     "bounds, alphas, weights and settings of the smooth stage).",
                 "");
  }
  // The stops of the loop and of its steps come with numbers: their
  // messages are made here.
  // The resolution needs the end of the smooth stage too (own_end above).
  if (s.resolution && !in.start && !smooth_end) smooth_end = &own_end;
  try {
    if (in.start) {
      run.beta = run_sparse_from(P, ms.bounds, io, ms.mref, obs.d, run.target, gdiag, *in.start, m, pred);
    } else {
      io.smooth_end = smooth_end;
      run.beta = run_inversion(P, ms.bounds, io, ms.mref, obs.d, run.beta, run.target, gdiag, wdiag, m, pred,
                               run.counter);
    }
  } catch (const LoopStop& stop) {
    fatal_exit(report.stop_text(stop));
  } catch (const StepStop& stop) {
    report_step_stop(stop);
  }
  // (The sparse stage reweights a copy of the objective: P's rows are the
  // smooth stage's.)
  if (s.resolution && !in.start) report_resolution(P, *smooth_end, wdiag, report);
  if (smooth_end && !in.start) smooth_end->problem = std::move(print);
  if (s.ensemble) {
    // The members start from the smooth end of this run (or the one given).
    const SmoothEnd& from = in.start ? *in.start : *smooth_end;
    EnsembleRun er{P, G.file, obs, ms.bounds, ms.mref, gdiag, s, run.target, from, in.weight_file,
                   in.weights ? &ensemble_weights : nullptr, s.ensemble_member_threads, &own_stage, &m};
    try {
      const EnsembleResult e = run_ensemble(er, s.ensemble_members,
                                            [&](const MemberResult& r) { report.ensemble_member(r); });
      report.ensemble(e);
    } catch (const LoopStop& stop) {
      fatal_exit(report.stop_text(stop));
    }
    elapsed_time_report("ensemble", 1);
  }
  if (observer) observer->finish(m, pred);
  return run;
}

}  // namespace vx
