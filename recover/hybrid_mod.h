// The hybrid solve of mode 1 (METHOD hybrid): the model step and the
// trade-off parameter beta found together in one growing Krylov subspace.
//
// The step dm from a model m0 minimises the quadratic
//   phi(dm) = ||G dm - r||^2 + beta (dm^T A dm - 2 g^T dm),
// r = dobs - G m0 (the data residual), A = W^T W (half the Hessian of phi_m)
// and g = -(1/2) the gradient of phi_m at m0, over the free cells (held cells
// keep dm = 0).  Its minimiser solves the Tikhonov normal equations
//   (G^T G + beta A) dm = G^T r + beta g.
//
// Method.  A Golub-Kahan bidiagonalisation of G alone (LSQR-type hybrid
// methods) gives, for every beta at once, the Krylov space of the Tikhonov
// problem only when the regulariser is the identity.  Here A holds the
// derivative terms and is far from the identity, and no cheap W^-1 exists (W
// stacks four operators), so the space is built as a generalised Krylov
// subspace: the basis V (orthonormal, reorthogonalised, stored) is expanded
// at every step by the residual of the normal equations of the current
// projected solution at the current beta, seen through the regulariser:
// z ~ A^-1 (residual), the first step of a Jacobi-preconditioned
// conjugate-gradient solve on A: the scaling by 1 / diag(A), which needs no
// product.  The expansion is flexible: any
// vector keeps the projected problem exact on span(V), so the solution does
// not depend on how well A is inverted, only the number of passes does.  The
// smoothing the regulariser asks for is done by the cheap inner steps and the
// passes are left to capture the data's part.  On span(V) the
// Tikhonov problem is small and exact:
//   (B + beta H) y = c + beta h,   B = (GV)^T GV, H = V^T A V, c = (GV)^T r,
//   h = V^T g,   phid(y) = ||GV y - r||^2,
// solved by a Cholesky factorisation for each trial beta; beta is chosen at
// every step by the discrepancy principle (phid = target; phid grows with
// beta, so a bracketing search in ln beta finds it).  With A = I the
// expansion gives the Golub-Kahan space of the hybrid methods.
//
// Stopping.  The step ends when two tests hold at once: the normal-equation
// residual at the beta found is below tol times the right-hand side (the
// measure of the schedule's conjugate gradients), and the projected model has
// stagnated: the last pass changed it by less than model_tol of its norm.
// The residual test alone is not enough here.  The schedule's last solve
// starts from the model of the previous beta, so its relative residual 1e-3
// is relative to a small right-hand side and its model is converged far
// beyond that; one hybrid solve starts from m0 and, at a relative residual of
// 1e-3, its model still moves by about 1 % per pass, mostly in the deep,
// weakly sensed cells that the data barely see (the misfit is already on the
// target): measured, its correlation with a true model was 0.015 below that
// of the exact Tikhonov solution at the same beta, the whole gap to the
// schedule.  The change is measured on the coefficients, ||y_k - y_{k-1}||
// over ||y_k|| (V orthonormal).
//
// Cost per step (a "pass"): one G product (the new basis vector), one G^T
// product (the residual), one A product, and O(k n) vector work for the
// reorthogonalisation, H and the solution (k the basis size).  Memory: the
// basis, n x max_basis single-precision values, plus GV, ndata x max_basis
// doubles; when the basis is full the solve restarts on a few combinations
// of its columns (the step reached, its last change and the steps at betas
// a decade apart; their products formed again) and grows again (more
// passes, the same result).
//
// Out of reach.  While the target lies below the misfit at beta_lo on the
// basis, the solve goes on until that misfit has stagnated (then it ends
// converged with reachable false: the evidence that no model of the free
// cells fits the data that closely) or the pass limit is hit (reachable
// false, not converged: nothing is known).
//
// The solver sees the problem through the products below only, so the same
// code serves the inversion (operator, dist_mod reductions) and dense tests.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "bounds_mod.h"
#include "cg_mod.h"

