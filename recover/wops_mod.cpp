/*
 * Builds the regularisation operators of the model objective and reweights them for sparse norms.
 * calc_W_components reads or takes the optional weights, builds the cell vector Ws and three
 * difference operators, and splits each difference operator into a part on active cells and a
 * companion on fixed cells. It then derives their row-pair form with pair_rows and allocates the
 * work vectors of the product. For lp-norm steps, term_layout records once where each row's two
 * cells sit in a value vector; term_values fills those values for a model, sparse_weights turns
 * them into row weights, and reweighted_operators applies them to copies of the base operators.
 */
#include "wops_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "alloc_guard.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "calc_wtw_mod.h"

namespace vx {

namespace {

// northing steps the mesh's j index, easting steps i and vertical steps k; build_difference and
// difference_pairs derive their offsets from this.
enum class PairAxis { northing, easting, vertical };

struct AxisNames {
  const char* routine;  // allocation-failure routine name
  const char* irow;     // row-count check text
  const char* cap;      // operator capacity check text
  const char* cap_i;    // companion capacity check text
};

// The texts are handed to report_allocation_failure and internal_stop; any axis other than
// northing and easting takes the vertical texts.
AxisNames names_of(PairAxis a) {
  switch (a) {
    case PairAxis::northing: return {"get_Wx", "irow /= nrow_x", "icount-1 > size(Wx)", "icount_i-1 > size(Wxi)"};
    case PairAxis::easting: return {"get_Wy", "irow /= nrow_y", "icount-1 > size(Wy)", "icount_i-1 > size(Wyi)"};
    default: return {"get_Wz", "irow /= nrow_z", "icount-1 > size(Wz)", "icount_i-1 > size(Wzi)"};
  }
}

// The walk of get_Wx / get_Wy / get_Wz: one row per neighbouring pair, rows in
// the cell order of the pair's first cell; the weight of a row has the row's
// index.
void build_difference(const Mesh& mesh, const ActiveCells& act, PairAxis axis, double alpha,
                      const std::vector<double>* w, SparseOp& W, SparseOp& Wi) {
  const AxisNames nm = names_of(axis);
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  // Exactly one offset is 1, so the loops run over a grid reduced by one along that axis. For
  // example, northing with nx=3, ny=4, nz=2 gives 2*3*3 = 18 rows.
  const int di = axis == PairAxis::easting ? 1 : 0;
  const int dj = axis == PairAxis::northing ? 1 : 0;
  const int dk = axis == PairAxis::vertical ? 1 : 0;
  const long long nrows = static_cast<long long>(nz - dk) * (nx - di) * (ny - dj);

  // Every row has at most two entries, and only pairs whose two cells are not plain inactive add
  // entries, so 2*ncell and 2*ninf bound the reservations; the checks after the loop stop the run
  // if they are exceeded.
  const std::size_t cap = 2 * static_cast<std::size_t>(act.ncell);
  const std::size_t cap_i = 2 * static_cast<std::size_t>(act.ninf);
  W = SparseOp{};
  Wi = SparseOp{};
  W.nrows = Wi.nrows = static_cast<int>(nrows);
  assign_or_stop(W.rowptr, static_cast<std::size_t>(nrows) + 1, 0, nm.routine);
  assign_or_stop(Wi.rowptr, static_cast<std::size_t>(nrows) + 1, 0, nm.routine);
  try {
    W.cols.reserve(cap);
    W.vals.reserve(cap);
    Wi.cols.reserve(cap_i);
    Wi.vals.reserve(cap_i);
  } catch (const std::bad_alloc&) {
    report_allocation_failure(nm.routine);
  }

  // Distances between neighbouring cell centres along the axis (metres).
  std::vector<double> h;
  if (axis == PairAxis::northing)
    for (int j = 0; j + 1 < ny; ++j) h.push_back((mesh.dy[j] + mesh.dy[j + 1]) / 2.0);
  else if (axis == PairAxis::easting)
    for (int i = 0; i + 1 < nx; ++i) h.push_back((mesh.dx[i] + mesh.dx[i + 1]) / 2.0);
  else
    for (int k = 0; k + 1 < nz; ++k) h.push_back((mesh.dz[k] + mesh.dz[k + 1]) / 2.0);

  long long r = 0;
  for (int j = 0; j < ny - dj; ++j)
    for (int i = 0; i < nx - di; ++i)
      for (int k = 0; k < nz - dk; ++k, ++r) {
        // The row start is written before the skip below, so a pair with a plain inactive cell
        // leaves an empty row with equal start and end.
        W.rowptr[r] = static_cast<int>(W.cols.size());
        Wi.rowptr[r] = static_cast<int>(Wi.cols.size());
        const int a1 = act.index[mesh.cell(i, j, k)];
        const int a2 = act.index[mesh.cell(i + di, j + dj, k + dk)];
        // Index 0 marks a cell that takes no part; a positive index is an active cell (column
        // index-1) and a negative one a fixed cell (companion column -index-1).
        if (a1 == 0 || a2 == 0) continue;
        double hh, A;
        if (axis == PairAxis::northing) {
          hh = h[j];
          A = mesh.dx[i] * mesh.dz[k];
        } else if (axis == PairAxis::easting) {
          hh = h[i];
          A = mesh.dy[j] * mesh.dz[k];
        } else {
          hh = h[k];
          A = mesh.dx[i] * mesh.dy[j];
        }
        // The weight is taken at row index r. For example, alpha=1, h=10, A=100 and w=1 give c =
        // sqrt(1000)/10 ≈ 3.162; w=0 makes both entries 0 while the row stays in the operator.
        const double c = w ? std::sqrt(alpha * hh * A * (*w)[r]) / hh : std::sqrt(alpha * hh * A) / hh;
        if (a1 > 0) {
          W.cols.push_back(a1 - 1);
          W.vals.push_back(-c);
        } else {
          Wi.cols.push_back(-a1 - 1);
          Wi.vals.push_back(-c);
        }
        if (a2 > 0) {
          W.cols.push_back(a2 - 1);
          W.vals.push_back(c);
        } else {
          Wi.cols.push_back(-a2 - 1);
          Wi.vals.push_back(c);
        }
      }
  // Closing entry of rowptr: rowptr[nrows] is the end of the last row, so the row-scanning loops
  // can read rowptr[r+1].
  W.rowptr[r] = static_cast<int>(W.cols.size());
  Wi.rowptr[r] = static_cast<int>(Wi.cols.size());

  if (r != nrows) internal_stop(nm.irow);
  if (W.cols.size() > cap) internal_stop(nm.cap);
  if (Wi.cols.size() > cap_i) internal_stop(nm.cap_i);
  // Without fixed cells the companion is dropped entirely, so scale_rows later sees nrows 0 and
  // leaves it alone.
  if (act.ninf == 0) Wi = SparseOp{};
}

bool is_null_text(const std::string& t) {
  const std::string s = rtrim(t);
  return s == "null" || s == "NULL";
}

}  // namespace

// Each non-empty row becomes one pair: c0 is its first column, c1 its second (or -1), and v is the
// second coefficient (or the single one). block_end and block_begin then bound the rows by column
// block.
PairRows pair_rows(const SparseOp& W, int ncols) {
  PairRows p;
  try {
    for (int r = 0; r < W.nrows; ++r) {
      const int a = W.rowptr[r], b = W.rowptr[r + 1];
      if (a == b) continue;
      if (b - a > 2) internal_stop("difference row with more than two entries");
      p.c0.push_back(W.cols[a]);
      if (b - a == 2) {
        // The pair form keeps only one value per row, so a row whose coefficients are not exact
        // opposites could not be represented and stops the run.
        if (W.vals[a] != -W.vals[a + 1]) internal_stop("difference row without opposite coefficients");
        p.c1.push_back(W.cols[a + 1]);
        p.v.push_back(W.vals[a + 1]);
      } else {
        p.c1.push_back(-1);
        p.v.push_back(W.vals[a]);
      }
    }
    const std::size_t nblocks = (static_cast<std::size_t>(ncols) + pair_block - 1) / pair_block;
    p.block_end.assign(nblocks, 0);
    for (std::size_t r = 0; r < p.size(); ++r) {
      // For example, with pair_block 8192, a row on columns 100 and 8200 has its lowest column in
      // block 0, so block_end[0] reaches past it, and its highest column in block 1, so
      // block_begin[1] is at most its index.
      const int lo = p.c1[r] >= 0 ? std::min(p.c0[r], p.c1[r]) : p.c0[r];
      const std::size_t b = static_cast<std::size_t>(lo) / pair_block;
      p.block_end[b] = std::max(p.block_end[b], r + 1);
    }
    // A running maximum makes block_end non-decreasing: a block with no rows of its own inherits
    // the end of the blocks before it.
    for (std::size_t b = 1; b < nblocks; ++b) p.block_end[b] = std::max(p.block_end[b], p.block_end[b - 1]);
    // The last block must cover every row, including rows whose lowest column lies in an earlier
    // block.
    if (nblocks > 0) p.block_end[nblocks - 1] = p.size();
    p.block_begin.assign(nblocks, p.size());
    for (std::size_t r = p.size(); r-- > 0;) {
      const int hi = std::max(p.c0[r], p.c1[r]);
      const std::size_t b = static_cast<std::size_t>(hi) / pair_block;
      p.block_begin[b] = r;  // rows run backwards: the smallest row wins
    }
    // A running minimum from the top makes block_begin non-decreasing, and blocks with no rows
    // take the start of the next block up.
    for (std::size_t b = nblocks; b-- > 1;) p.block_begin[b - 1] = std::min(p.block_begin[b - 1], p.block_begin[b]);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("calc_W_components");
  }
  return p;
}

// Ws has one entry per active cell at a-1, while the weights are indexed by mesh cell c. For
// example, a 10 m cube with alpha=1 and w=4 gives sqrt(4000) ≈ 63.25.
std::vector<double> get_Ws(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w) {
  std::vector<double> Ws;
  assign_or_stop(Ws, static_cast<std::size_t>(act.ncell), 0.0, "calc_W_components");
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = 0; k < mesh.nz; ++k) {
        const std::size_t c = mesh.cell(i, j, k);
        const int a = act.index[c];
        if (a <= 0) continue;
        const double V = mesh.dx[i] * mesh.dy[j] * mesh.dz[k];
        Ws[a - 1] = w ? std::sqrt((*w)[c] * alpha * V) : std::sqrt(V * alpha);
      }
  return Ws;
}

