// The forward call shared by vxfield and the Python module: the same values
// as the forward sums it stands on, gz alone or a list of components, with
// every line and the progress sent to the sink it is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "component_mod.h"
#include "forward_pipeline_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"

using namespace vx;

namespace {

struct KeepSink : OutputSink {
  std::string text;
  long long progress_calls = 0;
  void console(const std::string& t) override { text += t; }
  void log(const std::string& t) override { text += t; }
  void warning(const std::string& t) override { text += t; }
  void progress(long long, long long) override { ++progress_calls; }
};

// A 5 x 4 x 3 mesh of uneven cells with one or no air cell per column, a
// density that changes sign, and 12 data (enough for progress) above it.
struct Case {
  Mesh mesh = make_mesh(5, 4, 3, 0.0, 0.0, 50.0, {10, 12, 10, 14, 10}, {11, 10, 13, 10}, {4, 6, 9});
  ColumnCounts above;
  std::vector<double> density;
  ObsSet obs;
  Case() {
    above.assign(static_cast<std::size_t>(mesh.ncolumns()), 0);
    for (int i = 0; i < mesh.nx; ++i)
      for (int j = 0; j < mesh.ny; ++j) above[column_index(mesh, i, j)] = (i + j) % 2;
    for (std::size_t c = 0; c < mesh.ncells(); ++c) density.push_back(0.1 * static_cast<double>(c % 7) - 0.25);
    for (int n = 0; n < 12; ++n) {
      obs.x.push_back(3.0 + 4.7 * n);
      obs.y.push_back(40.0 - 2.9 * n);
      obs.z.push_back(51.0 + 0.5 * n);
    }
    obs.ndata = 12;
  }
};

}  // namespace

TEST(ForwardPipeline, SameValuesAsTheSumsAndEveryLineToTheSinkGiven) {
  const Case c;
  std::vector<double> gz(static_cast<std::size_t>(c.obs.ndata), 0.0);
  std::vector<std::vector<double>> comps;
  const std::vector<Component> list = {Component::gx, Component::gz, Component::gzz};
  KeepSink ref_sink;
  {
    SinkScope scope(ref_sink);
    gmodel(c.mesh, c.above, c.density, c.obs, gz);
    gmodel_components(c.mesh, c.above, c.density, c.obs, list, comps);
  }

  KeepSink given, caller;
  std::vector<std::vector<double>> alone, several;
  {
    SinkScope scope(caller);
    alone = forward_pipeline(c.mesh, c.above, c.density, c.obs, {}, given);
    several = forward_pipeline(c.mesh, c.above, c.density, c.obs, list, given);
  }
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0], gz);
  EXPECT_EQ(several, comps);
  EXPECT_TRUE(caller.text.empty());
  EXPECT_EQ(caller.progress_calls, 0);
  EXPECT_EQ(given.text, ref_sink.text);
  EXPECT_EQ(given.progress_calls, ref_sink.progress_calls);
  EXPECT_GT(given.progress_calls, 0);
}
