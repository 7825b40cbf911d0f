// vxvtk: writes a model file (or any file of one value per mesh cell, such as
// "sensitivity.txt" or a cell-weight file) with its mesh as a VTK XML
// rectilinear grid for ParaView.  Air cells (value -100, or above the
// topography when a topography file is given) are hidden.
//
// Command line:
//   vxvtk mesh model [topo|null] [name=density] [out=file.vtr] [ensemble]
// ensemble: the arrays of the prior ensemble of vxrecov in the model's folder
// (mean, spread, sign and body agreement, each member) beside the model.
#include <cstdio>
#include <string>
#include <vector>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "mesh_mod.h"
#include "model_io_mod.h"
#include "topography_mod.h"
#include "vtk_mod.h"

namespace {

const char* const usage_text =
    "\n   Usage: vxvtk mesh model [topo|null] [name=density] [out=file.vtr] [ensemble]\n"
    "\n   model: a model file (one value per cell, -100 for air) or VALUE c"
    "\n   topo:  optional topography file; cells above it are hidden as well"
    "\n   name:  name of the cell array, default density (resolution for vxrecov_resolution.den)"
    "\n   out:   output file, default the model file name with the extension .vtr"
    "\n   ensemble: add the prior ensemble of vxrecov found beside the model (vxrecov_ens_*.den)\n";

// "vxrecov_012.den" -> "vxrecov_012.vtr"; a path keeps its directory.
std::string default_output(const std::string& model) {
  if (model.rfind("VALUE ", 0) == 0) return "model.vtr";
  const size_t slash = model.find_last_of('/');
  const size_t dot = model.find_last_of('.');
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ? model.substr(0, dot) : model;
  return stem + ".vtr";
}

// The array's default name: "resolution" for vxrecov's resolution file (its
// values are no densities), else "density".
std::string default_name(const std::string& model) {
  const size_t slash = model.find_last_of('/');
  const std::string base = slash == std::string::npos ? model : model.substr(slash + 1);
  return base == "vxrecov_resolution.den" ? "resolution" : "density";
}

int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  vx::print_banner("VXVTK");
  if (argc < 3) vx::usage_stop(usage_text, argc - 1, "at least 2");
  const std::string mesh_file = argv[1], model = argv[2];
  std::string topo = "null", name = default_name(model), out = default_output(model);
  bool have_topo = false, ensemble = false;
  for (int a = 3; a < argc; ++a) {
    const std::string s = argv[a];
    if (s == "ensemble") {
      ensemble = true;
    } else if (s.rfind("name=", 0) == 0) {
      name = s.substr(5);
      if (name.empty()) vx::fatal_exit("\nERROR: empty array name in " + s + "\n" + usage_text);
    } else if (s.rfind("out=", 0) == 0) {
      out = s.substr(4);
      if (out.empty()) vx::fatal_exit("\nERROR: empty output file name in " + s + "\n" + usage_text);
    } else if (a == 3 && s.find('=') == std::string::npos) {
      topo = s;
      have_topo = true;
    } else {
      vx::fatal_exit("\nERROR: unknown argument " + s + "\n" + usage_text);
    }
  }

  // The output is renamed over its name when complete: it must not be an input.
  for (const std::string& input : {mesh_file, model, have_topo ? topo : std::string()})
    if (vx::same_file(out, input)) vx::fatal_exit("\nERROR: the VTK file would overwrite the input file " + input + "\n");

  const vx::Mesh mesh = vx::read_mesh(mesh_file);
  vx::ColumnCounts above;
  if (have_topo) above = vx::read_topography(topo, mesh);
  std::vector<double> values;
  vx::read_model_full(model, "model", mesh, values);
  const std::vector<unsigned char> hidden = vx::hidden_cells(mesh, values, have_topo ? &above : nullptr);
  std::vector<vx::CellArray> arrays{{name, values}};
  if (ensemble) {
    const size_t slash = model.find_last_of('/');
    const std::vector<vx::CellArray> more =
        vx::ensemble_arrays(slash == std::string::npos ? "." : model.substr(0, slash), mesh);
    if (more.empty())
      vx::fatal_exit("\nERROR: no prior ensemble beside " + model +
                     " (vxrecov_ens_mean.den): run vxrecov with an ENSEMBLE line or -ensemble\n");
    arrays.insert(arrays.end(), more.begin(), more.end());
  }
  vx::write_vtr_arrays(out, mesh, arrays, hidden);

  long nhidden = 0;
  for (unsigned char h : hidden) nhidden += h;
  vx::to_screen(" " + std::to_string(mesh.nx) + " x " + std::to_string(mesh.ny) + " x " + std::to_string(mesh.nz) +
                " cells, " + std::to_string(nhidden) + " hidden (air), array \"" + name + "\"" +
                (arrays.size() > 1 ? " and " + std::to_string(arrays.size() - 1) + " of the ensemble" : std::string()) +
                " written to " + out + "\n\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxvtk"); }
