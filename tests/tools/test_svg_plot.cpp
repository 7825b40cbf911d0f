// Plotting for the run report: scales, ticks, tick labels, colour maps, and
// the SVG figures (well-formed, one element per drawn datum, blank values
// left out, text escaped, never a "nan" or "inf" in the output).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "svg_plot_mod.h"
#include "test_support.h"

namespace {

using namespace vx::plot;

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Checks that tags nest properly and that no stray '<' or '&' appears in
// text; returns an empty string when well-formed, else what went wrong.
std::string xml_problem(const std::string& s) {
  std::vector<std::string> stack;
  std::size_t p = 0;
  while (p < s.size()) {
    if (s[p] == '&') {
      const std::size_t semi = s.find(';', p);
      if (semi == std::string::npos || semi - p > 6) return "bare & at " + std::to_string(p);
      p = semi + 1;
      continue;
    }
    if (s[p] != '<') {
      if (s[p] == '>') return "bare > at " + std::to_string(p);
      ++p;
      continue;
    }
    const std::size_t end = s.find('>', p);
    if (end == std::string::npos) return "unterminated tag";
    const std::string tag = s.substr(p + 1, end - p - 1);
    // Attribute values may not hold '<' either.
    if (tag.find('<') != std::string::npos) return "'<' inside tag " + tag;
    if (tag.empty()) return "empty tag";
    if (tag[0] == '/') {
      if (stack.empty() || stack.back() != tag.substr(1)) return "mismatched </" + tag.substr(1) + ">";
      stack.pop_back();
    } else if (tag.back() != '/') {
      stack.push_back(tag.substr(0, tag.find_first_of(" \n")));
    }
    p = end + 1;
  }
  if (!stack.empty()) return "unclosed <" + stack.back() + ">";
  return "";
}

// Attribute `name` of every element `<elem` in s, in order.
std::vector<std::string> attributes(const std::string& s, const std::string& elem, const std::string& name) {
  std::vector<std::string> out;
  for (std::size_t p = s.find("<" + elem + " "); p != std::string::npos; p = s.find("<" + elem + " ", p + 1)) {
    const std::string tag = s.substr(p, s.find('>', p) - p);
    const std::size_t a = tag.find(" " + name + "=\"");
    if (a == std::string::npos) continue;
    const std::size_t v = a + name.size() + 3;
    out.push_back(tag.substr(v, tag.find('"', v) - v));
  }
  return out;
}

std::vector<double> numbers(const std::vector<std::string>& v) {
  std::vector<double> out;
  for (const auto& x : v) out.push_back(std::stod(x));
  return out;
}

// The drawing of the data only (inside the clipped data layer).
std::string data_layer(const std::string& svg) {
  const std::size_t a = svg.find("<g class=\"vx-data\"");
  const std::size_t b = svg.find("</g>", a);
  return a == std::string::npos || b == std::string::npos ? "" : svg.substr(a, b - a);
}

// Common demands on every figure.
void expect_sound_figure(const std::string& svg) {
  EXPECT_EQ(xml_problem(svg), "");
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", 0), 0u);
  EXPECT_NE(svg.find("class=\"vx-figure\""), std::string::npos);
  // The title is the first child of the root element.
  EXPECT_EQ(svg.find('<', 1), svg.find("<title>"));
  std::string lower = svg;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(lower.find("nan"), std::string::npos);
  EXPECT_EQ(lower.find("inf"), std::string::npos);
  EXPECT_EQ(svg.find("\"-0\""), std::string::npos);
}

TEST(SvgScale, LinearLogAndDegenerate) {
  const Scale lin = linear_scale(10, 20, 100, 0);  // pixel rows grow downwards
  EXPECT_DOUBLE_EQ(lin(10), 100);
  EXPECT_DOUBLE_EQ(lin(15), 50);
  EXPECT_DOUBLE_EQ(lin(25), -50);  // extrapolates
  const Scale lg = log_scale(1, 1000, 0, 300);
  EXPECT_NEAR(lg(10), 100, 1e-9);
  EXPECT_NEAR(lg(1000), 300, 1e-9);
  EXPECT_DOUBLE_EQ(lg(0), 0);
  EXPECT_DOUBLE_EQ(lg(-5), 0);
  // An empty data interval maps everything to the middle.
  EXPECT_DOUBLE_EQ(linear_scale(3, 3, 0, 80)(3), 40);
  EXPECT_DOUBLE_EQ(linear_scale(3, 3, 0, 80)(7), 40);
  EXPECT_DOUBLE_EQ(log_scale(5, 5, 0, 80)(5), 40);
}

TEST(SvgTicks, NiceTicksTable) {
  struct Case {
    double lo, hi;
    std::vector<double> ticks;
  };
  const std::vector<Case> cases = {
      {0, 1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
      {0, 10, {0, 2, 4, 6, 8, 10}},
      {-3, 7, {-2, 0, 2, 4, 6}},
      {-1500, -1000, {-1500, -1400, -1300, -1200, -1100, -1000}},
      {0.001, 0.0012, {0.001, 0.00105, 0.0011, 0.00115, 0.0012}},
      {-1e-12, 1e-12, {-1e-12, -5e-13, 0, 5e-13, 1e-12}},
      {1e9, 5e9, {1e9, 2e9, 3e9, 4e9, 5e9}},
      {7, 3, {3, 4, 5, 6, 7}},  // reversed bounds
      {5, 5, {5}},
  };
  for (const auto& c : cases) {
    const std::vector<double> t = nice_ticks(c.lo, c.hi);
    ASSERT_EQ(t.size(), c.ticks.size()) << c.lo << " " << c.hi;
    for (std::size_t q = 0; q < t.size(); ++q) EXPECT_NEAR(t[q], c.ticks[q], 1e-9 * std::fabs(c.ticks[q]) + 1e-300);
    for (double v : t) EXPECT_FALSE(std::signbit(v) && v == 0.0) << "negative zero tick";
  }
  EXPECT_DOUBLE_EQ(nice_step(0, 1), 0.2);
  EXPECT_DOUBLE_EQ(nice_step(0.001, 0.0012), 5e-5);
  // At least two ticks for any proper interval, whatever the target.
  for (int target : {1, 2, 5}) {
    for (auto [lo, hi] : {std::pair{0.5, 1.4}, std::pair{0.12, 0.19}, std::pair{-7.3, -6.9}, std::pair{1e6, 1e6 + 3}}) {
      const auto t = nice_ticks(lo, hi, target);
      EXPECT_GE(t.size(), 2u) << lo << " " << hi << " target " << target;
      for (double v : t) EXPECT_TRUE(v >= lo - 1e-9 * std::fabs(lo) && v <= hi + 1e-9 * std::fabs(hi));
    }
  }
  EXPECT_TRUE(nice_ticks(nan, 1).empty());
}

TEST(SvgTicks, NiceRange) {
  struct Case {
    double lo, hi, want_lo, want_hi;
  };
  for (const Case& c : std::vector<Case>{{0.13, 0.97, 0, 1},
                                         {-3.2, 6.1, -4, 8},
                                         {1020, 1480, 1000, 1500},
                                         {0, 0, -0.5, 0.5}}) {
    double lo = c.lo, hi = c.hi;
    nice_range(lo, hi);
    EXPECT_NEAR(lo, c.want_lo, 1e-12) << c.lo << " " << c.hi;
    EXPECT_NEAR(hi, c.want_hi, 1e-12) << c.lo << " " << c.hi;
  }
  double lo = 250, hi = 250;  // a single value: a small interval around it
  nice_range(lo, hi);
  EXPECT_LT(lo, 250);
  EXPECT_GT(hi, 250);
  EXPECT_LT(hi - lo, 250);
}

TEST(SvgTicks, LogTicksAndRange) {
  struct Case {
    double lo, hi;
    std::vector<double> ticks;
  };
  for (const Case& c : std::vector<Case>{{1, 1000, {1, 10, 100, 1000}},
                                         {0.7, 1500, {1, 10, 100, 1000}},
                                         {2e-7, 3e-5, {2e-7, 5e-7, 1e-6, 2e-6, 5e-6, 1e-5, 2e-5}},
                                         {2, 30, {2, 5, 10, 20}}}) {
    const auto t = log_ticks(c.lo, c.hi);
    ASSERT_EQ(t.size(), c.ticks.size()) << c.lo << " " << c.hi;
    for (std::size_t q = 0; q < t.size(); ++q) EXPECT_NEAR(t[q], c.ticks[q], 1e-12 * c.ticks[q]);
  }
  EXPECT_GE(log_ticks(3, 4).size(), 2u);
  EXPECT_TRUE(log_ticks(0, 10).empty());
  double lo = 3, hi = 400;
  log_range(lo, hi);
  EXPECT_DOUBLE_EQ(lo, 1);
  EXPECT_DOUBLE_EQ(hi, 1000);
  lo = 0.01, hi = 100;
  log_range(lo, hi);
  EXPECT_DOUBLE_EQ(lo, 0.01);
  EXPECT_DOUBLE_EQ(hi, 100);
  lo = hi = 10;
  log_range(lo, hi);
  EXPECT_LT(lo, hi);
}

TEST(SvgTicks, TickLabelTable) {
  struct Case {
    double v, step;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, 0.25, "0"},
                                         {0.25, 0.25, "0.25"},
                                         {0.5, 0.25, "0.5"},
                                         {1000, 500, "1000"},
                                         {1500, 500, "1500"},
                                         {-2, 1, "-2"},
                                         {0.1 + 0.2, 0.1, "0.3"},
                                         {1e-17, 0.1, "0"},
                                         {-1e-17, 0.1, "0"},
                                         {-0.0, 1, "0"},
                                         {-0.4, 0.2, "-0.4"},
                                         {6e-5, 2e-5, "6e-05"},
                                         {2.5e-4, 5e-5, "2.5e-04"},
                                         {2e6, 1e6, "2e+06"},
                                         {2.5e6, 5e5, "2.5e+06"},
                                         {6100200, 200, "6100200"},  // a UTM northing
                                         {3e9, 1000, "3e+09"},
                                         {100, 0, "100"},
                                         {1e-5, 0, "1e-05"},
                                         {0.001, 0, "0.001"},
                                         {1e7, 0, "1e+07"},
                                         {nan, 1, "0"}}) {
    EXPECT_EQ(tick_label(c.v, c.step), c.text) << c.v << " step " << c.step;
  }
}

