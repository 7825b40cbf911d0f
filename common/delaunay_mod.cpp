#include "delaunay_mod.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vx {

// ---- exact geometric tests ------------------------------------------------
//
// Each test first evaluates its determinant in double and accepts the sign
// when the result exceeds a bound on the rounding error of that evaluation
// (the bounds of Shewchuk's adaptive predicates).  Otherwise the determinant
// is recomputed exactly as a floating-point expansion: a sum of doubles of
// increasing magnitude that do not overlap, whose largest component carries
// the sign.  Zero components are dropped as they appear, so the exact path
// stays short on the small-integer-like coordinates of regular grids.
namespace {

constexpr double eps = 1.1102230246251565e-16;  // 2^-53, half an ulp of 1
constexpr double orient_bound = (3.0 + 16.0 * eps) * eps;
constexpr double incircle_bound = (10.0 + 96.0 * eps) * eps;

// x + y == a + b exactly, x = fl(a + b).
inline void two_sum(double a, double b, double& x, double& y) {
  x = a + b;
  const double bv = x - a;
  const double av = x - bv;
  y = (a - av) + (b - bv);
}
inline void two_diff(double a, double b, double& x, double& y) {
  x = a - b;
  const double bv = a - x;
  const double av = x + bv;
  y = (a - av) + (bv - b);
}
// x + y == a * b exactly (the fused multiply-add gives the rounding error).
inline void two_product(double a, double b, double& x, double& y) {
  x = a * b;
  y = std::fma(a, b, -x);
}

// Adds b to the expansion h[0..n) in place; returns the new length (>= 1).
int grow(double* h, int n, double b) {
  double q = b;
  int m = 0;
  for (int i = 0; i < n; ++i) {
    double s, err;
    two_sum(q, h[i], s, err);
    q = s;
    if (err != 0.0) h[m++] = err;  // m <= i: writes trail reads
  }
  if (q != 0.0 || m == 0) h[m++] = q;
  return m;
}

// h = e + f; h must hold elen + flen values and may not alias f.
int exp_sum(const double* e, int elen, const double* f, int flen, double* h) {
  if (h != e) std::copy(e, e + elen, h);
  int n = elen;
  for (int j = 0; j < flen; ++j) n = grow(h, n, f[j]);
  return n;
}

// h = b * e; h holds 2 * elen values.
int scale(const double* e, int elen, double b, double* h) {
  int m = 0;
  double q, err;
  two_product(e[0], b, q, err);
  if (err != 0.0) h[m++] = err;
  for (int i = 1; i < elen; ++i) {
    double p1, p0, s;
    two_product(e[i], b, p1, p0);
    two_sum(q, p0, s, err);
    if (err != 0.0) h[m++] = err;
    two_sum(p1, s, q, err);
    if (err != 0.0) h[m++] = err;
  }
  if (q != 0.0 || m == 0) h[m++] = q;
  return m;
}

// h = e * f; h holds 2 * elen * flen values; work holds 2 * elen.
int exp_product(const double* e, int elen, const double* f, int flen, double* h, double* work) {
  int n = 0;
  for (int j = 0; j < flen; ++j) {
    const int w = scale(e, elen, f[j], work);
    n = exp_sum(h, n, work, w, h);
  }
  return n;
}

inline int exp_sign(const double* e, int n) {
  const double top = e[n - 1];
  return top > 0.0 ? 1 : (top < 0.0 ? -1 : 0);
}

// Exact a - b as an expansion of length 1 or 2.
inline int diff(double a, double b, double* h) {
  double x, y;
  two_diff(a, b, x, y);
  int n = 0;
  if (y != 0.0) h[n++] = y;
  h[n++] = x;
  return n;
}

// Exact p*q - r*s for expansions of length <= 2 each: at most 16 values.
int cross_exact(const double* p, int pn, const double* q, int qn, const double* r, int rn, const double* s, int sn,
                double* h) {
  double a[8], b[8], work[4];
  const int an = exp_product(p, pn, q, qn, a, work);
  const int bn = exp_product(r, rn, s, sn, b, work);
  for (int i = 0; i < bn; ++i) b[i] = -b[i];
  return exp_sum(a, an, b, bn, h);
}

int orient_exact(double ax, double ay, double bx, double by, double cx, double cy) {
  double acx[2], acy[2], bcx[2], bcy[2], h[16];
  const int n1 = diff(ax, cx, acx), n2 = diff(ay, cy, acy), n3 = diff(bx, cx, bcx), n4 = diff(by, cy, bcy);
  const int n = cross_exact(acx, n1, bcy, n4, acy, n2, bcx, n3, h);
  return exp_sign(h, n);
}

// (dx^2 + dy^2) * c for a lifted point; c has at most 16 values.
int lift_times(const double* dx, int dxn, const double* dy, int dyn, const double* c, int cn, double* h) {
  double xx[8], yy[8], lift[16], work[32];
  const int xn = exp_product(dx, dxn, dx, dxn, xx, work);
  const int yn = exp_product(dy, dyn, dy, dyn, yy, work);
  const int ln = exp_sum(xx, xn, yy, yn, lift);
  return exp_product(lift, ln, c, cn, h, work);
}

int incircle_exact(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  double adx[2], ady[2], bdx[2], bdy[2], cdx[2], cdy[2];
  const int nadx = diff(ax, dx, adx), nady = diff(ay, dy, ady);
  const int nbdx = diff(bx, dx, bdx), nbdy = diff(by, dy, bdy);
  const int ncdx = diff(cx, dx, cdx), ncdy = diff(cy, dy, cdy);
  double bc[16], ca[16], ab[16];
  const int nbc = cross_exact(bdx, nbdx, cdy, ncdy, bdy, nbdy, cdx, ncdx, bc);
  const int nca = cross_exact(cdx, ncdx, ady, nady, cdy, ncdy, adx, nadx, ca);
  const int nab = cross_exact(adx, nadx, bdy, nbdy, ady, nady, bdx, nbdx, ab);
  static thread_local double t1[512], t2[512], t3[512], s12[1024], total[1536];
  const int n1 = lift_times(adx, nadx, ady, nady, bc, nbc, t1);
  const int n2 = lift_times(bdx, nbdx, bdy, nbdy, ca, nca, t2);
  const int n3 = lift_times(cdx, ncdx, cdy, ncdy, ab, nab, t3);
  const int n12 = exp_sum(t1, n1, t2, n2, s12);
  const int n = exp_sum(s12, n12, t3, n3, total);
  return exp_sign(total, n);
}

}  // namespace

