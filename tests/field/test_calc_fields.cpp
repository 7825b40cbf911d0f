// Cell field: node function, vector line kernel, table, eight-corner sums,
// cell responses and the forward sum against an independent prism formula.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "calc_fields_mod.h"
#include "gmodel_mod.h"
#include "node_line_kernel.h"

using namespace vx;

namespace {

const double kPi = 3.14159265358979323846;

// Relative difference, measured against a given scale.
double rel(double a, double b, double scale) { return std::fabs(a - b) / scale; }

// ln(R + u) without cancellation when u < 0 (R - |u| is tiny for a far
// point on the negative side): R + u = (R^2 - u^2) / (R - u) = rest2 / (R - u).
long double ln_r_plus(long double R, long double u, long double rest2) {
  return u >= 0 ? std::log(R + u) : std::log(rest2 / (R - u));
}

// Independent closed form for the vertical attraction of a homogeneous prism
// (density 1 g/cm3) at the origin, corners relative to the point, z DOWN:
// gz = 0.00667384 * sum mu [x ln(y + R) + y ln(x + R) - z atan(x y / (z R))] with
// mu = (-1)^(i+j+k), in mGal for metres.  No table, no mirroring; long double
// so that it serves as the reference.
double prism_gz(double x1, double x2, double y1, double y2, double z1, double z2) {
  const long double xs[2] = {x1, x2}, ys[2] = {y1, y2}, zs[2] = {z1, z2};
  long double s = 0.0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        const long double x = xs[i], y = ys[j], z = zs[k];
        const long double R = std::sqrt(x * x + y * y + z * z);
        if (R == 0.0) continue;
        long double f = 0.0;
        if (x != 0.0) f += x * ln_r_plus(R, y, x * x + z * z);
        if (y != 0.0) f += y * ln_r_plus(R, x, y * y + z * z);
        if (z != 0.0) f -= z * std::atan(x * y / (z * R));
        s += ((i + j + k) % 2 == 0) ? f : -f;
      }
  return static_cast<double>(0.00667384L * s);
}

// gz of a full model by the independent formula, cell by cell.
double direct_gz(const Mesh& m, const ColumnCounts& above, const std::vector<double>& dens, double x0, double y0,
                 double z0) {
  const double d0 = m.ztop - z0;
  double g = 0.0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above.empty() ? 0 : above[column_index(m, i, j)]; k < m.nz; ++k) {
        const double rho = dens[m.cell(i, j, k)];
        if (!(std::fabs(rho) > 1e-8 && std::fabs(rho) < 1e8)) continue;
        g += rho * prism_gz(m.xn[i] - x0, m.xn[i + 1] - x0, m.yn[j] - y0, m.yn[j + 1] - y0, m.zn[k] - d0,
                            m.zn[k + 1] - d0);
      }
  return g;
}

// One cell's gz in mGal per g/cm3 through the table.
double table_gz(const Mesh& m, int i, int j, int k, double x0, double y0, double z0) {
  NodeTable tab;
  calc_fields(tab, m, {}, x0, y0, m.ztop - z0);
  return grav_factor * cell_response(tab, m, i, j, k);
}

Mesh test_mesh() {
  // 6 x 5 x 4 cells of uneven widths; x from -30, y from -20, top at 10.
  return make_mesh(6, 5, 4, -30.0, -20.0, 10.0, {10, 12, 8, 15, 10, 9}, {9, 11, 10, 7, 13}, {3, 5, 8, 12});
}

ColumnCounts test_counts(const Mesh& m) {
  ColumnCounts c(m.ncolumns(), 0);
  for (int i = 0; i < m.nx; ++i)
    for (int j = 0; j < m.ny; ++j) c[column_index(m, i, j)] = (i + 2 * j) % 3;  // 0..2 air cells
  return c;
}

}  // namespace

