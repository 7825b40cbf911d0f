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
// The three difference terms go into the work columns of ops (row by row,
// as sparse_wtw does); then y(a) = ((Ws(a)^2 xs(a) + wx(a)) + wy(a)) + wz(a)
// for every cell, so the result does not depend on the thread count.  The
// threads share the cells in contiguous parts.  Allocates nothing (y is resized only when it has the wrong length).
void calc_WTW_vec(const Operators& ops, const std::vector<double>& x, std::vector<double>& y,
                  const std::vector<double>* xs = nullptr);
// The same product for the cells lo <= a < hi only (y(a) written there,
// nothing else): x (and xs, when given) are read in that range and around
// it, one neighbour away along each axis.  The values are calc_WTW_vec's.
void calc_WTW_cells(const Operators& ops, const double* x, double* y, std::size_t lo, std::size_t hi,
                    const double* xs = nullptr);

// diag = the diagonal of W^T W (length ncell, else the stop
// "size(diag) /= ncell"); trace = its sum.
void calc_WTW_diag(const Operators& ops, std::vector<double>& diag, double& trace);

// ops.inactive_wtw = sum_d Wd^T (Wdi m_inf) when there are inactive cells with
// influence; left empty otherwise.
void calc_inactive_cell_components(Operators& ops, const ActiveCells& act);

// The length of the operators' norm_work: the differences (ncell) and the
// rows of the longest of Wx, Wy, Wz.
std::size_t norm_work_size(const Operators& ops);

// norms: total, smallness S, northing (Wx), easting (Wy), vertical (Wz).  The
// companion operators are left out (these are the reported norms).
std::array<double, 5> calc_model_norm(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                                      const std::vector<double>& mref);

// phi_m(m) itself: the smallness term plus sum_d ||Wd v + Wdi m_inf||^2, the
// difference terms across the faces between active cells and the fixed cells
// that act on smoothness included.  This is the function whose gradient the
// right-hand side of a step uses (through inactive_wtw), so it is the one a
// step must lower.  Equals calc_model_norm's total when there are no such
// fixed cells.
double calc_model_objective(const Operators& ops, bool smooth_mod_dif, const std::vector<double>& model,
                            const std::vector<double>& mref);

}  // namespace vx
