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
#include <utility>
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
SensMatrix read_sens_matrix(const std::string& filename);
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

// The matrix column of every active cell and the matrix columns of the fixed
// (inactive) cells, found once for a run: the products of the iterations
// then go from an active vector to the columns and back by a gather or a
// scatter, without walking the mesh.
struct ActiveColumns {
  std::vector<std::size_t> column;  // column[a]: matrix column of active cell a (none: an active cell in the air)
  std::vector<double> fixed;        // one per column: the fixed value of an inactive cell, 0 at an active one
  std::size_t nactive = 0, ncolumns = 0;
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  // Every column active, active cell a in column a: column and fixed are
  // left empty (16 bytes per cell that the run does not need).
  bool identity() const { return nactive == ncolumns && column.empty(); }
};
// From the layout, once its inactive values are set (after setup_models);
// ncolumns = G.width().
ActiveColumns active_columns(const CellLayout& L, std::size_t ncolumns);
// G restricted to the active cells: an active vector is scattered into the
// matrix columns (the fixed cells' values, or 0, in the others), the product
// runs on the whole operator (or on the ranks of a node together: shared),
// and a model-space result is gathered back onto the active cells.  The
// functions below are its named uses.
class ActiveSensOperator {
 public:
  ActiveSensOperator(const SensOperator& G, const ActiveColumns& c) : G_(G), c_(c) {}
  // d = G x; with_fixed: the inactive cells take their fixed values, else 0.
  void mult(const std::vector<double>& x, std::vector<double>& d, bool shared, bool with_fixed) const;
  // y (active cells) = G^T v; y keeps its values at active cells in the air.
  void mult_transpose(const std::vector<double>& v, std::vector<double>& y, bool shared) const;

 private:
  void check(std::size_t n, const char* routine) const;
  const SensOperator& G_;
  const ActiveColumns& c_;
};

// d = G m for an active model m, the inactive cells taking their fixed values
// (the product of the full model that expand_active_model gives).
void gprod_fixed(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& m, std::vector<double>& d);
// d = G x for an active vector x, 0 at the inactive cells (as gprod of an
// active vector).
void gprod_active(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& x,
                  std::vector<double>& d);
// y (active cells) = G^T v; y keeps its values at active cells in the air.
void gtprod_active(const SensOperator& G, const ActiveColumns& c, std::vector<double>& y,
                   const std::vector<double>& v);
// The same two products with the operator's model-space work shared by the
// ranks of a node (SensOperator::mult_node, mult_transpose_node): every rank
// calls them at once, with the same x (or v), and gets the whole result.
void gprod_active_node(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& x,
                       std::vector<double>& d);
void gtprod_active_node(const SensOperator& G, const ActiveColumns& c, std::vector<double>& y,
                        const std::vector<double>& v);

// The name of the first formulation, kept as a thin wrapper.
inline SensMatrix getpar(const std::string& filename) { return read_sens_matrix(filename); }

}  // namespace vx
