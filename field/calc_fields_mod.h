// Gravity of a rectangular mesh cell through a per-thread node-function table.
//
// Units: coordinates in metres; x easting, y northing, d DEPTH below the top
// of the mesh (positive down).  cell_response is the prism integral per unit
// density; times grav_factor it is gz in mGal per g/cm3, positive for a
// positive density below the point.
#pragma once
#include <vector>

#include "mesh_mod.h"

namespace vx {

// G (6.67384e-11) x 1000 (g/cm3) x 1e5 (mGal), signed so that a positive
// density below the point gives a positive gz.
constexpr double grav_factor = -0.00667384;
// A cell takes part in the forward sum only when density_min < |m| < density_max.
constexpr double density_min = 1e-8;
constexpr double density_max = 1e8;

// The node function phi(a, b, c) = a ln(b + r) + b ln(a + r) + 2 c atan2(a + b + r, c),
// r = sqrt(a^2 + b^2 + c^2); 0 when r = 0.  a, b >= 0 horizontal distances,
// c signed depth difference.
double node_phi(double a, double b, double c);

// Node-function table of one thread for one observation point: T[k][i][j],
// k = 0..nz (depth nodes, fastest), i = 0..nx+1, j = 0..ny+1, where
// horizontal index 0 stands for the point's own coordinate and m >= 1 for
// node m (1-based) of that axis.  Create one per thread and reuse it.
struct NodeTable {
  int nx = 0, ny = 0, nz = 0;
  std::vector<double> t;  // (nz+1) * (nx+2) * (ny+2)
  double x0 = 0, y0 = 0, d0 = 0;
  double at(int k, int i, int j) const {
    return t[static_cast<std::size_t>(k) + static_cast<std::size_t>(nz + 1) * (i + static_cast<std::size_t>(nx + 2) * j)];
  }
};

// Fills the table for the point (x0, y0, d0); allocates it on first use
// (failure: "Memory allocation error in: calc_fields").
void calc_fields(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0);

// Eight-corner combination over table indices (j1, j2), (i1, i2), (k1, k2);
// k are 0-based depth-node indices, i and j table indices as above.
double gden(const NodeTable& tab, int j1, int j2, int i1, int i2, int k1, int k2);

// Response of cell (i, j, k) (0-based cell indices) per unit density, before
// grav_factor, split at the observation point when the cell straddles it.
double cell_response(const NodeTable& tab, const Mesh& mesh, int i, int j, int k);

void dealloc_fields(NodeTable& tab);

}  // namespace vx
