#include "inversion_mod.h"

#include <algorithm>
#include <cmath>

#include "atomic_file_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"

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

std::string out_header(int mode, double par, const Norms& norms, double phid, double target, const Alphas& a) {
  std::string t;
  if (mode == 1) t += "! " + fmt_i(1, 4) + fmt_f(par, 8, 4) + "   !! mode, chifact\n";
  const int order[5] = {1, 3, 2, 4, 0};
  const char* labels[5] = {"!! initial norm S", "!! initial norm E", "!! initial norm N", "!! initial norm Z",
                           "!! initial norm total"};
  for (int q = 0; q < 5; ++q) t += "! " + fmt_es(norms[order[q]], 12, 4) + "   " + labels[q] + "\n";
  t += "! " + fmt_es(phid, 12, 4) + "   !! initial misfit\n";
  if (mode == 1) t += "! " + fmt_es(target, 12, 4) + "   !! target data misfit\n";
  t += "! " + fmt_g(a.S, 10, 3) + fmt_g(a.E, 10, 3) + fmt_g(a.N, 10, 3) + fmt_g(a.Z, 10, 3) + "   !! alpha values\n";
  t += "\n! iter";
  for (const char* h : {"beta", "data misfit", "norm S", "norm E", "norm N", "norm Z", "model norm"})
    t += rjust(h, 14);
  t += "  total objective  CG iterations  truncated cells\n";
  return t;
}

std::string out_iteration_line(int it, double beta, double phid, const Norms& norms, double phi, int niter,
                               int ntrunc) {
  return fmt_i(it, 6) + fmt_es(beta, 14, 6) + fmt_es(phid, 14, 6) + fmt_es(norms[1], 14, 6) +
         fmt_es(norms[3], 14, 6) + fmt_es(norms[2], 14, 6) + fmt_es(norms[4], 14, 6) + fmt_es(norms[0], 14, 6) +
         "  " + fmt_es(phi, 14, 6) + "     " + fmt_i(niter, 9) + "     " + fmt_i(ntrunc, 9) + "\n";
}

namespace {
void out_write(std::FILE* f, const std::string& text) {
  if (!f) return;
  std::fputs(text.c_str(), f);
  std::fflush(f);
}
}  // namespace

double run_inversion(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                     const std::vector<double>& mref, const std::vector<double>& dobs, double beta, double target,
                     const std::vector<double>& gdiag, const std::vector<double>& wdiag, std::vector<double>& m,
                     std::vector<double>& pred, int& counter) {
  const bool target_mode = io.mode == 1;
  counter = 0;
  to_screen("\n");

  double phid = 0.0;
  Norms norms{};
  eval_objective(P, m, mref, dobs, pred, phid, norms);
  out_write(io.out, out_header(io.mode, io.par, norms, phid, target, io.alphas));

  to_log("\n" + rjust(" initial misfit: ", 21) + fmt_es(phid, 13, 6) + "\n");
  if (target_mode) to_log(rjust(" target data misfit: ", 21) + fmt_es(target, 13, 6) + "\n");
  flush_all();

  double phi = phid + beta * model_objective(P, m, mref, norms);
  to_screen(" Start inversion ...\n");

  LinsolvState st;
  double prev_phid = 0.0, prev_phi = 0.0, prev_beta = 0.0;
  std::string finish;
  for (;;) {
    const int it = counter + 1;
    to_both("\n          Iteration:" + fmt_i(it, 4) + "\n");
    to_log(rjust("     beta: ", 21) + fmt_es(beta, 13, 6) + "\n");
    flush_all();

    int ntrunc = 0, niter = 0;
    linsolv(P, bounds, st, mref, dobs, gdiag, wdiag, beta, cg_tolerance, cg_max_iterations, m, pred, phid, norms,
            phi, ntrunc, niter);

    to_both(rjust("    data misfit: ", 21) + fmt_es(phid, 13, 6) + "\n");
    out_write(io.out, out_iteration_line(it, beta, phid, norms, phi, niter, ntrunc));

    // The pair is written all or nothing, the .den last: a vxrecov_NNN.den
    // exists only beside the complete .pre of the same iteration.
    write_file_pair_atomic(iteration_file_name("vxrecov", "pre", it), iteration_data_text(P.obs, pred),
                           iteration_file_name("vxrecov", "den", it),
                           model_file_text(P.L.mesh, P.L.act, m, *io.cell_weight, P.L.above));
    elapsed_time_report("beta", 1, stdout, log_file());
    flush_all();

    if (target_mode) {
      if (target_reached(phid, target)) {
        finish = "   Target misfit reached.";
        break;
      }
      ++counter;
      const BetaUpdate u = next_beta(counter, beta, prev_beta, phid, prev_phid, target);
      beta = u.beta;
      prev_beta = u.prev_beta;
    } else {
      if (objective_plateaued(counter, phi, prev_phi)) {
        finish = "   Objective function has plateaued.";
        break;
      }
      ++counter;
    }
    prev_phid = phid;
    prev_phi = phi;
  }
  to_both("\n" + finish + "\n\n");
  return beta;
}

}  // namespace vx
