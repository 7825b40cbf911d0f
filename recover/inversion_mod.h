// The iteration loop of vxrecov and of the Python module: bounded
// Gauss-Newton steps, the beta schedule of mode 1 (lower beta until the
// misfit reaches the target band) or its hybrid solve (METHOD hybrid: beta
// found inside one Krylov run, hybrid_mod), the plateau test of mode 2 (fixed beta)
// and the optional sparse stage.  The loop hands records and numbers to an
// InversionObserver and formats nothing; its stops are thrown with their
// numbers (LoopStop, StepStop).  The output step (InversionReport,
// inversion_report_mod) prints the progress (log and console), makes the
// stops' messages and hands every iteration to the observer of the results:
// vxrecov's (recov_files_mod) writes "vxrecov.out", vxrecov_NNN.den and vxrecov_NNN.pre, the
// Python module's keeps the table and calls the user's callback.
#pragma once
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "hybrid_mod.h"
#include "inversion_settings_mod.h"
#include "linsolv_mod.h"
#include "sparse_mod.h"
#include "step_solver_mod.h"

namespace vx {

// Constants of the stop tests and of the schedule.  0.05 and 0.001 are the
// single-precision values widened to double; 0.95 is 1 minus that 0.05.
constexpr double cooling_factor = 0.9499999992549419;        // 1 - target_band
constexpr double plateau_tolerance = 0.0010000000474974513;  // relative change of phi
constexpr double cg_tolerance = 0.001;
constexpr int cg_max_iterations = 2000;
// A starting misfit this many times the target (mode 1) or the number of data
// (mode 2) is taken for data or model values in the wrong units.
constexpr double misfit_warning_ratio = 1e6;

// The sparse stage (iteratively reweighted least squares after the smooth
// run).  Each term with p < 2 has its own threshold: eps0 is the largest
// value the term measures in the smooth model (eps_percentile), so the first
// step is close to the smooth one, and step k (from 0) uses
// eps0 * max(cooling^-k, eps_floor) (SparseControls).  At every step each
// term is scaled so that at the model it starts from it keeps the value the
// smooth operators give it: beta keeps its meaning through the stage.  Mode 1
// keeps the misfit near the target: after a step off by more than
// irls_band, beta is scaled by (target/phid)^irls_beta_exponent (at most
// irls_beta_limit either way); once eps is at its floor a step that lands
// outside target_band is repeated from the same model with a corrected beta
// (that scaling, or the slope the stage's last repeated step measured, then
// the slope through the last two tries), up to
// irls_beta_retries times, the passes of every try counted in the step's row.
// Convergence (sparse_converged): eps at its floor, the misfit within
// target_band of the target (mode 1), and the step changed the model by
// less than irls_model_tolerance (relative, 2-norm) and the total objective
// by less than irls_objective_tolerance (relative), or found no descent.
// max_steps and the CG budget are safety nets: a stage that reaches one has
// not converged and reports so.
constexpr double eps_percentile = 100.0;
constexpr double irls_band = 0.02;
constexpr double irls_beta_exponent = 1.5;
constexpr double irls_beta_limit = 4.0;
constexpr int irls_beta_retries = 3;
// beta_rule=band (SparseControls::beta_band): between steps beta moves only
// after a step more than irls_beta_band off the target, by target/phid
// within a factor irls_beta_band_step either way.
constexpr double irls_beta_band = 0.10;
constexpr double irls_beta_band_step = 2.0;
constexpr double irls_model_tolerance = 0.02;
constexpr double irls_objective_tolerance = 0.02;
// Work of the stage: each step's CG solve at most the mean passes of a smooth
// iteration (not below sparse_step_cg_min), the stage at most
// SparseControls::cg_budget times the passes of the smooth stage (then it
// ends as not converged), so that the whole run costs at most 1 + cg_budget
// times the smooth one.
constexpr int sparse_step_cg_min = 10;
// An IRLS step is an inexact Newton step: its weights are those of the last
// model and change again at the next step, so its linear system is solved
// only as closely as the outer iteration is still moving.  The relative CG
// residual asked of step k > 0 is the relative model change of step k-1,
// within [cg_tolerance, sparse_cg_tolerance_max] (a forcing term in the
// manner of inexact Newton methods); the first step, with no change yet to
// go by, asks cg_tolerance.  Early steps, whose model moves by 10-20 %,
// stop after a few passes; near convergence (changes of about 2 %) the
// steps are solved more closely, so the converged model is not an artefact
// of loose solves.
constexpr double sparse_cg_tolerance_max = 0.5;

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

enum class InversionStage { smooth, sparse };

// One finished iteration as the loop reports it.  The vectors are the
// loop's own (weighted active model, data divided by the standard
// deviations), valid during the call.
// The misfit of the data of one component: the sum over its data of the
// squared normalised residual, (pred - dobs)^2, added in data order.
struct ComponentMisfit {
  Component component = Component::gz;
  int ndata = 0;
  double phid = 0.0;
};

// The misfit of each component present in obs (components_present order);
// empty for a set of gz alone.
std::vector<ComponentMisfit> component_misfits(const ObsSet& obs, const std::vector<double>& pred,
                                               const std::vector<double>& dobs);
// The same with the components present found once for a run
// (components_present(obs)).
std::vector<ComponentMisfit> component_misfits(const std::vector<Component>& present, const ObsSet& obs,
                                               const std::vector<double>& pred, const std::vector<double>& dobs);

struct IterationRecord {
  int it = 0;
  InversionStage stage = InversionStage::smooth;
  double beta = 0.0, phid = 0.0, phi = 0.0;
  Norms norms{};
  int niter = 0, ntrunc = 0;  // CG passes, truncated cells
  const std::vector<double>* m = nullptr;
  const std::vector<double>* pred = nullptr;
  // Sparse rows: the lp threshold, the norms (S, E, N, Z) and the comment
  // that follows the row in "vxrecov.out" (0, null and empty on smooth rows).
  double eps = 0.0;
  const double* p = nullptr;
  std::string comment;
  // The misfit of each component (empty for data of gz alone).
  std::vector<ComponentMisfit> component_misfit;
};

struct SparseStep;
struct MemberResult;
struct EnsembleResult;

// The model resolution of the smooth stage (resolution_mod), as the run
// reports it: the diagonal on the active cells (0 on the cells held at a
// bound), the beta it belongs to, how it was estimated and how well.
struct ModelResolutionRecord {
  const std::vector<double>* diag = nullptr;  // active cells, valid during the call
  double beta = 0.0;
  bool local = false;     // the local estimate (tiles of columns), else the Krylov projection
  int tile = 0, margin = 0, tiles = 0;  // local: the tile's columns, the columns around it, tiles solved
  double row_seconds = 0.0;             // local: wall time of reading the rows of G
  double store_bytes = 0.0;             // local: the rows' windows kept
  int basis = 0, passes = 0, a_products = 0;
  long long held = 0;     // cells held at a bound (resolution 0)
  double change = 0.0;    // the estimate's accuracy: relative change between its last two checkpoints
                          // (local: between the margin and one column less, on a sample of tiles)
  double trace = 0.0;     // the sum of the diagonal
  bool converged = false;
  bool exhausted = false; // the basis holds every direction the data reach
  double seconds = 0.0;
};

// How a stage ended.  A sparse stage that stopped at its step limit or
// its CG budget carries the last step's changes (step), the stage's budget
// (stage_cg) and the last misfit against the target.
struct StageEnd {
  enum class Why { target_reached, plateaued, sparse_converged, sparse_step_limit, sparse_budget, sparse_skipped };
  InversionStage stage = InversionStage::smooth;
  Why why = Why::target_reached;
  const SparseStep* step = nullptr;
  long stage_cg = 0;
  // Passes the stage spent.  A hybrid step is cut at what is left of the
  // budget, a CG step only at its own pass limit (the budget is tested
  // between steps), so this can pass stage_cg.
  long used_cg = 0;
  double phid = 0.0, target = 0.0;
  // The sparse stage: the marks of the cell weighting on its last model.
  std::vector<WeightingMark> marks;
};

// A stop inside the loop, with its numbers: the smooth stage at its
// iteration limit (the best misfit and its iteration, the cells at a bound),
// a hybrid solve of the smooth stage that cannot reach the target, or the
// beta schedule stalled above a target the bounds exclude.  The
// caller of the loop turns it into the ERROR message (loop_stop_text).
struct LoopStop : std::exception {
  enum class Code { iteration_limit, hybrid_target, bounds_stall };
  Code code = Code::iteration_limit;
  double progress[2] = {0.0, 0.0};  // bounds_stall: the progress of the last steps (fractions of the distance)
  double best_phid = 0.0, target = 0.0;
  int best_it = 0;
  long long at_bound = 0, ncell = 0;
  HybridOutcome hybrid;
  const char* what() const noexcept override { return "the inversion loop stopped"; }
};

// A stage begins: the sparse stage with its scales and its work in CG
// passes (a step's limit, the stage's budget).
struct StageBegin {
  InversionStage stage = InversionStage::smooth;
  SparseScales scales;
  int step_cg = 0;
  long stage_cg = 0;
};

// Receives the results of the loop: records and numbers, in the order the
// loop makes them.  An exception thrown here ends the run (it must not be
// thrown from a parallel region: the loop calls from none).  The progress
// hooks (loop_start to stage_finished) are for the output step that formats
// the console and log lines (InversionReport); an observer of the results
// alone overrides iteration and what else it needs.
class InversionObserver {
 public:
  virtual ~InversionObserver() = default;
  // The problem of the run and the cell weights of the matrix file, before
  // the loop (recover_run calls it); both stay valid until finish().
  virtual void setup(const InversionProblem& /*P*/, const std::vector<double>& /*cell_weight*/) {}
  // The final model (weighted form, active cells) and G m (data / sd).
  virtual void finish(const std::vector<double>& /*m*/, const std::vector<double>& /*pred*/) {}
  // The misfit and norms of the starting model.
  virtual void start(double /*phid*/, const Norms& /*norms*/) {}
  // Lines of the table that are not iteration rows: the heading with the
  // starting values, the line that opens the sparse stage.
  virtual void table_text(const std::string& /*text*/) {}
  virtual void iteration(const IterationRecord& r) = 0;
  // The message that ends a stage ("Target misfit reached." ...).
  virtual void stage_end(InversionStage /*stage*/, const std::string& /*message*/) {}

