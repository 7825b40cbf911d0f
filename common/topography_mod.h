// Topography surface: scattered (x, y, elevation) points turned into the
// per-column counts of air cells through a Delaunay triangulation with linear
// interpolation inside the hull and nearest-boundary values outside it.
#pragma once
#include <string>

#include "mesh_mod.h"

namespace vx {

// spec: a file name, or anything starting with "null"/"NULL" (no topography:
// every count 0).  Messages and stops as the topography rules give them.
ColumnCounts read_topography(const std::string& spec, const Mesh& mesh);

}  // namespace vx
