// Control file of vxrecov and its alpha line: parsing rules as a table of
// cases, and the exact messages of the reader through the real program.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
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

// Each line gets its own newline, the last one included, so the stream never ends in the middle of
// a line. An empty vector gives an empty text.
std::string join(const std::vector<std::string>& lines) {
  std::string t;
  for (const auto& l : lines) t += l + "\n";
  return t;
}

// Reads through a string stream without a problem record, so callers see only the status.
ControlStatus parse(const std::vector<std::string>& lines, InversionSettings& s) {
  std::istringstream in(join(lines));
  return parse_inversion_input(in, s);
}

}  // namespace

TEST(ControlFile, ReadsTwelveLinesAndBlanksComments) {
  InversionSettings s;
  ASSERT_EQ(parse(base_lines(), s), ControlStatus::ok);
  EXPECT_EQ(s.mode, 1);
  EXPECT_DOUBLE_EQ(s.chifact, 1.0);
  EXPECT_DOUBLE_EQ(s.misfit_tolerance, 0.02);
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

// Blanks before an item and a byte-order mark at the start of the file read
// as nothing: "  VALUE -1.0" is the constant, not a file of that name.
TEST(ControlFile, IndentedItemsAndAByteOrderMark) {
  auto lines = base_lines();
  lines[0] = "\xEF\xBB\xBF" + lines[0];
  for (int q = 2; q < 12; ++q) lines[q] = "  " + lines[q];
  InversionSettings s;
  ASSERT_EQ(parse(lines, s), ControlStatus::ok);
  EXPECT_EQ(s.mode, 1);
  EXPECT_EQ(s.obs_file, "obs.grv");
  EXPECT_EQ(s.initial_model, "VALUE 0.001");
  EXPECT_EQ(s.lower_bounds, "VALUE 0.0");
  EXPECT_EQ(s.alpha_line, "0.0001 1. 1. 1.");
  EXPECT_EQ(s.smooth_keyword, "SMOOTH_MOD");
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
      {"keyword after blanks", 11, "   SMOOTH_MOD", ControlStatus::ok},
      {"keyword after a tab", 11, "\tSMOOTH_MOD_DIF", ControlStatus::ok},
      {"byte-order mark before the mode", 1, "\xEF\xBB\xBF" "1", ControlStatus::ok},
      {"comma separated line 2", 2, "2.5,0.1", ControlStatus::ok},
      {"par beyond the range of numbers", 2, "1e400 0.02", ControlStatus::read_error},
      {"negative chifact in mode 1", 2, "-1 0.02", ControlStatus::bad_value},
      {"alpha line with a scale whose square overflows", 10, "1e200 1 1", ControlStatus::bad_value},
  };
  for (const Case& c : cases) {
    auto lines = base_lines();
    if (c.line == 0) lines.pop_back();
    else lines[c.line - 1] = c.text;
    InversionSettings s;
    // c.what names the failing case, since all cases share one loop.
    EXPECT_EQ(parse(lines, s), c.expect) << c.what;
  }
}

