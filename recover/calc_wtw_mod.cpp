#include "calc_wtw_mod.h"

#include <omp.h>

#include <algorithm>

#include "alloc_guard.h"
#include "frame_mod.h"
#include "layout_mod.h"

namespace vx {

namespace {
constexpr std::size_t parallel_wtw_min_cells = 4096;
}  // namespace

namespace {

// w += W^T (W x) for one operator in pair form, row by row: t = 0 + v0 x(c0)
// (+ v1 x(c1)), then w(c0) += v0 t (and w(c1) += v1 t) with v0 = -v1 -- the
// arithmetic of sparse_wtw, so with w zero on entry the result is
// sparse_wtw's bit for bit.  The scattered updates are the bottleneck.
// Ranged: only the cells lo <= a < hi receive their terms; a cell's entries
// are then the same numbers, whichever rows around the range are run.
template <bool Ranged>
void pair_wtw_rows(const PairRows& p, std::size_t r_begin, std::size_t r_end, const double* x, double* w, int lo = 0,
                   int hi = 0) {
  auto mine = [lo, hi](int a) { return !Ranged || (a >= lo && a < hi); };
  const int* c0 = p.c0.data();
  const int* c1 = p.c1.data();
  const double* v = p.v.data();
  for (std::size_t r = r_begin; r < r_end; ++r) {
    const int a = c0[r], b = c1[r];
    double t = 0.0;
    if (b >= 0) {
      const double c = v[r];
      t += -c * x[a];
      t += c * x[b];
      if (mine(a)) w[a] += -c * t;
      if (mine(b)) w[b] += c * t;
    } else if (mine(a)) {
      t += v[r] * x[a];
      w[a] += v[r] * t;
    }
  }
}

// y(a) = ((Ws(a)^2 xs(a) + w1(a)) + w2(a)) + w3(a) for a in [a0, a1), and the
// work columns cleared there.
inline void finish_cells(std::size_t a0, std::size_t a1, const double* ws, const double* s, double* w1, double* w2,
                         double* w3, double* y) {
  for (std::size_t a = a0; a < a1; ++a) {
    double v = ws[a] * ws[a] * s[a];
    v = v + w1[a];
    v = v + w2[a];
    v = v + w3[a];
    y[a] = v;
    w1[a] = 0.0;
    w2[a] = 0.0;
    w3[a] = 0.0;
  }
}

}  // namespace

namespace {

// The cells lo <= a < hi on the calling thread, block by block of the pair
// form, in the work columns w1..w3 (zero there on entry and on return).
void wtw_cells(const Operators& ops, const double* x, const double* s, double* y, std::size_t lo, std::size_t hi) {
  if (lo >= hi) return;
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  double* W[3] = {ops.wtw_work.data(), ops.wtw_work.data() + n, ops.wtw_work.data() + 2 * n};
  const PairRows* P[3] = {&ops.Px, &ops.Py, &ops.Pz};
  const std::size_t b0 = lo / pair_block, b1 = (hi - 1) / pair_block;
  std::size_t r[3];
  for (int d = 0; d < 3; ++d) r[d] = P[d]->block_begin.empty() ? 0 : P[d]->block_begin[b0];
  for (std::size_t b = b0; b <= b1; ++b) {
    for (int d = 0; d < 3; ++d) {
      const std::size_t end = P[d]->block_end.empty() ? 0 : P[d]->block_end[b];
      if (r[d] < end) {
        pair_wtw_rows<true>(*P[d], r[d], end, x, W[d], static_cast<int>(lo), static_cast<int>(hi));
        r[d] = end;
      }
    }
    const std::size_t a0 = std::max(lo, b * pair_block);
    finish_cells(a0, std::min(hi, (b + 1) * pair_block), ops.Ws.data(), s, W[0], W[1], W[2], y);
  }
}

// The operators come with their work columns (calc_W_components,
// reweighted_operators): a product never allocates.
void check_work(const Operators& ops) {
  if (ops.wtw_work.size() != 3 * static_cast<std::size_t>(ops.ncell)) internal_stop("calc_WTW_vec: no work columns");
}

}  // namespace

void calc_WTW_vec(const Operators& ops, const std::vector<double>& x, std::vector<double>& y,
                  const std::vector<double>* xs) {
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  if (y.size() != n) y.resize(n);
  check_work(ops);
  double* w1 = ops.wtw_work.data();
  double* w2 = w1 + n;
  double* w3 = w2 + n;
  const double* s = xs ? xs->data() : x.data();
  const double* xp = x.data();
  double* yp = y.data();
  const double* ws = ops.Ws.data();
  // A cell receives at most two contributions per operator, so each work
  // column entry is the same number whatever order its rows run in; the
  // three columns are then added in the fixed order x, y, z.  The result
  // does not depend on the thread count.
  const int threads = omp_in_parallel() ? 1 : omp_get_max_threads();
  if (threads > 1 && n >= parallel_wtw_min_cells) {
    calc_WTW_cells(ops, xp, yp, 0, n, s);
    return;
  }
  // One thread: block by block of cells, so that x, y and the work columns
  // of a block are still in cache when its sum is formed.
  std::size_t r[3] = {0, 0, 0};
  const PairRows* P[3] = {&ops.Px, &ops.Py, &ops.Pz};
  double* W[3] = {w1, w2, w3};
  const std::size_t nblocks = ops.Px.block_end.size();
  for (std::size_t b = 0; b < nblocks; ++b) {
    for (int d = 0; d < 3; ++d) {
      const std::size_t end = P[d]->block_end[b];
      pair_wtw_rows<false>(*P[d], r[d], end, xp, W[d]);
      r[d] = end;
    }
    const std::size_t a0 = b * pair_block;
    finish_cells(a0, std::min(n, a0 + pair_block), ws, s, w1, w2, w3, yp);
  }
}

void calc_WTW_cells(const Operators& ops, const double* x, double* y, std::size_t lo, std::size_t hi,
                    const double* xs) {
  check_work(ops);
  const double* s = xs ? xs : x;
  const std::size_t len = hi > lo ? hi - lo : 0;
  const int T = (omp_in_parallel() || len < parallel_wtw_min_cells) ? 1 : omp_get_max_threads();
  // The cells shared out in contiguous parts: each thread adds only into its
  // own cells, so no two threads write the same entry.
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    wtw_cells(ops, x, s, y, lo + len * t / nt, lo + len * (t + 1) / nt);
  }
}

