// Node functions of the gravity vector and tensor of a rectangular prism.
//
// Frame: x easting, y northing, z DOWN (depth), metres; densities in g/cm3.
// A prism's component at a point is factor * sum over its eight corners of
// mu * N(corner), with mu = +1 at the corner of the three upper bounds and
// alternating signs (the eight-corner combination gden of calc_fields_mod),
// the corner coordinates taken relative to the point.  The node tables of
// calc_fields hold N at horizontal DISTANCES a = |x_node - x0| >= 0,
// b = |y_node - y0| >= 0 and the signed depth difference c = z_node - d0;
// a component odd in x (gx, gxy, gxz) or in y (gy, gxy, gyz) changes sign on
// the pieces of cells that lie west (south) of the point (see AxisPieces).
//
// With r = sqrt(a^2 + b^2 + c^2), La = ln(a + r), Lb = ln(b + r),
// Lc = ln(c + r), Ax = atan(b c / (a r)), Ay = atan(a c / (b r)),
// Az = atan(a b / (c r)) (up to terms that cancel in the eight-corner sum):
//   gx  = -G sum mu (b Lc + c Lb - a Ax)          gxx = G sum mu (-Ax)
//   gy  = -G sum mu (a Lc + c La - b Ay)          gyy = G sum mu (-Ay)
//   gz  = -G sum mu (a Lb + b La - c Az)          gzz = G sum mu (-Az)
//   gxy =  G sum mu Lc    gxz = G sum mu Lb    gyz = G sum mu La
// (gz keeps its own node function node_phi, calc_fields_mod.h.)
//
// Special cases, each a limit that is the same for every corner it meets, so
// that the eight-corner sums are the field of the prism wherever the point
// lies outside it (and for gx, gy, gz everywhere).  A zero distance is
// either a SPLIT (table index 0: the plane through the point that divides a
// cell into pieces, an exact zero) or a FACE (a node plane of the mesh
// through the point: the point lies just outside the cell, a limit taken
// after the exact zeros, and c = 0 is such a face with the point just above):
//   r = 0 (corner at the point): every N is 0;
//   a = 0: a Ax = 0; Ax = (pi/2) sign(c) (sign(0) = +1) when b > 0, or when
//     b = 0 is a face and a = 0 a split; 0 otherwise; likewise Ay;
//   c < 0: Lc = ln(a^2 + b^2) - ln(r - c) (no cancellation), the first
//     term dropped on the vertical through the point (a = b = 0), where it is
//     the same infinite constant for every node of that line;
//   Az = atan2(a b, c r): continuous through c = 0 where a b > 0; the
//     difference pi [c < 0] depends on c only and cancels between corners;
//     at c = 0 with a b = 0 it is 0, the limit c -> 0+.
// On a face plane of a cell the tensor is thus the limit from outside the
// cell horizontally and from above in depth; on a cell's edge the
// off-diagonal components of that one cell are singular (logarithmically)
// and take the finite part, which cells of equal density around the edge
// complete to the field.
#pragma once

#include "component_mod.h"

namespace vx {

// G (6.67384e-11) x 1000 (g/cm3) x 1e9 (Eotvos): the tensor factor, so that
// gzz over a positive density comes out positive.
constexpr double eotvos_factor = 66.7384;

// The factor of a component (mGal or E per g/cm3): grav_factor for gx, gy,
// gz, eotvos_factor for the tensor.
double component_factor(Component comp);

// Parity of a component under x -> -x (odd_x) and y -> -y (odd_y).
inline bool odd_in_x(Component c) { return c == Component::gx || c == Component::gxy || c == Component::gxz; }
inline bool odd_in_y(Component c) { return c == Component::gy || c == Component::gxy || c == Component::gyz; }

// N of the list above for any component but gz (which is node_phi), strict
// IEEE scalar evaluation; the reference of the vector kernel
// node_component_lines.  a, b >= 0, c signed, metres; a_face (b_face): a = 0
// (b = 0) is a face, not a split (no effect when the distance is not 0).
double node_component(Component comp, double a, double b, double c, bool a_face = false, bool b_face = false);

}  // namespace vx
