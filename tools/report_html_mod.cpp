/*
 * Turns a loaded run into one self-contained HTML page. render_report works out the normalised
 * residuals once and joins six sections (summary, convergence, data, model, resolution, prior
 * ensemble), each built as a string from a RunData. Figures are described as plot specs, drawn to
 * SVG by the plot module and wrapped with a caption. choose_model_view picks the cell window, the
 * depth, the peak cells, the section cuts and the plan layers. The model, resolution and ensemble
 * sections each call it again, so their sections pass through the same cells. The veil of the
 * depth of investigation comes from sky_coverage and section_marks. Text read from the run's files
 * is passed through xml_escape before it goes into the page.
 */
#include "report_html_mod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>

#include "calc_fields_mod.h"
#include "svg_plot_mod.h"
#include "topography_mod.h"

namespace vx {

namespace {

using plot::xml_escape;
// Marks cells that have no value, for example sensitivities when the largest one in the window is
// not positive, and station coverage outside the window or in air.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---- text -------------------------------------------------------------------

std::string num(double v, int sig = 4) {
  // Non-finite values are spelled out, so the page never shows what printf would print for them.
  // Finite values use %g with `sig` significant digits: num(0.123456, 3) gives "0.123" and
  // num(1234567) gives "1.235e+06".
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", sig, v);
  return buf;
}

std::string metres(double v) {
  char buf[40];
  // Rounds to whole metres with no decimals, so -12.6 is shown as "-13 m".
  std::snprintf(buf, sizeof buf, "%.0f m", v);
  return buf;
}

// A table row; `value` is HTML already.
std::string row(const std::string& key, const std::string& label, const std::string& value) {
  // Only the label is escaped. The key goes into the data-key attribute as it is, so callers pass
  // fixed identifiers there. The value must already be valid HTML, escaped by the caller where it
  // comes from a file.
  return "<tr data-key=\"" + key + "\"><th>" + xml_escape(label) + "</th><td>" + value + "</td></tr>\n";
}

std::string figure(const std::string& svg, const std::string& caption) {
  // The SVG is inserted as it is and only the caption is escaped.
  return "<figure class=\"fig\">" + svg + "<figcaption>" + xml_escape(caption) + "</figcaption></figure>\n";
}

// ---- the model window -----------------------------------------------------------

// First and last cell of `nodes` overlapping [lo, hi], widened by one cell
// on each side and clamped to the mesh.
void cell_span(const std::vector<double>& nodes, double lo, double hi, int& first, int& last) {
  // `nodes` holds n+1 boundaries for n cells. upper_bound(lo)-1 is the cell that holds lo, and
  // lower_bound(hi)-1 is the cell that holds hi, where hi lying on a node counts to the cell below
  // it. Example with nodes 0,10,20,30,40: lo=12 gives first=1 and hi=25 gives last=2. After
  // widening, first is 0 and last is 3. Points outside the mesh give indices out of range, and the
  // clamp pulls them back in.
  const int n = static_cast<int>(nodes.size()) - 1;
  first = static_cast<int>(std::upper_bound(nodes.begin(), nodes.end(), lo) - nodes.begin()) - 1;
  last = static_cast<int>(std::lower_bound(nodes.begin(), nodes.end(), hi) - nodes.begin()) - 1;
  first = std::clamp(first - 1, 0, n - 1);
  last = std::clamp(last + 1, 0, n - 1);
  // Keeps the span ordered if the widening and clamping ever leave the two ends crossed.
  if (last < first) std::swap(first, last);
}

// Depth (m below the mesh top) of the ground of column (i, j).
double ground_depth(const RunData& run, int i, int j) {
  // `above` counts the air cells of a column, so zn[above] is the depth of the top of its first
  // ground cell. For a column that is all air, above equals nz and this is the bottom of the mesh.
  return run.mesh.zn[run.above[column_index(run.mesh, i, j)]];
}

// zn holds the depths of the layer boundaries below ztop. The centre elevation is ztop minus the
// mean of the two depths of layer k.
double layer_centre_elevation(const Mesh& m, int k) { return m.ztop - 0.5 * (m.zn[k] + m.zn[k + 1]); }

// ---- figures of the model -------------------------------------------------------

// Plan view of layer k over the window.
plot::SectionSpec plan_view(const RunData& run, const std::vector<double>& model, const ModelView& w, int k,
                            const plot::ColourScale& colours, const std::string& what,
                            const std::string& units = "density (g/cm3)") {
  const Mesh& m = run.mesh;
  plot::SectionSpec s;
  s.title = what + " at elevation " + metres(layer_centre_elevation(m, k)) + " (layer " + std::to_string(k + 1) + ")";
  s.xlabel = "easting (m)";
  s.ylabel = "northing (m)";
  s.units = units;
  s.colours = colours;
  s.blank_label = "air";
  // The section takes node positions, one more than the cells it shows: i0 to i1+1, hence the end
  // iterator at i1+2.
  s.u.assign(m.xn.begin() + w.i0, m.xn.begin() + w.i1 + 2);
  s.v.assign(m.yn.begin() + w.j0, m.yn.begin() + w.j1 + 2);
  s.values.reserve(static_cast<std::size_t>(w.i1 - w.i0 + 1) * (w.j1 - w.j0 + 1));
  // Values are stored with easting running fastest and then northing, which matches the node
  // vectors u and v.
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i) s.values.push_back(model[m.cell(i, j, k)]);
  return s;
}

using Line = std::vector<std::pair<double, double>>;

// Horizontal position of a cut (northing of a west-east one, easting of a
// south-north one).
double cut_position(const Mesh& m, const SectionCut& c) {
  // A west-east cut runs along row j at a fixed northing, so its position is the centre of that
  // row. A south-north cut uses the centre of column i.
  return c.along_x ? 0.5 * (m.yn[c.j] + m.yn[c.j + 1]) : 0.5 * (m.xn[c.i] + m.xn[c.i + 1]);
}

std::string cut_name(const Mesh& m, const SectionCut& c) {
  return (c.along_x ? "west-east section at northing " : "south-north section at easting ") +
         metres(cut_position(m, c));
}

// Highest layer a section shows: the first one holding ground in any of its
// columns, and as many above as the ground line needs.
int section_top_layer(const RunData& run, const ModelView& w, const SectionCut& c, const Line& ground) {
  const Mesh& m = run.mesh;
  // Starts at the deepest layer. The minimum air count over the cut's columns is the first ground
  // layer of its highest column.
  int k_top = m.nz - 1;
  const int a0 = c.along_x ? w.i0 : w.j0, a1 = c.along_x ? w.i1 : w.j1;
  for (int a = a0; a <= a1; ++a)
    k_top = std::min(k_top, run.above[column_index(m, c.along_x ? a : c.i, c.along_x ? c.j : a)]);
  double high = -std::numeric_limits<double>::infinity();
  for (const auto& p : ground) high = std::max(high, p.second);
  while (k_top > 0 && high > m.ztop - m.zn[k_top] + 1e-9) --k_top;
  // Never starts below the window's deepest layer, so v keeps at least two nodes.
  return std::min(k_top, w.k_last);
}

// Vertical section along a cut, elevation up, from the layer above the
// highest ground down to the deepest layer of the window, with the ground
// drawn over it.
plot::SectionSpec vertical_section(const RunData& run, const std::vector<double>& model, const ModelView& w,
                                   const SectionCut& c, const plot::ColourScale& colours, const std::string& what,
                                   const Line& ground, const std::string& units = "density (g/cm3)") {
  const Mesh& m = run.mesh;
  plot::SectionSpec s;
  s.title = what + ", " + cut_name(m, c);
  s.xlabel = c.along_x ? "easting (m)" : "northing (m)";
  s.ylabel = "elevation (m)";
  s.units = units;
  s.colours = colours;
  s.blank_label = "air";
  const int a0 = c.along_x ? w.i0 : w.j0, a1 = c.along_x ? w.i1 : w.j1;
  const std::vector<double>& nodes = c.along_x ? m.xn : m.yn;
  s.u.assign(nodes.begin() + a0, nodes.begin() + a1 + 2);
  const int k_top = section_top_layer(run, w, c, ground);
  // v runs upward from the bottom of k_last to the top of k_top, so it holds k_last-k_top+2
  // elevations. Callers use that count to get k_top back. The values are filled in the same order:
  // deepest layer first, each layer across the cut.
  for (int k = w.k_last + 1; k >= k_top; --k) s.v.push_back(m.ztop - m.zn[k]);
  for (int k = w.k_last; k >= k_top; --k)
    for (int a = a0; a <= a1; ++a) s.values.push_back(model[c.along_x ? m.cell(a, c.j, k) : m.cell(c.i, a, k)]);
  s.line = ground;
  s.line_label = run.topo_file.empty() ? "ground of the mesh" : "topography";
  return s;
}

// The ground along every section: the surface of the topography file when
// the run has one, triangulated once for all, else the top of the ground
// cells of the mesh (a stair line).
std::vector<Line> ground_lines(const RunData& run, const ModelView& w) {
  const Mesh& m = run.mesh;
  std::vector<Line> lines(w.sections.size());
  if (!run.topo_file.empty()) {
    // 241 evenly spaced samples span the window along each cut. The points of every cut go into
    // one batch, so the topography is triangulated and queried once. The results are split again
    // by the index q*samples+p.
    const int samples = 241;
    std::vector<double> xs, ys;
    for (const SectionCut& c : w.sections) {
      const double fixed = cut_position(m, c);
      const double lo = c.along_x ? m.xn[w.i0] : m.yn[w.j0], hi = c.along_x ? m.xn[w.i1 + 1] : m.yn[w.j1 + 1];
      for (int p = 0; p < samples; ++p) {
        const double t = lo + (hi - lo) * p / (samples - 1);
        xs.push_back(c.along_x ? t : fixed);
        ys.push_back(c.along_x ? fixed : t);
      }
    }
    const std::vector<double> e = ground_elevations(run.topo_file, m, xs, ys);
    for (std::size_t q = 0; q < w.sections.size(); ++q)
      for (int p = 0; p < samples; ++p) {
        const std::size_t at = q * samples + p;
        // Each point is (position along the cut, ground elevation), the same axes as the vertical
        // section.
        lines[q].emplace_back(w.sections[q].along_x ? xs[at] : ys[at], e[at]);
      }
    return lines;
  }
  for (std::size_t q = 0; q < w.sections.size(); ++q) {
    const SectionCut& c = w.sections[q];
    const int a0 = c.along_x ? w.i0 : w.j0, a1 = c.along_x ? w.i1 : w.j1;
    const std::vector<double>& nodes = c.along_x ? m.xn : m.yn;
    // Without a topography file, each column adds two points at its two boundary nodes with one
    // elevation. Neighbouring columns then join with vertical risers, giving a stair line.
    for (int a = a0; a <= a1; ++a) {
      const double e = m.ztop - (c.along_x ? ground_depth(run, a, c.j) : ground_depth(run, c.i, a));
      lines[q].emplace_back(nodes[a], e);
      lines[q].emplace_back(nodes[a + 1], e);
    }
  }
  return lines;
}

// The flags of the residuals as HTML text; datum numbers from 1.
std::string flag_text(const RunData& run, const ResidualFlags& f) {
  // Lists at most 20 datum numbers. For 23 flagged data it shows the first 20 followed by " and 3
  // more".
  const auto list = [](const std::vector<int>& d) {
    std::string t;
    const std::size_t shown = std::min<std::size_t>(d.size(), 20);
    for (std::size_t q = 0; q < shown; ++q) t += (q ? ", " : "") + std::to_string(d[q] + 1);
    if (d.size() > shown) t += " and " + std::to_string(d.size() - shown) + " more";
    return t;
  };
  std::string t;
  if (f.clustered.empty())
    t = "no clustered residuals";
  else
    t = "<span class=\"warn\">" + std::to_string(f.clustered.size()) + " data with clustered residuals (data " +
        list(f.clustered) + "): signal the model does not explain</span>";
  int nborehole = 0;
  // Any type other than 1 counts as borehole. The borehole clause appears only when the run mixes
  // surface and borehole data, the only case in which flag_residuals fills that list.
  for (int type : run.location_type) nborehole += type != 1;
  if (nborehole > 0 && nborehole < run.obs.ndata) {
    if (f.borehole.empty())
      t += "; no borehole residual beyond 3";
    else
      t += "; <span class=\"warn\">" + std::to_string(f.borehole.size()) + " borehole residuals beyond 3 (data " +
           list(f.borehole) + ")</span>";
  }
  return t;
}

// What the overlays of a section show, for its caption.
std::string marks_caption(const RunData& run, const SectionCut& c, const plot::SectionMarks& marks) {
  std::string t;
  // The veil note is written only when at least one cell is veiled. Its explanation follows the
  // source of the coverage that sky_coverage used.
  if (std::any_of(marks.veiled.begin(), marks.veiled.end(), [](unsigned char v) { return v != 0; }))
    t += " Veiled beyond the dashed line: past the depth of investigation, where the survey fills less than " +
         num(doi_cut, 3) + " of the half-sky seen from the cell" +
         (coverage_from_stations(run)
              ? " (from the positions of the " + std::to_string(station_data(run).size()) +
                    " stations: the data mix components, whose sensitivities do not add up to a coverage)."
              : " (the mean sensitivity of sensitivity.txt times the survey's area over 2πG).");
  else if (!run.sensitivity.empty() && run.sensitivity_file == run.mesh_file)
    t += " No depth-of-investigation line: it is drawn from sensitivity.txt, which the run directory lacks.";
  // Stations and boreholes get singular or plural wording. The comma is placed only when both
  // kinds appear.
  if (!marks.stations.empty() || !marks.wells.empty())
    t += " Data within " + metres(station_distance(run, c)) + " of the section: " +
         (marks.stations.empty() ? std::string()
                                 : std::to_string(marks.stations.size()) +
                                       (marks.stations.size() == 1 ? " station" : " stations") + " (triangles)") +
         (marks.stations.empty() || marks.wells.empty() ? "" : ", ") +
         (marks.wells.empty() ? std::string()
                              : std::to_string(marks.wells.size()) +
                                    (marks.wells.size() == 1 ? " borehole" : " boreholes") +
                                    " (purple, a dot per datum)") +
         ".";
  return t;
}

// ---- sections of the page -----------------------------------------------------------

// Why a run without an end stamp ended: the ERROR that stopped it (written
// into vxrecov.out by vxrecov), or that it stopped or is still going.
std::string stop_text(const RecovSummary& recov) {
  // A run with no stop reason in vxrecov.out could be still running, so the text does not claim it
  // failed.
  if (recov.stop_reason.empty()) return "vxrecov.out has no end stamp (the run stopped or is still going)";
  return "the run stopped: " + recov.stop_reason;
}

// The pairs of the folder that are of another run than vxrecov.out ("" when
// none): the report passes them over.
std::string other_run_text(const RunData& run) {
  if (run.other_run_pairs.empty()) return "";
  std::string t = "files of another run are passed over: ";
  // Joins the descriptions made by last_complete_iteration, separated by semicolons.
  for (std::size_t q = 0; q < run.other_run_pairs.size(); ++q) t += (q ? "; " : "") + run.other_run_pairs[q];
  return t;
}

std::string summary_section(const RunData& run, const std::string& where, const std::vector<double>& res) {
  const Mesh& m = run.mesh;
  // read_recov_out stops on a file without iteration lines, so rows holds at least one row here.
  // Rows past last_it are already dropped, so this is the iteration the page shows.
  const IterationRow& last = run.recov.rows.back();
  int nsurface = 0;
  for (int t : run.location_type) nsurface += t == 1;
  const int nborehole = run.obs.ndata - nsurface;
  long long ground = 0;
  // Counts ground cells as nz minus the air cells of each column, in a long long.
  for (int c : run.above) ground += m.nz - c;

  std::string t = "<table id=\"summary\" class=\"summary\">\n";
  t += row("dir", "Run directory", "<code>" + xml_escape(where) + "</code>");
  // Collects every reason the run counts as unfinished. An empty list means the status is
  // "finished", followed only by warnings.
  std::vector<std::string> stopped;
  if (!run.recov.finished) stopped.push_back(stop_text(run.recov));
  if (run.recov.cut_line) stopped.push_back("the last line of vxrecov.out is cut short");
  // The listing reaches further than the last iteration whose model and predicted data are
  // complete, so the page falls back to last_it.
  if (run.listed_last_it > run.last_it)
    stopped.push_back("vxrecov.out lists iteration " + std::to_string(run.listed_last_it) +
                      ", whose model or predicted data are missing or incomplete");
  std::string leftovers;
  if (!run.leftovers.empty()) {
    for (const std::string& f : run.leftovers) leftovers += (leftovers.empty() ? "" : ", ") + f;
    leftovers = "half-written files are left: " + leftovers;
  }
  const std::string other_run = other_run_text(run);
  // Files of another run go into the same text as half-written files, so both show in one warning
  // whether the run finished or not.
  if (!other_run.empty()) leftovers += (leftovers.empty() ? "" : "; ") + other_run;
  std::string status;
  if (stopped.empty()) {
    status = "finished";
    // A stage stopped by a safety net is not converged, whatever else the
    // run reached.
    if (!run.recov.sparse_unconverged.empty())
      status += "; <span class=\"warn\">the sparse model has not converged: " +
                xml_escape(run.recov.sparse_unconverged) + " (vxrecov.out)</span>";
    for (const std::string& m : run.recov.sparse_marks)
      status += "; <span class=\"warn\">" + xml_escape(m) + " (vxrecov.out)</span>";
    if (!run.recov.hybrid_unconverged.empty())
      status += "; <span class=\"warn\">the hybrid step has not converged: " +
                xml_escape(run.recov.hybrid_unconverged) + " (vxrecov.out)</span>";
    if (!leftovers.empty()) status += "; <span class=\"warn\">" + xml_escape(leftovers) + "</span>";
  } else {
    // For an unfinished run, the leftover files become one more reason in the "not finished" list
    // instead of a separate warning.
    if (!leftovers.empty()) stopped.push_back(leftovers);
    status = "<span class=\"warn\">not finished: ";
    for (std::size_t q = 0; q < stopped.size(); ++q) status += (q ? "; " : "") + xml_escape(stopped[q]);
    status += ". The report shows iteration " + std::to_string(run.last_it) + ", the last complete one.</span>";
  }
  t += row("status", "Status", status);
  t += row("mesh", "Mesh",
           std::to_string(m.nx) + " &times; " + std::to_string(m.ny) + " &times; " + std::to_string(m.nz) + " cells (" +
               std::to_string(m.ncells()) + "), " + std::to_string(ground) + " below the ground");
  t += row("data", "Data",
           std::to_string(run.obs.ndata) + ": " + std::to_string(nsurface) + " surface, " + std::to_string(nborehole) +
               " borehole");
  const std::string wavelet = log_fact(run.matrix_log, "Wavelet compression");
  if (!wavelet.empty()) t += row("wavelet", "Wavelet", xml_escape(wavelet));
  const std::string ratio = log_fact(run.matrix_log, "Compression ratio");
  t += row("ratio", "Compression ratio", ratio.empty() ? "not in vxmatrx.log" : xml_escape(ratio));
  const std::string error = log_fact(run.matrix_log, "achieved relative error");
  t += row("error", "Achieved relative error", error.empty() ? "not in vxmatrx.log" : xml_escape(error));

  const std::string mode = log_fact(run.recov_log, "mode");
  // Without a "mode" fact in the log, the mode is inferred: vxrecov.out carries a target only in
  // mode 1 and keeps -1 otherwise. A logged mode is read from its first character.
  const bool mode1 = mode.empty() ? run.recov.target >= 0.0 : mode[0] == '1';
  t += row("mode", "Mode", mode.empty() ? (mode1 ? "1" : "2") : xml_escape(mode));
  if (mode1) {
    const std::string chifact = log_fact(run.recov_log, "chifact");
    t += row("chifact", "chifact", chifact.empty() ? num(run.recov.chifact) : xml_escape(chifact));
  } else {
    t += row("beta0", "Trade-off parameter", xml_escape(log_fact(run.recov_log, "tradeoff parameter")));
  }
  t += row("iterations", "Iterations", std::to_string(last.it));
  if (run.recov.hybrid_solves > 0)
    t += row("method", "Method",
             "hybrid: beta by the discrepancy principle inside each solve (" +
                 std::to_string(run.recov.hybrid_solves) + (run.recov.hybrid_solves == 1 ? " solve" : " solves") +
                 "); last: " + xml_escape(run.recov.hybrid_note));
  // first_irls equals rows.size() when no row is of the sparse stage. The stage row is still shown
  // when a sparse stage was declared but never reached.
  const std::size_t first_irls = run.recov.first_irls();
  if (first_irls < run.recov.rows.size() || run.recov.sparse_declared) {
    // Each stage with how it ended: converged, or the safety net that
    // stopped it (vxrecov.out's comment, else the log).
    std::string stages;
    const bool sparse_rows = first_irls < run.recov.rows.size();
    if (first_irls > 0) {
      // The smooth stage ends at the row before the first IRLS row. Example: rows for iterations 1
      // to 12 with first_irls = 8 give "smooth: iterations 1–8" and "sparse (IRLS): iterations
      // 9–12".
      stages = "smooth: iterations 1&ndash;" + std::to_string(run.recov.rows[first_irls - 1].it);
      if (!run.smooth_end.empty()) stages += ", " + xml_escape(run.smooth_end);
      stages += "; ";
    }
    std::string sparse_end;
    // How the sparse stage ended, in this order of precedence: the unconverged reason from
    // vxrecov.out, then a stop in the middle of the stage, then the log's words. "converged" is
    // assumed only for a finished run that has sparse rows. Otherwise nothing is appended.
    if (!run.recov.sparse_unconverged.empty())
      sparse_end = "<span class=\"warn\">not converged: " + xml_escape(run.recov.sparse_unconverged) + "</span>";
    else if (!run.recov.finished && sparse_rows)
      sparse_end = "<span class=\"warn\">stopped before its end</span>";
    else if (!run.sparse_end.empty())
      sparse_end = xml_escape(run.sparse_end);
    else if (run.recov.finished && sparse_rows)
      sparse_end = "converged";
    if (sparse_rows)
      stages += "sparse (IRLS): iterations " + std::to_string(run.recov.rows[first_irls].it) + "&ndash;" +
                std::to_string(last.it);
    else
      stages += "sparse (IRLS): not reached";
    if (!sparse_end.empty()) stages += ", " + sparse_end;
    t += row("stages", "Stages", stages);
    std::string norms;
    // The norms and threshold come from the last row, so they show only once that row belongs to
    // the sparse stage.
    if (last.irls)
      norms = "p (s, e, n, z) = " + num(last.p[0], 3) + ", " + num(last.p[1], 3) + ", " + num(last.p[2], 3) + ", " +
              num(last.p[3], 3) + "; eps = " + num(last.eps, 4) + " (iteration " + std::to_string(last.it) + ")";
    else
      norms = "none yet (the last iteration is of the smooth stage)";
    if (!run.recov.sparse_note.empty()) norms += "; " + xml_escape(run.recov.sparse_note);
    // The settings the stage used: its length scales and controls.
    norms += "; length scales " + (run.recov.sparse_scales.empty()
                                       ? std::string("those of line 10 (as the smooth stage)")
                                       : xml_escape(run.recov.sparse_scales));
    if (!run.sparse_controls.empty()) norms += "; " + xml_escape(run.sparse_controls);
    t += row("sparse", "Sparse stage", norms);
  }
  std::string misfit = num(last.misfit, 5);
  // A positive target exists only in mode 1. Example: a misfit of 105 against a target of 100
  // shows "1.05 × target". Mode 2 shows the data count instead.
  if (run.recov.target > 0.0)
    misfit += " (target " + num(run.recov.target, 5) + ", " + num(last.misfit / run.recov.target, 4) + " &times; target)";
  else
    misfit += " for " + std::to_string(run.obs.ndata) + " data";
  t += row("misfit", "Final data misfit", misfit);
  double sum2 = 0.0;
  int nres = 0;
  // Non-finite residuals, such as those from a zero standard deviation, are left out of the RMS.
  // With none left, the row shows "none".
  for (double r : res)
    if (std::isfinite(r)) sum2 += r * r, ++nres;
  t += row("rms", "RMS normalised residual", nres ? num(std::sqrt(sum2 / nres), 4) : "none");
  t += row("beta", "Final beta", num(last.beta, 5));
  t += row("norm", "Final model norm", num(last.model_norm, 5));

  // The regularisation and the constraints of the run.
  const auto code = [](const std::string& v) { return "<code>" + xml_escape(v) + "</code>"; };
  const std::vector<std::string>& rc = run.recov_controls;
  const std::string unknown = "not known (the vxrecov input file named in vxrecov.log cannot be read)";
  t += row("bounds", "Bounds (g/cm3)", rc.size() >= 9 ? "lower " + code(rc[7]) + ", upper " + code(rc[8]) : unknown);
  std::string reference = log_fact(run.recov_log, "Reference Model");
  if (reference.empty() && rc.size() >= 6) reference = rc[5];
  const std::string mref = log_fact(run.recov_log, "mref");
  t += row("reference", "Reference model",
           reference.empty() ? unknown : code(reference) + (mref.empty() ? "" : ", " + xml_escape(mref)));
  std::string alphas;
  if (run.recov.have_alphas)
    alphas = "&alpha;<sub>s</sub>, &alpha;<sub>e</sub>, &alpha;<sub>n</sub>, &alpha;<sub>z</sub> = " +
             num(run.recov.alphas[0], 4) + ", " + num(run.recov.alphas[1], 4) + ", " + num(run.recov.alphas[2], 4) +
             ", " + num(run.recov.alphas[3], 4);
  // The log's value may hold columns padded with blanks, so it is squeezed to single spaces before
  // it is shown.
  const std::string scales = squeeze_blanks(log_fact(run.recov_log, "Le, Ln, Lz"));
  if (!scales.empty())
    alphas += (alphas.empty() ? "" : "; ") + std::string("length scales Le, Ln, Lz = ") + xml_escape(scales) + " m";
  // The smooth-stage label is added only when there is both an alphas text to qualify and a
  // separate set of sparse-stage scales.
  if (!alphas.empty() && !run.recov.sparse_scales.empty())
    alphas += " (smooth stage; the sparse stage: " + xml_escape(run.recov.sparse_scales) + ")";
  t += row("alphas", "Alphas and length scales", alphas.empty() ? "not in vxrecov.out or vxrecov.log" : alphas);
  std::string weighting = log_fact(run.recov_log, "3D weighting file");
  if (weighting.empty() && rc.size() >= 12) weighting = rc[11];
  // The fourth stripped line of the vxmatrx input holds its cell weights. The value is empty when
  // that file is shorter or unreadable.
  const std::string cell_weights = run.matrix_controls.size() >= 4 ? run.matrix_controls[3] : "";
  t += row("weighting", "Weighting",
           "3-D weighting file " + (weighting.empty() ? std::string("not known") : code(weighting)) +
               "; cell weights of vxmatrx " +
               (cell_weights.empty() ? std::string("not known (the vxmatrx input file cannot be read)")
                                     : code(cell_weights)));
  const auto timing = [&](const LogFacts& log, const std::string& name) {
    // Each program's log gives its own total time and start stamp. iso_date rewrites the stamp
    // only when it has the exact expected form.
    std::string time = log_fact(log, "TOTAL cpu time");
    const std::string start = log_fact(log, name + " started on");
    if (time.empty()) time = "not in the log";
    return xml_escape(time) + (start.empty() ? "" : " (started " + xml_escape(iso_date(start)) + ")");
  };
  t += row("time_matrix", "Run time vxmatrx", timing(run.matrix_log, "VXMATRX"));
  t += row("time_recov", "Run time vxrecov", timing(run.recov_log, "VXRECOV"));
  std::string files = "observations <code>" + xml_escape(run.obs_file) + "</code>, " +
                      (run.mesh_from_matrix ? "matrix " : "mesh ") + "<code>" + xml_escape(run.mesh_file) +
                      "</code>, model <code>" + xml_escape(run.den_file) + "</code>, predicted data <code>" +
                      xml_escape(run.pre_file) + "</code>";
  if (!run.topo_file.empty()) files += ", topography <code>" + xml_escape(run.topo_file) + "</code>";
  if (!run.true_file.empty()) files += ", true model <code>" + xml_escape(run.true_file) + "</code>";
  // A sensitivity that is the matrix file itself is already listed as the mesh, so it is not
  // repeated.
  if (!run.sensitivity_file.empty() && run.sensitivity_file != run.mesh_file)
    files += ", sensitivity <code>" + xml_escape(run.sensitivity_file) + "</code>";
  t += row("files", "Files", files);
  t += row("flags", "Residual flags", flag_text(run, flag_residuals(run, res)));
  t += "</table>\n";
  return "<section id=\"summary-section\"><h2>Summary</h2>\n" + t + "</section>\n";
}

// The Tikhonov curve (misfit against model norm, points labelled with their
// iteration): one chart for a run of one stage; with a sparse stage one
// chart per stage, each on its own axes, since the sparse stage's model norm
// measures the lp terms and is not on the smooth stage's scale.
std::string tikhonov_figures(const std::array<plot::Series, 2>& curve, const std::vector<plot::RefLine>& target,
                             bool sparse) {
  plot::ChartSpec c;
  c.title = "Tikhonov curve";
  c.xlabel = "model norm";
  c.ylabel = "data misfit";
  // Both axes are logarithmic, and the dashed target line is drawn on every chart.
  c.logx = c.logy = true;
  c.hlines = target;
  if (!sparse) {
    c.series = {curve[0]};
    return figure(plot::line_chart(c), "Data misfit against model norm; labels are iteration numbers.");
  }
  std::string s;
  const char* const stage[2] = {"smooth stage", "sparse stage"};
  for (int st = 0; st < 2; ++st) {
    // A run that begins with IRLS has an empty smooth series, so that chart is skipped.
    if (curve[st].x.empty()) continue;
    c.title = std::string("Tikhonov curve, ") + stage[st];
    c.series = {curve[st]};
    s += figure(plot::line_chart(c), std::string("Data misfit against model norm of the ") + stage[st] +
                                         (st == 1 ? " (the norm of its lp terms)" : "") +
                                         "; labels are iteration numbers.");
  }
  return s;
}

std::string convergence_section(const RunData& run) {
  const auto& rows = run.recov.rows;
  const std::size_t first_irls = run.recov.first_irls();
  const bool sparse = first_irls < rows.size();
  // A series has only a name and a colour at first. Its points are added per row below.
  const auto series = [](const std::string& name, const char* colour) {
    plot::Series s;
    s.name = name;
    s.colour = colour;
    return s;
  };
  // With a sparse stage each chart has a series per stage, the sparse one in
  // orange, and a dotted line where the stage begins.
  const std::string smooth_name = "smooth stage", sparse_name = "sparse stage (IRLS)";
  const char* const sparse_colour = "#ff7f0e";
  std::array<plot::Series, 2> misfit = {series(sparse ? smooth_name : "data misfit", "#1f77b4"),
                                        series(sparse_name, sparse_colour)};
  std::array<plot::Series, 2> norm = {series(sparse ? smooth_name : "model norm", "#2ca02c"),
                                      series(sparse_name, sparse_colour)};
  std::array<plot::Series, 2> beta = {series(sparse ? smooth_name : "beta", "#9467bd"),
                                      series(sparse_name, sparse_colour)};
  std::array<plot::Series, 2> curve = {series(sparse ? smooth_name : "iterations", "#1f77b4"),
                                       series(sparse_name, sparse_colour)};
  // Index 0 collects the smooth stage and index 1 the sparse stage. Without IRLS rows, first_irls
  // equals rows.size(), so every row goes to index 0.
  for (std::size_t q = 0; q < rows.size(); ++q) {
    const IterationRow& r = rows[q];
    // The stage is chosen by position against first_irls, not by each row's own irls flag.
    const int st = q >= first_irls ? 1 : 0;
    misfit[st].x.push_back(r.it);
    misfit[st].y.push_back(r.misfit);
    norm[st].x.push_back(r.it);
    norm[st].y.push_back(r.model_norm);
    beta[st].x.push_back(r.it);
    beta[st].y.push_back(r.beta);
    curve[st].x.push_back(r.model_norm);
    curve[st].y.push_back(r.misfit);
    curve[st].point_labels.push_back(std::to_string(r.it));
  }
  // Drops an empty series, so a single-stage run draws one series with no empty legend entry.
  const auto both = [&](const std::array<plot::Series, 2>& a) {
    std::vector<plot::Series> v;
    if (!a[0].x.empty()) v.push_back(a[0]);
    if (!a[1].x.empty()) v.push_back(a[1]);
    return v;
  };
  std::vector<plot::RefLine> target;
  if (run.recov.target > 0.0) target.push_back({run.recov.target, "target " + num(run.recov.target, 4)});
  std::vector<plot::RefLine> stage;
  // The dotted line sits half an iteration before the first IRLS iteration, between the two
  // stages' points: 8.5 when IRLS starts at 9. It appears only when a smooth stage comes first.
  if (sparse && first_irls > 0) stage.push_back({rows[first_irls].it - 0.5, "IRLS", sparse_colour});

  std::string s = "<section id=\"convergence\"><h2>Convergence</h2>\n";
  if (sparse)
    s += "<p id=\"stages\">The run has a smooth stage and a sparse stage (iteratively reweighted least squares "
         "from iteration " +
         std::to_string(rows[first_irls].it) + "), marked in orange" +
         (first_irls > 0 ? " after the dotted line" : "") + ".</p>\n";
  s += "<div class=\"figs\">\n";
  plot::ChartSpec c1;
  c1.title = "Data misfit per iteration";
  c1.xlabel = "iteration";
  c1.ylabel = "data misfit";
  c1.logy = true;
  c1.integer_x = true;
  c1.series = both(misfit);
  c1.hlines = target;
  c1.vlines = stage;
  s += figure(plot::line_chart(c1), "Misfit of the predicted data of each iteration; dashed: the target misfit.");
  // c2 copies c1, including the log y axis, the integer x axis and the stage line. Only the target
  // line is cleared, since it is a misfit and not on the norm's scale. c3 copies c2 and so has no
  // target line either.
  plot::ChartSpec c2 = c1;
  c2.title = "Model norm per iteration";
  c2.ylabel = "model norm";
  c2.series = both(norm);
  c2.hlines.clear();
  s += figure(plot::line_chart(c2), "Model objective function of the model of each iteration.");
  plot::ChartSpec c3 = c2;
  c3.title = "Beta per iteration";
  c3.ylabel = "beta";
  c3.series = both(beta);
  s += figure(plot::line_chart(c3), "Trade-off parameter used in each iteration.");
  s += tikhonov_figures(curve, target, sparse);
  s += "</div>\n";

  s += "<table class=\"iterations\"><tr><th>iteration</th>";
  if (sparse) s += "<th>stage</th>";
  s += "<th>beta</th><th>data misfit</th><th>model norm</th>"
       "<th>total objective</th><th>CG iterations</th><th>truncated cells</th></tr>\n";
  for (const IterationRow& r : rows) {
    // IRLS rows get the "irls" class, which the page style shades.
    s += std::string(r.irls ? "<tr class=\"irls\">" : "<tr>") + "<td>" + std::to_string(r.it) + "</td>";
    if (sparse)
      s += r.irls ? "<td class=\"stage\">IRLS p = " + num(r.p[0], 3) + " " + num(r.p[1], 3) + " " + num(r.p[2], 3) +
                        " " + num(r.p[3], 3) + ", eps = " + num(r.eps, 3) + "</td>"
                  : std::string("<td class=\"stage\">smooth</td>");
    s += "<td>" + num(r.beta, 5) + "</td><td>" + num(r.misfit, 5) + "</td><td>" + num(r.model_norm, 5) + "</td><td>" +
         num(r.objective, 5) + "</td><td>" + std::to_string(r.cg_iterations) + "</td><td>" +
         std::to_string(r.truncated) + "</td></tr>\n";
  }
  s += "</table>\n</section>\n";
  return s;
}

// The three maps (observed, predicted, normalised residual) of the data of
// component c (every datum when the run holds gz alone).
std::string component_maps(const RunData& run, const std::vector<double>& res, const ResidualFlags& flags,
                           int nsurface, Component c) {
  // A run without a component list holds gz alone. Every datum is then mapped without asking
  // datum_component.
  const bool all = run.obs.component.empty();
  const std::string name = component_name(c);
  // gz, gx and gy are shown in mGal and every other component in E.
  const std::string unit = c == Component::gz || c == Component::gx || c == Component::gy ? "mGal" : "E";
  std::vector<double> x, y, obs, pre, r;
  // Maps each datum to its index on this map, or -1 when it is not shown. This lets the clustered
  // flags, which use datum numbers, be ringed on the map.
  std::vector<int> on_map(run.obs.ndata, -1);
  for (int n = 0; n < run.obs.ndata; ++n) {
    // When the run has surface data, borehole data stay off the maps and are listed in a table
    // instead. When none are surface, all data are mapped.
    if (nsurface > 0 && run.location_type[n] != 1) continue;
    if (!all && datum_component(run.obs, n) != c) continue;
    on_map[n] = static_cast<int>(x.size());
    x.push_back(run.obs.x[n]);
    y.push_back(run.obs.y[n]);
    obs.push_back(run.observed[n]);
    pre.push_back(run.predicted[n]);
    r.push_back(res[n]);
  }
  std::vector<double> both = obs;
  both.insert(both.end(), pre.begin(), pre.end());
  // Observed and predicted values share one scale built from both sets, so equal colours mean
  // equal values.
  const plot::ColourScale shared = plot::sequential_scale(both);

  const std::string which = std::string(nsurface > 0 ? "surface data" : "data") + (all ? "" : " of " + name);
  std::string s;
  plot::MapSpec map;
  map.xlabel = "easting (m)";
  map.ylabel = "northing (m)";
  map.units = name + " (" + unit + ")";
  map.x = x;
  map.y = y;
  map.colours = shared;
  map.title = "Observed " + name;
  map.v = obs;
  s += figure(plot::point_map(map), "Observed " + which + "; same colour scale as the predicted data.");
  map.title = "Predicted " + name + ", iteration " + std::to_string(run.last_it);
  map.v = pre;
  s += figure(plot::point_map(map), "Predicted " + which + " of the final model.");
  map.title = all ? std::string("Normalised residual") : "Normalised residual, " + name;
  map.units = "(observed - predicted) / sd";
  map.v = r;
  // The residuals get their own scale, symmetric about zero, so misfit of either sign shows
  // equally.
  map.colours = plot::symmetric_scale(r);
  if (!flags.clustered.empty()) {
    // Clustered residuals are surface data, all of them on the map.
    map.marked.assign(x.size(), 0);
    // In a joint run a clustered datum may belong to another component. on_map is -1 for it, so it
    // is not ringed here.
    for (int d : flags.clustered)
      if (on_map[d] >= 0) map.marked[on_map[d]] = 1;
  }
  map.marked_label = "clustered";
  s += figure(plot::point_map(map),
              "Residuals of the " + which + " divided by their standard deviations; ringed: clustered residuals.");
  return s;
}

// The misfit of each component of a joint run: count, misfit and RMS of the
// normalised residuals (empty for gz alone).
std::string component_misfit_table(const RunData& run, const std::vector<double>& res) {
  // For each component the misfit is the sum of the squared normalised residuals and the RMS is
  // sqrt(sum/n). Residuals 1, -2 and 2 give a misfit of 9 and an RMS of 1.732.
  if (run.obs.component.empty()) return "";
  std::string s = "<h3>Misfit of each component</h3>\n<table class=\"components\"><tr><th>component</th>"
                  "<th>data</th><th>misfit</th><th>RMS normalised residual</th></tr>\n";
  for (Component c : components_present(run.obs)) {
    double sum2 = 0.0;
    int n = 0;
    for (int d = 0; d < run.obs.ndata; ++d)
      if (datum_component(run.obs, d) == c) {
        sum2 += res[d] * res[d];
        ++n;
      }
    s += std::string("<tr><td>") + component_name(c) + "</td><td>" + std::to_string(n) + "</td><td>" +
         num(sum2, 5) + "</td><td>" + num(n > 0 ? std::sqrt(sum2 / n) : 0.0, 4) + "</td></tr>\n";
  }
  return s + "</table>\n";
}

std::string data_section(const RunData& run, const std::vector<double>& res) {
  // Maps show the surface data; borehole data, deeper under the same
  // points, get a table of their own.  A joint run shows the maps of each
  // component.
  int nsurface = 0;
  for (int t : run.location_type) nsurface += t == 1;
  std::string s = "<section id=\"data\"><h2>Data</h2>\n<div class=\"figs\">\n";
  // Flagged once and shared by the maps, which ring the clustered data, and the text below, so
  // both use the same result.
  const ResidualFlags flags = flag_residuals(run, res);
  for (Component c : components_present(run.obs)) s += component_maps(run, res, flags, nsurface, c);
  plot::HistogramSpec h;
  h.title = "Normalised residuals";
  h.xlabel = "(observed - predicted) / sd";
  h.values = res;
  h.normal_curve = true;
  s += figure(plot::histogram(h), "All " + std::to_string(run.obs.ndata) +
                                      " data; the curve is the standard normal distribution for comparison.");
  s += "</div>\n";
  s += component_misfit_table(run, res);
  s += "<p id=\"residual-flags\">Residual flags: " + flag_text(run, flags) +
       ". A residual is flagged as clustered when its normalised value exceeds 2 in size and most (more than "
       "half) of its 6 nearest surface neighbours exceed 2 with the same sign; noise rarely does that. Borehole "
       "residuals are flagged beyond 3.</p>\n";

  // The borehole table appears only when the run mixes both kinds. When all data are borehole,
  // they are already on the maps.
  if (nsurface < run.obs.ndata && nsurface > 0) {
    // A joint run names the component of each datum (values in its unit).
    const bool joint = !run.obs.component.empty();
    s += std::string("<h3>Borehole data</h3>\n<table class=\"boreholes\"><tr><th>datum</th>") +
         (joint ? "<th>component</th>" : "") + "<th>easting (m)</th><th>northing (m)</th><th>elevation (m)</th>" +
         (joint ? "<th>observed</th><th>predicted</th>" : "<th>observed (mGal)</th><th>predicted (mGal)</th>") +
         "<th>normalised residual</th></tr>\n";
    for (int n = 0; n < run.obs.ndata; ++n) {
      if (run.location_type[n] == 1) continue;
      s += "<tr><td>" + std::to_string(n + 1) + "</td>" +
           (joint ? std::string("<td>") + component_name(datum_component(run.obs, n)) + "</td>" : std::string()) +
           "<td>" + num(run.obs.x[n], 7) + "</td><td>" +
           num(run.obs.y[n], 7) + "</td><td>" + num(run.obs.z[n], 7) + "</td><td>" + num(run.observed[n], 5) +
           "</td><td>" + num(run.predicted[n], 5) + "</td><td" + (std::fabs(res[n]) > 3.0 ? " class=\"warn\"" : "") +
           ">" + num(res[n], 3) + "</td></tr>\n";
    }
    s += "</table>\n";
  }
  s += "</section>\n";
  return s;
}

std::string cell_name(int i, int j, int k) {
  // Indices are shown counting from 1, in the (easting, northing, layer) order named in the model
  // text.
  return "(" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ", " + std::to_string(k + 1) + ")";
}

std::string model_section(const RunData& run) {
  const ModelView w = choose_model_view(run);
  std::string s = "<section id=\"model\"><h2>Model</h2>\n";
  // have_peak is false only when no cell of the window holds a finite value.
  if (!w.have_peak) return s + "<p>Every cell under the data is air: there is no model to show.</p>\n</section>\n";

  const Mesh& m = run.mesh;
  const bool with_true = !run.true_model.empty();
  // Gathers the window's values, columns outer and layers inner, down to k_last. These are the
  // cells the figures can show, so the colour scales fit them and not the whole mesh.
  const auto shown_values = [&](const std::vector<double>& model, std::vector<double>& shown) {
    for (int j = w.j0; j <= w.j1; ++j)
      for (int i = w.i0; i <= w.i1; ++i)
        for (int k = 0; k <= w.k_last; ++k) shown.push_back(model[m.cell(i, j, k)]);
  };
  // Colour scales symmetric about zero.  The recovered and the true model
  // each get their own (a smooth inversion recovers only part of the true
  // amplitude, and on one scale its model would look faint); the comparison
  // puts both on one scale and shows their difference.
  const auto scale_of = [&](std::initializer_list<const std::vector<double>*> models) {
    std::vector<double> shown;
    for (const auto* model : models) shown_values(*model, shown);
    return plot::symmetric_scale(shown);
  };
  const plot::ColourScale colours = scale_of({&run.model});
  const plot::ColourScale true_colours = with_true ? scale_of({&run.true_model}) : colours;
  const plot::ColourScale common = with_true ? scale_of({&run.model, &run.true_model}) : colours;
  std::vector<double> difference;
  if (with_true) {
    // Cell by cell, this relies on true_model holding one value per cell like model. An air cell
    // gives NaN in the difference.
    difference.resize(run.model.size());
    for (std::size_t c = 0; c < difference.size(); ++c) difference[c] = run.model[c] - run.true_model[c];
  }
  const plot::ColourScale diff_colours = with_true ? scale_of({&difference}) : colours;

  // Sensitivity relative to its largest value in the window, as log10.
  const bool with_sens = !run.sensitivity.empty();
  std::vector<double> sens_log;
  plot::ColourScale sens_colours;
  if (with_sens) {
    std::vector<double> shown;
    shown_values(run.sensitivity, shown);
    // The largest finite sensitivity inside the window sets the 0 of the log scale. Cells outside
    // the window are divided by the same value.
    double top = 0.0;
    for (double v : shown)
      if (std::isfinite(v)) top = std::max(top, v);
    // The scale reaches down to the least sensitive shown cell in steps of
    // half a decade, at most four decades.
    double least = 0.0;
    sens_log.resize(run.sensitivity.size());
    for (std::size_t c = 0; c < sens_log.size(); ++c) {
      const double v = run.sensitivity[c];
      // Ratios are floored at four decades below the top. A zero sensitivity gives log10(0) =
      // -infinity, which the floor turns into -4.
      sens_log[c] = std::isfinite(v) && top > 0.0 ? std::max(-4.0, std::log10(v / top)) : nan_value;
    }
    for (double v : shown)
      if (std::isfinite(v) && top > 0.0 && v > 0.0) least = std::min(least, std::log10(v / top));
    // Rounds the least shown value down to a half decade and clamps it between -4 and -0.5. A
    // least of -2.3 gives a lower end of -2.5, and a least of -0.2 gives -0.5. A window of equal
    // sensitivities starts at 0 and is held at -0.5, so the scale never collapses.
    sens_colours.lo = std::clamp(std::floor(2.0 * least) / 2.0, -4.0, -0.5);
    sens_colours.hi = 0.0;
  }
  const std::string sens_units = "log10 relative sensitivity";
  const std::string sens_caption =
      std::string("Depth of investigation: ") +
      (run.sensitivity_file == run.mesh_file
           ? "the sensitivity of the data to each cell (square root of the diagonal of GᵀG kept in the matrix "
             "file, per unit volume)"
           : "the mean sensitivity of the data to each cell (sensitivity.txt of vxmatrx)") +
      ", relative to its largest value in the window, in decades. The data constrain the model where it is "
      "high; where it is low the model is set mostly by the regularisation.";

  std::string peaks;
  // The peak text follows the flags of choose_model_view. In a model with no negative values,
  // have_positive is set even for an all-zero model, whose "peak" is its first finite cell.
  if (w.have_positive)
    peaks += "The largest positive density of the recovered model, " + num(run.model[m.cell(w.ip, w.jp, w.kp)], 4) +
             " g/cm3, is in cell " + cell_name(w.ip, w.jp, w.kp) + "";
  if (w.have_negative)
    peaks += std::string(w.have_positive ? "; the largest negative, " : "The largest negative density, ") +
             num(run.model[m.cell(w.in, w.jn, w.kn)], 4) + " g/cm3, " + (w.have_positive ? "" : "is ") + "in cell " +
             cell_name(w.in, w.jn, w.kn);
  // States the window's lowest elevation, the bottom of layer k_last.
  s += "<p>Cells under the data and one more on each side, down to " + metres(m.ztop - m.zn[w.k_last + 1]) +
       " elevation; air cells are grey. " + peaks +
       " (easting, northing, layer); the sections pass through these cells.</p>\n";

  s += "<h3>Plan views</h3>\n<div class=\"figs\">\n";
  // Each chosen layer gets the recovered model, plus the true model on its own scale when one is
  // given.
  for (int k : w.layers) {
    s += figure(plot::cell_section(plan_view(run, run.model, w, k, colours, "Recovered")),
                "Recovered density, layer " + std::to_string(k + 1) + " (depth " + metres(m.zn[k]) + " to " +
                    metres(m.zn[k + 1]) + " below the mesh top).");
    if (with_true)
      s += figure(plot::cell_section(plan_view(run, run.true_model, w, k, true_colours, "True")),
                  "True density, same layer (colour scale of the true model).");
  }
  s += "</div>\n<h3>Vertical sections</h3>\n";
  if (!with_sens)
    s += "<p id=\"doi-missing\">No depth-of-investigation view: " + xml_escape(run.sensitivity_note) + ".</p>\n";
  // Each section on a row of its own: the model, beside it the sensitivity,
  // then the true model.
  const std::vector<Line> grounds = ground_lines(run, w);
  // The ground lines and the coverage are computed once and indexed by section. The topography is
  // read once for all cuts.
  const std::vector<double> coverage = sky_coverage(run, w);
  for (std::size_t q = 0; q < w.sections.size(); ++q) {
    const SectionCut& c = w.sections[q];
    s += "<div class=\"figs\">\n";
    plot::SectionSpec rec = vertical_section(run, run.model, w, c, colours, "Recovered", grounds[q]);
    // vertical_section puts k_last-k_top+2 elevations in v. This recovers the k_top it chose, so
    // the marks line up with its rows.
    const int k_top = w.k_last - (static_cast<int>(rec.v.size()) - 1) + 1;
    rec.marks = section_marks(run, w, c, k_top, coverage);
    s += figure(plot::cell_section(rec),
                "Recovered density through " + c.through + "; the line is the ground." + marks_caption(run, c, rec.marks));
    if (with_sens) {
      plot::SectionSpec sec = vertical_section(run, sens_log, w, c, sens_colours, "Sensitivity", grounds[q], sens_units);
      // The sensitivity section uses the same cut and top layer, so it reuses the recovered
      // section's marks.
      sec.marks = rec.marks;
      s += figure(plot::cell_section(sec), sens_caption);
    }
    if (with_true)
      s += figure(plot::cell_section(vertical_section(run, run.true_model, w, c, true_colours, "True", grounds[q])),
                  "True density, same section (colour scale of the true model).");
    s += "</div>\n";
  }

  if (with_true) {
    s += "<h3>Recovered against true</h3>\n<p>The recovered and the true model on one colour scale, and their "
         "difference (recovered minus true; blue where the inversion is too light, red where too dense).</p>\n"
         "<div id=\"comparison\">\n";
    // Draws three figures in one row: the recovered and true models on the common scale, and their
    // difference on its own symmetric scale.
    const auto trio = [&](const plot::SectionSpec& rec, const plot::SectionSpec& tru, const plot::SectionSpec& dif,
                          const std::string& where) {
      s += "<div class=\"figs\">\n";
      s +=
          figure(plot::cell_section(rec), "Recovered density (" + where + ") on the scale shared with the true model.");
      s += figure(plot::cell_section(tru), "True density, same place and scale.");
      s += figure(plot::cell_section(dif), "Recovered minus true density (" + where + ").");
      s += "</div>\n";
    };
    for (std::size_t q = 0; q < w.sections.size(); ++q) {
      const SectionCut& c = w.sections[q];
      trio(vertical_section(run, run.model, w, c, common, "Recovered (common scale)", grounds[q]),
           vertical_section(run, run.true_model, w, c, common, "True (common scale)", grounds[q]),
           vertical_section(run, difference, w, c, diff_colours, "Recovered minus true", grounds[q],
                            "difference (g/cm3)"),
           cut_name(m, c));
    }
    std::vector<int> peak_layers;
    if (w.have_positive) peak_layers.push_back(w.kp);
    // When both peaks lie in one layer, that layer is compared once.
    if (w.have_negative && (!w.have_positive || w.kn != w.kp)) peak_layers.push_back(w.kn);
    for (int k : peak_layers)
      trio(plan_view(run, run.model, w, k, common, "Recovered (common scale)"),
           plan_view(run, run.true_model, w, k, common, "True (common scale)"),
           plan_view(run, difference, w, k, diff_colours, "Recovered minus true", "difference (g/cm3)"),
           "layer " + std::to_string(k + 1));
    s += "</div>\n";
  }
  s += "</section>\n";
  return s;
}

// The prior ensemble of the sparse stage: sections of the mean, the spread
// and the agreement in being part of a body, with the veil of the depth of
// investigation, beside the run's own model; then the table of the bodies.
// The resolution of the smooth stage through the model's sections: the
// diagonal of the resolution matrix, how much of each cell's value the data
// decide (1: all of it; 0: none, the regulariser sets it).
std::string resolution_section(const RunData& run) {
  if (run.resolution.empty()) {
    // A run that made no resolution file, and has no reason to report, leaves out the whole
    // section.
    if (run.resolution_note.empty()) return "";
    return "<section id=\"resolution\"><h2>Resolution</h2>\n<p class=\"warn\">The resolution in the run directory "
           "is not shown: " + xml_escape(run.resolution_note) + ".</p>\n</section>\n";
  }
  const ModelView w = choose_model_view(run);
  std::string s = "<section id=\"resolution\"><h2>Resolution</h2>\n<p>The diagonal of the resolution matrix of the "
                  "smooth stage at its last beta (<code>vxrecov_resolution.den</code>): the share of a cell's value "
                  "that the data decide, the rest being the regulariser's. It falls with depth and away from the "
                  "stations; cells below the depth of investigation are veiled as on the model's sections.</p>\n";
  // The explanation stays even when the window has nothing to draw, and only the figures are left
  // out.
  if (!w.have_peak) return s + "</section>\n";
  const Mesh& m = run.mesh;
  std::vector<double> shown;
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i)
      for (int k = 0; k <= w.k_last; ++k) shown.push_back(run.resolution[m.cell(i, j, k)]);
  plot::ColourScale colours = plot::sequential_scale(shown);
  // The lower end is forced to 0, so colours read as the share that the data decide, from none
  // upward.
  colours.lo = 0.0;
  const std::vector<Line> grounds = ground_lines(run, w);
  const std::vector<double> coverage = sky_coverage(run, w);
  s += "<div class=\"figs\">\n";
  for (std::size_t q = 0; q < w.sections.size(); ++q) {
    const SectionCut& c = w.sections[q];
    plot::SectionSpec res =
        vertical_section(run, run.resolution, w, c, colours, "Resolution", grounds[q], "resolution");
    // Recovers the top layer from the node count, as in the model section, so the veil matches the
    // same rows.
    const int k_top = w.k_last - (static_cast<int>(res.v.size()) - 1) + 1;
    res.marks = section_marks(run, w, c, k_top, coverage);
    s += figure(plot::cell_section(res), "Resolution (diagonal of the resolution matrix) through " + c.through + ".");
  }
  s += "</div>\n</section>\n";
  return s;
}

