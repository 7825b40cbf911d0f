// The benchmark case shared by the vxmatrx and vxrecov benchmarks.
//
// Mesh 64 x 64 x 32 cells of 100 m x 100 m x 50 m with its top at 500 m and
// no topography (131072 active cells, padded cube 32 x 64 x 64), data on a
// side x side grid over the 6400 m x 6400 m surface at elevation 510 m
// (10 m above the mesh), uniform cell weights, daub2 with threshold "1 0.05".
// Header only: every bench_<name>.cpp is its own executable.
#pragma once
#include <omp.h>

#include <cstddef>
#include <cstdio>
#include <utility>
#include <vector>

#include "active_mod.h"
#include "compress_row_mod.h"
#include "gtgprod_mod.h"
#include "kernel_mod.h"

namespace vxbench {

struct Survey {
  vx::Mesh mesh;
  vx::ColumnCounts above;
  vx::ActiveCells act;
  vx::ObsSet obs;
  std::vector<int> loc;
  std::vector<double> w;

  explicit Survey(int side = 64) {
    const int nx = 64, ny = 64, nz = 32;
    mesh = vx::make_mesh(nx, ny, nz, 0.0, 0.0, 500.0, std::vector<double>(nx, 100.0), std::vector<double>(ny, 100.0),
                         std::vector<double>(nz, 50.0));
    above.assign(mesh.ncolumns(), 0);
    act = vx::get_active_cells("null", mesh, above);
    const double step = 6400.0 / side;
    for (int j = 0; j < side; ++j)
      for (int i = 0; i < side; ++i) {
        obs.x.push_back((i + 0.5) * step);
        obs.y.push_back((j + 0.5) * step);
        obs.z.push_back(510.0);
        ++obs.ndata;
        loc.push_back(+1);
      }
    w.assign(static_cast<std::size_t>(act.ncell), 1.0);
  }

  vx::SensProblem sens_problem() const { return vx::SensProblem{mesh, above, act, obs, loc, w}; }
  vx::CellLayout layout() const { return vx::CellLayout{mesh, act, above}; }

  // Thresholds and filter of this survey (daub2, "1 0.05").
  vx::Compression compression() const {
    vx::Compression cz;
    vx::SensSettings settings;  // daub2, relative accuracy 0.05
    vx::setup_compression(cz, sens_problem(), settings);
    return cz;
  }
};

// The compressed matrix of vxmatrx: every row through its kernel, with the
// header fields and the weighted sensitivity diagonal; `nnz` receives the
// kept coefficients over all rows.
inline vx::MatrixFile compressed_matrix(const Survey& s, long long& nnz) {
  const vx::SensProblem P = s.sens_problem();
  std::fprintf(stderr, "computing %d compressed rows of %d cells ...\n", s.obs.ndata, s.act.ncell);
  vx::Compression cz = s.compression();
  std::vector<double> avg(s.w.size()), diag(s.w.size());
  nnz = vx::kernel(P, cz, avg, diag).nnz;
  return vx::matrix_file_of(P, cz, std::move(diag));
}

inline vx::SensMatrix compressed_state(const Survey& s, long long& nnz) {
  return vx::make_sens_matrix(compressed_matrix(s, nnz));
}

// Sets the thread count for one benchmark; the previous count comes back at
// the end of the scope.
struct Threads {
  int saved;
  Threads(const vx::SensMatrix&, int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(saved); }
};

}  // namespace vxbench
