// One row of the sensitivity matrix: the gz (mGal) that each active cell of
// vxmatrx produces at one datum with a density contrast of 1 g/cm3.
//
// In vxmatrx every cell below the ground is active, so the row walks the
// columns in cell order (northing index outermost, easting inside it) and in
// each column the cells from the first one below the ground down to the
// bottom.  Positions: x easting, y northing, d DEPTH below the mesh top
// (d = ztop - elevation), all in metres.
#pragma once
#include <vector>

#include "active_mod.h"
#include "calc_fields_mod.h"
#include "layout_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"

namespace vx {

// The records one vxmatrx run works on, owned by the driver.
struct SensProblem {
  const Mesh& mesh;
  const ColumnCounts& above;
  const ActiveCells& act;
  const ObsSet& obs;
  const std::vector<int>& location_type;  // +1 surface, -1 borehole, per datum
  const std::vector<double>& cell_weight; // one per active cell, > 0
  int ncell() const { return act.ncell; }
  int ndata() const { return obs.ndata; }
  CellLayout layout() const { return CellLayout{mesh, act, above}; }
};

// Fills g (already sized to the number of cells below the ground) with the
// row of the point (x0, y0, d0), using the calling thread's table `tab`.
// A length mismatch is the internal stop "indx /= size(g)".
void calc_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
              std::vector<double>& g);

}  // namespace vx
