/*
 * Builds and applies the model objective of an inversion: a smallness term of per-cell factors and
 * three first-difference terms (northing, easting, vertical) as sparse row operators, with the
 * fixed cells' entries kept in separate rows. The constructor forms each term from the mesh, the
 * active-cell index and optional weights, then derives a pair form with at most two entries per
 * row, the shared work columns and the fixed cells' constant part. apply and apply_cells compute
 * Ws^2 s + sum W^T W x block by block, on one thread or over contiguous cell ranges. norms_of and
 * value return the terms' squared norms. measure, irls_weights and reweight form per-row weights
 * and rescale the operators from a snapshot taken at the first reweight; cell_weights_on_terms
 * must come before that snapshot, and the norm routines and the product share wtw_work_, so they
 * cannot run at the same time.
 */
#include "model_objective_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "alloc_guard.h"
#include "frame_mod.h"

namespace vx {

namespace {

// The term table: how each term is built.  The routine and check texts name
// the term in the messages of an allocation failure or an internal stop.
struct TermKind {
  Term term;
  Axis axis;
  // Member pointers: the constructor reads a.*alpha and weights->*weights to pick this term's
  // alpha and weighting block.
  double Alphas::*alpha;                        // the user's alpha of the term
  std::vector<double> ObjectiveWeights::*weights;  // its block of the weighting file
  const char* routine;                          // allocation-failure routine name
  const char* rows_check;                       // row-count check text
  const char* cap_check, *cap_fixed_check;      // capacity check texts
};

// One entry per term, in objective_order (checked below), so position i here and in terms_ is the
// same term. The smallness has no difference texts because difference_rows never builds it.
const TermKind term_kinds[term_count] = {
    {term_s, Axis::none, &Alphas::S, &ObjectiveWeights::ws, "calc_W_components", "", "", ""},
    {term_n, Axis::northing, &Alphas::N, &ObjectiveWeights::wN, "get_Wx", "irow /= nrow_x", "icount-1 > size(Wx)",
     "icount_i-1 > size(Wxi)"},
    {term_e, Axis::easting, &Alphas::E, &ObjectiveWeights::wE, "get_Wy", "irow /= nrow_y", "icount-1 > size(Wy)",
     "icount_i-1 > size(Wyi)"},
    {term_z, Axis::vertical, &Alphas::Z, &ObjectiveWeights::wZ, "get_Wz", "irow /= nrow_z", "icount-1 > size(Wz)",
     "icount_i-1 > size(Wzi)"},
};

// Compile-time check that objective_order is smallness, northing, easting, vertical. The
// constructor gives term i term_kinds[i], and the pair-form loops take terms 1..3 as the
// difference columns, so any other order would mix them up.
constexpr bool table_in_objective_order() {
  for (int i = 0; i < term_count; ++i)
    if (objective_order[i] != (i == 0 ? term_s : i == 1 ? term_n : i == 2 ? term_e : term_z)) return false;
  return true;
}
static_assert(table_in_objective_order(), "the term table follows objective_order");

struct Step {
  int di, dj, dk;
};
// Offsets to the neighbour along the axis in (i, j, k): easting steps i, northing steps j,
// vertical steps k, and Axis::none gives no step.
Step step_of(Axis a) {
  return {a == Axis::easting ? 1 : 0, a == Axis::northing ? 1 : 0, a == Axis::vertical ? 1 : 0};
}

// The smallness: sqrt(ws alpha V) per active cell.
std::vector<double> smallness_cells(const Mesh& mesh, const ActiveCells& act, double alpha,
                                    const std::vector<double>* w) {
  std::vector<double> Ws;
  assign_or_stop(Ws, static_cast<std::size_t>(act.ncell), 0.0, "calc_W_components");
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        const int a = act.index[c];
        // act.index per mesh cell: a > 0 is active cell a-1, a < 0 a fixed cell, 0 no cell. Only
        // active cells get a smallness factor.
        if (a <= 0) continue;
        const double V = mesh.dx[i] * mesh.dy[j] * mesh.dz[k];
        // Example: a 10 x 10 x 5 m cell with alpha 1 and no weights gives sqrt(500) ≈ 22.36.
        // Squared, this puts V alpha (m - mref)^2 into the norm.
        Ws[a - 1] = w ? std::sqrt((*w)[c] * alpha * V) : std::sqrt(V * alpha);
      }
  return Ws;
}

// One difference term: one row per neighbouring pair along the axis, rows in
// the cell order of the pair's first cell; the weight of a row has the row's
// index.
void difference_rows(const Mesh& mesh, const ActiveCells& act, const TermKind& kind, double alpha,
                     const std::vector<double>* w, SparseOp& W, SparseOp& Wi) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const Step st = step_of(kind.axis);
  // Every neighbouring pair of mesh cells gets a row, whether or not its cells are present, so the
  // row count depends only on the mesh. Example: nx 4, ny 3, nz 2 along easting gives 2 * 3 * 3 =
  // 18 rows. This fixes the row index that weights, measure and cell_weights_on_terms use.
  const long long nrows = static_cast<long long>(nz - st.dk) * (nx - st.di) * (ny - st.dj);

  // Each cell lies in at most two rows along one axis, once as first and once as second cell. So 2
  // ncell bounds the active entries and 2 ninf the fixed ones, which the checks after the loop
  // enforce.
  const std::size_t cap = 2 * static_cast<std::size_t>(act.ncell);
  const std::size_t cap_i = 2 * static_cast<std::size_t>(act.ninf);
  W = SparseOp{};
  Wi = SparseOp{};
  W.nrows = Wi.nrows = static_cast<int>(nrows);
  assign_or_stop(W.rowptr, static_cast<std::size_t>(nrows) + 1, 0, kind.routine);
  assign_or_stop(Wi.rowptr, static_cast<std::size_t>(nrows) + 1, 0, kind.routine);
  try {
    W.cols.reserve(cap);
    W.vals.reserve(cap);
    Wi.cols.reserve(cap_i);
    Wi.vals.reserve(cap_i);
  } catch (const std::bad_alloc&) {
    report_allocation_failure(kind.routine);
  }