void calc_WTW_diag(const Operators& ops, std::vector<double>& diag, double& trace) {
  if (diag.size() != static_cast<std::size_t>(ops.ncell)) internal_stop("size(diag) /= ncell");
  for (std::size_t a = 0; a < diag.size(); ++a) diag[a] = ops.Ws[a] * ops.Ws[a];
  for (const SparseOp* W : {&ops.Wx, &ops.Wy, &ops.Wz})
    for (std::size_t q = 0; q < W->cols.size(); ++q) diag[W->cols[q]] += W->vals[q] * W->vals[q];
  trace = 0.0;
  for (double d : diag) trace += d;
}

void calc_inactive_cell_components(Operators& ops, const ActiveCells& act) {
  ops.inactive_wtw.clear();
  ops.tx.clear();
  ops.ty.clear();
  ops.tz.clear();
  if (act.ninf == 0) return;
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  std::vector<double> work;
  assign_or_stop(ops.inactive_wtw, n, 0.0, "calc_inactive_cell_components");
  assign_or_stop(work, n, 0.0, "calc_inactive_cell_components");
  const std::pair<const SparseOp*, const SparseOp*> terms[] = {
      {&ops.Wx, &ops.Wxi}, {&ops.Wy, &ops.Wyi}, {&ops.Wz, &ops.Wzi}};
  std::vector<double>* rows[] = {&ops.tx, &ops.ty, &ops.tz};
  bool first = true;
  int q = 0;
  for (const auto& [W, Wi] : terms) {
    std::vector<double>& t = *rows[q++];
    assign_or_stop(t, static_cast<std::size_t>(Wi->nrows), 0.0, "calc_inactive_cell_components");
    sparse_mult(*Wi, act.m_inf.data(), t.data());
    sparse_mult_t(*W, t.data(), work.data(), n);
    for (std::size_t a = 0; a < n; ++a) ops.inactive_wtw[a] = first ? work[a] : ops.inactive_wtw[a] + work[a];
    first = false;
  }
}

