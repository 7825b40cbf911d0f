#include "sens_input_mod.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

constexpr std::size_t text_line_len = 500;  // lines 1-4 and 6 are read as 500 characters
constexpr std::size_t wavelet_len = 5;      // line 5: only its first 5 characters count

// A real in a fixed field of width w with d decimals as the classic F edit
// descriptor writes it: the leading zero is dropped when that makes the
// number fit, and a number that still does not fit fills the field with "*".
std::string fixed_field(double v, int w, int d) {
  std::string s = fmt_f(v, 0, d);
  if (static_cast<int>(s.size()) > w) {
    if (s.compare(0, 2, "0.") == 0) s.erase(0, 1);
    else if (s.compare(0, 3, "-0.") == 0) s.erase(1, 1);
  }
  if (static_cast<int>(s.size()) > w) return std::string(w, '*');
  return rjust(s, w);
}

// What each line of the input file holds, for the messages.
const char* const line_items[7] = {"mesh file",
                                   "observation file",
                                   "topography file or null",
                                   "weight file or VALUE c",
                                   "wavelet: daub1-daub9, symm1-symm9, NONE or null",
                                   "threshold: itol eps, or null",
                                   "diagnostic output: 0 or 1"};

// The read error, then the line and what belongs there, then the sample.
[[noreturn]] void read_error(const std::string& name, int line, const std::string& what) {
  const std::string rest =
      "line " + std::to_string(line) + " (" + line_items[line - 1] + "): " + what + "\n" + sens_sample_text();
  throw Stop("ERROR reading sensitivity input file " + name + "\n" + rest, rest);
}

bool starts_with_null(const std::string& s) {
  return s.compare(0, 4, "null") == 0 || s.compare(0, 4, "NULL") == 0;
}

}  // namespace

std::string sens_sample_title() { return "\nSample vxmatrx input file: (! must precede comments)\n\n"; }

// Every line as a file may hold it: a line 7 that reads as 0 or 1.
std::string sens_sample_body() {
  return "mesh         ! mesh file\n"
         "obs.grv      ! data file\n"
         "topo.dat     ! topography\n"
         "distance_weight.txt  ! weight file\n"
         "daub2        ! wavelet: daubx, symmx, NONE\n"
         "1  0.05      ! itol, eps | null\n"
         "0            ! 0-not output, 1-output diagnostic files\n";
}

std::string sens_sample_text() { return sens_sample_title() + sens_sample_body() + "\n"; }

ThresholdText parse_threshold(const std::string& text, long long& itol, double& eps) {
  // Blanks before the keyword read as nothing, as they do before numbers.
  const std::size_t b = text.find_first_not_of(" \t");
  if (b != std::string::npos && starts_with_null(text.substr(b))) {
    itol = 1;
    eps = 0.05;
    return ThresholdText::null_default;
  }
  long long first = 0;
  const ReadStatus s1 = parse_ints(text, &first, 1);
  if (s1 == ReadStatus::error) return ThresholdText::error;
  if (s1 == ReadStatus::end) return ThresholdText::error;  // nothing at all on the line
  double both[2] = {0.0, 0.0};
  const ReadStatus s2 = parse_reals(text, both, 2);
  if (s2 == ReadStatus::error) return ThresholdText::error;
  itol = first;
  if (s2 == ReadStatus::end) return ThresholdText::one_number;
  eps = both[1];
  return ThresholdText::ok;
}

SensThreshold read_threshold(const std::string& text) {
  SensThreshold t;
  t.itol = 0;
  t.eps = 0.0;
  t.status = parse_threshold(text, t.itol, t.eps);
  t.text = text;
  return t;
}

std::string threshold_echo(const SensThreshold& t) {
  switch (t.status) {
    case ThresholdText::null_default:
      return "default";
    case ThresholdText::ok:
      return std::string(t.itol == 1 ? "relative accuracy =" : "relative threshold =") + fixed_field(t.eps, 6, 4);
    default:
      return rtrim(t.text);
  }
}

std::string threshold_echo(const std::string& threshold) { return threshold_echo(read_threshold(threshold)); }

SensInput read_sens_input(const std::string& name) {
  SensInput s;
  s.input_file = name;
  std::ifstream in(name);
  if (!in) report_missing_file("input", name);
  echo_input_file(name);

  std::string lines[6];
  for (int l = 0; l < 6; ++l) {
    if (!read_text_line(in, lines[l]))
      read_error(name, l + 1, "the file ends after line " + std::to_string(l) + "; the input file has 7 lines");
    if (lines[l].size() > text_line_len) lines[l].resize(text_line_len);
  }
  // Leading blanks are dropped with the trailing ones: an indented name reads
  // as the name it holds.  The wavelet name is read from column 1.
  s.mesh_file = trim(strip_comment(lines[0]));
  s.obs_file = trim(strip_comment(lines[1]));
  s.topo_file = trim(strip_comment(lines[2]));
  s.weight_spec = trim(strip_comment(lines[3]));
  std::string wavelet = lines[4].substr(0, wavelet_len);
  wavelet.resize(wavelet_len, ' ');
  if (starts_with_null(wavelet)) wavelet = "daub2";
  s.settings.wavelet = wavelet_named(wavelet);
  s.settings.threshold = read_threshold(rtrim(strip_comment(lines[5])));
  s.settings.exact_rows = exact_rows_from_environment();

  FreeFormatReader reader(in);
  int flag = 0;
  const ReadStatus st = reader.read_ints(&flag, 1);
  if (st == ReadStatus::end) read_error(name, 7, "the file ends after line 6; the input file has 7 lines");
  if (st != ReadStatus::ok)
    read_error(name, 7, "an integer expected; line " + std::to_string(6 + reader.lines_read()) + " holds \"" +
                            rtrim(reader.last_line()) + "\"");
  if (flag == 0 || flag == 1) {
    s.diagnostics = (flag == 1);
  } else {
    to_screen("\nERROR: enter 0 to not output, or 1 to output average uncompressed\nsensitivity model file.\n\n");
    read_error(name, 7, std::to_string(flag) + " given");
  }
  return s;
}

void log_sens_parameters(const SensInput& in) {
  std::string t = "with the following parameters:\n\n";
  t += "          Input file: " + rtrim(in.input_file) + "\n";
  t += "   Observations file: " + rtrim(in.obs_file) + "\n";
  t += "           Mesh file: " + rtrim(in.mesh_file) + "\n";
  t += "     Topography file: " + rtrim(in.topo_file) + "\n";
  t += " Wavelet compression: " + rtrim(in.settings.wavelet.text) + "\n";
  t += " Wavelet   threshold: " + threshold_echo(in.settings.threshold) + "\n";
  t += "\n";
  to_log(t);
}

}  // namespace vx
