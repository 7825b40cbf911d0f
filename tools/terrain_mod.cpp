/*
 * Loads a terrain model and samples ground elevations at points given in the mesh's coordinates.
 * The constructor picks the reader by file extension: scattered "x y elevation" text points that
 * are triangulated, or (with GDAL) the first band of a raster with its geotransform, no-data value
 * and CRS, plus a projection from the mesh CRS when crs= is given and the raster has a CRS. sample
 * projects the query points when needed, then interpolates bilinearly in the raster or linearly
 * over the triangulation inside its hull, flagging each point it covers. terrain_for_mesh and
 * terrain_grid build query points and keep the covered ones through covered_points, and
 * write_topography_file saves them in a single commit.
 */
#include "terrain_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "atomic_file_mod.h"
#include "delaunay_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "projection_mod.h"

#ifdef VX_HAVE_GDAL
#include <cpl_error.h>
#include <gdal.h>
#include <ogr_srs_api.h>
#endif

namespace vx {

namespace {

// Formats into a 64-byte buffer; snprintf cuts off anything longer.
std::string num(double v, const char* fmt = "%.6g") {
  char b[64];
  std::snprintf(b, sizeof b, fmt, v);
  return b;
}

// Only the tail of s is lowercased, so e must be given in lowercase: "DEM.TIF" matches ".tif".
bool ends_with(const std::string& s, const std::string& e) {
  if (s.size() < e.size()) return false;
  std::string t = s.substr(s.size() - e.size());
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == e;
}

}  // namespace

bool raster_available() {
#ifdef VX_HAVE_GDAL
  return true;
#else
  return false;
#endif
}

// The raster flag tells sample which half of the state to use: the raster fields or pts and tri.
struct Terrain::Impl {
  std::string name, text;
  // A raster: values row by row from the top, geotransform, no-data value.
  bool raster = false;
  int nx = 0, ny = 0;
  double gt[6] = {0, 1, 0, 0, 0, -1};
  std::vector<double> v;
  bool has_nodata = false;
  double nodata = 0.0;
  // Scattered points.
  TopoPoints pts;
  Delaunay tri;
  // Mesh CRS -> terrain CRS, when they differ.
  std::unique_ptr<Projection> to_terrain;

