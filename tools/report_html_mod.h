// The run report as one self-contained HTML page: summary table,
// convergence charts, data maps and residuals, model slices and sections.
// Every figure is inline SVG; the page needs no script, font, image or
// network access.
#pragma once
#include <string>
#include <vector>

#include "report_data_mod.h"
#include "svg_plot_mod.h"

namespace vx {

// A vertical section: along x (west-east, through row j) or along y
// (south-north, through column i), through cell (i, j, k).
struct SectionCut {
  bool along_x = true;
  int i = 0, j = 0, k = 0;
  std::string through;  // what it passes through, for captions
};

// What part of the model the figures show.
struct ModelView {
  int i0 = 0, i1 = 0, j0 = 0, j1 = 0;  // columns shown (inclusive): those under the data, one more on each side
  int k_last = 0;                      // deepest layer shown (inclusive)
  int ip = 0, jp = 0, kp = 0;          // cell of the largest positive density inside the window
  int in = 0, jn = 0, kn = 0;          // cell of the largest negative density inside the window
  bool have_positive = false, have_negative = false;
  bool have_peak = false;              // false when every shown cell is air
  std::vector<int> layers;             // layers of the plan views, top down
  std::vector<SectionCut> sections;    // vertical sections
};
// Window: the columns under the bounding box of the data (surface data when
// there are any) widened by one column on each side; depth: down to 0.6
// times the larger horizontal size of the survey below the highest ground.
// Sections: a west-east one through the largest positive density and one
// through the largest negative density (south-north when both lie in one
// row); with only one sign, a west-east and a south-north one through its
// peak.  Plan views: the layers of the peaks and others spread over the
// layers that hold ground cells, `nlayers` in all.
ModelView choose_model_view(const RunData& run, int nlayers = 4);

// ---- where the model is constrained -------------------------------------------
// Depth of investigation, from sensitivity.txt (the mean of |G(i,k)| over the
// data per unit volume of the cell, mGal per g/cm3 per m3).  For a cell under
// a survey whose stations cover an area A evenly, the sum over the data of
// the gz kernel is about |grav_factor| * Omega / (A / n), Omega the solid
// angle the survey fills seen from the cell, so
//   coverage(k) = sensitivity(k) * A / (2 pi |grav_factor|)
// is the share of the half-sky above the cell that the survey fills: about 1
// under a dense survey near the ground, falling with depth and beyond the
// edges.  A: the horizontal box of the surface data (of all data when there
// are none) widened on each side by half the station spacing
// sqrt(box area / n) (the window's columns when the box is empty).  A cell
// lies beyond the depth of investigation when its coverage is below
// doi_cut: the survey fills less than a quarter of its view, which under the
// centre of a square survey of width L happens from a depth of about 0.65 L,
// shallower towards the edges.  (The root of the G^T G diagonal of the
// matrix file falls off as 1/depth under a survey however wide it is, and
// spikes near borehole data, so it gives no such measure: without
// sensitivity.txt there is no depth-of-investigation line.)
//
// Data of several components (a joint gz + gzz run, or any component other
// than gz) give no such measure through sensitivity.txt, whose mean adds
// rows of different units and kernels; the coverage is then that of the
// stations themselves: each of the n distinct locations stands for a patch
// A / n of the survey, whose solid angle seen from the cell centre is
// (A / n) |dz| / r^3 (r softened by half the cell's smallest width), so
//   coverage(k) = sum over stations of (A / n) |dz| / r^3 / (2 pi),
// the point-mass form of the gz sum above, for the cells of the window.
constexpr double doi_cut = 0.25;
// The first datum of each station: the data at one location (x, y and z
// within a millimetre) are one station, whatever their components.
std::vector<int> station_data(const RunData& run);
// True when the coverage is taken from the stations (data with components).
bool coverage_from_stations(const RunData& run);
// Area A (m2) of the survey as above, n counting stations.
double survey_area(const RunData& run, const ModelView& w);
// Coverage of every cell (NaN for air): from the stations for data with
// components; else from sensitivity.txt, empty when the run's sensitivity is
// not that of sensitivity.txt.
std::vector<double> sky_coverage(const RunData& run, const ModelView& w);
// The coverage from the stations' positions, for the ground cells of the
// window (NaN elsewhere).
std::vector<double> station_coverage(const RunData& run, const ModelView& w);
// Data drawn on a section: surface stations and boreholes whose horizontal
// distance from the section's line is at most the width of the row (or
// column) of cells the section shows.
double station_distance(const RunData& run, const SectionCut& c);
// The overlays of a section of the window w whose top layer is k_top: the
// cells whose coverage is below doi_cut veiled (coverage empty: no veil),
// the stations at their elevation and the boreholes (from the ground of
// their column to their deepest datum, a dot per datum).
plot::SectionMarks section_marks(const RunData& run, const ModelView& w, const SectionCut& c, int k_top,
                                 const std::vector<double>& coverage);

// Residuals worth a look: surface data whose normalised residual exceeds 2
// in size and whose `k` nearest neighbours (horizontal distance, among the
// surface data) mostly (more than half) exceed 2 with the same sign, which
// noise rarely does; and borehole data whose residual exceeds 3 in size.
// Datum indices from 0, ascending.
struct ResidualFlags {
  std::vector<int> clustered, borehole;
};
ResidualFlags flag_residuals(const RunData& run, const std::vector<double>& res, int k = 6);

// "12/13/2026  10:00:00" (the stamps of the logs) as "2026-12-13 10:00:00";
// any other text unchanged.
std::string iso_date(const std::string& stamp);

// Normalised residuals (observed - predicted) / sd.
std::vector<double> normalised_residuals(const RunData& run);

// The page.  `stamp` is shown as the time the report was made.
std::string render_report(const RunData& run, const std::string& stamp);

}  // namespace vx
