// Planar Delaunay triangulation of scattered points and the piecewise-linear
// surface it carries.
//
// Coordinates are plane coordinates in metres (x easting, y northing); the
// values attached to the points (ground elevations in the topography) are in
// any unit.  The geometric tests are exact for any finite double input (a
// floating-point filter with an exact expansion-arithmetic fallback), so
// regular grids, where four points on one circle are the rule, triangulate
// without failure.
//
// Construction: incremental insertion with edge swaps (Lawson).  The points
// are added in the order of a Hilbert curve over their bounding box, so each
// is found by a short walk from the triangle of the one before.  A point
// inside a triangle splits it in three, a point on an edge splits the two
// triangles beside it, and a point outside the hull is joined to the hull
// edges it sees; the edges facing the new point are then swapped until every
// edge passes the empty-circle test.  Hull edges carry "ghost" triangles with
// a vertex at infinity, so a walk that leaves the hull lands on the hull edge
// it crossed.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

namespace vx {

// Sign of the orientation of (a, b, c): +1 when c lies left of the directed
// line a->b (a, b, c counter-clockwise), -1 when right, 0 on the line.  Exact.
int orient2d(double ax, double ay, double bx, double by, double cx, double cy);

// +1 when d lies strictly inside the circle through the counter-clockwise
// triangle a, b, c; -1 strictly outside; 0 on the circle.  Exact.
int incircle(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);

class Delaunay {
 public:
  enum class Status { ok, too_few_points, collinear, duplicate_points };

  // Triangulates the points (x[i], y[i]).  too_few_points below 3 points,
  // duplicate_points when two points coincide, collinear when all points lie
  // on one line; the triangulation is empty then.
  Status build(const std::vector<double>& x, const std::vector<double>& y);

  int npoints() const { return static_cast<int>(x_.size()); }
  // Triangles as counter-clockwise triples of point indices (input numbering).
  std::vector<std::array<int, 3>> triangles() const;
  // Hull vertices in counter-clockwise order (collinear boundary points included).
  std::vector<int> hull() const;

  // Value at (px, py) of the surface through the point values f: linear
  // (barycentric) inside the hull; outside it the value at the nearest point
  // of the hull boundary (linear along the nearest hull edge, or the value of
  // a hull vertex when the foot of the perpendicular falls beyond the edge
  // ends).  `hint` is the triangle where the search starts and, on return,
  // where it ended; pass -1 the first time and keep it between nearby points.
  // The search keeps a small random state: one thread at a time per object.
  double interpolate(const std::vector<double>& f, double px, double py, int& hint) const;

  // Triangle steps taken by the searches so far (for tests of the walk).
  std::int64_t walk_steps() const { return steps_; }

 private:
  struct Tri {
    int v[3];  // counter-clockwise; v[2] == -1 marks a ghost (hull edge v[1] -> v[0])
    int n[3];  // n[i]: triangle across the edge opposite v[i]
  };
  bool is_ghost(int t) const { return tris_[t].v[2] < 0; }
  int orient(int a, int b, int c) const { return orient2d(x_[a], y_[a], x_[b], y_[b], x_[c], y_[c]); }
  bool sees(int ghost, int p) const;  // p strictly outside the hull edge of the ghost
  int new_tri(int v0, int v1, int v2);
  void set_tri(int t, int v0, int v1, int v2, int n0, int n1, int n2);
  void start_triangle(int a, int b, int c);
  void hilbert_order(std::vector<int>& order) const;
  void insert(int p);
  void split_triangle(int t, int p);
  void split_edge(int t, int i, int p);
  void add_outside(int ghost, int p);
  void legalize(int p);
  void replace_neighbor(int t, int old_t, int new_t);
  int locate(double px, double py, int start) const;
  double boundary_value(const std::vector<double>& f, double px, double py, int ghost) const;

  std::vector<double> x_, y_;
  std::vector<Tri> tris_;
  std::vector<int> stack_;
  int last_ghost_ = -1;  // any ghost: the way into the hull
  int last_tri_ = -1;    // a triangle holding the last point added
  mutable std::int64_t steps_ = 0;
  mutable std::uint32_t rng_ = 2463534242u;
};

}  // namespace vx
