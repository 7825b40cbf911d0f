// The sensitivity matrix in memory and its products G m, G^T v and G^T G x.
//
// The stored matrix is G W^-1 (W = diag(cell_weight)), rows divided by the
// data standard deviations after apply_data_weights.  Model vectors are in
// the weighted form (values times cell weight).  Full form: float32
// ncell_mtx x ndata; compressed form: sparse rows in the wavelet domain of
// the padded cube.  All arithmetic in double.
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "wtn_mod.h"

namespace vx {

struct MatrixState {
  MatrixFile file;       // ndata, ncell_mtx, mesh, above, rows or gfull, cell_weight, sens_diag (= gdiag)
  WaveletFilter filter;  // installed when compressed
  CubeDims dims;         // pz, px, py
  int nchunk = 0;        // full form: cell chunks of 10000
  int nseg = 0;          // compressed form: segments per row
  mutable std::vector<double> gwork;  // compressed form: ndata (scratch of G^T G)
  bool compressed() const { return file.compressed(); }
};

// Reads the matrix file and prepares the products (nchunk / nseg / gwork).
MatrixState getpar(const std::string& filename);

// Reads the observation file with values (count checked against ndata) and
// divides every row by its datum's standard deviation.
ObsSet apply_data_weights(MatrixState& G, const std::string& obs_filename);

// d (ndata) = G m; m: ncell_mtx or nx*ny*nz (full form), ncell or nx*ny*nz
// (compressed form).  Stops with "problem in gprod" on any other length.
void gprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d);
// y = G^T v; y: ncell_mtx or ncell (full form), ncell (compressed form).
void gtprod(const MatrixState& G, const CellLayout& L, std::vector<double>& y, const std::vector<double>& v);
// y = G^T G x; x and y both ncell_mtx or both ncell (full), ncell (compressed).
void gtgprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& x, std::vector<double>& y);

}  // namespace vx
