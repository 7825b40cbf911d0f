// vxmatrx: the sensitivity matrix of a gravity survey on a tensor mesh.
//
//   vxmatrx input-file [nThreads]      (vxmatrx -inp prints a sample input file)
//
// Reads the mesh, the data locations, the topography and the cell weights,
// computes one row per datum (gz in mGal per g/cm3 of every cell below the
// ground), divides it by the cell weights, keeps it as float32 or as its
// large wavelet coefficients, and writes "vxrecov.mtx", the average
// sensitivity "sensitivity.txt" and, on request, the compression diagnostics.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "calc_row_mod.h"
#include "cell_weight_mod.h"
#include "checksum_mod.h"
#include "compress_row_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "kernel_mod.h"
#include "matrix_file_mod.h"
#include "mesh_mod.h"
#include "obs_mod.h"
#include "run_lock_mod.h"
#include "sens_input_mod.h"
#include "topography_mod.h"
#include "uncompressg_mod.h"

namespace {

// Contiguous blocks of rows, one per process, of nearly equal cost: a
// borehole datum splits the cells its column crosses and costs about a
// fifth more than a surface datum.
std::vector<std::int64_t> row_blocks(const vx::SensProblem& P) {
  std::vector<double> cost(static_cast<std::size_t>(P.ndata()));
  for (int i = 0; i < P.ndata(); ++i) cost[i] = P.location_type[i] < 0 ? 1.2 : 1.0;
  return vx::dist::balanced_blocks(cost, vx::dist::size());
}

// The per-cell sums of every process added (in a fixed order), the test data
// of every block gathered, the kept coefficients counted over all rows.
void gather_results(vx::KernelResult& kr, std::vector<double>& sens_avg, std::vector<double>& sens_diag,
                    const std::vector<std::int64_t>& blocks) {
  using namespace vx;
  if (dist::size() == 1) return;
  dist::allreduce_sum(sens_avg.data(), sens_avg.size());
  dist::allreduce_sum(sens_diag.data(), sens_diag.size());
  dist::allreduce_sum(&kr.nnz, 1);
  for (std::vector<double>* v : {&kr.d_full, &kr.d_comp, &kr.b_full, &kr.b_comp})
    if (!v->empty()) dist::allgather_blocks(v->data(), blocks);
}

int run(int argc, char** argv) {
  using namespace vx;
  const char* const usage = "\n   Usage: vxmatrx vxmatrx.inp  [nThreads]\n\n   For a sample input file, type: vxmatrx -inp\n";
  if (help_requested(argc, argv, usage)) return 0;
  // Thread placement of the OpenMP run time, set before any parallel region.
  setenv("KMP_AFFINITY", "scatter", 1);
  set_threads_from_args(argc, argv);
  elapsed_time_report("start", 0, stdout);
  print_banner("VXMATRX");
  if (argc < 2) usage_stop(usage, argc - 1, "1 or 2");

  // One run of vxmatrx in this folder at a time (held until the run ends); the
  // temporaries of its outputs that killed runs left go.
  const RunLock lock("vxmatrx", ".",
                     {"vxrecov.mtx", "sensitivity.txt", "sensitivity_compressed.txt", "data_notcompressed.txt",
                      "data_compressed.txt"});
  open_log("vxmatrx.log");
  print_banner("VXMATRX", log_file());
  if (std::string(argv[1]) == "-inp") {
    to_both(sens_sample_text());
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
  if (in.wavelet.compare(0, 4, "none") != 0 && in.wavelet.compare(0, 4, "NONE") != 0) padded_cube(mesh);
  const ObsSet obs = read_data_files(in.obs_file, false);
  const ColumnCounts above = read_topography(in.topo_file, mesh);
  const ActiveCells act = get_active_cells("null", mesh, above);
  const DataClasses classes = classify_data(obs, mesh, above);
  const std::vector<double> cell_weight = read_cell_weight(in.weight_spec, mesh, act);
  elapsed_time_report("init", 1, stdout, log_file());

  const SensProblem P{mesh, above, act, obs, classes.location_type, cell_weight};
  std::vector<double> sens_avg(static_cast<std::size_t>(act.ncell), 0.0);
  std::vector<double> sens_diag(static_cast<std::size_t>(act.ncell), 0.0);

  // Under mpirun each process computes a contiguous block of rows.
  const std::vector<std::int64_t> blocks = row_blocks(P);
  const int r0 = static_cast<int>(blocks[dist::rank()]), r1 = static_cast<int>(blocks[dist::rank() + 1]);
  Compression cz;
  setup_compression(cz, P, in.wavelet, in.threshold, r0, r1);
  // VX_EXACT_ROWS=1 asks for the closed form in every cell of compressed rows too.
  if (const char* e = std::getenv("VX_EXACT_ROWS")) cz.far_field = !(*e && std::string(e) != "0");
  KernelResult kr = kernel(P, cz, sens_avg, sens_diag);
  gather_results(kr, sens_avg, sens_diag, blocks);
  if (cz.compressed)
    compression_report(P.ncell(), P.ndata(), kr.nnz, &kr.d_full, &kr.d_comp, obs, in.diagnostics && dist::root(),
                       &kr.b_full, &kr.b_comp);
  elapsed_time_report("sens", 1, stdout, log_file());

  if (dist::root()) write_sensitivity_model(sens_avg, mesh, above, "sensitivity.txt");

  MatrixFile mf = matrix_file_of(P, cz, std::move(sens_diag));
  mf.row_begin = r0;
  mf.row_end = r1;
  mf.row_offsets = blocks;
  write_matrix_file("vxrecov.mtx", mf);
  std::vector<double>().swap(mf.sens_diag);
  std::vector<float>().swap(mf.gfull);

  if (cz.compressed && in.diagnostics) {
    std::vector<double> sens_comp;
    uncompressg(P, cz, mf.rows, sens_comp);
    dist::allreduce_sum(sens_comp.data(), sens_comp.size());
    if (dist::root()) write_sensitivity_model(sens_comp, mesh, above, "sensitivity_compressed.txt");
    elapsed_time_report("uncompress", 1, stdout, log_file());
  }

  std::vector<double>().swap(sens_avg);
  elapsed_time_report("TOTAL", -1, stdout, log_file());
  print_date_line("VXMATRX ended on: ", log_file());
  close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "matrx"); }
