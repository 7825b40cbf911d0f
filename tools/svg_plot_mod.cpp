#include "svg_plot_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vx::plot {

// ---- scales -------------------------------------------------------------------

double Scale::operator()(double v) const {
  double a = d0, b = d1, x = v;
  if (log) {
    if (!(v > 0.0)) return r0;
    if (!(d0 > 0.0 && d1 > 0.0)) return 0.5 * (r0 + r1);
    a = std::log10(d0);
    b = std::log10(d1);
    x = std::log10(v);
  }
  if (a == b) return 0.5 * (r0 + r1);  // empty data interval: the middle of the drawing interval
  return r0 + (x - a) * (r1 - r0) / (b - a);
}

Scale linear_scale(double d0, double d1, double r0, double r1) { return Scale{d0, d1, r0, r1, false}; }

Scale log_scale(double d0, double d1, double r0, double r1) { return Scale{d0, d1, r0, r1, true}; }

namespace {

// 10^e, exact for |e| <= 22 where the power is representable.
double pow10i(int e) {
  static const double p[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (e >= 0 && e <= 22) return p[e];
  if (e < 0 && e >= -22) return 1.0 / p[-e];
  return std::pow(10.0, e);
}

// A step m * 10^e with m in {1, 2, 5}.  k * step is formed as k * m / 10^-e
// for negative e so that 3 * 0.1 comes out as 0.3.
struct Step {
  int m = 1, e = 0;
  double value() const { return e >= 0 ? m * pow10i(e) : m / pow10i(-e); }
  double times(double k) const { return (e >= 0 ? k * m * pow10i(e) : k * m / pow10i(-e)) + 0.0; }  // + 0.0: no -0
  void smaller() {
    if (m == 5) m = 2;
    else if (m == 2) m = 1;
    else { m = 5; --e; }
  }
};

// First and last multiple index of the step inside [lo, hi], with a little
// tolerance for rounding at the ends.
void multiple_range(double lo, double hi, const Step& s, double& k0, double& k1) {
  const double st = s.value();
  k0 = std::ceil(lo / st - 1e-9);
  k1 = std::floor(hi / st + 1e-9);
}

// The nice step for [lo, hi] (lo < hi, both finite), shrunk until at least
// two multiples fall inside.  Returns false when the interval is too small
// to hold a step (underflow).
bool find_step(double lo, double hi, int target, Step& s) {
  const double raw = hi / std::max(target, 1) - lo / std::max(target, 1);  // no overflow for huge ranges
  if (!(raw > 0.0) || !std::isfinite(raw)) return false;
  s.e = static_cast<int>(std::floor(std::log10(raw)));
  const double f = raw / pow10i(s.e);
  if (f < 1.5) s.m = 1;
  else if (f < 3.0) s.m = 2;
  else if (f < 7.0) s.m = 5;
  else { s.m = 1; ++s.e; }
  for (int guard = 0; guard < 64; ++guard) {
    double k0, k1;
    multiple_range(lo, hi, s, k0, k1);
    if (k1 - k0 >= 1.0) return true;
    s.smaller();
  }
  return true;
}

bool ordered_finite(double& lo, double& hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
  if (lo > hi) std::swap(lo, hi);
  return true;
}

}  // namespace

double nice_step(double lo, double hi, int target) {
  if (!ordered_finite(lo, hi) || !(hi > lo)) return 0.0;
  Step s;
  return find_step(lo, hi, target, s) ? s.value() : 0.0;
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
  std::vector<double> t;
  if (!ordered_finite(lo, hi)) return t;
  if (lo == hi) return {lo};
  Step s;
  if (find_step(lo, hi, target, s)) {
    double k0, k1;
    multiple_range(lo, hi, s, k0, k1);
    for (double k = k0; k <= k1 && t.size() < 1000; k += 1.0) {
      const double v = s.times(k);
      if (t.empty() || v > t.back()) t.push_back(v);  // rounding at extreme magnitudes may repeat a value
    }
  }
  if (t.size() < 2) t = {lo, hi};  // an interval too narrow for its own magnitude
  return t;
}

void nice_range(double& lo, double& hi, int target) {
  if (!ordered_finite(lo, hi)) return;
  if (lo == hi) {
    const double half = lo == 0.0 ? 0.5 : 0.1 * std::fabs(lo);
    const double c = lo;
    lo = c - half;
    hi = c + half;
    if (!(hi > lo)) return;  // denormal value: nothing sensible to widen
    if (c == 0.0) return;
  }
  Step s;
  if (!find_step(lo, hi, target, s)) return;
  const double st = s.value();
  lo = s.times(std::floor(lo / st + 1e-9));
  hi = s.times(std::ceil(hi / st - 1e-9));
}

std::vector<double> log_ticks(double lo, double hi) {
  std::vector<double> t;
  if (!ordered_finite(lo, hi) || !(lo > 0.0)) return t;
  const int e0 = static_cast<int>(std::ceil(std::log10(lo) - 1e-9));
  const int e1 = static_cast<int>(std::floor(std::log10(hi) + 1e-9));
  for (int e = e0; e <= e1; ++e) t.push_back(pow10i(e));
  if (t.size() >= 3) return t;
  t.clear();
  for (int e = e0 - 1; e <= e1; ++e)
    for (int m : {1, 2, 5}) {
      const double v = m * pow10i(e);
      if (v >= lo * (1 - 1e-9) && v <= hi * (1 + 1e-9)) t.push_back(v);
    }
  if (t.size() < 2) t = nice_ticks(lo, hi, 4);  // less than a factor 2.5: plain ticks
  return t;
}

void log_range(double& lo, double& hi) {
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > 0.0)) {
    lo = 1.0;
    hi = 10.0;
    return;
  }
  if (!(lo > 0.0)) lo = hi;
  if (lo > hi) std::swap(lo, hi);
  lo = pow10i(static_cast<int>(std::floor(std::log10(lo) + 1e-9)));
  hi = pow10i(static_cast<int>(std::ceil(std::log10(hi) - 1e-9)));
  if (lo == hi) {  // a single power of ten: one decade either side
    lo /= 10.0;
    hi *= 10.0;
  }
}

namespace {

// "2.500e-04" -> "2.5e-04", "1.0e+06" -> "1e+06", "0.50" -> "0.5".
std::string strip_zeros(const char* s) {
  std::string out(s);
  const std::size_t epos = out.find('e');
  std::string mant = out.substr(0, epos), exp = epos == std::string::npos ? "" : out.substr(epos);
  if (mant.find('.') != std::string::npos) {
    while (!mant.empty() && mant.back() == '0') mant.pop_back();
    if (!mant.empty() && mant.back() == '.') mant.pop_back();
  }
  out = mant + exp;
  if (out == "-0") out = "0";
  return out;
}

std::string scientific(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", std::clamp(decimals, 0, 16), v);
  return strip_zeros(buf);
}

std::string fixed(double v, int decimals) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", std::clamp(decimals, 0, 20), v);
  return strip_zeros(buf);
}

