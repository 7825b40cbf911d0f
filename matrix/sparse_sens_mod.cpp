#include "sparse_sens_mod.h"

#include <omp.h>

#include <algorithm>

#include "frame_mod.h"
#include "sens_operator_mod.h"
#include "thread_work_mod.h"

namespace vx {

WaveletSensOperator::WaveletSensOperator(MatrixFile& mf)
    : SensOperator(mf.ndata, mf.ncell_mtx, mf.row_offsets.empty() ? 0 : mf.row_begin,
                   mf.row_offsets.empty() ? mf.ndata : mf.row_end, mf.row_offsets, mf.sens_diag),
      mesh_(mf.mesh),
      above_(mf.above),
      below_(get_active_cells("null", mf.mesh, mf.above)),
      filter_(set_wavelet_filter(mf.filter)),
      dims_{mf.pz, mf.px, mf.py},
      rows_(std::move(mf.rows)) {
  if (rows_.size() != static_cast<std::size_t>(local_rows()) || below_.ncell != ncell_)
    internal_stop("WaveletSensOperator: rows or cells");
  for (const SparseRow& r : rows_) nnz_ += static_cast<std::int64_t>(r.idx.size());
  set_node_part(mesh_, above_);
}

const WaveletSensOperator::Split& WaveletSensOperator::plan(int T) const {
  const std::lock_guard<std::mutex> lock(plan_lock_);
  const auto found = plans_.find(T);
  if (found != plans_.end()) return found->second;
  Split sp;
  const int n = local_rows();
  // Rows: contiguous blocks of nearly equal numbers of kept values.
  sp.rows.assign(static_cast<std::size_t>(T) + 1, n);
  sp.rows[0] = 0;
  std::int64_t run = 0;
  int t = 1;
  for (int i = 0; i < n && t < T; ++i) {
    run += static_cast<std::int64_t>(rows_[i].idx.size());
    while (t < T && run * T >= nnz_ * t) sp.rows[t++] = i + 1;
  }
  // Cube positions: contiguous ranges holding nearly equal numbers of kept
  // values over all rows (low-frequency positions are kept by most rows).
  const std::int64_t nw = static_cast<std::int64_t>(dims_.nw());
  sp.pos.assign(static_cast<std::size_t>(T) + 1, static_cast<std::int32_t>(nw));
  sp.pos[0] = 0;
  if (T > 1) {
    std::vector<std::int32_t> count(static_cast<std::size_t>(nw), 0);
    for (const SparseRow& r : rows_)
      for (std::int32_t p : r.idx) ++count[p];
    run = 0;
    t = 1;
    for (std::int64_t p = 0; p < nw && t < T; ++p) {
      run += count[p];
      while (t < T && run * T >= nnz_ * t) sp.pos[t++] = static_cast<std::int32_t>(p + 1);
    }
  }
  return plans_.emplace(T, std::move(sp)).first->second;
}

double* WaveletSensOperator::to_cube(const std::vector<double>& x) const {
  double* cube = thread_work(WorkSlot::cube, dims_.nw());
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  model_to_cube(CellLayout{mesh_, below_, above_}, x, cube, dims_, 0);
  wtn(filter_, cube, nn, 1);
  return cube;
}

void WaveletSensOperator::from_cube(double* cube, std::vector<double>& y) const {
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  wtn(filter_, cube, nn, -1);
  cube_to_model(CellLayout{mesh_, below_, above_}, cube, dims_, y);
}

void WaveletSensOperator::rows_dot(const double* cube, double* d) const {
  const int T = product_threads(static_cast<double>(nnz_));
  const std::vector<int>& split = plan(T).rows;
  const SparseRow* rows = rows_.data();
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int t = omp_get_thread_num();
    for (int i = split[t]; i < split[t + 1]; ++i)
      d[i] = dot_segment(rows[i].val.data(), rows[i].idx.data(), cube, static_cast<std::int64_t>(rows[i].idx.size()));
  }
}

void WaveletSensOperator::rows_scatter(const double* v, double* cube) const {
  const int T = product_threads(static_cast<double>(nnz_));
  const std::vector<std::int32_t>& split = plan(T).pos;
  const int n = local_rows();
  const SparseRow* rows = rows_.data();
  // Thread t owns the cube positions [split[t], split[t+1]) and
  // adds the rows' values there in row order.
#pragma omp parallel num_threads(T) if (T > 1)
  {
    const int t = omp_get_thread_num();
    const std::int32_t pb = split[t], pe = split[t + 1];
    std::fill(cube + pb, cube + pe, 0.0);
    for (int i = 0; i < n; ++i) {
      const std::int32_t* idx = rows[i].idx.data();
      const float* val = rows[i].val.data();
      const std::int32_t* end = idx + rows[i].idx.size();
      const std::int32_t* lo = (T > 1) ? std::lower_bound(idx, end, pb) : idx;
      const std::int32_t* hi = (T > 1) ? std::lower_bound(lo, end, pe) : end;
      const double w = v[i];
      for (const std::int32_t* p = lo; p < hi; ++p) cube[*p] += static_cast<double>(val[p - idx]) * w;
    }
  }
}

