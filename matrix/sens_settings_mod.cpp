#include "sens_settings_mod.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {

namespace {

// The shortest text that reads back as v, with ".0" on an integral value
// (as a number given from Python is written there).
std::string shortest(double v) {
  char buf[40];
  for (int p = 1; p <= 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*g", p, v);
    if (std::strtod(buf, nullptr) == v || !std::isfinite(v)) break;
  }
  std::string s = buf;
  if (std::isfinite(v) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

SensThreshold given(long long itol, double eps) {
  SensThreshold t;
  t.status = ThresholdText::ok;
  t.itol = itol;
  t.eps = eps;
  t.text = std::to_string(itol) + " " + shortest(eps);
  return t;
}

}  // namespace

SensThreshold SensThreshold::relative_accuracy(double eps) { return given(1, eps); }
SensThreshold SensThreshold::relative_threshold(double thr) { return given(2, thr); }

bool SensSettings::compression_on(const std::string& wavelet) {
  return wavelet.compare(0, 4, "none") != 0 && wavelet.compare(0, 4, "NONE") != 0;
}

bool exact_rows_from_environment() {
  const char* e = std::getenv("VX_EXACT_ROWS");
  return e && *e && std::strcmp(e, "0") != 0;
}

}  // namespace vx
