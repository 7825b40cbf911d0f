#include "report_html_mod.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "svg_plot_mod.h"
#include "topography_mod.h"

namespace vx {

namespace {

using plot::xml_escape;
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// ---- text -------------------------------------------------------------------

std::string num(double v, int sig = 4) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.*g", sig, v);
  return buf;
}

std::string metres(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.0f m", v);
  return buf;
}

// A table row; `value` is HTML already.
std::string row(const std::string& key, const std::string& label, const std::string& value) {
  return "<tr data-key=\"" + key + "\"><th>" + xml_escape(label) + "</th><td>" + value + "</td></tr>\n";
}

std::string figure(const std::string& svg, const std::string& caption) {
  return "<figure class=\"fig\">" + svg + "<figcaption>" + xml_escape(caption) + "</figcaption></figure>\n";
}

// ---- the model window -----------------------------------------------------------

// First and last cell of `nodes` overlapping [lo, hi], widened by one cell
// on each side and clamped to the mesh.
void cell_span(const std::vector<double>& nodes, double lo, double hi, int& first, int& last) {
  const int n = static_cast<int>(nodes.size()) - 1;
  first = static_cast<int>(std::upper_bound(nodes.begin(), nodes.end(), lo) - nodes.begin()) - 1;
  last = static_cast<int>(std::lower_bound(nodes.begin(), nodes.end(), hi) - nodes.begin()) - 1;
  first = std::clamp(first - 1, 0, n - 1);
  last = std::clamp(last + 1, 0, n - 1);
  if (last < first) std::swap(first, last);
}

// Depth (m below the mesh top) of the ground of column (i, j).
double ground_depth(const RunData& run, int i, int j) {
  return run.mesh.zn[run.above[column_index(run.mesh, i, j)]];
}

double layer_centre_elevation(const Mesh& m, int k) { return m.ztop - 0.5 * (m.zn[k] + m.zn[k + 1]); }

// ---- figures of the model -------------------------------------------------------

// Plan view of layer k over the window.
plot::SectionSpec plan_view(const RunData& run, const std::vector<double>& model, const ModelView& w, int k,
                            const plot::ColourScale& colours, const std::string& what) {
  const Mesh& m = run.mesh;
  plot::SectionSpec s;
  s.title = what + " at elevation " + metres(layer_centre_elevation(m, k)) + " (layer " + std::to_string(k + 1) + ")";
  s.xlabel = "easting (m)";
  s.ylabel = "northing (m)";
  s.units = "density (g/cm3)";
  s.colours = colours;
  s.u.assign(m.xn.begin() + w.i0, m.xn.begin() + w.i1 + 2);
  s.v.assign(m.yn.begin() + w.j0, m.yn.begin() + w.j1 + 2);
  s.values.reserve(static_cast<std::size_t>(w.i1 - w.i0 + 1) * (w.j1 - w.j0 + 1));
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i) s.values.push_back(model[m.cell(i, j, k)]);
  return s;
}

// Vertical section through column row j (along_x) or column i (along y),
// elevation up, with the ground drawn over it.
plot::SectionSpec vertical_section(const RunData& run, const std::vector<double>& model, const ModelView& w,
                                   bool along_x, const plot::ColourScale& colours, const std::string& what,
                                   const std::vector<std::pair<double, double>>& ground) {
  const Mesh& m = run.mesh;
  plot::SectionSpec s;
  const double at = along_x ? 0.5 * (m.yn[w.jp] + m.yn[w.jp + 1]) : 0.5 * (m.xn[w.ip] + m.xn[w.ip + 1]);
  s.title = what + (along_x ? ", west-east section at northing " : ", south-north section at easting ") + metres(at);
  s.xlabel = along_x ? "easting (m)" : "northing (m)";
  s.ylabel = "elevation (m)";
  s.units = "density (g/cm3)";
  s.colours = colours;
  const int a0 = along_x ? w.i0 : w.j0, a1 = along_x ? w.i1 : w.j1;
  const std::vector<double>& nodes = along_x ? m.xn : m.yn;
  s.u.assign(nodes.begin() + a0, nodes.begin() + a1 + 2);
  for (int k = w.k_last + 1; k >= 0; --k) s.v.push_back(m.ztop - m.zn[k]);
  for (int k = w.k_last; k >= 0; --k)
    for (int a = a0; a <= a1; ++a) s.values.push_back(model[along_x ? m.cell(a, w.jp, k) : m.cell(w.ip, a, k)]);
  s.line = ground;
  s.line_label = run.topo_file.empty() ? "ground of the mesh" : "topography";
  return s;
}

