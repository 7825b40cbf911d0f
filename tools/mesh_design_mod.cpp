#include "mesh_design_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <unordered_map>

#include "active_mod.h"
#include "calc_row_mod.h"
#include "compress_row_mod.h"
#include "frame_mod.h"
#include "terrain_mod.h"

namespace vx {

namespace {

[[noreturn]] void design_stop(const std::string& text) { fatal_exit("\nERROR: " + text + "\n"); }

std::string num(double v, const char* fmt = "%.6g") {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// Area of the convex hull of the points (monotone chain).
double hull_area(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<int> idx(x.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [&](int a, int b) { return x[a] != x[b] ? x[a] < x[b] : y[a] < y[b]; });
  auto cross = [&](int o, int a, int b) { return (x[a] - x[o]) * (y[b] - y[o]) - (y[a] - y[o]) * (x[b] - x[o]); };
  std::vector<int> h(2 * idx.size() + 1);
  std::size_t k = 0;
  for (int i : idx) {
    while (k >= 2 && cross(h[k - 2], h[k - 1], i) <= 0) --k;
    h[k++] = i;
  }
  for (std::size_t t = idx.size() - 1, lo = k + 1; t-- > 0;) {
    const int i = idx[t];
    while (k >= lo && cross(h[k - 2], h[k - 1], i) <= 0) --k;
    h[k++] = i;
  }
  double a = 0.0;
  for (std::size_t i = 0; i + 1 < k; ++i) a += x[h[i]] * y[h[i + 1]] - x[h[i + 1]] * y[h[i]];
  return std::fabs(a) / 2.0;
}

// Median distance of every station to its nearest other station (stations
// at the same point are one station), by buckets of about one station each.
double median_nearest(const std::vector<double>& x, const std::vector<double>& y, double xmin, double ymin,
                      double width) {
  const std::size_t n = x.size();
  const double b = std::max(width / std::sqrt(static_cast<double>(n)), 1e-9);
  auto key = [](long long i, long long j) {  // bucket indices may be negative: shift their bits, not their values
    return static_cast<long long>((static_cast<unsigned long long>(i) << 32) ^
                                  (static_cast<unsigned long long>(j) & 0xffffffffULL));
  };
  std::unordered_map<long long, std::vector<int>> bucket;
  bucket.reserve(n);
  for (std::size_t p = 0; p < n; ++p)
    bucket[key(static_cast<long long>((x[p] - xmin) / b), static_cast<long long>((y[p] - ymin) / b))].push_back(
        static_cast<int>(p));
  std::vector<double> nn;
  nn.reserve(n);
  for (std::size_t p = 0; p < n; ++p) {
    const long long bi = static_cast<long long>((x[p] - xmin) / b), bj = static_cast<long long>((y[p] - ymin) / b);
    double best = INFINITY;
    // Rings of buckets until the ring lies beyond the best distance found.
    for (long long r = 0; r < 1000000; ++r) {
      if (best < INFINITY && (r - 1) * b > best) break;
      if (r > 0 && static_cast<double>(r - 1) * b > 2.0 * width) break;
      for (long long i = bi - r; i <= bi + r; ++i)
        for (long long j = bj - r; j <= bj + r; ++j) {
          if (std::max(std::llabs(i - bi), std::llabs(j - bj)) != r) continue;
          const auto it = bucket.find(key(i, j));
          if (it == bucket.end()) continue;
          for (int q : it->second) {
            const double d = std::hypot(x[q] - x[p], y[q] - y[p]);
            if (d > 0.0 && d < best) best = d;
          }
        }
    }
    if (best < INFINITY) nn.push_back(best);
  }
  if (nn.empty()) return 0.0;
  std::nth_element(nn.begin(), nn.begin() + nn.size() / 2, nn.end());
  return nn[nn.size() / 2];
}

// 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a power of ten, the nearest
// to v in ratio.
double nice_width(double v) {
  const double e = std::pow(10.0, std::floor(std::log10(v)));
  double best = e, bestr = INFINITY;
  for (double m : {1.0, 1.2, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0}) {
    const double r = std::fabs(std::log(v / (m * e)));
    if (r < bestr) {
      bestr = r;
      best = m * e;
    }
  }
  return best;
}

long long next_pow2(long long n) {
  long long p = 1;
  while (p < n) p *= 2;
  return p;
}

// Padding cells growing from h by g whose sum comes nearest to `reach` (in
// ratio; at least one cell for a reach above 0).
int pad_cells(double h, double g, double reach) {
  if (!(reach > 0.0)) return 0;
  double w = h, sum = 0.0;
  int p = 0;
  while (sum < reach && p < 1000) {
    w *= g;
    sum += w;
    ++p;
  }
  const double shorter = sum - w;
  if (p > 1 && reach / shorter < sum / reach) --p;
  return p;
}

double pad_sum(double h, double g, int p) {
  double w = h, sum = 0.0;
  for (int k = 0; k < p; ++k) {
    w *= g;
    sum += w;
  }
  return sum;
}

// Widths of one horizontal axis: p padding cells, nc core cells of h, p
// padding cells, the padding rounded to whole metres (as a user writes it).
std::vector<double> axis_widths(int nc, int p, double h, double g) {
  std::vector<double> pad(p);
  double w = h;
  for (int k = 0; k < p; ++k) {
    w *= g;
    pad[k] = h >= 10.0 ? std::round(w) : std::round(w * 100.0) / 100.0;
  }
  std::vector<double> d;
  for (int k = p - 1; k >= 0; --k) d.push_back(pad[k]);
  for (int k = 0; k < nc; ++k) d.push_back(h);
  for (int k = 0; k < p; ++k) d.push_back(pad[k]);
  return d;
}

struct AxisPlan {
  int core = 0, pad = 0, full_pad = 0, n = 0;
  long long cube = 0;
  std::string note;
};

// Core and padding of one axis: the full padding, unless the count then
// passes a power of two that the core and a padding of at least 0.35 of the
// reach fit under: then that power of two, filled (the padding shortened, an
// odd cell added to the core).
AxisPlan plan_axis(const char* name, double extent, double h, const MeshDesignOptions& opt, double width) {
  AxisPlan a;
  a.core = std::max(1, static_cast<int>(std::ceil(extent / h + 2.0 * opt.margin - 1e-9)));
  a.full_pad = pad_cells(h, opt.growth, opt.pad * width);
  int least_pad = 0;  // the fewest cells reaching 0.35 of the reach
  while (least_pad < a.full_pad && pad_sum(h, opt.growth, least_pad) < 0.35 * opt.pad * width) ++least_pad;
  const int full_n = a.core + 2 * a.full_pad;
  a.pad = a.full_pad;
  a.n = full_n;
  if (opt.power_of_two) {
    long long low = 1;
    while (low * 2 <= full_n) low *= 2;
    if (low < full_n && a.core + 2 * least_pad <= low) {
      a.pad = static_cast<int>((low - a.core) / 2);
      if ((low - a.core) % 2 != 0) ++a.core;
      a.n = static_cast<int>(low);
    }
  }
  a.cube = next_pow2(a.n);
  a.note = std::string(name) + ": " + std::to_string(a.n) + " cells (" + std::to_string(a.core) + " core + 2 x " +
           std::to_string(a.pad) + " padding reaching " + num(std::round(pad_sum(h, opt.growth, a.pad))) + " m), cube " +
           std::to_string(a.cube);
  if (a.pad < a.full_pad) {
    const long long c2 = next_pow2(full_n);
    a.note += "; the full padding (" + num(std::round(pad_sum(h, opt.growth, a.full_pad))) + " m) needs " +
              std::to_string(full_n) + " cells, a cube of " + std::to_string(c2) + ": " + num(double(full_n) / a.n, "%.2f") +
              " x the cells, " + num(double(c2) / a.cube, "%.0f") + " x the cube";
  } else if (a.n < a.cube) {
    a.note += "; " + std::to_string(a.cube - a.n) + " more cells fit the same cube";
  } else {
    a.note += "; one cell more doubles the cube";
  }
  return a;
}

std::string bytes_text(double b) {
  if (b >= 1e9) return num(b / 1e9, "%.1f") + " GB";
  if (b >= 1e6) return num(b / 1e6, "%.0f") + " MB";
  return num(b / 1e3, "%.0f") + " kB";
}

std::string seconds_text(double s) {
  if (s >= 3600.0) return num(s / 3600.0, "%.1f") + " h";
  if (s >= 120.0) return num(s / 60.0, "%.0f") + " min";
  if (s >= 10.0) return num(s, "%.0f") + " s";
  return num(s, "%.1f") + " s";
}

void check_option(bool ok, const std::string& what) {
  if (!ok) design_stop("vxmesh option " + what);
}

}  // namespace

double SurveyExtent::width() const { return std::max(xmax - xmin, ymax - ymin); }

SurveyExtent survey_extent(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z) {
  SurveyExtent s;
  s.n = static_cast<int>(x.size());
  if (s.n < 2) design_stop("a mesh needs at least 2 stations; found " + std::to_string(s.n));
  s.xmin = *std::min_element(x.begin(), x.end());
  s.xmax = *std::max_element(x.begin(), x.end());
  s.ymin = *std::min_element(y.begin(), y.end());
  s.ymax = *std::max_element(y.begin(), y.end());
  s.zmin = *std::min_element(z.begin(), z.end());
  s.zmax = *std::max_element(z.begin(), z.end());
  if (!(s.width() > 0.0)) design_stop("every station lies at one point: the survey has no extent to design a mesh for");
  const double area = hull_area(x, y);
  s.mean_spacing = area > 0.0 ? std::sqrt(area / s.n) : 0.0;
  s.nn_median = median_nearest(x, y, s.xmin, s.ymin, s.width());
  return s;
}

RunEstimate estimate_run(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs, double accuracy, int cores) {
  RunEstimate e;
  const ActiveCells act = get_active_cells("null", mesh, above);
  const std::vector<int> types = data_location_types(obs, mesh, above);
  const std::vector<double> weight(static_cast<std::size_t>(act.ncell), 1.0);
  const SensProblem P{mesh, above, act, obs, types, weight};
  e.cells_below = act.ncell;
  const double N = std::max<double>(act.ncell, 1.0), D = static_cast<double>(obs.ndata);
  const double c = std::max(cores, 1);
  // The ratio vxmatrx predicts from its representative rows (daub2, no cell
  // weights): within 20 % of the ratio it then achieves on the cases tried.
  double row_seconds = 0.0;
  e.ratio = std::max(1.0, predicted_ratio(P, Wavelet{WaveletFamily::daub, 2}, accuracy, &row_seconds));
  e.kept = N * D / e.ratio;
  // The file: 8 bytes per kept value (position and value), 16 per cell
  // (weights, diagonal, air cells) and the row records.
  e.file_bytes = 8.0 * e.kept + 16.0 * N + 16.0 * D;
  const double nw = static_cast<double>(next_pow2(mesh.nx)) * next_pow2(mesh.ny) * next_pow2(mesh.nz);
  // vxmatrx: a row costs what the representative row took here (measured:
  // the rows of a mesh with large padding and thick layers take the closed
  // form in most cells, and a busy host is slower), and at least 6.4e-9 s
  // per cell (one core, quiet host, mostly far-field cells); vxrecov: about
  // 100 CG steps of two passes over the kept values (1 ns each) and the
  // transforms (50 ns per cube value).
  e.matrx_seconds = 0.3 + D * std::max(6.4e-9 * N, row_seconds) / c;
  e.recov_seconds = 0.2 + 100.0 * (2.0 * e.kept * 1e-9 + nw * 50e-9) / c;
  e.matrx_bytes = 8e6 + c * (24.0 * N + 16.0 * nw) + 8.0 * e.kept + 32.0 * N;
  e.recov_bytes = 8e6 + 8.0 * e.kept + 200.0 * N + 16.0 * nw;
  return e;
}

MeshDesign design_mesh(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                       const TopoPoints* ground, const MeshDesignOptions& opt) {
  check_option(opt.cell >= 0.0 && std::isfinite(opt.cell), "cell= must be a width in metres above 0");
  check_option(opt.margin >= 0.0 && opt.margin <= 100.0, "margin= must lie from 0 to 100 core cells");
  check_option(opt.growth >= 1.0 && opt.growth <= 3.0, "growth= must lie from 1 to 3");
  check_option(opt.pad >= 0.0 && opt.pad <= 10.0, "pad= must lie from 0 to 10 survey widths");
  check_option(opt.top >= 0.0 && std::isfinite(opt.top), "top= must be a thickness in metres above 0");
  check_option(opt.layer_growth >= 1.0 && opt.layer_growth <= 2.0, "layer_growth= must lie from 1 to 2");
  check_option(opt.depth > 0.0 && opt.depth <= 10.0, "depth= must lie above 0 and at most 10 survey widths");
  check_option(opt.accuracy > 0.0 && opt.accuracy < 1.0, "accuracy= must lie strictly between 0 and 1");
  check_option(opt.cores >= 1, "cores= must be a positive count");

  MeshDesign d;
  d.survey = survey_extent(x, y, z);
  const SurveyExtent& s = d.survey;
  const double width = s.width();
  d.cell_given = opt.cell > 0.0;
  if (d.cell_given) {
    d.cell = opt.cell;
  } else {
    const double spacing = std::max(s.nn_median, 0.5 * s.mean_spacing);
    d.cell = nice_width(spacing > 0.0 ? spacing : width / 20.0);
  }
  const double h = d.cell;
  if (width / h > 100000.0) design_stop("the core cell of " + num(h) + " m gives more than 100000 cells across the survey");

  // Ground: the topography within the mesh's reach, else the stations.
  d.ground_max = s.zmax;
  d.ground_min = s.zmin;
  if (ground && !ground->z.empty()) {
    d.ground_from_topography = true;
    d.ground_max = -INFINITY;
    d.ground_min = INFINITY;
    const double reach = opt.pad * width + (opt.margin + 1.0) * h;
    for (std::size_t p = 0; p < ground->z.size(); ++p) {
      if (ground->x[p] < s.xmin - reach || ground->x[p] > s.xmax + reach || ground->y[p] < s.ymin - reach ||
          ground->y[p] > s.ymax + reach)
        continue;
      d.ground_max = std::max(d.ground_max, ground->z[p]);
      d.ground_min = std::min(d.ground_min, ground->z[p]);
    }
    if (!std::isfinite(d.ground_max)) design_stop("no topography point lies within the mesh's reach of the stations");
  }
  // The top: at the highest ground; without a topography the stations are
  // the ground, and the top lies at the lowest of them rounded down by at
  // least half a metre, so that every station lies above it.
  const double ztop = opt.have_ztop ? opt.ztop
                      : d.ground_from_topography ? std::ceil(d.ground_max)
                                                 : std::floor(d.ground_min - 0.5);
  check_option(std::isfinite(ztop) && coordinate_in_range(ztop), "ztop= must be an elevation within +-1e8 m");

  const AxisPlan ax = plan_axis("x", s.xmax - s.xmin, h, opt, width);
  const AxisPlan ay = plan_axis("y", s.ymax - s.ymin, h, opt, width);
  d.core_x = ax.core;
  d.core_y = ay.core;
  d.pad_x = ax.pad;
  d.pad_y = ay.pad;
  d.full_pad = ax.full_pad;
  d.pad_reach_x = pad_sum(h, opt.growth, ax.pad);
  d.pad_reach_y = pad_sum(h, opt.growth, ay.pad);

  // Layers: from `top` growing by layer_growth down to `depth` survey widths
  // below the lowest ground; with the power-of-two rule a count just above a
  // power of two is brought under it when a growth of at most 1.3 reaches.
  const double dz0 = opt.top > 0.0 ? opt.top : h;
  const double bottom = (ztop - d.ground_min) + opt.depth * width;
  double g = opt.layer_growth;
  auto layers_for = [&](double gg) {
    int n = 0;
    double w = dz0, sum = 0.0;
    while (sum < bottom && n < 100000) {
      sum += w;
      w *= gg;
      ++n;
    }
    return n;
  };
  int nz = layers_for(g);
  if (opt.power_of_two) {
    const long long p2 = next_pow2(nz);
    const int below = static_cast<int>(p2 / 2);
    if (nz > below && below >= 4 && layers_for(1.3) <= below) {
      double lo = g, hi = 1.3;  // the smallest growth whose `below` layers reach
      for (int it = 0; it < 60; ++it) {
        const double mid = 0.5 * (lo + hi);
        (layers_for(mid) <= below ? hi : lo) = mid;
      }
      g = hi;
      nz = layers_for(g);
    }
  }
  std::vector<double> dz(nz);
  double w = dz0;
  for (int k = 0; k < nz; ++k) {
    dz[k] = dz0 >= 10.0 ? std::round(w) : std::round(w * 100.0) / 100.0;
    w *= g;
  }

  const std::vector<double> dxs = axis_widths(ax.core, ax.pad, h, opt.growth);
  const std::vector<double> dys = axis_widths(ay.core, ay.pad, h, opt.growth);
  const double cx = 0.5 * (s.xmin + s.xmax), cy = 0.5 * (s.ymin + s.ymax);
  const double left_x = std::accumulate(dxs.begin(), dxs.begin() + ax.pad, 0.0);
  const double left_y = std::accumulate(dys.begin(), dys.begin() + ay.pad, 0.0);
  // Core centred on the stations, its edge on a whole metre (a tenth of a
  // metre for cells under 10 m).
  const double unit = h >= 10.0 ? 1.0 : 0.1;
  const double x0 = std::round((cx - 0.5 * ax.core * h) / unit) * unit - left_x;
  const double y0 = std::round((cy - 0.5 * ay.core * h) / unit) * unit - left_y;
  d.mesh = make_mesh(ax.n, ay.n, nz, x0, y0, ztop, dxs, dys, dz);
  const std::string range = mesh_range_problem(d.mesh);
  if (!range.empty()) design_stop("the designed mesh lies beyond the coordinates the suite computes with: " + range);
  if (static_cast<long long>(d.mesh.ncells()) > max_mesh_cells) design_stop("the designed mesh has too many cells");

  d.notes.push_back(ax.note);
  d.notes.push_back(ay.note);
  d.notes.push_back("z: " + std::to_string(nz) + " layers from " + num(dz[0]) + " m growing by " + num(g, "%.3g") +
                    " to " + num(d.mesh.zn.back()) + " m below the top (" + num(bottom) + " m asked), cube " +
                    std::to_string(next_pow2(nz)));
  return d;
}

TopoPoints terrain_over_survey(const Terrain& t, const std::vector<double>& x, const std::vector<double>& y,
                               const std::vector<double>& z, const MeshDesignOptions& opt) {
  const SurveyExtent s = survey_extent(x, y, z);
  const double reach = opt.pad * s.width() + (opt.margin + 1.0) * (opt.cell > 0 ? opt.cell : s.width() / 10);
  return terrain_grid(t, s.xmin - reach, s.xmax + reach, s.ymin - reach, s.ymax + reach, 129);
}

std::string mesh_file_text(const Mesh& m) {
  std::string t = std::to_string(m.nx) + " " + std::to_string(m.ny) + " " + std::to_string(m.nz) + "   ! nx ny nz\n";
  t += num(m.xn[0], "%.3f") + " " + num(m.yn[0], "%.3f") + " " + num(m.ztop, "%.3f") + "   ! x0 y0 ztop\n";
  auto widths = [&](const std::vector<double>& v, const char* what) {
    std::string line;
    for (std::size_t a = 0; a < v.size();) {
      std::size_t b = a;
      while (b < v.size() && v[b] == v[a]) ++b;
      if (!line.empty()) line += " ";
      line += (b - a > 1 ? std::to_string(b - a) + "*" : std::string()) + num(v[a], "%.10g");
      a = b;
    }
    t += line + "   ! " + what + "\n";
  };
  widths(m.dx, "widths east (m)");
  widths(m.dy, "widths north (m)");
  widths(m.dz, "thicknesses down (m)");
  return t;
}

std::string design_summary(const MeshDesign& d) {
  const SurveyExtent& s = d.survey;
  std::string why = d.cell_given ? "as given" : "from the station spacing (median nearest station " +
                                                    num(s.nn_median, "%.4g") + " m, mean spacing " +
                                                    num(s.mean_spacing, "%.4g") + " m)";
  return " mesh " + std::to_string(d.mesh.nx) + " x " + std::to_string(d.mesh.ny) + " x " + std::to_string(d.mesh.nz) +
         " = " + std::to_string(d.mesh.ncells()) + " cells: core " + std::to_string(d.core_x) + " x " +
         std::to_string(d.core_y) + " cells of " + num(d.cell) + " m " + why + ", padding " +
         num(std::round(std::min(d.pad_reach_x, d.pad_reach_y))) + " m (" + num(std::min(d.pad_reach_x, d.pad_reach_y) /
                                                                        s.width(), "%.2f") +
         " survey widths), bottom " + num(d.mesh.zn.back()) + " m below the top at " + num(d.mesh.ztop) + " (" +
         (d.ground_from_topography ? "highest ground " + num(d.ground_max) : "below the lowest station " + num(d.ground_min)) + ")\n";
}

std::string estimate_text(const MeshDesign& d, long long ndata, const MeshDesignOptions& opt) {
  const RunEstimate& e = d.estimate;
  std::string t;
  t += " estimate for " + std::to_string(ndata) + " data, " + num(e.cells_below, "%.0f") +
       " cells below the ground, accuracy " + num(opt.accuracy) + ", " + std::to_string(opt.cores) + " cores:\n";
  t += "   compression ratio about " + num(e.ratio, "%.0f") + ", matrix file about " + bytes_text(e.file_bytes) + "\n";
  t += "   vxmatrx about " + seconds_text(e.matrx_seconds) + " and " + bytes_text(e.matrx_bytes) + ", vxrecov about " +
       seconds_text(e.recov_seconds) + " (100 CG steps) and " + bytes_text(e.recov_bytes) +
       " (vxmatrx from the time of one row here, vxrecov from the rates of a quiet host)\n";
  return t;
}

}  // namespace vx
