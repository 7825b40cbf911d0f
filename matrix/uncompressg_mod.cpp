/*
 * Writes a per-cell sensitivity model as text and rebuilds the average absolute weighted
 * sensitivity from compressed rows. write_sensitivity_model walks the cells in j, i, k order,
 * writing an air value above the ground and consuming v in that same order below it. uncompressg
 * inverse-transforms each held row, adds it into a sum owned by its thread, and then adds those
 * sums in thread order, so the result does not depend on how rows were scheduled.
 */
#include "uncompressg_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "atomic_file_mod.h"
#include "format_mod.h"
#include "frame_mod.h"

namespace vx {

void write_sensitivity_model(const std::vector<double>& v, const Mesh& mesh, const ColumnCounts& above,
                             const std::string& name) {
  AtomicFile f(name);
  const std::string air = fmt_es(1e-20, 8, 1) + "\n";
  std::string buf;
  // r is the next active position in v; the loop order must match the order in which v was laid
  // out.
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny; ++j) {
    for (int i = 0; i < mesh.nx; ++i) {
      const int c = above[column_index(mesh, i, j)];
      for (int k = 0; k < mesh.nz; ++k) {
        // c is the number of air cells at the top of the column: with c=3 and nz=10, three air
        // lines come first, then seven values.
        if (k < c) {
          buf += air;
        } else {
          if (r >= v.size()) internal_stop("idx1 /= size(sens)");
          buf += fmt_es(v[r++] / mesh.volume(i, j, k), 12, 5);
          buf += '\n';
        }
      }
      // Checked once per column; the buffer is flushed once it passes 1 MiB, which bounds memory
      // use, and commit only happens after every line is written.
      if (buf.size() > (1u << 20)) {
        f.write(buf);
        buf.clear();
      }
    }
  }
  // Too few values stop inside the loop; extra values stop here.
  if (r != v.size()) internal_stop("idx1 /= size(sens)");
  f.write(buf);
  f.commit();
}

void uncompressg(const SensProblem& P, const Compression& cz, const std::vector<SparseRow>& rows,
                 std::vector<double>& out) {
  const int ndata = P.ndata();
  const int held = static_cast<int>(rows.size());
  const std::size_t ncell = static_cast<std::size_t>(P.ncell());
  const std::size_t nw = cz.dims.nw();
  const CellLayout L = P.layout();
  const double* w = P.cell_weight.data();
  int nn[3];
  cz.cube_dims(nn);
  out.assign(ncell, 0.0);
  to_screen("Uncompressing ...\n % done:\n");
  flush_all();
  Progress progress(held);
  long long done = 0;

  // Each thread's sums, added in thread order after the loop.
  const int nthreads = omp_get_max_threads();
  std::vector<std::vector<double>> sums(static_cast<std::size_t>(nthreads));
  ParallelStops stops;
#pragma omp parallel default(shared) num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    std::vector<double> cube, row;
    // All work inside the region goes through stops.run, and stops.rethrow is called only after
    // the region has ended.
    stops.run([&] {
      cube.assign(nw, 0.0);
      row.assign(ncell, 0.0);
      sums[tid].assign(ncell, 0.0);
    });
#pragma omp for schedule(static)
    for (int i = 0; i < held; ++i) {
      stops.run([&] {
        // Only the kept positions are written below, so without this clear a row would inherit the
        // previous row's coefficients.
        std::fill(cube.begin(), cube.end(), 0.0);
        const SparseRow& sr = rows[i];
        for (std::size_t j = 0; j < sr.idx.size(); ++j) cube[sr.idx[j]] = static_cast<double>(sr.val[j]);
        wtn(cz.filter, cube.data(), nn, -1);
        cube_to_model(L, cube.data(), cz.dims, row);
        double* sum = sums[tid].data();
        for (std::size_t k = 0; k < ncell; ++k) sum[k] += std::fabs(row[k] * w[k]);
      });
#pragma omp critical(vx_uncompress_progress)
      {
        ++done;
        progress.report(done);
      }
    }
  }
  stops.rethrow();
  for (const std::vector<double>& sum : sums)
    if (!sum.empty())
      for (std::size_t k = 0; k < ncell; ++k) out[k] += sum[k];
  // The division is by all ndata rather than by the rows held, so the per-process block results
  // can be summed into the full average.
  for (std::size_t k = 0; k < ncell; ++k) out[k] /= ndata;
}

}  // namespace vx
