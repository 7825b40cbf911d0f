/*
 * Reads what a vxrecov run directory leaves behind and gathers it into one RunData for a report:
 * the logs as label/value facts, the iteration summary vxrecov.out, the last model and predicted
 * data that are both complete and of the same run, the observations and the mesh, and the optional
 * sensitivity, ensemble and resolution files. load_run sets the order. The logs come first, since
 * they name the observation, mesh and topography files; then come the mesh and its air counts,
 * then the data, then the iteration files, which need the mesh, the data count and the run
 * identifier. Missing required files stop with a message; optional ones leave an empty vector and
 * a note saying why.
 */
#include "report_data_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "matrix_file_mod.h"
#include "model_io_mod.h"
#include "run_lock_mod.h"
#include "topography_mod.h"
#include "vtk_mod.h"

namespace vx {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The numbers of a comment line "! v1 v2 ...   !! label".
bool comment_numbers(const std::string& line, double* v, std::size_t n) {
  // The numbers lie between the first '!' and the "!!" after it; for example, "! 1 2.5   !! mode,
  // chifact" yields 1 and 2.5. The text between them must parse as n reals, else false.
  const std::size_t start = line.find('!');
  const std::size_t label = line.find("!!", start + 1);
  if (start == std::string::npos || label == std::string::npos) return false;
  return parse_reals(line.substr(start + 1, label - start - 1), v, n) == ReadStatus::ok;
}

bool is_text_absent(const std::string& name) {
  // An empty name, or a name beginning with "null" or "NULL", means no file.
  return name.empty() || name.compare(0, 4, "null") == 0 || name.compare(0, 4, "NULL") == 0;
}

bool file_exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// A matrix file begins with the length of its first record, 20, as a
// little-endian 32-bit integer; a text mesh file never does.
bool looks_like_matrix_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char b[4] = {0, 0, 0, 0};
  const bool four = std::fread(b, 1, 4, f) == 4;
  std::fclose(f);
  // A file that cannot be opened, or one shorter than four bytes, is taken to be a text mesh file.
  return four && b[0] == 20 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

// Reads a model file of the mesh; air (the -100 marker, or cells above the
// ground of `above`) becomes NaN.
std::vector<double> read_model_nan_air(const std::string& file, const std::string& kind, const Mesh& mesh,
                                       const ColumnCounts& above) {
  std::vector<double> values;
  read_model_full(file, kind, mesh, values);
  const std::vector<unsigned char> hidden = hidden_cells(mesh, values, &above);
  for (std::size_t c = 0; c < values.size(); ++c)
    if (hidden[c] || !std::isfinite(values[c])) values[c] = std::numeric_limits<double>::quiet_NaN();
  return values;
}

// Values match when they differ by at most 1e-6 times the larger of 1 and |a|. So 500000 and
// 500000.4 match (tolerance 0.5), but 500000 and 500001 do not.
bool same_coordinate(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(a)); }

}  // namespace

// Trims the text, then turns each run of spaces and tabs into one space, so "Input  \t file"
// becomes "Input file". Log labels are compared in this form.
std::string squeeze_blanks(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool blank = false;
  for (char c : trim(s)) {
    const bool b = c == ' ' || c == '\t';
    if (b && blank) continue;
    out += b ? ' ' : c;
    blank = b;
  }
  return out;
}

