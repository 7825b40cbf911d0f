// vxweight: writes the cell-weight file that line 4 of the vxmatrx input file
// names.  Three kinds:
//   depth     w = (z + z0)^(-beta/2), z the depth of the cell centre below
//             the ground of its column (surface data);
//   distance  w = (sum over data of mean_cell(1/(R + r0)^alpha)^2)^(1/4),
//             normalised to a largest value of 1 (any data, boreholes too);
//   sensitivity  w = max((s/max s)^p, floor), s = sqrt(diag(G^T G)) / volume,
//             the diagonal summed over the data from the rows vxmatrx
//             computes, or taken from the matrix file of an earlier run
//             (from=vxrecov.mtx: its stored diagonal times the weights
//             squared) (any data).
//
// Command line:
//   vxweight mesh obs topo|null depth|distance|sensitivity [beta=2] [z0=m]
//            [alpha=2] [component=gz] [r0=m] [power=0.5] [floor=0.001]
//            [from=matrix-file] [out=weights.txt] [threads=N]
// The default alpha follows the decay of the data's rows: 2 for gx, gy and gz
// (1/r^2), 3 for the tensor components (1/r^3); component= names the
// component, else the data file's components decide (3 when every datum is
// a tensor component).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <omp.h>

#include "atomic_file_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"
#include "topography_mod.h"
#include "weighting_mod.h"