TEST(NodePhi, SingularCasesAreFiniteAndExact) {
  struct Case { double a, b, c, want; };
  const Case cases[] = {
      {0, 0, 0, 0.0},                              // node at the point
      {0, 0, 2, 2 * 2 * (kPi / 4)},                // on the vertical below: 2c atan2(c, c)
      {0, 0, -2, 2 * -2 * (3 * kPi / 4)},          // above
      {3, 0, 0, 3 * std::log(3.0)},                // b = 0, c = 0: only a ln(0 + a)
      {0, 5, 0, 5 * std::log(5.0)},                // a = 0, c = 0
      {0, 3, 4, 3 * std::log(5.0) + 8 * std::atan2(8.0, 4.0)},
  };
  for (const auto& c : cases) {
    const double v = node_phi(c.a, c.b, c.c);
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_NEAR(v, c.want, 1e-14 * (1 + std::fabs(c.want))) << c.a << " " << c.b << " " << c.c;
  }
  // Symmetric in the two horizontal distances.
  EXPECT_DOUBLE_EQ(node_phi(2.5, 7.0, -1.5), node_phi(7.0, 2.5, -1.5));
}

TEST(NodePhi, VectorKernelMatchesScalarFormula) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const int n = 64;
  std::vector<double> c(n), out(n);
  // Error measured against the size of the three terms (the value itself may
  // be a small difference of large terms).
  double worst = 0.0;
  for (int line = 0; line < 200; ++line) {
    const double scale = std::pow(10.0, 3 * dist(gen) + 1);  // 0.01 .. 1e4 metres
    const double a = line % 7 == 0 ? 0.0 : std::fabs(dist(gen)) * scale;
    const double b = line % 5 == 0 ? 0.0 : std::fabs(dist(gen)) * scale;
    for (int k = 0; k < n; ++k) c[k] = (k == 3 && a == 0 && b == 0) ? 0.0 : dist(gen) * scale;
    node_phi_line(a, b, c.data(), out.data(), n);
    for (int k = 0; k < n; ++k) {
      const double ref = node_phi(a, b, c[k]);
      if (ref == 0.0) {
        EXPECT_EQ(out[k], 0.0);
        continue;
      }
      const double r = std::sqrt(a * a + b * b + c[k] * c[k]);
      const double size = std::fabs(a * std::log(b + r)) + std::fabs(b * std::log(a + r)) +
                          std::fabs(2 * c[k] * std::atan2(a + b + r, c[k]));
      worst = std::max(worst, std::fabs(out[k] - ref) / size);
    }
  }
  EXPECT_LT(worst, 1e-14);
  // A value does not depend on its place in the block.
  std::vector<double> c2(n + 8, 1.0), out2(n + 8);
  for (int shift = 1; shift < 8; ++shift) {
    std::copy(c.begin(), c.end(), c2.begin() + shift);
    node_phi_line(3.0, 4.0, c.data(), out.data(), n);
    node_phi_line(3.0, 4.0, c2.data(), out2.data(), n + 8);
    for (int k = 0; k < n; ++k) ASSERT_EQ(out[k], out2[k + shift]) << shift;
  }
}

TEST(CellField, WorkedBlockValues) {
  // 2 x 2 x 1 block, x and y in [-1, 1], depth 1..2 below the point at its
  // centre line: the top of the mesh 1 unit below the point.
  const Mesh m = make_mesh(2, 2, 1, -1.0, -1.0, 0.0, {1, 1}, {1, 1}, {1});
  NodeTable tab;
  calc_fields(tab, m, {}, 0.0, 0.0, -1.0);
  // Quarter piece: x 0..1, y 0..1 (table indices 0 and node 3), depth nodes 0, 1.
  EXPECT_NEAR(gden(tab, 0, 3, 0, 3, 0, 1), -0.3290602, 5e-8);
  double total = 0.0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 2; ++i) total += cell_response(tab, m, i, j, 0);
  EXPECT_NEAR(grav_factor * total, 0.00878, 5e-6);
  EXPECT_NEAR(grav_factor * total, 4 * grav_factor * gden(tab, 0, 3, 0, 3, 0, 1), 1e-15);

  std::vector<double> gz(1);
  ObsSet obs;
  obs.ndata = 1;
  obs.x = {0.0};
  obs.y = {0.0};
  obs.z = {1.0};
  gmodel(m, {}, std::vector<double>(4, 1.0), obs, gz);
  EXPECT_NEAR(gz[0], grav_factor * total, 1e-16);
  EXPECT_NEAR(gz[0], direct_gz(m, {}, std::vector<double>(4, 1.0), 0, 0, 1), 1e-12);
}

