// Black-box tests of vxfield: files written, console and log texts, stops.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

using vxtest::read_file;
using vxtest::read_lines;
using vxtest::run_program;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

// 2 x 2 x 1 cells: x and y in [-1, 1], depth 0..1 below the top at elevation 0.
const char* kBlockMesh = "2 2 1\n-1. -1. 0.\n2*1.\n1. 1.\n1.\n";

// 4 x 3 x 3 cells of 10 m, x from 0, y from 100, top at 50 m.
const char* kMesh = "4 3 3\n0. 100. 50.\n4*10.\n3*10.\n5. 10. 20.\n";
constexpr int kCells = 4 * 3 * 3;

// Twelve points: a grid 2 m above the top, one beside the mesh, one in a borehole.
std::string twelve_points() {
  std::string s = "! locations\n12\n";
  for (int q = 0; q < 10; ++q) s += std::to_string(3.5 + 3.7 * q) + " " + std::to_string(104.0 + 2.3 * q) + " 52.\n";
  s += "-20.5 115. 50.\n";
  s += "15. 115. 40.\n";
  return s;
}

std::string model_text(const std::vector<double>& v) {
  std::string s;
  char buf[40];
  for (double x : v) {
    std::snprintf(buf, sizeof buf, "%.17g\n", x);
    s += buf;
  }
  return s;
}

std::vector<double> smooth_model() {
  std::vector<double> v(kCells);
  for (int c = 0; c < kCells; ++c) v[c] = 0.1 * ((c * 7) % 11) - 0.4;
  return v;
}

struct FieldRun {
  vxtest::RunResult r;
  std::string grv, log;
};

FieldRun vxfield(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  FieldRun run;
  run.r = run_program("vxfield", args, dir.path(), env);
  run.grv = read_file(dir.file("vxfield.grv"));
  run.log = read_file(dir.file("vxfield.log"));
  return run;
}

}  // namespace

