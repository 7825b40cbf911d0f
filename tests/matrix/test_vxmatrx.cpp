// Black-box runs of vxmatrx in a temporary directory: the input file and
// its messages, the outputs of compressed and uncompressed runs, the weight
// check and the log texts.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "matrix_file_mod.h"
#include "test_support.h"

using vxtest::read_file;
using vxtest::read_lines;
using vxtest::run_program;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

const std::string sample_title = "\nSample vxmatrx input file: (! must precede comments)\n\n";
// The lines of the sample that make an input file.
const std::string sample_body =
    "mesh         ! mesh file\n"
    "obs.grv      ! data file\n"
    "topo.dat     ! topography\n"
    "distance_weight.txt  ! weight file\n"
    "daub2        ! wavelet: daubx, symmx, NONE\n"
    "1  0.05      ! itol, eps | null\n"
    "0            ! 0-not output, 1-output diagnostic files\n";
const std::string sample = sample_title + sample_body + "\n";

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// A 6 x 5 x 4 mesh (120 cells) and five data above it.
struct Workdir {
  TempDir dir;
  Workdir() {
    write_file(dir.file("mesh.txt"), "6 5 4\n1000 2000 100\n10 12 14 10 12 14\n12 11 12 11 12\n5 7.5 10 12.5\n");
    write_file(dir.file("obs.loc"),
               "! five data above the mesh\n5\n1033.3 2026.1 101\n1001 2003 130\n1015 2045.5 110\n"
               "1040 2030 120\n1060.5 2050.5 104\n");
  }
  void input(const std::string& topo, const std::string& weight, const std::string& wavelet,
             const std::string& threshold, const std::string& flag) {
    write_file(dir.file("vx.inp"), "mesh.txt   ! mesh\nobs.loc    ! data\n" + topo + "\n" + weight + "\n" + wavelet +
                                       "\n" + threshold + "\n" + flag + "\n");
  }
  vxtest::RunResult run(std::vector<std::string> args = {"vx.inp"}) {
    return run_program("vxmatrx", args, dir.path(), {"OMP_NUM_THREADS=2"});
  }
  std::string file(const std::string& n) const { return dir.file(n); }
  bool exists(const std::string& n) const { return vxtest::file_exists(dir.file(n)); }
};

}  // namespace

TEST(Vxmatrx, SampleAndUsage) {
  Workdir r;
  // "-inp": standard output is the input file alone (the banner and the
  // title on standard error); the log has the whole sample.
  const auto s = r.run({"-inp"});
  EXPECT_EQ(s.exit_code, 0);
  EXPECT_EQ(s.out, sample_body);
  EXPECT_TRUE(ends_with(s.err, "VXMATRX\n\n" + sample_title + "\n")) << s.err;
  EXPECT_TRUE(ends_with(read_file(r.file("vxmatrx.log")), "VXMATRX\n\n" + sample));
  EXPECT_FALSE(r.exists("vxrecov.mtx"));

  const auto u = r.run({});
  EXPECT_EQ(u.exit_code, 1);
  EXPECT_TRUE(ends_with(u.out, "VXMATRX\n\n\n   Usage: vxmatrx vxmatrx.inp  [nThreads]\n\n"
                               "   For a sample input file, type: vxmatrx -inp\n"
                               "ERROR: no argument given; 1 or 2 expected.\n"))
      << u.out;

  const auto m = r.run({"nothere.inp"});
  EXPECT_EQ(m.exit_code, 1);
  EXPECT_TRUE(ends_with(m.out, "\n ERROR: input file not found: nothere.inp\n")) << m.out;
}

