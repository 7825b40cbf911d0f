// The sensitivity matrix as one linear operator G: height() rows (one per
// datum) by width() columns (the cells below the ground, in the column order
// of the matrix file).  Two forms store it: dense float32 rows, and rows of
// kept wavelet coefficients of the padded cube.  Everything outside works
// through this interface: the inversion (through gtgprod_mod, which converts
// its active or full-mesh vectors at the edge), vxsynth and the Python module.
//
// Products, all in double from float32 stored values:
//   mult            d = G m            m: width(), d: height()
//   mult_transpose  y = G^T v          v: height(), y: width()
//   normal_mult     y = G^T G x        x, y: width()
// A process may hold only a block of the rows (row_begin() .. row_end() - 1)
// under mpirun; then mult gathers the data of every block so that d is
// whole on every process, and mult_transpose / normal_mult add the parts of
// the blocks in rank order (dist_mod), so every process gets the same
// model-space vector.  On one process nothing is exchanged.
//
// Reproducible: every sum is formed in an order that depends on neither the
// thread count nor the thread timing.  The rows are shared out in fixed
// contiguous blocks (each datum summed whole by one thread), and G^T v is
// formed with the columns (or wavelet positions) shared out, each thread
// adding into its own entries in row order.  Small products run on one
// thread.  Work storage: the cube of the wavelet form and the data-space
// temporary of normal_mult are kept from call to call; no call allocates
// after the first.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "active_mod.h"
#include "dist_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"
#include "mesh_mod.h"
#include "wtn_mod.h"

namespace vx {

class SensOperator {
 public:
  virtual ~SensOperator() = default;

  int height() const { return ndata_; }  // all data
  int width() const { return ncell_; }   // ncell_mtx
  int row_begin() const { return row_begin_; }
  int row_end() const { return row_end_; }
  int local_rows() const { return row_end_ - row_begin_; }
  virtual bool compressed() const = 0;
  // Stored values of the rows this process holds.
  virtual std::int64_t stored_values() const = 0;

  void mult(const std::vector<double>& m, std::vector<double>& d) const;
  void mult_transpose(const std::vector<double>& v, std::vector<double>& y) const;
  void normal_mult(const std::vector<double>& x, std::vector<double>& y) const;

  // The share of this rank when the ranks of a node compute G^T G x
  // together (dist_mod): the northing planes [j0, j1) of the mesh, which are
  // the columns [c0, c1) (cells are ordered with the northing index
  // slowest).  The planes are divided so that the shares hold nearly equal
  // numbers of cells.  One rank per node: the whole mesh.
  struct NodePart {
    int j0 = 0, j1 = 0;
    std::int64_t c0 = 0, c1 = 0;
  };
  const NodePart& node_part() const { return part_; }
  // y = G^T G x computed by the ranks of the node together, each forming
  // its own share of the cube work and of the columns: x must hold the
  // values of this rank's columns (node_part; the rest is not read), and y
  // gets this rank's columns (the rest is left as it was).  Every rank of
  // every node calls it.  On one process it is normal_mult, value for value.
  // On a node of several ranks it meets the node's ranks at least once
  // before it returns: callers rely on that to order their own writes to
  // node buffers before the other ranks read them.
  void normal_mult_node(const std::vector<double>& x, std::vector<double>& y) const;
  // d = G m and y = G^T v with the model-space work (the wavelet form's cube
  // and its transforms) shared by the ranks of the node, each transforming
  // its share of the lines: m whole on every rank, d and y whole on every
  // rank afterwards, as mult and mult_transpose give them.  Every rank of
  // every node calls them.  mult_node gives mult's values bit for bit;
  // mult_transpose_node adds the blocks' parts in the wavelet domain (every
  // position in rank order) before one inverse transform, where
  // mult_transpose transforms each block's part back and adds the cell
  // vectors in rank order: the same sums in another order.  On one process
  // they are mult and mult_transpose, value for value.
  void mult_node(const std::vector<double>& m, std::vector<double>& d) const;
  void mult_transpose_node(const std::vector<double>& v, std::vector<double>& y) const;

