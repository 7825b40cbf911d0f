/*
 * Reads a delimited station table with a header line into a StationTable, and writes a
 * StationTable out as a station file. read_station_table skips leading comment lines, takes the
 * first other line as the header, picks the delimiter from it and resolves each quantity's column
 * from the options or from lists of known names. It then parses every row, rejects coordinates
 * that look like degrees where metres were declared (and the reverse), and projects from the
 * table's CRS to the mesh's. It takes elevations from a column or from a terrain raster, adds the
 * lift, and derives sd and the normalised data d = value / sd. Notes on each choice it makes
 * collect in `comments`, which write_station_file emits as "!" lines ahead of the count and the
 * rows.
 */
#include "station_table_mod.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "atomic_file_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "projection_mod.h"
#include "terrain_mod.h"

namespace vx {

namespace {

// Formats into a 64-byte buffer; snprintf truncates anything longer rather than overflowing.
std::string num(double v, const char* fmt = "%.6g") {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// The cast to unsigned char keeps bytes with the high bit set from reaching tolower as negative
// values, which would be undefined behaviour.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Trims blanks and quote marks from both ends, so a header cell "\"gz\"" becomes gz; a cell made
// only of these characters becomes empty.
std::string strip(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\"'");
  if (b == std::string::npos) return "";
  const std::size_t e = s.find_last_not_of(" \t\r\"'");
  return s.substr(b, e - b + 1);
}

// The fields of a line: split at the delimiter (',' ';' or tab), or at runs
// of blanks when the delimiter is ' '.
std::vector<std::string> fields_of(const std::string& line, char delim) {
  std::vector<std::string> f;
  // Blank mode: a run of spaces, tabs or CRs is a single separator and no empty fields arise, so "
  // 1   2 " gives two fields.
  if (delim == ' ') {
    std::size_t p = 0;
    while (true) {
      const std::size_t b = line.find_first_not_of(" \t\r", p);
      if (b == std::string::npos) break;
      std::size_t e = line.find_first_of(" \t\r", b);
      if (e == std::string::npos) e = line.size();
      f.push_back(strip(line.substr(b, e - b)));
      p = e;
    }
    return f;
  }
  // Other delimiters keep empty fields: "1,,2" gives three fields, and a trailing delimiter adds
  // an empty last field.
  std::size_t p = 0;
  while (true) {
    const std::size_t e = line.find(delim, p);
    f.push_back(strip(line.substr(p, e == std::string::npos ? std::string::npos : e - p)));
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return f;
}

// Blank lines count as comments, as do lines whose first non-blank character is # or !.
bool comment_line(const std::string& line) {
  const std::size_t b = line.find_first_not_of(" \t\r");
  return b == std::string::npos || line[b] == '#' || line[b] == '!';
}

// The names recognised for each quantity, lower case, in order of preference.
const std::vector<std::string> names_x = {"x", "easting", "east", "utm_e", "utme", "e"};
const std::vector<std::string> names_y = {"y", "northing", "north", "utm_n", "utmn", "n"};
const std::vector<std::string> names_lon = {"lon", "long", "longitude", "lng"};
const std::vector<std::string> names_lat = {"lat", "latitude"};
const std::vector<std::string> names_z = {"z", "elevation", "elev", "height", "altitude", "alt", "h"};
const std::vector<std::string> names_value = {"gz", "value", "anomaly", "bouguer", "cba", "ba", "gravity", "g", "data"};
const std::vector<std::string> names_sd = {"sd", "error", "err", "std", "stdev", "sigma", "uncertainty"};

// Joins the names with ", " for error messages.
std::string list_of(const std::vector<std::string>& v) {
  std::string t;
  for (const std::string& s : v) t += (t.empty() ? "" : ", ") + s;
  return t;
}

// Holds the header's names as written, plus its file and line, so that any column error can point
// at the header; stop never returns.
struct Header {
  std::vector<std::string> names;  // as written
  long line_no = 0;
  std::string file;
  [[noreturn]] void stop(const std::string& what) const {
    fatal_exit("\nERROR reading station table " + file + "\nline " + std::to_string(line_no) + " (the header): " +
               what + "\n");
  }
  // The column `user` names (a header name in any case, or a 1-based
  // number); -1 when `user` is empty and none of `known` is in the header.
  int find(const std::string& user, const std::vector<std::string>& known, const char* what) const {
    // A user-given name is matched case-insensitively before it is tried as a 1-based number, so a
    // header column literally named "2" wins over the second column. Anything unmatched or out of
    // range stops the run instead of returning -1.
    if (!user.empty()) {
      for (std::size_t c = 0; c < names.size(); ++c)
        if (lower(names[c]) == lower(user)) return static_cast<int>(c);
      long long k = 0;
      if (parse_ints(user, &k, 1) == ReadStatus::ok && k >= 1 && k <= static_cast<long long>(names.size()))
        return static_cast<int>(k - 1);
      std::string have;
      for (const std::string& n : names) have += (have.empty() ? "" : ", ") + n;
      stop(std::string("no column ") + user + " for the " + what + "; the columns are " + have);
    }
    // Each known name is tried against every column before the next name is tried, so preference
    // order decides. A header holding both "e" and "easting" gives the easting column. Only the
    // header side is lowered, because the lists are already lower case.
    for (const std::string& k : known)
      for (std::size_t c = 0; c < names.size(); ++c)
        if (lower(names[c]) == k) return static_cast<int>(c);
    return -1;
  }
};

}  // namespace

StationTable read_station_table(const std::string& name, const StationTableOptions& opt) {
  std::ifstream in(name);
  if (!in) fatal_exit("\nERROR: station table not found: " + name + "\n");
  std::string line;
  Header h;
  h.file = name;
  long line_no = 0;
  while (read_text_line(in, line)) {
    ++line_no;
    if (!comment_line(line)) break;
  }
  // Reaching here with a comment line means no line other than comments and blanks was found
  // before the end of the file.
  if (comment_line(line)) fatal_exit("\nERROR reading station table " + name + "\nthe file holds no header line\n");
  h.line_no = line_no;
  // Comma beats semicolon beats tab. A tab counts only when splitting at tabs gives more than one
  // field; otherwise fields split at blanks. "lon;lat,gz" is thus split at commas.
  const char delim = line.find(',') != std::string::npos   ? ','
                     : line.find(';') != std::string::npos ? ';'
                     : line.find('\t') != std::string::npos && fields_of(line, '\t').size() > 1 ? '\t'
                                                                                                : ' ';
  h.names = fields_of(line, delim);
  {
    double probe = 0.0;
    // A first field that parses as a number means the file starts with data, not column names.
    if (!h.names.empty() && parse_reals(h.names[0], &probe, 1) == ReadStatus::ok)
      h.stop("a header naming the columns expected (e.g. lon,lat,elevation,gz), found numbers");
  }

  // Coordinates: x/y (projected) or lon/lat (geographic).
  const bool user_xy = !opt.x.empty() || !opt.y.empty(), user_ll = !opt.lon.empty() || !opt.lat.empty();
  // Projected and geographic column options are mutually exclusive.
  if (user_xy && user_ll) h.stop("give x= and y= (projected) or lon= and lat= (geographic), not both");
  int cx = -1, cy = -1;
  bool geographic = false;
  // Without x=/y=, longitude and latitude are tried first, and the table is geographic only when
  // both are found. If lon= or lat= was given and either column is missing, the run stops rather
  // than falling back to eastings.
  if (!user_xy) {
    cx = h.find(opt.lon, names_lon, "longitude");
    cy = h.find(opt.lat, names_lat, "latitude");
    geographic = cx >= 0 && cy >= 0;
    if (user_ll && !geographic) h.stop(std::string("no column for the ") + (cx < 0 ? "longitude" : "latitude") +
                                       " (looked for " + list_of(cx < 0 ? names_lon : names_lat) + ")");
  }
  if (!geographic) {
    // Fallback to projected names; the message lists both the projected and the geographic names
    // that were tried.
    cx = h.find(opt.x, names_x, "easting");
    cy = h.find(opt.y, names_y, "northing");
    if (cx < 0 || cy < 0)
      h.stop(std::string("no column for the ") + (cx < 0 ? "easting" : "northing") + " (looked for " +
             list_of(cx < 0 ? names_x : names_y) + ", or " + list_of(cx < 0 ? names_lon : names_lat) +
             "); name it with " + (cx < 0 ? "x=" : "y=") + "<column>");
  }
  const int cz = h.find(opt.z, names_z, "elevation");
  // A missing elevation column is allowed only when a terrain raster can supply the ground.
  if (cz < 0 && opt.terrain.empty())
    h.stop("no column for the elevation (looked for " + list_of(names_z) +
           "); name it with z=<column>, or give terrain=<raster> to take the ground's");
  const int cv = h.find(opt.value, names_value, "anomaly");
  const int cs = h.find(opt.sd, names_sd, "error");
  // An error column is meaningless without the values it qualifies.
  if (cs >= 0 && cv < 0) h.stop("an error column but no anomaly column (looked for " + list_of(names_value) + ")");

  // The CRS: the table's, and the mesh's.
  std::string from = opt.from.empty() ? (geographic ? std::string("EPSG:4326") : std::string()) : crs_text(opt.from);
  const std::string to = opt.crs.empty() ? std::string() : crs_text(opt.crs);
  // Geographic coordinates must be projected, so the mesh CRS is required.
  if (geographic && to.empty())
    h.stop("the coordinates are longitude and latitude; name the metric CRS of the mesh with crs= "
           "(utm=<zone><N|S> or EPSG:<code>)");
  if (!from.empty() && !geographic && crs_is_geographic(from, "from"))
    h.stop("from=" + opt.from + " is geographic but the columns " + h.names[cx] + ", " + h.names[cy] +
           " are eastings and northings; name them with lon= and lat=");
  if (geographic && !opt.from.empty() && !crs_is_geographic(from, "from"))
    h.stop("the columns " + h.names[cx] + ", " + h.names[cy] + " are longitude and latitude, but from=" + opt.from +
           " is a projected CRS; name them with x= and y=");
  // A projected table with no from= is taken to be in the mesh's CRS already, so the transform
  // below is skipped.
  if (!to.empty() && from.empty()) from = to;  // projected table already in the mesh's CRS

  StationTable t;
  std::vector<double> x, y, z, v, s;
  std::vector<long> row_line;
  // Absent columns are -1 and so never raise the maximum. For example, cx=0, cy=1, cz=-1, cv=4,
  // cs=-1 makes each row need 5 fields.
  const int needed = 1 + std::max({cx, cy, cz, cv, cs});
  while (read_text_line(in, line)) {
    ++line_no;
    if (comment_line(line)) continue;
    const std::vector<std::string> f = fields_of(line, delim);
    if (static_cast<int>(f.size()) < needed)
      fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(line_no) + ": " +
                 std::to_string(f.size()) + " fields, the columns used need " + std::to_string(needed) + " (header: " +
                 std::to_string(h.names.size()) + " columns)\n");
    auto number = [&](int c) {
      double d = 0.0;
      // Beyond a failed parse, infinities, NaN and magnitudes above max_coordinate are rejected,
      // all reported as "not a number".
      if (parse_reals(f[c], &d, 1) != ReadStatus::ok || !std::isfinite(d) || std::fabs(d) > max_coordinate)
        fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(line_no) + ", column " +
                   std::to_string(c + 1) + " (" + h.names[c] + "): \"" + f[c] + "\" is not a number\n");
      return d;
    };
    x.push_back(number(cx));
    y.push_back(number(cy));
    if (cz >= 0) z.push_back(number(cz));
    if (cv >= 0) v.push_back(number(cv));
    if (cs >= 0) {
      s.push_back(number(cs));
      // Zero and negative errors are rejected, since sd later divides the value.
      if (!(s.back() > 0.0))
        fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(line_no) + ", column " +
                   std::to_string(cs + 1) + " (" + h.names[cs] + "): the error must be greater than 0\n");
    }
    // Maps each station index to its file line, so later checks can report the line.
    row_line.push_back(line_no);
  }
  if (x.empty()) fatal_exit("\nERROR reading station table " + name + "\nthe table holds no station after its header\n");

  // Degrees where metres were declared, and the reverse.
  auto looks_geographic = [&](std::size_t p) { return std::fabs(x[p]) <= 180.0 && std::fabs(y[p]) <= 90.0; };
  if (geographic) {
    for (std::size_t p = 0; p < x.size(); ++p) {
      const bool bad_lon = std::fabs(x[p]) > 180.0, bad_lat = std::fabs(y[p]) > 90.0;
      if (bad_lon || bad_lat)
        fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(row_line[p]) + ", column " +
                   std::to_string((bad_lon ? cx : cy) + 1) + " (" + h.names[bad_lon ? cx : cy] + "): " +
                   num(bad_lon ? x[p] : y[p]) + " is not a " + (bad_lon ? "longitude" : "latitude") +
                   " in degrees; projected coordinates? name the columns with x= and y=\n");
    }
  } else {
    // These extents serve only the degrees test and its message. For example, x from 10.2 to 10.9
    // and y from 45.1 to 45.6 stop the run.
    double xmin = *std::min_element(x.begin(), x.end()), xmax = *std::max_element(x.begin(), x.end());
    double ymin = *std::min_element(y.begin(), y.end()), ymax = *std::max_element(y.begin(), y.end());
    bool all = true;
    for (std::size_t p = 0; p < x.size() && all; ++p) all = looks_geographic(p);
    // Every station within +-180 x +-90 of the origin and within 10 units of
    // each other: degrees, not a survey in metres.
    if (all && xmax - xmin < 10.0 && ymax - ymin < 10.0)
      fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(row_line[0]) + ", column " +
                 std::to_string(cx + 1) + " (" + h.names[cx] + "): " + num(x[0]) +
                 " looks like a longitude in degrees, not an easting in metres (every station lies within " +
                 num(xmax - xmin, "%.3g") + " x " + num(ymax - ymin, "%.3g") +
                 " of the origin); name the columns with lon= and lat= and give crs=\n");
  }

  // The transform runs only when both CRSs are known and differ. A non-negative return is taken as
  // the index of a station PROJ could not project.
  if (!from.empty() && !to.empty() && from != to) {
    const Projection proj(from, to, "from", "crs");
    const long long bad = proj.transform(x, y);
    if (bad >= 0)
      fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(row_line[bad]) + ", columns " +
                 h.names[cx] + ", " + h.names[cy] + ": PROJ cannot project the station to " + to + "\n");
    t.comments.push_back("coordinates projected from " + proj.description() + " with " + projection_library());
  } else if (!to.empty()) {
    t.comments.push_back("coordinates in " + to);
  }
  // The range check follows projection, because projected values can leave the range the raw ones
  // were in.
  for (std::size_t p = 0; p < x.size(); ++p)
    if (!coordinate_in_range(x[p]) || !coordinate_in_range(y[p]))
      fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(row_line[p]) +
                 ": the projected station lies beyond +-1e8 m\n");

  // Elevations: the column, or the ground of the terrain; plus the lift.
  if (cz < 0) {
    // The raster is sampled in the mesh's CRS. A station outside it is fatal rather than given a
    // made-up ground.
    const Terrain ter(opt.terrain, to);
    std::vector<char> inside;
    z = ter.sample(x, y, inside);
    for (std::size_t p = 0; p < x.size(); ++p)
      if (!inside[p])
        fatal_exit("\nERROR reading station table " + name + "\nline " + std::to_string(row_line[p]) + ", columns " +
                   h.names[cx] + ", " + h.names[cy] + ": the station at (" + num(x[p], "%.2f") + ", " +
                   num(y[p], "%.2f") + ") lies outside the terrain " + opt.terrain + "\n");
    t.z_from_terrain = true;
    t.comments.push_back("elevations: the ground of " + ter.description() + " + " + num(opt.lift) + " m");
  } else if (opt.lift != 0.0) {
    t.comments.push_back("elevations: column " + h.names[cz] + " + " + num(opt.lift) + " m");
  }
  // The lift applies to column and terrain elevations alike.
  for (double& e : z) e += opt.lift;

  t.obs.ndata = static_cast<int>(x.size());
  t.obs.x = std::move(x);
  t.obs.y = std::move(y);
  t.obs.z = std::move(z);
  t.has_values = cv >= 0;
  t.sd_from_column = cs >= 0;
  if (t.has_values) {
    if (!t.sd_from_column) {
      s.resize(v.size());
      // With no error column, sd = floor + rel * |value|. For example, floor 0.05, rel 0.02 and
      // value -3 give 0.11.
      for (std::size_t p = 0; p < v.size(); ++p) s[p] = opt.floor + opt.rel * std::fabs(v[p]);
      t.comments.push_back("sd = " + num(opt.floor) + " + " + num(100.0 * opt.rel) + " % of |" + h.names[cv] + "|");
    }
    t.value = v;
    t.obs.sd = s;
    t.obs.d.resize(v.size());
    // d holds each value divided by its sd. A table without values leaves value, sd and d empty.
    for (std::size_t p = 0; p < v.size(); ++p) t.obs.d[p] = v[p] / s[p];
  }
  std::string cols = h.names[cx] + ", " + h.names[cy] + (cz >= 0 ? ", " + h.names[cz] : std::string()) +
                     (cv >= 0 ? ", " + h.names[cv] : std::string()) + (cs >= 0 ? ", " + h.names[cs] : std::string());
  // The source note goes first, so comments[1] in the summary is the first note added above
  // (projection, CRS, elevation or sd), when there is one.
  t.comments.insert(t.comments.begin(), "stations of " + name + ", columns " + cols);
  t.summary = std::to_string(t.obs.ndata) + " stations from " + name + " (columns " + cols + ")" +
              (t.comments.size() > 1 ? "; " + t.comments[1] : std::string());
  return t;
}

void write_station_file(const std::string& name, const StationTable& t, Component c) {
  std::string text;
  for (const std::string& k : t.comments) text += "! " + k + "\n";
  // The component line is written only for components other than gz.
  if (c != Component::gz) text += std::string("component ") + component_name(c) + "\n";
  text += std::to_string(t.obs.ndata) + "\n";
  char b[160];
  for (int p = 0; p < t.obs.ndata; ++p) {
    // Coordinates use fixed decimals; values and errors use six-digit exponent form. Each row must
    // fit the 160-byte buffer, or snprintf truncates it.
    if (t.has_values)
      std::snprintf(b, sizeof b, "%.4f %.4f %.3f %.6E %.6E\n", t.obs.x[p], t.obs.y[p], t.obs.z[p], t.value[p],
                    t.obs.sd[p]);
    else
      std::snprintf(b, sizeof b, "%.4f %.4f %.3f\n", t.obs.x[p], t.obs.y[p], t.obs.z[p]);
    text += b;
  }
  // The assembled text is handed to AtomicFile and committed only after the whole write.
  AtomicFile f(name);
  f.write(text);
  f.commit();
}

}  // namespace vx
