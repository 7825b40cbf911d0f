// Gravity of a rectangular mesh cell through a per-thread node-function table.
//
// Units: coordinates in metres; x easting, y northing, d DEPTH below the top
// of the mesh (positive down).  cell_response is the prism integral per unit
// density; times grav_factor it is gz in mGal per g/cm3, positive for a
// positive density below the point.
//
// For one observation point the node function is evaluated once at every
// mesh node (and on the node lines through the point itself); the response
// of any cell is then an eight-term combination of table entries.  Only
// horizontal DISTANCES enter the table: gz is mirror-symmetric about the
// vertical planes through the point, so a cell that straddles the point is
// split there and every piece is integrated from its nearer to its farther
// face.
#pragma once
#include <cstddef>
#include <vector>

#include "component_mod.h"
#include "mesh_mod.h"

namespace vx {

// G (6.67384e-11) x 1000 (g/cm3) x 1e5 (mGal), signed so that a positive
// density below the point gives a positive gz.
constexpr double grav_factor = -0.00667384;
// Far field: a cell whose centre lies at least far_field_ratio times its
// largest side from the point is summed as a point mass with the quadrupole
// and fourth-order (hexadecapole) corrections of a uniform prism
// (far_column_response).  The neglected terms are of order
// (side / distance)^6: below 6e-8 of V/R^2 at this ratio (measured over
// cubes, flat and tall cells in every direction), at or under the rounding
// of the single-precision rows that the matrix stores.  The corrections
// are summed in single precision where the mesh allows (NodeTable::
// far_single), which moves a cell by under 2e-9 of V/R^2.  (The quadrupole
// alone needs a ratio of 32 for the same bound, and a mesh whose layers
// thicken with depth then has hardly any far cell.)
constexpr double far_field_ratio = 8.0;
// A cell takes part in the forward sum only when density_min < |m| < density_max.
constexpr double density_min = 1e-8;
constexpr double density_max = 1e8;

// The node function phi(a, b, c) = a ln(b + r) + b ln(a + r) + 2 c atan2(a + b + r, c),
// r = sqrt(a^2 + b^2 + c^2); 0 when r = 0.  a, b >= 0 horizontal distances,
// c signed depth difference (positive when the node lies deeper than the point).
// Strict IEEE scalar evaluation; the reference for the vector kernel.
double node_phi(double a, double b, double c);

// Node-function table of one thread for one observation point: T[k][i][j],
// k = 0..nz (depth nodes, fastest), i = 0..nx+1, j = 0..ny+1, where
// horizontal index 0 stands for the point's own coordinate and m >= 1 for
// node m (1-based) of that axis.  Create one per thread and reuse it.
struct NodeTable {
  int nx = 0, ny = 0, nz = 0;
  std::vector<double> t;  // (nz+1) * (nx+2) * (ny+2), plus a few doubles of slack at the end
  double x0 = 0, y0 = 0, d0 = 0;
  std::vector<double> cline;  // zn(k) - d0 for every depth node, padded (work storage of calc_fields)
  // The far-field plan of the point, when calc_fields was asked for one:
  // in column c = column_index(i, j) the cells from the top down to
  // col_cut[c] - 1 take the table and the cells from col_cut[c] down are far
  // (col_cut[c] = top: the whole column is far).  Node line l = i + (nx+2) j
  // is evaluated at depth nodes below line_end[l] only (0: not at all),
  // which is all that the columns using it need.
  bool far = false;
  std::vector<int> col_cut;
  std::vector<int> line_end;
  std::vector<double> near_uz2, near_extra;  // per top cell: work storage of the plan
  std::vector<double> layer;                 // per depth cell: uz, uz^2, hz^2, hz*uz (far_column_response)
  std::vector<double> col_ux, col_hx;        // per easting column: centre offset from the point, width
  std::vector<double> plane_coef;            // far-field coefficients of the columns of one plane (far_plane_setup)
  int plane_row = -1;                        // the northing plane they belong to
  // The corrections of the far field in single precision, on lengths in
  // units of far_unit (a power of two near the largest side) so that every
  // term stays well inside the float range: far_single says the mesh and
  // point allow it (otherwise everything is double).  layer_single holds
  // per depth cell uz^2, hz^2, hz^2 / 4 and uz^2 / 16 in those units,
  // plane_single the columns' correction coefficients.
  bool far_single = false;
  double far_unit = 1.0;
  std::vector<float> layer_single;
  std::vector<float> plane_single;
  // The other components' tables (component_kernel_mod.h), same layout as t,
  // indexed by component_index (tc[gz] unused: gz is t): filled for the
  // components of `comps` by calc_fields, always over whole lines (the far
  // field is gz's only).  cwork: work storage of the line kernel.
  ComponentSet comps = 0;
  std::vector<double> tc[component_count];
  std::vector<double> cwork;
  // Offset of node line (i, j) in t.
  std::size_t line(int i, int j) const {
    return static_cast<std::size_t>(nz + 1) * (static_cast<std::size_t>(i) + static_cast<std::size_t>(nx + 2) * j);
  }
  double at(int k, int i, int j) const { return t[static_cast<std::size_t>(k) + line(i, j)]; }
};

// Fills the table for the point (x0, y0, d0); allocates it on first use
// (failure: "Memory allocation error in: calc_fields").  `above` holds the
// per-column air-cell counts ([ny][nx], y fastest); an empty vector means no
// topography.  Node lines whose four neighbouring columns are all air at the
// top start below the highest ground of those columns (entries above are 0).
// With far_field, the plan above is made first and only the node lines of
// the columns that need the table are evaluated.
void calc_fields(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                 bool far_field = false);

// The same for a set of components at once: the node tables of the point
// are computed once for all of them (gz's as above, with its far-field plan
// when asked; the others over whole lines).  An empty set stops (internal).
// The table of a component outside the set keeps whatever it held.
void calc_fields(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                 bool far_field, ComponentSet comps);

// The depth-node ranges of the node lines that a forward sum reads: line
// l = i + (nx+2) j of the table (i, j table indices as above) is needed at
// depth nodes [lo[l], hi[l]) only; hi[l] = 0: not at all.
struct LineRanges {
  std::vector<int> lo, hi;
};

// Fills gz's table for the point (x0, y0, d0) over the ranges given, with no
// far-field plan: every entry in a range takes calc_fields's value bit for
// bit; the entries outside the ranges keep whatever they held.  The cost
// follows the ranges: a model of a few blocks in an empty background needs a
// small part of the table.  Allocates the table on first use like
// calc_fields.
void calc_fields_lines(NodeTable& tab, const Mesh& mesh, double x0, double y0, double d0, const LineRanges& ranges);

// Eight-corner combination over table indices (j1, j2), (i1, i2), (k1, k2);
// k are 0-based depth-node indices, i and j table indices as above.  Evaluated
// strictly left to right:
// T[k2][i2][j2] - T[k2][i2][j1] - T[k2][i1][j2] + T[k2][i1][j1]
//   - T[k1][i2][j2] + T[k1][i2][j1] + T[k1][i1][j2] - T[k1][i1][j1].
double gden(const NodeTable& tab, int j1, int j2, int i1, int i2, int k1, int k2);

// The pieces of one cell span along a horizontal axis, as pairs of table
// indices ordered nearer face first: one piece when the span lies on one side
// of the point, two ((0, i) and (0, i+1) in node terms) when it straddles it.
// s[piece]: +1 when the piece lies on the positive side of the point (east
// or north), -1 on the negative side (the sign of the odd components).
struct AxisPieces {
  int n = 0;
  int p[2][2] = {{0, 0}, {0, 0}};
  double s[2] = {1.0, 1.0};
};
// Pieces of cell `cell` (0-based) along the axis with nodes `nodes`, for the
// point coordinate p0.
AxisPieces axis_pieces(const std::vector<double>& nodes, double p0, int cell);

// Response of cell (i, j, k) (0-based cell indices) per unit density, before
// grav_factor: the sum over y pieces (outer) and x pieces (inner) of gden.
double cell_response(const NodeTable& tab, const Mesh& mesh, int i, int j, int k);

// The same responses for the cells k0..k1-1 of one column whose x and y
// pieces are given (bit-identical to cell_response, computed along the
// column so that it vectorises).  out[k - k0] receives cell k.
void column_response(const NodeTable& tab, const AxisPieces& xp, const AxisPieces& yp, int k0, int k1,
                     double* out);

// Responses of the cells k0..k1-1 of column (i, j) to the point of the
// table (filled by calc_fields with far_field) from the point-mass,
// quadrupole and hexadecapole terms of each cell, per unit density and before grav_factor
// like column_response (which they match to the accuracy stated at
// far_field_ratio, for cells that far away).
void far_column_response(const NodeTable& tab, const Mesh& mesh, int i, int j, int k0, int k1, double* out);

// The same for a whole northing plane j at once: far_plane_setup takes what
// each column of the plane shares (vectorised over the columns), after
// which far_column_planned(tab, mesh, i, j, ..., scale) gives
// far_column_response's values times `scale` bit for bit (the product taken
// last, as a caller multiplying afterwards would).
void far_plane_setup(NodeTable& tab, const Mesh& mesh, int j);
void far_column_planned(const NodeTable& tab, const Mesh& mesh, int i, int j, int k0, int k1, double* out,
                        double scale = 1.0);

// ---- any component (component_mod.h; gz is exactly the functions above) ----
//
// A row of the sensitivity matrix for a datum of component q, for the row
// loop of vxmatrx (matrix/calc_row_mod's for_each_row_column does the same
// for gz): either component_row(tab, mesh, above, x0, y0, d0, q, g,
// far_field) for the whole row, or, column by column,
//   calc_fields(tab, mesh, above, x0, y0, d0, far_field && q == gz, component_bit(q));
//   for each northing plane j: yp = axis_pieces(mesh.yn, y0, j);
//     for each column (i, j) below the ground from its first cell `top`:
//       component_column(tab, mesh, q, i, j, top, yp, out);   // mGal or E per g/cm3
// For gz these give calc_row's values bit for bit (the far field included);
// the other components take the closed form for every cell (no far field),
// so far_field only matters for gz.  One NodeTable per thread, reused.

// Allocates the tables of `comps` (gz's t always) for the mesh and marks them
// filled, for callers that write selected lines themselves through
// node_component_lines (the forward sum of gmodel_components).
void reserve_tables(NodeTable& tab, const Mesh& mesh, ComponentSet comps);

// Response of cell (i, j, k) per unit density for component `comp`, before
// its factor (component_factor): the pieces' eight-corner sums, each signed
// by the component's parity.  Needs the table of comp (calc_fields with comp
// in the set).
double cell_component_response(const NodeTable& tab, const Mesh& mesh, Component comp, int i, int j, int k);

// column_response for component `comp` (for gz it is column_response).
void component_column_response(const NodeTable& tab, Component comp, const AxisPieces& xp, const AxisPieces& yp,
                               int k0, int k1, double* out);

// The values of the cells top..nz-1 of column (i, j) for component comp, in
// mGal or E per g/cm3 (times component_factor), into out[0..nz-top): the
// table for the cells above the column's far-field cut and
// far_column_response below it when the table has a far-field plan and comp
// is gz; every cell by the table otherwise.  yp = axis_pieces(mesh.yn, y0, j).
// For gz the values are bit-identical to the row of calc_row (matrix/).
void component_column(const NodeTable& tab, const Mesh& mesh, Component comp, int i, int j, int top,
                      const AxisPieces& yp, double* out);

// The row of one datum for one component: fills g (sized to the number of
// cells below the ground) with the values of every cell below the ground, in
// vxmatrx's row order (columns with the northing index outermost, easting
// inside it, each column from its first cell below the ground down), in mGal
// or E per g/cm3.  Computes the table of comp for the point first (with gz's
// far-field plan when far_field: other components take the closed form for
// every cell).  For gz the values are those of calc_row (matrix/), bit for
// bit.  A length mismatch is the internal stop "indx /= size(g)".
void component_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                   Component comp, std::vector<double>& g, bool far_field = false);

// Releases the table storage.
void dealloc_fields(NodeTable& tab);

}  // namespace vx
