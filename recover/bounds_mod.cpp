#include "bounds_mod.h"

#include "alloc_guard.h"
#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

Bounds get_bounds(const std::string& lower_text, const std::string& upper_text, const Mesh& mesh,
                  const ActiveCells& act, const CellWeighting& w) {
  Bounds b;
  const std::size_t n = static_cast<std::size_t>(act.ncell);
  assign_or_stop(b.lower, n, 0.0, "get_bounds");
  assign_or_stop(b.upper, n, 0.0, "get_bounds");
  read_model_active(lower_text, "lower bounds", mesh, act, b.lower, w);
  read_model_active(upper_text, "upper bounds", mesh, act, b.upper, w);
  for (std::size_t i = 0; i < n; ++i) {
    // Written as a negation so that a NaN bound is refused as well.
    if (!(b.lower[i] < b.upper[i]))
      fatal_exit("\nERROR: Upper bound should be greater than lower: " + fmt_es(b.lower[i], 12, 4) +
                 fmt_es(b.upper[i], 12, 4) + "\n");
  }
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
    to_both("\nWARNING: number of cells in " + name + " touching bounds:" + fmt_i(c.touching, 8) + "\n\n");
  if (c.outside > 0)
    fatal_exit("\nERROR: number of cells in " + name + " outside bounds:" + fmt_i(c.outside, 8) + "\n\n");
}

}  // namespace vx