  // Inverts the affine geotransform to fractional pixel indices; subtracting 0.5 puts whole
  // numbers on pixel centres, so the accepted range -0.5 to n - 0.5 is the raster's outer edge.
  bool raster_value(double x, double y, double& z) const {
    // Pixel coordinates of the point (north-up or rotated geotransform).
    const double det = gt[1] * gt[5] - gt[2] * gt[4];
    const double dx = x - gt[0], dy = y - gt[3];
    const double col = (gt[5] * dx - gt[2] * dy) / det - 0.5;  // from pixel centres
    const double row = (-gt[4] * dx + gt[1] * dy) / det - 0.5;
    // Written as a negated test so NaN coordinates are rejected too.
    if (!(col >= -0.5 && col <= nx - 0.5 && row >= -0.5 && row <= ny - 0.5)) return false;
    // Clamping gives the outer half-pixels the value of the edge centres. For nx = 3 and col =
    // 2.3: c = 2, c0 = min(2, 1) = 1, c1 = 2, fc = 1, so only column 2 is used. With nx = 1, c0
    // and c1 are both 0.
    const double c = std::clamp(col, 0.0, static_cast<double>(nx - 1));
    const double r = std::clamp(row, 0.0, static_cast<double>(ny - 1));
    const int c0 = std::min(static_cast<int>(c), std::max(nx - 2, 0)), r0 = std::min(static_cast<int>(r), std::max(ny - 2, 0));
    const int c1 = std::min(c0 + 1, nx - 1), r1 = std::min(r0 + 1, ny - 1);
    const double fc = c - c0, fr = r - r0;
    const double a = v[static_cast<std::size_t>(r0) * nx + c0], b = v[static_cast<std::size_t>(r0) * nx + c1];
    const double cc = v[static_cast<std::size_t>(r1) * nx + c0], d = v[static_cast<std::size_t>(r1) * nx + c1];
    // A single missing or non-finite corner rejects the point, even when its weight is zero.
    for (double q : {a, b, cc, d})
      if (!std::isfinite(q) || (has_nodata && q == nodata)) return false;
    z = (1 - fr) * ((1 - fc) * a + fc * b) + fr * ((1 - fc) * cc + fc * d);
    return true;
  }
};

namespace {

// Scattered "x y elevation" points of a text file.
void read_xyz(Terrain::Impl& t) {
  // Blank lines and lines starting with # or ! after leading whitespace are skipped; commas are
  // turned into spaces so comma-separated files also parse.
  std::ifstream in(t.name);
  if (!in) fatal_exit("\nERROR: terrain file not found: " + t.name + "\n");
  std::string line;
  long line_no = 0;
  while (read_text_line(in, line)) {
    ++line_no;
    const std::size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#' || line[b] == '!') continue;
    std::string l = line;
    std::replace(l.begin(), l.end(), ',', ' ');
    double v[3];
    if (parse_reals(l, v, 3) != ReadStatus::ok)
      fatal_exit("\nERROR reading terrain file " + t.name + "\nline " + std::to_string(line_no) +
                 ": x y elevation expected (three numbers): " + trim(line) + "\n");
    for (int c = 0; c < 3; ++c)
      if (!coordinate_in_range(v[c]))
        fatal_exit("\nERROR reading terrain file " + t.name + "\nline " + std::to_string(line_no) + ", column " +
                   (c == 0 ? "x" : c == 1 ? "y" : "elevation") + ": " + num(v[c]) + " lies beyond +-1e8 m\n");
    t.pts.x.push_back(v[0]);
    t.pts.y.push_back(v[1]);
    t.pts.z.push_back(v[2]);
  }
  // The triangulation is built once, after all points are read; sample relies on it for the hull
  // and for interpolation.
  if (t.tri.build(t.pts.x, t.pts.y) != Delaunay::Status::ok)
    fatal_exit("\nERROR: the points of terrain file " + t.name +
               " cannot be triangulated (fewer than 3, all on one line, or two at one place)\n");
  t.text = t.name + " (" + std::to_string(t.pts.x.size()) + " points)";
}

#ifdef VX_HAVE_GDAL
// Empty when GDAL has recorded no error message.
std::string gdal_message() {
  const char* m = CPLGetLastErrorMsg();
  return m && *m ? std::string(" (") + m + ")" : std::string();
}

// The raster's first band and georeferencing; the CRS as WKT (empty: none).
std::string read_raster(Terrain::Impl& t) {
  // The quiet handler keeps GDAL from printing during the open, while its last error message stays
  // available to gdal_message.
  GDALAllRegister();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  GDALDatasetH ds = GDALOpen(t.name.c_str(), GA_ReadOnly);
  CPLPopErrorHandler();
  if (!ds) fatal_exit("\nERROR: GDAL cannot read the terrain file " + t.name + gdal_message() + "\n");
  // Closes the dataset on every return path out of this function.
  struct Close {
    GDALDatasetH d;
    ~Close() { GDALClose(d); }
  } close{ds};
  t.nx = GDALGetRasterXSize(ds);
  t.ny = GDALGetRasterYSize(ds);
  if (GDALGetRasterCount(ds) < 1 || t.nx < 1 || t.ny < 1)
    fatal_exit("\nERROR: the terrain file " + t.name + " holds no raster band\n");
  // The whole band is read: 8 bytes a cell.
  if (static_cast<double>(t.nx) * t.ny > 1e8)
    fatal_exit("\nERROR: the terrain raster " + t.name + " is too large (" + std::to_string(t.nx) + " x " +
               std::to_string(t.ny) + " cells; at most 1e8): cut it to the survey's area first (gdal_translate -projwin)\n");
  if (GDALGetGeoTransform(ds, t.gt) != CE_None)
    fatal_exit("\nERROR: the terrain raster " + t.name + " has no georeferencing (geotransform)\n");
  // A zero determinant would make raster_value divide by zero.
  if (t.gt[1] * t.gt[5] - t.gt[2] * t.gt[4] == 0.0)
    fatal_exit("\nERROR: the terrain raster " + t.name + " has a singular geotransform\n");
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  int has = 0;
  t.nodata = GDALGetRasterNoDataValue(band, &has);
  t.has_nodata = has != 0;
  t.v.resize(static_cast<std::size_t>(t.nx) * t.ny);
  // Reads the whole band as doubles, row by row in GDAL's scanline order, into v, which
  // raster_value indexes as row * nx + col.
  if (GDALRasterIO(band, GF_Read, 0, 0, t.nx, t.ny, t.v.data(), t.nx, t.ny, GDT_Float64, 0, 0) != CE_None)
    fatal_exit("\nERROR: GDAL cannot read the values of " + t.name + gdal_message() + "\n");
  t.raster = true;
  const char* wkt = GDALGetProjectionRef(ds);
  const char* drv = GDALGetDriverShortName(GDALGetDatasetDriver(ds));
  t.text = t.name + " (" + (drv ? drv : "raster") + ", " + std::to_string(t.nx) + " x " + std::to_string(t.ny) +
           " cells of " + num(std::fabs(t.gt[1])) + " x " + num(std::fabs(t.gt[5])) + ")";
  // An empty string means the raster has no CRS, and the constructor then takes its coordinates as
  // the mesh's.
  return wkt ? wkt : "";
}
#endif

}  // namespace

Terrain::Terrain(const std::string& name, const std::string& crs) : impl_(std::make_unique<Impl>()) {
  impl_->name = name;
  // Text point files return early, so crs is not used for them.
  if (ends_with(name, ".xyz") || ends_with(name, ".txt")) {
    read_xyz(*impl_);
    return;
  }
#ifdef VX_HAVE_GDAL
  const std::string wkt = read_raster(*impl_);
  // Without crs=, a raster in degrees cannot match mesh coordinates and is rejected; with crs=,
  // mesh points are projected into the raster's CRS before each lookup.
  if (!wkt.empty()) {
    if (crs.empty()) {
      if (crs_is_geographic(wkt, "the raster's CRS"))
        fatal_exit("\nERROR: the terrain raster " + name +
                   " is in geographic coordinates (degrees); name the mesh's projected CRS with crs=\n");
    } else {
      impl_->to_terrain = std::make_unique<Projection>(crs, wkt, "crs", "the raster's CRS", false);
    }
  }
#else
  (void)crs;
  fatal_exit("\nERROR: reading the raster " + name + " needs GDAL, and this build has none.\n"
             "Install libgdal-dev (tools/setup.sh does) and build again, or give the terrain as an .xyz text file.\n");
#endif
}

Terrain::~Terrain() = default;

std::vector<double> Terrain::sample(const std::vector<double>& x, const std::vector<double>& y,
                                    std::vector<char>& inside) const {
  // Copies are made so the projection leaves the caller's coordinates unchanged.
  std::vector<double> px = x, py = y;
  if (impl_->to_terrain) impl_->to_terrain->transform(px, py);
  // Points outside keep elevation 0 and inside = 0.
  std::vector<double> z(x.size(), 0.0);
  inside.assign(x.size(), 0);
  if (impl_->raster) {
    for (std::size_t p = 0; p < x.size(); ++p) inside[p] = impl_->raster_value(px[p], py[p], z[p]);
    return z;
  }
  // Scattered points: inside their hull only.
  const std::vector<int> hull = impl_->tri.hull();
  // A point counts as inside when it lies to the left of, or on, every hull edge a→b; the
  // tolerance grows with the coordinate size so points on the hull within rounding are kept.
  auto in_hull = [&](double qx, double qy) {
    for (std::size_t k = 0; k < hull.size(); ++k) {
      const int a = hull[k], b = hull[(k + 1) % hull.size()];
      const double cr = (impl_->pts.x[b] - impl_->pts.x[a]) * (qy - impl_->pts.y[a]) -
                        (impl_->pts.y[b] - impl_->pts.y[a]) * (qx - impl_->pts.x[a]);
      if (cr < -1e-9 * (std::fabs(qx) + std::fabs(qy) + 1.0)) return false;
    }
    return true;
  };
  // The same hint is handed to every interpolate call in this loop.
  int hint = -1;
  for (std::size_t p = 0; p < x.size(); ++p) {
    if (!in_hull(px[p], py[p])) continue;
    z[p] = impl_->tri.interpolate(impl_->pts.z, px[p], py[p], hint);
    inside[p] = 1;
  }
  return z;
}

std::string Terrain::description() const { return impl_->text; }

namespace {

// The terrain at the points (x, y) that it covers.
TopoPoints covered_points(const Terrain& t, const std::vector<double>& x, const std::vector<double>& y) {
  // Keeps the query coordinates, not the projected ones, so the result is in the mesh's CRS.
  std::vector<char> inside;
  const std::vector<double> z = t.sample(x, y, inside);
  TopoPoints pts;
  for (std::size_t p = 0; p < x.size(); ++p)
    if (inside[p]) {
      pts.x.push_back(x[p]);
      pts.y.push_back(y[p]);
      pts.z.push_back(z[p]);
    }
  return pts;
}

}  // namespace

TopoPoints terrain_for_mesh(const Terrain& t, const Mesh& mesh, std::string& note) {
  std::vector<double> x, y;
  // Samples 2nx+1 by 2ny+1 points: even indices are nodes and odd ones are midpoints. For nx = 2,
  // i = 0..4 gives xn[0], mid(xn[0], xn[1]), xn[1], mid(xn[1], xn[2]), xn[2]. y varies fastest.
  for (int i = 0; i <= 2 * mesh.nx; ++i) {
    const double xi = i % 2 == 0 ? mesh.xn[i / 2] : 0.5 * (mesh.xn[i / 2] + mesh.xn[i / 2 + 1]);
    for (int j = 0; j <= 2 * mesh.ny; ++j) {
      x.push_back(xi);
      y.push_back(j % 2 == 0 ? mesh.yn[j / 2] : 0.5 * (mesh.yn[j / 2] + mesh.yn[j / 2 + 1]));
    }
  }
  const TopoPoints pts = covered_points(t, x, y);
  // Three points are the fewest the topography can be built from, so fewer is fatal.
  if (pts.x.size() < 3)
    fatal_exit("\nERROR: the terrain " + t.description() + " covers " + (pts.x.empty() ? "none" : "too few") +
               " of the mesh's top: are the mesh and the terrain in the same CRS (crs=)?\n");
  note = std::to_string(pts.x.size()) + " of " + std::to_string(x.size()) + " points of the mesh top (nodes and cell centres)";
  if (pts.x.size() < x.size())
    warn_both("WARNING: the terrain covers " + note +
              ";\n         beyond it the topography reader carries the nearest edge outward.\n\n");
  return pts;
}

// Matched case-insensitively through ends_with.
bool is_terrain_file(const std::string& name) {
  for (const char* e : {".tif", ".tiff", ".asc", ".xyz", ".img", ".vrt", ".grd", ".nc", ".dem", ".hgt", ".bil", ".flt"})
    if (ends_with(name, e)) return true;
  return false;
}

TopoPoints terrain_grid(const Terrain& t, double x0, double x1, double y0, double y1, int n) {
  std::vector<double> x, y;
  // Includes both ends of each side, so n must be at least 2: for n = 3 over [0, 10] the
  // coordinates are 0, 5 and 10.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      x.push_back(x0 + (x1 - x0) * i / (n - 1));
      y.push_back(y0 + (y1 - y0) * j / (n - 1));
    }
  const TopoPoints pts = covered_points(t, x, y);
  if (pts.x.size() < 3)
    fatal_exit("\nERROR: the terrain " + t.description() +
               " covers none of the survey: are the stations and the terrain in the same CRS (crs=)?\n");
  return pts;
}

void write_topography_file(const std::string& name, const TopoPoints& pts, const std::vector<std::string>& comments) {
  std::string text;
  // Comment lines start with "! ", then the point count follows, then one point per line to
  // millimetres.
  for (const std::string& c : comments) text += "! " + c + "\n";
  text += std::to_string(pts.x.size()) + "\n";
  char b[128];
  for (std::size_t p = 0; p < pts.x.size(); ++p) {
    std::snprintf(b, sizeof b, "%.3f %.3f %.3f\n", pts.x[p], pts.y[p], pts.z[p]);
    text += b;
  }
  // The file appears only after commit, so a failed write leaves any earlier file as it was.
  AtomicFile f(name);
  f.write(text);
  f.commit();
}

}  // namespace vx
