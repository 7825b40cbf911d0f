#include "prediction_pipeline_mod.h"

#include "active_mod.h"

namespace vx {

std::vector<double> prediction_pipeline(const MatrixFile& file, const SensOperator& G, const ModelSource& model,
                                        OutputSink& out) {
  const SinkScope scope(out);
  // Every cell below the ground is active: the model vector has one entry
  // per matrix column.
  const ActiveCells act = get_active_cells("null", file.mesh, file.above);
  std::vector<double> m(static_cast<std::size_t>(act.ncell));
  read_model_active(model, "model", file.mesh, act, m, CellWeighting{&file.cell_weight, &file.above},
                    ModelValues::density);
  std::vector<double> pred;
  G.mult(m, pred);
  return pred;
}

}  // namespace vx
