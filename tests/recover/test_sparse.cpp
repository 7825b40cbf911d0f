// The sparse stage's own length scales: sparse_scale_cells core cell widths
// taken from a mesh, and the per-term factors that turn the operators of the smooth
// alphas into those of the sparse ones (checked against operators built
// directly with the sparse alphas, on meshes whose axes differ so that a
// mix-up of easting and northing shows).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calc_wtw_mod.h"
#include "mesh_mod.h"
#include "sparse_mod.h"
#include "wops_mod.h"

using namespace vx;

namespace {

ActiveCells all_active(const Mesh& m) {
  ActiveCells a;
  a.index.resize(m.ncells());
  for (std::size_t c = 0; c < m.ncells(); ++c) a.index[c] = static_cast<int>(c) + 1;
  a.ncell = static_cast<int>(m.ncells());
  return a;
}

struct MeshCase {
  const char* what;
  std::vector<double> dx, dy, dz;
  double Le, Ln, Lz;  // the core widths expected
};

const std::vector<MeshCase>& mesh_cases() {
  static const std::vector<MeshCase> cases = {
      {"uniform cells", {25, 25, 25}, {25, 25, 25, 25}, {25, 25}, 25, 25, 25},
      {"padding growing outwards", {75, 50, 20, 20, 20, 50, 75}, {45, 30, 20, 20, 30}, {10, 10, 15, 22.5}, 20, 20,
       10},
      {"axes of their own", {10, 20, 15}, {5, 10, 10, 30}, {4, 8}, 10, 5, 4},
      {"one cell along an axis", {40}, {12, 12}, {7, 9, 11}, 40, 12, 7},
  };
  return cases;
}

Mesh mesh_of(const MeshCase& c) {
  return make_mesh(static_cast<int>(c.dx.size()), static_cast<int>(c.dy.size()), static_cast<int>(c.dz.size()),
                   0.0, 0.0, 0.0, c.dx, c.dy, c.dz);
}

}  // namespace

TEST(SparseScales, CoreCellWidthsAndTheTermsTheyGive) {
  const Alphas smooth{0.0001, 1.0, 1.0, 1.0};  // what line 10 "null" means
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const MeshCase& c : mesh_cases()) {
    SCOPED_TRACE(c.what);
    const Mesh mesh = mesh_of(c);
    const SparseScales s = sparse_length_scales(mesh);
    ASSERT_TRUE(s.derived);
    EXPECT_DOUBLE_EQ(s.Le, sparse_scale_cells * c.Le);
    EXPECT_DOUBLE_EQ(s.Ln, sparse_scale_cells * c.Ln);
    EXPECT_DOUBLE_EQ(s.Lz, sparse_scale_cells * c.Lz);
    const Alphas b = sparse_alphas(smooth, s);
    // Length scale sqrt(alpha_axis / alpha_S) along each axis.
    EXPECT_DOUBLE_EQ(std::sqrt(b.E / b.S), s.Le);
    EXPECT_DOUBLE_EQ(std::sqrt(b.N / b.S), s.Ln);
    EXPECT_DOUBLE_EQ(std::sqrt(b.Z / b.S), s.Lz);

    // The smooth operators scaled term by term equal those built with the
    // sparse alphas, term by term, for an arbitrary model.
    const ActiveCells act = all_active(mesh);
    const Operators base = calc_W_components("null", mesh, act, smooth);
    const Operators direct = calc_W_components("null", mesh, act, b);
    double f[4];
    sparse_term_factors(smooth, s, f);
    const Operators scaled = reweighted_operators(base, act, SparseWeights{}, f);
    std::vector<double> m(mesh.ncells()), mref(mesh.ncells(), 0.0);
    for (double& v : m) v = u(rng);
    const auto nd = calc_model_norm(direct, false, m, mref);
    const auto ns = calc_model_norm(scaled, false, m, mref);
    for (int t = 0; t < 5; ++t) EXPECT_NEAR(ns[t], nd[t], 1e-12 * std::fabs(nd[0]) + 1e-300) << "term " << t;

    // The common factor keeps the total of the smooth terms.
    const auto nb = calc_model_norm(base, false, m, mref);
    const double bt[4] = {nb[1], nb[3], nb[2], nb[4]};  // S, E, N, Z
    const double k = sparse_total_factor(bt, f);
    double total = 0.0;
    for (int t = 0; t < 4; ++t) total += k * f[t] * bt[t];
    EXPECT_NEAR(total, nb[0], 1e-12 * nb[0]);
  }
}