void get_Wx(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi) {
  build_difference(mesh, act, PairAxis::northing, alpha, w, W, Wi);
}
void get_Wy(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi) {
  build_difference(mesh, act, PairAxis::easting, alpha, w, W, Wi);
}
void get_Wz(const Mesh& mesh, const ActiveCells& act, double alpha, const std::vector<double>* w, SparseOp& W,
            SparseOp& Wi) {
  build_difference(mesh, act, PairAxis::vertical, alpha, w, W, Wi);
}

namespace {

// A number as short as it reads ("-10", "0.25", "1e+200") for messages.
std::string short_number(double v) {
  char buf[32];
  // Six significant digits, so -0.1234567 prints as "-0.123457"; 32 bytes hold any %.6g output.
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// Line of the file on which value `index` of block `block` stands, found by
// reading the file again up to that block (only on the way to a message).
long weight_value_line(const std::string& name, const std::vector<double>* const* blocks, int block,
                       std::size_t index) {
  std::ifstream in(rtrim(name));
  FreeFormatReader reader(in);
  std::vector<double> scratch;
  for (int b = 0; b <= block; ++b) {
    if (blocks[b]->empty()) continue;
    // Watching begins only in the target block, so index counts within that block.
    if (b == block) reader.watch_value(index);
    // Blocks before the target are read only to advance past them; a failed read gives 0 as the
    // line.
    if (reader.read_reals(scratch, blocks[b]->size()) != ReadStatus::ok) return 0;
  }
  return reader.watched_line();
}

}  // namespace

void read_weight_file(const std::string& name, const Mesh& mesh, ObjectiveWeights& w) {
  std::ifstream in(rtrim(name));
  if (!in) report_missing_file("weight", name);
  const std::size_t nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  assign_or_stop(w.ws, nz * nx * ny, 0.0, "calc_W_components");
  // For a 4 x 3 x 2 mesh: 24 cell, 18 easting, 16 northing and 12 vertical values, 70 in all.
  assign_or_stop(w.wE, nz * (nx - 1) * ny, 0.0, "calc_W_components");
  assign_or_stop(w.wN, nz * nx * (ny - 1), 0.0, "calc_W_components");
  assign_or_stop(w.wZ, (nz - 1) * nx * ny, 0.0, "calc_W_components");
  FreeFormatReader reader(in);
  // File order: cells, easting pairs, northing pairs, vertical pairs.
  std::vector<double>* blocks[] = {&w.ws, &w.wE, &w.wN, &w.wZ};
  static const char* const block_names[] = {"cell weights", "easting pair weights", "northing pair weights",
                                            "vertical pair weights"};
  const std::size_t total = w.ws.size() + w.wE.size() + w.wN.size() + w.wZ.size();
  const std::string expected = std::to_string(total) + " values expected for the mesh of " + std::to_string(nx) +
                               " x " + std::to_string(ny) + " x " + std::to_string(nz) + " cells (" +
                               std::to_string(w.ws.size()) + " cells, " + std::to_string(w.wE.size()) + " easting, " +
                               std::to_string(w.wN.size()) + " northing and " + std::to_string(w.wZ.size()) +
                               " vertical pairs)";
  std::size_t before = 0;  // values of the blocks already read
  for (int b = 0; b < 4; ++b) {
    std::vector<double>& v = *blocks[b];
    if (v.empty()) continue;  // no pairs along a one-cell axis: nothing to read
    const ReadStatus st = reader.read_reals(v.data(), v.size());
    if (st == ReadStatus::end)
      fatal_exit("\nERROR: end reached reading the weighting file: " + rtrim(name) + "\nthe file ends after " +
                 std::to_string(before + reader.values_of_read()) + " values; " + expected + "\n");
    if (st == ReadStatus::error)
      fatal_exit("\nERROR reading the weighting file: " + rtrim(name) + "\nline " +
                 std::to_string(reader.lines_read()) + ": value " + std::to_string(reader.values_of_read() + 1) +
                 " of the " + block_names[b] + " is not a finite number\n");
    // The weights enter under a square root: a negative one has no meaning.
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i] < 0.0)
        fatal_exit("\nERROR: negative value in weighting file " + rtrim(name) + "\nline " +
                   std::to_string(weight_value_line(name, blocks, b, i)) + ": value " + std::to_string(i + 1) +
                   " of the " + block_names[b] + " is " + short_number(v[i]) +
                   "; weights must be 0 or greater\n");
    // before counts only blocks that passed every check; the end-of-file message adds the values
    // read of the current block.
    before += v.size();
  }
  double extra = 0.0;
  // A further successful read means the file is longer than total; end of file or a bad value at
  // this point is accepted.
  if (reader.read_reals(&extra, 1) == ReadStatus::ok)
    fatal_exit("\nERROR: too many values in weighting file " + rtrim(name) + "\n" + expected +
               "; a further value stands on line " + std::to_string(reader.lines_read()) + "\n");
}

