/*
 * Builds meshes either from widths, with nodes summed from the origin, or from node arrays, with
 * widths taken as node differences. read_mesh reads the file's five free-format groups in order:
 * the counts nx ny nz, the origin x0 y0 ztop, then dx, dy and dz. It checks each group before
 * reading the next and sizes nothing by the counts until the widths have arrived. Every failure
 * ends in fatal_exit or report_allocation_failure with the file name and the line span.
 * mesh_range_problem and cells_below_topo work on a finished mesh.
 */
#include "mesh_mod.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

Mesh make_mesh(int nx, int ny, int nz, double x0, double y0, double ztop, const std::vector<double>& dx,
               const std::vector<double>& dy, const std::vector<double>& dz) {
  Mesh m;
  m.nx = nx;
  m.ny = ny;
  m.nz = nz;
  m.ztop = ztop;
  m.dx = dx;
  m.dy = dy;
  m.dz = dz;
  m.xn.assign(nx + 1, 0.0);
  m.yn.assign(ny + 1, 0.0);
  m.zn.assign(nz + 1, 0.0);
  m.xn[0] = x0;
  m.yn[0] = y0;
  // Nodes are running sums: x0 = 100 with dx = {10, 20} gives xn = {100, 110, 130}. zn starts at
  // depth 0, because ztop is stored apart rather than used as zn[0].
  for (int j = 0; j < ny; ++j) m.yn[j + 1] = m.yn[j] + dy[j];
  for (int i = 0; i < nx; ++i) m.xn[i + 1] = m.xn[i] + dx[i];
  for (int k = 0; k < nz; ++k) m.zn[k + 1] = m.zn[k] + dz[k];
  return m;
}

Mesh mesh_from_nodes(int nx, int ny, int nz, std::vector<double> xn, std::vector<double> yn, std::vector<double> zn,
                     double ztop) {
  Mesh m;
  m.nx = nx;
  m.ny = ny;
  m.nz = nz;
  m.ztop = ztop;
  m.xn = std::move(xn);
  m.yn = std::move(yn);
  m.zn = std::move(zn);
  m.dx.resize(nx);
  m.dy.resize(ny);
  m.dz.resize(nz);
  // The node arrays must hold nx+1, ny+1 and nz+1 values. For example, xn = {0, 5, 15} gives dx =
  // {5, 10}.
  for (int i = 0; i < nx; ++i) m.dx[i] = m.xn[i + 1] - m.xn[i];
  for (int j = 0; j < ny; ++j) m.dy[j] = m.yn[j + 1] - m.yn[j];
  for (int k = 0; k < nz; ++k) m.dz[k] = m.zn[k + 1] - m.zn[k];
  return m;
}

