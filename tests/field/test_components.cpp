// Gravity vector and tensor of the cell field: node functions (vector line
// kernel against the strict scalar form), every component against an
// independent long-double prism sum on subdivided cells, finite differences
// of the vector field, the trace, symmetries and signs, points on face
// planes, edges and corners, and gz unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "calc_fields_mod.h"
#include "component_kernel_mod.h"
#include "component_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "node_line_kernel.h"

using namespace vx;

namespace {

using LD = long double;
const LD kPiL = 3.141592653589793238462643383279502884L;
const Component kAll[] = {Component::gx,  Component::gy,  Component::gz,  Component::gxx, Component::gxy,
                          Component::gxz, Component::gyy, Component::gyz, Component::gzz};
const Component kTensor[] = {Component::gxx, Component::gxy, Component::gxz,
                             Component::gyy, Component::gyz, Component::gzz};

// ---- independent reference --------------------------------------------------
// Relative corner coordinates (xi east, eta north, zeta DOWN) of a prism with
// signed bounds, no mirroring and no table, in long double.

// ln(u + R) for the corner with u along one axis and v, w the other two:
// for u < 0 as ln(v^2 + w^2) - ln(R - u), where ln(v^2 + w^2) = ln 0 (the
// corner on the line through the point along u, behind it) is the same for
// both corners of that line and dropped.
LD ln_plus(LD u, LD v, LD w, LD R) {
  if (u >= 0) return std::log(u + R);
  const LD q = v * v + w * w;
  return q == 0 ? -std::log(R - u) : std::log(q / (R - u));
}

// atan(v z / (u R)) (gxx: u = xi, v = eta; gyy the other way round) with
// u = 0 read as the limit u -> 0 from the side `side` (+1 or -1), taken
// after z -> 0+ (the point just above a depth plane through it).
LD atan_h(LD u, LD v, LD z, LD R, int side) {
  if (u != 0) return std::atan(v * z / (u * R));
  if (v == 0) return 0.0L;
  return (v > 0 ? 1 : -1) * (z < 0 ? -1 : 1) * side * kPiL / 2;
}

// atan(x y / (z R)) with z = 0 read as z -> 0+.
LD atan_z(LD x, LD y, LD z, LD R) {
  if (z != 0) return std::atan(x * y / (z * R));
  if (x * y == 0) return 0.0L;
  return (x * y > 0 ? 1 : -1) * kPiL / 2;
}

// Integral over the prism [x1,x2] x [y1,y2] x [z1,z2] (relative to the point)
// of the kernel of component c, times G and the unit (mGal or E per g/cm3).
// On a face plane through the point the x and y limits are taken from outside
// the prism, the z limit from above (the point just above the plane).
LD ref_prism(Component c, LD x1, LD x2, LD y1, LD y2, LD z1, LD z2) {
  const LD xs[2] = {x1, x2}, ys[2] = {y1, y2}, zs[2] = {z1, z2};
  // The point just outside: a prism east of it sees xi -> 0+.
  const int sx = (x1 + x2 > 0) ? 1 : -1, sy = (y1 + y2 > 0) ? 1 : -1;
  LD s = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) {
        const LD x = xs[i], y = ys[j], z = zs[k];
        const LD R = std::sqrt(x * x + y * y + z * z);
        if (R == 0) continue;
        LD f = 0;
        switch (c) {
          case Component::gx:  // -(y ln(z+R) + z ln(y+R) - x atan(yz/(xR)))
            f = -((y != 0 ? y * ln_plus(z, x, y, R) : 0) + (z != 0 ? z * ln_plus(y, x, z, R) : 0) -
                  (x != 0 ? x * std::atan(y * z / (x * R)) : 0));
            break;
          case Component::gy:
            f = -((x != 0 ? x * ln_plus(z, x, y, R) : 0) + (z != 0 ? z * ln_plus(x, y, z, R) : 0) -
                  (y != 0 ? y * std::atan(x * z / (y * R)) : 0));
            break;
          case Component::gz:
            f = -((x != 0 ? x * ln_plus(y, x, z, R) : 0) + (y != 0 ? y * ln_plus(x, y, z, R) : 0) -
                  (z != 0 ? z * std::atan(x * y / (z * R)) : 0));
            break;
          case Component::gxx: f = -atan_h(x, y, z, R, sx); break;
          case Component::gyy: f = -atan_h(y, x, z, R, sy); break;
          case Component::gzz: f = -atan_z(x, y, z, R); break;
          case Component::gxy: f = ln_plus(z, x, y, R); break;
          case Component::gxz: f = ln_plus(y, x, z, R); break;
          case Component::gyz: f = ln_plus(x, y, z, R); break;
        }
        s += ((i + j + k) % 2 == 1) ? f : -f;  // + at the upper bounds (i = j = k = 1)
      }
  const LD G = 6.67384e-11L * 1000.0L;
  return s * G * (is_tensor(c) ? 1e9L : 1e5L);
}

