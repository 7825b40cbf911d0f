// Forward sum of vxfield: gz in mGal of a density model (g/cm3, full mesh in
// cell order) at every observation point (x easting, y northing, z ELEVATION
// in metres; depth below the top of the mesh d0 = ztop - z).
#pragma once
#include <vector>

#include "component_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// How the forward sums meet the model.  follow_model: a cell outside the
// density window (an empty cell) costs nothing, and the node table of a
// datum is evaluated only on the node lines and depth ranges that the cells
// inside the window read, so a model of a few blocks in an empty background
// costs in proportion to the blocks; the values are those of the dense path
// bit for bit.  dense: every node line of every datum over its whole depth
// (the reference path).
enum class ForwardPath { follow_model, dense };

// gz(n) = grav_factor * sum over the cells below the ground (columns y outer,
// x inner, each from its first cell below the ground down) of m * response,
// cells with |m| outside the open window (density_min, density_max) left out.
// Runs over the data in parallel (static blocks, one node table per thread),
// prints " % done:" and the progress percentages on the console.  The result
// does not depend on the number of threads.  `above` empty: no topography.
void gmodel(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density, const ObsSet& obs,
            std::vector<double>& gz, ForwardPath path = ForwardPath::follow_model);

// The same forward sum for several components at once (component_mod.h):
// out[q][n] is component comps[q] at datum n, in mGal (gx, gy, gz) or E (the
// tensor), out resized to comps.size() vectors of obs.ndata values.  For a
// datum the node functions of all the components are evaluated once per node
// line, gz's through its own table and column sums (bit-identical to
// gmodel's), the others summed along each line against the model's density
// differences around it (no per-cell table pass).  Every cell takes the
// closed form.  Progress and threads as gmodel: the result does not depend on
// the number of threads.  At least one component.  With follow_model the
// node lines that no cell inside the window reads are not evaluated.
void gmodel_components(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density,
                       const ObsSet& obs, const std::vector<Component>& comps, std::vector<std::vector<double>>& out,
                       ForwardPath path = ForwardPath::follow_model);

}  // namespace vx
