// The model objective phi_m: its named terms and what the solvers ask of it.
//
//   phi_m(m) = sum_a (Ws(a) (m(a) - mref(a)))^2 + sum_d ||Wd v + Wdi m_fixed||^2,
//
// d the first differences along easting, northing and vertical, v = m - mref
// under SMOOTH_MOD_DIF and v = m under SMOOTH_MOD.  W^T W = Ws^2 + sum_d
// Wd^T Wd is half its Hessian.  All vectors are active vectors in the
// weighted form (the density times the matrix file's cell weight).
//
// Terms.  The user writes the terms as S, E, N, Z (alphas, SPARSE norms,
// the columns of vxrecov.out): `Term` numbers them in that order.  The
// objective holds and sums them in `objective_order` (smallness, northing,
// easting, vertical), which is also the order of a `Norms` array after its
// total; `norm_slot` maps a term to its place there.  A new term is one
// entry of Term, objective_order and term_letter here and one entry of the
// term table in model_objective_mod.cpp (its rows, alpha, cell weights).
//
// Rows.  Ws(a) = sqrt(ws alphaS V) for active cell a (V = dx dy dz, m^3).
// A difference row stands for one pair of neighbouring cells of the whole
// mesh (row order: the pair's first cell in cell order over the reduced grid
// of pairs) and holds -c at the first cell and +c at the second, with
// c = sqrt(alpha h A w) / h (h the distance between the cell centres, A the
// face area, w the pair's weight).  Entries on active cells go to the term's
// rows (columns = active index - 1), entries on fixed cells with influence to
// its fixed rows (columns = influence number - 1); a pair with a plainly
// inactive cell leaves the row empty in both.
//
// Sparse (lp-norm) terms, for iteratively reweighted least squares.  A term
// with norm p is approximated at the model of the last step by the quadratic
// whose row weights are
//   R(x) = ((x^2 + eps^2) / eps0^2)^(p/2 - 1)
// x being the value the row measures (measure): m - mref for a smallness
// row, the difference of v between the two cells of a difference row, both
// in the weighted form, so a deep cell of small weight does not see its
// value magnified.  eps is the threshold and eps0 its first value: R is 1 for
// p = 2, about 1 where |x| ~ eps0 and up to (eps0/eps)^(2-p) where x is small,
// so cooling eps draws the small values to zero while the term keeps its
// scale.  The weights multiply the squared rows, so the 3-D weights, the
// alphas and the fixed cells stay inside.  reweight() scales each row by
// sqrt(gamma_t R); the rows as built are kept beside (base_norms).
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "active_mod.h"
#include "inversion_settings_mod.h"
#include "layout_mod.h"
#include "mesh_mod.h"
#include "sparse_op_mod.h"