int orient2d(double ax, double ay, double bx, double by, double cx, double cy) {
  const double left = (ax - cx) * (by - cy);
  const double right = (ay - cy) * (bx - cx);
  const double det = left - right;
  const double bound = orient_bound * (std::fabs(left) + std::fabs(right));
  if (det > bound) return 1;
  if (-det > bound) return -1;
  return orient_exact(ax, ay, bx, by, cx, cy);
}

int incircle(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
  const double adx = ax - dx, ady = ay - dy;
  const double bdx = bx - dx, bdy = by - dy;
  const double cdx = cx - dx, cdy = cy - dy;
  const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  const double cdxady = cdx * ady, adxcdy = adx * cdy;
  const double adxbdy = adx * bdy, bdxady = bdx * ady;
  const double alift = adx * adx + ady * ady;
  const double blift = bdx * bdx + bdy * bdy;
  const double clift = cdx * cdx + cdy * cdy;
  const double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  const double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                           (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                           (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  const double bound = incircle_bound * permanent;
  if (det > bound) return 1;
  if (-det > bound) return -1;
  return incircle_exact(ax, ay, bx, by, cx, cy, dx, dy);
}

// ---- construction -----------------------------------------------------------

int Delaunay::new_tri(int v0, int v1, int v2) {
  tris_.push_back(Tri{{v0, v1, v2}, {-1, -1, -1}});
  return static_cast<int>(tris_.size()) - 1;
}

bool Delaunay::sees(int ghost, int p) const {
  const Tri& g = tris_[ghost];
  return orient(g.v[1], g.v[0], p) < 0;
}

void Delaunay::replace_neighbor(int t, int old_t, int new_t) {
  int* n = tris_[t].n;
  for (int i = 0; i < 3; ++i)
    if (n[i] == old_t) {
      n[i] = new_t;
      return;
    }
}

// Stores triangle t with the ghost vertex, if any, moved to v[2].
void Delaunay::set_tri(int t, int v0, int v1, int v2, int n0, int n1, int n2) {
  int v[3] = {v0, v1, v2}, n[3] = {n0, n1, n2};
  int r = 0;
  if (v[0] < 0) r = 1;
  else if (v[1] < 0) r = 2;
  Tri& T = tris_[t];
  for (int i = 0; i < 3; ++i) {
    T.v[i] = v[(i + r) % 3];
    T.n[i] = n[(i + r) % 3];
  }
}

// The first triangle a, b, c (counter-clockwise) and the ghosts of its edges.
void Delaunay::start_triangle(int a, int b, int c) {
  const int t = new_tri(a, b, c);
  const int gab = new_tri(b, a, -1), gbc = new_tri(c, b, -1), gca = new_tri(a, c, -1);
  tris_[t].n[0] = gbc;
  tris_[t].n[1] = gca;
  tris_[t].n[2] = gab;
  // Ghost (b, a, inf) of hull edge a -> b: n[0] the ghost of the edge into a,
  // n[1] the ghost of the edge out of b, n[2] the real triangle.
  tris_[gab].n[0] = gca, tris_[gab].n[1] = gbc, tris_[gab].n[2] = t;
  tris_[gbc].n[0] = gab, tris_[gbc].n[1] = gca, tris_[gbc].n[2] = t;
  tris_[gca].n[0] = gbc, tris_[gca].n[1] = gab, tris_[gca].n[2] = t;
  last_ghost_ = gab;
  last_tri_ = t;
}

// Point p inside real triangle t: three triangles around p.
void Delaunay::split_triangle(int t, int p) {
  const Tri T = tris_[t];
  const int a = T.v[0], b = T.v[1], c = T.v[2];
  const int na = T.n[0], nb = T.n[1], nc = T.n[2];
  const int t1 = new_tri(-1, -1, -1), t2 = new_tri(-1, -1, -1);
  set_tri(t, a, b, p, t1, t2, nc);
  set_tri(t1, b, c, p, t2, t, na);
  set_tri(t2, c, a, p, t, t1, nb);
  replace_neighbor(na, t, t1);
  replace_neighbor(nb, t, t2);
  stack_ = {t, t1, t2};
}

// Point p on the edge of real triangle t opposite its vertex i: t and the
// triangle across (a ghost when the edge is on the hull) are each cut in two.
void Delaunay::split_edge(int t, int i, int p) {
  const Tri T = tris_[t];
  const int c = T.v[i], x = T.v[(i + 1) % 3], y = T.v[(i + 2) % 3];
  const int u = T.n[i];
  const Tri U = tris_[u];
  const int j = (U.n[0] == t) ? 0 : (U.n[1] == t ? 1 : 2);
  const int d = U.v[j];  // -1 for a ghost
  const int tx = T.n[(i + 1) % 3], ty = T.n[(i + 2) % 3];  // across y-c and c-x
  const int ux = U.n[(j + 1) % 3], uy = U.n[(j + 2) % 3];  // across x-d and d-y
  const int b = new_tri(-1, -1, -1), e = new_tri(-1, -1, -1);
  // t -> (c, x, p) + b = (c, p, y);  u -> (d, y, p) + e = (d, p, x)
  set_tri(t, c, x, p, e, b, ty);
  set_tri(b, c, p, y, u, tx, t);
  set_tri(u, d, y, p, b, e, uy);
  set_tri(e, d, p, x, t, ux, u);
  replace_neighbor(tx, t, b);
  replace_neighbor(ux, u, e);
  stack_.clear();
  for (int s : {t, b, u, e})
    if (!is_ghost(s)) stack_.push_back(s);
  if (d < 0) last_ghost_ = u;
}

// Point p outside the hull, beyond the hull edge of `ghost`.  The hull edges
// p sees form one chain; each of their ghosts (b, a, inf) becomes the real
// triangle (b, a, p), and two new ghosts close the hull through p.
void Delaunay::add_outside(int ghost, int p) {
  const int hull_guard = static_cast<int>(tris_.size());
  int first = ghost, last = ghost;
  for (int k = 0; k < hull_guard && sees(tris_[first].n[0], p); ++k) first = tris_[first].n[0];
  for (int k = 0; k < hull_guard && sees(tris_[last].n[1], p); ++k) last = tris_[last].n[1];
  const int before = tris_[first].n[0], after = tris_[last].n[1];

  stack_.clear();
  for (int t = first;; t = tris_[t].n[1]) {
    tris_[t].v[2] = p;  // the links between neighbouring ones are already right
    stack_.push_back(t);
    if (t == last) break;
  }
  const int a1 = tris_[first].v[1], bm = tris_[last].v[0];
  const int gs = new_tri(p, a1, -1);  // hull edge a1 -> p
  const int ge = new_tri(bm, p, -1);  // hull edge p -> bm
  tris_[gs].n[0] = before;
  tris_[gs].n[1] = ge;
  tris_[gs].n[2] = first;
  tris_[ge].n[0] = gs;
  tris_[ge].n[1] = after;
  tris_[ge].n[2] = last;
  tris_[first].n[0] = gs;
  tris_[last].n[1] = ge;
  tris_[before].n[1] = gs;
  tris_[after].n[0] = ge;
  last_ghost_ = gs;
}

void Delaunay::insert(int p) {
  const int t = locate(x_[p], y_[p], last_tri_);
  if (is_ghost(t)) {
    add_outside(t, p);
  } else {
    const Tri& T = tris_[t];
    int on_edge = -1, zeros = 0;
    for (int i = 0; i < 3; ++i)
      if (orient(T.v[(i + 1) % 3], T.v[(i + 2) % 3], p) == 0) on_edge = i, ++zeros;
    if (zeros == 0)
      split_triangle(t, p);
    else if (zeros == 1)
      split_edge(t, on_edge, p);
    else
      return;  // p is a vertex already: excluded by the duplicate check
  }
  last_tri_ = stack_.front();  // keeps holding p through the swaps
  legalize(p);
}

// Lawson's swaps: every triangle on the stack holds p; its edge facing p is
// swapped while the triangle beyond it has its far vertex inside the
// circumcircle, and the two new edges facing p are tested in turn.
void Delaunay::legalize(int p) {
  while (!stack_.empty()) {
    const int t = stack_.back();
    stack_.pop_back();
    Tri& T = tris_[t];
    const int i = (T.v[0] == p) ? 0 : (T.v[1] == p ? 1 : 2);
    const int u = T.n[i];
    if (is_ghost(u)) continue;
    Tri& U = tris_[u];
    const int j = (U.n[0] == t) ? 0 : (U.n[1] == t ? 1 : 2);
    const int x = T.v[(i + 1) % 3], y = T.v[(i + 2) % 3], d = U.v[j];
    if (incircle(x_[p], y_[p], x_[x], y_[x], x_[y], y_[y], x_[d], y_[d]) <= 0) continue;
    // (p, x, y) + (d, y, x) -> (p, x, d) + (p, d, y)
    const int a1 = U.n[(j + 1) % 3];  // across x-d
    const int a2 = T.n[(i + 2) % 3];  // across p-x
    const int a3 = U.n[(j + 2) % 3];  // across d-y
    const int a4 = T.n[(i + 1) % 3];  // across y-p
    T = Tri{{p, x, d}, {a1, u, a2}};
    U = Tri{{p, d, y}, {a3, a4, t}};
    replace_neighbor(a1, u, t);
    replace_neighbor(a4, t, u);
    stack_.push_back(t);
    stack_.push_back(u);
  }
}

namespace {
// Position of cell (x, y) along the Hilbert curve that fills a 2^16 x 2^16 grid.
std::uint64_t hilbert_index(std::uint32_t x, std::uint32_t y) {
  std::uint64_t d = 0;
  for (std::uint32_t s = 1u << 15; s > 0; s >>= 1) {
    const std::uint32_t rx = (x & s) ? 1u : 0u, ry = (y & s) ? 1u : 0u;
    d += static_cast<std::uint64_t>(s) * s * ((3u * rx) ^ ry);
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - (x & (s - 1)) + (x & ~(s - 1));
        y = s - 1 - (y & (s - 1)) + (y & ~(s - 1));
      }
      std::swap(x, y);
    }
  }
  return d;
}
}  // namespace

