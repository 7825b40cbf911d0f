#include "gmodel_mod.h"

#include <omp.h>

#include <cmath>
#include <cstdio>
#include <new>

#include "calc_fields_mod.h"
#include "component_kernel_mod.h"
#include "frame_mod.h"
#include "interrupt_mod.h"

namespace vx {

namespace {

// Per-thread work storage, created once per thread and reused for every datum.
struct ForwardWork {
  NodeTable tab;
  std::vector<AxisPieces> xp, yp;  // pieces of every x and y cell span for the current point
  std::vector<double> resp;        // responses along one column
};

inline bool in_window(double m) {
  const double am = std::fabs(m);
  return am > density_min && am < density_max;
}

// First cell below the ground of every column (x fastest) and whether the
// column holds a cell that contributes.
void live_columns(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density,
                  std::vector<int>& first, std::vector<char>& live) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const bool topo = !above.empty();
  try {
    first.assign(mesh.ncolumns(), 0);
    live.assign(mesh.ncolumns(), 0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      const int k0 = topo ? above[column_index(mesh, i, j)] : 0;
      first[col] = k0;
      const double* m = density.data() + mesh.cell(i, j, 0);
      for (int k = k0; k < nz; ++k)
        if (in_window(m[k])) {
          live[col] = 1;
          break;
        }
    }
}

}  // namespace

void gmodel(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density, const ObsSet& obs,
            std::vector<double>& gz) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  if (density.size() != mesh.ncells()) internal_stop("size(model) /= nx*ny*nz");
  if (gz.size() < static_cast<std::size_t>(obs.ndata)) internal_stop("size(gz) /= ndata");
  const bool topo = !above.empty();

  // Columns holding at least one cell that contributes; the others cost
  // nothing.  First cell below the ground per column.
  std::vector<int> first;
  std::vector<char> live;
  try {
    first.assign(mesh.ncolumns(), 0);
    live.assign(mesh.ncolumns(), 0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      const int k0 = topo ? above[column_index(mesh, i, j)] : 0;
      first[col] = k0;
      const double* m = density.data() + mesh.cell(i, j, 0);
      for (int k = k0; k < nz; ++k)
        if (in_window(m[k])) {
          live[col] = 1;
          break;
        }
    }

  to_screen(" % done:\n");
  flush_all();
  reset_progress();
  long long done = 0;
  const int ndata = obs.ndata;

  ParallelStops stops;
#pragma omp parallel
  {
    ForwardWork w;
    stops.run([&] {
      try {
        w.xp.resize(nx);
        w.yp.resize(ny);
        w.resp.resize(nz);
      } catch (const std::bad_alloc&) {
        report_allocation_failure("gmodel");
      }
    });

#pragma omp for schedule(static)
    for (int n = 0; n < ndata; ++n) {
      stops.run(poll_interrupt);
      if (stops.stopped()) continue;
      const double x0 = obs.x[n], y0 = obs.y[n], d0 = mesh.ztop - obs.z[n];
      calc_fields(w.tab, mesh, above, x0, y0, d0);
      for (int i = 0; i < nx; ++i) w.xp[i] = axis_pieces(mesh.xn, x0, i);
      for (int j = 0; j < ny; ++j) w.yp[j] = axis_pieces(mesh.yn, y0, j);

      double sum = 0.0;
      for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
          const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
          if (!live[col]) continue;
          const int k0 = first[col];
          column_response(w.tab, w.xp[i], w.yp[j], k0, nz, w.resp.data());
          const double* m = density.data() + mesh.cell(i, j, k0);
          const double* r = w.resp.data();
          // Cells in order down the column; a cell outside the density
          // window is skipped (adding an exact 0 leaves the sum unchanged).
          for (int k = 0; k < nz - k0; ++k) {
            const double mk = m[k];
            const double term = in_window(mk) ? mk * r[k] : 0.0;
            sum = sum + term;
          }
        }
      }
      gz[n] = grav_factor * sum;

#pragma omp critical(vx_gmodel_progress)
      {
        ++done;
        report_progress(done, ndata);
      }
    }
  }
  stops.rethrow();
  to_screen("\n");
  flush_all();
}

}  // namespace vx

namespace vx {

void gmodel_components(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density,
                       const ObsSet& obs, const std::vector<Component>& comps, std::vector<std::vector<double>>& out) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  if (density.size() != mesh.ncells()) internal_stop("size(model) /= nx*ny*nz");
  if (comps.empty()) internal_stop("gmodel_components without a component");
  const int nc = static_cast<int>(comps.size());
  ComponentSet set = 0;
  for (Component c : comps) set |= component_bit(c);
  std::vector<int> first;
  std::vector<char> live;
  try {
    out.assign(comps.size(), std::vector<double>(static_cast<std::size_t>(obs.ndata), 0.0));
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  live_columns(mesh, above, density, first, live);

  to_screen(" % done:\n");
  flush_all();
  reset_progress();
  long long done = 0;
  const int ndata = obs.ndata;

  ParallelStops stops;
#pragma omp parallel
  {
    ForwardWork w;
    std::vector<double> sums;
    stops.run([&] {
      try {
        w.xp.resize(nx);
        w.yp.resize(ny);
        w.resp.resize(nz);
        sums.resize(comps.size());
      } catch (const std::bad_alloc&) {
        report_allocation_failure("gmodel");
      }
    });

#pragma omp for schedule(static)
    for (int n = 0; n < ndata; ++n) {
      stops.run(poll_interrupt);
      if (stops.stopped()) continue;
      const double x0 = obs.x[n], y0 = obs.y[n], d0 = mesh.ztop - obs.z[n];
      calc_fields(w.tab, mesh, above, x0, y0, d0, false, set);
      for (int i = 0; i < nx; ++i) w.xp[i] = axis_pieces(mesh.xn, x0, i);
      for (int j = 0; j < ny; ++j) w.yp[j] = axis_pieces(mesh.yn, y0, j);

      // Per component the cells in gmodel's order (so gz adds up the same).
      std::fill(sums.begin(), sums.end(), 0.0);
      for (int j = 0; j < ny; ++j) {
        for (int i = 0; i < nx; ++i) {
          const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
          if (!live[col]) continue;
          const int k0 = first[col];
          const double* m = density.data() + mesh.cell(i, j, k0);
          for (int q = 0; q < nc; ++q) {
            component_column_response(w.tab, comps[q], w.xp[i], w.yp[j], k0, nz, w.resp.data());
            const double* r = w.resp.data();
            double sum = sums[q];
            for (int k = 0; k < nz - k0; ++k) {
              const double mk = m[k];
              const double term = in_window(mk) ? mk * r[k] : 0.0;
              sum = sum + term;
            }
            sums[q] = sum;
          }
        }
      }
      for (int q = 0; q < nc; ++q) out[q][n] = component_factor(comps[q]) * sums[q];

#pragma omp critical(vx_gmodel_progress)
      {
        ++done;
        report_progress(done, ndata);
      }
    }
  }
  stops.rethrow();
  to_screen("\n");
  flush_all();
}

}  // namespace vx
