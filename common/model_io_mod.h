// Model, bound and weight value files: a constant ("VALUE " and a number) or
// a text file with one value per mesh cell in cell order.  Densities in g/cm3.
// Everything from a "!" to the end of its line is a comment (the models of
// vxrecov begin with the line "! run identifier: <id>").
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "mesh_mod.h"

namespace vx {

// Optional weighting applied while reading: wtz holds one value per cell below
// the ground (columns in cell order, each from its first cell below the
// ground down); the value of such a cell is multiplied by its weight.  The
// counts `above` alone (no wtz) only mark the air cells for the density check.
struct CellWeighting {
  const std::vector<double>* wtz = nullptr;
  const ColumnCounts* above = nullptr;
};

// What the values of a model text are.  Densities (g/cm3) are checked as
// they are read, before any weighting: a value beyond any rock (|density| >
// max_rock_density; -100, the air marker of model files, excepted) gives a
// WARNING on the console and in the log, as a model in kg/m3 would.
enum class ModelValues { any, density };
constexpr double max_rock_density = 10.0;  // g/cm3; the densest minerals stay below 8

// A model as its caller gives it: a text (a file name or "VALUE c"), or
// values held in memory by a host (the Python module): one per mesh cell in
// cell order, with the name of the argument they came from, which messages
// give with the cell ("initial, cell 17 (i, j, k) = (1, 2, 3)").
struct ModelSource {
  std::string text;
  const std::vector<double>* values = nullptr;
  std::string name;
  ModelSource(std::string t) : text(std::move(t)) {}  // NOLINT: a text is a source
  ModelSource(const char* t) : text(t) {}             // NOLINT
  ModelSource(const std::vector<double>& v, std::string argument) : values(&v), name(std::move(argument)) {}
};

// Fills `full` (resized to nx*ny*nz) from the model text.  kind names the
// quantity in messages ("model", "reference model", ...).
void read_model_full(const ModelSource& source, const std::string& kind, const Mesh& mesh,
                     std::vector<double>& full, const CellWeighting& w = {}, ModelValues values = ModelValues::any);

// Fills `amodel` (must already have act.ncell elements, else the stop
// "size(model) /= ncell") with the values of the active cells.  A file holds
// one value per line for every mesh cell; inactive values are read and dropped.
void read_model_active(const ModelSource& source, const std::string& kind, const Mesh& mesh,
                       const ActiveCells& act, std::vector<double>& amodel, const CellWeighting& w = {},
                       ModelValues values = ModelValues::any);

// Multiplies the active values `amodel` by their cell weights, as
// read_model_active does when it is given the weighting.
void apply_cell_weighting(const Mesh& mesh, const ActiveCells& act, std::vector<double>& amodel,
                          const CellWeighting& w);

// The text of a model file: one value per line (ES12.5), -1.00000E+02 for
// air, every other cell its expanded value divided by its weight in wtz (no
// division when wtz is empty).
std::string model_file_text(const Mesh& mesh, const ActiveCells& act, const std::vector<double>& amodel,
                            const std::vector<double>& wtz, const ColumnCounts& above);

// Writes model_file_text to stem_NNN.ext, all or nothing (atomic_file_mod).
void output_model(const std::string& stem, const std::string& ext, int it, const Mesh& mesh,
                  const ActiveCells& act, const std::vector<double>& amodel, const std::vector<double>& wtz,
                  const ColumnCounts& above);

}  // namespace vx
