#include "obs_mod.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>

#include "atomic_file_mod.h"
#include "checksum_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

// Observation lines are read as text of up to this many characters.
constexpr std::size_t max_obs_line = 1000;

// Storage is grown as lines arrive, so a huge count in a short file ends with
// the end-of-file message instead of an attempt to allocate it all at once.
constexpr std::size_t max_reserve = 1u << 16;

[[noreturn]] void end_reached(const std::string& name) {
  fatal_exit("\nERROR: end reached when reading data file " + trim(name) + "\n");
}

[[noreturn]] void read_error(const std::string& name, const std::string& line, const std::string& detail = "") {
  fatal_exit("\nERROR reading data file " + trim(name) + "\n" + trim(line) + "\n" + detail);
}

// What a datum line of `nval` values holds, for the messages.
std::string datum_layout(std::size_t nval) {
  switch (nval) {
    case 3: return "x y z";
    case 4: return "x y z value";
    default: return "x y z gz sd";
  }
}

// Why a datum line could not be read: too few values (naming the missing
// one) or a value that is not a finite number.
std::string datum_detail(const std::string& line, std::size_t nval, long line_no) {
  static const char* const names[5] = {"x", "y", "z", "gz", "sd"};
  double v[5];
  std::size_t got = 0;
  while (got < nval && parse_reals(line, v, got + 1) == ReadStatus::ok) ++got;
  std::string d = "line " + std::to_string(line_no) + ": " + std::to_string(nval) + " values expected (" +
                  datum_layout(nval) + "); ";
  if (got < nval && parse_reals(line, v, got + 1) == ReadStatus::end)
    d += (nval == 5 && got == 4) ? "the standard deviation column (5th value) is missing"
                                 : "only " + std::to_string(got) + " found, " + names[got] + " is missing";
  else
    d += "value " + std::to_string(got + 1) + " (" + names[got] + ") is not a finite number";
  return d + "\n";
}

// Why a location could not be used: coordinate c of v lies beyond the range
// the suite computes with.
std::string range_detail(const double* v, int c, long line_no) {
  static const char* const names[3] = {"x", "y", "z"};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v[c]);
  return "line " + std::to_string(line_no) + ": value " + std::to_string(c + 1) + " (" + names[c] + ") = " + buf +
         "; coordinates must lie within +-1e8 m\n";
}

// Next non-comment line, cut to the text length of the reader; `line_no`
// counts every line read, comments included.
bool next_obs_line(std::istream& in, std::string& line, long* line_no = nullptr) {
  if (!read_data_line(in, line, line_no)) return false;
  if (line.size() > max_obs_line) line.resize(max_obs_line);
  return true;
}

}  // namespace

