// The forward computation of vxfield as one call, shared by the program and
// the Python module: the gravity of a density model at every datum.  Under
// mpirun each process computes a contiguous block of the data and every
// process ends with all of them, in data order.  It reads no file, writes
// none and reports only through the sink given.
#pragma once
#include <vector>

#include "component_mod.h"
#include "frame_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// values[q]: component comps[q] (mGal or Eotvos) at every datum of obs, of
// the density (g/cm3, one value per mesh cell) with the cells above the
// ground (`above`, empty: none) left out.  comps empty: gz alone, through
// gmodel, in values[0].  The caller has read and checked the inputs
// (classify_data).
std::vector<std::vector<double>> forward_pipeline(const Mesh& mesh, const ColumnCounts& above,
                                                  const std::vector<double>& density, const ObsSet& obs,
                                                  const std::vector<Component>& comps, OutputSink& out);

}  // namespace vx
