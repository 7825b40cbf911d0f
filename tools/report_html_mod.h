// The run report as one self-contained HTML page: summary table,
// convergence charts, data maps and residuals, model slices and sections.
// Every figure is inline SVG; the page needs no script, font, image or
// network access.
#pragma once
#include <string>
#include <vector>

#include "report_data_mod.h"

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