int decimal_exponent(double v) { return static_cast<int>(std::floor(std::log10(std::fabs(v)))); }

bool plain_magnitude(double a) { return a >= 1e-4 && a < 1e6; }

// Fewest significant digits that read back as v, printed plainly when the
// magnitude allows.
std::string shortest(double v) {
  if (!std::isfinite(v)) return "0";
  if (v == 0.0) return "0";
  char buf[64];
  int p = 1;
  for (; p < 17; ++p) {
    std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::snprintf(buf, sizeof buf, "%.*e", p - 1, v);
  const int e = std::atoi(std::strchr(buf, 'e') + 1);
  if (plain_magnitude(std::fabs(v))) return fixed(v, std::max(0, p - 1 - e));
  return strip_zeros(buf);
}

// Power of ten of the last significant digit of a step (0.25 -> -2,
// 1000 -> 3, 2e-5 -> -5).
int last_digit_exponent(double step) {
  int p = decimal_exponent(step);
  for (int guard = 0; guard < 17; ++guard, --p) {
    const double q = step / pow10i(p);
    if (std::fabs(q - std::round(q)) <= 1e-6 * std::max(1.0, std::fabs(q))) break;
  }
  return p;
}

}  // namespace

std::string tick_label(double v, double step) {
  if (!std::isfinite(v)) return "0";
  if (!(step > 0.0) || !std::isfinite(step)) return shortest(v);
  if (std::fabs(v) <= step * 1e-6) return "0";
  const int p = last_digit_exponent(step);
  // Map coordinates (UTM northings of several million metres, ticks a few
  // hundred metres apart) read best in full: large values stay plain while
  // the step is finer than 1e5 and the value below 1e9.
  const double a = std::fabs(v);
  const bool large = a >= 1e9 || (a >= 1e6 && step >= 1e5);
  if (large || step < 1e-4) return scientific(v, std::max(0, decimal_exponent(v) - p));
  return fixed(v, std::max(0, -p));
}

// ---- colours --------------------------------------------------------------------

std::string to_hex(Rgb c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

namespace {

// Nine evenly spaced anchors, linear interpolation between them.
Rgb interpolate(const Rgb (&a)[9], double t) {
  if (std::isnan(t)) return Rgb{0xbd, 0xbd, 0xbd};
  t = std::clamp(t, 0.0, 1.0) * 8.0;
  const int i = std::min(static_cast<int>(t), 7);
  const double f = t - i;
  auto mix = [f](unsigned char x, unsigned char y) {
    return static_cast<unsigned char>(std::lround(x + (static_cast<double>(y) - x) * f));
  };
  return Rgb{mix(a[i].r, a[i + 1].r), mix(a[i].g, a[i + 1].g), mix(a[i].b, a[i + 1].b)};
}

constexpr Rgb viridis[9] = {{0x44, 0x01, 0x54}, {0x47, 0x2d, 0x7b}, {0x3b, 0x52, 0x8b},
                            {0x2c, 0x72, 0x8e}, {0x21, 0x90, 0x8c}, {0x27, 0xad, 0x81},
                            {0x5d, 0xc8, 0x63}, {0xaa, 0xdc, 0x32}, {0xfd, 0xe7, 0x25}};
// Blue - white - red (the nine-class red-blue diverging scheme, blue end first).
constexpr Rgb blue_white_red[9] = {{0x21, 0x66, 0xac}, {0x43, 0x93, 0xc3}, {0x92, 0xc5, 0xde},
                                   {0xd1, 0xe5, 0xf0}, {0xf7, 0xf7, 0xf7}, {0xfd, 0xdb, 0xc7},
                                   {0xf4, 0xa5, 0x82}, {0xd6, 0x60, 0x4d}, {0xb2, 0x18, 0x2b}};

}  // namespace

Rgb sequential_colour(double t) { return interpolate(viridis, t); }

Rgb diverging_colour(double t) { return interpolate(blue_white_red, t); }

Rgb ColourScale::operator()(double v) const {
  if (std::isnan(v)) return Rgb{0xbd, 0xbd, 0xbd};
  const double t = hi > lo ? (v - lo) / (hi - lo) : 0.5;
  return diverging ? diverging_colour(t) : sequential_colour(t);
}

ColourScale sequential_scale(const std::vector<double>& v) {
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (double x : v)
    if (std::isfinite(x)) {
      lo = std::min(lo, x);
      hi = std::max(hi, x);
    }
  if (!(lo <= hi)) return ColourScale{0.0, 1.0, false};
  if (lo == hi) {
    const double half = lo == 0.0 ? 0.5 : 0.05 * std::fabs(lo);
    return ColourScale{lo - half, hi + half, false};
  }
  return ColourScale{lo, hi, false};
}

ColourScale symmetric_scale(const std::vector<double>& v) {
  double a = 0.0;
  for (double x : v)
    if (std::isfinite(x)) a = std::max(a, std::fabs(x));
  if (a == 0.0) a = 1.0;
  return ColourScale{-a, a, true};
}

// ---- SVG text -------------------------------------------------------------------

std::string xml_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and line ends are not allowed in XML.
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t' && ch != '\n' && ch != '\r') out += ' ';
        else out += ch;
    }
  }
  return out;
}

// ---- figures ------------------------------------------------------------------

namespace {

constexpr const char* text_colour = "#333333";
constexpr const char* frame_colour = "#444444";
constexpr const char* grid_colour = "#e5e5e5";
constexpr double tick_font = 10.5, label_font = 12.0, title_font = 14.0;

// Rough width of a text in sans-serif at the given size.
double text_width(const std::string& s, double size) { return 0.58 * size * static_cast<double>(s.size()); }

// Appends a pixel coordinate: two decimals at most, no trailing zeros, never
// "nan", "inf" or "-0".
void num(std::string& o, double v) {
  if (!std::isfinite(v)) v = 0.0;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  if (n <= 0 || n >= static_cast<int>(sizeof buf)) {
    o += '0';
    return;
  }
  while (n > 0 && buf[n - 1] == '0') --n;
  if (n > 0 && buf[n - 1] == '.') --n;
  buf[n] = '\0';
  if (std::strcmp(buf, "-0") == 0 || n == 0) o += '0';
  else o.append(buf, static_cast<std::size_t>(n));
}

// Appends ` name="value"` with a numeric value.
void attr(std::string& o, const char* name, double v) {
  o += ' ';
  o += name;
  o += "=\"";
  num(o, v);
  o += '"';
}

// The figure under construction.
class Svg {
 public:
  Svg(double width, double height, const std::string& title, std::size_t reserve = 0) {
    o.reserve(reserve + 8192);
    o += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
    num(o, width);
    o += ' ';
    num(o, height);
    o += '"';
    attr(o, "width", width);
    attr(o, "height", height);
    o += " class=\"vx-figure\" role=\"img\" font-family=\"sans-serif\"><title>";
    o += xml_escape(title);
    o += "</title>\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    text(width / 2, 20, title, title_font, "middle", " font-weight=\"bold\"");
  }

