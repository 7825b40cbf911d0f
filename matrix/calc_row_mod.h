// One row of the sensitivity matrix: the gz (mGal) that each active cell of
// vxmatrx produces at one datum with a density contrast of 1 g/cm3.
//
// In vxmatrx every cell below the ground is active, so the row walks the
// columns in cell order (northing index outermost, easting inside it) and in
// each column the cells from the first one below the ground down to the
// bottom.  Positions: x easting, y northing, d DEPTH below the mesh top
// (d = ztop - elevation), all in metres.
#pragma once
#include <cstddef>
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

// The values (times grav_factor) of the cells top..nz-1 of column (i, j)
// into out, for the point whose table `tab` holds; yp = axis_pieces(mesh.yn,
// y0, j); the cells from `cut` down take the far field (cut = nz: none;
// with cut < nz far_plane_setup(tab, mesh, j) has run).
inline void row_column(const NodeTable& tab, const Mesh& mesh, double x0, const AxisPieces& yp, int i, int j, int top,
                       int cut, double* out) {
  if (cut > top) {
    const AxisPieces xp = axis_pieces(mesh.xn, x0, i);
    // Same sums as cell_response, computed down the column.
    column_response(tab, xp, yp, top, cut, out);
    const std::size_t near = static_cast<std::size_t>(cut - top);
    for (std::size_t k = 0; k < near; ++k) out[k] *= grav_factor;
  }
  // The far cells take grav_factor in their own loop (the same product).
  if (cut < mesh.nz) far_column_planned(tab, mesh, i, j, cut, mesh.nz, out + (cut - top), grav_factor);
}

// The columns of northing plane j for the point whose table `tab` holds
// (calc_fields(tab, mesh, above, x0, y0, d0, far_field) has run): for
// column (i, j), whose first cell below the ground is `top` and whose
// len = nz - top cells start at index r of the row, the values (times
// grav_factor) are written to dest(r, len) and then handed to done(i, j,
// top, r, values, len).  r is the row index of the plane's first cell;
// returns the index past its last.  With far_field, the columns of far
// cells only take far_column_response.
template <class Dest, class Done>
std::size_t row_plane_columns(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0,
                              bool far_field, int j, std::size_t r, Dest&& dest, Done&& done) {
  // A cell whose span contains the point is split there (two pieces).
  const AxisPieces yp = axis_pieces(mesh.yn, y0, j);
  if (far_field) far_plane_setup(tab, mesh, j);
  for (int i = 0; i < mesh.nx; ++i) {
    const int top = above.empty() ? 0 : above[column_index(mesh, i, j)];
    if (top >= mesh.nz) continue;
    const std::size_t len = static_cast<std::size_t>(mesh.nz - top);
    double* out = dest(r, len);
    // With the far field, the cells from the column's cut down are far.
    const int cut = far_field ? tab.col_cut[column_index(mesh, i, j)] : mesh.nz;
    row_column(tab, mesh, x0, yp, i, j, top, cut, out);
    done(i, j, top, r, static_cast<const double*>(out), len);
    r += len;
  }
  return r;
}

// Evaluates the node functions of the point (x0, y0, d0) into `tab` and
// walks the ground columns in row order (row_plane_columns plane by plane);
// plane_done(j) follows the last column of northing plane j.  Returns the
// row length.
template <class Dest, class Done, class PlaneDone>
std::size_t for_each_row_column(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0,
                                double d0, bool far_field, Dest&& dest, Done&& done, PlaneDone&& plane_done) {
  calc_fields(tab, mesh, above, x0, y0, d0, far_field);
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny; ++j) {
    r = row_plane_columns(tab, mesh, above, x0, y0, far_field, j, r, dest, done);
    plane_done(j);
  }
  return r;
}

// Fills g (already sized to the number of cells below the ground) with the
// row of the point (x0, y0, d0), using the calling thread's table `tab`.
// A length mismatch is the internal stop "indx /= size(g)".
// With far_field, the cells beyond far_field_ratio of their size take the
// far-field form (see calc_fields_mod.h).
void calc_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
              std::vector<double>& g, bool far_field = false);

}  // namespace vx