Operators calc_W_components(const std::string& weight_text, const Mesh& mesh, const ActiveCells& act,
                            const Alphas& alphas) {
  // Only the trimmed names "null" and "NULL" skip the file; any other text is opened as a file
  // name.
  if (is_null_text(weight_text)) return calc_W_components(nullptr, mesh, act, alphas);
  ObjectiveWeights w;
  read_weight_file(weight_text, mesh, w);
  return calc_W_components(&w, mesh, act, alphas);
}

Operators calc_W_components(ObjectiveWeights* weights, const Mesh& mesh, const ActiveCells& act,
                            const Alphas& alphas) {
  Operators ops;
  ops.ncell = act.ncell;
  ops.has_companions = act.ninf > 0;
  if (!weights) {
    // term_n goes with Wx and wN, and term_e with Wy and wE: Wx steps along northing and Wy along
    // easting.
    ops.Ws = get_Ws(mesh, act, alphas.of(term_s), nullptr);
    get_Wx(mesh, act, alphas.of(term_n), nullptr, ops.Wx, ops.Wxi);
    get_Wy(mesh, act, alphas.of(term_e), nullptr, ops.Wy, ops.Wyi);
    get_Wz(mesh, act, alphas.of(term_z), nullptr, ops.Wz, ops.Wzi);
  } else {
    ObjectiveWeights& w = *weights;
    ops.Ws = get_Ws(mesh, act, alphas.of(term_s), &w.ws);
    // Swapping with an empty vector releases the block's storage, not only its size, before the
    // next operator allocates its own.
    std::vector<double>().swap(w.ws);
    get_Wx(mesh, act, alphas.of(term_n), &w.wN, ops.Wx, ops.Wxi);
    std::vector<double>().swap(w.wN);
    get_Wy(mesh, act, alphas.of(term_e), &w.wE, ops.Wy, ops.Wyi);
    std::vector<double>().swap(w.wE);
    get_Wz(mesh, act, alphas.of(term_z), &w.wZ, ops.Wz, ops.Wzi);
  }
  // The pair form is taken from the operators on active cells only; the companions keep their
  // compressed rows.
  ops.Px = pair_rows(ops.Wx, act.ncell);
  ops.Py = pair_rows(ops.Wy, act.ncell);
  ops.Pz = pair_rows(ops.Wz, act.ncell);
  // The work vectors are allocated here so that the later product and norm calls need no
  // allocation.
  assign_or_stop(ops.wtw_work, 3 * static_cast<std::size_t>(act.ncell), 0.0, "calc_WTW_vec");
  assign_or_stop(ops.norm_work, norm_work_size(ops), 0.0, "calc_model_norm");
  return ops;
}

