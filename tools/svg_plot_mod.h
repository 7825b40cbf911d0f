// Plotting for the run report: axis scales and ticks, colour maps and the
// figures themselves, each written as one self-contained inline SVG element
// (no scripts, no external fonts or images), sized by a viewBox so that the
// page can scale it.
//
// Every figure has a title, axis labels with their units and, where colour
// carries a value, a colour bar.  Values that are not finite (NaN) are left
// blank: air cells of a model, missing data.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace vx::plot {

// ---- scales -------------------------------------------------------------------
// Maps the data interval [d0, d1] onto the drawing interval [r0, r1]
// (linear, or linear in log10 for a log scale, which needs d0, d1 > 0).
// Values outside the interval extrapolate; a log scale maps v <= 0 to r0.
struct Scale {
  double d0 = 0.0, d1 = 1.0, r0 = 0.0, r1 = 1.0;
  bool log = false;
  double operator()(double v) const;
};
Scale linear_scale(double d0, double d1, double r0, double r1);
Scale log_scale(double d0, double d1, double r0, double r1);

// Ticks at "nice" values (1, 2 or 5 times a power of ten apart) inside
// [lo, hi], about `target` of them (at least 2 for any lo < hi).  lo == hi
// gives that single value.
std::vector<double> nice_ticks(double lo, double hi, int target = 5);
// The step nice_ticks uses for the same arguments.
double nice_step(double lo, double hi, int target = 5);
// Widens [lo, hi] outwards to multiples of its nice step; an empty interval
// (lo == hi) becomes a small one around the value (unit width around 0).
void nice_range(double& lo, double& hi, int target = 5);
// Ticks of a log axis on [lo, hi] (lo > 0): the powers of ten inside; when
// fewer than three fall inside, 2 and 5 times the powers of ten as well.
std::vector<double> log_ticks(double lo, double hi);
// Smallest and largest power of ten enclosing [lo, hi] (lo > 0).
void log_range(double& lo, double& hi);
// Label of a tick on an axis whose ticks are `step` apart: plain decimals
// with as many digits as the step needs ("0.25", "1500", "-2"), "0" for
// values within step/1e6 of zero; scientific form ("2e+06", "2.5e-05") when
// the step < 1e-4, the magnitude >= 1e9, or the magnitude >= 1e6 with a
// step >= 1e5 (so UTM northings on a fine step print in full).  step <= 0: the shortest
// form of the value alone (log axes).
std::string tick_label(double v, double step);

// ---- colours --------------------------------------------------------------------
struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
};
std::string to_hex(Rgb c);  // "#rrggbb"
// Perceptually ordered sequential map (dark blue-purple -> green -> yellow)
// for t in [0, 1], clamped.
Rgb sequential_colour(double t);
// Diverging map for t in [0, 1], clamped: blue at 0, white at 0.5, red at 1.
Rgb diverging_colour(double t);

// A colour scale over [lo, hi] (values outside are clamped to the ends).
struct ColourScale {
  double lo = 0.0, hi = 1.0;
  bool diverging = false;
  Rgb operator()(double v) const;
};
// Sequential scale over the finite values of v (a unit interval when there
// are none, a small one around a single value).
ColourScale sequential_scale(const std::vector<double>& v);
// Diverging scale symmetric about zero: [-a, a] with a the largest |v| of
// the finite values (1 when all are zero or none is finite).
ColourScale symmetric_scale(const std::vector<double>& v);

// ---- SVG text -------------------------------------------------------------------
// Escapes & < > " ' for XML text and attribute values.
std::string xml_escape(const std::string& s);

// ---- figures ------------------------------------------------------------------
// Each returns "<svg ...>...</svg>" with viewBox "0 0 width height",
// a <title> holding the figure title, and class="vx-figure".

