// vxmatrx: the sensitivity matrix of a gravity survey on a tensor mesh.
//
//   vxmatrx input-file [nThreads]      (vxmatrx -inp prints a sample input file)
//
// Reads the mesh, the data locations, the topography and the cell weights,
// computes one row per datum (gz in mGal per g/cm3 of every cell below the
// ground), divides it by the cell weights, keeps it as float32 or as its
// large wavelet coefficients, and writes "vxrecov.mtx", the average
// sensitivity "sensitivity.txt" and, on request, the compression diagnostics.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "active_mod.h"
#include "cell_weight_mod.h"
#include "checksum_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "matrix_file_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"
#include "sens_input_mod.h"
#include "sensitivity_pipeline_mod.h"
#include "topography_mod.h"
#include "uncompressg_mod.h"

namespace {

int run(int argc, char** argv) {
  using namespace vx;
  const char* const usage = "\n   Usage: vxmatrx vxmatrx.inp  [nThreads]\n\n   For a sample input file, type: vxmatrx -inp\n";
  if (help_requested(argc, argv, usage)) return 0;
  // Thread placement of the OpenMP run time, set before any parallel region.
  setenv("KMP_AFFINITY", "scatter", 1);
  set_threads_from_args(argc, argv);
  elapsed_time_report("start", 0, stdout);
  // "-inp" keeps standard output for the sample file alone.
  const bool sample = argc >= 2 && std::string(argv[1]) == "-inp";
  print_banner("VXMATRX", sample ? stderr : stdout);
  if (argc < 2) usage_stop(usage, argc - 1, "1 or 2");

  // One run of vxmatrx in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const RunLock lock("vxmatrx", ".",
                     {"vxrecov.mtx", "sensitivity.txt", "sensitivity_compressed.txt", "data_notcompressed.txt",
                      "data_compressed.txt"});
  open_log("vxmatrx.log");
  print_banner("VXMATRX", log_file());
  if (sample) {
    print_sample_input(sens_sample_title(), sens_sample_body());
    close_log();
    return 0;
  }
  const SensInput in = read_sens_input(argv[1]);
  // A matrix file name that cannot be written stops before the long work.
  if (dist::root()) check_matrix_file_target("vxrecov.mtx");
  print_date_line("VXMATRX started on: ", log_file());
  log_sens_parameters(in);
  // Under mpirun every process must read the same files.
  if (dist::size() > 1)
    check_same_inputs({{"input file " + trim(argv[1]), input_digest(argv[1])},
                       {"mesh file " + trim(in.mesh_file), input_digest(in.mesh_file)},
                       {"data file " + trim(in.obs_file), data_files_digest(in.obs_file)},
                       {"topography " + trim(in.topo_file), input_digest(in.topo_file)},
                       {"cell weights " + trim(in.weight_spec), input_digest(in.weight_spec)}});

  const Mesh mesh = read_mesh(in.mesh_file);
  // A mesh too large for the compressed positions stops here, before the
  // data, topography and weights are read.
  if (in.settings.compressed()) padded_cube(mesh);
  const ObsSet obs = read_data_files(in.obs_file, false);
  const ColumnCounts above = read_topography(in.topo_file, mesh);
  const ActiveCells act = get_active_cells("null", mesh, above);
  const DataClasses classes = classify_data(obs, mesh, above);
  const std::vector<double> cell_weight = read_cell_weight(in.weight_spec, mesh, act);
  elapsed_time_report("init", 1, stdout, log_file());

  const SensProblem P{mesh, above, act, obs, classes.location_type, cell_weight};
  SensResult r = sensitivity_pipeline(P, in.settings, program_sink());
  if (r.compression.compressed && in.diagnostics && dist::root()) {
    write_data_file("data_notcompressed.txt", obs, r.test.d_full);
    write_data_file("data_compressed.txt", obs, r.test.d_comp);
  }
  elapsed_time_report("sens", 1, stdout, log_file());

  if (dist::root()) write_sensitivity_model(r.sens_avg, mesh, above, "sensitivity.txt");
  write_matrix_file("vxrecov.mtx", r.file);
  std::vector<double>().swap(r.file.sens_diag);
  std::vector<float>().swap(r.file.gfull);

  if (r.compression.compressed && in.diagnostics) {
    const std::vector<double> sens_comp = compressed_average(P, r, program_sink());
    if (dist::root()) write_sensitivity_model(sens_comp, mesh, above, "sensitivity_compressed.txt");
    elapsed_time_report("uncompress", 1, stdout, log_file());
  }

  std::vector<double>().swap(r.sens_avg);
  elapsed_time_report("TOTAL", -1, stdout, log_file());
  print_date_line("VXMATRX ended on: ", log_file());
  close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "matrx"); }
