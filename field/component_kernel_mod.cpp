#include "component_kernel_mod.h"

#include <cmath>

#include "calc_fields_mod.h"
#include "frame_mod.h"

namespace vx {

double component_factor(Component comp) { return is_tensor(comp) ? eotvos_factor : grav_factor; }

namespace {

// ln(c + r), stable for c < 0: ln(a^2 + b^2) - ln(r - c), with ln(a^2 + b^2)
// dropped on the vertical through the point (a = b = 0); 0 at r = 0.
double log_c_plus_r(double a, double b, double c, double r) {
  if (c >= 0.0) return (r == 0.0) ? 0.0 : std::log(c + r);
  const double q = a * a + b * b;
  return (q == 0.0) ? -std::log(r - c) : std::log(q / (r - c));
}

// ln(u + r) for a distance u >= 0; 0 at r = 0.
double log_u_plus_r(double u, double r) { return (r == 0.0) ? 0.0 : std::log(u + r); }

// atan(v c / (u r)) for the distances u (across) and v, with its limits at
// u = 0 (see the header): +-pi/2 by the sign of c (c = 0 counts as +) when
// v > 0, or when v = 0 lies on a face and u = 0 does not.
double atan_h(double u, double v, double c, double r, bool u_face, bool v_face) {
  if (u == 0.0) {
    const double h = (v > 0.0 || (v_face && !u_face)) ? 1.57079632679489661923 : 0.0;
    return (c < 0.0) ? -h : h;
  }
  const double num = v * c;
  return (num == 0.0) ? 0.0 : std::atan2(num, u * r);
}

// atan2(a b, c r) with its c -> 0+ limit at c = 0 (see the header); 0 at r = 0.
double atan_z(double a, double b, double c, double r) {
  if (r == 0.0) return 0.0;
  const double t = std::atan2(a * b, std::fabs(c) * r);
  return (c < 0.0) ? 3.14159265358979323846 - t : t;
}

}  // namespace

double node_component(Component comp, double a, double b, double c, bool a_face, bool b_face) {
  const double r = std::sqrt(a * a + b * b + c * c);
  if (r == 0.0) return 0.0;
  switch (comp) {
    case Component::gx: {
      const double tb = (b == 0.0) ? 0.0 : b * log_c_plus_r(a, b, c, r);
      const double tc = (c == 0.0) ? 0.0 : c * log_u_plus_r(b, r);
      const double ta = (a == 0.0) ? 0.0 : a * atan_h(a, b, c, r, a_face, b_face);
      return tb + tc - ta;
    }
    case Component::gy: {
      const double ta = (a == 0.0) ? 0.0 : a * log_c_plus_r(a, b, c, r);
      const double tc = (c == 0.0) ? 0.0 : c * log_u_plus_r(a, r);
      const double tb = (b == 0.0) ? 0.0 : b * atan_h(b, a, c, r, b_face, a_face);
      return ta + tc - tb;
    }
    case Component::gxx: return -atan_h(a, b, c, r, a_face, b_face);
    case Component::gyy: return -atan_h(b, a, c, r, b_face, a_face);
    case Component::gzz: return -atan_z(a, b, c, r);
    case Component::gxy: return log_c_plus_r(a, b, c, r);
    case Component::gxz: return log_u_plus_r(b, r);
    case Component::gyz: return log_u_plus_r(a, r);
    case Component::gz: break;
  }
  internal_stop("node_component: gz takes node_phi");
}

}  // namespace vx