// Each line with a colon gives one fact: the squeezed text before the first colon is the label,
// and the trimmed rest is the value. emplace keeps the first value when a label repeats. A file
// that cannot be opened gives no facts.
LogFacts read_log_facts(const std::string& path) {
  LogFacts facts;
  std::ifstream in(path);
  std::string line;
  while (in && read_text_line(in, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string label = squeeze_blanks(line.substr(0, colon));
    if (label.empty()) continue;
    facts.emplace(label, trim(line.substr(colon + 1)));
  }
  return facts;
}

std::string log_fact(const LogFacts& facts, const std::string& label) {
  const auto it = facts.find(label);
  // An absent label gives an empty string, which callers treat as "not named".
  return it == facts.end() ? std::string() : it->second;
}

std::size_t RecovSummary::first_irls() const {
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (rows[r].irls) return r;
  // Returns rows.size() when no row is an IRLS iteration.
  return rows.size();
}

namespace {

// The IRLS comment of an iteration line: "IRLS p= pS pE pN pZ eps= e".
bool parse_irls_comment(const std::string& c, IterationRow& r) {
  // Searching from offset 4 skips the word "IRLS". "p=" must come before "eps=", the four p values
  // must lie in 0..2, and eps must be finite and positive; otherwise the whole iteration line is
  // rejected.
  const std::size_t p = c.find("p=", 4), e = c.find("eps=", 4);
  if (trim(c).compare(0, 4, "IRLS") != 0 || p == std::string::npos || e == std::string::npos || e < p) return false;
  if (parse_reals(c.substr(p + 2, e - p - 2), r.p, 4) != ReadStatus::ok) return false;
  if (parse_reals(c.substr(e + 4), &r.eps, 1) != ReadStatus::ok) return false;
  for (double v : r.p)
    if (!std::isfinite(v) || v < 0.0 || v > 2.0) return false;
  return std::isfinite(r.eps) && r.eps > 0.0;
}

// The comment lines vxrecov writes when a run stops: "! VXRECOV stopped:
// <first line of the message>" ("! VXRECOV interrupted: ..." when a signal
// stopped it), then "!   <line>" for each further line.
void note_stop_line(const std::string& t, RecovSummary& s) {
  static const std::string head = "! VXRECOV stopped:", signal_head = "! VXRECOV interrupted:";
  std::string line;
  // h is the length of whichever heading starts the line, or 0 for neither.
  const std::size_t h = t.compare(0, head.size(), head) == 0                 ? head.size()
                        : t.compare(0, signal_head.size(), signal_head) == 0 ? signal_head.size()
                                                                             : 0;
  if (h > 0) {
    // A new heading replaces what an earlier stop recorded, so the last stop in the file wins.
    s.stop_reason.clear();
    s.stop_error.clear();
    line = trim(t.substr(h));
  } else if (!s.stop_reason.empty() && t.compare(0, 4, "!   ") == 0) {
    line = trim(t.substr(4));
  } else {
    return;
  }
  // Empty lines add nothing. Once the reason passes 2000 characters, later lines are ignored,
  // which bounds its length.
  if (line.empty() || s.stop_reason.size() > 2000) return;
  s.stop_reason += (s.stop_reason.empty() ? "" : " ") + line;
  // The first line that begins with ERROR is also kept on its own as the error.
  if (s.stop_error.empty() && line.compare(0, 5, "ERROR") == 0) s.stop_error = line;
}

// One iteration line; false when it is not one.
bool parse_iteration_line(const std::string& t, IterationRow& r) {
  const std::size_t bang = t.find('!');
  double v[11];
  // An iteration line has eleven numbers before any '!': iteration, beta, misfit, four norms,
  // model norm, objective, CG iterations and truncated count.
  if (parse_reals(t.substr(0, bang), v, 11) != ReadStatus::ok) return false;
  for (double x : v)
    if (!std::isfinite(x)) return false;
  r.it = static_cast<int>(v[0]);
  r.beta = v[1];
  r.misfit = v[2];
  r.norm_s = v[3];
  r.norm_e = v[4];
  r.norm_n = v[5];
  r.norm_z = v[6];
  r.model_norm = v[7];
  r.objective = v[8];
  r.cg_iterations = static_cast<long>(v[9]);
  r.truncated = static_cast<long>(v[10]);
  // r.it != v[0] rejects a fractional iteration number such as 2.5. The two counts must be
  // non-negative and at most 1e15.
  if (r.it < 1 || r.it != v[0] || v[9] < 0 || v[10] < 0 || v[9] > 1e15 || v[10] > 1e15) return false;
  // An IRLS comment must parse in full, or the line is not an iteration.
  if (bang != std::string::npos && contains(t.substr(bang + 1), "IRLS")) {
    if (!parse_irls_comment(t.substr(bang + 1), r)) return false;
    r.irls = true;
  }
  return true;
}

}  // namespace

RecovSummary read_recov_out(const std::string& path) {
  const std::string error = "\nERROR reading iteration summary " + path + "\n";
  std::ifstream in(path, std::ios::binary);
  if (!in) fatal_exit(error);
  // The file is read whole and split here, so a last line with no newline can be told apart from a
  // complete one.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fatal_exit(error);
  RecovSummary s;
  std::size_t pos = 0;
  std::string hybrid_pending;  // a cap line whose solve line is still to come
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    const bool complete = eol != std::string::npos;
    if (!complete) eol = text.size();
    const std::string t = trim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (t.empty()) continue;
    // Each comment line is matched against the known forms in turn. A line matching none is
    // offered to note_stop_line.
    if (t[0] == '!') {
      double v[4];
      if (contains(t, "!! mode, chifact") && comment_numbers(t, v, 2)) {
        s.chifact = v[1];
      } else if (contains(t, "!! initial misfit") && comment_numbers(t, v, 1)) {
        s.initial_misfit = v[0];
      } else if (contains(t, "!! target data misfit") && comment_numbers(t, v, 1)) {
        s.target = v[0];
      } else if (contains(t, "!! alpha values") && comment_numbers(t, v, 4)) {
        for (int a = 0; a < 4; ++a) s.alphas[a] = v[a];
        s.have_alphas = true;
      } else if (t.compare(0, 15, "! sparse stage:") == 0) {
        s.sparse_declared = true;
        s.sparse_note = trim(t.substr(15));
      } else if (t.compare(0, 24, "! sparse length scales: ") == 0) {
        s.sparse_scales = trim(t.substr(24));
      } else if (t.compare(0, 30, "! sparse model not converged: ") == 0) {
        s.sparse_unconverged = trim(t.substr(30));
      } else if (t.compare(0, 38, "! sparse model mark of the weighting: ") == 0) {
        // At most 16 marks are kept.
        if (s.sparse_marks.size() < 16) s.sparse_marks.push_back(trim(t.substr(38)));
      } else if (t.compare(0, 29, "! hybrid step not converged: ") == 0) {
        // The status is held until the next hybrid solve line takes it.
        hybrid_pending = trim(t.substr(29));
      } else if (contains(t, " ended on:")) {
        s.finished = true;
      } else if (t.compare(0, 12, "!   hybrid: ") == 0) {
        s.hybrid_note = trim(t.substr(12));
        ++s.hybrid_solves;
        // The status follows the solve that gave the last model.
        s.hybrid_unconverged = hybrid_pending;
        hybrid_pending.clear();
      } else if (!run_id_of_line(t).empty()) {
        // The run identifier line is matched after all the fixed forms.
        s.run_id = run_id_of_line(t);
      } else {
        note_stop_line(t, s);
      }
      continue;
    }
    IterationRow r;
    if (!parse_iteration_line(t, r)) {
      // A run killed while writing its last line leaves it without its end.
      if (!complete) {
        s.cut_line = true;
        break;
      }
      // A malformed line that does end in a newline stops the read.
      fatal_exit(error);
    }
    // Iteration numbers must rise strictly; a repeated or earlier number stops the read.
    if (!s.rows.empty() && r.it <= s.rows.back().it) fatal_exit(error);
    s.rows.push_back(r);
  }
  // A summary with comments but no iteration stops, quoting the stop reason when one was recorded.
  if (s.rows.empty())
    fatal_exit("\nERROR: " + path + " lists no iteration (the run stopped before its first)\n" +
               (s.stop_reason.empty() ? std::string() : "the run stopped: " + s.stop_reason + "\n"));
  return s;
}