void Delaunay::hilbert_order(std::vector<int>& order) const {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (int p : order) {
    x0 = std::min(x0, x_[p]), x1 = std::max(x1, x_[p]);
    y0 = std::min(y0, y_[p]), y1 = std::max(y1, y_[p]);
  }
  const double span = std::max(x1 - x0, y1 - y0);
  const double scale = span > 0.0 ? 65535.0 / span : 0.0;
  std::vector<std::pair<std::uint64_t, int>> keyed(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const int p = order[k];
    const auto cx = static_cast<std::uint32_t>(std::min(65535.0, (x_[p] - x0) * scale));
    const auto cy = static_cast<std::uint32_t>(std::min(65535.0, (y_[p] - y0) * scale));
    keyed[k] = {hilbert_index(cx, cy), p};
  }
  std::sort(keyed.begin(), keyed.end());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = keyed[k].second;
}

Delaunay::Status Delaunay::build(const std::vector<double>& x, const std::vector<double>& y) {
  x_ = x;
  y_ = y;
  tris_.clear();
  last_ghost_ = -1;
  last_tri_ = -1;
  const int n = static_cast<int>(x_.size());
  if (n < 3) return Status::too_few_points;
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (y_[a] != y_[b]) return y_[a] < y_[b];
    if (x_[a] != x_[b]) return x_[a] < x_[b];
    return a < b;
  });
  for (int k = 1; k < n; ++k)
    if (x_[order[k]] == x_[order[k - 1]] && y_[order[k]] == y_[order[k - 1]]) return Status::duplicate_points;

  // Insertion order along a Hilbert curve over the bounding box: each point
  // is found a few triangles away from the one before it.
  hilbert_order(order);
  // The first two points and the first point off their line make the first
  // triangle; the points skipped on the way are inserted like the rest.
  int k = 2;
  while (k < n && orient(order[0], order[1], order[k]) == 0) ++k;
  if (k == n) return Status::collinear;
  tris_.reserve(static_cast<std::size_t>(3) * n);
  if (orient(order[0], order[1], order[k]) > 0)
    start_triangle(order[0], order[1], order[k]);
  else
    start_triangle(order[1], order[0], order[k]);
  for (int m = 2; m < n; ++m)
    if (m != k) insert(order[m]);
  return Status::ok;
}