// The same prism cut into 2 x 2 x 2 parts at uneven fractions, so that the
// reference shares no corner sum with the cell: the parts' faces do not lie
// on any test point's planes.
LD ref_cell(Component c, LD x1, LD x2, LD y1, LD y2, LD z1, LD z2) {
  const LD f = 0.4142L;
  const LD xs[3] = {x1, x1 + f * (x2 - x1), x2}, ys[3] = {y1, y1 + f * (y2 - y1), y2},
           zs[3] = {z1, z1 + f * (z2 - z1), z2};
  LD s = 0;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) s += ref_prism(c, xs[i], xs[i + 1], ys[j], ys[j + 1], zs[k], zs[k + 1]);
  return s;
}

// A component of a whole model by the reference, cell by cell (the density
// window of the forward sum applied as there).
double ref_model(Component c, const Mesh& m, const ColumnCounts& above, const std::vector<double>& dens, double x0,
                 double y0, double z0) {
  const LD d0 = static_cast<LD>(m.ztop) - z0;
  LD g = 0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above.empty() ? 0 : above[column_index(m, i, j)]; k < m.nz; ++k) {
        const double rho = dens[m.cell(i, j, k)];
        if (!(std::fabs(rho) > density_min && std::fabs(rho) < density_max)) continue;
        g += rho * ref_cell(c, static_cast<LD>(m.xn[i]) - x0, static_cast<LD>(m.xn[i + 1]) - x0,
                            static_cast<LD>(m.yn[j]) - y0, static_cast<LD>(m.yn[j + 1]) - y0,
                            static_cast<LD>(m.zn[k]) - d0, static_cast<LD>(m.zn[k + 1]) - d0);
      }
  return static_cast<double>(g);
}

// Gauss-Legendre (8 points per axis on 4 x 4 x 4 parts) of the kernels, for
// points well away from the prism: checks the reference's signs and factors.
double gl_prism(Component c, double x1, double x2, double y1, double y2, double z1, double z2) {
  const double t[8] = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
                       0.1834346424956498,  0.5255324099163290,  0.7966664774136267,  0.9602898564975363};
  const double w[8] = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
                       0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
  const int parts = 4;
  LD s = 0;
  const double hx = (x2 - x1) / parts, hy = (y2 - y1) / parts, hz = (z2 - z1) / parts;
  for (int pi = 0; pi < parts; ++pi)
    for (int pj = 0; pj < parts; ++pj)
      for (int pk = 0; pk < parts; ++pk)
        for (int a = 0; a < 8; ++a)
          for (int b = 0; b < 8; ++b)
            for (int e = 0; e < 8; ++e) {
              const LD x = x1 + hx * (pi + 0.5 * (1 + t[a])), y = y1 + hy * (pj + 0.5 * (1 + t[b])),
                       z = z1 + hz * (pk + 0.5 * (1 + t[e]));
              const LD r2 = x * x + y * y + z * z, r = std::sqrt(r2), r3 = r2 * r, r5 = r3 * r2;
              LD f = 0;
              switch (c) {
                case Component::gx: f = x / r3; break;
                case Component::gy: f = y / r3; break;
                case Component::gz: f = z / r3; break;
                case Component::gxx: f = (3 * x * x - r2) / r5; break;
                case Component::gyy: f = (3 * y * y - r2) / r5; break;
                case Component::gzz: f = (3 * z * z - r2) / r5; break;
                case Component::gxy: f = 3 * x * y / r5; break;
                case Component::gxz: f = 3 * x * z / r5; break;
                case Component::gyz: f = 3 * y * z / r5; break;
              }
              s += w[a] * w[b] * w[e] * f;
            }
  const LD G = 6.67384e-11L * 1000.0L;
  return static_cast<double>(s * hx * hy * hz / 8 * G * (is_tensor(c) ? 1e9L : 1e5L));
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

std::vector<double> random_model(const Mesh& m, unsigned seed) {
  std::vector<double> dens(m.ncells());
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (auto& v : dens) v = dist(gen);
  return dens;
}

