#include "sensitivity_pipeline_mod.h"

#include <cstdint>
#include <string>
#include <utility>

#include "dist_mod.h"
#include "frame_mod.h"
#include "uncompressg_mod.h"

namespace vx {

namespace {

// Contiguous blocks of rows, one per process, of nearly equal cost: a
// borehole datum splits the cells its column crosses and costs about a
// fifth more than a surface datum.
std::vector<std::int64_t> row_blocks(const SensProblem& P) {
  std::vector<double> cost(static_cast<std::size_t>(P.ndata()));
  for (int i = 0; i < P.ndata(); ++i) cost[i] = P.location_type[i] < 0 ? 1.2 : 1.0;
  return dist::balanced_blocks(cost, dist::size());
}

// The per-cell sums of every process added (in a fixed order), the test data
// of every block gathered, the kept coefficients counted over all rows.
void gather_results(KernelResult& kr, std::vector<double>& sens_avg, std::vector<double>& sens_diag,
                    const std::vector<std::int64_t>& blocks) {
  if (dist::size() == 1) return;
  dist::allreduce_sum(sens_avg.data(), sens_avg.size());
  dist::allreduce_sum(sens_diag.data(), sens_diag.size());
  dist::allreduce_sum(&kr.nnz, 1);
  for (std::vector<double>* v : {&kr.d_full, &kr.d_comp, &kr.b_full, &kr.b_comp})
    if (!v->empty()) dist::allgather_blocks(v->data(), blocks);
}

}  // namespace

SensResult sensitivity_pipeline(const SensProblem& P, const SensSettings& settings, OutputSink& out) {
  const SinkScope scope(out);
  SensResult r;
  std::vector<double> sens_diag(static_cast<std::size_t>(P.ncell()), 0.0);
  r.sens_avg.assign(static_cast<std::size_t>(P.ncell()), 0.0);

  // Under mpirun each process computes a contiguous block of rows.
  const std::vector<std::int64_t> blocks = row_blocks(P);
  const int r0 = static_cast<int>(blocks[dist::rank()]), r1 = static_cast<int>(blocks[dist::rank() + 1]);
  Compression& cz = r.compression;
  const std::string estimates = threshold_log_text(setup_compression(cz, P, settings, r0, r1));
  if (!estimates.empty()) to_log(estimates);
  r.test = kernel(P, cz, r.sens_avg, sens_diag);
  gather_results(r.test, r.sens_avg, sens_diag, blocks);
  const KernelResult& kr = r.test;
  if (cz.compressed)
    r.achieved_error = compression_report(P.ncell(), P.ndata(), kr.nnz, &kr.d_full, &kr.d_comp, P.obs, &kr.b_full,
                                          &kr.b_comp);

  r.file = matrix_file_of(P, cz, std::move(sens_diag));
  r.file.row_begin = r0;
  r.file.row_end = r1;
  r.file.row_offsets = blocks;
  return r;
}

std::vector<double> compressed_average(const SensProblem& P, const SensResult& r, OutputSink& out) {
  const SinkScope scope(out);
  std::vector<double> avg;
  uncompressg(P, r.compression, r.file.rows, avg);
  dist::allreduce_sum(avg.data(), avg.size());
  return avg;
}

}  // namespace vx
