#include "gmodel_mod.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "calc_fields_mod.h"
#include "component_kernel_mod.h"
#include "node_line_kernel.h"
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

// The part of the model that contributes.  Per column (x fastest): its
// first cell below the ground, whether it holds a cell inside the density
// window, and the cells [ka, kb) from the first to the last such cell
// (ka = kb when none).  The live columns in the order of the sums (northing
// outer, easting inner), and the depth-node ranges of the mesh node lines
// (table indices >= 1) that the live columns read: a column's cells ka..kb-1
// read depth nodes ka..kb on its four edges.  The lines through the point's
// own coordinates (table index 0) depend on the datum: point_line_ranges.
struct LiveModel {
  std::vector<int> first, ka, kb;
  std::vector<char> live;
  std::vector<int> cols;
  LineRanges lines;
};

inline std::size_t table_line(const Mesh& mesh, int ti, int tj) {
  return static_cast<std::size_t>(ti) + static_cast<std::size_t>(mesh.nx + 2) * static_cast<std::size_t>(tj);
}

// Widens the range of table line l to depth nodes [lo, hi).
inline void widen(LineRanges& r, std::size_t l, int lo, int hi) {
  if (r.hi[l] == 0) {
    r.lo[l] = lo;
    r.hi[l] = hi;
  } else {
    r.lo[l] = std::min(r.lo[l], lo);
    r.hi[l] = std::max(r.hi[l], hi);
  }
}

LiveModel live_model(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const bool topo = !above.empty();
  LiveModel lm;
  const std::size_t nlines = table_line(mesh, 0, ny + 2);
  try {
    lm.first.assign(mesh.ncolumns(), 0);
    lm.ka.assign(mesh.ncolumns(), 0);
    lm.kb.assign(mesh.ncolumns(), 0);
    lm.live.assign(mesh.ncolumns(), 0);
    lm.cols.reserve(mesh.ncolumns());
    lm.lines.lo.assign(nlines, 0);
    lm.lines.hi.assign(nlines, 0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      const int k0 = topo ? above[column_index(mesh, i, j)] : 0;
      lm.first[col] = k0;
      const double* m = density.data() + mesh.cell(i, j, 0);
      int ka = k0;
      while (ka < nz && !in_window(m[ka])) ++ka;
      if (ka >= nz) {
        lm.ka[col] = lm.kb[col] = k0;
        continue;
      }
      int kb = nz;
      while (!in_window(m[kb - 1])) --kb;
      lm.ka[col] = ka;
      lm.kb[col] = kb;
      lm.live[col] = 1;
      lm.cols.push_back(static_cast<int>(col));
      for (int tj = j + 1; tj <= j + 2; ++tj)
        for (int ti = i + 1; ti <= i + 2; ++ti) widen(lm.lines, table_line(mesh, ti, tj), ka, kb + 1);
    }
  return lm;
}

// The ranges of the lines through the point's coordinates (table index 0),
// for the datum whose pieces are xp, yp: read only by the live columns that
// the point's vertical planes split.  Clears them first.
void point_line_ranges(const Mesh& mesh, const LiveModel& lm, const std::vector<AxisPieces>& xp,
                       const std::vector<AxisPieces>& yp, LineRanges& r) {
  const int nx = mesh.nx, ny = mesh.ny;
  for (int tj = 0; tj <= ny + 1; ++tj) r.lo[table_line(mesh, 0, tj)] = r.hi[table_line(mesh, 0, tj)] = 0;
  for (int ti = 0; ti <= nx + 1; ++ti) r.lo[table_line(mesh, ti, 0)] = r.hi[table_line(mesh, ti, 0)] = 0;
  const auto add_column = [&](int i, int j) {
    const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
    if (!lm.live[col]) return;
    const AxisPieces &px = xp[i], &py = yp[j];
    for (int q = 0; q < py.n; ++q)
      for (int p = 0; p < px.n; ++p)
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) {
            const int ti = px.p[p][a], tj = py.p[q][b];
            if (ti == 0 || tj == 0) widen(r, table_line(mesh, ti, tj), lm.ka[col], lm.kb[col] + 1);
          }
  };
  for (int i = 0; i < nx; ++i)
    if (xp[i].n == 2)
      for (int j = 0; j < ny; ++j) add_column(i, j);
  for (int j = 0; j < ny; ++j)
    if (yp[j].n == 2)
      for (int i = 0; i < nx; ++i)
        if (xp[i].n != 2) add_column(i, j);
}

