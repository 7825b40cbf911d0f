#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "test_support.h"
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
  // The unpadded forms of messages.
  EXPECT_EQ(fmt_short(-10.0), "-10");
  EXPECT_EQ(fmt_short(0.25), "0.25");
  EXPECT_EQ(fmt_short(1e200), "1e+200");
  EXPECT_EQ(fmt_short(1.0 / 3.0), "0.333333");
  EXPECT_EQ(fmt_sci(0.001234, 3), "1.234E-03");
  EXPECT_EQ(fmt_sci(0.0, 3), "0.000E+00");
}

// append_es / fmt_es must give printf's "%.*E" text byte for byte: rounding of
// the exact binary value (ties to even), carries into the next power of ten,
// three-digit exponents, signed zeros, subnormals, infinities and NaNs.
TEST(Format, ScientificTextMatchesPrintf) {
  auto printf_es = [](double v, int width, int d) {
    char buf[128];
    if (std::isfinite(v)) std::snprintf(buf, sizeof buf, "%.*E", d, v);
    else std::snprintf(buf, sizeof buf, "%s", std::isnan(v) ? "NaN" : v > 0 ? "Infinity" : "-Infinity");
    std::string s = buf;
    return s.size() < static_cast<std::size_t>(width) ? std::string(width - s.size(), ' ') + s : s;
  };
  long mismatches = 0;
  auto check = [&](double v, int width, int d) {
    std::string out = "x";
    append_es(out, v, width, d);
    const std::string ref = printf_es(v, width, d);
    if (out != "x" + ref || fmt_es(v, width, d) != ref) {
      if (++mismatches < 10) ADD_FAILURE() << std::hexfloat << v << " decimals " << d << ": " << out << " vs " << ref;
    }
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0,     -0.0,     0.5,      1.5,      2.5,       0.125,    9.9999995, 9.99995,
                             -9.99995e-100,     1e100,    9.9999999e99,        1e-300,   1e300,     5e-324,
                             -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308, 1.7976931348623157e308,
                             inf,     -inf,     std::nan(""), -std::nan(""), 0.05, -250.5};
  for (double v : specials)
    for (int d = 0; d <= 45; ++d) check(v, 14, d);
  EXPECT_EQ(fmt_es(9.9999995, 12, 5), " 1.00000E+01");
  EXPECT_EQ(fmt_es(-1.5e-100, 10, 3), "-1.500E-100");  // wider than its field

  std::mt19937_64 g(20240611);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = g();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    check(v, 17, static_cast<int>(g() % 17));  // any bit pattern
    const double p = std::pow(10.0, static_cast<int>(g() % 600) - 300);
    check(-p * (1.0 - std::ldexp(1.0, -static_cast<int>(g() % 40 + 1))), 12, static_cast<int>(g() % 12));  // below 10^k
    check(static_cast<double>(g() % 100000) / 1024.0, 12, static_cast<int>(g() % 8));  // exact decimal ties
    check(std::ldexp(static_cast<double>(g() % 1000000), -1074), 14, static_cast<int>(g() % 10));  // subnormals
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Format, ValuesThatAreNotNumbersAreNamed) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(fmt_es(inf, 12, 4), "    Infinity");
  EXPECT_EQ(fmt_es(-inf, 12, 4), "   -Infinity");
  EXPECT_EQ(fmt_es(std::nan(""), 12, 4), "         NaN");
  EXPECT_EQ(fmt_g(inf, 10, 3), "  Infinity");
  EXPECT_EQ(fmt_f(std::nan(""), 8, 4), "     NaN");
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

namespace {
std::string file_text(std::FILE* f) {
  std::string s;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  return s;
}
}  // namespace

// Time stamps and timer lines as written into the log and its comment file.
TEST(Frame, TimeStampAndTimerLines) {
  std::FILE* log = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(log && out);
  // Blank line, trimmed label, month in 2 characters, blank line; "! " on the second file.
  print_date_line("  VXFIELD started on: ", log, out);
  const std::string stamp = "[ 1][0-9]/[0-3][0-9]/[0-9]{4}  [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n\n$";
  EXPECT_TRUE(std::regex_match(file_text(log), std::regex("^\nVXFIELD started on: " + stamp))) << file_text(log);
  EXPECT_TRUE(std::regex_match(file_text(out), std::regex("^\n! VXFIELD started on: " + stamp))) << file_text(out);
  // Mode 0 prints nothing; a mode other than 0, 1 and -1 reports zero time, on both channels.
  std::FILE* t1 = std::tmpfile();
  std::FILE* t2 = std::tmpfile();
  ASSERT_TRUE(t1 && t2);
  elapsed_time_report("start", 0, t1);
  EXPECT_EQ(file_text(t1), "");
  elapsed_time_report("odd", 7, t1, t2);
  EXPECT_EQ(file_text(t1), "       odd cpu time:   0:00:00.00\n");
  EXPECT_EQ(file_text(t2), file_text(t1));
  for (std::FILE* f : {log, out, t1, t2}) std::fclose(f);
}

