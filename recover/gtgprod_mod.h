// The sensitivity matrix of an inversion: the matrix file's record and the
// operator that owns its rows, and the products in the inversion's cell
// layouts.
//
// The stored matrix is G W^-1 (W = diag(cell_weight)), rows divided by the
// data standard deviations after apply_data_weights, so a product with a
// model in the weighted form (density in g/cm3 times cell weight) gives data
// in units of the standard deviation.  The operator works on the matrix
// columns (the cells below the ground); gprod, gtprod and gtgprod convert
// the inversion's vectors (active cells, or the full mesh) at its edge.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "active_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "sens_operator_mod.h"

namespace vx {

struct SensMatrix {
  MatrixFile file;                   // everything but the rows: mesh, columns, weights, stored diagonal, locations
  std::unique_ptr<SensOperator> op;  // the rows
  int ndata() const { return file.ndata; }
};

// Reads the matrix file (name trimmed); under mpirun each process keeps its
// block of rows.
SensMatrix getpar(const std::string& filename);
// Takes over an in-memory matrix file.
SensMatrix make_sens_matrix(MatrixFile file);

// Reads the observation file with values and divides every row by its
// datum's standard deviation (in double, rounded back to float32).  A count
// other than ndata stops with "ERROR: Number of data is inconsistent in obs
// and mtx files." and a line with the two counts; locations other than those
// the matrix was computed for stop (check_data_locations).  Returns the
// observations (d already divided by sd).
ObsSet apply_data_weights(SensMatrix& G, const std::string& obs_filename);
// The same for observations a host holds in memory (d already divided by sd,
// every sd > 0); the count must be ndata.
ObsSet apply_data_weights(SensMatrix& G, ObsSet obs);

// d (ndata) = G m; m: ncell_mtx, ncell or nx*ny*nz.  Any other length stops
// with "problem in gprod".
void gprod(const SensOperator& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d);
// y = G^T v (v: ndata); y: ncell_mtx or ncell.  Output first.
void gtprod(const SensOperator& G, const CellLayout& L, std::vector<double>& y, const std::vector<double>& v);
// y = G^T G x; x and y both ncell_mtx or both ncell.
void gtgprod(const SensOperator& G, const CellLayout& L, const std::vector<double>& x, std::vector<double>& y);

}  // namespace vx