TEST(SvgColour, MapsEndsMidpointClamping) {
  EXPECT_EQ(to_hex(Rgb{0, 0x0a, 0xff}), "#000aff");
  EXPECT_EQ(to_hex(sequential_colour(0)), "#440154");
  EXPECT_EQ(to_hex(sequential_colour(1)), "#fde725");
  EXPECT_EQ(to_hex(diverging_colour(0)), "#2166ac");
  EXPECT_EQ(to_hex(diverging_colour(0.5)), "#f7f7f7");
  EXPECT_EQ(to_hex(diverging_colour(1)), "#b2182b");
  EXPECT_EQ(to_hex(sequential_colour(-3)), "#440154");
  EXPECT_EQ(to_hex(diverging_colour(7)), "#b2182b");
  // Blue side bluer than red, red side redder than blue.
  const Rgb a = diverging_colour(0.25), b = diverging_colour(0.75);
  EXPECT_GT(a.b, a.r);
  EXPECT_GT(b.r, b.b);

  const ColourScale sym = symmetric_scale({-1.0, nan, 3.0, inf});
  EXPECT_DOUBLE_EQ(sym.lo, -3);
  EXPECT_DOUBLE_EQ(sym.hi, 3);
  EXPECT_TRUE(sym.diverging);
  EXPECT_EQ(to_hex(sym(0)), "#f7f7f7");
  EXPECT_EQ(to_hex(sym(99)), "#b2182b");
  EXPECT_DOUBLE_EQ(symmetric_scale({0.0, nan}).hi, 1);

  const ColourScale seq = sequential_scale({nan, 2.0, 5.0, -inf});
  EXPECT_DOUBLE_EQ(seq.lo, 2);
  EXPECT_DOUBLE_EQ(seq.hi, 5);
  EXPECT_FALSE(seq.diverging);
  EXPECT_EQ(to_hex(seq(2)), "#440154");
  EXPECT_EQ(to_hex(seq(-10)), "#440154");
  const ColourScale none = sequential_scale({nan});
  EXPECT_DOUBLE_EQ(none.lo, 0);
  EXPECT_DOUBLE_EQ(none.hi, 1);
  const ColourScale one = sequential_scale({4.0});
  EXPECT_LT(one.lo, 4);
  EXPECT_GT(one.hi, 4);
  EXPECT_EQ(to_hex(seq(nan)).size(), 7u);  // something drawable, not garbage
}