ObsSet make_obs(const std::vector<std::vector<double>>& pts) {
  ObsSet obs;
  for (const auto& p : pts) {
    obs.x.push_back(p[0]);
    obs.y.push_back(p[1]);
    obs.z.push_back(p[2]);
  }
  obs.ndata = static_cast<int>(pts.size());
  return obs;
}

std::vector<Component> all_components() { return std::vector<Component>(std::begin(kAll), std::end(kAll)); }

// Points outside the masses of test_mesh with test_counts (x nodes -30 -20
// -8 0 15 25 34, y nodes -20 -11 0 10 17 30, elevations of the depth nodes 10
// 7 2 -6 -18; column (i, j) holds (i + 2 j) % 3 air cells): above, beside and
// below the mesh, on face planes and node lines outside it, and on the west
// face of the ground (the limit from outside).
const std::vector<std::vector<double>> kOutside = {
    {-3.0, 4.0, 12.0},    // above
    {25.0, -10.0, 15.0},  // above, on the x face plane 25
    {40.0, 60.0, 5.0},    // beside, outside the mesh
    {0.5, 0.5, -40.0},    // below the mesh
    {-8.0, 0.0, 12.0},    // above a node line (x -8, y 0)
    {15.0, 10.0, 30.0},   // high above a node line
    {34.0, 30.0, 10.0},   // the mesh's outer corner (an air column: the ground 3 m below)
    {50.0, 0.0, 2.0},     // beside, level with the cells, on the y face plane 0 and a depth plane
    {-30.0, 5.0, -4.0},   // on the west face of the ground
};

// Inside the mesh above the ground: column (1, 0) (x -20..-8, y -20..-11) has
// its ground at elevation 7, column (2, 0) (x -8..0) at 2, column (0, 1)
// (x -30..-20, y -11..0) at 2.
const std::vector<std::vector<double>> kAir = {
    {-14.0, -15.0, 8.5},  // in the air cell of column (1, 0)
    {-4.0, -15.5, 4.0},   // in column (2, 0)
    {-4.0, -15.5, 7.0},   // on the depth plane 7 between its two air cells
    {-8.0, -15.5, 8.0},   // on the x face plane -8, air on both sides
    {-8.0, -20.0, 8.0},   // on the node line x -8, y -20 (the mesh's south face)
    {-4.0, -20.0, 7.0},   // on a node corner of air cells, south face and depth plane 7
    {-25.0, -5.0, 2.0},   // column (0, 1) on the ground surface (from above)
};

// Inside the ground (the vector only, the tensor jumps there): inside cells,
// on their faces, on edges and corners of cells with different densities.
const std::vector<std::vector<double>> kGround = {
    {-12.5, 2.5, 4.0},  {7.0, 19.0, -1.5},   {0.0, 0.0, 2.0},    {15.0, -11.0, -6.0}, {3.3, 10.0, -10.0},
    {-25.0, -15.0, 8.5}, {-8.0, 0.0, 10.0},  {-20.0, -11.0, 7.0}, {-8.0, -15.5, 7.0}, {-30.0, 5.0, -6.0}};

}  // namespace

TEST(ComponentNames, ParseListsAndStopOnUnknownNames) {
  const auto l = parse_components("gzz,gx,gzz,gy");
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], Component::gzz);
  EXPECT_EQ(l[1], Component::gx);
  EXPECT_EQ(l[2], Component::gy);
  for (int q = 0; q < component_count; ++q) {
    Component c;
    ASSERT_TRUE(find_component(component_name(component_at(q)), c));
    EXPECT_EQ(c, component_at(q));
    EXPECT_STREQ(component_unit(c), q < 3 ? "mGal" : "E");
  }
  // One rule for names everywhere: any case, blanks around a name ignored.
  const auto u = parse_components("GZZ,Gx, gz ,gZz");
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u[0], Component::gzz);
  EXPECT_EQ(u[1], Component::gx);
  EXPECT_EQ(u[2], Component::gz);
  for (const char* bad : {"gzx", "g z", "", " ", "gx,", "gx,,gy", "tzz"}) {
    try {
      parse_components(bad);
      ADD_FAILURE() << bad;
    } catch (const Stop& s) {
      EXPECT_NE(s.console.find("ERROR: unknown gravity component: "), std::string::npos) << s.console;
    }
  }
  try {
    parse_components("gx,gzx");
  } catch (const Stop& s) {
    EXPECT_NE(s.console.find("unknown gravity component: gzx\n"), std::string::npos) << s.console;
  }
}

