// The sensitivity matrix in memory and its products G m, G^T v and G^T G x.
//
// The stored matrix is G W^-1 (W = diag(cell_weight)), rows divided by the
// data standard deviations after apply_data_weights, so a product with a
// model in the weighted form (density in g/cm3 times cell weight) gives data
// in units of the standard deviation.  Full form: float32 ncell_mtx x ndata,
// one column per datum; compressed form: sparse rows in the wavelet domain of
// the padded cube (pz, px, py).  All arithmetic in double.
//
// Work storage: the wavelet cube and the other temporaries of a product, and
// the private copies of the parallel kernels, are per-thread buffers created
// on a thread's first use and reused by every later call (thread_work_mod).
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "wtn_mod.h"

namespace vx {

struct MatrixState {
  MatrixFile file;       // ndata, ncell_mtx, mesh, above, rows or gfull, cell_weight, sens_diag (= gdiag)
  WaveletFilter filter;  // installed when compressed
  CubeDims dims;         // pz, px, py
  int nchunk = 0;        // full form: cell chunks of 10000
  int nseg = 0;          // compressed form: segments per row
  mutable std::vector<double> gwork;  // compressed form: ndata (scratch of G^T G)
  bool compressed() const { return file.compressed(); }
  int nw() const { return static_cast<int>(dims.nw()); }
};

// Reads the matrix file (name trimmed) and prepares the products
// (nchunk / nseg / gwork for the thread count a parallel region would use).
MatrixState getpar(const std::string& filename);

// Reads the matrix file and installs its wavelet filter, without the set-up
// of the segmented products (vxsynth).
MatrixState read_matrix_state(const std::string& filename);

// Takes over an in-memory matrix: installs its filter and cube dimensions.
MatrixState make_matrix_state(MatrixFile file);

// nchunk = max(ceil(ncell_mtx / 10000), T) in the full form; in the
// compressed form nseg = max(ceil(mean nnz per row / 5000), T) and gwork.
// T = omp_get_max_threads() when threads <= 0.
void prepare_products(MatrixState& G, int threads = 0);

// Reads the observation file with values (count checked against ndata) and
// divides every row by its datum's standard deviation (in double, rounded
// back to float32).  Returns the observations (d already divided by sd).
ObsSet apply_data_weights(MatrixState& G, const std::string& obs_filename);
// The same for standard deviations already in memory (ndata of them).
void scale_rows(MatrixState& G, const std::vector<double>& sd);

// d (ndata) = G m; m: ncell_mtx or nx*ny*nz (full form), ncell or nx*ny*nz
// (compressed form).  Stops with "problem in gprod" on any other length in
// the full form ("size(x) /= # of cells" in the compressed form).
void gprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d);
// y = G^T v (v: ndata); y: ncell_mtx or ncell (full form), ncell (compressed
// form).  Output first.
void gtprod(const MatrixState& G, const CellLayout& L, std::vector<double>& y, const std::vector<double>& v);
// y = G^T G x; x and y both ncell_mtx or both ncell (full), ncell (compressed).
void gtgprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& x, std::vector<double>& y);

}  // namespace vx
