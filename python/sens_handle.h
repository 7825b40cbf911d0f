// The sensitivity matrix as the Python module holds it: the matrix file's
// head (mesh, air cells, cell weights, stored diagonal, data locations) and
// the operator that owns the rows.  A is the stored matrix G W^-1 (rows in
// mGal per g/cm3 divided by the cell weights); its columns are the cells
// below the ground in the column order of the matrix file.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix_file_mod.h"
#include "sens_operator_mod.h"

namespace vxpy {

class SensHandle {
 public:
  // Takes over a whole matrix held in memory (rows included).
  explicit SensHandle(vx::MatrixFile file);
  static SensHandle load(const std::string& path);
  void save(const std::string& path) const;

  int height() const { return op_->height(); }
  int width() const { return op_->width(); }
  // Everything but the rows.
  const vx::MatrixFile& head() const { return head_; }
  const vx::SensOperator& op() const { return *op_; }
  // A copy of the whole matrix (head and rows), e.g. to scale its rows.
  vx::MatrixFile copy() const;

  void mult(const std::vector<double>& x, std::vector<double>& y) const { op_->mult(x, y); }
  void mult_transpose(const std::vector<double>& v, std::vector<double>& y) const { op_->mult_transpose(v, y); }
  void normal(const std::vector<double>& x, std::vector<double>& y) const { op_->normal_mult(x, y); }
  // Diagonal of A^T A as computed with the matrix.
  const std::vector<double>& diagonal() const { return op_->stored_diagonal(); }
  // Kept coefficients over all rows (width * height when uncompressed).
  std::int64_t stored_values() const { return op_->stored_values(); }

 private:
  vx::MatrixFile head_;
  std::unique_ptr<vx::SensOperator> op_;
};

}  // namespace vxpy
