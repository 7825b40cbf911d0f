// The resolution diagonal on small dense problems, against the diagonal of
// (G^T G + beta A)^-1 G^T G formed directly on the free cells.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dense_solve.h"
#include "resolution_mod.h"

namespace {

using vxtest::Dense;

struct Case {
  int nd, nx, nz;
  double beta;
  bool bounded;
};

// A gravity-like kernel over an nx x nz section of cells below nd stations,
// A = first differences along both axes plus a small smallness term, held
// cells (bounded) in a block near the top.
struct Problem {
  Dense G, A;
  vx::ResolutionProblem P;
  vx::ResolutionGrid grid;  // the section as columns (ny = 1) and layers, for the local estimate
};

Problem make_problem(const Case& c) {
  const int n = c.nx * c.nz;
  Problem p;
  p.G.assign(c.nd, std::vector<double>(n));
  for (int i = 0; i < c.nd; ++i)
    for (int j = 0; j < n; ++j) {
      const double dx = (i + 0.5) / c.nd - ((j % c.nx) + 0.5) / c.nx, z = (j / c.nx + 0.5) / c.nx + 0.02;
      p.G[i][j] = z / std::pow(dx * dx + z * z, 1.5) / (z + 0.05);  // with a depth weighting
    }
  p.A.assign(n, std::vector<double>(n, 0.0));
  auto link = [&](int a, int b) {
    p.A[a][a] += 1.0;
    p.A[b][b] += 1.0;
    p.A[a][b] -= 1.0;
    p.A[b][a] -= 1.0;
  };
  for (int j = 0; j < n; ++j) {
    p.A[j][j] += 1e-3;
    if ((j % c.nx) + 1 < c.nx) link(j, j + 1);
    if (j + c.nx < n) link(j, j + c.nx);
  }
  p.P.mask.assign(n, 1);
  if (c.bounded)
    for (int j = 0; j < n; ++j)
      if (j / c.nx < 2 && (j % c.nx) >= c.nx / 3 && (j % c.nx) < c.nx / 2) p.P.mask[j] = 0;
  p.P.wdiag.resize(n);
  for (int j = 0; j < n; ++j) p.P.wdiag[j] = p.A[j][j];
  p.P.ndata = static_cast<std::size_t>(c.nd);
  p.P.beta = c.beta;
  p.grid.nx = c.nx;
  p.grid.ny = 1;
  p.grid.nz = c.nz;
  for (int j = 0; j < n; ++j) {
    p.grid.cell_col.push_back(j % c.nx);
    p.grid.cell_layer.push_back(j / c.nx);
  }
  for (int i = 0; i < c.nd; ++i) p.grid.data_col.push_back(static_cast<int>((i + 0.5) / c.nd * c.nx));
  const Dense G = p.G, A = p.A;
  p.grid.row = [G](int a, int, int, std::vector<double>& out, std::vector<double>&) { out = G[static_cast<std::size_t>(a)]; };
  p.P.G = [G](const std::vector<double>& x, std::vector<double>& d) {
    d.assign(G.size(), 0.0);
    for (std::size_t i = 0; i < G.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) d[i] += G[i][j] * x[j];
  };
  p.P.Gt = [G](const std::vector<double>& d, std::vector<double>& x) {
    x.assign(G[0].size(), 0.0);
    for (std::size_t i = 0; i < G.size(); ++i)
      for (std::size_t j = 0; j < x.size(); ++j) x[j] += G[i][j] * d[i];
  };
  p.P.A = [A](const std::vector<double>& x, std::vector<double>& y) {
    y.assign(A.size(), 0.0);
    for (std::size_t i = 0; i < A.size(); ++i)
      for (std::size_t j = 0; j < A.size(); ++j) y[i] += A[i][j] * x[j];
  };
  return p;
}

// diag((C + beta A)^-1 C) on the free cells, C = G^T G; 0 on held cells.
std::vector<double> dense_diagonal(const Problem& p) {
  const std::size_t n = p.A.size();
  std::vector<int> f;
  for (std::size_t j = 0; j < n; ++j)
    if (p.P.mask[j]) f.push_back(static_cast<int>(j));
  const std::size_t m = f.size();
  Dense C(m, std::vector<double>(m, 0.0)), M(m, std::vector<double>(m, 0.0));
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t b = 0; b < m; ++b) {
      double s = 0.0;
      for (const auto& row : p.G) s += row[f[a]] * row[f[b]];
      C[a][b] = s;
      M[a][b] = s + p.P.beta * p.A[f[a]][f[b]];
    }
  // M X = C for every column at once: elimination with partial pivoting.
  for (std::size_t c = 0; c < m; ++c) {
    std::size_t piv = c;
    for (std::size_t r = c + 1; r < m; ++r)
      if (std::fabs(M[r][c]) > std::fabs(M[piv][c])) piv = r;
    std::swap(M[c], M[piv]);
    std::swap(C[c], C[piv]);
    for (std::size_t r = c + 1; r < m; ++r) {
      const double l = M[r][c] / M[c][c];
      if (l == 0.0) continue;
      for (std::size_t q = c; q < m; ++q) M[r][q] -= l * M[c][q];
      for (std::size_t q = 0; q < m; ++q) C[r][q] -= l * C[c][q];
    }
  }
  for (std::size_t c = m; c-- > 0;) {
    for (std::size_t q = 0; q < m; ++q) {
      double s = C[c][q];
      for (std::size_t r = c + 1; r < m; ++r) s -= M[c][r] * C[r][q];
      C[c][q] = s / M[c][c];
    }
  }
  std::vector<double> d(n, 0.0);
  for (std::size_t b = 0; b < m; ++b) d[f[b]] = C[b][b];
  return d;
}

