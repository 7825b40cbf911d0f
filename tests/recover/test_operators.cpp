// Regularisation operators and the model-objective products: physical
// properties on small meshes (a linear model gives alpha times the integral
// of its squared gradient), hand-built rows at fixed cells, the weighting
// file, and the products against dense re-computations.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "model_objective_mod.h"
#include "frame_mod.h"
#include "all_active.h"
#include "mesh_mod.h"
#include "test_support.h"
#include "weight_file_mod.h"

using namespace vx;
using vxtest::all_active;

namespace {

// Non-uniform 3 x 4 x 2 mesh (easting x northing x depth).
Mesh small_mesh() { return make_mesh(3, 4, 2, 0.0, 0.0, 0.0, {10, 20, 15}, {5, 10, 10, 30}, {4, 8}); }

double centre(const std::vector<double>& nodes, int i) { return 0.5 * (nodes[i] + nodes[i + 1]); }

std::vector<double> mult(const SparseOp& W, const std::vector<double>& x) {
  std::vector<double> y(W.nrows);
  sparse_mult(W, x.data(), y.data());
  return y;
}

double sumsq(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x * x;
  return s;
}

// Dense W^T W of one operator.
std::vector<std::vector<double>> dense_wtw(const SparseOp& W, int n) {
  std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
  for (int r = 0; r < W.nrows; ++r)
    for (int p = W.rowptr[r]; p < W.rowptr[r + 1]; ++p)
      for (int q = W.rowptr[r]; q < W.rowptr[r + 1]; ++q) A[W.cols[p]][W.cols[q]] += W.vals[p] * W.vals[q];
  return A;
}

}  // namespace

TEST(ModelObjective, UniformWidthsGiveTheTextbookCoefficients) {
  const double d = 25.0;
  const Mesh mesh = make_mesh(3, 2, 4, 0, 0, 0, {d, d, d}, {d, d}, {d, d, d, d});
  const ActiveCells act = all_active(mesh);
  const Alphas al{0.001, 2.0, 3.0, 0.5};
  const ModelObjective ops = ModelObjective(mesh, act, al);
  for (double w : ops.term(term_s).cells) EXPECT_NEAR(w, std::sqrt(al.S * d * d * d), 1e-12);
  struct Expect {
    const SparseOp* W;
    int rows;
    double alpha;
  };
  const Expect ex[] = {{&ops.term(term_n).rows, 4 * 3 * 1, al.N}, {&ops.term(term_e).rows, 4 * 2 * 2, al.E}, {&ops.term(term_z).rows, 3 * 3 * 2, al.Z}};
  for (const Expect& e : ex) {
    ASSERT_EQ(e.W->nrows, e.rows);
    ASSERT_EQ(e.W->cols.size(), 2u * e.rows);
    for (int r = 0; r < e.rows; ++r) {
      ASSERT_EQ(e.W->rowptr[r + 1] - e.W->rowptr[r], 2);
      EXPECT_NEAR(e.W->vals[2 * r], -std::sqrt(e.alpha * d), 1e-12);
      EXPECT_NEAR(e.W->vals[2 * r + 1], std::sqrt(e.alpha * d), 1e-12);
    }
  }
  EXPECT_FALSE(ops.has_fixed_cells());
  EXPECT_EQ(ops.term(term_n).fixed_rows.nrows, 0);
  EXPECT_TRUE(ops.term(term_n).fixed_rows.cols.empty());
}

TEST(ModelObjective, AxesAndRowOrderFollowTheLinearModel) {
  // A model linear in one mesh coordinate has a constant derivative: each row
  // gives c * (distance of centres) and ||W m||^2 = alpha * sum_pairs A * h,
  // the integral of the squared derivative between the outer cell centres.
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const Alphas al{1.0, 2.0, 3.0, 5.0};
  const ModelObjective ops = ModelObjective(mesh, act, al);
  std::vector<double> mx(mesh.ncells()), my(mesh.ncells()), mz(mesh.ncells());
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        mx[c] = centre(mesh.xn, i);
        my[c] = centre(mesh.yn, j);
        mz[c] = centre(mesh.zn, k);
      }
  const double Lx = 45, Ly = 55, Lz = 12;
  const double span_x = centre(mesh.xn, 2) - centre(mesh.xn, 0);
  const double span_y = centre(mesh.yn, 3) - centre(mesh.yn, 0);
  const double span_z = centre(mesh.zn, 1) - centre(mesh.zn, 0);
  // Wx: northing (mesh y) with alphaN; Wy: easting (mesh x) with alphaE.
  EXPECT_NEAR(sumsq(mult(ops.term(term_n).rows, my)), al.N * Lx * Lz * span_y, 1e-9);
  EXPECT_NEAR(sumsq(mult(ops.term(term_n).rows, mx)), 0.0, 1e-20);
  EXPECT_NEAR(sumsq(mult(ops.term(term_e).rows, mx)), al.E * Ly * Lz * span_x, 1e-9);
  EXPECT_NEAR(sumsq(mult(ops.term(term_e).rows, my)), 0.0, 1e-20);
  EXPECT_NEAR(sumsq(mult(ops.term(term_z).rows, mz)), al.Z * Lx * Ly * span_z, 1e-9);
  // Row r of Wx stands for the pair whose first cell is r-th in cell order
  // over the reduced grid [nz][nx][ny-1]: row 1 is (i=0, j=0, k=1).
  EXPECT_EQ(ops.term(term_n).rows.cols[2 * 1], static_cast<int>(mesh.cell(0, 0, 1)));
  EXPECT_EQ(ops.term(term_n).rows.cols[2 * 1 + 1], static_cast<int>(mesh.cell(0, 1, 1)));
  // Ws = sqrt(alphaS V).
  EXPECT_NEAR(ops.term(term_s).cells[mesh.cell(2, 3, 1)], std::sqrt(15.0 * 30.0 * 8.0), 1e-12);
}