// Adds the terms of the cells of a live column to sum, in order down the
// column, from the responses r[0..kb-ka) of its cells ka..kb-1: the same
// sum, bit for bit, as adding every cell from the first below the ground
// (k0) to the bottom with the empty ones as exact zeros.  A run of exact
// zeros changes the sum only from -0 to +0, which one addition of 0 does
// as well.
inline double add_column_terms(double sum, const double* m, const double* r, int k0, int ka, int kb, int nz) {
  if (ka > k0) sum = sum + 0.0;
  for (int k = 0; k < kb - ka; ++k) {
    const double mk = m[k];
    const double term = in_window(mk) ? mk * r[k] : 0.0;
    sum = sum + term;
  }
  if (kb < nz) sum = sum + 0.0;
  return sum;
}

}  // namespace

void gmodel(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density, const ObsSet& obs,
            std::vector<double>& gz, ForwardPath path) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  if (density.size() != mesh.ncells()) internal_stop("size(model) /= nx*ny*nz");
  if (!above.empty() && above.size() != mesh.ncolumns()) internal_stop("size(cells_above_topo) /= nx*ny");
  if (gz.size() < static_cast<std::size_t>(obs.ndata)) internal_stop("size(gz) /= ndata");
  const bool dense = path == ForwardPath::dense;

  // The columns holding a cell that contributes, and the node lines they
  // read; the rest of the model costs nothing.
  const LiveModel lm = live_model(mesh, above, density);

  to_screen(" % done:\n");
  flush_all();
  long long done = 0;
  const int ndata = obs.ndata;
  Progress progress(ndata);

  ParallelStops stops;
#pragma omp parallel
  {
    ForwardWork w;
    LineRanges ranges;
    stops.run([&] {
      try {
        w.xp.resize(nx);
        w.yp.resize(ny);
        w.resp.resize(nz);
        if (!dense) ranges = lm.lines;
      } catch (const std::bad_alloc&) {
        report_allocation_failure("gmodel");
      }
    });

#pragma omp for schedule(static)
    for (int n = 0; n < ndata; ++n) {
      stops.run(poll_interrupt);
      if (stops.stopped()) continue;
      const double x0 = obs.x[n], y0 = obs.y[n], d0 = mesh.ztop - obs.z[n];
      for (int i = 0; i < nx; ++i) w.xp[i] = axis_pieces(mesh.xn, x0, i);
      for (int j = 0; j < ny; ++j) w.yp[j] = axis_pieces(mesh.yn, y0, j);

      double sum = 0.0;
      if (dense) {
        calc_fields(w.tab, mesh, above, x0, y0, d0);
        for (int j = 0; j < ny; ++j) {
          for (int i = 0; i < nx; ++i) {
            const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
            if (!lm.live[col]) continue;
            const int k0 = lm.first[col];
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
      } else {
        point_line_ranges(mesh, lm, w.xp, w.yp, ranges);
        calc_fields_lines(w.tab, mesh, x0, y0, d0, ranges);
        for (const int col : lm.cols) {
          const int i = col % nx, j = col / nx;
          const int ka = lm.ka[col], kb = lm.kb[col];
          column_response(w.tab, w.xp[i], w.yp[j], ka, kb, w.resp.data());
          sum = add_column_terms(sum, density.data() + mesh.cell(i, j, ka), w.resp.data(), lm.first[col], ka, kb, nz);
        }
      }
      gz[n] = grav_factor * sum;

#pragma omp critical(vx_gmodel_progress)
      {
        ++done;
        progress.report(done);
      }
    }
  }
  stops.rethrow();
  to_screen("\n");
  flush_all();
}

}  // namespace vx

