// vxrecov run as a program on a small synthetic survey: a 12 x 12 x 6 mesh of
// 50 m cells, one dense block, 64 surface data from vxfield with seeded
// noise, the matrix from vxmatrx.  Checks files, messages and exit codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.h"

using vxtest::read_file;
using vxtest::read_lines;
using vxtest::run_program;
using vxtest::write_file;

namespace {

constexpr int NX = 12, NY = 12, NZ = 6, NDATA = 64;
// The block: x index 5-6, y index 5-6, depth index 1-2 (0-based), 0.5 g/cm3.
bool in_block(int i, int j, int k) { return i >= 5 && i <= 6 && j >= 5 && j <= 6 && k >= 1 && k <= 2; }

struct Survey {
  vxtest::TempDir dir;
  std::string obs_text;
};

Survey* g_survey = nullptr;

std::string control(const std::vector<std::string>& over = {}, int line = 0) {
  std::vector<std::string> l = {"1                  ! mode",
                                "1.0  0.02          ! chifact, tolc",
                                "obs.grv            ! data",
                                "vxrecov.mtx        ! matrix",
                                "VALUE 0.0          ! initial model",
                                "VALUE 0.0          ! reference model",
                                "null               ! active cells",
                                "VALUE -1.0         ! lower bounds",
                                "VALUE 1.0          ! upper bounds",
                                "null               ! alphas",
                                "SMOOTH_MOD",
                                "null               ! weighting"};
  for (std::size_t q = 0; q < over.size(); ++q) l[line - 1 + q] = over[q];
  std::string t;
  for (const auto& s : l) t += s + "\n";
  return t;
}

class VxrecovRun : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_survey = new Survey;
    const std::string d = g_survey->dir.path();
    write_file(d + "/mesh.txt", "12 12 6\n0.0 0.0 0.0\n12*50.0\n12*50.0\n6*50.0\n");
    std::string model;
    for (int j = 0; j < NY; ++j)
      for (int i = 0; i < NX; ++i)
        for (int k = 0; k < NZ; ++k) model += in_block(i, j, k) ? "0.5\n" : "0.0\n";
    write_file(d + "/model.den", model);
    std::string loc = std::to_string(NDATA) + "\n";
    for (int b = 0; b < 8; ++b)
      for (int a = 0; a < 8; ++a)
        loc += std::to_string(75.0 + 60.0 * a) + " " + std::to_string(75.0 + 60.0 * b) + " 1.0\n";
    write_file(d + "/obs.loc", loc);
    auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den"}, d);
    ASSERT_EQ(r.exit_code, 0) << r.out;

    // Observed data: true gz plus Gaussian noise of sd = 2 % |gz| + 0.005 mGal.
    std::mt19937 rng(20240611);
    std::normal_distribution<double> N01(0.0, 1.0);
    const auto lines = read_lines(d + "/vxfield.grv");
    std::string obs = "! synthetic data\n" + std::to_string(NDATA) + "\n";
    int n = 0;
    for (std::size_t q = 1; q < lines.size(); ++q) {
      std::istringstream in(lines[q]);
      double x, y, z, g;
      if (!(in >> x >> y >> z >> g)) continue;
      const double sd = 0.02 * std::fabs(g) + 0.005;
      char buf[160];
      std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.6e %.6e\n", x, y, z, g + sd * N01(rng), sd);
      obs += buf;
      ++n;
    }
    ASSERT_EQ(n, NDATA);
    write_file(d + "/obs.grv", obs);
    write_file(d + "/vxmatrx.inp", "mesh.txt\nobs.grv\nnull\nVALUE 1.0\ndaub2\n1 0.01\n0\n");
    r = run_program("vxmatrx", {"vxmatrx.inp"}, d);
    ASSERT_EQ(r.exit_code, 0) << r.out;
  }
  static void TearDownTestSuite() {
    delete g_survey;
    g_survey = nullptr;
  }

  // A fresh working directory holding the survey's inputs and its matrix.
  std::unique_ptr<vxtest::TempDir> workdir() {
    auto w = std::make_unique<vxtest::TempDir>();
    for (const char* f : {"mesh.txt", "obs.grv", "vxrecov.mtx"})
      write_file(w->file(f), read_file(g_survey->dir.file(f)));
    return w;
  }
  // One thread unless a test asks for more: the machine running the suite
  // may be busy, and spinning threads then cost seconds.
  vxtest::RunResult run(const vxtest::TempDir& w, const std::string& ctl, const std::string& threads = "1") {
    write_file(w.file("ctl.inp"), ctl);
    return run_program("vxrecov", {"ctl.inp", threads}, w.path());
  }
};

const std::string sample_title = "\n vxrecov sample input file: (! must precede comments)\n\n";

// The lines of the sample that make a control file.
std::string sample_body() {
  return "1                  ! mode (1, 2)\n"
         "1.0  0.02          ! par, tolc\n"
         "obs.grv            ! data file\n"
         "vxrecov.mtx       ! mtx file\n"
         "VALUE 0.001        ! initial model\n"
         "VALUE 0.0          ! reference model\n"
         "null               ! active cell file | null\n"
         "VALUE 0.0          ! lower bounds\n"
         "VALUE 1.0          ! upper bounds\n"
         "0.0001 1. 1. 1.    ! alphaS, alphaE, alphaN, alphaZ | null\n"
         "SMOOTH_MOD         ! SMOOTH_MOD | SMOOTH_MOD_DIF\n"
         "null               ! 3D weighting     | null\n";
}

std::string sample() { return sample_title + sample_body() + "\n"; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The lines of a model or predicted-data file vxrecov wrote without the
// comment line "! run identifier: <id>" at its head.
std::vector<std::string> model_lines(const std::string& path) {
  std::vector<std::string> v;
  for (const std::string& l : read_lines(path))
    if (l.empty() || l[0] != '!') v.push_back(l);
  return v;
}

std::vector<double> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

}  // namespace

TEST_F(VxrecovRun, ModeOneReachesTheTargetWithTheAnomalyInPlace) {
  auto w = workdir();
  const auto r = run(*w, control(), "2");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(ends_with(r.out.substr(0, r.out.find("     TOTAL")),
                        "\n   Target misfit reached.\n\n\n    Inversion completed.\n"))
      << r.out;

  // vxrecov.out: comments, header, one line per iteration.
  const auto out = read_lines(w->file("vxrecov.out"));
  int last_it = 0;
  std::vector<double> last;
  bool header = false;
  for (const std::string& l : out) {
    if (l.empty()) continue;
    if (l[0] == '!') {
      header = header || l.rfind("! iter          beta   data misfit", 0) == 0;
      continue;
    }
    const auto v = numbers(l);
    ASSERT_EQ(v.size(), 11u) << l;
    const std::string num = std::to_string(last_it + 1);
    EXPECT_EQ(l.substr(0, 6), std::string(6 - num.size(), ' ') + num);
    last_it = static_cast<int>(v[0]);
    last = v;
  }
  EXPECT_TRUE(header);
  ASSERT_GE(last_it, 2);
  // The time stamps as comments, each between two empty lines.
  ASSERT_GE(out.size(), 6u);
  EXPECT_EQ(out[0], "");
  EXPECT_EQ(out[1].rfind("! VXRECOV started on: ", 0), 0u);
  EXPECT_EQ(out[2], "");
  EXPECT_EQ(out[out.size() - 3], "");
  EXPECT_EQ(out[out.size() - 2].rfind("! VXRECOV ended on: ", 0), 0u);
  EXPECT_EQ(out[out.size() - 1], "");
  EXPECT_NE(read_file(w->file("vxrecov.out")).find("!    1  1.0000   !! mode, chifact\n"), std::string::npos);
  // Final misfit within 5 % of the target (chifact 1: target = ndata).
  const double phid = last[2];
  EXPECT_LT(std::fabs(phid - NDATA) / NDATA, 0.05000001);
  // Every iteration left its pair of files.
  char den_name[32], pre_name[32];
  for (int it = 1; it <= last_it; ++it) {
    std::snprintf(den_name, sizeof den_name, "vxrecov_%03d.den", it);
    std::snprintf(pre_name, sizeof pre_name, "vxrecov_%03d.pre", it);
    EXPECT_TRUE(vxtest::file_exists(w->file(den_name))) << den_name;
    EXPECT_TRUE(vxtest::file_exists(w->file(pre_name))) << pre_name;
  }

  // The anomaly sits above the block: the block's columns carry the largest
  // mean density, well above the rest.
  const auto den = model_lines(w->file(den_name));
  ASSERT_EQ(den.size(), static_cast<std::size_t>(NX * NY * NZ));
  double in_cols = 0, elsewhere = 0, best = -1e300;
  int bi = -1, bj = -1;
  for (int j = 0; j < NY; ++j)
    for (int i = 0; i < NX; ++i) {
      double col = 0;
      for (int k = 0; k < NZ; ++k) col += std::stod(den[k + NZ * (i + NX * j)]);
      if (i >= 5 && i <= 6 && j >= 5 && j <= 6) in_cols += col / 4;
      else elsewhere += col / (NX * NY - 4);
      if (col > best) {
        best = col;
        bi = i;
        bj = j;
      }
    }
  EXPECT_GE(bi, 5);
  EXPECT_LE(bi, 6);
  EXPECT_GE(bj, 5);
  EXPECT_LE(bj, 6);
  EXPECT_GT(in_cols, 5 * std::fabs(elsewhere));

  // vxsynth with the last model reproduces the last predicted data.
  const auto s = run_program("vxsynth", {"vxrecov.mtx", "obs.grv", den_name}, w->path());
  ASSERT_EQ(s.exit_code, 0) << s.out;
  const auto pre = model_lines(w->file(pre_name));
  const auto syn = read_lines(w->file("vxsynth.grv"));
  ASSERT_EQ(pre.size(), syn.size());
  double gmax = 0;
  for (std::size_t q = 1; q < pre.size(); ++q) gmax = std::max(gmax, std::fabs(numbers(pre[q])[3]));
  for (std::size_t q = 1; q < pre.size(); ++q) EXPECT_NEAR(numbers(pre[q])[3], numbers(syn[q])[3], 1e-4 * gmax);

  // Log: the parameter echo and the data count.
  const std::string log = read_file(w->file("vxrecov.log"));
  EXPECT_NE(log.find("\nRunning with the following parameters:\n\n          Input file: ctl.inp\n"
                     "                mode: 1  (fixed target misfit)\n             chifact:   1.00    \n"
                     "   Observations file: obs.grv\n    Sensitivity file: vxrecov.mtx\n"
                     "       Initial Model: VALUE 0.0\n     Reference Model: VALUE 0.0\n"
                     "                mref: [NOT] in spatial derivatives\n   Active cell model: null\n"
                     "   3D weighting file: null\n\n\n"),
            std::string::npos);
  EXPECT_NE(log.find("                    # of data:       64\n\n"), std::string::npos);
  EXPECT_NE(log.find("\n     initial misfit: "), std::string::npos);
  EXPECT_NE(log.find("\n target data misfit:  6.400000E+01\n"), std::string::npos);
  EXPECT_NE(log.find("\n          Iteration:   1\n               beta: "), std::string::npos);
  // After the end-of-run lines, the process's peak memory in whole MB.
  const std::size_t end = log.rfind("VXRECOV ended on: ");
  ASSERT_NE(end, std::string::npos);
  const std::size_t peak = log.find("\n\n         peak memory: ", end);
  ASSERT_NE(peak, std::string::npos);
  const std::string mb = log.substr(peak + 24);
  EXPECT_GT(std::atol(mb.c_str()), 0) << mb;
  EXPECT_EQ(mb.substr(mb.find(' '), 4), " MB\n");
}