TEST(Vxmatrx, BadInputFileLines) {
  struct Case {
    std::string text;
    std::string tail;  // end of the console output
  };
  // The read error, the line where reading stopped and what belongs there, the sample.
  auto read_err = [](const std::string& where) {
    return "ERROR reading sensitivity input file vx.inp\n" + where + "\n" + sample;
  };
  const std::string line7 = "line 7 (diagnostic output: 0 or 1): ";
  const Case cases[] = {
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\ndaub2\nnull\n2\n",
       "\nERROR: enter 0 to not output, or 1 to output average uncompressed\nsensitivity model file.\n\n" +
           read_err(line7 + "2 given")},
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\ndaub2\nnull\n",
       read_err(line7 + "the file ends after line 6; the input file has 7 lines")},
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\n",
       read_err("line 5 (wavelet: daub1-daub9, symm1-symm9, NONE or null): the file ends after line 4; the input file "
                "has 7 lines")},
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\ndaub2\nnull\nyes\n",
       read_err(line7 + "an integer expected; line 7 holds \"yes\"")},
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\n daub2\nnull\n0\n",
       "\nError: invalid compression method.\nShould be: daub[1-6], symm[4-6], or NONE.\n"
       "\" daub\" found (the name must start in column 1)\n"},
      {"mesh.txt\nobs.loc\nnull\nVALUE 1\ndaub7\nnull\n0\n", "\nERROR: Invalid daub compression.  daub[1-6]\n"},
  };
  for (const Case& c : cases) {
    Workdir r;
    write_file(r.file("vx.inp"), c.text);
    const auto res = r.run();
    EXPECT_EQ(res.exit_code, 1) << c.text;
    EXPECT_TRUE(ends_with(res.out, c.tail)) << c.text << "\n---\n" << res.out;
    EXPECT_FALSE(r.exists("vxrecov.mtx"));
  }
}

// A compressed run with the diagnostics: all five files, the log texts, and
// the matrix file holding what the log reports.
TEST(Vxmatrx, CompressedRunWithDiagnostics) {
  Workdir r;
  r.input("null       ! no topography", "VALUE 2.0", "daub2 trailing text", "null   ! default", "1");
  const auto res = r.run();
  ASSERT_EQ(res.exit_code, 0) << res.out;
  for (const char* f : {"vxrecov.mtx", "sensitivity.txt", "sensitivity_compressed.txt", "data_notcompressed.txt",
                        "data_compressed.txt"})
    EXPECT_TRUE(r.exists(f)) << f;
  const std::string log = read_file(r.file("vxmatrx.log"));
  EXPECT_TRUE(contains(log, "with the following parameters:\n\n"
                            "          Input file: vx.inp\n"
                            "   Observations file: obs.loc\n"
                            "           Mesh file: mesh.txt\n"
                            "     Topography file: null\n"
                            " Wavelet compression: daub2\n"
                            " Wavelet   threshold: default\n\n"))
      << log;
  EXPECT_TRUE(contains(log, "\n    Sensitivity of surface  data:\n\n At the relative  accuracy of:  5.0000E-02\n"));
  EXPECT_FALSE(contains(log, "borehole data:\n"));
  for (const char* label : {"\n      init cpu time:", "\n      sens cpu time:", "\nuncompress cpu time:",
                            "\n     TOTAL cpu time:", "\nVXMATRX started on: ", "\nVXMATRX ended on: ",
                            "\n\n\n          Number of non-zeros:", "\n      achieved relative error:"})
    EXPECT_TRUE(contains(log, label)) << label;
  // The compact block model's errors follow the achieved relative error.
  const std::size_t at = log.find("\n      achieved relative error:");
  ASSERT_NE(at, std::string::npos);
  const std::size_t next = log.find('\n', at + 1);
  EXPECT_EQ(log.substr(next, 31), "\n    block model L2 rel. error:");
  const std::size_t peak = log.find("\n   block model max err / peak:", next);
  ASSERT_NE(peak, std::string::npos);
  // Then which of the figures to trust, after the existing lines.
  EXPECT_EQ(log.substr(log.find('\n', peak + 1), 37), "\n\n    Trust the block model's errors:");
  EXPECT_TRUE(contains(res.out, "\nCalculating sensitivity matrix ...\n % done:\n"));
  EXPECT_TRUE(contains(res.out, "\nWriting out the matrix.\n\nUncompressing ...\n % done:\n"));

  const vx::MatrixFile mf = vx::read_matrix_file(r.file("vxrecov.mtx"));
  EXPECT_EQ(mf.ndata, 5);
  EXPECT_EQ(mf.ncell_mtx, 120);
  EXPECT_EQ(mf.filter.size(), 4u);
  EXPECT_EQ(mf.pz, 4);
  EXPECT_EQ(mf.px, 8);
  EXPECT_EQ(mf.py, 8);
  EXPECT_EQ(mf.cell_weight, std::vector<double>(120, 2.0));
  long long nnz = 0;
  for (const auto& row : mf.rows) nnz += static_cast<long long>(row.idx.size());
  char line[80];
  std::snprintf(line, sizeof line, "          Number of non-zeros:%10lld\n", nnz);
  EXPECT_TRUE(contains(log, line)) << line;
  const auto lines = read_lines(r.file("sensitivity.txt"));
  ASSERT_EQ(lines.size(), 120u);
  for (const auto& l : lines) EXPECT_EQ(l.size(), 12u) << l;
}