void WaveletSensOperator::local_mult(const std::vector<double>& m, double* d) const { rows_dot(to_cube(m), d); }

void WaveletSensOperator::local_mult_transpose(const double* v, std::vector<double>& y) const {
  double* cube = thread_work(WorkSlot::cube, dims_.nw());
  rows_scatter(v, cube);
  from_cube(cube, y);
}

void WaveletSensOperator::local_normal(const std::vector<double>& x, std::vector<double>& y) const {
  double* cube = to_cube(x);
  rows_dot(cube, dwork_.data());
  rows_scatter(dwork_.data(), cube);
  from_cube(cube, y);
}

double* WaveletSensOperator::node_buffers() const {
  const int T = dist::node_size();
  const std::size_t nw = dims_.nw();
  if (node_cube_.size() != nw) {
    node_cube_ = dist::NodeBuffer(nw);
    node_back_ = dist::NodeBuffer(T > 1 ? nw : 0);
    node_scatter_ = dist::NodeBuffer(T > 1 ? nw * static_cast<std::size_t>(T) : 0);
  }
  return node_cube_.data();
}

double* WaveletSensOperator::node_forward(const std::vector<double>& x, bool whole) const {
  const int T = dist::node_size(), t = dist::node_rank();
  double* cube = node_buffers();
  const CellLayout L{mesh_, below_, above_};
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  if (whole) {
    // Every rank holds all of x: each fills the planes it transforms first.
    wtn_node_filled(filter_, cube, nn, 1, [&](int p0, int p1) { model_to_cube(L, x, cube, dims_, 0, p0, p1); });
    return cube;
  }
  // Each rank fills its planes (the last one also the padding planes beyond
  // the mesh), then the node transforms the cube together.
  model_to_cube(L, x, cube, dims_, 0, part_.j0, t == T - 1 ? dims_.py : part_.j1);
  wtn_node(filter_, cube, nn, 1);
  return cube;
}

void WaveletSensOperator::node_backward(const double* v, std::vector<double>& y, bool whole) const {
  const int T = dist::node_size(), t = dist::node_rank();
  const std::size_t nw = dims_.nw();
  double* cube = node_buffers();
  const CellLayout L{mesh_, below_, above_};
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  if (T == 1) {
    rows_scatter(v, cube);  // the caller makes sure the cube is free
  } else {
    // The backward product has a cube of its own: the forward cube of the
    // last product may still be read by a slower rank, and this one may be
    // read (cube_to_model) after the last wait of this call.  Every rank
    // scatters its rows into its own cube; the node adds the cubes position
    // by position in rank order, each rank a share of the positions.
    cube = node_back_.data();
    double* mine = node_scatter_.data() + nw * static_cast<std::size_t>(t);
    rows_scatter(v, mine);
    dist::node_barrier();
    const double* all = node_scatter_.data();
    auto add = [&](std::size_t b, std::size_t e) {
      const long long nb = static_cast<long long>(e - b);
      const int threads = product_threads(static_cast<double>(nb) * T);
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
      for (long long q = 0; q < nb; ++q) {
        const std::size_t p = b + static_cast<std::size_t>(q);
        double s = all[p];
        for (int r = 1; r < T; ++r) s += all[nw * static_cast<std::size_t>(r) + p];
        cube[p] = s;
      }
    };
    if (dist::nodes() == 1) {
      // Each rank adds the positions of the planes it transforms first.
      const std::size_t plane = static_cast<std::size_t>(dims_.pz) * static_cast<std::size_t>(dims_.px);
      wtn_node_filled(filter_, cube, nn, -1, [&](int p0, int p1) {
        add(plane * static_cast<std::size_t>(p0), plane * static_cast<std::size_t>(p1));
      });
      cube_to_model(L, cube, dims_, y, whole ? 0 : part_.j0, whole ? -1 : part_.j1);
      return;
    }
    add(dist::part_begin(nw, t, T), dist::part_begin(nw, t + 1, T));
  }
  if (dist::nodes() > 1) {
    dist::node_barrier();
    dist::leaders_allreduce_sum(cube, nw);
  }
  wtn_node(filter_, cube, nn, -1);
  cube_to_model(L, cube, dims_, y, whole ? 0 : part_.j0, whole ? -1 : part_.j1);
}

