// The programs end a run on bad input with an ERROR line and status 1 (never
// status 0 with a result made of NaN), answer --help and -h with their usage
// and status 0, refuse thread counts the machine cannot serve, and warn when
// no datum lies over the mesh.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using vxtest::RunResult;
using vxtest::TempDir;
using vxtest::run_program;
using vxtest::write_file;

namespace {

const char* const kMesh = "4 3 2\n0 0 100\n4*10\n3*10\n2*5\n";
const char* const kObs = "2\n5 5 101 0.1 0.01\n35 25 101 0.2 0.01\n";

// True when one console line starts with "ERROR".
bool has_error_line(const std::string& out) {
  return out.rfind("ERROR", 0) == 0 || out.find("\nERROR") != std::string::npos ||
         out.find("\n ERROR") != std::string::npos;
}

std::string control_file(const std::string& line2) {
  return "1\n" + line2 +
         "\nobs.grv\nvxrecov.mtx\nVALUE 0.001\nVALUE 0.0\nnull\nVALUE 0.0\nVALUE 1.0\nnull\nSMOOTH_MOD\nnull\n";
}

}  // namespace

TEST(ProgramInputs, HelpOnEveryProgram) {
  TempDir dir;
  const char* const programs[] = {"vxfield", "vxmatrx",  "vxrecov",  "vxsynth",
                                  "vxweight", "vxvtk",   "vxsurvey", "vxreport", "vxmesh", "vximport"};
  for (const char* p : programs)
    for (const char* flag : {"--help", "-h"}) {
      const RunResult r = run_program(p, {flag}, dir.path());
      EXPECT_EQ(r.exit_code, 0) << p << " " << flag << "\n" << r.out;
      EXPECT_NE(r.out.find(std::string("Usage: ") + p), std::string::npos) << p << " " << flag << "\n" << r.out;
      EXPECT_FALSE(has_error_line(r.out)) << p << " " << flag;
    }
  // Nothing was read or written.
  for (const char* log : {"vxfield.log", "vxmatrx.log", "vxrecov.log", "vxweight.log"})
    EXPECT_FALSE(vxtest::file_exists(dir.file(log))) << log;
}

