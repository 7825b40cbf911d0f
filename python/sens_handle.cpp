#include "sens_handle.h"

#include <utility>

#include "row_gprod_mod.h"

namespace vxpy {

SensHandle::SensHandle(vx::MatrixFile file, int threads) : G_(vx::make_matrix_state(std::move(file))) {
  act_ = vx::get_active_cells("null", G_.file.mesh, G_.file.above);
  vx::prepare_products(G_, threads);
}

SensHandle SensHandle::load(const std::string& path, int threads) {
  return SensHandle(vx::read_matrix_file(path), threads);
}

void SensHandle::save(const std::string& path) const {
  vx::MatrixFile copy = G_.file;  // the writer releases the rows it has written
  vx::write_matrix_file(path, copy);
}

void SensHandle::set_threads(int threads) { vx::prepare_products(G_, threads); }

void SensHandle::mult(const std::vector<double>& x, std::vector<double>& y) const { vx::row_gprod(G_, layout(), x, y); }

void SensHandle::mult_transpose(const std::vector<double>& v, std::vector<double>& y) const {
  y.assign(static_cast<std::size_t>(width()), 0.0);
  vx::gtprod(G_, layout(), y, v);
}

void SensHandle::normal(const std::vector<double>& x, std::vector<double>& y) const {
  y.assign(static_cast<std::size_t>(width()), 0.0);
  vx::gtgprod(G_, layout(), x, y);
}

long long SensHandle::stored_values() const {
  if (!G_.compressed()) return static_cast<long long>(width()) * height();
  long long n = 0;
  for (const vx::SparseRow& r : G_.file.rows) n += static_cast<long long>(r.idx.size());
  return n;
}

}  // namespace vxpy
