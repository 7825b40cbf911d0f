// Cost of the one exchange per product of a distributed inversion: the
// sum of a model-space vector over the ranks (dist_mod), and the
// gather of a data-space vector.  Run under mpirun (every rank runs the same
// fixed number of iterations, so the ranks stay in step):
//
//   mpirun -np 2 build-bench/bench/bench_allreduce
//
// On one process the calls return at once (the figures are the loop cost).
#include <benchmark/benchmark.h>

#include <vector>

#include "dist_mod.h"

namespace {

void BM_allreduce_sum(benchmark::State& state) {
  std::vector<double> x(static_cast<std::size_t>(state.range(0)), 1.0);
  for (auto _ : state) {
    vx::dist::allreduce_sum(x.data(), x.size());
    benchmark::DoNotOptimize(x.data());
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) * state.range(0) * 8);
  state.counters["ranks"] = vx::dist::size();
}

void BM_allgather_blocks(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  std::vector<double> x(static_cast<std::size_t>(n), 1.0);
  const std::vector<std::int64_t> blocks = vx::dist::even_blocks(n, vx::dist::size());
  for (auto _ : state) {
    vx::dist::allgather_blocks(x.data(), blocks);
    benchmark::DoNotOptimize(x.data());
  }
  state.counters["ranks"] = vx::dist::size();
}

// Fixed iteration counts: every rank must make the same calls.
BENCHMARK(BM_allreduce_sum)
    ->Arg(1 << 10)
    ->Arg(1 << 17)
    ->Arg(1 << 20)
    ->Arg(1 << 23)
    ->Iterations(40)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_allgather_blocks)
    ->Arg(10000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(40)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "bench"); }
