// The programs end a run on bad input with an ERROR line and status 1 (never
// status 0 with a result made of NaN), answer --help and -h with their usage
// and status 0, refuse thread counts the machine cannot serve, and warn when
// no datum lies over the mesh.
#include <gtest/gtest.h>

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
                                  "vxweight", "vxvtk",   "vxsurvey", "vxreport"};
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
  write_file(dir.file("neg.inp"), control_file("-1 0.02"));
  std::string seven = control_file("1.0 0.02");
  seven.erase(seven.find("null\nVALUE 0.0"), 5);  // line 7 deleted
  write_file(dir.file("seven.inp"), seven);
  write_file(dir.file("short.inp"), "mesh.txt\nobs.grv\nnull\nVALUE 1\ndaub2\nnull\n");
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