TEST(CellField, SplitCellEqualsSumOfItsPieces) {
  // One cell straddling the point in x and y, and the same volume cut at the
  // point into four cells.
  const double x0 = 0.3, y0 = 0.7;
  const Mesh whole = make_mesh(1, 1, 1, -1.0, -0.5, 5.0, {3.0}, {3.5}, {2.0});
  const Mesh cut = make_mesh(2, 2, 1, -1.0, -0.5, 5.0, {x0 + 1.0, 2.0 - x0}, {y0 + 0.5, 3.0 - y0}, {2.0});
  for (double z0 : {8.0, 4.5, 2.0}) {  // above, inside the layer, below it
    const double g = table_gz(whole, 0, 0, 0, x0, y0, z0);
    double parts = 0.0;
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) parts += table_gz(cut, i, j, 0, x0, y0, z0);
    EXPECT_NEAR(g, parts, 1e-13 * std::fabs(g)) << z0;
  }
  // A cell ending exactly at the point's x is one piece; splitting at x only.
  const AxisPieces p = axis_pieces({-2.0, 0.3}, x0, 0);
  ASSERT_EQ(p.n, 1);
  EXPECT_EQ(p.p[0][0], 2);  // the face at the point first
  EXPECT_EQ(p.p[0][1], 1);
  const Mesh halves = make_mesh(2, 1, 1, -1.0, -0.5, 5.0, {x0 + 1.0, 2.0 - x0}, {3.5}, {2.0});
  const double g = table_gz(whole, 0, 0, 0, x0, 3.5, 8.0);
  EXPECT_NEAR(g, table_gz(halves, 0, 0, 0, x0, 3.5, 8.0) + table_gz(halves, 1, 0, 0, x0, 3.5, 8.0),
              1e-13 * std::fabs(g));
}

TEST(CellField, TransposedMeshGivesTheSameResponses) {
  const Mesh m = test_mesh();
  const Mesh t = make_mesh(m.ny, m.nx, m.nz, m.yn[0], m.xn[0], m.ztop, m.dy, m.dx, m.dz);
  NodeTable tm, tt;
  for (const auto& p : {std::vector<double>{-3.0, 4.0, 12.0}, {15.5, -30.0, 2.0}, {5.0, 5.0, -20.0}}) {
    calc_fields(tm, m, {}, p[0], p[1], m.ztop - p[2]);
    calc_fields(tt, t, {}, p[1], p[0], t.ztop - p[2]);
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = 0; k < m.nz; ++k) {
          const double a = cell_response(tm, m, i, j, k), b = cell_response(tt, t, j, i, k);
          EXPECT_NEAR(a, b, 1e-12 * std::fabs(a) + 1e-15);
        }
  }
}

TEST(CellField, ColumnResponsesAreBitIdenticalAndTopographyDoesNotChangeGroundCells) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  NodeTable flat, topo;
  std::vector<double> col(m.nz);
  // Points inside cells, on a node line, at the top plane and inside the mesh.
  for (const auto& p : {std::vector<double>{-3.0, 4.0, 12.0}, {-10.0, 0.0, 10.0}, {1.0, 2.0, 0.0}}) {
    calc_fields(flat, m, {}, p[0], p[1], m.ztop - p[2]);
    calc_fields(topo, m, above, p[0], p[1], m.ztop - p[2]);
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i) {
        const int k0 = above[column_index(m, i, j)];
        column_response(topo, axis_pieces(m.xn, p[0], i), axis_pieces(m.yn, p[1], j), k0, m.nz, col.data());
        for (int k = k0; k < m.nz; ++k) {
          EXPECT_EQ(col[k - k0], cell_response(topo, m, i, j, k));
          EXPECT_EQ(cell_response(topo, m, i, j, k), cell_response(flat, m, i, j, k));
        }
      }
  }
  // Interior node lines above the shallowest neighbouring ground hold zeros.
  ColumnCounts deep(m.ncolumns(), 3);
  calc_fields(topo, m, deep, 0.0, 0.0, 0.0);
  EXPECT_EQ(topo.at(2, 3, 3), 0.0);
  EXPECT_NE(topo.at(3, 3, 3), 0.0);
  EXPECT_NE(topo.at(0, 1, 3), 0.0);  // first node of an axis: always the whole line
}

