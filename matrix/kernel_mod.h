// The row loop of vxmatrx: for every datum the sensitivity row (mGal per
// g/cm3), its division by the cell weights, and its compressed or
// single-precision storage, with the per-cell statistics
//   sens_avg(k)  = (1/ndata) sum_i |G(i,k)|        (unweighted)
//   sens_diag(k) = sum_i (G(i,k)/w(k))^2            (weighted)
// and, when compressing, the accuracy test on the model 0.01 g/cm3 in every
// active cell.  Parallel over the data in static contiguous blocks.
#pragma once
#include <vector>

#include "calc_row_mod.h"
#include "compress_row_mod.h"

namespace vx {

struct KernelResult {
  long long nnz = 0;             // kept coefficients over all rows (compressed)
  double relative_error = -1.0;  // mean |d_full - d_comp| / |d_full| of the test model (compressed)
};

// sens_avg and sens_diag must hold ncell values; they are overwritten.
// With `diagnostics` the test data files are written by the report.
KernelResult kernel(const SensProblem& P, Compression& cz, std::vector<double>& sens_avg,
                    std::vector<double>& sens_diag, bool diagnostics);

}  // namespace vx