TEST_F(VxrecovRun, ModeTwoPlateausAndStartsFromTheTraceRatio) {
  auto w1 = workdir();
  auto w2 = workdir();
  ASSERT_EQ(run(*w1, control({"1", "1.0 0.02"}, 1)).exit_code, 0);
  // par = 0 in mode 2: the first beta of mode 1; negative tolc is accepted.
  const auto r = run(*w2, control({"2", "0.0 -0.5"}, 1));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n   Objective function has plateaued.\n\n"), std::string::npos);
  auto first_beta = [](const std::string& path) {
    for (const std::string& l : read_lines(path))
      if (!l.empty() && l[0] != '!') return numbers(l)[1];
    return -1.0;
  };
  EXPECT_EQ(first_beta(w1->file("vxrecov.out")), first_beta(w2->file("vxrecov.out")));
  // At least three iterations, beta fixed, no mode-1 lines.
  int iters = 0;
  double beta = -1;
  const std::string text = read_file(w2->file("vxrecov.out"));
  EXPECT_EQ(text.find("mode, chifact"), std::string::npos);
  EXPECT_EQ(text.find("target data misfit"), std::string::npos);
  for (const std::string& l : read_lines(w2->file("vxrecov.out"))) {
    if (l.empty() || l[0] == '!') continue;
    const auto v = numbers(l);
    if (beta < 0) beta = v[1];
    EXPECT_EQ(v[1], beta);
    ++iters;
  }
  EXPECT_GE(iters, 3);
  EXPECT_NE(read_file(w2->file("vxrecov.log")).find("                mode: 2  (fixed multiplier)\n"
                                                    "  tradeoff parameter:   0.00    \n"),
            std::string::npos);
}

TEST_F(VxrecovRun, ControlFileFailures) {
  auto w = workdir();
  struct Case {
    const char* what;
    std::string ctl;
    std::string before;  // console text between the banner and the read-failure line
    std::string where;   // the line after it: where the reader stopped
  };
  std::string eleven = control();
  eleven.erase(eleven.rfind("null"));
  const Case cases[] = {
      {"eleven lines", eleven, "",
       "ctl.inp, line 12 (3-D weighting file or null): the file ends after line 11; a control file has 12 lines\n"},
      {"mode 3", control({"3"}, 1), "\nERROR: model should be 1 or 2.\n\n", "ctl.inp, line 1 (mode: 1 or 2): 3 given\n"},
      {"one number on line 2", control({"1.0"}, 2), "",
       "ctl.inp, line 2 (par tolc: two numbers): two finite numbers expected; line 2 holds one and the read went on "
       "to line 3, which holds \"obs.grv\"\n"},
      {"lower-case keyword", control({"smooth_mod ! keyword"}, 11),
       "\nERROR: input file should contain either SMOOTH_MOD or SMOOTH_MOD_DIF.\nsmooth_mod\n",
       "ctl.inp, line 11 (SMOOTH_MOD or SMOOTH_MOD_DIF): \"smooth_mod\" given\n"},
  };
  for (const Case& c : cases) {
    const auto r = run(*w, c.ctl);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_TRUE(ends_with(r.out, c.before + "ERROR reading inversion input file ctl.inp\n" + c.where + sample()))
        << c.what << "\n" << r.out;
    const std::string log = read_file(w->file("vxrecov.log"));
    EXPECT_TRUE(ends_with(log, c.before + c.where + sample())) << c.what << "\n" << log;
    EXPECT_EQ(log.find("ERROR reading inversion input file"), std::string::npos) << c.what;
  }

  // "-inp": standard output is the control file alone (the banner and the
  // title on standard error); the log has the whole sample.
  const auto inp = run_program("vxrecov", {"-inp"}, w->path());
  EXPECT_EQ(inp.exit_code, 0);
  EXPECT_EQ(inp.out, sample_body());
  EXPECT_TRUE(ends_with(inp.err, "VXRECOV\n\n" + sample_title + "\n")) << inp.err;
  EXPECT_TRUE(ends_with(read_file(w->file("vxrecov.log")), "VXRECOV\n\n" + sample()));

  const auto none = run_program("vxrecov", {}, w->path());
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.out.find("\n   Usage: vxrecov vxrecov.inp  [nThreads]\n\n"
                          "   For a sample input file, type: vxrecov -inp\n"),
            std::string::npos);
  EXPECT_TRUE(ends_with(none.out, "\nERROR: no argument given; 1 to 3 expected.\n")) << none.out;
  const auto missing = run_program("vxrecov", {"nothere.inp"}, w->path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_TRUE(ends_with(missing.out, "\n ERROR: input file not found: nothere.inp\n"));
}