std::string ensemble_section(const RunData& run) {
  const EnsembleData& e = run.ensemble;
  if (!e.present) {
    // An ensemble absent with no note leaves out the whole section. A note means files were found
    // but do not carry this run's identifier.
    if (e.note.empty()) return "";
    return "<section id=\"ensemble\"><h2>Prior ensemble</h2>\n<p class=\"warn\">The prior ensemble in the run "
           "directory is not shown: " + xml_escape(e.note) + ".</p>\n</section>\n";
  }
  const ModelView w = choose_model_view(run);
  std::string s = "<section id=\"ensemble\"><h2>Prior ensemble</h2>\n";
  s += "<p>The sparse stage run again from the same smooth model under other priors (cell weightings and length "
       "scales). Where the members agree, the data decide the model; where they differ, the prior does. The "
       "members:</p>\n<table class=\"iterations\"><tr><th>member</th><th>end</th><th>steps</th><th>CG passes</th>"
       "<th>misfit</th><th>beta</th></tr>\n";
  for (const std::string& l : e.member_lines) {
    std::istringstream in(l);
    std::string name;
    in >> name;
    // The end is the text up to the numbers.
    std::string rest;
    std::getline(in, rest);
    std::vector<std::string> words;
    std::istringstream rw(rest);
    for (std::string x; rw >> x;) words.push_back(x);
    std::string end;
    const std::size_t nums = words.size() >= 4 ? words.size() - 4 : 0;
    for (std::size_t q = 0; q < nums; ++q) end += (q ? " " : "") + words[q];
    s += "<tr><td class=\"stage\">" + xml_escape(name) + "</td><td class=\"stage\">" + xml_escape(end) + "</td>";
    for (std::size_t q = nums; q < words.size(); ++q) s += "<td>" + xml_escape(words[q]) + "</td>";
    s += "</tr>\n";
  }
  s += "</table>\n";
  for (const std::string& n : e.member_notes) s += "<p>" + xml_escape(n) + ".</p>\n";
  if (w.have_peak) {
    const Mesh& m = run.mesh;
    std::vector<double> shown_mean, shown_spread;
    for (int j = w.j0; j <= w.j1; ++j)
      for (int i = w.i0; i <= w.i1; ++i)
        for (int k = 0; k <= w.k_last; ++k) {
          shown_mean.push_back(e.mean[m.cell(i, j, k)]);
          shown_spread.push_back(e.spread[m.cell(i, j, k)]);
        }
    const plot::ColourScale mean_colours = plot::symmetric_scale(shown_mean);
    plot::ColourScale spread_colours = plot::sequential_scale(shown_spread);
    // The spread starts at 0, and the body agreement is a share of members fixed at 0 to 1, so
    // sections of different runs compare on the same scale.
    spread_colours.lo = 0.0;
    plot::ColourScale share;
    share.lo = 0.0;
    share.hi = 1.0;
    const std::vector<Line> grounds = ground_lines(run, w);
    const std::vector<double> coverage = sky_coverage(run, w);
    s += "<h3>Sections of agreement</h3>\n<p>Through the cells of the model's sections; cells below the depth of "
         "investigation are veiled as on the model's sections.</p>\n";
    for (std::size_t q = 0; q < w.sections.size(); ++q) {
      const SectionCut& c = w.sections[q];
      s += "<div class=\"figs\">\n";
      plot::SectionSpec mean = vertical_section(run, e.mean, w, c, mean_colours, "Ensemble mean", grounds[q]);
      // Same top-layer recovery as in the model section. The spread and agreement sections reuse
      // these marks because they share the cut.
      const int k_top = w.k_last - (static_cast<int>(mean.v.size()) - 1) + 1;
      mean.marks = section_marks(run, w, c, k_top, coverage);
      s += figure(plot::cell_section(mean), "Mean density of the members through " + c.through + ".");
      plot::SectionSpec spread =
          vertical_section(run, e.spread, w, c, spread_colours, "Ensemble spread", grounds[q], "spread (g/cm3)");
      spread.marks = mean.marks;
      s += figure(plot::cell_section(spread), "Standard deviation of the members' density, same section.");
      plot::SectionSpec body =
          vertical_section(run, e.body, w, c, share, "Body agreement", grounds[q], "share of members");
      body.marks = mean.marks;
      s += figure(plot::cell_section(body),
                  "Share of the members in which the cell is part of a body (at least half of the member's peak of "
                  "its sign), same section.");
      s += "</div>\n";
    }
  }
  s += "<h3>Bodies</h3>\n";
  if (!e.criteria.empty()) s += "<p>" + xml_escape(e.criteria) + ".</p>\n";
  if (e.bodies.empty()) s += "<p>No body: no cell is part of a body in half of the members.</p>\n";
  for (const EnsembleBodyTable& b : e.bodies) {
    s += "<p><b>" + xml_escape(b.heading) + "</b></p>\n<table class=\"iterations\"><tr><th>member</th>"
         "<th>peak (g/cm3)</th><th>depth of the centre (m)</th><th>volume (m3)</th></tr>\n";
    for (const EnsembleBodyRow& r : b.rows) {
      s += "<tr><td class=\"stage\">" + xml_escape(r.member) + "</td>";
      // A member without a body shows why in one cell spanning the three number columns: it was
      // left out, or no matching body was found in it.
      s += r.found ? "<td>" + num(r.peak, 3) + "</td><td>" + num(r.depth, 4) + "</td><td>" + num(r.volume, 3) + "</td>"
                   : std::string("<td colspan=\"3\" class=\"stage\">") + (r.left_out ? "left out" : "not found") +
                         "</td>";
      s += "</tr>\n";
    }
    // An undecided verdict is shown in the warning colour.
    s += "</table>\n<p" + std::string(b.decided ? "" : " class=\"warn\"") + ">" + xml_escape(b.verdict) + "</p>\n";
  }
  s += "</section>\n";
  return s;
}