  // Distances between neighbouring cell centres along the axis (metres).
  std::vector<double> h;
  // h[j] is the distance between the centres of cells j and j+1; the loop below indexes it with
  // the pair's first cell.
  if (kind.axis == Axis::northing)
    for (int j = 0; j + 1 < ny; ++j) h.push_back((mesh.dy[j] + mesh.dy[j + 1]) / 2.0);
  else if (kind.axis == Axis::easting)
    for (int i = 0; i + 1 < nx; ++i) h.push_back((mesh.dx[i] + mesh.dx[i + 1]) / 2.0);
  else
    for (int k = 0; k + 1 < nz; ++k) h.push_back((mesh.dz[k] + mesh.dz[k + 1]) / 2.0);

  // r advances in the for-header, so rows skipped by the continue still take their index. Their
  // rowptr is set before the skip, which leaves them empty.
  long long r = 0;
  for (int j = 0; j < ny - st.dj; ++j)
    for (int i = 0; i < nx - st.di; ++i)
      for (int k = 0; k < nz - st.dk; ++k, ++r) {
        W.rowptr[r] = static_cast<int>(W.cols.size());
        Wi.rowptr[r] = static_cast<int>(Wi.cols.size());
        const int a1 = act.index[mesh.cell(i, j, k)];
        const int a2 = act.index[mesh.cell(i + st.di, j + st.dj, k + st.dk)];
        // A pair with a cell outside the model (index 0) gives an empty row. Entries for fixed
        // cells go to Wi, so W holds only active columns.
        if (a1 == 0 || a2 == 0) continue;
        double hh, A;
        if (kind.axis == Axis::northing) {
          hh = h[j];
          A = mesh.dx[i] * mesh.dz[k];
        } else if (kind.axis == Axis::easting) {
          hh = h[i];
          A = mesh.dy[j] * mesh.dz[k];
        } else {
          hh = h[k];
          A = mesh.dx[i] * mesh.dy[j];
        }
        // c^2 (m2 - m1)^2 = alpha A hh ((m2 - m1)/hh)^2, the squared gradient times the volume
        // between the two centres. Example: alpha 1, hh 10, A 100 gives c = sqrt(1000)/10 ≈ 3.162.
        // The weight is read by row index r, the layout of the weighting block.
        const double c = w ? std::sqrt(alpha * hh * A * (*w)[r]) / hh : std::sqrt(alpha * hh * A) / hh;
        // The first cell always gets -c and comes first, then the second cell gets +c. pair_rows
        // and cell_weights_on_terms rely on this order.
        if (a1 > 0) {
          W.cols.push_back(a1 - 1);
          W.vals.push_back(-c);
        } else {
          Wi.cols.push_back(-a1 - 1);
          Wi.vals.push_back(-c);
        }
        if (a2 > 0) {
          W.cols.push_back(a2 - 1);
          W.vals.push_back(c);
        } else {
          Wi.cols.push_back(-a2 - 1);
          Wi.vals.push_back(c);
        }
      }
  // Closes the row-pointer arrays: each has nrows + 1 entries, and the last holds the total entry
  // count.
  W.rowptr[r] = static_cast<int>(W.cols.size());
  Wi.rowptr[r] = static_cast<int>(Wi.cols.size());

  // r must equal nrows and the entry counts must stay within the reserved bounds; otherwise the
  // run stops.
  if (r != nrows) internal_stop(kind.rows_check);
  if (W.cols.size() > cap) internal_stop(kind.cap_check);
  if (Wi.cols.size() > cap_i) internal_stop(kind.cap_fixed_check);
  // With no fixed cells Wi is emptied. Its empty rowptr then marks "no fixed rows" for
  // cell_weights_on_terms.
  if (act.ninf == 0) Wi = SparseOp{};
}

// The rows of one difference term as positions in the value vector of
// measure(): per row the pair's first and second cell, -1 for a row with a
// cell that takes no part.  pos: the position of each mesh cell (-1 for a
// cell with no value).
void difference_cells(const Mesh& mesh, Axis axis, const std::vector<int>& pos, std::vector<int>& cells) {
  const Step st = step_of(axis);
  const std::size_t nrows = static_cast<std::size_t>(mesh.nz - st.dk) * (mesh.nx - st.di) * (mesh.ny - st.dj);
  // Two slots per row, both -1 unless both cells have a position. Rows follow the same j, i, k
  // order and count as difference_rows, so row r here is row r of the term's operator.
  assign_or_stop(cells, 2 * nrows, -1, "sparse_weights");
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny - st.dj; ++j)
    for (int i = 0; i < mesh.nx - st.di; ++i)
      for (int k = 0; k < mesh.nz - st.dk; ++k, ++r) {
        const int p1 = pos[mesh.cell(i, j, k)], p2 = pos[mesh.cell(i + st.di, j + st.dj, k + st.dk)];
        if (p1 < 0 || p2 < 0) continue;
        cells[2 * r] = p1;
        cells[2 * r + 1] = p2;
      }
}

// The cell count below which apply and cells_product stay on one thread.
constexpr std::size_t parallel_wtw_min_cells = 4096;

