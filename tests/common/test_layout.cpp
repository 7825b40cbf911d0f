/*
 * Checks the conversions between a full mesh vector, the compressed vector of active cells, the
 * below-ground (topography) vector and a padded cube, on a small mesh whose air columns and
 * flagged cells cover each case. Fixture builds the cell index map as the tests expect model setup
 * to: cells above the ground keep 0, active cells below it count up 1, 2, ... and cells flagged -1
 * count down -1, -2, ... in storage order. Most tests compare a conversion with its inverse. The
 * plane-range test shows that calls over disjoint northing planes add up to the whole conversion,
 * and the death test matches each length check's stop text.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "test_support.h"
#include "layout_mod.h"

using namespace vx;

namespace {

// Runs `stmt` with the console routed to the stream a death test reads.
#define EXPECT_STOP(stmt, regex)                                   \
  EXPECT_EXIT(                                                     \
      vxtest::exit_on_stop([&] {                                   \
        std::fflush(stdout);                                       \
        dup2(2, 1);                                                \
        stmt;                                                      \
      }),                                                          \
      testing::ExitedWithCode(1), regex)

// A 3 x 2 x 4 mesh (nx, ny, nz) with topography: column counts of air cells
// (stored y fastest: column (i, j) at j + ny*i).  Column (2, 1) lies wholly
// in the air.  Below the ground one cell is marked 0 and two are -1.
struct Fixture {
  // Twelve unit columns of four unit cells; cell (i, j, k) is stored at k + 4*(i + 3*j), the order
  // the check loop of the expand test decodes.
  Mesh mesh = make_mesh(3, 2, 4, 0.0, 0.0, 0.0, {1, 1, 1}, {1, 1}, {1, 1, 1, 1});
  ColumnCounts above;
  ActiveCells act;
  // Cells below the ground: 24 cells less 1+0+2+3+0+4 = 10 air cells gives 14.
  std::size_t nbelow = 0;

  Fixture() {
    above.assign(6, 0);
    above[column_index(mesh, 0, 0)] = 1;
    above[column_index(mesh, 1, 0)] = 0;
    above[column_index(mesh, 2, 0)] = 2;
    above[column_index(mesh, 0, 1)] = 3;
    above[column_index(mesh, 1, 1)] = 0;
    above[column_index(mesh, 2, 1)] = 4;
    // Index 0 is the default, so air cells and the one cell flagged 0 stay inactive.
    act.index.assign(mesh.ncells(), 0);
    std::vector<int> flag(mesh.ncells(), 1);
    flag[mesh.cell(1, 0, 2)] = 0;
    flag[mesh.cell(1, 1, 0)] = -1;
    flag[mesh.cell(0, 0, 3)] = -1;
    int pos = 0, neg = 0;
    // j, i, k is storage order, so active numbers rise with storage position, cell (0, 0, 3) gets
    // -1 and cell (1, 1, 0) gets -2.
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) {
          const std::size_t c = mesh.cell(i, j, k);
          // Air cells are skipped, so the flags only take effect below the ground.
          if (k < above[column_index(mesh, i, j)]) continue;
          ++nbelow;
          if (flag[c] == 1) act.index[c] = ++pos;
          if (flag[c] == -1) act.index[c] = -(++neg);
        }
    // 14 cells below the ground less the three flagged ones leaves ncell = 11 and ninf = 2.
    act.ncell = pos;
    act.ninf = neg;
  }
  CellLayout layout() const { return CellLayout{mesh, act, above}; }
  // Values 1, 2, ..., 24 give every cell a distinct value, so a misplaced copy shows.
  std::vector<double> full_ramp() const {
    std::vector<double> f(mesh.ncells());
    std::iota(f.begin(), f.end(), 1.0);
    return f;
  }
};

}  // namespace

// next_pow2 gives the smallest power of two not below its argument; 1 and exact powers map to
// themselves.
TEST(Layout, NextPow2) {
  const int cases[][2] = {{1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {33, 64}, {64, 64}, {1000, 1024}};
  for (const auto& c : cases) EXPECT_EQ(next_pow2(c[0]), c[1]) << c[0];
}

TEST(Layout, AllActiveCompressThenExpandIsIdentity) {
  const Mesh mesh = make_mesh(3, 2, 4, 0.0, 0.0, 0.0, {1, 1, 1}, {1, 1}, {1, 1, 1, 1});
  const ColumnCounts above(6, 0);
  ActiveCells act;
  act.index.resize(mesh.ncells());
  // Every cell is active with index storage position + 1, so compress and expand must copy each
  // value in place; back starts at -7 so that any unwritten entry would show.
  std::iota(act.index.begin(), act.index.end(), 1);
  act.ncell = static_cast<int>(mesh.ncells());
  const CellLayout L{mesh, act, above};
  std::vector<double> full(mesh.ncells());
  std::iota(full.begin(), full.end(), 0.5);
  std::vector<double> a(act.ncell), back(mesh.ncells(), -7.0);
  compress_full_model(L, full, a);
  expand_active_model(L, a, back);
  EXPECT_EQ(back, full);
}

TEST(Layout, ExpandFillsInactiveCellsFromTheirLists) {
  Fixture fx;
  const CellLayout L = fx.layout();
  const std::vector<double> full = fx.full_ramp();
  std::vector<double> a(fx.act.ncell);
  compress_full_model(L, full, a);
  // Lists as model setup fills them: the reference value below the ground,
  // 0 above it, for the index-0 cells; the reference value of each -b cell.
  fx.act.m_inf = {full[fx.mesh.cell(0, 0, 3)], full[fx.mesh.cell(1, 1, 0)]};
  // inactive_values gets one entry per index-0 cell in storage order, air cells included; only
  // cell (1, 0, 2) lies below the ground.
  for (std::size_t c = 0; c < full.size(); ++c)
    if (fx.act.index[c] == 0) fx.act.inactive_values.push_back(c == fx.mesh.cell(1, 0, 2) ? 1000.0 + c : 0.0);
  std::vector<double> back;
  expand_active_model(L, a, back);
  ASSERT_EQ(back.size(), full.size());
  for (std::size_t c = 0; c < full.size(); ++c) {
    // Decodes storage position c into (i, j, k): k fastest, then i, then j.
    const int k = static_cast<int>(c % 4), col = static_cast<int>(c / 4);
    const int i = col % 3, j = col / 3;
    if (fx.act.index[c] != 0) {
      EXPECT_EQ(back[c], full[c]) << c;
    } else if (k < fx.above[column_index(fx.mesh, i, j)]) {
      EXPECT_EQ(back[c], 0.0) << c;  // air
    } else {
      EXPECT_EQ(back[c], 1000.0 + c) << c;  // marked inactive below the ground
    }
  }
  // Without lists (never set) the inactive cells expand to 0.
  fx.act.m_inf.clear();
  fx.act.inactive_values.clear();
  expand_active_model(L, a, back);
  EXPECT_EQ(back[fx.mesh.cell(1, 1, 0)], 0.0);
  EXPECT_EQ(back[fx.mesh.cell(1, 0, 2)], 0.0);
}

TEST(Layout, TopographyVectorRoundTrips) {
  Fixture fx;
  const CellLayout L = fx.layout();
  const std::vector<double> full = fx.full_ramp();
  // topo holds exactly one value per cell below the ground, 14 here.
  std::vector<double> topo(fx.nbelow);
  full_to_topo(L, full, topo);
  // Column by column, each from its first cell below the ground down.
  std::vector<double> expect;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i)
      for (int k = fx.above[column_index(fx.mesh, i, j)]; k < 4; ++k) expect.push_back(full[fx.mesh.cell(i, j, k)]);
  EXPECT_EQ(topo, expect);

  std::vector<double> a(fx.act.ncell), a2(fx.act.ncell), t2(fx.nbelow, 5.0);
  compress_full_model(L, full, a);
  active_to_topo(L, a, t2);
  topo_to_active(L, t2, a2);
  EXPECT_EQ(a2, a);
  // topo -> active -> topo zeroes the inactive cells below the ground.
  std::vector<double> a3(fx.act.ncell), t3(fx.nbelow);
  topo_to_active(L, topo, a3);
  active_to_topo(L, a3, t3);
  std::size_t p = 0, zeroed = 0;
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i)
      for (int k = fx.above[column_index(fx.mesh, i, j)]; k < 4; ++k, ++p) {
        const int idx = fx.act.index[fx.mesh.cell(i, j, k)];
        EXPECT_EQ(t3[p], idx > 0 ? topo[p] : 0.0) << p;
        zeroed += idx <= 0;
      }
  // Three inactive cells lie below the ground: cell (1, 0, 2) flagged 0 and the two flagged -1.
  EXPECT_EQ(zeroed, 3u);
}

TEST(Layout, ModelToCubePadsAndCubeToModelInverts) {
  Fixture fx;
  const CellLayout L = fx.layout();
  // Cube index k + 4*(i + 4*j): 4 cells along k, 4 along i (one more than nx = 3) and 2 along j.
  const CubeDims dims{4, 4, 2};
  std::vector<double> a(fx.act.ncell);
  std::iota(a.begin(), a.end(), 1.0);
  // Mean of the active values 1..11: (1 + 11) / 2 = 6.
  const double mean = (1.0 + fx.act.ncell) / 2.0;
  for (int pad : {1, 0}) {
    SCOPED_TRACE(pad);
    // pad 1 fills with that mean and pad 0 with zero, both in the padding column i = 3 and in air
    // and inactive cells inside the mesh.
    const double e = pad ? mean : 0.0;
    std::vector<double> cube(dims.nw(), -9.0);
    model_to_cube(L, a, cube.data(), dims, pad);
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) {
          const double v = cube[k + 4 * (i + 4 * j)];
          if (i >= 3) {
            EXPECT_EQ(v, e);
            continue;
          }
          // Active index idx takes its value from a[idx - 1].
          const int idx = fx.act.index[fx.mesh.cell(i, j, k)];
          EXPECT_EQ(v, idx > 0 ? a[idx - 1] : e) << i << " " << j << " " << k;
        }
    std::vector<double> back(fx.act.ncell, 0.0);
    cube_to_model(L, cube.data(), dims, back);
    EXPECT_EQ(back, a);
  }
  // A full-length vector is placed by storage position, padding beyond the mesh.
  const std::vector<double> full = fx.full_ramp();
  // With 8 cells along k and 4 along j, k = 4..7 and j = 2..3 lie beyond the 4 x 2 cells of each
  // column and plane of the mesh.
  const CubeDims big{8, 4, 4};
  std::vector<double> cube(big.nw());
  model_to_cube(L, full, cube.data(), big, 0);
  // Cell (2, 1, 3) lies in the air (its column has 4 air cells), yet its value is placed, because
  // a full-length vector carries every cell.
  EXPECT_EQ(cube[3 + 8 * (2 + 4 * 1)], full[fx.mesh.cell(2, 1, 3)]);
  EXPECT_EQ(cube[4 + 8 * (2 + 4 * 1)], 0.0);
  EXPECT_EQ(cube[0 + 8 * (0 + 4 * 3)], 0.0);
}

TEST(Layout, PlaneRangesPieceTogetherTheWholeConversion) {
  // Each rank of a node converts its own northing planes; the pieces must
  // make up the whole conversion and touch nothing outside their planes.
  Fixture fx;
  const CellLayout L = fx.layout();
  const CubeDims dims{4, 4, 4};
  std::vector<double> a(fx.act.ncell);
  std::iota(a.begin(), a.end(), 1.0);
  std::vector<double> topo(fx.nbelow), cube(dims.nw()), back(fx.act.ncell);
  active_to_topo(L, a, topo);
  model_to_cube(L, a, cube.data(), dims, 0);
  cube_to_model(L, cube.data(), dims, back);

  std::vector<double> topo2(fx.nbelow, -1.0), cube2(dims.nw(), -1.0), back2(fx.act.ncell, -1.0);
  active_to_topo(L, a, topo2, 0, 1);
  // Entries still at -1 belong to the unwritten plane j = 1, whose columns hold 1 + 4 + 0 = 5
  // cells below the ground; no converted value is -1, since a is 1..11 and inactive cells give 0.
  const std::size_t plane0 = static_cast<std::size_t>(std::count(topo2.begin(), topo2.end(), -1.0));
  EXPECT_GT(plane0, 0u);  // the second plane is not written yet
  active_to_topo(L, a, topo2, 1, 2);
  EXPECT_EQ(topo2, topo);
  // The cube's planes, the padding planes beyond the mesh included.
  model_to_cube(L, a, cube2.data(), dims, 0, 0, 1);
  // dims has 4 planes along j but the mesh only 2, so planes 2 and 3 hold padding only.
  model_to_cube(L, a, cube2.data(), dims, 0, 1, 4);
  EXPECT_EQ(cube2, cube);
  cube_to_model(L, cube.data(), dims, back2, 1);
  cube_to_model(L, cube.data(), dims, back2, 0, 1);
  EXPECT_EQ(back2, back);
  std::vector<double> a2(fx.act.ncell, -1.0);
  // The later plane goes first, showing the pieces do not depend on call order.
  topo_to_active(L, topo, a2, 1, 2);
  topo_to_active(L, topo, a2, 0, 1);
  EXPECT_EQ(a2, a);
}

// Each call gets one vector of the wrong length; the stop ends the process with code 1 and prints
// the failed check.
TEST(LayoutDeathTest, LengthChecksStopWithTheirText) {
  Fixture fx;
  const CellLayout L = fx.layout();
  const std::vector<double> full = fx.full_ramp();
  // Lengths 10 and 13 or 15: the topography vector must have exactly nbelow = 14 entries, so both
  // a short and a long one stop.
  std::vector<double> shortv(fx.act.ncell - 1), topo_short(fx.nbelow - 1), topo_long(fx.nbelow + 1);
  std::vector<double> a(fx.act.ncell), topo(fx.nbelow), wrongx(7);
  std::vector<double> out;
  std::vector<double> cube(64);
  const CubeDims dims{4, 4, 2};
  EXPECT_STOP(compress_full_model(L, full, shortv), "size\\(amodel\\) /= ncell");
  EXPECT_STOP(expand_active_model(L, shortv, out), "size\\(amodel\\) /= ncell");
  EXPECT_STOP(full_to_topo(L, full, topo_short), "idx1 /= size\\(amodel\\)");
  EXPECT_STOP(full_to_topo(L, full, topo_long), "idx1 /= size\\(amodel\\)");
  EXPECT_STOP(topo_to_active(L, topo, shortv), "size\\(m2\\) /= ncell");
  EXPECT_STOP(topo_to_active(L, topo_long, a), "idx1 /= size\\(m1\\)");
  EXPECT_STOP(active_to_topo(L, shortv, topo), "size\\(m2\\) /= ncell");
  EXPECT_STOP(active_to_topo(L, a, topo_short), "idx1 /= size\\(m1\\)");
  // 7 matches neither ncell = 11 nor the 24 cells of the mesh.
  EXPECT_STOP(model_to_cube(L, wrongx, cube.data(), dims, 1), "size\\(x\\) /= # of cells");
}