std::vector<std::array<int, 3>> Delaunay::triangles() const {
  std::vector<std::array<int, 3>> out;
  for (const Tri& t : tris_)
    if (t.v[2] >= 0) out.push_back({t.v[0], t.v[1], t.v[2]});
  return out;
}

std::vector<int> Delaunay::hull() const {
  std::vector<int> out;
  if (last_ghost_ < 0) return out;
  int g = last_ghost_;
  do {
    out.push_back(tris_[g].v[1]);  // start of the hull edge
    g = tris_[g].n[1];
  } while (g != last_ghost_ && out.size() <= tris_.size());
  return out;
}

// ---- search and interpolation -----------------------------------------------

// Visibility walk: step across any edge that has the point strictly on its
// far side, trying the three edges from a random first one (the walk cannot
// cycle on a Delaunay triangulation; the random start is a second guard).
// Returns a real triangle holding the point (boundary included) or the ghost
// of a hull edge that has the point strictly outside.
int Delaunay::locate(double px, double py, int start) const {
  int t = start;
  if (t < 0 || t >= static_cast<int>(tris_.size())) t = last_ghost_;
  if (is_ghost(t)) t = tris_[t].n[2];
  const std::int64_t guard = 4 * static_cast<std::int64_t>(tris_.size()) + 16;
  for (std::int64_t step = 0; step < guard; ++step) {
    const Tri& T = tris_[t];
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    const int off = static_cast<int>(rng_ % 3u);
    int next = -1;
    for (int r = 0; r < 3; ++r) {
      const int i = (off + r) % 3;
      const int a = T.v[(i + 1) % 3], b = T.v[(i + 2) % 3];
      if (orient2d(x_[a], y_[a], x_[b], y_[b], px, py) < 0) {
        next = T.n[i];
        break;
      }
    }
    if (next < 0) return t;
    ++steps_;
    if (is_ghost(next)) return next;
    t = next;
  }
  // Not reached on a valid triangulation; scan every triangle as a last resort.
  for (int s = 0; s < static_cast<int>(tris_.size()); ++s) {
    if (is_ghost(s)) continue;
    const Tri& T = tris_[s];
    bool inside = true;
    for (int i = 0; i < 3 && inside; ++i) {
      const int a = T.v[(i + 1) % 3], b = T.v[(i + 2) % 3];
      if (orient2d(x_[a], y_[a], x_[b], y_[b], px, py) < 0) inside = false;
    }
    if (inside) return s;
  }
  for (int s = 0; s < static_cast<int>(tris_.size()); ++s) {
    if (!is_ghost(s)) continue;
    const int a = tris_[s].v[1], b = tris_[s].v[0];
    if (orient2d(x_[a], y_[a], x_[b], y_[b], px, py) < 0) return s;
  }
  return last_ghost_;
}

