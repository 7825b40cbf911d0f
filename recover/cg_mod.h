// The Gauss-Newton system of one inversion step and its preconditioned
// conjugate-gradient solve:
//   M (G^T G + beta W^T W) M dm = M r,
// G the data-weighted sensitivity matrix, W^T W the model-objective operator,
// M the 0/1 mask of the cells not held at a bound, r = formrhs (minus half
// the gradient of phi = phi_d + beta phi_m).  Vectors are active vectors
// (ncell) in the weighted form.
#pragma once
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "dist_mod.h"
#include "gtgprod_mod.h"
#include "layout_mod.h"
#include "obs_mod.h"
#include "model_objective_mod.h"

namespace vx {

// The records a step works on; all owned by the driver.
struct InversionProblem {
  const SensOperator& G;  // the data-weighted sensitivity matrix
  CellLayout L;
  const ModelObjective& objective;
  const ObsSet& obs;    // obs.d = observed gz / sd, obs.sd
  bool smooth_mod_dif;  // true: the reference model enters the derivative terms
  // The matrix columns of the active cells, found once for the run
  // (active_columns): the products of the iterations gather and scatter
  // through them.
  const ActiveColumns& columns;
};

// wdiag (ncell) and trace_w from the objective's diagonal; gdiag (the matrix file's
// diagonal of G^T G over the matrix cells) reduced in place to the active
// cells (first ncell places, the rest 0), scaled by (S/ndata)^2 with
// S = sum 1/sd, and summed into trace_g.
void prepare_gdiag(const InversionProblem& P, std::vector<double>& gdiag, std::vector<double>& wdiag,
                   double& trace_g, double& trace_w);

// rhs = -G^T (pred - dobs) - beta q - beta fixed_gradient, with
// q = W^T W (m - mref) under SMOOTH_MOD_DIF, and q = (Ws^2 (m - mref) +
// derivative terms of m) under SMOOTH_MOD.
void step_rhs(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
             const std::vector<double>& dobs, const std::vector<double>& pred, double beta,
             std::vector<double>& rhs);

// The temporaries of formrhs: the residual (ndata) and two active vectors.
struct RhsWork {
  std::vector<double> e, d, q;
  RhsWork(std::size_t ndata, std::size_t ncell);
};
// formrhs through work made once for the run: rhs must hold ncell values
// (overwritten); nothing is allocated.
void step_rhs(const InversionProblem& P, const std::vector<double>& m, const std::vector<double>& mref,
             const std::vector<double>& dobs, const std::vector<double>& pred, double beta,
             std::vector<double>& rhs, RhsWork& work);

// A range lo <= i < hi of the active cells: the share of one rank when the
// ranks of a node solve together (hi is clamped to the vector length; the
// default is every cell).
struct CellRange {
  std::size_t lo = 0, hi = static_cast<std::size_t>(-1);
};

// The active cells of this rank's planes (SensOperator::node_part); every
// cell on a node of one rank.
CellRange node_cells(const InversionProblem& P);

// The cells held at a bound: ascending 0-based active indices (a
// BoundedStepState's list), count of them at cell.
struct HeldCells {
  const int* cell = nullptr;
  std::size_t count = 0;
};

// Temporaries of system_mult, allocated once (per run, or per solve) and
// reused by every pass: the gather and scatter columns of a run whose
// active cells are not the matrix columns (made at the first product), and
// the node's copy of x.
// Constructed by every rank of the node together when the node shares the
// solve (part not the whole range): x is then held once for the node,
// where the neighbours of each share can read it.
struct SystemMultWork {
  std::vector<double> t1, t2;
  dist::NodeBuffer shared_t;
  CellRange part;
  explicit SystemMultWork(std::size_t n, CellRange part = {});
};

// y = M (G^T G + beta W^T W) M x, M the diagonal of 0 on the held cells and
// 1 elsewhere, for the cells of work.part: x is read there (and nowhere
// else), y written there.  x must be zero on the held cells (or not a
// number), as the directions of the step's conjugate-gradient solve are
// (its right-hand side and this product's rows are zero there), so that
// M x is x itself and needs no copy; a finite non-zero value there is an
// internal stop.  With the whole
// range it is the product itself; with a node's shares every rank of the
// node calls it at once, and before the next call every rank must have met
// the others in a collective (as cgc's sum of p.q after each product).
void system_mult(const InversionProblem& P, HeldCells held, const std::vector<double>& x, std::vector<double>& y,
                 double beta, SystemMultWork& work);

// The system operator the solver applies: y = A x (both of length n; when
// the solver works on a share of the cells, x is valid and y is needed on
// that share only).
using SystemOperator = std::function<void(const std::vector<double>& x, std::vector<double>& y)>;

enum class CgStatus {
  converged,        // resid < tol
  iteration_limit,  // maxit passes without meeting tol (also maxit <= 0)
  zero_rhs,         // b = 0: the relative residual is undefined; x returned as given
  breakdown         // p.Ap <= 0 or not finite: the operator is not positive definite on the search space
};

struct CgResult {
  int niter = 0;       // passes performed
  double resid = 0.0;  // last ||r|| / ||b||
  CgStatus status = CgStatus::iteration_limit;
};

// Jacobi-preconditioned conjugate gradients for A x = b.
//   n     number of unknowns (length of b, x, P)
//   b     right-hand side
//   x     in: start vector; out: the last iterate (unchanged for a zero b or
//         maxit <= 0)
//   Pc    preconditioner, applied as z = Pc o r (element by element); a zero
//         entry keeps that unknown at its start value
//   tol   stop when ||r|| / ||b|| < tol (relative to b, not to the first residual)
//   maxit largest number of passes
// Three work vectors of n doubles (residual, direction, product) are
// allocated once per call (through a CgWork: once per run); the
// preconditioned residual z = Pc o r is never stored (it enters rho = r.z
// and the new direction directly).  One pass
// costs one application of A, four passes over the vectors and no
// allocation.  Outside a parallel region the passes are shared among the
// threads in fixed static parts, the sums of the parts added in thread
// order: the same result in every run with the same thread count, and the
// plain serial sums on one thread.
//
// part: the cells this rank updates when the ranks of a node solve together
// (every rank of the node calls cgc at once with its own share; the sums are
// added over the node in rank order, and x is put back together on every
// rank before the return).  The default, every cell, is the plain solver.
CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc, double tol,
             int maxit, const SystemOperator& A, CellRange part = {});