TEST_F(VxrecovRun, SetUpStops) {
  auto w = workdir();
  write_file(w->file("act.txt"), std::to_string(NX * NY * NZ - 1) + "*1\n-1\n");
  // A 3-D weighting of zeros (ws, wE, wN, wZ): the regulariser is empty.
  write_file(w->file("zeros.txt"), std::to_string(NX * NY * NZ) + "*0\n" + std::to_string((NX - 1) * NY * NZ) + "*0\n" +
                                      std::to_string(NX * (NY - 1) * NZ) + "*0\n" +
                                      std::to_string(NX * NY * (NZ - 1)) + "*0\n");
  const std::string empty_objective =
      "\nERROR: the model objective is empty: W^T W is zero on every active cell.\nThe alphas and the 3-D weighting "
      "file zeros.txt leave no term that measures the model, so the trade-off parameter has no scale; give nonzero "
      "weights where the model may change.\n";
  std::string mode_two_zeros = control({"zeros.txt"}, 12);
  mode_two_zeros.replace(0, mode_two_zeros.find('\n', mode_two_zeros.find('\n') + 1), "2\n1e-3 0.02");
  struct Case {
    const char* what;
    std::string ctl;
    std::string tail;  // end of the console output
  };
  const Case cases[] = {
      {"negative tolc in mode 1", control({"1.0 -0.1"}, 2), "\nError: tolc should be greater than 0.\n"},
      {"empty bound interval", control({"VALUE 0.0", "VALUE 0.0"}, 8),
       "\nERROR: Upper bound should be greater than lower:   0.0000E+00  0.0000E+00\n"
       "at cell 1 of the mesh (i, j, k = 1, 1, 1)\n"},
      // The values as written, not multiplied by the cell weights (the
      // matrix is made with weights that vary with depth).
      {"crossed bounds", control({"VALUE 0.5", "VALUE 0.25"}, 8),
       "\nERROR: Upper bound should be greater than lower:   5.0000E-01  2.5000E-01\n"
       "at cell 1 of the mesh (i, j, k = 1, 1, 1)\n"},
      {"initial model outside", control({"VALUE 2.0"}, 5),
       "\nERROR: number of cells in initial model outside bounds:     864\n\n"},
      {"SMOOTH_MOD_DIF with influence cells, before any model file", 
       control({"VALUE 0.0", "missing_ref.den", "act.txt"}, 5) , ""},
      {"alpha line of a word after blanks", control({"   none"}, 10),
       "\nERROR reading alpha or length scale values in input file.\nnone\n"
       "ctl.inp, line 10 (alphaS alphaE alphaN alphaZ, Le Ln Lz, or null)\n"},
      {"four zero alphas", control({"0 0 0 0 ! none"}, 10),
       "\nError:  alpha's cannot be all equal to 0 at the same time.\n0 0 0 0\n"
       "ctl.inp, line 10 (alphaS alphaE alphaN alphaZ, Le Ln Lz, or null)\n"},
      {"all-zero 3-D weighting", control({"zeros.txt"}, 12), empty_objective},
      {"all-zero 3-D weighting, METHOD hybrid", control({"zeros.txt"}, 12) + "METHOD hybrid\n", empty_objective},
      {"all-zero 3-D weighting, mode 2", mode_two_zeros, empty_objective},
      {"target below the reference misfit", control({"1.0e6 0.02"}, 2),
       "Target misfit is too large to be meaningful.\nPlease change chifact or data errors.\n"
       "Program is terminated.\n\n"},
  };
  for (const Case& c : cases) {
    std::string ctl = c.ctl;
    std::string tail = c.tail;
    if (tail.empty()) {
      ctl.replace(ctl.find("SMOOTH_MOD\n"), 11, "SMOOTH_MOD_DIF\n");
      tail = "\nError: cannot use SMOOTH_MOD_DIF with inactive cells with influence(-1).\n";
    }
    const std::string log_before = read_file(w->file("vxrecov.log")), out_before = read_file(w->file("vxrecov.out"));
    const auto r = run(*w, ctl);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    // A message without the word ERROR is followed by an ERROR line on the console.
    const std::string console_tail = tail.find("ERROR") == std::string::npos && tail.find("Error") == std::string::npos
                                         ? tail + "ERROR: the run is stopped.\n"
                                         : tail;
    EXPECT_TRUE(ends_with(r.out, console_tail)) << c.what << "\n" << r.out;
    // The log ends with the message, or, for a stop before the run set the
    // one before it aside (a control-file line), that run is as it was, its
    // log included.
    const std::string log = read_file(w->file("vxrecov.log"));
    if (log == log_before && !log_before.empty()) {
      EXPECT_EQ(read_file(w->file("vxrecov.out")), out_before) << c.what;
    } else {
      EXPECT_TRUE(ends_with(log, tail)) << c.what;
    }
    EXPECT_FALSE(vxtest::file_exists(w->file("vxrecov_001.den"))) << c.what;
  }

  // The influence cell of act.txt with SMOOTH_MOD: the run goes on and the
  // cell keeps its reference value in every model file.
  const auto ri = run(*w, control({"VALUE 0.0", "VALUE 0.05", "act.txt"}, 5));
  EXPECT_EQ(ri.exit_code, 0) << ri.out;
  const auto den = model_lines(w->file("vxrecov_001.den"));
  ASSERT_EQ(den.size(), static_cast<std::size_t>(NX * NY * NZ));
  EXPECT_EQ(den.back(), " 5.00000E-02");
  EXPECT_NE(den.front(), " 5.00000E-02");

  // Blanks before a control-file item read as nothing: " null" is the
  // keyword, and an indented constant is the constant.
  const auto rb = run(*w, control({"  VALUE -1.0", "  VALUE 1.0", "   null", "  SMOOTH_MOD", "  null"}, 8));
  EXPECT_EQ(rb.exit_code, 0) << rb.out;
  EXPECT_NE(read_file(w->file("vxrecov.log")).find("\n   3D weighting file: null\n\n\n"), std::string::npos);

  // An initial model on the lower bound everywhere: a warning, and the run goes on.
  const auto r = run(*w, control({"VALUE -1.0"}, 5));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\nWARNING: number of cells in initial model touching bounds:     864\n\n"),
            std::string::npos);
}

namespace {

// A small survey in its own directory: an n x n x nz mesh of h-metre cells,
// one datum 1 m above the centre of every top cell, gz of the block `in`
// (density rho) from vxfield with the given sd and no noise, and the
// uncompressed matrix from vxmatrx.
struct SmallCase {
  vxtest::TempDir dir;
  // depth_weights: cell weights 1/(depth of the cell centre + h/2) instead of 1.
  SmallCase(int n, int nz, double h, double rho, double sd, const std::function<bool(int, int, int)>& in,
            bool depth_weights = false)
      : SmallCase(n, nz, h, sd, [&](int i, int j, int k) { return in(i, j, k) ? rho : 0.0; }, depth_weights) {}
  // density(i, j, k): the true model cell by cell.
  SmallCase(int n, int nz, double h, double sd, const std::function<double(int, int, int)>& density,
            bool depth_weights) {
    const std::string d = dir.path();
    char buf[200];
    std::snprintf(buf, sizeof buf, "%d %d %d\n0.0 0.0 0.0\n%d*%g\n%d*%g\n%d*%g\n", n, n, nz, n, h, n, h, nz, h);
    write_file(d + "/mesh.txt", buf);
    std::string model;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i)
        for (int k = 0; k < nz; ++k) {
          const double v = density(i, j, k);
          model += v != 0.0 ? std::to_string(v) + "\n" : "0.0\n";
        }
    write_file(d + "/model.den", model);
    std::string loc = std::to_string(n * n) + "\n";
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%g %g 1.0\n", h * (i + 0.5), h * (j + 0.5));
        loc += buf;
      }
    write_file(d + "/obs.loc", loc);
    auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den"}, d);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    const auto lines = read_lines(d + "/vxfield.grv");
    std::string obs = std::to_string(n * n) + "\n";
    for (std::size_t q = 1; q < lines.size(); ++q) {
      const auto v = numbers(lines[q]);
      if (v.size() < 4) continue;
      std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.8e %g\n", v[0], v[1], v[2], v[3], sd);
      obs += buf;
    }
    write_file(d + "/obs.grv", obs);
    std::string weights = "VALUE 1.0";
    if (depth_weights) {
      std::string wt;
      for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
          for (int k = 0; k < nz; ++k) wt += std::to_string(h / ((k + 1.0) * h)) + "\n";
      write_file(d + "/weights.txt", wt);
      weights = "weights.txt";
    }
    write_file(d + "/vxmatrx.inp", "mesh.txt\nobs.grv\nnull\n" + weights + "\nNONE\n1 0.01\n0\n");
    r = run_program("vxmatrx", {"vxmatrx.inp"}, d);
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
  std::string file(const std::string& f) const { return dir.file(f); }
};

}  // namespace

// Mistakes of units named where they show: a model in kg/m3 draws a WARNING
// when it is read; data and sd in uGal leave most cells on a bound, which
// the stop names; and the crossed-bounds stop shows the values as written,
// not multiplied by the cell weights (here 1/(k+1) with depth).
TEST(VxrecovUnits, KilogramsMicrogalsAndCrossedBoundsAreNamed) {
  const SmallCase c(4, 3, 10.0, 0.5, 0.001, [](int i, int j, int k) { return k == 1 && i >= 1 && i <= 2 && j >= 1 && j <= 2; },
                    true);
  auto control_with = [](const std::string& obs, const std::string& initial, const std::string& lower,
                         const std::string& upper) {
    return "1\n1.0 0.02\n" + obs + "\nvxrecov.mtx\n" + initial + "\nVALUE 0.0\nnull\n" + lower + "\n" + upper +
           "\nnull\nSMOOTH_MOD\nnull\n";
  };
  // Cell 3 (i, j, k = 1, 1, 3) holds the interval [0.6, 0.3]; its weight is 1/3.
  std::string lower, upper;
  for (int q = 1; q <= 48; ++q) {
    lower += q == 3 ? "0.6\n" : "-1.0\n";
    upper += q == 3 ? "0.3\n" : "1.0\n";
  }
  write_file(c.file("lower.den"), lower);
  write_file(c.file("upper.den"), upper);
  write_file(c.file("ctl.inp"), control_with("obs.grv", "VALUE 0.0", "lower.den", "upper.den"));
  auto r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nERROR: Upper bound should be greater than lower:   6.0000E-01  3.0000E-01\n"
                               "at cell 3 of the mesh (i, j, k = 1, 1, 3)\n"))
      << r.out;

  // An initial model in kg/m3: the WARNING, then the stop of a model outside its bounds.
  write_file(c.file("ctl.inp"), control_with("obs.grv", "VALUE 500", "VALUE -1000", "VALUE 1000"));
  r = run_program("vxrecov", {"ctl.inp", "1", "1"}, c.dir.path());
  for (const std::string w : {"WARNING: initial model: 500 g/cm3 (VALUE 500), beyond any rock (|density| > 10 g/cm3).\n"
                              "         Densities are in g/cm3; a model in kg/m3 looks like this (divide it by 1000).\n",
                              "WARNING: lower bounds: -1000 g/cm3 (VALUE -1000), beyond any rock (|density| > 10 "
                              "g/cm3).\n         Densities are in g/cm3; a model in kg/m3 looks like this (divide it by "
                              "1000).\n         Bounds this wide leave the cells free; if that is meant, ignore this.\n"}) {
    EXPECT_NE(r.out.find(w), std::string::npos) << r.out;
    EXPECT_NE(read_file(c.file("vxrecov.log")).find(w), std::string::npos);
  }

  // Data and standard deviations in uGal: the model would need a thousand
  // times the density, every cell runs onto a bound and the run stops.
  std::string ugal;
  const auto lines = read_lines(c.file("obs.grv"));
  for (std::size_t q = 0; q < lines.size(); ++q) {
    const auto v = numbers(lines[q]);
    if (v.size() < 5) {
      ugal += lines[q] + "\n";
      continue;
    }
    char buf[200];
    std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.8e %g\n", v[0], v[1], v[2], 1000.0 * v[3], 1000.0 * v[4]);
    ugal += buf;
  }
  write_file(c.file("ugal.grv"), ugal);
  write_file(c.file("ctl.inp"), control_with("ugal.grv", "VALUE 0.0", "VALUE -1.0", "VALUE 1.0"));
  r = run_program("vxrecov", {"ctl.inp", "1", "5"}, c.dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // Whichever stop ends it (every cell on a bound, no step lowering the
  // objective, the iteration limit), the count and the hint follow it.
  const std::size_t error = std::min(r.out.find("\nError: All cells"), r.out.find("\nERROR: "));
  ASSERT_NE(error, std::string::npos) << r.out;
  const std::string tail = r.out.substr(error);
  EXPECT_NE(tail.find(" of 48 cells are at a bound.\nMost cells held at a bound point at units (data and sd in "
                      "mGal, models and bounds in g/cm3)\nor at bounds too narrow for the data.\n"),
            std::string::npos)
      << tail;
}