TEST(ComponentKernel, VectorLinesMatchScalarNodeFunctions) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  const int n = 64;
  std::vector<double> c(n);
  std::vector<std::vector<double>> out(component_count, std::vector<double>(n + node_line_block));
  std::vector<double> work(node_component_work(n));
  double* ptr[component_count];
  for (int q = 0; q < component_count; ++q) ptr[q] = out[q].data();
  ComponentSet others = 0;
  for (Component q : kAll)
    if (q != Component::gz) others |= component_bit(q);
  double worst = 0.0;
  for (int line = 0; line < 300; ++line) {
    const double scale = std::pow(10.0, 3 * dist(gen) + 1);  // 0.01 .. 1e4 metres
    const double a = line % 7 == 0 ? 0.0 : std::fabs(dist(gen)) * scale;
    const double b = line % 5 == 0 ? 0.0 : std::fabs(dist(gen)) * scale;
    for (int k = 0; k < n; ++k) c[k] = (k % 9 == 3) ? 0.0 : dist(gen) * scale;
    const bool af = line % 3 == 0, bf = line % 4 == 0;  // zero distances on faces or splits
    node_component_lines(a, b, c.data(), n, others, ptr, work.data(), af, bf);
    for (Component q : kAll) {
      if (q == Component::gz) continue;
      for (int k = 0; k < n; ++k) {
        const double ref = node_component(q, a, b, c[k], af, bf);
        ASSERT_TRUE(std::isfinite(out[component_index(q)][k])) << component_name(q) << " " << a << " " << b << " " << c[k];
        // Measured against the size of the terms: a distance times a
        // logarithm for gx and gy, 1 plus the logarithm for the tensor.
        const double r = std::sqrt(a * a + b * b + c[k] * c[k]);
        const double size = is_tensor(q) ? 1.0 + std::fabs(std::log(r + 1e-300))
                                         : (a + b + std::fabs(c[k])) * (1.0 + std::fabs(std::log(r + 1e-300)));
        worst = std::max(worst, std::fabs(out[component_index(q)][k] - ref) / size);
      }
    }
  }
  EXPECT_LT(worst, 1e-14);
  // A subset: only the tables of the set are written.
  std::fill(out[component_index(Component::gxx)].begin(), out[component_index(Component::gxx)].end(), 7.0);
  node_component_lines(1.0, 2.0, c.data(), n, component_bit(Component::gzz), ptr, work.data());
  EXPECT_EQ(out[component_index(Component::gxx)][5], 7.0);
  EXPECT_EQ(out[component_index(Component::gzz)][5], node_component(Component::gzz, 1.0, 2.0, c[5]));
}

// The forward sum of vxfield's components= takes gz's node function from the
// weighted line kernel: bit for bit node_phi_line's; the sums equal those of
// the node values of node_component_lines.
TEST(ComponentKernel, WeightedLinesKeepGzBitsAndMatchTheLines) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(0.01, 300.0), v(-300.0, 300.0), wd(-1.0, 1.0);
  const int n = 40;
  std::vector<double> c(n), w(n), phi(n), ref(n), dots(component_count);
  std::vector<std::vector<double>> lines(component_count, std::vector<double>(n));
  std::vector<double> work(node_component_work(n));
  double* ptr[component_count];
  for (int q = 0; q < component_count; ++q) ptr[q] = lines[q].data();
  const ComponentSet others = ((1u << component_count) - 1) & ~component_bit(Component::gz);
  for (int line = 0; line < 500; ++line) {
    const double a = u(gen), b = (line % 3 == 0) ? a : u(gen);
    for (int k = 0; k < n; ++k) {
      c[k] = (k == 5) ? 0.0 : v(gen);
      w[k] = wd(gen);
    }
    node_phi_line(a, b, c.data(), ref.data(), n);
    node_phi_component_dots(a, b, c.data(), w.data(), n, others, phi.data(), dots.data());
    for (int k = 0; k < n; ++k) ASSERT_EQ(phi[k], ref[k]) << a << " " << b << " " << c[k];
    std::vector<double> d2(component_count);
    node_component_dots(a, b, c.data(), w.data(), n, others, d2.data());
    node_component_lines(a, b, c.data(), n, others, ptr, work.data());
    for (Component q : kAll) {
      if (q == Component::gz) continue;
      double s = 0, size = 0;
      for (int k = 0; k < n; ++k) {
        s += w[k] * lines[component_index(q)][k];
        size += std::fabs(w[k] * lines[component_index(q)][k]);
      }
      // The fused sums and the lines take their node values along different
      // paths (and other builds contract or order them differently): a few
      // units in the last place of each term.
      EXPECT_NEAR(dots[component_index(q)], s, 1e-13 * size + 1e-300) << component_name(q);
      EXPECT_NEAR(d2[component_index(q)], s, 1e-13 * size + 1e-300) << component_name(q);
    }
  }
}

