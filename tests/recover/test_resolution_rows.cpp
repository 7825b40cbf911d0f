// The rows the local resolution estimate reads: a row of the compressed
// operator wanted only on a range of easting columns gives there the values
// of the whole row, bit for bit, under topography (columns with air cells)
// and with coefficients dropped by the threshold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "sens_operator_mod.h"
#include "sensitivity_pipeline_mod.h"

using namespace vx;

namespace {

// Discards every console, log and progress message, so the pipeline runs without output.
struct QuietSink : OutputSink {
  void console(const std::string&) override {}
  void log(const std::string&) override {}
  void progress(long long, long long) override {}
};

}  // namespace

TEST(ResolutionRows, RowOnSomeColumnsIsTheWholeRowThere) {
  const Mesh mesh = make_mesh(9, 6, 5, 0.0, 0.0, 30.0, {5, 6, 5, 7, 6, 5, 6, 7, 5}, {6, 5, 5, 6, 7, 5},
                              {2, 3, 4, 5, 6});
  // Counts per column start at zero; the three columns set below get one, two and one cell above,
  // so those columns hold cells that are not active.
  ColumnCounts above(static_cast<std::size_t>(mesh.ncolumns()), 0);
  above[column_index(mesh, 1, 2)] = 1;
  above[column_index(mesh, 4, 0)] = 2;
  above[column_index(mesh, 7, 5)] = 1;
  const ActiveCells act = get_active_cells("null", mesh, above);
  ObsSet obs;
  for (int n = 0; n < 7; ++n) {
    obs.x.push_back(3.0 + 7.5 * n);
    obs.y.push_back(33.0 - 4.1 * n);
    obs.z.push_back(31.0 + n);
  }
  obs.ndata = 7;
  const std::vector<int> location_type(7, 1);
  const std::vector<double> weight(static_cast<std::size_t>(act.ncell), 1.0);
  const SensProblem P{mesh, above, act, obs, location_type, weight};
  QuietSink quiet;
  SensSettings settings;
  settings.wavelet = wavelet_named("daub2");
  // A relative threshold of 0.05 drops small coefficients, so the compressed rows are not full.
  settings.threshold = SensThreshold::relative_threshold(0.05);
  SensResult r = sensitivity_pipeline(P, settings, quiet);
  const std::unique_ptr<SensOperator> G = make_sens_operator(r.file);
  ASSERT_EQ(G->local_rows(), 7);
  // Ranges are half-open, and the loop clamps them to the mesh: {-2, 2} checks columns 0 and 1,
  // {6, 9} ends at nx, {4, 5} is one column and {0, 9} is the whole mesh.
  const std::pair<int, int> ranges[] = {{0, 3}, {2, 7}, {6, 9}, {-2, 2}, {4, 5}, {0, 9}};
  std::vector<double> whole, part, work;
  for (int row = 0; row < G->local_rows(); ++row) {
    G->local_row(row, whole, work);
    for (const auto& [x0, x1] : ranges) {
      G->local_row(row, x0, x1, part, work);
      // The partial row keeps the whole row's length, so both index by active cell in the same
      // way.
      ASSERT_EQ(part.size(), whole.size());
      for (int j = 0; j < mesh.ny; ++j)
        for (int i = std::max(x0, 0); i < std::min(x1, mesh.nx); ++i)
          for (int k = 0; k < mesh.nz; ++k) {
            const int a = act.index[mesh.cell(i, j, k)];
            // Active indices are one-based; zero or less marks a cell with no column in the row.
            if (a <= 0) continue;
            const double u = whole[static_cast<std::size_t>(a - 1)], v = part[static_cast<std::size_t>(a - 1)];
            // Comparing bytes instead of values makes 0.0 and -0.0 count as different, so the
            // match must be bit for bit.
            EXPECT_EQ(std::memcmp(&u, &v, sizeof(double)), 0)
                << "row " << row << ", columns " << x0 << ".." << x1 << ", cell " << i << " " << j << " " << k << ": "
                << v << " against " << u;
          }
    }
  }
}
