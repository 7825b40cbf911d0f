// Observation set, observation/locations files, predicted-data files and the
// classification of data into surface and borehole data.
//
// Coordinates: x easting, y northing, z ELEVATION (positive up), in the units
// of the mesh (metres).  gz in mGal, positive for a positive density below;
// the other components (component_mod.h) in mGal or Eotvos.
//
// A data file that begins with its count line holds gz, as every file did
// before components existed, and reads as it always did.  A file that begins
// with a line "component <name>" (gx gy gz gxx gxy gxz gyy gyz gzz; the
// keyword in any case) holds one or more blocks, each that line, the count
// line, then the data lines.  Several
// files are read as one set when their names are joined by " + " (a plus
// sign with a blank on each side), in the order given.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "component_mod.h"
#include "mesh_mod.h"

namespace vx {

struct ObsSet {
  int ndata = 0;
  std::vector<double> x, y, z;  // ndata each
  std::vector<double> d;        // observed gz / sd (only when values were read)
  std::vector<double> sd;       // standard deviations > 0 (only when values were read)
  // Component of each datum; empty when every datum is gz (a set of gz alone
  // never carries the list, so such sets are what they always were).
  std::vector<Component> component;
};

// The component of datum n (gz when the set carries no list).
inline Component datum_component(const ObsSet& obs, int n) {
  return obs.component.empty() ? Component::gz : obs.component[static_cast<std::size_t>(n)];
}

// The components present, in order of first appearance ({gz} for a set of gz
// alone).
std::vector<Component> components_present(const ObsSet& obs);

// The data of one component: the indices into obs (ascending) and a set of
// those data (values and standard deviations carried along when present).
ObsSet select_component(const ObsSet& obs, Component c, std::vector<int>& index);

// The file names of a data-file text: the names joined by " + ", each
// trimmed; one name when the text holds no " + ".
std::vector<std::string> data_file_names(const std::string& spec);

// read_data_file over every file of data_file_names(spec), in order, as one
// set; ndata_mtx (with values, >= 0) is compared with the total, naming
// spec in the message.  A single name reads exactly as read_data_file.
ObsSet read_data_files(const std::string& spec, bool with_values, int ndata_mtx = -1);

// The digest (checksum_mod's input_digest) of every file of
// data_file_names(spec), combined in order: what processes compare to know
// that they read the same data.  One name gives input_digest(spec).
std::uint32_t data_files_digest(const std::string& spec);

// The file names that write_component_files writes: stem.ext for a set of gz
// alone, else stem_<component>.ext for every component present, in order.
std::vector<std::string> component_file_names(const ObsSet& obs, const std::string& stem, const std::string& ext);

// Writes the predicted values of every component to its own file (names as
// component_file_names gives them, each file all or nothing).
void write_component_files(const ObsSet& obs, const std::vector<double>& values, const std::string& stem,
                           const std::string& ext);

// Reads an observation file.  with_values: read "x y z gz sd" and store gz/sd
// and sd; then ndata_mtx >= 0 is compared with the file's count
// ("ERROR: Number of data is inconsistent in obs and mtx files.").  Without
// values only x y z are read and ndata_mtx is ignored.  All messages and stops
// as the observation-file rules give them.
ObsSet read_data_file(const std::string& name, bool with_values, int ndata_mtx = -1);

// Reads a predicted-data file ("x y z value" per datum after the count line,
// as write_data_file writes it): locations in the set, values in `values`.
// Same messages and stops as read_data_file.
ObsSet read_predicted_file(const std::string& name, std::vector<double>& values);

// The text of a predicted-data file: count line, then x y z (ES17.9) and the
// value (ES14.6) per datum.  A set with components is written in blocks of
// consecutive data of one component, each opened by its component line; a
// set of gz alone is written as ever.
std::string data_file_text(const ObsSet& obs, const std::vector<double>& values);

// Writes a predicted-data file, all or nothing (atomic_file_mod): an older file
// of that name is replaced only by the complete new one.
void write_data_file(const std::string& name, const ObsSet& obs, const std::vector<double>& values);

// Name stem_NNN.ext (three digits with leading zeros, more digits when the
// number needs them).
std::string iteration_file_name(const std::string& stem, const std::string& ext, int it);

// The predicted-data text of normalised values multiplied back by obs.sd.
std::string iteration_data_text(const ObsSet& obs, const std::vector<double>& normalised);

// Writes stem_NNN.ext with every normalised value multiplied back by obs.sd,
// all or nothing.
void write_iteration_data(const std::string& stem, const std::string& ext, int it, const ObsSet& obs,
                          const std::vector<double>& normalised);

struct DataClasses {
  std::vector<int> location_type;  // +1 surface datum, -1 borehole datum
  int set_type = 0;                // +1 all surface, -1 all borehole, 0 mixed
};

// Classifies every datum, rejects borehole data on mesh nodes below the top
// plane of the mesh ("Point ... is on an edge." lines in the log, then
// "Error: there are data points on cell nodes."), reports the counts on the
// console and in the log.
DataClasses classify_data(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above);

// The same classification without messages or checks: +1 surface datum,
// -1 borehole datum, one per datum.
std::vector<int> data_location_types(const ObsSet& obs, const Mesh& mesh, const ColumnCounts& above);

}  // namespace vx
