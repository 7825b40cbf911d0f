// vxrecov: recovers a density-contrast model (g/cm3) from gz data (mGal), the
// matrix file of vxmatrx and a twelve-line control file, by minimising
// phi_d + beta phi_m over the active cells within bounds.
//
//   vxrecov control-file [nThreads] [maxIterations]
//   vxrecov -inp                      prints a sample control file
// nThreads 0 keeps the run-time default; maxIterations limits the iterations
// of the smooth stage (default 50).
#include <cstdio>
#include <string>
#include <vector>

#include "alloc_guard.h"
#include "calc_wtw_mod.h"
#include "dist_mod.h"
#include "cg_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "gtgprod_mod.h"
#include "inv_input_mod.h"
#include "inversion_mod.h"
#include "linsolv_mod.h"
#include "model_setup_mod.h"
#include "wops_mod.h"

namespace {

using namespace vx;

void check_mode(InversionSettings& s, double& beta) {
  if (s.mode == 1) {
    beta = 0.0;
    if (s.tolc == 0.0) s.tolc = 0.02;
    if (s.tolc < 0.0) fatal_exit("\nError: tolc should be greater than 0.\n");
  } else {
    beta = s.par;
  }
}

void echo_parameters(const InversionSettings& s) {
  std::string t = "\nRunning with the following parameters:\n\n";
  t += "          Input file: " + rtrim(s.input_name) + "\n";
  if (s.mode == 1) {
    t += "                mode: 1  (fixed target misfit)\n";
    t += "             chifact: " + fmt_g(s.par, 10, 3) + "\n";
  } else {
    t += "                mode: 2  (fixed multiplier)\n";
    t += "  tradeoff parameter: " + fmt_g(s.par, 10, 3) + "\n";
  }
  t += "   Observations file: " + rtrim(s.obs_file) + "\n";
  t += "    Sensitivity file: " + rtrim(s.mtx_file) + "\n";
  t += "       Initial Model: " + rtrim(s.initial_model) + "\n";
  t += "     Reference Model: " + rtrim(s.reference_model) + "\n";
  t += std::string("                mref: ") +
       (s.smooth_mod_dif ? "in spatial derivatives" : "[NOT] in spatial derivatives") + "\n";
  t += "   Active cell model: " + rtrim(s.active_file) + "\n";
  t += "   3D weighting file: " + rtrim(s.weight_file) + "\n";
  if (s.sparse)
    t += "        sparse norms: " + fmt_f(s.p[0], 5, 2) + fmt_f(s.p[1], 5, 2) + fmt_f(s.p[2], 5, 2) +
         fmt_f(s.p[3], 5, 2) + "  (S, E, N, Z)\n";
  if (s.method_given)
    t += std::string("              method: ") +
         (s.hybrid ? (s.mode == 1 ? "hybrid  (beta by the discrepancy principle inside one Krylov run)"
                                  : "hybrid  (mode 2 keeps its fixed beta: the schedule's steps are used)")
                   : "schedule") +
         "\n";
  t += "\n\n";
  to_log(t);
}

// The iteration limit: the third argument, a positive integer.
int max_iterations_from_args(int argc, char** argv) {
  if (argc < 4) return default_max_iterations;
  long long n = 0;
  if (argc > 4 || parse_ints(argv[3], &n, 1) != ReadStatus::ok || n < 1 || n > 1000000)
    fatal_exit("\nERROR: the third argument, the iteration limit, must be a positive integer: " +
               std::string(argv[argc > 4 ? 4 : 3]) + "\n");
  return static_cast<int>(n);
}

int run(int argc, char** argv) {
  const std::string usage = "\n   Usage: vxrecov vxrecov.inp  [nThreads]\n\n   For a sample input file, type: vxrecov -inp\n"
                            "   Optional third argument: the iteration limit (default " +
                            std::to_string(default_max_iterations) + "; nThreads 0 keeps the default thread count)\n";
  if (help_requested(argc, argv, usage)) return 0;
  set_threads_from_args(argc < 3 ? argc : 3, argv);
  elapsed_time_report("start", 0, stdout);
  print_banner("VXRECOV");
  if (argc < 2) {
    to_screen(usage);
    std::fflush(stdout);
    return 1;
  }
  const std::string input_name = std::string(argv[1]).substr(0, 500);

  open_log("vxrecov.log");
  print_banner("VXRECOV", log_file());
  if (input_name == "-inp") {
    to_both(sample_input_text());
    return 0;
  }
  InversionSettings s = read_inversion_input(input_name);
  const int max_iterations = max_iterations_from_args(argc, argv);

  // Under mpirun the first process writes the files; the others' go nowhere.
  std::FILE* out = std::fopen(dist::root() ? "vxrecov.out" : "/dev/null", "w");
  if (!out) fatal_exit("\nERROR: cannot create file vxrecov.out\n");
  print_date_line("VXRECOV started on: ", log_file(), out);

  double beta = 0.0;
  check_mode(s, beta);
  echo_parameters(s);

  SensMatrix G = getpar(rtrim(s.mtx_file));
  const ObsSet obs = apply_data_weights(G, rtrim(s.obs_file));
  to_log(rjust("# of data:", 30) + fmt_i(G.file.ndata, 9) + "\n\n");

  ModelSetup ms = setup_models(s.active_file, s.initial_model, s.reference_model, s.lower_bounds, s.upper_bounds,
                               s.smooth_mod_dif, G.file.mesh, G.file.above, G.file.cell_weight);
  to_log("\n");
  const Alphas alphas = get_alphas(s.alpha_line);
  Operators ops = calc_W_components(s.weight_file, G.file.mesh, ms.act, alphas);
  calc_inactive_cell_components(ops, ms.act);
  flush_all();

  const InversionProblem P{*G.op, CellLayout{G.file.mesh, ms.act, G.file.above}, ops, obs, s.smooth_mod_dif};
  std::vector<double> pred, gdiag, wdiag;
  prepare_inversion(P, s.mode, s.par, G.file.sens_diag, ms.mref, obs.d, pred, gdiag, wdiag, beta);
  elapsed_time_report("init", 1, stdout, log_file());
  flush_all();

  const double target = G.file.ndata * s.par;
  RecovFilesObserver files(P, G.file.cell_weight, out, true);
  InversionOutput io;
  io.observer = &files;
  io.cell_weight = &G.file.cell_weight;
  io.mode = s.mode;
  io.par = s.par;
  io.alphas = alphas;
  io.max_iterations = max_iterations;
  io.sparse = s.sparse;
  io.hybrid = s.hybrid && s.mode == 1;
  for (int q = 0; q < 4; ++q) io.p[q] = s.p[q];
  std::vector<double> m = ms.m0;
  int counter = 0;
  run_inversion(P, ms.bounds, io, ms.mref, obs.d, beta, target, gdiag, wdiag, m, pred, counter);

  to_screen("\n    Inversion completed.\n");
  to_log("\n");
  elapsed_time_report("TOTAL", -1, stdout, log_file());
  print_date_line("VXRECOV ended on: ", log_file(), out);
  std::fclose(out);
  flush_all();
  close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "recov"); }
