// The typed settings of an inversion.  Readers (the control file of vxrecov, the Python module) resolve
// their text or arguments into these records once; the compute code
// (operators, steps, solvers, the iteration loop) takes them as numbers and
// never parses text.
//
// The terms of the model objective (Term, Norms) belong to the objective
// (model_objective_mod); the settings give the user's four alphas and norms
// in the order S, E, N, Z.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace vx {

// Weights of the model objective: smallness, easting, northing, vertical.
struct Alphas {
  double S = 0.0, E = 0.0, N = 0.0, Z = 0.0;
};

// The alphas as given: four alphas, or three length scales (metres) that
// give them; the scales of four alphas are derived for the log.
struct AlphaChoice {
  bool ok = false;
  bool from_length_scales = false;
  bool from_null = false;  // "null": the default alphas, and the sparse stage's scales from the mesh
  Alphas a;
  double Le = 0.0, Ln = 0.0, Lz = 0.0;
  std::string error;  // message line when !ok
};

// From count (4: alphas S, E, N, Z; 3: length scales Le, Ln, Lz) numbers;
// the checks and messages of the alpha line.
AlphaChoice alphas_from_values(const double* v, int count);
// The default alphas (0.0001, 1, 1, 1), as a "null" alpha line gives them.
AlphaChoice default_alphas();

// The log block that reports the alphas and length scales of a run.
std::string alpha_log_block(const AlphaChoice& p);

// The user's terms, S, E, N, Z: four alphas, four SPARSE norms.
constexpr int user_term_count = 4;

// Controls of the sparse stage (the options of the SPARSE line), with their
// defaults.  The threshold of step k is eps0 * max(cooling^-k, eps_floor) per
// term (eps0 from the smooth model); max_steps and cg_budget are only safety
// nets: a stage that reaches one has not converged and says so.
struct SparseControls {
  int max_steps = 20;       // steps=N, 1..1000
  double eps_floor = 0.1;   // eps_floor=F, fraction of eps0, min_eps_floor <= F <= 1
  double cooling = 1.5;     // cooling=C, eps divided by C per step, 1 < C <= 100
  // cg_budget=B: the stage's CG passes at most B times those of the smooth
  // stage, 0 < B <= 1000 (a run then costs at most 1 + B smooth stages).
  double cg_budget = 2.0;
  // irls=density: the IRLS weights measure the density (m - mref and its
  // differences over the cell weights) instead of the weighted model the
  // terms act on (irls=weighted, the default).  With sensitivity weighting,
  // whose weights span decades, the weighted model leaves the cells of small
  // weight below every threshold.
  bool irls_density = false;
  // cell_weights=terms: the cell weights act on the difference terms instead
  // of the model variable: a difference row measures the density jump times
  // the face weight, c w_f (rho_b - rho_a) = c w_f (x_b / w_b - x_a / w_a),
  // w_f the root mean square of the two cells' weights; the smallness, c w
  // rho = c x, is the same in both forms.  cell_weights=model (the default):
  // every term acts on x = w rho.
  bool weights_on_terms = false;
  // beta_rule=band: between steps beta moves only when the misfit is more
  // than 10 % off the target, by the ratio target / misfit (within a factor
  // 2); beta_rule=power (the default): by (target / misfit)^1.5 when it is
  // more than 2 % off.  Steps at the floor of eps are repeated alike.
  bool beta_band = false;
  // scaling=gradient: each reweighted term scaled so that its largest
  // gradient, max |R f|, equals that of its l2 form, max |f| (f what the term
  // measures); scaling=value (the default): so that at the model a step
  // starts from it keeps the value of the smooth term.  Both then share one
  // factor that keeps the total at the smooth objective's.
  bool gradient_scaling = false;
  // The stage's length scales times this factor (the alphas of the
  // difference terms times its square): scales=F on the SPARSE line (0.1 to
  // 10; 1 by default), another value for a member of a prior ensemble
  // (ensemble_mod).
  double length_scale_factor = 1.0;
  // hybrid_steps=one (METHOD hybrid): each step of the stage is one IRLS
  // step in one growing subspace, the projected problem on the basis kept
  // from the step before and one new column (one G and one G^T product);
  // hybrid_steps=solve: each step a bounded hybrid solve to the solve's
  // tolerance.  Read by the hybrid method only.
  bool hybrid_one = true;
};

// The smallest floor of the threshold, as a fraction of eps0.  Below
// sqrt(machine epsilon) (1.5e-8) eps^2 is lost beside eps0^2 in x^2 + eps^2
// wherever x is of the size of eps0, and the weights of the lp terms,
// (eps/eps0)^(p-2) where x = 0, grow without bound until they overflow.
constexpr double min_eps_floor = 1e-7;

// True when there are exactly four lp norms (S, E, N, Z), each in [0, 2].
bool sparse_norms_valid(const double* p, std::size_t count);

// One control of the sparse stage by its name on the SPARSE line.
enum class SparseControl {
  steps, eps_floor, cooling, cg_budget, irls, cell_weights, beta_rule, scaling, scales, hybrid_steps
};
constexpr int sparse_control_count = 10;
// True for a control whose value is a word (irls, cell_weights, beta_rule,
// scaling, hybrid_steps), set by set_sparse_word.
constexpr bool sparse_control_is_word(SparseControl c) {
  return c == SparseControl::irls || c == SparseControl::cell_weights || c == SparseControl::beta_rule ||
         c == SparseControl::scaling || c == SparseControl::hybrid_steps;
}