  // Text with its baseline at y (anchor: start, middle or end).
  void text(double x, double y, const std::string& s, double size, const char* anchor, const char* extra = "",
            const char* fill = text_colour) {
    o += "<text";
    attr(o, "x", x);
    attr(o, "y", y);
    attr(o, "font-size", size);
    o += " text-anchor=\"";
    o += anchor;
    o += "\" fill=\"";
    o += fill;
    o += '"';
    o += extra;
    o += '>';
    o += xml_escape(s);
    o += "</text>\n";
  }

  // Text turned to read upwards, centred on (x, y).
  void vertical_text(double x, double y, const std::string& s, double size) {
    std::string rot = " transform=\"rotate(-90 ";
    num(rot, x);
    rot += ' ';
    num(rot, y);
    rot += ")\"";
    text(x, y, s, size, "middle", rot.c_str());
  }

  void line(double x1, double y1, double x2, double y2, const char* stroke, double width, const char* extra = "") {
    o += "<line";
    attr(o, "x1", x1);
    attr(o, "y1", y1);
    attr(o, "x2", x2);
    attr(o, "y2", y2);
    o += " stroke=\"";
    o += stroke;
    o += '"';
    attr(o, "stroke-width", width);
    o += extra;
    o += "/>\n";
  }

  // Rectangle; fill and extra attributes as given.
  void rect(double x, double y, double w, double h, const std::string& fill, const char* extra = "") {
    o += "<rect";
    attr(o, "x", x);
    attr(o, "y", y);
    attr(o, "width", std::max(w, 0.0));
    attr(o, "height", std::max(h, 0.0));
    o += " fill=\"";
    o += fill;
    o += '"';
    o += extra;
    o += "/>\n";
  }

  void circle(double x, double y, double r, const std::string& fill, const char* extra = "") {
    o += "<circle";
    attr(o, "cx", x);
    attr(o, "cy", y);
    attr(o, "r", r);
    o += " fill=\"";
    o += fill;
    o += '"';
    o += extra;
    o += "/>\n";
  }

  // Polyline through the points (at least two) with the given stroke.
  void polyline(const std::vector<std::pair<double, double>>& p, const std::string& stroke, double width,
                const char* extra = "") {
    if (p.size() < 2) return;
    o += "<polyline fill=\"none\" stroke=\"";
    o += stroke;
    o += '"';
    attr(o, "stroke-width", width);
    o += " stroke-linejoin=\"round\"";
    o += extra;
    o += " points=\"";
    for (std::size_t q = 0; q < p.size(); ++q) {
      if (q) o += ' ';
      num(o, p[q].first);
      o += ',';
      num(o, p[q].second);
    }
    o += "\"/>\n";
  }

  std::string& raw() { return o; }

  std::string finish() {
    o += "</svg>\n";
    return std::move(o);
  }

 private:
  std::string o;
};

// The plot area in pixels.
struct Box {
  double l = 0, t = 0, r = 0, b = 0;
  double w() const { return r - l; }
  double h() const { return b - t; }
};

// One axis: its data interval, ticks, their labels and the axis label.
struct Axis {
  double lo = 0, hi = 1;
  bool log = false;
  std::vector<double> ticks;
  std::vector<std::string> labels;
  std::string label;
  Scale scale;

  double max_label_width() const {
    double w = 0;
    for (const auto& s : labels) w = std::max(w, text_width(s, tick_font));
    return w;
  }
};

// Data extent widened by `frac` of its span on both sides (in decades on a
// log axis); an empty extent becomes a small interval around the value.
void pad_extent(double& lo, double& hi, bool log, double frac) {
  if (log) {
    if (lo == hi) {
      lo /= 3.0;
      hi *= 3.0;
      return;
    }
    const double f = std::pow(hi / lo, frac);
    lo /= f;
    hi *= f;
    return;
  }
  if (lo == hi) {
    nice_range(lo, hi);
    return;
  }
  const double d = (hi - lo) * frac;
  lo -= d;
  hi += d;
}

// Axis over [lo, hi] (finite, lo < hi; lo > 0 on a log axis) with its ticks
// and labels.  integer: ticks at whole numbers only.
Axis make_axis(double lo, double hi, bool log, int target, bool integer, const std::string& label) {
  Axis a;
  a.lo = lo;
  a.hi = hi;
  a.log = log;
  a.label = label;
  double step = 0.0;  // log axes: the shortest form of each value
  if (log) {
    a.ticks = log_ticks(lo, hi);
  } else if (integer) {
    step = std::max(1.0, std::round(nice_step(lo, hi, target)));
    for (double k = std::ceil(lo / step - 1e-9); k * step <= hi + 1e-9 && a.ticks.size() < 1000; k += 1.0)
      a.ticks.push_back(k * step + 0.0);
  } else {
    a.ticks = nice_ticks(lo, hi, target);
    step = nice_step(lo, hi, target);
  }
  for (double t : a.ticks) a.labels.push_back(tick_label(t, step));
  return a;
}

// The finite extent of some values (positive only when `positive`); false
// when there is none.
struct Extent {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return !(lo <= hi); }
};

bool usable(double v, bool log) { return std::isfinite(v) && (!log || v > 0.0); }

constexpr double title_band = 34.0, bottom_band = 46.0;

// Plot area for a figure of the given size: room on the left for the y tick
// labels and axis label, on the right for `right` pixels (a colour bar).
Box plot_box(double width, double height, const Axis& y, double right) {
  Box b;
  b.l = std::max(44.0, y.max_label_width() + 36.0);
  b.t = title_band;
  b.r = std::max(b.l + 40.0, width - right);
  b.b = std::max(b.t + 40.0, height - bottom_band);
  return b;
}

// Right margin taken by a colour bar and its labels.
constexpr double bar_gap = 16.0, bar_width = 14.0;
double colour_bar_margin(const ColourScale& c, const std::string& units) {
  double w = 0;
  const double step = nice_step(c.lo, c.hi, 5);
  for (double t : nice_ticks(c.lo, c.hi, 5)) w = std::max(w, text_width(tick_label(t, step), tick_font));
  return bar_gap + bar_width + 7.0 + w + (units.empty() ? 8.0 : 24.0);
}