struct Series {
  std::string name;             // legend text
  std::vector<double> x, y;     // points; non-finite (and, on log axes, non-positive) points are skipped
  std::string colour = "#1f77b4";
  bool line = true;             // join the points
  bool markers = true;          // a circle at every point
  std::vector<std::string> point_labels;  // optional text beside each point (same length as x)
};
struct RefLine {
  double value = 0.0;  // horizontal line at y = value
  std::string label;   // text above its left end
  std::string colour = "#d62728";
};
struct ChartSpec {
  std::string title, xlabel, ylabel;
  bool logx = false, logy = false;
  std::vector<Series> series;
  std::vector<RefLine> hlines;  // drawn when inside the y range (the range is widened to include them)
  std::vector<RefLine> vlines;  // vertical lines at x = value (dotted), label at their top; drawn when inside
  bool integer_x = false;       // ticks of the x axis at whole numbers only (iteration axes)
};
// Line/scatter chart with axes, ticks, grid, legend (when more than one series).
std::string line_chart(const ChartSpec& spec, double width = 560, double height = 340);

struct MapSpec {
  std::string title, xlabel, ylabel, units;  // units: colour-bar label ("mGal")
  std::vector<double> x, y, v;               // points and values
  ColourScale colours;
  double marker_radius = 0.0;                // 0: chosen from the point spacing
  std::vector<unsigned char> marked;         // optional, per point: non-zero draws a black ring around it
  std::string marked_label;                  // legend text of the rings (shown when a point is marked)
};
// Map of values at scattered points (equal scales on both axes), a coloured
// disc per point, colour bar at the right.
std::string point_map(const MapSpec& spec, double width = 460, double height = 400);

struct HistogramSpec {
  std::string title, xlabel;
  std::vector<double> values;  // non-finite values are ignored
  int bins = 0;                // 0: chosen from the count (Sturges, at least 5)
  double lo = 0.0, hi = 0.0;   // range; lo == hi: from the values
  bool normal_curve = false;   // overlay count * bin width * N(0, 1) density
};
std::string histogram(const HistogramSpec& spec, double width = 460, double height = 300);

// Overlays of a cell image, each drawn only when given (all empty: the figure
// is as without them).  Their keys go on a line of their own under the x
// axis label.
struct SectionMarks {
  // Per cell (as SectionSpec::values), non-zero: the cell is veiled (a
  // translucent white over its colour) and the border between veiled and
  // unveiled cells is drawn as a dashed line (cells with a NaN value count
  // as neither and get no border).
  std::vector<unsigned char> veiled;
  std::string veiled_label;  // legend text of the dashed border
  // Points (u, v) drawn as small dark triangles pointing down; a point
  // above the picture sits on its top edge (an open triangle there).
  std::vector<std::pair<double, double>> stations;
  std::string stations_label;
  // Polylines (u, v), each with a dot at every vertex: boreholes and their data.
  std::vector<std::vector<std::pair<double, double>>> wells;
  std::string wells_label;
};

struct SectionSpec {
  std::string title, xlabel, ylabel, units;
  std::vector<double> u;       // horizontal cell boundaries, ascending (nu + 1)
  std::vector<double> v;       // vertical cell boundaries, ascending (nv + 1)
  std::vector<double> values;  // nu * nv, u index fastest, v index outer (row 0 at the bottom); NaN = blank
  ColourScale colours;
  std::vector<std::pair<double, double>> line;  // optional polyline (u, v) drawn over the cells, e.g. the ground
  std::string line_label;                       // legend text of the polyline
  std::string blank_label;  // non-empty: blank cells are painted blank_colour, with a legend swatch of this text
  std::string blank_colour = "#bdbdbd";
  bool equal_aspect = true;  // same metres per pixel on both axes; a flat picture gets a vertical
                             // exaggeration (noted in the figure) and a figure that fits its height
  SectionMarks marks;        // optional overlays: a veiled region, stations, boreholes
};
// Rectilinear cell image (a plan view or a vertical section) with axes in
// the units of u and v, colour bar, blank cells left unpainted (or painted
// blank_colour).  Neighbouring cells overlap by a fraction of a pixel so that
// no seams show between them.  With equal_aspect the figure is shortened to
// the picture instead of leaving empty bands above and below it.
std::string cell_section(const SectionSpec& spec, double width = 560, double height = 380);

}  // namespace vx::plot
