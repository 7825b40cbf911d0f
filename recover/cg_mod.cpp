#include "cg_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

#include "alloc_guard.h"
#include "model_objective_mod.h"
#include "frame_mod.h"
#include "interrupt_mod.h"

namespace vx {

void prepare_gdiag(const InversionProblem& P, std::vector<double>& gdiag, std::vector<double>& wdiag,
                   double& trace_g, double& trace_w) {
  const std::size_t ncell = static_cast<std::size_t>(P.objective.ncell());
  if (wdiag.size() != ncell) assign_or_stop(wdiag, ncell, 0.0, "recov");
  P.objective.diagonal(wdiag, trace_w);

  if (ncell > gdiag.size()) internal_stop("size(gdiag) < ncell");
  if (ncell != gdiag.size()) {
    std::vector<double> t(ncell);
    topo_to_active(P.L, gdiag, t);
    std::copy(t.begin(), t.end(), gdiag.begin());
    std::fill(gdiag.begin() + static_cast<std::ptrdiff_t>(ncell), gdiag.end(), 0.0);
  }
  // The rows were divided by the standard deviations after the diagonal was
  // computed: scale by the squared mean inverse standard deviation.
  double S = 0.0;
  for (double sd : P.obs.sd) S += 1.0 / sd;
  const double f = (S / P.G.height()) * (S / P.G.height());
  for (double& g : gdiag) g *= f;
  trace_g = 0.0;
  for (double g : gdiag) trace_g += g;
}

void step_rhs(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
             const std::vector<double>& dobs, const std::vector<double>& pred, double beta,
             std::vector<double>& rhs) {
  const std::size_t n = static_cast<std::size_t>(P.objective.ncell());
  RhsWork work(pred.size(), n);
  assign_or_stop(rhs, n, 0.0, "formrhs");
  step_rhs(P, m, mref, dobs, pred, beta, rhs, work);
}

RhsWork::RhsWork(std::size_t ndata, std::size_t ncell) {
  assign_or_stop(e, ndata, 0.0, "formrhs");
  assign_or_stop(d, ncell, 0.0, "formrhs");
  assign_or_stop(q, ncell, 0.0, "formrhs");
}

void step_rhs(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
             const std::vector<double>& dobs, const std::vector<double>& pred, double beta,
             std::vector<double>& rhs, RhsWork& work) {
  const std::size_t n = static_cast<std::size_t>(P.objective.ncell());
  if (rhs.size() != n || work.d.size() != n || work.e.size() != pred.size()) internal_stop("formrhs: work sizes");
  std::vector<double>& e = work.e;
  for (std::size_t i = 0; i < e.size(); ++i) e[i] = pred[i] - dobs[i];
  std::fill(rhs.begin(), rhs.end(), 0.0);
  gtprod_active(P.G, P.columns, rhs, e);

  std::vector<double>& d = work.d;
  std::vector<double>& q = work.q;
  for (std::size_t i = 0; i < n; ++i) d[i] = m[i] - mref[i];
  if (P.smooth_mod_dif) P.objective.apply(d, q);
  else P.objective.apply(m, q, &d);

  for (std::size_t i = 0; i < n; ++i) rhs[i] = -rhs[i] - beta * q[i];
  if (!P.objective.fixed_gradient().empty())
    for (std::size_t i = 0; i < n; ++i) rhs[i] = rhs[i] - beta * P.objective.fixed_gradient()[i];
}

CellRange node_cells(const InversionProblem& P) {
  CellRange c;
  if (dist::node_size() == 1) return c;
  const SensOperator::NodePart& part = P.G.node_part();
  const Mesh& m = P.L.mesh;
  const std::size_t per_plane = static_cast<std::size_t>(m.nx) * m.nz;
  const std::size_t e0 = per_plane * part.j0, e1 = per_plane * part.j1;
  const int* idx = P.L.act.index.data();
  std::size_t before = 0, inside = 0;
  for (std::size_t q = 0; q < e0; ++q) before += idx[q] > 0;
  for (std::size_t q = e0; q < e1; ++q) inside += idx[q] > 0;
  c.lo = before;
  c.hi = before + inside;
  return c;
}

SystemMultWork::SystemMultWork(std::size_t n, CellRange range) : part(range) {
  part.hi = std::min(part.hi, n);
  if (part.lo != 0 || part.hi != n || dist::node_size() > 1) shared_t = dist::NodeBuffer(n);
}

namespace {

// Vectors shorter than this are run through on one thread.
constexpr std::size_t parallel_vector_min = 32768;

// Threads for an element-by-element pass over n values: one inside a
// parallel region or for short vectors.
int vector_threads(std::size_t n) {
  if (n < parallel_vector_min || omp_in_parallel()) return 1;
  return omp_get_max_threads();
}

// Part t of T of [0, n) is dist::part_begin's fixed static division, so that
// a sum over the parts is formed in the same order in every call.
using dist::part_begin;

// G^T G x on the cells of the planes [j0, j1) (columns c0 .. c1-1, active
// cells work.part), x and y active vectors (or the matrix columns
// themselves): the planes' columns are zeroed, the active cells scattered
// into them, and read back.
void gtgprod_node(const SensOperator& G, const ActiveColumns& c, const std::vector<double>& x, std::vector<double>& y,
                  SystemMultWork& work) {
  const std::size_t ncell = static_cast<std::size_t>(G.width());
  if (x.size() == ncell) {
    G.normal_mult_node(x, y);
    return;
  }
  const SensOperator::NodePart& part = G.node_part();
  work.t1.resize(ncell);
  work.t2.resize(ncell);
  const std::size_t lo = work.part.lo, hi = std::min(work.part.hi, x.size());
  const std::size_t p1 = std::min(static_cast<std::size_t>(part.c1), ncell);
  for (std::size_t p = static_cast<std::size_t>(part.c0); p < p1; ++p) work.t1[p] = 0.0;
  for (std::size_t a = lo; a < hi; ++a)
    if (c.column[a] != ActiveColumns::none) work.t1[c.column[a]] = x[a];
  G.normal_mult_node(work.t1, work.t2);
  for (std::size_t a = lo; a < hi; ++a)
    if (c.column[a] != ActiveColumns::none) y[a] = work.t2[c.column[a]];
}

}  // namespace

void system_mult(const InversionProblem& P, HeldCells held, const std::vector<double>& x, std::vector<double>& y,
                 double beta, SystemMultWork& work) {
  const std::size_t lo = work.part.lo, hi = std::min(work.part.hi, x.size());
  const long long n = static_cast<long long>(hi - lo);
  const int T = vector_threads(hi - lo);
  // This share's held cells.
  const int* const h_end = held.cell + held.count;
  const int* const h0 = std::lower_bound(held.cell, h_end, static_cast<long long>(lo),
                                         [](int c, long long v) { return c < v; });
  const int* const h1 = std::lower_bound(h0, h_end, static_cast<long long>(hi),
                                         [](int c, long long v) { return c < v; });
  for (const int* h = h0; h != h1; ++h) {
    const double v = x[static_cast<std::size_t>(*h)];
    if (v != 0.0 && !std::isnan(v)) internal_stop("aprod: a held cell's value is not zero");
  }
  const double* xp = x.data() + lo;
  double* sp = work.shared_t.data() ? work.shared_t.data() + lo : nullptr;
  if (sp) {
#pragma omp parallel for schedule(static) num_threads(T) if (T > 1)
    for (long long i = 0; i < n; ++i) sp[i] = xp[i];
    // W^T W below reads across the shares: the node's copy of x must be
    // complete by then.  The product in between waits for the node before
    // its first transform (every operator's node-shared product does), which
    // orders these writes before those reads with no barrier of its own.
  }
  gtgprod_node(P.G, P.columns, x, y, work);  // the bottleneck: two passes over the matrix
  // y = beta W^T W x + y, and the held cells' rows of the system zero
  // (0 y, as the mask's product gives them).
  P.objective.apply_cells_add(sp ? work.shared_t.data() : x.data(), y.data(), beta, lo, hi);
  for (const int* h = h0; h != h1; ++h) {
    double& v = y[static_cast<std::size_t>(*h)];
    v = 0.0 * v;
  }
  // The next call rewrites the node's copy of x, so every rank must be done
  // reading this one first: the caller's sums over the node after the
  // product (cgc adds p.q over the node after every product) are that sign,
  // with no barrier of its own here.
}

namespace {
double dot(const double* a, const double* b, std::size_t n) {
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// dot(a, b) of n values with up to T threads: each thread sums its static
// part in index order and the parts are added in thread order (partial holds
// T values), so the sum is the same in every call with the same team size.
// T = 1 is the serial sum.
double dot_parts(const double* a, const double* b, std::size_t n, int T, double* partial) {
  if (T <= 1) return dot(a, b, n);
  int used = 1;
#pragma omp parallel num_threads(T)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    if (t == 0) used = nt;
    double s = 0.0;
    for (std::size_t i = part_begin(n, t, nt); i < part_begin(n, t + 1, nt); ++i) s += a[i] * b[i];
    partial[t] = s;
  }
  double s = 0.0;
  for (int t = 0; t < used; ++t) s += partial[t];
  return s;
}

// The preconditioner's entries where they are applied: a stored vector, or
// 1 / (gdiag + beta wdiag) formed from the system's two diagonals (the same
// operations as a stored vector filled from them, so the same values).
// Indices are those of the whole vector.
struct StoredDiagonal {
  const double* c;
  double operator()(std::size_t i) const { return c[i]; }
};
struct FormedDiagonal {
  const double* g;
  const double* w;
  double beta;
  double operator()(std::size_t i) const { return 1.0 / (g[i] + beta * w[i]); }
};

// x += alpha p, r -= alpha q, and the new sums rr = r.r and rho = r.(Pc o r),
// divided and combined as in dot_parts (partial holds 2 T values).  The
// vectors start at cell lo of the whole (Pc is indexed by the whole).
template <class Pre>
void update_parts(double alpha, const double* p, const double* q, Pre Pc, std::size_t lo, double* x, double* r,
                  std::size_t n, int T, double* partial, double& rr, double& rho) {
  int used = 1;
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int nt = omp_get_num_threads(), t = omp_get_thread_num();
    if (t == 0) used = nt;
    double s = 0.0, z = 0.0;
    for (std::size_t i = part_begin(n, t, nt); i < part_begin(n, t + 1, nt); ++i) {
      x[i] += alpha * p[i];
      r[i] -= alpha * q[i];
      s += r[i] * r[i];
      z += r[i] * (Pc(lo + i) * r[i]);
    }
    partial[2 * t] = s;
    partial[2 * t + 1] = z;
  }
  rr = 0.0;
  rho = 0.0;
  for (int t = 0; t < used; ++t) {
    rr += partial[2 * t];
    rho += partial[2 * t + 1];
  }
}

// Sums of the ranks of a node that solve together (in rank order; the value
// itself for a rank alone), then the first node's sums on every node: nodes
// of different sizes add their shares in different orders, and every node
// must take the same steps to keep its copy of the vectors the same.  Every
// rank calls it at the same points.
void node_total(double* v, int k, bool shared) {
  if (shared) {
    double out[2];
    dist::node_sum(v, k, out);
    for (int q = 0; q < k; ++q) v[q] = out[q];
  }
  if (dist::nodes() > 1) dist::broadcast_root(v, k);
}

}  // namespace

