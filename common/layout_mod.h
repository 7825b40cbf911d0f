// Cell-value layouts and the sparse products of the regularisation.
//
// Layouts: full mesh array (nx*ny*nz, cell order); active vector (ncell, in
// active-index order); topography vector (the cells below the ground, column
// by column in cell order, each column from its first cell below the ground
// down: the columns of the matrix file); padded wavelet cube [pz][px][py]
// (vertical fastest).  Every conversion checks the lengths it is handed and
// stops with a fixed text (internal_stop) when they do not match.  All are
// single passes without allocation.
#pragma once
#include <cstddef>
#include <vector>

#include "active_mod.h"
#include "mesh_mod.h"

namespace vx {

// What the conversions need to know about the cells.
struct CellLayout {
  const Mesh& mesh;
  const ActiveCells& act;
  const ColumnCounts& above;
};

// Padded cube dimensions, each a power of two (vertical first).
struct CubeDims {
  int pz = 0, px = 0, py = 0;
  std::size_t nw() const { return static_cast<std::size_t>(pz) * px * py; }
};

// Smallest power of two not below n (n >= 1).
int next_pow2(int n);

void compress_full_model(const CellLayout& L, const std::vector<double>& full, std::vector<double>& amodel);
void expand_active_model(const CellLayout& L, const std::vector<double>& amodel, std::vector<double>& full);
void full_to_topo(const CellLayout& L, const std::vector<double>& full, std::vector<double>& amodel);
// The conversions between the topography vector and an active vector, and
// from and to the cube, take an optional range of northing planes
// j0 <= j < j1 (j1 < 0: to the last): only the cells (and cube positions)
// of those planes are read and written, so that several processes can share
// one conversion plane by plane.  Cells are ordered with the northing index
// slowest, so the cells of a range of planes are one contiguous range of
// every cell vector.
void topo_to_active(const CellLayout& L, const std::vector<double>& m1, std::vector<double>& m2, int j0 = 0,
                    int j1 = -1);
void active_to_topo(const CellLayout& L, const std::vector<double>& m2, std::vector<double>& m1, int j0 = 0,
                    int j1 = -1);
// x: an active vector (ncell) or a full-length vector (nx*ny*nz); the cube
// (dims.nw() values) is filled, padding with the mean of x when
// pad_with_mean > 0, else 0.  Planes j0 .. j1-1 of the cube (padding planes
// beyond the mesh included; a plane range needs pad_with_mean = 0).
void model_to_cube(const CellLayout& L, const std::vector<double>& x, double* cube, const CubeDims& dims,
                   int pad_with_mean, int j0 = 0, int j1 = -1);
// Planes j0 .. j1-1 of the mesh (j1 < 0: ny).
void cube_to_model(const CellLayout& L, const double* cube, const CubeDims& dims, std::vector<double>& amodel,
                   int j0 = 0, int j1 = -1);

}  // namespace vx
