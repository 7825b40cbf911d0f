// Cost of one sensitivity row of vxmatrx and of the whole row loop.
//
// The case of bench_case.h: mesh 64 x 64 x 32 cells (100 m x 100 m x 50 m,
// no topography: 131072 active cells, padded cube 32 x 64 x 64 = nw 131072),
// data on a 64 x 64 grid 10 m above the mesh, daub2, threshold "1 0.05",
// uniform weights.
//
//   BM_calc_fields    node-function table of one datum (the floor of a row)
//   BM_calc_row       the whole row: table plus the cell responses
//   BM_calc_row_far   the same with the far field of compressed rows
//   BM_wtn_forward    forward transform of the padded cube
//   BM_compress_row   cube fill + forward transform + thresholding
//   BM_select         thresholding alone (max, then one collecting pass)
//   BM_kernel/N       the row loop over the first N data on one thread,
//                     reported per row; counters give the kept coefficients,
//                     compression ratio, achieved relative error and the
//                     peak resident memory against the target
//                     nnz * 8 bytes + 64 MB.
#include <benchmark/benchmark.h>

#include <cmath>
#include <omp.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench_case.h"
#include "calc_row_mod.h"
#include "compress_row_mod.h"
#include "kernel_mod.h"

namespace {

// The shared survey with the thresholds and filter of vxmatrx.
struct Problem : vxbench::Survey {
  vx::Compression cz;

  explicit Problem(int ndata_side) : vxbench::Survey(ndata_side), cz(compression()) {}
  vx::SensProblem P() const { return sens_problem(); }
};

Problem& problem() {
  static Problem p(64);  // 4096 data
  return p;
}

// A datum near the middle of the survey.
constexpr int datum = 64 * 32 + 31;

void BM_calc_fields(benchmark::State& state) {
  Problem& p = problem();
  vx::NodeTable tab;
  for (auto _ : state) {
    vx::calc_fields(tab, p.mesh, p.above, p.obs.x[datum], p.obs.y[datum], p.mesh.ztop - p.obs.z[datum]);
    benchmark::DoNotOptimize(tab.t.data());
  }
}

void BM_calc_row(benchmark::State& state) {
  Problem& p = problem();
  vx::NodeTable tab;
  std::vector<double> g(static_cast<std::size_t>(p.act.ncell));
  for (auto _ : state) {
    vx::calc_row(tab, p.mesh, p.above, p.obs.x[datum], p.obs.y[datum], p.mesh.ztop - p.obs.z[datum], g);
    benchmark::DoNotOptimize(g.data());
  }
}

// The same row with the far field (the form of compressed rows).
void BM_calc_row_far(benchmark::State& state) {
  Problem& p = problem();
  vx::NodeTable tab;
  std::vector<double> g(static_cast<std::size_t>(p.act.ncell));
  for (auto _ : state) {
    vx::calc_row(tab, p.mesh, p.above, p.obs.x[datum], p.obs.y[datum], p.mesh.ztop - p.obs.z[datum], g, true);
    benchmark::DoNotOptimize(g.data());
  }
}

std::vector<double> middle_row(const Problem& p) {
  vx::NodeTable tab;
  std::vector<double> g(static_cast<std::size_t>(p.act.ncell));
  vx::calc_row(tab, p.mesh, p.above, p.obs.x[datum], p.obs.y[datum], p.mesh.ztop - p.obs.z[datum], g);
  return g;
}

void BM_wtn_forward(benchmark::State& state) {
  Problem& p = problem();
  const std::vector<double> g = middle_row(p);
  std::vector<double> cube(p.cz.dims.nw());
  const vx::CellLayout L = p.P().layout();
  int nn[3];
  p.cz.cube_dims(nn);
  for (auto _ : state) {
    state.PauseTiming();
    vx::model_to_cube(L, g, cube.data(), p.cz.dims, 0);
    state.ResumeTiming();
    vx::wtn(p.cz.filter, cube.data(), nn, 1);
    benchmark::DoNotOptimize(cube.data());
  }
}

void BM_compress_row(benchmark::State& state) {
  Problem& p = problem();
  const std::vector<double> g = middle_row(p);
  const vx::CellLayout L = p.P().layout();
  vx::CompressWork work;
  vx::alloc_work(work, p.cz.dims);
  vx::SparseRow row;
  long long nnz = 0;
  for (auto _ : state) {
    vx::compress_row(p.cz, L, g, row, nnz, +1, work);
    benchmark::DoNotOptimize(row.idx.data());
  }
  state.counters["kept"] = static_cast<double>(row.idx.size());
}

void BM_select(benchmark::State& state) {
  Problem& p = problem();
  const std::vector<double> g = middle_row(p);
  const vx::CellLayout L = p.P().layout();
  vx::CompressWork work;
  vx::alloc_work(work, p.cz.dims);
  std::vector<double> cube(p.cz.dims.nw());
  vx::model_to_cube(L, g, cube.data(), p.cz.dims, 0);
  int nn[3];
  p.cz.cube_dims(nn);
  vx::wtn(p.cz.filter, cube.data(), nn, 1);
  vx::SparseRow row;
  for (auto _ : state) {
    vx::select_coefficients(cube.data(), cube.size(), p.cz.thr_surface, row, work);
    benchmark::DoNotOptimize(row.idx.data());
  }
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in kB on Linux
}

// The row loop on one thread over the first N data of the grid.
void BM_kernel(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Problem& full = problem();
  vx::ObsSet obs;
  std::vector<int> loc;
  for (int i = 0; i < n; ++i) {
    // Spread the subset over the survey: every (4096/n)-th datum.
    const int d = static_cast<int>(static_cast<long long>(i) * full.obs.ndata / n);
    obs.x.push_back(full.obs.x[d]);
    obs.y.push_back(full.obs.y[d]);
    obs.z.push_back(full.obs.z[d]);
    loc.push_back(+1);
  }
  obs.ndata = n;
  const vx::SensProblem P{full.mesh, full.above, full.act, obs, loc, full.w};
  std::vector<double> avg(static_cast<std::size_t>(full.act.ncell)), diag(avg.size());
  const int saved = omp_get_max_threads();
  omp_set_num_threads(static_cast<int>(state.range(1)));
  vx::KernelResult res;
  for (auto _ : state) {
    vx::Compression cz = full.cz;  // thresholds and filter of the full survey
    cz.rows.assign(static_cast<std::size_t>(n), vx::SparseRow{});
    cz.row_begin = 0;
    cz.row_end = n;
    res = vx::kernel(P, cz, avg, diag);
    benchmark::DoNotOptimize(cz.rows.data());
  }
  omp_set_num_threads(saved);
  state.counters["rows"] = n;
  state.counters["row_time"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.counters["nnz"] = static_cast<double>(res.nnz);
  state.counters["ratio"] = static_cast<double>(full.act.ncell) * n / static_cast<double>(res.nnz);
  double rel = 0.0;
  for (int i = 0; i < n; ++i) rel += std::fabs((res.d_full[i] - res.d_comp[i]) / res.d_full[i]) / n;
  state.counters["rel_error"] = rel;
  state.counters["peak_MB"] = peak_rss_mb();
  state.counters["limit_MB"] = static_cast<double>(res.nnz) * 8.0 / (1024.0 * 1024.0) + 64.0;
}

}  // namespace

BENCHMARK(BM_calc_fields)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_calc_row)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_calc_row_far)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_wtn_forward)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_compress_row)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_select)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// N data, threads; one iteration each (the run is long).
BENCHMARK(BM_kernel)->Args({256, 1})->Args({4096, 2})->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