namespace {

// True when the model `den` and the predicted data `pre` (when present)
// carry the run identifier `id` ("" on both sides: files of a version that
// wrote none).  Otherwise the pair is described in `other_run`.
bool pair_of_run(const std::string& den, const std::string& pre, const std::string& id,
                 std::vector<std::string>* other_run) {
  const std::string id_den = run_id_of_file(den);
  // A missing .pre counts as carrying the expected identifier, so the model alone decides.
  const std::string id_pre = file_exists(pre) ? run_id_of_file(pre) : id;
  if (id_den == id && id_pre == id) return true;
  if (other_run) {
    // The name shown is the model path without ".den" and without its directory, so
    // run/vxrecov_003.den gives vxrecov_003. With no '/', npos + 1 wraps to 0 and the whole stem
    // is used.
    const std::string stem = den.substr(0, den.size() - 4), name = stem.substr(stem.find_last_of('/') + 1);
    auto shown = [](const std::string& v) { return v.empty() ? std::string("none") : v; };
    std::string t = name + ".den/.pre carry run identifier " + shown(id_den);
    if (id_pre != id_den) t += " / " + shown(id_pre);
    other_run->push_back(t + ", vxrecov.out " + shown(id));
  }
  return false;
}

}  // namespace

int last_complete_iteration(const std::string& dir, const Mesh& mesh, int ndata, const RecovSummary& recov,
                            std::vector<std::string>* other_run) {
  std::vector<int> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    const std::string stem = "vxrecov_", ext = ".den";
    // Only names of the form vxrecov_<digits>.den, with at least three characters between prefix
    // and extension, are considered.
    if (name.size() < stem.size() + 3 + ext.size() || name.compare(0, stem.size(), stem) != 0 ||
        name.compare(name.size() - ext.size(), ext.size(), ext) != 0)
      continue;
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - ext.size());
    // With at most nine digits, std::stoi cannot overflow an int.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const int it = std::stoi(digits);
    // Only the names vxrecov writes (no extra leading zeros).
    if (it > 0 && iteration_file_name("vxrecov", "den", it) == name) found.push_back(it);
  }
  // Newest first, so the first iteration that passes every check is the answer.
  std::sort(found.rbegin(), found.rend());
  for (int it : found) {
    bool listed = false;
    for (const IterationRow& r : recov.rows) listed |= r.it == it;
    const std::string den = iteration_file_name(in_run_dir(dir, "vxrecov"), "den", it);
    const std::string pre = iteration_file_name(in_run_dir(dir, "vxrecov"), "pre", it);
    // A pair from another run is described in other_run and skipped, even when vxrecov.out lists
    // that iteration.
    if (!pair_of_run(den, pre, recov.run_id, other_run)) continue;
    // The iteration must also be a row of vxrecov.out and have its .pre file.
    if (!listed || !file_exists(pre)) continue;
    // A file cut short stops its reader: the iteration is not complete.
    try {
      std::vector<double> values;
      // The predicted file must hold exactly as many data as the observations. The model is read
      // only to check that it fits the mesh; the values are discarded.
      if (read_predicted_file(pre, values).ndata != ndata) continue;
      read_model_full(den, "model", mesh, values);
    } catch (const Stop&) {
      continue;
    }
    return it;
  }
  // Returns 0 when no iteration passes every check.
  return 0;
}

