/*
 * Routes all output to the given sink for the call, weights the density by the file's cell
 * weights, and returns G times it.
 */
#include "prediction_pipeline_mod.h"

#include "active_mod.h"
#include "model_io_mod.h"

namespace vx {

std::vector<double> prediction_pipeline(const MatrixFile& file, const SensOperator& G, std::vector<double> density,
                                        OutputSink& out) {
  const SinkScope scope(out);
  const ActiveCells act = get_active_cells("null", file.mesh, file.above);
  // The model length, the active cell count and the matrix width must all agree, or the run stops.
  if (density.size() != static_cast<std::size_t>(act.ncell) || act.ncell != G.width())
    internal_stop("size(model) /= ncell_mtx");
  apply_cell_weighting(file.mesh, act, density, CellWeighting{&file.cell_weight, &file.above});
  std::vector<double> pred;
  G.mult(density, pred);
  return pred;
}

}  // namespace vx