TEST(VxField, WorkedBlockValueAndFileLayout) {
  TempDir dir;
  write_file(dir.file("mesh"), kBlockMesh);
  write_file(dir.file("obs"), "1\n0 0 1\n");
  const FieldRun run = vxfield(dir, {"mesh", "obs", "VALUE 1.0"});
  ASSERT_EQ(run.r.exit_code, 0) << run.r.out;
  EXPECT_EQ(run.grv,
            "      1                         !! # of data\n"
            "  0.000000000E+00  0.000000000E+00  1.000000000E+00    8.784381E-03\n");
  // Console: banner, counts, progress heading followed by a blank line (fewer than 10 data), timer.
  EXPECT_NE(run.r.out.find("\nVORLEX - Version 5.0 :  VXFIELD\n\n"), std::string::npos);
  EXPECT_NE(run.r.out.find("           # of surface  data:       1\n           # of borehole data:       0\n\n"),
            std::string::npos);
  EXPECT_NE(run.r.out.find(" % done:\n\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(run.r.out, std::regex("\n     TOTAL cpu time: +[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{2}\n$")));
}

TEST(VxField, LogContents) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  write_file(dir.file("model.den"), model_text(smooth_model()));
  const FieldRun run = vxfield(dir, {"mesh.txt", "obs.loc", "model.den"});
  ASSERT_EQ(run.r.exit_code, 0) << run.r.out;
  const std::string bin = vxtest::bin_dir() + "/vxfield";
  const std::regex shape(
      "^\nParallelized with OpenMP\\.  # of threads: +[0-9]+\n(\nWARNING: more threads started than processors "
      "available\\.\n\n)?\nVORLEX - Version 5\\.0 :  VXFIELD\n\n\nVXFIELD started on: [ 1][0-9]/[0-3][0-9]/[0-9]{4}  "
      "[0-9]{2}:[0-9]{2}:[0-9]{2}\n\n\n" +
      std::regex_replace(bin, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
      " mesh\\.txt obs\\.loc model\\.den\n\n"
      "           # of surface  data:      11\n"
      "           # of borehole data:       1\n\n\n"
      "  Indices of borehole data:\n"
      "    12\n\n"
      "[^\n]*model was read from file: model\\.den\n\n"
      "     TOTAL cpu time: +[0-9]+:[0-9]{2}:[0-9]{2}\\.[0-9]{2}\n\n"
      "VXFIELD ended on: [ 1][0-9]/[0-3][0-9]/[0-9]{4}  [0-9]{2}:[0-9]{2}:[0-9]{2}\n\n$");
  EXPECT_TRUE(std::regex_search(run.log, shape)) << run.log;
  // Progress percentages (steps of 5 as data finish) on the console only.
  EXPECT_TRUE(std::regex_search(run.r.out, std::regex("\n % done:\n( +[0-9]{1,2})+ 100\\.\n\n"))) << run.r.out;
  EXPECT_EQ(run.log.find("% done"), std::string::npos);
  // The predicted-data file lists every datum in order.
  const auto lines = read_lines(dir.file("vxfield.grv"));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "     12                         !! # of data");
  EXPECT_EQ(lines[11].substr(0, 51), " -2.050000000E+01  1.150000000E+02  5.000000000E+01");
  EXPECT_EQ(lines[12].size(), 67u);
}

TEST(VxField, ResultsDoNotDependOnThreadCount) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  write_file(dir.file("model.den"), model_text(smooth_model()));
  const FieldRun one = vxfield(dir, {"mesh.txt", "obs.loc", "model.den"}, {"OMP_NUM_THREADS=1"});
  const FieldRun three = vxfield(dir, {"mesh.txt", "obs.loc", "model.den"}, {"OMP_NUM_THREADS=3"});
  ASSERT_EQ(one.r.exit_code, 0);
  ASSERT_EQ(three.r.exit_code, 0);
  EXPECT_EQ(one.grv, three.grv);
  EXPECT_NE(three.r.out.find("# of threads:  3"), std::string::npos);
}

TEST(VxField, DensityWindowAndTopographySkipCells) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  // VALUE 0: every cell skipped, every datum exactly 0 (written without a sign).
  FieldRun run = vxfield(dir, {"mesh.txt", "obs.loc", "VALUE 0"});
  ASSERT_EQ(run.r.exit_code, 0);
  for (const auto& line : read_lines(dir.file("vxfield.grv"))) {
    if (line.size() > 60) {
      EXPECT_EQ(line.substr(51), "    0.000000E+00");
    }
  }

  // Densities outside (1e-8, 1e8) contribute nothing.
  std::vector<double> m = smooth_model();
  for (int c : {0, 5, 17, 30}) m[c] = 0.0;
  write_file(dir.file("model.den"), model_text(m));
  const std::string base = vxfield(dir, {"mesh.txt", "obs.loc", "model.den"}).grv;
  m[0] = 2e8;
  m[5] = -2e8;
  m[17] = 1e-9;
  m[30] = -1e-9;
  write_file(dir.file("model.den"), model_text(m));
  EXPECT_EQ(vxfield(dir, {"mesh.txt", "obs.loc", "model.den"}).grv, base);

  // Flat ground at 45 m: the top layer (50..45 m) is air; its densities do not matter.
  std::string topo = "3\n";
  topo += "-50. 0. 45.\n100. 0. 45.\n0. 300. 45.\n";
  write_file(dir.file("topo.dat"), topo);
  std::vector<double> a = smooth_model(), b = smooth_model();
  for (int c = 0; c < kCells; c += 3) b[c] = 5.0;  // k = 1 of every column
  write_file(dir.file("a.den"), model_text(a));
  write_file(dir.file("b.den"), model_text(b));
  const FieldRun ra = vxfield(dir, {"mesh.txt", "obs.loc", "a.den", "topo.dat"});
  const FieldRun rb = vxfield(dir, {"mesh.txt", "obs.loc", "b.den", "topo.dat"});
  ASSERT_EQ(ra.r.exit_code, 0) << ra.r.out;
  EXPECT_EQ(ra.grv, rb.grv);
  EXPECT_NE(ra.grv, vxfield(dir, {"mesh.txt", "obs.loc", "b.den"}).grv);
}

