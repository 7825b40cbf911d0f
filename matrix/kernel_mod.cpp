#include "kernel_mod.h"

#include <omp.h>

#include <cmath>
#include <new>

#include "frame_mod.h"

namespace vx {

KernelResult kernel(const SensProblem& P, Compression& cz, std::vector<double>& sens_avg,
                    std::vector<double>& sens_diag, bool diagnostics) {
  const int ndata = P.ndata();
  const std::size_t ncell = static_cast<std::size_t>(P.ncell());
  if (sens_avg.size() != ncell || sens_diag.size() != ncell || P.cell_weight.size() != ncell)
    internal_stop("size(sens) /= ncell");
  const CellLayout L = P.layout();
  const Mesh& mesh = P.mesh;
  const double* w = P.cell_weight.data();
  std::fill(sens_avg.begin(), sens_avg.end(), 0.0);
  std::fill(sens_diag.begin(), sens_diag.end(), 0.0);

  // Accuracy test: T is the forward transform of the weighted test model
  // 0.01 * w padded with zeros, so that sparse_row_dot(row, T) is the test
  // datum the compressed row predicts.
  std::vector<double> T, d_full, d_comp;
  int nn[3];
  cz.cube_dims(nn);
  if (cz.compressed) {
    try {
      std::vector<double> test_model(ncell);
      for (std::size_t k = 0; k < ncell; ++k) test_model[k] = 0.01 * w[k];
      T.assign(cz.dims.nw(), 0.0);
      model_to_cube(L, test_model, T.data(), cz.dims, 0);
      d_full.assign(static_cast<std::size_t>(ndata), 0.0);
      d_comp.assign(static_cast<std::size_t>(ndata), 0.0);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("kernel");
    }
    wtn(cz.filter, T.data(), nn, 1);
  }

  to_screen("\nCalculating sensitivity matrix ...\n % done:\n");
  flush_all();
  reset_progress();
  long long done = 0;
  long long nnz_total = 0;

  ParallelStops stops;
#pragma omp parallel default(shared)
  {
    // Thread-private storage, created once for the whole loop.
    std::vector<double> g, avg, diag;
    NodeTable tab;
    CompressWork work;
    long long nnz = 0;
    stops.run([&] {
      try {
        g.assign(ncell, 0.0);
        avg.assign(ncell, 0.0);
        diag.assign(ncell, 0.0);
      } catch (const std::bad_alloc&) {
        report_allocation_failure("kernel g");
      }
      if (cz.compressed) alloc_work(work, cz.dims);
    });

#pragma omp for schedule(static)
    for (int i = 0; i < ndata; ++i) {
      stops.run([&] {
      try {
        calc_row(tab, mesh, P.above, P.obs.x[i], P.obs.y[i], mesh.ztop - P.obs.z[i], g);
        // One pass: unweighted statistics and test datum, then weighting.
        double* gi = g.data();
        double dsum = 0.0;
        for (std::size_t k = 0; k < ncell; ++k) {
          const double v = gi[k];
          avg[k] += std::fabs(v);
          dsum += 0.01 * v;
          const double vw = v / w[k];
          gi[k] = vw;
          diag[k] += vw * vw;
        }
        if (cz.compressed) {
          d_full[i] = dsum;
          compress_row(cz, L, g, cz.rows[i], nnz, P.location_type[i], work);
          d_comp[i] = sparse_row_dot(cz.rows[i], T.data());
        } else {
          float* col = cz.gfull.data() + static_cast<std::size_t>(i) * ncell;
          for (std::size_t k = 0; k < ncell; ++k) col[k] = static_cast<float>(gi[k]);
        }
      } catch (const std::bad_alloc&) {
        report_allocation_failure("kernel g");
      }
      });
#pragma omp critical(vx_kernel_progress)
      {
        ++done;
        report_progress(done, ndata);
      }
    }

    std::vector<double>().swap(g);
    dealloc_work(work);
#pragma omp critical(vx_kernel_merge)
    if (!stops.stopped()) {
      for (std::size_t k = 0; k < ncell; ++k) {
        sens_avg[k] += avg[k];
        sens_diag[k] += diag[k];
      }
      nnz_total += nnz;
    }
  }
  stops.rethrow();

  for (std::size_t k = 0; k < ncell; ++k) sens_avg[k] /= ndata;

  KernelResult res;
  res.nnz = nnz_total;
  if (cz.compressed)
    res.relative_error =
        compression_report(P.ncell(), ndata, nnz_total, &d_full, &d_comp, P.obs, diagnostics);
  return res;
}

}  // namespace vx
