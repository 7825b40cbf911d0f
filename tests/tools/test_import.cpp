// Field formats in: station tables projected with PROJ (against cs2cs),
// terrain rasters and XYZ points resampled to a mesh, and the ERROR of every
// kind of bad input naming its line and column; vxmesh's design of a mesh
// from the stations and the ground.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mesh_design_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "projection_mod.h"
#include "terrain_mod.h"
#include "test_support.h"
#include "topography_mod.h"

using vxtest::RunResult;
using vxtest::TempDir;
using vxtest::run_program;
using vxtest::write_file;

namespace {

// Stations around 15 E 47 N (UTM zone 33N), as a field crew lists them.
const char* const kTable =
    "# Bouguer anomaly, reduction density 2.67\n"
    "Station,Lon,Lat,Elev,CBA\n"
    "1,15.0,47.0,1000.5,0.52\n"
    "2,15.0123,47.0061,1010.2,0.61\n"
    "3,14.9871,46.9950,990.0,-0.13\n"
    "4,15.0350,47.0212,1002.7,0.05\n";

// Runs `command -v` through the shell with its output discarded; only an exit status of 0, meaning
// the shell found the name, counts as present, so the cs2cs comparison can be skipped instead of
// failing where the tool is missing.
bool have_command(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Parses each line into as many doubles as it reads, stopping at the first token that is not a
// number; blank lines and lines opening with '!' or '#' are passed over.
std::vector<std::vector<double>> numbers(const std::string& path, std::size_t skip) {
  std::vector<std::vector<double>> rows;
  for (const std::string& l : vxtest::read_lines(path)) {
    if (l.empty() || l[0] == '!' || l[0] == '#') continue;
    std::istringstream in(l);
    std::vector<double> v;
    double d;
    while (in >> d) v.push_back(d);
    // A row is kept only with more than `skip` numbers: with skip 1 each kept row has at least
    // two, so callers can index [0] and [1] safely.
    if (v.size() > skip) rows.push_back(v);
  }
  return rows;
}

}  // namespace

// Projects the station table to UTM 33N with vximport, reads the result back with the programs'
// own reader, and compares each station with what cs2cs gives for the same longitude and latitude.
TEST(Import, ProjectedStationsAgreeWithCs2csToAMillimetre) {
  if (!vx::projection_available()) GTEST_SKIP() << "this build has no PROJ";
  if (!have_command("cs2cs")) GTEST_SKIP() << "cs2cs (proj-bin) is not installed";
  TempDir dir;
  write_file(dir.file("st.csv"), kTable);
  const RunResult r = run_program("vximport", {"stations", "st.csv", "obs.grv", "crs=utm=33N"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The projection is recorded in a comment line, and the programs' reader takes the file.
  const std::string text = vxtest::read_file(dir.file("obs.grv"));
  EXPECT_NE(text.find("! coordinates projected from EPSG:4326"), std::string::npos) << text;
  EXPECT_NE(text.find("EPSG:32633"), std::string::npos);
  const vx::ObsSet obs = vx::read_data_file(dir.file("obs.grv"), true, 4);
  ASSERT_EQ(obs.ndata, 4);
  // cs2cs takes EPSG:4326 in its own axis order, latitude first.
  write_file(dir.file("ll.txt"), "47.0 15.0\n47.0061 15.0123\n46.9950 14.9871\n47.0212 15.0350\n");
  // Runs in the temporary directory so the relative names resolve; six decimals of metres keep
  // cs2cs's rounding far below the 1e-3 tolerance.
  ASSERT_EQ(std::system(("cd " + dir.path() + " && cs2cs -f %.6f EPSG:4326 EPSG:32633 ll.txt > en.txt").c_str()), 0);
  const auto en = numbers(dir.file("en.txt"), 1);
  ASSERT_EQ(en.size(), 4u);
  // The rows of cs2cs follow ll.txt, which lists the stations in the table's order, so index p is
  // the same station on both sides.
  for (int p = 0; p < 4; ++p) {
    EXPECT_NEAR(obs.x[p], en[p][0], 1e-3) << p;
    EXPECT_NEAR(obs.y[p], en[p][1], 1e-3) << p;
  }
  // sd of the floor + percent model: 0.02 + 2 % of |0.52|.
  EXPECT_NEAR(obs.sd[0], 0.02 + 0.02 * 0.52, 1e-9);
  // The reader's d is the anomaly divided by its sd, so multiplying back gives the table's 0.52
  // for station 1.
  EXPECT_NEAR(obs.d[0] * obs.sd[0], 0.52, 1e-9);
}

// Each case writes a faulty table next to an existing obs.grv, runs vximport, and expects exit
// code 1, an ERROR, its message fragment, and obs.grv left as it was, so a failed import never
// overwrites earlier output.
TEST(Import, BadInputNamesTheLineAndTheColumn) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> options;
    const char* message;
    bool needs_proj;
  };
  const std::string head = "Station,Lon,Lat,Elev,CBA\n";
  // Only the terrain case and the unknown EPSG code need PROJ; the other cases must fail before
  // any projection is made.
  const std::vector<Case> cases = {
      {"missing column", "Station,Lon,Lat,CBA\n1,15.0,47.0,0.5\n", {"crs=utm=33N"},
       "line 1 (the header): no column for the elevation", false},
      {"named column absent", head + "1,15.0,47.0,1000,0.5\n", {"crs=utm=33N", "value=bouguer"},
       "line 1 (the header): no column bouguer for the anomaly", false},
      {"text in a number column", head + "1,15.0,47.0,1000,0.5\n2,15.01,47.01,abc,0.6\n", {"crs=utm=33N"},
       "line 3, column 4 (Elev): \"abc\" is not a number", false},
      {"short line", head + "1,15.0,47.0,1000,0.5\n2,15.01,47.01\n", {"crs=utm=33N"},
       "line 3: 3 fields, the columns used need 5", false},
      {"station outside the terrain", "Station,Lon,Lat,CBA\n1,15.0,47.0,0.5\n2,15.2,47.1,0.6\n",
       {"crs=utm=33N", "terrain=dem.xyz"}, "line 3, columns Lon, Lat: the station at (", true},
      {"unknown CRS", head + "1,15.0,47.0,1000,0.5\n", {"crs=EPSG:99999"},
       "PROJ does not know the CRS crs=EPSG:99999", true},
      {"unknown UTM zone", head + "1,15.0,47.0,1000,0.5\n", {"crs=utm=61N"}, "the UTM zone of utm=61N", false},
      {"degrees declared as metres", "x,y,z,gz\n15.0,47.0,1000,0.5\n15.01,47.01,1000,0.6\n", {"crs=utm=33N"},
       "line 2, column 1 (x): 15 looks like a longitude in degrees", false},
      {"metres declared as degrees", head + "1,500000,5205000,1000,0.5\n", {"crs=utm=33N"},
       "line 2, column 2 (Lon): 500000 is not a longitude in degrees", false},
      {"geographic without a mesh CRS", head + "1,15.0,47.0,1000,0.5\n", {},
       "line 1 (the header): the coordinates are longitude and latitude; name the metric CRS", false},
      {"no header", "1,15.0,47.0,1000,0.5\n", {"crs=utm=33N"}, "line 1 (the header): a header naming the columns",
       false},
  };
  for (const Case& c : cases) {
    // A case that needs PROJ is reported and skipped rather than failed, so builds without PROJ
    // still check every other case.
    if (c.needs_proj && !vx::projection_available()) {
      std::printf("  skipped \"%s\": this build has no PROJ\n", c.name);
      continue;
    }
    TempDir dir;
    write_file(dir.file("st.csv"), c.table);
    // Scattered ground points covering the first station only.
    write_file(dir.file("dem.xyz"),
               "# x y elevation\n499000 5204000 1000\n501000 5204000 1000\n500000 5206000 1010\n");
    write_file(dir.file("obs.grv"), "earlier file\n");
    std::vector<std::string> args = {"stations", "st.csv", "obs.grv"};
    // Options follow the three positional arguments, the order vximport is run with throughout
    // these tests.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = run_program("vximport", args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("ERROR"), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(vxtest::read_file(dir.file("obs.grv")), "earlier file\n") << c.name;
  }
}

// Columns are chosen by header name (x=E, value=bouguer, sd=err), by position (y=2) and by a
// lowercase name against the header H; the second run takes elevations from scattered ground
// points instead of a column.
TEST(Import, ColumnsByNameOrNumberAndElevationsFromTheTerrain) {
  TempDir dir;
  // Projected coordinates (no PROJ needed), whitespace separated, the
  // anomaly and its error named by the user; a locations file without values.
  write_file(dir.file("st.txt"), "E N H bouguer err\n100 200 50 1.5 0.05\n300 260 55 -0.5 0.04\n");
  RunResult r = run_program("vximport", {"stations", "st.txt", "obs.grv", "x=E", "y=2", "z=h", "value=bouguer",
                                          "sd=err", "lift=0.5", "component=gzz"},
                            dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  vx::ObsSet obs = vx::read_data_file(dir.file("obs.grv"), true, 2);
  ASSERT_EQ(obs.ndata, 2);
  EXPECT_EQ(vx::datum_component(obs, 1), vx::Component::gzz);
  // Station 2's H of 55 plus lift=0.5.
  EXPECT_DOUBLE_EQ(obs.z[1], 55.5);
  EXPECT_DOUBLE_EQ(obs.sd[1], 0.04);
  write_file(dir.file("loc.csv"), "x;y\n100;200\n300;260\n");
  // The four corners lie on z = 10 + 0.01 x + 0.02 y: (1000, 0) gives 20, (0, 1000) gives 30,
  // (1000, 1000) gives 40.
  write_file(dir.file("ground.xyz"), "0 0 10\n1000 0 20\n0 1000 30\n1000 1000 40\n");
  r = run_program("vximport", {"stations", "loc.csv", "obs.loc", "terrain=ground.xyz", "lift=1"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  obs = vx::read_data_file(dir.file("obs.loc"), false);
  // The plane z = 10 + 0.01 x + 0.02 y, one metre above it.
  EXPECT_NEAR(obs.z[0], 10 + 1 + 4 + 1, 1e-9);
  // Station (300, 260): 10 + 0.01·300 + 0.02·260 = 18.2, plus the lift of 1.
  EXPECT_NEAR(obs.z[1], 10 + 3 + 5.2 + 1, 1e-9);
}

TEST(Import, TerrainResampledToTheMeshTop) {
  TempDir dir;
  // A plane of ground, z = 100 + 0.01 x - 0.02 y, as an ASCII grid (GDAL) and
  // as scattered points: both give the plane at every node and cell centre.
  const char* mesh = "4 3 2\n0 0 200\n4*50\n3*50\n2*20\n";
  write_file(dir.file("mesh.txt"), mesh);
  // A 30 by 20 grid of 15 m cells from (-50, -50) reaches x = 400 and y = 250, enclosing the 200
  // by 150 m top of the mesh.
  std::string asc = "ncols 30\nnrows 20\nxllcorner -50\nyllcorner -50\ncellsize 15\nNODATA_value -9999\n";
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 30; ++c) {
      // ASCII grid rows run from north to south, so row r holds the centre y of cell row 20 - r -
      // 1 counted from the bottom.
      const double x = -50 + 15 * (c + 0.5), y = -50 + 15 * (20 - r - 0.5);
      char b[32];
      std::snprintf(b, sizeof b, "%.6f ", 100 + 0.01 * x - 0.02 * y);
      asc += b;
    }
    asc += "\n";
  }
  write_file(dir.file("dem.asc"), asc);
  // The plane's values at the corners: (-100, -100) gives 100 - 1 + 2 = 101, (400, 300) gives 100
  // + 4 - 6 = 98.
  write_file(dir.file("dem.xyz"), "-100 -100 101\n400 -100 106\n-100 300 93\n400 300 98\n");
  std::vector<std::string> sources = {"dem.xyz"};
  // The ASCII grid is read only when raster support is built in; the XYZ points are always tested.
  if (vx::raster_available()) sources.push_back("dem.asc");
  for (const std::string& src : sources) {
    const RunResult r = run_program("vximport", {"terrain", src, "mesh.txt", "topo.dat"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << src << "\n" << r.out;
    const vx::Mesh m = vx::read_mesh(dir.file("mesh.txt"));
    const vx::TopoPoints pts = vx::read_topography_points(dir.file("topo.dat"), m);
    // Nodes and cell centres together: 2·4 + 1 = 9 along x and 2·3 + 1 = 7 along y for the 4 by 3
    // top.
    ASSERT_EQ(pts.x.size(), 9u * 7u) << src;
    for (std::size_t p = 0; p < pts.x.size(); ++p)
      EXPECT_NEAR(pts.z[p], 100 + 0.01 * pts.x[p] - 0.02 * pts.y[p], 1e-3) << src << " point " << p;
  }
  // A terrain that misses the mesh.
  write_file(dir.file("far.xyz"), "5000 5000 1\n6000 5000 1\n5000 6000 1\n");
  const RunResult r = run_program("vximport", {"terrain", "far.xyz", "mesh.txt", "topo2.dat"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR: the terrain far.xyz (3 points) covers none of the mesh's top"), std::string::npos)
      << r.out;
  // A terrain that covers nothing must leave no output file behind.
  EXPECT_FALSE(vxtest::file_exists(dir.file("topo2.dat")));
}

TEST(MeshDesign, BundledSurveyFollowsTheRulesOfThumb) {
  TempDir dir;
  const std::string s = vxtest::source_dir() + "/examples/survey/";
  const RunResult r = run_program("vxmesh", {s + "obs.loc", s + "topo.dat"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("from the station spacing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("compression ratio about"), std::string::npos) << r.out;
  const vx::Mesh m = vx::read_mesh(dir.file("mesh.txt"));
  const vx::ObsSet obs = vx::read_data_file(s + "obs.loc", false);
  // A power of two shares no bit with its predecessor: 16 & 15 = 0, while 24 & 23 = 16.
  for (int n : {m.nx, m.ny, m.nz}) EXPECT_EQ(n & (n - 1), 0) << "count " << n << " at a power of two";
  // Core cells of the station spacing over every station, with a margin.
  EXPECT_DOUBLE_EQ(m.dx[m.nx / 2], 50.0);
  EXPECT_DOUBLE_EQ(m.dz[0], 50.0);
  for (int p = 0; p < obs.ndata; ++p) {
    // upper_bound finds the first node beyond the station, so i is the last node not beyond it,
    // cell i holds the station, and i - 1 is the cell west of it; the ASSERT keeps that index
    // valid.
    const int i = static_cast<int>(std::upper_bound(m.xn.begin(), m.xn.end(), obs.x[p]) - m.xn.begin()) - 1;
    ASSERT_GE(i, 1);
    EXPECT_DOUBLE_EQ(m.dx[i - 1], 50.0) << "station " << p << " has a core cell beside it";
  }
  // The top at the highest ground, padding and bottom about a survey width.
  EXPECT_DOUBLE_EQ(m.ztop, 1055.0);
  EXPECT_GT(m.xn[0], -1000.0 - 200.0);
  EXPECT_LT(m.xn[0], 25.0 - 0.5 * 950.0);
  EXPECT_GT(m.zn.back(), 950.0);
  EXPECT_LT(m.zn.back(), 2.0 * 950.0);
  // Integer arithmetic: 13500 · 3 / 2 = 20250 cells at most.
  EXPECT_LE(m.ncells(), 13500u * 3 / 2) << "no more than 1.5 x the hand-made mesh";
}

TEST(MeshDesign, OptionsOverrideAndBadValuesStop) {
  TempDir dir;
  const std::string s = vxtest::source_dir() + "/examples/survey/";
  // "null" stands where the topography file goes; each option here replaces a value that vxmesh
  // would otherwise design.
  RunResult r = run_program("vxmesh", {s + "obs.loc", "null", "cell=25", "top=10", "pow2=no", "pad=0.5",
                                        "ztop=1100", "out=fine.txt"},
                            dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const vx::Mesh m = vx::read_mesh(dir.file("fine.txt"));
  EXPECT_DOUBLE_EQ(m.dx[m.nx / 2], 25.0);
  EXPECT_DOUBLE_EQ(m.dz[0], 10.0);
  EXPECT_DOUBLE_EQ(m.ztop, 1100.0);
  EXPECT_NE(r.out.find("as given"), std::string::npos) << r.out;
  // Each bad option is tried alone after the good run, which wrote fine.txt, so mesh.txt being
  // absent at the end shows that no failing run wrote its default output.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"growth=0.5"}, {"cell=-3"}, {"pow2=maybe"}, {"depth=abc"}, {"colour=red"}}) {
    std::vector<std::string> args = {s + "obs.loc", "null"};
    args.insert(args.end(), bad.begin(), bad.end());
    r = run_program("vxmesh", args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << bad[0] << "\n" << r.out;
    EXPECT_NE(r.out.find("ERROR"), std::string::npos) << bad[0];
  }
  EXPECT_FALSE(vxtest::file_exists(dir.file("mesh.txt")));
}

TEST(MeshDesign, ScatteredSurveyEstimateAndCounts) {
  // 2,000 scattered stations over 20 km: cells of about half the mean
  // spacing, every count under a power of two, the estimate printed.
  std::vector<double> x, y, z;
  // A fixed seed gives the same 2000 stations on every run, so the bounds below are reproducible.
  unsigned s = 12345u;
  auto next = [&] {
    s = s * 1103515245u + 12345u;
    // 24 bits of the state divided by 2^24 give a value in [0, 1).
    return ((s >> 8) & 0xffffff) / double(0x1000000);
  };
  for (int p = 0; p < 2000; ++p) {
    x.push_back(600000 + 20000 * next());
    y.push_back(4000000 + 20000 * next());
    z.push_back(250 + 20 * next());
  }
  vx::MeshDesignOptions opt;
  const vx::MeshDesign d = vx::design_mesh(x, y, z, nullptr, opt);
  // sqrt(20000² / 2000) = sqrt(200000), about 447 m; the cell must then lie between about 157 and
  // 447 m.
  const double mean = std::sqrt(20000.0 * 20000.0 / 2000);
  EXPECT_GE(d.cell, 0.35 * mean);
  EXPECT_LE(d.cell, 1.0 * mean);
  for (int n : {d.mesh.nx, d.mesh.ny}) EXPECT_LE(n, 256);
  EXPECT_LT(d.mesh.ztop, 250.0);
  EXPECT_GT(d.mesh.zn.back(), 19000.0);
  // The stations span x 600000 to 620000, so symmetric padding puts the mean of the outer nodes at
  // 610000; two cells of slack allow for rounding to whole cells.
  EXPECT_NEAR(d.mesh.xn[0] + d.mesh.xn.back(), 2 * 610000.0, 2 * d.cell) << "core centred on the stations";
}
