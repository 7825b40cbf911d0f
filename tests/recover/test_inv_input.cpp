// Control file of vxrecov and its alpha line: parsing rules as a table of
// cases, and the exact messages of the reader through the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "inv_input_mod.h"
#include "test_support.h"

using namespace vx;

namespace {

std::vector<std::string> base_lines() {
  return {"1                  ! mode",
          "1.0  0.02          ! par, tolc",
          "obs.grv            ! data file",
          "vxrecov.mtx        ! mtx file",
          "VALUE 0.001        ! initial model",
          "VALUE 0.0          ! reference model",
          "null               ! active",
          "VALUE 0.0          ! lower",
          "VALUE 1.0          ! upper",
          "0.0001 1. 1. 1.    ! alphas",
          "SMOOTH_MOD",
          "null               ! weighting"};
}

std::string join(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  return t;
}

ControlStatus parse(const std::vector<std::string>& lines, InversionSettings& s) {
  std::istringstream in(join(lines));
  return parse_inversion_input(in, s);
}

}  // namespace

TEST(ControlFile, ReadsTwelveLinesAndBlanksComments) {
  InversionSettings s;
  ASSERT_EQ(parse(base_lines(), s), ControlStatus::ok);
  EXPECT_EQ(s.mode, 1);
  EXPECT_DOUBLE_EQ(s.par, 1.0);
  EXPECT_DOUBLE_EQ(s.tolc, 0.02);
  EXPECT_EQ(s.obs_file, "obs.grv");
  EXPECT_EQ(s.mtx_file, "vxrecov.mtx");
  EXPECT_EQ(s.initial_model, "VALUE 0.001");
  EXPECT_EQ(s.reference_model, "VALUE 0.0");
  EXPECT_EQ(s.active_file, "null");
  EXPECT_EQ(s.lower_bounds, "VALUE 0.0");
  EXPECT_EQ(s.upper_bounds, "VALUE 1.0");
  EXPECT_EQ(s.alpha_line, "0.0001 1. 1. 1.");
  EXPECT_FALSE(s.smooth_mod_dif);
  EXPECT_EQ(s.weight_file, "null");
}

TEST(ControlFile, CaseTable) {
  struct Case {
    const char* what;
    int line;  // 1-based line to replace (0: drop the last line)
    const char* text;
    ControlStatus expect;
  };
  const Case cases[] = {
      {"eleven lines", 0, "", ControlStatus::read_error},
      {"mode 3", 1, "3", ControlStatus::bad_mode},
      {"mode not an integer", 1, "1.5", ControlStatus::read_error},
      {"mode with its comment and no blank", 1, "2! mode", ControlStatus::ok},
      {"single number on line 2 takes line 3 (a name)", 2, "1.0", ControlStatus::read_error},
      {"SMOOTH_MOD_DIF with comment", 11, "SMOOTH_MOD_DIF ! use mref", ControlStatus::ok},
      {"lower-case keyword", 11, "smooth_mod", ControlStatus::bad_smooth_keyword},
      {"keyword after a blank", 11, " SMOOTH_MOD", ControlStatus::bad_smooth_keyword},
      {"comma separated line 2", 2, "2.5,0.1", ControlStatus::ok},
  };
  for (const Case& c : cases) {
    auto lines = base_lines();
    if (c.line == 0) lines.pop_back();
    else lines[c.line - 1] = c.text;
    InversionSettings s;
    EXPECT_EQ(parse(lines, s), c.expect) << c.what;
  }
}

TEST(ControlFile, FirstLineIsNeverPassedOver) {
  // A comment-only or blank line in front of twelve good lines is line 1 and
  // holds no mode.
  for (const char* head : {"! control file of the test run", "", "   "}) {
    auto lines = base_lines();
    lines.insert(lines.begin(), head);
    InversionSettings s;
    EXPECT_EQ(parse(lines, s), ControlStatus::read_error) << "[" << head << "]";
  }
}