double relative_error(const std::vector<double>& a, const std::vector<double>& b) {
  double dd = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dd += (a[i] - b[i]) * (a[i] - b[i]);
    bb += b[i] * b[i];
  }
  return std::sqrt(dd / bb);
}

// Sections whose data resolve from a quarter to most of their directions,
// unbounded and with held cells: within 10 % of the dense diagonal (relative
// 2-norm over the cells), held cells exactly 0, and an estimate that says
// it converged, or that its space ran out (then it is the projection on all
// the data reach).
TEST(Resolution, DiagonalMatchesTheDenseResolution) {
  const Case cases[] = {
      {30, 16, 8, 1e3, false}, {30, 16, 8, 1e3, true}, {40, 20, 10, 1e2, false},
      {40, 20, 10, 1e4, true}, {24, 12, 12, 3e2, false}, {24, 12, 12, 3e3, true},
  };
  for (const Case& c : cases) {
    const Problem p = make_problem(c);
    const vx::ResolutionResult r = vx::resolution_diagonal(p.P, vx::ResolutionSettings{});
    const std::vector<double> dense = dense_diagonal(p);
    const std::string what = std::to_string(c.nd) + " data, " + std::to_string(c.nx * c.nz) + " cells, beta " +
                             std::to_string(c.beta) + (c.bounded ? ", bounded" : "");
    // The local estimate: the same bound, held cells 0.
    const vx::ResolutionResult loc = vx::local_resolution(p.P, p.grid, vx::ResolutionSettings{});
    ASSERT_EQ(loc.diag.size(), dense.size()) << what;
    EXPECT_EQ(loc.method, vx::ResolutionMethod::local);
    EXPECT_LT(relative_error(loc.diag, dense), 0.1) << what << ": local, estimated accuracy " << loc.change;
    for (std::size_t j = 0; j < loc.diag.size(); ++j)
      if (!p.P.mask[j]) EXPECT_EQ(loc.diag[j], 0.0) << what << ", local, cell " << j;
    EXPECT_TRUE(r.converged) << what;
    EXPECT_LT(relative_error(r.diag, dense), 0.1) << what << ": basis " << r.basis << ", change " << r.change;
    for (std::size_t j = 0; j < r.diag.size(); ++j) {
      if (!p.P.mask[j]) EXPECT_EQ(r.diag[j], 0.0) << what << ", cell " << j;
      EXPECT_GE(r.diag[j], -0.05) << what << ", cell " << j;
      EXPECT_LE(r.diag[j], 1.05) << what << ", cell " << j;
    }
    double trace = 0.0;
    for (double v : dense) trace += v;
    EXPECT_NEAR(r.trace, trace, 0.1 * trace) << what;
  }
}