TEST(ModelObjective, ActiveCellBetweenTwoFixedCellsWithInfluence) {
  // One column of three cells along northing: B1 (influence 1), A (active 1),
  // B2 (influence 2); plus a column whose neighbour is plainly inactive.
  const Mesh mesh = make_mesh(1, 3, 1, 0, 0, 0, {10}, {10, 20, 40}, {10});
  ActiveCells act;
  act.index = {-1, 1, -2};
  act.ncell = 1;
  act.ninf = 2;
  act.m_inf = {0.5, -2.0};
  const double alphaN = 3.0;
  ModelObjective ops = ModelObjective(mesh, act, Alphas{1.0, 1.0, alphaN, 1.0});
  const double c1 = std::sqrt(alphaN * 10.0 * 10.0 / 15.0);  // sqrt(alpha A / h)
  const double c2 = std::sqrt(alphaN * 10.0 * 10.0 / 30.0);
  ASSERT_EQ(ops.term(term_n).rows.nrows, 2);
  EXPECT_EQ(ops.term(term_n).rows.rowptr, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ops.term(term_n).rows.cols, (std::vector<int>{0, 0}));
  EXPECT_NEAR(ops.term(term_n).rows.vals[0], c1, 1e-12);   // A second in pair (B1, A)
  EXPECT_NEAR(ops.term(term_n).rows.vals[1], -c2, 1e-12);  // A first in pair (A, B2)
  EXPECT_EQ(ops.term(term_n).fixed_rows.rowptr, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ops.term(term_n).fixed_rows.cols, (std::vector<int>{0, 1}));
  EXPECT_NEAR(ops.term(term_n).fixed_rows.vals[0], -c1, 1e-12);
  EXPECT_NEAR(ops.term(term_n).fixed_rows.vals[1], c2, 1e-12);
  // nz = 1 and nx = 1: no vertical or easting pairs.
  EXPECT_EQ(ops.term(term_z).rows.nrows, 0);
  EXPECT_EQ(ops.term(term_z).rows.rowptr, std::vector<int>{0});
  EXPECT_EQ(ops.term(term_e).rows.nrows, 0);
  ASSERT_EQ(ops.fixed_gradient().size(), 1u);
  EXPECT_NEAR(ops.fixed_gradient()[0], -(c1 * c1 * 0.5 + c2 * c2 * -2.0), 1e-12);
  std::vector<double> diag(1);
  double trace = 0;
  ops.diagonal(diag, trace);
  EXPECT_NEAR(diag[0], ops.term(term_s).cells[0] * ops.term(term_s).cells[0] + c1 * c1 + c2 * c2, 1e-12);

  // A pair with a plainly inactive cell leaves the row empty in both.
  act.index = {0, 1, -1};
  act.ninf = 1;
  act.m_inf = {1.0};
  ops = ModelObjective(mesh, act, Alphas{1.0, 1.0, alphaN, 1.0});
  EXPECT_EQ(ops.term(term_n).rows.rowptr, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(ops.term(term_n).fixed_rows.rowptr, (std::vector<int>{0, 0, 1}));
}

TEST(ModelObjective, WeightingFileBlocksGoToTheirOperators) {
  vxtest::TempDir dir;
  const Mesh mesh = small_mesh();  // 3 x 4 x 2
  const ActiveCells act = all_active(mesh);
  const Alphas al{0.01, 1.0, 1.0, 1.0};
  const int n1 = 2 * 3 * 4, n2 = 2 * 2 * 4, n3 = 2 * 3 * 3, n4 = 1 * 3 * 4;
  auto block = [](int n, const std::string& v) { return std::to_string(n) + "*" + v + "\n"; };

  const std::string ones = dir.file("ones.dat");
  vxtest::write_file(ones, block(n1, "1") + block(n2, "1") + block(n3, "1") + block(n4, "1"));
  const ModelObjective plain = ModelObjective(mesh, act, al);
  const ModelObjective unit = objective_from_file(ones, mesh, act, al);
  EXPECT_EQ(plain.term(term_s).cells, unit.term(term_s).cells);
  EXPECT_EQ(plain.term(term_n).rows.vals, unit.term(term_n).rows.vals);
  EXPECT_EQ(plain.term(term_e).rows.vals, unit.term(term_e).rows.vals);
  EXPECT_EQ(plain.term(term_z).rows.vals, unit.term(term_z).rows.vals);

  // Block 2 (easting pairs) scales Wy, block 3 (northing pairs) scales Wx.
  const std::string w = dir.file("w.dat");
  vxtest::write_file(w, block(n1, "4") + block(n2, "9") + block(n3, "16") + block(n4, "25"));
  const ModelObjective ops = objective_from_file(w, mesh, act, al);
  for (std::size_t a = 0; a < ops.term(term_s).cells.size(); ++a) EXPECT_NEAR(ops.term(term_s).cells[a], 2 * plain.term(term_s).cells[a], 1e-12);
  for (std::size_t q = 0; q < ops.term(term_e).rows.vals.size(); ++q) EXPECT_NEAR(ops.term(term_e).rows.vals[q], 3 * plain.term(term_e).rows.vals[q], 1e-12);
  for (std::size_t q = 0; q < ops.term(term_n).rows.vals.size(); ++q) EXPECT_NEAR(ops.term(term_n).rows.vals[q], 4 * plain.term(term_n).rows.vals[q], 1e-12);
  for (std::size_t q = 0; q < ops.term(term_z).rows.vals.size(); ++q) EXPECT_NEAR(ops.term(term_z).rows.vals[q], 5 * plain.term(term_z).rows.vals[q], 1e-12);
}

// One table of faulty weighting files (mesh 3 x 4 x 2: blocks of 24 cells,
// 16 easting, 18 northing and 12 vertical pairs) with the whole message.
TEST(ModelObjective, WeightingFileErrors) {
  vxtest::TempDir dir;
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const std::string f = dir.file("w.dat");
  const std::string expected =
      "70 values expected for the mesh of 3 x 4 x 2 cells (24 cells, 16 easting, 18 northing and 12 vertical pairs)";
  struct Case {
    const char* what;
    std::string text, console;
  };
  const Case cases[] = {
      {"one value short", "24*1\n16*1\n18*1\n11*1\n",
       "\nERROR: end reached reading the weighting file: " + f + "\nthe file ends after 69 values; " + expected + "\n"},
      {"one value long", "24*1\n16*1\n18*1\n12*1\n1\n",
       "\nERROR: too many values in weighting file " + f + "\n" + expected + "; a further value stands on line 5\n"},
      {"a word", "24*1\n16*1\nx\n",
       "\nERROR reading the weighting file: " + f + "\nline 3: value 1 of the northing pair weights is not a finite "
       "number\n"},
      {"beyond the range of numbers", "24*1\n16*1\n18*1\n11*1 1e400\n",
       "\nERROR reading the weighting file: " + f + "\nline 4: value 12 of the vertical pair weights is not a finite "
       "number\n"},
      {"negative easting weight", "24*1\n1 1\n1 -2 12*1\n18*1\n12*1\n",
       "\nERROR: negative value in weighting file " + f + "\nline 3: value 4 of the easting pair weights is -2; "
       "weights must be 0 or greater\n"},
      {"missing file", "", "\n ERROR: weight file not found: " + dir.file("none.dat") + "\n"},
  };
  for (const Case& c : cases) {
    const std::string name = c.text.empty() ? dir.file("none.dat") : f;
    if (!c.text.empty()) vxtest::write_file(f, c.text);
    try {
      objective_from_file(name, mesh, act, Alphas{1, 1, 1, 1});
      ADD_FAILURE() << c.what << ": no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.console, c.console) << c.what;
    }
  }
  // Zero weights are allowed: the pair or cell then drops out of the norm.
  vxtest::write_file(f, "24*0\n16*0\n18*0\n12*0\n");
  const ModelObjective zero = objective_from_file(f, mesh, act, Alphas{1, 1, 1, 1});
  for (double v : zero.term(term_n).rows.vals) EXPECT_EQ(v, 0.0);
}

TEST(ModelObjective, ProductMatchesDenseSumAndIsThreadIndependent) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ModelObjective ops = ModelObjective(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
  const int n = ops.ncell();
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> x(n), xs(n);
  for (int a = 0; a < n; ++a) {
    x[a] = U(rng);
    xs[a] = U(rng);
  }
  std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
  for (const SparseOp* W : {&ops.term(term_n).rows, &ops.term(term_e).rows, &ops.term(term_z).rows}) {
    const auto B = dense_wtw(*W, n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) A[r][c] += B[r][c];
  }
  std::vector<double> y, y_xs, y1;
  ops.apply(x, y);
  ops.apply(x, y_xs, &xs);
  for (int r = 0; r < n; ++r) {
    double ax = 0;
    for (int c = 0; c < n; ++c) ax += A[r][c] * x[c];
    const double s2 = ops.term(term_s).cells[r] * ops.term(term_s).cells[r];
    EXPECT_NEAR(y[r], s2 * x[r] + ax, 1e-9);
    EXPECT_NEAR(y_xs[r], s2 * xs[r] + ax, 1e-9);
  }
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  ops.apply(x, y1);
  omp_set_num_threads(saved);
  EXPECT_EQ(y, y1);  // bit for bit

  std::vector<double> diag(n);
  double trace = 0, sum = 0;
  ops.diagonal(diag, trace);
  for (int a = 0; a < n; ++a) {
    EXPECT_NEAR(diag[a], ops.term(term_s).cells[a] * ops.term(term_s).cells[a] + A[a][a], 1e-9);
    sum += diag[a];
  }
  EXPECT_DOUBLE_EQ(trace, sum);

  // A constant has no derivative: only the smallness term is left.
  std::vector<double> ones(n, 1.0);
  ops.apply(ones, y, &xs);
  for (int a = 0; a < n; ++a) EXPECT_NEAR(y[a], ops.term(term_s).cells[a] * ops.term(term_s).cells[a] * xs[a], 1e-9);
  std::vector<double> zeros(n, 0.0);
  ops.apply(zeros, y, &xs);
  ops.apply(zeros, y);
  for (double v : y) EXPECT_EQ(v, 0.0);
}

// The norms borrow the product's work columns between products: a product
// after any of them is the same, bit for bit, on one thread and on several,
// and the norms are the same whether a product came before or not.
TEST(ModelObjective, NormsBetweenProductsChangeNeither) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ModelObjective ops = ModelObjective(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
  const int n = ops.ncell();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> x(n), m(n), mref(n);
  for (int a = 0; a < n; ++a) {
    x[a] = U(rng);
    m[a] = U(rng);
    mref[a] = 0.1 * U(rng);
  }
  std::vector<double> y0;
  ops.apply(x, y0);  // before any norm
  const int saved = omp_get_max_threads();
  for (int threads : {1, saved}) {
    omp_set_num_threads(threads);
    std::vector<double> y1, y2;
    const Norms first = ops.norms(true, m, mref);
    ops.apply(x, y1);
    const Norms again = ops.norms(true, m, mref);
    ops.apply(x, y1);
    (void)ops.norms(false, m, mref);
    (void)ops.weighted_norms(true, m, mref);
    (void)ops.value(true, m, mref);
    ops.apply(x, y2);
    EXPECT_EQ(y1, y0) << threads << " threads";
    EXPECT_EQ(y2, y0) << threads << " threads";
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(again[i], first[i]) << "norm " << i;
  }
  omp_set_num_threads(saved);
}

TEST(ModelObjective, ProductIsTheRowByRowSumInItsFixedOrder) {
  // Mixed activity: rows with two entries, one entry (next to an influence
  // cell) and none (next to an inactive cell).  The product must equal, bit
  // for bit, y = Ws^2 xs, then + Wx^T Wx x, + Wy^T Wy x, + Wz^T Wz x, each term
  // formed row by row, for 1 and 2 threads and on a mesh large enough to run
  // in parallel (and, on one thread, in more than one block of cells).
  for (const Mesh& mesh : {small_mesh(), make_mesh(30, 24, 16, 0, 0, 0, std::vector<double>(30, 7.0),
                                                   std::vector<double>(24, 9.0), std::vector<double>(16, 3.0))}) {
    ActiveCells act;
    act.index.resize(mesh.ncells());
    for (std::size_t c = 0; c < mesh.ncells(); ++c) {
      if (c % 7 == 3) act.index[c] = 0;
      else if (c % 11 == 5) act.index[c] = -(++act.ninf);
      else act.index[c] = ++act.ncell;
    }
    act.m_inf.assign(act.ninf, 0.2);
    const ModelObjective ops = ModelObjective(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
    const std::size_t n = ops.ncell();
    if (mesh.nx == 30) {
      ASSERT_GT(n, static_cast<std::size_t>(pair_block));
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> U(-1, 1);
    std::vector<double> x(n), xs(n);
    for (std::size_t a = 0; a < n; ++a) {
      x[a] = U(rng);
      xs[a] = U(rng);
    }
    std::vector<double> ref(n), w(n);
    for (std::size_t a = 0; a < n; ++a) ref[a] = ops.term(term_s).cells[a] * ops.term(term_s).cells[a] * xs[a];
    for (const SparseOp* W : {&ops.term(term_n).rows, &ops.term(term_e).rows, &ops.term(term_z).rows}) {
      sparse_wtw(*W, x.data(), w.data(), n);
      for (std::size_t a = 0; a < n; ++a) ref[a] = ref[a] + w[a];
    }
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2}) {
      omp_set_num_threads(threads);
      std::vector<double> y;
      ops.apply(x, y, &xs);
      EXPECT_EQ(y, ref) << threads << " threads, " << n << " cells";
      ops.apply(x, y, &xs);  // the work columns are clean again
      EXPECT_EQ(y, ref);
      // Shares of the cells (as the ranks of a node compute them), cut
      // inside blocks and at their edges, give the same values piece by
      // piece and leave the other cells alone.
      for (std::size_t cut : {n / 3, n / 2 + 7, std::min(n - 1, static_cast<std::size_t>(pair_block) + 1)}) {
        std::vector<double> z(n, -7.0);
        ops.apply_cells(x.data(), z.data(), 0, cut, xs.data());
        EXPECT_EQ(z[cut], -7.0);
        ops.apply_cells(x.data(), z.data(), cut, n, xs.data());
        EXPECT_EQ(z, ref) << threads << " threads, cut at " << cut;
      }
    }
    omp_set_num_threads(saved);
  }
}

TEST(ModelObjective, NormsOrderAndReferenceModel) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ModelObjective ops = ModelObjective(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
  std::vector<double> ynorth(mesh.ncells()), zero(mesh.ncells(), 0.0);
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) ynorth[mesh.cell(i, j, k)] = 0.01 * j;
  // SMOOTH_MOD with m = mref: no smallness, derivative norms of mref itself.
  auto n = ops.norms(false, ynorth, ynorth);
  EXPECT_EQ(n[1], 0.0);
  EXPECT_GT(n[2], 0.0);   // northing term (Wx)
  EXPECT_EQ(n[3], 0.0);   // easting term (Wy)
  EXPECT_EQ(n[4], 0.0);   // vertical term (Wz)
  EXPECT_DOUBLE_EQ(n[0], n[1] + n[2] + n[3] + n[4]);
  n = ops.norms(true, ynorth, ynorth);
  for (double v : n) EXPECT_EQ(v, 0.0);
  n = ops.norms(true, ynorth, zero);
  EXPECT_GT(n[1], 0.0);
  EXPECT_GT(n[2], 0.0);

  // One cell: diag = Ws^2 and no difference rows.
  const Mesh one = make_mesh(1, 1, 1, 0, 0, 0, {2}, {3}, {4});
  const ModelObjective o1 = ModelObjective(one, all_active(one), Alphas{0.5, 1, 1, 1});
  std::vector<double> diag(1);
  double trace = 0;
  o1.diagonal(diag, trace);
  EXPECT_NEAR(diag[0], 0.5 * 24.0, 1e-12);
  EXPECT_EQ(trace, diag[0]);
}

