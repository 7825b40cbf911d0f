#include "sparse_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace vx {

namespace {

double smallest(const std::vector<double>& w) {
  double v = 0.0;
  for (double x : w)
    if (x > 0.0 && (v == 0.0 || x < v)) v = x;
  return v;
}

}  // namespace

SparseScales sparse_length_scales(const Mesh& mesh) {
  SparseScales s;
  s.Le = sparse_scale_cells * smallest(mesh.dx);
  s.Ln = sparse_scale_cells * smallest(mesh.dy);
  s.Lz = sparse_scale_cells * smallest(mesh.dz);
  s.derived = s.Le > 0.0 && s.Ln > 0.0 && s.Lz > 0.0;
  return s;
}

Alphas sparse_alphas(const Alphas& a, const SparseScales& s) {
  if (!s.derived) return a;
  Alphas b;
  b.S = 1.0;
  b.E = s.Le * s.Le;
  b.N = s.Ln * s.Ln;
  b.Z = s.Lz * s.Lz;
  return b;
}

void sparse_term_factors(const Alphas& smooth, const SparseScales& s, double f[4]) {
  const Alphas b = sparse_alphas(smooth, s);
  const double from[4] = {smooth.S, smooth.E, smooth.N, smooth.Z};
  const double to[4] = {b.S, b.E, b.N, b.Z};
  for (int t = 0; t < 4; ++t) f[t] = s.derived && from[t] > 0.0 ? to[t] / from[t] : 1.0;
}

double sparse_total_factor(const double base[4], const double f[4]) {
  double a = 0.0, b = 0.0;
  for (int t = 0; t < 4; ++t) {
    a += base[t];
    b += f[t] * base[t];
  }
  return b > 0.0 && a > 0.0 ? a / b : 1.0;
}

std::string sparse_scales_text(const SparseScales& s) {
  if (!s.derived) return "sparse length scales: those of line 10";
  char buf[160];
  std::snprintf(buf, sizeof buf, "sparse length scales: %.6g %.6g %.6g m (%.6g core cell widths; line 10 null)", s.Le,
                s.Ln, s.Lz, sparse_scale_cells);
  return buf;
}

void sensitivity_balance(const std::vector<double>& gdiag, std::size_t n, double a, std::vector<double>& s) {
  s.assign(n, 1.0);
  const std::size_t m = std::min(n, gdiag.size());
  double gmax = 0.0;
  for (std::size_t k = 0; k < m; ++k)
    if (std::isfinite(gdiag[k])) gmax = std::max(gmax, gdiag[k]);
  if (!(gmax > 0.0)) return;
  double low = 1.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double g = gdiag[k] > 0.0 && std::isfinite(gdiag[k]) ? gdiag[k] / gmax : 0.0;
    s[k] = g > 0.0 ? std::pow(g, a) : 0.0;
    if (s[k] > 0.0) low = std::min(low, s[k]);
  }
  for (double& v : s)
    if (!(v > 0.0)) v = low;
}

void pair_balance(const Mesh& mesh, const ActiveCells& act, int di, int dj, int dk, const std::vector<double>& s,
                  std::vector<double>& out) {
  const std::size_t nrows = static_cast<std::size_t>(std::max(mesh.nz - dk, 0)) * std::max(mesh.nx - di, 0) *
                            std::max(mesh.ny - dj, 0);
  out.assign(nrows, 1.0);
  auto factor = [&](std::size_t c) {
    const int a = c < act.index.size() ? act.index[c] : 0;
    return a > 0 && static_cast<std::size_t>(a) <= s.size() ? s[static_cast<std::size_t>(a - 1)] : 0.0;
  };
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny - dj; ++j)
    for (int i = 0; i < mesh.nx - di; ++i)
      for (int k = 0; k < mesh.nz - dk; ++k, ++r) {
        const double f1 = factor(mesh.cell(i, j, k)), f2 = factor(mesh.cell(i + di, j + dj, k + dk));
        out[r] = f1 > 0.0 && f2 > 0.0 ? std::sqrt(f1 * f2) : (f1 > 0.0 ? f1 : (f2 > 0.0 ? f2 : 1.0));
      }
}

std::string sensitivity_balance_text(const std::vector<double>& s) {
  if (s.empty()) return "sparse cell balance: none";
  const auto mm = std::minmax_element(s.begin(), s.end());
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "sparse cell balance: rows by (column norm / largest)^%.6g, factors %.3e to %.3e",
                2.0 * sparse_balance_exponent, *mm.first, *mm.second);
  return buf;
}

}  // namespace vx
