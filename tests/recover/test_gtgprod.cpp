// The sensitivity operator: G m, G^T v and G^T G x in both storage forms
// against explicit dense products, for every accepted vector length; the
// same bytes on any thread count; row weighting and the data-location tie.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frame_mod.h"
#include "gtgprod_mod.h"
#include "sens_operator_mod.h"
#include "test_support.h"

using namespace vx;

namespace {

using Vec = std::vector<double>;

// 5 x 2 x 3 cells (nx != ny); 4 air cells in three columns, so 26 cells below
// the ground.  Padded cube 4 x 8 x 2 (pz, px, py), nw = 64: the easting axis
// (8 > 4) is transformed, the other two are not.
Mesh small_mesh() { return make_mesh(5, 2, 3, 0.0, 0.0, 0.0, {1, 2, 3, 4, 5}, {2, 3}, {1, 1, 2}); }
ColumnCounts small_above() { return {0, 1, 0, 0, 2, 0, 1, 0, 0, 0}; }  // column (i, j) at j + 2 i

// Active cells: every cell below the ground active ("null"), or, from an
// active-cell file, three of them made inactive and one inactive with
// influence.
ActiveCells make_active(const Mesh& m, const ColumnCounts& above, bool narrowed) {
  if (!narrowed) return get_active_cells("null", m, above);
  std::vector<int> flag(m.ncells(), 1);
  int below = 0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) {
        ++below;
        if (below == 2 || below == 9 || below == 20) flag[m.cell(i, j, k)] = 0;
        if (below == 14) flag[m.cell(i, j, k)] = -1;
      }
  std::string text;
  for (int f : flag) text += std::to_string(f) + "\n";
  vxtest::TempDir dir;
  vxtest::write_file(dir.file("active.txt"), text);
  return get_active_cells(dir.file("active.txt"), m, above);
}

MatrixFile base_file(int ndata) {
  MatrixFile mf;
  mf.ndata = ndata;
  mf.mesh = small_mesh();
  mf.above = small_above();
  mf.ncell_mtx = static_cast<int>(cells_below_topo(mf.mesh, mf.above));
  mf.cell_weight.assign(mf.ncell_mtx, 1.0);
  mf.sens_diag.assign(mf.ncell_mtx, 1.0);
  return mf;
}

// Compressed rows of every interesting length: empty, shorter than the
// segment count, ordinary, and every position of the cube.
MatrixFile compressed_file(std::mt19937& rng) {
  const std::vector<int> lengths = {0, 2, 10, 37, 64, 5};
  MatrixFile mf = base_file(static_cast<int>(lengths.size()));
  mf.filter = get_wavelet_filter({WaveletFamily::daub, 2});
  mf.pz = 4;
  mf.px = 8;
  mf.py = 2;
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int n : lengths) {
    std::vector<int> pos(64);
    for (int p = 0; p < 64; ++p) pos[p] = p;
    std::shuffle(pos.begin(), pos.end(), rng);
    pos.resize(n);
    std::sort(pos.begin(), pos.end());
    SparseRow r;
    r.idx.assign(pos.begin(), pos.end());
    for (int p = 0; p < n; ++p) r.val.push_back(static_cast<float>(u(rng)));
    mf.rows.push_back(r);
  }
  return mf;
}

MatrixFile full_file(std::mt19937& rng, int ndata) {
  MatrixFile mf = base_file(ndata);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int q = 0; q < ndata * mf.ncell_mtx; ++q) mf.gfull.push_back(static_cast<float>(u(rng)));
  return mf;
}

