// Observation files, predicted-data files and the surface/borehole
// classification: contents, byte-exact messages and stops.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frame_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::TempDir;

namespace {

using Captured = vxtest::ChildOutcome;

// Runs fn in a child process with the console sent to a file, so that fatal
// stops (which end the process) can be checked byte for byte; fn opens its
// own log where it needs one.
Captured run_captured(const TempDir& dir, const std::function<void()>& fn) { return vxtest::run_child(dir, fn, false); }

}  // namespace

// Reads a locations-and-values file in which lines starting with "!" and blank lines are skipped,
// commas act like spaces, and words after the five values are ignored.
TEST(ReadDataFile, CommentsBlankLinesAndExtraValues) {
  TempDir dir;
  const std::string f = dir.file("obs.dat");
  vxtest::write_file(f, "! survey of 3 points\n3\n\n1 2 3 0.5 0.1\n! between\n  4,5,6  1.0 2.0 ignored words\n"
                        "7 8 9 -2 4\n");
  // The second argument asks for the gz and sd columns. The third is the matrix row count that the
  // count on the first line must equal; the "count differs from matrix" fault below shows a
  // mismatch stops the run.
  const ObsSet v = read_data_file(f, true, 3);
  ASSERT_EQ(v.ndata, 3);
  EXPECT_EQ(v.x, (std::vector<double>{1, 4, 7}));
  EXPECT_EQ(v.y, (std::vector<double>{2, 5, 8}));
  EXPECT_EQ(v.z, (std::vector<double>{3, 6, 9}));
  // Worked values: 0.5 / 0.1 = 5, 1.0 / 2.0 = 0.5 and -2 / 4 = -0.5, so d holds each gz divided by
  // its own sd.
  EXPECT_EQ(v.d, (std::vector<double>{5.0, 0.5, -0.5}));  // gz / sd
  EXPECT_EQ(v.sd, (std::vector<double>{0.1, 2.0, 4.0}));
  // The same file for locations only: the values are ignored, none stored.
  const ObsSet loc = read_data_file(f, false);
  EXPECT_EQ(loc.ndata, 3);
  EXPECT_EQ(loc.z, v.z);
  // With values off, d and sd stay empty even though the file carries both columns, so a
  // five-column data file also serves as a locations file.
  EXPECT_TRUE(loc.d.empty());
  EXPECT_TRUE(loc.sd.empty());
}

