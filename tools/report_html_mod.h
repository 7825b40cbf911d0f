// The run report as one self-contained HTML page: summary table,
// convergence charts, data maps and residuals, model slices and sections.
// Every figure is inline SVG; the page needs no script, font, image or
// network access.
#pragma once
#include <string>
#include <vector>

#include "report_data_mod.h"

namespace vx {

// What part of the model the figures show.
struct ModelView {
  int i0 = 0, i1 = 0, j0 = 0, j1 = 0;  // columns shown (inclusive): those under the data, one more on each side
  int k_last = 0;                      // deepest layer shown (inclusive)
  int ip = 0, jp = 0, kp = 0;          // cell of the largest |density| inside the window
  bool have_peak = false;              // false when every shown cell is air
  std::vector<int> layers;             // layers of the plan views, top down
};
// Window: the columns under the bounding box of the data (surface data when
// there are any) widened by one column on each side; depth: down to 0.6
// times the larger horizontal size of the survey below the highest ground.  Plan views:
// the layer of the peak and up to three others spread over the layers that
// hold ground cells.
ModelView choose_model_view(const RunData& run, int nlayers = 4);

// Normalised residuals (observed - predicted) / sd.
std::vector<double> normalised_residuals(const RunData& run);

// The page.  `stamp` is shown as the time the report was made.
std::string render_report(const RunData& run, const std::string& stamp);

}  // namespace vx