// Where a faulty control file stopped and what the message says belongs
// there; lines after the twelfth are never read.
TEST(ControlFile, ProblemsNameTheLineAndWhatBelongsThere) {
  struct Case {
    const char* what;
    std::function<void(std::vector<std::string>&)> edit;
    ControlStatus status;
    long line;
    std::string detail;
  };
  const Case cases[] = {
      {"line 7 deleted", [](auto& l) { l.erase(l.begin() + 6); }, ControlStatus::bad_smooth_keyword, 11,
       "line 11 (SMOOTH_MOD or SMOOTH_MOD_DIF): \"null\" given; the keyword stands on line 10: a line above it is "
       "missing"},
      {"line 3 doubled", [](auto& l) { l.insert(l.begin() + 2, l[2]); }, ControlStatus::bad_smooth_keyword, 11,
       "line 11 (SMOOTH_MOD or SMOOTH_MOD_DIF): \"0.0001 1. 1. 1.\" given; the keyword stands on line 12: a line "
       "above it is extra"},
      {"last line missing", [](auto& l) { l.pop_back(); }, ControlStatus::read_error, 12,
       "line 12 (3-D weighting file or null): the file ends after line 11; a control file has 12 lines"},
      {"mode 3", [](auto& l) { l[0] = "3"; }, ControlStatus::bad_mode, 1, "line 1 (mode: 1 or 2): 3 given"},
      {"mode a word", [](auto& l) { l[0] = "one"; }, ControlStatus::read_error, 1,
       "line 1 (mode: 1 or 2): no integer in \"one\""},
      {"one number on line 2", [](auto& l) { l[1] = "1.0"; }, ControlStatus::read_error, 2,
       "line 2 (par tolc: two numbers): two finite numbers expected; line 2 holds one and the read went on to line 3, "
       "which holds \"obs.grv\""},
      {"chifact 0", [](auto& l) { l[1] = "0 0.02"; }, ControlStatus::bad_value, 2,
       "line 2 (par tolc: two numbers): chifact = 0; the target misfit factor must be greater than 0 in mode 1"},
      {"negative beta", [](auto& l) { l[0] = "2"; l[1] = "-5 0"; }, ControlStatus::bad_value, 2,
       "line 2 (par tolc: two numbers): beta = -5; the trade-off parameter must not be negative in mode 2 (0 starts "
       "from the automatic value)"},
      {"beta 0: the automatic start", [](auto& l) { l[0] = "2"; l[1] = "0 0"; }, ControlStatus::ok, 0, ""},
      {"negative alpha", [](auto& l) { l[9] = "1 -1 1 1"; }, ControlStatus::bad_value, 10,
       "Error:  alpha's cannot be negative.\n1 -1 1 1\nline 10 (alphaS alphaE alphaN alphaZ, Le Ln Lz, or null)"},
      {"length scale too large", [](auto& l) { l[9] = "1e200 1 1"; }, ControlStatus::bad_value, 10,
       "ERROR: length scales too large: their squares exceed the range of numbers.\n1e200 1 1\nline 10 (alphaS "
       "alphaE alphaN alphaZ, Le Ln Lz, or null)"},
      {"a trailing line after the twelve", [](auto& l) { l.push_back("SPARSE 2 2 2 2"); }, ControlStatus::ok, 0, ""},
      // What was found is quoted without the blanks around it.
      {"indented unknown keyword", [](auto& l) { l[10] = "   SMOOTH  ! typo"; }, ControlStatus::bad_smooth_keyword,
       11, "line 11 (SMOOTH_MOD or SMOOTH_MOD_DIF): \"SMOOTH\" given"},
  };
  for (const Case& c : cases) {
    auto lines = base_lines();
    c.edit(lines);
    std::istringstream in(join(lines));
    InversionSettings s;
    ControlProblem p;
    EXPECT_EQ(parse_inversion_input(in, s, &p), c.status) << c.what;
    EXPECT_EQ(p.line, c.line) << c.what;
    EXPECT_EQ(p.detail, c.detail) << c.what;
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
  EXPECT_DOUBLE_EQ(s.misfit_tolerance, 0.05);
  EXPECT_EQ(s.obs_file, "obs.grv");
  EXPECT_EQ(s.weight_file, "null");
}

TEST(ControlFile, TextLinesAreCutToTheirWidth) {
  auto lines = base_lines();
  // Of the 600 characters on the data-file line, only the first 500 are kept.
  lines[2] = std::string(600, 'a');
  // "SMOOTH_MOD_DIF" fills 14 columns and six blanks reach column 20, so "XYZ" starts at column 21
  // and is never seen.
  lines[10] = "SMOOTH_MOD_DIF      XYZ";  // characters beyond 20 are not read
  InversionSettings s;
  ASSERT_EQ(parse(lines, s), ControlStatus::ok);
  EXPECT_EQ(s.obs_file.size(), 500u);
  EXPECT_TRUE(s.smooth_mod_dif);
}

// Four values are alphaS alphaE alphaN alphaZ as given. Three values are length scales Le Ln Lz,
// turned into S = 1/Le^2, E = 1, N = (Ln/Le)^2 and Z = (Lz/Le)^2. Example: "100 100 50" gives
// 1e-4, 1, 1, 0.25, and "-10 5 0" gives 0.01, 1, 0.25, 0, because only squares enter. "null" in
// either case gives the defaults, but a leading blank makes it unreadable.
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
      {"1 1 1e400", false, 0, 0, 0, 0, "ERROR reading alpha or length scale values in input file."},
      {"1e200 1 1", false, 0, 0, 0, 0, "ERROR: length scales too large: their squares exceed the range of numbers."},
      {"1e150 1 1", true, 1e-300, 1, 1e-300, 1e-300, ""},
  };
  for (const Case& c : cases) {
    // parse_alphas takes the text of one line directly, without the control-file reader.
    const AlphaParse p = parse_alphas(c.line);
    EXPECT_EQ(p.ok, c.ok) << c.line;
    if (c.ok) {
      // S is derived from a square and a quotient, so it is compared within 1e-15 rather than
      // exactly. E, N and Z come out exact.
      EXPECT_NEAR(p.a.S, c.S, 1e-15) << c.line;
      EXPECT_DOUBLE_EQ(p.a.E, c.E) << c.line;
      EXPECT_DOUBLE_EQ(p.a.N, c.N) << c.line;
      EXPECT_DOUBLE_EQ(p.a.Z, c.Z) << c.line;
    } else {
      // The message is compared only when parsing fails; on success p.error is not checked.
      EXPECT_EQ(p.error, c.error) << c.line;
    }
  }
}

TEST(Alphas, LogBlocks) {
  const AlphaParse four = parse_alphas("0.001 1 1 1");
  ASSERT_TRUE(four.ok);
  // With alphaS 0.001 and the other alphas 1, each length scale is sqrt(1 / 0.001) = 31.6227766,
  // printed as 31.6.
  EXPECT_NEAR(four.Le, 31.6227766, 1e-6);
  const std::string rule(40, '-');
  // The block starts with a newline and a rule of 40 dashes, and ends with the rule and a blank
  // line. The form that was given is printed first and the derived form second.
  EXPECT_EQ(alpha_log_block(four), "\n" + rule +
                                       "\n alpha values:\n"
                                       "     alpha (s, e, n, z):  1.000E-03  1.00      1.00      1.00    \n"
                                       " corresponding length scales:\n"
                                       "             Le, Ln, Lz:   31.6      31.6      31.6    \n" +
                                       rule + "\n\n");
  const AlphaParse three = parse_alphas("100 100 50");
  ASSERT_TRUE(three.ok);
  // From three length scales the order reverses: the scales come first, then the alphas they give,
  // with Z = 0.25 from (50/100)^2.
  EXPECT_EQ(alpha_log_block(three), "\n" + rule +
                                        "\n length scales:\n"
                                        "             Le, Ln, Lz:   100.      100.      50.0    \n"
                                        " corresponding alpha values:\n"
                                        "     alpha (s, e, n, z):  1.000E-04  1.00      1.00     0.250    \n" +
                                        rule + "\n\n");
}
