// The sensitivity matrix as the Python module sees it: one operator with its
// height (data) and width (matrix columns: the cells below the ground), the
// products A x, A^T v and A^T A x, and the diagonal of A^T A, where A is the
// stored matrix G W^-1 (rows in mGal per g/cm3 divided by the cell weights).
// Every binding goes through this class, so the matrix code behind it can
// change without touching the bindings.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "active_mod.h"
#include "gtgprod_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"

namespace vxpy {

class SensHandle {
 public:
  // Takes over a matrix held in memory; `threads` sets the work split of
  // the products (0: the run-time default).
  SensHandle(vx::MatrixFile file, int threads);
  static SensHandle load(const std::string& path, int threads);
  void save(const std::string& path) const;

  int height() const { return G_.file.ndata; }
  int width() const { return G_.file.ncell_mtx; }
  const vx::MatrixFile& file() const { return G_.file; }
  const vx::MatrixState& state() const { return G_; }
  const vx::ActiveCells& all_cells() const { return act_; }
  vx::CellLayout layout() const { return vx::CellLayout{G_.file.mesh, act_, G_.file.above}; }

  // y (height) = A x (width); deterministic for any thread count.
  void mult(const std::vector<double>& x, std::vector<double>& y) const;
  // y (width) = A^T v (height).
  void mult_transpose(const std::vector<double>& v, std::vector<double>& y) const;
  // y (width) = A^T A x (width).
  void normal(const std::vector<double>& x, std::vector<double>& y) const;
  // Diagonal of A^T A (width).
  const std::vector<double>& diagonal() const { return G_.file.sens_diag; }
  // Kept coefficients over all rows (width * height when uncompressed).
  long long stored_values() const;

  void set_threads(int threads);

 private:
  vx::MatrixState G_;
  vx::ActiveCells act_;  // every cell below the ground, in matrix-column order
};

}  // namespace vxpy
