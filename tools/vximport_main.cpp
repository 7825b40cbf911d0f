// vximport: field data as they come, into the files the programs read.
//
//   vximport stations table out [options]
//       a station table (CSV, ';' or tab separated, or whitespace text, with a
//       header line naming the columns) -> an observation file (x y z value
//       sd) or, without an anomaly column, a locations file (x y z);
//   vximport terrain terrain mesh out
//       a terrain model (any raster GDAL reads, e.g. a GeoTIFF, or scattered
//       "x y elevation" points in an .xyz text file) -> the topography file of
//       the mesh, sampled at the nodes and cell centres of its top.
#include <cmath>
#include <string>

#include "frame_mod.h"
#include "freeformat_mod.h"
#include "mesh_mod.h"
#include "projection_mod.h"
#include "station_table_mod.h"
#include "terrain_mod.h"

namespace {

// The usage text that every error path of this tool passes along, so that each error message ends
// with the full usage.
const char* const usage_text =
    "\n   Usage: vximport stations table out [options]\n"
    "          vximport terrain terrain mesh out [crs=<CRS>]\n"
    "\n   stations: columns recognised by their header names (any case):\n"
    "     easting x easting east e | northing y northing north n | or lon/longitude and lat/latitude\n"
    "     elevation z elevation elev height altitude | anomaly gz value anomaly bouguer ...\n"
    "     error sd error err std sigma uncertainty\n"
    "   Options (name=value), with their defaults:\n"
    "     x= y= lon= lat= z= value= sd=   the column of each (a header name or a 1-based number)\n"
    "     crs=<CRS>      the metric CRS of the mesh: utm=<zone><N|S>, EPSG:<code> or a PROJ string\n"
    "                    (needed for longitude and latitude)\n"
    "     from=<CRS>     the CRS of the table (default EPSG:4326 for lon/lat, crs= for x/y)\n"
    "     floor=0.02     sd = floor + rel * |value| when the table has no error column\n"
    "     rel=0.02\n"
    "     lift=0         metres added to the elevations (instrument height)\n"
    "     terrain=<file> elevations from the ground of a raster or .xyz file when the table has none\n"
    "     component=gz   the component of the values (gx gy gz gxx gxy gxz gyy gyz gzz)\n"
    "   terrain: crs= the CRS of the mesh when the raster is in another one\n";

// It never returns, which lets run end on a call to it without a return statement.
[[noreturn]] void option_error(const std::string& text) { vx::option_stop(usage_text, text); }

// Parses the text after the first `skip` characters of `arg`. `skip` must equal the length of the
// key: "floor=0.05" with skip 6 parses "0.05".
double real_value(const std::string& arg, std::size_t skip) { return vx::option_real(usage_text, arg, arg.substr(skip)); }

// argv[1] is "stations", argv[2] the table and argv[3] the output file; the options start at
// argv[4].
int stations(int argc, char** argv) {
  if (argc < 4) vx::usage_stop(usage_text, argc - 1, "at least 3");
  vx::StationTableOptions opt;
  for (int a = 4; a < argc; ++a) {
    const std::string arg = argv[a];
    const std::size_t eq = arg.find('=');
    // The key keeps its '=', so "lon=12" gives key "lon=" and value "12". An argument without '='
    // becomes a key that matches nothing, so it ends as an unknown argument.
    const std::string key = eq == std::string::npos ? arg : arg.substr(0, eq + 1), val = eq == std::string::npos ? "" : arg.substr(eq + 1);
    // Points at the text field that this key sets, or is null for the numeric keys and for unknown
    // keys. When a key repeats, the last value wins.
    std::string* text = key == "x="      ? &opt.x
                        : key == "y="    ? &opt.y
                        : key == "lon="  ? &opt.lon
                        : key == "lat="  ? &opt.lat
                        : key == "z="    ? &opt.z
                        : key == "value=" ? &opt.value
                        : key == "sd="   ? &opt.sd
                        : key == "crs="  ? &opt.crs
                        : key == "from=" ? &opt.from
                        : key == "terrain=" ? &opt.terrain
                                           : nullptr;
    if (text) {
      // A string option must not be empty, so "crs=" alone cannot clear a value.
      if (val.empty()) option_error("option " + arg + " needs a value");
      *text = val;
    } else if (key == "floor=") {
      opt.floor = real_value(arg, 6);
      // The negated test also refuses a NaN.
      if (!(opt.floor > 0.0)) option_error("floor= must be greater than 0");
    } else if (key == "rel=") {
      opt.rel = real_value(arg, 4);
      // Both ends are allowed: rel=0 leaves only the floor, and rel=1 gives an sd of floor plus
      // |value|.
      if (opt.rel < 0.0 || opt.rel > 1.0) option_error("rel= must lie from 0 to 1");
    } else if (key == "lift=") {
      // Not checked, so a negative lift lowers the elevations.
      opt.lift = real_value(arg, 5);
    } else if (key == "component=") {
      const auto c = vx::parse_components(val);
      // The list may name several components; exactly one is required here, which also makes c[0]
      // valid.
      if (c.size() != 1) option_error("component= names one component");
      opt.component = c[0];
    } else {
      option_error("unknown argument " + arg);
    }
  }
  // The table's has_values decides whether the file written is an observation file or a locations
  // file.
  const vx::StationTable t = vx::read_station_table(argv[2], opt);
  vx::write_station_file(argv[3], t, opt.component);
  vx::to_screen(" " + t.summary + "\n " + (t.has_values ? "observation" : "locations") + " file written to " +
                argv[3] + "\n");
  return 0;
}

// argv[2] is the terrain, argv[3] the mesh and argv[4] the output; only crs= may follow.
int terrain(int argc, char** argv) {
  if (argc < 5) vx::usage_stop(usage_text, argc - 1, "at least 4");
  std::string crs;
  for (int a = 5; a < argc; ++a) {
    const std::string arg = argv[a];
    // rfind(..., 0) == 0 is a prefix test. A bare "crs=" fails the size check and is refused, and
    // a repeated crs= overwrites the earlier one.
    if (arg.rfind("crs=", 0) == 0 && arg.size() > 4) crs = vx::crs_text(arg.substr(4));
    else option_error("unknown argument " + arg);
  }
  const vx::Terrain t(argv[2], crs);
  const vx::Mesh mesh = vx::read_mesh(argv[3]);
  std::string note;
  // terrain_for_mesh also fills `note`, which goes into the file's first comment line.
  const vx::TopoPoints pts = vx::terrain_for_mesh(t, mesh, note);
  std::vector<std::string> comments = {"ground of " + t.description() + " at " + note + " of " + argv[3]};
  // The CRS line is added only when crs= was given.
  if (!crs.empty()) comments.push_back("coordinates in " + crs);
  vx::write_topography_file(argv[4], pts, comments);
  vx::to_screen(" topography of " + std::to_string(pts.x.size()) + " points from " + t.description() + " written to " +
                argv[4] + "\n");
  return 0;
}

// argv[1] picks the command, and each command reads its own arguments from argv[2] on.
int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  if (argc < 2) vx::usage_stop(usage_text, argc - 1, "at least 1");
  const std::string cmd = argv[1];
  if (cmd == "stations") return stations(argc, argv);
  if (cmd == "terrain") return terrain(argc, argv);
  option_error("unknown command " + cmd + " (stations or terrain)");
}

}  // namespace

// run_main receives run and the program name, which it uses for the run.
int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vximport"); }