TEST(ControlFile, SecondValueOfLineTwoMayComeFromTheNextLine) {
  // par on line 2, tolc on line 3: the remaining items then start one line later.
  auto lines = base_lines();
  lines[1] = "1.0";
  lines.insert(lines.begin() + 2, "0.05");
  InversionSettings s;
  ASSERT_EQ(parse(lines, s), ControlStatus::ok);
  EXPECT_DOUBLE_EQ(s.tolc, 0.05);
  EXPECT_EQ(s.obs_file, "obs.grv");
  EXPECT_EQ(s.weight_file, "null");
}

TEST(ControlFile, TextLinesAreCutToTheirWidth) {
  auto lines = base_lines();
  lines[2] = std::string(600, 'a');
  lines[10] = "SMOOTH_MOD_DIF      XYZ";  // characters beyond 20 are not read
  InversionSettings s;
  ASSERT_EQ(parse(lines, s), ControlStatus::ok);
  EXPECT_EQ(s.obs_file.size(), 500u);
  EXPECT_TRUE(s.smooth_mod_dif);
}

TEST(Alphas, CaseTable) {
  struct Case {
    const char* line;
    bool ok;
    double S, E, N, Z;
    const char* error;
  };
  const Case cases[] = {
      {"null ! defaults", true, 0.0001, 1, 1, 1, ""},
      {"NULL", true, 0.0001, 1, 1, 1, ""},
      {" null", false, 0, 0, 0, 0, "ERROR reading alpha or length scale values in input file."},
      {"100 100 50", true, 0.0001, 1, 1, 0.25, ""},
      {"0 0 0 0", false, 0, 0, 0, 0, "Error:  alpha's cannot be all equal to 0 at the same time."},
      {"1 -1 1 1", false, 0, 0, 0, 0, "Error:  alpha's cannot be negative."},
      {"0 1 1 1", true, 0, 1, 1, 1, ""},
      {"0 0 0", false, 0, 0, 0, 0, "Error: length scales cannot be all equal to 0"},
      {"-10 5 0", true, 0.01, 1, 0.25, 0, ""},  // negative length scales: only squares count
      {"1 2 x", false, 0, 0, 0, 0, "ERROR reading alpha or length scale values in input file."},
  };
  for (const Case& c : cases) {
    const AlphaParse p = parse_alphas(c.line);
    EXPECT_EQ(p.ok, c.ok) << c.line;
    if (c.ok) {
      EXPECT_NEAR(p.a.S, c.S, 1e-15) << c.line;
      EXPECT_DOUBLE_EQ(p.a.E, c.E) << c.line;
      EXPECT_DOUBLE_EQ(p.a.N, c.N) << c.line;
      EXPECT_DOUBLE_EQ(p.a.Z, c.Z) << c.line;
    } else {
      EXPECT_EQ(p.error, c.error) << c.line;
    }
  }
}

TEST(Alphas, LogBlocks) {
  const AlphaParse four = parse_alphas("0.001 1 1 1");
  ASSERT_TRUE(four.ok);
  EXPECT_NEAR(four.Le, 31.6227766, 1e-6);
  const std::string rule(40, '-');
  EXPECT_EQ(alpha_log_block(four), "\n" + rule +
                                       "\n alpha values:\n"
                                       "     alpha (s, e, n, z):  1.000E-03  1.00      1.00      1.00    \n"
                                       " corresponding length scales:\n"
                                       "             Le, Ln, Lz:   31.6      31.6      31.6    \n" +
                                       rule + "\n\n");
  const AlphaParse three = parse_alphas("100 100 50");
  ASSERT_TRUE(three.ok);
  EXPECT_EQ(alpha_log_block(three), "\n" + rule +
                                        "\n length scales:\n"
                                        "             Le, Ln, Lz:   100.      100.      50.0    \n"
                                        " corresponding alpha values:\n"
                                        "     alpha (s, e, n, z):  1.000E-04  1.00      1.00     0.250    \n" +
                                        rule + "\n\n");
}
