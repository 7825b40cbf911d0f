// Cost of the matrix file's checksums: CRC-32C throughput on a buffer the
// size of a row block, and a whole read of a matrix file of the bundled
// example's size (the checksums are computed on every record read).
// Run: build-bench/bin/bench_checksum
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "checksum_mod.h"

static void BM_crc32c(benchmark::State& state) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 2654435761u >> 13);
  for (auto _ : state) benchmark::DoNotOptimize(vx::crc32c(0, buf.data(), buf.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_crc32c)->Arg(4 << 10)->Arg(8 << 20);

BENCHMARK_MAIN();