// ---------------------------------------------------------------------------
// Sparse weights.

namespace {

// The rows of one difference term (the walk of build_difference): per row
// the positions in v of the pair's first and second cell, -1 for a row with a
// cell that takes no part.  pos: the position in v of each mesh cell (-1 for
// a cell with no value).
void difference_pairs(const Mesh& mesh, PairAxis axis, const std::vector<int>& pos, std::vector<int>& pairs) {
  const int di = axis == PairAxis::easting ? 1 : 0;
  const int dj = axis == PairAxis::northing ? 1 : 0;
  const int dk = axis == PairAxis::vertical ? 1 : 0;
  const std::size_t nrows = static_cast<std::size_t>(mesh.nz - dk) * (mesh.nx - di) * (mesh.ny - dj);
  // Every row starts as (-1, -1) and keeps it unless both cells have a place in v, so rows match
  // the empty rows of build_difference one for one.
  assign_or_stop(pairs, 2 * nrows, -1, "sparse_weights");
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny - dj; ++j)
    for (int i = 0; i < mesh.nx - di; ++i)
      for (int k = 0; k < mesh.nz - dk; ++k, ++r) {
        // The loop order j, i, k with k innermost is that of build_difference, so row r here is
        // row r of the operator.
        const int p1 = pos[mesh.cell(i, j, k)], p2 = pos[mesh.cell(i + di, j + dj, k + dk)];
        if (p1 < 0 || p2 < 0) continue;
        pairs[2 * r] = p1;
        pairs[2 * r + 1] = p2;
      }
}

