// The step solvers of the inversion behind one interface: a bounded
// Gauss-Newton step from a model m, either at a fixed trade-off parameter
// beta (CgStepSolver: the preconditioned conjugate-gradient step of
// linsolv_mod with its step halving) or finding beta by the discrepancy
// principle in the same solve (HybridStepSolver: the hybrid Krylov solve of
// hybrid_mod inside a bounded outer iteration).  A schedule (the beta
// schedule, the fixed beta, the IRLS stage) drives one of them.
//
// Each solver has a settings record and returns a StepResult with a status;
// it writes no file and no message: what it has to say goes to the
// observer as a SolverNote, which the output step formats.
//
// Bounds are part of the interface: every step ends on a model inside the
// bounds, the cells it holds at a bound are its state (keep_held /
// restore_held for a step that is tried again), and a step with every cell
// held stops with StepStop::all_at_bounds.  The CG step holds the cells the
// last accepted step put on a bound; the hybrid step runs an active-set
// outer iteration (bounded_solve): it holds the cells a solve carries past
// the bounds, lets go the held cells the objective pulls back inside, and
// solves the free cells again.
#pragma once
#include <vector>

#include "hybrid_mod.h"
#include "linsolv_mod.h"

namespace vx {

class InversionObserver;

// METHOD hybrid (mode 1).  Each solve (the smooth stage, and every step of
// the sparse stage) finds its beta by the discrepancy principle inside one
// Krylov run (hybrid_mod), to the relative residual hybrid_tolerance; the
// beta search spans [hybrid_beta_low, hybrid_beta_high] times the starting
// beta.  Bounds: after a solve the model is clipped, the cells that left the
// bounds are held there, and the free cells are solved again from the
// clipped model, up to hybrid_max_outer solves.  A solve whose iterate
// carries free cells past the bounds stops as soon as its relative residual
// is below hybrid_bound_tolerance (the cells are held and the rest solved
// again: the accuracy of a model that the next hold changes is wasted);
// only a solve that ends with every free cell inside the bounds is solved to
// the full tolerance.  Measured on the design case of bench/bounds_bench
// (40x40x20 cells, positivity): 0.01, 0.02, 0.03, 0.05 and 0.1 gave 60, 42,
// 46, 42 and 47 passes against 74 without the early stop; 0.03 lies inside
// the flat range.  Once no free cell leaves the bounds, the held cells that
// the objective's gradient pulls back inside are let go (when their
// gradient's norm exceeds the step's accuracy) and the free cells solved
// again: the step ends on the bounded minimum, not on whichever cells an
// early solve clipped.  A solve again from a clipped
// model has at most the passes of the first solve (hybrid_resolve_passes
// times them): it works on fewer cells and a smaller residual, and one that
// needs more is the bounds fighting the data (measured in bench/bounds_bench).
// It ends at the first solve's absolute accuracy (hybrid_tolerance times that
// solve's right-hand side norm), not at a residual relative to its own
// right-hand side: its correction is small, and resolving it to 10^-3 of
// itself cost 20 passes a solve where 2 to 10 give the same model accuracy.
// Solves that cheap afford more rounds of holding before the cap: the cases
// of bench/bounds_bench settle in 8 to 10 solves.
// The basis of each solve is
// kept within hybrid_basis_bytes (between hybrid_min_basis and
// hybrid_max_basis columns).
constexpr double hybrid_tolerance = 0.001;
constexpr double hybrid_beta_low = 1e-12;
constexpr double hybrid_beta_high = 1e2;
constexpr int hybrid_max_outer = 20;
constexpr double hybrid_bound_tolerance = 0.03;
constexpr double hybrid_resolve_passes = 1.0;
constexpr double hybrid_basis_bytes = 512.0 * 1024 * 1024;
constexpr int hybrid_min_basis = 20;
constexpr int hybrid_max_basis = 400;
// The passes of one step of the sparse stage in one growing subspace
// (hybrid_steps=one): the projected IRLS step on the basis kept from the
// step before, and this many new columns from its residual.
constexpr int hybrid_irls_passes = 1;
// (The new column: hybrid_irls_inner of hybrid_mod.)

// Mode 1 stop test: phid within 5 % above the target, or below it.
constexpr double target_band = 0.05000000074505806;  // misfit band above the target
bool target_reached(double phid, double target);

// What a bounded hybrid solve did (one row of the table).
struct HybridOutcome {
  double beta = 0.0, phid = 0.0, phi = 0.0;
  Norms norms{};
  int passes = 0, ntrunc = 0, solves = 0, basis = 0, restarts = 0;
  double resid = 0.0, rhs_norm = 0.0;
  bool reached = false;  // the misfit within target_band of the target
  // When not reached, why: the target below what the free cells can give
  // (phid_lo), the last solve unconverged (max_passes), cells still
  // leaving the bounds after the last solve, or the bounds fighting the data
  // (a solve from the clipped model left a clipped model that fits worse
  // than the one it started from: rising_from -> rising_to).
  enum class Miss { none, unreachable, unconverged, clipping, bounds } miss = Miss::none;
  double phid_lo = 0.0;
  int miss_passes = 0, max_passes = 0;
  double rising_from = 0.0, rising_to = 0.0;
  // The outer cap (hybrid_max_outer solves) reached while the last solve
  // still carried `moving` free cells past the bounds: the held set has not
  // settled, the step is not converged even when its misfit is on target.
  bool capped = false;
  int moving = 0;
  // A step that misses the target keeps the best model it met: the model
  // it started from (kept_solve 0, misfit start_phid) or the clipped model
  // of solve kept_solve, whichever fits the data best.
  int kept_solve = -1;
  double start_phid = 0.0;
  // The step stopped at the passes it was allowed (the rest of a budget).
  bool cut = false;
};

// How a step ended.
enum class StepStatus {
  done,          // a step that lowered the objective (CG) or met its target (hybrid)
  no_descent,    // no step along the direction lowers the objective: m, pred as on entry
  missed_target  // a hybrid step that did not reach the target misfit (hybrid.miss says why)
};

struct StepResult {
  StepStatus status = StepStatus::done;
  double beta = 0.0, phid = 0.0, phi = 0.0;  // the beta used or found; the fit of the new model
  Norms norms{};
  int passes = 0, ntrunc = 0;  // CG passes or hybrid passes; cells at a bound
  CgResult cg{};               // the CG step's solve and its controls
  StepControls controls{};
  HybridOutcome hybrid;        // the hybrid step's outcome
};

// What a solver has to say, for the output step (which formats it).
struct SolverNote {
  enum class Kind {
    solved,  // a step ended, before its row (result: the CG solve's outcome, or why a hybrid step missed)
    row,     // the solver's line after the iteration row (result, target)
    pass,    // one solve of a bounded hybrid step (pass; phid of the clipped model, cells newly held, held
             // cells let go, target)
    repeat   // the step is tried again with another beta (beta, passes before)
  };
  Kind kind = Kind::solved;
  const StepResult* result = nullptr;
  const HybridResult* pass = nullptr;
  double phid = 0.0, target = 0.0, beta = 0.0;
  int newly = 0, released = 0, passes = 0;
};

class StepSolver {
 public:
  virtual ~StepSolver() = default;
  // True when the step finds beta (the discrepancy principle); the beta
  // given is then where its search starts.
  virtual bool finds_beta() const = 0;
  // One step from m (pred = G m; fit: the misfit and norms of m) at beta.
  // On return m and pred belong to the step's model (as on entry for
  // no_descent).  Throws StepStop when every cell is held at a bound (and,
  // for a solver that may not fail, when no step lowers the objective).
  virtual StepResult step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit& fit) = 0;
  // The held cells, kept before a step that may be tried again and put back.
  virtual void keep_held() = 0;
  virtual void restore_held() = 0;
  // How many cells the last step left at a bound.
  virtual long long held() const = 0;
};

