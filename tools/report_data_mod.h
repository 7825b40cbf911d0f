// What the run report reads from a finished run directory: the facts of the
// two logs, the iteration summary of the inversion, the observations, the
// predicted data and the model of the last iteration, the mesh (from the
// matrix file or a mesh file) and, when given, a true model.
//
// The report only reads; it never writes into the files of the run.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// "label: value" lines of a log, keyed by the label with its blanks trimmed
// and inner runs of blanks squeezed to one ("Compression   ratio" ->
// "Compression ratio"); the first line with a label wins.  An absent or
// unreadable file gives no facts.
using LogFacts = std::map<std::string, std::string>;
// The text trimmed, inner runs of blanks squeezed to one.
std::string squeeze_blanks(const std::string& s);
LogFacts read_log_facts(const std::string& path);
// The value of `label`, or "" when the log has none.
std::string log_fact(const LogFacts& facts, const std::string& label);

// One iteration line of "vxrecov.out".  Lines of the sparse stage end in a
// comment "! IRLS p= pS pE pN pZ eps= e" with the norms and the threshold of
// that iteration.
struct IterationRow {
  int it = 0;
  double beta = 0.0, misfit = 0.0;
  double norm_s = 0.0, norm_e = 0.0, norm_n = 0.0, norm_z = 0.0, model_norm = 0.0, objective = 0.0;
  long cg_iterations = 0, truncated = 0;
  bool irls = false;
  double p[4] = {0, 0, 0, 0};
  double eps = 0.0;
};

// The iteration summary of an inversion.
struct RecovSummary {
  std::vector<IterationRow> rows;
  double initial_misfit = -1.0;  // < 0 when absent
  double target = -1.0;          // mode 1 only; < 0 when absent
  double chifact = -1.0;         // mode 1 only; < 0 when absent
  double alphas[4] = {0, 0, 0, 0};
  bool have_alphas = false;
  bool finished = false;         // the file ends with the "ended on" comment
  bool sparse_declared = false;  // a "! sparse stage:" line was read
  std::string sparse_note;       // its text after "! sparse stage:"
  bool cut_line = false;         // the last line was cut short (dropped)
  std::string run_id;            // of the "! run identifier: <id>" line ("" without one)
  std::string stop_reason;       // the "! VXRECOV stopped: ..." lines of a stopped run, joined
  std::string stop_error;        // the ERROR line among them ("" when none)
  // METHOD hybrid: the "!   hybrid: ..." comment of the last solve (its
  // text after "hybrid:") and the number of such solves.
  std::string hybrid_note;
  int hybrid_solves = 0;
  // The sparse stage's length scales as the comment after "! sparse stage:"
  // gives them ("120 120 50 m (2 core cell widths; line 10 null)"); "" when
  // the stage took those of line 10 (no such comment).
  std::string sparse_scales;
  // Why the sparse stage ended unconverged ("step limit of 20 reached (...)"),
  // from "! sparse model not converged: ..."; "" when it did not.
  std::string sparse_unconverged;
  // The WARNINGs "! sparse model mark of the weighting: " (a body the data do
  // not place in depth), one per line.
  std::vector<std::string> sparse_marks;
  // Why the last hybrid solve ended unconverged ("the bounded solve stopped
  // at its cap of 10 solves with 12 cells still leaving the bounds"), from the
  // "! hybrid step not converged: ..." line before its "!   hybrid:" line;
  // "" when it converged.
  std::string hybrid_unconverged;
  // Index of the first row of the sparse stage, rows.size() when none.
  std::size_t first_irls() const;
};
// Reads "vxrecov.out".  Iteration lines hold 11 numbers, optionally followed
// by a "!" comment; an "! IRLS p= ... eps= ..." comment must hold its four
// norms and the threshold.  A missing file or a line that is neither a
// comment nor an iteration line stops with "ERROR reading iteration summary
// <path>", except a last line without its end of line (a run killed while
// writing it), which is dropped; a file without iteration lines stops with
// "ERROR: <path> lists no iteration ...".
RecovSummary read_recov_out(const std::string& path);

// The last complete iteration of a run: the highest N for which
// <dir>/vxrecov_NNN.den and <dir>/vxrecov_NNN.pre exist under exactly these
// names, the model holds one value per cell of `mesh`, the predicted data
// hold all `ndata` data lines, and `recov` lists iteration N.  0 when there
// is none.
// A pair whose model or predicted data do not carry the run identifier of
// `recov` belongs to another run: it is passed over, and its description
// ("vxrecov_007.den/.pre carry run identifier X, vxrecov.out Y") is added to
// `other_run` when given.
int last_complete_iteration(const std::string& dir, const Mesh& mesh, int ndata, const RecovSummary& recov,
                            std::vector<std::string>* other_run = nullptr);

