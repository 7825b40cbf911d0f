#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <sstream>

#include "delaunay_mod.h"
#include "frame_mod.h"
#include "mesh_mod.h"
#include "test_support.h"
#include "topography_mod.h"

using namespace vx;

namespace {

// 4 x 3 columns of 10 m over x 0..40, y 0..30; five 10 m layers under ztop =
// 100, so the node planes lie at elevations 100, 90, 80, 70, 60, 50.
Mesh small_mesh() {
  return make_mesh(4, 3, 5, 0.0, 0.0, 100.0, {10, 10, 10, 10}, {10, 10, 10}, {10, 10, 10, 10, 10});
}

template <class F> std::string grid_file(double x0, double x1, double y0, double y1, int n, F elev) {
  std::ostringstream s;
  s << "! ground survey\n! x y elevation\n" << n * n << "\n";
  s.precision(17);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double x = x0 + (x1 - x0) * i / (n - 1), y = y0 + (y1 - y0) * j / (n - 1);
      s << x << " " << y << " " << elev(x, y) << "\n";
    }
  return s.str();
}

std::string flat_file(double z) {
  return grid_file(-5, 45, -5, 35, 6, [z](double, double) { return z; });
}

// Writes the text to a file of the temporary directory and returns its path.
std::string put(const vxtest::TempDir& dir, const std::string& name, const std::string& text) {
  vxtest::write_file(dir.file(name), text);
  return dir.file(name);
}

bool all_equal(const ColumnCounts& c, int v) {
  for (int x : c)
    if (x != v) return false;
  return true;
}

}  // namespace

// ---- counts from the surface ---------------------------------------------------

TEST(Topography, NullSpecificationGivesNoAirCells) {
  const Mesh m = small_mesh();
  for (const char* spec : {"null", "NULL", "nullfile.topo"}) {
    const ColumnCounts c = read_topography(spec, m);
    ASSERT_EQ(c.size(), m.ncolumns()) << spec;
    EXPECT_TRUE(all_equal(c, 0)) << spec;
  }
}

TEST(Topography, FlatGroundAtNodePlanesAndInsideCells) {
  struct Case { double z; int count; };
  // ztop, e(3), the middle of cell 4, just below ztop, above the top, the bottom, below the bottom.
  const Case cases[] = {{100.0, 0}, {80.0, 2}, {65.0, 4}, {99.999, 1}, {130.0, 0}, {50.0, 5}, {10.0, 5}};
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  for (const Case& c : cases) {
    const ColumnCounts counts = read_topography(put(dir, "flat.topo", flat_file(c.z)), m);
    ASSERT_EQ(counts.size(), m.ncolumns());
    EXPECT_TRUE(all_equal(counts, c.count)) << "ground at " << c.z;
  }
}

TEST(Topography, TiltedPlaneOverScatteredPointsGivesCountsByHand) {
  // z = 97 - 0.5 x - 0.3 y: the lowest ground over column (i, j) is at its
  // north-east corner, 97 - 5(i+1) - 3(j+1), never on a node plane.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> jitter(-1.5, 1.5);
  std::ostringstream s;
  s.precision(17);
  s << "120 points\n";
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 10; ++j) {
      // Scattered, but the outer ring sits outside the mesh so no corner is added.
      double x = -6 + 52.0 * i / 11, y = -6 + 42.0 * j / 9;
      if (i > 0 && i < 11 && j > 0 && j < 9) x += jitter(gen), y += jitter(gen);
      s << x << ", " << y << ", " << 97 - 0.5 * x - 0.3 * y << " 1.0 extra\n";
    }
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  const ColumnCounts c = read_topography(put(dir, "tilt.topo", s.str()), m);
  // Rows i = 0..3 (x), entries j = 0..2 (y).
  const int expect[4][3] = {{2, 2, 2}, {2, 2, 3}, {3, 3, 3}, {3, 3, 4}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(c[column_index(m, i, j)], expect[i][j]) << i << " " << j;
}