namespace {

const char* const usage_text =
    "\n   Usage: vxweight mesh obs topo|null depth|distance|sensitivity [options]\n"
    "\n   Options (name=value):\n"
    "     beta=2       depth weighting: w = (z + z0)^(-beta/2)\n"
    "     z0=<m>       depth weighting: default the mean data height above the ground\n"
    "     alpha=2      distance weighting: w = (sum (mean 1/(R + r0)^alpha)^2)^(1/4)\n"
    "     component=gz distance weighting: the default alpha of the component's decay,\n"
    "                  2 for gx, gy, gz and 3 for gxx ... gzz (default: the data file's)\n"
    "     r0=<m>       distance weighting: default a tenth of the smallest cell width\n"
    "     power=0.5    sensitivity weighting: w = max((s/max s)^power, floor),\n"
    "                  s = sqrt(diag(G^T G)) / cell volume\n"
    "     floor=0.001  sensitivity weighting: smallest weight\n"
    "     from=<file>  sensitivity weighting: the diagonal of this matrix file\n"
    "                  (default: summed over the data from the sensitivity rows)\n"
    "     out=<file>   output file, default weights.txt\n"
    "     threads=<n>  number of threads\n";

struct Options {
  std::string mesh, obs, topo, kind;
  double beta = 2.0, z0 = -1.0, alpha = 2.0, r0 = -1.0;
  bool have_beta = false, have_z0 = false, have_alpha = false, have_r0 = false;
  std::string component;  // component= of the distance weighting, empty: the data file's
  double power = vx::sensitivity_power_default, floor = vx::sensitivity_floor_default;
  bool have_power = false, have_floor = false;
  std::string from;  // matrix file of the sensitivity weighting, empty: computed
  std::string out = "weights.txt";
};

[[noreturn]] void option_error(const std::string& text) { vx::option_stop(usage_text, text); }

double option_value(const std::string& arg, const std::string& value) { return vx::option_real(usage_text, arg, value); }

// threads=N is applied before the banner so that the banner shows it.
void apply_thread_option(int argc, char** argv) {
  for (int a = 5; a < argc; ++a) {
    const std::string s = argv[a];
    if (s.rfind("threads=", 0) != 0) continue;
    long long n = 0;
    if (vx::parse_ints(s.substr(8), &n, 1) != vx::ReadStatus::ok || n < 1) continue;  // refused with the options
    vx::check_thread_count(n, s);
    omp_set_num_threads(static_cast<int>(n));
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  o.mesh = argv[1];
  o.obs = argv[2];
  o.topo = argv[3];
  o.kind = argv[4];
  if (o.kind != "depth" && o.kind != "distance" && o.kind != "sensitivity")
    option_error("the weighting kind must be depth, distance or sensitivity, not \"" + o.kind + "\"");
  for (int a = 5; a < argc; ++a) {
    const std::string s = argv[a];
    const size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) option_error("unknown option " + s);
    const std::string key = s.substr(0, eq), value = s.substr(eq + 1);
    if (key == "beta") {
      o.beta = option_value(s, value);
      o.have_beta = true;
    } else if (key == "z0") {
      o.z0 = option_value(s, value);
      o.have_z0 = true;
    } else if (key == "alpha") {
      o.alpha = option_value(s, value);
      o.have_alpha = true;
    } else if (key == "component") {
      vx::Component c;
      if (!vx::find_component(value, c))
        option_error("unknown component in " + s + "; one of gx gy gz gxx gxy gxz gyy gyz gzz");
      o.component = value;
    } else if (key == "r0") {
      o.r0 = option_value(s, value);
      o.have_r0 = true;
    } else if (key == "power") {
      o.power = option_value(s, value);
      o.have_power = true;
    } else if (key == "floor") {
      o.floor = option_value(s, value);
      o.have_floor = true;
    } else if (key == "from") {
      if (value.empty()) option_error("empty matrix file name in " + s);
      o.from = value;
    } else if (key == "out") {
      if (value.empty()) option_error("empty output file name in " + s);
      o.out = value;
    } else if (key == "threads") {
      long long n = 0;
      if (vx::parse_ints(value, &n, 1) != vx::ReadStatus::ok || n < 1) option_error("bad thread count in " + s);
    } else {
      option_error("unknown option " + s);
    }
  }
  const bool depth = o.kind == "depth", distance = o.kind == "distance", sens = o.kind == "sensitivity";
  if (!distance && (o.have_alpha || o.have_r0)) option_error("alpha= and r0= apply to distance weighting only");
  if (!distance && !o.component.empty()) option_error("component= applies to distance weighting only");
  if (!depth && (o.have_beta || o.have_z0)) option_error("beta= and z0= apply to depth weighting only");
  if (!sens && (o.have_power || o.have_floor || !o.from.empty()))
    option_error("power=, floor= and from= apply to sensitivity weighting only");
  if (o.have_power && !(o.power > 0.0)) option_error("power must be greater than 0");
  if (o.have_floor && !(o.floor > 0.0 && o.floor <= 1.0)) option_error("floor must be greater than 0 and at most 1");
  if (o.have_beta && o.beta < 0.0) option_error("beta must not be negative");
  if (o.have_z0 && o.z0 <= 0.0) option_error("z0 must be greater than 0");
  if (o.have_alpha && o.alpha <= 0.0) option_error("alpha must be greater than 0");
  if (o.have_r0 && o.r0 <= 0.0) option_error("r0 must be greater than 0");
  return o;
}

// The default exponent of the distance weighting: the decay of the rows of
// the component named (2 for gx, gy, gz; 3 for the tensor), else of the
// data's components (3 when every datum is a tensor component, 2 otherwise).
// `why` gets the note for the log (empty for gz data, as ever).
double default_alpha(const Options& o, const vx::ObsSet& obs, std::string& why) {
  vx::Component c = vx::Component::gz;
  if (!o.component.empty()) {
    vx::find_component(o.component, c);
    why = std::string("  (the decay of ") + vx::component_name(c) + ")";
    return vx::is_tensor(c) ? 3.0 : 2.0;
  }
  bool all_tensor = !obs.component.empty();
  for (vx::Component d : obs.component) all_tensor = all_tensor && vx::is_tensor(d);
  if (all_tensor) why = "  (the decay of the tensor components of the data)";
  return all_tensor ? 3.0 : 2.0;
}

// Sensitivity weighting: the diagonal of G^T G summed over the data here, or
// taken from the matrix file of an earlier run on the same mesh, ground and
// data (whatever weights that run used).
std::vector<double> sensitivity_weights(const Options& o, const vx::Mesh& mesh, const vx::ColumnCounts& above,
                                        const vx::ObsSet& obs) {
  vx::to_log("          weighting: sensitivity, w = max((s/max s)^power, floor), s = sqrt(diag(G^T G))/volume\n");
  vx::to_log("              power: " + vx::trim(vx::fmt_g(o.power, 10, 3)) + (o.have_power ? "" : "  (default)") + "\n");
  vx::to_log("              floor: " + vx::trim(vx::fmt_es(o.floor, 12, 4)) + (o.have_floor ? "" : "  (default)") + "\n");
  std::vector<double> diag;
  if (o.from.empty()) {
    vx::to_log("     diag(G^T G) of: the sensitivity rows of the " + std::to_string(obs.ndata) + " data\n");
    vx::to_screen("\nCalculating sensitivity weighting ...\n");
    vx::flush_all();
    diag = vx::sensitivity_diagonal(mesh, above, obs);
  } else {
    vx::to_log("     diag(G^T G) of: matrix file " + o.from + "\n");
    vx::to_screen("\nReading the diagonal of G^T G from " + o.from + " ...\n");
    vx::flush_all();
    diag = vx::matrix_file_diagonal(o.from, mesh, above, obs, o.obs);
  }
  return vx::sensitivity_weighting(mesh, above, diag, o.power, o.floor);
}

int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  vx::elapsed_time_report("start", 0, stdout);
  if (argc >= 5) apply_thread_option(argc, argv);
  vx::print_banner("VXWEIGHT");
  if (argc < 5) vx::usage_stop(usage_text, argc - 1, "at least 4");
  Options o = parse_options(argc, argv);
  for (const std::string& input :
       {o.mesh, o.obs, o.topo == "null" || o.topo == "NULL" ? std::string() : o.topo, o.from})
    if (vx::same_file(o.out, input))
      vx::fatal_exit("\nERROR: the weight file would overwrite the input file " + input + "\n");

