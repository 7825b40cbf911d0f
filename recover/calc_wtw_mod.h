// The model objective phi_m and the products the solver needs from it.
//
// phi_m(m) = sum_a (Ws(a) (m(a) - mref(a)))^2 + sum_d ||Wd v + Wdi m_inf||^2,
// d = x (northing), y (easting), z (vertical), with v = m - mref under
// SMOOTH_MOD_DIF and v = m under SMOOTH_MOD.  W^T W = Ws^2 + sum_d Wd^T Wd is
// half its Hessian.  All vectors are active vectors in the weighted form.
#pragma once
#include <array>
#include <vector>

#include "active_mod.h"
#include "wops_mod.h"

namespace vx {

// y = Ws^2 xs + Wx^T Wx x + Wy^T Wy x + Wz^T Wz x  (xs = x when nullptr).
// The three difference terms run in parallel into the work columns of ops
// (row by row, as sparse_wtw does); then y(a) = ((Ws(a)^2 xs(a) + wx(a)) +
// wy(a)) + wz(a) for every cell, so the result does not depend on the thread
// count.  Allocates nothing (y is resized only when it has the wrong length).
void calc_WTW_vec(const Operators& ops, const std::vector<double>& x, std::vector<double>& y,
                  const std::vector<double>* xs = nullptr);

// The end of the masked system product fused into calc_WTW_vec (x = xs):
// with y = G^T G x on entry, y(a) = mask(a) (beta w(a) + y(a)) for every
// cell, w = W^T W x formed as calc_WTW_vec forms it, and the return value is
// x.y.  The sum is formed as the solver forms its dot products with T
// threads: on one thread (T = 1) in cell order; with T threads as T static
// parts [n t / T, n (t+1) / T), each summed in cell order, the parts added in
// thread order (partial holds at least T values).  Bit for bit the separate
// passes, without a pass of its own over y, x and the mask.
double calc_WTW_masked(const Operators& ops, const std::vector<double>& x, std::vector<double>& y,
                       const std::vector<int>& mask, double beta, int T, double* partial);

// diag = the diagonal of W^T W (length ncell, else the stop
// "size(diag) /= ncell"); trace = its sum.
void calc_WTW_diag(const Operators& ops, std::vector<double>& diag, double& trace);

// ops.inactive_wtw = sum_d Wd^T (Wdi m_inf) when there are inactive cells with
// influence; left empty otherwise.
void calc_inactive_cell_components(Operators& ops, const ActiveCells& act);

// norms: total, smallness S, northing (Wx), easting (Wy), vertical (Wz).  The
// companion operators are left out.
std::array<double, 5> calc_model_norm(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                                      const std::vector<double>& mref);

}  // namespace vx
