// Cell weighting: the depth and distance formulas, the quadrature of the
// distance integral against a brute-force sum, the sensitivity weighting
// against a dense G built cell by cell with the forward code, and the
// vxweight program.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <string>
#include <vector>

#include "frame_mod.h"
#include "gmodel_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "test_support.h"
#include "weighting_mod.h"

using namespace vx;

namespace {

// Midpoint sum with n^3 points: the reference for the Gauss rules.
double brute_mean(const Box& b, double x, double y, double d, double alpha, double r0, int n) {
  const double hx = (b.x2 - b.x1) / n, hy = (b.y2 - b.y1) / n, hd = (b.d2 - b.d1) / n;
  double s = 0.0;
  for (int c = 0; c < n; ++c)
    for (int bq = 0; bq < n; ++bq)
      for (int a = 0; a < n; ++a) {
        const double ex = b.x1 + (a + 0.5) * hx - x, ey = b.y1 + (bq + 0.5) * hy - y, ez = b.d1 + (c + 0.5) * hd - d;
        s += std::pow(std::sqrt(ex * ex + ey * ey + ez * ez) + r0, -alpha);
      }
  return s / (static_cast<double>(n) * n * n);
}

ObsSet points(const std::vector<std::array<double, 3>>& p) {
  ObsSet o;
  o.ndata = static_cast<int>(p.size());
  for (const auto& q : p) {
    o.x.push_back(q[0]);
    o.y.push_back(q[1]);
    o.z.push_back(q[2]);
  }
  return o;
}

}  // namespace

TEST(DepthWeighting, FormulaAndColumnGround) {
  EXPECT_DOUBLE_EQ(depth_weight(10.0, 5.0, 2.0), 1.0 / 15.0);
  EXPECT_DOUBLE_EQ(depth_weight(10.0, 5.0, 0.0), 1.0);
  EXPECT_NEAR(depth_weight(12.0, 4.0, 3.0), std::pow(16.0, -1.5), 1e-15);

  // 2 x 1 columns of 4 layers of 10 m; column 1 has one air cell, column 2
  // is air throughout.
  const Mesh m = make_mesh(2, 1, 4, 0, 0, 100, {10, 10}, {10}, {10, 10, 10, 10});
  const ColumnCounts above = {1, 4};
  const std::vector<double> w = depth_weighting(m, above, 5.0, 2.0);
  ASSERT_EQ(w.size(), 8u);
  // Column 1: depths below its ground (the top of layer 2) 5, 15, 25.
  EXPECT_DOUBLE_EQ(w[m.cell(0, 0, 1)], 1.0 / 10.0);
  EXPECT_DOUBLE_EQ(w[m.cell(0, 0, 2)], 1.0 / 20.0);
  EXPECT_DOUBLE_EQ(w[m.cell(0, 0, 3)], 1.0 / 30.0);
  EXPECT_DOUBLE_EQ(w[m.cell(0, 0, 0)], 1.0 / 10.0);  // air: first cell below the ground
  for (int k = 0; k < 4; ++k) EXPECT_EQ(w[m.cell(1, 0, k)], 1.0);  // all air
}

TEST(DepthWeighting, DefaultZ0IsMeanSurfaceHeight) {
  const Mesh m = make_mesh(2, 1, 4, 0, 0, 100, {10, 10}, {10}, {2, 10, 10, 10});
  const ColumnCounts above = {1, 0};  // grounds at 98 and 100
  // Heights 4 (over column 1), 6 (column 2) and 10 (beyond the east edge:
  // column 2); the borehole datum is left out.
  const ObsSet o = points({{5, 5, 102}, {15, 5, 106}, {40, 5, 110}, {5, 5, 50}});
  EXPECT_DOUBLE_EQ(default_depth_z0(m, above, o, {1, 1, 1, -1}), 20.0 / 3.0);
  // Data on the ground: half the thinnest layer.
  const ObsSet low = points({{15, 5, 100}});
  EXPECT_DOUBLE_EQ(default_depth_z0(m, above, low, {1}), 1.0);
}

