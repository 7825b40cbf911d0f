#include "gtgprod_mod.h"

#include <cmath>

#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

namespace {

// The calling thread's temporaries over the matrix columns, kept between calls.
std::vector<double>& cells_temp(int which, std::size_t n) {
  // Two vectors per thread, so gtgprod can hold its mapped input and its product at the same time;
  // resize keeps capacity, so repeated calls of one size do not reallocate.
  thread_local std::vector<double> temps[2];
  std::vector<double>& v = temps[which];
  v.resize(n);
  return v;
}

}  // namespace

SensMatrix make_sens_matrix(MatrixFile file) {
  SensMatrix G;
  G.file = std::move(file);
  // The operator is built from the file already moved into G, not from the argument.
  G.op = make_sens_operator(G.file);
  return G;
}

SensMatrix read_sens_matrix(const std::string& filename) { return make_sens_matrix(read_matrix_file(trim(filename))); }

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
  // Each datum's row is divided by its standard deviation: a datum with sd 0.5 has its row
  // doubled.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 1.0 / obs.sd[i];
  G.op->scale_rows(s);
  return obs;
}

void gprod(const SensOperator& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d) {
  const std::size_t ncell = static_cast<std::size_t>(G.width());
  // The input size picks the layout: the matrix width goes straight to the operator, and a
  // mesh-sized or active-sized model is first mapped to column order; any other size stops the
  // run.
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
  // A y of the matrix width takes the product directly; otherwise the product over the columns is
  // mapped to active cells.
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
  // Both temporaries are needed because normal_mult reads t1 while writing t2.
  std::vector<double>& t1 = cells_temp(0, ncell);
  std::vector<double>& t2 = cells_temp(1, ncell);
  active_to_topo(L, x, t1);
  G.normal_mult(t1, t2);
  topo_to_active(L, t2, y);
}

ActiveColumns active_columns(const CellLayout& L, std::size_t ncolumns) {
  ActiveColumns c;
  const std::size_t n = static_cast<std::size_t>(L.act.ncell);
  std::vector<double> label(n), t(ncolumns, 0.0);
  // Labels 1..n make every active cell findable after the mapping: a column holding label 3
  // belongs to active cell 2, and columns that stay at 0 receive no active cell.
  for (std::size_t a = 0; a < n; ++a) label[a] = static_cast<double>(a + 1);
  active_to_topo(L, label, t);
  c.column.assign(n, ActiveColumns::none);
  for (std::size_t p = 0; p < ncolumns; ++p)
    if (t[p] > 0.0) c.column[static_cast<std::size_t>(t[p]) - 1] = p;
  // Mapping an all-zero active model to the mesh and then to columns leaves, in each column, the
  // value it takes apart from the active cells; mult uses these when with_fixed is set.
  std::vector<double> zero(n, 0.0), full;
  expand_active_model(L, zero, full);
  c.fixed.assign(ncolumns, 0.0);
  full_to_topo(L, full, c.fixed);
  c.nactive = n;
  c.ncolumns = ncolumns;
  // When every active cell is its own column and no column has a fixed value, both tables are
  // released, and mult then passes inputs straight to the operator.
  bool identity = n == ncolumns;
  for (std::size_t a = 0; a < n && identity; ++a) identity = c.column[a] == a && c.fixed[a] == 0.0;
  if (identity) {
    std::vector<std::size_t>().swap(c.column);
    std::vector<double>().swap(c.fixed);
  }
  return c;
}

void ActiveSensOperator::check(std::size_t n, const char* routine) const {
  // Stops when the vector is not over the active cells, or when the operator's width differs from
  // the column count the tables were built for.
  if (n != c_.nactive || c_.ncolumns != static_cast<std::size_t>(G_.width()))
    fatal_exit(std::string("problem in ") + routine + "\n");
}

void ActiveSensOperator::mult(const std::vector<double>& x, std::vector<double>& d, bool shared,
                              bool with_fixed) const {
  check(x.size(), "gprod");
  const std::vector<double>* in = &x;
  // Every column active (and, with the fixed values, none of them fixed): the
  // columns are the active cells.
  const bool direct = with_fixed ? c_.identity() : x.size() == c_.ncolumns;
  if (!direct) {
    std::vector<double>& t = cells_temp(0, c_.ncolumns);
    // Columns without an active cell take the fixed value (or zero), and then each active value
    // overwrites its own column.
    for (std::size_t p = 0; p < t.size(); ++p) t[p] = with_fixed ? c_.fixed[p] : 0.0;
    for (std::size_t a = 0; a < x.size(); ++a)
      if (c_.column[a] != ActiveColumns::none) t[c_.column[a]] = x[a];
    in = &t;
  }
  if (shared) G_.mult_node(*in, d);
  else G_.mult(*in, d);
}

void ActiveSensOperator::mult_transpose(const std::vector<double>& v, std::vector<double>& y, bool shared) const {
  check(y.size(), "gtprod");
  // With as many active cells as columns, the product is written straight into y.
  if (y.size() == c_.ncolumns) {
    if (shared) G_.mult_transpose_node(v, y);
    else G_.mult_transpose(v, y);
    return;
  }
  std::vector<double>& t = cells_temp(0, c_.ncolumns);
  if (shared) G_.mult_transpose_node(v, t);
  else G_.mult_transpose(v, t);
  // Active cells with no column are left holding whatever y held before.
  for (std::size_t a = 0; a < y.size(); ++a)
    if (c_.column[a] != ActiveColumns::none) y[a] = t[c_.column[a]];
}

// gprod_fixed fills the columns with no active cell from the fixed values; gprod_active and
// gprod_active_node leave them at zero.
void gprod_fixed(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& m, std::vector<double>& d) {
  ActiveSensOperator(G, c).mult(m, d, false, true);
}

void gprod_active(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& x,
                  std::vector<double>& d) {
  ActiveSensOperator(G, c).mult(x, d, false, false);
}

void gtprod_active(const SensOperator& G, const ActiveColumns& c, std::vector<double>& y,
                   const std::vector<double>& v) {
  ActiveSensOperator(G, c).mult_transpose(v, y, false);
}

void gprod_active_node(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& x,
                       std::vector<double>& d) {
  ActiveSensOperator(G, c).mult(x, d, true, false);
}

void gtprod_active_node(const SensOperator& G, const ActiveColumns& c, std::vector<double>& y,
                        const std::vector<double>& v) {
  ActiveSensOperator(G, c).mult_transpose(v, y, true);
}

}  // namespace vx
