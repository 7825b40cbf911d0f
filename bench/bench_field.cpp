// Cell-field costs: the node function (vector line kernel against a plain
// scalar loop of the same formula), one cell response, one table, and the
// whole forward sum of vxfield on 64 x 64 x 32 cells and 4096 data with every
// cell non-zero.  Run with --benchmark_repetitions=5 and compare medians.
// BM_ForwardOneDatumComponents/9 against /1 (gz alone) is the cost of all
// nine gravity components of one datum in vxfield relative to gz.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "calc_fields_mod.h"
#include "component_mod.h"
#include "gmodel_mod.h"
#include "node_line_kernel.h"

using namespace vx;

namespace {

constexpr int kNx = 64, kNy = 64, kNz = 32, kData = 4096;

const Mesh& bench_mesh() {
  static const Mesh m = [] {
    std::vector<double> dx(kNx), dy(kNy), dz(kNz);
    for (int i = 0; i < kNx; ++i) dx[i] = 25.0 + (i % 5);
    for (int j = 0; j < kNy; ++j) dy[j] = 25.0 + (j % 3);
    for (int k = 0; k < kNz; ++k) dz[k] = 10.0 * std::pow(1.05, k);
    return make_mesh(kNx, kNy, kNz, 0.0, 0.0, 0.0, dx, dy, dz);
  }();
  return m;
}

// Data on a grid over the mesh, 1 m above its top.
const ObsSet& bench_obs() {
  static const ObsSet o = [] {
    const Mesh& m = bench_mesh();
    ObsSet s;
    const int side = 64;
    for (int q = 0; q < kData; ++q) {
      s.x.push_back(m.xn[0] + (m.xn[kNx] - m.xn[0]) * ((q % side) + 0.37) / side);
      s.y.push_back(m.yn[0] + (m.yn[kNy] - m.yn[0]) * ((q / side) + 0.61) / side);
      s.z.push_back(1.0);
    }
    s.ndata = kData;
    return s;
  }();
  return o;
}

// Node lines of one table: (a, b) pairs and the depth differences.
struct Lines {
  std::vector<double> a, b, c;
  int nk = kNz + 1, nk_padded = 0;
};

const Lines& bench_lines() {
  static const Lines l = [] {
    Lines s;
    std::mt19937 gen(3);
    std::uniform_real_distribution<double> u(0.0, 1600.0);
    for (int n = 0; n < (kNx + 2) * (kNy + 2); ++n) {
      s.a.push_back(u(gen));
      s.b.push_back(u(gen));
    }
    s.nk_padded = (s.nk + node_line_block - 1) / node_line_block * node_line_block;
    for (int k = 0; k < s.nk_padded; ++k) s.c.push_back(k < s.nk ? bench_mesh().zn[k] + 1.0 : 1.0);
    return s;
  }();
  return l;
}

void set_evals(benchmark::State& st, double evals_per_iter) {
  st.counters["ns_per_eval"] =
      benchmark::Counter(evals_per_iter * st.iterations() * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Node function through the vector line kernel: every line of a 64 x 64 x 32 table.
void BM_NodeFunctionVector(benchmark::State& st) {
  const Lines& l = bench_lines();
  std::vector<double> out(l.nk_padded);
  for (auto _ : st) {
    for (std::size_t n = 0; n < l.a.size(); ++n) {
      node_phi_line(l.a[n], l.b[n], l.c.data(), out.data(), l.nk_padded);
      benchmark::DoNotOptimize(out.data());
    }
  }
  set_evals(st, static_cast<double>(l.a.size()) * l.nk);
  st.SetLabel(node_line_isa());
}
BENCHMARK(BM_NodeFunctionVector)->Unit(benchmark::kMicrosecond);

// The weighted sums of the eight other components along the same lines (the
// node functions of vxfield's components= forward sum).
void BM_ComponentDotsVector(benchmark::State& st) {
  const Lines& l = bench_lines();
  std::vector<double> w(l.nk_padded + node_line_block, 0.5), dots(component_count);
  const ComponentSet set = ((1u << component_count) - 1) & ~component_bit(Component::gz);
  for (auto _ : st) {
    for (std::size_t n = 0; n < l.a.size(); ++n) {
      node_component_dots(l.a[n] + 0.5, l.b[n] + 0.5, l.c.data(), w.data(), l.nk_padded, set, dots.data());
      benchmark::DoNotOptimize(dots.data());
    }
  }
  set_evals(st, static_cast<double>(l.a.size()) * l.nk);
}
BENCHMARK(BM_ComponentDotsVector)->Unit(benchmark::kMicrosecond);

// The same values through a plain loop of the strict scalar formula.
void BM_NodeFunctionScalar(benchmark::State& st) {
  const Lines& l = bench_lines();
  std::vector<double> out(l.nk_padded);
  for (auto _ : st) {
    for (std::size_t n = 0; n < l.a.size(); ++n) {
      for (int k = 0; k < l.nk; ++k) out[k] = node_phi(l.a[n], l.b[n], l.c[k]);
      benchmark::DoNotOptimize(out.data());
    }
  }
  set_evals(st, static_cast<double>(l.a.size()) * l.nk);
}
BENCHMARK(BM_NodeFunctionScalar)->Unit(benchmark::kMicrosecond);

// One table (calc_fields) for one datum: the node-function work per datum.
void BM_CalcFields(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& o = bench_obs();
  NodeTable tab;
  int n = 0;
  for (auto _ : st) {
    calc_fields(tab, m, {}, o.x[n], o.y[n], m.ztop - o.z[n]);
    benchmark::DoNotOptimize(tab.t.data());
    n = (n + 1) % kData;
  }
  set_evals(st, static_cast<double>(kNz + 1) * (kNx + 2) * (kNy + 2));
}
BENCHMARK(BM_CalcFields)->Unit(benchmark::kMicrosecond);

// The tables of one datum for a set of components: /1 gz, /2 gz and gzz,
// /9 all nine (gz's table and the eight others').
void BM_CalcFieldsComponents(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& o = bench_obs();
  NodeTable tab;
  ComponentSet set = component_bit(Component::gz);
  if (st.range(0) == 2) set |= component_bit(Component::gzz);
  if (st.range(0) == 9) set = (1u << component_count) - 1;
  int n = 0;
  for (auto _ : st) {
    calc_fields(tab, m, {}, o.x[n], o.y[n], m.ztop - o.z[n], false, set);
    benchmark::DoNotOptimize(tab.t.data());
    n = (n + 1) % kData;
  }
}
BENCHMARK(BM_CalcFieldsComponents)->Arg(1)->Arg(2)->Arg(9)->Unit(benchmark::kMicrosecond);

// cell_response over every cell of the mesh for one filled table.
void BM_CellResponse(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& o = bench_obs();
  NodeTable tab;
  calc_fields(tab, m, {}, o.x[2080], o.y[2080], m.ztop - o.z[2080]);
  for (auto _ : st) {
    double s = 0.0;
    for (int j = 0; j < kNy; ++j)
      for (int i = 0; i < kNx; ++i)
        for (int k = 0; k < kNz; ++k) s += cell_response(tab, m, i, j, k);
    benchmark::DoNotOptimize(s);
  }
  st.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(m.ncells()) * st.iterations() * 1e-9,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CellResponse)->Unit(benchmark::kMicrosecond);

// Per-datum forward sum, one thread: table plus the windowed cell sum.
void BM_ForwardOneDatum(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& all = bench_obs();
  std::vector<double> dens(m.ncells());
  for (std::size_t c = 0; c < dens.size(); ++c) dens[c] = 0.1 + 1e-3 * static_cast<double>(c % 97);
  ObsSet one;
  one.ndata = 1;
  std::vector<double> gz(1);
  int n = 0;
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  for (auto _ : st) {
    one.x = {all.x[n]};
    one.y = {all.y[n]};
    one.z = {all.z[n]};
    std::fflush(stdout);
    dup2(devnull, 1);
    omp_set_num_threads(1);
    gmodel(m, {}, dens, one, gz);
    std::fflush(stdout);
    dup2(saved, 1);
    n = (n + 1) % kData;
  }
  close(devnull);
  close(saved);
  omp_set_num_threads(omp_get_num_procs());
  set_evals(st, static_cast<double>(kNz + 1) * (kNx + 2) * (kNy + 2));
}
BENCHMARK(BM_ForwardOneDatum)->Unit(benchmark::kMicrosecond);

// Forward sum of vxfield with components= for 64 data (a sixty-fourth of an
// iteration per datum: the per-model set-up shared as in a run), one thread:
// /1 gz alone, /9 all nine components (node functions evaluated once for all
// of them), /6 the tensor, /2 gz and gzz.
void BM_ForwardOneDatumComponents(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& all = bench_obs();
  std::vector<double> dens(m.ncells());
  for (std::size_t c = 0; c < dens.size(); ++c) dens[c] = 0.1 + 1e-3 * static_cast<double>(c % 97);
  std::vector<Component> comps;
  switch (st.range(0)) {
    case 1: comps = {Component::gz}; break;
    case 2: comps = {Component::gz, Component::gzz}; break;
    case 6: comps = {Component::gxx, Component::gxy, Component::gxz, Component::gyy, Component::gyz, Component::gzz}; break;
    default:
      for (int q = 0; q < component_count; ++q) comps.push_back(component_at(q));
  }
  const int block = 64;
  ObsSet part;
  part.ndata = block;
  std::vector<std::vector<double>> out;
  int n = 0;
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  for (auto _ : st) {
    part.x.assign(all.x.begin() + n, all.x.begin() + n + block);
    part.y.assign(all.y.begin() + n, all.y.begin() + n + block);
    part.z.assign(all.z.begin() + n, all.z.begin() + n + block);
    std::fflush(stdout);
    dup2(devnull, 1);
    omp_set_num_threads(1);
    gmodel_components(m, {}, dens, part, comps, out);
    std::fflush(stdout);
    dup2(saved, 1);
    n = (n + block * 17) % kData;
  }
  close(devnull);
  close(saved);
  omp_set_num_threads(omp_get_num_procs());
}
BENCHMARK(BM_ForwardOneDatumComponents)->Arg(1)->Arg(2)->Arg(6)->Arg(9)->Unit(benchmark::kMillisecond);

// The whole forward sum of 4096 data against the tables alone, same threads.
void BM_GmodelAll(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& o = bench_obs();
  std::vector<double> dens(m.ncells());
  for (std::size_t c = 0; c < dens.size(); ++c) dens[c] = 0.1 + 1e-3 * static_cast<double>(c % 97);
  std::vector<double> gz(kData);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  for (auto _ : st) {
    std::fflush(stdout);
    dup2(devnull, 1);
    gmodel(m, {}, dens, o, gz);
    std::fflush(stdout);
    dup2(saved, 1);
  }
  close(devnull);
  close(saved);
  st.counters["cells_x_data_per_s"] =
      benchmark::Counter(static_cast<double>(m.ncells()) * kData * st.iterations(), benchmark::Counter::kIsRate);
  st.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_GmodelAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

void BM_TablesAll(benchmark::State& st) {
  const Mesh& m = bench_mesh();
  const ObsSet& o = bench_obs();
  for (auto _ : st) {
#pragma omp parallel
    {
      NodeTable tab;
#pragma omp for schedule(static)
      for (int n = 0; n < kData; ++n) {
        calc_fields(tab, m, {}, o.x[n], o.y[n], m.ztop - o.z[n]);
        benchmark::DoNotOptimize(tab.t.data());
      }
    }
  }
  st.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_TablesAll)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
