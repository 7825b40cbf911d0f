// Forward sum of vxfield: gz in mGal of a density model (g/cm3, full mesh in
// cell order) at every observation point (x easting, y northing, z ELEVATION
// in metres; depth below the top of the mesh d0 = ztop - z).
#pragma once
#include <vector>

#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// gz(n) = grav_factor * sum over the cells below the ground (columns y outer,
// x inner, each from its first cell below the ground down) of m * response,
// cells with |m| outside the open window (density_min, density_max) left out.
// Runs over the data in parallel (static blocks, one node table per thread),
// prints " % done:" and the progress percentages on the console.  The result
// does not depend on the number of threads.  `above` empty: no topography.
void gmodel(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density, const ObsSet& obs,
            std::vector<double>& gz);

}  // namespace vx