// x[r] = v(second) - v(first) over the rows of one term.
void difference_values(const std::vector<int>& pairs, const std::vector<double>& v, std::vector<double>& x) {
  const std::size_t nrows = pairs.size() / 2;
  for (std::size_t r = 0; r < nrows; ++r) {
    const int p1 = pairs[2 * r], p2 = pairs[2 * r + 1];
    // Both positions are set together, so p1 >= 0 implies p2 >= 0; an empty row measures 0.
    x[r] = p1 < 0 ? 0.0 : v[static_cast<std::size_t>(p2)] - v[static_cast<std::size_t>(p1)];
  }
}

}  // namespace

void term_layout(const CellLayout& L, TermValues& tv) {
  const ActiveCells& act = L.act;
  const std::size_t n = static_cast<std::size_t>(act.ncell);
  // The fixed cells (index -b) follow the active ones in v, in the order of
  // b, with their fixed values (0 when the reference model has not set them).
  std::size_t nfixed = 0;
  // The largest -index gives the number of fixed slots, so fixed cells without any entry in index
  // still take a place.
  for (int a : act.index)
    if (a < 0) nfixed = std::max(nfixed, static_cast<std::size_t>(-a));
  assign_or_stop(tv.v, n + nfixed, 0.0, "sparse_weights");
  // Fixed values are set once here; term_values later overwrites only the first n entries, so
  // these stay fixed.
  for (std::size_t b = 0; b < nfixed; ++b) tv.v[n + b] = b < act.m_inf.size() ? act.m_inf[b] : 0.0;
  std::vector<int> pos;
  assign_or_stop(pos, act.index.size(), -1, "sparse_weights");
  // pos maps each mesh cell to v: active a to a-1, fixed -b to n+b-1, and plain inactive to -1.
  for (std::size_t c = 0; c < act.index.size(); ++c) {
    const int a = act.index[c];
    if (a > 0) pos[c] = a - 1;
    if (a < 0) pos[c] = static_cast<int>(n) + (-a - 1);
  }
  const PairAxis axes[3] = {PairAxis::northing, PairAxis::easting, PairAxis::vertical};
  std::vector<double>* rows[3] = {&tv.x, &tv.y, &tv.z};
  for (int t = 0; t < 3; ++t) {
    difference_pairs(L.mesh, axes[t], pos, tv.pairs[t]);
    // Each term gets one value per row of its difference walk, which is also the row count of the
    // matching operator.
    assign_or_stop(*rows[t], tv.pairs[t].size() / 2, 0.0, "sparse_weights");
  }
  assign_or_stop(tv.s, n, 0.0, "sparse_weights");
}

