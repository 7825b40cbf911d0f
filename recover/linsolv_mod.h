// One inversion step at a fixed trade-off parameter beta: a conjugate-gradient
// update on the cells not held at a bound, a small gradient step for the held
// cells, projection on the bounds and step halving until the total objective
// phi = phi_d + beta phi_m falls.
#pragma once
#include <array>
#include <string>
#include <vector>

#include "bounds_mod.h"
#include "cg_mod.h"

namespace vx {

using Norms = std::array<double, 5>;  // total, S, N (Wx), E (Wy), Z (Wz)

// State carried from one step to the next, owned by the driver.
struct LinsolvState {
  bool first_call = true;
  std::vector<int> trunc;  // 0-based indices of the cells the last accepted step put on a bound, ascending
  int ntrunc = 0;
  std::vector<int> mask;   // 1 free, 0 held; rebuilt at every step
  int niter = 0;           // last conjugate-gradient count (kept when a step has no free cell)
};

// pred (ndata) = G m (data divided by their sd), phid = sum (pred - dobs)^2.
// Inactive cells take their fixed values.
void eval_misfit(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& dobs,
                 std::vector<double>& pred, double& phid);
// As eval_misfit, and norms = calc_model_norm(m, mref).
void eval_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                    const std::vector<double>& dobs, std::vector<double>& pred, double& phid, Norms& norms);

// phi_m of m as a step compares it: the reported total norms[0] (the norms of
// m) plus, when fixed cells act on smoothness, their cross terms with the
// active cells (calc_model_objective).
double model_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                       const Norms& norms);

// The lines that follow the ERROR of a stopped run: how many of the ncell
// active cells are at a bound, and, when they are at least half, that this
// points at units or bounds.
std::string bound_cells_note(long long at_bound, long long ncell);

// Held cells (mask 0) move along their part of the right-hand side g, scaled
// so that the largest held move is one tenth of the largest free move Z when
// Z < Y = max |g|, unscaled otherwise; nothing moves when Y = 0.
void held_cell_step(const std::vector<int>& mask, const std::vector<double>& rhs, std::vector<double>& dm);

// Clamps m on the bounds (a value on a bound counts as held) and lists the
// clamped cells in increasing order.
void project_on_bounds(std::vector<double>& m, const Bounds& b, std::vector<int>& trunc, int& ntrunc);

// On entry m is the current model and pred, phid, norms belong to it; on
// return they belong to the accepted model, phi = phid + beta model_objective
// is its objective (the function the step lowers) and niter
// the conjugate-gradient passes.  Stops with "Error: All cells reach the
// bounds!" or "Not able to reduce the objective function.".
void linsolv(const InversionProblem& P, const Bounds& bounds, LinsolvState& st, const std::vector<double>& mref,
             const std::vector<double>& dobs, const std::vector<double>& gdiag, const std::vector<double>& wdiag,
             double beta, double tol, int maxit, std::vector<double>& m, std::vector<double>& pred, double& phid,
             Norms& norms, double& phi, int& ntrunc, int& niter);

// linsolv for a caller that can live with a step that finds no descent: it
// returns false instead of stopping when the step halving gives up, and then
// leaves m, pred, phid, norms, phi and the held-cell list as they were on
// entry (a model that no step can improve is a stationary point).
bool linsolv_try(const InversionProblem& P, const Bounds& bounds, LinsolvState& st, const std::vector<double>& mref,
                 const std::vector<double>& dobs, const std::vector<double>& gdiag,
                 const std::vector<double>& wdiag, double beta, double tol, int maxit, std::vector<double>& m,
                 std::vector<double>& pred, double& phid, Norms& norms, double& phi, int& ntrunc, int& niter);

}  // namespace vx
