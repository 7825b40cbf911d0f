// vxsynth: the data that a density model predicts through the matrix file.
//
//   vxsynth matrix-file locations-file model-file
//
// The matrix rows are the weighted sensitivities G(i,k)/w(k) (mGal per g/cm3
// over the cell weight) and the model is read in the weighted form (density
// in g/cm3 times w), so G m is the predicted gz in mGal.  Writes vxsynth.grv;
// keeps no log and prints no timers.  Thread count: the run-time default.
// Under mpirun each process holds a block of the rows; the first writes.
#include <string>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "checksum_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "matrix_file_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "prediction_pipeline_mod.h"
#include "run_lock_mod.h"
#include "sens_operator_mod.h"

namespace {

using namespace vx;

// The files vxsynth may write: vxsynth.grv (gz alone) or one per component.
std::vector<std::string> synth_outputs() {
  std::vector<std::string> names{"vxsynth.grv"};
  for (int c = 0; c < component_count; ++c)
    names.push_back(std::string("vxsynth_") + component_name(static_cast<Component>(c)) + ".grv");
  return names;
}

int run(int argc, char** argv) {
  const std::string usage = std::string(" ") + "  Usage: vxsynth" + "  " + "vxrecov" + ".mtx locf model." + "den" + "\n";
  if (help_requested(argc, argv, usage)) return 0;
  print_banner("VXSYNTH");
  if (argc != 4) usage_stop(usage, argc - 1, "3");
  const std::string matrix_name = argv[1];
  const std::string locations_name = argv[2];
  const std::string model_name = argv[3];
  // One run of vxsynth in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const RunLock lock("vxsynth", ".", synth_outputs());

  // The matrix file carries the mesh, the air cells and the cell weights.
  MatrixFile mf = read_matrix_file(trim(matrix_name));
  // Under mpirun every process must read the same files (the matrix file is
  // compared as it is read).
  if (dist::size() > 1)
    check_same_inputs({{"locations file " + trim(locations_name), data_files_digest(locations_name)},
                       {"model file " + trim(model_name), input_digest(model_name)}});
  const std::unique_ptr<SensOperator> G = make_sens_operator(mf);

  const ObsSet obs = read_data_files(locations_name, false);
  if (obs.ndata != mf.ndata)
    fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n" + std::to_string(obs.ndata) +
               " locations in " + trim(locations_name) + ", " + std::to_string(mf.ndata) +
               " rows in the matrix file.\n");
  check_data_locations(mf, obs);
  check_data_components(mf, obs);

  // The density of every cell below the ground: the matrix columns.
  const ActiveCells act = get_active_cells("null", mf.mesh, mf.above);
  std::vector<double> density(static_cast<std::size_t>(act.ncell));
  read_model_active(model_name, "model", mf.mesh, act, density, {}, ModelValues::density);

  const std::vector<double> pred = prediction_pipeline(mf, *G, std::move(density), program_sink());
  // One file per component (vxsynth_<component>.grv), or vxsynth.grv for gz alone.
  if (dist::root()) write_component_files(obs, pred, "vxsynth", "grv");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "vxsynth"); }
