// Diagnostics of the sensitivities: the average-sensitivity model files and
// the rebuild of the average absolute sensitivity from the compressed rows.
#pragma once
#include <string>
#include <vector>

#include "calc_row_mod.h"
#include "compress_row_mod.h"

namespace vx {

// One line per mesh cell in cell order: " 1.0E-20" for a cell above the
// ground, else v(k) / cell volume (k the active position) as ES12.5.  v holds
// one value per cell below the ground; the file is replaced, all or nothing.
void write_sensitivity_model(const std::vector<double>& v, const Mesh& mesh, const ColumnCounts& above,
                             const std::string& name);

// out(k) = (1/ndata) sum_i |row_i(k) * w(k)| over the rows given (the rows
// held), with row_i the weighted row of datum i rebuilt from its kept
// coefficients by the inverse transform.  Parallel over the rows; the
// threads' sums are added in thread order.  out is resized to ncell.
void uncompressg(const SensProblem& P, const Compression& cz, const std::vector<SparseRow>& rows,
                 std::vector<double>& out);

}  // namespace vx
