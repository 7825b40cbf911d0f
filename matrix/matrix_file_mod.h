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
//   8+ndata  (optional) the tag 0x31434F4C ("LOC1"), then the data locations
//            x(1..ndata), y(1..ndata), z(1..ndata)          int32, doubles
//   9+ndata  (optional) the tag 0x31504D43 ("CMP1"), then the component code
//            of every datum (component_mod.h: 0 gx, 1 gy, 2 gz, 3 gxx, 4 gxy,
//            5 gxz, 6 gyy, 7 gyz, 8 gzz)                  int32, ndata x int32
//            written only when some datum is not gz, after the locations
//   last     (optional) the tag 0x314D5553 ("SUM1"), the number N of records
//            before it, then the CRC-32C of the payload of each of them, in
//            file order                                      2 x int32, N x uint32
//
// The locations record ties the matrix to the data it was computed for;
// readers that stop after the diagonal never see it, and a file without it
// (written before it was added) is still read, with nothing to compare the
// data with.  The checksum record lets the readers find any flipped bit in a
// record that carries numbers: each process computes the checksum of the
// records it writes (its rows under mpirun) and the first writes the record.
// A file without it (written before it was added) is read with a WARNING.
// A file without the component record holds rows of gz alone, as every file
// written before components existed does.
//
// The rows hold the weighted sensitivities G(i,k)/w(k) in mGal per (g/cm3
// times weight); sens_diag(k) = sum_i (G(i,k)/w(k))^2.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "obs_mod.h"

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
  // Data locations vxmatrx used (ndata each); empty for a file without them.
  std::vector<double> loc_x, loc_y, loc_z;
  // Component of each row; empty when every row is gz (no record in the file).
  std::vector<Component> component;
  // Read: whether the file carried the checksum record (every record read was
  // then checked against it), and a digest of the records every process reads
  // (all but the rows; the checksum record stands for them).
  bool has_checksums = false;
  std::uint32_t digest = 0;
  // The rows held in memory: row_begin .. row_end - 1 of the ndata rows (all
  // of them on one process; one block per process under mpirun, blocks
  // starting at row_offsets[p], with ndata at the end).
  int row_begin = 0, row_end = 0;
  std::vector<std::int64_t> row_offsets;
  bool compressed() const { return !filter.empty(); }
  bool has_locations() const { return !loc_x.empty(); }
};

// Payload sizes of the records in bytes (the frame adds 4 + 4).  Writer and
// reader both go through these, so the layout is fixed in one place.
namespace mtx_record {
constexpr std::int64_t counts_bytes = 5 * 4;  // record 1
inline std::int64_t mesh_bytes(int nx, int ny, int nz) {  // record 2
  return 8 * (static_cast<std::int64_t>(ny) + 1 + nx + 1 + nz + 1 + 1);
}
inline std::int64_t columns_bytes(int nx, int ny) { return 4 * static_cast<std::int64_t>(nx) * ny; }  // record 3
inline std::int64_t filter_bytes(int len) { return 4 + 8 * static_cast<std::int64_t>(len); }         // record 4
constexpr std::int64_t pads_bytes = 3 * 4;                                                           // record 5
inline std::int64_t weights_bytes(int ncell) { return 4 + 8 * static_cast<std::int64_t>(ncell); }    // record 6
inline std::int64_t sparse_row_bytes(std::int64_t n) { return 4 + 8 * n; }                           // rows, L > 0
inline std::int64_t full_row_bytes(int ncell) { return 4 * static_cast<std::int64_t>(ncell); }       // rows, L = 0
inline std::int64_t diag_bytes(int ncell) { return 8 * static_cast<std::int64_t>(ncell); }           // last record
inline std::int64_t locations_bytes(int ndata) { return 4 + 24 * static_cast<std::int64_t>(ndata); }  // after the diagonal
constexpr std::int32_t locations_tag = 0x31434F4C;
inline std::int64_t components_bytes(int ndata) { return 4 + 4 * static_cast<std::int64_t>(ndata); }  // after them
constexpr std::int32_t components_tag = 0x31504D43;
inline std::int64_t checksums_bytes(std::int64_t nrec) { return 8 + 4 * nrec; }  // the last record
constexpr std::int32_t checksums_tag = 0x314D5553;
// Records before the checksum record: six, the rows, the diagonal, and the
// locations and the components when present.
inline std::int64_t records_before_checksums(int ndata, bool locations, bool components = false) {
  return 6 + static_cast<std::int64_t>(ndata) + 1 + (locations ? 1 : 0) + (components ? 1 : 0);
}
constexpr int max_filter_len = 12;
}  // namespace mtx_record

// Writes the matrix file `path` ("vxrecov.mtx" in vxmatrx): prints
// "\nWriting out the matrix.\n\n" on the console, writes to a temporary
// file in the same directory and renames it to `path` at the end, so a failed
// run never leaves a partial file.  A failed write or rename removes the
// temporary and stops with "\nERROR writing matrix file <path>\n".
// Releases mf.gfull once the rows are written.  Under mpirun every process
// writes the rows it holds (row_begin .. row_end - 1) at their own offsets
// of the one file; the first writes the other records (its mf holds the
// whole sens_diag and the locations), and renames the file when all are done.
void write_matrix_file(const std::string& path, MatrixFile& mf);

// Stops with "\nERROR writing matrix file <path>\n" and the reason unless
// `path` names a regular file or nothing: written at offsets, the matrix
// file replaces nothing else (a symbolic link, a device, a FIFO, a folder).
// write_matrix_file checks it; a driver checks it before the long work.
void check_matrix_file_target(const std::string& path);

// Reads the whole file, checking every record frame, count and position,
// every record read against its checksum, and that nothing follows the last
// record.  A file without checksums gets a WARNING (console, and log when one
// is open); a record that does not match its checksum stops with the read
// error and a line naming the record.  Under mpirun the processes then check
// that they read the same file (the digest above), and stop with an ERROR
// naming it if not.  Under mpirun each process keeps
// only its block of rows (contiguous blocks of nearly equal bytes).  Any read error or inconsistency
// stops with "\nERROR reading sensitivity file <path>\n"; a missing file with
// the "sensitivity" file-not-found exit; an uncompressed file writes the
// no-compression warning (console, and log when one is open) before its rows.
// Allocation failures stop with the routine names "getpar Gs" (a row),
// "getpar Gfull", "getpar gdiag" and "getpar" (everything else).
MatrixFile read_matrix_file(const std::string& path);

// Reads only the first three records: ndata, ncell_mtx, the mesh and the
// per-column counts of air cells (for tools that need the geometry of a run
// and not its rows).  Same checks and stops as read_matrix_file.
MatrixFile read_matrix_head(const std::string& path);

// Stops with an ERROR when the component of a datum of obs differs from that
// of its row in the matrix file (a file without the record holds gz rows);
// the message names the datum and both components.
void check_data_components(const MatrixFile& mf, const ObsSet& obs);

// Stops with an ERROR when the data locations of obs differ from those
// stored in the matrix file by more than a thousandth of the smallest cell
// width (or, for coordinates so large that ten significant digits do not
// resolve that, a part in 1e9 of the coordinate); a file without them gets a
// WARNING (console, and log when one is open) that the check is not possible.
void check_data_locations(const MatrixFile& mf, const ObsSet& obs);

}  // namespace vx
