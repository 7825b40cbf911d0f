// The prediction call shared by vxsynth and the Python module: G times the
// density taken into the weighted form with the cell weights of the file, for
// a dense and a compressed matrix; a density of the wrong length stops.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "active_mod.h"
#include "calc_row_mod.h"
#include "frame_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "prediction_pipeline_mod.h"
#include "sens_operator_mod.h"
#include "sensitivity_pipeline_mod.h"

using namespace vx;

namespace {

struct QuietSink : OutputSink {
  void console(const std::string&) override {}
  void log(const std::string&) override {}
  void progress(long long, long long) override {}
};

}  // namespace

TEST(PredictionPipeline, WeightsTheDensityWithTheFileAndMultiplies) {
  const Mesh mesh = make_mesh(4, 4, 4, 0.0, 0.0, 20.0, {5, 6, 5, 7}, {6, 5, 5, 6}, {2, 3, 4, 5});
  ColumnCounts above(static_cast<std::size_t>(mesh.ncolumns()), 0);
  above[column_index(mesh, 1, 2)] = 1;
  above[column_index(mesh, 3, 0)] = 2;
  const ActiveCells act = get_active_cells("null", mesh, above);
  ObsSet obs;
  for (int n = 0; n < 6; ++n) {
    obs.x.push_back(2.0 + 3.5 * n);
    obs.y.push_back(20.0 - 3.1 * n);
    obs.z.push_back(21.0 + n);
  }
  obs.ndata = 6;
  const std::vector<int> location_type(6, 1);
  std::vector<double> weight, density;
  for (int k = 0; k < act.ncell; ++k) {
    weight.push_back(1.0 + 0.25 * (k % 5));
    density.push_back(0.05 * (k % 9) - 0.2);
  }
  const SensProblem P{mesh, above, act, obs, location_type, weight};
  QuietSink quiet;
  for (const char* wavelet : {"NONE ", "daub2"}) {
    SCOPED_TRACE(wavelet);
    SensSettings settings;
    settings.wavelet = wavelet_named(wavelet);
    settings.threshold = SensThreshold::relative_threshold(0.0);
    SensResult r = sensitivity_pipeline(P, settings, quiet);
    const std::unique_ptr<SensOperator> G = make_sens_operator(r.file);
    std::vector<double> weighted(density.size()), expect;
    for (std::size_t k = 0; k < density.size(); ++k) weighted[k] = density[k] * weight[k];
    G->mult(weighted, expect);
    EXPECT_EQ(prediction_pipeline(r.file, *G, density, quiet), expect);
    EXPECT_THROW(prediction_pipeline(r.file, *G, std::vector<double>(density.size() + 1), quiet), Stop);
  }
}