TEST(SvgText, Escaping) {
  EXPECT_EQ(xml_escape("a<b & \"c\" 'd'>"), "a&lt;b &amp; &quot;c&quot; &#39;d&#39;&gt;");
  const std::string svg = histogram(HistogramSpec{"a<b & \"c\"", "x & y", {1, 2, 3}});
  expect_sound_figure(svg);
  EXPECT_NE(svg.find("<title>a&lt;b &amp; &quot;c&quot;</title>"), std::string::npos);
  EXPECT_NE(svg.find("x &amp; y"), std::string::npos);
}

TEST(SvgFigures, PointMapDrawsFiniteValuesOnly) {
  MapSpec m;
  m.title = "gravity anomaly";
  m.xlabel = "easting (m)";
  m.ylabel = "northing (m)";
  m.units = "mGal";
  m.x = {0, 100, 200, 300, 400};
  m.y = {0, 50, 100, 150, nan};
  m.v = {0.1, -0.2, nan, 0.4, 0.5};
  m.colours = symmetric_scale(m.v);
  const std::string svg = point_map(m);
  expect_sound_figure(svg);
  EXPECT_EQ(vxtest::count_of(data_layer(svg), "<circle"), 3);
  EXPECT_NE(svg.find(">mGal</text>"), std::string::npos);
  EXPECT_NE(svg.find(">easting (m)</text>"), std::string::npos);

  // Equal metres per pixel: a 400 m x 100 m line of stations keeps its shape.
  MapSpec w;
  w.x = {0, 400, 0, 400};
  w.y = {0, 0, 100, 100};
  w.v = {1, 2, 3, 4};
  w.colours = sequential_scale(w.v);
  const std::string d = data_layer(point_map(w));
  const std::vector<double> cx = numbers(attributes(d, "circle", "cx")), cy = numbers(attributes(d, "circle", "cy"));
  ASSERT_EQ(cx.size(), 4u);
  ASSERT_EQ(cy.size(), 4u);
  const double sx = (cx[1] - cx[0]) / 400, sy = (cy[0] - cy[2]) / 100;  // y up: northing grows upwards
  EXPECT_GT(sx, 0);
  EXPECT_NEAR(sy / sx, 1.0, 0.01);

  // Marked points get a ring and the rings a key; none without marks.
  w.marked = {0, 1, 0, 1};
  w.marked_label = "clustered";
  const std::string ringed = point_map(w);
  EXPECT_EQ(vxtest::count_of(data_layer(ringed), "vx-marked"), 2);
  EXPECT_NE(ringed.find(">clustered</text>"), std::string::npos);
  w.marked = {0, 0, 0, 0};
  EXPECT_EQ(point_map(w).find(">clustered</text>"), std::string::npos);

  MapSpec empty;
  empty.v = {nan};
  empty.x = {nan};
  empty.y = {1};
  expect_sound_figure(point_map(empty));
}