// How the CG step solves: tolerance and pass limit of the solve (inexact:
// the limit is a deliberate budget, not reported), and whether a step that
// finds no descent may return (no_descent) instead of stopping.
struct CgStepSettings {
  double tol = 0.001;
  int maxit = 2000;
  bool inexact = false;
  bool may_fail = false;
};

class CgStepSolver : public StepSolver {
 public:
  // The problem, its fixed data, the held cells carried from step to step
  // and the work of the run (all owned by the caller).
  CgStepSolver(const InversionProblem& P, const StepData& d, BoundedStepState& st, StepWork& work)
      : P_(P), d_(d), st_(st), work_(work) {}
  CgStepSettings settings;
  bool finds_beta() const override { return false; }
  StepResult step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit& fit) override;
  void keep_held() override { kept_ = st_; }
  void restore_held() override { st_ = kept_; }
  long long held() const override { return st_.ntrunc; }

 private:
  const InversionProblem& P_;
  StepData d_;
  BoundedStepState& st_;
  BoundedStepState kept_;
  StepWork& work_;
};

// METHOD hybrid across the steps of a run: the beta the search range is
// built on, the absolute residual of the first solve (warm-started solves
// stop there too), the held cells and the basis handed from solve to solve.
struct HybridContext {
  double beta_ref = 0.0;
  double abs_tol = 0.0;
  std::vector<int> mask;  // 1 free, 0 held
  HybridBasis basis;      // the last solve's basis, for the next step
};