void WaveletSensOperator::local_normal_node(const std::vector<double>& x, std::vector<double>& y) const {
  if (dist::node_size() == 1 && dist::nodes() == 1) {
    local_normal(x, y);
    return;
  }
  rows_dot(node_forward(x, false), dwork_.data());
  // With one rank on the node its rows have been read: the cube is free.
  // With more, each scatters into its own cube and the node waits for all
  // before the shared cube is written.
  node_backward(dwork_.data(), y, false);
}

void WaveletSensOperator::local_mult_node(const std::vector<double>& m, double* d) const {
  if (dist::node_size() == 1 && dist::nodes() == 1) {
    local_mult(m, d);
    return;
  }
  // The caller's exchange of the data blocks tells every rank that the
  // others are done reading the shared cube.
  rows_dot(node_forward(m, true), d);
}

void WaveletSensOperator::transpose_node(const double* v, std::vector<double>& y) const {
  if (dist::node_size() == 1 && dist::nodes() == 1) {
    local_mult_transpose(v, y);
    return;
  }
  // Every rank reads every cell of the transformed cube: y whole on every
  // rank with no exchange and no wait after the transform.  The node's next
  // wait (in whatever product comes next) comes before this cube is written
  // again.
  node_backward(v, y, true);
}

void WaveletSensOperator::local_diagonal(double* dg) const {
  const std::size_t nw = dims_.nw();
  std::vector<double> cube(nw), row(static_cast<std::size_t>(ncell_));
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  for (const SparseRow& r : rows_) {
    std::fill(cube.begin(), cube.end(), 0.0);
    for (std::size_t l = 0; l < r.idx.size(); ++l) cube[r.idx[l]] = static_cast<double>(r.val[l]);
    wtn(filter_, cube.data(), nn, -1);
    cube_to_model(CellLayout{mesh_, below_, above_}, cube.data(), dims_, row);
    for (int k = 0; k < ncell_; ++k) dg[k] += row[k] * row[k];
  }
}

void WaveletSensOperator::local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const {
  const std::size_t nw = dims_.nw();
  if (work.size() < nw) work.resize(nw);
  std::fill(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(nw), 0.0);
  const SparseRow& r = rows_[static_cast<std::size_t>(i)];
  for (std::size_t l = 0; l < r.idx.size(); ++l) work[r.idx[l]] = static_cast<double>(r.val[l]);
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  wtn(filter_, work.data(), nn, -1);
  cube_to_model(CellLayout{mesh_, below_, above_}, work.data(), dims_, row);
}

void WaveletSensOperator::local_row_values(int i, int x0, int x1, std::vector<double>& row,
                                           std::vector<double>& work) const {
  // The cube, then the planes (last axis) it fills: the others hold zeros.
  const std::size_t nw = dims_.nw(), plane = static_cast<std::size_t>(dims_.pz) * dims_.px;
  const std::size_t np = static_cast<std::size_t>(dims_.py);
  if (work.size() < nw) work.resize(nw);
  std::fill(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(nw), 0.0);
  const SparseRow& r = rows_[static_cast<std::size_t>(i)];
  for (std::size_t l = 0; l < r.idx.size(); ++l) work[r.idx[l]] = static_cast<double>(r.val[l]);
  thread_local std::vector<unsigned char> live;
  live.assign(np, 0);
  for (std::size_t l = 0; l < r.idx.size(); ++l) live[static_cast<std::size_t>(r.idx[l]) / plane] = 1;
  const int nn[3] = {dims_.pz, dims_.px, dims_.py};
  wtn_inverse_columns(filter_, work.data(), nn, live.data(), x0, x1);
  // Into the model order on the wanted columns only (as cube_to_model there).
  const Mesh& m = mesh_;
  if (below_.index.size() != m.ncells() || (!above_.empty() && above_.size() != m.ncolumns()))
    internal_stop("local_row: layout does not match the mesh");
  const int* idx = below_.index.data();
  const std::size_t pz = static_cast<std::size_t>(dims_.pz);
  for (int j = 0; j < m.ny; ++j)
    for (int i = std::max(x0, 0); i < std::min(x1, m.nx); ++i) {
      const double* col = work.data() + (static_cast<std::size_t>(j) * dims_.px + static_cast<std::size_t>(i)) * pz;
      const int* ic = idx + m.cell(i, j, 0);
      const int k0 = above_.empty() ? 0 : std::min(std::max(above_[column_index(m, i, j)], 0), m.nz);
      for (int k = k0; k < m.nz; ++k)
        if (ic[k] > 0) row[static_cast<std::size_t>(ic[k] - 1)] = col[k];
    }
}

void WaveletSensOperator::local_scale(int i, double s) {
  for (float& v : rows_[i].val) v = static_cast<float>(static_cast<double>(v) * s);
}

}  // namespace vx
