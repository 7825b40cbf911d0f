// A prior ensemble of the sparse stage: the compact model recomputed under
// several priors (other cell weightings, other length scales) from the same
// smooth result and the same matrix, and what the members agree on.
//
// Gravity data do not decide depth and density apart; the prior (the cell
// weighting and the length scales) does.  A body that comes back at the same
// place and with the same density under every prior tried is decided by the
// data; one whose depth or density moves from member to member is not.
//
// How a member differs from the run.  The matrix holds G(i,k)/w(k) for the
// cell weights w of the matrix file, and the model objective acts on the
// weighted model x = w m.  A member with other weights w' solves for
// x' = w' m with the operator G S, S = diag(w/w') (ColumnScaledOperator: the
// rows are not copied), its reference model, bounds, fixed cells and smooth
// start carried over by w'/w, and its model objective (alphas and the weights
// of line 12 as the run's) scaled by one factor so that, at the smooth model,
// it has the run's value: beta keeps its meaning.  A member with other length
// scales keeps the run's weights and multiplies the stage's length scales.
// Every member starts from the run's smooth model, with its beta, and runs the
// sparse stage of the run's SPARSE line (norms and controls).
//
// Members run side by side on threads of their own (ensemble_layout): each
// has its own view of the run's rows (its own work vectors; the rows are one
// copy), its own objective and work, and the sums of its products depend on
// its own thread count only.  A fixed thread count (and rank count) gives the
// same bytes whichever thread runs which member and in whatever order they
// end; the members are reported in their order.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bounds_mod.h"
#include "inversion_mod.h"
#include "matrix_file_mod.h"
#include "model_objective_mod.h"
#include "obs_mod.h"

namespace vx {

// When a body of the ensemble counts as decided: every finished member puts
// a body there; the spread of its centre's depth (largest minus smallest)
// is at most depth_spread_cells cell heights at the body or
// depth_spread_ratio of its mean depth, whichever is larger; its peaks lie
// within a factor peak_ratio_max of each other, and its volumes (of the
// cells above half the peak) within a factor volume_ratio_max; and the mean
// body agreement of its cells is at least agreement_min.  The values were
// chosen on the design cases of bench/ensemble_bench.py and judged on its
// held-back cases (docs/design/ensemble.md).
struct DecidedThresholds {
  double depth_spread_ratio = 0.4;
  double depth_spread_cells = 1.0;
  double peak_ratio_max = 1.6;
  double volume_ratio_max = 2.0;
  double agreement_min = 0.6;
  // Members that count: at least this many, or no body is decided.
  int members_min = 3;
};

// A member counts (enters the statistics and the decision) when its stage
// ran to its end with its data misfit within this share of the target (mode
// 1; every finished member in mode 2): a model that does not fit the data
// as the others do is no answer to the same question.  The band is the one
// in which the sparse stage calls its misfit on the target.
constexpr double member_misfit_band = 0.05;

// A cell is part of a body in a member when its value has at least half of
// the member's peak of that sign, and at least body_floor_share of the
// member's peak of either sign: values of the other sign a hundred times
// weaker than the bodies are no body.
constexpr double body_floor_share = 0.1;
double body_level(double peak_sign, double peak_all);

// Cell weights within this share of one constant factor of the matrix
// file's are the run's prior (the file holds seven digits of each weight).
constexpr double same_prior_tolerance = 1e-5;

struct MemberBody {
  bool found = false;
  double peak = 0.0, depth = 0.0, volume = 0.0;
};

// A body of the ensemble: the connected cells (faces) of one sign of the
// mean that at least half of the members count as part of a body.
struct EnsembleBody {
  int sign = 1;
  std::size_t cells = 0;
  double x = 0.0, y = 0.0, depth = 0.0;  // centre of its cells (m; depth below the ground)
  double agreement = 0.0;                // mean body agreement of its cells
  std::vector<MemberBody> members;       // one per member (MemberBody::found false for one not counted)
  // Over the members that found it.
  double depth_min = 0.0, depth_max = 0.0, peak_min = 0.0, peak_max = 0.0, volume_min = 0.0, volume_max = 0.0;
  bool depth_decided = false, peak_decided = false, volume_decided = false, decided = false;
};

struct MemberResult {
  EnsembleMember member;
  // The member's prior is the run's own (its cell weights are the matrix
  // file's, to a constant factor): it is the run's own sparse stage, taken
  // as it ran instead of being run again.
  bool own_stage = false;
  bool finished = false;     // the stage ran to its end (converged or on a safety net)
  bool counted = false;      // in the statistics and the decision (ensemble_statistics)
  bool converged = false;
  StageEnd::Why why = StageEnd::Why::sparse_converged;
  std::string stop;          // why the member stopped (a step with every cell at a bound), when !finished
  int steps = 0;
  long cg = 0;
  double beta = 0.0, phid = 0.0, target = 0.0;
  std::vector<double> density;  // g/cm3, active cells
};

struct EnsembleResult {
  double target = 0.0;
  bool target_mode = true;
  int at_once = 1, member_threads = 1;  // how the members ran (EnsembleLayout)
  std::vector<MemberResult> members;
  int finished = 0;  // members that entered the statistics (MemberResult::counted)
  // Per active cell (g/cm3, shares from 0 to 1), over the finished members:
  // mean, spread (standard deviation, divided by the count), the share that
  // agrees with the majority in sign, and the share that counts the cell as
  // part of a body (body_level).
  std::vector<double> mean, spread, sign_agreement, body_agreement;
  DecidedThresholds thresholds;
  std::vector<EnsembleBody> bodies;  // largest first (cells)
};

// Statistics and bodies of the members' models (density per active cell).
// Members that do not count (member_misfit_band) are left out; each
// member's `counted` is set.
void ensemble_statistics(const CellLayout& L, EnsembleResult& e);

// The run's own sparse stage as the run's report saw it (steps, passes,
// end), everything passed on unchanged to the next receiver (may be null).
class OwnStageTally final : public InversionObserver {
 public:
  explicit OwnStageTally(InversionObserver* next) : next_(next) {}
  void setup(const InversionProblem& P, const std::vector<double>& w) override { if (next_) next_->setup(P, w); }
  void finish(const std::vector<double>& m, const std::vector<double>& pred) override { if (next_) next_->finish(m, pred); }
  void start(double phid, const Norms& norms) override { if (next_) next_->start(phid, norms); }
  void table_text(const std::string& text) override { if (next_) next_->table_text(text); }
  void iteration(const IterationRecord& r) override;
  void stage_end(InversionStage stage, const std::string& message) override { if (next_) next_->stage_end(stage, message); }
  void loop_start(double phid, const Norms& norms, double target, const std::vector<double>& pred) override {
    if (next_) next_->loop_start(phid, norms, target, pred);
  }
  void heading(int it, double beta) override { if (next_) next_->heading(it, beta); }
  void stage_begin(const StageBegin& b) override { if (next_) next_->stage_begin(b); }
  void solver_note(const SolverNote& n) override { if (next_) next_->solver_note(n); }
  void sparse_change(const SparseStep& st) override { if (next_) next_->sparse_change(st); }
  void stage_finished(const StageEnd& e) override;
  void resolution(const ModelResolutionRecord& r) override { if (next_) next_->resolution(r); }
  void ensemble_member(const MemberResult& m) override { if (next_) next_->ensemble_member(m); }
  void ensemble(const EnsembleResult& e) override { if (next_) next_->ensemble(e); }

