// The component rows of the cell field (field/calc_fields_mod) against
// vxmatrx's gz row: component_row for gz is calc_row bit for bit, with and
// without the far field; a tensor row is the closed form for every cell.
#include <gtest/gtest.h>

#include <vector>

#include "calc_fields_mod.h"
#include "calc_row_mod.h"
#include "component_kernel_mod.h"

using namespace vx;

TEST(ComponentRows, GzRowIsCalcRowBitForBit) {
  const Mesh m = make_mesh(6, 5, 4, -30.0, -20.0, 10.0, {10, 12, 8, 15, 10, 9}, {9, 11, 10, 7, 13}, {3, 5, 8, 12});
  ColumnCounts above(m.ncolumns(), 0);
  for (int i = 0; i < m.nx; ++i)
    for (int j = 0; j < m.ny; ++j) above[column_index(m, i, j)] = (i + 2 * j) % 3;
  std::size_t n = 0;
  for (int c : above) n += static_cast<std::size_t>(m.nz - c);
  NodeTable ta, tb;
  std::vector<double> a(n), b(n), t(n), tf(n);
  for (const auto& p : {std::vector<double>{-3.0, 4.0, 12.0}, {3e3, -2e3, 500.0}, {-8.0, 0.0, 10.0}}) {
    for (bool far : {false, true}) {
      calc_row(ta, m, above, p[0], p[1], m.ztop - p[2], a, far);
      component_row(tb, m, above, p[0], p[1], m.ztop - p[2], Component::gz, b, far);
      for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(a[r], b[r]) << r << (far ? " far" : "");
    }
    component_row(tb, m, above, p[0], p[1], m.ztop - p[2], Component::gzz, t, false);
    component_row(tb, m, above, p[0], p[1], m.ztop - p[2], Component::gzz, tf, true);
    for (std::size_t r = 0; r < n; ++r) ASSERT_EQ(t[r], tf[r]);
  }
}
