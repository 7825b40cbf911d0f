// The forward sums follow the model: blocks in an empty background give, bit
// for bit, what the dense path gives (every node line of every datum over
// its whole depth), for gz alone and for a list of components, for points
// above the mesh and inside it (borehole data, also inside a block and on
// its faces), with and without topography; an empty model gives zeros.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "component_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"

using namespace vx;

namespace {

// 9 x 8 x 10 cells of uneven sizes: x nodes 0 10 22 30 45 55 64 80 88 100,
// y nodes 0 9 20 30 37 50 58 70 80, depth nodes 0 3 7 12 18 26 36 48 62 79
// 99 (top at elevation 50).
Mesh block_mesh() {
  return make_mesh(9, 8, 10, 0.0, 0.0, 50.0, {10, 12, 8, 15, 10, 9, 16, 8, 12}, {9, 11, 10, 7, 13, 8, 12, 10},
                   {3, 4, 5, 6, 8, 10, 12, 14, 17, 20});
}

// Sets the cells i0..i1-1, j0..j1-1, k0..k1-1 to v.
void fill_block(const Mesh& m, std::vector<double>& d, int i0, int i1, int j0, int j1, int k0, int k1, double v) {
  for (int i = i0; i < i1; ++i)
    for (int j = j0; j < j1; ++j)
      for (int k = k0; k < k1; ++k) d[m.cell(i, j, k)] = v;
}

// Two blocks in an empty background: one in the middle with an empty cell
// and a cell below the density window inside it, and one of the opposite
// sign that touches the east, north and bottom faces of the mesh, eight
// cells deep (as many depth nodes as a block of the line kernel, and one).
std::vector<double> two_blocks(const Mesh& m) {
  std::vector<double> d(m.ncells(), 0.0);
  fill_block(m, d, 2, 5, 2, 4, 1, 4, 0.4);
  d[m.cell(3, 2, 2)] = 0.0;
  d[m.cell(4, 3, 1)] = 1e-9;
  fill_block(m, d, 7, 9, 5, 8, 2, 10, -0.25);
  return d;
}

// One column holding a live cell at its top and one at its bottom, the
// cells between them empty; and a lone cell in a corner of the mesh.
std::vector<double> sparse_cells(const Mesh& m) {
  std::vector<double> d(m.ncells(), 0.0);
  d[m.cell(5, 4, 0)] = 0.7;
  d[m.cell(5, 4, 9)] = -0.3;
  d[m.cell(0, 0, 2)] = 0.2;
  return d;
}

std::vector<double> dense_model(const Mesh& m) {
  std::vector<double> d(m.ncells());
  for (std::size_t c = 0; c < d.size(); ++c) d[c] = 0.05 * static_cast<double>((c * 7919) % 23) - 0.52;
  return d;
}

// 0..2 air cells per column; none over the middle block's columns' tops
// (so that the ground cuts through the blocks elsewhere).
ColumnCounts some_topography(const Mesh& m) {
  ColumnCounts c(m.ncolumns(), 0);
  for (int i = 0; i < m.nx; ++i)
    for (int j = 0; j < m.ny; ++j) c[column_index(m, i, j)] = (i + 2 * j) % 3;
  return c;
}

ObsSet make_obs(const std::vector<std::vector<double>>& pts) {
  ObsSet obs;
  for (const auto& p : pts) {
    obs.x.push_back(p[0]);
    obs.y.push_back(p[1]);
    obs.z.push_back(p[2]);
  }
  obs.ndata = static_cast<int>(pts.size());
  return obs;
}

// Surface data: over the middle block (its columns split by the point's
// planes), over the east block, on a node line, over empty ground next to a
// block (the point's planes cross live columns in one direction only), and
// beside the mesh.
const std::vector<std::vector<double>> kSurface = {
    {27.0, 25.0, 51.0}, {94.0, 75.0, 50.5}, {45.0, 30.0, 52.0}, {27.0, 62.0, 51.0},
    {5.0, 25.0, 51.0},  {130.0, 40.0, 55.0}, {60.0, 4.0, 50.0},
};

// Borehole data: inside the middle block, on its top face and its west
// face, in its empty cell, below it, inside the east block at the mesh's
// edge, and between the blocks.
const std::vector<std::vector<double>> kBorehole = {
    {26.0, 24.0, 40.0}, {27.0, 25.0, 47.0}, {22.0, 25.0, 38.0}, {37.0, 22.0, 40.0},
    {40.0, 26.0, 5.0},  {95.0, 72.0, 0.0},  {60.0, 45.0, 30.0}, {71.0, 66.0, 22.0},
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Case {
  std::string name;
  std::vector<double> (*model)(const Mesh&);
  bool topography;
};

}  // namespace

// gz (gmodel) and components through both paths, case by case; a test of
// bits, so a node line or depth range missed by the model-following path
// shows at once.
TEST(ForwardSums, FollowingTheModelGivesTheDenseSumsBitForBit) {
  const Mesh m = block_mesh();
  const Case cases[] = {
      {"two blocks", two_blocks, false},
      {"two blocks under topography", two_blocks, true},
      {"sparse cells", sparse_cells, false},
      {"dense model", dense_model, true},
  };
  const std::vector<Component> comps = {Component::gx, Component::gz, Component::gzz, Component::gxy,
                                        Component::gyz};
  for (const Case& c : cases) {
    const std::vector<double> density = c.model(m);
    const ColumnCounts above = c.topography ? some_topography(m) : ColumnCounts{};
    for (const auto* pts : {&kSurface, &kBorehole}) {
      const ObsSet obs = make_obs(*pts);
      const std::string where = c.name + (pts == &kSurface ? ", surface" : ", borehole");
      std::vector<double> gz(obs.ndata), gz_dense(obs.ndata);
      gmodel(m, above, density, obs, gz);
      gmodel(m, above, density, obs, gz_dense, ForwardPath::dense);
      std::vector<std::vector<double>> g, g_dense, gx_alone, gx_alone_dense;
      gmodel_components(m, above, density, obs, comps, g);
      gmodel_components(m, above, density, obs, comps, g_dense, ForwardPath::dense);
      // Without gz the components take other node lines.
      gmodel_components(m, above, density, obs, {Component::gxz}, gx_alone);
      gmodel_components(m, above, density, obs, {Component::gxz}, gx_alone_dense, ForwardPath::dense);
      for (int n = 0; n < obs.ndata; ++n) {
        EXPECT_TRUE(same_bits(gz[n], gz_dense[n])) << where << " datum " << n << ": " << gz[n] << " " << gz_dense[n];
        EXPECT_NE(gz[n], 0.0) << where << " datum " << n;
        EXPECT_TRUE(same_bits(g[1][n], gz[n])) << where << " datum " << n;
        for (std::size_t q = 0; q < comps.size(); ++q)
          EXPECT_TRUE(same_bits(g[q][n], g_dense[q][n]))
              << where << " " << component_name(comps[q]) << " datum " << n << ": " << g[q][n] << " " << g_dense[q][n];
        EXPECT_TRUE(same_bits(gx_alone[0][n], gx_alone_dense[0][n])) << where << " gxz alone, datum " << n;
      }
    }
  }
}

// An empty model (and one whose cells all lie outside the density window)
// costs nothing and gives exact zeros, like the dense path.
TEST(ForwardSums, AnEmptyModelGivesZeros) {
  const Mesh m = block_mesh();
  std::vector<std::vector<double>> pts = kSurface;
  pts.insert(pts.end(), kBorehole.begin(), kBorehole.end());
  const ObsSet obs = make_obs(pts);
  for (const double v : {0.0, 1e-9}) {
    const std::vector<double> density(m.ncells(), v);
    std::vector<double> gz(obs.ndata, 1.0), gz_dense(obs.ndata, 1.0);
    gmodel(m, {}, density, obs, gz);
    gmodel(m, {}, density, obs, gz_dense, ForwardPath::dense);
    std::vector<std::vector<double>> g, g_dense;
    gmodel_components(m, {}, density, obs, {Component::gz, Component::gzz, Component::gx}, g);
    gmodel_components(m, {}, density, obs, {Component::gz, Component::gzz, Component::gx}, g_dense,
                      ForwardPath::dense);
    for (int n = 0; n < obs.ndata; ++n) {
      EXPECT_EQ(gz[n], 0.0) << n;
      EXPECT_TRUE(same_bits(gz[n], gz_dense[n])) << n;
      for (std::size_t q = 0; q < g.size(); ++q) {
        EXPECT_EQ(g[q][n], 0.0) << q << " " << n;
        EXPECT_TRUE(same_bits(g[q][n], g_dense[q][n])) << q << " " << n;
      }
    }
  }
}