// Names of the files a writer of the run left half done in `dir`
// (temporary names like "vxrecov_004.den.tmp.1234" or
// ".vxrecov_004.den.1234.part"), sorted.
std::vector<std::string> leftover_files(const std::string& dir);

// The first `count` lines of a control file with "!" comments and blanks
// stripped; fewer when the file is shorter, none when it cannot be read.
std::vector<std::string> control_lines(const std::string& path, std::size_t count);

// Where the report takes its inputs from; empty names are looked up in the
// logs of the run directory.
struct ReportInputs {
  std::string dir = ".";      // run directory
  std::string obs;            // observation file
  std::string mesh;           // matrix file or mesh file
  std::string true_model;     // optional true model
};

// A prior ensemble of the run (vxrecov_ens_*.den, vxrecov_ensemble.txt).
struct EnsembleBodyRow {
  std::string member;
  bool found = false;
  bool left_out = false;  // the member does not count (it stopped, or its misfit is off the target)
  double peak = 0.0, depth = 0.0, volume = 0.0;
};
struct EnsembleBodyTable {
  std::string heading;  // "body 1 positive, 8 cells, centre x ... depth ... m, agreement ..."
  std::vector<EnsembleBodyRow> rows;
  std::string verdict;  // "peak 0.3 to 0.5 g/cm3 (decided), depth of the centre ...: decided"
  bool decided = false;
};
struct EnsembleData {
  bool present = false;
  std::string note;  // why an ensemble in the folder is not shown ("" when shown or absent)
  std::vector<double> mean, spread, sign, body;  // per cell, NaN for air
  std::vector<std::string> member_lines;          // the members' lines of the table file
  std::string criteria;                           // the "! decided: ..." line, without "! "
  // The notes on the members: which counted, which is the run's own stage
  // ("! statistics over the members ...", "! depth2: the run's own ..."), without "! ".
  std::vector<std::string> member_notes;
  std::vector<EnsembleBodyTable> bodies;
};
// The ensemble of the run in `dir` when its files carry the run identifier
// `run_id` (an ensemble of another run is named in note and not shown).
EnsembleData read_ensemble(const std::string& dir, const Mesh& mesh, const ColumnCounts& above,
                           const std::string& run_id);

// Everything the report shows.
struct RunData {
  std::string dir;
  LogFacts matrix_log, recov_log;  // "vxmatrx.log", "vxrecov.log" (empty when absent)
  RecovSummary recov;
  std::string obs_file, mesh_file, den_file, pre_file, true_file, topo_file;
  bool mesh_from_matrix = false;
  Mesh mesh;
  ColumnCounts above;              // air cells per column (0 everywhere when unknown)
  ObsSet obs;                      // observations (d = gz / sd, sd)
  std::vector<double> observed;    // gz in mGal
  std::vector<double> predicted;   // gz of the last iteration in mGal
  std::vector<int> location_type;  // +1 surface, -1 borehole
  int last_it = 0;
  std::vector<double> model;       // recovered model, g/cm3, NaN for air
  std::vector<double> true_model;  // empty unless given; NaN for air
  int listed_last_it = 0;          // last iteration line of vxrecov.out (rows past last_it are dropped)
  std::vector<std::string> leftovers;                        // half-written files of a stopped run
  std::vector<std::string> other_run_pairs;                  // pairs passed over: of another run (see above)
  std::vector<std::string> recov_controls, matrix_controls;  // lines of the two input files (may be empty)
  // How vxrecov.log says each stage ended ("" when the log does not say):
  // "target misfit reached" or "objective function plateaued" for the smooth
  // stage; "converged", "skipped: <why>" or the safety net that stopped it
  // for the sparse stage.  With the settings of the sparse stage from the
  // log's echo ("steps=20 eps_floor=0.1 cooling=1.5").
  std::string smooth_end, sparse_end, sparse_controls;
  // Sensitivity per cell (sensitivity.txt of vxmatrx), NaN for air; empty
  // when the run has none, with the reason in sensitivity_note.
  std::vector<double> sensitivity;
  std::string sensitivity_file, sensitivity_note;
  // The prior ensemble of the sparse stage, when the run made one.
  EnsembleData ensemble;
  // The resolution of the smooth stage (vxrecov_resolution.den of a run with
  // a RESOLUTION line), NaN for air; empty when the run made none, with the
  // reason in resolution_note when a file in the folder is not shown.
  std::vector<double> resolution;
  std::string resolution_note;
};

// A file name of a log (relative to the run directory) made usable from the
// current directory.
std::string in_run_dir(const std::string& dir, const std::string& name);

// Reads the run.  Stops with a clear "ERROR ..." message (exit status 1)
// when a needed file is missing or does not fit the others.
RunData load_run(const ReportInputs& in);

}  // namespace vx