TEST(CellField, PhysicalProperties) {
  const Mesh m = make_mesh(1, 1, 1, -5.0, -5.0, 0.0, {10}, {10}, {10});
  // Sign: attraction downwards above a positive mass, upwards below it.
  EXPECT_GT(table_gz(m, 0, 0, 0, 0, 0, 5), 0.0);
  EXPECT_LT(table_gz(m, 0, 0, 0, 0, 0, -15), 0.0);
  // Centre of the cube: zero by symmetry; mirror points give equal values.
  EXPECT_NEAR(table_gz(m, 0, 0, 0, 0, 0, -5), 0.0, 1e-12);
  EXPECT_NEAR(table_gz(m, 0, 0, 0, 3, 2, 5), table_gz(m, 0, 0, 0, -3, -2, 5), 1e-14);
  EXPECT_NEAR(table_gz(m, 0, 0, 0, 3, 2, 5), table_gz(m, 0, 0, 0, 2, 3, 5), 1e-14);
  EXPECT_NEAR(table_gz(m, 0, 0, 0, 3, 2, 5), -table_gz(m, 0, 0, 0, 3, 2, -15), 1e-14);
  // Far field: a point mass (1000 m3 of 1 g/cm3, centre at elevation -5)
  // seen from 2 km horizontally and 1.5 km above.
  const double d = 2000.0, h = 1500.0, r = std::hypot(d, h);
  const double g = table_gz(m, 0, 0, 0, 0.6 * d, 0.8 * d, h - 5.0);
  EXPECT_NEAR(g / (0.00667384 * 1000.0 * h / (r * r * r)), 1.0, 1e-5);
}

TEST(CellField, ForwardSumMatchesIndependentPrismFormula) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  std::vector<double> dens(m.ncells());
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (auto& v : dens) v = dist(gen);
  dens[m.cell(2, 2, 3)] = 2e8;   // outside the window: ignored
  dens[m.cell(3, 1, 3)] = 1e-9;  // ignored
  ObsSet obs;
  // Above, beside (outside the mesh horizontally), inside (borehole, between
  // node planes), below and far.
  const std::vector<std::vector<double>> pts = {{-3.0, 4.0, 12.0},  {25.0, -10.0, 15.0}, {-12.5, 2.5, 4.0},
                                                {7.0, 19.0, -1.5},  {40.0, 60.0, 5.0},   {0.5, 0.5, -40.0},
                                                {3e3, -2e3, 500.0}, {-1.0, -2.0, 10.0}};
  for (const auto& p : pts) {
    obs.x.push_back(p[0]);
    obs.y.push_back(p[1]);
    obs.z.push_back(p[2]);
  }
  obs.ndata = static_cast<int>(pts.size());
  std::vector<double> gz(obs.ndata);
  gmodel(m, above, dens, obs, gz);
  for (int n = 0; n < obs.ndata; ++n) {
    const double ref = direct_gz(m, above, dens, obs.x[n], obs.y[n], obs.z[n]);
    // Scale: the field the same model would give with all densities positive.
    std::vector<double> absd(dens.size());
    for (std::size_t c = 0; c < dens.size(); ++c) absd[c] = std::fabs(dens[c]);
    const double scale = direct_gz(m, above, absd, obs.x[n], obs.y[n], obs.z[n]);
    EXPECT_LT(rel(gz[n], ref, std::fabs(scale)), n == 6 ? 1e-7 : 1e-10) << n << " " << gz[n] << " " << ref;
  }
}

