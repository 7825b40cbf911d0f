// The iteration loop of vxrecov: bounded Gauss-Newton steps, the beta
// schedule of mode 1 (lower beta until the misfit reaches the target band)
// and the plateau test of mode 2 (fixed beta), with the per-iteration output
// (log, console, "vxrecov.out", vxrecov_NNN.den and vxrecov_NNN.pre).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "inv_input_mod.h"
#include "linsolv_mod.h"

namespace vx {

// Constants of the stop tests and of the schedule.  0.05 and 0.001 are the
// single-precision values widened to double; 0.95 is 1 minus that 0.05.
constexpr double target_band = 0.05000000074505806;          // misfit band above the target
constexpr double cooling_factor = 0.9499999992549419;        // 1 - target_band
constexpr double plateau_tolerance = 0.0010000000474974513;  // relative change of phi
constexpr double cg_tolerance = 0.001;
constexpr int cg_max_iterations = 2000;

// Mode 1 stop test: phid within 5 % above the target, or below it.
bool target_reached(double phid, double target);
// Mode 2 stop test, first applied when counter > 1 (from the third iteration).
bool objective_plateaued(int counter, double phi, double prev_phi);

// The mode-1 beta update after a step that did not reach the target.
// counter is the number of completed iterations (after counting this one).
// counter 1: beta halves.  Later: with s = ln(prev_phid/phid)/ln(prev_beta/beta)
// the slope of ln phid against ln beta, c = exp(ln beta - ln(phid/target)/s)
// is the beta that this slope predicts for the target, and
// d = min(max(0.95 target/phid, 0.5), 0.8) beta a cooling step; c is taken
// when s > 0 and c > d, else d.  prev_beta becomes beta.
struct BetaUpdate {
  double beta;
  double prev_beta;
};
BetaUpdate next_beta(int counter, double beta, double prev_beta, double phid, double prev_phid, double target);

// Lines of "vxrecov.out".
std::string out_header(int mode, double par, const Norms& norms, double phid, double target, const Alphas& a);
std::string out_iteration_line(int it, double beta, double phid, const Norms& norms, double phi, int niter,
                               int ntrunc);

// What the loop writes its files from (owned by the driver).
struct InversionOutput {
  std::FILE* out = nullptr;                        // "vxrecov.out"
  const std::vector<double>* cell_weight = nullptr;  // from the matrix file
  int mode = 1;
  double par = 0.0;
  Alphas alphas;
};

// Runs the loop from the model m (initial model) until a stop test finishes
// it; returns the final beta.  counter returns the completed iterations that
// did not end the run.
double run_inversion(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                     const std::vector<double>& mref, const std::vector<double>& dobs, double beta, double target,
                     const std::vector<double>& gdiag, const std::vector<double>& wdiag, std::vector<double>& m,
                     std::vector<double>& pred, int& counter);

}  // namespace vx
