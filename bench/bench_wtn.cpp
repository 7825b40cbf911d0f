// Forward and inverse 3-D wavelet transform of a padded cube 32 x 64 x 64
// (pz, px, py) and of one eight times larger, against the cost of the node-function evaluations that the
// sensitivity of one datum needs on the matching mesh (nz+1)(nx+2)(ny+2)
// with nz = 32, nx = ny = 64: the budget the transform is measured against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "wtn_mod.h"

namespace {

std::vector<double> cube_values(std::size_t n) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// state.range(0) = pz; the cube is pz x 2pz x 2pz (32: 131,072 values, in
// L2; 64: the 1,048,576-cell survey of bench/scaling.sh, 8 MB).
void run_wtn(benchmark::State& state, int daub_order, int isign) {
  const vx::WaveletFilter f = vx::set_wavelet_filter(vx::get_wavelet_filter({vx::WaveletFamily::daub, daub_order}));
  const int pz = static_cast<int>(state.range(0));
  const int nn[3] = {pz, 2 * pz, 2 * pz};
  const std::vector<double> x = cube_values(static_cast<std::size_t>(pz) * 4 * pz * pz);
  std::vector<double> a = x;
  for (auto _ : state) {
    state.PauseTiming();
    a = x;
    state.ResumeTiming();
    vx::wtn(f, a.data(), nn, isign);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
}

// The staged forward transform of a sensitivity row's cube 64 x 128 x 128
// (the scale probe's), filled column by column as vxmatrx fills it: with
// state.range(0) = 1 each column's first axis is transformed as it is
// written (wtn_forward_lines) and the planes do the rest; with 0 the planes
// do both of their axes.  The same values bit for bit; the ratio of the two
// is what the first axis in cache saves.
void BM_staged_fill_daub2(benchmark::State& state) {
  const vx::WaveletFilter f = vx::set_wavelet_filter(vx::get_wavelet_filter({vx::WaveletFamily::daub, 2}));
  const int nn[3] = {64, 128, 128};
  const std::size_t plane = 64 * 128;
  const bool by_lines = state.range(0) != 0;
  const std::vector<double> x = cube_values(plane * 128);
  std::vector<double> a(x.size());
  vx::LineEnergies le;
  for (auto _ : state) {
    for (int p = 0; p < nn[2]; ++p) {
      for (int i = 0; i < nn[1]; ++i) {
        const std::size_t at = static_cast<std::size_t>(p) * plane + static_cast<std::size_t>(i) * nn[0];
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(at), x.begin() + static_cast<std::ptrdiff_t>(at + nn[0]),
                  a.begin() + static_cast<std::ptrdiff_t>(at));
        if (by_lines) vx::wtn_forward_lines(f, a.data() + at, nn, 1);
      }
      vx::wtn_forward_plane(f, a.data(), nn, p, le, by_lines);
    }
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
}

void BM_wtn_daub2_forward(benchmark::State& s) { run_wtn(s, 2, 1); }
void BM_wtn_daub2_inverse(benchmark::State& s) { run_wtn(s, 2, -1); }
void BM_wtn_daub6_forward(benchmark::State& s) { run_wtn(s, 6, 1); }
void BM_wtn_daub6_inverse(benchmark::State& s) { run_wtn(s, 6, -1); }

// a ln(b + r) + b ln(a + r) + 2c atan2(a + b + r, c) at every node of the
// mesh for one datum: (nz+1)(nx+2)(ny+2) = 33 * 66 * 66 evaluations.
void BM_node_functions(benchmark::State& state) {
  const int nz1 = 33, nx2 = 66, ny2 = 66;
  std::vector<double> xs(nx2), ys(ny2), zs(nz1), out(static_cast<std::size_t>(nz1) * nx2 * ny2);
  for (int i = 0; i < nx2; ++i) xs[i] = -3150.0 + 100.0 * i;
  for (int j = 0; j < ny2; ++j) ys[j] = -3275.0 + 100.0 * j;
  for (int k = 0; k < nz1; ++k) zs[k] = 10.0 + 50.0 * k;
  for (auto _ : state) {
    std::size_t p = 0;
    for (int j = 0; j < ny2; ++j)
      for (int i = 0; i < nx2; ++i) {
        const double a = xs[i], b = ys[j];
        for (int k = 0; k < nz1; ++k) {
          const double c = zs[k];
          const double r = std::sqrt(a * a + b * b + c * c);
          out[p++] = a * std::log(b + r) + b * std::log(a + r) + 2.0 * c * std::atan2(a + b + r, c);
        }
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(BM_wtn_daub2_forward)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_wtn_daub2_inverse)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_wtn_daub6_forward)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_wtn_daub6_inverse)
    ->Arg(32)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_staged_fill_daub2)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_node_functions)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