// w += W^T (W x) for one term in pair form, row by row: t = 0 + v0 x(c0)
// (+ v1 x(c1)), then w(c0) += v0 t (and w(c1) += v1 t) with v0 = -v1 (Two:
// v0 = u) -- the arithmetic of sparse_wtw, so with w zero on entry the result
// is sparse_wtw's bit for bit.  The scattered updates are the bottleneck.
// Ranged: only the cells lo <= a < hi receive their terms; a cell's entries
// are then the same numbers, whichever rows around the range are run.
template <bool Ranged, bool Two>
void pair_wtw_rows(const PairRows& p, std::size_t r_begin, std::size_t r_end, const double* x, double* w, int lo = 0,
                   int hi = 0) {
  // Rows are still run whole, so t is formed from both cells; only the writes are filtered by the
  // range.
  auto mine = [lo, hi](int a) { return !Ranged || (a >= lo && a < hi); };
  const int* c0 = p.c0.data();
  const int* c1 = p.c1.data();
  const double* v = p.v.data();
  const double* u = p.u.data();
  for (std::size_t r = r_begin; r < r_end; ++r) {
    const int a = c0[r], b = c1[r];
    double t = 0.0;
    // A two-entry row: t is the row's value (W x)(r), and each cell then gets its coefficient
    // times t.
    if (b >= 0) {
      const double c = v[r];
      // d is the first cell's coefficient: u when pair_rows kept it, otherwise -v.
      const double d = Two ? u[r] : -c;
      t += d * x[a];
      t += c * x[b];
      if (mine(a)) w[a] += d * t;
      if (mine(b)) w[b] += c * t;
    } else if (mine(a)) {
      t += v[r] * x[a];
      w[a] += v[r] * t;
    }
  }
}

template <bool Ranged>
void pair_wtw_any(const PairRows& p, std::size_t r_begin, std::size_t r_end, const double* x, double* w, int lo = 0,
                  int hi = 0) {
  if (p.two_coefficients())
    pair_wtw_rows<Ranged, true>(p, r_begin, r_end, x, w, lo, hi);
  else
    pair_wtw_rows<Ranged, false>(p, r_begin, r_end, x, w, lo, hi);
}

// How a cell's value v of W^T W x is stored: as the product itself, or
// scaled and added to what y holds (a system's data part, so that the
// system needs no column of its own for the model part).
struct StoreProduct {
  double* y;
  void operator()(std::size_t a, double v) const { y[a] = v; }
};
// Used by apply_cells_add: y becomes beta (W^T W x) + y in one pass over the cells.
struct AddScaled {
  double* y;
  double beta;
  void operator()(std::size_t a, double v) const { y[a] = beta * v + y[a]; }
};

// v(a) = (Ws(a)^2 xs(a) + w_1(a)) + ... + w_D(a) for a in [a0, a1), stored
// by store, the work columns cleared there.  The three columns of today's
// terms unrolled.
template <class Store>
inline void finish_cells(std::size_t a0, std::size_t a1, const double* ws, const double* s, double* const* w,
                         int D, Store store) {
  // The unrolled case adds the columns in the same order as the general loop, so both give the
  // same sum.
  if (D == 3) {
    double *w1 = w[0], *w2 = w[1], *w3 = w[2];
    for (std::size_t a = a0; a < a1; ++a) {
      double v = ws[a] * ws[a] * s[a];
      v = v + w1[a];
      v = v + w2[a];
      v = v + w3[a];
      store(a, v);
      w1[a] = 0.0;
      w2[a] = 0.0;
      w3[a] = 0.0;
    }
    return;
  }
  // Columns are cleared as they are read. This leaves them zero for the next block or the next
  // call, which the accumulating pair_wtw_rows requires.
  for (std::size_t a = a0; a < a1; ++a) {
    double v = ws[a] * ws[a] * s[a];
    for (int d = 0; d < D; ++d) {
      v = v + w[d][a];
      w[d][a] = 0.0;
    }
    store(a, v);
  }
}

}  // namespace

// One pair row per non-empty row of W, so pair index differs from row index when rows are empty.
// c0 is the first column, c1 the second or -1, v the second (or only) coefficient and u the first.
// The block tables then tell which pair rows touch which block of pair_block columns.
PairRows pair_rows(const SparseOp& W, int ncols) {
  PairRows p;
  try {
    bool opposite = true;
    for (int r = 0; r < W.nrows; ++r) {
      const int a = W.rowptr[r], b = W.rowptr[r + 1];
      if (a == b) continue;
      if (b - a > 2) internal_stop("difference row with more than two entries");
      p.c0.push_back(W.cols[a]);
      if (b - a == 2) {
        // opposite stays true only while every two-entry row has coefficients of equal size and
        // opposite sign. In that case u is released, and the first coefficient is taken as -v.
        opposite = opposite && W.vals[a] == -W.vals[a + 1];
        p.c1.push_back(W.cols[a + 1]);
        p.v.push_back(W.vals[a + 1]);
        p.u.push_back(W.vals[a]);
      } else {
        p.c1.push_back(-1);
        p.v.push_back(W.vals[a]);
        p.u.push_back(W.vals[a]);
      }
    }
    if (opposite) std::vector<double>().swap(p.u);
    // ncols / pair_block rounded up, so the last block may be partial.
    const std::size_t nblocks = (static_cast<std::size_t>(ncols) + pair_block - 1) / pair_block;
    p.block_end.assign(nblocks, 0);
    // block_end[b] is one past the last pair row whose lower cell is in block b. After the prefix
    // maximum, rows [0, block_end[b]) include every row touching a cell of blocks 0..b, because a
    // row's lower cell is at or before each of its cells. Once those rows have run, the sums for
    // those cells are complete.
    for (std::size_t r = 0; r < p.size(); ++r) {
      const int lo = p.c1[r] >= 0 ? std::min(p.c0[r], p.c1[r]) : p.c0[r];
      const std::size_t b = static_cast<std::size_t>(lo) / pair_block;
      p.block_end[b] = std::max(p.block_end[b], r + 1);
    }
    for (std::size_t b = 1; b < nblocks; ++b) p.block_end[b] = std::max(p.block_end[b], p.block_end[b - 1]);
    // Setting the last block's end to the last row means a pass over all blocks runs every row.
    if (nblocks > 0) p.block_end[nblocks - 1] = p.size();
    // block_begin[b] is the first pair row whose higher cell is in block b, or p.size() when none
    // is. After the suffix minimum it is the first row reaching block b or later. Every earlier
    // row touches only earlier blocks, so a range starting in block b can skip them.
    p.block_begin.assign(nblocks, p.size());
    for (std::size_t r = p.size(); r-- > 0;) {
      const int hi = std::max(p.c0[r], p.c1[r]);
      const std::size_t b = static_cast<std::size_t>(hi) / pair_block;
      p.block_begin[b] = r;  // rows run backwards: the smallest row wins
    }
    for (std::size_t b = nblocks; b-- > 1;) p.block_begin[b - 1] = std::min(p.block_begin[b - 1], p.block_begin[b]);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("calc_W_components");
  }
  return p;
}

