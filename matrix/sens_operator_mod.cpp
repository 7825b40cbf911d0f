/*
 * Gives the shared entry points of every sensitivity-operator form: each public product checks the
 * vector sizes, has the derived form compute over this process's row block, then combines the
 * blocks across ranks, gathering data-space results and summing model-space results. set_node_part
 * divides a node's work by northing planes so that each rank gets a nearly equal number of cells.
 * ColumnScaledOperator wraps a base operator and multiplies model-space vectors by s on the way in
 * and out, keeping its own work vectors. make_sens_operator picks the dense or the wavelet form
 * from the matrix file.
 */
#include "sens_operator_mod.h"

#include <algorithm>
#include <cmath>

#include "dist_mod.h"
#include "frame_mod.h"

namespace vx {

SensOperator::SensOperator(int ndata, int ncell, int row_begin, int row_end, std::vector<std::int64_t> offsets,
                           std::vector<double> diag)
    : ndata_(ndata),
      ncell_(ncell),
      row_begin_(row_begin),
      row_end_(row_end),
      offsets_(std::move(offsets)),
      diag_(std::move(diag)) {
  // Empty offsets mean one block holding every row, {0, ndata}; the check below then passes only
  // on one rank with row_begin 0 and row_end ndata.
  if (offsets_.empty()) offsets_ = {0, static_cast<std::int64_t>(ndata_)};
  // offsets_ needs one entry per rank plus the end, and this rank's entries must match its own row
  // block; any mismatch stops the run.
  if (row_begin_ < 0 || row_end_ < row_begin_ || row_end_ > ndata_ ||
      offsets_.size() != static_cast<std::size_t>(dist::size()) + 1 || offsets_[dist::rank()] != row_begin_ ||
      offsets_[dist::rank() + 1] != row_end_)
    internal_stop("SensOperator: row block");
  // Sized once here so that normal_mult never allocates; it holds G x of this process's rows.
  dwork_.assign(static_cast<std::size_t>(local_rows()), 0.0);
}

void SensOperator::mult(const std::vector<double>& m, std::vector<double>& d) const {
  if (m.size() != static_cast<std::size_t>(ncell_)) internal_stop("size(m) /= ncell_mtx");
  d.resize(static_cast<std::size_t>(ndata_));
  // Each rank writes only its own rows' slot of d; allgather_blocks fills the other blocks from
  // the other ranks.
  local_mult(m, d.data() + row_begin_);
  dist::allgather_blocks(d.data(), offsets_);
}

void SensOperator::mult_transpose(const std::vector<double>& v, std::vector<double>& y) const {
  if (v.size() != static_cast<std::size_t>(ndata_)) internal_stop("size(v) /= ndata");
  y.resize(static_cast<std::size_t>(ncell_));
  local_mult_transpose(v.data() + row_begin_, y);
  // Before this sum, y holds only this rank's rows' part of G^T v; the rank-ordered sum makes it
  // whole and equal on every rank.
  dist::allreduce_sum(y.data(), y.size());
}

void SensOperator::normal_mult(const std::vector<double>& x, std::vector<double>& y) const {
  if (x.size() != static_cast<std::size_t>(ncell_)) internal_stop("size(x) /= ncell_mtx");
  y.resize(static_cast<std::size_t>(ncell_));
  local_normal(x, y);
  dist::allreduce_sum(y.data(), y.size());
}

void SensOperator::normal_mult_node(const std::vector<double>& x, std::vector<double>& y) const {
  if (x.size() != static_cast<std::size_t>(ncell_)) internal_stop("size(x) /= ncell_mtx");
  y.resize(static_cast<std::size_t>(ncell_));
  // No sum across ranks here: the derived form's node product does its own exchange and fills only
  // this rank's columns.
  local_normal_node(x, y);
}

void SensOperator::mult_node(const std::vector<double>& m, std::vector<double>& d) const {
  if (m.size() != static_cast<std::size_t>(ncell_)) internal_stop("size(m) /= ncell_mtx");
  d.resize(static_cast<std::size_t>(ndata_));
  local_mult_node(m, d.data() + row_begin_);
  // Also the node's sign that every rank has read the shared cube: a rank
  // has every block only when every other rank has formed its rows.
  dist::allgather_blocks(d.data(), offsets_);
}

void SensOperator::mult_transpose_node(const std::vector<double>& v, std::vector<double>& y) const {
  if (v.size() != static_cast<std::size_t>(ndata_)) internal_stop("size(v) /= ndata");
  y.resize(static_cast<std::size_t>(ncell_));
  // transpose_node is virtual so that a form can replace the local transpose and the cross-rank
  // sum as one step.
  transpose_node(v.data() + row_begin_, y);
}

void SensOperator::transpose_node(const double* v_local, std::vector<double>& y) const {
  local_mult_transpose(v_local, y);
  dist::allreduce_sum(y.data(), y.size());
}

void SensOperator::set_node_part(const Mesh& mesh, const ColumnCounts& above) {
  const int T = dist::node_size(), t = dist::node_rank();
  // cum[j] counts the cells below the ground in planes 0 .. j-1, with each column's air count
  // clamped to [0, nz].
  std::vector<std::int64_t> cum(static_cast<std::size_t>(mesh.ny) + 1, 0);
  for (int j = 0; j < mesh.ny; ++j) {
    std::int64_t c = 0;
    for (int i = 0; i < mesh.nx; ++i) {
      const int air = above.empty() ? 0 : above[column_index(mesh, i, j)];
      c += mesh.nz - std::min(std::max(air, 0), mesh.nz);
    }
    cum[j + 1] = cum[j] + c;
  }
  // The counted cells must equal the matrix width, or the column numbers c0 and c1 would not line
  // up with the matrix columns.
  if (cum.back() != ncell_) internal_stop("SensOperator: cells below the ground");
  // Share r starts at the first plane where the running count reaches r/T
  // of the cells.
  auto first_plane = [&](int r) {
    if (r <= 0) return 0;
    if (r >= T) return mesh.ny;
    // Goal is rounded up: with 100 cells and T = 3, share 1 starts at the first plane boundary
    // where cum reaches (100 + 2) / 3 = 34, and share 2 where it reaches (200 + 2) / 3 = 67.
    const std::int64_t goal = (cum.back() * r + T - 1) / T;
    return static_cast<int>(std::lower_bound(cum.begin(), cum.end(), goal) - cum.begin());
  };
  // The clamps keep j0 <= j1 <= ny, so a share may be empty; cum then turns the planes into column
  // bounds.
  part_.j0 = std::min(first_plane(t), mesh.ny);
  part_.j1 = std::max(part_.j0, std::min(first_plane(t + 1), mesh.ny));
  part_.c0 = cum[part_.j0];
  part_.c1 = cum[part_.j1];
}

std::vector<double> SensOperator::diagonal() const {
  std::vector<double> dg(static_cast<std::size_t>(ncell_), 0.0);
  local_diagonal(dg.data());
  // Each rank adds the diagonal of its own rows; the sum gives the diagonal over all rows on every
  // rank.
  dist::allreduce_sum(dg.data(), dg.size());
  return dg;
}

void SensOperator::local_row(int i, std::vector<double>& row, std::vector<double>& work) const {
  if (i < 0 || i >= local_rows()) internal_stop("local_row: row out of range");
  row.resize(static_cast<std::size_t>(ncell_));
  local_row_values(i, row, work);
}

void SensOperator::local_row(int i, int x0, int x1, std::vector<double>& row, std::vector<double>& work) const {
  if (i < 0 || i >= local_rows()) internal_stop("local_row: row out of range");
  row.resize(static_cast<std::size_t>(ncell_));
  local_row_values(i, x0, x1, row, work);
}

void SensOperator::scale_rows(const std::vector<double>& s) {
  if (s.size() != static_cast<std::size_t>(ndata_)) internal_stop("size(s) /= ndata");
  // s is indexed by the global datum number; each rank scales only its own rows, which are
  // numbered locally.
  for (int i = 0; i < local_rows(); ++i) local_scale(i, s[static_cast<std::size_t>(row_begin_ + i)]);
}

std::unique_ptr<SensOperator> make_sens_operator(MatrixFile& mf) {
  if (mf.compressed()) return std::make_unique<WaveletSensOperator>(mf);
  return std::make_unique<DenseSensOperator>(mf);
}

// ---- G S -------------------------------------------------------------------------

namespace {
// Column scaling multiplies the diagonal of G^T G by s(k)^2. The loop stops at the shorter vector;
// a wrong size of s is caught afterwards by the constructor.
std::vector<double> scaled_diagonal(const std::vector<double>& d, const std::vector<double>& s) {
  std::vector<double> out(d.size());
  for (std::size_t k = 0; k < d.size() && k < s.size(); ++k) out[k] = d[k] * s[k] * s[k];
  return out;
}
}  // namespace

// The row block, the offsets and, below, the node part are copied from the base, so both operators
// divide the work the same way.
ColumnScaledOperator::ColumnScaledOperator(const SensOperator& base, std::vector<double> s)
    : SensOperator(base.ndata_, base.ncell_, base.row_begin_, base.row_end_, base.offsets_,
                   scaled_diagonal(base.diag_, s)),
      base_(base),
      s_(std::move(s)) {
  if (s_.size() != static_cast<std::size_t>(ncell_)) internal_stop("ColumnScaledOperator: size(s) /= ncell_mtx");
  // The negated test also stops on NaN, for which v > 0.0 is false.
  for (double v : s_)
    if (!(v > 0.0) || !std::isfinite(v)) internal_stop("ColumnScaledOperator: a column scale is not positive");
  part_ = base.part_;
  xs_.assign(s_.size(), 0.0);
}

const std::vector<double>& ColumnScaledOperator::scaled(const std::vector<double>& x, std::int64_t c0,
                                                        std::int64_t c1) const {
  // Only [c0, c1) is written; the other entries keep earlier values, which a node product does not
  // read for this rank.
  for (std::int64_t k = c0; k < c1; ++k) xs_[static_cast<std::size_t>(k)] = x[static_cast<std::size_t>(k)] * s_[static_cast<std::size_t>(k)];
  return xs_;
}

void ColumnScaledOperator::local_mult(const std::vector<double>& m, double* d_local) const {
  base_.local_mult(scaled(m, 0, ncell_), d_local);
}

void ColumnScaledOperator::local_mult_transpose(const double* v_local, std::vector<double>& y) const {
  base_.local_mult_transpose(v_local, y);
  for (std::size_t k = 0; k < s_.size(); ++k) y[k] *= s_[k];
}

void ColumnScaledOperator::local_normal(const std::vector<double>& x, std::vector<double>& y) const {
  // G x into this operator's data-space vector, not the base's (the base's
  // local_normal forms the same two products in the same order).
  base_.local_mult(scaled(x, 0, ncell_), dwork_.data());
  base_.local_mult_transpose(dwork_.data(), y);
  for (std::size_t k = 0; k < s_.size(); ++k) y[k] *= s_[k];
}

void ColumnScaledOperator::local_normal_node(const std::vector<double>& x, std::vector<double>& y) const {
  // With a single process, the node product equals normal_mult, so this operator's own dwork_ is
  // used.
  if (dist::node_size() == 1 && dist::nodes() == 1) {
    local_normal(x, y);  // the base's would use its own data-space vector
    return;
  }
  base_.local_normal_node(scaled(x, part_.c0, part_.c1), y);
  // Only this rank's share of y is scaled, matching the columns the base filled.
  for (std::int64_t k = part_.c0; k < part_.c1; ++k) y[static_cast<std::size_t>(k)] *= s_[static_cast<std::size_t>(k)];
}

void ColumnScaledOperator::local_diagonal(double* dg) const {
  base_.local_diagonal(dg);
  for (std::size_t k = 0; k < s_.size(); ++k) dg[k] *= s_[k] * s_[k];
}

void ColumnScaledOperator::local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const {
  base_.local_row_values(i, row, work);
  for (std::size_t k = 0; k < s_.size(); ++k) row[k] *= s_[k];
}

void ColumnScaledOperator::local_row_values(int i, int x0, int x1, std::vector<double>& row,
                                            std::vector<double>& work) const {
  base_.local_row_values(i, x0, x1, row, work);
  for (std::size_t k = 0; k < s_.size(); ++k) row[k] *= s_[k];
}

void ColumnScaledOperator::local_scale(int, double) {
  // Row scaling would rewrite the rows stored in the base, so every call stops.
  internal_stop("ColumnScaledOperator: the rows belong to the base operator");
}

void ColumnScaledOperator::local_mult_node(const std::vector<double>& m, double* d_local) const {
  base_.local_mult_node(scaled(m, 0, ncell_), d_local);
}

void ColumnScaledOperator::transpose_node(const double* v_local, std::vector<double>& y) const {
  // The base has already summed across ranks; since s is the same on every rank, scaling after the
  // sum gives the same values as scaling before it.
  base_.transpose_node(v_local, y);
  for (std::size_t k = 0; k < s_.size(); ++k) y[k] *= s_[k];
}

}  // namespace vx