// The ground along the two sections (west-east, then south-north): the
// surface of the topography file when the run has one, triangulated once for
// both, else the top of the ground cells of the mesh (a stair line).
using Line = std::vector<std::pair<double, double>>;
std::array<Line, 2> ground_lines(const RunData& run, const ModelView& w) {
  const Mesh& m = run.mesh;
  std::array<Line, 2> lines;
  if (!run.topo_file.empty()) {
    const int samples = 241;
    std::vector<double> xs, ys;
    for (bool along_x : {true, false}) {
      const double fixed = along_x ? 0.5 * (m.yn[w.jp] + m.yn[w.jp + 1]) : 0.5 * (m.xn[w.ip] + m.xn[w.ip + 1]);
      const double lo = along_x ? m.xn[w.i0] : m.yn[w.j0], hi = along_x ? m.xn[w.i1 + 1] : m.yn[w.j1 + 1];
      for (int p = 0; p < samples; ++p) {
        const double t = lo + (hi - lo) * p / (samples - 1);
        xs.push_back(along_x ? t : fixed);
        ys.push_back(along_x ? fixed : t);
      }
    }
    const std::vector<double> e = ground_elevations(run.topo_file, m, xs, ys);
    for (int p = 0; p < samples; ++p) lines[0].emplace_back(xs[p], e[p]);
    for (int p = samples; p < 2 * samples; ++p) lines[1].emplace_back(ys[p], e[p]);
    return lines;
  }
  for (int i = w.i0; i <= w.i1; ++i) {
    const double e = m.ztop - ground_depth(run, i, w.jp);
    lines[0].emplace_back(m.xn[i], e);
    lines[0].emplace_back(m.xn[i + 1], e);
  }
  for (int j = w.j0; j <= w.j1; ++j) {
    const double e = m.ztop - ground_depth(run, w.ip, j);
    lines[1].emplace_back(m.yn[j], e);
    lines[1].emplace_back(m.yn[j + 1], e);
  }
  return lines;
}

// ---- sections of the page -----------------------------------------------------------