// The name of a SPARSE control ("steps", "eps_floor", "cooling",
// "cg_budget", "irls", "cell_weights", "beta_rule", "scaling", "scales", "hybrid_steps"); false when
// `name` is none of them.
bool sparse_control_named(const std::string& name, SparseControl& which);

// Why `value` cannot be the control `which` ("" when it can): steps a whole
// number from 1 to 1000, eps_floor from min_eps_floor to 1, cooling above 1 and
// at most 100, cg_budget above 0 and at most 1000.  Sets the control in c when
// it can.
std::string set_sparse_control(SparseControls& c, SparseControl which, double value);
// The same for a control whose value is a word (irls: "density" or
// "weighted"; cell_weights: "terms" or "model"; beta_rule: "band" or
// "power"; scaling: "gradient" or "value"; hybrid_steps: "one" or "solve"); a numeric control refuses any
// word here, as a word control refuses a number in set_sparse_control.
std::string set_sparse_word(SparseControls& c, SparseControl which, const std::string& value);

// ---- a prior ensemble of the sparse stage (ensemble_mod) ----

// What a member changes.
enum class MemberKind {
  depth,        // depth weighting, w = (z + z0)^(-beta/2), z0 as vxweight's default; value = beta
  distance,     // distance weighting as vxweight's default (alpha 2, r0 a tenth of the smallest cell)
  sensitivity,  // sensitivity weighting from the matrix file's diagonal (power 1/2, floor 1e-3)
  scales        // the run's weights, the sparse stage's length scales times value
};

struct EnsembleMember {
  MemberKind kind = MemberKind::depth;
  double value = 0.0;
  // The name in files and tables: depth2, depth3, distance, sensitivity,
  // scales0.5, scales2.
  std::string name() const;
  // The option word of the ENSEMBLE line that asks for it: "depth=2", "sensitivity", "scales=0.5".
  std::string option() const;
};

// The members of the ENSEMBLE line without options: depth weighting with
// beta 2 and 3, sensitivity weighting, the length scales halved and doubled.
std::vector<EnsembleMember> default_ensemble_members();

// One option word of the ENSEMBLE line into a member; the reason when it is
// none ("" when it is one).  depth=B: 0 < B <= 6; scales=F: 0.1 <= F <= 10,
// not 1; distance, sensitivity.
std::string ensemble_member_from_option(const std::string& word, EnsembleMember& m);

// The members as asked for, checked as a set: at least two, none twice.
// The reason when they are not a set ("" when they are).
std::string ensemble_members_valid(const std::vector<EnsembleMember>& members);

// Default limit on the iterations of the smooth stage, and the largest limit.
constexpr int default_max_iterations = 50;
constexpr int max_iterations_limit = 1000000;

// True when n can limit the iterations of the smooth stage (1 ..
// max_iterations_limit).
bool iteration_limit_valid(long long n);

// How mode 1 finds beta, by its word on the METHOD line: "schedule" (false)
// or "hybrid" (true); false when `word` is neither.
bool method_named(const std::string& word, bool& hybrid);

// True for mode 1 (a target misfit) and mode 2 (a fixed beta).
inline bool mode_valid(long long mode) { return mode == 1 || mode == 2; }

// Why `value` cannot be the trade-off value of `mode` ("" when it can):
// chifact above 0 in mode 1; beta not negative in mode 2 (0 starts from the
// automatic value).  `value` is read as a finite number.
std::string trade_off_problem(int mode, double value);

// Everything the iteration loop needs to know of a run, as numbers.
struct InversionSettingsValues {
  int mode = 1;             // 1 a target misfit, 2 a fixed beta
  double chifact = 1.0;     // mode 1: the target misfit is chifact x the number of data
  double fixed_beta = 0.0;  // mode 2: the beta of every step (0: the automatic value)
  double first_beta = 0.0;  // mode 1: the starting beta (0: the automatic value)
  AlphaChoice alphas = default_alphas();
  bool smooth_mod_dif = false;  // the reference model enters the derivative terms
  int max_iterations = default_max_iterations;  // of the smooth stage
  bool sparse = false;          // a sparse stage follows (SPARSE line, or sparse= in Python)
  double p[user_term_count] = {2.0, 2.0, 2.0, 2.0};  // its norms, S, E, N, Z
  SparseControls sparse_controls;
  bool hybrid = false;          // METHOD hybrid (used in mode 1 only)
  // RESOLUTION line (or resolution= in Python): the diagonal of the model
  // resolution at the end of the smooth stage (resolution_mod).
  bool resolution = false;
  // A prior ensemble of the sparse stage (ENSEMBLE line, or ensemble= in
  // Python): its members, run after the run's own stages.
  bool ensemble = false;
  std::vector<EnsembleMember> ensemble_members;
  // Threads of each member's products (0: as many members side by side as
  // the threads allow, ensemble_layout); a measurement knob of the driver.
  int ensemble_member_threads = 0;

  // The trade-off value of the mode, the first number of the control file's
  // line 2: chifact in mode 1, beta in mode 2.
  double trade_off() const { return mode == 1 ? chifact : fixed_beta; }
  double& trade_off() { return mode == 1 ? chifact : fixed_beta; }
};

}  // namespace vx
