#include "format_mod.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vx {

static std::string pad_left(const std::string& s, int width) {
  if (static_cast<int>(s.size()) >= width) return s;
  return std::string(width - s.size(), ' ') + s;
}

namespace {

// Text of a value that is not a number: "Infinity", "-Infinity" or "NaN".
const char* non_finite_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "Infinity" : "-Infinity";
}

// "%.*E" of v into buf (size 64), returning the length.  Finite values go
// through std::to_chars, which rounds the exact binary value to the requested
// digits as printf does and writes the same two-or-more-digit exponent; only
// the exponent letter differs.  Everything else is left to snprintf.
int scientific_text(double v, int decimals, char* buf) {
  constexpr int cap = 64;
  if (std::isfinite(v) && decimals >= 0 && decimals <= 40) {
    const std::to_chars_result r = std::to_chars(buf, buf + cap, v, std::chars_format::scientific, decimals);
    if (r.ec == std::errc()) {
      char* e = static_cast<char*>(std::memchr(buf, 'e', static_cast<std::size_t>(r.ptr - buf)));
      if (e) *e = 'E';
      return static_cast<int>(r.ptr - buf);
    }
  }
  const int n = std::isfinite(v) ? std::snprintf(buf, cap, "%.*E", decimals, v)
                                 : std::snprintf(buf, cap, "%s", non_finite_text(v));
  return std::min(std::max(n, 0), cap - 1);
}

}  // namespace

void append_es(std::string& out, double v, int width, int decimals) {
  char buf[64];
  const int n = scientific_text(v, decimals, buf);
  if (n < width) out.append(static_cast<std::size_t>(width - n), ' ');
  out.append(buf, static_cast<std::size_t>(n));
}

std::string fmt_es(double v, int width, int decimals) {
  std::string s;
  s.reserve(static_cast<std::size_t>(std::max(width, 24)));
  append_es(s, v, width, decimals);
  return s;
}

std::string fmt_f(double v, int width, int decimals) {
  char buf[512];
  if (std::isfinite(v)) std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  else std::snprintf(buf, sizeof buf, "%s", non_finite_text(v));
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

std::string fmt_short(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string fmt_sci(double v, int decimals) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.*E", std::max(0, std::min(decimals, 17)), v);
  return buf;
}

}  // namespace vx