std::string summary_section(const RunData& run, const std::string& where, const std::vector<double>& res) {
  const Mesh& m = run.mesh;
  const IterationRow& last = run.recov.rows.back();
  int nsurface = 0;
  for (int t : run.location_type) nsurface += t == 1;
  const int nborehole = run.obs.ndata - nsurface;
  long long ground = 0;
  for (int c : run.above) ground += m.nz - c;

  std::string t = "<table id=\"summary\" class=\"summary\">\n";
  t += row("dir", "Run directory", "<code>" + xml_escape(where) + "</code>");
  t += row("status", "Status",
           run.recov.finished ? "finished"
                              : "<span class=\"warn\">not finished: vxrecov.out has no end stamp "
                                "(the run stopped or is still going)</span>");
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
  const bool mode1 = mode.empty() ? run.recov.target >= 0.0 : mode[0] == '1';
  t += row("mode", "Mode", mode.empty() ? (mode1 ? "1" : "2") : xml_escape(mode));
  if (mode1) {
    const std::string chifact = log_fact(run.recov_log, "chifact");
    t += row("chifact", "chifact", chifact.empty() ? num(run.recov.chifact) : xml_escape(chifact));
  } else {
    t += row("beta0", "Trade-off parameter", xml_escape(log_fact(run.recov_log, "tradeoff parameter")));
  }
  t += row("iterations", "Iterations", std::to_string(last.it));
  std::string misfit = num(last.misfit, 5);
  if (run.recov.target > 0.0)
    misfit += " (target " + num(run.recov.target, 5) + ", " + num(last.misfit / run.recov.target, 4) + " &times; target)";
  else
    misfit += " for " + std::to_string(run.obs.ndata) + " data";
  t += row("misfit", "Final data misfit", misfit);
  double sum2 = 0.0;
  int nres = 0;
  for (double r : res)
    if (std::isfinite(r)) sum2 += r * r, ++nres;
  t += row("rms", "RMS normalised residual", nres ? num(std::sqrt(sum2 / nres), 4) : "none");
  t += row("beta", "Final beta", num(last.beta, 5));
  t += row("norm", "Final model norm", num(last.model_norm, 5));
  const auto timing = [&](const LogFacts& log, const std::string& name) {
    std::string time = log_fact(log, "TOTAL cpu time");
    const std::string start = log_fact(log, name + " started on");
    if (time.empty()) time = "not in the log";
    return xml_escape(time) + (start.empty() ? "" : " (started " + xml_escape(start) + ")");
  };
  t += row("time_matrix", "Run time vxmatrx", timing(run.matrix_log, "VXMATRX"));
  t += row("time_recov", "Run time vxrecov", timing(run.recov_log, "VXRECOV"));
  std::string files = "observations <code>" + xml_escape(run.obs_file) + "</code>, " +
                      (run.mesh_from_matrix ? "matrix " : "mesh ") + "<code>" + xml_escape(run.mesh_file) +
                      "</code>, model <code>" + xml_escape(run.den_file) + "</code>, predicted data <code>" +
                      xml_escape(run.pre_file) + "</code>";
  if (!run.topo_file.empty()) files += ", topography <code>" + xml_escape(run.topo_file) + "</code>";
  if (!run.true_file.empty()) files += ", true model <code>" + xml_escape(run.true_file) + "</code>";
  t += row("files", "Files", files);
  t += "</table>\n";
  if (last.it != run.last_it)
    t += "<p class=\"warn\">The last iteration line of vxrecov.out is " + std::to_string(last.it) +
         ", the last model file is of iteration " + std::to_string(run.last_it) + ".</p>\n";
  return "<section id=\"summary-section\"><h2>Summary</h2>\n" + t + "</section>\n";
}

std::string convergence_section(const RunData& run) {
  const auto& rows = run.recov.rows;
  const auto series = [](const char* name, const char* colour) {
    plot::Series s;
    s.name = name;
    s.colour = colour;
    return s;
  };
  plot::Series misfit = series("data misfit", "#1f77b4"), norm = series("model norm", "#2ca02c");
  plot::Series beta = series("beta", "#9467bd"), curve = series("iterations", "#1f77b4");
  for (const IterationRow& r : rows) {
    misfit.x.push_back(r.it);
    misfit.y.push_back(r.misfit);
    norm.x.push_back(r.it);
    norm.y.push_back(r.model_norm);
    beta.x.push_back(r.it);
    beta.y.push_back(r.beta);
    curve.x.push_back(r.model_norm);
    curve.y.push_back(r.misfit);
    curve.point_labels.push_back(std::to_string(r.it));
  }
  std::vector<plot::RefLine> target;
  if (run.recov.target > 0.0) target.push_back({run.recov.target, "target " + num(run.recov.target, 4)});

  std::string s = "<section id=\"convergence\"><h2>Convergence</h2>\n<div class=\"figs\">\n";
  plot::ChartSpec c1;
  c1.title = "Data misfit per iteration";
  c1.xlabel = "iteration";
  c1.ylabel = "data misfit";
  c1.logy = true;
  c1.integer_x = true;
  c1.series = {misfit};
  c1.hlines = target;
  s += figure(plot::line_chart(c1), "Misfit of the predicted data of each iteration; dashed: the target misfit.");
  plot::ChartSpec c2 = c1;
  c2.title = "Model norm per iteration";
  c2.ylabel = "model norm";
  c2.series = {norm};
  c2.hlines.clear();
  s += figure(plot::line_chart(c2), "Model objective function of the model of each iteration.");
  plot::ChartSpec c3 = c2;
  c3.title = "Beta per iteration";
  c3.ylabel = "beta";
  c3.series = {beta};
  s += figure(plot::line_chart(c3), "Trade-off parameter used in each iteration.");
  plot::ChartSpec c4;
  c4.title = "Tikhonov curve";
  c4.xlabel = "model norm";
  c4.ylabel = "data misfit";
  c4.logx = c4.logy = true;
  c4.series = {curve};
  c4.hlines = target;
  s += figure(plot::line_chart(c4), "Data misfit against model norm; labels are iteration numbers.");
  s += "</div>\n";

  s += "<table class=\"iterations\"><tr><th>iteration</th><th>beta</th><th>data misfit</th><th>model norm</th>"
       "<th>total objective</th><th>CG iterations</th><th>truncated cells</th></tr>\n";
  for (const IterationRow& r : rows)
    s += "<tr><td>" + std::to_string(r.it) + "</td><td>" + num(r.beta, 5) + "</td><td>" + num(r.misfit, 5) +
         "</td><td>" + num(r.model_norm, 5) + "</td><td>" + num(r.objective, 5) + "</td><td>" +
         std::to_string(r.cg_iterations) + "</td><td>" + std::to_string(r.truncated) + "</td></tr>\n";
  s += "</table>\n</section>\n";
  return s;
}