// Light grid lines at the ticks (drawn under the data).
void draw_grid(Svg& s, const Box& b, const Axis& x, const Axis& y) {
  for (double t : x.ticks) {
    const double px = x.scale(t);
    if (px >= b.l - 0.5 && px <= b.r + 0.5) s.line(px, b.t, px, b.b, grid_colour, 1);
  }
  for (double t : y.ticks) {
    const double py = y.scale(t);
    if (py >= b.t - 0.5 && py <= b.b + 0.5) s.line(b.l, py, b.r, py, grid_colour, 1);
  }
}

// Every k-th label so that neighbours do not overlap.
std::size_t label_stride(const std::vector<std::string>& labels, double room, double size, double gap) {
  if (labels.size() < 2 || room <= 0) return 1;
  double w = 0;
  for (const auto& l : labels) w = std::max(w, text_width(l, size) + gap);
  const double per = room / static_cast<double>(labels.size());
  return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(w / per)));
}

// Frame, tick marks, tick labels and axis labels (drawn over the data).
// The x axis label is centred under the frame, moved left when it would
// reach past x_label_limit (room kept for a legend on its line).
void draw_axes(Svg& s, const Box& b, const Axis& x, const Axis& y, double x_label_limit = 1e300) {
  s.rect(b.l, b.t, b.w(), b.h(), "none", " stroke=\"#444444\" stroke-width=\"1\"");
  const std::size_t kx = label_stride(x.labels, b.w(), tick_font, 8.0);
  for (std::size_t q = 0; q < x.ticks.size(); ++q) {
    const double px = x.scale(x.ticks[q]);
    if (px < b.l - 0.5 || px > b.r + 0.5) continue;
    s.line(px, b.b, px, b.b + 5, frame_colour, 1);
    if (q % kx == 0) s.text(px, b.b + 17, x.labels[q], tick_font, "middle");
  }
  // y labels need about 14 px of height each.
  const std::size_t ky =
      y.ticks.size() < 2 ? 1 : std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(14.0 * y.ticks.size() / b.h())));
  for (std::size_t q = 0; q < y.ticks.size(); ++q) {
    const double py = y.scale(y.ticks[q]);
    if (py < b.t - 0.5 || py > b.b + 0.5) continue;
    s.line(b.l - 5, py, b.l, py, frame_colour, 1);
    if (q % ky == 0) s.text(b.l - 7, py, y.labels[q], tick_font, "end", " dy=\"0.35em\"");
  }
  const double half = 0.5 * text_width(x.label, label_font);
  s.text(std::min(0.5 * (b.l + b.r), x_label_limit - half), b.b + 37, x.label, label_font, "middle");
  s.vertical_text(std::max(12.0, b.l - 7 - y.max_label_width() - 12), 0.5 * (b.t + b.b), y.label, label_font);
}

// Vertical colour bar right of the plot area, ticks and labels on its right,
// the units label beyond them reading upwards.
void draw_colour_bar(Svg& s, const Box& b, const ColourScale& c, const std::string& units) {
  const double x0 = b.r + bar_gap, top = b.t, bot = b.b;
  constexpr int slices = 64;
  const double hs = (bot - top) / slices;
  for (int q = 0; q < slices; ++q) {
    const double t = (q + 0.5) / slices;
    const Rgb col = c.diverging ? diverging_colour(t) : sequential_colour(t);
    // Each slice overlaps the next a little so that no seams show.
    s.rect(x0, bot - (q + 1) * hs, bar_width, hs + (q + 1 < slices ? 0.6 : 0.0), to_hex(col));
  }
  s.rect(x0, top, bar_width, bot - top, "none", " stroke=\"#444444\" stroke-width=\"1\"");
  const Scale sc = linear_scale(c.lo, c.hi, bot, top);
  const double step = nice_step(c.lo, c.hi, 5);
  double wmax = 0;
  for (double t : nice_ticks(c.lo, c.hi, 5)) {
    const double py = sc(t);
    if (py < top - 0.5 || py > bot + 0.5) continue;
    const std::string l = tick_label(t, step);
    wmax = std::max(wmax, text_width(l, tick_font));
    s.line(x0 + bar_width, py, x0 + bar_width + 4, py, frame_colour, 1);
    s.text(x0 + bar_width + 7, py, l, tick_font, "start", " dy=\"0.35em\"");
  }
  if (!units.empty()) s.vertical_text(x0 + bar_width + 7 + wmax + 12, 0.5 * (top + bot), units, label_font);
}

// Opens the data layer: a nested viewport over the plot area, which clips
// what it holds to the area without needing document-wide ids.
void open_data_layer(Svg& s, const Box& b, const char* extra = "") {
  std::string& o = s.raw();
  o += "<svg";
  attr(o, "x", b.l);
  attr(o, "y", b.t);
  attr(o, "width", b.w());
  attr(o, "height", b.h());
  o += " viewBox=\"";
  num(o, b.l);
  o += ' ';
  num(o, b.t);
  o += ' ';
  num(o, b.w());
  o += ' ';
  num(o, b.h());
  o += "\" overflow=\"hidden\"><g class=\"vx-data\"";
  o += extra;
  o += ">\n";
}

void close_data_layer(Svg& s) { s.raw() += "</g></svg>\n"; }

// A legend entry: a short line sample (and a marker) followed by its text.
struct LegendEntry {
  std::string text, colour;
  bool line = true, marker = false;
};

// Legend box inside the plot area, in the corner (top right, bottom right,
// top left, bottom left, in this order of preference) that covers the
// fewest of the drawn points `pts` (pixels).
void draw_legend(Svg& s, const Box& b, const std::vector<LegendEntry>& e,
                 const std::vector<std::pair<double, double>>& pts = {}) {
  if (e.empty()) return;
  double w = 0;
  for (const auto& x : e) w = std::max(w, text_width(x.text, tick_font));
  const double bw = w + 36, bh = 8 + 15.0 * static_cast<double>(e.size());
  const double corners[4][2] = {
      {b.r - bw - 6, b.t + 6}, {b.r - bw - 6, b.b - bh - 6}, {b.l + 6, b.t + 6}, {b.l + 6, b.b - bh - 6}};
  double x0 = corners[0][0], y0 = corners[0][1];
  std::size_t fewest = pts.size() + 1;
  for (const auto& c : corners) {
    std::size_t under = 0;
    for (const auto& p : pts)
      under += p.first >= c[0] - 4 && p.first <= c[0] + bw + 4 && p.second >= c[1] - 4 && p.second <= c[1] + bh + 4;
    if (under < fewest) fewest = under, x0 = c[0], y0 = c[1];
  }
  s.rect(x0, y0, bw, bh, "#ffffff", " fill-opacity=\"0.85\" stroke=\"#bbbbbb\" stroke-width=\"0.8\"");
  for (std::size_t q = 0; q < e.size(); ++q) {
    const double yy = y0 + 4 + 15.0 * static_cast<double>(q) + 7.5;
    if (e[q].line) s.line(x0 + 6, yy, x0 + 24, yy, e[q].colour.c_str(), 1.8);
    if (e[q].marker) s.circle(x0 + 15, yy, 3, e[q].colour);
    s.text(x0 + 30, yy, e[q].text, tick_font, "start", " dy=\"0.35em\"");
  }
}

