// Cell weights for the sensitivity matrix (the fourth line of the vxmatrx
// input file): one value per mesh cell, cell order (depth fastest, then
// easting, then northing).  The matrix stores G(i,k)/w(k) and the inversion
// regularises the weighted model w*m, so w should follow the decay of the
// sensitivity per unit volume: small where the data see little.
//
// Units and axes: x easting, y northing in metres; depth in metres below the
// top of the mesh (positive down); data elevations positive up.  Weights are
// dimensionless after normalisation (distance weighting) or in m^(-beta/2)
// (depth weighting; only ratios matter to the inversion).
//
// Air cells (above the ground of their column) take no part in the matrix;
// vxmatrx reads their values and drops them.  They receive the value of the
// first cell below the ground of their column (1 for a column that is air
// throughout), so the file looks continuous when viewed.
#pragma once
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// ---- depth weighting (surface data) -----------------------------------------

// w = (z + z0)^(-beta/2), z the depth of the cell centre below the ground of
// its column, z0 > 0 (metres).
double depth_weight(double z, double z0, double beta);

// Default z0: the mean height of the surface data above the ground of the
// column under each datum (data beyond the mesh edge use the nearest column;
// borehole data are left out), but at least half of the thinnest layer, so
// that the top cell's centre never sits at the singular point.
double default_depth_z0(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs,
                        const std::vector<int>& location_type);

// Depth weights of every cell (cell order), air cells filled as above.
std::vector<double> depth_weighting(const Mesh& mesh, const ColumnCounts& above, double z0, double beta);

// Depth weighting suits surface data: when some datum of location_type (+1
// surface, -1 borehole) lies in a borehole, a WARNING through the caller's
// sink says so (borehole data are left out of the default z0).
void warn_depth_weighting_boreholes(const std::vector<int>& location_type);

// ---- distance weighting (any data) ------------------------------------------

// An axis-aligned box in mesh coordinates: x, y and depth ranges (metres).
struct Box {
  double x1, x2, y1, y2, d1, d2;
};

// Mean over the box of 1/(R + r0)^alpha, R the distance from the point
// (x, y, depth d) to the integration point: (1/V) * integral over the box.
// Quadrature (tensor Gauss-Legendre, chosen from the gap g between the point
// and the box and the box's largest side h):
//   g >= 3h        2 points per axis (8 per box);
//   h/2 <= g < 3h  4 points per axis (64);
//   g < h/2        per axis the interval is split at the point's coordinate
//                  when it lies inside, and each part into three segments
//                  that halve towards the point (1/2, 1/4, 1/4 of the part),
//                  4 points per segment (up to 24 per axis).
// Relative error below 1e-3 for alpha = 2 except for boxes that contain the
// point, where r0 keeps the integrand bounded.  No allocation.
double box_mean_inverse_distance(const Box& b, double x, double y, double d, double alpha, double r0);

// Default r0: a tenth of the smallest cell width of the mesh.
double default_r0(const Mesh& mesh);

// w(k) = (sum over data of mean_k(1/(R + r0)^alpha)^2)^(1/4), normalised to a
// largest value of 1 over the cells below the ground; air cells filled as
// above.  Parallel over columns (OpenMP); the result does not depend on the
// number of threads.
std::vector<double> distance_weighting(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs,
                                       double alpha, double r0);

// ---- sensitivity weighting (any data) ---------------------------------------
//
// D(k) = sum over the data of G(i,k)^2, the diagonal of G^T G of the plain
// (unweighted) sensitivity matrix: G(i,k) is the gz (mGal) of cell k with
// 1 g/cm3 at datum i, the row vxmatrx computes for a compressed matrix (the
// closed form of the prism, the point mass with its quadrupole and fourth-order terms beyond
// far_field_ratio cell sizes).  The data standard deviations do not enter,
// as in the diagonal the matrix file keeps.
//
// The weight is the root of D per unit volume, normalised to 1, to the
// power p and floored:
//   s(k) = sqrt(D(k)) / V(k),   w(k) = max((s(k) / max s)^p, floor).
// The matrix holds G(i,k)/w(k) and the model objective acts on the weighted
// model w*m, so a cell's smallness term carries V w^2 m^2: with p = 1/2 that
// is V (s/max s) m^2, the regularisation weight sqrt(diag(G^T G))/V
// normalised by its maximum (the sensitivity weights of SimPEG), and w itself
// is diag(G^T G)^(1/4) per square root of volume (the integrated-sensitivity
// weighting of focusing inversion).  For one datum and cells far from it,
// s ~ 1/R^2 and w ~ 1/R, as the distance weighting with alpha = 2.

// D(k) for every cell (cell order; 0 in air cells).  The rows are those of
// each datum's component (obs.component; gz when the set has none), in
// their own units (mGal or E per g/cm3): for data of several components
// the diagonal adds rows of both units as they are.  Parallel over the data
// in static contiguous blocks (OpenMP); each thread sums its data into its
// own array and the arrays are added in thread order, so a fixed thread
// count gives the same bytes.  Stops (allocation, Ctrl-C) propagate.
std::vector<double> sensitivity_diagonal(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs);

// The same diagonal from a matrix file's record: the stored sens_diag holds
// sum_i (G(i,k)/w(k))^2 for the cells below the ground (matrix columns:
// columns in cell order, each from the ground down), so
// D(k) = sens_diag(k) w(k)^2.  Full cell order, 0 in air cells; `above`
// must be the matrix file's own counts.
std::vector<double> diagonal_from_matrix(const Mesh& mesh, const ColumnCounts& above,
                                         const std::vector<double>& sens_diag, const std::vector<double>& cell_weight);

// D from the matrix file `path` of an earlier vxmatrx run (read whole),
// which must have been computed on this mesh and ground (counts, nodes to a
// part in a million, air cells) and for these data (their count, named
// `obs_name` in the message, and locations): else a stop.
std::vector<double> matrix_file_diagonal(const std::string& path, const Mesh& mesh, const ColumnCounts& above,
                                         const ObsSet& obs, const std::string& obs_name);

// Defaults of the weighting: p = 1/2 and a floor of 1e-3 (the weights span
// at most three decades, about the range of depth weighting over a mesh
// a few hundred times deeper than z0; cells seen a million times less per
// unit volume than the best-seen cell are not told apart).
constexpr double sensitivity_power_default = 0.5;
constexpr double sensitivity_floor_default = 1e-3;

// w(k) of every cell from D (cell order) by the formula above; air cells
// filled as for the other weightings.  Every cell below the ground with
// D = 0 (no datum sees it) takes the floor.  Stops when no cell below the
// ground has a positive D.
std::vector<double> sensitivity_weighting(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& diag,
                                          double power, double floor);

// ---- output ---------------------------------------------------------------------

// Writes one value per line (ES13.6) in cell order, all or nothing; replaces
// an older file.  Stops with "ERROR: cannot write <name>" and the reason.
void write_weight_file(const std::string& name, const std::vector<double>& w);

}  // namespace vx
