// The Jacobi-preconditioned conjugate-gradient solver on small dense systems:
// against a direct solve (also of a masked system), its edge cases, and the
// absence of allocation inside the iteration loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#include "cg_mod.h"
#include "dense_solve.h"

// Allocation counter for the whole test binary.
static std::atomic<long> g_news{0};
void* operator new(std::size_t n) {
  ++g_news;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace vx;
using vxtest::Dense;
using vxtest::direct_solve;

namespace {

Dense random_spd(int n, unsigned seed, double shift) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> U(-1, 1);
  Dense B(n, std::vector<double>(n));
  for (auto& row : B)
    for (double& v : row) v = U(rng);
  Dense A(n, std::vector<double>(n, 0.0));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < n; ++k) A[i][j] += B[k][i] * B[k][j];
      if (i == j) A[i][j] += shift;
    }
  return A;
}

SystemOperator dense_op(const Dense& A) {
  return [&A](const std::vector<double>& x, std::vector<double>& y) {
    for (std::size_t i = 0; i < A.size(); ++i) {
      double s = 0;
      for (std::size_t j = 0; j < A.size(); ++j) s += A[i][j] * x[j];
      y[i] = s;
    }
  };
}

std::vector<double> jacobi(const Dense& A) {
  std::vector<double> P(A.size());
  for (std::size_t i = 0; i < A.size(); ++i) P[i] = 1.0 / A[i][i];
  return P;
}

}  // namespace

TEST(Cgc, SolvesSpdSystemLikeDirectSolve) {
  const int n = 12;
  const Dense A = random_spd(n, 3, 0.5);
  std::vector<double> b(n);
  for (int i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);
  std::vector<double> x(n, 0.0);
  const CgResult r = cgc(n, b, x, jacobi(A), 1e-12, 200, dense_op(A));
  EXPECT_EQ(r.status, CgStatus::converged);
  EXPECT_LT(r.resid, 1e-12);
  EXPECT_GE(r.niter, 1);
  const auto xd = direct_solve(A, b);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(x[i], xd[i], 1e-9 * (1 + std::fabs(xd[i])));

  // A start vector that already solves the system ends after one pass.
  const CgResult again = cgc(n, b, x, jacobi(A), 1e-6, 200, dense_op(A));
  EXPECT_EQ(again.status, CgStatus::converged);
  EXPECT_EQ(again.niter, 1);
}

TEST(Cgc, MaskedSystemKeepsHeldUnknownsAndSolvesTheFreeBlock) {
  const int n = 8;
  const Dense A = random_spd(n, 11, 0.3);
  const std::vector<int> mask = {1, 0, 1, 1, 0, 1, 1, 1};
  Dense MAM = A;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) MAM[i][j] *= mask[i] * mask[j];
  std::vector<double> b(n), P = jacobi(A);
  for (int i = 0; i < n; ++i) {
    b[i] = mask[i] * (1.0 + 0.3 * i);
    P[i] *= mask[i];
  }
  std::vector<double> x(n, 0.0);
  const CgResult r = cgc(n, b, x, P, 1e-12, 100, dense_op(MAM));
  EXPECT_EQ(r.status, CgStatus::converged);
  // The free block alone, solved directly.
  std::vector<int> freeidx;
  for (int i = 0; i < n; ++i)
    if (mask[i]) freeidx.push_back(i);
  Dense Af(freeidx.size(), std::vector<double>(freeidx.size()));
  std::vector<double> bf(freeidx.size());
  for (std::size_t p = 0; p < freeidx.size(); ++p) {
    bf[p] = b[freeidx[p]];
    for (std::size_t q = 0; q < freeidx.size(); ++q) Af[p][q] = A[freeidx[p]][freeidx[q]];
  }
  const auto xf = direct_solve(Af, bf);
  for (std::size_t p = 0; p < freeidx.size(); ++p) EXPECT_NEAR(x[freeidx[p]], xf[p], 1e-9);
  EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(x[4], 0.0);
}

