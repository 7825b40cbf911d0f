#include "topography_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <numeric>

#include "delaunay_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

// The nearest file point to one mesh corner (first point in file order wins ties).
struct CornerWatch {
  double x, y;
  double dist = INFINITY;  // horizontal distance, metres
  double elev = 0.0;
  void see(double px, double py, double pz) {
    const double d = std::hypot(px - x, py - y);
    if (d < dist) {
      dist = d;
      elev = pz;
    }
  }
};

// The ground over the mesh rising above its top plane: the rock above the
// top is not modelled (the top cells are whole), and a ground far above it
// is the mark of a mesh written from its bottom up.
void warn_ground_above_top(const TopoPoints& pts, const Mesh& mesh) {
  const double x0 = mesh.xn.front(), x1 = mesh.xn.back();
  const double y0 = mesh.yn.front(), y1 = mesh.yn.back();
  double highest = -INFINITY;
  for (std::size_t p = 0; p < pts.x.size(); ++p)
    if (pts.x[p] >= x0 && pts.x[p] <= x1 && pts.y[p] >= y0 && pts.y[p] <= y1) highest = std::max(highest, pts.z[p]);
  // A rise within the rounding of the elevations is no rise.
  const double tol = 1e-6 * std::max(1.0, std::fabs(mesh.ztop));
  if (!(highest > mesh.ztop + tol)) return;
  char rise[32], top[32], extent[32];
  std::snprintf(rise, sizeof rise, "%.6g", highest - mesh.ztop);
  std::snprintf(top, sizeof top, "%.6g", mesh.ztop);
  std::snprintf(extent, sizeof extent, "%.6g", mesh.zn.back());
  warn_both(std::string("WARNING: the ground over the mesh rises ") + rise + " m above the top of the mesh (elevation " +
          top + ";\n         depth extent " + extent +
          " m): the rock above the top is not modelled.  Line 2 of the mesh file\n"
          "         holds the elevation of the TOP of the mesh and the thicknesses run from the top down;\n"
          "         a mesh written from its bottom up (bottom elevation on line 2) puts the ground above it.\n\n");
}

}  // namespace

TopoPoints read_topography_points(const std::string& name, const Mesh& mesh) {
  TopoPoints pts = read_topography_file(name);
  complete_topography_points(pts, mesh);
  return pts;
}

TopoPoints read_topography_file(const std::string& name) {
  const std::string fname = trim(name);
  std::ifstream in(fname);
  if (!in) report_missing_file("topography", fname);
  const std::string read_error = "\nERROR reading topography file " + fname + "\n";

  // Comment lines, then the count in the first 40 characters of its line.
  std::string line;
  long line_no = 0;
  do {
    if (!read_text_line(in, line)) fatal_exit(read_error + "the file holds no count line\n");
    ++line_no;
  } while (!line.empty() && line[0] == '!');
  long long npt = 0;
  if (parse_ints(line.substr(0, std::min<std::size_t>(line.size(), 40)), &npt, 1) != ReadStatus::ok || npt < 0)
    fatal_exit(read_error + "line " + std::to_string(line_no) +
               ": the number of points (an integer of at least 0) expected\n");

  TopoPoints pts;
  // Storage grows with the points actually read: a count line promising more
  // points than the file holds ends on the read error, not on memory.
  const std::size_t first_reserve = static_cast<std::size_t>(std::min<long long>(npt, 1 << 16)) + 4;
  pts.x.reserve(first_reserve);
  pts.y.reserve(first_reserve);
  pts.z.reserve(first_reserve);

  FreeFormatReader reader(in);
  for (long long ip = 0; ip < npt; ++ip) {
    double v[3];
    const ReadStatus st = reader.read_reals(v, 3);
    if (st == ReadStatus::end)
      fatal_exit(read_error + "the file ends after " + std::to_string(ip) + " of " + std::to_string(npt) +
                 " points\n");
    if (st != ReadStatus::ok)
      fatal_exit(read_error + "line " + std::to_string(line_no + reader.lines_read()) +
                 ": x y elevation expected (finite numbers)\n");
    for (int c = 0; c < 3; ++c)
      if (!coordinate_in_range(v[c])) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.6g", v[c]);
        fatal_exit(read_error + "line " + std::to_string(line_no + reader.lines_read()) + ": " +
                   (c == 0 ? "x" : c == 1 ? "y" : "elevation") + " = " + buf +
                   "; coordinates must lie within +-1e8 m\n");
      }
    pts.x.push_back(v[0]);
    pts.y.push_back(v[1]);
    pts.z.push_back(v[2]);
  }
  in.close();
  return pts;
}

