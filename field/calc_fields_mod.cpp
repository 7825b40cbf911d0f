#include "calc_fields_mod.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "component_kernel_mod.h"
#include "frame_mod.h"
#include "node_line_kernel.h"
#include "vector_isa.h"

namespace vx {

double node_phi(double a, double b, double c) {
  const double r = std::sqrt(a * a + b * b + c * c);
  // The node coincides with the observation point: the integrand's limit is 0.
  if (r == 0.0) return 0.0;
  // r > 0, so b + r > 0 and a + r > 0 unless that distance and r both vanish;
  // a zero multiplier drops its logarithm altogether.
  const double ta = (a == 0.0) ? 0.0 : a * std::log(b + r);
  const double tb = (b == 0.0) ? 0.0 : b * std::log(a + r);
  return ta + tb + 2.0 * c * std::atan2(a + b + r, c);
}

namespace {

// Rounds n up to a whole number of kernel blocks.
inline int padded(int n) { return (n + node_line_block - 1) / node_line_block * node_line_block; }

void allocate_table(NodeTable& tab, const Mesh& mesh) {
  const std::size_t n = static_cast<std::size_t>(mesh.nz + 1) * static_cast<std::size_t>(mesh.nx + 2) *
                        static_cast<std::size_t>(mesh.ny + 2);
  try {
    tab.t.clear();
    tab.cline.clear();
    // The kernel writes whole blocks: the last line may run past its end.
    tab.t.assign(n + node_line_block, 0.0);
    tab.cline.assign(static_cast<std::size_t>(padded(mesh.nz + 1)) + node_line_block, 0.0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("calc_fields");
  }
  tab.nx = mesh.nx;
  tab.ny = mesh.ny;
  tab.nz = mesh.nz;
}

}  // namespace

namespace {

// Whether the far field's corrections may be taken in single precision for
// this mesh and point, and the unit of length they are taken in: a power of
// two u with the largest side in [u, 2u).  With every side at least
// 2^-14 u and every node within 2^16 u of the point, a cell that is far
// (R >= 8 sides) has R / u in [2^-11, 2^17]; the corrections' terms (degree
// 4 and 8 in lengths over R^4 and R^8 of the same degree) and the powers
// of 1/R then lie between 2^-116 and 2^104, normal floats (and with u
// within 2^+-40, R^2 itself is one).  Outside that the corrections stay in
// double.
void plan_single(NodeTable& tab, const Mesh& m, double x0, double y0, double d0) {
  double hmin = HUGE_VAL, hmax = 0.0;
  for (const std::vector<double>* nodes : {&m.xn, &m.yn, &m.zn})
    for (std::size_t q = 0; q + 1 < nodes->size(); ++q) {
      const double h = (*nodes)[q + 1] - (*nodes)[q];
      hmin = std::min(hmin, h);
      hmax = std::max(hmax, h);
    }
  const double ex = std::max(std::fabs(m.xn.front() - x0), std::fabs(m.xn.back() - x0));
  const double ey = std::max(std::fabs(m.yn.front() - y0), std::fabs(m.yn.back() - y0));
  const double ez = std::max(std::fabs(m.zn.front() - d0), std::fabs(m.zn.back() - d0));
  const double reach = std::sqrt(ex * ex + ey * ey + ez * ez);
  tab.far_single = false;
  tab.far_unit = 1.0;
  if (!(hmax > 0.0) || !std::isfinite(hmax) || !std::isfinite(reach)) return;
  const double u = std::ldexp(1.0, std::ilogb(hmax));
  if (hmin < std::ldexp(u, -14) || reach > std::ldexp(u, 16) || u < 0x1p-40 || u > 0x1p40) return;
  tab.far_single = true;
  tab.far_unit = u;
  const std::size_t nz = static_cast<std::size_t>(m.nz);
  tab.layer_single.assign(4 * nz, 0.0f);
  const double u2 = 1.0 / (u * u);  // exact: a power of two
  for (std::size_t k = 0; k < nz; ++k) {
    const double c = tab.layer[nz + k] * u2, h2 = tab.layer[2 * nz + k] * u2;
    tab.layer_single[k] = static_cast<float>(c);
    tab.layer_single[nz + k] = static_cast<float>(h2);
    tab.layer_single[2 * nz + k] = static_cast<float>(0.25 * h2);
    tab.layer_single[3 * nz + k] = static_cast<float>(0.0625 * c);
  }
}

// The far-field plan of the point (see NodeTable).  Cell k of column (i, j)
// is far when ux^2 + uy^2 + uz_k^2 >= K^2 max(dx, dy, dz_k)^2 (u from the
// point to the cell centre, K = far_field_ratio).  Every cell from the
// column's top down is far when
//   ux^2 + uy^2 >= max(K^2 max(dx, dy)^2 - min uz_k^2, max (K^2 dz_k^2 - uz_k^2)),
// both taken over k >= top: two running extremes per top, one test for most
// columns.  In the others the cut lies below the deepest cell that is not far.
void plan_far_field(NodeTable& tab, const Mesh& m, const ColumnCounts& above, double x0, double y0, double d0) {
  const int nx = m.nx, ny = m.ny, nz = m.nz;
  const double K2 = far_field_ratio * far_field_ratio;
  tab.near_uz2.assign(static_cast<std::size_t>(nz) + 1, 0.0);
  tab.near_extra.assign(static_cast<std::size_t>(nz) + 1, 0.0);
  double* uz2 = tab.near_uz2.data();
  double* extra = tab.near_extra.data();
  uz2[nz] = HUGE_VAL;
  extra[nz] = -HUGE_VAL;
  tab.layer.assign(4 * static_cast<std::size_t>(nz), 0.0);
  double* layer = tab.layer.data();
  for (int k = nz - 1; k >= 0; --k) {
    const double uz = 0.5 * (m.zn[k] + m.zn[k + 1]) - d0;
    const double dz = m.zn[k + 1] - m.zn[k];
    layer[k] = uz;
    layer[nz + k] = uz * uz;
    layer[2 * nz + k] = dz * dz;
    layer[3 * nz + k] = dz * uz;
    uz2[k] = std::min(uz2[k + 1], uz * uz);
    extra[k] = std::max(extra[k + 1], K2 * dz * dz - uz * uz);
  }
  plan_single(tab, m, x0, y0, d0);
  // The columns' centre offsets and widths along easting, for the far field.
  tab.col_ux.resize(static_cast<std::size_t>(nx));
  tab.col_hx.resize(static_cast<std::size_t>(nx));
  for (int i = 0; i < nx; ++i) {
    tab.col_ux[static_cast<std::size_t>(i)] = 0.5 * (m.xn[i] + m.xn[i + 1]) - x0;
    tab.col_hx[static_cast<std::size_t>(i)] = m.xn[i + 1] - m.xn[i];
  }
  tab.col_cut.assign(m.ncolumns(), 0);
  tab.line_end.assign(static_cast<std::size_t>(nx + 2) * static_cast<std::size_t>(ny + 2), 0);
  for (int j = 0; j < ny; ++j) {
    const double uy = 0.5 * (m.yn[j] + m.yn[j + 1]) - y0, dy = m.yn[j + 1] - m.yn[j];
    AxisPieces yp;
    bool ypieces = false;
    for (int i = 0; i < nx; ++i) {
      const std::size_t c = column_index(m, i, j);
      const int top = above.empty() ? 0 : std::max(0, std::min(above[c], nz));
      tab.col_cut[c] = top;
      if (top >= nz) continue;
      const double ux = 0.5 * (m.xn[i] + m.xn[i + 1]) - x0, dx = m.xn[i + 1] - m.xn[i];
      const double hxy = std::max(dx, dy), uh2 = ux * ux + uy * uy;
      if (uh2 >= std::max(K2 * hxy * hxy - uz2[top], extra[top])) continue;
      int cut = nz;
      while (cut > top) {
        const double dz = m.zn[cut] - m.zn[cut - 1], h = std::max(hxy, dz);
        if (uh2 + layer[nz + cut - 1] < K2 * h * h) break;
        --cut;
      }
      tab.col_cut[c] = cut;
      if (cut == top) continue;
      if (!ypieces) {
        yp = axis_pieces(m.yn, y0, j);
        ypieces = true;
      }
      const AxisPieces xp = axis_pieces(m.xn, x0, i);
      for (int q = 0; q < yp.n; ++q)
        for (int p = 0; p < xp.n; ++p)
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
              int& e =
                  tab.line_end[static_cast<std::size_t>(xp.p[p][a]) + static_cast<std::size_t>(nx + 2) * yp.p[q][b]];
              e = std::max(e, cut + 1);
            }
    }
  }
}

}  // namespace

void calc_fields(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                 bool far_field) {
  calc_fields(tab, mesh, above, x0, y0, d0, far_field, component_bit(Component::gz));
}

void calc_fields(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                 bool far_field, ComponentSet comps) {
  if (comps == 0) internal_stop("calc_fields without a component");
  if (!above.empty() && above.size() != mesh.ncolumns()) internal_stop("size(cells_above_topo) /= nx*ny");
  if (tab.t.empty() || tab.nx != mesh.nx || tab.ny != mesh.ny || tab.nz != mesh.nz) allocate_table(tab, mesh);
  tab.x0 = x0;
  tab.y0 = y0;
  tab.d0 = d0;
  tab.far = far_field;
  tab.comps = comps;
  if (far_field) plan_far_field(tab, mesh, above, x0, y0, d0);
  const int* end = far_field ? tab.line_end.data() : nullptr;
  const int nx = mesh.nx, ny = mesh.ny, nz = mesh.nz;
  const int nk = nz + 1;
  const bool gz = has_component(comps, Component::gz);
  const ComponentSet others = comps & ~component_bit(Component::gz);
  double* cout[component_count] = {};
  if (others) {
    try {
      for (int q = 0; q < component_count; ++q) {
        if (!has_component(others, component_at(q))) continue;
        if (tab.tc[q].size() != tab.t.size()) tab.tc[q].assign(tab.t.size(), 0.0);
      }
      if (tab.cwork.size() < static_cast<std::size_t>(node_component_work(padded(nk))))
        tab.cwork.assign(static_cast<std::size_t>(node_component_work(padded(nk))), 0.0);
    } catch (const std::bad_alloc&) {
      report_allocation_failure("calc_fields");
    }
  }

  // Depth differences are the same on every node line; the padding stays
  // finite (1.0) so that the padded lanes compute harmless values.
  double* c = tab.cline.data();
  for (int k = 0; k < nk; ++k) c[k] = mesh.zn[k] - d0;
  std::fill(c + nk, c + tab.cline.size(), 1.0);

  const bool topo = !above.empty();
  double* t = tab.t.data();
  // Lines are filled in storage order: a block that runs past the end of a
  // line (or of the part of it in use) lands on the next line, which is
  // written afterwards if it is used.
  for (int j = 0; j <= ny + 1; ++j) {
    const double b = (j == 0) ? 0.0 : std::fabs(mesh.yn[j - 1] - y0);
    for (int i = 0; i <= nx + 1; ++i) {
      const int kend = end ? end[static_cast<std::size_t>(i) + static_cast<std::size_t>(nx + 2) * j] : nk;
      if ((kend == 0 || !gz) && !others) continue;
      const double a = (i == 0) ? 0.0 : std::fabs(mesh.xn[i - 1] - x0);
      // First depth node in use: on an interior node line (table indices
      // 2..nx, 2..ny) the shallowest ground among the four columns meeting
      // there (0-based columns i-2, i-1 and j-2, j-1).
      int kstart = 0;
      if (topo && i >= 2 && i <= nx && j >= 2 && j <= ny) {
        kstart = std::min(std::min(above[column_index(mesh, i - 2, j - 2)], above[column_index(mesh, i - 1, j - 2)]),
                          std::min(above[column_index(mesh, i - 2, j - 1)], above[column_index(mesh, i - 1, j - 1)]));
        kstart = std::max(0, std::min(kstart, nz));
      }
      if (gz && kend > 0) {
        double* line = t + tab.line(i, j);
        // With a far-field plan the line stops below the deepest node its
        // columns use (kend > kstart: those columns start at kstart or deeper).
        node_phi_line(a, b, c + kstart, line + kstart, padded(std::max(kend - kstart, 1)));
        std::fill(line, line + kstart, 0.0);
      }
      if (others) {
        // The other components: whole lines (the same overrun rule as above).
        for (int q = 0; q < component_count; ++q)
          if (has_component(others, component_at(q))) cout[q] = tab.tc[q].data() + tab.line(i, j) + kstart;
        // A zero distance on a mesh node (index >= 1) is a face, on index 0 a split.
        node_component_lines(a, b, c + kstart, padded(nk - kstart), others, cout, tab.cwork.data(), i > 0, j > 0);
        for (int q = 0; q < component_count; ++q)
          if (cout[q]) std::fill(cout[q] - kstart, cout[q], 0.0);
      }
    }
  }
}

void calc_fields_lines(NodeTable& tab, const Mesh& mesh, double x0, double y0, double d0, const LineRanges& ranges) {
  const std::size_t nlines = static_cast<std::size_t>(mesh.nx + 2) * static_cast<std::size_t>(mesh.ny + 2);
  if (ranges.lo.size() != nlines || ranges.hi.size() != nlines) internal_stop("calc_fields_lines: ranges /= lines");
  if (tab.t.empty() || tab.nx != mesh.nx || tab.ny != mesh.ny || tab.nz != mesh.nz) allocate_table(tab, mesh);
  tab.x0 = x0;
  tab.y0 = y0;
  tab.d0 = d0;
  tab.far = false;
  tab.comps = component_bit(Component::gz);
  const int nx = mesh.nx, ny = mesh.ny, nk = mesh.nz + 1;
  double* c = tab.cline.data();
  for (int k = 0; k < nk; ++k) c[k] = mesh.zn[k] - d0;
  std::fill(c + nk, c + tab.cline.size(), 1.0);
  double* t = tab.t.data();
  // Storage order, as in calc_fields: a block that runs past the end of a
  // range lands on entries that are either unused or written afterwards.
  // Every value is the kernel's for its own depth difference, wherever the
  // range starts.
  std::size_t l = 0;
  for (int j = 0; j <= ny + 1; ++j) {
    const double b = (j == 0) ? 0.0 : std::fabs(mesh.yn[j - 1] - y0);
    for (int i = 0; i <= nx + 1; ++i, ++l) {
      const int lo = std::max(ranges.lo[l], 0), hi = std::min(ranges.hi[l], nk);
      if (hi <= lo) continue;
      const double a = (i == 0) ? 0.0 : std::fabs(mesh.xn[i - 1] - x0);
      node_phi_line(a, b, c + lo, t + tab.line(i, j) + lo, padded(hi - lo));
    }
  }
}

double gden(const NodeTable& tab, int j1, int j2, int i1, int i2, int k1, int k2) {
  const double* t = tab.t.data();
  const std::size_t l11 = tab.line(i1, j1), l12 = tab.line(i1, j2), l21 = tab.line(i2, j1), l22 = tab.line(i2, j2);
  return t[k2 + l22] - t[k2 + l21] - t[k2 + l12] + t[k2 + l11] - t[k1 + l22] + t[k1 + l21] + t[k1 + l12] -
         t[k1 + l11];
}

AxisPieces axis_pieces(const std::vector<double>& nodes, double p0, int cell) {
  AxisPieces ps;
  const double u1 = nodes[cell] - p0;
  const double u2 = nodes[cell + 1] - p0;
  const int n1 = cell + 1, n2 = cell + 2;  // table indices of the two faces
  if (u1 * u2 >= 0.0) {
    // One side of the point: integrate from the nearer face outwards.
    ps.n = 1;
    ps.s[0] = (u1 + u2 > 0.0) ? 1.0 : -1.0;
    if (std::fabs(u1) > std::fabs(u2)) {
      ps.p[0][0] = n2;
      ps.p[0][1] = n1;
    } else {
      ps.p[0][0] = n1;
      ps.p[0][1] = n2;
    }
  } else {
    // Straddles the point: two pieces from the point (index 0) outwards.
    ps.n = 2;
    ps.s[0] = -1.0;  // towards node n1 (u1 < 0)
    ps.s[1] = 1.0;
    ps.p[0][0] = 0;
    ps.p[0][1] = n1;
    ps.p[1][0] = 0;
    ps.p[1][1] = n2;
  }
  return ps;
}

double cell_response(const NodeTable& tab, const Mesh& mesh, int i, int j, int k) {
  const AxisPieces xp = axis_pieces(mesh.xn, tab.x0, i);
  const AxisPieces yp = axis_pieces(mesh.yn, tab.y0, j);
  double sum = 0.0;
  for (int q = 0; q < yp.n; ++q)
    for (int p = 0; p < xp.n; ++p) sum += gden(tab, yp.p[q][0], yp.p[q][1], xp.p[p][0], xp.p[p][1], k, k + 1);
  return sum;
}

VX_WIDE_CLONES void column_response(const NodeTable& tab, const AxisPieces& xp, const AxisPieces& yp, int k0,
                                    int k1, double* __restrict out) {
  const int n = k1 - k0;
  for (int k = 0; k < n; ++k) out[k] = 0.0;
  const double* t = tab.t.data();
  for (int q = 0; q < yp.n; ++q) {
    for (int p = 0; p < xp.n; ++p) {
      const int j1 = yp.p[q][0], j2 = yp.p[q][1], i1 = xp.p[p][0], i2 = xp.p[p][1];
      // Lines of the four vertical edges, shifted to the column's first cell:
      // cell k uses depth nodes k (top) and k+1 (bottom).
      const double* __restrict a11 = t + tab.line(i1, j1) + k0;
      const double* __restrict a12 = t + tab.line(i1, j2) + k0;
      const double* __restrict a21 = t + tab.line(i2, j1) + k0;
      const double* __restrict a22 = t + tab.line(i2, j2) + k0;
      // Same terms in the same order as gden; element-wise, so it vectorises
      // without reassociation.
      for (int k = 0; k < n; ++k) {
        out[k] += a22[k + 1] - a21[k + 1] - a12[k + 1] + a11[k + 1] - a22[k] + a21[k] + a12[k] - a11[k];
      }
    }
  }
}

// The prism's field expanded about its centre: with u from the point to the
// centre (a = u_x^2, b = u_y^2, c = u_z^2, R^2 = a + b + c), sides h and
// f = u_z / R^3, the mean of f over the prism is
//   f + sum_i h_i^2 f_ii / 24 + sum_i h_i^4 f_iiii / 1920 + sum_{i<j} h_i^2 h_j^2 f_iijj / 576 + O(h^6),
// odd moments vanishing by symmetry.  Written out,
//   mean = u_z (R^-3 + p2 R^-7 + p4 R^-11),
//   p2 = c (h_z^2 / 4 - (h_x^2 + h_y^2) / 8) - 3 (a + b) h_z^2 / 8 + (4 a h_x^2 - a h_y^2 - b h_x^2 + 4 b h_y^2) / 8,
//   p4 = h_z^4 (c^2 / 16 - 5 s c / 16 + 15 s^2 / 128)
//      + h_z^2 (-5 (h_x^2 + h_y^2) c^2 / 48 + 5 (41 a h_x^2 - a h_y^2 - b h_x^2 + 41 b h_y^2) c / 192
//               - 5 s (6 a h_x^2 - a h_y^2 - b h_x^2 + 6 b h_y^2) / 64)
//      + (9 h_x^4 + 10 h_x^2 h_y^2 + 9 h_y^4) c^2 / 384
//      - (54 a h_x^4 + 25 a h_x^2 h_y^2 - 9 a h_y^4 - 9 b h_x^4 + 25 b h_x^2 h_y^2 + 54 b h_y^4) c / 192
//      + (24 a^2 h_x^4 - 20 a^2 h_x^2 h_y^2 + 3 a^2 h_y^4 - 36 a b h_x^4 + 170 a b h_x^2 h_y^2
//         - 36 a b h_y^4 + 3 b^2 h_x^4 - 20 b^2 h_x^2 h_y^2 + 24 b^2 h_y^4) / 128,   s = a + b;
// times the volume and negated it is the eight-corner sum of the node
// functions.  What a column shares (its a, b, h_x, h_y) is taken once; each
// cell evaluates two polynomials in c and h_z^2.
//
// The corrections eps = p2 R^-4 + p4 R^-8 are at most about 10^-2 of the
// point mass at the far-field ratio, so single precision (relative 6e-8 of
// eps, with the single-precision 1/R in R^-4) moves the mean by about
// 10^-9 of V/R^2 (measured over cubes, flat and tall cells), a sixtieth of
// the expansion's own bound; the point mass 1/R^3 stays in double.  Floats take sixteen cells per AVX-512 vector
// against eight doubles, and the corrections are most of the arithmetic.
// Their lengths are in units of the plan's far_unit (a power of two, so the
// scaling is exact) to keep every term a normal float (plan_single).
// Strict arithmetic, one cell per lane: the same values whatever the
// vector width.
namespace {

// The coefficients one column shares (see above): p2 = c (h_z^2 / 4 + q1) +
// h_z^2 q2 + q3, p4 = (A h_z^2 + B) h_z^2 + C with A = (c / 16 + a1) c + a0,
// B = (b2 c + b1) c + b0, C = (c2 c + c1) c + c0; s = a + b and the area.
enum FarCoef { fs, fq1, fq2, fq3, fa1, fa0, fb2, fb1, fb0, fc2, fc1, fc0, farea, far_coefs };
// The correction coefficients fq1 .. fc0 in single precision and far_unit,
// and their degrees in length.
constexpr int far_singles = fc0 - fq1 + 1;
constexpr int far_single_degree[far_singles] = {2, 2, 4, 2, 4, 2, 4, 6, 4, 6, 8};

// Writes the coefficients of the column of centre offsets (ux, uy) and sides
// (hx, hy) to c[q * stride].  T is double, or lanes8 for eight columns at
// once: element-wise arithmetic in the same order, so that the column's own
// evaluation and the plane's vectorised one give the same bits.
template <class T>
__attribute__((always_inline)) inline void far_coefficients(T ux, T uy, T hx, T hy, T* c, std::size_t stride) {
  const T a = ux * ux, b = uy * uy, s = a + b;
  const T hx2 = hx * hx, hy2 = hy * hy, hx4 = hx2 * hx2, hy4 = hy2 * hy2, hxy = hx2 * hy2, sxy = hx2 + hy2;
  c[fs * stride] = s;
  c[fq1 * stride] = -sxy * (1.0 / 8.0);
  c[fq2 * stride] = -3.0 * s * (1.0 / 8.0);
  c[fq3 * stride] = (4.0 * a * hx2 - a * hy2 - b * hx2 + 4.0 * b * hy2) * (1.0 / 8.0);
  c[fa1 * stride] = -5.0 * s * (1.0 / 16.0);
  c[fa0 * stride] = 15.0 * s * s * (1.0 / 128.0);
  c[fb2 * stride] = -5.0 * sxy * (1.0 / 48.0);
  c[fb1 * stride] = 5.0 * (41.0 * a * hx2 - a * hy2 - b * hx2 + 41.0 * b * hy2) * (1.0 / 192.0);
  c[fb0 * stride] = -5.0 * s * (6.0 * a * hx2 - a * hy2 - b * hx2 + 6.0 * b * hy2) * (1.0 / 64.0);
  c[fc2 * stride] = (9.0 * hx4 + 10.0 * hxy + 9.0 * hy4) * (1.0 / 384.0);
  c[fc1 * stride] =
      -(54.0 * a * hx4 + 25.0 * a * hxy - 9.0 * a * hy4 - 9.0 * b * hx4 + 25.0 * b * hxy + 54.0 * b * hy4) *
      (1.0 / 192.0);
  c[fc0 * stride] = (24.0 * a * a * hx4 - 20.0 * a * a * hxy + 3.0 * a * a * hy4 - 36.0 * a * b * hx4 +
                     170.0 * a * b * hxy - 36.0 * a * b * hy4 + 3.0 * b * b * hx4 - 20.0 * b * b * hxy +
                     24.0 * b * b * hy4) *
                    (1.0 / 128.0);
  c[farea * stride] = hx * hy;
}

// The correction coefficients of c (stride apart) in single precision and
// lengths over u (inv_u = 1 / u, a power of two: exact scaling) into
// f[g * stride].
__attribute__((always_inline)) inline void far_single_coefficients(const double* c, double inv_u, float* f,
                                                                   std::size_t stride) {
  double pw[9];
  pw[0] = 1.0;
  for (int d = 1; d <= 8; ++d) pw[d] = pw[d - 1] * inv_u;
  for (int g = 0; g < far_singles; ++g)
    f[g * stride] = static_cast<float>(c[(fq1 + g) * stride] * pw[far_single_degree[g]]);
}

// The cells k0..k1-1 of a column from its coefficients cf (and, Single,
// its single-precision ones gf), stride apart, times scale.
template <bool Single>
__attribute__((always_inline)) inline void far_cells(const NodeTable& tab, std::size_t nz, const double* cf,
                                                     const float* gf, std::size_t stride, int k0, int k1,
                                                     double scale, double* __restrict out) {
  const double s = cf[fs * stride], area = cf[farea * stride];
  const double* __restrict uz2 = tab.layer.data() + nz + k0;
  const double* __restrict hz2 = tab.layer.data() + 2 * nz + k0;
  const double* __restrict hzuz = tab.layer.data() + 3 * nz + k0;
  const int n = k1 - k0;
  if (Single) {
    const float q1 = gf[0 * stride], q2 = gf[1 * stride], q3 = gf[2 * stride], a1 = gf[3 * stride];
    const float a0 = gf[4 * stride], b2 = gf[5 * stride], b1 = gf[6 * stride], b0 = gf[7 * stride];
    const float c2 = gf[8 * stride], c1 = gf[9 * stride], c0 = gf[10 * stride];
    const float unit = static_cast<float>(tab.far_unit);
    const float* __restrict lc = tab.layer_single.data() + k0;
    const float* __restrict lh2 = lc + nz;
    const float* __restrict lh2q = lc + 2 * nz;
    const float* __restrict lc16 = lc + 3 * nz;
    for (int q = 0; q < n; ++q) {
      const double r2 = s + uz2[q];
      // 1/R: the single-precision root (correctly rounded, so the same in
      // every build) refined by one Newton step to about 1e-14.
      const float yf = 1.0f / std::sqrt(static_cast<float>(r2));
      const double y = static_cast<double>(yf);
      const double ir = y * (1.5 - 0.5 * r2 * (y * y));
      const float yu = yf * unit, yu2 = yu * yu, ir4 = yu2 * yu2;
      const float c = lc[q], h2 = lh2[q];
      const float p2 = c * (lh2q[q] + q1) + h2 * q2 + q3;
      const float A = (lc16[q] + a1) * c + a0, B = (b2 * c + b1) * c + b0, C = (c2 * c + c1) * c + c0;
      const float p4 = (A * h2 + B) * h2 + C;
      const float eps = ir4 * (p2 + ir4 * p4);
      const double mean = ir * (ir * ir) * (1.0 + static_cast<double>(eps));
      out[q] = -area * hzuz[q] * mean * scale;
    }
    return;
  }
  const double q1 = cf[fq1 * stride], q2 = cf[fq2 * stride], q3 = cf[fq3 * stride];
  const double a1 = cf[fa1 * stride], a0 = cf[fa0 * stride], b2 = cf[fb2 * stride], b1 = cf[fb1 * stride];
  const double b0 = cf[fb0 * stride], c2 = cf[fc2 * stride], c1 = cf[fc1 * stride], c0 = cf[fc0 * stride];
  for (int q = 0; q < n; ++q) {
    const double c = uz2[q], h2 = hz2[q];
    const double r2 = s + c;
    const double y = static_cast<double>(1.0f / std::sqrt(static_cast<float>(r2)));
    const double ir = y * (1.5 - 0.5 * r2 * (y * y));
    const double ir2 = ir * ir, ir4 = ir2 * ir2;
    const double p2 = c * (0.25 * h2 + q1) + h2 * q2 + q3;
    const double A = (0.0625 * c + a1) * c + a0, B = (b2 * c + b1) * c + b0, C = (c2 * c + c1) * c + c0;
    const double p4 = (A * h2 + B) * h2 + C;
    const double mean = ir * ir2 * (1.0 + ir4 * (p2 + ir4 * p4));
    out[q] = -area * hzuz[q] * mean * scale;
  }
}

}  // namespace

VX_WIDE_CLONES void far_column_response(const NodeTable& tab, const Mesh& mesh, int i, int j, int k0, int k1,
                                        double* out) {
  const double hy = mesh.yn[j + 1] - mesh.yn[j], uy = 0.5 * (mesh.yn[j] + mesh.yn[j + 1]) - tab.y0;
  const std::size_t nz = static_cast<std::size_t>(mesh.nz);
  if (tab.layer.size() != 4 * nz || (tab.far_single && tab.layer_single.size() != 4 * nz) ||
      tab.col_ux.size() != static_cast<std::size_t>(mesh.nx))
    internal_stop("far_column_response without a far-field plan");
  double cf[far_coefs];
  far_coefficients<double>(tab.col_ux[i], uy, tab.col_hx[i], hy, cf, 1);
  if (tab.far_single) {
    float gf[far_singles];
    far_single_coefficients(cf, 1.0 / tab.far_unit, gf, 1);
    far_cells<true>(tab, nz, cf, gf, 1, k0, k1, 1.0, out);
  } else {
    far_cells<false>(tab, nz, cf, nullptr, 1, k0, k1, 1.0, out);
  }
}

VX_WIDE_CLONES void far_plane_setup(NodeTable& tab, const Mesh& mesh, int j) {
  const std::size_t nx = static_cast<std::size_t>(mesh.nx);
  if (tab.col_ux.size() != nx) internal_stop("far_plane_setup without a far-field plan");
  if (tab.plane_coef.size() != far_coefs * nx) tab.plane_coef.assign(far_coefs * nx, 0.0);
  const double hy = mesh.yn[j + 1] - mesh.yn[j], uy = 0.5 * (mesh.yn[j] + mesh.yn[j + 1]) - tab.y0;
  // Distinct arrays (restrict): the loops vectorise over the columns.
  const double* __restrict ux = tab.col_ux.data();
  const double* __restrict hx = tab.col_hx.data();
  double* __restrict cf = tab.plane_coef.data();
  // Eight columns at a time as vectors (GCC does not vectorise the loop of
  // scalar calls), the rest one by one.
  std::size_t i = 0;
  for (; i + 8 <= nx; i += 8) {
    lanes8 k[far_coefs];
    far_coefficients<lanes8>(*reinterpret_cast<const lanes8*>(ux + i), lanes8{} + uy,
                             *reinterpret_cast<const lanes8*>(hx + i), lanes8{} + hy, k, 1);
    for (int q = 0; q < far_coefs; ++q) *reinterpret_cast<lanes8*>(cf + q * nx + i) = k[q];
  }
  for (; i < nx; ++i) far_coefficients<double>(ux[i], uy, hx[i], hy, cf + i, nx);
  if (tab.far_single) {
    if (tab.plane_single.size() != far_singles * nx) tab.plane_single.assign(far_singles * nx, 0.0f);
    // far_single_coefficients, one coefficient at a time over the columns.
    double pw[9];
    pw[0] = 1.0;
    for (int d = 1; d <= 8; ++d) pw[d] = pw[d - 1] * (1.0 / tab.far_unit);
    float* __restrict gf = tab.plane_single.data();
    for (int g = 0; g < far_singles; ++g) {
      const double p = pw[far_single_degree[g]];
      const double* __restrict src = cf + (fq1 + g) * nx;
      float* __restrict dst = gf + g * nx;
      for (std::size_t i = 0; i < nx; ++i) dst[i] = static_cast<float>(src[i] * p);
    }
  }
  tab.plane_row = j;
}

VX_WIDE_CLONES void far_column_planned(const NodeTable& tab, const Mesh& mesh, int i, int j, int k0, int k1,
                                       double* out, double scale) {
  const std::size_t nz = static_cast<std::size_t>(mesh.nz), nx = static_cast<std::size_t>(mesh.nx);
  if (tab.layer.size() != 4 * nz || tab.plane_row != j || tab.plane_coef.size() != far_coefs * nx ||
      (tab.far_single && tab.plane_single.size() != far_singles * nx))
    internal_stop("far_column_planned without the plane's coefficients");
  if (tab.far_single)
    far_cells<true>(tab, nz, tab.plane_coef.data() + i, tab.plane_single.data() + i, nx, k0, k1, scale, out);
  else
    far_cells<false>(tab, nz, tab.plane_coef.data() + i, nullptr, nx, k0, k1, scale, out);
}

void reserve_tables(NodeTable& tab, const Mesh& mesh, ComponentSet comps) {
  if (tab.t.empty() || tab.nx != mesh.nx || tab.ny != mesh.ny || tab.nz != mesh.nz) allocate_table(tab, mesh);
  try {
    for (int q = 0; q < component_count; ++q)
      if (q != component_index(Component::gz) && has_component(comps, component_at(q)) &&
          tab.tc[q].size() != tab.t.size())
        tab.tc[q].assign(tab.t.size(), 0.0);
  } catch (const std::bad_alloc&) {
    report_allocation_failure("calc_fields");
  }
  tab.comps = comps;
}

double cell_component_response(const NodeTable& tab, const Mesh& mesh, Component comp, int i, int j, int k) {
  double out = 0.0;
  component_column_response(tab, comp, axis_pieces(mesh.xn, tab.x0, i), axis_pieces(mesh.yn, tab.y0, j), k, k + 1,
                            &out);
  return out;
}

VX_WIDE_CLONES void component_column_response(const NodeTable& tab, Component comp, const AxisPieces& xp,
                                              const AxisPieces& yp, int k0, int k1, double* __restrict out) {
  if (comp == Component::gz) {
    column_response(tab, xp, yp, k0, k1, out);
    return;
  }
  const int q = component_index(comp);
  if (!has_component(tab.comps, comp)) internal_stop("component_column_response without the component's table");
  const bool ox = odd_in_x(comp), oy = odd_in_y(comp);
  const int n = k1 - k0;
  for (int k = 0; k < n; ++k) out[k] = 0.0;
  const double* t = tab.tc[q].data();
  for (int qy = 0; qy < yp.n; ++qy) {
    for (int p = 0; p < xp.n; ++p) {
      const int j1 = yp.p[qy][0], j2 = yp.p[qy][1], i1 = xp.p[p][0], i2 = xp.p[p][1];
      // The piece's sign: -1 on the west (south) side for a component odd in x (y).
      const double sg = (ox ? xp.s[p] : 1.0) * (oy ? yp.s[qy] : 1.0);
      const double* __restrict a11 = t + tab.line(i1, j1) + k0;
      const double* __restrict a12 = t + tab.line(i1, j2) + k0;
      const double* __restrict a21 = t + tab.line(i2, j1) + k0;
      const double* __restrict a22 = t + tab.line(i2, j2) + k0;
      for (int k = 0; k < n; ++k) {
        out[k] += sg * (a22[k + 1] - a21[k + 1] - a12[k + 1] + a11[k + 1] - a22[k] + a21[k] + a12[k] - a11[k]);
      }
    }
  }
}

void component_column(const NodeTable& tab, const Mesh& mesh, Component comp, int i, int j, int top,
                      const AxisPieces& yp, double* out) {
  const int cut = (tab.far && comp == Component::gz) ? tab.col_cut[column_index(mesh, i, j)] : mesh.nz;
  if (cut > top)
    component_column_response(tab, comp, axis_pieces(mesh.xn, tab.x0, i), yp, top, cut, out);
  if (cut < mesh.nz) far_column_response(tab, mesh, i, j, cut, mesh.nz, out + (cut - top));
  const double f = component_factor(comp);
  const std::size_t len = static_cast<std::size_t>(mesh.nz - top);
  for (std::size_t k = 0; k < len; ++k) out[k] *= f;
}

void component_row(NodeTable& tab, const Mesh& mesh, const ColumnCounts& above, double x0, double y0, double d0,
                   Component comp, std::vector<double>& g, bool far_field) {
  calc_fields(tab, mesh, above, x0, y0, d0, far_field && comp == Component::gz, component_bit(comp));
  std::size_t r = 0;
  for (int j = 0; j < mesh.ny; ++j) {
    const AxisPieces yp = axis_pieces(mesh.yn, y0, j);
    for (int i = 0; i < mesh.nx; ++i) {
      const int top = above.empty() ? 0 : above[column_index(mesh, i, j)];
      if (top >= mesh.nz) continue;
      const std::size_t len = static_cast<std::size_t>(mesh.nz - top);
      if (r + len > g.size()) internal_stop("indx /= size(g)");
      component_column(tab, mesh, comp, i, j, top, yp, g.data() + r);
      r += len;
    }
  }
  if (r != g.size()) internal_stop("indx /= size(g)");
}

void dealloc_fields(NodeTable& tab) {
  for (auto& v : tab.tc) std::vector<double>().swap(v);
  std::vector<double>().swap(tab.cwork);
  tab.comps = 0;
  std::vector<double>().swap(tab.t);
  std::vector<double>().swap(tab.cline);
  tab.nx = tab.ny = tab.nz = 0;
}

}  // namespace vx