// Value at the point of the hull boundary nearest to (px, py), which lies
// outside the hull edge of `ghost`.  From a visible edge the distance to the
// boundary falls monotonically towards the nearest point, so the search moves
// along the hull towards the side where the foot of the perpendicular leaves
// the edge and stops at the first edge that holds it, or at the vertex where
// the direction turns.
double Delaunay::boundary_value(const std::vector<double>& f, double px, double py, int ghost) const {
  int g = ghost;
  int dir = 0;  // +1 moved forward along the hull, -1 backward
  const int guard = static_cast<int>(tris_.size());
  double best_d2 = INFINITY, best_val = 0.0;
  for (int step = 0; step < guard; ++step) {
    const int a = tris_[g].v[1], b = tris_[g].v[0];
    const double ex = x_[b] - x_[a], ey = y_[b] - y_[a];
    const double wx = px - x_[a], wy = py - y_[a];
    const double t = (wx * ex + wy * ey) / (ex * ex + ey * ey);
    if (t < 0.0) {
      if (dir > 0) return f[a];
      dir = -1;
      g = tris_[g].n[0];
    } else if (t > 1.0) {
      if (dir < 0) return f[b];
      dir = 1;
      g = tris_[g].n[1];
    } else {
      return f[a] + t * (f[b] - f[a]);
    }
    const double d2 = (t < 0.0) ? wx * wx + wy * wy : (px - x_[b]) * (px - x_[b]) + (py - y_[b]) * (py - y_[b]);
    if (d2 < best_d2) {
      best_d2 = d2;
      best_val = (t < 0.0) ? f[a] : f[b];
    }
  }
  return best_val;
}

double Delaunay::interpolate(const std::vector<double>& f, double px, double py, int& hint) const {
  if (tris_.empty()) return 0.0;
  const int t = locate(px, py, hint);
  hint = t;
  if (is_ghost(t)) return boundary_value(f, px, py, t);
  const Tri& T = tris_[t];
  const int a = T.v[0], b = T.v[1], c = T.v[2];
  const double bx = x_[b] - x_[a], by = y_[b] - y_[a];
  const double cx = x_[c] - x_[a], cy = y_[c] - y_[a];
  const double qx = px - x_[a], qy = py - y_[a];
  const double det = bx * cy - by * cx;
  const double wb = (qx * cy - qy * cx) / det;
  const double wc = (bx * qy - by * qx) / det;
  // Written as offsets from the value at a so that a flat surface comes back exactly.
  return f[a] + wb * (f[b] - f[a]) + wc * (f[c] - f[a]);
}

}  // namespace vx
