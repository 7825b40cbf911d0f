// The row loop of vxmatrx: for every datum held (cz.row_begin ..
// cz.row_end - 1) the sensitivity row (mGal per g/cm3), its division by the
// cell weights, and its compressed or single-precision storage, with the
// per-cell statistics over the rows held
//   sens_avg(k)  = (1/ndata) sum_i |G(i,k)|        (unweighted)
//   sens_diag(k) = sum_i (G(i,k)/w(k))^2            (weighted)
// and, when compressing, two accuracy tests: the model 0.01 g/cm3 in every
// active cell, and a compact block of 1 g/cm3 in a fixed box of cells.
// Parallel over the data in static contiguous blocks; the threads' sums are
// added in thread order, so a fixed thread count gives the same bytes.
#pragma once
#include <vector>

#include "calc_row_mod.h"
#include "compress_row_mod.h"

namespace vx {

struct KernelResult {
  long long nnz = 0;  // kept coefficients over the rows held (compressed)
  // Test data of every datum, exact and through the compressed rows (only
  // the entries of the rows held are set; compressed form only).
  std::vector<double> d_full, d_comp;  // uniform model 0.01 g/cm3
  std::vector<double> b_full, b_comp;  // compact block of 1 g/cm3
};

// sens_avg and sens_diag must hold ncell values; they are overwritten.
KernelResult kernel(const SensProblem& P, Compression& cz, std::vector<double>& sens_avg,
                    std::vector<double>& sens_diag);

// The record of the matrix file from a finished compression: the mesh,
// filter, cube, cell weights and data locations of P, the rows taken over
// from cz (left empty) and the diagonal of G^T G.  The block of rows held
// (row_begin, row_end, row_offsets) is left for the caller.
MatrixFile matrix_file_of(const SensProblem& P, Compression& cz, std::vector<double> sens_diag);

// The compact test block: a box of about a quarter of the mesh in each
// direction at a position drawn from a fixed seed (cells ib <= i < ie,
// jb <= j < je, kb <= k < ke), of which the cells below the ground count.
struct TestBox {
  int ib = 0, ie = 0, jb = 0, je = 0, kb = 0, ke = 0;
  bool has_column(int i, int j) const { return i >= ib && i < ie && j >= jb && j < je; }
};
TestBox test_box(const Mesh& mesh);
// The box's cells as one flag per active cell.
std::vector<char> test_block(const SensProblem& P);

}  // namespace vx