void complete_topography_points(TopoPoints& pts, const Mesh& mesh) {
  const double x0 = mesh.xn.front(), x1 = mesh.xn.back();
  const double y0 = mesh.yn.front(), y1 = mesh.yn.back();
  CornerWatch corner[4] = {{x0, y0}, {x0, y1}, {x1, y0}, {x1, y1}};
  double xmin = INFINITY, xmax = -INFINITY, ymin = INFINITY, ymax = -INFINITY;
  for (std::size_t p = 0; p < pts.x.size(); ++p) {
    xmin = std::min(xmin, pts.x[p]);
    xmax = std::max(xmax, pts.x[p]);
    ymin = std::min(ymin, pts.y[p]);
    ymax = std::max(ymax, pts.y[p]);
    for (CornerWatch& c : corner) c.see(pts.x[p], pts.y[p], pts.z[p]);
  }

  if (ymin >= y1 || ymax <= y0 || xmin >= x1 || xmax <= x0) fatal_exit("\nError: Topography is outside the mesh.\n");
  const double overlap = (std::min(xmax, x1) - std::max(xmin, x0)) * (std::min(ymax, y1) - std::max(ymin, y0));
  if (overlap / ((x1 - x0) * (y1 - y0)) < 0.3) warn_both("Warning: Topography region is not large enough.\n");
  warn_ground_above_top(pts, mesh);

  // Mesh corners beyond the cloud get the elevation of their nearest point,
  // unless a point already lies within a quarter of the smaller first width.
  const double u = 0.25 * std::min(mesh.yn[1] - mesh.yn[0], mesh.xn[1] - mesh.xn[0]);
  const bool add[4] = {ymin > y0 && xmin > x0 && corner[0].dist > u, ymax < y1 && xmin > x0 && corner[1].dist > u,
                       ymin > y0 && xmax < x1 && corner[2].dist > u, ymax < y1 && xmax < x1 && corner[3].dist > u};
  for (int c = 0; c < 4; ++c)
    if (add[c]) {
      pts.x.push_back(corner[c].x);
      pts.y.push_back(corner[c].y);
      pts.z.push_back(corner[c].elev);
    }
}

void sort_topography_points(TopoPoints& pts) {
  const std::size_t n = pts.x.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Increasing y; x breaks ties so that equal points end up side by side.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (pts.y[a] != pts.y[b]) return pts.y[a] < pts.y[b];
    return pts.x[a] < pts.x[b];
  });
  TopoPoints s;
  s.x.resize(n);
  s.y.resize(n);
  s.z.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    s.x[k] = pts.x[order[k]];
    s.y[k] = pts.y[order[k]];
    s.z[k] = pts.z[order[k]];
  }
  pts = std::move(s);
}

void check_duplicate_points(const TopoPoints& pts) {
  const std::size_t n = pts.x.size();
  long long pairs = 0;
  for (std::size_t k = 0; k < n;) {
    std::size_t r = k + 1;
    while (r < n && pts.x[r] == pts.x[k] && pts.y[r] == pts.y[k]) ++r;
    // A run of m equal points holds m(m-1)/2 duplicate pairs, one line each.
    const long long m = static_cast<long long>(r - k);
    for (long long p = 0; p < m * (m - 1) / 2; ++p) {
      if (pairs == 0) to_both("\nDuplicate points:\n");
      to_both(fmt_es(pts.x[k], 16, 8) + fmt_es(pts.y[k], 16, 8) + "\n");
      ++pairs;
    }
    k = r;
  }
  if (pairs > 0)
    fatal_exit("\nError: " + std::to_string(pairs) + " duplicate points found in topography file.\n\n");
}