// Each fault stops the process, so every case runs in a child, and both the exit status and the
// whole console text are compared exactly.
TEST(ReadDataFile, FaultyFilesStopWithTheirMessages) {
  TempDir dir;
  const std::string f = dir.file("obs.dat");
  std::string seven;  // six good data and a negative standard deviation on datum 7
  for (int n = 1; n <= 6; ++n) seven += std::to_string(n) + " 0 0 1 1\n";
  // The leading and trailing spaces are not kept: the message echoes "7 0 0 1 -0.5" trimmed.
  seven += "  7 0 0 1 -0.5   \n";
  // 998 spaces put "1" at character 999 and the following space at character 1000. After the cut
  // only "1" remains, which is why the expected message says only 1 value was found and y is
  // missing.
  const std::string long_line = std::string(998, ' ') + "1 2 3\n";  // cut at 1000 characters
  // One row per faulty file: a label, the file text, whether values are read, the matrix row count
  // passed to the reader (-1 where none applies), and the exact console text expected.
  struct Case {
    const char* what;
    std::string text;
    bool values;
    int ndata_mtx;
    std::string out;
  };
  // Parse faults share this heading, followed by the offending line echoed and a line-numbered
  // reason; stops of other kinds carry their own headings.
  const std::string bad = "\nERROR reading data file " + f + "\n";
  const Case cases[] = {
      {"zero count", "0\n", false, -1, "\nERROR: Number of data should be positive.\n" + f + "\n"},
      {"negative count", "! c\n-4\n", true, -4, "\nERROR: Number of data should be positive.\n" + f + "\n"},
      {"count differs from matrix", "2\n1 1 1 1 1\n2 2 2 2 2\n", true, 3,
       "\nERROR: Number of data is inconsistent in obs and mtx files.\n2 data in " + f + ", 3 rows in the matrix file.\n"},
      {"negative sd on datum 7", "7\n" + seven, true, 7,
       "\nERROR: standard deviation should be greater than 0.\n7 0 0 1 -0.5\nline 8 of data file " + f + "\n"},
      {"zero sd", "1\n1 2 3 4 0\n", true, 1,
       "\nERROR: standard deviation should be greater than 0.\n1 2 3 4 0\nline 2 of data file " + f + "\n"},
      {"fewer lines than data", "3\n1 2 3\n\n! c\n4 5 6\n", false, -1,
       "\nERROR: end reached when reading data file " + f + "\n2 of 3 data lines read (the count is on the first line)\n"},
      {"empty file", "! only a comment\n\n", false, -1, "\nERROR: end reached when reading data file " + f + "\n"},
      {"huge count, short file", "2000000000\n1 2 3\n", false, -1,
       "\nERROR: end reached when reading data file " + f +
           "\n1 of 2000000000 data lines read (the count is on the first line)\n"},
      {"sd column missing", "1\n1 2 3 4\n", true, 1,
       bad + "1 2 3 4\nline 2: 5 values expected (x y z gz sd); the standard deviation column (5th value) is missing\n"},
      {"text for a number", "2\n1 2 3\n1 two 3\n", false, -1,
       bad + "1 two 3\nline 3: 3 values expected (x y z); value 2 (y) is not a finite number\n"},
      {"x beyond the range of numbers", "1\n1e400 0 0 1 1\n", true, 1,
       bad + "1e400 0 0 1 1\nline 2: 5 values expected (x y z gz sd); value 1 (x) is not a finite number\n"},
      {"sd beyond the range of numbers", "! c\n1\n0 0 0 1 1e400\n", true, 1,
       bad + "0 0 0 1 1e400\nline 3: 5 values expected (x y z gz sd); value 5 (sd) is not a finite number\n"},
      {"gz nan", "1\n0 0 0 nan 1\n", true, 1,
       bad + "0 0 0 nan 1\nline 2: 5 values expected (x y z gz sd); value 4 (gz) is not a finite number\n"},
      {"z Infinity", "1\n0 0 -Infinity\n", false, -1,
       bad + "0 0 -Infinity\nline 2: 3 values expected (x y z); value 3 (z) is not a finite number\n"},
      // Finite but huge: the kernels would give NaN.
      {"x finite but beyond 1e8 m", "2\n0 0 0 1 1\n1e200 5 101 1 1\n", true, 2,
       bad + "1e200 5 101 1 1\nline 3: value 1 (x) = 1e+200; coordinates must lie within +-1e8 m\n"},
      {"z finite but beyond 1e8 m", "1\n0 0 -1.5e8\n", false, -1,
       bad + "0 0 -1.5e8\nline 2: value 3 (z) = -1.5e+08; coordinates must lie within +-1e8 m\n"},
      {"a byte-order mark before the count", "\xEF\xBB\xBF" "1\n1 two 3\n", false, -1,
       bad + "1 two 3\nline 2: 3 values expected (x y z); value 2 (y) is not a finite number\n"},
      {"unreadable count", "n=3\n", false, -1, bad + "n=3\nline 1: the number of data (an integer) expected\n"},
      {"count beyond 32 bits", "3000000000\n", false, -1,
       bad + "3000000000\nline 1: at most 2147483647 data are supported\n"},
      {"comment mark after column 1", "1\n  ! 1 2 3\n", false, -1,
       bad + "! 1 2 3\nline 2: 3 values expected (x y z); value 1 (x) is not a finite number\n"},
      {"line longer than 1000 characters", "1\n" + long_line, false, -1,
       bad + "1\nline 2: 3 values expected (x y z); only 1 found, y is missing\n"},
  };
  // Every case rewrites the same path, so the file name in each expected message is the same f.
  for (const auto& c : cases) {
    vxtest::write_file(f, c.text);
    const Captured r = run_captured(dir, [&] { read_data_file(f, c.values, c.ndata_mtx); });
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.console, c.out) << c.what;
  }
  // A missing file has its own wording, with a space before ERROR, unlike the read faults above.
  const Captured missing = run_captured(dir, [&] { read_data_file(dir.file("none.dat"), false); });
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.console, "\n ERROR: data file not found: " + dir.file("none.dat") + "\n");
}

