// Model space and starting point of the inversion: active cells, reference
// model, fixed values of the cells that do not take part, initial model and
// bounds, all in the weighted form (values of cells below the ground times
// their cell weight from the matrix file).
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "bounds_mod.h"
#include "mesh_mod.h"

namespace vx {

struct ModelSetup {
  ActiveCells act;            // with inactive_values and m_inf from the reference model
  std::vector<double> mref;   // ncell
  std::vector<double> m0;     // ncell
  Bounds bounds;
};

// In this order: active cells from active_text (control line 7); the refusal
// of SMOOTH_MOD_DIF together with inactive cells with influence; reference
// model (line 6, full mesh) and the inactive values taken from it; initial
// model (line 5); bounds (lines 8, 9); the initial model checked against the
// bounds.  cell_weight and above come from the matrix file.
ModelSetup setup_models(const ActiveSource& active_text, const ModelSource& initial_text,
                        const ModelSource& reference_text, const ModelSource& lower_text,
                        const ModelSource& upper_text, bool smooth_mod_dif, const Mesh& mesh,
                        const ColumnCounts& above, const std::vector<double>& cell_weight);

}  // namespace vx