TEST(SvgFigures, CellSectionBlanksNaNAndPutsRowZeroAtBottom) {
  SectionSpec s;
  s.title = "density";
  s.xlabel = "easting (m)";
  s.ylabel = "elevation (m)";
  s.units = "g/cm3";
  s.u = {0, 100, 200};
  s.v = {-100, -50, 0};
  s.values = {0.1, 0.2, nan, 0.4};  // row 0 (bottom): 0.1 0.2; row 1 (top): blank, 0.4
  s.colours = sequential_scale(s.values);
  s.line = {{0, -10}, {nan, 5}, {200, -20}};
  s.line_label = "ground";
  const std::string svg = cell_section(s);
  expect_sound_figure(svg);
  const std::string d = data_layer(svg);
  EXPECT_EQ(vxtest::count_of(d, "<rect"), 3);
  EXPECT_EQ(vxtest::count_of(d, "<polyline"), 1);
  EXPECT_NE(svg.find(">ground</text>"), std::string::npos);
  // The lowest value (bottom row) is drawn lower on the page than the top row's 0.4.
  const std::vector<double> ry = numbers(attributes(d, "rect", "y"));
  const std::vector<std::string> fill = attributes(d, "rect", "fill");
  ASSERT_EQ(ry.size(), fill.size());
  double y_low = -1, y_high = -1;
  for (std::size_t q = 0; q < ry.size(); ++q) {
    if (fill[q] == to_hex(s.colours(0.1))) y_low = ry[q];
    if (fill[q] == to_hex(s.colours(0.4))) y_high = ry[q];
  }
  ASSERT_GE(y_low, 0);
  ASSERT_GE(y_high, 0);
  EXPECT_GT(y_low, y_high);

  // Equal metres per pixel: 200 m x 100 m of cells give rectangles twice as
  // wide as high.
  {
    const std::string eq = data_layer(cell_section(s));
    const std::vector<double> w = numbers(attributes(eq, "rect", "width")), h = numbers(attributes(eq, "rect", "height"));
    ASSERT_EQ(w.size(), 3u);
    EXPECT_NEAR(w[0] / h[0], 2.0, 0.02);
  }
  // A 20 km x 100 m strip would be a sliver at equal scales: it gets a
  // vertical exaggeration, noted in the figure, and a figure only as high as
  // it needs (no empty bands above and below).
  {
    SectionSpec thin = s;
    thin.u = {0, 10000, 20000};
    thin.v = {-100, -50, 0};
    const std::string svg_thin = cell_section(thin, 560, 380);
    const std::vector<double> h = numbers(attributes(data_layer(svg_thin), "rect", "height"));
    ASSERT_EQ(h.size(), 3u);
    EXPECT_GT(h[0], 50.0);
    EXPECT_NE(svg_thin.find("vertical exaggeration"), std::string::npos);
    const double height = numbers(attributes(svg_thin, "svg", "height"))[0];
    EXPECT_LT(height, 260.0);
    EXPECT_EQ(svg.find("vertical exaggeration"), std::string::npos);
  }
  // Neighbouring cells overlap (no anti-aliasing seams); with a blank label
  // blank cells are painted and get a key.
  {
    SectionSpec air = s;
    air.blank_label = "air";
    const std::string svg_air = cell_section(air);
    const std::string d2 = data_layer(svg_air);
    const std::vector<std::string> f2 = attributes(d2, "rect", "fill");
    EXPECT_EQ(std::count(f2.begin(), f2.end(), air.blank_colour), 1);
    EXPECT_NE(svg_air.find("vx-blank-key"), std::string::npos);
    EXPECT_EQ(svg.find("vx-blank-key"), std::string::npos);
    const std::vector<double> x = numbers(attributes(d2, "rect", "x")), w = numbers(attributes(d2, "rect", "width"));
    ASSERT_EQ(x.size(), 4u);
    EXPECT_GT(x[0] + w[0], x[1]);  // bottom row: left cell reaches into the right one
  }

  // A row of equal colours becomes one rectangle.
  s.values = {0.3, 0.3, 0.3, 0.3};
  s.colours = sequential_scale({0.0, 1.0});
  EXPECT_EQ(vxtest::count_of(data_layer(cell_section(s)), "<rect"), 2);

  // Mismatched sizes give an empty, still valid figure.
  s.values = {1, 2, 3};
  const std::string bad = cell_section(s);
  expect_sound_figure(bad);
  EXPECT_EQ(vxtest::count_of(data_layer(bad), "<rect"), 0);
}