  // The diagonal of G^T G as vxmatrx stored it (sum over the data of the
  // squared weighted sensitivities, before any row scaling).
  const std::vector<double>& stored_diagonal() const { return diag_; }
  // The exact diagonal of G^T G of the rows as they are now (all rows, on
  // every process); one pass over the rows (and one inverse transform per
  // row in the wavelet form).
  std::vector<double> diagonal() const;
  // Row i of this process's rows (local numbering, 0 .. local_rows() - 1)
  // over the matrix columns, in double; work is scratch the call may size
  // (keep it between calls: no allocation after the first).  Calls from
  // several threads at once are safe, each with its own row and work.
  void local_row(int i, std::vector<double>& row, std::vector<double>& work) const;
  // The same row where only the cells of the mesh columns x0 <= ix < x1
  // (every y and depth) are wanted: the values of the other cells are left
  // unspecified.  The wanted values are local_row's, bit for bit; the
  // wavelet form transforms back only what they need.
  void local_row(int i, int x0, int x1, std::vector<double>& row, std::vector<double>& work) const;

  // Row i (all data numbered) times s[i], in double and rounded back to
  // float32: the data weighting by 1/sd.
  void scale_rows(const std::vector<double>& s);

 protected:
  SensOperator(int ndata, int ncell, int row_begin, int row_end, std::vector<std::int64_t> offsets,
               std::vector<double> diag);
  // The products over this process's rows only: d_local (local_rows()),
  // y = the part of G^T v of these rows (not yet summed over processes).
  virtual void local_mult(const std::vector<double>& m, double* d_local) const = 0;
  virtual void local_mult_transpose(const double* v_local, std::vector<double>& y) const = 0;
  virtual void local_normal(const std::vector<double>& x, std::vector<double>& y) const = 0;
  virtual void local_normal_node(const std::vector<double>& x, std::vector<double>& y) const = 0;
  virtual void local_diagonal(double* dg) const = 0;
  virtual void local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const = 0;
  virtual void local_row_values(int i, int, int, std::vector<double>& row, std::vector<double>& work) const {
    local_row_values(i, row, work);
  }
  virtual void local_scale(int i, double s) = 0;  // i: local row
  // The node-shared forms of local_mult and of mult_transpose (y whole on
  // every rank); by default the plain products.
  virtual void local_mult_node(const std::vector<double>& m, double* d_local) const { local_mult(m, d_local); }
  virtual void transpose_node(const double* v_local, std::vector<double>& y) const;

  // Divides the mesh's planes among the ranks of the node.
  void set_node_part(const Mesh& mesh, const ColumnCounts& above);

  int ndata_, ncell_, row_begin_, row_end_;
  NodePart part_;
  std::vector<std::int64_t> offsets_;  // first row of every process, ndata at the end
  std::vector<double> diag_;
  mutable std::vector<double> dwork_;  // local_rows(): G x of normal_mult

  friend class ColumnScaledOperator;
};

// G S: another operator's columns each times s(k) > 0, without a copy of its
// rows.  The same matrix under other cell weights: the rows hold G(i,k)/w(k),
// and G(i,k)/w'(k) = (G(i,k)/w(k)) (w(k)/w'(k)).  The products scale the
// model-space vectors on the way in and out (kept work vectors, no
// allocation after the first call); the node-shared products scale the
// columns of this rank's share only.  The rows stay those of the base
// operator (scale_rows is refused), which must outlive this one.  Its
// products keep their work vectors in this operator (never the base's): two
// of them over one base may be used at the same time from two threads.
class ColumnScaledOperator final : public SensOperator {
 public:
  ColumnScaledOperator(const SensOperator& base, std::vector<double> s);
  bool compressed() const override { return base_.compressed(); }
  std::int64_t stored_values() const override { return base_.stored_values(); }
  const std::vector<double>& scale() const { return s_; }