// Beyond far_field_ratio times its largest side, a cell's far-field response
// matches the independent prism formula to 1e-7 of V/R^2 (the point-mass
// scale): cubes, flat and tall cells, in every direction including cells
// level with the point, at the ratio and beyond.  Nearer in, the error grows
// as (side / distance)^4, which is why nearer cells use the table.  The
// corrections are taken in single precision when the mesh and point allow
// (the one-cell mesh) and in double otherwise (the same cell over a layer
// 2^16 times its size): both meet the bound and differ by under 2e-9 of
// V/R^2.
TEST(CellField, FarFieldMatchesPrismBeyondItsRatio) {
  const double shapes[][3] = {{50, 50, 50}, {50, 50, 25}, {20, 40, 80}, {100, 25, 10}, {30, 30, 240}};
  const double dirs[][3] = {{1, 0, 0},        {0.6, 0.8, 0},    {0.5, 0.5, 0.7071},
                            {0.1, 0.2, 0.97}, {0.3, -0.9, 0.3}, {-0.7, 0.1, -0.7}};
  for (const auto& s : shapes)
    for (const auto& d : dirs)
      for (double f : {1.0, 1.7, 6.0, 20.0}) {
        const double h = std::max({s[0], s[1], s[2]});
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double R = far_field_ratio * h * f;
        // One cell centred at (0, 0, depth 5000); the point at centre - u.
        const Mesh m = make_mesh(1, 1, 1, -s[0] / 2, -s[1] / 2, 0.0, {s[0]}, {s[1]}, {s[2]});
        const Mesh deep = make_mesh(1, 1, 2, -s[0] / 2, -s[1] / 2, 0.0, {s[0]}, {s[1]}, {s[2], 65536.0 * h});
        const double ux = R * d[0] / n, uy = R * d[1] / n, uz = R * d[2] / n;
        const double dc = s[2] / 2;
        const double x0 = -ux, y0 = -uy, d0 = dc - uz;
        double F = 0.0, Fd = 0.0;
        NodeTable tab, tabd;
        calc_fields(tab, m, {}, x0, y0, d0, true);
        far_column_response(tab, m, 0, 0, 0, 1, &F);
        calc_fields(tabd, deep, {}, x0, y0, d0, true);
        far_column_response(tabd, deep, 0, 0, 0, 1, &Fd);
        ASSERT_TRUE(tab.far_single);
        ASSERT_FALSE(tabd.far_single);
        const double want =
            prism_gz(m.xn[0] - x0, m.xn[1] - x0, m.yn[0] - y0, m.yn[1] - y0, m.zn[0] - d0, m.zn[1] - d0);
        const double scale = 0.00667384 * s[0] * s[1] * s[2] / (R * R);
        EXPECT_LT(rel(grav_factor * F, want, scale), 1e-7)
            << s[0] << "x" << s[1] << "x" << s[2] << " dir " << d[0] << "," << d[1] << "," << d[2] << " f " << f << ": "
            << grav_factor * F << " vs " << want;
        EXPECT_LT(rel(grav_factor * Fd, want, scale), 1e-7) << "double, f " << f;
        EXPECT_LT(rel(grav_factor * F, grav_factor * Fd, scale), 2e-9) << "single against double, f " << f;
      }
  // A point 2^17 sides away keeps the corrections in double; there the
  // field is the point mass's to (side / distance)^2.
  {
    const Mesh m = make_mesh(1, 1, 1, -25.0, -25.0, 0.0, {50}, {50}, {50});
    const double R = 131072.0 * 50.0, uz = 0.6 * R;
    NodeTable tab;
    calc_fields(tab, m, {}, -0.8 * R, 0.0, 25.0 - uz, true);
    EXPECT_FALSE(tab.far_single);
    double F = 0.0;
    far_column_response(tab, m, 0, 0, 0, 1, &F);
    const double V = 50.0 * 50.0 * 50.0;
    EXPECT_LT(rel(F, -V * uz / (R * R * R), V / (R * R)), 1e-7);
  }
  // Well inside the ratio the expansion is visibly off: the table is needed.
  const Mesh m = make_mesh(1, 1, 1, -25.0, -25.0, 0.0, {50}, {50}, {50});
  double F = 0.0;
  NodeTable tab;
  calc_fields(tab, m, {}, -60.0, 0.0, 0.0, true);
  far_column_response(tab, m, 0, 0, 0, 1, &F);
  const double want = prism_gz(-25.0 + 60.0, 25.0 + 60.0, -25.0, 25.0, 0.0, 50.0);
  EXPECT_GT(std::fabs(grav_factor * F - want), 1e-6 * std::fabs(want) + 1e-12);
}