// The dense matrix a stored form stands for, one row per datum over every
// mesh cell: the dense rows placed at the cells below the ground; the
// wavelet rows carried back to the cell domain by the inverse transform (the
// transform is orthonormal, so G m = <row, W m> = <W^T row, m>).
std::vector<Vec> dense_over_mesh(const MatrixFile& f) {
  const Mesh& m = f.mesh;
  std::vector<Vec> D(f.ndata, Vec(m.ncells(), 0.0));
  for (int i = 0; i < f.ndata; ++i) {
    if (f.compressed()) {
      Vec cube(static_cast<std::size_t>(f.pz) * f.px * f.py, 0.0);
      const SparseRow& r = f.rows[i];
      for (std::size_t l = 0; l < r.idx.size(); ++l) cube[r.idx[l]] = r.val[l];
      const int nn[3] = {f.pz, f.px, f.py};
      wtn(set_wavelet_filter(f.filter), cube.data(), nn, -1);
      for (int j = 0; j < m.ny; ++j)
        for (int ii = 0; ii < m.nx; ++ii)
          for (int k = 0; k < m.nz; ++k)
            D[i][m.cell(ii, j, k)] = cube[k + static_cast<std::size_t>(f.pz) * (ii + static_cast<std::size_t>(f.px) * j)];
    } else {
      int p = 0;
      for (int j = 0; j < m.ny; ++j)
        for (int ii = 0; ii < m.nx; ++ii)
          for (int k = f.above[column_index(m, ii, j)]; k < m.nz; ++k)
            D[i][m.cell(ii, j, k)] = f.gfull[static_cast<std::size_t>(f.ncell_mtx) * i + p++];
    }
  }
  return D;
}

// Mesh cells that each layout's entries stand for.
std::vector<std::size_t> topo_cells(const Mesh& m, const ColumnCounts& above) {
  std::vector<std::size_t> c;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) c.push_back(m.cell(i, j, k));
  return c;
}
std::vector<std::size_t> active_cells(const Mesh& m, const ActiveCells& a) {
  std::vector<std::size_t> c(a.ncell);
  for (std::size_t q = 0; q < m.ncells(); ++q)
    if (a.index[q] > 0) c[a.index[q] - 1] = q;
  return c;
}

// Dense products restricted to the columns `cols` (a layout).
Vec dense_gv(const std::vector<Vec>& D, const std::vector<std::size_t>& cols, const Vec& x) {
  Vec d(D.size(), 0.0);
  for (std::size_t i = 0; i < D.size(); ++i)
    for (std::size_t q = 0; q < cols.size(); ++q) d[i] += D[i][cols[q]] * x[q];
  return d;
}
Vec dense_gtv(const std::vector<Vec>& D, const std::vector<std::size_t>& cols, const Vec& v) {
  Vec y(cols.size(), 0.0);
  for (std::size_t i = 0; i < D.size(); ++i)
    for (std::size_t q = 0; q < cols.size(); ++q) y[q] += D[i][cols[q]] * v[i];
  return y;
}

Vec random_vec(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  Vec v(n);
  for (double& x : v) x = u(rng);
  return v;
}

void expect_near_vec(const Vec& a, const Vec& b, double tol) {
  ASSERT_EQ(a.size(), b.size());
  double scale = 1.0;
  for (double x : b) scale = std::max(scale, std::abs(x));
  for (std::size_t q = 0; q < a.size(); ++q) EXPECT_NEAR(a[q], b[q], tol * scale) << "entry " << q;
}

struct ThreadCount {
  explicit ThreadCount(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~ThreadCount() { omp_set_num_threads(saved); }
  int saved;
};

}  // namespace

