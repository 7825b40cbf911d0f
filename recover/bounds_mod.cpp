#include "bounds_mod.h"

#include "alloc_guard.h"
#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

namespace {

// "cell 12 of the mesh (i, j, k = 2, 1, 3)" for active cell a (0-based).
std::string cell_text(const Mesh& mesh, const ActiveCells& act, std::size_t a) {
  for (std::size_t c = 0; c < act.index.size(); ++c)
    if (act.index[c] == static_cast<int>(a) + 1) {
      const std::size_t k = c % mesh.nz, i = (c / mesh.nz) % mesh.nx, j = c / (static_cast<std::size_t>(mesh.nz) * mesh.nx);
      return "at cell " + std::to_string(c + 1) + " of the mesh (i, j, k = " + std::to_string(i + 1) + ", " +
             std::to_string(j + 1) + ", " + std::to_string(k + 1) + ")";
    }
  return "at active cell " + std::to_string(a + 1);
}

}  // namespace

Bounds get_bounds(const ModelSource& lower_text, const ModelSource& upper_text, const Mesh& mesh,
                  const ActiveCells& act, const CellWeighting& w) {
  Bounds b;
  const std::size_t n = static_cast<std::size_t>(act.ncell);
  assign_or_stop(b.lower, n, 0.0, "get_bounds");
  assign_or_stop(b.upper, n, 0.0, "get_bounds");
  // Read as written (g/cm3), compared, then weighted: the message shows the
  // values of the files, not the stored products with the cell weights.
  read_model_active(lower_text, "lower bounds", mesh, act, b.lower, {}, ModelValues::density);
  read_model_active(upper_text, "upper bounds", mesh, act, b.upper, {}, ModelValues::density);
  const std::vector<double> lower = b.lower, upper = b.upper;
  auto check = [&](const Bounds& c) {
    for (std::size_t i = 0; i < n; ++i) {
      // Written as a negation so that a NaN bound is refused as well.
      if (!(c.lower[i] < c.upper[i]))
        fatal_exit("\nERROR: Upper bound should be greater than lower: " + fmt_es(lower[i], 12, 4) +
                   fmt_es(upper[i], 12, 4) + "\n" + cell_text(mesh, act, i) + "\n");
    }
  };
  check(b);
  apply_cell_weighting(mesh, act, b.lower, w);
  apply_cell_weighting(mesh, act, b.upper, w);
  // The weighting keeps the order of two values unless they are within its rounding.
  check(b);
  return b;
}

BoundCounts count_bound_cells(const Bounds& b, const std::vector<double>& model) {
  BoundCounts c;
  for (std::size_t i = 0; i < model.size(); ++i) {
    const double m = model[i];
    if (m < b.lower[i] || m > b.upper[i]) ++c.outside;
    else if (m == b.lower[i] || m == b.upper[i]) ++c.touching;
  }
  return c;
}

void check_model_bounds(const std::string& name, const std::vector<double>& model, const Bounds& b) {
  const BoundCounts c = count_bound_cells(b, model);
  if (c.touching > 0)
    warn_both("\nWARNING: number of cells in " + name + " touching bounds:" + fmt_i(c.touching, 8) + "\n\n");
  if (c.outside > 0)
    fatal_exit("\nERROR: number of cells in " + name + " outside bounds:" + fmt_i(c.outside, 8) + "\n\n");
}

}  // namespace vx