// A block of nx x ny x nz cells under a grid of stations, the point-mass
// kernel with a depth weighting, A = first differences along the three axes
// plus a small smallness term, a block of cells held: the local estimate
// within 10 % of the dense diagonal, held cells 0.  (The sections above have
// one row of columns; this one walks the tiles and boxes in both
// directions.)  Two grids: an irregular one (some columns without data, some
// with two), and two stations over every column on fewer layers (a box then
// holds more data than its solves take side by side at once).
TEST(Resolution, LocalEstimateOnABlockOfColumns) {
  for (const bool dense_grid : {false, true}) {
    const int nx = 10, ny = 9, nz = dense_grid ? 3 : 5, n = nx * ny * nz;
    auto cell = [&](int i, int j, int k) { return k + nz * (i + nx * j); };
    std::vector<double> sx, sy;
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        if (dense_grid) {
          for (int s = 0; s < 2; ++s) {
            sx.push_back(i + 0.3 + 0.4 * s);
            sy.push_back(j + 0.3 + 0.4 * ((i + s) % 2));
          }
        } else if ((i * 7 + j * 3) % 5 != 0) {  // about 4 columns in 5 have a station
          sx.push_back(i + 0.3 + 0.4 * ((i + j) % 2));
          sy.push_back(j + 0.5);
          if ((i + 2 * j) % 7 == 0) {  // and some a second one
            sx.push_back(i + 0.8);
            sy.push_back(j + 0.2);
          }
        }
    const int nd = static_cast<int>(sx.size());
    Problem p;
    p.G.assign(nd, std::vector<double>(n, 0.0));
    p.A.assign(n, std::vector<double>(n, 0.0));
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int k = 0; k < nz; ++k) {
          const double z = k + 0.6;
          for (int a = 0; a < nd; ++a) {
            const double dx = sx[a] - (i + 0.5), dy = sy[a] - (j + 0.5);
            p.G[a][cell(i, j, k)] = z * z / std::pow(dx * dx + dy * dy + z * z, 1.5);
          }
        }
    auto link = [&](int a, int b) {
      p.A[a][a] += 1.0;
      p.A[b][b] += 1.0;
      p.A[a][b] -= 1.0;
      p.A[b][a] -= 1.0;
    };
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int k = 0; k < nz; ++k) {
          const int c = cell(i, j, k);
          p.A[c][c] += 1e-3;
          if (i + 1 < nx) link(c, cell(i + 1, j, k));
          if (j + 1 < ny) link(c, cell(i, j + 1, k));
          if (k + 1 < nz) link(c, cell(i, j, k + 1));
        }
    p.P.mask.assign(n, 1);
    for (int j = 3; j < 5; ++j)
      for (int i = 6; i < 8; ++i) p.P.mask[static_cast<std::size_t>(cell(i, j, 0))] = 0;
    p.P.wdiag.resize(n);
    for (int c = 0; c < n; ++c) p.P.wdiag[c] = p.A[c][c];
    p.P.ndata = static_cast<std::size_t>(nd);
    p.P.beta = 3.0;
    const Dense G = p.G, A = p.A;
    p.P.A = [A](const std::vector<double>& x, std::vector<double>& y) {
      y.assign(A.size(), 0.0);
      for (std::size_t i = 0; i < A.size(); ++i)
        for (std::size_t j = 0; j < A.size(); ++j) y[i] += A[i][j] * x[j];
    };
    p.grid.nx = nx;
    p.grid.ny = ny;
    p.grid.nz = nz;
    p.grid.cell_col.resize(n);
    p.grid.cell_layer.resize(n);
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int k = 0; k < nz; ++k) {
          p.grid.cell_col[static_cast<std::size_t>(cell(i, j, k))] = i + nx * j;
          p.grid.cell_layer[static_cast<std::size_t>(cell(i, j, k))] = k;
        }
    for (int a = 0; a < nd; ++a) p.grid.data_col.push_back(static_cast<int>(sx[a]) + nx * static_cast<int>(sy[a]));
    p.grid.row = [G](int a, int, int, std::vector<double>& out, std::vector<double>&) {
      out = G[static_cast<std::size_t>(a)];
    };
    const std::vector<double> dense = dense_diagonal(p);
    double trace = 0.0;
    for (double v : dense) trace += v;
    const std::string what = dense_grid ? "two stations per column" : "irregular stations";
    ASSERT_GT(trace, 0.1 * std::min(nd, n)) << what;  // the data resolve a fair share of their directions
    const vx::ResolutionResult r = vx::local_resolution(p.P, p.grid, vx::ResolutionSettings{});
    ASSERT_EQ(r.diag.size(), dense.size()) << what;
    EXPECT_EQ(r.tiles, 9) << what;
    EXPECT_LT(relative_error(r.diag, dense), 0.1) << what << ": trace " << r.trace << " against " << trace;
    for (std::size_t c = 0; c < r.diag.size(); ++c)
      if (!p.P.mask[c]) EXPECT_EQ(r.diag[c], 0.0) << what << ", cell " << c;
  }
}

