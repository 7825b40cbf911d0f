/*
 * Builds the cell weights of the sensitivity matrix in three ways: a power of depth below the
 * ground, the fourth root of the summed squared box means of inverse distance to the data, or a
 * floored power of sqrt(diag(G^T G)) per unit volume. That diagonal is either computed from the
 * rows or read back from a matrix file. Each builder fills the cells below the ground column by
 * column, using the air counts in `above`. It normalises where its formula says, and only then
 * copies the top ground value upwards with fill_air_cells.
 */
#include "weighting_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <omp.h>

#include "atomic_file_mod.h"
#include "calc_row_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "interrupt_mod.h"
#include "matrix_file_mod.h"

namespace vx {

namespace {

// Index of the column that holds coordinate c on an axis with nodes n[0..N]
// (clamped to the first or last cell beyond the ends).
int clamp_cell(const std::vector<double>& n, double c) {
  const int N = static_cast<int>(n.size()) - 1;
  const auto it = std::upper_bound(n.begin(), n.end(), c);
  // upper_bound finds the first node greater than c, so one less is the cell whose left node is at
  // or below c. With nodes {0, 10, 20}, c = 15 gives 1, c = -5 gives -1 clamped to 0, and c >= 20
  // gives 2 clamped to 1.
  int idx = static_cast<int>(it - n.begin()) - 1;
  return std::min(std::max(idx, 0), N - 1);
}

// Air cells take the value of the first cell below the ground of their
// column, or 1 when the whole column is air.
void fill_air_cells(const Mesh& m, const ColumnCounts& above, std::vector<double>& w) {
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i) {
      const int L = above[column_index(m, i, j)];
      // L counts the air cells, so index L is the first ground cell; L >= nz means the column is
      // air throughout and takes 1.
      const double v = L < m.nz ? w[m.cell(i, j, L)] : 1.0;
      for (int k = 0; k < std::min(L, m.nz); ++k) w[m.cell(i, j, k)] = v;
    }
}

// Gauss-Legendre nodes and weights on [-1, 1].
constexpr double g2x = 0.5773502691896257;
constexpr double g4x[2] = {0.3399810435848563, 0.8611363115940526};
constexpr double g4w[2] = {0.6521451548625461, 0.3478548451374538};

// The near tier with the point inside makes 2 parts of 3 segments of 4 points, which is 24 per
// axis.
constexpr int max_axis_points = 24;

struct AxisRule {
  int n = 0;
  double x[max_axis_points];
  double w[max_axis_points];  // sum of w = length of the interval
  // Two symmetric pairs per call; the weights h*g4w sum to 2h = b - a.
  void add_gauss4(double a, double b) {
    const double c = 0.5 * (a + b), h = 0.5 * (b - a);
    for (int q = 0; q < 2; ++q) {
      x[n] = c - h * g4x[q]; w[n++] = h * g4w[q];
      x[n] = c + h * g4x[q]; w[n++] = h * g4w[q];
    }
  }
  void add_gauss2(double a, double b) {
    const double c = 0.5 * (a + b), h = 0.5 * (b - a);
    x[n] = c - h * g2x; w[n++] = h;
    x[n] = c + h * g2x; w[n++] = h;
  }
  // Part [a, b] graded towards end `toward` (a or b): segments of 1/2, 1/4
  // and 1/4 of the part, the short ones next to the point.
  void add_graded(double a, double b, bool toward_b) {
    if (!(b > a)) return;
    const double L = b - a;
    if (toward_b) {
      add_gauss4(a, a + 0.5 * L);
      add_gauss4(a + 0.5 * L, a + 0.75 * L);
      add_gauss4(a + 0.75 * L, b);
    } else {
      add_gauss4(a, a + 0.25 * L);
      add_gauss4(a + 0.25 * L, a + 0.5 * L);
      add_gauss4(a + 0.5 * L, b);
    }
  }
};

enum class Tier { far, mid, near };

void make_rule(AxisRule& r, double a, double b, double c, Tier t) {
  r.n = 0;
  switch (t) {
    case Tier::far: r.add_gauss2(a, b); break;
    case Tier::mid: r.add_gauss4(a, b); break;
    case Tier::near:
      // Only a point strictly inside splits the interval; otherwise the whole interval is graded
      // towards b when c >= b, else towards a.
      if (c > a && c < b) {
        r.add_graded(a, c, true);
        r.add_graded(c, b, false);
      } else {
        r.add_graded(a, b, c >= b);
      }
      break;
  }
}

double gap1(double a, double b, double c) { return c < a ? a - c : (c > b ? c - b : 0.0); }

template <class Kernel>
double box_mean_impl(const Box& b, double x, double y, double d, double r0, Kernel f) {
  const double hx = b.x2 - b.x1, hy = b.y2 - b.y1, hd = b.d2 - b.d1;
  const double h = std::max(hx, std::max(hy, hd));
  const double gx = gap1(b.x1, b.x2, x), gy = gap1(b.y1, b.y2, y), gd = gap1(b.d1, b.d2, d);
  const double g = std::sqrt(gx * gx + gy * gy + gd * gd);
  // One tier serves all three axes. With a largest side of 10 m, a gap of 40 m gives far (8
  // points), 10 m gives mid (64) and 2 m gives near.
  const Tier t = g >= 3.0 * h ? Tier::far : (g >= 0.5 * h ? Tier::mid : Tier::near);
  AxisRule rx, ry, rd;
  make_rule(rx, b.x1, b.x2, x, t);
  make_rule(ry, b.y1, b.y2, y, t);
  make_rule(rd, b.d1, b.d2, d, t);
  double sum = 0.0;
  for (int c = 0; c < rd.n; ++c) {
    const double ez = rd.x[c] - d, ez2 = ez * ez;
    double sy = 0.0;
    for (int bq = 0; bq < ry.n; ++bq) {
      const double ey = ry.x[bq] - y, eyz2 = ey * ey + ez2;
      double sx = 0.0;
      for (int a = 0; a < rx.n; ++a) {
        const double ex = rx.x[a] - x;
        // Adding r0 to the distance keeps the kernel at most 1/r0^alpha, even at a node that
        // coincides with the point.
        sx += rx.w[a] * f(std::sqrt(ex * ex + eyz2) + r0);
      }
      sy += ry.w[bq] * sx;
    }
    sum += rd.w[c] * sy;
  }
  // Each axis's weights sum to its side, so dividing by the volume gives the mean; a kernel of 1
  // returns 1.
  return sum / (hx * hy * hd);
}

struct InvSquare {
  double operator()(double t) const { return 1.0 / (t * t); }
};
struct InvPower {
  double alpha;
  double operator()(double t) const { return std::pow(t, -alpha); }
};

}  // namespace