// The easting norm acts on the pairs along easting (Wy) and the northing norm
// on the pairs along northing (Wx): a model that changes by 1 a cell along
// easting and by 10 along northing, reweighted with one of the two norms
// sparse, changes the norm of that axis alone, and a scale of the easting
// term reaches the easting norm alone.
TEST(SparseWeights, EastingAndNorthingTermsStayOnTheirAxes) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ColumnCounts above(static_cast<std::size_t>(mesh.nx) * mesh.ny, 0);
  const CellLayout L{mesh, act, above};
  ModelObjective base = ModelObjective(mesh, act, Alphas{0.01, 1.0, 1.0, 1.0});
  std::vector<double> m(act.ncell), mref(act.ncell, 0.0);
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) m[act.index[mesh.cell(i, j, k)] - 1] = 1.0 * i + 10.0 * j;
  ModelObjective stage = base;
  stage.measure(L, false, m, mref);
  for (double v : stage.term(term_e).measured) EXPECT_TRUE(v == 0.0 || v == 1.0) << v;
  for (double v : stage.term(term_n).measured) EXPECT_TRUE(v == 0.0 || v == 10.0) << v;
  const Norms n0 = base.norms(false, m, mref);
  ASSERT_GT(term_norm(n0, term_e), 0.0);
  ASSERT_GT(term_norm(n0, term_n), 0.0);
  ASSERT_NE(term_norm(n0, term_e), term_norm(n0, term_n));

  for (int sparse_term : {int(term_e), int(term_n)}) {
    ModelObjective R = stage;
    for (int t = 0; t < term_count; ++t) R.set_norm(t, t == sparse_term ? 0.0 : 2.0, 1.0);
    R.irls_weights(0.5);
    EXPECT_FALSE(R.term(sparse_term).weights.empty());
    for (int t = 0; t < term_count; ++t) {
      if (t != sparse_term) {
        EXPECT_TRUE(R.term(t).weights.empty()) << "term " << t;
      }
    }
    const Norms weighted = R.weighted_norms(false, m, mref);
    R.reweight(TermArray{1.0, 1.0, 1.0, 1.0});
    const Norms n1 = R.norms(false, m, mref);
    EXPECT_EQ(weighted, n1);  // the weighted norms are those of the reweighted rows
    EXPECT_EQ(R.base_norms(false, m, mref), n0);
    // R = (x^2 + 0.25)^-1 on each row of the sparse term.
    const double x = sparse_term == term_e ? 1.0 : 10.0;
    EXPECT_NEAR(term_norm(n1, sparse_term), term_norm(n0, sparse_term) / (x * x + 0.25), 1e-9 * term_norm(n0, sparse_term));
    for (int t = 0; t < term_count; ++t) {
      if (t != sparse_term) {
        EXPECT_DOUBLE_EQ(term_norm(n1, t), term_norm(n0, t)) << "term " << t;
      }
    }
  }
  // A scale of one term reaches that term's norm alone.
  for (int t = 0; t < term_count; ++t) {
    TermArray gamma = {1.0, 1.0, 1.0, 1.0};
    gamma[t] = 4.0;
    ModelObjective scaled = base;
    scaled.reweight(gamma);
    const Norms n2 = scaled.norms(false, m, mref);
    for (int u = 0; u < term_count; ++u)
      EXPECT_NEAR(term_norm(n2, u), (u == t ? 4.0 : 1.0) * term_norm(n0, u), 1e-12 * term_norm(n0, u) + 1e-300)
          << "scaled " << t << ", norm " << u;
  }
}