  // Progress of the loop.  The starting model (its misfit, norms and G m).
  virtual void loop_start(double /*phid*/, const Norms& /*norms*/, double /*target*/,
                          const std::vector<double>& /*pred*/) {}
  // An iteration begins with this beta.
  virtual void heading(int /*it*/, double /*beta*/) {}
  // A stage begins (the sparse stage: its scales and its work).
  virtual void stage_begin(const StageBegin& /*b*/) {}
  // What a step solver has to say of its work (a solve's outcome, its line
  // after the row, a step tried again).
  virtual void solver_note(const SolverNote& /*n*/) {}
  // The changes a sparse step made.
  virtual void sparse_change(const SparseStep& /*s*/) {}
  // A stage ended.
  virtual void stage_finished(const StageEnd& /*e*/) {}
  // The model resolution of the smooth stage, after the run (RESOLUTION).
  virtual void resolution(const ModelResolutionRecord& /*r*/) {}
  // A prior ensemble (ensemble_mod): a member has run its stage; every
  // member has run (the statistics and bodies made), before finish().
  virtual void ensemble_member(const MemberResult& /*m*/) {}
  virtual void ensemble(const EnsembleResult& /*e*/) {}
};

// What the loop reports to (owned by the driver).
// Where a smooth run ended: what its sparse stage starts from (a host may
// keep it and run the sparse stage later, run_sparse_from).
// What makes an inversion problem, kept with the end of its smooth stage: a
// sparse stage started from that end must belong to the same problem, or its
// result would be no run's result.  The settings themselves, CRC-32C digests
// of the inputs as set up (models, bounds and weights as the loop sees them,
// whatever file or array they came from), and the data whole, so that a
// message can tell other data from other standard deviations.
struct ProblemPrint {
  bool set = false;
  int mode = 0;
  double trade_off = 0.0, first_beta = 0.0;  // chifact (mode 1) or beta (mode 2)
  bool hybrid = false, smooth_mod_dif = false;
  Alphas alphas;
  std::uint32_t matrix = 0, locations = 0, active = 0, initial = 0, reference = 0, bounds = 0, weights = 0;
  std::vector<double> d, sd;  // data over their standard deviations, and the standard deviations
};

// The differences between the problem of an earlier result (`was`) and this
// call's, named for a message ("standard deviations, bounds"; values of the
// settings: "chifact (1 there, 2 here)"); empty when they are the same.
std::string problem_difference(const ProblemPrint& was, const ProblemPrint& now);

struct SmoothEnd {
  ProblemPrint problem;             // the problem of the run (filled by recover_run)
  BoundedStepState st;                  // the step state after the last smooth step
  double beta = 0.0;                // the last beta
  int counter = 0;                  // as run_inversion returns it
  long smooth_cg = 0;               // conjugate-gradient passes of the stage
  std::vector<double> m, pred;      // the final model (weighted form, active cells) and G m (data / sd)
  // After a METHOD hybrid solve: what its sparse steps continue from (the
  // Krylov basis, the held cells, the reference beta and the absolute
  // residual of the first solve), as they would in the same run.
  bool hybrid = false;
  HybridContext hybrid_context;
};

struct InversionOutput {
  InversionObserver* observer = nullptr;             // the output step (InversionReport); none: silent
  SmoothEnd* smooth_end = nullptr;                   // when given, filled at the end of the smooth stage
  const std::vector<double>* cell_weight = nullptr;  // from the matrix file
  // The settings of the run: the one record the control file's reader and
  // the Python module fill (mode, chifact or beta, alphas, iteration limit, sparse norms
  // and controls, METHOD).
  InversionSettingsValues settings;
  bool target_mode() const { return settings.mode == 1; }
  // METHOD hybrid, used in mode 1 only (beta found inside each solve).
  bool hybrid() const { return settings.hybrid && settings.mode == 1; }
  // Line 10 was null: the sparse stage takes its length scales from the core
  // cell widths (sparse_mod); else it keeps the alphas of the smooth stage.
  bool sparse_scales_from_mesh() const { return settings.alphas.from_null; }
};

// The percentile q (0..100) of |v| over the entries of v (nearest rank); 0 for
// an empty v.
double abs_percentile(const std::vector<double>& v, double q);

// The beta of the next sparse step after a step that gave phid.
double irls_beta(double beta, double phid, double target);
// The beta that the slope of ln phid against ln beta through two tries of
// the same step predicts for the target (within irls_beta_limit^2 of beta2);
// irls_beta(beta2, ...) when the slope is not positive.
double irls_beta_secant(double beta1, double phid1, double beta2, double phid2, double target);
// The slope of ln phid against ln beta through two tries of one step; 0 when
// it is not a usable slope (not above 0.01, or not finite).
double irls_misfit_slope(double beta1, double phid1, double beta2, double phid2);
// The beta that a known slope of ln phid against ln beta predicts for the
// target from a try (beta, phid) (within irls_beta_limit^2 of beta);
// irls_beta(beta, ...) when slope is 0.  The first repeat of a step goes by
// the slope the last repeated step of the stage measured: the misfit of a
// reweighted step answers beta far more weakly than irls_beta_exponent
// assumes (slopes of 0.2-0.4 against its 0.67), so that guess alone needs
// up to three repeats where the misfit has to move by a factor of ten.
double irls_beta_with_slope(double beta, double phid, double target, double slope);

// The controls as the SPARSE line takes them: "steps=20 eps_floor=0.1 cooling=1.5 cg_budget=2 ..."
// (with hybrid: the hybrid_steps= the hybrid method reads).
std::string sparse_controls_text(const SparseControls& c, bool hybrid = false);

// The fraction of eps0 that step k (from 0) of the sparse stage uses:
// max(cooling^-k, eps_floor).
double eps_fraction(int k, const SparseControls& c);

// The CG pass limit of a sparse step: the mean passes of the smooth
// iterations, rounded up, at least sparse_step_cg_min, at most
// cg_max_iterations.
int sparse_step_cg_limit(long smooth_cg, int smooth_iterations);

// The relative CG tolerance of sparse step k (from 0) whose previous step
// changed the model by prev_change (relative): cg_tolerance for k = 0,
// else prev_change within [cg_tolerance, sparse_cg_tolerance_max]; a
// non-finite change gives cg_tolerance.
double sparse_step_tolerance(int k, double prev_change);

// What the convergence test of a sparse step looks at.
struct SparseStep {
  bool at_floor = false;        // eps at its floor in this step
  bool in_band = true;          // misfit within target_band of the target (always in mode 2)
  bool moved = true;            // the step lowered the objective
  double model_change = 0.0;    // ||m_k - m_(k-1)|| / ||m_(k-1)||
  double objective_change = 0.0;  // |phi_k - phi_(k-1)| / phi_k (total objective of the rows)
};
// The criterion: at the floor and in the band, and either both changes below
// their tolerances or no descent left.
bool sparse_converged(const SparseStep& s);

// What the loop starts from, for a problem whose data are already weighted:
// in mode 1 the stop "Target misfit is too large to be meaningful." when the
// target (ndata x chifact) exceeds the misfit of the reference model; the
// scaled diagonals gdiag (from the stored diagonal of G^T G) and wdiag of
// the preconditioner; and beta = 10^4 trace(G^T G) / trace(W^T W) when the
// given beta is not positive.  pred and wdiag are sized here.
void prepare_inversion(const InversionProblem& P, int mode, double chifact, const std::vector<double>& sens_diag,
                       const std::vector<double>& mref, const std::vector<double>& dobs, std::vector<double>& pred,
                       std::vector<double>& gdiag, std::vector<double>& wdiag, double& beta);

// Runs the loop from the model m (initial model) until a stop test finishes
// it, then the sparse stage when io.sparse and a norm is below 2 (SPARSE
// 2 2 2 2 is the smooth objective itself); returns the final beta.  With
// io.hybrid in mode 1 the smooth stage is one bounded hybrid solve (row 1)
// and every sparse step one more; a solve that cannot reach the target
// stops with "ERROR: the hybrid solve cannot reach the target misfit: " and
// the reason.  counter
// returns the completed iterations of the smooth stage that did not end it.
// Stops with an ERROR line naming the best misfit when the smooth stage
// reaches io.max_iterations iterations without finishing.
double run_inversion(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                     const std::vector<double>& mref, const std::vector<double>& dobs, double beta, double target,
                     const std::vector<double>& gdiag, const std::vector<double>& wdiag, std::vector<double>& m,
                     std::vector<double>& pred, int& counter);

// The sparse stage of io (its norms and controls) alone, from the end of an
// earlier smooth run on the same problem: m and pred start as from.m and
// from.pred; the steps go on as run_inversion would have gone on after that
// smooth run.  Returns the final beta.
double run_sparse_from(const InversionProblem& P, const Bounds& bounds, const InversionOutput& io,
                       const std::vector<double>& mref, const std::vector<double>& dobs, double target,
                       const std::vector<double>& gdiag, const SmoothEnd& from, std::vector<double>& m,
                       std::vector<double>& pred);

}  // namespace vx