TEST(DistanceWeighting, QuadratureMatchesBruteForce) {
  const Box b{0, 10, 0, 20, 5, 15};
  // One case per quadrature tier (far: 2 points per axis, mid: 4, near:
  // graded segments split at the point) and for the general power.
  struct Case { double x, y, d, alpha, r0; const char* what; };
  const Case cases[] = {
      {5, 10, -60, 2.0, 0.0, "far above"},
      {30, 10, 0, 2.0, 0.0, "one box width away"},
      {5, 10, 3, 2.0, 0.0, "just above the top face"},
      {12, 10, 10, 2.0, 0.0, "beside the box"},
      {5, 10, 10, 2.0, 1.0, "inside the box"},
      {3, 4, 6, 2.0, 1.0, "inside near a corner"},
      {5, 10, 2, 3.0, 0.1, "alpha 3 close above"},
      {40, 40, -20, 1.5, 0.0, "alpha 1.5 far"},
  };
  for (const auto& c : cases) {
    const double ref = brute_mean(b, c.x, c.y, c.d, c.alpha, c.r0, 100);
    const double got = box_mean_inverse_distance(b, c.x, c.y, c.d, c.alpha, c.r0);
    EXPECT_NEAR(got / ref, 1.0, 5e-4) << c.what;
  }
}

TEST(DistanceWeighting, NormalisedSymmetricAndLikeOneOverR) {
  // 8 x 8 x 8 cells of 10 m, one datum 5 m above the centre.
  const std::vector<double> d10(8, 10.0);
  const Mesh m = make_mesh(8, 8, 8, 0, 0, 0, d10, d10, d10);
  const ColumnCounts above(64, 0);
  const ObsSet o = points({{40, 40, 5}});
  const std::vector<double> w = distance_weighting(m, above, o, 2.0, 0.01);
  double wmax = 0.0;
  for (double v : w) wmax = std::max(wmax, v);
  EXPECT_DOUBLE_EQ(wmax, 1.0);
  // Mirror symmetry about the datum's vertical.
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 8; ++i) {
      EXPECT_NEAR(w[m.cell(i, 2, k)], w[m.cell(7 - i, 5, k)], 1e-12);
      EXPECT_NEAR(w[m.cell(i, 1, k)], w[m.cell(1, i, k)], 1e-12);
    }
  // One datum and alpha 2: w ~ 1/R for cells far from it.
  const double r1 = std::hypot(std::hypot(5.0, 5.0), 75.0 + 5.0);  // cell (4,4,7): centre depth 75
  const double r2 = std::hypot(std::hypot(35.0, 35.0), 75.0 + 5.0);  // cell (0,0,7)
  EXPECT_NEAR(w[m.cell(0, 0, 7)] / w[m.cell(4, 4, 7)], r1 / r2, 0.01 * r1 / r2);
  // Decreasing downwards under the datum.
  for (int k = 1; k < 8; ++k) EXPECT_LT(w[m.cell(3, 3, k)], w[m.cell(3, 3, k - 1)]);
}

TEST(DistanceWeighting, AirCellsAndThreadCountIndependence) {
  const Mesh m = make_mesh(3, 2, 4, 0, 0, 0, {10, 20, 10}, {10, 10}, {5, 5, 10, 20});
  const ColumnCounts above = {0, 2, 1, 4, 0, 3};  // [ny][nx], y fastest
  const ObsSet o = points({{5, 5, 2}, {25, 15, -12}, {38, 2, 1}});
  omp_set_num_threads(1);
  const std::vector<double> w1 = distance_weighting(m, above, o, 2.0, 0.5);
  omp_set_num_threads(2);
  const std::vector<double> w2 = distance_weighting(m, above, o, 2.0, 0.5);
  EXPECT_EQ(w1, w2);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) {
      const int L = above[column_index(m, i, j)];
      for (int k = 0; k < std::min(L, 4); ++k)
        EXPECT_EQ(w1[m.cell(i, j, k)], L < 4 ? w1[m.cell(i, j, L)] : 1.0) << i << " " << j << " " << k;
    }
}