TEST(SparseScales, ExplicitAlphasAndDegenerateCasesKeepTheSmoothTerms) {
  struct Case {
    const char* what;
    Alphas a;
    bool derived;
    double base[4];
    double factor[4];
    double total;
  };
  const Case cases[] = {
      // Scales not derived (explicit line 10): every factor 1, total factor 1.
      {"explicit alphas", {0.002, 1.0, 2.0, 3.0}, false, {1, 2, 3, 4}, {1, 1, 1, 1}, 1.0},
      // Derived, 10 m cells: alphas 1, 100, 100, 100 against 0.0001, 1, 1, 1.
      {"derived, 10 m cells", {0.0001, 1.0, 1.0, 1.0}, true, {1, 1, 1, 1}, {1e4, 100, 100, 100}, 4.0 / 10300.0},
      // A term switched off on line 10 stays off (factor 1 on a zero term).
      {"a zero alpha", {0.0001, 0.0, 1.0, 1.0}, true, {2, 0, 1, 1}, {1e4, 1, 100, 100}, 4.0 / 20200.0},
      // A model with nothing to measure: the factor is 1, not a division by 0.
      {"empty model", {0.0001, 1.0, 1.0, 1.0}, true, {0, 0, 0, 0}, {1e4, 100, 100, 100}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SparseScales s;
    s.derived = c.derived;
    s.Le = s.Ln = s.Lz = 10.0;
    double f[4];
    sparse_term_factors(c.a, s, f);
    for (int t = 0; t < 4; ++t) EXPECT_NEAR(f[t], c.factor[t], 1e-9 * c.factor[t]) << t;
    EXPECT_NEAR(sparse_total_factor(c.base, f), c.total, 1e-12);
  }
  // A mesh with a zero width (an unusable mesh) derives nothing.
  Mesh bad;
  bad.nx = 1;
  bad.ny = 1;
  bad.nz = 1;
  bad.dx = {10.0};
  bad.dy = {0.0};
  bad.dz = {5.0};
  EXPECT_FALSE(sparse_length_scales(bad).derived);
  EXPECT_EQ(sparse_scales_text(sparse_length_scales(bad)), "sparse length scales: those of line 10");
  SparseScales s;
  s.derived = true;
  s.Le = 25.0;
  s.Ln = 20.0;
  s.Lz = 12.5;
  EXPECT_EQ(sparse_scales_text(s), "sparse length scales: 25 20 12.5 m (2 core cell widths; line 10 null)");
}

// The balance of the stage's rows by the column norms of G: a cell's factor
// is (g / g_max)^a, a cell the data do not see takes the smallest factor of
// the others, a diagonal without any sensitivity (or one that is equal
// everywhere) changes nothing, and only the first n (active) values count.
TEST(SparseBalance, FactorsFromTheDiagonal) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<double> g;
    std::size_t n;
    double a;
    std::vector<double> want;
  };
  const std::vector<Case> cases = {
      {"square root of the ratio", {4, 1, 0.25}, 3, 0.5, {1, 0.5, 0.25}},
      {"full ratio", {4, 1, 0.25}, 3, 1.0, {1, 0.25, 0.0625}},
      {"equal column norms", {2, 2, 2, 2}, 4, 0.5, {1, 1, 1, 1}},
      {"unseen cells take the smallest factor", {16, 0, 4, -1, nan}, 5, 0.5, {1, 0.5, 0.5, 0.5, 0.5}},
      {"no sensitivity anywhere", {0, 0, nan}, 3, 0.5, {1, 1, 1}},
      {"values past the active cells ignored", {1, 4, 100}, 2, 0.5, {0.5, 1}},
  };
  for (const Case& c : cases) {
    std::vector<double> s;
    sensitivity_balance(c.g, c.n, c.a, s);
    ASSERT_EQ(s.size(), c.want.size()) << c.what;
    for (std::size_t k = 0; k < s.size(); ++k) EXPECT_NEAR(s[k], c.want[k], 1e-12) << c.what << ", cell " << k;
  }
  std::vector<double> s;
  sensitivity_balance({4, 1}, 2, 0.5, s);
  EXPECT_EQ(sensitivity_balance_text(s),
            "sparse cell balance: rows by (column norm / largest)^1, factors 5.000e-01 to 1.000e+00");
}