// A few classes of bad input through the real programs: status 1, an ERROR
// line, and the detail after the message.
TEST(ProgramInputs, BadInputEndsWithAnErrorLineAndStatusOne) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("negwidth.txt"), "2 1 1\n0 0 100\n10 -10\n10\n10\n");
  write_file(dir.file("obs.grv"), kObs);
  write_file(dir.file("far.loc"), "1\n1e400 5 101\n");
  write_file(dir.file("huge.loc"), "2\n5 5 101\n1e200 5 101\n");
  write_file(dir.file("hugemesh.txt"), "4 3 2\n0 0 100\n4*10\n2*10 1e300\n2*5\n");
  write_file(dir.file("hugetopo.dat"), "3\n0 0 100\n40 0 100\n20 3e9 100\n");
  write_file(dir.file("neg.inp"), control_file("-1 0.02"));
  std::string seven = control_file("1.0 0.02");
  seven.erase(seven.find("null\nVALUE 0.0"), 5);  // line 7 deleted
  write_file(dir.file("seven.inp"), seven);
  write_file(dir.file("short.inp"), "mesh.txt\nobs.grv\nnull\nVALUE 1\ndaub2\nnull\n");
  write_file(dir.file("huge.inp"), "mesh.txt\nhuge.loc\nnull\nVALUE 1\ndaub2\nnull\n0\n");
  // A gzz block after the data of a count-first file would be dropped.
  write_file(dir.file("joined.loc"), "1\n5 5 101\ncomponent gzz\n1\n35 25 101\n");
  write_file(dir.file("joined.inp"), "mesh.txt\njoined.loc\nnull\nVALUE 1\ndaub2\nnull\n0\n");
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> args;
    std::string expect;  // a text the console must hold
  };
  const Case cases[] = {
      {"negative cell width", "vxfield", {"negwidth.txt", "obs.grv", "VALUE 1"},
       "ERROR reading mesh file: negwidth.txt\nline 3: dx(2) = -10; every cell width must be greater than 0\n"},
      {"coordinate beyond the range of numbers", "vxfield", {"mesh.txt", "far.loc", "VALUE 1"},
       "ERROR reading data file far.loc\n1e400 5 101\nline 2: 3 values expected (x y z); value 1 (x) is not a finite "
       "number\n"},
      {"negative chifact", "vxrecov", {"neg.inp", "1"},
       "ERROR: neg.inp, line 2 (par tolc: two numbers): chifact = -1;"},
      {"control file with line 7 deleted", "vxrecov", {"seven.inp", "1"},
       "seven.inp, line 11 (SMOOTH_MOD or SMOOTH_MOD_DIF): \"null\" given; the keyword stands on line 10: a line "
       "above it is missing\n"},
      {"input file of six lines", "vxmatrx", {"short.inp", "1"},
       "ERROR reading sensitivity input file short.inp\nline 7 (diagnostic output: 0 or 1): the file ends after line "
       "6; the input file has 7 lines\n"},
      // Finite coordinates too large for the arithmetic of the kernels.
      {"datum at x = 1e200", "vxfield", {"mesh.txt", "huge.loc", "VALUE 1"},
       "ERROR reading data file huge.loc\n1e200 5 101\nline 3: value 1 (x) = 1e+200; coordinates must lie within "
       "+-1e8 m\n"},
      {"mesh width of 1e300", "vxfield", {"hugemesh.txt", "obs.grv", "VALUE 1"},
       "ERROR reading mesh file: hugemesh.txt\nline 4: dy(3) = 1e+300 ends the mesh at northing 1e+300; coordinates "
       "and widths must lie within +-1e8 m\n"},
      {"topography point at y = 3e9", "vxfield", {"mesh.txt", "obs.grv", "VALUE 1", "hugetopo.dat"},
       "ERROR reading topography file hugetopo.dat\nline 4: y = 3e+09; coordinates must lie within +-1e8 m\n"},
      {"datum at x = 1e200", "vxmatrx", {"huge.inp"},
       "ERROR reading data file huge.loc\n1e200 5 101\nline 3: value 1 (x) = 1e+200;"},
      {"component block after a count-first file", "vxfield", {"mesh.txt", "joined.loc", "VALUE 1"},
       "ERROR reading data file joined.loc\ncomponent gzz\nline 3: a component block after the 1 data of a file"},
      {"component block after a count-first file", "vxmatrx", {"joined.inp", "1"},
       "ERROR reading data file joined.loc\ncomponent gzz\nline 3: a component block after the 1 data of a file"},
      // A thread count that is not a number is reported, not ignored.
      {"thread count in words", "vxrecov", {"neg.inp", "two"},
       "ERROR: the thread count (second argument) must be a whole number: \"two\" given.\n"},
      {"thread count in words", "vxmatrx", {"short.inp", "two"},
       "ERROR: the thread count (second argument) must be a whole number: \"two\" given.\n"},
      {"thread count beyond the limit", "vxrecov", {"neg.inp", "100000"}, "ERROR: too many threads: 100000"},
      {"thread count beyond the limit", "vxmatrx", {"short.inp", "100000"}, "ERROR: too many threads: 100000"},
      {"thread option beyond the limit", "vxweight", {"mesh.txt", "obs.grv", "null", "depth", "threads=100000"},
       "ERROR: too many threads: 100000"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(c.program, c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.out;
    EXPECT_TRUE(has_error_line(r.out)) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.what << "\n" << r.out;
  }
  const RunResult env = run_program("vxfield", {"mesh.txt", "obs.grv", "VALUE 1"}, dir.path(),
                                    {"OMP_NUM_THREADS=100000"});
  EXPECT_EQ(env.exit_code, 1) << env.out;
  EXPECT_NE(env.out.find("ERROR: too many threads: 100000 asked for by OMP_NUM_THREADS"), std::string::npos);
}

TEST(ProgramInputs, DataBesideTheMeshGiveAWarning) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("east.loc"), "2\n500 5 101\n600 5 101\n");
  write_file(dir.file("obs.grv"), kObs);
  const RunResult r = run_program("vxfield", {"mesh.txt", "east.loc", "VALUE 1"}, dir.path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  const std::string warning = "WARNING: every datum lies outside the horizontal extent of the mesh\n";
  EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
  EXPECT_NE(vxtest::read_file(dir.file("vxfield.log")).find(warning), std::string::npos);
  // One datum over the mesh: no warning.
  const RunResult one = run_program("vxfield", {"mesh.txt", "obs.grv", "VALUE 1"}, dir.path());
  EXPECT_EQ(one.exit_code, 0);
  EXPECT_EQ(one.out.find("WARNING: every datum"), std::string::npos);
}

