// One inversion step at a fixed trade-off parameter beta: a conjugate-gradient
// update on the cells not held at a bound, a small gradient step for the held
// cells, projection on the bounds and step halving until the total objective
// phi = phi_d + beta phi_m falls.
#pragma once
#include <utility>
#include <array>
#include <exception>
#include <string>
#include <vector>

#include "bounds_mod.h"
#include "cg_mod.h"
#include "inversion_settings_mod.h"

namespace vx {

// State carried from one step to the next, owned by the driver.
struct BoundedStepState {
  bool first_call = true;
  // 0-based indices of the cells the last accepted step put on a bound,
  // ascending: exactly ntrunc of them (the list grows with the held cells,
  // not with the mesh).
  std::vector<int> trunc;
  int ntrunc = 0;
  int niter = 0;           // last conjugate-gradient count (kept when a step has no free cell)
};

// pred (ndata) = G m (data divided by their sd), phid = sum (pred - dobs)^2.
// Inactive cells take their fixed values.
void eval_misfit(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& dobs,
                 std::vector<double>& pred, double& phid);
// As eval_misfit, and norms = the objective's norms of m.
void eval_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                    const std::vector<double>& dobs, std::vector<double>& pred, double& phid, Norms& norms);

// phi_m of m as a step compares it: the reported total norms[0] (the norms of
// m) plus, when fixed cells act on smoothness, their cross terms with the
// active cells (ModelObjective::value).
double model_objective(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
                       const Norms& norms);

// The lines that follow the ERROR of a stopped run: how many of the ncell
// active cells are at a bound, and, when they are at least half, that this
// points at units or bounds.
std::string bound_cells_note(long long at_bound, long long ncell);

// Held cells move along their part of the right-hand side g, scaled so that
// the largest held move is one tenth of the largest free move Z (the largest
// |dm|) when Z < Y = max |g|, unscaled otherwise; nothing moves when Y = 0.
// The held cells are held.cell[k] with g[k] their right-hand side.
void held_cell_step(HeldCells held, const double* g, std::vector<double>& dm);
// The same rule with the held cells given by a mask (0 held, 1 free) and the
// whole right-hand side rhs.
void held_cell_step(const std::vector<int>& mask, const std::vector<double>& rhs, std::vector<double>& dm);

// Clamps m on the bounds (a value on a bound counts as held); trunc becomes
// the list of the clamped cells in increasing order, ntrunc its length.
void project_on_bounds(std::vector<double>& m, const Bounds& b, std::vector<int>& trunc, int& ntrunc);

// The fixed parts of the problem a step reads; all owned by the driver.
struct StepData {
  const Bounds& bounds;
  const std::vector<double>& mref;   // reference model (weighted form, ncell)
  const std::vector<double>& dobs;   // data divided by their standard deviations
  const std::vector<double>& gdiag;  // diagonals of G^T G and W^T W for the preconditioner (ncell)
  const std::vector<double>& wdiag;
};

// How a step solves: the trade-off parameter and the conjugate-gradient
// limits.  inexact: maxit is a deliberate budget (an inexact Gauss-Newton
// step, as the sparse stage takes), so reaching it is expected and not
// reported; otherwise a solve that stops at maxit before tol is reported.
struct StepControls {
  double beta = 0.0;
  double tol = 0.001;
  int maxit = 2000;
  bool inexact = false;
};

// The fit of the current model: on entry phid and norms belong to m; on
// return phid, norms and phi = phid + beta model_objective belong to the
// accepted model, ntrunc counts its cells on a bound, niter and cg are the
// conjugate-gradient passes and the outcome of the step's solve.
struct StepFit {
  double phid = 0.0;
  Norms norms{};
  double phi = 0.0;
  int ntrunc = 0;
  int niter = 0;
  CgResult cg{};
};

// The lines a finished solve adds: a log line when it stopped at its
// iteration limit before the tolerance (unless inexact) or broke down, and
// for those the WARNING text that follows; both empty for a converged solve.
struct CgReport {
  std::string log, warning;
};
CgReport cg_report(const CgResult& r, const StepControls& c);
// The log line to the log, the warning through the sink (a step leaves them
// to its caller's output, but writes them itself before a stop).
void write_cg_report(const CgReport& r);

// The work of the steps of a run, made once at its start (by every rank of
// a node together when the node shares the solve: the node buffers of system_mult
// and cgc) and reused by every step, CG pass and step halving.  The sparse
// stage's operators change from step to step; the matrix, the cells and
// the data stay, and so do these sizes.  Per cell it holds the CG's three
// vectors and the step (the preconditioner is formed where the CG applies
// it, from the diagonals of StepData); the held cells' lists grow with
// the largest number of cells held so far (they allocate only then).
struct StepWork {
  CellRange part;               // this rank's cells of the solve (node_cells)
  SystemMultWork system;
  CgWork cg;
  RhsWork rhs_work;
  std::vector<double> dm, pred_new;  // the step (ncell) and the trial model's data (ndata)
  // (formrhs's cell vectors and the trial model of the step halving borrow
  // the CG's p, q and r, which the step does not need at the same time; the
  // solve's right-hand side is formed in r itself, which cgc turns into the
  // residual in place, and the held cells' part of it is kept aside in
  // held_rhs for their own step.)
  std::vector<double> held_rhs;  // the right-hand side of the held cells, in the order of their list
  std::vector<int> held;         // the held cells on entry, for linsolv_try
  explicit StepWork(const InversionProblem& P);
};

// A step that cannot go on, with its numbers: every cell on a bound, or no
// step along the search direction lowers the objective; the cells at a
// bound, and the solve's outcome with its controls (its report comes before
// the stop).  The caller of the loop turns it into its messages
// (report_step_stop).
struct StepStop : std::exception {
  enum class Code { all_at_bounds, no_descent };
  Code code = Code::all_at_bounds;
  long long at_bound = 0, ncell = 0;
  CgResult cg{};
  StepControls controls{};
  const char* what() const noexcept override { return "the inversion step stopped"; }
};

// One step from m (pred = G m); fit.cg says how its solve ended (the caller
// reports it: cg_report, write_cg_report).  Throws a StepStop when every
// cell reaches a bound or no step lowers the objective.
void bounded_cg_step(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& work, const StepControls& c,
             std::vector<double>& m, std::vector<double>& pred, StepFit& fit);

// linsolv for a caller that can live with a step that finds no descent: it
// returns false instead of stopping when the step halving gives up, and then
// leaves m, pred, fit (but niter and cg) and the held-cell list as they were
// on entry (a model that no step can improve is a stationary point).
bool bounded_cg_step_try(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& work,
                 const StepControls& c, std::vector<double>& m, std::vector<double>& pred, StepFit& fit);

// The names of the step's first formulation, kept as thin wrappers.
template <class... A>
void linsolv(A&&... a) {
  bounded_cg_step(std::forward<A>(a)...);
}
template <class... A>
bool linsolv_try(A&&... a) {
  return bounded_cg_step_try(std::forward<A>(a)...);
}

}  // namespace vx