// y has one entry per pair row, so it is W x with the empty rows left out.
void pair_mult(const PairRows& p, const double* x, double* y) {
  for (std::size_t r = 0; r < p.size(); ++r) {
    double t = p.first(r) * x[p.c0[r]];
    if (p.c1[r] >= 0) t += p.v[r] * x[p.c1[r]];
    y[r] = t;
  }
}

// y (ny entries) is cleared, then each pair row scatters x(r) times its coefficients, giving W^T
// x.
void pair_mult_t(const PairRows& p, const double* x, double* y, std::size_t ny) {
  std::fill(y, y + ny, 0.0);
  for (std::size_t r = 0; r < p.size(); ++r) {
    y[p.c0[r]] += p.first(r) * x[r];
    if (p.c1[r] >= 0) y[p.c1[r]] += p.v[r] * x[r];
  }
}

// The whole product W^T W x on the calling thread, unranged, into a cleared y.
void pair_wtw(const PairRows& p, const double* x, double* y, std::size_t ny) {
  std::fill(y, y + ny, 0.0);
  pair_wtw_any<false>(p, 0, p.size(), x, y);
}

// Adds rather than assigns: d gains the squares of each column's coefficients. The caller must
// start d at zero or at another term's diagonal.
void pair_diagonal(const PairRows& p, double* d) {
  for (std::size_t r = 0; r < p.size(); ++r) {
    const double f = p.first(r);
    d[p.c0[r]] += f * f;
    if (p.c1[r] >= 0) d[p.c1[r]] += p.v[r] * p.v[r];
  }
}

// The position of term id t in objective_order, which is also its position in terms_. An unknown
// id stops the run.
int ModelObjective::index_of(int t) {
  for (int i = 0; i < term_count; ++i)
    if (objective_order[i] == t) return i;
  internal_stop("ModelObjective: no such term");
}

// Per term in table order: the alpha picked by member pointer, and the weighting block when
// weights is given. Then either the difference rows with their pair form, or the smallness
// factors. The block is read once and released by swapping with an empty vector.
ModelObjective::ModelObjective(const Mesh& mesh, const ActiveCells& act, const Alphas& a,
                               ObjectiveWeights* weights)
    : ncell_(act.ncell), has_fixed_(act.ninf > 0), m_fixed_(act.m_inf) {
  terms_.resize(term_count);
  for (int i = 0; i < term_count; ++i) {
    const TermKind& kind = term_kinds[i];
    ObjectiveTerm& t = terms_[static_cast<std::size_t>(i)];
    t.term = kind.term;
    t.axis = kind.axis;
    t.alpha = a.*kind.alpha;
    std::vector<double>* w = weights ? &(weights->*kind.weights) : nullptr;
    if (t.difference()) {
      difference_rows(mesh, act, kind, t.alpha, w, t.rows, t.fixed_rows);
      t.pairs = pair_rows(t.rows, ncell_);
      // sqrt(alpha / alpha_S): alpha 100 with alpha_S 1 gives 10, and 0 when the smallness alpha
      // is not positive.
      t.length_scale = a.S > 0.0 ? std::sqrt(t.alpha / a.S) : 0.0;
    } else {
      t.cells = smallness_cells(mesh, act, t.alpha, w);
    }
    if (w) std::vector<double>().swap(*w);
  }
  finish_setup();
  compute_fixed_gradient();
}

// The norms need d (ncell entries) followed by one term's row values, so norm_len_ is ncell plus
// the largest row count. wtw_work_ takes the larger of that and the three ncell columns apply
// uses. Example: ncell 1000 and at most 990 rows give norm_len_ 1990 and 3000 work entries.
void ModelObjective::finish_setup() {
  const std::size_t n = static_cast<std::size_t>(ncell_);
  std::size_t rows = 0;
  for (const ObjectiveTerm& t : terms_) rows = std::max(rows, static_cast<std::size_t>(std::max(t.rows.nrows, 0)));
  norm_len_ = n + rows;
  assign_or_stop(wtw_work_, std::max(static_cast<std::size_t>(term_count - 1) * n, norm_len_), 0.0, "calc_WTW_vec");
}

// The norms' work, the front of apply's columns (zero on entry).
double* ModelObjective::norm_work() const {
  // norm_len_ == 0 with cells present means finish_setup has not run.
  if (wtw_work_.size() < norm_len_ || (norm_len_ == 0 && ncell_ > 0)) internal_stop("calc_model_norm: no work columns");
  return wtw_work_.data();
}