void no_data_note(Svg& s, const Box& b) { s.text(0.5 * (b.l + b.r), 0.5 * (b.t + b.b), "no data", label_font, "middle"); }

}  // namespace

std::string line_chart(const ChartSpec& spec, double width, double height) {
  Extent ex, ey;
  for (const auto& sr : spec.series)
    for (std::size_t q = 0; q < std::min(sr.x.size(), sr.y.size()); ++q)
      if (usable(sr.x[q], spec.logx) && usable(sr.y[q], spec.logy)) {
        ex.add(sr.x[q]);
        ey.add(sr.y[q]);
      }
  const bool no_points = ex.empty();
  for (const auto& h : spec.hlines)
    if (usable(h.value, spec.logy)) ey.add(h.value);
  if (ex.empty()) {
    ex.lo = spec.logx ? 1.0 : 0.0;
    ex.hi = spec.logx ? 10.0 : 1.0;
  }
  if (ey.empty()) {
    ey.lo = spec.logy ? 1.0 : 0.0;
    ey.hi = spec.logy ? 10.0 : 1.0;
  }
  if (spec.integer_x && !spec.logx && ex.hi - ex.lo < 2.0) {
    const double c = 0.5 * (ex.lo + ex.hi);
    ex.lo = c - 1.0;
    ex.hi = c + 1.0;
  }
  pad_extent(ex.lo, ex.hi, spec.logx, 0.04);
  pad_extent(ey.lo, ey.hi, spec.logy, 0.06);

  Axis ax = make_axis(ex.lo, ex.hi, spec.logx, 6, spec.integer_x && !spec.logx, spec.xlabel);
  Axis ay = make_axis(ey.lo, ey.hi, spec.logy, 5, false, spec.ylabel);
  const Box b = plot_box(width, height, ay, 16.0);
  ax.scale = spec.logx ? log_scale(ax.lo, ax.hi, b.l, b.r) : linear_scale(ax.lo, ax.hi, b.l, b.r);
  ay.scale = spec.logy ? log_scale(ay.lo, ay.hi, b.b, b.t) : linear_scale(ay.lo, ay.hi, b.b, b.t);

  Svg s(width, height, spec.title);
  draw_grid(s, b, ax, ay);
  open_data_layer(s, b);
  for (const auto& h : spec.hlines) {
    if (!usable(h.value, spec.logy)) continue;
    const double py = ay.scale(h.value);
    s.line(b.l, py, b.r, py, h.colour.c_str(), 1.3, " stroke-dasharray=\"6,4\"");
  }
  for (const auto& v : spec.vlines) {
    if (!usable(v.value, spec.logx)) continue;
    const double px = ax.scale(v.value);
    if (px < b.l || px > b.r) continue;
    s.line(px, b.t, px, b.b, v.colour.c_str(), 1.3, " stroke-dasharray=\"2,3\" class=\"vx-vline\"");
  }
  std::vector<std::pair<double, double>> run;
  for (const auto& sr : spec.series) {
    const std::size_t n = std::min(sr.x.size(), sr.y.size());
    // Lines break where a point is skipped rather than bridging the gap.
    if (sr.line) {
      run.clear();
      for (std::size_t q = 0; q <= n; ++q) {
        if (q < n && usable(sr.x[q], spec.logx) && usable(sr.y[q], spec.logy)) {
          run.emplace_back(ax.scale(sr.x[q]), ay.scale(sr.y[q]));
        } else {
          s.polyline(run, sr.colour, 1.8);
          run.clear();
        }
      }
    }
    const bool labels = sr.point_labels.size() == sr.x.size();
    for (std::size_t q = 0; q < n; ++q) {
      if (!usable(sr.x[q], spec.logx) || !usable(sr.y[q], spec.logy)) continue;
      const double px = ax.scale(sr.x[q]), py = ay.scale(sr.y[q]);
      if (sr.markers) s.circle(px, py, 3, sr.colour);
      if (labels && !sr.point_labels[q].empty()) s.text(px + 4, py - 5, sr.point_labels[q], 9, "start");
    }
  }
  close_data_layer(s);
  // Reference line labels sit just above their line at the left end: a
  // misfit target is approached from above towards the right, so the left
  // end stays clear of the points.
  for (const auto& h : spec.hlines) {
    if (!usable(h.value, spec.logy) || h.label.empty()) continue;
    s.text(b.l + 4, ay.scale(h.value) - 4, h.label, 10, "start", "", h.colour.c_str());
  }
  for (const auto& v : spec.vlines) {
    if (!usable(v.value, spec.logx) || v.label.empty()) continue;
    const double px = ax.scale(v.value);
    if (px >= b.l && px <= b.r) s.text(px + 3, b.b - 6, v.label, 10, "start", "", v.colour.c_str());
  }
  draw_axes(s, b, ax, ay);
  if (spec.series.size() > 1) {
    std::vector<LegendEntry> e;
    std::vector<std::pair<double, double>> pts;
    for (const auto& sr : spec.series) {
      e.push_back({sr.name, sr.colour, sr.line, sr.markers});
      for (std::size_t q = 0; q < std::min(sr.x.size(), sr.y.size()); ++q)
        if (usable(sr.x[q], spec.logx) && usable(sr.y[q], spec.logy))
          pts.emplace_back(ax.scale(sr.x[q]), ay.scale(sr.y[q]));
    }
    draw_legend(s, b, e, pts);
  }
  if (no_points) no_data_note(s, b);
  return s.finish();
}