TEST(ComponentKernel, SpecialCasesAreTheStatedLimits) {
  const double pi = 3.14159265358979323846;
  // Corner at the point: every node function 0.
  for (Component q : kTensor) EXPECT_EQ(node_component(q, 0, 0, 0), 0.0);
  EXPECT_EQ(node_component(Component::gx, 0, 0, 0), 0.0);
  // a = 0: Ax = (pi/2) sign(b c); the a Ax term of gx vanishes.
  EXPECT_DOUBLE_EQ(node_component(Component::gxx, 0, 2, 3), -pi / 2);
  EXPECT_DOUBLE_EQ(node_component(Component::gxx, 0, 2, -3), pi / 2);
  EXPECT_EQ(node_component(Component::gxx, 0, 0, -3), 0.0);
  EXPECT_DOUBLE_EQ(node_component(Component::gxx, 0, 2, 0), -pi / 2);  // c = 0: from above
  // a = b = 0: the face's limit last, an exact zero (split) first.
  EXPECT_EQ(node_component(Component::gxx, 0, 0, 3, false, false), 0.0);
  EXPECT_DOUBLE_EQ(node_component(Component::gxx, 0, 0, 3, false, true), -pi / 2);
  EXPECT_EQ(node_component(Component::gxx, 0, 0, 3, true, false), 0.0);
  EXPECT_DOUBLE_EQ(node_component(Component::gyy, 0, 0, -3, true, false), pi / 2);
  EXPECT_DOUBLE_EQ(node_component(Component::gx, 0, 2, 3), 2 * std::log(3 + std::sqrt(13.0)) + 3 * std::log(2 + std::sqrt(13.0)));
  // Az: continuous through c = 0 where a b > 0; c -> 0+ where a b = 0.
  EXPECT_DOUBLE_EQ(node_component(Component::gzz, 1, 2, 0), -pi / 2);
  EXPECT_NEAR(node_component(Component::gzz, 1, 2, -1e-12), -pi / 2, 1e-11);
  EXPECT_EQ(node_component(Component::gzz, 0, 2, 0), 0.0);
  EXPECT_DOUBLE_EQ(node_component(Component::gzz, 0, 2, -1), -pi);
  // Lc for c < 0 without cancellation; -ln(r - c) on the vertical above the point.
  EXPECT_NEAR(node_component(Component::gxy, 3e-6, 4e-6, -1e3), std::log(25e-12 / (2e3)), 1e-12);
  EXPECT_DOUBLE_EQ(node_component(Component::gxy, 0, 0, -5), -std::log(10.0));
  EXPECT_DOUBLE_EQ(node_component(Component::gxy, 0, 0, 5), std::log(10.0));
}

TEST(ComponentField, ReferenceAgreesWithQuadratureAwayFromThePrism) {
  // x -10..15, y 5..20, depth 8..20 relative to the point, and a far corner view.
  const double boxes[][6] = {{-10, 15, 5, 20, 8, 20}, {30, 45, -20, -5, -12, 6}};
  for (const auto& b : boxes)
    for (Component c : kAll) {
      const double ref = static_cast<double>(ref_prism(c, b[0], b[1], b[2], b[3], b[4], b[5]));
      const double gl = gl_prism(c, b[0], b[1], b[2], b[3], b[4], b[5]);
      EXPECT_NEAR(ref, gl, 1e-9 * std::fabs(gl) + 1e-12) << component_name(c);
      EXPECT_NEAR(static_cast<double>(ref_cell(c, b[0], b[1], b[2], b[3], b[4], b[5])), ref, 1e-13 * std::fabs(ref) + 1e-16);
    }
}