// The values of the sparse terms from the layout made once: each difference
// row takes v(second) - v(first) of the whole-mesh model (active cells, the
// fixed cells' values), 0 where a cell of the pair takes no part; and a
// TermValues reused for another model gives what a new one gives.
TEST(SparseWeights, TermValuesFollowTheWholeMeshModel) {
  const Mesh mesh = small_mesh();
  ActiveCells act;
  act.index.assign(mesh.ncells(), 0);
  int a = 0, b = 0;
  for (std::size_t c = 0; c < mesh.ncells(); ++c) {
    if (c % 7 == 3) act.index[c] = -(++b);  // fixed cells
    else if (c % 5 == 1) act.index[c] = 0;  // cells that take no part
    else act.index[c] = ++a;
  }
  act.ncell = a;
  act.ninf = b;
  for (int q = 0; q < b; ++q) act.m_inf.push_back(0.25 * (q + 1));
  const ColumnCounts above(static_cast<std::size_t>(mesh.nx) * mesh.ny, 0);
  const CellLayout L{mesh, act, above};
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  std::vector<double> m1(a), m2(a), mref(a);
  for (int q = 0; q < a; ++q) {
    m1[q] = U(rng);
    m2[q] = U(rng);
    mref[q] = U(rng);
  }
  const auto expected = [&](const std::vector<double>& m, bool smooth_dif, int axis) {
    std::vector<double> full(mesh.ncells(), 0.0);
    for (std::size_t c = 0; c < mesh.ncells(); ++c) {
      const int x = act.index[c];
      if (x > 0) full[c] = smooth_dif ? m[x - 1] - mref[x - 1] : m[x - 1];
      if (x < 0) full[c] = act.m_inf[-x - 1];
    }
    const int di = axis == 1, dj = axis == 0, dk = axis == 2;  // x: northing pairs, y: easting, z: vertical
    std::vector<double> rows;
    for (int j = 0; j < mesh.ny - dj; ++j)
      for (int i = 0; i < mesh.nx - di; ++i)
        for (int k = 0; k < mesh.nz - dk; ++k) {
          const std::size_t c1 = mesh.cell(i, j, k), c2 = mesh.cell(i + di, j + dj, k + dk);
          rows.push_back(act.index[c1] == 0 || act.index[c2] == 0 ? 0.0 : full[c2] - full[c1]);
        }
    return rows;
  };
  for (bool smooth_dif : {false, true}) {
    ModelObjective reused(mesh, act, Alphas{1, 1, 1, 1});
    reused.measure(L, smooth_dif, m1, mref);
    reused.measure(L, smooth_dif, m2, mref);
    ModelObjective fresh(mesh, act, Alphas{1, 1, 1, 1});
    fresh.measure(L, smooth_dif, m2, mref);
    EXPECT_EQ(reused.term(term_n).measured, expected(m2, smooth_dif, 0)) << smooth_dif;
    EXPECT_EQ(reused.term(term_e).measured, expected(m2, smooth_dif, 1)) << smooth_dif;
    EXPECT_EQ(reused.term(term_z).measured, expected(m2, smooth_dif, 2)) << smooth_dif;
    for (int q = 0; q < a; ++q) EXPECT_EQ(reused.term(term_s).measured[q], m2[q] - mref[q]);
    for (int t = 0; t < term_count; ++t) EXPECT_EQ(fresh.term(t).measured, reused.term(t).measured);
  }
}

