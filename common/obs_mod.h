// Observation set, observation/locations files, predicted-data files and the
// classification of data into surface and borehole data.
//
// Coordinates: x easting, y northing, z ELEVATION (positive up), in the units
// of the mesh (metres).  gz in mGal, positive for a positive density below.
#pragma once
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

struct ObsSet {
  int ndata = 0;
  std::vector<double> x, y, z;  // ndata each
  std::vector<double> d;        // observed gz / sd (only when values were read)
  std::vector<double> sd;       // standard deviations > 0 (only when values were read)
};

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
// value (ES14.6) per datum.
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