// Every component of the forward sum within 1e-10 of the component's peak of
// the reference over the points, on a mesh with topography: points outside
// the mesh, in its air cells, on face planes, node lines and corners, and for
// gx, gy, gz points inside the ground as well (the tensor jumps there).
TEST(ComponentField, ForwardSumMatchesIndependentReference) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  std::vector<double> dens = random_model(m, 11);
  dens[m.cell(2, 2, 3)] = 2e8;   // outside the window: ignored
  dens[m.cell(3, 1, 3)] = 1e-9;  // ignored
  std::vector<std::vector<double>> pts = kOutside;
  pts.insert(pts.end(), kAir.begin(), kAir.end());
  const std::size_t n_outside = pts.size();
  pts.insert(pts.end(), kGround.begin(), kGround.end());
  const ObsSet obs = make_obs(pts);
  std::vector<std::vector<double>> got;
  gmodel_components(m, above, dens, obs, all_components(), got);
  for (Component c : kAll) {
    const int q = component_index(c);
    const std::size_t npts = is_tensor(c) ? n_outside : pts.size();
    std::vector<double> ref(npts);
    double peak = 0.0;
    for (std::size_t n = 0; n < npts; ++n) {
      ref[n] = ref_model(c, m, above, dens, obs.x[n], obs.y[n], obs.z[n]);
      peak = std::max(peak, std::fabs(ref[n]));
    }
    double worst = 0.0;
    for (std::size_t n = 0; n < npts; ++n) {
      ASSERT_TRUE(std::isfinite(got[q][n]));
      worst = std::max(worst, std::fabs(got[q][n] - ref[n]) / peak);
      EXPECT_LT(std::fabs(got[q][n] - ref[n]), 1e-10 * peak)
          << component_name(c) << " point " << n << ": " << got[q][n] << " vs " << ref[n];
    }
    std::printf("[ accuracy ] %-3s peak %.6e  max error / peak %.2e\n", component_name(c), peak, worst);
  }
}

// Central differences (fourth order, h = 0.01 m) of the vector field give the
// tensor: gz for gxz, gyz, gzz (z down: minus the derivative along the
// elevation), gx and gy for gxx, gxy, gyy and the symmetric pairs.
TEST(ComponentField, TensorIsTheGradientOfTheVector) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  const std::vector<double> dens = random_model(m, 3);
  const std::vector<std::vector<double>> base = {{-3.0, 4.0, 14.0}, {40.0, 20.0, 5.0}, {-14.0, -15.0, 8.5}, {5.0, 5.0, -35.0}};
  const double h = 0.01;
  const double offs[4] = {-2 * h, -h, h, 2 * h};
  const double wts[4] = {1.0 / 12, -8.0 / 12, 8.0 / 12, -1.0 / 12};
  const std::vector<Component> vec = {Component::gx, Component::gy, Component::gz};
  for (const auto& p : base) {
    std::vector<std::vector<double>> at_point;
    gmodel_components(m, above, dens, make_obs({p}), all_components(), at_point);
    // d[v][axis]: derivative of vector component v along axis (0 x, 1 y, 2 z down).
    double d[3][3] = {};
    for (int axis = 0; axis < 3; ++axis) {
      std::vector<std::vector<double>> shifted;
      for (double o : offs) shifted.push_back({p[0] + (axis == 0 ? o : 0), p[1] + (axis == 1 ? o : 0), p[2] - (axis == 2 ? o : 0)});
      std::vector<std::vector<double>> g;
      gmodel_components(m, above, dens, make_obs(shifted), vec, g);
      for (int v = 0; v < 3; ++v) {
        double s = 0;
        for (int t = 0; t < 4; ++t) s += wts[t] * g[v][t];
        d[v][axis] = s / h * 1e4;  // mGal/m to E
      }
    }
    const double tensor[3][3] = {{at_point[3][0], at_point[4][0], at_point[5][0]},
                                 {at_point[4][0], at_point[6][0], at_point[7][0]},
                                 {at_point[5][0], at_point[7][0], at_point[8][0]}};
    double peak = 0;
    for (auto& row : tensor)
      for (double v : row) peak = std::max(peak, std::fabs(v));
    for (int v = 0; v < 3; ++v)
      for (int axis = 0; axis < 3; ++axis)
        EXPECT_NEAR(d[v][axis], tensor[v][axis], 1e-6 * peak) << "g" << "xyz"[v] << " along " << "xyz"[axis] << " at "
                                                               << p[0] << "," << p[1] << "," << p[2];
  }
}