TEST(Topography, LowestOfTheNineSamplesDecides) {
  // A narrow pit at the centre of column (1, 1) (x 10..20, y 10..20) reaching
  // 65 m, ringed by points at ztop 4 m away: only the centre sample of that
  // column sees it, and only that column has air.
  std::ostringstream s;
  s << "! pit\n34\n";
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) s << -10 + 15 * i << " " << -10 + 12.5 * j << " 100\n";
  for (int a = -4; a <= 4; a += 4)
    for (int b = -4; b <= 4; b += 4)
      if (a != 0 || b != 0) s << 15 + a << " " << 15 + b << " 100\n";
  s << "15 15 65\n";
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  const ColumnCounts c = read_topography(put(dir, "pit.topo", s.str()), m);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(c[column_index(m, i, j)], (i == 1 && j == 1) ? 4 : 0) << i << " " << j;
}

TEST(Topography, CellsAboveGroundRule) {
  const Mesh m = small_mesh();
  struct Case { double g; int count; };
  const Case cases[] = {{100.0, 0}, {100.5, 0}, {99.0, 1}, {90.0, 1}, {89.9, 2}, {80.0, 2},
                        {60.0, 4},  {55.0, 5},  {50.0, 5}, {49.9, 5}, {-1e9, 5}};
  for (const Case& c : cases) EXPECT_EQ(cells_above_ground(c.g, m), c.count) << c.g;
}

// ---- points, corners and the region checks ----------------------------------------

TEST(Topography, CornerPointsOnlyWhereTheCloudLeavesThemUncovered) {
  // u = 0.25 * min(10, 10) = 2.5.  (1, 1) covers corner (0, 0); (1.5, 28) lies
  // exactly u from (0, 30) and so covers it too; (37, 2) and (38, 3) are
  // equally far from (40, 0) and the first one gives its elevation; nothing
  // lies within u of (40, 30).
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  const std::string text = "4\n1 1 5\n1.5 28 9\n37 2 11\n38 3 13\n";
  const TopoPoints p = read_topography_points(put(dir, "c.topo", text), m);
  ASSERT_EQ(p.x.size(), 6u);
  EXPECT_EQ(p.x[4], 40.0);
  EXPECT_EQ(p.y[4], 0.0);
  EXPECT_EQ(p.z[4], 11.0);
  EXPECT_EQ(p.x[5], 40.0);
  EXPECT_EQ(p.y[5], 30.0);
  EXPECT_EQ(p.z[5], 13.0);  // (38, 3) is the nearest to (40, 30)

  // A cloud reaching past the south and west edges adds only the north-east corner.
  const TopoPoints q = read_topography_points(put(dir, "d.topo", "3\n-1 -1 1\n20 15 2\n39 -3 3\n"), m);
  ASSERT_EQ(q.x.size(), 4u);
  EXPECT_EQ(q.x[3], 40.0);
  EXPECT_EQ(q.y[3], 30.0);
  EXPECT_EQ(q.z[3], 2.0);
}

TEST(Topography, QuarterCoverageWarnsAndGoesOn) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  struct Case { double x1, y1; bool warn; };
  const Case cases[] = {{20, 15, true}, {20, 20, false}};  // 0.25 and 0.333 of the mesh area
  for (const Case& c : cases) {
    const std::string f = put(dir, "q.topo", grid_file(0, c.x1, 0, c.y1, 4, [](double, double) { return 75.0; }));
    testing::internal::CaptureStdout();
    const ColumnCounts counts = read_topography(f, m);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.warn ? "Warning: Topography region is not large enough.\n" : "");
    EXPECT_TRUE(all_equal(counts, 3));  // corners take 75 m too: ground flat at 75 everywhere
  }
}

// ---- stops ---------------------------------------------------------------------------

// Runs read_topography in a child process with the console routed to the
// stream the death test reads, and expects exit status 1 and the text.
#define EXPECT_TOPO_STOP(file, mesh, regex)                          \
  EXPECT_EXIT(                                                       \
      vxtest::exit_on_stop([&] {                                     \
        dup2(2, 1);                                                  \
        read_topography(file, mesh);                                 \
      }),                                                            \
      testing::ExitedWithCode(1), regex)

TEST(TopographyDeathTest, PointsMissingTheMeshStop) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  // East of the mesh, touching its east edge, and no points at all.
  for (const char* text : {"3\n50 5 1\n60 5 1\n55 20 1\n", "3\n40 5 1\n60 5 1\n55 20 1\n", "0\n"}) {
    const std::string f = put(dir, "east.topo", text);
    EXPECT_TOPO_STOP(f, m, "^\nError: Topography is outside the mesh\\.\n$") << text;
  }
}