// apply finds its columns zero again.
void ModelObjective::norm_work_done() const { std::fill(wtw_work_.begin(), wtw_work_.begin() + norm_len_, 0.0); }

// With fixed cells, each difference row reads W d + Wi m_fixed. fixed_values keeps Wi m_fixed per
// row for value, and fixed_gradient_ the sum over terms of W^T (Wi m_fixed). Without fixed cells
// both stay empty, and value takes an empty fixed_gradient_ to mean there are none.
void ModelObjective::compute_fixed_gradient() {
  fixed_gradient_.clear();
  for (ObjectiveTerm& t : terms_) t.fixed_values.clear();
  if (!has_fixed_) return;
  const std::size_t n = static_cast<std::size_t>(ncell_);
  std::vector<double> work;
  assign_or_stop(fixed_gradient_, n, 0.0, "calc_inactive_cell_components");
  assign_or_stop(work, n, 0.0, "calc_inactive_cell_components");
  bool first = true;
  for (ObjectiveTerm& t : terms_) {
    if (!t.difference()) continue;
    assign_or_stop(t.fixed_values, static_cast<std::size_t>(t.fixed_rows.nrows), 0.0,
                   "calc_inactive_cell_components");
    sparse_mult(t.fixed_rows, m_fixed_.data(), t.fixed_values.data());
    sparse_mult_t(t.rows, t.fixed_values.data(), work.data(), n);
    // The first difference term assigns and later ones add, so fixed_gradient_ ignores what it
    // held before.
    for (std::size_t a = 0; a < n; ++a) fixed_gradient_[a] = first ? work[a] : fixed_gradient_[a] + work[a];
    first = false;
  }
}

// The cells lo <= a < hi on the calling thread, block by block of the pair
// form, in the work columns (zero there on entry and on return).
template <class Store>
void ModelObjective::wtw_cells(const double* x, const double* s, Store store, std::size_t lo, std::size_t hi) const {
  if (lo >= hi) return;
  const std::size_t n = static_cast<std::size_t>(ncell_);
  constexpr int D = term_count - 1;
  double* W[D];
  const PairRows* P[D];
  for (int d = 0; d < D; ++d) {
    W[d] = wtw_work_.data() + static_cast<std::size_t>(d) * n;
    P[d] = &terms_[static_cast<std::size_t>(d + 1)].pairs;
  }
  // b0 and b1 are the blocks holding lo and hi-1. Each term starts at block_begin[b0] and runs up
  // to block_end[b] before block b's cells are summed. Rows reaching past hi also run, but write
  // nothing outside the range.
  const std::size_t b0 = lo / pair_block, b1 = (hi - 1) / pair_block;
  std::size_t r[D];
  for (int d = 0; d < D; ++d) r[d] = P[d]->block_begin.empty() ? 0 : P[d]->block_begin[b0];
  for (std::size_t b = b0; b <= b1; ++b) {
    for (int d = 0; d < D; ++d) {
      const std::size_t end = P[d]->block_end.empty() ? 0 : P[d]->block_end[b];
      if (r[d] < end) {
        pair_wtw_any<true>(*P[d], r[d], end, x, W[d], static_cast<int>(lo), static_cast<int>(hi));
        r[d] = end;
      }
    }
    // The first and last blocks are clipped to [lo, hi), so each thread sums, stores and clears
    // only its own cells.
    const std::size_t a0 = std::max(lo, b * pair_block);
    finish_cells(a0, std::min(hi, (b + 1) * pair_block), terms_[0].cells.data(), s, W, D, store);
  }
}

// y = Ws^2 s + sum over difference terms of W^T W x, where s is *xs when given and x otherwise.
// The work columns must be zero on entry and are zero again on return.
void ModelObjective::apply(const std::vector<double>& x, std::vector<double>& y, const std::vector<double>* xs) const {
  const std::size_t n = static_cast<std::size_t>(ncell_);
  if (y.size() != n) y.resize(n);
  if (wtw_work_.size() < static_cast<std::size_t>(term_count - 1) * n) internal_stop("calc_WTW_vec: no work columns");
  const double* s = xs ? xs->data() : x.data();
  // A cell receives at most two contributions per term, so each work column
  // entry is the same number whatever order its rows run in; the columns
  // are then added in objective order.  The result does not depend on the
  // thread count.
  const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
  // Inside an existing parallel region, or below parallel_wtw_min_cells, the product runs on the
  // calling thread.
  if (threads > 1 && n >= parallel_wtw_min_cells) {
    apply_cells(x.data(), y.data(), 0, n, s);
    return;
  }
  // One thread: block by block of cells, so that x, y and the work columns
  // of a block are still in cache when its sum is formed.
  constexpr int D = term_count - 1;
  std::size_t r[D];
  const PairRows* P[D];
  double* W[D];
  for (int d = 0; d < D; ++d) {
    r[d] = 0;
    P[d] = &terms_[static_cast<std::size_t>(d + 1)].pairs;
    W[d] = wtw_work_.data() + static_cast<std::size_t>(d) * n;
  }
  // Every pair form was built over ncell columns, so all terms share one block count. With no
  // cells it is zero and y stays empty.
  const std::size_t nblocks = P[0]->block_end.size();
  for (std::size_t b = 0; b < nblocks; ++b) {
    for (int d = 0; d < D; ++d) {
      const std::size_t end = P[d]->block_end[b];
      pair_wtw_any<false>(*P[d], r[d], end, x.data(), W[d]);
      r[d] = end;
    }
    // By the block_end invariant, every row touching a cell of this block has run, so its column
    // entries are final.
    const std::size_t a0 = b * pair_block;
    finish_cells(a0, std::min(n, a0 + pair_block), terms_[0].cells.data(), s, W, D, StoreProduct{y.data()});
  }
}

