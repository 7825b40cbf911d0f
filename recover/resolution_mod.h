// The model resolution of the smooth stage: the diagonal of
//   R = (G^T G + beta A)^-1 G^T G,      A = W^T W,
// at the stage's final beta, on its free cells (cells held at a bound are
// not estimated by the data: their resolution is 0, and the problem is the
// one of the free cells alone).  R_ii is the part of a unit change of cell i
// that the inversion would give back in cell i from its own data: near 1 a
// cell the data decide alone, near 0 a cell the regulariser fills in.  The
// diagonal does not depend on the scaling of the model by the cell weights
// (a diagonal change of variables leaves it unchanged), so it holds for the
// densities as written.
//
// Two estimates.  The run's (model_resolution) is the local one
// (local_resolution, below): each tile of columns solved exactly with the
// cells and data near it; it needs A as a seven-point stencil on the mesh's
// columns and layers (checked) and the rows of G one at a time.  Where A is
// of another form the Krylov projection that follows is taken.
//
// Krylov projection.  R is never formed: its diagonal is that of the Galerkin
// projection of (G^T G + beta A)^-1 on a basis X of the model space,
//   R_X = X (X^T (G^T G + beta A) X)^-1 X^T G^T G,
// d_i = x_i^T (X^T (G^T G + beta A) X)^-1 c_i with x_i, c_i the rows of X and
// G^T G X.  X is the Lanczos space of the pencil (G^T G, A): from
// x1 ~ A^-1 G^T w (w a fixed pseudo-random sign vector of the data),
// x_{k+1} ~ A^-1 G^T G x_k, each orthogonalised against the basis (twice is
// enough), A^-1 applied by a Jacobi-preconditioned conjugate-gradient solve
// (inner_tol; A products cost a small part of a G product).  The columns of
// R lie in A^-1 range(G^T), so once X spans it (at most ndata + 1 columns)
// the projection is R itself; before that X holds the leading generalised
// eigenvectors, the directions the data resolve best, which carry the
// diagonal.  Measured: with the solve on A only a few steps deep the space
// drifts from A^-1 range(G^T) and the error at the full basis stays at
// 20-35 % (against 2-5 % at inner_tol 1e-4 to 1e-6).  The diagonal is formed
// at checkpoints k = first_check, x growth, ... and the basis grows until two
// successive checkpoints agree to `tol` (relative 2-norm over the cells), the
// change being reported as the estimate's accuracy; at the basis limit the
// estimate is reported as not converged.
//
// Cost per column: one G and one G^T product (a pass of the smooth stage),
// the inner solve's A products, the orthogonalisation; at a checkpoint
// O(n k^2) for the diagonal.  The columns needed grow with the data's degrees
// of freedom (the trace of R): a few times the trace.  Memory: X and
// G^T G X in single precision (2 n k values) and G X (nd k doubles).
//
// The products come in as functions (like the hybrid solve), so the same
// code serves the inversion and dense tests; compute code only: no message,
// no file.  The bits do not depend on the thread count.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>

#include "cg_mod.h"

namespace vx {

struct ResolutionProblem {
  std::function<void(const std::vector<double>& x, std::vector<double>& d)> G;   // d = G x
  std::function<void(const std::vector<double>& d, std::vector<double>& x)> Gt;  // x = G^T d
  std::function<void(const std::vector<double>& x, std::vector<double>& y)> A;   // y = A x
  std::vector<int> mask;      // 1 free, 0 held (n)
  std::vector<double> wdiag;  // the diagonal of A (n)
  std::size_t ndata = 0;
  double beta = 0.0;
};

// The problem as the local estimate sees it: the cells on a grid of
// columns (column i + nx j, layer k), the column each datum lies over, the
// rows of G one at a time.  A is read from ResolutionProblem::A (a
// seven-point stencil on the columns and layers, found by 27 products).
struct ResolutionGrid {
  int nx = 0, ny = 0, nz = 0;
  std::vector<int> cell_col, cell_layer;  // per cell
  std::vector<int> data_col;              // per datum
  // The rows this process holds: [offsets[rank], offsets[rank + 1]) over
  // the ranks (empty: every row here).  With several ranks each reads its
  // own rows and the windows are gathered; every rank then solves its share
  // of the tiles and the diagonal is summed over the ranks (each cell comes
  // from one tile: the sum adds zeros).
  std::vector<std::int64_t> offsets;
  // row(a, i0, i1, out, work): out (n) = row a of G over the cells (a row
  // this process holds), wanted only on the cells of the columns i0 <= i < i1
  // (every j; the others may hold anything); called from several threads at
  // once, each with its own out and work.
  std::function<void(int a, int i0, int i1, std::vector<double>& out, std::vector<double>& work)> row;
};

struct ResolutionSettings {
  double tol = 0.02;        // successive checkpoints agree to this (relative 2-norm)
  int max_basis = 400;      // columns at most (also at most ndata + 1)
  int first_check = 16;     // the first checkpoint
  double growth = 1.5;      // checkpoint k -> ceil(growth k)
  int inner_steps = 500;    // conjugate-gradient steps on A in the expansion, at most
  double inner_tol = 1e-6;  // ... until the preconditioned residual falls below this (relative)
  std::uint64_t seed = 20261214;
  // The local estimate: tiles of tile x tile columns, each solved with the
  // cells and data of the columns within margin of it.
  int tile = 4;
  int margin = 2;
  int check_tiles = 16;  // tiles solved again with margin - 1: the estimate's accuracy
};

enum class ResolutionMethod { krylov, local };

struct ResolutionResult {
  ResolutionMethod method = ResolutionMethod::krylov;
  int tiles = 0;             // local: tiles solved
  double store_bytes = 0.0;  // local: the rows kept (window of every datum)
  double row_seconds = 0.0;  // local: wall time of reading the rows (seconds holds the whole)
  std::vector<double> diag;  // R_ii on the free cells, 0 on the held ones (n)
  double change = 0.0;       // relative change of the diagonal between the last two checkpoints
  double trace = 0.0;        // sum of the diagonal (the data's degrees of freedom in the model)
  int basis = 0;             // columns of X at the end
  int passes = 0;            // G and G^T product pairs
  int a_products = 0;        // products with A
  bool converged = false;    // the checkpoints agreed to tol (else: the basis limit or the space ran out)
  bool exhausted = false;    // the Krylov space ended (the basis holds every direction it reaches)
  double seconds = 0.0;
};

// The basis limit of a run: at most ndata + 1 columns (the space ends
// there), within resolution_basis_bytes for X, G^T G X and G X.
constexpr double resolution_basis_bytes = 1024.0 * 1024 * 1024;
int resolution_basis_limit(std::size_t ncell, std::size_t ndata);

ResolutionResult resolution_diagonal(const ResolutionProblem& P, const ResolutionSettings& s);

// The local estimate: R_ii from the problem restricted to the cells and data
// of the columns near cell i.  Empty diag when A is not a seven-point stencil
// on the grid (the caller then takes the Krylov estimate).
ResolutionResult local_resolution(const ResolutionProblem& P, const ResolutionGrid& g, const ResolutionSettings& s);

// The resolution of the inversion problem P at beta on the free cells
// (mask): the local estimate (s.tile > 0; the rows read through the operator,
// under mpirun each process its own), else or when A is not a seven-point
// stencil the Krylov projection with products as the hybrid solve takes them
// (every process holds every vector); wdiag the diagonal of W^T W.
ResolutionResult model_resolution(const InversionProblem& P, const std::vector<int>& mask, double beta,
                                  const std::vector<double>& wdiag, const ResolutionSettings& s);

}  // namespace vx