// For beta = 2, z0 = 5 and z = 15 the weight is 20^-1 = 0.05.
double depth_weight(double z, double z0, double beta) { return std::pow(z + z0, -0.5 * beta); }

double default_depth_z0(const Mesh& mesh, const ColumnCounts& above, const ObsSet& obs,
                        const std::vector<int>& location_type) {
  double sum = 0.0;
  long n = 0;
  for (int q = 0; q < obs.ndata; ++q) {
    if (!location_type.empty() && location_type[q] < 0) continue;
    const int i = clamp_cell(mesh.xn, obs.x[q]);
    const int j = clamp_cell(mesh.yn, obs.y[q]);
    const int L = above[column_index(mesh, i, j)];
    // zn holds depths below the mesh top, so ztop - zn[L] is the ground elevation of the column; L
    // = nz reads the bottom node.
    const double ground = mesh.ztop - mesh.zn[L];
    sum += obs.z[q] - ground;
    ++n;
  }
  const double mean_height = n > 0 ? sum / n : 0.0;
  const double thinnest = *std::min_element(mesh.dz.begin(), mesh.dz.end());
  // Data 2 m above the ground and a thinnest layer of 10 m give z0 = 5.
  return std::max(mean_height, 0.5 * thinnest);
}

std::vector<double> depth_weighting(const Mesh& m, const ColumnCounts& above, double z0, double beta) {
  std::vector<double> w(m.ncells(), 1.0);
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i) {
      const int L = above[column_index(m, i, j)];
      for (int k = L; k < m.nz; ++k) {
        // This is the cell centre's depth below its column's ground: with nodes 0, 10, 20 and L =
        // 1, cell k = 1 has z = 15 - 10 = 5.
        const double z = 0.5 * (m.zn[k] + m.zn[k + 1]) - m.zn[L];
        w[m.cell(i, j, k)] = depth_weight(z, z0, beta);
      }
    }
  fill_air_cells(m, above, w);
  return w;
}

double box_mean_inverse_distance(const Box& b, double x, double y, double d, double alpha, double r0) {
  if (alpha == 2.0) return box_mean_impl(b, x, y, d, r0, InvSquare{});
  return box_mean_impl(b, x, y, d, r0, InvPower{alpha});
}

double default_r0(const Mesh& m) {
  double h = *std::min_element(m.dx.begin(), m.dx.end());
  h = std::min(h, *std::min_element(m.dy.begin(), m.dy.end()));
  h = std::min(h, *std::min_element(m.dz.begin(), m.dz.end()));
  return 0.1 * h;
}

