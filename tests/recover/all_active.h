// Every cell of a mesh active (the active-cell set of a mesh without
// topography or an active-cell file), for tests of the model operators.
#pragma once
#include "active_mod.h"
#include "mesh_mod.h"

namespace vxtest {

inline vx::ActiveCells all_active(const vx::Mesh& m) {
  vx::ActiveCells a;
  a.index.resize(m.ncells());
  for (std::size_t c = 0; c < m.ncells(); ++c) a.index[c] = static_cast<int>(c) + 1;
  a.ncell = static_cast<int>(m.ncells());
  return a;
}

}  // namespace vxtest