// ---- sensitivity weighting ------------------------------------------------------

namespace {

// sum over the data of G(i,k)^2 with G built column by column: the forward
// gz of 1 g/cm3 in cell k alone (field/gmodel, not the row code).
std::vector<double> dense_diagonal(const Mesh& m, const ColumnCounts& above, const ObsSet& o) {
  std::vector<double> diag(m.ncells(), 0.0), rho(m.ncells(), 0.0), gz(o.ndata);
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) {
        rho[m.cell(i, j, k)] = 1.0;
        gmodel(m, above, rho, o, gz);
        rho[m.cell(i, j, k)] = 0.0;
        for (double g : gz) diag[m.cell(i, j, k)] += g * g;
      }
  return diag;
}

}  // namespace

TEST(SensitivityWeighting, DiagonalMatchesDenseGForSurfaceAndBoreholeData) {
  // 4 x 3 x 5 cells of uneven sizes with a stepped ground (column counts
  // [ny][nx], y fastest; one column all air).
  const Mesh m = make_mesh(4, 3, 5, 0, 0, 100, {10, 20, 10, 40}, {10, 15, 10}, {5, 5, 10, 10, 20});
  const ColumnCounts above = {0, 1, 2, 1, 0, 5, 2, 2, 0, 0, 1, 3};
  struct Case { ObsSet obs; const char* what; };
  const Case cases[] = {
      {points({{5, 5, 102}, {35, 20, 101}, {70, 30, 103}, {-20, 10, 110}}), "surface data, one beyond the edge"},
      {points({{15, 12, 90}, {15, 12, 70}, {45, 22, 95}, {50, 8, 60}}), "borehole data"},
      {points({{15, 12, 104}, {15, 12, 70}, {50, 8, 85}}), "surface and borehole data"},
  };
  for (const auto& c : cases) {
    const std::vector<double> ref = dense_diagonal(m, above, c.obs);
    const std::vector<double> got = sensitivity_diagonal(m, above, c.obs);
    ASSERT_EQ(got.size(), ref.size());
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = 0; k < m.nz; ++k) {
          const std::size_t q = m.cell(i, j, k);
          if (k < above[column_index(m, i, j)]) {
            EXPECT_EQ(got[q], 0.0) << c.what;
          } else {
            EXPECT_GT(got[q], 0.0) << c.what;
            EXPECT_NEAR(got[q] / ref[q], 1.0, 1e-9) << c.what << " cell " << i << " " << j << " " << k;
          }
        }
    // And the formula of the weights on the brute-force diagonal.
    const std::vector<double> w = sensitivity_weighting(m, above, got, 0.5, 1e-3);
    double smax = 0.0;
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = above[column_index(m, i, j)]; k < m.nz; ++k)
          smax = std::max(smax, std::sqrt(ref[m.cell(i, j, k)]) / m.volume(i, j, k));
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) {
          const double s = std::sqrt(ref[m.cell(i, j, k)]) / m.volume(i, j, k) / smax;
          EXPECT_NEAR(w[m.cell(i, j, k)], std::max(std::sqrt(s), 1e-3), 1e-9) << c.what;
        }
  }
}