// The factor of a difference row is the geometric mean of its two cells'; the
// rows are walked as the stage's weights walk them (checked against the rows
// where the term values of a model that is non-zero in one cell are), and a
// pair with an inactive cell takes the active cell's factor.
TEST(SparseBalance, PairRowsFollowTheDifferenceWalk) {
  const Mesh mesh = make_mesh(3, 4, 5, 0.0, 0.0, 0.0, {10, 10, 10}, {10, 10, 10, 10}, {5, 5, 5, 5, 5});
  ActiveCells act = all_active(mesh);
  const ColumnCounts above(mesh.ncolumns(), 0);
  const CellLayout L{mesh, act, above};
  const int ci = 1, cj = 2, ck = 3;
  const std::size_t star = mesh.cell(ci, cj, ck);
  std::vector<double> s(mesh.ncells(), 1.0), one(mesh.ncells(), 0.0), zero(mesh.ncells(), 0.0);
  s[star] = 4.0;
  one[star] = 1.0;
  TermValues tv;
  term_values(L, true, one, zero, tv);
  struct Axis {
    const char* what;
    int di, dj, dk;
    const std::vector<double>* rows;
  };
  const std::vector<Axis> axes = {{"northing (x)", 0, 1, 0, &tv.x},
                                  {"easting (y)", 1, 0, 0, &tv.y},
                                  {"vertical (z)", 0, 0, 1, &tv.z}};
  for (const Axis& ax : axes) {
    std::vector<double> f;
    pair_balance(mesh, act, ax.di, ax.dj, ax.dk, s, f);
    ASSERT_EQ(f.size(), ax.rows->size()) << ax.what;
    int touched = 0;
    for (std::size_t r = 0; r < f.size(); ++r) {
      const bool with_star = (*ax.rows)[r] != 0.0;
      touched += with_star;
      EXPECT_DOUBLE_EQ(f[r], with_star ? 2.0 : 1.0) << ax.what << ", row " << r;
    }
    EXPECT_EQ(touched, 2) << ax.what;  // the cell has a neighbour on each side
  }
  // The cell below the starred one taken out: the vertical pair of the two
  // takes the starred cell's own factor.
  const std::size_t below = mesh.cell(ci, cj, ck + 1);
  act.index[below] = 0;
  for (std::size_t c = below + 1; c < mesh.ncells(); ++c) act.index[c] = static_cast<int>(c);
  act.ncell = static_cast<int>(mesh.ncells()) - 1;
  std::vector<double> sa;
  for (std::size_t c = 0; c < mesh.ncells(); ++c)
    if (c != below) sa.push_back(s[c]);
  std::vector<double> f;
  pair_balance(mesh, act, 0, 0, 1, sa, f);
  const std::size_t row = (static_cast<std::size_t>(cj) * mesh.nx + ci) * (mesh.nz - 1) + ck;
  EXPECT_DOUBLE_EQ(f[row], 4.0);
  EXPECT_DOUBLE_EQ(f[row - 1], 2.0);  // the pair above is still the mean of 1 and 4
}
