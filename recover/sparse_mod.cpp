/*
 * Derives length scales for the sparse model from the smallest cell widths and turns them into
 * smoothness weights and per-term factors. It rebuilds a density on the full mesh from a weighted
 * model. It scans that density for bodies whose shape marks the cell weighting rather than the
 * data: columns growing downwards from the ground, peaks in the bottom layer, or peaks in padding
 * cells. weighting_marks treats each sign on its own, grows face-connected bodies of cells at or
 * above half that sign's peak, and keeps at most one mark of each kind per sign.
 * weighting_mark_text turns a mark into a message.
 */
#include "sparse_mod.h"

#include <algorithm>
#include <cmath>

#include "format_mod.h"

namespace vx {

namespace {

// Skips zero and negative widths; returns 0 when no width is positive, for instance on an empty
// vector.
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
  // A zero in any direction leaves derived false, and sparse_alphas then returns the given alphas
  // unchanged.
  s.derived = s.Le > 0.0 && s.Ln > 0.0 && s.Lz > 0.0;
  return s;
}

Alphas sparse_alphas(const Alphas& a, const SparseScales& s) {
  if (!s.derived) return a;
  Alphas b;
  b.S = 1.0;
  // The weights are squared lengths with S fixed at 1: for example, Le = 100 m gives E = 10000.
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
  // This is the ratio of the plain sum to the factor-weighted sum. For base {1, 1} and factors {1,
  // 3}: a = 2, b = 4, result 0.5. Non-positive sums give 1.
  return b > 0.0 && a > 0.0 ? a / b : 1.0;
}

std::string sparse_scales_text(const SparseScales& s) {
  if (!s.derived) return "sparse length scales: those of line 10";
  return "sparse length scales: " + fmt_short(s.Le) + " " + fmt_short(s.Ln) + " " + fmt_short(s.Lz) + " m (" +
         fmt_short(s.cells) + (s.cells == 1.0 ? " core cell width" : " core cell widths") + "; line 10 null)";
}

namespace {

int air_of(const Mesh& mesh, const ColumnCounts& above, int i, int j) {
  // The count of air cells above the column is clamped to [0, nz]; an empty `above` means the
  // column has no air cells.
  return above.empty() ? 0 : std::min(std::max(above[column_index(mesh, i, j)], 0), mesh.nz);
}

double core_width(const std::vector<double>& w) { return smallest(w); }

// The surface-column test of one column of a body: v holds sign * density
// from the first cell below the ground (v[0]) down to the body's largest
// value in the column (v.back()), peak the body's largest value.  Returns the
// layers of the growth (0 when the column is not such a column).
int surface_growth(const std::vector<double>& v, double peak) {
  // The column starts in one of the two cells below the ground.
  std::size_t s = 0;
  while (s < 2 && s < v.size() && !(v[s] >= mark_top_share * peak)) ++s;
  // The first loop stops at the first of the two top cells that reaches mark_top_share of the
  // peak; the negated test lets NaN count as not reaching it. The column must still hold
  // mark_growth_layers cells from there.
  if (s >= 2 || v.size() < s + static_cast<std::size_t>(mark_growth_layers)) return 0;
  // Its first two cells lie above the body (below half its peak).
  if (!(v[s] < 0.5 * peak && v[s + 1] < 0.5 * peak)) return 0;
  // The values must not fall down the column by more than mark_step_slack times the peak at any
  // step.
  for (std::size_t k = s + 1; k < v.size(); ++k)
    if (v[k] < v[k - 1] - mark_step_slack * peak) return 0;
  // The value at the body's level must reach mark_growth_ratio times the value at the start.
  if (v.back() < mark_growth_ratio * v[s]) return 0;
  return static_cast<int>(v.size() - s);
}

}  // namespace

std::vector<double> density_of_weighted(const CellLayout& L, const std::vector<double>& m,
                                        const std::vector<double>& cell_weight) {
  const Mesh& mesh = L.mesh;
  std::vector<double> full(mesh.ncells(), 0.0);
  // Cells above the ground are zeroed and not counted in r. r walks the weights over the cells
  // below the ground in the order j, i, k. A missing or non-positive weight gives 0.
  expand_active_model(L, m, full);
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i) {
      const int air = air_of(mesh, L.above, i, j);
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        if (k < air) {
          full[c] = 0.0;
          continue;
        }
        if (!cell_weight.empty()) full[c] = r < cell_weight.size() && cell_weight[r] > 0.0 ? full[c] / cell_weight[r] : 0.0;
        ++r;
      }
    }
  return full;
}