std::string data_section(const RunData& run, const std::vector<double>& res) {
  // Maps show the surface data; borehole data, deeper under the same
  // points, get a table of their own.
  int nsurface = 0;
  for (int t : run.location_type) nsurface += t == 1;
  std::vector<double> x, y, obs, pre, r;
  for (int n = 0; n < run.obs.ndata; ++n) {
    if (nsurface > 0 && run.location_type[n] != 1) continue;
    x.push_back(run.obs.x[n]);
    y.push_back(run.obs.y[n]);
    obs.push_back(run.observed[n]);
    pre.push_back(run.predicted[n]);
    r.push_back(res[n]);
  }
  std::vector<double> both = obs;
  both.insert(both.end(), pre.begin(), pre.end());
  const plot::ColourScale shared = plot::sequential_scale(both);

  const std::string which = nsurface > 0 ? "surface data" : "data";
  std::string s = "<section id=\"data\"><h2>Data</h2>\n<div class=\"figs\">\n";
  plot::MapSpec map;
  map.xlabel = "easting (m)";
  map.ylabel = "northing (m)";
  map.units = "gz (mGal)";
  map.x = x;
  map.y = y;
  map.colours = shared;
  map.title = "Observed gz";
  map.v = obs;
  s += figure(plot::point_map(map), "Observed " + which + "; same colour scale as the predicted data.");
  map.title = "Predicted gz, iteration " + std::to_string(run.last_it);
  map.v = pre;
  s += figure(plot::point_map(map), "Predicted " + which + " of the final model.");
  map.title = "Normalised residual";
  map.units = "(observed - predicted) / sd";
  map.v = r;
  map.colours = plot::symmetric_scale(r);
  s += figure(plot::point_map(map), "Residuals of the " + which + " divided by their standard deviations.");
  plot::HistogramSpec h;
  h.title = "Normalised residuals";
  h.xlabel = "(observed - predicted) / sd";
  h.values = res;
  h.normal_curve = true;
  s += figure(plot::histogram(h), "All " + std::to_string(run.obs.ndata) +
                                      " data; the curve is the standard normal distribution for comparison.");
  s += "</div>\n";

  if (nsurface < run.obs.ndata && nsurface > 0) {
    s += "<h3>Borehole data</h3>\n<table class=\"boreholes\"><tr><th>datum</th><th>easting (m)</th>"
         "<th>northing (m)</th><th>elevation (m)</th><th>observed (mGal)</th><th>predicted (mGal)</th>"
         "<th>normalised residual</th></tr>\n";
    for (int n = 0; n < run.obs.ndata; ++n) {
      if (run.location_type[n] == 1) continue;
      s += "<tr><td>" + std::to_string(n + 1) + "</td><td>" + num(run.obs.x[n], 7) + "</td><td>" +
           num(run.obs.y[n], 7) + "</td><td>" + num(run.obs.z[n], 7) + "</td><td>" + num(run.observed[n], 5) +
           "</td><td>" + num(run.predicted[n], 5) + "</td><td>" + num(res[n], 3) + "</td></tr>\n";
    }
    s += "</table>\n";
  }
  s += "</section>\n";
  return s;
}

