/*
 * Turns the CRS names users give into text PROJ accepts, builds a PROJ transformation from one CRS
 * to another, and moves station coordinates through it in place. crs_text maps UTM shorthands to
 * EPSG codes before a Projection is made. The constructor creates both CRS objects in the
 * Projection's own context, refuses a geographic target when a metric one is required, and keeps
 * only an operation whose axes are put in longitude/easting-first order. Impl owns the context and
 * the operation and releases them when the Projection is destroyed. Without VX_HAVE_PROJ the same
 * functions exist, but making a Projection or asking whether a CRS is geographic stops with a
 * message.
 */
#include "projection_mod.h"

#include <cctype>
#include <cmath>

#include "frame_mod.h"
#include "freeformat_mod.h"

#ifdef VX_HAVE_PROJ
#include <proj.h>
#endif

namespace vx {

namespace {

// Marked maybe_unused because only the build without PROJ calls it. It never returns, so a stub
// that ends in it needs no return statement.
[[noreturn, maybe_unused]] void no_proj(const std::string& what) {
  fatal_exit("\nERROR: " + what + " needs PROJ, and this build has none.\n"
             "Install libproj-dev (tools/setup.sh does) and build again.\n");
}

}  // namespace

bool projection_available() {
#ifdef VX_HAVE_PROJ
  return true;
#else
  return false;
#endif
}

std::string projection_library() {
#ifdef VX_HAVE_PROJ
  // The version comes from the PROJ library linked at run time.
  const PJ_INFO info = proj_info();
  return std::string("PROJ ") + info.version;
#else
  return "no PROJ in this build";
#endif
}

std::string crs_text(const std::string& user) {
  std::string u;
  // A lower-cased copy lets UTM33S, utm=33n and Utm=33N all match. Text that is not UTM is
  // returned exactly as the user wrote it, and messages quote the user's text.
  for (char c : user) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string zone;
  // Two spellings are taken: "utm=" followed by the zone, or "utm" followed directly by a digit.
  // Anything else, including "utm" alone, passes through unchanged.
  if (u.rfind("utm=", 0) == 0) zone = u.substr(4);
  else if (u.rfind("utm", 0) == 0 && u.size() > 3 && std::isdigit(static_cast<unsigned char>(u[3]))) zone = u.substr(3);
  if (zone.empty()) return user;
  const char hemi = zone.back();
  if (hemi != 'n' && hemi != 's')
    fatal_exit("\nERROR: the UTM zone " + user + " needs its hemisphere, N or S (e.g. utm=33N)\n");
  long long z = 0;
  // The zone number is everything before the hemisphere letter; for example, utm=33n gives "33".
  // It must parse as an integer from 1 to 60.
  if (parse_ints(zone.substr(0, zone.size() - 1), &z, 1) != ReadStatus::ok || z < 1 || z > 60)
    fatal_exit("\nERROR: the UTM zone of " + user + " must be a number from 1 to 60 and N or S (e.g. utm=33N)\n");
  // North maps to 32600 + zone and south to 32700 + zone, so 33n gives EPSG:32633 and 33s gives
  // EPSG:32733.
  return "EPSG:" + std::to_string(hemi == 'n' ? 32600 + z : 32700 + z);
}

#ifdef VX_HAVE_PROJ

// The operation was made in ctx, so it is destroyed before its context.
struct Projection::Impl {
  PJ_CONTEXT* ctx = nullptr;
  PJ* op = nullptr;
  std::string text;
  ~Impl() {
    if (op) proj_destroy(op);
    if (ctx) proj_context_destroy(ctx);
  }
};

namespace {

// The CRS object, or a stop naming the option and PROJ's reason.
PJ* make_crs(PJ_CONTEXT* ctx, const std::string& crs, const std::string& option) {
  PJ* p = proj_create(ctx, crs.c_str());
  if (!p) {
    // This is the reason PROJ recorded for the failure. When it is zero there is no reason, and
    // the parenthesis is left out.
    const int e = proj_context_errno(ctx);
    fatal_exit("\nERROR: PROJ does not know the CRS " + option + "=" + crs + (e ? std::string(" (") +
               proj_context_errno_string(ctx, e) + ")" : std::string()) +
               "\nName it as EPSG:<code> (e.g. EPSG:32633), utm=<zone><N|S> or a PROJ string.\n");
  }
  // PROJ can also build objects from text that are not CRSs, so the type is checked. Any of these
  // CRS kinds is accepted.
  const PJ_TYPE t = proj_get_type(p);
  const bool is_crs = t == PJ_TYPE_GEOGRAPHIC_2D_CRS || t == PJ_TYPE_GEOGRAPHIC_3D_CRS || t == PJ_TYPE_PROJECTED_CRS ||
                      t == PJ_TYPE_COMPOUND_CRS || t == PJ_TYPE_GEOCENTRIC_CRS || t == PJ_TYPE_BOUND_CRS ||
                      t == PJ_TYPE_OTHER_CRS;
  if (!is_crs) {
    // The caller never receives this object, so it is released here before the stop.
    proj_destroy(p);
    fatal_exit("\nERROR: " + option + "=" + crs + " is not a coordinate reference system PROJ knows\n");
  }
  return p;
}

bool geographic(const PJ* p) {
  const PJ_TYPE t = proj_get_type(p);
  // Only the 2D and 3D geographic types count as degrees.
  return t == PJ_TYPE_GEOGRAPHIC_2D_CRS || t == PJ_TYPE_GEOGRAPHIC_3D_CRS;
}

std::string crs_name(const PJ* p, const std::string& text) {
  const char* n = proj_get_name(p);
  // PROJ's own name for the CRS is added when it has one, for example EPSG:32633 followed by the
  // zone's name in parentheses.
  return n ? text + " (" + n + ")" : text;
}

}  // namespace

Projection::Projection(const std::string& from, const std::string& to, const std::string& from_option,
                       const std::string& to_option, bool metric_target)
    : impl_(std::make_unique<Impl>()) {
  impl_->ctx = proj_context_create();
  // PROJ's own logging is silenced; errors reach the user only through the messages below.
  proj_log_level(impl_->ctx, PJ_LOG_NONE);
  PJ* a = make_crs(impl_->ctx, from, from_option);
  PJ* b = nullptr;
  // If the target CRS stops, the source CRS is released before the stop goes on to the caller.
  try {
    b = make_crs(impl_->ctx, to, to_option);
  } catch (...) {
    proj_destroy(a);
    throw;
  }
  // A geographic target is refused only when a metric target is asked for. With metric_target
  // false, a raster in degrees is allowed.
  const bool to_geographic = metric_target && geographic(b);
  impl_->text = crs_name(a, from) + " to " + crs_name(b, to);
  // No operation is built for a target that will be refused. Both CRS objects are released before
  // either stop below.
  PJ* op = to_geographic ? nullptr : proj_create_crs_to_crs_from_pj(impl_->ctx, a, b, nullptr, nullptr);
  proj_destroy(a);
  proj_destroy(b);
  if (to_geographic)
    fatal_exit("\nERROR: " + to_option + "=" + to + " is a geographic CRS (degrees); the mesh needs a projected CRS " +
               "in metres, e.g. utm=<zone><N|S> or EPSG:<code>\n");
  if (!op) fatal_exit("\nERROR: PROJ finds no way from " + from + " to " + to + "\n");
  // Longitude, latitude (and easting, northing) in that order, whatever the
  // axis order of the authority.
  impl_->op = proj_normalize_for_visualization(impl_->ctx, op);
  // Once the normalised operation exists, the original one is no longer needed.
  proj_destroy(op);
  if (!impl_->op) fatal_exit("\nERROR: PROJ cannot order the axes of " + from + " to " + to + "\n");
}

Projection::~Projection() = default;

// Points are transformed one at a time. When one fails, the points before it are already
// converted, while that point and every later one keep their input values.
long long Projection::transform(std::vector<double>& x, std::vector<double>& y) const {
  for (std::size_t p = 0; p < x.size(); ++p) {
    PJ_COORD c = proj_coord(x[p], y[p], 0.0, 0.0);
    c = proj_trans(impl_->op, PJ_FWD, c);
    // PROJ reports failure as HUGE_VAL or as a non-finite result; either one ends the loop with
    // that point's index.
    if (!std::isfinite(c.xy.x) || !std::isfinite(c.xy.y) || c.xy.x == HUGE_VAL) return static_cast<long long>(p);
    x[p] = c.xy.x;
    y[p] = c.xy.y;
  }
  return -1;
}

std::string Projection::description() const { return impl_->text; }

// Uses a short-lived context of its own. If make_crs stops, the context is destroyed before the
// stop is rethrown.
bool crs_is_geographic(const std::string& crs, const std::string& option) {
  PJ_CONTEXT* ctx = proj_context_create();
  proj_log_level(ctx, PJ_LOG_NONE);
  PJ* p = nullptr;
  try {
    p = make_crs(ctx, crs, option);
  } catch (...) {
    proj_context_destroy(ctx);
    throw;
  }
  const bool g = geographic(p);
  proj_destroy(p);
  proj_context_destroy(ctx);
  return g;
}

#else

struct Projection::Impl {};

Projection::Projection(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
  // The constructor stops at once, so a Projection is never constructed in a build without PROJ,
  // and the other member stubs are never reached through one.
  no_proj("projecting coordinates");
}
Projection::~Projection() = default;
long long Projection::transform(std::vector<double>&, std::vector<double>&) const { return -1; }
std::string Projection::description() const { return ""; }
bool crs_is_geographic(const std::string&, const std::string&) { no_proj("a coordinate reference system"); }

#endif

}  // namespace vx