TEST(VxField, UsageAndInputErrorsStop) {
  TempDir dir;
  const std::string usage =
      "   Usage: vxfield mesh obs.loc model.den [topo.dat]\n"
      "          [components=gx,gy,gz,gxx,gxy,gxz,gyy,gyz,gzz]\n";
  // The usage text, then an ERROR line with the count that was given.
  const std::vector<std::pair<std::vector<std::string>, std::string>> counts = {
      {{}, "ERROR: no argument given; 3 or 4 expected.\n"},
      {{"a", "b"}, "ERROR: 2 arguments given; 3 or 4 expected.\n"},
      {{"a", "b", "c", "d", "e"}, "ERROR: 5 arguments given; 3 or 4 expected.\n"}};
  for (const auto& [args, error] : counts) {
    const auto r = run_program("vxfield", args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_GE(r.out.size(), usage.size() + error.size());
    EXPECT_EQ(r.out.substr(r.out.size() - usage.size() - error.size()), usage + error);
  }
  EXPECT_FALSE(vxtest::file_exists(dir.file("vxfield.log")));

  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  write_file(dir.file("zero.loc"), "! none\n0\n");
  write_file(dir.file("short.loc"), "3\n1 101 60\n");
  // Datum 2 on the node x = 10, y = 110, depth 5 (elevation 45), below the ground.
  write_file(dir.file("node.loc"), "2\n5 105 52\n10. 110. 45.\n");
  struct Case {
    std::vector<std::string> args;
    std::string tail;  // end of the console output, also at the end of the log
  };
  const Case cases[] = {
      {{"nomesh", "obs.loc", "VALUE 1"}, "\n ERROR: mesh file not found: nomesh\n"},
      {{"mesh.txt", "none.loc", "VALUE 1"}, "\n ERROR: data file not found: none.loc\n"},
      {{"mesh.txt", "obs.loc", "none.den"}, "\n ERROR: model file not found: none.den\n"},
      {{"mesh.txt", "obs.loc", "VALUE 1", "none.topo"}, "\n ERROR: topography file not found: none.topo\n"},
      {{"mesh.txt", "zero.loc", "VALUE 1"}, "\nERROR: Number of data should be positive.\nzero.loc\n"},
      {{"mesh.txt", "short.loc", "VALUE 1"},
       "\nERROR: end reached when reading data file short.loc\n1 of 3 data lines read (the count is on the first line)\n"},
      {{"mesh.txt", "node.loc", "VALUE 1"}, "\nError: there are data points on cell nodes.\n"},
  };
  for (const auto& c : cases) {
    const FieldRun run = vxfield(dir, c.args);
    EXPECT_EQ(run.r.exit_code, 1) << c.tail;
    ASSERT_GE(run.r.out.size(), c.tail.size()) << c.tail;
    EXPECT_EQ(run.r.out.substr(run.r.out.size() - c.tail.size()), c.tail);
    ASSERT_GE(run.log.size(), c.tail.size()) << c.tail;
    EXPECT_EQ(run.log.substr(run.log.size() - c.tail.size()), c.tail);
    EXPECT_FALSE(vxtest::file_exists(dir.file("vxfield.grv"))) << c.tail;
  }
  const FieldRun node = vxfield(dir, {"mesh.txt", "node.loc", "VALUE 1"});
  EXPECT_NE(node.log.find("Point       2: (  1.000000E+01,  1.100000E+02,  4.500000E+01) is on an edge.\n"),
            std::string::npos);
}

// A rerun that stops (here on a short model file) leaves the earlier result
// as it was and no temporary beside it.
TEST(VxField, FailedRerunKeepsEarlierResult) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  write_file(dir.file("short.den"), "1.\n2.\n");
  const FieldRun good = vxfield(dir, {"mesh.txt", "obs.loc", "VALUE 0.5"});
  ASSERT_EQ(good.r.exit_code, 0);
  const FieldRun bad = vxfield(dir, {"mesh.txt", "obs.loc", "short.den"});
  EXPECT_EQ(bad.r.exit_code, 1);
  EXPECT_EQ(bad.grv, good.grv);
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

TEST(VxField, ExampleSurveyRuns) {
  TempDir dir;
  const std::string ex = vxtest::source_dir() + "/examples/field/";
  for (const char* f : {"mesh.txt", "obs.loc", "model.den", "topo.dat"}) write_file(dir.file(f), read_file(ex + f));
  const FieldRun run = vxfield(dir, {"mesh.txt", "obs.loc", "model.den", "topo.dat"});
  ASSERT_EQ(run.r.exit_code, 0) << run.r.out;
  const auto lines = read_lines(dir.file("vxfield.grv"));
  ASSERT_EQ(lines.size(), 75u);
  EXPECT_EQ(lines[0], "     74                         !! # of data");
}

// components=: one file per component named vxfield_<component>.grv in the
// layout of vxfield.grv, gz the same bytes as vxfield.grv, no vxfield.grv
// written; an unknown name stops before anything is written.
// Location files joined by " + " are one survey, as in the other programs:
// the same file as one file holding them all.
TEST(VxField, JoinedLocationFilesReadAsOne) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("model.den"), model_text(smooth_model()));
  write_file(dir.file("all.loc"), twelve_points());
  const auto lines = read_lines(dir.file("all.loc"));  // comment, count, twelve points
  std::string first = "7\n", second = "5\n";
  for (std::size_t n = 2; n < lines.size(); ++n) (n < 9 ? first : second) += lines[n] + "\n";
  write_file(dir.file("a.loc"), first);
  write_file(dir.file("b.loc"), second);
  const FieldRun all = vxfield(dir, {"mesh.txt", "all.loc", "model.den"});
  ASSERT_EQ(all.r.exit_code, 0) << all.r.out;
  std::filesystem::remove(dir.file("vxfield.grv"));
  const FieldRun joined = vxfield(dir, {"mesh.txt", "a.loc + b.loc", "model.den"});
  ASSERT_EQ(joined.r.exit_code, 0) << joined.r.out;
  EXPECT_EQ(joined.grv, all.grv);
  // A missing member is named in the stop.
  const auto r = run_program("vxfield", {"mesh.txt", "a.loc + c.loc", "model.den"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("c.loc"), std::string::npos) << r.out;
}