// Checks the work columns, then splits [lo, hi) among threads. It does so only outside a parallel
// region and when the range reaches parallel_wtw_min_cells.
template <class Store>
void ModelObjective::cells_product(const double* x, const double* s, Store store, std::size_t lo, std::size_t hi) const {
  if (wtw_work_.size() < static_cast<std::size_t>(term_count - 1) * static_cast<std::size_t>(ncell_))
    internal_stop("calc_WTW_vec: no work columns");
  const std::size_t len = hi > lo ? hi - lo : 0;
  const int T = (omp_in_parallel() || len < parallel_wtw_min_cells) ? 1 : omp_get_max_threads();
  // The cells shared out in contiguous parts: each thread adds only into its
  // own cells, so no two threads write the same entry.
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    // Example: len 10000 on 4 threads gives ranges of 2500 cells, the t-th starting at lo + 2500
    // t. The integer division spreads any remainder, so the ranges tile [lo, hi) exactly.
    wtw_cells(x, s, store, lo + len * t / nt, lo + len * (t + 1) / nt);
  }
}

// Stores y(a) only for a in [lo, hi); the smallness acts on xs when given.
void ModelObjective::apply_cells(const double* x, double* y, std::size_t lo, std::size_t hi, const double* xs) const {
  cells_product(x, xs ? xs : x, StoreProduct{y}, lo, hi);
}

// y(a) = beta (W^T W x)(a) + y(a) for the cells in [lo, hi), with the smallness acting on x.
void ModelObjective::apply_cells_add(const double* x, double* y, double beta, std::size_t lo, std::size_t hi) const {
  cells_product(x, x, AddScaled{y, beta}, lo, hi);
}

// diag is Ws^2 plus, per difference term, the squares of each active column's entries: the
// diagonal of the current operators' W^T W over the active cells. trace is its sum. Fixed-cell
// entries do not enter.
void ModelObjective::diagonal(std::vector<double>& diag, double& trace) const {
  if (diag.size() != static_cast<std::size_t>(ncell_)) internal_stop("size(diag) /= ncell");
  const std::vector<double>& Ws = terms_[0].cells;
  for (std::size_t a = 0; a < diag.size(); ++a) diag[a] = Ws[a] * Ws[a];
  for (const ObjectiveTerm& t : terms_) {
    if (!t.difference()) continue;
    for (std::size_t q = 0; q < t.rows.cols.size(); ++q) diag[t.rows.cols[q]] += t.rows.vals[q] * t.rows.vals[q];
  }
  trace = 0.0;
  for (double d : diag) trace += d;
}

namespace {

// The factor of a row of a term: sqrt(R) of its weights (1 when none).
inline double row_factor(const std::vector<double>& R, std::size_t r) { return std::sqrt(R.empty() ? 1.0 : R[r]); }

}  // namespace

// d is m - mref in the work front and t the row values after it. built reads the snapshot taken at
// the first reweight (the current operators until then), and weighted scales each factor or row by
// sqrt of its weights. norms[1] is the smallness, norms[i+1] term i, and norms[norm_total] their
// sum.
Norms ModelObjective::norms_of(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref,
                               bool built, bool weighted) const {
  const std::size_t n = static_cast<std::size_t>(ncell_);
  if (m.size() != n || mref.size() != n) internal_stop("size(model) /= ncell .or. size(mref) /= ncell");
  double* d = norm_work();
  double* t = d + n;
  const bool use_built = built && !built_.empty();
  Norms norms{};
  for (std::size_t a = 0; a < n; ++a) d[a] = m[a] - mref[a];
  {
    const ObjectiveTerm& s = terms_[0];
    const std::vector<double>& Ws = use_built ? built_[0] : s.cells;
    double& smallness = norms[1];
    if (weighted) {
      for (std::size_t a = 0; a < n; ++a) {
        const double w = Ws[a] * row_factor(s.weights, a);
        smallness += (w * d[a]) * (w * d[a]);
      }
    } else {
      for (std::size_t a = 0; a < n; ++a) smallness += (Ws[a] * d[a]) * (Ws[a] * d[a]);
    }
  }
  // The smallness has already been summed with m - mref. When smooth_mod_dif is false, d now holds
  // m itself, so the differences ignore the reference.
  if (!smooth_mod_dif) std::copy(m.begin(), m.end(), d);
  for (std::size_t i = 1; i < terms_.size(); ++i) {
    const ObjectiveTerm& term = terms_[i];
    const SparseOp& W = term.rows;
    const double* vals = use_built ? built_[i].data() : W.vals.data();
    const int* rp = W.rowptr.data();
    const int* cols = W.cols.data();
    for (int r = 0; r < W.nrows; ++r) {
      double s = 0.0;
      if (weighted) {
        const double f = row_factor(term.weights, static_cast<std::size_t>(r));
        for (int q = rp[r]; q < rp[r + 1]; ++q) s += (vals[q] * f) * d[cols[q]];
      } else {
        for (int q = rp[r]; q < rp[r + 1]; ++q) s += vals[q] * d[cols[q]];
      }
      t[r] = s;
    }
    double s = 0.0;
    for (int r = 0; r < W.nrows; ++r) s += t[r] * t[r];
    norms[i + 1] = s;
  }
  norm_work_done();
  // The total is the smallness plus every difference term, added in objective order.
  norms[norm_total] = norms[1];
  for (int i = 2; i <= term_count; ++i) norms[norm_total] += norms[static_cast<std::size_t>(i)];
  return norms;
}

