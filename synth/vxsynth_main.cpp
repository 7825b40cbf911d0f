// vxsynth: the data that a density model predicts through the matrix file.
//
//   vxsynth matrix-file locations-file model-file
//
// The matrix rows are the weighted sensitivities G(i,k)/w(k) (mGal per g/cm3
// over the cell weight) and the model is read in the weighted form (density
// in g/cm3 times w), so G m is the predicted gz in mGal.  Writes vxsynth.grv;
// keeps no log and prints no timers.  Thread count: the run-time default.
#include <string>
#include <vector>

#include "active_mod.h"
#include "frame_mod.h"
#include "layout_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "row_gprod_mod.h"

namespace {

using namespace vx;

int run(int argc, char** argv) {
  print_banner("VXSYNTH");
  if (argc != 4) fatal_exit(std::string(" ") + "  Usage: vxsynth" + "  " + "vxrecov" + ".mtx locf model." + "den" + "\n");
  const std::string matrix_name = argv[1];
  const std::string locations_name = argv[2];
  const std::string model_name = argv[3];

  // The matrix file carries the mesh, the air cells and the cell weights.
  const MatrixState G = read_matrix_state(matrix_name);
  const Mesh& mesh = G.file.mesh;

  const ObsSet obs = read_data_file(locations_name, false);
  if (obs.ndata != G.file.ndata) fatal_exit("\nERROR: Number of data is inconsistent in obs and mtx files.\n");

  // Every cell below the ground is active: the model vector has ncell_mtx entries.
  const ActiveCells act = get_active_cells("null", mesh, G.file.above);
  std::vector<double> model(static_cast<std::size_t>(act.ncell));
  read_model_active(model_name, "model", mesh, act, model, CellWeighting{&G.file.cell_weight, &G.file.above});

  std::vector<double> pred;
  row_gprod(G, CellLayout{mesh, act, G.file.above}, model, pred);
  write_data_file(std::string("vxsynth.") + "grv", obs, pred);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxsynth"); }