// Fixed cells that act on smoothness (active value -1): the step's right-hand
// side carries their cross terms with the active cells, so the objective the
// step halving compares must carry them as well; otherwise the step climbs
// what the search measures and the run stops with "Not able to reduce the
// objective function.".
TEST(VxrecovFixedCells, ModeTwoWithFixedSmoothingCellsReachesItsPlateau) {
  const SmallCase c(4, 3, 10.0, 0.5, 0.001, [](int i, int j, int k) { return k == 1 && i >= 1 && i <= 2 && j >= 1 && j <= 2; });
  std::string act, ref;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) {
        act += k == 2 ? "-1\n" : "1\n";
        ref += k == 2 ? "0.2\n" : "0.0\n";
      }
  write_file(c.file("act.txt"), act);
  write_file(c.file("ref.den"), ref);
  write_file(c.file("ctl.inp"),
             "2\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.001\nref.den\nact.txt\nVALUE -1.0\nVALUE 1.0\nnull\n"
             "SMOOTH_MOD\nnull\n");
  const auto r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n   Objective function has plateaued.\n\n"), std::string::npos) << r.out;
  // The total objective falls from iteration to iteration.
  double prev = 1e300;
  int iters = 0;
  for (const std::string& l : read_lines(c.file("vxrecov.out"))) {
    if (l.empty() || l[0] == '!') continue;
    const auto v = numbers(l);
    EXPECT_LE(v[8], prev) << l;
    prev = v[8];
    ++iters;
  }
  EXPECT_GE(iters, 3);
}

// The sparse stage on a depth-weighted survey of one block: the IRLS rows continue the
// numbering with their comment, every step leaves its files, the stage ends on
// its convergence test with the misfit in the target band and within its CG
// budget, and the block comes back more compact than in the smooth model: a
// higher peak and an anomaly (cells beyond half the peak) less than half the
// smooth model's.  With the IRLS weights taken from the depth-weighted model
// that the terms measure, the peak stays well below the true 0.5 g/cm3 on
// this coarse case (about 0.15); weights taken from the density drove it up
// to the bound step after step.
TEST(VxrecovSparse, SparseStageGivesACompactBlock) {
  const SmallCase c(10, 6, 25.0, 0.5, 0.005,
                    [](int i, int j, int k) { return i >= 4 && i <= 5 && j >= 4 && j <= 5 && k >= 1 && k <= 2; },
                    true);
  const vxtest::TempDir& w0 = c.dir;
  const vxtest::TempDir* w = &w0;
  write_file(c.file("ctl.inp"),
             control({"50 50 50           ! length scales"}, 10) + "SPARSE 0 0 0 0   ! compact\n");
  const auto r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  const int NDATA = 100;
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n   Target misfit reached.\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n   Sparse model converged.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("WARNING: the sparse model"), std::string::npos) << r.out;
  EXPECT_NE(read_file(w->file("vxrecov.log")).find("      sparse control: steps=20 eps_floor=0.1 cooling=1.5 cg_budget=2 irls=weighted "
                                                     "cell_weights=model beta_rule=power scaling=value\n"),
            std::string::npos);
  EXPECT_NE(read_file(w->file("vxrecov.log")).find("        sparse norms:  0.00 0.00 0.00 0.00  (S, E, N, Z)\n"),
            std::string::npos);
  int smooth_last = 0, last = 0, irls = 0;
  long cg_smooth = 0, cg_sparse = 0;
  bool stage_line = false;
  double phid = 0;
  for (const std::string& l : read_lines(w->file("vxrecov.out"))) {
    if (l.rfind("! sparse stage: p = 0.00 0.00 0.00 0.00", 0) == 0) stage_line = true;
    if (l.empty() || l[0] == '!') continue;
    const std::size_t bang = l.find("  ! IRLS p= 0.00 0.00 0.00 0.00 eps= ");
    const auto v = numbers(l.substr(0, bang));
    ASSERT_EQ(v.size(), 11u) << l;
    EXPECT_EQ(static_cast<int>(v[0]), last + 1) << l;
    last = static_cast<int>(v[0]);
    phid = v[2];
    if (bang == std::string::npos) {
      EXPECT_FALSE(stage_line) << l;
      smooth_last = last;
      cg_smooth += static_cast<long>(v[9]);
    } else {
      EXPECT_TRUE(stage_line) << l;
      EXPECT_EQ(l.size(), bang + 46) << l;  // "eps=" and one E10.3 value
      ++irls;
      cg_sparse += static_cast<long>(v[9]);
    }
  }
  EXPECT_GE(irls, 2);
  // The whole run at most three times the smooth stage's passes.
  EXPECT_LE(cg_smooth + cg_sparse, 3 * cg_smooth);
  EXPECT_LT(std::fabs(phid - NDATA) / NDATA, 0.05000001);
  char name[32];
  for (int it = 1; it <= last; ++it) {
    std::snprintf(name, sizeof name, "vxrecov_%03d.pre", it);
    EXPECT_TRUE(vxtest::file_exists(w->file(name))) << name;
  }
  auto anomaly = [&](int it, double& peak) {
    std::snprintf(name, sizeof name, "vxrecov_%03d.den", it);
    const auto den = model_lines(w->file(name));
    peak = -1e300;
    for (const auto& l : den) peak = std::max(peak, std::stod(l));
    int n = 0;
    for (const auto& l : den) n += std::stod(l) > 0.5 * peak;
    return n;
  };
  double smooth_peak = 0, sparse_peak = 0;
  const int smooth_cells = anomaly(smooth_last, smooth_peak);
  const int sparse_cells = anomaly(last, sparse_peak);
  EXPECT_GT(sparse_peak, 0.12);
  EXPECT_LT(sparse_peak, 0.75);
  EXPECT_GT(sparse_peak, 1.5 * smooth_peak);
  EXPECT_GE(sparse_cells, 4);
  EXPECT_LE(sparse_cells, 24);
  EXPECT_LT(2 * sparse_cells, smooth_cells);

  // The safety net: a step limit of 2 ends the stage before it converges; the
  // console and the log say so with a WARNING, the table with a comment after
  // the last row, and the run still succeeds with the model of the last step.
  write_file(c.file("ctl.inp"), control({"50 50 50           ! length scales"}, 10) + "SPARSE 0 0 0 0 steps=2\n");
  const auto r2 = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r2.exit_code, 0) << r2.out;
  const std::string warn = "\n   Sparse stage: step limit reached.\nWARNING: the sparse model has not converged: step limit "
                           "of 2 reached (model change ";
  EXPECT_NE(r2.out.find(warn), std::string::npos) << r2.out;
  EXPECT_NE(read_file(w->file("vxrecov.log")).find(warn), std::string::npos);
  const auto out = read_lines(w->file("vxrecov.out"));
  int rows2 = 0;
  std::string comment;
  for (const std::string& l : out) {
    if (l.find("IRLS") != std::string::npos && l[0] != '!') ++rows2;
    if (l.rfind("! sparse model not converged: step limit of 2 reached (model change ", 0) == 0) comment = l;
  }
  EXPECT_EQ(rows2, 2);
  EXPECT_FALSE(comment.empty());

  // The controls in force are in the table too, and the CG budget is a
  // control: a small one ends the stage on it, as not converged; a large one
  // lets the step limit decide, so steps= changes the run.
  auto sparse_rows = [&](const std::string& options, std::string& note, std::string& console) {
    write_file(c.file("ctl.inp"), control({"50 50 50           ! length scales"}, 10) + "SPARSE 0 0 0 0 " + options + "\n");
    const auto rr = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
    EXPECT_EQ(rr.exit_code, 0) << rr.out;
    console = rr.out;
    int n = 0;
    note.clear();
    for (const std::string& l : read_lines(w->file("vxrecov.out"))) {
      if (l.find("IRLS") != std::string::npos && l[0] != '!') ++n;
      if (l.rfind("! sparse control: ", 0) == 0 || l.rfind("! sparse model not converged: ", 0) == 0) note += l + "\n";
    }
    return n;
  };
  std::string note, console;
  sparse_rows("", note, console);
  EXPECT_EQ(note.rfind("! sparse control: steps=20 eps_floor=0.1 cooling=1.5 cg_budget=2 irls=weighted "
                       "cell_weights=model beta_rule=power scaling=value (at most ", 0), 0u) << note;
  EXPECT_EQ(sparse_rows("cg_budget=0.01", note, console), 1);
  EXPECT_NE(console.find("\n   Sparse stage: CG budget spent.\nWARNING: the sparse model has not converged: CG budget "
                         "of "), std::string::npos) << console;
  // Its first step alone spends more than so small a budget: the message
  // says how many passes the stage used.
  EXPECT_NE(console.find(" passes (cg_budget=0.01) reached ("), std::string::npos) << console;
  EXPECT_NE(console.find(" passes used, model change "), std::string::npos) << console;
  EXPECT_NE(note.find("\n! sparse model not converged: CG budget of "), std::string::npos) << note;
  EXPECT_EQ(sparse_rows("steps=1 cg_budget=1000", note, console), 1);
  EXPECT_EQ(sparse_rows("steps=3 cg_budget=1000", note, console), 3);
  EXPECT_NE(note.find("cg_budget=1000 irls=weighted cell_weights=model"), std::string::npos) << note;
  EXPECT_NE(console.find("step limit of 3 reached"), std::string::npos) << console;
  // irls=density: the IRLS weights measure the density, so the stage takes
  // another path from the same smooth model, and says which it took.
  std::vector<double> last_weighted, last_density;
  auto last_model = [&](std::vector<double>& den) {
    int last_it = 0;
    for (const std::string& l : read_lines(w->file("vxrecov.out")))
      if (!l.empty() && l[0] != '!') last_it = static_cast<int>(numbers(l.substr(0, l.find('!')))[0]);
    std::snprintf(name, sizeof name, "vxrecov_%03d.den", last_it);
    den.clear();
    for (const auto& l : model_lines(w->file(name))) den.push_back(std::stod(l));
  };
  sparse_rows("steps=4", note, console);
  last_model(last_weighted);
  sparse_rows("steps=4 irls=density", note, console);
  EXPECT_NE(note.find("irls=density cell_weights=model"), std::string::npos) << note;
  last_model(last_density);
  ASSERT_EQ(last_weighted.size(), last_density.size());
  EXPECT_NE(last_weighted, last_density);
  // The cell weights on the terms, beta kept in a band, the terms scaled by
  // their gradients: each another path from the same smooth model, named in
  // the table, each run ending with a finite model.
  for (const char* options : {"cell_weights=terms", "beta_rule=band", "scaling=gradient"}) {
    SCOPED_TRACE(options);
    std::vector<double> other;
    sparse_rows(std::string("steps=4 ") + options, note, console);
    EXPECT_NE(note.find(options), std::string::npos) << note;
    last_model(other);
    ASSERT_EQ(other.size(), last_weighted.size());
    EXPECT_NE(other, last_weighted);
    for (double v : other) EXPECT_TRUE(std::isfinite(v));
  }
}