Norms ModelObjective::norms(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const {
  return norms_of(smooth_mod_dif, m, mref, false, false);
}

Norms ModelObjective::base_norms(bool smooth_mod_dif, const std::vector<double>& m,
                                 const std::vector<double>& mref) const {
  return norms_of(smooth_mod_dif, m, mref, true, false);
}

Norms ModelObjective::weighted_norms(bool smooth_mod_dif, const std::vector<double>& m,
                                     const std::vector<double>& mref) const {
  return norms_of(smooth_mod_dif, m, mref, true, true);
}

// phi_m with each difference row taken as W d + Wi m_fixed, so the cross terms between active and
// fixed cells are counted. Without fixed cells it is entry 0 of norms.
double ModelObjective::value(bool smooth_mod_dif, const std::vector<double>& m, const std::vector<double>& mref) const {
  if (fixed_gradient_.empty()) return norms(smooth_mod_dif, m, mref)[0];
  const std::size_t n = static_cast<std::size_t>(ncell_);
  if (m.size() != n || mref.size() != n) internal_stop("size(model) /= ncell .or. size(mref) /= ncell");
  double* d = norm_work();
  double* t = d + n;
  const std::vector<double>& Ws = terms_[0].cells;
  double phim = 0.0;
  for (std::size_t a = 0; a < n; ++a) {
    d[a] = m[a] - mref[a];
    phim += (Ws[a] * d[a]) * (Ws[a] * d[a]);
  }
  if (!smooth_mod_dif) std::copy(m.begin(), m.end(), d);
  for (const ObjectiveTerm& term : terms_) {
    if (!term.difference()) continue;
    sparse_mult(term.rows, d, t);
    const std::vector<double>& f = term.fixed_values;
    double s = 0.0;
    // f has one entry per row of the term, because fixed_rows has the same row count as rows.
    for (int r = 0; r < term.rows.nrows; ++r) s += (t[r] + f[r]) * (t[r] + f[r]);
    phim += s;
  }
  norm_work_done();
  return phim;
}

// The first call builds values_ (active values, then fixed values in order of -index) and each
// difference term's row cells; later calls only refresh, so L must describe the same cells each
// time. The smallness measures m - mref per cell, each difference row value(second) -
// value(first).
void ModelObjective::measure(const CellLayout& L, bool smooth_mod_dif, const std::vector<double>& m,
                             const std::vector<double>& mref) {
  const std::size_t n = m.size();
  if (n != static_cast<std::size_t>(L.act.ncell) || n != static_cast<std::size_t>(ncell_))
    internal_stop("term_values: size(m) /= ncell");
  if (row_cells_.empty()) {
    // The fixed cells (index -b) follow the active ones in the values, in the
    // order of b, with their fixed values (0 when the reference model has not
    // set them).
    const ActiveCells& act = L.act;
    std::size_t nfixed = 0;
    for (int a : act.index)
      if (a < 0) nfixed = std::max(nfixed, static_cast<std::size_t>(-a));
    assign_or_stop(values_, n + nfixed, 0.0, "sparse_weights");
    for (std::size_t b = 0; b < nfixed; ++b) values_[n + b] = b < act.m_inf.size() ? act.m_inf[b] : 0.0;
    std::vector<int> pos;
    assign_or_stop(pos, act.index.size(), -1, "sparse_weights");
    for (std::size_t c = 0; c < act.index.size(); ++c) {
      const int a = act.index[c];
      if (a > 0) pos[c] = a - 1;
      // Example: with ncell 100, a mesh cell of index -3 goes to position 102, after the 100
      // active values.
      if (a < 0) pos[c] = static_cast<int>(n) + (-a - 1);
    }
    row_cells_.resize(terms_.size());
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      ObjectiveTerm& t = terms_[i];
      if (t.difference()) {
        difference_cells(L.mesh, t.axis, pos, row_cells_[i]);
        assign_or_stop(t.measured, row_cells_[i].size() / 2, 0.0, "sparse_weights");
      } else {
        assign_or_stop(t.measured, n, 0.0, "sparse_weights");
      }
    }
  }
  for (std::size_t a = 0; a < n; ++a) {
    values_[a] = smooth_mod_dif ? m[a] - mref[a] : m[a];
    terms_[0].measured[a] = m[a] - mref[a];
  }
  for (std::size_t i = 1; i < terms_.size(); ++i) {
    const std::vector<int>& cells = row_cells_[i];
    std::vector<double>& x = terms_[i].measured;
    for (std::size_t r = 0; r < x.size(); ++r) {
      const int p1 = cells[2 * r], p2 = cells[2 * r + 1];
      // difference_cells sets both slots or neither, so p1 = -1 marks a row with a missing cell.
      // Such a row measures 0 but keeps its place, so measured lines up with the operator's row
      // index.
      x[r] = p1 < 0 ? 0.0 : values_[static_cast<std::size_t>(p2)] - values_[static_cast<std::size_t>(p1)];
    }
  }
}

// Sets p and eps0 and resets eps to eps0; the weights change only at the next irls_weights.
void ModelObjective::set_norm(int t, double p, double eps0) {
  ObjectiveTerm& term = terms_[static_cast<std::size_t>(index_of(t))];
  term.p = p;
  term.eps0 = eps0;
  term.eps = eps0;
}

// Per term, eps = fraction eps0, and for p < 2, R_i = ((x_i^2 + eps^2) / eps0^2)^(p/2 - 1) from
// the last measure. Example: p 1, eps0 0.1, fraction 1: x 0 gives 1 and x 0.3 gives 10^(-0.5) ≈
// 0.316, so large values weigh less. For p >= 2 the weights are cleared, which every reader takes
// as 1.
void ModelObjective::irls_weights(double fraction) {
  for (ObjectiveTerm& t : terms_) {
    t.eps = fraction * t.eps0;
    if (t.p >= 2.0) {
      t.weights.clear();
      continue;
    }
    const double e2 = t.eps * t.eps, s2 = t.eps0 * t.eps0;
    const std::vector<double>& x = t.measured;
    if (t.weights.size() != x.size()) assign_or_stop(t.weights, x.size(), 0.0, "sparse_weights");
    const double q = t.p / 2.0 - 1.0;
    for (std::size_t i = 0; i < x.size(); ++i) t.weights[i] = std::pow((x[i] * x[i] + e2) / s2, q);
  }
}

