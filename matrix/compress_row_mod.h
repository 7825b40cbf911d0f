// Wavelet compression of the weighted sensitivity rows.
//
// A weighted row (one value per active cell, G(i,k)/w(k) in mGal per unit of
// weighted density) is padded with zeros into the cube [pz][px][py]
// (vertical fastest, each a power of two), transformed forward, and only the
// coefficients with |c| >= thr * max|c| are kept: float32 values at ascending
// 0-based cube positions (8 bytes per kept coefficient).  The relative
// threshold thr is either given ("2 eps") or estimated by wctol from one
// representative row per data type so that the dropped coefficients carry a
// relative energy of eps ("1 eps").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "calc_row_mod.h"
#include "layout_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "sens_settings_mod.h"
#include "wtn_mod.h"

namespace vx {

// Compression state of one run: set once by setup_compression, read-only in
// the row loop except for the row stores, whose entry i only the thread that
// owns datum i writes.
struct Compression {
  bool compressed = false;
  std::vector<double> coeffs;  // normalised filter taps; empty when uncompressed
  WaveletFilter filter;
  CubeDims dims;               // all 0 when uncompressed
  long long itol = 0;
  double eps = 0.0;
  double thr_surface = 0.0;    // relative thresholds per data location type (gz)
  double thr_borehole = 0.0;
  // The same for every other component present: [component][0 surface, 1 borehole].
  double thr_component[component_count][2] = {};
  // Rows held: data row_begin .. row_end - 1 (all of them on one process).
  int row_begin = 0, row_end = 0;
  std::vector<SparseRow> rows;  // compressed: one per datum held
  std::vector<float> gfull;     // uncompressed: ncell x rows held, column i = row of datum row_begin + i
  // Compressed rows take the far-field form for the cells beyond
  // far_field_ratio of their size (calc_fields_mod.h); false: the closed
  // form for every cell, as uncompressed rows always have it.
  bool far_field = true;
  int held() const { return row_end - row_begin; }
  // The relative threshold of a row of component c at a datum of this type.
  double threshold(int location_type, Component c) const {
    if (c == Component::gz) return location_type < 0 ? thr_borehole : thr_surface;
    return thr_component[static_cast<int>(c)][location_type < 0 ? 1 : 0];
  }

  // Cube dimensions in the order wtn takes them.
  void cube_dims(int nn[3]) const {
    nn[0] = dims.pz;
    nn[1] = dims.px;
    nn[2] = dims.py;
  }
};

// One threshold estimate: the representative row of a location type (+1
// surface, -1 borehole) and component.  `done` is false for an estimate
// that stopped (the row is named in the log before the stop's message).
struct ThresholdEstimate {
  int location_type = 1;
  Component component = Component::gz;
  bool done = false;
  double eps = 0.0, threshold = 0.0, ratio = 0.0;  // ratio: the predicted compression ratio of the row
};

// What set_thresholds estimated, for the log (threshold_log_text).
struct ThresholdReport {
  std::vector<ThresholdEstimate> estimates;
};

// The log lines of the estimates ("Sensitivity of surface  data:" and the
// accuracy, threshold and ratio of each).
std::string threshold_log_text(const ThresholdReport& report);

// Filter, padded cube, row store (or the uncompressed matrix) of the data
// row_begin .. row_end - 1 (row_end < 0: all data), thresholds and the
// far-field choice of the settings.  Stops with the wavelet-name, threshold
// and memory messages; returns the threshold estimates for the log.
ThresholdReport setup_compression(Compression& cz, const SensProblem& P, const SensSettings& settings, int row_begin = 0,
                       int row_end = -1);

// Padded cube of a mesh (each count raised to a power of two); stops with
// an "ERROR" message when its positions would not fit a 32-bit integer.
CubeDims padded_cube(const Mesh& mesh);

// Checks the threshold and sets thr_surface / thr_borehole (estimating them
// with wctol for itol = 1), and the thresholds of every other component of
// the data (each estimated from a row of its own).  Needs the filter and
// dims installed.  Writes nothing: the estimates come back for the log; a
// stop during an estimate carries the log lines of the estimates before it
// (and the name of its row) ahead of its own log text.
ThresholdReport set_thresholds(Compression& cz, const SensProblem& P, const SensThreshold& threshold);

// Relative threshold that drops a relative accuracy eps of the weighted row
// `row` (ncell values); writes its three log lines.
double wctol(const Compression& cz, const CellLayout& L, const std::vector<double>& row, int ncell, double eps);
// The same estimate without the log lines; `count` gets the coefficients it
// keeps of the row (the predicted ratio is ncell / count).
double threshold_estimate(const Compression& cz, const CellLayout& L, const std::vector<double>& row, double eps,
                          long long& count);
// The compression ratio the threshold estimate predicts for all rows of the
// problem at relative accuracy eps: each component and location type from
// its representative row, as vxmatrx estimates its thresholds (1 for an
// uncompressed wavelet name).  Writes nothing.  row_seconds (when given)
// gets the time one representative row took here (its cells and its
// transform), a measure of what a row of vxmatrx costs on this mesh.
double predicted_ratio(const SensProblem& P, const Wavelet& wavelet, double eps, double* row_seconds = nullptr);

// Per-thread work storage of compress_row and compress_cube: the cube, the
// positions and values the transform lists (nw + 1 each) and the keys that
// order the kept ones.  Create once per thread.
struct CompressWork {
  std::vector<double> cube;
  std::vector<std::int32_t> pos;
  std::vector<double> cval;         // values listed by the transform
  std::vector<std::uint64_t> keys;  // kept (position, value) pairs being ordered
};
void alloc_work(CompressWork& w, const CubeDims& dims);
void dealloc_work(CompressWork& w);

// Keeps the coefficients of the transformed cube c (nw values) with
// |c| >= rel_thr * max|c| in `row` (replacing its contents, sized exactly);
// returns their number.
std::size_t select_coefficients(const double* c, std::size_t nw, double rel_thr, SparseRow& row, CompressWork& w);

// Transforms the weighted row g and keeps its large coefficients in `row`;
// adds the count to nnz.  location_type < 0 uses the borehole threshold.
void compress_row(const Compression& cz, const CellLayout& L, const std::vector<double>& g, SparseRow& row,
                  long long& nnz, int location_type, CompressWork& w, Component c = Component::gz);

// The same for a row already laid out in `cube` (as model_to_cube does it);
// with planes_done, wtn_forward_plane has already run on every plane (with
// the line energies `le` when given, the thread's own record otherwise).
void compress_cube(const Compression& cz, double* cube, bool planes_done, SparseRow& row, long long& nnz,
                   int location_type, CompressWork& w, Component c = Component::gz, LineEnergies* le = nullptr);

// Sum of val(j) * T(idx(j)) in double precision.
double sparse_row_dot(const SparseRow& row, const double* T);

// Log report of the kept coefficients and, when the test data are given, the
// achieved relative error (returned; -1 without test data).  With the data of the compact block model (b_full,
// b_comp), two more lines: their L2 relative error and their largest error
// relative to the peak |datum|.  When the data hold more than one component,
// the same figures follow for each component (the uniform model's as an L2
// relative error, since a horizontal or mixed component of it may vanish).
double compression_report(int ncell, int ndata, long long total, const std::vector<double>* d_full,
                          const std::vector<double>* d_comp, const ObsSet& obs,
                          const std::vector<double>* b_full = nullptr, const std::vector<double>* b_comp = nullptr);

}  // namespace vx