// Every term of the table takes part in every answer of the objective: with
// the other terms scaled to zero, the product, the diagonal and the norms
// are those of the term's own rows (a term added to the table and left out
// of one answer fails here), and the norm sits in the term's slot.
TEST(ModelObjective, EveryTermOfTheTableEntersEveryAnswer) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ModelObjective full(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
  const std::size_t n = static_cast<std::size_t>(full.ncell());
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> U(-1.0, 1.0);
  std::vector<double> x(n), zero(n, 0.0);
  for (double& v : x) v = U(rng);
  std::vector<int> slots;
  for (int t = 0; t < term_count; ++t) {
    SCOPED_TRACE(term_letter(t));
    slots.push_back(norm_slot(t));
    TermArray gamma{};
    gamma[t] = 1.0;
    ModelObjective one = full;
    one.reweight(gamma);
    const ObjectiveTerm& term = full.term(t);
    EXPECT_EQ(term.term, t);
    // The term's own W^T W x and diagonal, from its rows.
    std::vector<double> expect(n, 0.0), diag_expect(n, 0.0);
    double sq = 0.0;
    if (term.difference()) {
      const std::vector<double> r = mult(term.rows, x);
      sq = sumsq(r);
      for (int row = 0; row < term.rows.nrows; ++row)
        for (int q = term.rows.rowptr[row]; q < term.rows.rowptr[row + 1]; ++q) {
          expect[term.rows.cols[q]] += term.rows.vals[q] * r[row];
          diag_expect[term.rows.cols[q]] += term.rows.vals[q] * term.rows.vals[q];
        }
    } else {
      for (std::size_t a = 0; a < n; ++a) {
        expect[a] = term.cells[a] * term.cells[a] * x[a];
        diag_expect[a] = term.cells[a] * term.cells[a];
        sq += (term.cells[a] * x[a]) * (term.cells[a] * x[a]);
      }
    }
    std::vector<double> y, diag(n);
    double trace = 0.0;
    one.apply(x, y);
    one.diagonal(diag, trace);
    for (std::size_t a = 0; a < n; ++a) {
      EXPECT_NEAR(y[a], expect[a], 1e-9 * (1.0 + std::fabs(expect[a]))) << a;
      EXPECT_NEAR(diag[a], diag_expect[a], 1e-9 * (1.0 + diag_expect[a])) << a;
    }
    const Norms nm = one.norms(false, x, zero);
    for (int u = 0; u < term_count; ++u)
      EXPECT_NEAR(term_norm(nm, u), u == t ? sq : 0.0, 1e-9 * (1.0 + sq)) << term_letter(u);
    EXPECT_NEAR(nm[norm_total], sq, 1e-9 * (1.0 + sq));
    EXPECT_NEAR(one.value(false, x, zero), sq, 1e-9 * (1.0 + sq));
  }
  // The slots are 1 .. term_count, each once.
  std::sort(slots.begin(), slots.end());
  for (int i = 0; i < term_count; ++i) EXPECT_EQ(slots[static_cast<std::size_t>(i)], i + 1);
}