// The same bits at one and at two threads, and from run to run.
TEST(Resolution, SameBitsWhateverTheThreads) {
  const Problem p = make_problem({30, 16, 8, 1e-2, true});
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const vx::ResolutionResult a = vx::resolution_diagonal(p.P, vx::ResolutionSettings{});
  omp_set_num_threads(2);
  const vx::ResolutionResult b = vx::resolution_diagonal(p.P, vx::ResolutionSettings{});
  const vx::ResolutionResult c = vx::resolution_diagonal(p.P, vx::ResolutionSettings{});
  omp_set_num_threads(saved);
  ASSERT_EQ(a.diag.size(), b.diag.size());
  EXPECT_EQ(std::memcmp(a.diag.data(), b.diag.data(), a.diag.size() * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(b.diag.data(), c.diag.data(), b.diag.size() * sizeof(double)), 0);
  EXPECT_EQ(a.basis, b.basis);
  // The local estimate on that section and on one without held cells, whose
  // inner boxes share one A (a thread takes the factor of the box before).
  const Problem open = make_problem({40, 20, 10, 1e2, false});
  for (const Problem* lp : {&p, &open}) {
    omp_set_num_threads(1);
    const vx::ResolutionResult la = vx::local_resolution(lp->P, lp->grid, vx::ResolutionSettings{});
    omp_set_num_threads(2);
    const vx::ResolutionResult lb = vx::local_resolution(lp->P, lp->grid, vx::ResolutionSettings{});
    omp_set_num_threads(saved);
    ASSERT_EQ(la.diag.size(), lb.diag.size());
    ASSERT_FALSE(la.diag.empty());
    EXPECT_EQ(std::memcmp(la.diag.data(), lb.diag.data(), la.diag.size() * sizeof(double)), 0);
    EXPECT_EQ(la.change, lb.change);
  }
}

// A regulariser that couples cells beyond the seven-point stencil (here a
// coupling between the ends of every layer) is not one the local estimate
// can restrict to a box: it says so with an empty diagonal, and the caller
// takes the Krylov estimate.
TEST(Resolution, LocalEstimateRefusesAnotherStencil) {
  const Case c{30, 16, 8, 1e3, false};
  Problem p = make_problem(c);
  for (int k = 0; k < c.nz; ++k) {
    const int a = k * c.nx, b = k * c.nx + c.nx - 1;
    p.A[a][b] -= 0.5;
    p.A[b][a] -= 0.5;
    p.A[a][a] += 0.5;
    p.A[b][b] += 0.5;
  }
  const Dense A = p.A;
  p.P.A = [A](const std::vector<double>& x, std::vector<double>& y) {
    y.assign(A.size(), 0.0);
    for (std::size_t i = 0; i < A.size(); ++i)
      for (std::size_t j = 0; j < A.size(); ++j) y[i] += A[i][j] * x[j];
  };
  EXPECT_TRUE(vx::local_resolution(p.P, p.grid, vx::ResolutionSettings{}).diag.empty());
}

// A basis limit below what the estimate needs ends it unconverged, and
// says so.
TEST(Resolution, BasisLimitIsReportedAsNotConverged) {
  const Problem p = make_problem({40, 20, 10, 1e-4, false});
  vx::ResolutionSettings s;
  s.max_basis = 6;
  s.first_check = 3;
  const vx::ResolutionResult r = vx::resolution_diagonal(p.P, s);
  EXPECT_EQ(r.basis, 6);
  EXPECT_FALSE(r.converged);
  EXPECT_GT(r.change, 0.0);
}

}  // namespace