TEST(VxField, ComponentsWriteOneFilePerComponent) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.loc"), twelve_points());
  write_file(dir.file("model.den"), model_text(smooth_model()));
  write_file(dir.file("topo.dat"), "4\n0. 100. 50.\n40. 100. 45.\n0. 130. 50.\n40. 130. 40.\n");
  const FieldRun gz = vxfield(dir, {"mesh.txt", "obs.loc", "model.den", "topo.dat"});
  ASSERT_EQ(gz.r.exit_code, 0) << gz.r.out;
  std::filesystem::remove(dir.file("vxfield.grv"));

  const auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den", "topo.dat", "components=gzz,gz,gx,gxy"},
                             dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(vxtest::file_exists(dir.file("vxfield.grv")));
  EXPECT_EQ(read_file(dir.file("vxfield_gz.grv")), gz.grv);
  // A file of another component begins with its component line.
  auto gzz = read_lines(dir.file("vxfield_gzz.grv"));
  ASSERT_EQ(gzz.size(), 14u);
  EXPECT_EQ(gzz[0], "component gzz");
  gzz.erase(gzz.begin());
  EXPECT_EQ(gzz[0], "     12                         !! # of data");
  const auto gzl = read_lines(dir.file("vxfield_gz.grv"));
  for (std::size_t n = 1; n < gzz.size(); ++n) {
    EXPECT_EQ(gzz[n].size(), 67u);
    EXPECT_EQ(gzz[n].substr(0, 51), gzl[n].substr(0, 51));  // the same locations
    EXPECT_NE(gzz[n].substr(51), gzl[n].substr(51));
  }
  EXPECT_TRUE(vxtest::file_exists(dir.file("vxfield_gx.grv")));
  EXPECT_TRUE(vxtest::file_exists(dir.file("vxfield_gxy.grv")));
  for (const char* c : {"gy", "gxx", "gxz", "gyy", "gyz"})
    EXPECT_FALSE(vxtest::file_exists(dir.file(std::string("vxfield_") + c + ".grv"))) << c;
  EXPECT_NE(read_file(dir.file("vxfield.log")).find("  Components: gzz (E) gz (mGal) gx (mGal) gxy (E)\n"),
            std::string::npos);
  // Without topography, three arguments and the components.
  const auto r3 = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den", "components=gy"}, dir.path());
  ASSERT_EQ(r3.exit_code, 0) << r3.out;
  EXPECT_EQ(read_lines(dir.file("vxfield_gy.grv")).size(), 14u);
  // Names in any case, as in the component lines of data files: the same files.
  const std::string gy = read_file(dir.file("vxfield_gy.grv"));
  const auto r4 = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den", "components=GY"}, dir.path());
  ASSERT_EQ(r4.exit_code, 0) << r4.out;
  EXPECT_EQ(read_file(dir.file("vxfield_gy.grv")), gy);

  // Unknown names: an ERROR naming the component, status 1, nothing written.
  TempDir bad;
  for (const auto& f : {"mesh.txt", "obs.loc", "model.den"}) write_file(bad.file(f), read_file(dir.file(f)));
  for (const char* arg : {"components=gx,gqq", "components=", "components=gx,"}) {
    const auto e = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den", arg}, bad.path());
    EXPECT_EQ(e.exit_code, 1) << arg;
    EXPECT_NE(e.out.find("ERROR: unknown gravity component: "), std::string::npos) << e.out;
    EXPECT_FALSE(vxtest::file_exists(bad.file("vxfield_gx.grv")));
  }
  const auto e = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den", "components=gx,gqq"}, bad.path());
  EXPECT_NE(e.out.find("ERROR: unknown gravity component: gqq\n"), std::string::npos) << e.out;
  // Too many arguments besides the components.
  const auto n = run_program("vxfield", {"a", "b", "c", "d", "e", "components=gx"}, bad.path());
  EXPECT_EQ(n.exit_code, 1);
  EXPECT_NE(n.out.find("ERROR: 5 arguments given; 3 or 4 expected.\n"), std::string::npos) << n.out;
}
