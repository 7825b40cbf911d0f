// VTK export of cell-valued files (models, weights, "sensitivity.txt") as a
// VTK XML rectilinear grid (.vtr, ASCII) that ParaView opens directly.
//
// Geometry: x easting, y northing, z ELEVATION (positive up): the vertical
// coordinates are ztop - zn, listed from the bottom of the mesh up, as VTK
// wants them increasing.  VTK orders cells x fastest, then y, then z from the
// bottom, so mesh cell (i, j, k) (k = 0 the top layer) is VTK cell
// i + nx*(j + ny*(nz-1-k)).
//
// Blanking: a cell is hidden when its value is the air marker -100 of the
// model files, or when the per-column counts (topography) make it air.  A
// hidden cell holds NaN in the value array and 32 (HIDDENCELL) in the
// unsigned-char cell array "vtkGhostType", which ParaView honours.
#pragma once
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

// True for the air marker of model files (-100, written -1.00000E+02).
bool is_air_marker(double v);

// Which cells are hidden (cell order of the mesh).  above may be nullptr.
std::vector<unsigned char> hidden_cells(const Mesh& mesh, const std::vector<double>& values,
                                        const ColumnCounts* above);

// Writes the .vtr file, all or nothing; `name` names the cell array.  Stops
// with "ERROR: cannot write <file>" and the reason when it cannot be written.
void write_vtr(const std::string& file, const Mesh& mesh, const std::vector<double>& values,
               const std::vector<unsigned char>& hidden, const std::string& name);

// One cell array of a .vtr file: its name and one value per mesh cell.
struct CellArray {
  std::string name;
  std::vector<double> values;
};
// The same with several arrays (the first is the active scalar), hidden
// cells as given.
void write_vtr_arrays(const std::string& file, const Mesh& mesh, const std::vector<CellArray>& arrays,
                      const std::vector<unsigned char>& hidden);

// The arrays of a prior ensemble that vxrecov wrote in `folder`
// ("vxrecov_ens_mean.den" ...): ensemble_mean, ensemble_spread,
// sign_agreement, body_agreement, then member_<name> for each member file,
// by name.  Empty when the folder holds no ensemble.
std::vector<CellArray> ensemble_arrays(const std::string& folder, const Mesh& mesh);

}  // namespace vx