namespace vx {

enum Term : int { term_s = 0, term_e = 1, term_n = 2, term_z = 3 };
constexpr int term_count = 4;
// The order the objective holds, sums and reports (Norms) its terms in.
constexpr Term objective_order[term_count] = {term_s, term_n, term_e, term_z};
// The letter of a term in the table and the log ("S", "E", "N", "Z").
constexpr const char* term_letter(int term) {
  return term == term_s ? "S" : term == term_e ? "E" : term == term_n ? "N" : "Z";
}

// Values of the model objective: [0] the total, then one per term at
// norm_slot(term).
using Norms = std::array<double, term_count + 1>;
constexpr int norm_total = 0;
constexpr int norm_slot(int term) {
  for (int i = 0; i < term_count; ++i)
    if (objective_order[i] == term) return i + 1;
  return 0;
}
inline double term_norm(const Norms& n, int term) { return n[static_cast<std::size_t>(norm_slot(term))]; }

// One number per term, indexed by Term.
using TermArray = std::array<double, term_count>;

// Optional weights of the terms, indexed like the rows (or the cells for
// the smallness): ws [nz][nx][ny], wE [nz][nx-1][ny], wN [nz][nx][ny-1],
// wZ [nz-1][nx][ny].  Read by read_weight_file (weight_file_mod) or given in
// memory.
struct ObjectiveWeights {
  std::vector<double> ws, wE, wN, wZ;
};

// The non-empty rows of a difference term in row order, as pairs.  A row
// with two entries holds (c0, u) and (c1, v).  In the terms as built every
// such row has opposite coefficients, u = -v: then `u` is empty and the row
// is (c0, -v), (c1, +v), the arithmetic of the compressed rows with a third
// of the memory traffic and no row pointers.  Rows whose coefficients differ
// (the cell weights on the terms: cell_weights_on_terms) fill `u` for every
// row.  A row with one entry holds (c0, v) and c1 = -1.
// block_end[b]: every row touching a column below (b+1) * pair_block lies
// before it (rows after it touch only later columns), so the product can
// finish cells block by block while they are still in cache.
// block_begin[b]: every row touching a column at or above b * pair_block
// lies at or after it, so a product over a range of cells can skip the rows
// before the range.
constexpr int pair_block = 8192;
struct PairRows {
  std::vector<int> c0, c1;
  std::vector<double> v;
  std::vector<double> u;                 // empty: u = -v in every row
  std::vector<std::size_t> block_end;    // one per block of pair_block columns
  std::vector<std::size_t> block_begin;  // one per block of pair_block columns
  std::size_t size() const { return c0.size(); }
  bool two_coefficients() const { return !u.empty(); }
  // The coefficient of the first cell of row r.
  double first(std::size_t r) const { return u.empty() ? (c1[r] >= 0 ? -v[r] : v[r]) : u[r]; }
};
// ncols: the number of columns (ncell).  Rows with more than two entries
// are an internal stop.
PairRows pair_rows(const SparseOp& W, int ncols);
// y = W x (one value per row of the pair form), y = W^T x and y = W^T W x
// (ny values, zeroed first), and d += the diagonal of W^T W.
void pair_mult(const PairRows& p, const double* x, double* y);
void pair_mult_t(const PairRows& p, const double* x, double* y, std::size_t ny);
void pair_wtw(const PairRows& p, const double* x, double* y, std::size_t ny);
void pair_diagonal(const PairRows& p, double* d);

enum class Axis { none, easting, northing, vertical };

// One named term.
struct ObjectiveTerm {
  Term term = term_s;
  Axis axis = Axis::none;        // none: the smallness; else the axis of the differences
  double alpha = 0.0;
  double length_scale = 0.0;     // sqrt(alpha / alphaS) (m) for a difference term with alphaS > 0
  // The smallness: one weight per active cell (Ws).
  std::vector<double> cells;
  // A difference term: its rows on the active cells and on the fixed cells,
  // the pair form of the first, and the fixed cells' part of each row
  // (Wi m_fixed; empty when no fixed cell acts).
  SparseOp rows, fixed_rows;
  PairRows pairs;
  std::vector<double> fixed_values;
  // The sparse stage: norm p, threshold eps and its first value eps0; what
  // each row measures at the last model, and the row weights (empty: all 1).
  double p = 2.0, eps = 0.0, eps0 = 0.0;
  std::vector<double> measured;
  std::vector<double> weights;
  bool difference() const { return axis != Axis::none; }
};

class ModelObjective {
 public:
  ModelObjective() = default;
  // The terms of the mesh's active cells for alphas a and optional weights
  // (nullptr: all 1; each block freed once its term is built; they must
  // have the sizes read_weight_file gives).  The fixed cells' values
  // (act.m_inf) enter the fixed gradient.
  ModelObjective(const Mesh& mesh, const ActiveCells& act, const Alphas& a, ObjectiveWeights* weights = nullptr);

  int ncell() const { return ncell_; }
  const ObjectiveTerm& term(int t) const { return terms_[static_cast<std::size_t>(index_of(t))]; }
  // True when fixed cells act on the difference terms.
  bool has_fixed_cells() const { return has_fixed_; }

  // y = Ws^2 xs + sum_d Wd^T Wd x (xs = x when nullptr).  The difference
  // terms go into work columns (row by row, as sparse_wtw does); then
  // y(a) = ((Ws(a)^2 xs(a) + wN(a)) + wE(a)) + wZ(a) for every cell, so the
  // result does not depend on the thread count.  The threads share the cells
  // in contiguous parts.  Allocates nothing (y is resized only when it has the
  // wrong length).
  void apply(const std::vector<double>& x, std::vector<double>& y, const std::vector<double>* xs = nullptr) const;
  // The same product for the cells lo <= a < hi only (y(a) written there,
  // nothing else): x (and xs, when given) are read in that range and around
  // it, one neighbour away along each axis.  The values are apply's.
  void apply_cells(const double* x, double* y, std::size_t lo, std::size_t hi, const double* xs = nullptr) const;
  // y(a) = beta (W^T W x)(a) + y(a) for lo <= a < hi, the product's values
  // those of apply_cells: a system adds its model part to the data part
  // that y holds, with no column of its own for the product.
  void apply_cells_add(const double* x, double* y, double beta, std::size_t lo, std::size_t hi) const;
  // diag = the diagonal of W^T W (length ncell, else the stop
  // "size(diag) /= ncell"); trace = its sum.
  void diagonal(std::vector<double>& diag, double& trace) const;
  // sum_d Wd^T (Wdi m_fixed), the fixed cells' part of the gradient; empty
  // when no fixed cell acts.
  const std::vector<double>& fixed_gradient() const { return fixed_gradient_; }

