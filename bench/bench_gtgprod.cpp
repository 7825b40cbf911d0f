// Matrix products of vxrecov on the vxmatrx benchmark case.
//
// Mesh 64 x 64 x 32 cells (100 m x 100 m x 50 m, no topography: 131072
// cells, padded cube 32 x 64 x 64 = nw 131072), 4096 data on a 64 x 64 grid
// 10 m above the mesh, uniform weights, daub2, threshold "1 0.05".  The rows
// are computed once with the vxmatrx row and compression functions; the same
// rows are also kept as the full float32 matrix (131072 x 4096 = 2 GB).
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

#include "active_mod.h"
#include "calc_row_mod.h"
#include "compress_row_mod.h"
#include "full_sens_mod.h"
#include "gtgprod_mod.h"
#include "sparse_sens_mod.h"

namespace {

// The case: mesh, data and the rows of vxmatrx.  The compressed form is
// built at the first use, the full form (2 GB) only when a full-form
// benchmark runs; both come from the same rows.
struct Case {
  vx::Mesh mesh;
  vx::ColumnCounts above;
  vx::ActiveCells act;
  vx::ObsSet obs;
  std::vector<int> loc;
  std::vector<double> w;
  vx::Compression cz;
  vx::MatrixState comp;
  vx::MatrixState full;
  long long nnz = 0;

  Case() {
    const int nx = 64, ny = 64, nz = 32, side = 64;
    mesh = vx::make_mesh(nx, ny, nz, 0.0, 0.0, 500.0, std::vector<double>(nx, 100.0), std::vector<double>(ny, 100.0),
                         std::vector<double>(nz, 50.0));
    above.assign(mesh.ncolumns(), 0);
    act = vx::get_active_cells("null", mesh, above);
    const double step = 6400.0 / side;
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i) {
        obs.x.push_back((i + 0.5) * step);
        obs.y.push_back((j + 0.5) * step);
        obs.z.push_back(510.0);
        ++obs.ndata;
        loc.push_back(+1);
      }
    w.assign(static_cast<std::size_t>(act.ncell), 1.0);
    vx::setup_compression(cz, problem(), "daub2", "1 0.05");
    comp = vx::make_matrix_state(rows(true));
  }

  vx::SensProblem problem() const { return vx::SensProblem{mesh, above, act, obs, loc, w}; }

  // Every row with the vxmatrx functions, compressed or as float32 columns.
  vx::MatrixFile rows(bool compressed) {
    const int ndata = obs.ndata;
    const std::size_t ncell = static_cast<std::size_t>(act.ncell);
    vx::MatrixFile f;
    f.ndata = ndata;
    f.ncell_mtx = act.ncell;
    f.mesh = mesh;
    f.above = above;
    f.cell_weight = w;
    f.sens_diag.assign(ncell, 0.0);
    if (compressed) {
      f.filter = cz.coeffs;
      f.pz = cz.dims.pz;
      f.px = cz.dims.px;
      f.py = cz.dims.py;
      f.rows.resize(static_cast<std::size_t>(ndata));
    } else {
      f.gfull.resize(ncell * ndata);
    }
    std::fprintf(stderr, "computing %d %s rows of %zu cells ...\n", ndata, compressed ? "compressed" : "full", ncell);
    const vx::SensProblem P = problem();
    const vx::CellLayout L = P.layout();
    long long total = 0;
#pragma omp parallel reduction(+ : total)
    {
      vx::NodeTable tab;
      vx::CompressWork work;
      if (compressed) vx::alloc_work(work, cz.dims);
      std::vector<double> g(ncell);
#pragma omp for schedule(static)
      for (int i = 0; i < ndata; ++i) {
        vx::calc_row(tab, mesh, above, obs.x[i], obs.y[i], mesh.ztop - obs.z[i], g);
        if (compressed) {
          vx::compress_row(cz, L, g, f.rows[i], total, +1, work);
        } else {
          float* col = f.gfull.data() + ncell * i;
          for (std::size_t k = 0; k < ncell; ++k) col[k] = static_cast<float>(g[k]);
        }
      }
    }
    if (compressed) nnz = total;
    return f;
  }

  vx::MatrixState& full_form() {
    if (full.file.gfull.empty()) full = vx::make_matrix_state(rows(false));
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

// Sets the thread count for one benchmark and prepares the segments / chunks for it.
struct Threads {
  int saved;
  Threads(vx::MatrixState& G, int n) : saved(omp_get_max_threads()) {
    omp_set_num_threads(n);
    vx::prepare_products(G, n);
  }
  ~Threads() { omp_set_num_threads(saved); }
};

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
