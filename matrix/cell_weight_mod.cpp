/*
 * Reads the per-active-cell weights into a zero-filled vector and checks them, naming the first
 * weight that is not finite and positive by its mesh cell when one maps to it.
 */
#include "cell_weight_mod.h"

#include <cmath>
#include <new>

#include "format_mod.h"
#include "frame_mod.h"
#include "model_io_mod.h"

namespace vx {

std::vector<double> read_cell_weight(const ModelSource& spec, const Mesh& mesh, const ActiveCells& act) {
  std::vector<double> w;
  try {
    w.assign(static_cast<std::size_t>(act.ncell), 0.0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("matrx");
  }
  read_model_active(spec, "weighting", mesh, act, w);
  check_cell_weights(w, mesh, act);
  return w;
}

void check_cell_weights(const std::vector<double>& w, const Mesh& mesh, const ActiveCells& act) {
  std::size_t bad = 0;
  while (bad < w.size() && std::isfinite(w[bad]) && w[bad] > 0.0) ++bad;
  if (bad == w.size()) return;
  // Find the mesh cell of active position bad + 1.
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        // act.index is compared with bad + 1, so it holds 1-based active positions.
        if (act.index[c] != static_cast<int>(bad) + 1) continue;
        fatal_exit("\nERROR: cell weights must be positive and finite; the weight of cell " + std::to_string(c + 1) +
                   " (i, j, k) = (" + std::to_string(i + 1) + ", " + std::to_string(j + 1) + ", " +
                   std::to_string(k + 1) + ") is " + trim(fmt_es(w[bad], 12, 5)) + "\n");
      }
  // Reached only if no mesh cell has that active position.
  fatal_exit("\nERROR: cell weights must be positive and finite; active cell " + std::to_string(bad + 1) +
             " has the weight " + trim(fmt_es(w[bad], 12, 5)) + "\n");
}

}  // namespace vx