namespace {

// The first word of a line in lower case.
std::string first_word(const std::string& line, std::size_t& end) {
  const std::size_t b = line.find_first_not_of(" \t");
  if (b == std::string::npos) {
    end = line.size();
    return "";
  }
  end = line.find_first_of(" \t", b);
  if (end == std::string::npos) end = line.size();
  std::string w;
  for (std::size_t k = b; k < end; ++k) w += static_cast<char>(std::tolower(static_cast<unsigned char>(line[k])));
  return w;
}

// A component line, "component <name>" (the keyword in any case, text after
// the name ignored): true with c set; an unknown name stops.  Any other line
// gives false.
bool component_line(const std::string& line, const std::string& name, long line_no, Component& c) {
  std::size_t end = 0;
  if (first_word(line, end) != "component") return false;
  const std::string rest = line.substr(end);
  std::size_t e2 = 0;
  const std::string word = first_word(rest, e2);
  if (!find_component(word, c))
    read_error(name, line,
               "line " + std::to_string(line_no) + ": unknown component \"" + trim(word) +
                   "\"; one of gx gy gz gxx gxy gxz gyy gyz gzz expected after the word component\n");
  return true;
}

// Reads a data file of `nval` columns per datum: 3 (x y z), 4 (x y z value:
// predicted data, kept in `values`) or 5 (x y z gz sd: observations, kept as
// value/sd and sd).  A file that begins with its count holds gz data alone
// and reads as it always did (text after its data is ignored).  A file that
// begins with a component line holds one or more blocks, each a component
// line, a count line and its data lines, and nothing else: a line where the
// next component line should stand stops (a count smaller than its lines),
// and so does a component block after the data of a file of gz alone.
// ndata_mtx >= 0 (with values) is compared with the number of data: at once
// for a file of gz alone.
ObsSet read_columns(const std::string& name, std::size_t nval, int ndata_mtx, std::vector<double>* values) {
  const bool with_sd = nval == 5;
  std::ifstream in(name);
  if (!in) report_missing_file("data", name);

  ObsSet obs;
  std::vector<Component> comp;
  std::string line;
  long line_no = 0;
  long long total = 0;
  long long count_last = 0;  // the count of the block just read
  long block_line = 0;       // the line of its component line
  if (values) values->clear();
  try {
    for (int block = 0;; ++block) {
      if (!next_obs_line(in, line, &line_no)) {
        if (block == 0) end_reached(name);
        break;
      }
      Component c = Component::gz;
      const bool has_line = component_line(line, name, line_no, c);
      if (block > 0 && obs.component.empty()) {
        // Text after the data of a file of gz alone is ignored, as it always
        // was; a component block there would be data silently dropped.
        if (has_line)
          read_error(name, line,
                     "line " + std::to_string(line_no) + ": a component block after the " +
                         std::to_string(obs.ndata) +
                         " data of a file that begins with its count; a file of several components begins "
                         "each block, the first too, with its component line (component gz for gz data)\n");
        break;
      }
      if (block > 0 && !has_line)
        read_error(name, line,
                   "line " + std::to_string(line_no) + ": a component line or the end of the file expected after the " +
                       std::to_string(count_last) + " data of the block of line " + std::to_string(block_line) +
                       " (is its count smaller than its lines?)\n");
      if (block == 0 && has_line) obs.component.push_back(c);  // marks a file of blocks until the end
      if (has_line) block_line = line_no;
      if (has_line && !next_obs_line(in, line, &line_no)) end_reached(name);
      long long count = 0;
      if (parse_ints(line, &count, 1) != ReadStatus::ok)
        read_error(name, line, "line " + std::to_string(line_no) + ": the number of data (an integer) expected\n");
      if (count < 1) fatal_exit("\nERROR: Number of data should be positive.\n" + trim(name) + "\n");
      if (count > INT_MAX - total)  // counts are 32-bit integers
        read_error(name, line, "line " + std::to_string(line_no) + ": at most 2147483647 data are supported\n");
      const int first = static_cast<int>(total);
      count_last = count;
      total += count;
      obs.ndata = static_cast<int>(total);
      // A file of gz alone of another count than the matrix, or blocks
      // beyond it, stop before their lines are read.
      if (with_sd && ndata_mtx >= 0 && (obs.ndata > ndata_mtx || (!has_line && obs.ndata != ndata_mtx)))
        fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n" + std::to_string(obs.ndata) +
                   " data in " + trim(name) + ", " + std::to_string(ndata_mtx) + " rows in the matrix file.\n");

      const std::size_t guess = std::min(static_cast<std::size_t>(count), max_reserve);
      obs.x.reserve(first + guess);
      obs.y.reserve(first + guess);
      obs.z.reserve(first + guess);
      comp.reserve(first + guess);
      if (with_sd) {
        obs.d.reserve(first + guess);
        obs.sd.reserve(first + guess);
      }
      if (values) values->reserve(first + guess);
      double v[5];
      for (int n = first; n < obs.ndata; ++n) {
        if (!next_obs_line(in, line, &line_no))
          fatal_exit("\nERROR: end reached when reading data file " + trim(name) + "\n" + std::to_string(n) + " of " +
                     std::to_string(obs.ndata) + " data lines read (the count is on the first line" +
                     (block > 0 ? " of each block" : "") + ")\n");
        if (parse_reals(line, v, nval) != ReadStatus::ok) read_error(name, line, datum_detail(line, nval, line_no));
        for (int k = 0; k < 3; ++k)
          if (!coordinate_in_range(v[k])) read_error(name, line, range_detail(v, k, line_no));
        if (with_sd && v[4] <= 0.0)
          fatal_exit("\nERROR: standard deviation should be greater than 0.\n" + trim(line) + "\nline " +
                     std::to_string(line_no) + " of data file " + trim(name) + "\n");
        obs.x.push_back(v[0]);
        obs.y.push_back(v[1]);
        obs.z.push_back(v[2]);
        comp.push_back(c);
        if (with_sd) {
          obs.d.push_back(v[3] / v[4]);
          obs.sd.push_back(v[4]);
        }
        if (values) values->push_back(v[3]);
      }
    }
  } catch (const std::bad_alloc&) {
    report_allocation_failure("read_data_file");
  }
  if (with_sd && ndata_mtx >= 0 && obs.ndata != ndata_mtx)
    fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n" + std::to_string(obs.ndata) +
               " data in " + trim(name) + ", " + std::to_string(ndata_mtx) + " rows in the matrix file.\n");
  // A set of gz alone keeps no component list.
  obs.component.clear();
  if (std::any_of(comp.begin(), comp.end(), [](Component k) { return k != Component::gz; }))
    obs.component = std::move(comp);
  return obs;
}

}  // namespace