int cells_above_ground(double g, const Mesh& mesh) {
  const int nz = mesh.nz;
  // e(k) = ztop - zn(k): elevation of node plane k, falling with k.
  auto e = [&](int k) { return mesh.ztop - mesh.zn[k]; };
  if (g >= e(0)) return 0;
  if (g < e(nz)) return nz;
  // The first node plane at or below the ground closes the air cells.
  int lo = 1, hi = nz;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (e(mid) <= g)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

ColumnCounts counts_from_surface(const Delaunay& surface, const std::vector<double>& elev, const Mesh& mesh) {
  const int nx = mesh.nx, ny = mesh.ny;
  ColumnCounts counts(mesh.ncolumns(), 0);
  // Sampling abscissae: nodes and cell centres merged (2n + 1 values).
  auto merged = [](const std::vector<double>& nodes) {
    const std::size_t n = nodes.size() - 1;
    std::vector<double> s(2 * n + 1);
    for (std::size_t i = 0; i < n; ++i) {
      s[2 * i] = nodes[i];
      s[2 * i + 1] = 0.5 * (nodes[i] + nodes[i + 1]);
    }
    s[2 * n] = nodes[n];
    return s;
  };
  const std::vector<double> xs = merged(mesh.xn), ys = merged(mesh.yn);
  const std::size_t nys = ys.size();

  // Three sample lines along y (x outer, y inner) are alive at a time: the
  // west edge, the centre line and the east edge of one row of columns.
  std::vector<double> west(nys), centre(nys), east(nys);
  int hint = -1;
  auto sample_line = [&](double x, std::vector<double>& out) {
    for (std::size_t iy = 0; iy < nys; ++iy) out[iy] = surface.interpolate(elev, x, ys[iy], hint);
  };
  sample_line(xs[0], west);
  for (int i = 0; i < nx; ++i) {
    sample_line(xs[2 * i + 1], centre);
    sample_line(xs[2 * i + 2], east);
    for (int j = 0; j < ny; ++j) {
      double g = INFINITY;
      for (int d = 0; d < 3; ++d) {
        const std::size_t iy = 2 * static_cast<std::size_t>(j) + d;
        g = std::min({g, west[iy], centre[iy], east[iy]});
      }
      counts[column_index(mesh, i, j)] = cells_above_ground(g, mesh);
    }
    std::swap(west, east);
  }
  return counts;
}

namespace {

// Checks and triangulates the completed points of a topography.
void build_surface(TopoPoints& pts, Delaunay& surface) {
  sort_topography_points(pts);
  check_duplicate_points(pts);
  switch (surface.build(pts.x, pts.y)) {
    case Delaunay::Status::ok:
      break;
    case Delaunay::Status::too_few_points:
      fatal_exit("\nERROR: at least three topography points are needed to build the surface.\n");
    case Delaunay::Status::collinear:
      fatal_exit("\nError: Points in the topography file are collinear.\n");
    case Delaunay::Status::duplicate_points:  // excluded by the check above
      internal_stop("read_topography: duplicate points reached the triangulation");
  }
}

}  // namespace

ColumnCounts read_topography(const std::string& spec, const Mesh& mesh) {
  ColumnCounts counts(mesh.ncolumns(), 0);
  if (spec.compare(0, 4, "null") == 0 || spec.compare(0, 4, "NULL") == 0) return counts;
  TopoPoints pts = read_topography_points(spec, mesh);
  Delaunay surface;
  build_surface(pts, surface);
  return counts_from_surface(surface, pts.z, mesh);
}

ColumnCounts topography_counts(TopoPoints pts, const Mesh& mesh) {
  complete_topography_points(pts, mesh);
  Delaunay surface;
  build_surface(pts, surface);
  return counts_from_surface(surface, pts.z, mesh);
}

namespace {

// The surface of completed points at (x[p], y[p]).
std::vector<double> interpolate_ground(TopoPoints& pts, const std::vector<double>& x, const std::vector<double>& y) {
  Delaunay surface;
  build_surface(pts, surface);
  std::vector<double> out(x.size());
  int hint = -1;
  for (std::size_t p = 0; p < x.size(); ++p) out[p] = surface.interpolate(pts.z, x[p], y[p], hint);
  return out;
}

}  // namespace

std::vector<double> ground_elevations(const std::string& name, const Mesh& mesh, const std::vector<double>& x,
                                      const std::vector<double>& y) {
  TopoPoints pts = read_topography_points(name, mesh);
  return interpolate_ground(pts, x, y);
}

std::vector<double> ground_elevations(TopoPoints pts, const Mesh& mesh, const std::vector<double>& x,
                                      const std::vector<double>& y) {
  complete_topography_points(pts, mesh);
  return interpolate_ground(pts, x, y);
}

}  // namespace vx