// The pair form of a difference term against a dense matrix, case by case:
// rows with opposite coefficients (the form as built: no first coefficients
// kept, and W^T W bit for bit the compressed rows'), rows with two
// coefficients of their own (the cell weights on the terms), rows with one
// entry, empty rows, and a row whose first cell has the larger column.
TEST(PairRows, ProductsAndDiagonalMatchADenseMatrix) {
  using Entries = std::vector<std::pair<int, double>>;
  struct Case {
    const char* name;
    int ncols;
    std::vector<Entries> rows;
    bool two;
  };
  const Case cases[] = {
      {"opposite", 4, {{{0, -2.0}, {1, 2.0}}, {}, {{2, -0.5}, {3, 0.5}}, {{1, 1.5}}}, false},
      {"two coefficients", 5, {{{0, -2.0}, {1, 3.0}}, {{1, -1.0}, {2, 1.0}}, {{4, 0.25}}, {}, {{3, -0.7}, {4, 0.2}}}, true},
      {"one entry", 3, {{{0, 1.0}}, {}, {{2, -2.0}}}, false},
      {"first cell later", 3, {{{2, -1.0}, {0, 4.0}}, {{1, 0.5}, {2, -0.5}}}, true},
      {"empty", 2, {{}, {}}, false},
  };
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> U(-1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SparseOp W;
    W.nrows = static_cast<int>(c.rows.size());
    W.rowptr.push_back(0);
    std::vector<std::vector<double>> A;  // the non-empty rows, dense
    for (const Entries& row : c.rows) {
      for (const auto& e : row) {
        W.cols.push_back(e.first);
        W.vals.push_back(e.second);
      }
      W.rowptr.push_back(static_cast<int>(W.cols.size()));
      if (row.empty()) continue;
      A.emplace_back(c.ncols, 0.0);
      for (const auto& e : row) A.back()[e.first] += e.second;
    }
    const PairRows p = pair_rows(W, c.ncols);
    ASSERT_EQ(p.size(), A.size());
    EXPECT_EQ(p.two_coefficients(), c.two);
    const std::size_t n = static_cast<std::size_t>(c.ncols);
    std::vector<double> x(n), z(p.size());
    for (double& v : x) v = U(rng);
    for (double& v : z) v = U(rng);
    std::vector<double> Wx(p.size()), Wtz(n), WtWx(n), diag(n, 0.0);
    pair_mult(p, x.data(), Wx.data());
    pair_mult_t(p, z.data(), Wtz.data(), n);
    pair_wtw(p, x.data(), WtWx.data(), n);
    pair_diagonal(p, diag.data());
    for (std::size_t r = 0; r < A.size(); ++r) {
      double s = 0.0;
      for (std::size_t a = 0; a < n; ++a) s += A[r][a] * x[a];
      EXPECT_NEAR(Wx[r], s, 1e-12);
    }
    for (std::size_t a = 0; a < n; ++a) {
      double t = 0.0, d = 0.0, q = 0.0;
      for (std::size_t r = 0; r < A.size(); ++r) {
        t += A[r][a] * z[r];
        d += A[r][a] * A[r][a];
        q += A[r][a] * Wx[r];
      }
      EXPECT_NEAR(Wtz[a], t, 1e-12);
      EXPECT_NEAR(diag[a], d, 1e-12);
      EXPECT_NEAR(WtWx[a], q, 1e-12);
    }
    if (!c.two) {
      std::vector<double> ref(n);
      sparse_wtw(W, x.data(), ref.data(), n);
      EXPECT_EQ(WtWx, ref);  // bit for bit
    }
  }
}

