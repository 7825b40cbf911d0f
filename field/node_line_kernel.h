// Vector evaluation of the node function along one depth node line.
//
// On a node line (i, j) of the table the horizontal distances a and b are
// fixed and only the signed depth difference c varies, so the nz+1 values are
// independent evaluations of phi(a, b, c) that run through the vector
// logarithm and arc tangent of the C library (libmvec).  This translation
// unit alone is compiled with relaxed floating-point rules; results agree
// with the strict scalar node_phi to a few units in the last place.
#pragma once

#include "component_mod.h"

namespace vx {

// Values per vector block: every call evaluates a multiple of this many
// lanes, so each value comes out of the vector path whatever its position.
constexpr int node_line_block = 8;

// out[k] = phi(a, b, c[k]) for k = 0..n-1, n a multiple of node_line_block
// (callers pad c with any finite values); out[k] = 0 exactly where
// a = b = c[k] = 0.  a, b >= 0 in metres; c depth differences in metres.
void node_phi_line(double a, double b, const double* c, double* out, int n);

// Work storage of node_component_lines for n values, in doubles.
inline int node_component_work(int n) { return 7 * n; }

// The node functions N of the components in `set` other than gz
// (component_kernel_mod.h) along one node line: out[q][k] = N_q(a, b, c[k])
// for every component q in the set (out indexed by component_index; gz and
// the components outside the set are not touched).  n a multiple of
// node_line_block, a, b >= 0, c in metres; `work` holds
// node_component_work(n) doubles; a_face, b_face as for node_component.
// Agrees with the strict node_component to a few units in the last place of
// the terms.
void node_component_lines(double a, double b, const double* c, int n, ComponentSet set, double* const* out,
                          double* work, bool a_face = false, bool b_face = false);

// The node functions of the components in `set` other than gz along one
// node line with a > 0 and b > 0 (no zero distance: none of the special
// cases but c = 0), summed against the weights w: dots[q] = sum over k of
// w[k] * N_q(a, b, c[k]) for every component q in the set (dots indexed by
// component_index; the others untouched).  n a multiple of node_line_block
// (w padded with zeros, c with finite values).  Ay is taken from the
// identity Ax + Ay + Az = pi/2, which holds at every node with a, b > 0.
void node_component_dots(double a, double b, const double* c, const double* w, int n, ComponentSet set,
                         double* dots);

// node_component_dots that also writes gz's node function: phi[k] =
// node_phi_line's value for (a, b, c[k]), bit for bit, sharing its
// logarithms and arc tangent with the other components.  a, b > 0.
void node_phi_component_dots(double a, double b, const double* c, const double* w, int n, ComponentSet set,
                             double* phi, double* dots);

// Name of the instruction set the dispatcher chose ("avx512", "avx2" or
// "baseline"), for benchmark reports.
const char* node_line_isa();

}  // namespace vx