std::string point_map(const MapSpec& spec, double width, double height) {
  const std::size_t n = std::min({spec.x.size(), spec.y.size(), spec.v.size()});
  Extent ex, ey;
  std::size_t count = 0;
  for (std::size_t q = 0; q < n; ++q)
    if (std::isfinite(spec.x[q]) && std::isfinite(spec.y[q]) && std::isfinite(spec.v[q])) {
      ex.add(spec.x[q]);
      ey.add(spec.y[q]);
      ++count;
    }
  if (count == 0) ex.lo = ey.lo = 0.0, ex.hi = ey.hi = 1.0;
  // A single point or a straight profile still gets a square-ish frame.
  double dx = ex.hi - ex.lo, dy = ey.hi - ey.lo;
  if (dx == 0.0 && dy == 0.0) dx = dy = std::max(1.0, 0.1 * std::max(std::fabs(ex.lo), std::fabs(ey.lo)));
  const double cx = 0.5 * (ex.lo + ex.hi), cy = 0.5 * (ey.lo + ey.hi);

  // The plot area depends on the width of the y tick labels, which depend on
  // the y interval shown: a first pass with a guessed area fixes the labels,
  // the second lays the map out in the area they leave.
  const double right = colour_bar_margin(spec.colours, spec.units);
  Box b{64.0, title_band, width - right, height - bottom_band};
  Axis ax, ay;
  double radius = spec.marker_radius;
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 2; ++pass) {
    const double w = std::max(b.w(), 10.0), h = std::max(b.h(), 10.0);
    if (!(spec.marker_radius > 0.0)) {
      // Discs of about 0.45 x the typical point spacing nearly touch on a grid.
      const double sc = std::min(dx > 0 ? w / dx : inf, dy > 0 ? h / dy : inf);
      const double wpx = dx * sc, hpx = dy * sc;
      const double spacing = std::min(wpx, hpx) < 1.0
                                 ? std::max(wpx, hpx) / std::max(static_cast<double>(count) - 1.0, 1.0)
                                 : std::sqrt(wpx * hpx / std::max(static_cast<double>(count), 1.0));
      radius = std::clamp(0.45 * spacing, 1.5, 8.0);
    }
    // Equal metres per pixel, the data fitted into the area less a margin
    // that keeps the discs inside the frame, the shown interval filling it.
    const double inset = radius + 3.0;
    const double wi = std::max(w - 2 * inset, 4.0), hi = std::max(h - 2 * inset, 4.0);
    const double sc = std::min(dx > 0 ? wi / dx : inf, dy > 0 ? hi / dy : inf);
    const double hx = 0.5 * w / sc, hy = 0.5 * h / sc;  // half extents shown (metres)
    ax = make_axis(cx - hx, cx + hx, false, 5, false, spec.xlabel);
    ay = make_axis(cy - hy, cy + hy, false, 5, false, spec.ylabel);
    if (pass == 0) b = plot_box(width, height, ay, right);
  }
  ax.scale = linear_scale(ax.lo, ax.hi, b.l, b.r);
  ay.scale = linear_scale(ay.lo, ay.hi, b.b, b.t);

  Svg s(width, height, spec.title, count * 80);
  draw_grid(s, b, ax, ay);
  open_data_layer(s, b, " stroke=\"#555555\" stroke-width=\"0.4\"");
  for (std::size_t q = 0; q < n; ++q) {
    if (!std::isfinite(spec.x[q]) || !std::isfinite(spec.y[q]) || !std::isfinite(spec.v[q])) continue;
    s.circle(ax.scale(spec.x[q]), ay.scale(spec.y[q]), radius, to_hex(spec.colours(spec.v[q])));
  }
  // Rings around the marked points, over the discs.
  bool any_marked = false;
  for (std::size_t q = 0; q < std::min(n, spec.marked.size()); ++q) {
    if (!spec.marked[q] || !std::isfinite(spec.x[q]) || !std::isfinite(spec.y[q]) || !std::isfinite(spec.v[q]))
      continue;
    s.circle(ax.scale(spec.x[q]), ay.scale(spec.y[q]), radius + 1.5, "none",
             " stroke=\"#000000\" stroke-width=\"1.5\" class=\"vx-marked\"");
    any_marked = true;
  }
  close_data_layer(s);
  // Key of the rings on the x label's line, at the right.
  const bool key = any_marked && !spec.marked_label.empty();
  const double key_left = b.r - text_width(spec.marked_label, tick_font) - 14;
  draw_axes(s, b, ax, ay, key ? key_left - 10 : 1e300);
  draw_colour_bar(s, b, spec.colours, spec.units);
  if (key) {
    const double y = b.b + 37;
    s.circle(key_left + 4.5, y - 3.5, 4.5, "none", " stroke=\"#000000\" stroke-width=\"1.5\"");
    s.text(b.r, y, spec.marked_label, tick_font, "end");
  }
  if (count == 0) no_data_note(s, b);
  return s.finish();
}

std::string histogram(const HistogramSpec& spec, double width, double height) {
  Extent ev;
  std::size_t n = 0;
  for (double x : spec.values)
    if (std::isfinite(x)) {
      ev.add(x);
      ++n;
    }
  double lo = spec.lo, hi = spec.hi;
  if (!(std::isfinite(lo) && std::isfinite(hi) && hi > lo)) {
    lo = ev.empty() ? 0.0 : ev.lo;
    hi = ev.empty() ? 1.0 : ev.hi;
    if (lo == hi) {  // all values equal: a unit-wide bin range around them
      lo -= 0.5;
      hi += 0.5;
    }
  }
  const int bins = spec.bins > 0
                       ? spec.bins
                       : std::max(5, n > 0 ? static_cast<int>(std::ceil(std::log2(static_cast<double>(n)))) + 1 : 5);
  const double bw = (hi - lo) / bins;
  // Values outside a caller-given range are left out.
  std::vector<std::size_t> counts(static_cast<std::size_t>(bins), 0);
  for (double x : spec.values) {
    if (!std::isfinite(x) || x < lo || x > hi) continue;
    const int k = std::min(bins - 1, static_cast<int>((x - lo) / bw));
    ++counts[static_cast<std::size_t>(std::max(k, 0))];
  }
  const double peak_count = static_cast<double>(*std::max_element(counts.begin(), counts.end()));
  constexpr double inv_sqrt_2pi = 0.3989422804014327;
  const double curve_scale = static_cast<double>(n) * bw;
  const double top = std::max({peak_count, spec.normal_curve ? curve_scale * inv_sqrt_2pi : 0.0, 1.0}) * 1.08;

  Axis ax = make_axis(lo, hi, false, 6, false, spec.xlabel);
  Axis ay = make_axis(0.0, top, false, 5, true, "count");
  const Box b = plot_box(width, height, ay, 16.0);
  ax.scale = linear_scale(lo, hi, b.l, b.r);
  ay.scale = linear_scale(0.0, top, b.b, b.t);

  Svg s(width, height, spec.title);
  draw_grid(s, b, ax, ay);
  open_data_layer(s, b, " stroke=\"#ffffff\" stroke-width=\"0.6\"");
  for (int k = 0; k < bins; ++k) {
    if (counts[static_cast<std::size_t>(k)] == 0) continue;
    const double x0 = ax.scale(lo + k * bw), x1 = ax.scale(lo + (k + 1) * bw);
    const double y1 = ay.scale(static_cast<double>(counts[static_cast<std::size_t>(k)]));
    s.rect(x0, y1, x1 - x0, b.b - y1, "#4c78a8");
  }
  close_data_layer(s);
  if (spec.normal_curve && n > 0) {
    constexpr int samples = 120;
    std::vector<std::pair<double, double>> p;
    p.reserve(samples + 1);
    for (int q = 0; q <= samples; ++q) {
      const double x = lo + (hi - lo) * q / samples;
      p.emplace_back(ax.scale(x), ay.scale(curve_scale * inv_sqrt_2pi * std::exp(-0.5 * x * x)));
    }
    s.polyline(p, "#d62728", 1.8);
  }
  draw_axes(s, b, ax, ay);
  if (spec.normal_curve && n > 0) draw_legend(s, b, {{"N(0, 1)", "#d62728", true, false}});
  if (n == 0) no_data_note(s, b);
  return s.finish();
}