// Embedded in the page so the report needs no other file. The "irls" row shading and the "warn"
// colour are the classes the sections above use.
const char* const page_style = R"CSS(
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1860px; padding: 0 1em; color: #222; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { border-bottom: 2px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }
p.sub { color: #555; margin-top: 0; }
table { border-collapse: collapse; margin: 0.8em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
table.summary th { background: #f2f2f2; width: 14em; }
table.iterations td, table.boreholes td { text-align: right; font-variant-numeric: tabular-nums; }
tr.irls td { background: #fff3e6; }
table.iterations td.stage { text-align: left; }
.figs { display: flex; flex-wrap: wrap; gap: 1em; margin-bottom: 1em; }
figure.fig { margin: 0; border: 1px solid #e2e2e2; padding: 0.4em; background: #fff; }
figure.fig svg { display: block; max-width: 100%; height: auto; }
figcaption { font-size: 0.85em; color: #555; max-width: 560px; margin-top: 0.3em; }
.warn { color: #b2182b; }
code { font-size: 0.95em; }
)CSS";

}  // namespace

ModelView choose_model_view(const RunData& run, int nlayers) {
  const Mesh& m = run.mesh;
  ModelView w;
  // Bounding box of the (surface) data.
  bool any_surface = false;
  // The window follows the surface data when there are any. With only borehole data, all data set
  // the box.
  for (int t : run.location_type) any_surface |= t == 1;
  // The box starts inverted, at the far nodes of the mesh, so the first datum sets it. With no
  // data it stays inverted, which the check below detects.
  double xlo = m.xn.back(), xhi = m.xn.front(), ylo = m.yn.back(), yhi = m.yn.front();
  for (int n = 0; n < run.obs.ndata; ++n) {
    if (any_surface && run.location_type[n] != 1) continue;
    xlo = std::min(xlo, run.obs.x[n]);
    xhi = std::max(xhi, run.obs.x[n]);
    ylo = std::min(ylo, run.obs.y[n]);
    yhi = std::max(yhi, run.obs.y[n]);
  }
  if (xlo > xhi) {  // no data at all: the whole mesh
    xlo = m.xn.front(), xhi = m.xn.back(), ylo = m.yn.front(), yhi = m.yn.back();
  }
  // Data lying outside the mesh stretch the box, but cell_span clamps the window to the mesh.
  cell_span(m.xn, xlo, xhi, w.i0, w.i1);
  cell_span(m.yn, ylo, yhi, w.j0, w.j1);

  // Depth: below the highest ground of the window, 0.6 times the larger
  // horizontal size of the survey (of the window for a single datum), about
  // as deep as surface gravity data resolve anything.
  double width = std::max(xhi - xlo, yhi - ylo);
  // A single datum or a straight line of data has zero extent. The window's own size stands in, so
  // the depth stays positive.
  if (width <= 0.0) width = std::max(m.xn[w.i1 + 1] - m.xn[w.i0], m.yn[w.j1 + 1] - m.yn[w.j0]);
  double top_ground = m.zn.back();
  int first_ground_layer = m.nz - 1;
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i) {
      const int above = run.above[column_index(m, i, j)];
      top_ground = std::min(top_ground, m.zn[above]);
      // The smallest depth of ground over the window is the highest ground. first_ground_layer is
      // capped at nz-1, so all-air columns still give a valid layer.
      first_ground_layer = std::min(first_ground_layer, std::min(above, m.nz - 1));
    }
  const double bottom = top_ground + 0.6 * width;
  // lower_bound(bottom)-1 is the layer that holds bottom. Example: zn = 0,50,100,150,200,
  // top_ground = 50 and width 200 give bottom = 170 and k_last = 3 (150 to 200 m). The clamp keeps
  // at least the first ground layer and never goes past the mesh.
  w.k_last = static_cast<int>(std::lower_bound(m.zn.begin(), m.zn.end(), bottom) - m.zn.begin()) - 1;
  w.k_last = std::clamp(w.k_last, first_ground_layer, m.nz - 1);

  // Peaks: the largest positive and the largest negative density.
  double hi = 0.0, lo = 0.0;
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i)
      for (int k = 0; k <= w.k_last; ++k) {
        const double v = run.model[m.cell(i, j, k)];
        if (!std::isfinite(v)) continue;
        if (!w.have_peak) w.ip = i, w.jp = j, w.kp = k;  // a model of zeros: its first cell
        w.have_peak = true;
        if (v > hi) hi = v, w.ip = i, w.jp = j, w.kp = k, w.have_positive = true;
        if (v < lo) lo = v, w.in = i, w.jn = j, w.kn = k, w.have_negative = true;
      }
  if (!w.have_peak) return w;
  // With no negative value, the positive cut is used even when no value exceeds 0. It then passes
  // through the first finite cell.
  if (!w.have_negative) w.have_positive = true;

  const auto cut = [&](bool along_x, int i, int j, int k, const std::string& what) {
    SectionCut c;
    c.along_x = along_x;
    c.i = i, c.j = j, c.k = k;
    c.through = what;
    w.sections.push_back(c);
  };
  const std::string positive = "the largest positive density", negative = "the largest negative density";
  if (w.have_positive && w.have_negative) {
    cut(true, w.ip, w.jp, w.kp, positive);
    // The negative peak's cut runs west-east unless it lies in the positive peak's row, which that
    // cut already shows. It then runs south-north through the negative peak's column.
    cut(w.jn != w.jp, w.in, w.jn, w.kn, negative);
  } else if (w.have_positive) {
    cut(true, w.ip, w.jp, w.kp, positive);
    cut(false, w.ip, w.jp, w.kp, positive);
  } else {
    cut(true, w.in, w.jn, w.kn, negative);
    cut(false, w.in, w.jn, w.kn, negative);
  }

  // Plan-view layers: spread over the ground layers, the nearest ones
  // replaced by the layers of the peaks.
  const int span = w.k_last - first_ground_layer + 1;
  const int count = std::min(nlayers, span);
  for (int q = 0; q < count; ++q)
    w.layers.push_back(first_ground_layer + static_cast<int>((q + 0.5) * span / count));
  std::vector<int> keep;
  if (w.have_positive) keep.push_back(w.kp);
  if (w.have_negative) keep.push_back(w.kn);
  std::vector<bool> replaced(w.layers.size(), false);
  for (int kk : keep) {
    // A peak layer already in the list is marked as taken, so the other peak cannot replace it.
    if (std::find(w.layers.begin(), w.layers.end(), kk) != w.layers.end()) {
      replaced[std::find(w.layers.begin(), w.layers.end(), kk) - w.layers.begin()] = true;
      continue;
    }
    int best = -1;
    for (std::size_t q = 0; q < w.layers.size(); ++q)
      if (!replaced[q] && (best < 0 || std::abs(w.layers[q] - kk) < std::abs(w.layers[best] - kk)))
        best = static_cast<int>(q);
    if (best >= 0) w.layers[best] = kk, replaced[best] = true;
  }
  // Puts the layers in depth order after the replacements and drops any repeats.
  std::sort(w.layers.begin(), w.layers.end());
  w.layers.erase(std::unique(w.layers.begin(), w.layers.end()), w.layers.end());
  return w;
}

std::vector<int> station_data(const RunData& run) {
  // Locations are rounded to millimetres, so data of several components at one point count as one
  // station. The first datum of each station is kept, in data order.
  std::set<std::array<long long, 3>> seen;
  std::vector<int> first;
  for (int d = 0; d < run.obs.ndata; ++d) {
    const std::array<long long, 3> key = {std::llround(run.obs.x[d] * 1e3), std::llround(run.obs.y[d] * 1e3),
                                          std::llround(run.obs.z[d] * 1e3)};
    if (seen.insert(key).second) first.push_back(d);
  }
  return first;
}

// A joint run mixes components whose sensitivities do not add up to a coverage, so its veil comes
// from the station geometry.
bool coverage_from_stations(const RunData& run) { return !run.obs.component.empty(); }

double survey_area(const RunData& run, const ModelView& w) {
  const Mesh& m = run.mesh;
  bool any_surface = false;
  for (int t : run.location_type) any_surface |= t == 1;
  // Uses the distinct stations, and only the surface ones when the run has any.
  double xlo = HUGE_VAL, xhi = -HUGE_VAL, ylo = HUGE_VAL, yhi = -HUGE_VAL;
  int n = 0;
  for (int d : station_data(run)) {
    if (any_surface && run.location_type[d] != 1) continue;
    xlo = std::min(xlo, run.obs.x[d]);
    xhi = std::max(xhi, run.obs.x[d]);
    ylo = std::min(ylo, run.obs.y[d]);
    yhi = std::max(yhi, run.obs.y[d]);
    ++n;
  }
  // A line of stations, a single station or no station gives no positive box. The window's area is
  // used instead.
  const double box = n > 0 ? (xhi - xlo) * (yhi - ylo) : 0.0;
  if (!(box > 0.0)) return (m.xn[w.i1 + 1] - m.xn[w.i0]) * (m.yn[w.j1 + 1] - m.yn[w.j0]);
  // Pads the box by one mean station spacing, half a spacing on each side. Example: 100 stations
  // filling a 900 m by 900 m box give a spacing of 90 m and an area of 990 m by 990 m.
  const double spacing = std::sqrt(box / n);
  return (xhi - xlo + spacing) * (yhi - ylo + spacing);
}

std::vector<double> sky_coverage(const RunData& run, const ModelView& w) {
  if (coverage_from_stations(run)) return station_coverage(run, w);
  // The sensitivity kept in the matrix file is not converted into a coverage, so such a run has no
  // veil unless it is joint.
  if (run.sensitivity.empty() || run.sensitivity_file == run.mesh_file) return {};
  // Multiplies each cell's sensitivity by the survey area over 2π|grav_factor|, giving the
  // fraction compared with doi_cut in section_marks.
  const double scale = survey_area(run, w) / (2.0 * M_PI * std::fabs(grav_factor));
  std::vector<double> c(run.sensitivity.size());
  for (std::size_t q = 0; q < c.size(); ++q) c[q] = run.sensitivity[q] * scale;
  return c;
}

std::vector<double> station_coverage(const RunData& run, const ModelView& w) {
  const Mesh& m = run.mesh;
  const std::vector<int> stations = station_data(run);
  std::vector<double> c(m.ncells(), nan_value);
  if (stations.empty()) return c;
  // Each station stands for an equal patch of the survey area. Dividing by 2π turns the solid
  // angle into a share of the half-sky.
  const double patch = survey_area(run, w) / static_cast<double>(stations.size()) / (2.0 * M_PI);
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i)
      for (int k = run.above[column_index(m, i, j)]; k <= w.k_last; ++k) {
        const double xc = 0.5 * (m.xn[i] + m.xn[i + 1]), yc = 0.5 * (m.yn[j] + m.yn[j + 1]);
        const double zc = m.ztop - 0.5 * (m.zn[k] + m.zn[k + 1]);
        // Half the smallest side of the cell is added to r², so a station at or near a cell centre
        // gives a finite contribution.
        const double h = 0.5 * std::min({m.dx[i], m.dy[j], m.dz[k]});
        double sum = 0.0;
        for (int d : stations) {
          const double dx = run.obs.x[d] - xc, dy = run.obs.y[d] - yc, dz = run.obs.z[d] - zc;
          const double r2 = dx * dx + dy * dy + dz * dz + h * h;
          // A patch of area A seen from distance r at height difference dz covers a solid angle of
          // A|dz|/r³. The sum over stations, times the patch, approximates the share of the
          // half-sky the survey fills above or below the cell.
          sum += std::fabs(dz) / (r2 * std::sqrt(r2));
        }
        c[m.cell(i, j, k)] = patch * sum;
      }
  return c;
}

double station_distance(const RunData& run, const SectionCut& c) {
  // Data count as near a section within one cell width of its row or column.
  return c.along_x ? run.mesh.dy[c.j] : run.mesh.dx[c.i];
}

plot::SectionMarks section_marks(const RunData& run, const ModelView& w, const SectionCut& c, int k_top,
                                 const std::vector<double>& coverage) {
  const Mesh& m = run.mesh;
  plot::SectionMarks marks;
  const int a0 = c.along_x ? w.i0 : w.j0, a1 = c.along_x ? w.i1 : w.j1;
  // A coverage without one value per cell, such as the empty one from sky_coverage, draws no veil.
  // The flags follow the order of vertical_section's values: deepest layer first, each layer
  // across the cut.
  if (!coverage.empty() && coverage.size() == m.ncells()) {
    for (int k = w.k_last; k >= k_top; --k)
      for (int a = a0; a <= a1; ++a) {
        const double v = coverage[c.along_x ? m.cell(a, c.j, k) : m.cell(c.i, a, k)];
        marks.veiled.push_back(std::isfinite(v) && v < doi_cut ? 1 : 0);
      }
    marks.veiled_label = "depth of investigation";
  }
  // Data near the section's line, in data order; a borehole is the data at
  // one (easting, northing), within a millimetre.
  const double line = cut_position(m, c), reach = station_distance(run, c);
  const double lo = c.along_x ? m.xn[a0] : m.yn[a0], hi = c.along_x ? m.xn[a1 + 1] : m.yn[a1 + 1];
  std::vector<std::pair<double, double>> heads;  // (x, y) of each borehole shown
  for (int n = 0; n < run.obs.ndata; ++n) {
    const double x = run.obs.x[n], y = run.obs.y[n];
    const double along = c.along_x ? x : y, across = c.along_x ? y : x;
    // Keeps data within reach across the cut and inside the window along it.
    if (std::fabs(across - line) > reach || along < lo || along > hi) continue;
    if (run.location_type[n] == 1) {
      // A station is a location: the data of several components there are
      // one triangle.
      const std::pair<double, double> p(along, run.obs.z[n]);
      // Surface data closer than 1 mm along the cut and in elevation merge into one triangle.
      if (std::none_of(marks.stations.begin(), marks.stations.end(), [&](const auto& q) {
            return std::fabs(q.first - p.first) <= 1e-3 && std::fabs(q.second - p.second) <= 1e-3;
          }))
        marks.stations.push_back(p);
      continue;
    }
    // Finds the borehole of this datum by its (x, y) within 1 mm, in the order they were first
    // met.
    std::size_t b = 0;
    while (b < heads.size() && !(std::fabs(heads[b].first - x) <= 1e-3 && std::fabs(heads[b].second - y) <= 1e-3)) ++b;
    if (b == heads.size()) {
      heads.emplace_back(x, y);
      const int i = std::clamp(static_cast<int>(std::upper_bound(m.xn.begin(), m.xn.end(), x) - m.xn.begin()) - 1, 0,
                               m.nx - 1);
      const int j = std::clamp(static_cast<int>(std::upper_bound(m.yn.begin(), m.yn.end(), y) - m.yn.begin()) - 1, 0,
                               m.ny - 1);
      // A new borehole starts with a head point at the ground of the column that holds its collar.
      // Its data points follow.
      marks.wells.push_back({{along, m.ztop - ground_depth(run, i, j)}});
    }
    marks.wells[b].emplace_back(along, run.obs.z[n]);
  }
  // Each borehole from the ground down, its data in order of depth.
  for (auto& well : marks.wells) {
    // Leaves the head point first and sorts the data below it from the highest elevation down.
    std::sort(well.begin() + 1, well.end(), [](const auto& p, const auto& q) { return p.second > q.second; });
    // A datum above the ground lifts the head point to it, so the drawn line never rises from the
    // head.
    if (well.size() > 1 && well[1].second > well[0].second) well[0].second = well[1].second;
  }
  if (!marks.stations.empty()) marks.stations_label = "stations";
  if (!marks.wells.empty()) marks.wells_label = "boreholes";
  return marks;
}

ResidualFlags flag_residuals(const RunData& run, const std::vector<double>& res, int k) {
  ResidualFlags f;
  const int n = run.obs.ndata;
  bool any_surface = false;
  for (int t : run.location_type) any_surface |= t == 1;
  std::vector<int> group;
  for (int d = 0; d < n; ++d) {
    // Without any surface data, every datum is treated as surface and checked for clusters.
    // Otherwise only data of type 1 are.
    const bool surface = !any_surface || run.location_type[d] == 1;
    if (surface)
      group.push_back(d);
    else if (std::fabs(res[d]) > 3.0)
      f.borehole.push_back(d);
  }
  // At least one other surface datum is needed to have neighbours, and k is reduced when there are
  // fewer than k others.
  const int kk = std::min<int>(k, static_cast<int>(group.size()) - 1);
  if (kk < 1) return f;
  std::vector<std::pair<double, int>> near;
  near.reserve(group.size());
  for (int d : group) {
    // Written as a negation so that a NaN residual is skipped too.
    if (!(std::fabs(res[d]) > 2.0)) continue;
    near.clear();
    for (int e : group)
      if (e != d) {
        const double dx = run.obs.x[e] - run.obs.x[d], dy = run.obs.y[e] - run.obs.y[d];
        // Distance is horizontal only, and squared, which is enough to rank neighbours.
        near.emplace_back(dx * dx + dy * dy, e);
      }
    std::partial_sort(near.begin(), near.begin() + kk, near.end());
    int alike = 0;
    for (int q = 0; q < kk; ++q) {
      const double r = res[near[q].second];
      alike += std::fabs(r) > 2.0 && (r > 0.0) == (res[d] > 0.0);
    }
    // Needs a strict majority. With kk = 6, four alike neighbours flag the datum, since 8 > 6, but
    // three do not.
    if (2 * alike > kk) f.clustered.push_back(d);
  }
  return f;
}

std::string iso_date(const std::string& stamp) {
  int mo = 0, d = 0, y = 0, h = 0, mi = 0, se = 0;
  char tail = 0;
  // Accepts only month/day/year hour:minute:second with plausible ranges. The trailing %c makes
  // any extra character give 7 matches, so such stamps are returned unchanged instead of being cut
  // short.
  if (std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d%c", &mo, &d, &y, &h, &mi, &se, &tail) != 6 || mo < 1 || mo > 12 ||
      d < 1 || d > 31 || y < 0 || y > 9999 || h < 0 || h > 23 || mi < 0 || mi > 59 || se < 0 || se > 60)
    return stamp;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, se);
  return buf;
}

std::vector<double> normalised_residuals(const RunData& run) {
  std::vector<double> r(run.obs.ndata);
  // One value per datum. A zero standard deviation gives an infinite or NaN residual, which later
  // code checks with isfinite where it matters.
  for (int n = 0; n < run.obs.ndata; ++n) r[n] = (run.observed[n] - run.predicted[n]) / run.obs.sd[n];
  return r;
}

std::string render_report(const RunData& run, const std::string& stamp) {
  const std::vector<double> res = normalised_residuals(run);
  std::error_code ec;
  // Shows the run directory as an absolute, normalised path. If that fails, the directory is used
  // as it was given.
  std::string where = std::filesystem::absolute(run.dir, ec).lexically_normal().string();
  if (ec || where.empty()) where = run.dir;
  // Normalising can leave a trailing separator (as for "run/."). It is removed, except for the
  // root "/".
  if (where.size() > 1 && where.back() == '/') where.pop_back();
  std::string page;
  // Reserves 1 MiB up front, since the page collects many inline SVG figures through repeated
  // appends.
  page.reserve(1 << 20);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>VORLEX inversion report: " + xml_escape(where) + "</title>\n<style>" + page_style +
          "</style>\n</head>\n<body>\n";
  page += "<h1>VORLEX inversion report</h1>\n<p class=\"sub\">Run directory <code>" + xml_escape(where) +
          "</code>, iteration " + std::to_string(run.last_it) + "; report made " + xml_escape(stamp) + ".</p>\n";
  // The sections appear in this order on the page. The residuals worked out above are shared by
  // the summary and the data section, so both report the same values.
  page += summary_section(run, where, res);
  page += convergence_section(run);
  page += data_section(run, res);
  page += model_section(run);
  page += resolution_section(run);
  page += ensemble_section(run);
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace vx