// Outside the masses the trace vanishes, to 1e-9 of the peak of gzz; on
// points of kOutside and kAir (face planes, node lines, corners among them).
TEST(ComponentField, TraceVanishesOutsideTheMasses) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  const std::vector<double> dens = random_model(m, 17);
  std::vector<std::vector<double>> pts = kOutside;
  pts.insert(pts.end(), kAir.begin(), kAir.end());
  std::vector<std::vector<double>> g;
  gmodel_components(m, above, dens, make_obs(pts), {Component::gxx, Component::gyy, Component::gzz}, g);
  double peak = 0;
  for (double v : g[2]) peak = std::max(peak, std::fabs(v));
  double worst = 0;
  for (std::size_t n = 0; n < pts.size(); ++n) worst = std::max(worst, std::fabs(g[0][n] + g[1][n] + g[2][n]) / peak);
  std::printf("[ trace ] max |gxx + gyy + gzz| / peak |gzz| = %.2e\n", worst);
  EXPECT_LT(worst, 1e-9);
}

TEST(ComponentField, SignsAndSymmetriesOfOneCube) {
  // A 10 m cube, x and y in [-5, 5], depth 0..10 below the top at elevation 0.
  const Mesh m = make_mesh(1, 1, 1, -5.0, -5.0, 0.0, {10}, {10}, {10});
  const std::vector<double> one(1, 1.0);
  auto field = [&](double x, double y, double z) {
    std::vector<std::vector<double>> g;
    gmodel_components(m, {}, one, make_obs({{x, y, z}}), all_components(), g);
    std::vector<double> v(component_count);
    for (int q = 0; q < component_count; ++q) v[q] = g[q][0];
    return v;
  };
  const auto above = field(0, 0, 5);
  EXPECT_GT(above[component_index(Component::gz)], 0.0);
  EXPECT_GT(above[component_index(Component::gzz)], 0.0);  // positive over a positive density
  EXPECT_LT(above[component_index(Component::gxx)], 0.0);
  EXPECT_NEAR(above[component_index(Component::gxx)], above[component_index(Component::gyy)], 1e-12);
  for (Component c : {Component::gx, Component::gy, Component::gxy, Component::gxz, Component::gyz})
    EXPECT_NEAR(above[component_index(c)], 0.0, 1e-12) << component_name(c);
  // West of the cube the attraction points east; below it upwards.
  const auto west = field(-20, 1, -5);
  EXPECT_GT(west[component_index(Component::gx)], 0.0);
  EXPECT_LT(field(0, 0, -20)[component_index(Component::gz)], 0.0);
  EXPECT_GT(field(0, 0, -20)[component_index(Component::gzz)], 0.0);
  // Mirror x -> -x: components odd in x change sign, the others keep it;
  // x <-> y swaps gx and gy, gxz and gyz, gxx and gyy.
  const auto p = field(7, 3, 4), px = field(-7, 3, 4), py = field(7, -3, 4), t = field(3, 7, 4);
  for (Component c : kAll) {
    const int q = component_index(c);
    const double tol = 1e-12 * (1 + std::fabs(p[q]));
    EXPECT_NEAR(px[q], odd_in_x(c) ? -p[q] : p[q], tol) << component_name(c);
    EXPECT_NEAR(py[q], odd_in_y(c) ? -p[q] : p[q], tol) << component_name(c);
  }
  auto idx = [](Component c) { return component_index(c); };
  EXPECT_NEAR(t[idx(Component::gx)], p[idx(Component::gy)], 1e-12);
  EXPECT_NEAR(t[idx(Component::gxz)], p[idx(Component::gyz)], 1e-12);
  EXPECT_NEAR(t[idx(Component::gxx)], p[idx(Component::gyy)], 1e-12);
  EXPECT_NEAR(t[idx(Component::gxy)], p[idx(Component::gxy)], 1e-12);
  // Far away: the point mass (1000 m3 of 1 g/cm3 at depth 5) and its gradient.
  const double X = 1200, Y = -900, H = 1500, R = std::sqrt(X * X + Y * Y + (H + 5) * (H + 5));
  const auto far = field(X, Y, H);
  const double GM = 6.67384e-11 * 1000 * 1000;
  const double u[3] = {-X, -Y, H + 5};  // from the point to the mass, z down
  EXPECT_NEAR(far[idx(Component::gx)] / (GM * 1e5 * u[0] / (R * R * R)), 1.0, 1e-5);
  EXPECT_NEAR(far[idx(Component::gy)] / (GM * 1e5 * u[1] / (R * R * R)), 1.0, 1e-5);
  const Component tc[3][3] = {{Component::gxx, Component::gxy, Component::gxz},
                              {Component::gxy, Component::gyy, Component::gyz},
                              {Component::gxz, Component::gyz, Component::gzz}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      const double want = GM * 1e9 * (3 * u[i] * u[j] - (i == j ? R * R : 0)) / std::pow(R, 5);
      EXPECT_NEAR(far[idx(tc[i][j])], want, 1e-5 * GM * 1e9 / std::pow(R, 3)) << component_name(tc[i][j]);
    }
}