ObsSet read_data_file(const std::string& name, bool with_values, int ndata_mtx) {
  return read_columns(name, with_values ? 5 : 3, ndata_mtx, nullptr);
}

ObsSet read_predicted_file(const std::string& name, std::vector<double>& values) {
  return read_columns(name, 4, -1, &values);
}

namespace {

// The count line and the data lines of data first .. last-1.
void append_block(std::string& text, const ObsSet& obs, const std::vector<double>& values, int first, int last) {
  text += fmt_i(last - first, 7) + std::string(23, ' ') + "  !! # of data\n";
  // Adding 0.0 writes a negative zero (a zero field times the negative
  // gravitational factor) as 0.000000E+00; every other value is unchanged.
  for (int n = first; n < last; ++n) {
    append_es(text, obs.x[n] + 0.0, 17, 9);
    append_es(text, obs.y[n] + 0.0, 17, 9);
    append_es(text, obs.z[n] + 0.0, 17, 9);
    text += "  ";
    append_es(text, values[n] + 0.0, 14, 6);
    text += '\n';
  }
}

}  // namespace

std::string data_file_text(const ObsSet& obs, const std::vector<double>& values) {
  if (values.size() < static_cast<std::size_t>(obs.ndata) || obs.x.size() < static_cast<std::size_t>(obs.ndata))
    internal_stop("size(values) /= ndata");
  if (!obs.component.empty() && obs.component.size() != static_cast<std::size_t>(obs.ndata))
    internal_stop("size(component) /= ndata");
  // 67 columns and a line end per datum, wider only for three-digit exponents.
  std::string text;
  try {
    text.reserve(static_cast<std::size_t>(obs.ndata) * 68 + 64);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("write_data_file");
  }
  int first = 0;
  while (first < obs.ndata) {
    const Component c = datum_component(obs, first);
    int last = first + 1;
    while (last < obs.ndata && datum_component(obs, last) == c) ++last;
    if (!obs.component.empty()) text += std::string("component ") + component_name(c) + "\n";
    append_block(text, obs, values, first, last);
    first = last;
  }
  return text;
}

