// A tensor mesh designed from a survey: the stations (and the ground, when a
// topography is given) decide the core, the cell size, the layers, the
// padding and the top, following the rules of thumb of docs/field_data.md
// (section 4), which are the defaults here; every choice can be overridden.
//
// Units: metres; x easting, y northing, elevations positive up.  The mesh is
// the suite's (depth below ztop, widths from the top down).
#pragma once
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "obs_mod.h"
#include "topography_mod.h"

namespace vx {

struct MeshDesignOptions {
  // Core cell width; <= 0: from the station spacing (the median distance to
  // the nearest station, or half the mean spacing sqrt(hull area / n) when
  // that is larger, rounded to 1, 1.2, 1.5, 2, 2.5, 3, 4, 5, 6 or 8 times a
  // power of ten).
  double cell = 0.0;
  // Core extends this many core cells beyond the stations on every side.
  double margin = 1.0;
  // Horizontal padding: cells growing by `growth` from the core cell width,
  // reaching nearest to `pad` survey widths beyond the core (shortened, keeping at least
  // 0.35 of it, when that brings the count under a power of two).
  double growth = 1.4;
  double pad = 1.0;
  // Layers: the first as thick as `top` (<= 0: the core cell width),
  // each next one `layer_growth` times thicker, down to `depth` survey widths
  // below the lowest ground (or station).
  double top = 0.0;
  double layer_growth = 1.15;
  double depth = 1.0;
  // Elevation of the mesh top (have_ztop); else the highest ground rounded
  // up to the metre, or without topography the lowest station rounded down
  // by at least half a metre.
  double ztop = 0.0;
  bool have_ztop = false;
  // Fit each count under a power of two (the wavelet cube).
  bool power_of_two = true;
  // For the estimate: the relative accuracy of the compressed rows (vxmatrx
  // line 6, "1 <accuracy>") and the cores of the run.
  double accuracy = 0.05;
  int cores = 2;
};

// What the stations are: extent, spacing, count.
struct SurveyExtent {
  int n = 0;
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
  double zmin = 0, zmax = 0;      // station elevations
  double nn_median = 0.0;         // median distance to the nearest other station (0: every station repeated)
  double mean_spacing = 0.0;      // sqrt(hull area / n) (0 when the stations lie on a line)
  double width() const;           // larger of the two horizontal extents
};

// Cost of a run on the mesh with the survey's data, from the rates measured
// on the development machine (docs/scaling.md): compression ratio, kept
// values, matrix file size, times and peak memory.
struct RunEstimate {
  double cells_below = 0.0;   // cells below the ground (the matrix columns)
  double ratio = 0.0;         // compression ratio at the accuracy asked for
  double kept = 0.0;          // kept coefficients
  double file_bytes = 0.0;    // the matrix file vxmatrx writes
  double matrx_seconds = 0.0, recov_seconds = 0.0;
  double matrx_bytes = 0.0, recov_bytes = 0.0;  // peak memory
};

struct MeshDesign {
  Mesh mesh;
  SurveyExtent survey;
  double cell = 0.0;            // core cell width chosen
  bool cell_given = false;
  int core_x = 0, core_y = 0;   // core cells
  int pad_x = 0, pad_y = 0;     // padding cells on each side
  double pad_reach_x = 0.0, pad_reach_y = 0.0;  // metres beyond the core
  int full_pad = 0;             // padding cells the full reach needs
  double ground_max = 0.0, ground_min = 0.0;
  bool ground_from_topography = false;
  RunEstimate estimate;
  // Each axis: the count chosen, the power of two of its cube, and what the
  // full padding would have cost (cells of that mesh over this one's).
  std::vector<std::string> notes;
};

// The stations' extent and spacing (stops when fewer than 2 stations, or
// every station at one point).
SurveyExtent survey_extent(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z);

// The mesh for the stations (x, y, z) and, when `ground` holds points, the
// topography.  Stops with a message naming the option on a value out of
// range.
MeshDesign design_mesh(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
                       const TopoPoints* ground, const MeshDesignOptions& opt);

class Terrain;
// The ground of a terrain model over the reach of the mesh designed for the
// stations (their extent and the padding around it), on a 129 x 129 grid.
TopoPoints terrain_over_survey(const Terrain& t, const std::vector<double>& x, const std::vector<double>& y,
                               const std::vector<double>& z, const MeshDesignOptions& opt);

// The estimate of a run of the data `obs` (locations) on `mesh` with the air
// cells `above`: the compression ratio predicted from a representative row
// of each kind of datum (as vxmatrx predicts it, without cell weights), the
// time and memory from the rates measured in docs/scaling.md.
RunEstimate estimate_run(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs, double accuracy, int cores);

// The text of a mesh file (as read_mesh reads it: counts, origin and top,
// widths east, north, down; runs of equal widths as n*w).
std::string mesh_file_text(const Mesh& mesh);

// The one-line summary and the lines of the estimate, as vxmesh prints them.
std::string design_summary(const MeshDesign& d);
std::string estimate_text(const MeshDesign& d, long long ndata, const MeshDesignOptions& opt);

}  // namespace vx
