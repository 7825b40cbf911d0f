// Matrix products of vxrecov on the vxmatrx benchmark case (bench_case.h:
// 64 x 64 x 32 cells, 4096 data, daub2, threshold "1 0.05").  The compressed
// rows come from the vxmatrx kernel; the same rows are also kept as the full
// float32 matrix (131072 x 4096 = 2 GB).
//
//   BM_gprod_compressed/T     G m, compressed form (transform + sparse pass)
//   BM_gtgprod_compressed/T   G^T G x, compressed form
//   BM_transforms             the two transforms of gtgprod (forward, inverse)
//                             with the cube fill and the cube read-back
//   BM_calc_gv/T, BM_calc_gtv/T, BM_calc_gtgv/T   the sparse passes alone
//   BM_gprod_full/T, BM_gtgprod_full/T            the uncompressed matrix
// T = threads.  Counters: kept coefficients and compression ratio.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench_case.h"
#include "calc_row_mod.h"
#include "full_sens_mod.h"
#include "gtgprod_mod.h"
#include "sparse_sens_mod.h"

namespace {

// The case: the shared survey with the rows of vxmatrx.  The compressed form
// is built at the first use, the full form (2 GB) only when a full-form
// benchmark runs.
struct Case : vxbench::Survey {
  vx::MatrixState comp;
  vx::MatrixState full;
  long long nnz = 0;

  Case() { comp = vxbench::compressed_state(*this, nnz); }

  // Every row with the vxmatrx row function, stored as float32 columns.
  vx::MatrixFile full_rows() const {
    const int ndata = obs.ndata;
    const std::size_t ncell = static_cast<std::size_t>(act.ncell);
    vx::MatrixFile f;
    f.ndata = ndata;
    f.ncell_mtx = act.ncell;
    f.mesh = mesh;
    f.above = above;
    f.cell_weight = w;
    f.sens_diag.assign(ncell, 0.0);
    f.gfull.resize(ncell * ndata);
    std::fprintf(stderr, "computing %d full rows of %zu cells ...\n", ndata, ncell);
#pragma omp parallel
    {
      vx::NodeTable tab;
      std::vector<double> g(ncell);
#pragma omp for schedule(static)
      for (int i = 0; i < ndata; ++i) {
        vx::calc_row(tab, mesh, above, obs.x[i], obs.y[i], mesh.ztop - obs.z[i], g);
        float* col = f.gfull.data() + ncell * i;
        for (std::size_t k = 0; k < ncell; ++k) col[k] = static_cast<float>(g[k]);
      }
    }
    return f;
  }

  vx::MatrixState& full_form() {
    if (full.file.gfull.empty()) full = vx::make_matrix_state(full_rows());
    return full;
  }
};

Case& the_case() {
  static Case c;
  return c;
}

std::vector<double> random_vec(std::size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

using vxbench::Threads;

void counters(benchmark::State& state, const Case& c) {
  state.counters["nnz"] = static_cast<double>(c.nnz);
  state.counters["ratio"] = static_cast<double>(c.act.ncell) * c.comp.file.ndata / static_cast<double>(c.nnz);
}

void BM_gprod_compressed(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> m = random_vec(c.act.ncell);
  std::vector<double> d;
  for (auto _ : state) {
    vx::gprod(c.comp, L, m, d);
    benchmark::DoNotOptimize(d.data());
  }
  counters(state, c);
}

void BM_gtgprod_compressed(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    vx::gtgprod(c.comp, L, x, y);
    benchmark::DoNotOptimize(y.data());
  }
  counters(state, c);
}

void BM_transforms(benchmark::State& state) {
  Case& c = the_case();
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size()), cube(c.comp.dims.nw());
  const int nn[3] = {c.comp.dims.pz, c.comp.dims.px, c.comp.dims.py};
  for (auto _ : state) {
    vx::model_to_cube(L, x, cube.data(), c.comp.dims, 0);
    vx::wtn(c.comp.filter, cube.data(), nn, 1);
    vx::wtn(c.comp.filter, cube.data(), nn, -1);
    vx::cube_to_model(L, cube.data(), c.comp.dims, y);
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_calc_gv(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> cube = random_vec(c.comp.dims.nw());
  std::vector<double> d(c.comp.file.ndata);
  for (auto _ : state) {
    vx::calc_gv(c.comp, cube.data(), d.data());
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_calc_gtv(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> v = random_vec(c.comp.file.ndata);
  std::vector<double> cube(c.comp.dims.nw());
  for (auto _ : state) {
    vx::calc_gtv(c.comp, v.data(), cube.data());
    benchmark::DoNotOptimize(cube.data());
  }
}

void BM_calc_gtgv(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> start = random_vec(c.comp.dims.nw());
  std::vector<double> cube(start.size());
  for (auto _ : state) {
    state.PauseTiming();
    cube = start;
    state.ResumeTiming();
    vx::calc_gtgv(c.comp, cube.data());
    benchmark::DoNotOptimize(cube.data());
  }
}

void BM_gprod_full(benchmark::State& state) {
  Case& c = the_case();
  vx::MatrixState& full = c.full_form();
  Threads t(full, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> m = random_vec(c.act.ncell);
  std::vector<double> d;
  for (auto _ : state) {
    vx::gprod(full, L, m, d);
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_gtgprod_full(benchmark::State& state) {
  Case& c = the_case();
  vx::MatrixState& full = c.full_form();
  Threads t(full, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    vx::gtgprod(full, L, x, y);
    benchmark::DoNotOptimize(y.data());
  }
}

}  // namespace

#define VX_BENCH(fn) \
  BENCHMARK(fn)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)
VX_BENCH(BM_gprod_compressed);
VX_BENCH(BM_gtgprod_compressed);
BENCHMARK(BM_transforms)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
VX_BENCH(BM_calc_gv);
VX_BENCH(BM_calc_gtv);
VX_BENCH(BM_calc_gtgv);
VX_BENCH(BM_gprod_full)->MinTime(1.0);
VX_BENCH(BM_gtgprod_full)->MinTime(1.0);

BENCHMARK_MAIN();