std::vector<Component> components_present(const ObsSet& obs) {
  std::vector<Component> list;
  if (obs.component.empty()) return {Component::gz};
  for (Component c : obs.component)
    if (std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
  return list;
}

ObsSet select_component(const ObsSet& obs, Component c, std::vector<int>& index) {
  index.clear();
  for (int n = 0; n < obs.ndata; ++n)
    if (datum_component(obs, n) == c) index.push_back(n);
  ObsSet s;
  s.ndata = static_cast<int>(index.size());
  const bool vals = obs.d.size() == static_cast<std::size_t>(obs.ndata);
  const bool sds = obs.sd.size() == static_cast<std::size_t>(obs.ndata);
  for (int n : index) {
    s.x.push_back(obs.x[n]);
    s.y.push_back(obs.y[n]);
    s.z.push_back(obs.z[n]);
    if (vals) s.d.push_back(obs.d[n]);
    if (sds) s.sd.push_back(obs.sd[n]);
  }
  if (c != Component::gz) s.component.assign(index.size(), c);
  return s;
}

std::vector<std::string> data_file_names(const std::string& spec) {
  std::vector<std::string> names;
  std::size_t b = 0;
  for (;;) {
    const std::size_t p = spec.find(" + ", b);
    names.push_back(trim(spec.substr(b, p == std::string::npos ? std::string::npos : p - b)));
    if (p == std::string::npos) break;
    b = p + 3;
  }
  return names;
}

std::uint32_t data_files_digest(const std::string& spec) {
  const std::vector<std::string> names = data_file_names(spec);
  if (names.size() == 1) return input_digest(spec);
  std::uint32_t c = 0;
  for (const std::string& name : names) {
    const std::uint32_t one = input_digest(name);
    c = crc32c(c, &one, sizeof one);
  }
  return c;
}

std::vector<std::string> component_file_names(const ObsSet& obs, const std::string& stem, const std::string& ext) {
  if (obs.component.empty()) return {stem + "." + ext};
  std::vector<std::string> names;
  for (Component c : components_present(obs)) names.push_back(stem + "_" + component_name(c) + "." + ext);
  return names;
}

void write_component_files(const ObsSet& obs, const std::vector<double>& values, const std::string& stem,
                           const std::string& ext) {
  const std::vector<std::string> names = component_file_names(obs, stem, ext);
  if (obs.component.empty()) {
    write_data_file(names[0], obs, values);
    return;
  }
  const std::vector<Component> list = components_present(obs);
  std::vector<int> index;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const ObsSet one = select_component(obs, list[k], index);
    std::vector<double> v(index.size());
    for (std::size_t n = 0; n < index.size(); ++n) v[n] = values[static_cast<std::size_t>(index[n])];
    write_data_file(names[k], one, v);
  }
}

ObsSet read_data_files(const std::string& spec, bool with_values, int ndata_mtx) {
  const std::vector<std::string> names = data_file_names(spec);
  if (names.size() == 1) return read_data_file(names[0], with_values, ndata_mtx);
  ObsSet all;
  bool any_component = false;
  for (const std::string& name : names) {
    const ObsSet one = read_columns(name, with_values ? 5 : 3, -1, nullptr);
    if (one.ndata > INT_MAX - all.ndata)
      fatal_exit("\nERROR reading data file " + trim(name) + "\nat most 2147483647 data are supported\n");
    any_component = any_component || !one.component.empty();
    for (int n = 0; n < one.ndata; ++n) all.component.push_back(datum_component(one, n));
    all.ndata += one.ndata;
    all.x.insert(all.x.end(), one.x.begin(), one.x.end());
    all.y.insert(all.y.end(), one.y.begin(), one.y.end());
    all.z.insert(all.z.end(), one.z.begin(), one.z.end());
    all.d.insert(all.d.end(), one.d.begin(), one.d.end());
    all.sd.insert(all.sd.end(), one.sd.begin(), one.sd.end());
  }
  if (!any_component) all.component.clear();
  if (with_values && ndata_mtx >= 0 && all.ndata != ndata_mtx)
    fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n" + std::to_string(all.ndata) +
               " data in " + trim(spec) + ", " + std::to_string(ndata_mtx) + " rows in the matrix file.\n");
  return all;
}

void write_data_file(const std::string& name, const ObsSet& obs, const std::vector<double>& values) {
  write_file_atomic(name, data_file_text(obs, values));
}

std::string iteration_file_name(const std::string& stem, const std::string& ext, int it) {
  char num[32];
  std::snprintf(num, sizeof num, "%03d", it);
  return stem + "_" + num + "." + ext;
}

std::string iteration_data_text(const ObsSet& obs, const std::vector<double>& normalised) {
  if (obs.sd.size() < static_cast<std::size_t>(obs.ndata)) internal_stop("size(obs_sd) /= ndata");
  if (normalised.size() < static_cast<std::size_t>(obs.ndata)) internal_stop("size(values) /= ndata");
  std::vector<double> values(obs.ndata);
  for (int n = 0; n < obs.ndata; ++n) values[n] = normalised[n] * obs.sd[n];
  return data_file_text(obs, values);
}

void write_iteration_data(const std::string& stem, const std::string& ext, int it, const ObsSet& obs,
                          const std::vector<double>& normalised) {
  write_file_atomic(iteration_file_name(stem, ext, it), iteration_data_text(obs, normalised));
}