  bool ended = false;  // the sparse stage reached its end (converged or on a safety net)
  StageEnd::Why why = StageEnd::Why::sparse_converged;
  int steps = 0;
  long cg = 0;
  double beta = 0.0, phid = 0.0;

 private:
  InversionObserver* next_;
};

// Everything a run's ensemble needs from the run: its problem and model
// space, settings, the smooth end, and the matrix file's records.
struct EnsembleRun {
  const InversionProblem& P;
  const MatrixFile& file;  // mesh, air cells, cell weights, stored diagonal (no rows needed)
  const ObsSet& obs;       // the data locations
  const Bounds& bounds;
  const std::vector<double>& mref;
  const std::vector<double>& gdiag;
  const InversionSettingsValues& settings;
  double target = 0.0;
  const SmoothEnd& from;
  // The weights of line 12: a file name, or weights held (copied per member).
  std::string weight_file = "null";
  const ObjectiveWeights* weights = nullptr;
  // Threads of each member's products (0: ensemble_layout's choice).
  int member_threads = 0;
  // The run's own sparse stage and its final model (weighted form, active
  // cells), when it ran to its end: a member with the run's prior takes them.
  const OwnStageTally* own = nullptr;
  const std::vector<double>* own_model = nullptr;
};

// How the members share the threads of a run: at_once members side by side,
// each with member_threads threads in its products.  With T threads and n
// members: T / n threads each (at least one), as many members at once as
// that allows (at most n); member_threads > 0 asks for that many threads per
// member instead (at most T; T is one member at a time).  Under mpirun with
// several ranks one member at a time with every thread: the ranks' products
// meet in every step.
struct EnsembleLayout {
  int at_once = 1;
  int member_threads = 1;
};
EnsembleLayout ensemble_layout(int threads, std::size_t members, int ranks, int member_threads = 0);

// Runs every member's sparse stage from run.from and gathers the result.
// Reports nothing itself: member_done(i, result) is called after each
// member (may be null).
EnsembleResult run_ensemble(const EnsembleRun& run, const std::vector<EnsembleMember>& members,
                            const std::function<void(const MemberResult&)>& member_done = {});

// The text of a stage's end for tables: "converged", "step limit", "CG budget".
std::string member_end_text(const MemberResult& m);

}  // namespace vx
