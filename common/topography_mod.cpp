#include "topography_mod.h"

#include "frame_mod.h"

namespace vx {

ColumnCounts read_topography(const std::string& spec, const Mesh& mesh) {
  ColumnCounts counts(mesh.ncolumns(), 0);
  if (spec.compare(0, 4, "null") == 0 || spec.compare(0, 4, "NULL") == 0) return counts;
  internal_stop("read_topography: not built yet");
}

}  // namespace vx
