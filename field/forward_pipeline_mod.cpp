/*
 * Computes the requested components at every datum, in one process or split across distributed
 * processes. With one process it calls gmodel_components directly, or gmodel for gz alone.
 * Otherwise even_blocks gives each rank a contiguous block of the data. The rank computes its
 * block on a copy of those data (data_block), places each component at its offset in a zero-filled
 * full-length vector, and allgather_blocks fills in the other ranks' blocks.
 */
#include "forward_pipeline_mod.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "dist_mod.h"
#include "gmodel_mod.h"

namespace vx {

namespace {

// The locations of data b .. e - 1.
ObsSet data_block(const ObsSet& obs, std::size_t b, std::size_t e) {
  // Copies only the count and the coordinates; b <= e and e <= obs.ndata are required.
  ObsSet part;
  part.ndata = static_cast<int>(e - b);
  part.x.assign(obs.x.begin() + b, obs.x.begin() + e);
  part.y.assign(obs.y.begin() + b, obs.y.begin() + e);
  part.z.assign(obs.z.begin() + b, obs.z.begin() + e);
  return part;
}

}  // namespace

std::vector<std::vector<double>> forward_pipeline(const Mesh& mesh, const ColumnCounts& above,
                                                  const std::vector<double>& density, const ObsSet& obs,
                                                  const std::vector<Component>& comps, OutputSink& out) {
  const SinkScope scope(out);
  std::vector<std::vector<double>> values;
  const bool gz_alone = comps.empty();
  if (dist::size() == 1) {
    if (!gz_alone) {
      gmodel_components(mesh, above, density, obs, comps, values);
      return values;
    }
    try {
      // gmodel stops unless gz holds at least ndata values, so the row is sized first.
      values.assign(1, std::vector<double>(static_cast<std::size_t>(obs.ndata), 0.0));
    } catch (const std::bad_alloc&) {
      report_allocation_failure("fwd akapa, delt");
    }
    gmodel(mesh, above, density, obs, values[0]);
    return values;
  }

  // Under mpirun: this process's block, then the blocks of every process
  // gathered in data order on every process.
  const std::vector<std::int64_t> blocks = dist::even_blocks(obs.ndata, dist::size());
  // Rank r owns data blocks[r] .. blocks[r + 1] - 1, so blocks holds size() + 1 boundaries.
  const std::size_t b = static_cast<std::size_t>(blocks[dist::rank()]);
  const std::size_t e = static_cast<std::size_t>(blocks[dist::rank() + 1]);
  const ObsSet part = data_block(obs, b, e);
  const std::size_t nq = gz_alone ? 1 : comps.size();
  std::vector<std::vector<double>> mine;
  if (gz_alone) {
    mine.assign(1, std::vector<double>(e - b, 0.0));
    if (part.ndata > 0) gmodel(mesh, above, density, part, mine[0]);
  } else if (part.ndata > 0) {
    // An empty block leaves mine empty, which is why the copy below is guarded.
    gmodel_components(mesh, above, density, part, comps, mine);
  }
  try {
    values.assign(nq, std::vector<double>(static_cast<std::size_t>(obs.ndata), 0.0));
  } catch (const std::bad_alloc&) {
    report_allocation_failure("fwd akapa, delt");
  }
  for (std::size_t q = 0; q < nq; ++q) {
    // A block starting at b = 4 puts mine[q][0] at values[q][4].
    if (part.ndata > 0) std::copy(mine[q].begin(), mine[q].end(), values[q].begin() + static_cast<std::ptrdiff_t>(b));
    // Every rank, even one with an empty block, makes this call nq times in the same order.
    dist::allgather_blocks(values[q].data(), blocks);
  }
  return values;
}

}  // namespace vx
