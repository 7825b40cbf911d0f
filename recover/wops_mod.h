// Regularisation operators of the model objective, built once per run.
//
// Axis naming of the objective: x is NORTHING and y is EASTING here, so
//   Wx differences neighbours along the mesh's y axis (northing), alphaN;
//   Wy differences neighbours along the mesh's x axis (easting),  alphaE;
//   Wz differences neighbours along depth,                        alphaZ.
// Ws(a) = sqrt(ws * alphaS * V) for active cell a (V = dx dy dz, m^3).
// A difference row stands for one pair of neighbouring cells of the whole
// mesh (row order: the pair's first cell in cell order over the reduced grid
// of pairs) and holds -c at the first cell and +c at the second, with
// c = sqrt(alpha * h * A * w) / h  (h the distance between the cell centres,
// A the face area, w the pair's weight).  Entries on active cells go to W
// (columns = active index - 1), entries on inactive cells with influence to
// the companion Wi (columns = influence number - 1); a pair with a plainly
// inactive cell leaves the row empty in both.
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "inversion_settings_mod.h"
#include "layout_mod.h"
#include "mesh_mod.h"
#include "sparse_op_mod.h"

namespace vx {

// The non-empty rows of a difference operator in row order, as pairs: a row
// with two entries holds (c0, -v) and (c1, +v) (every difference row has
// opposite coefficients); a row with one entry holds (c0, v) and c1 = -1.
// The model-objective product runs on this form: the arithmetic of the
// compressed rows, with a third of the memory traffic and no row pointers.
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
  std::vector<std::size_t> block_end;    // one per block of pair_block columns
  std::vector<std::size_t> block_begin;  // one per block of pair_block columns
  std::size_t size() const { return c0.size(); }
};
// ncols: the number of columns (ncell).
PairRows pair_rows(const SparseOp& W, int ncols);

struct Operators {
  int ncell = 0;
  std::vector<double> Ws;             // ncell
  SparseOp Wx, Wy, Wz;                // columns 0..ncell-1
  SparseOp Wxi, Wyi, Wzi;             // columns 0..ninf-1; kept only when ninf > 0
  bool has_companions = false;        // ninf > 0
  std::vector<double> inactive_wtw;   // sum_d Wd^T (Wdi m_inf); empty when ninf = 0
  std::vector<double> tx, ty, tz;     // Wdi m_inf, one value per row of Wd; empty when ninf = 0
  PairRows Px, Py, Pz;                // Wx, Wy, Wz as row pairs (calc_WTW_vec)
  // Work columns of calc_WTW_vec (3 * ncell, zero between calls), allocated
  // once with the operators so that the per-iteration product allocates
  // nothing.
  mutable std::vector<double> wtw_work;
  // Work of calc_model_norm and calc_model_objective (norm_work_size),
  // allocated with the operators too.
  mutable std::vector<double> norm_work;
};

// Optional weights, indexed like the rows (or the cells for Ws):
//   ws [nz][nx][ny], wN [nz][nx][ny-1], wE [nz][nx-1][ny], wZ [nz-1][nx][ny].
struct ObjectiveWeights {
  std::vector<double> ws, wE, wN, wZ;
};

// Reads the four blocks of the 3-D weighting file (1: cells, 2: easting
// pairs, 3: northing pairs, 4: vertical pairs); each block is one free-format
// read starting on a fresh line.  Stops with the weighting-file messages.
void read_weight_file(const std::string& name, const Mesh& mesh, ObjectiveWeights& w);

// One operator from its alpha and optional weights (nullptr: all 1).
std::vector<double> get_Ws(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w);
void get_Wx(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi);
void get_Wy(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi);
void get_Wz(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi);

// All operators; weight_text is control-file line 12 ("null"/"NULL" = none).
Operators calc_W_components(const std::string& weight_text, const Mesh& mesh, const ActiveCells& act,
                            const Alphas& alphas);
// The same from weights already read or given in memory (nullptr: none),
// which must have the sizes the file reader gives; each block is freed once
// its operator is built.
Operators calc_W_components(ObjectiveWeights* weights, const Mesh& mesh, const ActiveCells& act,
                            const Alphas& alphas);

// ---------------------------------------------------------------------------
// Sparse (lp-norm) weights of the model objective, for iteratively reweighted
// least squares.  A term with norm p is approximated at the model of the last
// step by the quadratic whose row weights are
//   R(x) = ((x^2 + eps^2) / eps0^2)^(p/2 - 1)
// x being the value the row's operator is applied to: the model vector of the
// inversion, which is the density times the cell weight of the matrix file
// (depth or distance weighting), so m - mref for a smallness row and the
// difference of v between the two cells of a difference row.  The weights
// are taken from the same quantity the term measures: were they taken from
// the density (m over the cell weight), a cell of small weight (deep) would
// see its value magnified, its weight lowered, and grow step after step.
// eps is the threshold of the approximation and eps0 its first value, one
// pair per term: R is 1 for p = 2, and for p < 2 about 1 where |x| ~ eps0
// and up to (eps0/eps)^(2-p) where x is small, so that cooling eps draws
// the small values to zero while the term keeps its scale.  The weights
// multiply the squared rows of the smooth operators, so the 3-D weights, the
// alphas and the fixed cells stay inside.

// The values the rows of each term measure for the model m (weighted form):
// s (ncell) = m - mref per active cell; x, y, z (one per row of Wx, Wy, Wz;
// 0 for an empty row) = v(second) - v(first) with v = m - mref under
// SMOOTH_MOD_DIF and v = m otherwise, the fixed cells taking their fixed
// values (weighted form too).
// The layout of the rows is made once (term_layout, or the first call of
// term_values): for each difference term the positions of the row's two
// cells in v, the values of the active cells followed by those of the
// fixed cells; every later call only fills the values, without allocation.
struct TermValues {
  std::vector<double> s, x, y, z;
  std::vector<double> v;      // the active cells' values, then the fixed cells' (made once)
  std::vector<int> pairs[3];  // x, y, z: per row the positions in v of its first and second cell (-1: the row measures 0)
};
void term_layout(const CellLayout& L, TermValues& tv);
void term_values(const CellLayout& L, bool smooth_mod_dif, const std::vector<double>& m,
                 const std::vector<double>& mref, TermValues& tv);

// The row weights R of each term for norms p = {ps, pe, pn, pz}, thresholds
// eps and first thresholds eps0 (same order; > 0 where p < 2); a term with
// p = 2 gets no weights (empty vector: all 1).
struct SparseWeights {
  std::vector<double> s, x, y, z;
};
void sparse_weights(const TermValues& tv, const double p[4], const double eps[4], const double eps0[4],
                    SparseWeights& R);

// The operators with each row scaled by sqrt(gamma_t R): Ws, the difference
// operators and their companions, the pair form and inactive_wtw rebuilt.
// gamma (s, x, y, z) scales a whole term.
Operators reweighted_operators(const Operators& base, const ActiveCells& act, const SparseWeights& R,
                               const double gamma[4]);

}  // namespace vx