  // One run of vxweight in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const vx::RunLock lock("vxweight", ".", {o.out});
  vx::open_log("vxweight.log");
  vx::print_banner("VXWEIGHT", vx::log_file());
  vx::print_date_line("VXWEIGHT started on: ", vx::log_file());
  std::string cmd;
  for (int a = 0; a < argc; ++a) cmd += (a ? " " : "") + std::string(argv[a]);
  vx::to_log("\n" + cmd + "\n\n");

  const vx::Mesh mesh = vx::read_mesh(o.mesh);
  const vx::ObsSet obs = vx::read_data_files(o.obs, false);
  const vx::ColumnCounts above = vx::read_topography(o.topo, mesh);
  const vx::DataClasses cls = vx::classify_data(obs, mesh, above);
  const std::size_t below = vx::cells_below_topo(mesh, above);
  if (below == 0) vx::fatal_exit("\nERROR: every cell of the mesh lies above the topography.\n");

  std::vector<double> w;
  if (o.kind == "depth") {
    vx::warn_depth_weighting_boreholes(cls.location_type);
    if (!o.have_z0) o.z0 = vx::default_depth_z0(mesh, above, obs, cls.location_type);
    vx::to_log("          weighting: depth, w = (z + z0)^(-beta/2)\n");
    vx::to_log("               beta: " + vx::trim(vx::fmt_g(o.beta, 10, 3)) + "\n");
    vx::to_log("                 z0: " + vx::trim(vx::fmt_es(o.z0, 12, 4)) + (o.have_z0 ? "" : "  (default)") + "\n");
    w = vx::depth_weighting(mesh, above, o.z0, o.beta);
  } else if (o.kind == "sensitivity") {
    w = sensitivity_weights(o, mesh, above, obs);
  } else {
    if (!o.have_r0) o.r0 = vx::default_r0(mesh);
    std::string why;
    if (!o.have_alpha) o.alpha = default_alpha(o, obs, why);
    vx::to_log("          weighting: distance, w = (sum (mean 1/(R + r0)^alpha)^2)^(1/4), max 1\n");
    vx::to_log("              alpha: " + vx::trim(vx::fmt_g(o.alpha, 10, 3)) + why + "\n");
    vx::to_log("                 r0: " + vx::trim(vx::fmt_es(o.r0, 12, 4)) + (o.have_r0 ? "" : "  (default)") + "\n");
    vx::to_screen("\nCalculating distance weighting ...\n");
    vx::flush_all();
    w = vx::distance_weighting(mesh, above, obs, o.alpha, o.r0);
  }

  // The matrix divides by these values: every weight below the ground must be
  // a finite positive number.
  double wmin = HUGE_VAL, wmax = 0.0;
  for (int j = 0; j < mesh.ny; ++j)
    for (int i = 0; i < mesh.nx; ++i)
      for (int k = above[vx::column_index(mesh, i, j)]; k < mesh.nz; ++k) {
        const double v = w[mesh.cell(i, j, k)];
        if (!(v > 0.0) || !std::isfinite(v))
          vx::fatal_exit("\nERROR: weight of cell (" + std::to_string(i + 1) + "," + std::to_string(j + 1) + "," +
                         std::to_string(k + 1) + ") is not a positive number; change the parameters.\n");
        wmin = std::min(wmin, v);
        wmax = std::max(wmax, v);
      }

  vx::write_weight_file(o.out, w);
  std::string rep = "\n";
  rep += vx::rjust("# of cells below topo:", 30) + vx::fmt_i(static_cast<long long>(below), 8) + "\n";
  rep += vx::rjust("smallest weight:", 30) + vx::fmt_es(wmin, 13, 5) + "\n";
  rep += vx::rjust("largest weight:", 30) + vx::fmt_es(wmax, 13, 5) + "\n";
  rep += vx::rjust("weights written to:", 30) + " " + o.out + "\n\n";
  vx::to_both(rep);

  vx::elapsed_time_report("TOTAL", -1, stdout, vx::log_file());
  vx::print_date_line("VXWEIGHT ended on: ", vx::log_file());
  vx::close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxweight"); }