TEST(Cgc, FollowsTheTextbookRecurrenceBitForBit) {
  // The Jacobi-preconditioned recurrence written out with z stored; the
  // solver forms z on the fly and fuses its loops, with the same arithmetic.
  const int n = 15;
  const Dense A = random_spd(n, 21, 0.05);
  const std::vector<double> P = jacobi(A);
  std::vector<double> b(n);
  for (int i = 0; i < n; ++i) b[i] = std::cos(0.3 * i);
  const SystemOperator op = dense_op(A);
  std::vector<double> x(n, 0.0), r = b, p(n, 0.0), q(n), z(n);
  double bb = 0;
  for (double v : b) bb += v * v;
  double rho_old = 1.0;
  int niter = 0;
  for (int k = 1; k <= 40; ++k) {
    double rho = 0;
    for (int i = 0; i < n; ++i) {
      z[i] = P[i] * r[i];
      rho += r[i] * z[i];
    }
    for (int i = 0; i < n; ++i) p[i] = z[i] + (rho / rho_old) * p[i];
    op(p, q);
    double pq = 0;
    for (int i = 0; i < n; ++i) pq += p[i] * q[i];
    const double alpha = rho / pq;
    for (int i = 0; i < n; ++i) {
      x[i] = x[i] + alpha * p[i];
      r[i] = r[i] - alpha * q[i];
    }
    double rr = 0;
    for (double v : r) rr += v * v;
    niter = k;
    if (std::sqrt(rr / bb) < 1e-9) break;
    rho_old = rho;
  }
  std::vector<double> xs(n, 0.0);
  const CgResult res = cgc(n, b, xs, P, 1e-9, 40, op);
  EXPECT_EQ(res.niter, niter);
  EXPECT_EQ(xs, x);
}

TEST(Cgc, EdgeCases) {
  // Diagonal system with the exact preconditioner: one pass.
  const Dense D = {{2, 0, 0}, {0, 5, 0}, {0, 0, 0.25}};
  std::vector<double> b = {1, 2, 3}, x(3, 0.0);
  CgResult r = cgc(3, b, x, jacobi(D), 1e-3, 2000, dense_op(D));
  EXPECT_EQ(r.niter, 1);
  EXPECT_EQ(r.status, CgStatus::converged);
  EXPECT_DOUBLE_EQ(x[2], 12.0);

  // Zero right-hand side: the start vector is returned as given, no pass.
  std::vector<double> zero(3, 0.0), x0 = {1, -1, 2};
  r = cgc(3, zero, x0, jacobi(D), 1e-3, 2000, dense_op(D));
  EXPECT_EQ(r.status, CgStatus::zero_rhs);
  EXPECT_EQ(r.niter, 0);
  EXPECT_EQ(x0, (std::vector<double>{1, -1, 2}));

  // maxit <= 0: no pass, x unchanged, residual of the start vector.
  for (int maxit : {0, -5}) {
    std::vector<double> xs(3, 0.0);
    r = cgc(3, b, xs, jacobi(D), 1e-3, maxit, dense_op(D));
    EXPECT_EQ(r.niter, 0);
    EXPECT_EQ(r.status, CgStatus::iteration_limit);
    EXPECT_EQ(xs, zero);
    EXPECT_DOUBLE_EQ(r.resid, 1.0);
  }

  // Tolerance never met: the limit is a status and the last iterate is kept.
  const Dense A = random_spd(30, 5, 1e-4);
  std::vector<double> bb(30, 1.0), xa(30, 0.0);
  r = cgc(30, bb, xa, jacobi(A), 1e-30, 3, dense_op(A));
  EXPECT_EQ(r.status, CgStatus::iteration_limit);
  EXPECT_EQ(r.niter, 3);
  for (double v : xa) EXPECT_TRUE(std::isfinite(v));

  // Indefinite 2 x 2: p.Ap <= 0 is reported instead of dividing by it.
  const Dense I = {{1, 0}, {0, -1}};
  std::vector<double> bi = {0, 1}, xi(2, 0.0);
  r = cgc(2, bi, xi, {1.0, 1.0}, 1e-6, 50, dense_op(I));
  EXPECT_EQ(r.status, CgStatus::breakdown);
  EXPECT_EQ(r.niter, 0);
  for (double v : xi) EXPECT_TRUE(std::isfinite(v));
}

TEST(Cgc, NoAllocationInsideTheIterationLoop) {
  const int n = 40;
  const Dense A = random_spd(n, 9, 1e-3);
  const std::vector<double> P = jacobi(A);
  const SystemOperator op = dense_op(A);
  std::vector<double> b(n, 1.0);
  auto count = [&](int maxit) {
    std::vector<double> x(n, 0.0);
    const long before = g_news.load();
    const CgResult r = cgc(n, b, x, P, 1e-30, maxit, op);
    EXPECT_EQ(r.niter, maxit);
    return g_news.load() - before;
  };
  EXPECT_EQ(count(1), count(25));
}