// The cell weights on the difference terms: each row measures the density
// jump c w_f (rho_b - rho_a), w_f the root mean square of the two cells'
// weights, so a uniform density costs nothing there while the smallness is
// that of the weighted model; products and diagonal follow the changed
// rows; weights all 1 leave the rows and the pair form as built.
TEST(ModelObjective, CellWeightsOnTheTermsMeasureDensityJumps) {
  const Mesh mesh = small_mesh();
  const ActiveCells act = all_active(mesh);
  const ModelObjective plain = ModelObjective(mesh, act, Alphas{0.02, 1.0, 2.0, 0.5});
  const int n = plain.ncell();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> U(0.2, 1.5), V(-1, 1);
  std::vector<double> w(mesh.ncells());
  for (double& v : w) v = U(rng);
  // Cell order and active order agree here (every cell active).
  ModelObjective ops = plain;
  ops.cell_weights_on_terms(mesh, act, w);
  std::vector<double> rho(n), x(n), zero(n, 0.0);
  for (int a = 0; a < n; ++a) {
    rho[a] = V(rng);
    x[a] = w[a] * rho[a];
  }
  for (Term t : {term_e, term_n, term_z}) {
    SCOPED_TRACE(term_letter(t));
    const SparseOp& P = plain.term(t).rows;
    const SparseOp& Q = ops.term(t).rows;
    EXPECT_TRUE(ops.term(t).pairs.two_coefficients());
    const std::vector<double> jump = mult(P, rho), row = mult(Q, x);
    for (int r = 0; r < P.nrows; ++r) {
      if (P.rowptr[r + 1] == P.rowptr[r]) continue;
      const int a = P.cols[P.rowptr[r]], b = P.cols[P.rowptr[r] + 1];
      EXPECT_NEAR(row[r], jump[r] * std::sqrt((w[a] * w[a] + w[b] * w[b]) / 2.0), 1e-12);
    }
  }
  // A uniform density: no jump anywhere; the smallness of the weighted model.
  std::vector<double> uniform(n);
  for (int a = 0; a < n; ++a) uniform[a] = 0.3 * w[a];
  const Norms nu = ops.norms(false, uniform, zero), np = plain.norms(false, uniform, zero);
  EXPECT_DOUBLE_EQ(term_norm(nu, term_s), term_norm(np, term_s));
  for (Term t : {term_e, term_n, term_z}) EXPECT_NEAR(term_norm(nu, t), 0.0, 1e-24);
  // The product and the diagonal against the dense W^T W of the new rows,
  // on several threads and on one.
  std::vector<std::vector<double>> A(n, std::vector<double>(n, 0.0));
  for (Term t : {term_e, term_n, term_z}) {
    const auto B = dense_wtw(ops.term(t).rows, n);
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) A[r][c] += B[r][c];
  }
  std::vector<double> y, y1, diag(n);
  double trace = 0.0;
  ops.apply(x, y);
  ops.diagonal(diag, trace);
  for (int r = 0; r < n; ++r) {
    double ax = 0.0;
    for (int c = 0; c < n; ++c) ax += A[r][c] * x[c];
    const double s2 = ops.term(term_s).cells[r] * ops.term(term_s).cells[r];
    EXPECT_NEAR(y[r], s2 * x[r] + ax, 1e-9);
    EXPECT_NEAR(diag[r], s2 + A[r][r], 1e-9);
  }
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  ops.apply(x, y1);
  omp_set_num_threads(saved);
  EXPECT_EQ(y, y1);
  // Reweighting keeps both coefficients of every row.
  ModelObjective rw = ops;
  rw.reweight(TermArray{4.0, 4.0, 4.0, 4.0});
  rw.apply(x, y1);
  for (int r = 0; r < n; ++r) EXPECT_NEAR(y1[r], 4.0 * y[r], 1e-9);
  // Weights all 1: the rows and the pair form as built.
  ModelObjective same = plain;
  same.cell_weights_on_terms(mesh, act, std::vector<double>(mesh.ncells(), 1.0));
  for (Term t : {term_e, term_n, term_z}) {
    EXPECT_EQ(same.term(t).rows.vals, plain.term(t).rows.vals);
    EXPECT_FALSE(same.term(t).pairs.two_coefficients());
  }
}