// A byte-order mark at the start of a file and blanks before an item read as
// nothing; a log that cannot be created says why.
TEST(ProgramInputs, ByteOrderMarksIndentedItemsAndTheLogReason) {
  TempDir dir;
  const std::string bom = "\xEF\xBB\xBF";
  write_file(dir.file("mesh.txt"), kMesh);
  write_file(dir.file("obs.grv"), kObs);
  write_file(dir.file("bom_mesh.txt"), bom + kMesh);
  write_file(dir.file("bom_obs.grv"), bom + kObs);
  write_file(dir.file("bom.den"), bom + "24*0.5\n");
  write_file(dir.file("bom_topo.dat"), bom + "! ground\n3\n-10 -10 100\n60 -10 100\n20 60 100\n");
  const RunResult plain = run_program("vxfield", {"mesh.txt", "obs.grv", "VALUE 0.5"}, dir.path());
  ASSERT_EQ(plain.exit_code, 0) << plain.out;
  const std::string expected = vxtest::read_file(dir.file("vxfield.grv"));
  const RunResult marked = run_program("vxfield", {"bom_mesh.txt", "bom_obs.grv", "bom.den", "bom_topo.dat"}, dir.path());
  ASSERT_EQ(marked.exit_code, 0) << marked.out;
  EXPECT_EQ(vxtest::read_file(dir.file("vxfield.grv")), expected);

  // vxmatrx: a marked input file with indented names.
  write_file(dir.file("vx.inp"), bom + "  bom_mesh.txt\n  bom_obs.grv\n  null\n  VALUE 1\ndaub2\n  null\n0\n");
  const RunResult m = run_program("vxmatrx", {"vx.inp", "1"}, dir.path());
  EXPECT_EQ(m.exit_code, 0) << m.out;
  EXPECT_TRUE(vxtest::file_exists(dir.file("vxrecov.mtx")));

  // A folder where the log should be: the reason follows the message.
  std::filesystem::remove(dir.file("vxfield.log"));
  std::filesystem::create_directory(dir.file("vxfield.log"));
  const RunResult nolog = run_program("vxfield", {"mesh.txt", "obs.grv", "VALUE 0.5"}, dir.path());
  EXPECT_EQ(nolog.exit_code, 1);
  EXPECT_NE(nolog.out.find("\nERROR: cannot create log file vxfield.log\nIs a directory\n"), std::string::npos)
      << nolog.out;
}

// Inputs that are legal but look like a mistake of units or convention run
// with a WARNING that says what the mistake likely is.
TEST(ProgramInputs, UnitAndConventionMistakesGiveWarnings) {
  TempDir dir;
  write_file(dir.file("mesh.txt"), kMesh);  // top at 100, 10 m deep
  write_file(dir.file("obs.grv"), kObs);
  // The same mesh written from its bottom up: bottom elevation on line 2.
  write_file(dir.file("upside.txt"), "4 3 2\n0 0 90\n4*10\n3*10\n2*5\n");
  write_file(dir.file("depths.loc"), "2\n5 5 2\n35 25 4\n");
  write_file(dir.file("topo.dat"), "4\n-10 -10 100\n60 -10 100\n20 60 100\n20 15 125\n");
  write_file(dir.file("kgm3.den"), "23*0\n2670\n");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string warning;
  };
  const Case cases[] = {
      {"density in kg/m3", {"mesh.txt", "obs.grv", "VALUE 2670"},
       "WARNING: model: 2670 g/cm3 (VALUE 2670), beyond any rock (|density| > 10 g/cm3).\n"
       "         Densities are in g/cm3; a model in kg/m3 looks like this (divide it by 1000).\n"},
      {"density file in kg/m3", {"mesh.txt", "obs.grv", "kgm3.den"},
       "WARNING: model: 2670 g/cm3 (value 24 of kgm3.den), beyond any rock"},
      {"mesh written from its bottom up", {"upside.txt", "obs.grv", "VALUE 1"},
       "WARNING: every datum lies at least 11 m above the top of the mesh (elevation 90),\n"},
      {"depths in the elevation column", {"mesh.txt", "depths.loc", "VALUE 1"},
       "WARNING: every datum lies below the ground, so all are taken as borehole data.\n"},
      {"ground above the top of the mesh", {"mesh.txt", "obs.grv", "VALUE 1", "topo.dat"},
       "WARNING: the ground over the mesh rises "},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program("vxfield", c.args, dir.path());
    EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.out;
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_NE(vxtest::read_file(dir.file("vxfield.log")).find(c.warning), std::string::npos) << c.what;
  }
  // A correct run: no warning at all.
  const RunResult ok = run_program("vxfield", {"mesh.txt", "obs.grv", "VALUE 2.67"}, dir.path());
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.out.find("WARNING"), std::string::npos) << ok.out;
  // Values in the air carry no density: a ground at 95 makes the top layer
  // air, and whatever it holds (here 9999 and the air marker -100) is no mistake.
  write_file(dir.file("low.dat"), "3\n-10 -10 95\n60 -10 95\n20 60 95\n");
  std::string air;
  for (int c = 0; c < 24; ++c) air += c % 2 == 0 ? (c % 4 == 0 ? "9999\n" : "-100\n") : "2.67\n";
  write_file(dir.file("air.den"), air);
  const RunResult in_air = run_program("vxfield", {"mesh.txt", "obs.grv", "air.den", "low.dat"}, dir.path());
  EXPECT_EQ(in_air.exit_code, 0);
  EXPECT_EQ(in_air.out.find("WARNING"), std::string::npos) << in_air.out;
}