namespace {

// Position of coordinate c on an axis with nodes n[0] < ... < n[N] (N cells),
// in the 1-based terms of the classification: index 1..N inside, 0 before
// the first node by tol or more, N+1 beyond the last node; on_node when c is
// within tol of the node that bounds its cell from above.
struct AxisPos {
  int index;
  bool on_node;
};

AxisPos locate(double c, const std::vector<double>& n, double tol) {
  const int N = static_cast<int>(n.size()) - 1;
  int B;  // 1-based
  if (c <= n[0]) {
    B = 1;
  } else {
    // smallest b in 2..N+1 with c <= n(b), N+1 when c is beyond the last node
    B = static_cast<int>(std::lower_bound(n.begin() + 1, n.end(), c) - n.begin()) + 1;
    if (B > N + 1) B = N + 1;
  }
  AxisPos p;
  if (c > n[N]) p.index = B;
  else if (std::fabs(c - n[0]) < tol) p.index = 1;
  else p.index = B - 1;
  p.on_node = std::fabs(c - n[B - 1]) < tol;
  return p;
}

}  // namespace

namespace {

// Surface (+1) or borehole (-1) type of every datum; on_edge marks borehole
// data that sit on a mesh node in all three directions.
void locate_data(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above, std::vector<int>& type,
                 std::vector<char>& on_edge) {
  const double tol = 1e-6;
  type.assign(obs.ndata, 1);
  on_edge.assign(obs.ndata, 0);
  const bool topo = !above.empty();
  if (topo && above.size() != mesh.ncolumns()) internal_stop("size(cells_above_topo) /= nx*ny");
  auto count_at = [&](int i1, int j1) {  // 1-based column
    return topo ? above[column_index(mesh, i1 - 1, j1 - 1)] : 0;
  };

  for (int n = 0; n < obs.ndata; ++n) {
    const AxisPos px = locate(obs.x[n], mesh.xn, tol);
    const AxisPos py = locate(obs.y[n], mesh.yn, tol);
    const double dep = mesh.ztop - obs.z[n];
    const AxisPos pz = locate(dep, mesh.zn, tol);
    const int i = px.index, j = py.index;
    const int H = (dep == 0.0) ? 0 : pz.index;

    if (i >= 1 && i <= mesh.nx && j >= 1 && j <= mesh.ny) {
      // A point on a vertical node plane touches the neighbouring column(s)
      // too; it is compared with the lowest of their ground surfaces.
      int L = count_at(i, j);
      if (py.on_node && j < mesh.ny) L = std::min(L, count_at(i, j + 1));
      if (px.on_node && i < mesh.nx) L = std::min(L, count_at(i + 1, j));
      if (px.on_node && py.on_node && i < mesh.nx && j < mesh.ny) L = std::min(L, count_at(i + 1, j + 1));
      const bool surface = (H < L) || (H == L && !pz.on_node);
      if (!surface) {
        type[n] = -1;
        // A node of the top plane of the mesh is a station on the ground of a
        // mesh without air cells there: the node function is continuous at
        // a corner of the cells below it (every term tends to 0), so the
        // datum is computed as any other and only nodes below the top plane
        // are refused.
        const bool on_top_plane = std::fabs(dep) < tol;
        on_edge[n] = px.on_node && py.on_node && pz.on_node && !on_top_plane;
      }
    }
  }
}

}  // namespace