std::size_t norm_work_size(const Operators& ops) {
  const int rows = std::max({ops.Wx.nrows, ops.Wy.nrows, ops.Wz.nrows, 0});
  return static_cast<std::size_t>(ops.ncell) + static_cast<std::size_t>(rows);
}

namespace {

// The differences (ncell) and the rows of one operator in norm_work, made
// with the operators as wtw_work.
void norm_scratch(const Operators& ops, double*& d, double*& t) {
  if (ops.norm_work.size() != norm_work_size(ops)) internal_stop("calc_model_norm: no work columns");
  d = ops.norm_work.data();
  t = d + ops.ncell;
}

}  // namespace

std::array<double, 5> calc_model_norm(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                                      const std::vector<double>& mref) {
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  if (model.size() != n || mref.size() != n) internal_stop("size(model) /= ncell .or. size(mref) /= ncell");
  double *d = nullptr, *t = nullptr;
  norm_scratch(ops, d, t);
  std::array<double, 5> norms{};
  for (std::size_t a = 0; a < n; ++a) d[a] = model[a] - mref[a];
  double& smallness = norms[norm_slot(term_s)];
  for (std::size_t a = 0; a < n; ++a) smallness += (ops.Ws[a] * d[a]) * (ops.Ws[a] * d[a]);
  if (!smooth_mod_dif) std::copy(model.begin(), model.end(), d);
  const SparseOp* ops3[] = {&ops.Wx, &ops.Wy, &ops.Wz};
  const int slot[] = {norm_slot(term_n), norm_slot(term_e), norm_slot(term_z)};
  for (int q = 0; q < 3; ++q) {
    sparse_mult(*ops3[q], d, t);
    double s = 0.0;
    for (int r = 0; r < ops3[q]->nrows; ++r) s += t[r] * t[r];
    norms[slot[q]] = s;
  }
  norms[norm_total] = norms[1] + norms[2] + norms[3] + norms[4];
  return norms;
}

double calc_model_objective(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                            const std::vector<double>& mref) {
  if (ops.inactive_wtw.empty()) return calc_model_norm(ops, smooth_mod_dif, model, mref)[0];
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  if (model.size() != n || mref.size() != n) internal_stop("size(model) /= ncell .or. size(mref) /= ncell");
  double *d = nullptr, *t = nullptr;
  norm_scratch(ops, d, t);
  double phim = 0.0;
  for (std::size_t a = 0; a < n; ++a) {
    d[a] = model[a] - mref[a];
    phim += (ops.Ws[a] * d[a]) * (ops.Ws[a] * d[a]);
  }
  if (!smooth_mod_dif) std::copy(model.begin(), model.end(), d);
  const SparseOp* W[] = {&ops.Wx, &ops.Wy, &ops.Wz};
  const std::vector<double>* fixed[] = {&ops.tx, &ops.ty, &ops.tz};
  for (int q = 0; q < 3; ++q) {
    sparse_mult(*W[q], d, t);
    const std::vector<double>& f = *fixed[q];
    double s = 0.0;
    for (int r = 0; r < W[q]->nrows; ++r) s += (t[r] + f[r]) * (t[r] + f[r]);
    phim += s;
  }
  return phim;
}

}  // namespace vx