std::string model_section(const RunData& run) {
  const ModelView w = choose_model_view(run);
  std::string s = "<section id=\"model\"><h2>Model</h2>\n";
  if (!w.have_peak) return s + "<p>Every cell under the data is air: there is no model to show.</p>\n</section>\n";

  const Mesh& m = run.mesh;
  const bool with_true = !run.true_model.empty();
  // One colour scale, symmetric about zero, for every figure of a model: the
  // recovered and the true model each get their own, as a smooth inversion
  // recovers only part of the true amplitude.
  const auto scale_of = [&](const std::vector<double>& model) {
    std::vector<double> shown;
    shown.reserve(static_cast<std::size_t>(w.i1 - w.i0 + 1) * (w.j1 - w.j0 + 1) * (w.k_last + 1));
    for (int j = w.j0; j <= w.j1; ++j)
      for (int i = w.i0; i <= w.i1; ++i)
        for (int k = 0; k <= w.k_last; ++k) shown.push_back(model[m.cell(i, j, k)]);
    return plot::symmetric_scale(shown);
  };
  const plot::ColourScale colours = scale_of(run.model);
  const plot::ColourScale true_colours = with_true ? scale_of(run.true_model) : colours;

  s += "<p>Cells under the data and one more on each side, down to " +
       metres(m.ztop - m.zn[w.k_last + 1]) + " elevation; air cells are blank. The largest density of the "
       "recovered model, " + num(run.model[m.cell(w.ip, w.jp, w.kp)], 4) + " g/cm3, is in cell (" +
       std::to_string(w.ip + 1) + ", " + std::to_string(w.jp + 1) + ", " + std::to_string(w.kp + 1) +
       ") (easting, northing, layer); the sections pass through it.</p>\n";
  s += "<h3>Plan views</h3>\n<div class=\"figs\">\n";
  for (int k : w.layers) {
    s += figure(plot::cell_section(plan_view(run, run.model, w, k, colours, "Recovered")),
                "Recovered density, layer " + std::to_string(k + 1) + " (depth " + metres(m.zn[k]) + " to " +
                    metres(m.zn[k + 1]) + " below the mesh top).");
    if (with_true)
      s += figure(plot::cell_section(plan_view(run, run.true_model, w, k, true_colours, "True")),
                  "True density, same layer (colour scale of the true model).");
  }
  s += "</div>\n<h3>Vertical sections</h3>\n<div class=\"figs\">\n";
  const std::array<Line, 2> grounds = ground_lines(run, w);
  for (bool along_x : {true, false}) {
    const Line& ground = grounds[along_x ? 0 : 1];
    s += figure(plot::cell_section(vertical_section(run, run.model, w, along_x, colours, "Recovered", ground)),
                "Recovered density; the line is the ground.");
    if (with_true)
      s += figure(plot::cell_section(vertical_section(run, run.true_model, w, along_x, true_colours, "True", ground)),
                  "True density, same section (colour scale of the true model).");
  }
  s += "</div>\n</section>\n";
  return s;
}

