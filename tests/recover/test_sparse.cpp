// The sparse stage's own length scales: sparse_scale_cells core cell widths
// taken from a mesh, and the per-term factors that turn the operators of the smooth
// alphas into those of the sparse ones (checked against operators built
// directly with the sparse alphas, on meshes whose axes differ so that a
// mix-up of easting and northing shows).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "model_objective_mod.h"
#include "all_active.h"
#include "mesh_mod.h"
#include "sparse_mod.h"
#include "weight_file_mod.h"

using namespace vx;
using vxtest::all_active;

namespace {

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
    const ModelObjective base = ModelObjective(mesh, act, smooth);
    const ModelObjective direct = ModelObjective(mesh, act, b);
    TermArray f;
    sparse_term_factors(smooth, s, f);
    ModelObjective scaled = base;
    scaled.reweight(f);
    std::vector<double> m(mesh.ncells()), mref(mesh.ncells(), 0.0);
    for (double& v : m) v = u(rng);
    const auto nd = direct.norms(false, m, mref);
    const auto ns = scaled.norms(false, m, mref);
    for (int t = 0; t < 5; ++t) EXPECT_NEAR(ns[t], nd[t], 1e-12 * std::fabs(nd[0]) + 1e-300) << "term " << t;

    // The common factor keeps the total of the smooth terms.
    const auto nb = base.norms(false, m, mref);
    const TermArray bt = {nb[1], nb[3], nb[2], nb[4]};  // S, E, N, Z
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
    TermArray base;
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
    TermArray f;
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
  s.cells = 1.0;
  EXPECT_EQ(sparse_scales_text(s), "sparse length scales: 25 20 12.5 m (1 core cell width; line 10 null)");
  s.cells = 2.0;
  EXPECT_EQ(sparse_scales_text(s), "sparse length scales: 25 20 12.5 m (2 core cell widths; line 10 null)");
}