// 0 when every eps is 0 or less, because the search starts at 0.
double ModelObjective::largest_eps() const {
  double e = 0.0;
  for (const ObjectiveTerm& t : terms_) e = std::max(e, t.eps);
  return e;
}

// The first call snapshots each term's factors or row values, and the fixed-row values, in built_
// and built_fixed_. Each call sets them to the snapshot times sqrt(gamma(term) R), so repeated
// calls do not compound. gamma is indexed by term id. Example: gamma 4 with R 0.25 gives a factor
// of 1.
void ModelObjective::reweight(const TermArray& gamma) {
  if (built_.empty()) {
    built_.resize(terms_.size());
    built_fixed_.resize(terms_.size());
    for (std::size_t i = 0; i < terms_.size(); ++i) {
      built_[i] = terms_[i].difference() ? terms_[i].rows.vals : terms_[i].cells;
      built_fixed_[i] = terms_[i].fixed_rows.vals;
    }
  }
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    ObjectiveTerm& t = terms_[i];
    const double g = gamma[static_cast<std::size_t>(t.term)];
    const std::vector<double>& R = t.weights;
    if (!t.difference()) {
      for (std::size_t a = 0; a < t.cells.size(); ++a)
        t.cells[a] = built_[i][a] * std::sqrt(g * (R.empty() ? 1.0 : R[a]));
      continue;
    }
    // Rows, fixed rows and the pair form (the non-empty rows in order).
    std::size_t pair = 0;
    for (int r = 0; r < t.rows.nrows; ++r) {
      // One factor per row, applied alike to its active and fixed entries.
      const double f = std::sqrt(g * (R.empty() ? 1.0 : R[static_cast<std::size_t>(r)]));
      const int a = t.rows.rowptr[r], b = t.rows.rowptr[r + 1];
      for (int q = a; q < b; ++q) t.rows.vals[q] = built_[i][q] * f;
      if (has_fixed_)
        for (int q = t.fixed_rows.rowptr[r]; q < t.fixed_rows.rowptr[r + 1]; ++q)
          t.fixed_rows.vals[q] = built_fixed_[i][q] * f;
      // The pair form holds only non-empty rows, so pair counts them; v gets the second (or only)
      // entry, and u the first when kept. Both entries of a row take the same factor, so opposite
      // coefficients stay opposite and the pair form's shape still fits.
      if (a != b) {
        t.pairs.v[pair] = t.rows.vals[b - a == 2 ? a + 1 : a];
        if (t.pairs.two_coefficients()) t.pairs.u[pair] = t.rows.vals[a];
        ++pair;
      }
    }
  }
  // fixed_rows changed, so the fixed values and the fixed gradient are formed again.
  compute_fixed_gradient();
}

// Scales each difference row entry by the root mean square of the two cells' weights over that
// cell's own weight. Example: w1 1 and w2 3 give wf = sqrt(5) ≈ 2.236, so the first entry is
// multiplied by 2.236 and the second by 0.745. Rows with a missing cell, or with a weight not
// above 0, keep their values.
void ModelObjective::cell_weights_on_terms(const Mesh& mesh, const ActiveCells& act, const std::vector<double>& w) {
  // reweight rebuilds the values from built_, so scaling after the snapshot would be undone by the
  // next reweight.
  if (!built_.empty()) internal_stop("cell_weights_on_terms after reweight");
  if (w.size() != mesh.ncells()) internal_stop("cell_weights_on_terms: size(w) /= ncells");
  for (ObjectiveTerm& t : terms_) {
    if (!t.difference()) continue;
    const Step st = step_of(t.axis);
    const bool fixed = !t.fixed_rows.rowptr.empty();
    std::size_t r = 0;
    for (int j = 0; j < mesh.ny - st.dj; ++j)
      for (int i = 0; i < mesh.nx - st.di; ++i)
        for (int k = 0; k < mesh.nz - st.dk; ++k, ++r) {
          const std::size_t c1 = mesh.cell(i, j, k), c2 = mesh.cell(i + st.di, j + st.dj, k + st.dk);
          const int a1 = act.index[c1], a2 = act.index[c2];
          if (a1 == 0 || a2 == 0) continue;
          const double w1 = w[c1], w2 = w[c2];
          if (!(w1 > 0.0 && w2 > 0.0)) continue;
          const double wf = std::sqrt((w1 * w1 + w2 * w2) / 2.0);
          // The row's entries in the order difference_rows pushed them: the
          // first cell's, then the second's, each in the rows of the active
          // or of the fixed cells.
          int q = t.rows.rowptr[r];
          // fixed is false only when difference_rows emptied Wi, and then no row has an entry
          // there.
          int qi = fixed ? t.fixed_rows.rowptr[r] : 0;
          if (a1 > 0) t.rows.vals[static_cast<std::size_t>(q++)] *= wf / w1;
          else t.fixed_rows.vals[static_cast<std::size_t>(qi++)] *= wf / w1;
          if (a2 > 0) t.rows.vals[static_cast<std::size_t>(q)] *= wf / w2;
          else t.fixed_rows.vals[static_cast<std::size_t>(qi)] *= wf / w2;
        }
    // The coefficients may no longer be opposite, so the pair form is rebuilt and keeps u when it
    // must.
    t.pairs = pair_rows(t.rows, ncell_);
  }
  compute_fixed_gradient();
}

}  // namespace vx
