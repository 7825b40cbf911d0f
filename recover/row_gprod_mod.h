// The forward product of vxsynth: d = G m with every datum computed whole by
// one thread (data shared out in static blocks), so no private copies are
// combined and the result does not depend on the thread count.  Same vector
// lengths and stops as gprod of gtgprod_mod; needs no segment or chunk set-up.
#pragma once
#include <vector>

#include "gtgprod_mod.h"

namespace vx {

// d (ndata) = G m; m: ncell_mtx or nx*ny*nz (full form), ncell or nx*ny*nz
// (compressed form).  Stops with "problem in gprod" on any other length in
// the full form.
void row_gprod(const MatrixState& G, const CellLayout& L, const std::vector<double>& m, std::vector<double>& d);

}  // namespace vx
