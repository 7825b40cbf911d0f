// Station tables as they come from the field: CSV or whitespace text with a
// header line naming the columns; the coordinates (projected, or longitude
// and latitude brought to the mesh's CRS with PROJ), the elevation (a column,
// or the ground of a terrain raster plus a lift), the anomaly and its error
// (a column, or the floor + percent model), written as the observation or
// locations file the programs read.
#pragma once
#include <string>
#include <vector>

#include "component_mod.h"
#include "obs_mod.h"

namespace vx {

// What the user says about the table (empty column names: recognised from
// the header; a column may also be named by its 1-based number).
struct StationTableOptions {
  std::string x, y, lon, lat, z, value, sd;
  std::string crs;        // target CRS of the mesh (crs_text form); empty: none
  std::string from;       // CRS of the table's coordinates; empty: EPSG:4326 for lon/lat, crs for x/y
  double floor = 0.02;    // sd = floor + rel * |value| when there is no error column (value's unit)
  double rel = 0.02;
  double lift = 0.0;      // added to the elevation (instrument height, or above a raster's ground)
  Component component = Component::gz;
  std::string terrain;    // a raster (or XYZ grid) giving the elevation when the table has none
};

// The columns found and how (for the log line and the comment of the file).
struct StationTable {
  ObsSet obs;                     // x, y, z; d/sd and sd when values were read
  std::vector<double> value;      // the anomaly (empty: locations only)
  bool has_values = false, sd_from_column = false, z_from_terrain = false;
  std::vector<std::string> comments;  // "! ..." lines for the written file
  std::string summary;                // one line: columns used, projection, sd model
};

// Reads and converts the table; every problem stops with an ERROR naming the
// line and the column.
StationTable read_station_table(const std::string& name, const StationTableOptions& opt);

// The observation file (x y z value sd, or x y z without values) with the
// comment lines, a component line when the component is not gz; all or
// nothing.
void write_station_file(const std::string& name, const StationTable& t, Component c);

}  // namespace vx
