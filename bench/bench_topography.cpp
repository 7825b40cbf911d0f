// Topography surface: triangulation of ~100k points (random cloud, regular
// grids with cocircular points, map coordinates) and the sampling of a
// 201 x 201 grid of nodes and centres over it, alone and end to end from a file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "delaunay_mod.h"
#include "mesh_mod.h"
#include "topography_mod.h"

namespace {

struct Cloud {
  std::vector<double> x, y, z;
};

Cloud random_cloud(int n) {
  Cloud c;
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  for (int i = 0; i < n; ++i) {
    c.x.push_back(u(gen));
    c.y.push_back(u(gen));
    c.z.push_back(100.0 + 0.01 * c.x.back() - 0.02 * c.y.back());
  }
  return c;
}

// side x side grid of spacing h from (x0, y0).
Cloud grid_cloud(int side, double x0, double y0, double h) {
  Cloud c;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      c.x.push_back(x0 + h * i);
      c.y.push_back(y0 + h * j);
      c.z.push_back(100.0 + 0.1 * i - 0.05 * j);
    }
  return c;
}

void triangulate(benchmark::State& state, const Cloud& c) {
  for (auto _ : state) {
    vx::Delaunay d;
    benchmark::DoNotOptimize(d.build(c.x, c.y));
  }
  state.counters["points"] = static_cast<double>(c.x.size());
}

void BM_TriangulateRandom100k(benchmark::State& state) { triangulate(state, random_cloud(100000)); }
void BM_TriangulateGrid316(benchmark::State& state) { triangulate(state, grid_cloud(316, 0.0, 0.0, 1.0)); }
void BM_TriangulateGridMapCoords316(benchmark::State& state) {
  triangulate(state, grid_cloud(316, 512345.7, 6123456.3, 3.1));
}

// Mesh of 100 x 100 columns over the cloud: 201 x 201 samples.
vx::Mesh bench_mesh() {
  return vx::make_mesh(100, 100, 20, 0.0, 0.0, 120.0, std::vector<double>(100, 10.0), std::vector<double>(100, 10.0),
                       std::vector<double>(20, 5.0));
}

void BM_Sample201x201(benchmark::State& state) {
  const Cloud c = random_cloud(100000);
  vx::Delaunay d;
  d.build(c.x, c.y);
  const vx::Mesh m = bench_mesh();
  for (auto _ : state) benchmark::DoNotOptimize(vx::counts_from_surface(d, c.z, m));
}

void BM_ReadTopographyFile100k(benchmark::State& state) {
  const Cloud c = random_cloud(100000);
  const std::string name = "/tmp/bench_topography_" + std::to_string(getpid()) + ".topo";
  std::FILE* f = std::fopen(name.c_str(), "w");
  std::fprintf(f, "! random cloud\n%zu\n", c.x.size());
  for (std::size_t i = 0; i < c.x.size(); ++i) std::fprintf(f, "%.6f %.6f %.4f\n", c.x[i], c.y[i], c.z[i]);
  std::fclose(f);
  const vx::Mesh m = bench_mesh();
  for (auto _ : state) benchmark::DoNotOptimize(vx::read_topography(name, m));
  std::remove(name.c_str());
}

}  // namespace

BENCHMARK(BM_TriangulateRandom100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangulateGrid316)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TriangulateGridMapCoords316)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sample201x201)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTopographyFile100k)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