// One CgWork serves every solve of a run: a solve through it allocates
// nothing at all, and what the last solve left in it (residual, direction,
// product) does not reach the next one, which gives the one-off solver's
// result bit for bit.
TEST(Cgc, WorkMadeOnceServesSuccessiveSolves) {
  const int n = 30;
  const Dense A1 = random_spd(n, 21, 0.3), A2 = random_spd(n, 22, 1e-2);
  const SystemOperator op1 = dense_op(A1), op2 = dense_op(A2);
  const std::vector<double> P1 = jacobi(A1), P2 = jacobi(A2);
  std::vector<double> b1(n), b2(n), x0(n);
  for (int i = 0; i < n; ++i) {
    b1[i] = std::cos(0.3 * i);
    b2[i] = 1.0 - 0.05 * i;
    x0[i] = (i % 3 == 0) ? 0.1 : 0.0;  // a start vector that is not zero
  }
  CgWork work(n);
  struct Solve {
    const SystemOperator& op;
    const std::vector<double>& P;
    const std::vector<double>& b;
    std::vector<double> x0;
    int maxit;
  };
  const Solve solves[] = {{op1, P1, b1, std::vector<double>(n, 0.0), 200},
                          {op2, P2, b2, x0, 7},
                          {op1, P1, b1, x0, 200},
                          {op2, P2, b2, std::vector<double>(n, 0.0), 200}};
  for (const Solve& s : solves) {
    std::vector<double> fresh = s.x0, reused = s.x0;
    const CgResult a = cgc(n, s.b, fresh, s.P, 1e-10, s.maxit, s.op);
    const long before = g_news.load();
    const CgResult r = cgc(n, s.b, reused, s.P, 1e-10, s.maxit, s.op, work);
    EXPECT_EQ(g_news.load() - before, 0) << "maxit " << s.maxit;
    EXPECT_EQ(r.niter, a.niter);
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(r.resid, a.resid);
    for (int i = 0; i < n; ++i) ASSERT_EQ(reused[i], fresh[i]) << "unknown " << i << ", maxit " << s.maxit;
    // The right-hand side may be formed in the work's own residual vector
    // (the step does so to hold one vector less): the same solve, bit for bit.
    std::vector<double> in_r = s.x0;
    work.r = s.b;
    const CgResult t = cgc(n, work.r, in_r, s.P, 1e-10, s.maxit, s.op, work);
    EXPECT_EQ(t.niter, a.niter);
    EXPECT_EQ(t.status, a.status);
    EXPECT_EQ(t.resid, a.resid);
    for (int i = 0; i < n; ++i) ASSERT_EQ(in_r[i], fresh[i]) << "b in work.r: unknown " << i << ", maxit " << s.maxit;
  }
}

// The step's preconditioner formed where it is applied, 1 / (g + beta w)
// from the two diagonals, gives the solve of the vector filled from them bit
// for bit; and on a system whose held unknowns have zero right-hand side and
// zero rows (as the step's has), the solve of the vector with zeros there,
// the held unknowns staying at 0.  Without an allocation in the solve.
TEST(Cgc, PreconditionerFormedFromTheDiagonals) {
  const int n = 25;
  const Dense A = random_spd(n, 31, 0.2);
  std::vector<double> g(n + 3, 0.0), w(n), b(n);  // gdiag may run past the cells
  for (int i = 0; i < n; ++i) {
    g[i] = A[i][i] * (0.5 + 0.02 * i);
    w[i] = 1.0 + 0.1 * std::sin(1.0 * i);
    b[i] = std::cos(0.7 * i);
  }
  const double beta = 0.37;
  std::vector<double> stored(n);
  for (int i = 0; i < n; ++i) stored[i] = 1.0 / (g[i] + beta * w[i]);
  const std::vector<int> held = {2, 3, 11, n - 1};
  std::vector<double> masked = stored, bh = b;
  for (int h : held) {
    masked[h] = 0.0 * masked[h];
    bh[h] = 0.0 * bh[h];
  }
  Dense Ah = A;  // the held rows of the product zero
  for (int h : held) std::fill(Ah[h].begin(), Ah[h].end(), 0.0);
  const SystemOperator op = dense_op(A), oph = dense_op(Ah);
  struct Case {
    const SystemOperator& op;
    const std::vector<double>& b;
    const std::vector<double>& P;
  };
  CgWork work(n);
  for (const Case& c : {Case{op, b, stored}, Case{oph, bh, masked}}) {
    std::vector<double> xs(n, 0.0), xf(n, 0.0);
    const CgResult a = cgc(n, c.b, xs, c.P, 1e-12, 100, c.op, work);
    const long before = g_news.load();
    const CgResult r = pcg_solve(n, c.b, xf, SystemDiagonals{g, w, beta}, 1e-12, 100, c.op, work);
    EXPECT_EQ(g_news.load() - before, 0);
    EXPECT_GT(a.niter, 3);
    EXPECT_EQ(r.niter, a.niter);
    EXPECT_EQ(r.status, a.status);
    EXPECT_EQ(r.resid, a.resid);
    for (int i = 0; i < n; ++i) ASSERT_EQ(xf[i], xs[i]) << "unknown " << i;
    if (&c.P == &masked)
      for (int h : held) EXPECT_EQ(xf[h], 0.0) << "held unknown " << h;
  }
}