namespace {

constexpr double marks_band = 16.0;   // extra height for the key line of the overlays
constexpr const char* veil_stroke = "#111111";
constexpr const char* station_fill = "#111111";
constexpr const char* well_stroke = "#6a3d9a";

bool has_marks(const SectionMarks& m, std::size_t ncells) {
  return (!m.veiled.empty() && m.veiled.size() == ncells) || !m.stations.empty() || !m.wells.empty();
}

// Triangle pointing down with its tip at (x, y).
void station_marker(Svg& s, double x, double y, bool open) {
  std::string& o = s.raw();
  o += "<polygon class=\"vx-station\" points=\"";
  num(o, x - 4.5);
  o += ',';
  num(o, y - 7.5);
  o += ' ';
  num(o, x + 4.5);
  o += ',';
  num(o, y - 7.5);
  o += ' ';
  num(o, x);
  o += ',';
  num(o, y);
  o += open ? "\" fill=\"#ffffff\" stroke=\"" : "\" fill=\"";
  o += station_fill;
  o += open ? "\" stroke-width=\"1.2\"/>\n" : "\"/>\n";
}

// The overlays inside the data layer: veil and its border, boreholes, stations.
void draw_section_marks(Svg& s, const SectionSpec& spec, const Axis& ax, const Axis& ay, const Box& b, std::size_t nu,
                        std::size_t nv) {
  const SectionMarks& m = spec.marks;
  if (m.veiled.size() == nu * nv && nu > 0) {
    const auto veiled = [&](std::size_t i, std::size_t j) { return m.veiled[j * nu + i] != 0; };
    const auto cell = [&](std::size_t i, std::size_t j) { return std::isfinite(spec.values[j * nu + i]); };
    for (std::size_t j = 0; j < nv; ++j) {
      const double ytop = ay.scale(spec.v[j + 1]), ybot = ay.scale(spec.v[j]);
      for (std::size_t i = 0; i < nu;) {
        if (!(veiled(i, j) && cell(i, j))) {
          ++i;
          continue;
        }
        std::size_t e = i + 1;
        while (e < nu && veiled(e, j) && cell(e, j)) ++e;
        const double x0 = ax.scale(spec.u[i]);
        s.rect(x0, ytop, ax.scale(spec.u[e]) - x0, ybot - ytop, "#ffffff", " class=\"vx-veil\" fill-opacity=\"0.55\"");
        i = e;
      }
    }
    // Border: cell faces between a veiled and an unveiled cell, one path.
    std::string d;
    const auto seg = [&](double x1, double y1, double x2, double y2) {
      d += 'M';
      num(d, x1);
      d += ',';
      num(d, y1);
      d += 'L';
      num(d, x2);
      d += ',';
      num(d, y2);
    };
    for (std::size_t j = 0; j < nv; ++j)
      for (std::size_t i = 0; i < nu; ++i) {
        if (!cell(i, j)) continue;
        if (i + 1 < nu && cell(i + 1, j) && veiled(i, j) != veiled(i + 1, j)) {
          const double x = ax.scale(spec.u[i + 1]);
          seg(x, ay.scale(spec.v[j]), x, ay.scale(spec.v[j + 1]));
        }
        if (j + 1 < nv && cell(i, j + 1) && veiled(i, j) != veiled(i, j + 1)) {
          const double y = ay.scale(spec.v[j + 1]);
          seg(ax.scale(spec.u[i]), y, ax.scale(spec.u[i + 1]), y);
        }
      }
    if (!d.empty()) {
      std::string& o = s.raw();
      o += "<path class=\"vx-veil-border\" fill=\"none\" stroke=\"";
      o += veil_stroke;
      o += "\" stroke-width=\"1.6\" stroke-dasharray=\"5 3\" d=\"";
      o += d;
      o += "\"/>\n";
    }
  }
  for (const auto& w : m.wells) {
    std::vector<std::pair<double, double>> p;
    for (const auto& q : w)
      if (std::isfinite(q.first) && std::isfinite(q.second)) p.emplace_back(ax.scale(q.first), ay.scale(q.second));
    s.polyline(p, well_stroke, 2.0, " class=\"vx-well\"");
    for (const auto& q : p) s.circle(q.first, q.second, 3.0, well_stroke, " class=\"vx-well-datum\"");
  }
  for (const auto& q : m.stations) {
    if (!std::isfinite(q.first) || !std::isfinite(q.second)) continue;
    const double x = ax.scale(q.first), y = ay.scale(q.second);
    if (x < b.l || x > b.r) continue;
    station_marker(s, x, std::max(y, b.t + 7.5), y < b.t);
  }
}

// The keys of the overlays on a line under the x axis label, from the left.
void draw_marks_keys(Svg& s, const SectionSpec& spec, const Box& b, std::size_t ncells) {
  const SectionMarks& m = spec.marks;
  double x = b.l;
  const double y = b.b + 37 + marks_band;
  if (m.veiled.size() == ncells && !m.veiled_label.empty() &&
      std::any_of(m.veiled.begin(), m.veiled.end(), [](unsigned char c) { return c != 0; })) {
    s.line(x, y - 3.5, x + 20, y - 3.5, veil_stroke, 1.6, " stroke-dasharray=\"5 3\" class=\"vx-veil-key\"");
    s.text(x + 24, y, m.veiled_label, tick_font, "start");
    x += 24 + text_width(m.veiled_label, tick_font) + 14;
  }
  if (!m.stations.empty() && !m.stations_label.empty()) {
    station_marker(s, x + 6, y, false);
    s.text(x + 14, y, m.stations_label, tick_font, "start");
    x += 14 + text_width(m.stations_label, tick_font) + 14;
  }
  if (!m.wells.empty() && !m.wells_label.empty()) {
    s.line(x, y - 3.5, x + 20, y - 3.5, well_stroke, 2.0);
    s.circle(x + 10, y - 3.5, 3.0, well_stroke);
    s.text(x + 24, y, m.wells_label, tick_font, "start");
  }
}

}  // namespace