 private:
  void local_mult(const std::vector<double>& m, double* d_local) const override;
  void local_mult_transpose(const double* v_local, std::vector<double>& y) const override;
  void local_normal(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_normal_node(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_diagonal(double* dg) const override;
  void local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const override;
  void local_row_values(int i, int x0, int x1, std::vector<double>& row, std::vector<double>& work) const override;
  void local_scale(int i, double s) override;
  void local_mult_node(const std::vector<double>& m, double* d_local) const override;
  void transpose_node(const double* v_local, std::vector<double>& y) const override;
  // x times s on the columns [c0, c1), into the work vector.
  const std::vector<double>& scaled(const std::vector<double>& x, std::int64_t c0, std::int64_t c1) const;

  const SensOperator& base_;
  std::vector<double> s_;
  mutable std::vector<double> xs_;
};

// Dense float32 rows, ncell_mtx values each.
class DenseSensOperator final : public SensOperator {
 public:
  explicit DenseSensOperator(MatrixFile& mf);  // takes over mf.gfull
  bool compressed() const override { return false; }
  std::int64_t stored_values() const override { return static_cast<std::int64_t>(g_.size()); }
  const float* row(int i) const { return g_.data() + static_cast<std::size_t>(ncell_) * i; }  // local row

 private:
  void local_mult(const std::vector<double>& m, double* d_local) const override;
  void local_mult_transpose(const double* v_local, std::vector<double>& y) const override;
  void local_normal(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_normal_node(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_diagonal(double* dg) const override;
  void local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const override;
  void local_scale(int i, double s) override;
  std::vector<float> g_;
  mutable dist::NodeBuffer shared_x_;         // the node's x, each rank writing its columns
  mutable std::vector<double> node_x_, node_y_;  // this rank's copy of it and the whole product, kept between calls
};

// Rows of kept wavelet coefficients: a product carries the model into the
// wavelet domain (padding the cube with zeros, forward transform), works on
// the kept positions and carries the result back (inverse transform).
class WaveletSensOperator final : public SensOperator {
 public:
  explicit WaveletSensOperator(MatrixFile& mf);  // takes over mf.rows
  bool compressed() const override { return true; }
  std::int64_t stored_values() const override { return nnz_; }
  const SparseRow& row(int i) const { return rows_[i]; }  // local row
  const CubeDims& dims() const { return dims_; }

 private:
  void local_mult(const std::vector<double>& m, double* d_local) const override;
  void local_mult_transpose(const double* v_local, std::vector<double>& y) const override;
  void local_normal(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_normal_node(const std::vector<double>& x, std::vector<double>& y) const override;
  void local_diagonal(double* dg) const override;
  void local_row_values(int i, std::vector<double>& row, std::vector<double>& work) const override;
  void local_row_values(int i, int x0, int x1, std::vector<double>& row, std::vector<double>& work) const override;
  void local_scale(int i, double s) override;
  void local_mult_node(const std::vector<double>& m, double* d_local) const override;
  void transpose_node(const double* v_local, std::vector<double>& y) const override;

  // The node's shared cube and scatter buffers, made on first use; the cube.
  double* node_buffers() const;
  // The node's cube (sized on first use), filled from m and transformed
  // forward by the node.  whole: m holds every cell on every rank (each rank
  // fills the planes it transforms first, no wait before the transform);
  // else only this rank's planes are read.
  double* node_forward(const std::vector<double>& m, bool whole) const;
  // The node's backward cube = the sum of every rank's G^T v_local in the
  // wavelet domain (every node's, on several nodes), transformed back by the
  // node; y gets this rank's planes, or every cell when whole.
  void node_backward(const double* v_local, std::vector<double>& y, bool whole) const;

  // Splits of the work for T threads: rows by kept values, cube positions
  // by the number of kept values that fall on them.  Made once per thread
  // count and kept (under a lock: products of other thread counts may run at
  // the same time, e.g. the members of a prior ensemble side by side).
  struct Split {
    std::vector<int> rows;           // T + 1 local rows
    std::vector<std::int32_t> pos;   // T + 1 cube positions
  };
  const Split& plan(int T) const;
  double* to_cube(const std::vector<double>& x) const;  // forward transform of x (width) in the calling thread's cube
  void rows_dot(const double* cube, double* d) const;
  void rows_scatter(const double* v, double* cube) const;      // cube = sum_i v_i row_i
  void from_cube(double* cube, std::vector<double>& y) const;  // inverse transform, cells out

  Mesh mesh_;
  ColumnCounts above_;
  ActiveCells below_;  // every cell below the ground
  WaveletFilter filter_;
  CubeDims dims_;
  std::vector<SparseRow> rows_;
  std::int64_t nnz_ = 0;
  mutable std::mutex plan_lock_;
  mutable std::map<int, Split> plans_;  // by thread count (map: a Split stays where it is)
  // The node's products: one cube for the forward product and one for the
  // backward one (several ranks), and one cube per rank that its rows are
  // scattered into before the node adds them up.
  mutable dist::NodeBuffer node_cube_, node_back_, node_scatter_;
};

// The operator of a matrix file's rows (dense or wavelet by the file).
std::unique_ptr<SensOperator> make_sens_operator(MatrixFile& mf);

}  // namespace vx
