/*
 * Writes each ground column straight into g at its running offset; the done and plane callbacks do
 * nothing.
 */
#include "calc_row_mod.h"

#include "frame_mod.h"

namespace vx {

void calc_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
              std::vector<double>& g, bool far_field) {
  const std::size_t n = g.size();
  const std::size_t r = for_each_row_column(
      tab, mesh, above, x0, y0, d0, far_field,
      [&](std::size_t r0, std::size_t len) {
        if (r0 + len > n) internal_stop("indx /= size(g)");
        return g.data() + r0;
      },
      [](int, int, int, std::size_t, const double*, std::size_t) {}, [](int) {});
  // A g longer than the cells walked also stops here.
  if (r != n) internal_stop("indx /= size(g)");
}

}  // namespace vx