namespace vx {

struct HybridProblem {
  // d = G x (x model-space, d data-space) and x = G^T d.
  std::function<void(const std::vector<double>& x, std::vector<double>& d)> G;
  std::function<void(const std::vector<double>& d, std::vector<double>& x)> Gt;
  // y = A x (the regulariser's half Hessian, W^T W).
  std::function<void(const std::vector<double>& x, std::vector<double>& y)> A;
  std::vector<double> r;      // data residual at m0 (ndata)
  std::vector<double> g;      // -(1/2) grad phi_m at m0 (n)
  std::vector<int> mask;      // 1 free, 0 held (n)
  std::vector<double> gdiag;  // diagonal of G^T G (n), for the preconditioner
  std::vector<double> wdiag;  // diagonal of A (n)
  // Bounds of the step on the free cells (n each, or empty: none).  A solve
  // whose iterate carries a free cell past them, once its relative residual
  // is below HybridSettings::bound_tol, stops there (bound_stop): the
  // cells it would push out are held by the caller and the rest solved
  // again, so accuracy spent on a model that the bounds will change is saved.
  std::vector<double> lo, hi;
  // When set, the solve leaves here the normal-equation residual at its
  // solution on every cell, held cells included (n): G^T (r - G dm) +
  // beta (g - A dm), minus half the gradient of the objective; on a held
  // cell its sign says whether the objective falls when the cell leaves
  // its bound.
  std::vector<double>* gradient = nullptr;
  // A stiffness per cell added to A in the solve (n, or empty): the step
  // pays beta hold_i dm_i^2 for moving cell i.  The cells an IRLS step in
  // one growing subspace holds at a bound: its basis, kept whatever the
  // bounds do, cannot leave them out.  The gradient above is that of the
  // objective without it.
  std::vector<double> hold;
};

struct HybridSettings {
  double target = 0.0;              // the misfit sought
  double beta_start = 1.0;          // beta of the first residual (and of a step whose target is out of reach)
  double beta_lo = 1e-12;           // the search range of beta
  double beta_hi = 1e12;
  double tol = 1e-3;                // relative normal-equation residual at which the step ends
  double abs_tol = 0.0;             // or: an absolute residual bound (warm-started steps), when larger
  double model_tol = 2e-3;          // with tol: the relative change of the projected model over the last pass
  int max_passes = 2000;
  int max_basis = 200;              // columns kept before a restart
  double misfit_tol = 1e-4;         // the discrepancy search ends within this relative distance of the target
  double bound_tol = 0.0;           // relative residual below which an iterate past the step bounds ends the solve
  // One step of an IRLS stage in one growing subspace (expansions > 0): no
  // test of the residual.  The solve projects on the kept basis as it stands
  // (H, c and h formed again for this A, r and g), then expands the basis by
  // the residual of that projected solution (one G^T and one G product), and
  // repeats that `expansions` times; the step is the last projected
  // solution, the last column is left for the next solve.  Any kept basis of
  // the same size is taken, whatever its free cells (its columns are zero on
  // the cells it held: still a subspace of the step).  With step bounds
  // (P.lo, P.hi), a cell on a bound whose residual pushes it outwards is left
  // out of the new column (its projected gradient is zero).  The residual is
  // reported relative to the sum of its two parts' norms, the data's and the
  // regulariser's (HybridResult::rhs_norm).
  int expansions = 0;
};

// The new column of an IRLS step (HybridSettings::expansions > 0): the
// residual through hybrid_irls_inner steps of a conjugate-gradient solve on
// the reweighted regulariser (A products only).  Measured on the design set
// of bench/sparse_bench.py (METHOD hybrid, depth weighting with beta 2 and
// 3, 16 runs, every target met on): one scaling by 1 / diag(A), as the
// smooth solve expands, 3 runs; 5, 10, 20, 50 and 100 steps 4, 4, 8, 6 and
// 6; the scaling by the diagonal of the normal equations 3.
constexpr int hybrid_irls_inner = 20;

struct HybridResult {
  double beta = 0.0;
  double phid = 0.0;       // ||G dm - r||^2 at the solution
  double resid = 0.0;      // last relative normal-equation residual
  double model_change = 0.0;  // relative change of the projected model over the last pass
  double rhs_norm = 0.0;   // ||mask o (G^T r + beta g)|| at the beta found (an IRLS step: ||G^T e|| + beta ||g - A x|| at its solution)
  int passes = 0;          // steps (one G and one G^T product each; a restart one G product a kept column)
  int restarts = 0;
  int basis = 0;           // basis size at the end
  int recycled = 0;        // columns taken from a kept basis
  bool reachable = true;   // false: the target misfit lies outside [phid(beta_lo), phid(beta_hi)] on the last basis
  bool converged = false;  // the residual test was met (short of the target: and phid_lo stagnated)
  bool bound_stop = false; // ended early: the iterate carried free cells past the step bounds (P.lo, P.hi)
  int outside = 0;         // at the early stop: the free cells of the iterate past the step bounds
  double phid_lo = 0.0, phid_hi = 0.0;  // projected misfits at beta_lo and beta_hi on the last basis
  // Wall time of the solve, of its G and G^T products and of its A products
  // (seconds): the rest is the basis work and the projected problems.
  double seconds = 0.0, product_seconds = 0.0, wtw_seconds = 0.0;
};

// A basis kept from one solve to the next solve of the same G and the same
// free cells (the steps of the sparse stage change only A, r and g): its
// columns and their G products stay valid; the next solve forms H, c and h
// again (one A product per column, no G product) and starts from the
// projection on it, so a step close to the last one needs few new passes.
// Given up when the free cells differ.
struct HybridBasis {
  std::vector<float> V;
  std::vector<double> GV;
  int k = 0, kmax = 0;
  std::size_t n = 0, nd = 0;
  std::vector<int> mask;
};

// Solves for dm (n, in: ignored, out: the step, 0 on held cells); keep (when
// given) supplies a basis and takes the basis of this solve.
HybridResult hybrid_solve(const HybridProblem& P, const HybridSettings& s, std::vector<double>& dm,
                          HybridBasis* keep = nullptr);

// The discrepancy search on a small projected problem (exposed for tests):
// B, H (k x k, column-major), c, h (k); GV (nd x k, column-major), r (nd).
// Returns the beta in [lo, hi] with phid(beta) = target as closely as found
// (lo or hi when the target is out of range; phid_lo/phid_hi report the
// ends), y the projected solution, phid its misfit.
double discrepancy_beta(int k, const std::vector<double>& B, const std::vector<double>& H,
                        const std::vector<double>& c, const std::vector<double>& h, const std::vector<double>& GV,
                        const std::vector<double>& r, double target, double lo, double hi, double guess,
                        double misfit_tol, std::vector<double>& y, double& phid, double& phid_lo, double& phid_hi);

// The bounds of an IRLS stage in one growing subspace.  Its basis serves
// every step whatever the bounds do, so a cell is held at a bound not by
// leaving it out of the solve but by a stiffness (HybridProblem::hold):
// hybrid_hold_factor times the cell's diagonal of the normal equations over
// beta, gdiag_i / beta + wdiag_i, so that the step moves it by about
// 1 / hybrid_hold_factor of what it would move it free, and the clip does
// the rest.
constexpr double hybrid_hold_factor = 100.0;
void held_stiffness(const std::vector<char>& held, const std::vector<double>& gdiag,
                    const std::vector<double>& wdiag, double beta, std::vector<double>& hold);

// After a step and its clip: a cell the step carried past a bound (its
// unclipped value `free` outside [lower, upper]) joins the held cells; a held
// cell on its bound that grad (minus half the gradient of the objective at
// the step's solution, without the hold) pulls back inside leaves them.
// Returns the cells let go; `newly` the cells that joined.
int update_held(const std::vector<double>& free, const std::vector<double>& lower, const std::vector<double>& upper,
                const std::vector<double>& grad, std::vector<char>& held, int& newly);

// The step of the inversion problem from the model m (active, weighted) with
// pred = G m: r = dobs - pred, g = -(W^T W (m - mref) + the inactive-cell
// terms) as formrhs forms it (SMOOTH_MOD: the smallness term of m - mref and
// the derivative terms of m), A = W^T W of P.objective, the products through gprod
// and gtprod (every process holds every vector; the operator's reductions
// add the row blocks).
HybridResult hybrid_model_step(const InversionProblem& P, const std::vector<int>& mask, const std::vector<double>& m,
                               const std::vector<double>& mref, const std::vector<double>& dobs,
                               const std::vector<double>& pred, const std::vector<double>& gdiag,
                               const std::vector<double>& wdiag, const HybridSettings& s, std::vector<double>& dm,
                               HybridBasis* keep = nullptr, const Bounds* bounds = nullptr,
                               std::vector<double>* gradient = nullptr, const std::vector<double>* hold = nullptr);

}  // namespace vx