TEST(PredictedData, LayoutRoundTripAndIterationNames) {
  TempDir dir;
  ObsSet obs;
  obs.ndata = 2;
  obs.x = {1000.0, 1.5e-120};
  obs.y = {-250.5, 2.0};
  obs.z = {0.0, -3.0};
  obs.sd = {0.5, 2.0};
  // The values are written exactly as given: 0.1 appears as 1.000000E-01 even though obs.sd for
  // that datum is 0.5. Only write_iteration_data multiplies by sd.
  write_data_file(dir.file("a.grv"), obs, {0.1, -2.5e-3});
  // Three-digit exponents widen the field to their own length.
  EXPECT_EQ(vxtest::read_file(dir.file("a.grv")),
            "      2                         !! # of data\n"
            "  1.000000000E+03 -2.505000000E+02  0.000000000E+00    1.000000E-01\n"
            " 1.500000000E-120  2.000000000E+00 -3.000000000E+00   -2.500000E-03\n");
  // The count line leads, so the file reads back as a locations file.
  const ObsSet back = read_data_file(dir.file("a.grv"), false);
  // Ten significant digits reproduce these doubles exactly, so the round trip compares with
  // EXPECT_EQ rather than a tolerance.
  EXPECT_EQ(back.ndata, 2);
  EXPECT_EQ(back.x, obs.x);
  EXPECT_EQ(back.y, obs.y);
  EXPECT_EQ(back.z, obs.z);

  // A zero field times the negative gravitational factor is -0: written unsigned.
  ObsSet zero;
  zero.ndata = 1;
  zero.x = {-0.0};
  zero.y = {0.0};
  zero.z = {0.0};
  // Both the -0.0 x and the -0.0 value must come out without a minus sign.
  write_data_file(dir.file("z.grv"), zero, {-0.0});
  // Index 0 is the count line, so index 1 is the single datum line.
  EXPECT_EQ(vxtest::read_lines(dir.file("z.grv"))[1],
            "  0.000000000E+00  0.000000000E+00  0.000000000E+00    0.000000E+00");

  // Iteration numbers are zero-padded to three digits and never cut: 3 gives "003", 0 gives "000"
  // and 1000 stays "1000".
  EXPECT_EQ(iteration_file_name("vxrecov", "pre", 3), "vxrecov_003.pre");
  EXPECT_EQ(iteration_file_name("vxrecov", "den", 0), "vxrecov_000.den");
  EXPECT_EQ(iteration_file_name("vxrecov", "pre", 1000), "vxrecov_1000.pre");
  // Iteration data are written un-normalised (times sd).
  const std::string stem = dir.file("run");
  // The output is the stem followed by "_012.pre", from the zero-padded iteration number.
  write_iteration_data(stem, "pre", 12, obs, {0.2, -1.0});
  const auto lines = vxtest::read_lines(stem + "_012.pre");
  ASSERT_EQ(lines.size(), 3u);
  // The three coordinate fields take 3 × 17 = 51 characters and the value field 16, so substr(53)
  // keeps the last 14. Here 0.2 × sd 0.5 = 0.1 and -1.0 × sd 2.0 = -2.
  EXPECT_EQ(lines[1].substr(53), "  1.000000E-01");
  EXPECT_EQ(lines[2].substr(53), " -2.000000E+00");
}

