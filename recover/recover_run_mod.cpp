#include "recover_run_mod.h"

#include <utility>

#include "calc_wtw_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "inversion_report_mod.h"
#include "model_setup_mod.h"

namespace vx {

namespace {

// The loop's view of the settings.
InversionOutput loop_settings(const InversionSettingsValues& s) {
  InversionOutput io;
  io.mode = s.mode;
  io.par = s.par;
  io.alphas = s.alphas.a;
  io.sparse_scales_from_mesh = s.alphas.from_null;  // null leaves the sparse stage's scales to the mesh
  io.max_iterations = s.max_iterations;
  io.sparse = s.sparse;
  io.hybrid = s.hybrid && s.mode == 1;
  for (int q = 0; q < term_count; ++q) io.p[q] = s.p[q];
  io.sparse_controls = s.sparse_controls;
  return io;
}

// A model objective that measures nothing (W^T W zero on every active cell:
// a weighting of zeros, or alphas whose terms have no rows) gives beta no
// scale and the solve nothing to choose a model by: a stop before the first
// iteration, whatever the method.
void refuse_empty_objective(const Operators& ops, const std::string& weights) {
  std::vector<double> diag(static_cast<std::size_t>(ops.ncell));
  double trace = 0.0;
  calc_WTW_diag(ops, diag, trace);
  if (trace > 0.0) return;
  fatal_exit("\nERROR: the model objective is empty: W^T W is zero on every active cell.\n"
             "The alphas and " + weights + " leave no term that measures the model, "
             "so the trade-off parameter has no scale; give nonzero weights where the model may change.\n");
}

}  // namespace

InversionRun recover_run(InversionInputs& in, InversionObserver* observer, SmoothEnd* smooth_end) {
  const InversionSettingsValues& s = in.settings;
  SensMatrix G = in.matrix ? make_sens_matrix(std::move(*in.matrix)) : getpar(in.matrix_file);
  const ObsSet obs = in.obs ? apply_data_weights(G, *in.obs) : apply_data_weights(G, in.obs_file);
  to_log(rjust("# of data:", 30) + fmt_i(G.file.ndata, 9) + "\n\n");

  ModelSetup ms = setup_models(in.active, in.initial, in.reference, in.lower, in.upper, s.smooth_mod_dif,
                               G.file.mesh, G.file.above, G.file.cell_weight);
  to_log("\n");
  to_log(alpha_log_block(s.alphas));
  Operators ops = in.weights ? calc_W_components(in.weights, G.file.mesh, ms.act, s.alphas.a)
                             : calc_W_components(in.weight_file, G.file.mesh, ms.act, s.alphas.a);
  calc_inactive_cell_components(ops, ms.act);
  refuse_empty_objective(ops, in.weights ? std::string("the weights given") : "the 3-D weighting file " + trim(in.weight_file));
  flush_all();

  const CellLayout L{G.file.mesh, ms.act, G.file.above};
  const ActiveColumns columns = active_columns(L, static_cast<std::size_t>(G.op->width()));
  const InversionProblem P{*G.op, L, ops, obs, s.smooth_mod_dif, columns};
  std::vector<double> pred, gdiag, wdiag;
  InversionRun run;
  run.beta = s.mode == 1 ? s.first_beta : s.par;
  prepare_inversion(P, s.mode, s.par, G.file.sens_diag, ms.mref, obs.d, pred, gdiag, wdiag, run.beta);
  elapsed_time_report("init", 1);
  flush_all();

  run.target = G.file.ndata * s.par;
  InversionOutput io = loop_settings(s);
  // The loop hands its records to the output step, which formats the
  // progress and hands the results on to the caller's observer.
  InversionReport report(io, obs, obs.d, observer);
  io.observer = &report;
  io.cell_weight = &G.file.cell_weight;
  if (observer) observer->setup(P, G.file.cell_weight);
  std::vector<double> m = ms.m0;
  if (in.start) {
    const SmoothEnd& from = *in.start;
    if (from.m.size() != m.size() || from.pred.size() != pred.size())
      throw Stop("start: the result was made on another problem (" + std::to_string(from.m.size()) +
                     " active cells and " + std::to_string(from.pred.size()) + " data; here " +
                     std::to_string(m.size()) + " and " + std::to_string(pred.size()) + ")",
                 "");
  }
  // The stops of the loop and of its steps come with numbers: their
  // messages are made here.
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
  if (observer) observer->finish(m, pred);
  return run;
}

}  // namespace vx
