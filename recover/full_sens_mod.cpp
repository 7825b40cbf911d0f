/*
 * Computes products with the full float32 matrix inside OpenMP parallel regions. Each entry point
 * first checks that the chunks cover every matrix column and that the matrix holds ncell_mtx*ndata
 * values. Every thread then runs a region helper over its static share of chunks. For G m, each
 * thread sums into its own copy of the data vector, and the copies are merged afterwards. G^T v
 * needs no merge because each chunk owns its cells. G^T G x runs both helpers in one region: G x
 * goes into a data work vector, then G^T is applied to it.
 */
#include "full_sens_mod.h"

#include <omp.h>

#include <algorithm>

#include "frame_mod.h"
#include "thread_work_mod.h"

namespace vx {

namespace {

struct ChunkRange {
  std::int64_t begin, end;
};
// Cell range of chunk c, clipped to ncell: with 25000 cells, chunk 2 is 20000..25000 and chunk 3
// is 25000..25000, which is empty and skipped by the callers.
ChunkRange chunk_cells(int c, int ncell) {
  const std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(c) * full_chunk_cells, ncell);
  return {b, std::min<std::int64_t>(b + full_chunk_cells, ncell)};
}

// d = G m inside an open parallel region (every thread calls it).
void full_gv_region(const MatrixState& G, const double* m, double* d, std::vector<double*>& copies) {
  const int ndata = G.file.ndata, ncell = G.file.ncell_mtx;
  const float* g = G.file.gfull.data();
  const int nth = omp_get_num_threads();
  // Each thread adds its chunks' partial sums into a private copy of d, so no two threads write
  // the same datum.
  double* dp = open_private_copy(copies, d, WorkSlot::private_data, static_cast<std::size_t>(ndata), "calc_full_gv");
#pragma omp for schedule(static)
  for (int c = 0; c < G.nchunk; ++c) {
    const ChunkRange r = chunk_cells(c, ncell);
    if (r.begin >= r.end) continue;
    // Datum j's values over all ncell cells are stored contiguously from offset ncell*j, so the
    // chunk's slice starts at ncell*j + begin.
    for (int j = 0; j < ndata; ++j)
      dp[j] += dot_column(g + static_cast<std::size_t>(ncell) * j + r.begin, m + r.begin, r.end - r.begin);
  }
  // With more than one thread, the private partial sums are merged into d once every chunk is
  // done.
  if (nth > 1) merge_private_copies(copies, nth, static_cast<std::size_t>(ndata), d);
}

// y = G^T v inside an open parallel region: every chunk writes its own cells.
void full_gtv_region(const MatrixState& G, const double* v, double* y) {
  const int ndata = G.file.ndata, ncell = G.file.ncell_mtx;
  const float* g = G.file.gfull.data();
#pragma omp for schedule(static)
  for (int c = 0; c < G.nchunk; ++c) {
    const ChunkRange r = chunk_cells(c, ncell);
    if (r.begin >= r.end) continue;
    double* yc = y + r.begin;
    const std::int64_t n = r.end - r.begin;
    // y is zeroed chunk by chunk, so only cells inside some chunk are written; check_prepared
    // makes sure the chunks reach every column.
    std::fill(yc, yc + n, 0.0);
    for (int j = 0; j < ndata; ++j) {
      const float* col = g + static_cast<std::size_t>(ncell) * j + r.begin;
      const double w = v[j];
      for (std::int64_t k = 0; k < n; ++k) yc[k] += static_cast<double>(col[k]) * w;
    }
  }
}

void check_prepared(const MatrixState& G) {
  // Stops the run when nchunk*10000 falls short of ncell_mtx, or when the stored values do not
  // number ncell_mtx*ndata.
  if (static_cast<std::int64_t>(G.nchunk) * full_chunk_cells < G.file.ncell_mtx ||
      G.file.gfull.size() != static_cast<std::size_t>(G.file.ncell_mtx) * G.file.ndata)
    internal_stop("full products used before prepare_products");
}

}  // namespace

void calc_full_gv(const MatrixState& G, const double* m, double* d) {
  check_prepared(G);
  std::vector<double*>& copies = private_copy_table();
#pragma omp parallel
  full_gv_region(G, m, d, copies);
}

void calc_full_gtv(const MatrixState& G, const double* v, double* y) {
  check_prepared(G);
#pragma omp parallel
  full_gtv_region(G, v, y);
}

void calc_full_gtgv(const MatrixState& G, const double* x, double* y) {
  check_prepared(G);
  // One data work vector, taken by the calling thread before the region, is shared by every
  // thread: G x is merged into it, and then every chunk reads all of it for G^T.
  double* t = thread_work(WorkSlot::data_temp, static_cast<std::size_t>(G.file.ndata), "calc_full_gtgv");
  std::vector<double*>& copies = private_copy_table();
#pragma omp parallel
  {
    full_gv_region(G, x, t, copies);  // ends with a barrier: t is complete
    full_gtv_region(G, t, y);
  }
}

}  // namespace vx