namespace {

// 3 x 2 x 3 cells of 10 m, x and y from 0, top at elevation 100.  Air cells
// per column (i, j), 1-based: (1,1) 0, (2,1) 2, (3,1) 1, (1,2) 0, (2,2) 1, (3,2) 3.
struct ClassFixture {
  // x nodes are at 0, 10, 20 and 30, y nodes at 0, 10 and 20, and the three layers span elevations
  // 100 down to 70. A column with k air cells has its ground at 100 - 10k.
  Mesh mesh = make_mesh(3, 2, 3, 0.0, 0.0, 100.0, {10, 10, 10}, {10, 10}, {10, 10, 10});
  ColumnCounts above;
  ClassFixture() {
    // The counts are indexed through column_index, so the vector is first sized to the mesh's
    // column count and zero-filled.
    above.assign(mesh.ncolumns(), 0);
    // Rows run over j (y) and entries over i (x), matching the per-column list in the fixture
    // comment.
    const int counts[2][3] = {{0, 2, 1}, {0, 1, 3}};
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) above[column_index(mesh, i, j)] = counts[j][i];
  }
  // Builds an ObsSet of locations only, with d and sd left empty; the classification tests need
  // nothing else.
  ObsSet points(const std::vector<std::vector<double>>& p) const {
    ObsSet o;
    for (const auto& q : p) {
      o.x.push_back(q[0]);
      o.y.push_back(q[1]);
      o.z.push_back(q[2]);
    }
    o.ndata = static_cast<int>(p.size());
    return o;
  }
};

}  // namespace

// A type of -1 marks a borehole datum and 1 a surface datum. A single-point set gets that same
// value as its set type, so each case expects it twice.
TEST(ClassifyData, SurfaceAndBoreholeCases) {
  ClassFixture fx;
  struct Case {
    const char* what;
    double x, y, z;
    int type;
  };
  // Column (2,1) has 2 air cells, so its ground is at 80: 85 is in the air (1) while 80 is on the
  // ground (-1). At x = 10 the smaller count, 0 from column (1,1), applies, which puts 85 below
  // the ground; at 10.5 only column (2,1) counts. At y = 10 with x = 25, min(1, 3) = 1 puts the
  // ground at 90. Points outside the mesh horizontally are surface data.
  const Case cases[] = {
      {"top of the mesh, no air in the column", 5, 5, 100, -1},
      {"just above the top", 5, 5, 100.5, 1},
      {"inside the first cell", 5, 5, 95, -1},
      {"outside horizontally, deep", -5, 5, 50, 1},
      {"beyond the last y node", 5, 25, 50, 1},
      {"in the lowest air cell", 15, 5, 85, 1},
      {"on the ground surface (node plane)", 15, 5, 80, -1},
      {"x on a node: lower count of both columns", 10, 5, 85, -1},
      {"just past that node: own column only", 10.5, 5, 85, 1},
      {"within tolerance above the first x node", 1e-7, 5, 95, -1},
      {"y on a node: min over columns j and j+1", 25, 10, 75, -1},
      {"below the bottom of the mesh", 25, 15, 65, -1},
      {"air cell of a deep column", 25, 15, 95, 1},
  };
  for (const auto& c : cases) {
    const ObsSet o = fx.points({{c.x, c.y, c.z}});
    DataClasses cls;
    TempDir dir;
    // The child's memory never returns to this process, so the result is printed and read back
    // from the captured console rather than from cls.
    const Captured r = run_captured(dir, [&] {
      cls = classify_data(o, fx.mesh, fx.above);
      std::printf("type %d set %d\n", cls.location_type[0], cls.set_type);
    });
    ASSERT_EQ(r.code, 0) << c.what;
    const std::string want = "type " + std::to_string(c.type) + " set " + std::to_string(c.type) + "\n";
    // Only the tail is compared, because classify_data prints its data counts to the console ahead
    // of the printf line.
    EXPECT_EQ(r.console.substr(r.console.size() - want.size()), want) << c.what;
  }
}