std::vector<double> distance_weighting(const Mesh& m, const ColumnCounts& above, const ObsSet& obs,
                                       double alpha, double r0) {
  std::vector<double> w(m.ncells(), 1.0);
  const long ncol = static_cast<long>(m.ncolumns());
  const int nd = obs.ndata;
  // Data depths below the mesh top, once.
  std::vector<double> dd(nd);
  for (int q = 0; q < nd; ++q) dd[q] = m.ztop - obs.z[q];
  const bool square = alpha == 2.0;

  // Columns differ in cost (near cells take more points): dynamic schedule.
  // Each cell's sum runs over the data in file order, so the result does not
  // depend on the thread count.
#pragma omp parallel for schedule(dynamic, 4)
  for (long c = 0; c < ncol; ++c) {
    const int j = static_cast<int>(c / m.nx), i = static_cast<int>(c % m.nx);
    const int L = above[column_index(m, i, j)];
    for (int k = L; k < m.nz; ++k) {
      const Box b{m.xn[i], m.xn[i + 1], m.yn[j], m.yn[j + 1], m.zn[k], m.zn[k + 1]};
      double s = 0.0;
      for (int q = 0; q < nd; ++q) {
        const double v = square ? box_mean_impl(b, obs.x[q], obs.y[q], dd[q], r0, InvSquare{})
                                : box_mean_impl(b, obs.x[q], obs.y[q], dd[q], r0, InvPower{alpha});
        s += v * v;
      }
      // For one datum with a mean of 1e-4, s = 1e-8 and w = 1e-2.
      w[m.cell(i, j, k)] = std::sqrt(std::sqrt(s));
    }
  }

  // The maximum runs over ground cells only, so the initial 1 of air cells does not set the scale.
  double wmax = 0.0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) wmax = std::max(wmax, w[m.cell(i, j, k)]);
  if (wmax > 0.0 && std::isfinite(wmax))
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) w[m.cell(i, j, k)] /= wmax;
  // This comes after normalisation, so air cells copy the normalised top ground value.
  fill_air_cells(m, above, w);
  return w;
}

std::vector<double> sensitivity_diagonal(const Mesh& m, const ColumnCounts& above, const ObsSet& obs) {
  const std::size_t ncells = m.ncells();
  const int nd = obs.ndata;
  // Each thread adds only into its own array, so the sums need no lock.
  const int nthreads = omp_get_max_threads();
  std::vector<std::vector<double>> acc(static_cast<std::size_t>(nthreads));
  to_screen(" % done:\n");
  flush_all();
  Progress progress(nd);
  long long done = 0;
  ParallelStops stops;
#pragma omp parallel default(shared) num_threads(nthreads)
  {
    const int tid = omp_get_thread_num();
    NodeTable tab;
    std::vector<double> column, row;
    // Setup runs under stops, so a failed allocation is kept rather than thrown out of the
    // parallel region; stops.rethrow raises it after the region.
    stops.run([&] {
      acc[tid].assign(ncells, 0.0);
      column.assign(static_cast<std::size_t>(m.nz), 0.0);
      if (!obs.component.empty()) row.assign(cells_below_topo(m, above), 0.0);
    });
    // The hot loop: one row per datum, its squares added column by column.
#pragma omp for schedule(static)
    for (int q = 0; q < nd; ++q) {
      stops.run([&] {
        poll_interrupt();
        double* sum = acc[tid].data();
        const Component comp = datum_component(obs, q);
        if (comp != Component::gz) {
          // The row of another component, whole, in row order (columns with
          // the northing index outermost, each from the ground down).
          component_row(tab, m, above, obs.x[q], obs.y[q], m.ztop - obs.z[q], comp, row);
          // r must walk the cells in the order component_row fills the row, with 0 air cells when
          // `above` is empty.
          std::size_t r = 0;
          for (int j = 0; j < m.ny; ++j)
            for (int i = 0; i < m.nx; ++i)
              for (int k = above.empty() ? 0 : above[column_index(m, i, j)]; k < m.nz; ++k, ++r)
                sum[m.cell(i, j, k)] += row[r] * row[r];
          return;
        }
        for_each_row_column(
            tab, m, above, obs.x[q], obs.y[q], m.ztop - obs.z[q], true,
            [&](std::size_t, std::size_t) { return column.data(); },
            [&](int i, int j, int top, std::size_t, const double* g, std::size_t len) {
              // Depth runs fastest in cell order, so the segment from cell top downwards is
              // contiguous and takes len values in place.
              double* s = sum + m.cell(i, j, top);
              for (std::size_t k = 0; k < len; ++k) s[k] += g[k] * g[k];
            },
            [](int) {});
      });
#pragma omp critical(vx_sensitivity_progress)
      {
        ++done;
        progress.report(done);
      }
    }
    dealloc_fields(tab);
  }
  stops.rethrow();
  std::vector<double> diag(ncells, 0.0);
  // Adding the arrays in thread order keeps the sums fixed for a fixed thread count. Arrays left
  // empty are skipped, and each array is freed by swap once added.
  for (int t = 0; t < nthreads; ++t) {
    if (acc[t].empty()) continue;
    for (std::size_t c = 0; c < ncells; ++c) diag[c] += acc[t][c];
    std::vector<double>().swap(acc[t]);
  }
  return diag;
}