// The work of cgc made once and reused by every solve of a run: the three
// vectors, the sums of the threads' parts and, when the ranks of a node
// share the solve, the node buffer x is put back together in (made by every
// rank of the node together, as SystemMultWork's).
struct CgWork {
  std::vector<double> r, p, q, partial;
  dist::NodeBuffer gather;
  CellRange part;
  explicit CgWork(std::size_t n, CellRange part = {});
};
// cgc on the cells of work.part through work (n values each): no allocation
// in the solve.  b may be work.r itself (b is read only where r is first
// formed from it, element by element).
CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc, double tol,
             int maxit, const SystemOperator& A, CgWork& work);

// The Jacobi preconditioner of the system G^T G + beta W^T W, formed where
// it is applied: Pc(i) = 1 / (gdiag(i) + beta wdiag(i)), the same values a
// vector filled from the two diagonals holds, with no vector of its own
// (two divisions per unknown and pass).  Held cells need no zero entry:
// their residual stays 0 when their entries of b and of A's result are
// (system_mult), and so do their directions.
struct SystemDiagonals {
  const std::vector<double>& gdiag;
  const std::vector<double>& wdiag;
  double beta;
};
CgResult pcg_solve(int n, const std::vector<double>& b, std::vector<double>& x, const SystemDiagonals& Pc, double tol,
                   int maxit, const SystemOperator& A, CgWork& work);

// The names of the step's first formulation (formrhs: the right-hand side,
// aprod: the product of the system, cgc: the conjugate-gradient solve),
// kept as thin wrappers.
template <class... A>
void formrhs(A&&... a) {
  step_rhs(std::forward<A>(a)...);
}
template <class... A>
void aprod(A&&... a) {
  system_mult(std::forward<A>(a)...);
}
inline CgResult cgc(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc,
                    double tol, int maxit, const SystemOperator& A, CellRange part = {}) {
  return pcg_solve(n, b, x, Pc, tol, maxit, A, part);
}
inline CgResult cgc(int n, const std::vector<double>& b, std::vector<double>& x, const std::vector<double>& Pc,
                    double tol, int maxit, const SystemOperator& A, CgWork& work) {
  return pcg_solve(n, b, x, Pc, tol, maxit, A, work);
}

}  // namespace vx