TEST(ClassifyData, CountsAndBoreholeIndicesInTheLog) {
  ClassFixture fx;
  TempDir dir;
  const ObsSet o = fx.points({{5, 5, 95}, {5, 5, 101}, {15, 5, 80}, {-5, 5, 50}});
  const Captured r = run_captured(dir, [&] {
    // With a log open, the 1-based indices of borehole data are written only to the log; the
    // console gets the counts alone.
    open_log(dir.file("x.log"));
    const DataClasses cls = classify_data(o, fx.mesh, fx.above);
    std::printf("set %d\n", cls.set_type);
  });
  ASSERT_EQ(r.code, 0);
  const std::string counts = "           # of surface  data:       2\n           # of borehole data:       2\n\n";
  // Two surface and two borehole data make a mixed set, whose set type is 0.
  EXPECT_EQ(r.console, counts + "set 0\n");
  EXPECT_EQ(vxtest::read_file(dir.file("x.log")), counts + "\n  Indices of borehole data:\n     1\n     3\n\n");
}

// (10, 10, 90) lies at depth 10 on x and y nodes, and (20, 0, 80) at depth 20 likewise, so both
// are nodes. Every such point is logged before the single stop, which goes to both console and
// log. The datum at elevation 200 is not reported.
TEST(ClassifyData, DataOnNodesAreRejected) {
  ClassFixture fx;
  TempDir dir;
  // Datum 2 sits on the node (x, y, depth) = (10, 10, 10): borehole and on a node.
  const ObsSet o = fx.points({{5, 5, 95}, {10, 10, 90}, {20, 0, 80}, {15, 15, 200}});
  const Captured r = run_captured(dir, [&] {
    open_log(dir.file("x.log"));
    classify_data(o, fx.mesh, fx.above);
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.console, "\nError: there are data points on cell nodes.\n");
  EXPECT_EQ(vxtest::read_file(dir.file("x.log")),
            "Point       2: (  1.000000E+01,  1.000000E+01,  9.000000E+01) is on an edge.\n"
            "Point       3: (  2.000000E+01,  0.000000E+00,  8.000000E+01) is on an edge.\n"
            "\nError: there are data points on cell nodes.\n");
}

// A station on a node of the top plane of the mesh (no air in the columns
// around it) is a datum on the ground, computed as any other: only nodes below
// the top plane are refused.
TEST(ClassifyData, NodesOfTheTopPlaneAreAccepted) {
  ClassFixture fx;
  TempDir dir;
  // The smallest air count among the columns meeting at (10, 10) is 0, so the ground there is the
  // top plane at 100. A height of 100.0000001 is within tolerance of the top node (0, 0) and is
  // also classified as ground.
  const ObsSet o = fx.points({{10, 10, 100}, {0, 0, 100.0000001}, {5, 5, 101}});
  const Captured r = run_captured(dir, [&] {
    const DataClasses cls = classify_data(o, fx.mesh, fx.above);
    std::printf("types %d %d %d\n", cls.location_type[0], cls.location_type[1], cls.location_type[2]);
  });
  EXPECT_EQ(r.code, 0) << r.console;
  // find is used rather than equality, because the counts are printed ahead of the types.
  EXPECT_NE(r.console.find("types -1 -1 1\n"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find("Error"), std::string::npos) << r.console;
}

// Elevations that are legal but usually a mistake of convention draw a
// WARNING: every datum below the ground (depths given as elevations), or
// every datum far above the top of the mesh (a mesh written from its bottom
// up).  Data on the ground, mixed data or a modest flight height do not.
TEST(ClassifyData, ElevationWarnings) {
  // Each case runs in its own folder with its own log, and the warning must appear in both the
  // console and the log.
  ClassFixture fx;  // top at 100, depth extent 30 m
  const std::string below = "WARNING: every datum lies below the ground, so all are taken as borehole data.\n";
  // Only the opening of the above-the-top warning is fixed here; the cases complete it with the
  // height and the top elevation.
  const std::string above = "WARNING: every datum lies at least ";
  struct Case {
    const char* what;
    std::vector<std::vector<double>> points;
    std::string warning;  // empty: no warning at all
  };
  // (15, 5, 80) is a borehole datum by classification, yet draws no warning, so lying on the
  // ground does not count as below it. With a second datum at 130 in both cases, the lowest datum
  // decides: 116 m (16 above the top) warns and 114 m does not.
  const Case cases[] = {
      {"depths in the elevation column", {{5, 5, 5}, {15, 5, 12}, {25, 15, 20}}, below},
      {"one datum below the mesh, one inside", {{5, 5, 95}, {25, 15, 65}}, below},
      {"on the top plane of the mesh (ground)", {{5, 5, 100}, {25, 5, 100}}, ""},
      {"on the discretised ground of an air column", {{15, 5, 80}}, ""},
      {"one datum above the ground", {{5, 5, 95}, {5, 5, 101}}, ""},
      {"beside the mesh", {{-5, 5, 50}, {5, 5, 95}}, ""},
      {"16 m above a 30 m mesh", {{5, 5, 116}, {15, 5, 130}}, above + "16 m above the top of the mesh (elevation 100),\n"},
      {"14 m above a 30 m mesh", {{5, 5, 114}, {15, 5, 130}}, ""},
  };
  for (const Case& c : cases) {
    const ObsSet o = fx.points(c.points);
    TempDir dir;
    const Captured r = run_captured(dir, [&] {
      open_log(dir.file("x.log"));
      classify_data(o, fx.mesh, fx.above);
    });
    ASSERT_EQ(r.code, 0) << c.what;
    // An empty warning means no "WARNING" may appear anywhere on the console.
    if (c.warning.empty()) {
      EXPECT_EQ(r.console.find("WARNING"), std::string::npos) << c.what << "\n" << r.console;
    } else {
      EXPECT_NE(r.console.find(c.warning), std::string::npos) << c.what << "\n" << r.console;
      EXPECT_NE(vxtest::read_file(dir.file("x.log")).find(c.warning), std::string::npos) << c.what;
    }
  }
}

// Component lines: a file that begins with its count is gz and reads as ever
// (text after its data ignored, but not a component block); a file that begins with a component line
// holds blocks, each with its line; several files join with " + ".
TEST(ReadDataFile, ComponentLinesAndJoinedFiles) {
  TempDir dir;
  const std::string f = dir.file("obs.dat");
  struct Case {
    const char* what;
    std::string text;
    int ndata;
    std::vector<Component> component;  // empty: gz alone
  };
  // In a count-first file, reading stops after its count, so "the end" and the lines after it are
  // never read. A block's component fills one entry per datum, and the "two blocks" case totals 1
  // + 2 = 3 data. A file whose only block is gz gives an empty component list, the same as a
  // count-first file.
  const Case cases[] = {
      {"gz file, words after the data", "2\n1 1 1 1 1\n2 2 2 2 2\nthe end\n1\n3 3 3 3 3\n", 2, {}},
      {"one block of gzz", "! airborne\ncomponent gzz  ! tensor\n2\n1 1 1 1 1\n2 2 2 2 2\n", 2,
       {Component::gzz, Component::gzz}},
      {"keyword in capitals", "COMPONENT GXY\n1\n1 1 1 1 1\n", 1, {Component::gxy}},
      {"one block of gz is gz alone", "component gz\n1\n1 1 1 1 1\n", 1, {}},
      {"two blocks", "component gz\n1\n1 1 1 1 1\n\ncomponent gzz\n2\n2 2 2 2 2\n3 3 3 3 3\n! end\n", 3,
       {Component::gz, Component::gzz, Component::gzz}},
      {"names in any case", "Component GZZ\n1\n1 1 1 1 1\n", 1, {Component::gzz}},
  };
  for (const auto& c : cases) {
    vxtest::write_file(f, c.text);
    // The matrix row count passed is the file's total over all blocks, so the consistency check
    // passes.
    const ObsSet v = read_data_file(f, true, c.ndata);
    EXPECT_EQ(v.ndata, c.ndata) << c.what;
    EXPECT_EQ(v.component, c.component) << c.what;
    // sd is filled for every datum whatever its component.
    EXPECT_EQ(v.sd.size(), static_cast<std::size_t>(c.ndata)) << c.what;
  }

  // Faults: an unknown name, a line without its block, data that would be
  // dropped (a block after the data of a count-first file, a block's count
  // smaller than its lines), counts of blocks against the matrix.
  const std::string bad = "\nERROR reading data file " + f + "\n";
  // The "blocks more than the rows" case reports 3 data although its second block has no lines, so
  // the declared counts (1 + 2) are checked against the matrix before the missing lines are
  // noticed. Text after a count-first file is ignored unless it is a component line, which stops
  // the run.
  const struct {
    const char* what;
    std::string text;
    int ndata_mtx;
    std::string out;
  } faults[] = {
      {"unknown component", "component gzy\n1\n1 1 1 1 1\n", 1,
       bad + "component gzy\nline 1: unknown component \"gzy\"; one of gx gy gz gxx gxy gxz gyy gyz gzz expected "
             "after the word component\n"},
      {"no name", "component\n1\n1 1 1 1 1\n", 1,
       bad + "component\nline 1: unknown component \"\"; one of gx gy gz gxx gxy gxz gyy gyz gzz expected after "
             "the word component\n"},
      {"block after a count-first file", "2\n1 1 1 1 1\n2 2 2 2 2\n! gradients\ncomponent gzz\n1\n3 3 3 3 3\n", 2,
       bad + "component gzz\nline 5: a component block after the 2 data of a file that begins with its count; a "
             "file of several components begins each block, the first too, with its component line (component gz "
             "for gz data)\n"},
      {"block count smaller than its lines", "component gz\n1\n1 1 1 1 1\n2 2 2 2 2\ncomponent gzz\n1\n3 3 3 3 3\n",
       2,
       bad + "2 2 2 2 2\nline 4: a component line or the end of the file expected after the 1 data of the block of "
             "line 1 (is its count smaller than its lines?)\n"},
      {"text after a block", "component gx\n1\n1 1 1 1 1\nthe end\n", 1,
       bad + "the end\nline 4: a component line or the end of the file expected after the 1 data of the block of "
             "line 1 (is its count smaller than its lines?)\n"},
      {"component line at the end", "component gz\n1\n1 1 1 1 1\ncomponent gzz\n", 2,
       "\nERROR: end reached when reading data file " + f + "\n"},
      {"short second block", "component gz\n1\n1 1 1 1 1\ncomponent gzz\n2\n1 1 1 1 1\n", 3,
       "\nERROR: end reached when reading data file " + f +
           "\n2 of 3 data lines read (the count is on the first line of each block)\n"},
      {"blocks fewer than the rows", "component gz\n1\n1 1 1 1 1\ncomponent gzz\n1\n1 1 1 1 1\n", 3,
       "\nERROR: Number of data is inconsistent in obs and mtx files.\n2 data in " + f +
           ", 3 rows in the matrix file.\n"},
      {"blocks more than the rows", "component gz\n1\n1 1 1 1 1\ncomponent gzz\n2\n", 2,
       "\nERROR: Number of data is inconsistent in obs and mtx files.\n3 data in " + f +
           ", 2 rows in the matrix file.\n"},
  };
  // The same path is rewritten for each fault, as in the single-file fault table above.
  for (const auto& c : faults) {
    vxtest::write_file(f, c.text);
    const Captured r = run_captured(dir, [&] { read_data_file(f, true, c.ndata_mtx); });
    EXPECT_EQ(r.code, 1) << c.what;
    EXPECT_EQ(r.console, c.out) << c.what;
  }

  // Files joined by " + " (a plus inside a name is part of the name).
  const std::string a = dir.file("a+b.dat"), b = dir.file("gzz.dat");
  vxtest::write_file(a, "2\n1 1 1 1 1\n2 2 2 2 2\n");
  vxtest::write_file(b, "component gzz\n1\n3 3 3 30 3\n");
  EXPECT_EQ(data_file_names(a + " + " + b), (std::vector<std::string>{a, b}));
  // Spaces around a single name are dropped.
  EXPECT_EQ(data_file_names(" " + a + " "), (std::vector<std::string>{a}));
  // The matrix count 3 is the sum of the files' data, 2 + 1.
  const ObsSet j = read_data_files(a + " + " + b, true, 3);
  EXPECT_EQ(j.ndata, 3);
  EXPECT_EQ(j.x, (std::vector<double>{1, 2, 3}));
  // The gzz datum's d is 30 / 3 = 10, the same gz-over-sd division used for gz data.
  EXPECT_EQ(j.d, (std::vector<double>{1, 1, 10}));
  // Once any joined file has components, the data of the count-first file are labelled gz.
  EXPECT_EQ(j.component, (std::vector<Component>{Component::gz, Component::gz, Component::gzz}));
  // Joining two count-first files keeps the component list empty, so the joined data are gz alone.
  EXPECT_TRUE(read_data_files(a + " + " + a, false).component.empty());
  const Captured r = run_captured(dir, [&] { read_data_files(a + " + " + b, true, 4); });
  // The inconsistency message names the whole joined string, not the single file whose data ran
  // short.
  EXPECT_EQ(r.console, "\nERROR: Number of data is inconsistent in obs and mtx files.\n3 data in " + a + " + " + b +
                           ", 4 rows in the matrix file.\n");
}

// A set with components is written in blocks, each with its component line,
// and reads back; one file per component; gz alone is written as ever.
TEST(PredictedData, BlocksOfComponents) {
  TempDir dir;
  ObsSet obs;
  obs.ndata = 3;
  obs.x = {1, 2, 3};
  obs.y = {0, 0, 0};
  obs.z = {5, 5, 5};
  obs.component = {Component::gz, Component::gzz, Component::gzz};
  // Consecutive data of one component form one block, each with its component line and its own
  // count line: gz with 1 datum, then gzz with 2.
  const std::string text = data_file_text(obs, {0.5, 10, 20});
  EXPECT_EQ(text,
            "component gz\n"
            "      1                         !! # of data\n"
            "  1.000000000E+00  0.000000000E+00  5.000000000E+00    5.000000E-01\n"
            "component gzz\n"
            "      2                         !! # of data\n"
            "  2.000000000E+00  0.000000000E+00  5.000000000E+00    1.000000E+01\n"
            "  3.000000000E+00  0.000000000E+00  5.000000000E+00    2.000000E+01\n");
  vxtest::write_file(dir.file("p.grv"), text);
  std::vector<double> v;
  // The locations come back in the returned set, and the value column is stored in v.
  const ObsSet back = read_predicted_file(dir.file("p.grv"), v);
  EXPECT_EQ(back.component, obs.component);
  EXPECT_EQ(v, (std::vector<double>{0.5, 10, 20}));

  // Each component in the set is listed once: the three data give gz and gzz.
  EXPECT_EQ(components_present(obs), (std::vector<Component>{Component::gz, Component::gzz}));
  const std::string stem = dir.file("vxsynth");
  // One name per listed component, formed as the stem, an underscore, the component name and the
  // extension.
  EXPECT_EQ(component_file_names(obs, stem, "grv"), (std::vector<std::string>{stem + "_gz.grv", stem + "_gzz.grv"}));
  write_component_files(obs, {0.5, 10, 20}, stem, "grv");
  // The gz-only file is written count-first, with no component line, so it reads as a plain gz
  // file.
  EXPECT_EQ(vxtest::read_file(stem + "_gz.grv"),
            "      1                         !! # of data\n"
            "  1.000000000E+00  0.000000000E+00  5.000000000E+00    5.000000E-01\n");
  // Files of other components keep their component line first.
  EXPECT_EQ(vxtest::read_lines(stem + "_gzz.grv")[0], "component gzz");
  obs.component.clear();
  // Without components, a single file named from the stem and extension is used.
  EXPECT_EQ(component_file_names(obs, stem, "grv"), (std::vector<std::string>{stem + ".grv"}));
  // With no component line ahead of it, the text starts directly with the count line for all 3
  // data.
  EXPECT_EQ(data_file_text(obs, {0.5, 10, 20}).substr(0, 7), "      3");
}