// Relative threshold 0 keeps every coefficient: the rebuilt sensitivities and
// test data equal the exact ones to single precision.
TEST(Vxmatrx, ZeroThresholdDiagnosticsAgree) {
  Workdir r;
  r.input("null", "VALUE 1.0", "symm4", "2 0.0", "1");
  const auto res = r.run();
  ASSERT_EQ(res.exit_code, 0) << res.out;
  EXPECT_TRUE(contains(read_file(r.file("vxmatrx.log")), " Wavelet   threshold: relative threshold =0.0000\n"));
  auto values = [&](const std::string& name, std::size_t skip, std::size_t col) {
    std::vector<double> v;
    const auto lines = read_lines(r.file(name));
    for (std::size_t i = skip; i < lines.size(); ++i) v.push_back(std::stod(lines[i].substr(col)));
    return v;
  };
  const auto a = values("sensitivity.txt", 0, 0), b = values("sensitivity_compressed.txt", 0, 0);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) EXPECT_NEAR(b[k], a[k], 2e-5 * a[k]) << k;
  const auto d = values("data_notcompressed.txt", 1, 53), e = values("data_compressed.txt", 1, 53);
  ASSERT_EQ(d.size(), 5u);
  ASSERT_EQ(e.size(), 5u);
  for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(e[i], d[i], 1e-5 * std::fabs(d[i])) << i;
}

// Accuracy estimate out of reach even at the smallest energy level: the stop
// lines go to the log alone, after the surface-data heading; no matrix file.
// The reason goes to the log as written there, and the console shows it
// with an ERROR line.
TEST(Vxmatrx, UnreachableAccuracyStopsWithAnErrorLine) {
  Workdir r;
  r.input("null", "VALUE 1.0", "daub2", "1 1e-12", "0");
  const auto res = r.run();
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_TRUE(contains(res.out, " Cannot achieve the required relative accuracy,\n program is terminated.\n"
                                "ERROR: the required relative accuracy 1.000E-12 cannot be achieved.\n"))
      << res.out;
  EXPECT_FALSE(contains(res.out, "Calculating sensitivity")) << res.out;
  EXPECT_TRUE(ends_with(read_file(r.file("vxmatrx.log")),
                        "\n    Sensitivity of surface  data:\n"
                        " Cannot achieve the required relative accuracy,\n program is terminated.\n"));
  EXPECT_FALSE(r.exists("vxrecov.mtx"));
}

// "NONE": uncompressed float32 rows, the threshold line ignored (even when it
// cannot be read), only sensitivity.txt among the text outputs.
TEST(Vxmatrx, UncompressedRunWritesOnlySensitivity) {
  Workdir r;
  r.input("null", "VALUE 1.0", "NONE", "this is not read", "1");
  const auto res = r.run();
  ASSERT_EQ(res.exit_code, 0) << res.out;
  EXPECT_TRUE(contains(res.out, "\nWARNING: no compression will be used for the sensitivity matrix.\n"));
  EXPECT_TRUE(r.exists("sensitivity.txt"));
  for (const char* f : {"sensitivity_compressed.txt", "data_notcompressed.txt", "data_compressed.txt"})
    EXPECT_FALSE(r.exists(f)) << f;
  const std::string log = read_file(r.file("vxmatrx.log"));
  EXPECT_FALSE(contains(log, "Number of non-zeros"));
  EXPECT_FALSE(contains(log, "uncompress cpu time"));
  const vx::MatrixFile mf = vx::read_matrix_file(r.file("vxrecov.mtx"));
  EXPECT_FALSE(mf.compressed());
  EXPECT_EQ(mf.gfull.size(), 120u * 5u);
  EXPECT_EQ(mf.pz + mf.px + mf.py, 0);
}

