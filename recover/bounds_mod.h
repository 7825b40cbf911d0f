// Bounds of the inversion: one interval [lower, upper] per active cell, held
// in the weighted form (each value times its cell's weight from the matrix
// file), like every model vector of the inversion.
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"

namespace vx {

struct Bounds {
  std::vector<double> lower, upper;  // ncell each; lower < upper everywhere
};

// Reads the two bound specifications ("VALUE c" or a model file) into active
// vectors, weighted through `w`, and stops with "ERROR: Upper bound should be
// greater than lower: " and the two values as the files give them (before
// the weighting), then the cell, at the first cell (in active order) whose
// interval is empty.
Bounds get_bounds(const ModelSource& lower_text, const ModelSource& upper_text, const Mesh& mesh,
                  const ActiveCells& act, const CellWeighting& w);

// Cells of `model` strictly outside the bounds, and cells exactly on a bound.
struct BoundCounts {
  int outside = 0;
  int touching = 0;
};
BoundCounts count_bound_cells(const Bounds& b, const std::vector<double>& model);

// A warning for touching cells (console and log), then a stop when any cell
// is outside.  `name` is used in the messages ("initial model").
void check_model_bounds(const std::string& name, const std::vector<double>& model, const Bounds& b);

}  // namespace vx