// Collects names that start with vxrecov_ or .vxrecov_, are not report files, and either contain
// .tmp or end in .part. The list is sorted so it comes out in a fixed order.
std::vector<std::string> leftover_files(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    const bool of_run = name.compare(0, 8, "vxrecov_") == 0 || name.compare(0, 9, ".vxrecov_") == 0;
    const bool report = name.find("vxrecov_report") != std::string::npos;
    const bool half = contains(name, ".tmp") || (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0);
    if (of_run && !report && half) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Reads up to count lines, each cut at its first '!' and trimmed. Blank lines are kept as empty
// strings, so positions follow the file's lines.
std::vector<std::string> control_lines(const std::string& path, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (lines.size() < count && in && read_text_line(in, line)) {
    const std::size_t bang = line.find('!');
    lines.push_back(trim(bang == std::string::npos ? line : line.substr(0, bang)));
  }
  return lines;
}

std::string in_run_dir(const std::string& dir, const std::string& name) {
  // Absolute names, and names under an empty or "." directory, are left unchanged. A slash is
  // added only when dir lacks one, so ("run", "vxrecov.log") gives run/vxrecov.log.
  if (name.empty() || name[0] == '/' || dir.empty() || dir == ".") return name;
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

namespace {

// The lines of vxrecov.log that end a stage (see RunData::smooth_end).
void read_stage_ends(const std::string& path, RunData& run) {
  // Later lines overwrite earlier ones, so each field holds the last end the log reports.
  std::ifstream in(path);
  std::string line;
  while (in && read_text_line(in, line)) {
    const std::string t = trim(line);
    if (t == "Target misfit reached.")
      run.smooth_end = "target misfit reached";
    else if (t == "Objective function has plateaued.")
      run.smooth_end = "objective function plateaued";
    else if (t == "Sparse model converged.")
      run.sparse_end = "converged";
    else if (t.compare(0, 21, "Sparse stage skipped:") == 0)
      run.sparse_end = "skipped:" + t.substr(21);
    else if (t == "Sparse stage: step limit reached.")
      run.sparse_end = "not converged: step limit reached";
    else if (t == "Sparse stage: CG budget spent.")
      run.sparse_end = "not converged: CG budget spent";
  }
}

}  // namespace

RunData load_run(const ReportInputs& in) {
  RunData run;
  // An empty directory means the current one.
  run.dir = in.dir.empty() ? "." : in.dir;
  std::error_code ec;
  if (!std::filesystem::is_directory(run.dir, ec)) fatal_exit("\nERROR: run directory not found: " + run.dir + "\n");

  run.matrix_log = read_log_facts(in_run_dir(run.dir, "vxmatrx.log"));
  run.recov_log = read_log_facts(in_run_dir(run.dir, "vxrecov.log"));
  read_stage_ends(in_run_dir(run.dir, "vxrecov.log"), run);
  run.sparse_controls = log_fact(run.recov_log, "sparse control");
  const std::string out_file = in_run_dir(run.dir, "vxrecov.out");
  if (!file_exists(out_file))
    fatal_exit("\nERROR: no iteration summary vxrecov.out in " + run.dir + " (not a vxrecov run directory?)\n");
  run.recov = read_recov_out(out_file);

  // Observations and mesh: as given, else as the logs of the run name them.
  run.obs_file = in.obs;
  if (run.obs_file.empty()) {
    std::string named = log_fact(run.recov_log, "Observations file");
    if (named.empty()) named = log_fact(run.matrix_log, "Observations file");
    if (named.empty())
      fatal_exit("\nERROR: no observation file given and none named in the logs of " + run.dir + "\n");
    // One file, or several joined by " + ", each relative to the run directory.
    run.obs_file.clear();
    for (const std::string& name : data_file_names(named))
      run.obs_file += (run.obs_file.empty() ? "" : " + ") + in_run_dir(run.dir, name);
  }
  run.mesh_file = in.mesh;
  if (run.mesh_file.empty()) {
    std::string named = log_fact(run.recov_log, "Sensitivity file");
    // The sensitivity file vxrecov used is preferred when it exists; otherwise the mesh file named
    // in vxmatrx's log is used.
    if (named.empty() || !file_exists(in_run_dir(run.dir, named))) named = log_fact(run.matrix_log, "Mesh file");
    if (named.empty()) fatal_exit("\nERROR: no matrix or mesh file given and none named in the logs of " + run.dir + "\n");
    run.mesh_file = in_run_dir(run.dir, named);
  }
  const std::string topo = log_fact(run.matrix_log, "Topography file");
  if (!is_text_absent(topo) && file_exists(in_run_dir(run.dir, topo))) run.topo_file = in_run_dir(run.dir, topo);

  int ndata = -1;
  // A matrix file carries the mesh, the air counts and the data count, so no topography is read. A
  // text mesh takes its air from the topography file, or has no air cells when there is none.
  if (looks_like_matrix_file(run.mesh_file)) {
    MatrixFile head = read_matrix_head(run.mesh_file);
    run.mesh = std::move(head.mesh);
    run.above = std::move(head.above);
    run.mesh_from_matrix = true;
    ndata = head.ndata;
  } else {
    run.mesh = read_mesh(run.mesh_file);
    run.above = run.topo_file.empty() ? ColumnCounts(run.mesh.ncolumns(), 0) : read_topography(run.topo_file, run.mesh);
  }

  // Without a matrix file, a first read of the observations gives the count that the full read
  // below expects.
  if (ndata < 0) ndata = read_data_files(run.obs_file, false).ndata;
  run.obs = read_data_files(run.obs_file, true, ndata);
  run.observed.resize(run.obs.ndata);
  // Each observed value is rebuilt as d times sd.
  for (int n = 0; n < run.obs.ndata; ++n) run.observed[n] = run.obs.d[n] * run.obs.sd[n];
  run.location_type = data_location_types(run.obs, run.mesh, run.above);

  // The last complete iteration and its files; iteration lines past it
  // (a run stopped while writing its files) are left out.
  run.leftovers = leftover_files(run.dir);
  // This is taken before the rows are trimmed, so the report can tell how far vxrecov.out went.
  run.listed_last_it = run.recov.rows.back().it;
  run.last_it = last_complete_iteration(run.dir, run.mesh, run.obs.ndata, run.recov, &run.other_run_pairs);
  if (run.last_it == 0) {
    std::string other;
    for (const std::string& p : run.other_run_pairs) other += "       of another run: " + p + "\n";
    fatal_exit("\nERROR: no model and predicted-data files vxrecov_NNN.den and .pre in " + run.dir + "\n" +
               "       (none complete, listed in vxrecov.out and of the mesh of " + run.mesh_file + ")\n" + other);
  }
  while (run.recov.rows.back().it > run.last_it) run.recov.rows.pop_back();
  run.den_file = iteration_file_name(in_run_dir(run.dir, "vxrecov"), "den", run.last_it);
  run.pre_file = iteration_file_name(in_run_dir(run.dir, "vxrecov"), "pre", run.last_it);

  const ObsSet at = read_predicted_file(run.pre_file, run.predicted);
  bool match = at.ndata == run.obs.ndata;
  // The predicted file must list the same points in the same order, each coordinate equal under
  // same_coordinate.
  for (int n = 0; match && n < at.ndata; ++n)
    match = same_coordinate(at.x[n], run.obs.x[n]) && same_coordinate(at.y[n], run.obs.y[n]) &&
            same_coordinate(at.z[n], run.obs.z[n]);
  if (!match)
    fatal_exit("\nERROR: predicted data file " + run.pre_file + " does not match the observation file " +
               run.obs_file + "\n");

  run.model = read_model_nan_air(run.den_file, "model", run.mesh, run.above);
  if (!in.true_model.empty()) {
    run.true_file = in.true_model;
    run.true_model = read_model_nan_air(run.true_file, "true model", run.mesh, run.above);
  }

  // The input files of the two programs, as their logs name them.
  const std::string recov_input = log_fact(run.recov_log, "Input file");
  if (!recov_input.empty()) run.recov_controls = control_lines(in_run_dir(run.dir, recov_input), 12);
  const std::string matrix_input = log_fact(run.matrix_log, "Input file");
  if (!matrix_input.empty()) run.matrix_controls = control_lines(in_run_dir(run.dir, matrix_input), 7);

  // Where the data constrain the model: the mean sensitivity per cell that
  // vxmatrx writes.
  const std::string sens = in_run_dir(run.dir, "sensitivity.txt");
  if (!file_exists(sens) && run.mesh_from_matrix) {
    // Else the diagonal of G^T G that the matrix file keeps: per cell below
    // the ground (columns in cell order, each from the ground down)
    // sum_i (G(i,k)/w(k))^2; sqrt(diag) w(k) / volume is in the units of
    // the mean sensitivity and falls off with depth the same way.
    try {
      const MatrixFile mf = read_matrix_file(run.mesh_file);
      const Mesh& m = run.mesh;
      std::size_t ground = 0;
      // Counts the cells below the ground: nz minus each column's air count, with the air count
      // capped at nz. For example, nz = 20 with 3 air cells gives 17.
      for (int c : run.above) ground += static_cast<std::size_t>(m.nz - std::min(c, m.nz));
      // Both arrays must hold exactly one value per ground cell; otherwise the note is set and no
      // sensitivity is kept.
      if (mf.sens_diag.size() == ground && mf.cell_weight.size() == ground) {
        run.sensitivity.assign(m.ncells(), std::numeric_limits<double>::quiet_NaN());
        std::size_t r = 0;
        // Walks j, then i, then each column from its first ground cell down, which is the order of
        // both arrays; r advances once per ground cell.
        for (int j = 0; j < m.ny; ++j)
          for (int i = 0; i < m.nx; ++i)
            for (int k = std::min(run.above[column_index(m, i, j)], m.nz); k < m.nz; ++k, ++r) {
              const double v = std::sqrt(std::max(0.0, mf.sens_diag[r])) * mf.cell_weight[r] / m.volume(i, j, k);
              // Cells whose value is zero, negative or non-finite stay NaN.
              if (std::isfinite(v) && v > 0.0) run.sensitivity[m.cell(i, j, k)] = v;
            }
        run.sensitivity_file = run.mesh_file;
      } else {
        run.sensitivity_note = "the diagonal of the matrix file does not fit its mesh";
      }
    } catch (const Stop&) {
      run.sensitivity.clear();
      run.sensitivity_note = "no sensitivity.txt in the run directory, and the matrix file cannot be read";
    }
  } else if (!file_exists(sens)) {
    run.sensitivity_note = "the run directory has no sensitivity.txt (written by vxmatrx) and no matrix file is used";
  } else {
    try {
      run.sensitivity = read_model_nan_air(sens, "sensitivity", run.mesh, run.above);
      run.sensitivity_file = sens;
      // Non-positive values become NaN; NaN fails the test too and stays NaN.
      for (double& v : run.sensitivity)
        if (!(v > 0.0)) v = std::numeric_limits<double>::quiet_NaN();
    } catch (const Stop&) {
      run.sensitivity.clear();
      run.sensitivity_note = "sensitivity.txt of the run directory does not fit the mesh";
    }
  }
  // The ensemble and resolution files are used only when their run identifier matches the one in
  // vxrecov.out.
  run.ensemble = read_ensemble(run.dir, run.mesh, run.above, run.recov.run_id);
  const std::string resolution_file = in_run_dir(run.dir, "vxrecov_resolution.den");
  if (file_exists(resolution_file)) {
    if (run_id_of_file(resolution_file) != run.recov.run_id) {
      run.resolution_note = "vxrecov_resolution.den is not a file of this run (its run identifier differs from vxrecov.out's)";
    } else {
      try {
        run.resolution = read_model_nan_air(resolution_file, "model", run.mesh, run.above);
      } catch (const Stop&) {
        run.resolution_note = "vxrecov_resolution.den does not fit the mesh";
      }
    }
  }
  return run;
}

EnsembleData read_ensemble(const std::string& dir, const Mesh& mesh, const ColumnCounts& above,
                           const std::string& run_id) {
  EnsembleData e;
  const std::string table = in_run_dir(dir, "vxrecov_ensemble.txt");
  // With no table there is no ensemble, and no note is set.
  if (!file_exists(table)) return e;
  const char* files[] = {"vxrecov_ens_mean.den", "vxrecov_ens_spread.den", "vxrecov_ens_sign.den",
                         "vxrecov_ens_body.den"};
  // All four model files and the table must carry the run's identifier. When a check fails, the
  // note names the model file being checked at that point.
  for (const char* f : files)
    if (run_id_of_file(in_run_dir(dir, f)) != run_id || run_id_of_file(table) != run_id) {
      e.note = std::string(f) + " is not a file of this run (its run identifier differs from vxrecov.out's)";
      return e;
    }
  try {
    e.mean = read_model_nan_air(in_run_dir(dir, files[0]), "model", mesh, above);
    e.spread = read_model_nan_air(in_run_dir(dir, files[1]), "model", mesh, above);
    e.sign = read_model_nan_air(in_run_dir(dir, files[2]), "model", mesh, above);
    e.body = read_model_nan_air(in_run_dir(dir, files[3]), "model", mesh, above);
  } catch (const Stop&) {
    // If any model does not fit the mesh, all four are discarded and only the note is kept.
    e = EnsembleData{};
    e.note = "the ensemble's files do not fit the mesh";
    return e;
  }
  std::ifstream in(table);
  std::string line;
  bool members = false;
  // A line starting "! member" opens the member block, and a blank line closes it. A line starting
  // "body " opens a body table; the indented lines after it give that body's verdict and rows.
  while (std::getline(in, line)) {
    if (line.rfind("! member", 0) == 0) {
      members = true;
      continue;
    }
    // The "decided" line is kept without its leading "! ".
    if (line.rfind("! decided: ", 0) == 0) e.criteria = line.substr(2);
    if (line.rfind("! statistics over the members ", 0) == 0 ||
        (line.size() > 2 && line[0] == '!' && line.find(": the run's own sparse stage") != std::string::npos))
      e.member_notes.push_back(line.substr(2));
    // Other comment lines are skipped. A blank line also ends the member block.
    if (line.empty() || line[0] == '!') {
      if (line.empty()) members = false;
      continue;
    }
    if (members) {
      e.member_lines.push_back(line);
      continue;
    }
    if (line.rfind("body ", 0) == 0) {
      e.bodies.push_back(EnsembleBodyTable{line, {}, "", false});
      continue;
    }
    // Lines before any body, or not indented by two spaces, are ignored.
    if (e.bodies.empty() || line.rfind("  ", 0) != 0) continue;
    const std::string t = line.substr(2);
    if (t.rfind("peak ", 0) == 0) {
      e.bodies.back().verdict = t;
      // A verdict ending in ": decided" marks the body decided.
      e.bodies.back().decided = t.size() >= 9 && t.compare(t.size() - 9, 9, ": decided") == 0;
      continue;
    }
    std::istringstream words(t);
    EnsembleBodyRow r;
    std::string rest;
    words >> r.member;
    // A "left out" row keeps only its member. Any other row counts as found only when peak, depth
    // and volume all parse.
    if (t.find("  left out") != std::string::npos) r.left_out = true;
    else if (words >> r.peak >> r.depth >> r.volume) r.found = true;
    e.bodies.back().rows.push_back(r);
  }
  // Reached only after all four models are read and the table has been read through.
  e.present = true;
  return e;
}

}  // namespace vx
