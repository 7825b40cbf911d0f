/*
 * Holds a whole matrix file for the Python module: the head keeps the file with its row range set
 * to every datum, and the operator is built from it. copy() writes the operator's rows back into a
 * file record.
 */
#include "sens_handle.h"

#include <utility>

namespace vxpy {

SensHandle::SensHandle(vx::MatrixFile file) : head_(std::move(file)) {
  head_.row_begin = 0;
  head_.row_end = head_.ndata;
  head_.row_offsets = {0, static_cast<std::int64_t>(head_.ndata)};
  op_ = vx::make_sens_operator(head_);
}

SensHandle SensHandle::load(const std::string& path) { return SensHandle(vx::read_matrix_file(path)); }

vx::MatrixFile SensHandle::copy() const {
  vx::MatrixFile f = head_;
  const int n = height();
  // Compressed rows are copied one by one. Any other operator must be dense, else the reference
  // cast throws std::bad_cast.
  if (const auto* w = dynamic_cast<const vx::WaveletSensOperator*>(op_.get())) {
    f.rows.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) f.rows[i] = w->row(i);
  } else {
    const auto& d = dynamic_cast<const vx::DenseSensOperator&>(*op_);
    const std::size_t ncell = static_cast<std::size_t>(width());
    f.gfull.resize(ncell * n);
    for (int i = 0; i < n; ++i) std::copy(d.row(i), d.row(i) + ncell, f.gfull.begin() + ncell * i);
  }
  return f;
}

void SensHandle::save(const std::string& path) const {
  vx::MatrixFile f = copy();  // the writer releases the rows it has written
  vx::write_matrix_file(path, f);
}

}  // namespace vxpy
