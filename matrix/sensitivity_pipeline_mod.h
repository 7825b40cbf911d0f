// The sensitivity computation of vxmatrx as one call, shared by the program
// and the Python module: the rows of every datum (under mpirun, the block of
// rows of this process), compressed or not as the settings say, the per-cell
// sums and the compression report, gathered into the matrix file record.
// It reads no file, writes none and reports only through the sink given.
#pragma once
#include <vector>

#include "calc_row_mod.h"
#include "compress_row_mod.h"
#include "frame_mod.h"
#include "kernel_mod.h"
#include "matrix_file_mod.h"
#include "sens_settings_mod.h"

namespace vx {

struct SensResult {
  // The matrix file record: the rows held (row_begin .. row_end - 1, the
  // blocks of every process in row_offsets) and the diagonal of G^T G.
  MatrixFile file;
  // The filter, cube and thresholds the rows were made with (rows taken over
  // by `file`).
  Compression compression;
  // Average |G| times the cell weight per matrix column, summed over every
  // process.
  std::vector<double> sens_avg;
  // Test data, kept coefficients (compressed rows; over every process).
  KernelResult test;
  // Mean relative error of the uniform test model's data (-1: uncompressed).
  double achieved_error = -1.0;
};

// The matrix of the problem P with the given settings.  The caller has read
// and checked the inputs (and, for compressed rows, the padded cube of the
// mesh); the log receives the threshold estimate and the compression report.
SensResult sensitivity_pipeline(const SensProblem& P, const SensSettings& settings, OutputSink& out);

// The average |G| times the cell weight per matrix column rebuilt from the
// compressed rows of a result (summed over every process): what the kept
// coefficients still carry of sens_avg.
std::vector<double> compressed_average(const SensProblem& P, const SensResult& r, OutputSink& out);

}  // namespace vx
