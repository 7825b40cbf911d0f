// Active cells: which mesh cells take part in the inversion.
//
// active_index per cell (cell order): a > 0 active and element a (1-based) of
// every active vector; 0 inactive (air, or marked 0); -b inactive with
// influence and element b (1-based) of the list of such cells.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

struct ActiveCells {
  std::vector<int> index;               // one per mesh cell, cell order
  int ncell = 0;                        // active cells
  int ninf = 0;                         // inactive cells with influence
  std::vector<double> inactive_values;  // one per cell with index 0, cell order (set_inactive_values)
  std::vector<double> m_inf;            // one per cell with index -b, in the order of b
};

// The active cells as the caller gives them: a text (a file name or "null"),
// or flags held in memory by a host (one of -1, 0, 1 per mesh cell, cell
// order) with the name of the argument they came from, for messages.
struct ActiveSource {
  std::string text;
  const std::vector<int>* flags = nullptr;
  std::string name;
  ActiveSource(std::string t) : text(std::move(t)) {}  // NOLINT: a text is a source
  ActiveSource(const char* t) : text(t) {}             // NOLINT
  ActiveSource(const std::vector<int>& f, std::string argument) : flags(&f), name(std::move(argument)) {}
};

// spec: an active-cell file name or anything starting with "null"/"NULL"
// (every cell below the ground active).  Writes the report to the log and
// stops with the active-cell messages on bad files or when no cell is active.
ActiveCells get_active_cells(const ActiveSource& spec, const Mesh& mesh, const ColumnCounts& above);

// Fills inactive_values and m_inf from a full-mesh model (the reference model).
void set_inactive_values(ActiveCells& act, const Mesh& mesh, const ColumnCounts& above,
                         const std::vector<double>& full);

}  // namespace vx