  // The reported norms: total, then each term (norm_slot).  The fixed cells'
  // cross terms are left out.
  Norms norms(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const;
  // phi_m(m) itself: the smallness plus sum_d ||Wd v + Wdi m_fixed||^2, the
  // difference terms across the faces between active cells and the fixed
  // cells that act on smoothness included.  The function whose gradient the
  // right-hand side of a step uses (through fixed_gradient), so the one a
  // step must lower.  Equals norms()'s total when no fixed cell acts.
  double value(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const;

  // The sparse stage.  What each row measures for the model m: m - mref per
  // active cell for the smallness, v(second) - v(first) for a difference row
  // (0 for an empty row), the fixed cells taking their fixed values.  The
  // layout of the rows is made at the first call; later calls only fill
  // values, without allocation.
  void measure(const CellLayout& L, bool smooth_mod_dif, const std::vector<double>& m,
               const std::vector<double>& mref);
  // Norm p and first threshold eps0 of a term (p = 2: the smooth term).
  void set_norm(int t, double p, double eps0);
  // The row weights R of every term with p < 2 at eps = fraction * eps0,
  // from the values measured last.
  void irls_weights(double fraction);
  // The largest threshold in force.
  double largest_eps() const;
  // The norms of the rows as built (before any reweighting).
  Norms base_norms(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const;
  // The norms of the rows as built times sqrt(R) (no copy of the rows).
  Norms weighted_norms(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const;
  // Every row becomes its built value times sqrt(gamma_t R) (gamma by
  // Term), with the pair form and the fixed gradient; no allocation after the
  // first call.
  void reweight(const TermArray& gamma);
  // The cell weights moved from the model variable onto the difference
  // terms: a row c (x_b - x_a) on the weighted model x = w rho becomes
  // c w_f (x_b / w_b - x_a / w_a) = c w_f (rho_b - rho_a), w_f =
  // sqrt((w_a^2 + w_b^2) / 2) (the squared cell weights averaged to the
  // face), its fixed cells' entries alike; the pair form then holds two
  // coefficients per row.  The smallness, c w rho = c x, is unchanged.
  // w: the cell weight of every mesh cell (cell order; a cell of weight
  // <= 0 keeps its entries).  Before the first reweight() only (else an
  // internal stop): the rows changed here are the rows as built.
  void cell_weights_on_terms(const Mesh& mesh, const ActiveCells& act, const std::vector<double>& w);

 private:
  static int index_of(int t);
  void finish_setup();
  void compute_fixed_gradient();
  Norms norms_of(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref, bool built,
                 bool weighted) const;
  template <class Store>
  void wtw_cells(const double* x, const double* s, Store store, std::size_t lo, std::size_t hi) const;
  template <class Store>
  void cells_product(const double* x, const double* s, Store store, std::size_t lo, std::size_t hi) const;

  int ncell_ = 0;
  bool has_fixed_ = false;
  std::vector<ObjectiveTerm> terms_;   // objective_order
  std::vector<double> m_fixed_;        // the fixed cells' values (act.m_inf)
  std::vector<double> fixed_gradient_;
  // The rows as built, kept once reweight() changes them.
  std::vector<std::vector<double>> built_, built_fixed_;
  // Layout of measure(): the active cells' values then the fixed cells', and
  // per difference term the positions of each row's two cells there.
  std::vector<double> values_;
  std::vector<std::vector<int>> row_cells_;
  // Work of apply (one column of ncell per difference term, zero between
  // calls), lent to the norms between products (ncell + the longest term's
  // rows, zeroed again before they return): the two never run at once.
  mutable std::vector<double> wtw_work_;
  std::size_t norm_len_ = 0;
  double* norm_work() const;
  void norm_work_done() const;
};

}  // namespace vx