namespace vx {

namespace {

inline int padded_len(int n) { return (n + node_line_block - 1) / node_line_block * node_line_block; }

// The forward sum of the components other than gz, written as a sum over
// the node lines.  A cell's response is the eight-corner combination of the
// node functions, so the model's field is sum over nodes of W(node) N(node)
// with W the density differences around the node: W = sum over the (up to
// four) columns meeting at the node line of mu_x mu_y (m_{k-1} - m_k), mu = +1
// where the node is the cell's upper bound (east, north), -1 at its lower.
// W does not depend on the point.  The mirrored tables (distances a, b) turn
// mu_x to -mu_x west of the point, and a component odd in x turns it back:
// a node line west (south) of the point carries the sign -1 for a component
// even in x (y).  This holds for every column whose cells lie wholly on one
// side of the point in x and in y; the columns whose span reaches the point's
// x or y (the ones split into pieces, or with a face through the point) are
// summed piece by piece from stored table lines instead (the node lines they
// use, and the lines through the point's own coordinates).
struct NodeWeights {
  int stride = 0;                 // per node line: padded(nz + 1) + one block of zeros
  std::vector<double> w;          // (nx + 1) (ny + 1) lines, node (n, m) at (n + (nx + 1) m) * stride
  std::vector<int> kfirst, klast; // depth nodes [kfirst, klast) hold the non-zero weights (kfirst = klast: none)
  std::vector<double> wcol;       // per column (x fastest), nz + 1: m_{k-1} - m_k of the windowed density
};

NodeWeights node_weights(const Mesh& mesh, const std::vector<double>& density, const std::vector<int>& first) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz, nk = nz + 1;
  NodeWeights nw;
  nw.stride = padded_len(nk) + node_line_block;
  try {
    nw.wcol.assign(mesh.ncolumns() * static_cast<std::size_t>(nk), 0.0);
    nw.w.assign(static_cast<std::size_t>(nx + 1) * (ny + 1) * nw.stride, 0.0);
    nw.kfirst.assign(static_cast<std::size_t>(nx + 1) * (ny + 1), 0);
    nw.klast.assign(static_cast<std::size_t>(nx + 1) * (ny + 1), 0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      double* wc = nw.wcol.data() + col * nk;
      const double* m = density.data() + mesh.cell(i, j, 0);
      double prev = 0.0;
      for (int k = 0; k < nz; ++k) {
        const double mk = (k >= first[col] && in_window(m[k])) ? m[k] : 0.0;
        wc[k] = prev - mk;
        prev = mk;
      }
      wc[nz] = prev;
    }
  for (int mm = 0; mm <= ny; ++mm)
    for (int n = 0; n <= nx; ++n) {
      const std::size_t node = static_cast<std::size_t>(n) + static_cast<std::size_t>(nx + 1) * mm;
      double* w = nw.w.data() + node * nw.stride;
      for (int cj = mm - 1; cj <= mm; ++cj)
        for (int ci = n - 1; ci <= n; ++ci) {
          if (ci < 0 || ci >= nx || cj < 0 || cj >= ny) continue;
          const double mu = (ci == n - 1 ? 1.0 : -1.0) * (cj == mm - 1 ? 1.0 : -1.0);
          const double* wc = nw.wcol.data() + (static_cast<std::size_t>(ci) + static_cast<std::size_t>(nx) * cj) * nk;
          for (int k = 0; k < nk; ++k) w[k] += mu * wc[k];
        }
      int k0 = 0, k1 = nk;
      while (k0 < nk && w[k0] == 0.0) ++k0;
      while (k1 > k0 && w[k1 - 1] == 0.0) --k1;
      nw.kfirst[node] = k0;
      nw.klast[node] = k1;
    }
  return nw;
}

// Per-thread work of gmodel_components.
struct ComponentWork {
  NodeTable tab;
  std::vector<AxisPieces> xp, yp;
  std::vector<double> resp, cline, wreg, work;
  std::vector<char> xs, ys;  // cells whose span reaches the point's x (y)
  std::vector<double> sums, dots;  // per component index
  LineRanges ranges;               // the node lines the live columns read (follow_model)
};

// The components other than gz of one run: their indices and parities.
struct OtherComponents {
  ComponentSet set = 0;
  int n = 0;
  int index[component_count] = {};
  bool odd_x[component_count] = {}, odd_y[component_count] = {};
  explicit OtherComponents(ComponentSet all) : set(all & ~component_bit(Component::gz)) {
    for (int q = 0; q < component_count; ++q)
      if (has_component(set, component_at(q))) {
        index[n] = q;
        odd_x[n] = odd_in_x(component_at(q));
        odd_y[n] = odd_in_y(component_at(q));
        ++n;
      }
  }
  // The sign of a node line of regular columns for the p-th component: sx,
  // sy are the mirror signs of the line (-1 west, south), which a component
  // odd in that axis cancels.
  double line_sign(int p, double sx, double sy) const { return (odd_x[p] ? 1.0 : sx) * (odd_y[p] ? 1.0 : sy); }
  // The sign of a piece (AxisPieces::s) for the p-th component: its parity.
  double piece_sign(int p, double sx, double sy) const { return (odd_x[p] ? sx : 1.0) * (odd_y[p] ? sy : 1.0); }
};

// The model of one run as the forward sum sees it.
struct ForwardModel {
  const Mesh& mesh;
  const ColumnCounts& above;
  const std::vector<double>& density;
  const LiveModel& lm;  // columns that contribute, the node lines they read
  const NodeWeights& nw;
  bool dense;  // ForwardPath::dense: every node line, every column from its first cell
};

// gz at the point of the filled table: gmodel's sum, term for term.
double gz_sum(const ForwardModel& f, ComponentWork& w) {
  const Mesh& mesh = f.mesh;
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  double sum = 0.0;
  if (!f.dense) {
    for (const int col : f.lm.cols) {
      const int i = col % nx, j = col / nx;
      const int ka = f.lm.ka[col], kb = f.lm.kb[col];
      column_response(w.tab, w.xp[i], w.yp[j], ka, kb, w.resp.data());
      sum = add_column_terms(sum, f.density.data() + mesh.cell(i, j, ka), w.resp.data(), f.lm.first[col], ka, kb,
                             nz);
    }
    return sum;
  }
  for (int j = 0; j < ny; ++j) {
    for (int i = 0; i < nx; ++i) {
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      if (!f.lm.live[col]) continue;
      const int k0 = f.lm.first[col];
      column_response(w.tab, w.xp[i], w.yp[j], k0, nz, w.resp.data());
      const double* m = f.density.data() + mesh.cell(i, j, k0);
      const double* r = w.resp.data();
      for (int k = 0; k < nz - k0; ++k) {
        const double mk = m[k];
        const double term = in_window(mk) ? mk * r[k] : 0.0;
        sum = sum + term;
      }
    }
  }
  return sum;
}

// Walks the node lines of the point in the table's storage order (index 0:
// the point's own coordinate, n + 1: mesh node n): with gz, fills gz's
// table as calc_fields does (the same values, the same first depth node per
// line, zeros above it); adds to w.sums the weighted sums of the other
// components over the lines of regular columns; stores the lines that the
// columns reaching the point read (see split_column_sums).
void sweep_lines(const ForwardModel& f, const OtherComponents& oc, bool want_gz, double x0, double y0,
                 ComponentWork& w) {
  const Mesh& mesh = f.mesh;
  const NodeWeights& nw = f.nw;
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz, nk = nz + 1;
  const bool topo = !f.above.empty();
  bool any_xs = false, any_ys = false;
  for (int i = 0; i < nx; ++i) any_xs = any_xs || w.xs[i];
  for (int j = 0; j < ny; ++j) any_ys = any_ys || w.ys[j];
  const double* c = w.cline.data();
  double* t = w.tab.t.data();
  double* lines[component_count] = {};
  for (int tj = 0; tj <= ny + 1; ++tj) {
    const int mm = tj - 1;  // mesh node (-1: the point's line)
    const bool ynode_s = mm >= 0 && ((mm > 0 && w.ys[mm - 1]) || (mm < ny && w.ys[mm]));
    const double b = (tj == 0) ? 0.0 : std::fabs(mesh.yn[mm] - y0);
    const double sy = (tj > 0 && mesh.yn[mm] < y0) ? -1.0 : 1.0;
    for (int ti = 0; ti <= nx + 1; ++ti) {
      const int nn = ti - 1;
      const bool xnode_s = nn >= 0 && ((nn > 0 && w.xs[nn - 1]) || (nn < nx && w.xs[nn]));
      const double a = (ti == 0) ? 0.0 : std::fabs(mesh.xn[nn] - x0);
      const double sx = (ti > 0 && mesh.xn[nn] < x0) ? -1.0 : 1.0;
      int kstart = 0;
      if (want_gz && topo && ti >= 2 && ti <= nx && tj >= 2 && tj <= ny) {
        kstart = std::min(std::min(f.above[column_index(mesh, ti - 2, tj - 2)], f.above[column_index(mesh, ti - 1, tj - 2)]),
                          std::min(f.above[column_index(mesh, ti - 2, tj - 1)], f.above[column_index(mesh, ti - 1, tj - 1)]));
        kstart = std::max(0, std::min(kstart, nz));
      }
      double* gzline = t + w.tab.line(ti, tj);
      const bool split = (ti == 0 || tj == 0);
      // A line that no contributing cell reads: its weights are zero, its
      // sums exact zeros, and no column reads its table.
      const std::size_t l = table_line(mesh, ti, tj);
      if (!f.dense && w.ranges.hi[l] == 0) continue;
      if (!split && !xnode_s && !ynode_s) {
        // A line of regular columns only: its weighted sums, no table (but
        // gz's line, when gz is asked for).
        const std::size_t node = static_cast<std::size_t>(nn) + static_cast<std::size_t>(nx + 1) * mm;
        const double* wl = nw.w.data() + node * nw.stride;
        if (want_gz && !f.dense && nw.kfirst[node] >= nw.klast[node]) {
          // Zero weights (inside a block of one density): gz's table over
          // the range its columns read, the sums exact zeros.
          const int lo = w.ranges.lo[l], hi = w.ranges.hi[l];
          node_phi_line(a, b, c + lo, gzline + lo, padded_len(hi - lo));
          continue;
        }
        if (want_gz) {
          node_phi_component_dots(a, b, c + kstart, wl + kstart, padded_len(std::max(nk - kstart, 1)), oc.set,
                                  gzline + kstart, w.dots.data());
          std::fill(gzline, gzline + kstart, 0.0);
        } else {
          const int k0 = nw.kfirst[node], k1 = nw.klast[node];
          if (k0 >= k1) continue;
          node_component_dots(a, b, c + k0, wl + k0, padded_len(k1 - k0), oc.set, w.dots.data());
        }
        for (int p = 0; p < oc.n; ++p) w.sums[oc.index[p]] += oc.line_sign(p, sx, sy) * w.dots[oc.index[p]];
        continue;
      }
      if (want_gz) {
        node_phi_line(a, b, c + kstart, gzline + kstart, padded_len(std::max(nk - kstart, 1)));
        std::fill(gzline, gzline + kstart, 0.0);
      }
      // Lines through the point's coordinate: only the split columns use them.
      if (split && !((ti == 0 && any_xs) || (tj == 0 && any_ys))) continue;
      // A stored line: the columns reaching the point read it from the table
      // (the padding runs into the next line in storage order, which is
      // written afterwards when it is read).
      for (int p = 0; p < oc.n; ++p) lines[oc.index[p]] = w.tab.tc[oc.index[p]].data() + w.tab.line(ti, tj);
      node_component_lines(a, b, c, padded_len(nk), oc.set, lines, w.work.data(), ti > 0, tj > 0);
      if (split) continue;
      // The regular columns meeting at this node line take it by weight.
      std::fill(w.wreg.begin(), w.wreg.end(), 0.0);
      bool any = false;
      for (int cj = mm - 1; cj <= mm; ++cj)
        for (int ci = nn - 1; ci <= nn; ++ci) {
          if (ci < 0 || ci >= nx || cj < 0 || cj >= ny || w.xs[ci] || w.ys[cj]) continue;
          const double mu = (ci == nn - 1 ? 1.0 : -1.0) * (cj == mm - 1 ? 1.0 : -1.0);
          const double* wc = nw.wcol.data() + (static_cast<std::size_t>(ci) + static_cast<std::size_t>(nx) * cj) * nk;
          for (int k = 0; k < nk; ++k) w.wreg[k] += mu * wc[k];
          any = true;
        }
      if (!any) continue;
      for (int p = 0; p < oc.n; ++p) {
        const double* v = lines[oc.index[p]];
        double s = 0.0;
        for (int k = 0; k < nk; ++k) s += w.wreg[k] * v[k];
        w.sums[oc.index[p]] += oc.line_sign(p, sx, sy) * s;
      }
    }
  }
}

// The columns whose span reaches the point: their pieces (those of
// calc_fields), each the eight-corner sum of the stored lines weighted by
// the column's density differences, added to w.sums.
void split_column_sums(const ForwardModel& f, const OtherComponents& oc, ComponentWork& w) {
  const Mesh& mesh = f.mesh;
  const int nx = mesh.nx, ny = mesh.ny, nk = mesh.nz + 1;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      if (!w.xs[i] && !w.ys[j]) continue;
      const std::size_t col = static_cast<std::size_t>(i) + static_cast<std::size_t>(nx) * j;
      if (!f.lm.live[col]) continue;
      const int k0 = f.lm.first[col];
      const double* wc = f.nw.wcol.data() + col * nk;
      const AxisPieces& xp = w.xp[i];
      const AxisPieces& yp = w.yp[j];
      for (int py = 0; py < yp.n; ++py)
        for (int px = 0; px < xp.n; ++px) {
          const std::size_t l11 = w.tab.line(xp.p[px][0], yp.p[py][0]), l12 = w.tab.line(xp.p[px][0], yp.p[py][1]),
                            l21 = w.tab.line(xp.p[px][1], yp.p[py][0]), l22 = w.tab.line(xp.p[px][1], yp.p[py][1]);
          for (int p = 0; p < oc.n; ++p) {
            const double* t = w.tab.tc[oc.index[p]].data();
            double d = 0.0;
            for (int k = k0; k < nk; ++k) d += wc[k] * (t[l22 + k] - t[l21 + k] - t[l12 + k] + t[l11 + k]);
            w.sums[oc.index[p]] += oc.piece_sign(p, xp.s[px], yp.s[py]) * d;
          }
        }
    }
}

}  // namespace