// The marks of the cell weighting on a compact model, on a table of small
// models over a mesh of 8 x 8 core cells of 25 m with one padding cell of
// 50 m on each side and 8 layers: a column from the surface whose density
// grows downwards, a body whose largest value sits in the bottom layer or in
// the padding.  Bodies placed in depth, shallow or deep, and faint specks
// carry none.
TEST(WeightingMarks, ColumnsFromTheSurfaceAndBodiesAtTheEdges) {
  const std::vector<double> d = {50, 25, 25, 25, 25, 25, 25, 25, 25, 50};  // padding, core, padding
  const Mesh mesh = make_mesh(10, 10, 8, 0.0, 0.0, 0.0, d, d, std::vector<double>(8, 25.0));
  using Kind = WeightingMark::Kind;
  using Density = std::function<double(int, int, int)>;
  auto in = [](int i, int j, int i0, int i1, int j0, int j1) { return i >= i0 && i <= i1 && j >= j0 && j <= j1; };
  struct Case {
    const char* what;
    int air;  // air cells on every column
    Density rho;
    std::vector<std::pair<Kind, double>> marks;  // kind and the body's peak
  };
  const std::vector<Case> cases = {
      {"a column from the surface growing downwards", 0,
       [&](int i, int j, int k) { return in(i, j, 4, 5, 4, 5) && k <= 4 ? 0.03 * (k + 1) : 0.0; },
       {{Kind::surface_column, 0.15}}},
      {"the same column under two air cells", 2,
       [&](int i, int j, int k) { return k < 2 ? 5.0 : in(i, j, 4, 5, 4, 5) && k <= 6 ? 0.03 * (k - 1) : 0.0; },
       {{Kind::surface_column, 0.15}}},
      {"a compact block in depth", 0,
       [&](int i, int j, int k) { return in(i, j, 3, 5, 3, 6) && k >= 3 && k <= 4 ? 0.3 : 0.0; }, {}},
      {"a uniform block at the surface", 0,
       [&](int i, int j, int k) { return in(i, j, 3, 5, 3, 6) && k <= 2 ? 0.3 : 0.0; }, {}},
      {"a block 50 m down with a halo above it", 0,
       [&](int i, int j, int k) {
         const double v[8] = {0.06, 0.2, 0.3, 0.3, 0.1, 0, 0, 0};
         return in(i, j, 3, 5, 3, 6) ? v[k] : 0.0;
       },
       {}},
      {"a spread body with its largest values in the bottom layer", 0,
       [&](int i, int j, int k) { return in(i, j, 3, 6, 3, 6) && k >= 3 ? 0.01 * (k + 1) : 0.0; },
       {{Kind::bottom_layer, 0.08}}},
      {"a body in the padding beside a weaker one in the core", 0,
       [&](int i, int j, int k) {
         if (in(i, j, 0, 0, 3, 5) && k >= 2 && k <= 3) return -0.2;
         return in(i, j, 4, 6, 4, 6) && k >= 2 && k <= 3 ? -0.08 : 0.0;
       },
       {{Kind::padding, -0.2}}},
      {"opposite signs: a negative column from the surface beside a buried block", 0,
       [&](int i, int j, int k) {
         if (in(i, j, 1, 2, 3, 6)) return k <= 5 ? -0.02 * (k + 1) : 0.0;
         return in(i, j, 5, 7, 3, 6) && k >= 3 && k <= 5 ? 0.3 : 0.0;
       },
       {{Kind::surface_column, -0.12}}},
      {"a faint speck of the other sign is not a body", 0,
       [&](int i, int j, int k) {
         if (in(i, j, 1, 2, 3, 6)) return k <= 5 ? -0.004 * (k + 1) : 0.0;
         return in(i, j, 5, 7, 3, 6) && k >= 3 && k <= 5 ? 0.3 : 0.0;
       },
       {}},
      {"no anomaly", 0, [](int, int, int) { return 0.0; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> rho(mesh.ncells());
    for (int j = 0; j < mesh.ny; ++j)
      for (int i = 0; i < mesh.nx; ++i)
        for (int k = 0; k < mesh.nz; ++k) rho[mesh.cell(i, j, k)] = c.rho(i, j, k);
    const ColumnCounts above(mesh.ncolumns(), c.air);
    const std::vector<WeightingMark> marks = weighting_marks(mesh, above, rho);
    ASSERT_EQ(marks.size(), c.marks.size());
    for (std::size_t q = 0; q < marks.size(); ++q) {
      EXPECT_EQ(marks[q].kind, c.marks[q].first);
      EXPECT_NEAR(marks[q].peak, c.marks[q].second, 1e-12);
    }
  }
  // A model of the wrong size has no marks (and is not read).
  EXPECT_TRUE(weighting_marks(mesh, {}, std::vector<double>(3, 1.0)).empty());
  // The sentence names the kind and the body's density.
  EXPECT_EQ(weighting_mark_text(WeightingMark{Kind::surface_column, 0.15, 5})
                .rfind("a body of the sparse model (largest density +0.150 g/cm3) reaches the top of the mesh as a "
                       "column whose density grows downwards: the mark of the cell weighting",
                       0),
            0u);
  EXPECT_NE(weighting_mark_text(WeightingMark{Kind::bottom_layer, -0.08, 0}).find("(largest density -0.080 g/cm3) has "
                                                                                 "its largest values in the bottom layer"),
            std::string::npos);
}

// The density of an active model in the weighted form: each value over the
// weight of its matrix column, the cells below the ground counted in cell
// order; air cells 0.
TEST(WeightingMarks, DensityOfTheWeightedModel) {
  const Mesh mesh = make_mesh(2, 1, 3, 0.0, 0.0, 0.0, {10, 10}, {10}, {5, 5, 5});
  const ActiveCells act = all_active(mesh);
  const ColumnCounts above = {0, 0};
  const CellLayout L{mesh, act, above};
  const std::vector<double> m = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(density_of_weighted(L, m, {1, 2, 4, 8, 10, 0.5}), (std::vector<double>{1, 1, 0.75, 0.5, 0.5, 12}));
  EXPECT_EQ(density_of_weighted(L, m, {}), m);
}
