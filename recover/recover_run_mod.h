// The inversion pipeline in one call, for vxrecov and the Python module:
// the matrix, the data (divided by their standard deviations), the model
// space (active cells, reference, initial model, bounds), the operators of
// the model objective, the starting beta, then the iteration loop (or the
// sparse stage alone from an earlier smooth run).  The caller reads its
// settings into InversionInputs, gives an observer for the results and
// writes what it wants from them; everything reports through the calling
// thread's output sink.
//
// Units: data and standard deviations in mGal, models and bounds in g/cm3,
// alphas and length scales (metres) as InversionSettingsValues holds them.
#pragma once
#include <string>
#include <vector>

#include "active_mod.h"
#include "inversion_mod.h"
#include "inversion_settings_mod.h"
#include "matrix_file_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "model_objective_mod.h"

namespace vx {

// Where each input comes from: a file (its name; "VALUE c" or "null" where a
// model or the active cells allow it) or values the caller holds.
struct InversionInputs {
  InversionSettingsValues settings;
  std::string matrix_file;              // read when `matrix` is null
  MatrixFile* matrix = nullptr;         // a matrix held in memory: taken over (moved from)
  std::string obs_file;                 // read when `obs` is null
  const ObsSet* obs = nullptr;          // observations held in memory (d / sd, every sd > 0)
  ModelSource initial{std::string()}, reference{std::string()};
  ModelSource lower{std::string()}, upper{std::string()};
  ActiveSource active{std::string("null")};
  std::string weight_file = "null";     // read when `weights` is null; "null" = none
  ObjectiveWeights* weights = nullptr;  // weights held in memory (freed block by block as used)
  const SmoothEnd* start = nullptr;     // given: only the sparse stage runs, from this smooth end
};

struct InversionRun {
  double beta = 0.0;    // the last beta
  double target = 0.0;  // the target misfit (ndata x chifact; mode 2: ndata x beta, unused)
  int counter = 0;      // completed smooth iterations that did not end the stage
};

// Runs the pipeline.  observer (may be null) gets setup() once the problem
// is built, every iteration, and finish() with the final model before the
// problem is released.  smooth_end, when given and the run is not a sparse
// stage alone, is filled where the smooth stage ends.
InversionRun recover_run(InversionInputs& in, InversionObserver* observer, SmoothEnd* smooth_end = nullptr);

}  // namespace vx
