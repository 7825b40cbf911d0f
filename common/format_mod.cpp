#include "format_mod.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {

static std::string pad_left(const std::string& s, int width) {
  if (static_cast<int>(s.size()) >= width) return s;
  return std::string(width - s.size(), ' ') + s;
}

std::string fmt_es(double v, int width, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*E", decimals, v);
  return pad_left(buf, width);
}

std::string fmt_f(double v, int width, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return pad_left(buf, width);
}

std::string fmt_i(long long v, int width) {
  return pad_left(std::to_string(v), width);
}

std::string fmt_g(double v, int width, int sig) {
  if (std::isfinite(v)) {
    int k = 0;  // number of digits before the point of the rounded value
    bool fixed = false;
    if (v == 0.0) {
      fixed = true;
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.*e", sig - 1, v);
      const char* e = std::strchr(buf, 'e');
      const int exp10 = e ? std::atoi(e + 1) : 0;
      k = exp10 + 1;
      fixed = (k >= 0 && k <= sig);
    }
    if (fixed) {
      const int decimals = (v == 0.0) ? sig - 1 : sig - k;
      std::string f = fmt_f(v, width - 4, decimals);
      if (decimals == 0) f = fmt_f(v, width - 5, 0) + ".";
      return f + "    ";
    }
  }
  return fmt_es(v, width, sig);
}

std::string rjust(const std::string& s, int width) {
  if (static_cast<int>(s.size()) > width) return s.substr(0, width);
  return pad_left(s, width);
}

std::string rtrim(const std::string& s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
  return s.substr(0, n);
}

std::string trim(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && (s[b] == ' ' || s[b] == '\t')) ++b;
  return rtrim(s.substr(b));
}

}  // namespace vx
