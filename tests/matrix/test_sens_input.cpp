// The vxmatrx input file: the per-line reading rules, the threshold text and
// its echo.  (Messages and stops of bad files are covered by the black-box
// runs in test_vxmatrx.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frame_mod.h"
#include "sens_input_mod.h"
#include "sens_settings_mod.h"
#include "test_support.h"

using namespace vx;

namespace {

// The temporary directory lives until the read has returned, so read_sens_input sees the file; the
// returned SensInput holds values and no path into the directory.
SensInput read_lines_as_input(const std::string& text) {
  vxtest::TempDir dir;
  const std::string name = dir.file("vx.inp");
  vxtest::write_file(name, text);
  return read_sens_input(name);
}

}  // namespace

// The lines are read in order as mesh, observations, topography, weights, wavelet, threshold and
// diagnostics. A "!" ends the useful text with or without a space before it. Trailing blanks are
// dropped, but inner blanks such as those in "mesh file.txt" are kept.
TEST(SensInput, LineRules) {
  const SensInput s = read_lines_as_input(
      "mesh file.txt   ! the mesh\n"
      "obs.loc!data\n"
      "null\n"
      "VALUE 2.5   ! constant weight\n"
      "symm5 is the wavelet ! not stripped\n"
      "  2 , 0.01  ! relative threshold\n"
      "1  ! diagnostics on\n");
  EXPECT_EQ(s.mesh_file, "mesh file.txt");
  EXPECT_EQ(s.obs_file, "obs.loc");
  EXPECT_EQ(s.topo_file, "null");
  EXPECT_EQ(s.weight_spec, "VALUE 2.5");
  // The wavelet line is cut to five characters, so " is the wavelet ! ..." never reaches the name.
  EXPECT_EQ(s.settings.wavelet.text, "symm5");
  // The threshold read once into numbers, its text kept for the messages.
  EXPECT_EQ(s.settings.threshold.text, "  2 , 0.01");
  EXPECT_EQ(s.settings.threshold.status, ThresholdText::ok);
  EXPECT_EQ(s.settings.threshold.itol, 2);
  EXPECT_EQ(s.settings.threshold.eps, 0.01);
  EXPECT_TRUE(s.diagnostics);
}

// The fifth line of this input is the wavelet line. Lines shorter than five characters are padded
// with blanks and longer ones are cut. A leading blank or a "!" counts as a character. Only "null"
// or "NULL" at the start becomes "daub2"; mixed case such as "Null" is kept as written.
TEST(SensInput, WaveletLineTakesFiveCharactersFromColumnOne) {
  struct Case {
    const char* line5;
    const char* wavelet;
  };
  const Case cases[] = {
      {"null", "daub2"},  {"NULL  ! default", "daub2"}, {"nullify", "daub2"}, {"NONE", "NONE "},
      {"db", "db   "},    {" daub2", " daub"},          {"dau!b2", "dau!b"},  {"Null", "Null "},
      {"daub12", "daub1"}, {"", "     "},
  };
  for (const Case& c : cases) {
    // The sixth line is "null", so the threshold takes its default and cannot stop the read.
    const SensInput s =
        read_lines_as_input(std::string("m\no\nnull\nVALUE 1\n") + c.line5 + "\nnull\n\n\n  0\n");
    EXPECT_EQ(s.settings.wavelet.text, c.wavelet) << c.line5;
    EXPECT_FALSE(s.diagnostics);
  }
}

// A "null" threshold, in either case and after leading blanks, ignores the rest of the line and
// gives itol 1 with eps 0.05. Otherwise the two numbers may be separated by blanks or a comma, and
// trailing words are ignored. "2*1" is a repeat count that gives both numbers the value 1. An
// integer itol is required, so "1.0" is an error.
TEST(SensInput, ThresholdTextAndEcho) {
  struct Case {
    const char* text;
    ThresholdText status;
    long long itol;
    double eps;
    const char* echo;
  };
  // The echo prints itol 1 as "relative accuracy" and itol 2 as "relative threshold", each in a
  // six-wide field with four decimals. For example, -0.5 prints as "-.5000" and 123.5 overflows to
  // asterisks. Texts that are not ok echo unchanged, and "null" echoes "default".
  const Case cases[] = {
      {"null", ThresholdText::null_default, 1, 0.05, "default"},
      {"NULL 2 0.3", ThresholdText::null_default, 1, 0.05, "default"},
      {"   null", ThresholdText::null_default, 1, 0.05, "default"},
      {"1 0.05", ThresholdText::ok, 1, 0.05, "relative accuracy =0.0500"},
      {"1,0.05", ThresholdText::ok, 1, 0.05, "relative accuracy =0.0500"},
      {"2 0.01 extra", ThresholdText::ok, 2, 0.01, "relative threshold =0.0100"},
      {"2 0", ThresholdText::ok, 2, 0.0, "relative threshold =0.0000"},
      {"3 1.5", ThresholdText::ok, 3, 1.5, "relative threshold =1.5000"},
      {"2 -0.5", ThresholdText::ok, 2, -0.5, "relative threshold =-.5000"},
      {"2 123.5", ThresholdText::ok, 2, 123.5, "relative threshold =******"},
      {"2*1", ThresholdText::ok, 1, 1.0, "relative accuracy =1.0000"},
      {"1", ThresholdText::one_number, 1, 0.0, "1"},
      {"1.0 0.05", ThresholdText::error, 0, 0.0, "1.0 0.05"},
      {"1 x", ThresholdText::error, 0, 0.0, "1 x"},
      {"", ThresholdText::error, 0, 0.0, ""},
  };
  for (const Case& c : cases) {
    long long itol = 0;
    double eps = 0.0;
    EXPECT_EQ(parse_threshold(c.text, itol, eps), c.status) << c.text;
    // itol and eps are only compared for statuses that set them; an error may leave them as they
    // were.
    if (c.status == ThresholdText::ok || c.status == ThresholdText::null_default) {
      EXPECT_EQ(itol, c.itol) << c.text;
      EXPECT_EQ(eps, c.eps) << c.text;
    }
    EXPECT_EQ(threshold_echo(c.text), c.echo) << c.text;
  }
}

