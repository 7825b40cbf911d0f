// vxfield: gz in mGal of a density model on the tensor mesh at given points.
//
//   vxfield mesh_file observation_file model_file [topography_file]
//
// Reads the mesh, the observation locations (x y z per datum; further values
// on a line are ignored), the density model (a file or "VALUE c", g/cm3) and
// an optional topography; writes the log "vxfield.log" and the predicted data
// "vxfield.grv".  Threads: the OpenMP run-time default.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "calc_fields_mod.h"
#include "checksum_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"
#include "topography_mod.h"

namespace {

int run(int argc, char** argv) {
  const std::string usage = std::string(" ") + "  Usage: vxfield" + " mesh obs.loc model." + "den" + " [topo.dat]" + "\n";
  if (vx::help_requested(argc, argv, usage)) return 0;
  vx::elapsed_time_report("start", 0, stdout);
  vx::print_banner("VXFIELD");

  if (argc != 4 && argc != 5) vx::usage_stop(usage, argc - 1, "3 or 4");
  const std::string mesh_file = argv[1];
  const std::string obs_file = argv[2];
  const std::string model_spec = argv[3];
  const std::string topo_spec = (argc == 5) ? std::string(argv[4]) : std::string("null");

  // One run of vxfield in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const vx::RunLock lock("vxfield", ".", {"vxfield.grv"});
  vx::open_log("vxfield.log");
  vx::print_banner("VXFIELD", vx::log_file());
  vx::print_date_line("VXFIELD started on: ", vx::log_file());
  std::string command;
  for (int a = 0; a < argc; ++a) command += (a ? " " : "") + std::string(argv[a]);
  vx::to_log("\n" + vx::trim(command) + "\n\n");

  // Under mpirun every process must read the same files.
  if (vx::dist::size() > 1)
    vx::check_same_inputs({{"mesh file " + vx::trim(mesh_file), vx::input_digest(mesh_file)},
                           {"observation file " + vx::trim(obs_file), vx::input_digest(obs_file)},
                           {"model " + vx::trim(model_spec), vx::input_digest(model_spec)},
                           {"topography " + vx::trim(topo_spec), vx::input_digest(topo_spec)}});
  const vx::Mesh mesh = vx::read_mesh(mesh_file);
  const vx::ObsSet obs = vx::read_data_file(obs_file, false);

  std::vector<double> density, gz;
  try {
    density.assign(mesh.ncells(), 0.0);
    gz.assign(obs.ndata, 0.0);
  } catch (const std::bad_alloc&) {
    vx::report_allocation_failure("fwd akapa, delt");
  }

  const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
  vx::classify_data(obs, mesh, above);
  vx::read_model_full(model_spec, "model", mesh, density, vx::CellWeighting{nullptr, &above},
                      vx::ModelValues::density);

  // Under mpirun each process computes a contiguous block of the data; the
  // first writes them all, in data order.
  const std::vector<std::int64_t> blocks = vx::dist::even_blocks(obs.ndata, vx::dist::size());
  if (vx::dist::size() == 1) {
    vx::gmodel(mesh, above, density, obs, gz);
  } else {
    const std::size_t b = static_cast<std::size_t>(blocks[vx::dist::rank()]);
    const std::size_t e = static_cast<std::size_t>(blocks[vx::dist::rank() + 1]);
    vx::ObsSet part;
    part.ndata = static_cast<int>(e - b);
    part.x.assign(obs.x.begin() + b, obs.x.begin() + e);
    part.y.assign(obs.y.begin() + b, obs.y.begin() + e);
    part.z.assign(obs.z.begin() + b, obs.z.begin() + e);
    std::vector<double> gz_part(e - b, 0.0);
    if (part.ndata > 0) vx::gmodel(mesh, above, density, part, gz_part);
    std::copy(gz_part.begin(), gz_part.end(), gz.begin() + static_cast<std::ptrdiff_t>(b));
    vx::dist::allgather_blocks(gz.data(), blocks);
  }

  if (vx::dist::root()) vx::write_data_file("vxfield.grv", obs, gz);
  vx::to_log("\n");

  vx::elapsed_time_report("TOTAL", -1, stdout, vx::log_file());
  vx::print_date_line("VXFIELD ended on: ", vx::log_file());
  vx::close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "fwd akapa, delt"); }