TEST(ComponentField, SplitCellEqualsSumOfItsPieces) {
  // One cell straddling the point's vertical in x and y, and the same volume cut
  // at the point into four cells; the point above, beside the layer (outside).
  const double x0 = 0.3, y0 = 0.7;
  const Mesh whole = make_mesh(1, 1, 1, -1.0, -0.5, 5.0, {3.0}, {3.5}, {2.0});
  const Mesh cut = make_mesh(2, 2, 1, -1.0, -0.5, 5.0, {x0 + 1.0, 2.0 - x0}, {y0 + 0.5, 3.0 - y0}, {2.0});
  NodeTable tw, tc;
  ComponentSet all = 0;
  for (Component c : kAll) all |= component_bit(c);
  for (double z0 : {8.0, 1.0}) {
    calc_fields(tw, whole, {}, x0, y0, whole.ztop - z0, false, all);
    calc_fields(tc, cut, {}, x0, y0, cut.ztop - z0, false, all);
    for (Component c : kAll) {
      const double g = cell_component_response(tw, whole, c, 0, 0, 0);
      double parts = 0.0;
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) parts += cell_component_response(tc, cut, c, i, j, 0);
      EXPECT_NEAR(g, parts, 1e-12 * (std::fabs(g) + 1.0)) << component_name(c) << " " << z0;
    }
  }
}

// gz through the components keeps every bit of gmodel and of the gz-only
// table; the row and column functions are gz's row bit for bit; other
// components take the closed form for every cell even with the far field.
TEST(ComponentField, GzUnchangedAndRowsConsistent) {
  const Mesh m = test_mesh();
  const ColumnCounts above = test_counts(m);
  const std::vector<double> dens = random_model(m, 23);
  std::vector<std::vector<double>> pts = kOutside;
  pts.insert(pts.end(), kAir.begin(), kAir.end());
  pts.push_back({-12.5, 2.5, 4.0});
  const ObsSet obs = make_obs(pts);
  std::vector<double> gz(obs.ndata);
  gmodel(m, above, dens, obs, gz);
  std::vector<std::vector<double>> g;
  gmodel_components(m, above, dens, obs, {Component::gzz, Component::gz, Component::gx}, g);
  for (int n = 0; n < obs.ndata; ++n) EXPECT_EQ(g[1][n], gz[n]) << n;

  std::size_t ncell = 0;
  for (int c = 0; c < static_cast<int>(m.ncolumns()); ++c) ncell += static_cast<std::size_t>(m.nz - above[c]);
  NodeTable tab, ref;
  std::vector<double> row(ncell), far_row(ncell), col(m.nz);
  for (const auto& p : {std::vector<double>{-3.0, 4.0, 12.0}, {3e3, -2e3, 500.0}}) {
    const double d0 = m.ztop - p[2];
    for (Component c : kAll) {
      component_row(tab, m, above, p[0], p[1], d0, c, row);
      component_row(tab, m, above, p[0], p[1], d0, c, far_row, true);
      calc_fields(ref, m, above, p[0], p[1], d0, false, component_bit(c));
      std::size_t r = 0;
      for (int j = 0; j < m.ny; ++j)
        for (int i = 0; i < m.nx; ++i)
          for (int k = above[column_index(m, i, j)]; k < m.nz; ++k, ++r) {
            const double want = component_factor(c) * cell_component_response(ref, m, c, i, j, k);
            ASSERT_EQ(row[r], want) << component_name(c);
            if (c != Component::gz) {
              ASSERT_EQ(far_row[r], want) << component_name(c);
            }
          }
      if (c == Component::gz) {
        // The far field agrees with the closed form (itself at 1e-6 for cells
        // of metres seen from kilometres).
        double scale = 0;
        for (double v : row) scale = std::max(scale, std::fabs(v));
        for (std::size_t q = 0; q < ncell; ++q) EXPECT_NEAR(far_row[q], row[q], 1e-5 * scale);
      }
    }
  }
}
