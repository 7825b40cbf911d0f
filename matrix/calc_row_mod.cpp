#include "calc_row_mod.h"

#include "frame_mod.h"

namespace vx {

void calc_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
              std::vector<double>& g) {
  calc_fields(tab, mesh, above, x0, y0, d0);
  const std::size_t n = g.size();
  double* out = g.data();
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny; ++j) {
    // A cell whose span contains the point is split there (two pieces).
    const AxisPieces yp = axis_pieces(mesh.yn, y0, j);
    for (int i = 0; i < mesh.nx; ++i) {
      const int top = above.empty() ? 0 : above[column_index(mesh, i, j)];
      if (top >= mesh.nz) continue;
      const std::size_t len = static_cast<std::size_t>(mesh.nz - top);
      if (r + len > n) internal_stop("indx /= size(g)");
      const AxisPieces xp = axis_pieces(mesh.xn, x0, i);
      // Same sums as cell_response, computed down the column.
      column_response(tab, xp, yp, top, mesh.nz, out + r);
      for (std::size_t k = 0; k < len; ++k) out[r + k] *= grav_factor;
      r += len;
    }
  }
  if (r != n) internal_stop("indx /= size(g)");
}

}  // namespace vx