TEST(SensInput, ParameterEchoInLog) {
  vxtest::TempDir dir;
  // The log must be closed before it is read back, so the file holds everything written.
  open_log(dir.file("p.log"));
  SensInput s;
  s.input_file = "run.inp";
  s.mesh_file = "mesh.txt";
  s.obs_file = "obs.loc";
  s.topo_file = "topo.dat";
  s.settings.wavelet = wavelet_named("NONE ");
  s.settings.threshold = read_threshold("2 0.25");
  log_sens_parameters(s);
  close_log();
  // Observations come before the mesh in the echo. The wavelet name "NONE " is printed without its
  // trailing blank.
  EXPECT_EQ(vxtest::read_file(dir.file("p.log")),
            "with the following parameters:\n\n"
            "          Input file: run.inp\n"
            "   Observations file: obs.loc\n"
            "           Mesh file: mesh.txt\n"
            "     Topography file: topo.dat\n"
            " Wavelet compression: NONE\n"
            " Wavelet   threshold: relative threshold =0.2500\n\n");
}

// A name gives a filter family and order: only the fifth character is read;
// "none" is no filter (its warning is setup_compression's, which knows
// where the matrix goes); a bad name stops only when compression is set up.
TEST(WaveletNames, LongerNameUsesFirstDigitAndNoneIsNoFilter) {
  // "daub12" gives order 1 because the order is the single fifth character. Bad names still count
  // as compressed, so the stop waits for setup_compression.
  struct Case { const char* name; WaveletText status; WaveletFamily family; int order; };
  const Case cases[] = {{"daub12", WaveletText::ok, WaveletFamily::daub, 1},
                        {"symm6xyz", WaveletText::ok, WaveletFamily::symm, 6},
                        {"NONE", WaveletText::ok, WaveletFamily::none, 0},
                        {"none ", WaveletText::ok, WaveletFamily::none, 0},
                        {"daub7", WaveletText::bad_daub, WaveletFamily::daub, 2},
                        {"symm", WaveletText::bad_symm, WaveletFamily::daub, 2},
                        {" daub", WaveletText::unknown, WaveletFamily::daub, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WaveletChoice w = wavelet_named(c.name);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.text, c.name);
    if (c.status != WaveletText::ok) {
      SensSettings s;
      s.wavelet = w;
      EXPECT_TRUE(s.compressed());  // the stop comes with the compression
      continue;
    }
    EXPECT_EQ(w.wavelet.family, c.family);
    EXPECT_EQ(w.wavelet.order, c.order);
    // A good name passes check_wavelet without printing anything.
    testing::internal::CaptureStdout();
    check_wavelet(w);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

// The patterns are regular expressions, hence the escaped dots and brackets. The daub message
// begins with "ERROR", while the symm and unknown-name messages begin with "Error".
TEST(WaveletNamesDeathTest, BadNamesStopWithTheirMessage) {
  struct Case { const char* name; const char* msg; };
  const Case cases[] = {
      {"daub0", "ERROR: Invalid daub compression\\.  daub\\[1-6\\]"},
      {"daub7", "ERROR: Invalid daub compression\\.  daub\\[1-6\\]"},
      {"daubx", "ERROR: Invalid daub compression\\.  daub\\[1-6\\]"},
      {"daub", "ERROR: Invalid daub compression\\.  daub\\[1-6\\]"},
      {"symm3", "Error: Invalid symm compression\\.  symm\\[4-6\\]"},
      {"symm", "Error: Invalid symm compression\\.  symm\\[4-6\\]"},
      {"Daub2", "Error: invalid compression method\\.\nShould be: daub\\[1-6\\], symm\\[4-6\\], or NONE\\."},
      {"None", "Error: invalid compression method\\."},
      {"haar", "Error: invalid compression method\\."},
      {"", "Error: invalid compression method\\."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The message goes to the console (standard output), after a blank line.
    EXPECT_EXIT(
        vxtest::exit_on_stop([&] {
          // Flushing first keeps text buffered before the redirect out of the stream the death
          // test matches.
          std::fflush(stdout);
          dup2(2, 1);  // route the console into the stream the death test reads
          check_wavelet(wavelet_named(c.name));
        }),
        testing::ExitedWithCode(1), std::string("\n") + c.msg + "\n");
  }
}
