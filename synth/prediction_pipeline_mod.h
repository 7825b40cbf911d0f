// The prediction of vxsynth as one call, shared by the program and the
// Python module: the data a density model gives through the matrix.  It
// writes no file and reports only through the sink given.
#pragma once
#include <vector>

#include "frame_mod.h"
#include "matrix_file_mod.h"
#include "model_io_mod.h"
#include "sens_operator_mod.h"

namespace vx {

// G m, one value per matrix row (every process holds all of them under
// mpirun), with m the density (g/cm3) of `model` on the matrix columns (the
// cells below the ground of the file) in the weighted form: times the cell
// weights of the file.  `file` is the head of the matrix file G was made
// from (mesh, air cells, cell weights).  The model is checked as vxsynth
// reads it (finite densities in range; a file of one value per mesh cell
// or "VALUE c").
std::vector<double> prediction_pipeline(const MatrixFile& file, const SensOperator& G, const ModelSource& model,
                                        OutputSink& out);

}  // namespace vx
