#include "sparse_mod.h"

#include "format_mod.h"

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

void sparse_term_factors(const Alphas& smooth, const SparseScales& s, TermArray& f) {
  const Alphas b = sparse_alphas(smooth, s);
  const double from[user_term_count] = {smooth.S, smooth.E, smooth.N, smooth.Z};
  const double to[user_term_count] = {b.S, b.E, b.N, b.Z};
  for (int t = 0; t < term_count; ++t)
    f[t] = t < user_term_count && s.derived && from[t] > 0.0 ? to[t] / from[t] : 1.0;
}

double sparse_total_factor(const TermArray& base, const TermArray& f) {
  double a = 0.0, b = 0.0;
  for (int t = 0; t < term_count; ++t) {
    a += base[t];
    b += f[t] * base[t];
  }
  return b > 0.0 && a > 0.0 ? a / b : 1.0;
}

std::string sparse_scales_text(const SparseScales& s) {
  if (!s.derived) return "sparse length scales: those of line 10";
  return "sparse length scales: " + fmt_short(s.Le) + " " + fmt_short(s.Ln) + " " + fmt_short(s.Lz) + " m (" +
         fmt_short(sparse_scale_cells) + " core cell widths; line 10 null)";
}

}  // namespace vx