const char* const page_style = R"CSS(
body { font-family: sans-serif; margin: 1.5em auto; max-width: 1240px; padding: 0 1em; color: #222; }
h1 { font-size: 1.6em; margin-bottom: 0.2em; }
h2 { border-bottom: 2px solid #ccc; padding-bottom: 0.2em; margin-top: 1.6em; }
p.sub { color: #555; margin-top: 0; }
table { border-collapse: collapse; margin: 0.8em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }
table.summary th { background: #f2f2f2; width: 14em; }
table.iterations td, table.boreholes td { text-align: right; font-variant-numeric: tabular-nums; }
.figs { display: flex; flex-wrap: wrap; gap: 1em; }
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
  for (int t : run.location_type) any_surface |= t == 1;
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
  cell_span(m.xn, xlo, xhi, w.i0, w.i1);
  cell_span(m.yn, ylo, yhi, w.j0, w.j1);

  // Depth: below the highest ground of the window, 0.6 times the larger
  // horizontal size of the survey (of the window for a single datum), about
  // as deep as surface gravity data resolve anything.
  double width = std::max(xhi - xlo, yhi - ylo);
  if (width <= 0.0) width = std::max(m.xn[w.i1 + 1] - m.xn[w.i0], m.yn[w.j1 + 1] - m.yn[w.j0]);
  double top_ground = m.zn.back();
  int first_ground_layer = m.nz - 1;
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i) {
      const int above = run.above[column_index(m, i, j)];
      top_ground = std::min(top_ground, m.zn[above]);
      first_ground_layer = std::min(first_ground_layer, std::min(above, m.nz - 1));
    }
  const double bottom = top_ground + 0.6 * width;
  w.k_last = static_cast<int>(std::lower_bound(m.zn.begin(), m.zn.end(), bottom) - m.zn.begin()) - 1;
  w.k_last = std::clamp(w.k_last, first_ground_layer, m.nz - 1);

  // Peak: largest |density| in the window.
  double peak = -1.0;
  for (int j = w.j0; j <= w.j1; ++j)
    for (int i = w.i0; i <= w.i1; ++i)
      for (int k = 0; k <= w.k_last; ++k) {
        const double v = std::fabs(run.model[m.cell(i, j, k)]);
        if (std::isfinite(v) && v > peak) peak = v, w.ip = i, w.jp = j, w.kp = k;
      }
  w.have_peak = peak >= 0.0;
  if (!w.have_peak) return w;

  // Plan-view layers: spread over the ground layers, the nearest one
  // replaced by the layer of the peak.
  const int span = w.k_last - first_ground_layer + 1;
  const int count = std::min(nlayers, span);
  for (int q = 0; q < count; ++q)
    w.layers.push_back(first_ground_layer + static_cast<int>((q + 0.5) * span / count));
  auto nearest = std::min_element(w.layers.begin(), w.layers.end(),
                                  [&](int a, int b) { return std::abs(a - w.kp) < std::abs(b - w.kp); });
  *nearest = w.kp;
  std::sort(w.layers.begin(), w.layers.end());
  w.layers.erase(std::unique(w.layers.begin(), w.layers.end()), w.layers.end());
  return w;
}

std::vector<double> normalised_residuals(const RunData& run) {
  std::vector<double> r(run.obs.ndata);
  for (int n = 0; n < run.obs.ndata; ++n) r[n] = (run.observed[n] - run.predicted[n]) / run.obs.sd[n];
  return r;
}

std::string render_report(const RunData& run, const std::string& stamp) {
  const std::vector<double> res = normalised_residuals(run);
  std::error_code ec;
  std::string where = std::filesystem::absolute(run.dir, ec).lexically_normal().string();
  if (ec || where.empty()) where = run.dir;
  if (where.size() > 1 && where.back() == '/') where.pop_back();
  std::string page;
  page.reserve(1 << 20);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>VORLEX inversion report: " + xml_escape(where) + "</title>\n<style>" + page_style +
          "</style>\n</head>\n<body>\n";
  page += "<h1>VORLEX inversion report</h1>\n<p class=\"sub\">Run directory <code>" + xml_escape(where) +
          "</code>, iteration " + std::to_string(run.last_it) + "; report made " + xml_escape(stamp) + ".</p>\n";
  page += summary_section(run, where, res);
  page += convergence_section(run);
  page += data_section(run, res);
  page += model_section(run);
  page += "</body>\n</html>\n";
  return page;
}

}  // namespace vx