namespace {

// A number as short as it reads, for messages.
std::string short_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Elevations that are legal but usually a mistake of convention: every
// station far above the top of the mesh (a mesh written from its bottom up),
// or every datum below the ground (depths in the elevation column).
void warn_on_elevations(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above) {
  if (obs.ndata < 1) return;
  const double depth_extent = mesh.zn.back();
  double lowest = INFINITY;
  for (int n = 0; n < obs.ndata; ++n) lowest = std::min(lowest, obs.z[n]);
  // Half the depth extent: an airborne survey flies a few hundred metres over
  // a mesh some kilometres deep, while a mesh whose bottom elevation was
  // taken for its top leaves the stations a whole depth extent above it.
  if (lowest - mesh.ztop > 0.5 * depth_extent)
    warn_both("WARNING: every datum lies at least " + short_text(lowest - mesh.ztop) +
            " m above the top of the mesh (elevation " + short_text(mesh.ztop) +
            "),\n         more than half the depth extent of the mesh (" + short_text(depth_extent) +
            " m).  Line 2 of the mesh file holds the elevation\n         of the TOP of the mesh and the thicknesses"
            " run from the top down; a mesh written from its bottom\n         up (bottom elevation on line 2) looks"
            " like this.  Unless the survey was flown that high, check the mesh.\n\n");

  // A datum strictly below the discretised ground of its column (by more
  // than the tolerance of the classification): a datum on the ground is not.
  const double tol = 1e-6;
  int below = 0;
  for (int n = 0; n < obs.ndata; ++n) {
    const double x = obs.x[n], y = obs.y[n];
    if (x < mesh.xn.front() || x > mesh.xn.back() || y < mesh.yn.front() || y > mesh.yn.back()) break;
    const int i = std::min(mesh.nx - 1, static_cast<int>(std::upper_bound(mesh.xn.begin(), mesh.xn.end(), x) -
                                                         mesh.xn.begin()) - 1);
    const int j = std::min(mesh.ny - 1, static_cast<int>(std::upper_bound(mesh.yn.begin(), mesh.yn.end(), y) -
                                                         mesh.yn.begin()) - 1);
    const int L = above.empty() ? 0 : std::min(std::max(above[column_index(mesh, i, j)], 0), mesh.nz);
    if (!(mesh.ztop - obs.z[n] > mesh.zn[L] + tol)) break;
    ++below;
  }
  if (below == obs.ndata)
    warn_both("WARNING: every datum lies below the ground, so all are taken as borehole data.\n"
            "         The third column of a data file is the ELEVATION of the datum (metres, positive up;\n"
            "         the top of the mesh is at elevation " + short_text(mesh.ztop) +
            "); depths given there put every datum\n         underground.  Unless this is a borehole survey,"
            " give elevations.\n\n");
}

}  // namespace

std::vector<int> data_location_types(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above) {
  std::vector<int> type;
  std::vector<char> on_edge;
  locate_data(obs, mesh, above, type, on_edge);
  return type;
}

DataClasses classify_data(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above) {
  DataClasses cls;
  std::vector<char> on_edge;
  locate_data(obs, mesh, above, cls.location_type, on_edge);

  bool rejected = false;
  int nsurface = 0, nborehole = 0;
  for (int n = 0; n < obs.ndata; ++n) {
    if (cls.location_type[n] == 1) {
      ++nsurface;
    } else {
      ++nborehole;
      if (on_edge[n]) {
        rejected = true;
        to_log("Point " + fmt_i(n + 1, 7) + ": (" + fmt_es(obs.x[n], 14, 6) + "," + fmt_es(obs.y[n], 14, 6) + "," +
               fmt_es(obs.z[n], 14, 6) + ") is on an edge.\n");
      }
    }
  }
  if (rejected) fatal_exit("\nError: there are data points on cell nodes.\n");

  to_both(rjust("# of surface  data:", 30) + fmt_i(nsurface, 8) + "\n" + rjust("# of borehole data:", 30) +
          fmt_i(nborehole, 8) + "\n\n");
  if (nborehole > 0) {
    std::string text = "\n  Indices of borehole data:\n";
    for (int n = 0; n < obs.ndata; ++n)
      if (cls.location_type[n] == -1) text += fmt_i(n + 1, 6) + "\n";
    text += "\n";
    to_log(text);
  }
  cls.set_type = (nborehole == obs.ndata) ? -1 : (nsurface == obs.ndata) ? 1 : 0;

  // Data that all lie beside the mesh are legal but usually a sign of
  // coordinates in another system or swapped columns.
  int outside = 0;
  for (int n = 0; n < obs.ndata; ++n)
    if (obs.x[n] < mesh.xn.front() || obs.x[n] > mesh.xn.back() || obs.y[n] < mesh.yn.front() ||
        obs.y[n] > mesh.yn.back())
      ++outside;
  if (obs.ndata > 0 && outside == obs.ndata)
    warn_both("WARNING: every datum lies outside the horizontal extent of the mesh\n         (x " +
            trim(fmt_g(mesh.xn.front(), 12, 6)) + " to " + trim(fmt_g(mesh.xn.back(), 12, 6)) + ", y " +
            trim(fmt_g(mesh.yn.front(), 12, 6)) + " to " + trim(fmt_g(mesh.yn.back(), 12, 6)) +
            "); check the coordinates of the data file.\n\n");
  warn_on_elevations(obs, mesh, above);
  return cls;
}

}  // namespace vx
