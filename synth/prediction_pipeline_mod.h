// The prediction of vxsynth as one call, shared by the program and the
// Python module: the data a density model gives through the matrix.  It
// reads no file, writes none and reports only through the sink given.
#pragma once
#include <vector>

#include "frame_mod.h"
#include "matrix_file_mod.h"
#include "sens_operator_mod.h"

namespace vx {

// G m, one value per matrix row (every process holds all of them under
// mpirun), with m the density (g/cm3, one value per matrix column: the cells
// below the ground of the file, as read_model_active gives them for the
// active set of every cell below the ground) taken into the weighted form:
// times the cell weights of the file.  `file` is the head of the matrix file
// G was made from (mesh, air cells, cell weights).
std::vector<double> prediction_pipeline(const MatrixFile& file, const SensOperator& G, std::vector<double> density,
                                        OutputSink& out);

}  // namespace vx