std::vector<double> diagonal_from_matrix(const Mesh& m, const ColumnCounts& above, const std::vector<double>& sens_diag,
                                         const std::vector<double>& cell_weight) {
  std::vector<double> diag(m.ncells(), 0.0);
  std::size_t r = 0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = std::min(above[column_index(m, i, j)], m.nz); k < m.nz; ++k, ++r) {
        if (r >= sens_diag.size() || r >= cell_weight.size()) internal_stop("size(sens_diag) /= ncell");
        // The stored value is the sum of (G/w)^2, so multiplying by w^2 restores the sum of G^2;
        // sens_diag 4 and w 0.5 give D = 1.
        diag[m.cell(i, j, k)] = sens_diag[r] * cell_weight[r] * cell_weight[r];
      }
  if (r != sens_diag.size() || r != cell_weight.size()) internal_stop("size(sens_diag) /= ncell");
  return diag;
}

std::vector<double> matrix_file_diagonal(const std::string& path, const Mesh& mesh, const ColumnCounts& above,
                                         const ObsSet& obs, const std::string& obs_name) {
  const MatrixFile mf = read_matrix_file(path);
  const Mesh& mm = mf.mesh;
  bool same = mm.nx == mesh.nx && mm.ny == mesh.ny && mm.nz == mesh.nz && mf.above == above;
  // The tolerance is relative with an absolute floor: b = 5000 m allows 5e-3 m, and |b| below 1
  // allows 1e-6 m.
  const auto close = [](double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); };
  for (int a = 0; same && a <= mesh.nx; ++a) same = close(mm.xn[a], mesh.xn[a]);
  for (int a = 0; same && a <= mesh.ny; ++a) same = close(mm.yn[a], mesh.yn[a]);
  for (int a = 0; same && a <= mesh.nz; ++a) same = close(mm.zn[a], mesh.zn[a]);
  if (same) same = close(mm.ztop, mesh.ztop);
  if (!same)
    fatal_exit("\nERROR: the matrix file " + path + " was not computed on this mesh and topography; no sensitivity "
               "weighting.\n");
  if (mf.ndata != obs.ndata)
    fatal_exit("\nERROR: the matrix file " + path + " holds " + std::to_string(mf.ndata) + " data, " + obs_name + " " +
               std::to_string(obs.ndata) + ".\n");
  check_data_locations(mf, obs);
  check_data_components(mf, obs);
  return diagonal_from_matrix(mesh, above, mf.sens_diag, mf.cell_weight);
}

std::vector<double> sensitivity_weighting(const Mesh& m, const ColumnCounts& above, const std::vector<double>& diag,
                                          double power, double floor) {
  if (diag.size() != m.ncells()) internal_stop("size(diag) /= ncells");
  std::vector<double> w(m.ncells(), 1.0);
  double smax = 0.0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) {
        const double d = diag[m.cell(i, j, k)];
        // Cells with D <= 0 get s = 0 and end at the floor.
        const double s = d > 0.0 ? std::sqrt(d) / m.volume(i, j, k) : 0.0;
        w[m.cell(i, j, k)] = s;
        if (std::isfinite(s)) smax = std::max(smax, s);
      }
  if (!(smax > 0.0))
    fatal_exit("\nERROR: no cell below the ground is seen by the data; no sensitivity weighting.\n");
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = above[column_index(m, i, j)]; k < m.nz; ++k) {
        double& v = w[m.cell(i, j, k)];
        // Clamping to 1 sends an infinite s, which the maximum left out, to 1.
        const double r = std::min(v / smax, 1.0);
        // With p = 0.5 and a floor of 1e-3, r = 1e-4 gives 1e-2, while r = 1e-8 gives 1e-4 and is
        // raised to 1e-3.
        v = std::max(r > 0.0 ? std::pow(r, power) : 0.0, floor);
      }
  fill_air_cells(m, above, w);
  return w;
}

void write_weight_file(const std::string& name, const std::vector<double>& w) {
  std::string text;
  text.reserve(w.size() * 14);
  for (double v : w) {
    text += fmt_es(v, 13, 6);
    text += '\n';
  }
  write_file_atomic(name, text);
}

void warn_depth_weighting_boreholes(const std::vector<int>& location_type) {
  for (int t : location_type)
    if (t != 1) {
      warn_both("\nWARNING: depth weighting is meant for surface data; borehole data are left out of z0.\n\n");
      return;
    }
}

}  // namespace vx