std::string cell_section(const SectionSpec& spec, double width, double height) {
  const std::size_t nu = spec.u.size() > 1 ? spec.u.size() - 1 : 0;
  const std::size_t nv = spec.v.size() > 1 ? spec.v.size() - 1 : 0;
  bool ok = nu > 0 && nv > 0 && spec.values.size() == nu * nv;
  double u0 = 0, u1 = 1, v0 = 0, v1 = 1;
  if (ok) {
    u0 = spec.u.front();
    u1 = spec.u.back();
    v0 = spec.v.front();
    v1 = spec.v.back();
    ok = std::isfinite(u0) && std::isfinite(u1) && std::isfinite(v0) && std::isfinite(v1) && u1 > u0 && v1 > v0;
    if (!ok) u0 = v0 = 0, u1 = v1 = 1;
  }

  Axis ax = make_axis(u0, u1, false, 6, false, spec.xlabel);
  Axis ay = make_axis(v0, v1, false, 5, false, spec.ylabel);
  const double right = colour_bar_margin(spec.colours, spec.units);
  Box b = plot_box(width, height, ay, right);
  double exaggeration = 1.0;
  if (spec.equal_aspect && ok) {
    // Same metres per pixel on both axes.  A picture wider than the area
    // gets a figure of its own height (no empty bands), with the vertical
    // exaggeration that makes it min_h high when it would be flatter; a
    // taller one is centred, unless it would be a thin sliver.
    constexpr double min_h = 110.0;
    const double data_aspect = (u1 - u0) / (v1 - v0), area_aspect = b.w() / b.h();
    const double rel = data_aspect / area_aspect;
    if (rel > 1.0) {
      double h = b.w() / data_aspect;
      if (h < min_h) {
        exaggeration = min_h / h;
        h *= exaggeration;
      }
      b.b = b.t + h;
      height = b.b + bottom_band;
    } else if (rel >= 0.25) {
      const double w = b.h() * data_aspect, c = 0.5 * (b.l + b.r);
      b.l = c - 0.5 * w;
      b.r = c + 0.5 * w;
    }
  }
  ax.scale = linear_scale(u0, u1, b.l, b.r);
  ay.scale = linear_scale(v0, v1, b.b, b.t);
  const bool marks = ok && has_marks(spec.marks, nu * nv);
  if (marks) height += marks_band;

  Svg s(width, height, spec.title, ok ? nu * nv * 48 : 0);
  open_data_layer(s, b, " shape-rendering=\"crispEdges\"");
  const bool paint_blank = !spec.blank_label.empty();
  bool any_blank = false;
  if (ok) {
    std::vector<double> px(nu + 1);
    for (std::size_t i = 0; i <= nu; ++i) px[i] = ax.scale(spec.u[i]);
    std::vector<Rgb> row(nu);
    // Each rectangle reaches half a pixel into its right and upper
    // neighbours, which are drawn after it, so that anti-aliasing leaves no
    // seams between cells.
    constexpr double overlap = 0.5;
    for (std::size_t j = 0; j < nv; ++j) {
      const double ytop = ay.scale(spec.v[j + 1]) - (j + 1 < nv ? overlap : 0.0), ybot = ay.scale(spec.v[j]);
      const double* val = &spec.values[j * nu];
      for (std::size_t i = 0; i < nu; ++i) row[i] = spec.colours(val[i]);
      // Neighbours of one row with the same colour become one rectangle.
      for (std::size_t i = 0; i < nu;) {
        std::size_t e = i + 1;
        if (!std::isfinite(val[i])) {
          while (e < nu && !std::isfinite(val[e])) ++e;
          any_blank = true;
          if (paint_blank)
            s.rect(px[i], ytop, px[e] - px[i] + (e < nu ? overlap : 0.0), ybot - ytop, spec.blank_colour);
          i = e;
          continue;
        }
        while (e < nu && std::isfinite(val[e]) && row[e].r == row[i].r && row[e].g == row[i].g && row[e].b == row[i].b)
          ++e;
        s.rect(px[i], ytop, px[e] - px[i] + (e < nu ? overlap : 0.0), ybot - ytop, to_hex(row[i]));
        i = e;
      }
    }
  }
  if (marks) draw_section_marks(s, spec, ax, ay, b, nu, nv);
  std::vector<std::pair<double, double>> line;
  for (const auto& p : spec.line)
    if (std::isfinite(p.first) && std::isfinite(p.second)) line.emplace_back(ax.scale(p.first), ay.scale(p.second));
  s.polyline(line, "#222222", 1.5);
  close_data_layer(s);
  if (marks) draw_marks_keys(s, spec, b, nu * nv);
  // Legend entry of the line on the x label's line, at the right: never over the cells.
  const bool legend = line.size() >= 2 && !spec.line_label.empty();
  const double legend_left = b.r - text_width(spec.line_label, tick_font) - 32;
  draw_axes(s, b, ax, ay, legend ? legend_left - 10 : 1e300);
  draw_colour_bar(s, b, spec.colours, spec.units);
  if (legend) {
    const double y = b.b + 37;
    s.line(legend_left, y - 3.5, legend_left + 20, y - 3.5, "#222222", 1.5);
    s.text(b.r, y, spec.line_label, tick_font, "end");
  }
  // Swatch of the blank cells under the colour bar.
  if (paint_blank && any_blank) {
    const double x0 = b.r + bar_gap, y0 = b.b + 10;
    s.rect(x0, y0, bar_width, 10, spec.blank_colour, " class=\"vx-blank-key\" stroke=\"#444444\" stroke-width=\"0.8\"");
    s.text(x0 + bar_width + 5, y0 + 9, spec.blank_label, tick_font, "start");
  }
  if (exaggeration > 1.01) {
    char ve[48];
    std::snprintf(ve, sizeof ve, "vertical exaggeration %.1f", exaggeration);
    s.text(b.r, b.t - 4, ve, 10, "end", " class=\"vx-exaggeration\"");
  }
  if (!ok) no_data_note(s, b);
  return s.finish();
}

}  // namespace vx::plot