TEST(TopographyDeathTest, DuplicatePointsAreListedAndCounted) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  const std::string two = put(dir, "two.topo", "4\n10 20 1\n-5 -5 1\n10 20 2\n45 35 1\n");
  EXPECT_TOPO_STOP(two, m,
                   "^\nDuplicate points:\n  1\\.00000000E\\+01  2\\.00000000E\\+01\n"
                   "\nError: 1 duplicate points found in topography file\\.\n\n$");
  const std::string three = put(dir, "three.topo", "5\n10 20 1\n-5 -5 1\n10 20 2\n45 35 1\n10 20 3\n");
  EXPECT_TOPO_STOP(three, m,
                   "^\nDuplicate points:\n(  1\\.00000000E\\+01  2\\.00000000E\\+01\n){3}"
                   "\nError: 3 duplicate points found in topography file\\.\n\n$");
}

TEST(TopographyDeathTest, DegeneratePointSetsStop) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  // Both clouds reach past every mesh edge, so no corner point is added.
  const std::string line = put(dir, "line.topo", "4\n-10 -10 1\n50 50 1\n20 20 3\n0 0 2\n");
  EXPECT_TOPO_STOP(line, m, "^\nError: Points in the topography file are collinear\\.\n$");
  const std::string two = put(dir, "two.topo", "2\n-10 -10 1\n50 50 1\n");
  EXPECT_TOPO_STOP(two, m, "^\nERROR: at least three topography points are needed to build the surface\\.\n$");
}

TEST(Topography, UnreadableFilesStopWithTheReadErrorAndWhere) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  const std::string f = dir.file("bad.topo");
  const std::string head = "\nERROR reading topography file " + f + "\n";
  const std::string count = ": the number of points (an integer of at least 0) expected\n";
  const std::string point = ": x y elevation expected (finite numbers)\n";
  struct Case {
    const char* text;
    std::string detail;
  };
  const Case cases[] = {
      {"", "the file holds no count line\n"},
      {"! only a comment\n", "the file holds no count line\n"},
      {"three\n1 2 3\n", "line 1" + count},
      {"! c\n-2\n", "line 2" + count},
      {"\n3\n1 1 1\n2 2 2\n1 2 3\n", "line 1" + count},  // a blank line is taken as the count line
      {"3\n1 1 1\n2 2 2\n", "the file ends after 2 of 3 points\n"},
      {"3\n1 1 1\n! comment\n2 2 2\n", "line 3" + point},  // comments only before the count
      {"3\n1 1 1\n2 x 2\n1 2 3\n", "line 3" + point},
      {"2\n1 1 nan\n2 2 2\n", "line 2" + point},
      {"2\n1 1 1\n2 1e999 2\n", "line 3" + point},
      {"99999999999999999\n1 1 1\n2 2 2\n", "the file ends after 2 of 99999999999999999 points\n"},
  };
  for (const Case& c : cases) {
    vxtest::write_file(f, c.text);
    try {
      read_topography(f, m);
      ADD_FAILURE() << c.text << ": no stop";
    } catch (const Stop& s) {
      EXPECT_EQ(s.console, head + c.detail) << c.text;
      EXPECT_EQ(s.log, head + c.detail) << c.text;
    }
  }
  EXPECT_TOPO_STOP(dir.file("absent.topo"), m, "^\n ERROR: topography file not found: [^\n]*/absent\\.topo\n$");
}

TEST(Topography, CountTakenFromTheFirstFortyCharacters) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  // "4" in column 40 and "0" in column 41: the count is 4, not 40.
  const std::string text = "! header\n" + std::string(39, ' ') + "40\n-5 -5 70\n45 -5 70\n-5 35 70\n45 35 70\n";
  EXPECT_TRUE(all_equal(read_topography(put(dir, "w.topo", text), m), 3));
}

// ---- the triangulation ---------------------------------------------------------------------

