// Vector evaluation of the node function along one depth node line.
//
// On a node line (i, j) of the table the horizontal distances a and b are
// fixed and only the signed depth difference c varies, so the nz+1 values are
// independent evaluations of phi(a, b, c) that run through the vector
// logarithm and arc tangent of the C library (libmvec).  This translation
// unit alone is compiled with relaxed floating-point rules; results agree
// with the strict scalar node_phi to a few units in the last place.
#pragma once

namespace vx {

// Values per vector block: every call evaluates a multiple of this many
// lanes, so each value comes out of the vector path whatever its position.
constexpr int node_line_block = 8;

// out[k] = phi(a, b, c[k]) for k = 0..n-1, n a multiple of node_line_block
// (callers pad c with any finite values); out[k] = 0 exactly where
// a = b = c[k] = 0.  a, b >= 0 in metres; c depth differences in metres.
void node_phi_line(double a, double b, const double* c, double* out, int n);

// Name of the instruction set the dispatcher chose ("avx512", "avx2" or
// "baseline"), for benchmark reports.
const char* node_line_isa();

}  // namespace vx
