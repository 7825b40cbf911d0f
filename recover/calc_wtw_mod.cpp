#include "calc_wtw_mod.h"

#include "alloc_guard.h"
#include "frame_mod.h"
#include "layout_mod.h"

namespace vx {

namespace {
constexpr std::size_t parallel_wtw_min_cells = 4096;
}  // namespace

void calc_WTW_vec(const Operators& ops, const std::vector<double>& x, std::vector<double>& y,
                  const std::vector<double>* xs) {
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  if (y.size() != n) y.resize(n);
  if (ops.wtw_work.size() < 3 * n) assign_or_stop(ops.wtw_work, 3 * n, 0.0, "calc_WTW_vec");
  double* w1 = ops.wtw_work.data();
  double* w2 = w1 + n;
  double* w3 = w2 + n;
  const double* s = xs ? xs->data() : x.data();
  const double* xp = x.data();
  double* yp = y.data();
  // Below a few thousand cells a parallel region costs more than the terms.
#pragma omp parallel for schedule(static) if (n >= parallel_wtw_min_cells)
  for (int t = 0; t < 4; ++t) {
    switch (t) {
      case 0: sparse_wtw(ops.Wx, xp, w1, n); break;
      case 1: sparse_wtw(ops.Wy, xp, w2, n); break;
      case 2: sparse_wtw(ops.Wz, xp, w3, n); break;
      default:
        for (std::size_t a = 0; a < n; ++a) yp[a] = ops.Ws[a] * ops.Ws[a] * s[a];
    }
  }
  for (std::size_t a = 0; a < n; ++a) yp[a] = yp[a] + w1[a] + w2[a] + w3[a];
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
  if (act.ninf == 0) return;
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  std::vector<double> work, t;
  assign_or_stop(ops.inactive_wtw, n, 0.0, "calc_inactive_cell_components");
  assign_or_stop(work, n, 0.0, "calc_inactive_cell_components");
  const std::pair<const SparseOp*, const SparseOp*> terms[] = {
      {&ops.Wx, &ops.Wxi}, {&ops.Wy, &ops.Wyi}, {&ops.Wz, &ops.Wzi}};
  bool first = true;
  for (const auto& [W, Wi] : terms) {
    assign_or_stop(t, static_cast<std::size_t>(Wi->nrows), 0.0, "calc_inactive_cell_components");
    sparse_mult(*Wi, act.m_inf.data(), t.data());
    sparse_mult_t(*W, t.data(), work.data(), n);
    for (std::size_t a = 0; a < n; ++a) ops.inactive_wtw[a] = first ? work[a] : ops.inactive_wtw[a] + work[a];
    first = false;
  }
}

std::array<double, 5> calc_model_norm(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                                      const std::vector<double>& mref) {
  const std::size_t n = static_cast<std::size_t>(ops.ncell);
  if (model.size() != n || mref.size() != n) internal_stop("size(model) /= ncell .or. size(mref) /= ncell");
  std::vector<double> d, t;
  assign_or_stop(d, n, 0.0, "calc_model_norm");
  std::array<double, 5> norms{};
  for (std::size_t a = 0; a < n; ++a) d[a] = model[a] - mref[a];
  for (std::size_t a = 0; a < n; ++a) norms[1] += (ops.Ws[a] * d[a]) * (ops.Ws[a] * d[a]);
  if (!smooth_mod_dif) d = model;
  const SparseOp* ops3[] = {&ops.Wx, &ops.Wy, &ops.Wz};
  for (int q = 0; q < 3; ++q) {
    assign_or_stop(t, static_cast<std::size_t>(ops3[q]->nrows), 0.0, "calc_model_norm");
    sparse_mult(*ops3[q], d.data(), t.data());
    double s = 0.0;
    for (double v : t) s += v * v;
    norms[2 + q] = s;
  }
  norms[0] = norms[1] + norms[2] + norms[3] + norms[4];
  return norms;
}

}  // namespace vx
