// The sparse stage's own length scales: sparse_scale_cells core cell widths
// taken from a mesh, and the per-term factors that turn the operators of the smooth
// alphas into those of the sparse ones (checked against operators built
// directly with the sparse alphas, on meshes whose axes differ so that a
// mix-up of easting and northing shows).
#include <gtest/gtest.h>

#include <cmath>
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
  EXPECT_EQ(sparse_scales_text(s), "sparse length scales: 25 20 12.5 m (2 core cell widths; line 10 null)");
}