// A timer never started on its thread (the first call of a host such as the
// Python module, on any of its threads) counts from that call, not from 1970.
TEST(Frame, TimerNeverStartedCountsFromItsFirstReport) {
  std::string since_last, since_start;
  std::thread([&] {
    std::FILE* t = std::tmpfile();
    ASSERT_TRUE(t);
    elapsed_time_report("init", 1, t);
    since_last = file_text(t);
    std::fclose(t);
  }).join();
  std::thread([&] {
    std::FILE* t = std::tmpfile();
    ASSERT_TRUE(t);
    elapsed_time_report("TOTAL", -1, t);
    since_start = file_text(t);
    std::fclose(t);
  }).join();
  EXPECT_TRUE(std::regex_match(since_last, std::regex("      init cpu time:   0:00:[0-9][0-9]\\.[0-9][0-9]\n")))
      << since_last;
  EXPECT_TRUE(std::regex_match(since_start, std::regex("     TOTAL cpu time:   0:00:[0-9][0-9]\\.[0-9][0-9]\n")))
      << since_start;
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

// Only finite numbers are read: each of these tokens is a read error, in a
// single value and inside a group.
TEST(FreeFormat, ValuesBeyondTheRangeOfNumbersAreReadErrors) {
  for (const char* tok : {"1e400", "-1e400", "1.5D+999", "2.5+400", "nan", "NaN", "inf", "-Infinity", "1e99999999999"}) {
    double x = 0.0;
    EXPECT_FALSE(parse_real_token(tok, x)) << tok;
    std::istringstream in(std::string("1 2\n3*4 ") + tok + " 5\n");
    FreeFormatReader r(in);
    double v[7];
    EXPECT_EQ(r.read_reals(v, 7), ReadStatus::error) << tok;
    EXPECT_EQ(r.values_of_read(), 5u) << tok;
    EXPECT_EQ(r.lines_read(), 2) << tok;
  }
  double tiny = 1.0;
  EXPECT_TRUE(parse_real_token("1e-400", tiny));  // below the smallest double: 0
  EXPECT_EQ(tiny, 0.0);
}

// The growing read: a count far beyond the file ends on `end` after the
// values the file holds, and the line of a watched value is noted.
TEST(FreeFormat, GrowingReadAndWatchedValue) {
  std::istringstream in("\n1 2\n3*7 8\n");
  FreeFormatReader r(in);
  r.watch_value(3);
  std::vector<double> v;
  EXPECT_EQ(r.read_reals(v, std::size_t{2000000000}), ReadStatus::end);
  EXPECT_EQ(v, (std::vector<double>{1, 2, 7, 7, 7, 8}));
  EXPECT_LE(v.capacity(), std::size_t{1} << 16);
  EXPECT_EQ(r.first_line_of_read(), 2);
  EXPECT_EQ(r.watched_line(), 3);
}

TEST(FrameDeathTest, FatalExitWritesMessageAndExitsOne) {
  EXPECT_EXIT(vxtest::exit_on_stop([] { fatal_exit("\nERROR: something\n"); }), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(vxtest::exit_on_stop([] { report_missing_file("mesh", "nofile  "); }), testing::ExitedWithCode(1), "");
}

// The output sink: a sink installed on the calling thread gets the console,
// the log, the warnings and the progress of a loop whose items finish on the
// threads of a parallel region; the program sink is back after the scope.
TEST(OutputSink, ScopeReceivesEveryChannelAndProgressFromAParallelRegion) {
  struct Keep : OutputSink {
    std::string text;
    std::vector<long long> done;
    void console(const std::string& t) override { text += "C[" + t + "]"; }
    void log(const std::string& t) override { text += "L[" + t + "]"; }
    void warning(const std::string& t) override { text += "W[" + t + "]"; }
    void progress(long long d, long long total) override {
      EXPECT_EQ(total, 1000);
      done.push_back(d);
    }
  } keep;
  EXPECT_EQ(&sink(), &program_sink());
  {
    SinkScope scope(keep);
    EXPECT_EQ(&sink(), &keep);
    to_screen("a");
    to_log("b");
    to_both("c");
    warn_both("WARNING: d\n");
    Progress progress(1000);
    long long count = 0;
#pragma omp parallel for num_threads(4)
    for (int i = 0; i < 1000; ++i) {
#pragma omp critical(test_sink_progress)
      progress.report(++count);
    }
  }
  EXPECT_EQ(&sink(), &program_sink());
  EXPECT_EQ(keep.text, "C[a]L[b]C[c]L[c]W[WARNING: d\n]");
  // One call per 5 % step, the last at the end.
  ASSERT_EQ(keep.done.size(), 21u);
  EXPECT_EQ(keep.done.front(), 1);
  EXPECT_EQ(keep.done.back(), 1000);
}

TEST(OutputSink, ProgramSinkPrintsThePercentagesLine) {
  testing::internal::CaptureStdout();
  {
    Progress progress(40);
    for (int d = 1; d <= 40; ++d) progress.report(d);
    Progress few(9);  // below 10 items: nothing
    for (int d = 1; d <= 9; ++d) few.report(d);
  }
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  0  5 10 15 20 25 30 35 40 45 50 55 60 65 70 75 80 85 90 95 100.\n");
}
