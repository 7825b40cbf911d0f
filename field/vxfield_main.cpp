// vxfield: gz in mGal of a density model on the tensor mesh at given points,
// or any set of gravity components (component_mod.h).
//
//   vxfield mesh_file observation_file model_file [topography_file] [components=gx,gzz,...]
//
// Reads the mesh, the observation locations (x y z per datum; further values
// on a line are ignored), the density model (a file or "VALUE c", g/cm3) and
// an optional topography; writes the log "vxfield.log" and the predicted data
// "vxfield.grv" (gz), or with components= one file "vxfield_<component>.grv"
// per component named (mGal for gx, gy, gz; Eotvos for the tensor), the node
// tables of a datum computed once for all of them.  Threads: the OpenMP
// run-time default.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "checksum_mod.h"
#include "component_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "forward_pipeline_mod.h"
#include "frame_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"
#include "topography_mod.h"

namespace {

int run(int argc, char** argv) {
  const std::string usage = std::string(" ") + "  Usage: vxfield" + " mesh obs.loc model." + "den" + " [topo.dat]" +
                            "\n" + "          [components=gx,gy,gz,gxx,gxy,gxz,gyy,gyz,gzz]\n";
  if (vx::help_requested(argc, argv, usage)) return 0;
  vx::elapsed_time_report("start", 0, stdout);
  vx::print_banner("VXFIELD");

  // components=...: the last argument; the others are counted without it.
  const std::string comp_key = "components=";
  const bool with_components = argc > 1 && std::string(argv[argc - 1]).rfind(comp_key, 0) == 0;
  const int nargs = with_components ? argc - 1 : argc;
  if (nargs != 4 && nargs != 5) vx::usage_stop(usage, nargs - 1, "3 or 4");
  const std::string mesh_file = argv[1];
  const std::string obs_file = argv[2];
  const std::string model_spec = argv[3];
  const std::string topo_spec = (nargs == 5) ? std::string(argv[4]) : std::string("null");
  std::vector<vx::Component> comps = {vx::Component::gz};
  std::vector<std::string> outputs = {"vxfield.grv"};
  if (with_components) {
    comps = vx::parse_components(std::string(argv[argc - 1]).substr(comp_key.size()));
    outputs.clear();
    for (vx::Component c : comps) outputs.push_back("vxfield_" + std::string(vx::component_name(c)) + ".grv");
  }

  // One run of vxfield in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const vx::RunLock lock("vxfield", ".", outputs);
  vx::open_log("vxfield.log");
  vx::print_banner("VXFIELD", vx::log_file());
  vx::print_date_line("VXFIELD started on: ", vx::log_file());
  std::string command;
  for (int a = 0; a < argc; ++a) command += (a ? " " : "") + std::string(argv[a]);
  vx::to_log("\n" + vx::trim(command) + "\n\n");

  // Under mpirun every process must read the same files.
  if (vx::dist::size() > 1)
    vx::check_same_inputs({{"mesh file " + vx::trim(mesh_file), vx::input_digest(mesh_file)},
                           {"observation file " + vx::trim(obs_file), vx::data_files_digest(obs_file)},
                           {"model " + vx::trim(model_spec), vx::input_digest(model_spec)},
                           {"topography " + vx::trim(topo_spec), vx::input_digest(topo_spec)}});
  const vx::Mesh mesh = vx::read_mesh(mesh_file);
  const vx::ObsSet obs = vx::read_data_files(obs_file, false);  // "a.loc + b.loc": one set

  std::vector<double> density;
  try {
    density.assign(mesh.ncells(), 0.0);
  } catch (const std::bad_alloc&) {
    vx::report_allocation_failure("fwd akapa, delt");
  }

  const vx::ColumnCounts above = vx::read_topography(topo_spec, mesh);
  vx::classify_data(obs, mesh, above);
  vx::read_model_full(model_spec, "model", mesh, density, vx::CellWeighting{nullptr, &above},
                      vx::ModelValues::density);

  if (with_components) {
    std::string line = "  Components:";
    for (vx::Component c : comps) line += " " + std::string(vx::component_name(c)) + " (" + vx::component_unit(c) + ")";
    vx::to_log(line + "\n\n");
  }
  // Without components=, gz alone (through gmodel) into vxfield.grv.
  const std::vector<std::vector<double>> values =
      vx::forward_pipeline(mesh, above, density, obs, with_components ? comps : std::vector<vx::Component>{},
                           vx::program_sink());
  if (vx::dist::root() && with_components)
    for (std::size_t q = 0; q < comps.size(); ++q) {
      // A file of another component than gz begins with its component
      // line, so that it reads back as that component.
      vx::ObsSet one = obs;
      one.component.assign(comps[q] == vx::Component::gz ? 0 : static_cast<std::size_t>(obs.ndata), comps[q]);
      vx::write_data_file(outputs[q], one, values[q]);
    }
  if (vx::dist::root() && !with_components) vx::write_data_file("vxfield.grv", obs, values[0]);
  vx::to_log("\n");

  vx::elapsed_time_report("TOTAL", -1, stdout, vx::log_file());
  vx::print_date_line("VXFIELD ended on: ", vx::log_file());
  vx::close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "fwd akapa, delt"); }
