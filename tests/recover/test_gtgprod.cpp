// Matrix products G m, G^T v and G^T G x in both storage forms, against
// explicit dense products, for every accepted vector length and for one and
// several threads; segment and chunk set-up; row weighting.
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
#include "full_sens_mod.h"
#include "gtgprod_mod.h"
#include "sparse_sens_mod.h"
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
  mf.filter = get_wavelet_filter("daub2");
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

// The dense matrix the stored form stands for, one row per datum over every
// mesh cell: the full form's columns placed at the cells below the ground;
// the compressed form's rows carried back to the cell domain by the inverse
// transform (the transform is orthonormal, so G m = <row, W m> = <W^T row, m>).
std::vector<Vec> dense_over_mesh(const MatrixState& G) {
  const Mesh& m = G.file.mesh;
  std::vector<Vec> D(G.file.ndata, Vec(m.ncells(), 0.0));
  for (int i = 0; i < G.file.ndata; ++i) {
    if (G.compressed()) {
      Vec cube(G.dims.nw(), 0.0);
      const SparseRow& r = G.file.rows[i];
      for (std::size_t l = 0; l < r.idx.size(); ++l) cube[r.idx[l]] = r.val[l];
      const int nn[3] = {G.dims.pz, G.dims.px, G.dims.py};
      wtn(G.filter, cube.data(), nn, -1);
      for (int j = 0; j < m.ny; ++j)
        for (int ii = 0; ii < m.nx; ++ii)
          for (int k = 0; k < m.nz; ++k)
            D[i][m.cell(ii, j, k)] =
                cube[k + static_cast<std::size_t>(G.dims.pz) * (ii + static_cast<std::size_t>(G.dims.px) * j)];
    } else {
      int p = 0;
      for (int j = 0; j < m.ny; ++j)
        for (int ii = 0; ii < m.nx; ++ii)
          for (int k = G.file.above[column_index(m, ii, j)]; k < m.nz; ++k)
            D[i][m.cell(ii, j, k)] = G.file.gfull[static_cast<std::size_t>(G.file.ncell_mtx) * i + p++];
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
std::vector<std::size_t> all_cells(const Mesh& m) {
  std::vector<std::size_t> c(m.ncells());
  for (std::size_t q = 0; q < c.size(); ++q) c[q] = q;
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

TEST(Segments, CutEveryRowIntoNearlyEqualPieces) {
  struct Case {
    std::int64_t nnz;
    int nseg;
    std::vector<std::int64_t> sizes;
  };
  const std::vector<Case> cases = {
      {10, 4, {3, 3, 3, 1}},   // h = 3
      {0, 3, {0, 0, 0}},       // empty row: every segment empty
      {2, 4, {1, 1, 0, 0}},    // fewer values than segments
      {8, 4, {2, 2, 2, 2}},
      {9, 2, {5, 4}},
      {7, 1, {7}},
  };
  for (const Case& c : cases) {
    std::int64_t next = 0;
    for (int s = 0; s < c.nseg; ++s) {
      const auto [b, e] = segment_range(c.nnz, c.nseg, s);
      EXPECT_EQ(e - b, c.sizes[s]) << "nnz " << c.nnz << " segment " << s;
      if (e > b) {
        EXPECT_EQ(b, next);
        next = e;
      }
    }
    EXPECT_EQ(next, c.nnz);
  }
}

TEST(PrepareProducts, SegmentAndChunkCounts) {
  // nseg = max(ceil(mean nnz / 5000), T); nchunk = max(ceil(ncell / 10000), T).
  MatrixFile c;
  c.ndata = 2;
  c.filter = get_wavelet_filter("daub1");
  c.pz = c.px = c.py = 32;
  c.rows.resize(2);
  c.rows[0].idx.resize(12000);
  c.rows[1].idx.resize(12001);  // mean 12000.5 -> 3 segments
  MatrixState G = make_matrix_state(c);
  prepare_products(G, 2);
  EXPECT_EQ(G.nseg, 3);
  EXPECT_EQ(G.gwork.size(), 2u);
  prepare_products(G, 5);
  EXPECT_EQ(G.nseg, 5);

  MatrixFile f;
  f.ndata = 1;
  f.ncell_mtx = 95000;
  MatrixState F = make_matrix_state(f);
  prepare_products(F, 2);
  EXPECT_EQ(F.nchunk, 10);
  F.file.ncell_mtx = 25000;
  prepare_products(F, 8);
  EXPECT_EQ(F.nchunk, 8);
}

// Every accepted vector length, both forms, one and three threads.
TEST(Products, MatchDenseProductsForEveryLayout) {
  std::mt19937 rng(7);
  for (bool compressed : {false, true}) {
    for (bool narrowed : {false, true}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "full") + (narrowed ? ", ncell < ncell_mtx" : ""));
      MatrixState G = make_matrix_state(compressed ? compressed_file(rng) : full_file(rng, 4));
      const Mesh& mesh = G.file.mesh;
      const ActiveCells act = make_active(mesh, G.file.above, narrowed);
      const CellLayout L{mesh, act, G.file.above};
      ASSERT_EQ(act.ncell < G.file.ncell_mtx, narrowed);
      const std::vector<Vec> D = dense_over_mesh(G);
      const auto topo = topo_cells(mesh, G.file.above);
      const auto actv = active_cells(mesh, act);
      const auto every = all_cells(mesh);

      const Vec v = random_vec(rng, G.file.ndata);
      const Vec xa = random_vec(rng, act.ncell);
      const Vec xt = random_vec(rng, G.file.ncell_mtx);
      const Vec xf = random_vec(rng, mesh.ncells());

      std::vector<Vec> results;
      for (int threads : {1, 3}) {
        ThreadCount tc(threads);
        prepare_products(G, compressed ? 4 : 0);  // four segments: rows shorter than, equal to and longer than that
        Vec all;
        auto keep = [&](const Vec& r) { all.insert(all.end(), r.begin(), r.end()); };
        Vec d, y;

        // G m: the full mesh vector in both forms; the matrix columns in the
        // full form, the active cells in the compressed form.
        gprod(G, L, xf, d);
        // The full form maps the mesh vector to the cells below the ground.
        expect_near_vec(d, dense_gv(D, compressed ? every : topo, compressed ? xf : [&] {
                          Vec t;
                          for (std::size_t c : topo) t.push_back(xf[c]);
                          return t;
                        }()),
                        1e-12);
        keep(d);
        if (compressed) {
          gprod(G, L, xa, d);
          expect_near_vec(d, dense_gv(D, actv, xa), 1e-12);
        } else {
          gprod(G, L, xt, d);
          expect_near_vec(d, dense_gv(D, topo, xt), 1e-12);
        }
        keep(d);

        // G^T v into the active cells (both forms) and into the matrix columns (full form).
        y.assign(act.ncell, 0.0);
        gtprod(G, L, y, v);
        expect_near_vec(y, dense_gtv(D, actv, v), 1e-12);
        keep(y);
        if (!compressed) {
          y.assign(G.file.ncell_mtx, 0.0);
          gtprod(G, L, y, v);
          expect_near_vec(y, dense_gtv(D, topo, v), 1e-12);
          keep(y);
        }

        // G^T G x over the active cells (both forms) and the matrix columns (full form).
        y.assign(act.ncell, 0.0);
        gtgprod(G, L, xa, y);
        expect_near_vec(y, dense_gtv(D, actv, dense_gv(D, actv, xa)), 1e-12);
        keep(y);
        if (!compressed) {
          y.assign(G.file.ncell_mtx, 0.0);
          gtgprod(G, L, xt, y);
          expect_near_vec(y, dense_gtv(D, topo, dense_gv(D, topo, xt)), 1e-12);
          keep(y);
        }
        results.push_back(all);
      }
      expect_near_vec(results[1], results[0], 1e-14);
    }
  }
}

// 25000 cells on 8 threads: chunks 1-3 hold 10000, 10000 and 5000 cells,
// chunks 4-8 are empty; the result equals the serial product.
TEST(Products, FullFormChunksBeyondTheLastCellAreEmpty) {
  MatrixFile mf;
  mf.ndata = 3;
  mf.mesh = make_mesh(50, 50, 10, 0, 0, 0, Vec(50, 1.0), Vec(50, 1.0), Vec(10, 1.0));
  mf.above.assign(2500, 0);
  mf.ncell_mtx = 25000;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int q = 0; q < 3 * 25000; ++q) mf.gfull.push_back(static_cast<float>(u(rng)));
  MatrixState G = make_matrix_state(mf);
  const Vec x = random_vec(rng, 25000);
  Vec d_serial(3, 0.0), y_serial(25000, 0.0);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 25000; ++k) d_serial[i] += static_cast<double>(G.file.gfull[25000 * i + k]) * x[k];
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 25000; ++k) y_serial[k] += static_cast<double>(G.file.gfull[25000 * i + k]) * d_serial[i];

  ThreadCount tc(8);
  prepare_products(G, 8);
  ASSERT_EQ(G.nchunk, 8);
  Vec d(3), y(25000);
  calc_full_gv(G, x.data(), d.data());
  calc_full_gtgv(G, x.data(), y.data());
  expect_near_vec(d, d_serial, 1e-12);
  expect_near_vec(y, y_serial, 1e-12);
}

