// The 3-D weighting file of the model objective (control-file line 12):
// four blocks of weights, read once at the edge into ObjectiveWeights.
#pragma once
#include <string>

#include "mesh_mod.h"
#include "model_objective_mod.h"

namespace vx {

// True when line 12 names no file ("null" or "NULL").
bool no_weight_file(const std::string& text);

// Reads the four blocks of the file (1: cells, 2: easting pairs, 3: northing
// pairs, 4: vertical pairs); each block is one free-format read starting on
// a fresh line.  Stops with the weighting-file messages.
void read_weight_file(const std::string& name, const Mesh& mesh, ObjectiveWeights& w);

// The model objective with the weights of line 12 (none for "null").
ModelObjective objective_from_file(const std::string& weight_text, const Mesh& mesh, const ActiveCells& act,
                                   const Alphas& alphas);

}  // namespace vx
