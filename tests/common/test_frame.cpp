#include <gtest/gtest.h>

#include <sstream>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

using namespace vx;

TEST(Format, FixedWidthForms) {
  EXPECT_EQ(fmt_es(1000.0, 17, 9), "  1.000000000E+03");
  EXPECT_EQ(fmt_es(-250.5, 17, 9), " -2.505000000E+02");
  EXPECT_EQ(fmt_es(0.0, 17, 9), "  0.000000000E+00");
  EXPECT_EQ(fmt_es(0.1, 14, 6), "  1.000000E-01");
  EXPECT_EQ(fmt_es(0.05, 12, 4), "  5.0000E-02");
  EXPECT_EQ(fmt_i(42, 7), "     42");
  EXPECT_EQ(fmt_f(1.0, 8, 4), "  1.0000");
}

TEST(Format, GeneralFormSwitchesBetweenFixedAndExponent) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {1e-4, " 1.000E-04"}, {1.0, "  1.00    "}, {0.25, " 0.250    "}, {31.6227766, "  31.6    "},
      {0.0, "  0.00    "},  {999.6, " 9.996E+02"}, {0.09996, " 0.100    "}, {250.0, "  250.    "}};
  for (const auto& c : cases) EXPECT_EQ(fmt_g(c.v, 10, 3), std::string(c.text).substr(0, 10)) << c.v;
}

TEST(Frame, ElapsedTimeLine) {
  EXPECT_EQ(elapsed_time_line("TOTAL", 3725.5), "     TOTAL cpu time:   1:02:05.50\n");
  EXPECT_EQ(elapsed_time_line("start", 0.0), "     start cpu time:   0:00:00.00\n");
}

TEST(Frame, CommentRules) {
  EXPECT_EQ(strip_comment("mesh.txt  ! the mesh"), "mesh.txt            ");
  std::istringstream in("! comment\n\n   ! not a comment\n  \n1 2 3\n");
  std::string line;
  long count = 0;
  ASSERT_TRUE(read_data_line(in, line, &count));
  EXPECT_EQ(line, "   ! not a comment");
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(read_data_line(in, line, &count));
  EXPECT_EQ(line, "1 2 3");
  EXPECT_FALSE(read_data_line(in, line, &count));
}

TEST(FreeFormat, GroupsRepeatsAndLineRules) {
  std::istringstream in("3 2 1 extra words\n10*25. \n1,2\n\n3 4 ! tail\n5\n");
  FreeFormatReader r(in);
  int n[3];
  ASSERT_EQ(r.read_ints(n, 3), ReadStatus::ok);
  EXPECT_EQ(n[0], 3);
  EXPECT_EQ(n[2], 1);
  std::vector<double> v(10);
  ASSERT_EQ(r.read_reals(v.data(), 10), ReadStatus::ok);
  EXPECT_EQ(v[9], 25.0);
  double w[4];
  ASSERT_EQ(r.read_reals(w, 4), ReadStatus::ok);  // spans a blank line, stops before the rest of its line
  EXPECT_EQ(w[3], 4.0);
  ASSERT_EQ(r.read_reals(w, 1), ReadStatus::ok);  // the next read starts on a new line
  EXPECT_EQ(w[0], 5.0);
}

TEST(FreeFormat, SpansLinesAndReportsEnd) {
  std::istringstream in("1 2\n\n3\n");
  FreeFormatReader r(in);
  double v[4];
  EXPECT_EQ(r.read_reals(v, 4), ReadStatus::end);
  double x;
  EXPECT_TRUE(parse_real_token("1.5D+03", x));
  EXPECT_EQ(x, 1500.0);
  EXPECT_TRUE(parse_real_token("2.5-1", x));
  EXPECT_DOUBLE_EQ(x, 0.25);
  EXPECT_FALSE(parse_real_token("abc", x));
  EXPECT_FALSE(parse_real_token("nan", x));
  long long i;
  EXPECT_FALSE(parse_int_token("1.0", i));
  EXPECT_EQ(parse_ints("4", &i, 1), ReadStatus::ok);
  EXPECT_EQ(parse_ints("", &i, 1), ReadStatus::end);
  EXPECT_EQ(parse_reals("2*0.5 1", v, 3), ReadStatus::ok);
  EXPECT_EQ(v[1], 0.5);
  EXPECT_EQ(v[2], 1.0);
}

TEST(FrameDeathTest, FatalExitWritesMessageAndExitsOne) {
  EXPECT_EXIT(fatal_exit("\nERROR: something\n"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(report_missing_file("mesh", "nofile  "), testing::ExitedWithCode(1), "");
}