TEST(Weighting, RowsAreDividedByTheStandardDeviations) {
  std::mt19937 rng(1);
  // Full form: a stored 2.0 in the row of a datum with sd 0.5 becomes 4.0.
  MatrixState F = make_matrix_state(full_file(rng, 2));
  F.file.gfull[0] = 2.0f;
  F.file.gfull[F.file.ncell_mtx] = 2.0f;
  scale_rows(F, {0.5, 3.0});
  EXPECT_EQ(F.file.gfull[0], 4.0f);
  EXPECT_EQ(F.file.gfull[F.file.ncell_mtx], static_cast<float>(2.0 / 3.0));

  // Compressed form, through the observation file.
  MatrixState C = make_matrix_state(compressed_file(rng));
  C.file.rows[2].val[0] = 2.0f;
  const float before = C.file.rows[3].val[1];
  vxtest::TempDir dir;
  std::string obs = "6\n";
  for (int i = 0; i < 6; ++i) obs += "1 2 3 " + std::to_string(i + 1) + (i == 3 ? " 0.25\n" : " 0.5\n");
  vxtest::write_file(dir.file("obs.txt"), obs);
  const ObsSet o = apply_data_weights(C, dir.file("obs.txt"));
  EXPECT_EQ(C.file.rows[2].val[0], 4.0f);
  EXPECT_EQ(C.file.rows[3].val[1], static_cast<float>(static_cast<double>(before) * 4.0));
  EXPECT_DOUBLE_EQ(o.d[3], 16.0);
}

TEST(ProductsDeathTest, FullFormRejectsAThirdLength) {
  std::mt19937 rng(2);
  MatrixState G = make_matrix_state(full_file(rng, 2));
  prepare_products(G);
  const ActiveCells act = make_active(G.file.mesh, G.file.above, true);
  const CellLayout L{G.file.mesh, act, G.file.above};
  Vec d;
  // The active vector (ncell < ncell_mtx) is not a length gprod takes in the
  // full form.  The stop goes to the console and then to the log.  The log
  // path must not depend on a directory made in the body: the death-test
  // child runs the body again.
  const std::string log = testing::TempDir() + "vx_gtgprod_problem_in_gprod.log";
  std::remove(log.c_str());
  EXPECT_EXIT(
      vxtest::exit_on_stop([&] {
        dup2(2, 1);
        open_log(log);
        gprod(G, L, Vec(act.ncell, 1.0), d);
      }),
      testing::ExitedWithCode(1), "problem in gprod");
  EXPECT_EQ(vxtest::read_file(log), "problem in gprod\n");
  std::remove(log.c_str());
}