namespace {

const std::string range_rule = "coordinates and widths must lie within +-1e8 m";

// "line 4" or "lines 4-6" for a group of values read from first..last.
std::string line_span(long first, long last) {
  if (first <= 0) first = last;
  if (first >= last) return "line " + std::to_string(last);
  return "lines " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

Mesh read_mesh(const std::string& name) {
  std::ifstream in(name);
  if (!in) report_missing_file("mesh", name);
  const std::string read_error = "\nERROR reading mesh file: " + trim(name) + "\n";
  FreeFormatReader r(in);
  // The read-error line first, then what the group holds and where it stopped.
  auto fail = [&](ReadStatus st, const std::string& what) {
    // At the end of the file the message says which group was cut short; on a bad token it names
    // the line last consumed.
    const std::string where = st == ReadStatus::end ? "the file ends before all " + what + " were read"
                                                    : "line " + std::to_string(r.lines_read()) + ": " + what +
                                                          " expected (finite numbers)";
    fatal_exit(read_error + where + "\n");
  };

  int counts[3];
  ReadStatus st = r.read_ints(counts, 3);
  if (st != ReadStatus::ok) fail(st, "the cell counts nx ny nz");
  const int nx = counts[0], ny = counts[1], nz = counts[2];
  if (nx < 1 || ny < 1 || nz < 1)
    fatal_exit("\nERROR: cell counts in mesh file " + trim(name) + " must be at least 1 (nx, ny, nz = " +
               std::to_string(nx) + ", " + std::to_string(ny) + ", " + std::to_string(nz) + ").\n");
  // Each count is below 2^31, so the product of two fits in 64 bits; the
  // third factor is checked by division before it is multiplied.
  const long long nxy = static_cast<long long>(nx) * ny;
  // For example, nx = ny = 1000 gives nxy = 1e6 and max_mesh_cells / nxy = 2147, so nz = 3000 is
  // refused without forming a product that could overflow.
  if (nxy > max_mesh_cells || nz > max_mesh_cells / nxy)
    fatal_exit("\nERROR: mesh in " + trim(name) + " has too many cells (" + std::to_string(nx) + " x " +
               std::to_string(ny) + " x " + std::to_string(nz) + "); at most 2147483647 are supported.\n");

  double origin[3];
  st = r.read_reals(origin, 3);
  if (st != ReadStatus::ok) fail(st, "x0 y0 ztop");
  static const char* const origin_names[3] = {"x0", "y0", "ztop"};
  for (int c = 0; c < 3; ++c)
    if (!coordinate_in_range(origin[c]))
      fatal_exit(read_error + line_span(r.first_line_of_read(), r.lines_read()) + ": " + origin_names[c] + " = " +
                 fmt_short(origin[c]) + "; " + range_rule + "\n");
  // The widths are read before anything is sized by the counts: a header that
  // promises more cells than the file describes ends on the read error.
  std::vector<double> dx, dy, dz;
  struct Group {
    std::vector<double>* w;
    int n;
    const char* what;
    const char* name;
  };
  const Group groups[3] = {{&dx, nx, "cell widths along x", "dx"},
                           {&dy, ny, "cell widths along y", "dy"},
                           {&dz, nz, "cell thicknesses", "dz"}};
  try {
    for (const Group& g : groups) {
      // The vector overload grows as values arrive, so a count that is too large ends on `end`.
      // Growth can still run out of memory, which the catch below reports.
      st = r.read_reals(*g.w, static_cast<std::size_t>(g.n));
      if (st != ReadStatus::ok) fail(st, std::to_string(g.n) + " " + g.what);
      // The test is written as !(w > 0) so that zero and negative widths both fail it.
      for (int i = 0; i < g.n; ++i)
        if (!((*g.w)[i] > 0.0))
          fatal_exit(read_error + line_span(r.first_line_of_read(), r.lines_read()) + ": " + g.name + "(" +
                     std::to_string(i + 1) + ") = " + fmt_short((*g.w)[i]) +
                     "; every cell width must be greater than 0\n");
      // Each width, and the node it ends on, within the range of coordinates.
      double node = g.w == &dx ? origin[0] : g.w == &dy ? origin[1] : 0.0;
      for (int i = 0; i < g.n; ++i) {
        node += (*g.w)[i];
        // For dz the running node is a depth, so its end is the elevation ztop - depth. With ztop
        // = 500 and dz = {100, 200}, the ends are 400 and then 200.
        const double end = g.w == &dz ? origin[2] - node : node;
        if (!coordinate_in_range((*g.w)[i]) || !coordinate_in_range(end))
          fatal_exit(read_error + line_span(r.first_line_of_read(), r.lines_read()) + ": " + g.name + "(" +
                     std::to_string(i + 1) + ") = " + fmt_short((*g.w)[i]) + " ends the mesh at " +
                     (g.w == &dz ? "elevation " : g.w == &dx ? "easting " : "northing ") + fmt_short(end) +
                     "; " + range_rule + "\n");
      }
    }
  } catch (const std::bad_alloc&) {
    report_allocation_failure("read_mesh");
  }
  Mesh m;
  try {
    // make_mesh copies the three width vectors and allocates the node arrays, so it can also run
    // out of memory.
    m = make_mesh(nx, ny, nz, origin[0], origin[1], origin[2], dx, dy, dz);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("read_mesh");
  }
  // Finite widths may still add up beyond the range of a double.
  if (!std::isfinite(m.xn.back()) || !std::isfinite(m.yn.back()) || !std::isfinite(m.zn.back()) ||
      !std::isfinite(m.ztop - m.zn.back()))
    fatal_exit(read_error + "the mesh extends beyond the range of numbers (widths or origin too large)\n");
  return m;
}

// Only the end nodes of each axis are compared, and the first axis out of range is reported, in
// the order easting, northing, vertical.
std::string mesh_range_problem(const Mesh& m) {
  if (!coordinate_in_range(m.xn.front()) || !coordinate_in_range(m.xn.back()))
    return "the easting nodes run from " + fmt_short(m.xn.front()) + " to " + fmt_short(m.xn.back());
  if (!coordinate_in_range(m.yn.front()) || !coordinate_in_range(m.yn.back()))
    return "the northing nodes run from " + fmt_short(m.yn.front()) + " to " + fmt_short(m.yn.back());
  // The bottom elevation is ztop minus the total depth: ztop = 500 with zn.back() = 1200 gives
  // -700.
  const double bottom = m.ztop - m.zn.back();
  if (!coordinate_in_range(m.ztop) || !coordinate_in_range(bottom))
    return "the mesh runs from elevation " + fmt_short(m.ztop) + " down to " + fmt_short(bottom);
  return "";
}

// `above` must hold one count per column, each between 0 and nz, since no clamping happens here.
// For example, nz = 10 with 3 air cells adds 7.
std::size_t cells_below_topo(const Mesh& m, const ColumnCounts& above) {
  std::size_t n = 0;
  for (int i = 0; i < m.nx; ++i)
    for (int j = 0; j < m.ny; ++j) n += static_cast<std::size_t>(m.nz - above[column_index(m, i, j)]);
  return n;
}

}  // namespace vx