// Line 10 "null" leaves the sparse stage's length scales to the program: one
// core cell width along each axis (25 m here), named in the log and in a
// comment of the table; explicit length scales are used as they are and add
// no comment.  Either way the smooth stage's rows are those of a run without
// the SPARSE line, and the stage ends with the misfit in the target band (with
// room for the steps it takes at one cell width on this coarse mesh: within
// the default budget it ends on the budget, 7 % off the target, and says so).
TEST(VxrecovSparse, LineTenNullTakesTheCoreCellWidths) {
  const SmallCase c(10, 6, 25.0, 0.5, 0.005,
                    [](int i, int j, int k) { return i >= 4 && i <= 5 && j >= 4 && j <= 5 && k >= 1 && k <= 2; },
                    true);
  const std::string derived = "sparse length scales: 25 25 25 m (1 core cell width; line 10 null)";
  struct Case {
    std::string line10;
    bool derived;
  };
  for (const Case& k : {Case{"null               ! alphas", true}, Case{"50 50 50           ! length scales", false}}) {
    SCOPED_TRACE(k.line10);
    auto rows = [&](bool sparse, std::string& log, std::vector<std::string>& comments) {
      write_file(c.file("ctl.inp"), control({k.line10}, 10) + (sparse ? "SPARSE 0 0 0 0 cg_budget=6\n" : ""));
      const auto r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
      EXPECT_EQ(r.exit_code, 0) << r.out;
      log = read_file(c.file("vxrecov.log"));
      std::vector<std::string> smooth;
      bool stage = false;
      double phid = 0.0;
      for (const std::string& l : read_lines(c.file("vxrecov.out"))) {
        if (l.rfind("! sparse", 0) == 0) {
          stage = true;
          comments.push_back(l);
        }
        if (!stage && !l.empty() && l[0] != '!') smooth.push_back(l);
        if (stage && !l.empty() && l[0] != '!') phid = numbers(l.substr(0, l.find('!')))[2];
      }
      if (sparse) {
        EXPECT_LT(std::fabs(phid - 100.0) / 100.0, 0.05000001) << r.out;  // the last row, 100 data
      }
      return smooth;
    };
    std::string log_plain, log_sparse;
    std::vector<std::string> none, comments;
    const auto plain = rows(false, log_plain, none);
    const auto with_stage = rows(true, log_sparse, comments);
    EXPECT_EQ(plain, with_stage);
    EXPECT_EQ(log_plain.find("sparse length scales"), std::string::npos);
    ASSERT_GE(comments.size(), 1u);
    EXPECT_EQ(comments[0], "! sparse stage: p = 0.00 0.00 0.00 0.00");
    if (k.derived) {
      EXPECT_NE(log_sparse.find("\n " + derived + "\n"), std::string::npos) << log_sparse;
      ASSERT_GE(comments.size(), 2u);
      EXPECT_EQ(comments[1], "! " + derived);
    } else {
      EXPECT_NE(log_sparse.find("\n sparse length scales: those of line 10\n"), std::string::npos) << log_sparse;
      EXPECT_EQ(std::count(comments.begin(), comments.end(), "! " + derived), 0);
    }
  }
}

// The iteration limit (third argument) and the checks around it.
TEST_F(VxrecovRun, IterationLimitAndStartingMisfitWarning) {
  auto w = workdir();
  write_file(w->file("ctl.inp"), control());
  // Limit 2: the run stops after iteration 2 naming the misfit closest to
  // the target; the files of both iterations stay.
  auto r = run_program("vxrecov", {"ctl.inp", "1", "2"}, w->path());
  EXPECT_EQ(r.exit_code, 1);
  const std::string tail = "\nERROR: iteration limit of 2 reached before the target misfit.\nBest data misfit ";
  ASSERT_NE(r.out.find(tail), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" at iteration 2 (target 6.400000E+01).\n"), std::string::npos) << r.out;
  EXPECT_NE(read_file(w->file("vxrecov.log")).find(tail), std::string::npos);
  EXPECT_TRUE(vxtest::file_exists(w->file("vxrecov_001.den")));
  EXPECT_TRUE(vxtest::file_exists(w->file("vxrecov_002.pre")));
  EXPECT_FALSE(vxtest::file_exists(w->file("vxrecov_003.den")));

  // A limit that is not a positive integer stops before any iteration; 0
  // threads keeps the default count.
  for (const char* bad : {"0", "-3", "ten", "2.5"}) {
    r = run_program("vxrecov", {"ctl.inp", "0", bad}, w->path());
    EXPECT_EQ(r.exit_code, 1) << bad;
    EXPECT_NE(r.out.find("\nERROR: the third argument, the iteration limit, must be a positive integer: " +
                         std::string(bad) + "\n"),
              std::string::npos)
        << r.out;
  }

  // Standard deviations 1e-4 of the true ones: the starting misfit is about
  // 1e8 times the target, which draws a warning (and the run goes on).
  std::string obs;
  const auto lines = read_lines(w->file("obs.grv"));
  for (std::size_t q = 0; q < lines.size(); ++q) {
    const auto v = numbers(lines[q]);
    if (q < 2 || v.size() < 5) {
      obs += lines[q] + "\n";
      continue;
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.6e %.6e\n", v[0], v[1], v[2], v[3], v[4] * 1e-4);
    obs += buf;
  }
  write_file(w->file("obs.grv"), obs);
  r = run_program("vxrecov", {"ctl.inp", "1", "1"}, w->path());
  EXPECT_NE(r.out.find("\nWARNING: the initial misfit is "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" times the target misfit.\n         Check the units: data and standard deviations in mGal, "
                       "models in g/cm3.\n"),
            std::string::npos)
      << r.out;

  // A malformed SPARSE line stops with its line number.
  write_file(w->file("ctl.inp"), control() + "\nSPARSE 0 0 3 0\n");
  r = run_program("vxrecov", {"ctl.inp", "1"}, w->path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nERROR: line 14 of the control file: the SPARSE line needs four norms, each "
                               "from 0 to 2:\nSPARSE 0 0 3 0\n"))
      << r.out;

  // Near misses of the keyword lines: an error where a SPARSE or a METHOD
  // line was meant, a warning where an old file keeps its meaning (the line
  // is not read).
  const struct {
    const char* tail;
    int exit_code;
    const char* message;
  } near[] = {
      {"sparse 0 0 0 0\n", 1,
       "\nERROR: line 13 of the control file: the keyword is written \"sparse\"; it must be SPARSE in capitals:\n"
       "sparse 0 0 0 0\n"},
      {"\tSPARSE 0 0 0 0\n", 1,
       "\nERROR: line 13 of the control file: a tab or another control character stands before SPARSE; the keyword "
       "must follow blanks only:\n\tSPARSE 0 0 0 0\n"},
      {"SPARSE 0 0 0 0 steps=0\n", 1,
       "\nERROR: line 13 of the control file: steps= needs a whole number of steps from 1 to 1000:\n"
       "SPARSE 0 0 0 0 steps=0\n"},
      {"notes\nSPARSE 0 0 0 0\n", 1,
       "\nWARNING: line 13 of the control file is not read (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line 12): "
       "notes\n\nERROR: line 14 of the control file: the SPARSE line is not read: line 13 above it ends the "
       "reading (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line 12; a note there must be a comment, after !):\n"
       "SPARSE 0 0 0 0\n"},
      {"method hybrid\n", 1,
       "\nERROR: line 13 of the control file: the keyword is written \"method\"; it must be METHOD in capitals:\n"
       "method hybrid\n"},
      {"MEHTOD hybrid\n", 1,
       "\nERROR: line 13 of the control file: \"MEHTOD\" is not a keyword; it resembles METHOD (the lines after "
       "line 12 are a SPARSE, a METHOD, a RESOLUTION and an ENSEMBLE line, keywords in capitals; a note there must be a comment, after !):\n"
       "MEHTOD hybrid\n"},
      {"SPRASE 0 0 0 0\n", 1, "\nERROR: line 13 of the control file: \"SPRASE\" is not a keyword; it resembles SPARSE"},
      {"\tMETHOD hybrid\n", 1,
       "\nERROR: line 13 of the control file: a tab or another control character stands before METHOD; the "
       "keyword must follow blanks only:\n\tMETHOD hybrid\n"},
      {"RESOLUTION on\n", 1,
       "\nERROR: line 13 of the control file: the RESOLUTION line takes no value:\nRESOLUTION on\n"},
      {"RESOLUTION\nMETHOD hybrid\nRESOLUTION\n", 1,
       "\nERROR: line 15 of the control file: a second RESOLUTION line (the first on line 13):\nRESOLUTION\n"},
      {"Resolution\n", 1,
       "\nERROR: line 13 of the control file: the keyword is written \"Resolution\"; it must be RESOLUTION in "
       "capitals:\nResolution\n"},
      {"RESOLUTON\n", 1, "\nERROR: line 13 of the control file: \"RESOLUTON\" is not a keyword; it resembles RESOLUTION"},
      {"sparsely populated survey\n", 0,
       "\nWARNING: line 13 of the control file is not read (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line 12): "
       "sparsely populated survey\n"},
  };
  for (const auto& n : near) {
    write_file(w->file("ctl.inp"), control() + n.tail);
    r = run_program("vxrecov", {"ctl.inp", "1"}, w->path());
    EXPECT_EQ(r.exit_code, n.exit_code) << r.out;
    EXPECT_NE(r.out.find(n.message), std::string::npos) << r.out;
  }
}

