#include "gtgprod_mod.h"

#include <cmath>

#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

namespace {

// The calling thread's temporaries over the matrix columns, kept between calls.
std::vector<double>& cells_temp(int which, std::size_t n) {
  thread_local std::vector<double> temps[2];
  std::vector<double>& v = temps[which];
  v.resize(n);
  return v;
}

}  // namespace

SensMatrix make_sens_matrix(MatrixFile file) {
  SensMatrix G;
  G.file = std::move(file);
  G.op = make_sens_operator(G.file);
  return G;
}

SensMatrix getpar(const std::string& filename) { return make_sens_matrix(read_matrix_file(trim(filename))); }

ObsSet apply_data_weights(SensMatrix& G, const std::string& obs_filename) {
  return apply_data_weights(G, read_data_files(obs_filename, true, G.file.ndata));
}

ObsSet apply_data_weights(SensMatrix& G, ObsSet obs) {
  if (obs.ndata != G.file.ndata)
    fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n" + std::to_string(obs.ndata) +
               " data given; the matrix holds " + std::to_string(G.file.ndata) + "\n");
  check_data_locations(G.file, obs);
  check_data_components(G.file, obs);
  std::vector<double> s(obs.sd.size());
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.0 / obs.sd[i];
  G.op->scale_rows(s);
  return obs;
}

void gprod(const SensOperator& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d) {
  const std::size_t ncell = static_cast<std::size_t>(G.width());
  if (m.size() == ncell) {
    G.mult(m, d);
    return;
  }
  std::vector<double>& t = cells_temp(0, ncell);
  if (m.size() == L.mesh.ncells())
    full_to_topo(L, m, t);
  else if (m.size() == static_cast<std::size_t>(L.act.ncell))
    active_to_topo(L, m, t);
  else
    fatal_exit("problem in gprod\n");
  G.mult(t, d);
}

void gtprod(const SensOperator& G, const CellLayout& L, std::vector<double>& y, const std::vector<double>& v) {
  const std::size_t ncell = static_cast<std::size_t>(G.width());
  if (y.size() == ncell) {
    G.mult_transpose(v, y);
    return;
  }
  std::vector<double>& t = cells_temp(0, ncell);
  G.mult_transpose(v, t);
  topo_to_active(L, t, y);
}

void gtgprod(const SensOperator& G, const CellLayout& L, const std::vector<double>& x, std::vector<double>& y) {
  const std::size_t ncell = static_cast<std::size_t>(G.width());
  if (x.size() == ncell) {
    G.normal_mult(x, y);
    return;
  }
  std::vector<double>& t1 = cells_temp(0, ncell);
  std::vector<double>& t2 = cells_temp(1, ncell);
  active_to_topo(L, x, t1);
  G.normal_mult(t1, t2);
  topo_to_active(L, t2, y);
}

}  // namespace vx