// Overlays of a section: veiled cells with a dashed border between veiled
// and unveiled cells (none next to blank cells), stations (one above the
// picture sits open on its top edge), boreholes with a dot per datum, and
// their keys on a line of their own.
TEST(SvgFigures, CellSectionMarks) {
  SectionSpec s;
  s.title = "density";
  s.xlabel = "easting (m)";
  s.ylabel = "elevation (m)";
  s.u = {0, 100, 200, 300};
  s.v = {-200, -100, 0};
  s.values = {0.1, 0.2, 0.3, nan, 0.5, 0.6};  // bottom row, then top row (its first cell blank)
  s.colours = sequential_scale(s.values);
  const std::string plain = cell_section(s);
  const double plain_height = numbers(attributes(plain, "svg", "height"))[0];

  struct Case {
    const char* what;
    std::vector<unsigned char> veiled;
    std::vector<std::pair<double, double>> stations;
    std::vector<std::vector<std::pair<double, double>>> wells;
    int veils, border_segments, stations_drawn, open_stations, well_dots;
  };
  const std::vector<Case> cases = {
      // Bottom row veiled: one veil rectangle (a run of three cells); the
      // border is the two faces under the top row's drawn cells.
      {"bottom row veiled", {1, 1, 1, 0, 0, 0}, {}, {}, 1, 2, 0, 0, 0},
      // A veiled cell beside a blank one: no border towards the blank cell.
      {"veil beside a blank cell", {0, 0, 0, 0, 1, 0}, {}, {}, 1, 2, 0, 0, 0},
      {"stations, one above the picture", {}, {{50, -50}, {150, 80}, {400, 2}}, {}, 0, 0, 2, 1, 0},
      {"a borehole", {}, {}, {{{120, 0}, {120, -50}, {120, -150}}}, 0, 0, 0, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SectionSpec t = s;
    t.marks.veiled = c.veiled;
    t.marks.veiled_label = "depth of investigation";
    t.marks.stations = c.stations;
    t.marks.stations_label = "stations";
    t.marks.wells = c.wells;
    t.marks.wells_label = "boreholes";
    const std::string svg = cell_section(t);
    expect_sound_figure(svg);
    const std::string d = data_layer(svg);
    EXPECT_EQ(vxtest::count_of(d, "class=\"vx-veil\""), c.veils);
    const std::vector<std::string> path = attributes(d, "path", "d");
    EXPECT_EQ(path.empty() ? 0 : vxtest::count_of(path[0], "M"), c.border_segments);
    EXPECT_EQ(vxtest::count_of(d, "vx-station"), c.stations_drawn);
    EXPECT_EQ(vxtest::count_of(d, "fill=\"#ffffff\" stroke"), c.open_stations);
    EXPECT_EQ(vxtest::count_of(d, "vx-well-datum"), c.well_dots);
    // Keys below the x label: the figure is taller by one line.
    EXPECT_EQ(numbers(attributes(svg, "svg", "height"))[0], plain_height + 16.0);
    EXPECT_EQ(svg.find(">depth of investigation</text>") != std::string::npos, c.veils > 0);
    EXPECT_EQ(svg.find(">stations</text>") != std::string::npos, c.stations_drawn > 0);
    EXPECT_EQ(svg.find(">boreholes</text>") != std::string::npos, c.well_dots > 0);
  }
  // No overlay, or a veil of the wrong size: the figure without marks.
  SectionSpec wrong = s;
  wrong.marks.veiled = {1, 1};
  EXPECT_EQ(cell_section(wrong), plain);
  EXPECT_EQ(plain.find("vx-veil"), std::string::npos);
}

TEST(SvgFigures, LineChartSkipsUnplottablePoints) {
  ChartSpec c;
  c.title = "data misfit";
  c.xlabel = "iteration";
  c.ylabel = "misfit";
  c.logy = true;
  c.integer_x = true;
  Series s;
  s.name = "phi_d";
  s.x = {1, 2, 3, 4, 5, 6};
  s.y = {1e4, 3000, 0, 900, 400, nan};  // the zero cannot go on a log axis
  s.point_labels = {"1", "2", "3", "4", "5", "6"};
  c.series.push_back(s);
  c.hlines.push_back({50, "target", "#d62728"});
  const std::string svg = line_chart(c);
  expect_sound_figure(svg);
  const std::string d = data_layer(svg);
  EXPECT_EQ(vxtest::count_of(d, "<circle"), 4);
  EXPECT_EQ(vxtest::count_of(d, "<polyline"), 2);  // the line breaks at the skipped zero
  EXPECT_EQ(vxtest::count_of(d, "stroke-dasharray"), 1);
  EXPECT_NE(svg.find(">target</text>"), std::string::npos);
  // The reference line below all data widens the axis to show it.
  EXPECT_NE(svg.find(">100</text>"), std::string::npos);
  // No legend for a single series, one for two.
  EXPECT_EQ(svg.find(">phi_d</text>"), std::string::npos);
  Series t = s;
  t.name = "phi_m";
  c.series.push_back(t);
  EXPECT_NE(line_chart(c).find(">phi_m</text>"), std::string::npos);
  // A vertical marker (a stage boundary) is drawn with its label, one outside
  // the x range is not.
  c.vlines = {{4.5, "IRLS", "#ff7f0e"}, {40, "far", "#ff7f0e"}};
  const std::string v = line_chart(c);
  EXPECT_EQ(vxtest::count_of(data_layer(v), "vx-vline"), 1);
  EXPECT_NE(v.find(">IRLS</text>"), std::string::npos);
  EXPECT_EQ(v.find(">far</text>"), std::string::npos);

  // Integer axes get whole-number ticks only.
  ChartSpec it;
  it.integer_x = true;
  it.series.push_back(Series{"", {1, 2}, {3, 4}, "#1f77b4", true, true, {}});
  const std::string is = line_chart(it);
  expect_sound_figure(is);
  EXPECT_EQ(is.find(">1.5</text>"), std::string::npos);

  ChartSpec none;  // nothing plottable at all
  none.logx = none.logy = true;
  none.series.push_back(Series{"", {inf, -1}, {nan, 2}, "#1f77b4", true, true, {}});
  expect_sound_figure(line_chart(none));
}

TEST(SvgFigures, HistogramBinsAndCurve) {
  HistogramSpec h;
  h.title = "normalised residuals";
  h.xlabel = "residual / error";
  h.values = {-1.5, -0.2, 0.1, 0.3, nan, 1.2, inf};
  h.bins = 3;
  h.lo = -3;
  h.hi = 3;
  h.normal_curve = true;
  const std::string svg = histogram(h);
  expect_sound_figure(svg);
  // Bins [-3,-1) [-1,1) [1,3]: counts 1, 3, 1.
  EXPECT_EQ(vxtest::count_of(data_layer(svg), "<rect"), 3);
  EXPECT_EQ(vxtest::count_of(svg, "<polyline"), 1);  // the normal curve
  EXPECT_NE(svg.find(">N(0, 1)</text>"), std::string::npos);
  // All values equal: still a sound figure with one bar.
  HistogramSpec same;
  same.values = {2, 2, 2};
  const std::string s2 = histogram(same);
  expect_sound_figure(s2);
  EXPECT_EQ(vxtest::count_of(data_layer(s2), "<rect"), 1);
  expect_sound_figure(histogram(HistogramSpec{"empty", "x", {nan}}));
}

}  // namespace