namespace {

// Every triangle counter-clockwise, no point strictly inside any circumcircle,
// every point used, and 2n - 2 - h triangles for h hull points.
void expect_delaunay(const Delaunay& d, const std::vector<double>& x, const std::vector<double>& y) {
  const auto tris = d.triangles();
  const int n = static_cast<int>(x.size());
  std::vector<int> used(n, 0);
  for (const auto& t : tris) {
    ASSERT_EQ(orient2d(x[t[0]], y[t[0]], x[t[1]], y[t[1]], x[t[2]], y[t[2]]), 1);
    for (int v : t) used[v] = 1;
    for (int p = 0; p < n; ++p) {
      if (p == t[0] || p == t[1] || p == t[2]) continue;
      ASSERT_LE(incircle(x[t[0]], y[t[0]], x[t[1]], y[t[1]], x[t[2]], y[t[2]], x[p], y[p]), 0)
          << "point " << p << " inside the circle of " << t[0] << " " << t[1] << " " << t[2];
    }
  }
  for (int p = 0; p < n; ++p) EXPECT_EQ(used[p], 1) << p;
  EXPECT_EQ(static_cast<int>(tris.size()), 2 * n - 2 - static_cast<int>(d.hull().size()));
}

}  // namespace

TEST(Delaunay, GeometricTestsAreExactNearDegeneracy) {
  // Points within a few ulps of the line y = x: plain double evaluation gets
  // many of these signs wrong.
  const double ulp = std::ldexp(1.0, -53);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const int expect = (j > i) - (j < i);
      EXPECT_EQ(orient2d(0.5 + i * ulp, 0.5 + j * ulp, 12.0, 12.0, 24.0, 24.0), expect) << i << " " << j;
    }
  // A rectangle in map coordinates is cocircular exactly; moving its fourth
  // corner by one ulp inwards or outwards decides the sign.
  const double x0 = 512345.123, x1 = 512355.789, y0 = 6123456.7, y1 = 6123466.1;
  EXPECT_EQ(incircle(x0, y0, x1, y0, x1, y1, x0, y1), 0);
  EXPECT_EQ(incircle(x0, y0, x1, y0, x1, y1, std::nextafter(x0, 1e300), y1), 1);
  EXPECT_EQ(incircle(x0, y0, x1, y0, x1, y1, std::nextafter(x0, -1e300), y1), -1);
  EXPECT_EQ(incircle(x0, y0, x1, y0, x1, y1, x0, std::nextafter(y1, -1e300)), 1);
}

TEST(Delaunay, RandomCloudHasEmptyCircumcircles) {
  std::mt19937 gen(11);
  for (int trial = 0; trial < 3; ++trial) {
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    std::vector<double> x(300), y(300);
    for (int i = 0; i < 300; ++i) x[i] = u(gen), y[i] = u(gen);
    if (trial == 2)  // many points sharing y values, the first ones on one line
      for (int i = 0; i < 300; ++i) y[i] = std::floor(y[i] / 20.0) * 20.0;
    Delaunay d;
    ASSERT_EQ(d.build(x, y), Delaunay::Status::ok);
    expect_delaunay(d, x, y);
  }
}

TEST(Delaunay, RegularGridsTriangulateDespiteCocircularPoints) {
  // A small-coordinate grid and one in map coordinates with 0.1 m spacing.
  struct Case { double x0, y0, h; };
  for (const Case& c : {Case{0.0, 0.0, 1.0}, Case{512345.7, 6123456.3, 0.1}}) {
    std::vector<double> x, y, f;
    for (int j = 0; j < 25; ++j)
      for (int i = 0; i < 20; ++i) {
        x.push_back(c.x0 + c.h * i);
        y.push_back(c.y0 + c.h * j);
        f.push_back(3.0 + 2.0 * i - 1.0 * j);  // a plane in grid units
      }
    Delaunay d;
    ASSERT_EQ(d.build(x, y), Delaunay::Status::ok);
    expect_delaunay(d, x, y);
    EXPECT_EQ(d.triangles().size(), 2u * 19 * 24);
    // The plane comes back at points inside the hull.
    int hint = -1;
    for (double s = 0.05; s < 18.9; s += 0.7) {
      const double t = 0.37 * s + 1.1;
      EXPECT_NEAR(d.interpolate(f, c.x0 + c.h * s, c.y0 + c.h * t, hint), 3.0 + 2.0 * s - t, 1e-6) << s;
    }
  }
}