void term_values(const CellLayout& L, bool smooth_mod_dif, const std::vector<double>& m,
                 const std::vector<double>& mref, TermValues& tv) {
  const std::size_t n = m.size();
  if (n != static_cast<std::size_t>(L.act.ncell)) internal_stop("term_values: size(m) /= ncell");
  // The layout is made on the first call, or again when its sizes no longer fit n; later calls
  // reuse it without allocating.
  if (tv.s.size() != n || tv.v.size() < n) term_layout(L, tv);
  for (std::size_t a = 0; a < n; ++a) {
    // Under smooth_mod_dif the differences are taken of m - mref, otherwise of m itself; s is
    // always m - mref.
    tv.v[a] = smooth_mod_dif ? m[a] - mref[a] : m[a];
    tv.s[a] = m[a] - mref[a];
  }
  difference_values(tv.pairs[0], tv.v, tv.x);
  difference_values(tv.pairs[1], tv.v, tv.y);
  difference_values(tv.pairs[2], tv.v, tv.z);
}

void sparse_weights(const TermValues& tv, const double p[4], const double eps[4], const double eps0[4],
                    SparseWeights& R) {
  for (int t = 0; t < term_count; ++t) {
    std::vector<double>& rt = term_part(R, t);
    // For p >= 2 the weights are cleared; an empty vector means weight 1 to scale_rows and
    // reweighted_operators.
    if (p[t] >= 2.0) {
      rt.clear();
      continue;
    }
    const double e2 = eps[t] * eps[t], s2 = eps0[t] * eps0[t];
    const std::vector<double>& xv = term_part(tv, t);
    // The vector is resized only when its length changes, so repeated calls reuse the storage.
    if (rt.size() != xv.size()) assign_or_stop(rt, xv.size(), 0.0, "sparse_weights");
    const double q = p[t] / 2.0 - 1.0;
    // Worked case for p=1 and eps0=0.1. With eps=0.1 and x=0, R = 1. With eps cooled to 0.01 and
    // x=0, R = (0.0001/0.01)^-0.5 = 10. With x=0.1, R = 1.01^-0.5 ≈ 0.995.
    for (std::size_t i = 0; i < xv.size(); ++i) rt[i] = std::pow((xv[i] * xv[i] + e2) / s2, q);
  }
}

