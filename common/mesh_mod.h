// The rectilinear tensor mesh shared by every program, its cell ordering and
// the per-column counts of air cells.
//
// Axes: x is easting (first horizontal axis), y is northing, the vertical axis
// is DEPTH in metres below the top of the mesh (positive down); `ztop` is the
// elevation of that top.  A point at elevation e lies at depth ztop - e.
//
// Cell ordering (every cell-valued array of the suite): depth index k fastest,
// then x index i, then y index j.  In C++ all indices are 0-based; the 1-based
// position that files and messages show is cell() + 1.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace vx {

struct Mesh {
  int nx = 0, ny = 0, nz = 0;
  std::vector<double> xn, yn, zn;  // nodes: nx+1, ny+1, nz+1; zn[0] = 0, increasing down
  std::vector<double> dx, dy, dz;  // widths: nx, ny, nz
  double ztop = 0.0;               // elevation of the top of the mesh (zn = 0)

  std::size_t ncells() const { return static_cast<std::size_t>(nx) * ny * nz; }
  std::size_t ncolumns() const { return static_cast<std::size_t>(nx) * ny; }
  // Storage position of cell (i, j, k), 0-based.
  std::size_t cell(int i, int j, int k) const {
    return static_cast<std::size_t>(k) + static_cast<std::size_t>(nz) * (i + static_cast<std::size_t>(nx) * j);
  }
  double volume(int i, int j, int k) const { return dx[i] * dy[j] * dz[k]; }
};

// Per-column count of cells above the ground, [ny][nx] with the y index
// fastest: the count of column (i, j) is at j + ny*i.  0 everywhere without
// topography.
using ColumnCounts = std::vector<int>;
inline std::size_t column_index(const Mesh& m, int i, int j) { return static_cast<std::size_t>(j) + static_cast<std::size_t>(m.ny) * i; }

// Largest mesh the suite accepts: positions are 32-bit integers.
constexpr long long max_mesh_cells = 2147483647LL;

// Largest magnitude of a coordinate, elevation or width the suite computes
// with, in metres: 1e8 m, two and a half times the Earth's circumference, so
// that every projected survey (eastings below 1e6, northings below 1e7) fits
// with room to spare.  At 1e8 a double still resolves 1.5e-8 m, the kernels'
// squared distances stay near 1e16 (their overflow begins about 1e154) and
// the logarithms and arc tangents of the node function keep their digits;
// beyond it a datum at 1e200 gives NaN where a reader should have refused it.
constexpr double max_coordinate = 1e8;
inline bool coordinate_in_range(double v) { return v >= -max_coordinate && v <= max_coordinate; }

// Empty when every node of the mesh (easting, northing, and the elevations of
// the top and the bottom) lies within +-max_coordinate; otherwise what lies
// beyond it, for a message ("the easting nodes run from 9e+07 to 1.02e+08").
std::string mesh_range_problem(const Mesh& m);

// Reads the text mesh file (five groups of free-format numbers).  Stops with
// " ERROR: mesh file not found: " or "ERROR reading mesh file: " + name, and
// with a clear message for cell counts below 1, a mesh too large, or an
// origin, width or node beyond +-max_coordinate.
Mesh read_mesh(const std::string& name);

// Builds a mesh from its counts, first nodes and widths (nodes accumulated
// as read_mesh does).  Used by read_mesh and by tests.
Mesh make_mesh(int nx, int ny, int nz, double x0, double y0, double ztop,
               const std::vector<double>& dx, const std::vector<double>& dy, const std::vector<double>& dz);

// Builds a mesh from its node arrays (the matrix-file record); widths derived.
Mesh mesh_from_nodes(int nx, int ny, int nz, std::vector<double> xn, std::vector<double> yn,
                     std::vector<double> zn, double ztop);

// Number of cells below the ground (the columns of the matrix file).
std::size_t cells_below_topo(const Mesh& m, const ColumnCounts& above);

}  // namespace vx
