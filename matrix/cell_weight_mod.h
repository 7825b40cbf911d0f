// Cell weights of vxmatrx: one value per active cell (the cells below the
// ground), dividing every sensitivity column, G(i,k)/w(k), so that the
// stored matrix is G W^-1 with W = diag(w).
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"

namespace vx {

// Reads the weights (a weight file with one value per line for every mesh
// cell, or "VALUE c") with the kind "weighting", then checks them.
std::vector<double> read_cell_weight(const ModelSource& spec, const Mesh& mesh, const ActiveCells& act);

// Every weight must be finite and > 0: a zero would make its column
// infinite, a negative one flips its sign.  Stops with an "ERROR" message
// naming the first bad cell (1-based cell position and (i, j, k)).
void check_cell_weights(const std::vector<double>& w, const Mesh& mesh, const ActiveCells& act);

}  // namespace vx