// Every accepted vector length, both forms; one, two and three threads give
// the same bytes (every sum is formed in a fixed order).
TEST(Products, MatchDenseProductsForEveryLayout) {
  std::mt19937 rng(7);
  for (bool compressed : {false, true}) {
    for (bool narrowed : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "full") + (narrowed ? ", ncell < ncell_mtx" : ""));
      MatrixFile file = compressed ? compressed_file(rng) : full_file(rng, 4);
      const std::vector<Vec> D = dense_over_mesh(file);
      SensMatrix G = make_sens_matrix(file);
      const Mesh& mesh = G.file.mesh;
      const ActiveCells act = make_active(mesh, G.file.above, narrowed);
      const CellLayout L{mesh, act, G.file.above};
      ASSERT_EQ(act.ncell < G.file.ncell_mtx, narrowed);
      ASSERT_EQ(G.op->height(), G.file.ndata);
      ASSERT_EQ(G.op->width(), G.file.ncell_mtx);
      const auto topo = topo_cells(mesh, G.file.above);
      const auto actv = active_cells(mesh, act);

      const Vec v = random_vec(rng, G.file.ndata);
      const Vec xa = random_vec(rng, act.ncell);
      const Vec xt = random_vec(rng, G.file.ncell_mtx);
      const Vec xf = random_vec(rng, mesh.ncells());
      Vec xf_topo;
      for (std::size_t c : topo) xf_topo.push_back(xf[c]);

      std::vector<Vec> results;
      for (int threads : {1, 2, 3}) {
        ThreadCount tc(threads);
        Vec all;
        auto keep = [&](const Vec& r) { all.insert(all.end(), r.begin(), r.end()); };
        Vec d, y;
        // G m from the full mesh (cells in the air dropped), the active cells
        // and the matrix columns.
        gprod(*G.op, L, xf, d);
        expect_near_vec(d, dense_gv(D, topo, xf_topo), 1e-12);
        keep(d);
        gprod(*G.op, L, xa, d);
        expect_near_vec(d, dense_gv(D, actv, xa), 1e-12);
        keep(d);
        gprod(*G.op, L, xt, d);
        expect_near_vec(d, dense_gv(D, topo, xt), 1e-12);
        keep(d);
        // G^T v and G^T G x into the active cells and into the matrix columns.
        y.assign(act.ncell, 0.0);
        gtprod(*G.op, L, y, v);
        expect_near_vec(y, dense_gtv(D, actv, v), 1e-12);
        keep(y);
        y.assign(G.file.ncell_mtx, 0.0);
        gtprod(*G.op, L, y, v);
        expect_near_vec(y, dense_gtv(D, topo, v), 1e-12);
        keep(y);
        y.assign(act.ncell, 0.0);
        gtgprod(*G.op, L, xa, y);
        expect_near_vec(y, dense_gtv(D, actv, dense_gv(D, actv, xa)), 1e-12);
        keep(y);
        y.assign(G.file.ncell_mtx, 0.0);
        gtgprod(*G.op, L, xt, y);
        expect_near_vec(y, dense_gtv(D, topo, dense_gv(D, topo, xt)), 1e-12);
        keep(y);
        // The exact diagonal of G^T G over the matrix columns.
        Vec dg_ref(topo.size(), 0.0);
        for (const Vec& row : D)
          for (std::size_t q = 0; q < topo.size(); ++q) dg_ref[q] += row[topo[q]] * row[topo[q]];
        expect_near_vec(G.op->diagonal(), dg_ref, 1e-12);
        results.push_back(all);
      }
      EXPECT_EQ(results[1], results[0]);
      EXPECT_EQ(results[2], results[0]);
    }
  }
}

// Large enough for several threads to share the work: the bytes do not
// depend on the thread count (rows of very different lengths in the wavelet
// form, 25000 columns in the dense form).
TEST(Products, LargeProductsAreTheSameOnAnyThreadCount) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  MatrixFile dense;
  dense.ndata = 7;
  dense.mesh = make_mesh(50, 50, 10, 0, 0, 0, Vec(50, 1.0), Vec(50, 1.0), Vec(10, 1.0));
  dense.above.assign(2500, 0);
  dense.ncell_mtx = 25000;
  dense.cell_weight.assign(25000, 1.0);
  dense.sens_diag.assign(25000, 1.0);
  MatrixFile wave = dense;
  for (int q = 0; q < 7 * 25000; ++q) dense.gfull.push_back(static_cast<float>(u(rng)));
  wave.filter = get_wavelet_filter({WaveletFamily::daub, 3});
  wave.pz = 16;
  wave.px = wave.py = 64;
  for (int i = 0; i < 7; ++i) {
    SparseRow r;
    for (int p = 0; p < 65536; p += 1 + i * i * 3) {
      r.idx.push_back(p);
      r.val.push_back(static_cast<float>(u(rng)));
    }
    wave.rows.push_back(r);
  }
  for (MatrixFile* f : {&dense, &wave}) {
    SensMatrix G = make_sens_matrix(*f);
    const Vec x = random_vec(rng, 25000), v = random_vec(rng, 7);
    std::vector<Vec> runs;
    for (int threads : {1, 2, 5}) {
      ThreadCount tc(threads);
      Vec d, y, z;
      G.op->mult(x, d);
      G.op->mult_transpose(v, y);
      G.op->normal_mult(x, z);
      // The node's product of a process alone: the whole mesh, the same values.
      Vec zn;
      G.op->normal_mult_node(x, zn);
      EXPECT_EQ(G.op->node_part().c1 - G.op->node_part().c0, 25000);
      EXPECT_EQ(zn, z);
      // So are the node's G and G^T products.
      Vec dn, yn;
      G.op->mult_node(x, dn);
      G.op->mult_transpose_node(v, yn);
      EXPECT_EQ(dn, d);
      EXPECT_EQ(yn, y);
      Vec all = d;
      all.insert(all.end(), y.begin(), y.end());
      all.insert(all.end(), z.begin(), z.end());
      runs.push_back(all);
    }
    EXPECT_EQ(runs[1], runs[0]);
    EXPECT_EQ(runs[2], runs[0]);
  }
}

