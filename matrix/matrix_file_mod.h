// The matrix file "vxrecov.mtx": the one description of its records, shared
// by the writer (vxmatrx) and the readers (vxrecov, vxsynth).
//
// Sequential length-framed little-endian records: int32 length, payload,
// the same int32 length.
//   1  ndata, ncell_mtx, ny, nx, nz                         5 x int32
//   2  yn, xn, zn, ztop                                      doubles
//   3  cells_above_topo, northing index fastest              ny*nx x int32
//   4  L, h(1..L)                                            int32, L x double
//   5  py, px, pz (all 0 when L = 0)                         3 x int32
//   6  1, cell_weight(1..ncell_mtx)                          int32, doubles
//   7..6+ndata  rows: L > 0: n, idx(1..n) (1-based, ascending), val(1..n) float32
//                     L = 0: ncell_mtx x float32
//   7+ndata  sens_diag(1..ncell_mtx)                         doubles
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

// One compressed row: kept wavelet coefficients (float32) and their positions
// in the padded cube, ascending.  In memory positions are 0-based; the file
// holds them 1-based.
struct SparseRow {
  std::vector<float> val;
  std::vector<std::int32_t> idx;
};

struct MatrixFile {
  int ndata = 0;
  int ncell_mtx = 0;
  Mesh mesh;
  ColumnCounts above;               // [ny][nx], y fastest
  std::vector<double> filter;       // normalised coefficients; empty = uncompressed
  int py = 0, px = 0, pz = 0;       // padded dims (0 when uncompressed)
  std::vector<double> cell_weight;  // ncell_mtx
  std::vector<SparseRow> rows;      // compressed: ndata rows
  std::vector<float> gfull;         // uncompressed: ncell_mtx x ndata, column per datum
  std::vector<double> sens_diag;    // ncell_mtx
  bool compressed() const { return !filter.empty(); }
};

// Writes "vxrecov.mtx" (or `path`): prints "\nWriting out the matrix.\n\n",
// writes to a temporary name and renames it at the end, so a failed run never
// leaves a partial file; a failed write stops with a clear "ERROR ..." message.
// Releases mf.gfull after the rows are written.
void write_matrix_file(const std::string& path, MatrixFile& mf);

// Reads the whole file, checking every record frame, count and position.  Any
// read error stops with "\nERROR reading sensitivity file <path>\n"; a missing
// file with the "sensitivity" file-not-found exit; an uncompressed file writes
// the no-compression warning (console, and log when one is open) before its
// rows.  Allocation failures use the routine names "getpar Gs",
// "getpar Gfull", "getpar gdiag", "getpar".
MatrixFile read_matrix_file(const std::string& path);

}  // namespace vx