namespace {

// The run identifier of a file vxrecov wrote ("" without one).
std::string run_id_in(const std::string& path) {
  for (const std::string& l : read_lines(path))
    if (l.rfind("! run identifier: ", 0) == 0) return l.substr(18);
  return "";
}

std::vector<std::string> iteration_files(const std::string& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("vxrecov_", 0) == 0 && (ends_with(n, ".den") || ends_with(n, ".pre") || ends_with(n, ".part")))
      v.push_back(n);
  }
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// Runs in one folder one after the other: every run's vxrecov.out and pairs
// carry its own identifier; a new run first moves the files of the one
// before into vxrecov_previous/ (dropping those of the run before that),
// so that a shorter or a failed rerun never leaves pairs of an earlier run
// beside its own; a run that stops notes its ERROR in vxrecov.out, and
// vxreport shows it and flags a pair of another run.
TEST_F(VxrecovRun, RerunsNeverMixTheirFiles) {
  auto w = workdir();
  write_file(w->file("ctl.inp"), control());
  auto r = run_program("vxrecov", {"ctl.inp", "1"}, w->path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::string id_a = run_id_in(w->file("vxrecov.out"));
  ASSERT_FALSE(id_a.empty());
  const std::vector<std::string> files_a = iteration_files(w->path());
  ASSERT_GE(files_a.size(), 4u);  // at least two iterations
  for (const std::string& f : files_a) {
    EXPECT_EQ(run_id_in(w->file(f)), id_a) << f;
    EXPECT_EQ(read_lines(w->file(f))[0], "! run identifier: " + id_a) << f;
  }
  // vxrecov.out: the identifier follows the start stamp; the rest as before.
  const auto out_a = read_lines(w->file("vxrecov.out"));
  ASSERT_GE(out_a.size(), 5u);
  EXPECT_EQ(out_a[3], "! run identifier: " + id_a);
  EXPECT_EQ(out_a[4], "!    1  1.0000   !! mode, chifact");

  // A leftover temporary of a killed run goes too.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string part = "vxrecov_009.den." + std::to_string(child) + ".part";
  write_file(w->file(part), "half");

  // A shorter rerun that stops (iteration limit 1): only its own pair 1.
  r = run_program("vxrecov", {"ctl.inp", "1", "1"}, w->path());
  ASSERT_EQ(r.exit_code, 1) << r.out;
  const std::string id_b = run_id_in(w->file("vxrecov.out"));
  EXPECT_NE(id_b, id_a);
  EXPECT_EQ(iteration_files(w->path()), (std::vector<std::string>{"vxrecov_001.den", "vxrecov_001.pre"}));
  for (const char* f : {"vxrecov_001.den", "vxrecov_001.pre"}) EXPECT_EQ(run_id_in(w->file(f)), id_b) << f;
  std::vector<std::string> aside = iteration_files(w->file("vxrecov_previous"));
  EXPECT_EQ(aside, files_a);
  EXPECT_EQ(run_id_in(w->file("vxrecov_previous/vxrecov.out")), id_a);
  EXPECT_EQ(run_id_in(w->file("vxrecov_previous/vxrecov_002.den")), id_a);
  const std::string out_b = read_file(w->file("vxrecov.out"));
  EXPECT_NE(out_b.find("\n\n! VXRECOV stopped: ERROR: iteration limit of 1 reached before the target misfit.\n"
                       "!   Best data misfit "),
            std::string::npos)
      << out_b;
  EXPECT_NE(out_b.find("!   Best data misfit "), std::string::npos) << out_b;
  EXPECT_FALSE(vxtest::file_exists(w->file(part)));

  // vxreport shows the ERROR that stopped the run, and passes over a pair of
  // the earlier run put back beside it.
  std::filesystem::copy_file(w->file("vxrecov_previous/vxrecov_002.den"), w->file("vxrecov_002.den"));
  std::filesystem::copy_file(w->file("vxrecov_previous/vxrecov_002.pre"), w->file("vxrecov_002.pre"));
  r = run_program("vxreport", {}, w->path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" Report of iteration 1 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" The run stopped: ERROR: iteration limit of 1 reached before the target misfit.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" WARNING: files of another run passed over: vxrecov_002.den/.pre carry run identifier " + id_a +
                       ", vxrecov.out " + id_b + "\n"),
            std::string::npos)
      << r.out;
  const std::string page = read_file(w->file("vxrecov_report.html"));
  EXPECT_NE(page.find("the run stopped: ERROR: iteration limit of 1 reached before the target misfit. Best data "
                      "misfit "),
            std::string::npos)
      << page.substr(page.find("data-key=\"status\""), 700);
  EXPECT_NE(page.find("files of another run are passed over: vxrecov_002.den/.pre"), std::string::npos);

  // A rerun that fails in its set-up: no iteration file of the runs before
  // is left beside its vxrecov.out; the one before is kept aside, the
  // first is gone.
  write_file(w->file("ctl.inp"), control({"VALUE 0.0", "VALUE 0.0"}, 8));
  r = run_program("vxrecov", {"ctl.inp", "1"}, w->path());
  ASSERT_EQ(r.exit_code, 1) << r.out;
  EXPECT_TRUE(iteration_files(w->path()).empty());
  aside = iteration_files(w->file("vxrecov_previous"));
  EXPECT_EQ(aside,
            (std::vector<std::string>{"vxrecov_001.den", "vxrecov_001.pre", "vxrecov_002.den", "vxrecov_002.pre"}));
  EXPECT_EQ(run_id_in(w->file("vxrecov_previous/vxrecov.out")), id_b);
  EXPECT_NE(
      read_file(w->file("vxrecov.out")).find("! VXRECOV stopped: ERROR: Upper bound should be greater than lower"),
      std::string::npos);
  // The report of that run says why there is nothing to show.
  r = run_program("vxreport", {}, w->path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR: vxrecov.out lists no iteration (the run stopped before its first)\n"
                       "the run stopped: ERROR: Upper bound should be greater than lower"),
            std::string::npos)
      << r.out;
}

namespace {

// The regular files of a folder (not the test's own dot files) and their bytes.
std::map<std::string, std::string> files_in(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n[0] != '.' && e.is_regular_file()) m[n] = read_file(e.path().string());
  }
  return m;
}

// The files of a run among them (vxrecov.out, vxrecov.log, vxrecov_NNN.*).
std::map<std::string, std::string> run_files(std::map<std::string, std::string> m) {
  for (auto it = m.begin(); it != m.end();)
    it = it->first.rfind("vxrecov", 0) == 0 && it->first != "vxrecov.mtx" ? std::next(it) : m.erase(it);
  return m;
}

// The names whose bytes differ between two sets of files ("" when none).
std::string changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string t;
  for (const auto& [name, bytes] : a)
    if (!b.count(name) || b.at(name) != bytes) t += name + " ";
  for (const auto& [name, bytes] : b)
    if (!a.count(name)) t += name + " ";
  return t;
}

std::string last_model(const std::string& dir) {
  std::string last;
  for (const std::string& f : iteration_files(dir))
    if (ends_with(f, ".den")) last = f;
  return last;
}

}  // namespace

