// Ground elevations from a terrain model as it comes: any raster GDAL reads
// (GeoTIFF, ASCII grids, XYZ grids, ...) sampled bilinearly, or a text file
// of scattered "x y elevation" points (.xyz, .txt: comment lines with # or !)
// interpolated over their triangulation; and the topography file of a mesh
// resampled from it at the nodes and cell centres of the mesh top.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "topography_mod.h"

namespace vx {

// True when the build has GDAL (rasters); XYZ text files need none.
bool raster_available();

class Terrain {
 public:
  // Reads the terrain; `crs` is the CRS of the mesh (crs_text form, empty:
  // the terrain's own coordinates are the mesh's).  A raster with a CRS other
  // than the mesh's is sampled through PROJ.  Stops on a file it cannot read.
  Terrain(const std::string& name, const std::string& crs);
  ~Terrain();
  Terrain(const Terrain&) = delete;
  Terrain& operator=(const Terrain&) = delete;

  // Ground elevations at the points (mesh CRS); `inside[p]` false where the
  // point lies outside the terrain (or on a cell without data).
  std::vector<double> sample(const std::vector<double>& x, const std::vector<double>& y,
                             std::vector<char>& inside) const;

  // "dem.tif (GTiff, 120 x 100 cells of 30 m, EPSG:32633)", for the comment line.
  std::string description() const;

  struct Impl;  // the terrain as read (raster or points)

 private:
  std::unique_ptr<Impl> impl_;
};

// The topography points of the mesh: the terrain at every node and cell
// centre of the mesh top that it covers.  Stops when it covers none of them,
// warns when it covers less than the whole top (the reader then carries the
// nearest edge outward).
TopoPoints terrain_for_mesh(const Terrain& t, const Mesh& mesh, std::string& note);

// True for the names of terrain models (rasters by their usual extensions,
// .xyz points) rather than topography files.
bool is_terrain_file(const std::string& name);

// The terrain on an n x n grid over the rectangle (points it does not cover
// left out): the ground a mesh is designed for.
TopoPoints terrain_grid(const Terrain& t, double x0, double x1, double y0, double y1, int n);

// Writes the topography file (comment lines, count, x y elevation), all or nothing.
void write_topography_file(const std::string& name, const TopoPoints& pts, const std::vector<std::string>& comments);

}  // namespace vx