CgWork::CgWork(std::size_t n, CellRange range) : part(range) {
  part.lo = std::min(part.lo, n);
  part.hi = std::min(part.hi, n);
  assign_or_stop(r, n, 0.0, "cgc");
  assign_or_stop(p, n, 0.0, "cgc");
  assign_or_stop(q, n, 0.0, "cgc");
  assign_or_stop(partial, 2 * static_cast<std::size_t>(std::max(1, omp_get_max_threads())), 0.0, "cgc");
  if (part.lo != 0 || part.hi != n || dist::node_size() > 1) gather = dist::NodeBuffer(n);
}

CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc, double tol,
             int maxit, const SystemOperator& A, CellRange part) {
  const std::size_t nn = static_cast<std::size_t>(n);
  // A zero right-hand side needs no work (and no node buffer).
  if (dot(b.data(), b.data(), nn) == 0.0) return CgResult{0, 0.0, CgStatus::zero_rhs};
  CgWork work(nn, part);
  return pcg_solve(n, b, x, Pc, tol, maxit, A, work);
}

namespace {

template <class Pre>
CgResult pcg_core(int n, const std::vector<double>& b, std::vector<double>& x, Pre Pc, double tol, int maxit,
                  const SystemOperator& A, CgWork& work) {
  CgResult res;
  const std::size_t nn = static_cast<std::size_t>(n);
  if (work.r.size() != nn) internal_stop("cgc: work size");
  const double bb = dot(b.data(), b.data(), nn);
  if (bb == 0.0) {
    // Zero right-hand side: ||r||/||b|| is undefined; the start vector stands.
    res.status = CgStatus::zero_rhs;
    return res;
  }
  // This rank's cells [lo, hi); the ranks of a node sharing the solve hold
  // the whole x on entry, update only their own cells, and put x together
  // again through a node buffer before returning.
  const std::size_t lo = work.part.lo, hi = work.part.hi;
  const std::size_t len = hi > lo ? hi - lo : 0;
  const bool shared = work.gather.data() != nullptr;
  auto finish = [&](CgResult r) {
    if (shared) {
      std::copy(x.begin() + lo, x.begin() + hi, work.gather.data() + lo);
      dist::node_barrier();
      std::copy(work.gather.data(), work.gather.data() + nn, x.begin());
      dist::node_barrier();
    }
    return r;
  };
  std::vector<double>& r = work.r;
  std::vector<double>& p = work.p;
  std::vector<double>& q = work.q;
  std::fill(p.begin(), p.end(), 0.0);
  std::fill(q.begin(), q.end(), 0.0);

  bool nonzero = false;
  for (double v : x)
    if (v != 0.0) {
      nonzero = true;
      break;
    }
  if (nonzero) A(x, q);
  // rho = r . z with z = Pc o r, formed without storing z.
  double sums[2] = {0.0, 0.0};  // rho, r.r
  for (std::size_t i = lo; i < hi; ++i) {
    r[i] = b[i] - q[i];
    sums[0] += r[i] * (Pc(i) * r[i]);
  }
  sums[1] = dot(r.data() + lo, r.data() + lo, len);
  node_total(sums, 2, shared);
  double rho = sums[0];
  res.resid = std::sqrt(sums[1] / bb);
  if (maxit <= 0) return res;

  // The vector passes run on the threads of the products (static parts,
  // sums combined in a fixed order: the same result for the same thread
  // count, and the serial sums on one thread).
  const int T = vector_threads(len);
  if (work.partial.size() < 2 * static_cast<std::size_t>(T)) internal_stop("cgc: work size");
  double* partial = work.partial.data();
  const long long nl = static_cast<long long>(len);
  double* pp = p.data() + lo;
  const double* rp = r.data() + lo;

  double rho_old = 1.0;
  for (int k = 1; k <= maxit; ++k) {
    poll_interrupt();
    const double ratio = rho / rho_old;
#pragma omp parallel for schedule(static) num_threads(T) if (T > 1)
    for (long long i = 0; i < nl; ++i) pp[i] = Pc(lo + static_cast<std::size_t>(i)) * rp[i] + ratio * pp[i];
    A(p, q);  // the bottleneck: one G^T G product and one W^T W product
    double pq = dot_parts(p.data() + lo, q.data() + lo, len, T, partial);
    node_total(&pq, 1, shared);
    if (!(pq > 0.0) || !std::isfinite(pq)) {
      res.niter = k - 1;
      res.status = CgStatus::breakdown;
      return finish(res);
    }
    const double alpha = rho / pq;
    double rr = 0.0, rho_next = 0.0;
    update_parts(alpha, p.data() + lo, q.data() + lo, Pc, lo, x.data() + lo, r.data() + lo, len, T, partial, rr,
                 rho_next);
    double both[2] = {rr, rho_next};
    node_total(both, 2, shared);
    rr = both[0];
    rho_next = both[1];
    res.resid = std::sqrt(rr / bb);
    res.niter = k;
    if (res.resid < tol) {
      res.status = CgStatus::converged;
      return finish(res);
    }
    rho_old = rho;
    rho = rho_next;
  }
  res.status = CgStatus::iteration_limit;
  return finish(res);
}

}  // namespace

CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc, double tol,
             int maxit, const SystemOperator& A, CgWork& work) {
  return pcg_core(n, b, x, StoredDiagonal{Pc.data()}, tol, maxit, A, work);
}

CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const SystemDiagonals& Pc, double tol,
                   int maxit, const SystemOperator& A, CgWork& work) {
  const std::size_t nn = static_cast<std::size_t>(n);
  if (Pc.gdiag.size() < nn || Pc.wdiag.size() < nn) internal_stop("cgc: diagonal sizes");
  return pcg_core(n, b, x, FormedDiagonal{Pc.gdiag.data(), Pc.wdiag.data(), Pc.beta}, tol, maxit, A, work);
}

}  // namespace vx