// Setting the earlier run aside checks everything first: with something at
// a name in vxrecov_previous/ that is not a file of a run, or a file in
// place of that folder, the rerun stops with an ERROR naming it and nothing
// has moved (the earlier run and its log are whole where they were, the run
// before it too).  Once the way is clear, the earlier run moves as a whole,
// its vxrecov.log with it.
TEST_F(VxrecovRun, AnEarlierRunThatCannotBeSetAsideStaysWhole) {
  auto w = workdir();
  ASSERT_EQ(run(*w, control()).exit_code, 0);
  ASSERT_EQ(run(*w, control()).exit_code, 0);  // the first run is now in vxrecov_previous/
  const std::string prev = w->file("vxrecov_previous");
  const auto here = files_in(w->path()), before = files_in(prev);
  ASSERT_TRUE(before.count("vxrecov.log"));
  struct Case {
    const char* what;
    std::function<void()> make, undo;
    std::string message;
  };
  const Case cases[] = {
      {"a folder named as an iteration file", [&] { std::filesystem::create_directory(prev + "/vxrecov_100.den"); },
       [&] { std::filesystem::remove(prev + "/vxrecov_100.den"); },
       "vxrecov_previous/vxrecov_100.den is a folder, not a file of a run\nremove it and run again\n"},
      {"a FIFO in place of its vxrecov.out",
       [&] {
         std::filesystem::remove(prev + "/vxrecov.out");
         ASSERT_EQ(mkfifo((prev + "/vxrecov.out").c_str(), 0644), 0);
       },
       [&] {
         std::filesystem::remove(prev + "/vxrecov.out");
         write_file(prev + "/vxrecov.out", before.at("vxrecov.out"));
       },
       "vxrecov_previous/vxrecov.out is a FIFO, not a file of a run\n"},
      {"a file in place of the folder",
       [&] {
         std::filesystem::rename(prev, w->file("kept"));
         write_file(prev, "x");
       },
       [&] {
         std::filesystem::remove(prev);
         std::filesystem::rename(w->file("kept"), prev);
       },
       "./vxrecov_previous exists and is not a folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const auto r = run(*w, control());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("\nERROR: cannot set aside the files of the earlier run in .\n" + c.message),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("nothing was moved: the earlier run is as it was\n"), std::string::npos) << r.out;
    c.undo();
    EXPECT_EQ(changed(files_in(w->path()), here), "");
    EXPECT_EQ(changed(files_in(prev), before), "");
  }
  ASSERT_EQ(run(*w, control()).exit_code, 0);
  EXPECT_EQ(changed(files_in(prev), run_files(here)), "");
}

// A rerun that stops before it sets the earlier run aside (a bad control
// file, a bad argument) leaves that run whole, its vxrecov.log included (the
// log of the failed run is not kept; its messages are on the console), and
// vxreport still finds its inputs in the log; "vxrecov -inp" there leaves the
// log as well.
TEST_F(VxrecovRun, AFailedRerunLeavesTheEarlierRunAndItsLog) {
  auto w = workdir();
  ASSERT_EQ(run(*w, control()).exit_code, 0);
  write_file(w->file("bad.inp"), control({"-1 0.02"}, 2));
  const auto here = files_in(w->path());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
  };
  const Case cases[] = {
      {"a bad control file", {"bad.inp", "1"}, 1},
      {"a bad iteration limit", {"ctl.inp", "1", "many"}, 1},
      {"a missing control file", {"none.inp"}, 1},
      {"the sample input", {"-inp"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = run_program("vxrecov", c.args, w->path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
    if (c.exit_code == 1) {
      EXPECT_NE(r.out.find("ERROR"), std::string::npos) << r.out;
    }
    EXPECT_EQ(changed(files_in(w->path()), here), "");
    for (const auto& e : std::filesystem::directory_iterator(w->path()))
      EXPECT_FALSE(ends_with(e.path().string(), ".part")) << e.path();
  }
  const auto r = run_program("vxreport", {}, w->path());
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// A restart from the last model of the run in this folder (line 5 or 6 is
// its vxrecov_NNN.den): the earlier run is set aside whole and the model is
// read where it went.  A file of the run before that one, which setting the
// earlier run aside would remove, is refused before anything moves.
TEST_F(VxrecovRun, RestartFromTheLastModelOfTheEarlierRun) {
  // Lines 2-6 with the model as initial or as reference model (a target
  // below the fit of the earlier run, so that the reference model does not
  // already reach it).
  auto lines = [](int line, const std::string& model) {
    return control({"0.8  0.02", "obs.grv", "vxrecov.mtx", line == 5 ? model : "VALUE 0.0",
                    line == 6 ? model : "VALUE 0.0"},
                   2);
  };
  for (const int line : {5, 6}) {
    SCOPED_TRACE(line);
    auto w = workdir();
    ASSERT_EQ(run(*w, control()).exit_code, 0);
    const std::string last = last_model(w->path());
    ASSERT_FALSE(last.empty());
    const std::string id_a = run_id_in(w->file(last));
    const auto a = run_files(files_in(w->path()));
    auto r = run(*w, lines(line, last));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(changed(files_in(w->file("vxrecov_previous")), a), "");
    EXPECT_NE(read_file(w->file("vxrecov.log"))
                  .find(std::string(line == 5 ? " initial model " : " reference model ") + last +
                        " is read from vxrecov_previous/" + last + " (the earlier run was set aside)\n"),
              std::string::npos);

    write_file(w->file("ctl.inp"), lines(line, "vxrecov_previous/" + last));
    const auto b = files_in(w->path());
    r = run_program("vxrecov", {"ctl.inp", "1"}, w->path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("\nERROR: cannot set aside the files of the earlier run in .\nthe input vxrecov_previous/" +
                         last +
                         " is a file of the run before the earlier one, which setting the earlier run aside "
                         "removes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run_id_in(w->file("vxrecov_previous/" + last)), id_a);
    EXPECT_EQ(changed(files_in(w->path()), b), "");
  }
}

namespace {

// Starts a program in `dir` (standard output into dir/console.txt).
pid_t start_program(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0 || !std::freopen("console.txt", "w", stdout)) _exit(127);
    const std::string exe = vxtest::bin_dir() + "/" + program;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for `pred` up to `seconds`.
bool wait_for(const std::function<bool()>& pred, double seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

}  // namespace

// Ctrl-C (SIGINT) or SIGTERM during a run: the run ends with an ERROR line
// and status 1, vxrecov.out ends with "! VXRECOV interrupted: ...", every
// file is whole (no temporary left, the lock gone) and vxreport names the
// interruption.  The signal comes while the run reads its data from a FIFO,
// so it lands at a known place without timing.
TEST_F(VxrecovRun, InterruptedRunSaysSoAndKeepsItsFilesWhole) {
  const std::pair<int, std::string> signals[] = {{SIGINT, "SIGINT (Ctrl-C)"}, {SIGTERM, "SIGTERM"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    auto w = workdir();
    const std::string data = read_file(w->file("obs.grv"));
    std::filesystem::remove(w->file("obs.grv"));
    ASSERT_EQ(mkfifo(w->file("obs.grv").c_str(), 0644), 0);
    write_file(w->file("ctl.inp"), control());
    const pid_t pid = start_program("vxrecov", {"ctl.inp", "1"}, w->path());
    ASSERT_TRUE(wait_for([&] { return vxtest::file_exists(w->file("vxrecov.out")); }, 60));
    ASSERT_EQ(kill(pid, sig), 0);
    // The data go in once the run opens the FIFO.
    int fd = -1;
    wait_for([&] { return (fd = open(w->file("obs.grv").c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 60);
    ASSERT_GE(fd, 0);
    fcntl(fd, F_SETFL, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    int status = 0;
    if (!wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120)) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the run did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string console = read_file(w->file("console.txt"));
    EXPECT_NE(console.find("\nERROR: the run was interrupted by " + name +
                           "\nvxrecov.out and the files of the iterations it lists are complete\n"),
              std::string::npos)
        << console;
    const std::string out = read_file(w->file("vxrecov.out"));
    EXPECT_NE(out.find("\n! VXRECOV interrupted: ERROR: the run was interrupted by " + name + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find(" ended on:"), std::string::npos);
    EXPECT_FALSE(vxtest::file_exists(w->file(".vxrecov.lock")));
    for (const std::string& f : iteration_files(w->path())) EXPECT_FALSE(ends_with(f, ".part")) << f;
    const auto r = run_program("vxreport", {}, w->path());
    EXPECT_NE(r.out.find("the run stopped: ERROR: the run was interrupted by " + name), std::string::npos) << r.out;
  }
}

// METHOD hybrid on the small depth-weighted block: one row whose beta is
// found inside the solve (misfit on the target, a comment line with the
// beta and passes), fewer passes than the schedule's sum; with an upper bound
// below the block's density the cells at the bound are held and reported,
// no value leaves the bounds and the target is still met; with SPARSE every
// IRLS row lands on the target; a malformed METHOD line stops with its line.
TEST(VxrecovHybrid, FindsBetaInOneRunWithBoundsAndSparseStage) {
  const SmallCase c(10, 6, 25.0, 0.5, 0.005,
                    [](int i, int j, int k) { return i >= 4 && i <= 5 && j >= 4 && j <= 5 && k >= 1 && k <= 2; },
                    true);
  const int NDATA = 100;
  struct Rows {
    std::vector<std::vector<double>> rows;
    int comments = 0;
  };
  auto table = [&]() {
    Rows t;
    for (const std::string& l : read_lines(c.file("vxrecov.out"))) {
      if (l.rfind("!   hybrid: beta ", 0) == 0) {
        EXPECT_NE(l.find(" by the discrepancy principle (misfit/target "), std::string::npos) << l;
        ++t.comments;
      }
      if (l.empty() || l[0] == '!') continue;
      t.rows.push_back(numbers(l.substr(0, l.find("  ! IRLS"))));
    }
    return t;
  };
  auto max_den = [&](int it) {
    char name[32];
    std::snprintf(name, sizeof name, "vxrecov_%03d.den", it);
    double peak = -1e300;
    for (const auto& l : read_lines(c.file(name)))
      if (l.rfind("!", 0) != 0) peak = std::max(peak, std::stod(l));
    return peak;
  };
  const std::string base = control({"50 50 50           ! length scales"}, 10);

  // The schedule, for the pass count.
  write_file(c.file("ctl.inp"), base);
  auto r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  int schedule_passes = 0;
  for (const auto& row : table().rows) schedule_passes += static_cast<int>(row[9]);

  write_file(c.file("ctl.inp"), base + "METHOD hybrid\n");
  r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("\n   Target misfit reached.\n"), std::string::npos) << r.out;
  const std::string log = read_file(c.file("vxrecov.log"));
  EXPECT_NE(log.find("              method: hybrid  (beta by the discrepancy principle"), std::string::npos);
  EXPECT_NE(log.find("       hybrid solve: beta "), std::string::npos);
  Rows t = table();
  ASSERT_EQ(t.rows.size(), 1u);
  ASSERT_EQ(t.rows[0].size(), 11u);
  EXPECT_EQ(t.comments, 1);
  EXPECT_LT(std::fabs(t.rows[0][2] - NDATA) / NDATA, 0.02);
  EXPECT_GT(t.rows[0][9], 0);
  EXPECT_LT(5 * t.rows[0][9], schedule_passes);
  EXPECT_TRUE(vxtest::file_exists(c.file("vxrecov_001.pre")));

  // Bounds below the block's density: cells held at 0.2, none beyond it.
  write_file(c.file("ctl.inp"), control({"VALUE 0.0", "VALUE 0.2", "50 50 50"}, 8) + "METHOD hybrid\n");
  r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  t = table();
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_GT(t.rows[0][10], 0) << "truncated cells";
  EXPECT_LT(std::fabs(t.rows[0][2] - NDATA) / NDATA, 0.05);
  EXPECT_LE(max_den(1), 0.2 + 1e-6);

  // Positivity over the positive block: the solves from the clipped models
  // end at the first solve's accuracy, so holding costs little beside the
  // same run with bounds that hold no cell (24 passes against 11 here;
  // solved again each to its own relative accuracy it took 41).
  int passes[2] = {0, 0};
  for (int bounded : {0, 1}) {
    write_file(c.file("ctl.inp"),
               control({bounded ? "VALUE 0.0" : "VALUE -1.0", "VALUE 1.0", "50 50 50"}, 8) + "METHOD hybrid\n");
    r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    t = table();
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_LT(std::fabs(t.rows[0][2] - NDATA) / NDATA, 0.05);
    EXPECT_EQ(t.rows[0][10] > 0, bounded == 1) << "truncated cells";
    passes[bounded] = static_cast<int>(t.rows[0][9]);
  }
  EXPECT_LE(passes[1], 3 * passes[0]) << "free " << passes[0];

  // The sparse stage, METHOD after the SPARSE line.
  write_file(c.file("ctl.inp"), base + "SPARSE 0 0 0 0\nMETHOD hybrid\n");
  r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  t = table();
  ASSERT_GE(t.rows.size(), 3u);
  EXPECT_EQ(t.comments, static_cast<int>(t.rows.size()));
  for (std::size_t q = 0; q < t.rows.size(); ++q) {
    EXPECT_EQ(static_cast<int>(t.rows[q][0]), static_cast<int>(q) + 1);
    EXPECT_LT(std::fabs(t.rows[q][2] - NDATA) / NDATA, 0.02) << "row " << q + 1;
    // A later step may need no new pass: the basis kept from the last
    // solve can already hold its solution.
    EXPECT_GE(t.rows[q][9], q == 0 ? 1 : 0) << "row " << q + 1;
  }
  EXPECT_GT(max_den(static_cast<int>(t.rows.size())), 1.5 * max_den(1));

  // Each sparse step one pass in the growing subspace (the default), or a
  // hybrid solve: the control line says which.
  for (const std::string steps : {"one", "solve"}) {
    write_file(c.file("ctl.inp"), base + "SPARSE 0 0 0 0 hybrid_steps=" + steps + "\nMETHOD hybrid\n");
    r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(read_file(c.file("vxrecov.out")).find("scaling=value hybrid_steps=" + steps + " (at most "),
              std::string::npos) << steps;
    t = table();
    ASSERT_GE(t.rows.size(), 3u);
    int more = 0;
    for (std::size_t q = 1; q < t.rows.size(); ++q) more += t.rows[q][9] > 1;
    if (steps == "one") {
      EXPECT_EQ(more, 0);
    }
  }

  // A malformed METHOD line.
  write_file(c.file("ctl.inp"), base + "METHOD quick\n");
  r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(ends_with(r.out, "\nERROR: line 13 of the control file: the METHOD line takes one word, schedule or "
                               "hybrid, and stands once:\nMETHOD quick\n"))
      << r.out;
}

// Bounds 0..1 over a survey with a negative block: no model within the
// bounds fits the data to the target.  Both methods stop with their ERROR
// and exit status 1 within three times the passes of the same method with
// bounds that hold no cell, and the model they leave in the last
// vxrecov_NNN.den/.pre fits the data no worse than the starting model and
// lies within the bounds.
TEST(VxrecovBounds, TargetBeyondTheBoundsStopsEarlyAndKeepsTheBestModel) {
  const SmallCase c(10, 6, 25.0, 0.005,
                    [](int i, int j, int k) {
                      if (k < 1 || k > 2) return 0.0;
                      if (i >= 2 && i <= 3 && j >= 2 && j <= 3) return 0.5;
                      if (i >= 6 && i <= 7 && j >= 6 && j <= 7) return -0.5;
                      return 0.0;
                    },
                    true);
  struct Table {
    double start = 0.0;
    int passes = 0, last = 0;
    double last_misfit = 0.0;
  };
  auto table = [&]() {
    Table t;
    for (const std::string& l : read_lines(c.file("vxrecov.out"))) {
      if (l.find("!! initial misfit") != std::string::npos) t.start = numbers(l.substr(1))[0];
      if (l.empty() || l[0] == '!') continue;
      const auto row = numbers(l.substr(0, l.find("  ! IRLS")));
      if (row.size() < 11) continue;
      t.passes += static_cast<int>(row[9]);
      t.last = static_cast<int>(row[0]);
      t.last_misfit = row[2];
    }
    return t;
  };
  const struct {
    std::string method, error;
  } methods[] = {{"", "\nERROR: the target misfit cannot be reached within the bounds: "},
                 {"METHOD hybrid\n", "\nERROR: the hybrid solve cannot reach the target misfit: "}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method.empty() ? "schedule" : "hybrid");
    write_file(c.file("ctl.inp"), control({"50 50 50"}, 10) + m.method);
    auto r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const int free_passes = table().passes;

    write_file(c.file("ctl.inp"), control({"VALUE 0.0", "VALUE 1.0", "50 50 50"}, 8) + m.method);
    r = run_program("vxrecov", {"ctl.inp", "1"}, c.dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(m.error), std::string::npos) << r.out;
    const Table t = table();
    ASSERT_GT(t.last, 0);
    EXPECT_LE(t.passes, 3 * free_passes) << r.out;
    EXPECT_LE(t.last_misfit, t.start) << r.out;
    char name[32];
    std::snprintf(name, sizeof name, "vxrecov_%03d.den", t.last);
    for (const auto& l : read_lines(c.file(name)))
      if (l.rfind("!", 0) != 0) {
        const double v = std::stod(l);
        ASSERT_TRUE(v >= 0.0 && v <= 1.0) << l;
      }
  }
}

// RESOLUTION: the diagonal of the model resolution beside the model, by
// either method and behind a SPARSE line; one value per mesh cell, within
// [0, 1] below the ground (a little rounding aside), largest near the block
// under the stations, the log line naming the estimate; the same bytes from
// run to run; a rerun without the line sets the earlier file aside.
TEST_F(VxrecovRun, ResolutionFileBesideTheModel) {
  auto w = workdir();
  for (const std::string tail : {"RESOLUTION\n", "METHOD hybrid\nRESOLUTION\nSPARSE 1 2 2 2\n"}) {
    SCOPED_TRACE(tail);
    auto r = run(*w, control() + tail, "2");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Model resolution of the smooth stage at beta "), std::string::npos) << r.out;
    // One process holds every row and W^T W is the seven-point operator: the local estimate.
    EXPECT_NE(r.out.find(": local estimate on "), std::string::npos) << r.out;
    EXPECT_NE(read_file(w->file("vxrecov.log")).find("Model resolution of the smooth stage at beta "),
              std::string::npos);
    const std::vector<std::string> lines = read_lines(w->file("vxrecov_resolution.den"));
    std::vector<double> v;
    for (const std::string& l : lines)
      if (!l.empty() && l[0] != '!') v.push_back(std::stod(l));
    ASSERT_EQ(v.size(), static_cast<std::size_t>(NX * NY * NZ));
    double top = 0.0, deep = 0.0;
    for (double x : v) {
      EXPECT_GE(x, -0.05);
      EXPECT_LE(x, 1.05);
    }
    // Cells are written column by column, top down (k fastest).
    for (int c = 0; c < NX * NY; ++c) {
      top += v[static_cast<std::size_t>(c * NZ)];
      deep += v[static_cast<std::size_t>(c * NZ + NZ - 1)];
    }
    EXPECT_GT(top, deep);
    const std::string first = read_file(w->file("vxrecov_resolution.den"));
    r = run(*w, control() + tail, "2");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string again = read_file(w->file("vxrecov_resolution.den"));
    EXPECT_EQ(first.substr(first.find('\n')), again.substr(again.find('\n')));  // the run identifier aside
  }
  auto r = run(*w, control());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(vxtest::file_exists(w->file("vxrecov_resolution.den")));
  EXPECT_TRUE(vxtest::file_exists(w->file("vxrecov_previous/vxrecov_resolution.den")));
}