void gmodel_components(const Mesh& mesh, const ColumnCounts& above, const std::vector<double>& density,
                       const ObsSet& obs, const std::vector<Component>& comps, std::vector<std::vector<double>>& out,
                       ForwardPath path) {
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz, nk = nz + 1;
  if (density.size() != mesh.ncells()) internal_stop("size(model) /= nx*ny*nz");
  if (comps.empty()) internal_stop("gmodel_components without a component");
  if (!above.empty() && above.size() != mesh.ncolumns()) internal_stop("size(cells_above_topo) /= nx*ny");
  ComponentSet set = 0;
  for (Component c : comps) set |= component_bit(c);
  const bool want_gz = has_component(set, Component::gz);
  const OtherComponents oc(set);
  const bool dense = path == ForwardPath::dense;
  try {
    out.assign(comps.size(), std::vector<double>(static_cast<std::size_t>(obs.ndata), 0.0));
  } catch (const std::bad_alloc&) {
    report_allocation_failure("gmodel");
  }
  const LiveModel lm = live_model(mesh, above, density);
  NodeWeights nw;
  if (oc.set) nw = node_weights(mesh, density, lm.first);
  const ForwardModel f{mesh, above, density, lm, nw, dense};

  to_screen(" % done:\n");
  flush_all();
  long long done = 0;
  const int ndata = obs.ndata;
  Progress progress(ndata);
  const int lpad = padded_len(nk);

  ParallelStops stops;
#pragma omp parallel
  {
    ComponentWork w;
    stops.run([&] {
      try {
        w.xp.resize(nx);
        w.yp.resize(ny);
        w.resp.resize(nz);
        w.xs.assign(nx, 0);
        w.ys.assign(ny, 0);
        w.sums.assign(component_count, 0.0);
        w.dots.assign(component_count, 0.0);
        if (!dense) w.ranges = lm.lines;
        if (oc.set) {
          reserve_tables(w.tab, mesh, oc.set);
          w.cline.assign(static_cast<std::size_t>(lpad) + node_line_block, 1.0);
          w.wreg.assign(nk, 0.0);
          w.work.assign(node_component_work(lpad), 0.0);
        }
      } catch (const std::bad_alloc&) {
        report_allocation_failure("gmodel");
      }
    });

#pragma omp for schedule(static)
    for (int n = 0; n < ndata; ++n) {
      stops.run(poll_interrupt);
      if (stops.stopped()) continue;
      const double x0 = obs.x[n], y0 = obs.y[n], d0 = mesh.ztop - obs.z[n];
      for (int i = 0; i < nx; ++i) w.xp[i] = axis_pieces(mesh.xn, x0, i);
      for (int j = 0; j < ny; ++j) w.yp[j] = axis_pieces(mesh.yn, y0, j);
      std::fill(w.sums.begin(), w.sums.end(), 0.0);
      if (!dense) point_line_ranges(mesh, lm, w.xp, w.yp, w.ranges);
      if (oc.set) {
        for (int k = 0; k < nk; ++k) w.cline[k] = mesh.zn[k] - d0;
        for (int i = 0; i < nx; ++i) w.xs[i] = (mesh.xn[i] <= x0 && x0 <= mesh.xn[i + 1]);
        for (int j = 0; j < ny; ++j) w.ys[j] = (mesh.yn[j] <= y0 && y0 <= mesh.yn[j + 1]);
        sweep_lines(f, oc, want_gz, x0, y0, w);
      } else if (dense) {
        calc_fields(w.tab, mesh, above, x0, y0, d0);
      } else {
        calc_fields_lines(w.tab, mesh, x0, y0, d0, w.ranges);
      }
      if (want_gz) w.sums[component_index(Component::gz)] = gz_sum(f, w);
      if (oc.set) split_column_sums(f, oc, w);
      for (std::size_t q = 0; q < comps.size(); ++q)
        out[q][n] = component_factor(comps[q]) * w.sums[component_index(comps[q])];

#pragma omp critical(vx_gmodel_progress)
      {
        ++done;
        progress.report(done);
      }
    }
  }
  stops.rethrow();
  to_screen("\n");
  flush_all();
}

}  // namespace vx