TEST(SensitivityWeighting, PositiveMaxOneFloorPowerAndAirCells) {
  // 6 x 6 x 6 cells of 10 m, a deeper block of padding in the east, data
  // over the west half: the far east-deep cells fall to the floor.
  const Mesh m = make_mesh(6, 6, 6, 0, 0, 0, {10, 10, 10, 10, 200, 400}, std::vector<double>(6, 10.0),
                           {5, 5, 10, 20, 200, 400});
  ColumnCounts above(36, 0);
  above[column_index(m, 1, 1)] = 2;
  above[column_index(m, 2, 4)] = 6;  // all air
  const ObsSet o = points({{5, 5, 1}, {15, 25, 1}, {25, 45, 1}, {35, 15, 1}});
  omp_set_num_threads(2);
  const std::vector<double> diag = sensitivity_diagonal(m, above, o);
  omp_set_num_threads(1);
  const std::vector<double> diag1 = sensitivity_diagonal(m, above, o);
  for (std::size_t q = 0; q < diag.size(); ++q) EXPECT_NEAR(diag[q], diag1[q], 1e-13 * diag1[q]);
  EXPECT_EQ(sensitivity_diagonal(m, above, o), diag1);  // same bytes for a fixed thread count

  struct Case { double power, floor; };
  const Case cases[] = {{0.5, 1e-3}, {0.5, 0.05}, {1.0, 1e-3}, {0.25, 0.2}};
  const std::vector<double> half = sensitivity_weighting(m, above, diag, 0.5, 1e-12);
  for (const auto& c : cases) {
    const std::vector<double> w = sensitivity_weighting(m, above, diag, c.power, c.floor);
    double wmax = 0.0, wmin = 1e300;
    int at_floor = 0;
    for (int j = 0; j < 6; ++j)
      for (int i = 0; i < 6; ++i) {
        const int L = above[column_index(m, i, j)];
        for (int k = L; k < 6; ++k) {
          const double v = w[m.cell(i, j, k)];
          EXPECT_TRUE(v > 0.0 && std::isfinite(v));
          wmax = std::max(wmax, v);
          wmin = std::min(wmin, v);
          at_floor += v == c.floor;
          // w = max((s/max s)^p, floor): with p = 1/2 as the reference,
          // w = max(half^(2p), floor).
          EXPECT_NEAR(v, std::max(std::pow(half[m.cell(i, j, k)], 2.0 * c.power), c.floor), 1e-12);
        }
        // Air cells: the first cell below the ground, or 1.
        for (int k = 0; k < std::min(L, 6); ++k) EXPECT_EQ(w[m.cell(i, j, k)], L < 6 ? w[m.cell(i, j, L)] : 1.0);
      }
    EXPECT_EQ(wmax, 1.0);
    EXPECT_GE(wmin, c.floor);
    if (c.floor >= 0.05) {
      EXPECT_GT(at_floor, 0) << c.power << " " << c.floor;
    }
  }
  // Decreasing downwards under a datum, and like 1/R far from a lone datum.
  for (int k = 1; k < 6; ++k) EXPECT_LT(half[m.cell(0, 0, k)], half[m.cell(0, 0, k - 1)]);

  // No cell seen: a stop, not a weight file of NaN.
  EXPECT_THROW(sensitivity_weighting(m, above, std::vector<double>(m.ncells(), 0.0), 0.5, 1e-3), Stop);
}

TEST(SensitivityWeighting, DiagonalFromMatrixUndoesTheWeights) {
  const Mesh m = make_mesh(2, 2, 3, 0, 0, 0, {10, 10}, {10, 10}, {5, 5, 5});
  const ColumnCounts above = {1, 0, 3, 2};  // [ny][nx]: columns (0,0) (0,1) (1,0) (1,1)
  // Matrix columns: column (0,0) cells 1..2, (1,0) none, (0,1) cells 0..2, (1,1) cell 2.
  const std::vector<double> sd = {1, 2, 3, 4, 5, 6}, cw = {2, 2, 0.5, 0.5, 0.5, 10};
  const std::vector<double> d = diagonal_from_matrix(m, above, sd, cw);
  EXPECT_EQ(d[m.cell(0, 0, 0)], 0.0);
  EXPECT_EQ(d[m.cell(0, 0, 1)], 4.0);
  EXPECT_EQ(d[m.cell(0, 0, 2)], 8.0);
  EXPECT_EQ(d[m.cell(0, 1, 0)], 0.75);
  EXPECT_EQ(d[m.cell(0, 1, 2)], 1.25);
  EXPECT_EQ(d[m.cell(1, 1, 2)], 600.0);
  EXPECT_THROW(diagonal_from_matrix(m, above, {1, 2, 3}, {1, 2, 3}), Stop);
}

