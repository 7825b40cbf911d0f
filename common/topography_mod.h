// Topography surface: scattered (x, y, elevation) points turned into the
// per-column counts of air cells through a Delaunay triangulation with linear
// interpolation inside the hull and nearest-boundary values outside it.
#pragma once
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

// spec: a file name, or anything starting with "null"/"NULL" (no topography:
// every count 0).  Messages and stops as the topography rules give them.
ColumnCounts read_topography(const std::string& spec, const Mesh& mesh);

// Ground elevations (metres, up) of the surface of the topography file `name`
// at the points (x[p], y[p]), interpolated as for the column counts.  Same
// messages and stops as read_topography.
std::vector<double> ground_elevations(const std::string& name, const Mesh& mesh, const std::vector<double>& x,
                                      const std::vector<double>& y);

// ---- the steps of read_topography (also used by tests) -----------------------

// Topography points: plane coordinates in metres and ground elevations in
// metres, positive up.
struct TopoPoints {
  std::vector<double> x, y, z;
};

// The same counts and elevations from points held in memory by a host (the
// file's points in file order): the checks, warnings and stops of the file
// after its points are read.
ColumnCounts topography_counts(TopoPoints pts, const Mesh& mesh);
std::vector<double> ground_elevations(TopoPoints pts, const Mesh& mesh, const std::vector<double>& x,
                                      const std::vector<double>& y);
// What read_topography_points does once the points are read: stops when they
// miss the mesh, warns when they cover less than 0.3 of it or rise above its
// top, and appends the mesh corners beyond the cloud.
void complete_topography_points(TopoPoints& pts, const Mesh& mesh);

// Reads the topography file `name` (comment lines starting with "!", the
// count line, then x y elevation per point), stops when the points miss the
// mesh, warns when they cover less than 0.3 of it, and appends the mesh
// corners that lie beyond the cloud with the elevation of their nearest point.
TopoPoints read_topography_points(const std::string& name, const Mesh& mesh);
// The points of the topography file `name` as read (no mesh: no corners
// added, no checks against one), with the reader's messages and stops.
TopoPoints read_topography_file(const std::string& name);
// Orders the points by increasing y (x breaking ties).
void sort_topography_points(TopoPoints& pts);
// Stops with the list of duplicate points when two sorted points coincide.
void check_duplicate_points(const TopoPoints& pts);
// Air cells of a column whose lowest sampled ground elevation is g (metres,
// up): 0 when g >= ztop, nz when g is below the mesh bottom, otherwise k for
// the first node plane k (1..nz, counted below the top plane 0) at or below g,
// so a cell cut by the ground is air.
int cells_above_ground(double g, const Mesh& mesh);

class Delaunay;
// Samples the surface at the nodes and cell centres of the top of the mesh
// (x outer, y inner) and turns the lowest of the nine samples over each
// column into its count of air cells.
ColumnCounts counts_from_surface(const Delaunay& surface, const std::vector<double>& elev, const Mesh& mesh);

}  // namespace vx