// A weight file (one value per line for every cell) with a zero in cell 7,
// and a constant negative weight: stopped before any row, no matrix file.
TEST(Vxmatrx, NonPositiveWeightStops) {
  Workdir r;
  std::string w;
  for (int c = 1; c <= 120; ++c) w += (c == 7 ? "0.0\n" : "1.5\n");
  write_file(r.file("w.txt"), w);
  r.input("null", "w.txt", "daub2", "1 0.05", "0");
  const auto res = r.run();
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_TRUE(contains(res.out, "\nERROR: cell weights must be positive and finite; the weight of cell 7 "
                                "(i, j, k) = (2, 1, 3) is 0.00000E+00\n"))
      << res.out;
  EXPECT_FALSE(contains(res.out, "Calculating sensitivity"));
  EXPECT_FALSE(r.exists("vxrecov.mtx"));
  EXPECT_TRUE(contains(read_file(r.file("vxmatrx.log")), "ERROR: cell weights must be positive"));

  r.input("null", "VALUE -1", "NONE", "null", "0");
  const auto neg = r.run();
  EXPECT_EQ(neg.exit_code, 1);
  EXPECT_TRUE(contains(neg.out, "the weight of cell 1 (i, j, k) = (1, 1, 1) is -1.00000E+00\n")) << neg.out;
  EXPECT_FALSE(r.exists("vxrecov.mtx"));
}

// With topography the air cells get " 1.0E-20" lines and the matrix covers
// the cells below the ground only.
TEST(Vxmatrx, TopographyAirCellsInSensitivityFile) {
  Workdir r;
  // A ground plane sloping from elevation 101 to 80 across x.
  write_file(r.file("topo.xyz"), "! plane\n4\n990 1990 101\n1080 1990 80\n990 2070 101\n1080 2070 80\n");
  r.input("topo.xyz", "VALUE 1.0", "daub1", "2 0.05", "0");
  const auto res = r.run();
  ASSERT_EQ(res.exit_code, 0) << res.out;
  const vx::MatrixFile mf = vx::read_matrix_file(r.file("vxrecov.mtx"));
  int air = 0;
  for (int a : mf.above) air += a;
  ASSERT_GT(air, 0);
  EXPECT_EQ(mf.ncell_mtx, 120 - air);
  const auto lines = read_lines(r.file("sensitivity.txt"));
  ASSERT_EQ(lines.size(), 120u);
  int n_air = 0;
  for (const auto& l : lines) n_air += (l == " 1.0E-20");
  EXPECT_EQ(n_air, air);
  EXPECT_FALSE(r.exists("data_compressed.txt"));
}

// 1025 cells per axis fit the mesh limits, but the padded cube 2048^3 has more
// positions than a 32-bit integer holds: stopped right after the mesh.
TEST(Vxmatrx, CubeTooLargeForPositionsStopsEarly) {
  Workdir r;
  write_file(r.file("mesh.txt"), "1025 1025 1025\n0 0 0\n1025*10\n1025*10\n1025*10\n");
  r.input("null", "VALUE 1.0", "daub2", "1 0.05", "0");
  const auto res = r.run();
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_TRUE(ends_with(res.out, "\nERROR: the padded wavelet cube of 2048 x 2048 x 2048 values is too large for "
                                 "32-bit coefficient positions.\nUse a smaller mesh.\n"))
      << res.out;
  EXPECT_FALSE(contains(read_file(r.file("vxmatrx.log")), "# of surface  data:"));
  EXPECT_FALSE(r.exists("vxrecov.mtx"));
}

// A matrix file name that is a symbolic link or a device is refused before
// any row is computed; the link and its target stay as they were.
TEST(Vxmatrx, MatrixFileNameThatIsNotAFileStopsEarly) {
  for (const char* target : {"kept.txt", "/dev/null"}) {
    SCOPED_TRACE(target);
    Workdir r;
    r.input("null", "VALUE 1.0", "NONE", "0", "0");
    write_file(r.file("kept.txt"), "kept");
    std::filesystem::create_symlink(target, r.file("vxrecov.mtx"));
    const auto res = r.run();
    EXPECT_EQ(res.exit_code, 1) << res.out;
    EXPECT_TRUE(contains(res.out, "\nERROR writing matrix file vxrecov.mtx\n")) << res.out;
    EXPECT_FALSE(contains(res.out, "Writing out the matrix")) << res.out;
    EXPECT_TRUE(std::filesystem::is_symlink(r.file("vxrecov.mtx")));
    EXPECT_EQ(read_file(r.file("kept.txt")), "kept");
  }
}