// Fixed cells with influence: their entries take their own cell's weight, so
// the fixed gradient and phi_m measure the density jumps across the faces.
TEST(ModelObjective, CellWeightsOnTheTermsAtFixedCells) {
  const Mesh mesh = make_mesh(1, 3, 1, 0, 0, 0, {10}, {10, 20, 40}, {10});
  ActiveCells act;
  act.index = {-1, 1, -2};
  act.ncell = 1;
  act.ninf = 2;
  act.m_inf = {0.5, -2.0};  // weighted: densities 0.25 and -0.5
  const double alphaN = 3.0;
  ModelObjective ops = ModelObjective(mesh, act, Alphas{1.0, 1.0, alphaN, 1.0});
  const std::vector<double> w = {2.0, 1.0, 4.0};
  ops.cell_weights_on_terms(mesh, act, w);
  const double c1 = std::sqrt(alphaN * 10.0 * 10.0 / 15.0) * std::sqrt((4.0 + 1.0) / 2.0);
  const double c2 = std::sqrt(alphaN * 10.0 * 10.0 / 30.0) * std::sqrt((1.0 + 16.0) / 2.0);
  // phi_m at the active cell's weighted value x (density x / 1).
  const double x = 0.7;
  const double s = ops.term(term_s).cells[0];
  const double expect = (s * x) * (s * x) + c1 * c1 * (x - 0.25) * (x - 0.25) + c2 * c2 * (-0.5 - x) * (-0.5 - x);
  EXPECT_NEAR(ops.value(false, {x}, {0.0}), expect, 1e-10);
  ASSERT_EQ(ops.fixed_gradient().size(), 1u);
  EXPECT_NEAR(ops.fixed_gradient()[0], c1 * c1 * -0.25 + c2 * c2 * 0.5, 1e-10);
}