std::vector<WeightingMark> weighting_marks(const Mesh& mesh, const ColumnCounts& above,
                                           const std::vector<double>& density) {
  std::vector<WeightingMark> marks;
  const std::size_t n = mesh.ncells();
  // A density of the wrong length, or an empty mesh, gives no marks.
  if (density.size() != n || n == 0) return marks;
  auto below = [&](int i, int j, int k) { return k >= air_of(mesh, above, i, j); };
  double largest = 0.0;
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = air_of(mesh, above, i, j); k < mesh.nz; ++k) {
        const double v = density[mesh.cell(i, j, k)];
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
      }
  // A density that is zero or non-finite everywhere below the ground gives no marks.
  if (!(largest > 0.0)) return marks;
  const double cx = core_width(mesh.dx), cy = core_width(mesh.dy);
  auto padding = [&](int i, int j) {
    // A column counts as padding when its x or y width exceeds mark_padding_ratio times the
    // smallest positive width in that direction.
    return (cx > 0.0 && mesh.dx[i] > mark_padding_ratio * cx) || (cy > 0.0 && mesh.dy[j] > mark_padding_ratio * cy);
  };
  std::vector<int> label(n, 0);
  std::vector<std::size_t> stack, cells;
  std::vector<int> col_top(mesh.ncolumns());  // per column of a body: the k of its largest value
  std::vector<double> profile;
  for (const double sign : {1.0, -1.0}) {
    double peak = 0.0;
    for (int j = 0; j < mesh.ny; ++j)
      for (int i = 0; i < mesh.nx; ++i)
        for (int k = air_of(mesh, above, i, j); k < mesh.nz; ++k) {
          const double v = sign * density[mesh.cell(i, j, k)];
          if (std::isfinite(v)) peak = std::max(peak, v);
        }
    // A sign whose peak is below mark_sign_share of the largest magnitude of either sign is
    // skipped.
    if (!(peak >= mark_sign_share * largest)) continue;
    const double half = 0.5 * peak;
    auto in_region = [&](int i, int j, int k) {
      const double v = sign * density[mesh.cell(i, j, k)];
      return below(i, j, k) && std::isfinite(v) && v >= half;
    };
    std::fill(label.begin(), label.end(), 0);
    WeightingMark found[3];
    bool have[3] = {false, false, false};
    int next = 0;
    for (int j0 = 0; j0 < mesh.ny; ++j0)
      for (int i0 = 0; i0 < mesh.nx; ++i0)
        for (int k0 = 0; k0 < mesh.nz; ++k0) {
          const std::size_t c0 = mesh.cell(i0, j0, k0);
          // Each unlabelled cell in the region starts a new body with the next label.
          if (label[c0] != 0 || !in_region(i0, j0, k0)) continue;
          // One body: its cells by a walk over shared faces.
          ++next;
          cells.clear();
          stack.assign(1, c0);
          label[c0] = next;
          // This is a depth-first walk on an explicit stack. A cell is labelled when it is pushed,
          // so no cell is pushed twice.
          while (!stack.empty()) {
            const std::size_t c = stack.back();
            stack.pop_back();
            cells.push_back(c);
            // The index is decoded as c = k + nz (i + nx j), with k changing fastest.
            const int k = static_cast<int>(c % static_cast<std::size_t>(mesh.nz));
            const std::size_t ij = c / static_cast<std::size_t>(mesh.nz);
            const int i = static_cast<int>(ij % static_cast<std::size_t>(mesh.nx));
            const int j = static_cast<int>(ij / static_cast<std::size_t>(mesh.nx));
            const int nb[6][3] = {{i - 1, j, k}, {i + 1, j, k}, {i, j - 1, k}, {i, j + 1, k}, {i, j, k - 1}, {i, j, k + 1}};
            for (const auto& q : nb) {
              if (q[0] < 0 || q[0] >= mesh.nx || q[1] < 0 || q[1] >= mesh.ny || q[2] < 0 || q[2] >= mesh.nz) continue;
              const std::size_t cq = mesh.cell(q[0], q[1], q[2]);
              if (label[cq] != 0 || !in_region(q[0], q[1], q[2])) continue;
              label[cq] = next;
              stack.push_back(cq);
            }
          }
          // Its largest value, and the largest value of each of its columns.
          double body_peak = 0.0;
          std::size_t at = cells[0];
          std::vector<std::size_t> columns;
          for (const std::size_t c : cells) {
            const double v = sign * density[c];
            if (v > body_peak) {
              body_peak = v;
              at = c;
            }
            const std::size_t col = c / static_cast<std::size_t>(mesh.nz);
            const int k = static_cast<int>(c % static_cast<std::size_t>(mesh.nz));
            // col_top holds, for each column the body touches, the layer of the body's largest
            // value in that column.
            if (std::find(columns.begin(), columns.end(), col) == columns.end()) {
              columns.push_back(col);
              col_top[col] = k;
            } else if (v > sign * density[col * static_cast<std::size_t>(mesh.nz) + static_cast<std::size_t>(col_top[col])]) {
              col_top[col] = k;
            }
          }
          const int kp = static_cast<int>(at % static_cast<std::size_t>(mesh.nz));
          const std::size_t colp = at / static_cast<std::size_t>(mesh.nz);
          const int ip = static_cast<int>(colp % static_cast<std::size_t>(mesh.nx));
          const int jp = static_cast<int>(colp / static_cast<std::size_t>(mesh.nx));
          // Surface columns.
          int marked = 0, growth_at_peak = 0;
          for (const std::size_t col : columns) {
            const int i = static_cast<int>(col % static_cast<std::size_t>(mesh.nx));
            const int j = static_cast<int>(col / static_cast<std::size_t>(mesh.nx));
            profile.clear();
            // The profile runs from the first cell below the ground down to that layer, so it may
            // include cells outside the body.
            for (int k = air_of(mesh, above, i, j); k <= col_top[col]; ++k)
              profile.push_back(sign * density[mesh.cell(i, j, k)]);
            const int g = surface_growth(profile, body_peak);
            if (g > 0) ++marked;
            if (col == colp) growth_at_peak = g;
          }
          auto keep = [&](int q, WeightingMark::Kind kind, int depth) {
            // Each kind keeps the body with the largest peak; a later body with an equal peak does
            // not replace it.
            if (have[q] && std::fabs(found[q].peak) >= body_peak) return;
            have[q] = true;
            found[q] = WeightingMark{kind, sign * body_peak, depth};
          };
          // A body is a surface column when at least half of its columns pass; its depth is the
          // growth in the column of its peak.
          if (2 * marked >= static_cast<int>(columns.size()))
            keep(0, WeightingMark::Kind::surface_column, growth_at_peak);
          // A peak in the bottom layer takes precedence, so the same body is never also marked as
          // padding.
          if (kp == mesh.nz - 1) keep(1, WeightingMark::Kind::bottom_layer, 0);
          else if (padding(ip, jp)) keep(2, WeightingMark::Kind::padding, 0);
        }
    // Marks are appended by sign, positive first, then by kind in the order surface column, bottom
    // layer, padding.
    for (int q = 0; q < 3; ++q)
      if (have[q]) marks.push_back(found[q]);
  }
  return marks;
}

std::string weighting_mark_text(const WeightingMark& w) {
  std::string where;
  switch (w.kind) {
    case WeightingMark::Kind::surface_column:
      where = ") reaches the top of the mesh as a column whose density grows downwards: ";
      break;
    case WeightingMark::Kind::bottom_layer:
      where = ") has its largest values in the bottom layer of the mesh: ";
      break;
    case WeightingMark::Kind::padding:
      where = ") has its largest values in the padding cells of the mesh: ";
      break;
  }
  // Only positive peaks get a "+"; negative ones carry their minus sign from fmt_f.
  return "a body of the sparse model (largest density " + std::string(w.peak > 0.0 ? "+" : "") +
         trim(fmt_f(w.peak, 12, 3)) + " g/cm3" + where +
         "the mark of the cell weighting, not of the geology; the data do not place this body in depth. "
         "Compare the sparse models of two weightings (depth beta=2 and beta=3, or sensitivity).";
}

}  // namespace vx
