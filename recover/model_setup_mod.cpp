/*
 * Builds the model space and starting point: the active cells, then the reference model read over
 * the whole mesh, from which the inactive cells' values are taken before it is reduced to the
 * active cells, then the initial model and the bounds, and last a check of the initial model
 * against them.
 */
#include "model_setup_mod.h"

#include "alloc_guard.h"
#include "frame_mod.h"
#include "layout_mod.h"
#include "model_io_mod.h"

namespace vx {

ModelSetup setup_models(const ActiveSource& active_text, const ModelSource& initial_text,
                        const ModelSource& reference_text, const ModelSource& lower_text,
                        const ModelSource& upper_text, bool smooth_mod_dif, const Mesh& mesh,
                        const ColumnCounts& above, const std::vector<double>& cell_weight) {
  ModelSetup s;
  s.act = get_active_cells(active_text, mesh, above);
  if (smooth_mod_dif && s.act.ninf > 0)
    fatal_exit("\nError: cannot use SMOOTH_MOD_DIF with inactive cells with influence(-1).\n");

  const std::size_t ncell = static_cast<std::size_t>(s.act.ncell);
  std::vector<double> full;
  assign_or_stop(full, mesh.ncells(), 0.0, "setup_models");
  assign_or_stop(s.mref, ncell, 0.0, "setup_models");
  assign_or_stop(s.m0, ncell, 0.0, "setup_models");

  const CellWeighting w{&cell_weight, &above};
  read_model_full(reference_text, "reference model", mesh, full, w, ModelValues::density);
  // Must run on the full-mesh array, before compress_full_model keeps only the active cells.
  set_inactive_values(s.act, mesh, above, full);
  const CellLayout L{mesh, s.act, above};
  compress_full_model(L, full, s.mref);
  // Swapping with an empty vector releases the full-mesh buffer before the initial model is read.
  std::vector<double>().swap(full);

  read_model_active(initial_text, "initial model", mesh, s.act, s.m0, w, ModelValues::density);
  s.bounds = get_bounds(lower_text, upper_text, mesh, s.act, w);
  check_model_bounds("initial model", s.m0, s.bounds);
  return s;
}

}  // namespace vx