namespace {

void scale_rows(SparseOp& W, const std::vector<double>& R, double gamma) {
  // An operator with no rows, such as a companion dropped when there are no fixed cells, is left
  // unchanged.
  if (W.nrows == 0 || W.rowptr.empty()) return;
  for (int r = 0; r < W.nrows; ++r) {
    // R is indexed by operator row; an empty R means 1. Both entries of a row take the same
    // factor, so they stay opposite.
    const double f = std::sqrt(gamma * (R.empty() ? 1.0 : R[r]));
    for (int q = W.rowptr[r]; q < W.rowptr[r + 1]; ++q) W.vals[q] *= f;
  }
}

}  // namespace

Operators reweighted_operators(const Operators& base, const ActiveCells& act, const SparseWeights& R,
                               const double gamma[4]) {
  Operators ops;
  ops.ncell = base.ncell;
  ops.has_companions = base.has_companions;
  ops.Ws = base.Ws;
  // The factor multiplies Ws itself, so in squared form the cell's weight is scaled by gamma_s
  // times R.s[a].
  for (std::size_t a = 0; a < ops.Ws.size(); ++a) ops.Ws[a] *= std::sqrt(gamma[term_s] * (R.s.empty() ? 1.0 : R.s[a]));
  ops.Wx = base.Wx;
  ops.Wy = base.Wy;
  ops.Wz = base.Wz;
  ops.Wxi = base.Wxi;
  ops.Wyi = base.Wyi;
  ops.Wzi = base.Wzi;
  scale_rows(ops.Wx, R.x, gamma[term_n]);
  scale_rows(ops.Wy, R.y, gamma[term_e]);
  scale_rows(ops.Wz, R.z, gamma[term_z]);
  // The companions take the same row factors as their operators, so each pair's active and fixed
  // parts stay scaled alike.
  if (ops.has_companions) {
    scale_rows(ops.Wxi, R.x, gamma[term_n]);
    scale_rows(ops.Wyi, R.y, gamma[term_e]);
    scale_rows(ops.Wzi, R.z, gamma[term_z]);
  }
  // The pair form copies coefficients, so it is rebuilt from the scaled operators and not taken
  // from base.
  ops.Px = pair_rows(ops.Wx, ops.ncell);
  ops.Py = pair_rows(ops.Wy, ops.ncell);
  ops.Pz = pair_rows(ops.Wz, ops.ncell);
  assign_or_stop(ops.wtw_work, 3 * static_cast<std::size_t>(ops.ncell), 0.0, "calc_WTW_vec");
  assign_or_stop(ops.norm_work, norm_work_size(ops), 0.0, "calc_model_norm");
  // It is called last, so it works from the companions after their rows have been scaled.
  calc_inactive_cell_components(ops, act);
  return ops;
}

}  // namespace vx