TEST(Weighting, RowsAreDividedByTheStandardDeviations) {
  std::mt19937 rng(1);
  vxtest::TempDir dir;
  std::string obs = "6\n";
  for (int i = 0; i < 6; ++i) obs += "1 2 3 " + std::to_string(i + 1) + (i == 3 ? " 0.25\n" : " 0.5\n");
  vxtest::write_file(dir.file("obs.txt"), obs);
  for (bool compressed : {false, true}) {
    SensMatrix G = make_sens_matrix(compressed ? compressed_file(rng) : full_file(rng, 6));
    const Vec x = random_vec(rng, G.file.ncell_mtx);
    Vec before, after;
    G.op->mult(x, before);
    const ObsSet o = apply_data_weights(G, dir.file("obs.txt"));
    G.op->mult(x, after);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(after[i], before[i] / o.sd[i], 1e-6 * (1.0 + std::fabs(after[i])));
    EXPECT_DOUBLE_EQ(o.d[3], 16.0);
  }
}

// The matrix is tied to its data locations: the same count at other places
// stops; a file without stored locations is used with a warning.
TEST(Weighting, DataLocationsMustBeThoseOfTheMatrix) {
  std::mt19937 rng(4);
  vxtest::TempDir dir;
  std::string obs = "2\n";
  for (int i = 0; i < 2; ++i) obs += "100 200 " + std::to_string(10 + i) + " 1 0.5\n";
  vxtest::write_file(dir.file("obs.txt"), obs);
  MatrixFile f = full_file(rng, 2);
  f.loc_x = {100, 100};
  f.loc_y = {200, 200};
  f.loc_z = {10, 11};
  SensMatrix same = make_sens_matrix(f);
  EXPECT_NO_THROW(apply_data_weights(same, dir.file("obs.txt")));

  f.loc_x[1] = 400.0;  // x shifted by 300 m
  SensMatrix other = make_sens_matrix(f);
  try {
    apply_data_weights(other, dir.file("obs.txt"));
    ADD_FAILURE() << "no stop";
  } catch (const Stop& s) {
    EXPECT_EQ(s.console.rfind("\nERROR: the data locations differ", 0), 0u) << s.console;
  }
  testing::internal::CaptureStdout();
  f.loc_x.clear();
  f.loc_y.clear();
  f.loc_z.clear();
  SensMatrix old = make_sens_matrix(f);
  EXPECT_NO_THROW(apply_data_weights(old, dir.file("obs.txt")));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("WARNING: the matrix file holds no data locations"),
            std::string::npos);
}

TEST(ProductsDeathTest, AThirdLengthIsRefused) {
  std::mt19937 rng(2);
  SensMatrix G = make_sens_matrix(full_file(rng, 2));
  const ActiveCells act = make_active(G.file.mesh, G.file.above, true);
  const CellLayout L{G.file.mesh, act, G.file.above};
  Vec d;
  // The stop goes to the console and then to the log.  The log path must not
  // depend on a directory made in the body: the death-test child runs the
  // body again.
  const std::string log = testing::TempDir() + "vx_gtgprod_problem_in_gprod.log";
  std::remove(log.c_str());
  EXPECT_EXIT(
      vxtest::exit_on_stop([&] {
        dup2(2, 1);
        open_log(log);
        gprod(*G.op, L, Vec(act.ncell + 1, 1.0), d);
      }),
      testing::ExitedWithCode(1), "problem in gprod");
  EXPECT_EQ(vxtest::read_file(log), "problem in gprod\n");
  std::remove(log.c_str());
}