// The settings of a hybrid solve of the problem P (basis within the memory
// budget; beta searched around the starting beta).
HybridSettings hybrid_settings(const InversionProblem& P, double target, double beta_start, double beta_ref);

class HybridStepSolver : public StepSolver {
 public:
  HybridStepSolver(const InversionProblem& P, const StepData& d, HybridContext& hy, double target,
                   InversionObserver& report)
      : P_(P), d_(d), hy_(hy), target_(target), report_(report) {}
  bool finds_beta() const override { return true; }
  StepResult step(double beta, std::vector<double>& m, std::vector<double>& pred, const StepFit& fit) override;
  void keep_held() override {}
  void restore_held() override {}
  long long held() const override;
  // 0: every step a bounded solve to the solve's tolerance.  N > 0: a step
  // of an IRLS stage in one growing subspace (irls_step).
  int irls_passes = 0;
  // The passes the next step may take (what is left of a budget; 0: no
  // limit): a solve is cut there.
  long pass_limit = 0;

 protected:
  // One step of N = irls_passes passes on the basis carried from step to
  // step (hybrid_solve with expansions = N): the projected solution on the
  // kept basis at the beta of the discrepancy principle, clipped to the
  // bounds.  No cell leaves the solve (that would change the free cells and
  // so give up the basis): a cell is held at its bound by a stiffness
  // (held_stiffness, update_held), a cell on a bound that the residual
  // pushes outwards is left out of the new columns, and the clip keeps the
  // model inside.  m, pred are those of the clipped model.
  HybridOutcome irls_step(HybridSettings hs, std::vector<double>& m, std::vector<double>& pred);
  long long clipped_ = 0;     // irls_step: the cells the last step left on a bound
  std::vector<char> held_;    // irls_step: the cells held at a bound (update_held)
  // The bounded solve from m (pred = G m on entry; on return m, pred belong
  // to the solution): a free cell that the solution carries past a bound is
  // clipped and held, and the free cells are solved again from the clipped
  // model.
  virtual HybridOutcome bounded_solve(HybridSettings hs, std::vector<double>& m, std::vector<double>& pred);
  // Lets go the held cells of m that grad (minus half the objective's
  // gradient at m) pulls inside the bounds, when their gradient's norm
  // exceeds tol; returns how many.
  int release_held(const std::vector<double>& m, const std::vector<double>& grad, double tol);
  // The fit of the model m reached by one solve (its misfit, norms and
  // objective at the solve's beta, into o), and the solve's note.
  void note_pass(const HybridResult& r, const std::vector<double>& m, std::vector<double>& pred, HybridOutcome& o,
                 int newly, int released, double target);

  const InversionProblem& P_;
  StepData d_;
  HybridContext& hy_;
  double target_;
  InversionObserver& report_;
};

}  // namespace vx
