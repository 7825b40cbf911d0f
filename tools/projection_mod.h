// Coordinates from one coordinate reference system to another with PROJ:
// station tables in longitude and latitude, rasters in their own CRS, all
// brought to the metric CRS of the mesh.  Built in when PROJ is found at
// build time (VX_HAVE_PROJ); without it every function that needs it stops
// with a message saying so.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace vx {

// True when the build has PROJ.
bool projection_available();
// "PROJ 9.1.1", or the note that the build has none.
std::string projection_library();

// A CRS as the user names it: "utm=33N" / "UTM33S" (WGS 84 UTM zones,
// EPSG:326zz / 327zz), or anything PROJ knows ("EPSG:32633", a PROJ string,
// WKT).  Returns the text PROJ is given; stops on a UTM zone out of 1..60.
std::string crs_text(const std::string& user);

class Projection {
 public:
  // from -> to, both as crs_text gives them.  Stops with "ERROR: ... PROJ
  // does not know the CRS <what>" naming the option (`from_option`,
  // `to_option`) when PROJ cannot make the CRS, and when the target is not
  // projected in metres.
  // metric_target false lets the target be geographic (a raster in degrees).
  Projection(const std::string& from, const std::string& to, const std::string& from_option,
             const std::string& to_option, bool metric_target = true);
  ~Projection();
  Projection(const Projection&) = delete;
  Projection& operator=(const Projection&) = delete;

  // In place: geographic input as (longitude, latitude) in degrees, projected
  // as (easting, northing); the output the same way round.  Returns the index
  // of the first point that cannot be projected, or -1.
  long long transform(std::vector<double>& x, std::vector<double>& y) const;

  // "EPSG:4326 (WGS 84) to EPSG:32633 (WGS 84 / UTM zone 33N)", for the comment line.
  std::string description() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a CRS is geographic (degrees); stops as Projection does when PROJ
// does not know it.
bool crs_is_geographic(const std::string& crs, const std::string& option);

}  // namespace vx
