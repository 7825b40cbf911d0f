/*
 * Turns the user's compression choices into typed records: a threshold built from given numbers, a
 * wavelet filter read from a name, and the exact-rows switch read from the environment.
 * wavelet_named only classifies a name and records its status; check_wavelet must then be called
 * to stop on any status other than ok. given always marks a threshold ok and writes its message
 * text from the numbers.
 */
#include "sens_settings_mod.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

// The shortest text that reads back as v, with ".0" on an integral value
// (as a number given from Python is written there).
std::string shortest(double v) {
  char buf[40];
  // Precisions run from 1 to 17, and 17 significant digits read back as any finite double, so the
  // loop ends on the shortest form: 0.05 already reads back at p=1 as "0.05"; inf and nan stop at
  // p=1.
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v || !std::isfinite(v)) break;
  }
  std::string s = buf;
  // An integral value such as 2 prints as "2" and becomes "2.0"; "1e+20" already has an 'e' and is
  // left as it is.
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

SensThreshold given(long long itol, double eps) {
  SensThreshold t;
  t.status = ThresholdText::ok;
  t.itol = itol;
  t.eps = eps;
  // relative_accuracy(0.05) gives the text "1 0.05".
  t.text = std::to_string(itol) + " " + shortest(eps);
  return t;
}

}  // namespace

SensThreshold SensThreshold::relative_accuracy(double eps) { return given(1, eps); }
SensThreshold SensThreshold::relative_threshold(double thr) { return given(2, thr); }

WaveletChoice wavelet_named(const std::string& name) {
  WaveletChoice c;
  c.text = name;
  // A name shorter than four characters is kept whole, so "non" is unknown.
  const std::string head = name.substr(0, 4);
  if (head == "none" || head == "NONE") {
    c.wavelet = {WaveletFamily::none, 0};
    return c;
  }
  if (head != "daub" && head != "symm") {
    c.status = WaveletText::unknown;
    return c;
  }
  const WaveletFamily family = head == "daub" ? WaveletFamily::daub : WaveletFamily::symm;
  long long order = 0;
  // A bare "symm" fails the size test and gives bad_symm, not unknown.
  if (name.size() < 5 || parse_ints(name.substr(4, 1), &order, 1) != ReadStatus::ok ||
      !wavelet_order_valid(family, static_cast<int>(order))) {
    c.status = family == WaveletFamily::daub ? WaveletText::bad_daub : WaveletText::bad_symm;
    return c;
  }
  c.wavelet = {family, static_cast<int>(order)};
  return c;
}

void check_wavelet(const WaveletChoice& w) {
  switch (w.status) {
    case WaveletText::ok: return;
    case WaveletText::bad_daub: fatal_exit("\nERROR: Invalid daub compression.  daub[1-6]\n");
    case WaveletText::bad_symm: fatal_exit("\nError: Invalid symm compression.  symm[4-6]\n");
    case WaveletText::unknown: {
      // What was found, quoted; a blank in front counts, as the name is read
      // from the first column of its line.
      const std::string found = rtrim(w.text);
      // rtrim drops only trailing blanks, so " daub2" (head " dau", unknown) keeps its leading
      // blank and gets the column-1 hint.
      fatal_exit("\nError: invalid compression method.\nShould be: daub[1-6], symm[4-6], or NONE.\n\"" + found +
                 "\" found" +
                 (!found.empty() && (found[0] == ' ' || found[0] == '\t') ? " (the name must start in column 1)" : "") +
                 "\n");
    }
  }
}

bool exact_rows_from_environment() {
  const char* e = std::getenv("VX_EXACT_ROWS");
  // Unset, empty and exactly "0" give false; "1" and "00" give true.
  return e && *e && std::strcmp(e, "0") != 0;
}

}  // namespace vx