// ---- the program --------------------------------------------------------------

namespace {

struct WeightFixture {
  vxtest::TempDir dir;
  WeightFixture() {
    // 4 x 3 x 5 cells of 10 x 10 x 5 m, top at 100 m.
    vxtest::write_file(dir.file("mesh.txt"), "4 3 5\n0 0 100\n4*10\n3*10\n5*5\n");
    vxtest::write_file(dir.file("obs.loc"), "3\n5 5 104\n25 15 104\n35 25 104\n");
    vxtest::write_file(dir.file("bore.loc"), "2\n15 15 104\n22 13 88\n");
    // A flat ground at 92 m: two air cells in every column.
    vxtest::write_file(dir.file("topo.dat"), "! flat\n4\n-10 -10 92\n60 -10 92\n-10 60 92\n60 60 92\n");
  }
  std::vector<double> read_weights(const std::string& name) {
    const Mesh m = read_mesh(dir.file("mesh.txt"));
    std::vector<double> w;
    read_model_full(dir.file(name), "weighting", m, w);
    return w;
  }
};

}  // namespace

TEST(VxweightProgram, UsageAndArgumentErrors) {
  WeightFixture f;
  struct Case { std::vector<std::string> args; const char* text; };
  const Case cases[] = {
      {{}, "Usage: vxweight mesh obs topo|null depth|distance"},
      {{"mesh.txt", "obs.loc", "null"}, "Usage: vxweight"},
      {{"mesh.txt", "obs.loc", "null", "height"}, "ERROR: the weighting kind must be depth, distance or sensitivity"},
      {{"mesh.txt", "obs.loc", "null", "depth", "gamma=3"}, "ERROR: unknown option gamma=3"},
      {{"mesh.txt", "obs.loc", "null", "depth", "beta=x"}, "ERROR: cannot read the value of option beta=x"},
      {{"mesh.txt", "obs.loc", "null", "depth", "z0=0"}, "ERROR: z0 must be greater than 0"},
      {{"mesh.txt", "obs.loc", "null", "depth", "alpha=2"}, "ERROR: alpha= and r0= apply to distance weighting only"},
      {{"mesh.txt", "obs.loc", "null", "distance", "r0=-1"}, "ERROR: r0 must be greater than 0"},
      {{"mesh.txt", "obs.loc", "null", "depth", "component=gzz"}, "ERROR: component= applies to distance weighting only"},
      {{"mesh.txt", "obs.loc", "null", "distance", "component=gzx"},
       "ERROR: unknown component in component=gzx; one of gx gy gz gxx gxy gxz gyy gyz gzz"},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "alpha=2"}, "ERROR: alpha= and r0= apply to distance weighting only"},
      {{"mesh.txt", "obs.loc", "null", "depth", "floor=0.1"},
       "ERROR: power=, floor= and from= apply to sensitivity weighting only"},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "power=0"}, "ERROR: power must be greater than 0"},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "floor=1.5"}, "ERROR: floor must be greater than 0 and at most 1"},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "from="}, "ERROR: empty matrix file name in from="},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "from=none.mtx"}, "ERROR: sensitivity file not found: none.mtx"},
      {{"mesh.txt", "obs.loc", "null", "sensitivity", "from=mesh.txt"}, "ERROR reading sensitivity file mesh.txt"},
      {{"nomesh.txt", "obs.loc", "null", "depth"}, "ERROR: mesh file not found: nomesh.txt"},
      {{"mesh.txt", "none.loc", "null", "depth"}, "ERROR: data file not found: none.loc"},
      {{"mesh.txt", "obs.loc", "null", "depth", "out=./obs.loc"},
       "ERROR: the weight file would overwrite the input file obs.loc"},
  };
  const std::string obs = vxtest::read_file(f.dir.file("obs.loc"));
  for (const auto& c : cases) {
    const auto r = vxtest::run_program("vxweight", c.args, f.dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.text;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  EXPECT_FALSE(vxtest::file_exists(f.dir.file("weights.txt")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("obs.loc")), obs);
}

TEST(VxweightProgram, DepthWeightsBelowTopography) {
  WeightFixture f;
  const auto r = vxtest::run_program("vxweight", {"mesh.txt", "obs.loc", "topo.dat", "depth", "out=w.txt"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<double> w = f.read_weights("w.txt");
  ASSERT_EQ(w.size(), 60u);
  // The surface at 92 m cuts layer 2, so the ground of every column is the
  // top of layer 3 at 90 m: the data are 14 m above it (z0 = 14) and the
  // first cell below the ground has its centre 2.5 m down.
  for (int col = 0; col < 12; ++col) {
    const double* c = &w[5 * col];
    EXPECT_NEAR(c[2], 1.0 / 16.5, 1e-6);
    EXPECT_NEAR(c[3], 1.0 / 21.5, 1e-6);
    EXPECT_NEAR(c[4], 1.0 / 26.5, 1e-6);
    EXPECT_EQ(c[0], c[2]);
    EXPECT_EQ(c[1], c[2]);
  }
  const std::string log = vxtest::read_file(f.dir.file("vxweight.log"));
  EXPECT_NE(log.find("VXWEIGHT started on:"), std::string::npos);
  EXPECT_NE(log.find("(default)"), std::string::npos);
  EXPECT_NE(log.find("VXWEIGHT ended on:"), std::string::npos);

  // Explicit parameters, no topography: depths from the mesh top.
  const auto r2 = vxtest::run_program("vxweight", {"mesh.txt", "obs.loc", "null", "depth", "beta=4", "z0=7.5"}, f.dir.path());
  ASSERT_EQ(r2.exit_code, 0) << r2.out;
  const std::vector<double> w2 = f.read_weights("weights.txt");
  EXPECT_NEAR(w2[0], 1.0 / (10.0 * 10.0), 1e-8);
  EXPECT_NEAR(w2[4], 1.0 / (30.0 * 30.0), 1e-8);
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

  // Borehole data: the weighting is still made, with a WARNING that depth
  // weighting suits surface data.
  const auto rb = vxtest::run_program("vxweight", {"mesh.txt", "bore.loc", "topo.dat", "depth", "out=wb.txt"}, f.dir.path());
  ASSERT_EQ(rb.exit_code, 0) << rb.out;
  EXPECT_NE(rb.out.find("WARNING: depth weighting is meant for surface data; borehole data are left out of z0."),
            std::string::npos)
      << rb.out;
  EXPECT_EQ(f.read_weights("wb.txt").size(), 60u);
}

TEST(VxweightProgram, DistanceWeightsWithBoreholeData) {
  WeightFixture f;
  const auto r = vxtest::run_program("vxweight", {"mesh.txt", "bore.loc", "topo.dat", "distance", "threads=2"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("# of borehole data:"), std::string::npos);
  const std::vector<double> w = f.read_weights("weights.txt");
  double wmax = 0.0, wmin = 1e300;
  for (double v : w) {
    wmax = std::max(wmax, v);
    wmin = std::min(wmin, v);
  }
  EXPECT_DOUBLE_EQ(wmax, 1.0);
  EXPECT_GT(wmin, 0.0);
  // The borehole datum at (22, 13, 88) lies in column (3, 2), layer 4: its
  // cell carries the largest weight.
  const Mesh m = read_mesh(f.dir.file("mesh.txt"));
  EXPECT_DOUBLE_EQ(w[m.cell(2, 1, 2)], 1.0);
}

// Gradients fall as 1/r^3: component=gzz, or a data file of tensor
// components, takes alpha 3 by default, as alpha=3 does; gz data keep 2.
TEST(VxweightProgram, DistanceExponentOfTheComponent) {
  WeightFixture f;
  vxtest::write_file(f.dir.file("gzz.loc"), "component gzz\n3\n5 5 104\n25 15 104\n35 25 104\n");
  const struct {
    std::vector<std::string> args;
    const char* out;
    const char* logged;
  } cases[] = {
      {{"obs.loc", "alpha=3", "out=a3.txt"}, "a3.txt", "alpha: 3.00\n"},
      {{"obs.loc", "component=gzz", "out=c.txt"}, "c.txt", "alpha: 3.00  (the decay of gzz)\n"},
      {{"obs.loc", "component=Gzz", "out=u.txt"}, "u.txt", "alpha: 3.00  (the decay of gzz)\n"},
      {{"gzz.loc", "out=d.txt"}, "d.txt", "alpha: 3.00  (the decay of the tensor components of the data)\n"},
      {{"obs.loc", "component=gz", "out=g.txt"}, "g.txt", "alpha: 2.00  (the decay of gz)\n"},
      {{"obs.loc", "out=w.txt"}, "w.txt", "alpha: 2.00\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mesh.txt", c.args[0], "topo.dat", "distance"};
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const auto r = vxtest::run_program("vxweight", args, f.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(vxtest::read_file(f.dir.file("vxweight.log")).find(c.logged), std::string::npos) << c.out;
  }
  EXPECT_EQ(vxtest::read_file(f.dir.file("c.txt")), vxtest::read_file(f.dir.file("a3.txt")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("u.txt")), vxtest::read_file(f.dir.file("a3.txt")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("d.txt")), vxtest::read_file(f.dir.file("a3.txt")));
  EXPECT_EQ(vxtest::read_file(f.dir.file("g.txt")), vxtest::read_file(f.dir.file("w.txt")));
  EXPECT_NE(vxtest::read_file(f.dir.file("w.txt")), vxtest::read_file(f.dir.file("a3.txt")));
}

// The diagonal of data of two components is the sum of the diagonals of
// each, every row taken in its component.
TEST(SensitivityWeighting, DiagonalOfSeveralComponentsAddsTheirRows) {
  const Mesh m = make_mesh(4, 3, 5, 0, 0, 100, {10, 20, 10, 40}, {10, 15, 10}, {5, 5, 10, 10, 20});
  const ColumnCounts above = {0, 1, 2, 1, 0, 5, 2, 2, 0, 0, 1, 3};
  ObsSet gz = points({{5, 5, 102}, {35, 20, 101}, {15, 12, 70}});
  ObsSet gzz = gz;
  gzz.component.assign(3, Component::gzz);
  ObsSet both = gz;
  for (const ObsSet* o : {&gzz}) {
    both.x.insert(both.x.end(), o->x.begin(), o->x.end());
    both.y.insert(both.y.end(), o->y.begin(), o->y.end());
    both.z.insert(both.z.end(), o->z.begin(), o->z.end());
  }
  both.ndata = 6;
  both.component = {Component::gz, Component::gz, Component::gz, Component::gzz, Component::gzz, Component::gzz};
  const std::vector<double> a = sensitivity_diagonal(m, above, gz), b = sensitivity_diagonal(m, above, gzz),
                            ab = sensitivity_diagonal(m, above, both);
  bool differ = false;
  for (std::size_t q = 0; q < ab.size(); ++q) {
    EXPECT_NEAR(ab[q], a[q] + b[q], 1e-12 * (a[q] + b[q])) << "cell " << q;
    differ = differ || std::fabs(a[q] - b[q]) > 1e-6 * (a[q] + b[q]);
  }
  EXPECT_TRUE(differ);
}

TEST(VxweightProgram, SensitivityWeightsComputedAndFromTheMatrixFile) {
  WeightFixture f;
  // Surface and borehole data under a flat ground; computed from the rows.
  const auto r = vxtest::run_program("vxweight", {"mesh.txt", "bore.loc", "topo.dat", "sensitivity", "out=ws.txt"},
                                     f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Calculating sensitivity weighting ..."), std::string::npos);
  const std::vector<double> w = f.read_weights("ws.txt");
  double wmax = 0.0, wmin = 1e300;
  for (double v : w) {
    wmax = std::max(wmax, v);
    wmin = std::min(wmin, v);
  }
  EXPECT_NEAR(wmax, 1.0, 1e-6);
  EXPECT_GE(wmin, 1e-3);
  // The borehole datum at (22, 13, 88) lies in cell (3, 2, 3) (1-based), near
  // its west face: gz is largest in the cells beside and under it, in its
  // own column and the next one to the west.
  const Mesh m = read_mesh(f.dir.file("mesh.txt"));
  int peak = 0;
  for (int c = 1; c < static_cast<int>(m.ncells()); ++c) peak = w[c] > w[peak] ? c : peak;
  const int pi = (peak / m.nz) % m.nx, pj = peak / (m.nz * m.nx), pk = peak % m.nz;
  EXPECT_TRUE((pi == 2 || pi == 1) && pj == 1 && pk >= 2) << pi << " " << pj << " " << pk;
  EXPECT_LT(w[m.cell(2, 1, 2)], 1.0);  // the cell of the datum itself: its gz partly cancels
  const std::string log = vxtest::read_file(f.dir.file("vxweight.log"));
  EXPECT_NE(log.find("weighting: sensitivity"), std::string::npos);
  EXPECT_NE(log.find("floor: 1.0000E-03  (default)"), std::string::npos) << log;

  // A vxmatrx run with other weights (depth weighting, no compression): its
  // stored diagonal times the weights squared gives the same weighting.
  ASSERT_EQ(vxtest::run_program("vxweight", {"mesh.txt", "bore.loc", "topo.dat", "depth", "out=wd.txt"}, f.dir.path())
                .exit_code,
            0);
  vxtest::write_file(f.dir.file("vxmatrx.inp"), "mesh.txt\nbore.loc\ntopo.dat\nwd.txt\nNONE\nnull\n0\n");
  const auto mx = vxtest::run_program("vxmatrx", {"vxmatrx.inp"}, f.dir.path());
  ASSERT_EQ(mx.exit_code, 0) << mx.out;
  const auto r2 = vxtest::run_program(
      "vxweight", {"mesh.txt", "bore.loc", "topo.dat", "sensitivity", "from=vxrecov.mtx", "out=wm.txt"}, f.dir.path());
  ASSERT_EQ(r2.exit_code, 0) << r2.out;
  const std::vector<double> wm = f.read_weights("wm.txt");
  ASSERT_EQ(wm.size(), w.size());
  for (std::size_t q = 0; q < w.size(); ++q) EXPECT_NEAR(wm[q], w[q], 1e-5 * w[q]) << q;

  // The matrix of other data, or of another ground, is refused.
  const auto r3 = vxtest::run_program("vxweight", {"mesh.txt", "obs.loc", "topo.dat", "sensitivity", "from=vxrecov.mtx"},
                                      f.dir.path());
  EXPECT_EQ(r3.exit_code, 1);
  EXPECT_NE(r3.out.find("ERROR: the matrix file vxrecov.mtx holds 2 data, obs.loc 3."), std::string::npos) << r3.out;
  const auto r4 = vxtest::run_program("vxweight", {"mesh.txt", "bore.loc", "null", "sensitivity", "from=vxrecov.mtx"},
                                      f.dir.path());
  EXPECT_EQ(r4.exit_code, 1);
  EXPECT_NE(r4.out.find("was not computed on this mesh and topography"), std::string::npos) << r4.out;
}
