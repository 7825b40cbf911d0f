// vxmesh: designs the tensor mesh for a survey from its stations (and its
// topography): core over the stations with a margin, core cells from the
// station spacing, layers from the core cell width growing with depth,
// padding and bottom about a survey width away, the top at the highest
// ground, each count fitted under a power of two.  Prints what it chose, why,
// and what the run will cost; writes the mesh file.
//
//   vxmesh obs topo|terrain|null [cell=m] [margin=1] [growth=1.4] [pad=1] [top=m]
//          [layer_growth=1.15] [depth=1] [ztop=m] [pow2=yes] [accuracy=0.05]
//          [cores=2] [crs=CRS] [out=mesh.txt]
#include <cmath>
#include <string>
#include <vector>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "mesh_design_mod.h"
#include "obs_mod.h"
#include "projection_mod.h"
#include "terrain_mod.h"
#include "topography_mod.h"

namespace {

const char* const usage_text =
    "\n   Usage: vxmesh obs topo|null [options]\n"
    "\n   obs: an observation or locations file (files joined by \" + \"); topo: a topography file or null\n"
    "\n   Options (name=value), with their defaults:\n"
    "     cell=<m>          core cell width (default: from the station spacing, the median distance\n"
    "                       to the nearest station or half the mean spacing, whichever is larger)\n"
    "     margin=1          core cells beyond the stations on every side\n"
    "     growth=1.4        growth factor of the horizontal padding cells\n"
    "     pad=1             padding reach in survey widths (shortened to no less than 0.35 of it\n"
    "                       when that brings the count under a power of two)\n"
    "     top=<m>           thickness of the first layer (default: the core cell width)\n"
    "     layer_growth=1.15 growth of the layers with depth (raised up to 1.3 to fit a power of two)\n"
    "     depth=1           bottom in survey widths below the lowest ground\n"
    "     ztop=<m>          elevation of the mesh top (default: the highest ground rounded up to\n"
    "                       the metre; without topography the lowest station rounded down, at\n"
    "                       least half a metre below it)\n"
    "     pow2=yes          fit each cell count at or just below a power of two (no: keep the counts)\n"
    "     accuracy=0.05     relative accuracy of the compressed rows, for the estimate of the run\n"
    "     cores=2           cores of the run, for the estimate\n"
    "     crs=<CRS>         the CRS of the stations, when topo is a raster in another CRS\n"
    "     out=mesh.txt      the mesh file written\n"
    "\n   topo may be a terrain model (a raster GDAL reads: .tif .asc ...; or .xyz points), sampled\n"
    "   over the mesh's reach; vximport terrain then writes the topography file for the mesh.\n";

[[noreturn]] void option_error(const std::string& text) { vx::option_stop(usage_text, text); }

double real_value(const std::string& arg, std::size_t skip) { return vx::option_real(usage_text, arg, arg.substr(skip)); }

int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  if (argc < 3) vx::usage_stop(usage_text, argc - 1, "at least 2");
  vx::MeshDesignOptions opt;
  std::string out = "mesh.txt", crs;
  struct Real {
    const char* name;
    double* value;
  };
  const Real reals[] = {{"cell=", &opt.cell},   {"margin=", &opt.margin}, {"growth=", &opt.growth},
                        {"pad=", &opt.pad},     {"top=", &opt.top},       {"layer_growth=", &opt.layer_growth},
                        {"depth=", &opt.depth}, {"ztop=", &opt.ztop},     {"accuracy=", &opt.accuracy}};
  for (int a = 3; a < argc; ++a) {
    const std::string arg = argv[a];
    bool done = false;
    for (const Real& r : reals) {
      const std::string n = r.name;
      if (arg.compare(0, n.size(), n) == 0) {
        *r.value = real_value(arg, n.size());
        if (n == "ztop=") opt.have_ztop = true;
        if ((n == "cell=" || n == "top=") && !(*r.value > 0.0)) option_error(arg + ": a width above 0 expected");
        done = true;
        break;
      }
    }
    if (done) continue;
    if (arg.rfind("pow2=", 0) == 0) {
      const std::string v = arg.substr(5);
      if (v != "yes" && v != "no") option_error(arg + ": yes or no expected");
      opt.power_of_two = v == "yes";
    } else if (arg.rfind("cores=", 0) == 0) {
      long long c = 0;
      if (vx::parse_ints(arg.substr(6), &c, 1) != vx::ReadStatus::ok || c < 1 || c > 1000000)
        option_error(arg + ": a positive count expected");
      opt.cores = static_cast<int>(c);
    } else if (arg.rfind("crs=", 0) == 0 && arg.size() > 4) {
      crs = vx::crs_text(arg.substr(4));
    } else if (arg.rfind("out=", 0) == 0 && arg.size() > 4) {
      out = arg.substr(4);
    } else {
      option_error("unknown argument " + arg);
    }
  }

  const vx::ObsSet obs = vx::read_data_files(argv[1], false);
  const std::string topo = argv[2];
  const bool have_topo = !(topo.compare(0, 4, "null") == 0 || topo.compare(0, 4, "NULL") == 0);
  vx::TopoPoints ground;
  if (have_topo && vx::is_terrain_file(topo)) {
    // A terrain model: its ground over the reach of the mesh (the stations'
    // extent and the padding around it).
    const vx::Terrain t(topo, crs);
    ground = vx::terrain_over_survey(t, obs.x, obs.y, obs.z, opt);
  } else if (have_topo) {
    ground = vx::read_topography_file(topo);
  }
  vx::MeshDesign d = vx::design_mesh(obs.x, obs.y, obs.z, have_topo ? &ground : nullptr, opt);

  const vx::ColumnCounts above =
      have_topo ? vx::topography_counts(ground, d.mesh) : vx::ColumnCounts(d.mesh.ncolumns(), 0);
  d.estimate = vx::estimate_run(d.mesh, above, obs, opt.accuracy, opt.cores);

  vx::AtomicFile f(out);
  f.write(vx::mesh_file_text(d.mesh));
  f.commit();

  vx::to_screen(vx::design_summary(d));
  for (const std::string& n : d.notes) vx::to_screen("   " + n + "\n");
  vx::to_screen(vx::estimate_text(d, obs.ndata, opt));
  vx::to_screen(" mesh written to " + out + "\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxmesh"); }