TEST(Delaunay, DegenerateInputsAreReported) {
  Delaunay d;
  EXPECT_EQ(d.build({0, 1}, {0, 1}), Delaunay::Status::too_few_points);
  EXPECT_EQ(d.build({0, 1, 2, 3}, {0, 2, 4, 6}), Delaunay::Status::collinear);
  EXPECT_EQ(d.build({0, 1, 0}, {0, 0, 0}), Delaunay::Status::duplicate_points);
  EXPECT_TRUE(d.triangles().empty());
}

TEST(Delaunay, OutsideTheHullTakesTheNearestBoundaryValue) {
  // Unit square, values 0 (0,0), 1 (1,0), 3 (1,1), 2 (0,1), with a centre point.
  const std::vector<double> x = {0, 1, 1, 0, 0.5}, y = {0, 0, 1, 1, 0.5}, f = {0, 1, 3, 2, 1.5};
  Delaunay d;
  ASSERT_EQ(d.build(x, y), Delaunay::Status::ok);
  struct Case { double px, py, value; };
  const Case cases[] = {
      {0.25, -5.0, 0.25},  // below the south edge: along it
      {3.0, 0.5, 2.0},     // east edge, half way from 1 to 3
      {0.5, 1.2, 2.5},     // north edge
      {-0.1, 0.75, 1.5},   // west edge
      {-2.0, -1.0, 0.0},   // beyond the south-west corner
      {4.0, 3.0, 3.0},     // beyond the north-east corner
      {1.5, -0.2, 1.0},    // beyond the south-east corner
      {0.5, 0.5, 1.5},     // inside
  };
  int hint = -1;
  for (const Case& c : cases) EXPECT_NEAR(d.interpolate(f, c.px, c.py, hint), c.value, 1e-12) << c.px << " " << c.py;
}

TEST(Delaunay, SearchFromThePreviousTriangleStaysShort) {
  // 100 x 100 grid; sampling a 101 x 101 grid over it row by row costs a few
  // steps per point, far from the ~100 a fresh search from a fixed start needs.
  std::vector<double> x, y, f;
  for (int j = 0; j < 100; ++j)
    for (int i = 0; i < 100; ++i) x.push_back(i), y.push_back(j), f.push_back(0.0);
  Delaunay d;
  ASSERT_EQ(d.build(x, y), Delaunay::Status::ok);
  int hint = -1;
  for (int i = 0; i <= 100; ++i)
    for (int j = 0; j <= 100; ++j) d.interpolate(f, i * 0.99 + 0.005, j * 0.99 + 0.005, hint);
  EXPECT_LT(d.walk_steps(), 10 * 101 * 101);
}

// Points given in memory give what the file of the same points gives: the
// counts, the ground elevations and the coverage warning, through the sink.
TEST(Topography, PointsGivenInMemoryAsTheirFile) {
  vxtest::TempDir dir;
  const Mesh m = small_mesh();
  auto elev = [](double x, double y) { return 97.0 - 0.4 * x - 0.3 * y; };
  const std::string f = put(dir, "t.topo", grid_file(-5, 45, -5, 35, 6, elev));
  TopoPoints pts;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      const double x = -5 + 50.0 * i / 5, y = -5 + 40.0 * j / 5;
      pts.x.push_back(x);
      pts.y.push_back(y);
      pts.z.push_back(elev(x, y));
    }
  EXPECT_EQ(topography_counts(pts, m), read_topography(f, m));
  const std::vector<double> x = {3.0, 17.5, 39.0}, y = {2.0, 11.0, 29.5};
  EXPECT_EQ(ground_elevations(pts, m, x, y), ground_elevations(f, m, x, y));

  struct Keep : OutputSink {
    std::string warnings, printed;
    void console(const std::string& t) override { printed += t; }
    void log(const std::string&) override {}
    void warning(const std::string& t) override { warnings += t; }
    void progress(long long, long long) override {}
  } keep;
  SinkScope scope(keep);
  TopoPoints quarter;
  for (double px : {0.0, 20.0})
    for (double py : {0.0, 15.0}) {
      quarter.x.push_back(px);
      quarter.y.push_back(py);
      quarter.z.push_back(75.0);
    }
  EXPECT_TRUE(all_equal(topography_counts(quarter, m), 3));
  EXPECT_EQ(keep.warnings, "Warning: Topography region is not large enough.\n");
  EXPECT_EQ(keep.printed, "");
}
