// Matrix products of vxrecov on the vxmatrx benchmark case (bench_case.h:
// 64 x 64 x 32 cells, 4096 data, daub2, threshold "1 0.05").  The compressed
// rows come from the vxmatrx kernel; the same rows are also kept as the full
// float32 matrix (131072 x 4096 = 2 GB).
//
//   BM_gprod_compressed/T     G m, compressed form (transform + sparse pass)
//   BM_gtgprod_compressed/T   G^T G x, compressed form
//   BM_transforms             the two transforms of gtgprod (forward, inverse)
//                             with the cube fill and the cube read-back
//   BM_mult/T, BM_mult_transpose/T, BM_normal_mult/T   the operator on the matrix columns
//   BM_gprod_full/T, BM_gtgprod_full/T            the uncompressed matrix
// T = threads.  Counters: kept coefficients and compression ratio.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bench_case.h"
#include "calc_row_mod.h"
#include "gtgprod_mod.h"

namespace {

// The case: the shared survey with the rows of vxmatrx.  The compressed form
// is built at the first use, the full form (2 GB) only when a full-form
// benchmark runs.
struct Case : vxbench::Survey {
  vx::SensMatrix comp;
  vx::SensMatrix full;
  vx::CubeDims dims;
  vx::WaveletFilter filter;
  long long nnz = 0;

  Case() {
    comp = vxbench::compressed_state(*this, nnz);
    dims = vx::CubeDims{comp.file.pz, comp.file.px, comp.file.py};
    filter = vx::set_wavelet_filter(comp.file.filter);
  }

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

  vx::SensMatrix& full_form() {
    if (!full.op) full = vx::make_sens_matrix(full_rows());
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
    vx::gprod(*c.comp.op, L, m, d);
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
    vx::gtgprod(*c.comp.op, L, x, y);
    benchmark::DoNotOptimize(y.data());
  }
  counters(state, c);
}

void BM_transforms(benchmark::State& state) {
  Case& c = the_case();
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size()), cube(c.dims.nw());
  const int nn[3] = {c.dims.pz, c.dims.px, c.dims.py};
  for (auto _ : state) {
    vx::model_to_cube(L, x, cube.data(), c.dims, 0);
    vx::wtn(c.filter, cube.data(), nn, 1);
    vx::wtn(c.filter, cube.data(), nn, -1);
    vx::cube_to_model(L, cube.data(), c.dims, y);
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_mult(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> x = random_vec(c.comp.op->width());
  std::vector<double> d;
  for (auto _ : state) {
    c.comp.op->mult(x, d);
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_mult_transpose(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> v = random_vec(c.comp.op->height());
  std::vector<double> y;
  for (auto _ : state) {
    c.comp.op->mult_transpose(v, y);
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_normal_mult(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.comp, static_cast<int>(state.range(0)));
  const std::vector<double> x = random_vec(c.comp.op->width());
  std::vector<double> y;
  for (auto _ : state) {
    c.comp.op->normal_mult(x, y);
    benchmark::DoNotOptimize(y.data());
  }
}

void BM_gprod_full(benchmark::State& state) {
  Case& c = the_case();
  vx::SensMatrix& full = c.full_form();
  Threads t(full, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> m = random_vec(c.act.ncell);
  std::vector<double> d;
  for (auto _ : state) {
    vx::gprod(*full.op, L, m, d);
    benchmark::DoNotOptimize(d.data());
  }
}

void BM_gtgprod_full(benchmark::State& state) {
  Case& c = the_case();
  vx::SensMatrix& full = c.full_form();
  Threads t(full, static_cast<int>(state.range(0)));
  const vx::CellLayout L{c.mesh, c.act, c.above};
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size());
  for (auto _ : state) {
    vx::gtgprod(*full.op, L, x, y);
    benchmark::DoNotOptimize(y.data());
  }
}

}  // namespace

#define VX_BENCH(fn) \
  BENCHMARK(fn)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true)
VX_BENCH(BM_gprod_compressed);
VX_BENCH(BM_gtgprod_compressed);
BENCHMARK(BM_transforms)->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
VX_BENCH(BM_mult);
VX_BENCH(BM_mult_transpose);
VX_BENCH(BM_normal_mult);
VX_BENCH(BM_gprod_full)->MinTime(1.0);
VX_BENCH(BM_gtgprod_full)->MinTime(1.0);

BENCHMARK_MAIN();
