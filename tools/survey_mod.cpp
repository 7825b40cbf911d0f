/*
 * Builds the files of a synthetic survey from a SurveyDesign and turns predicted data into noisy
 * observations. write_survey works in a fixed order: mesh, jittered topography, data locations,
 * true model, then the two input files. The true model step reads back the topo.dat written just
 * before it, so that file must come first. The topography jitter and add_noise each draw from
 * their own NormalSource seeded from the given seed, and every file is written through
 * write_file_atomic.
 */
#include "survey_mod.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "atomic_file_mod.h"
#include "component_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "topography_mod.h"

namespace vx {

namespace {

// Widths run west to east: the padding cells largest first, then the core, then the padding
// mirrored. Each padding width is rounded to whole metres; with h 50 and growth 1.4 the widths are
// 70, 98, 137, 192 and 269.
std::vector<double> padded_widths(const SurveyDesign& s) {
  std::vector<double> w;
  for (int p = s.npad; p >= 1; --p) w.push_back(std::round(s.h * std::pow(s.growth, p)));
  for (int c = 0; c < s.ncore; ++c) w.push_back(s.h);
  for (int p = 1; p <= s.npad; ++p) w.push_back(std::round(s.h * std::pow(s.growth, p)));
  return w;
}

// Sums the same rounded widths as padded_widths so that survey_mesh starts the core exactly at 0.
// For the full design this gives 766 m, putting the first node at -766.
double padding_width(const SurveyDesign& s) {
  double t = 0.0;
  for (int p = 1; p <= s.npad; ++p) t += std::round(s.h * std::pow(s.growth, p));
  return t;
}

// Numbers of one group, `per_line` to a line (free format).
std::string group(const std::vector<double>& v, int per_line, int decimals) {
  std::string out;
  for (std::size_t q = 0; q < v.size(); ++q) {
    out += fmt_f(v[q], 11, decimals);
    // Breaks the line after every per_line-th value and after the last one; an empty vector gives
    // an empty string.
    if (q % per_line == static_cast<std::size_t>(per_line - 1) || q + 1 == v.size()) out += "\n";
  }
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  write_file_atomic(path, text);
}

std::string xyz(double x, double y, double z) { return fmt_f(x, 12, 3) + fmt_f(y, 12, 3) + fmt_f(z, 12, 3); }

}  // namespace

double NormalSource::uniform() {
  // 53 random bits, shifted off zero: (0, 1).
  return (static_cast<double>(gen_() >> 11) + 0.5) * (1.0 / 9007199254740992.0);
}

// Box-Muller turns two uniforms into two independent deviates. The sine one is kept as the spare
// and returned by the next call, so the sequence depends on the order of calls, including any
// uniform() calls made in between.
double NormalSource::next() {
  if (have_spare_) {
    have_spare_ = false;
    return spare_;
  }
  const double u1 = uniform(), u2 = uniform();
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double t = 2.0 * 3.14159265358979323846 * u2;
  spare_ = r * std::sin(t);
  have_spare_ = true;
  return r * std::cos(t);
}

SurveyDesign full_survey() {
  SurveyDesign s;  // 20 core cells of 50 m, 5 padding cells each side: 30 x 30
  // Block depth limits (105, 225, 175, 370) lie on node depths. With the strict comparison against
  // cell-centre depths in write_survey, each block therefore takes whole layers.
  s.dz = {20, 20, 20, 20, 25, 30, 40, 50, 65, 80, 100, 130, 170, 220, 300};  // 15 layers, 1290 m
  s.bore_depths = {150, 200, 250, 300, 350};
  // Node depths: 0 20 40 60 80 105 135 175 225 290 370 ...
  s.blocks = {{250, 450, 400, 600, 105, 225, 0.25},    // shallow dense block, west
              {600, 800, 300, 650, 175, 370, -0.15}};  // deeper light block, east
  return s;
}

SurveyDesign small_survey() {
  SurveyDesign s;
  s.ncore = 10;
  s.h = 60.0;
  s.npad = 3;
  s.growth = 1.5;
  // The padding widths are 90, 135 and round(202.5) = 203, so there are 3 + 10 + 3 = 16 cells a
  // side. There are 100 surface data plus 3 borehole data, and the hill is centred on the 600 m
  // core.
  s.dz = {25, 25, 25, 30, 40, 55, 75, 100, 140, 200};  // node depths 0 25 50 75 105 145 200 275 375 515 715
  s.hx = 300.0;
  s.hy = 300.0;
  s.hill_width = 200.0;
  s.ntopo = 25;
  s.bx = 307.0;
  s.by = 293.0;
  s.bore_depths = {130, 180, 230};
  s.blocks = {{120, 240, 240, 360, 105, 200, 0.25}, {360, 480, 180, 420, 145, 275, -0.15}};
  return s;
}

Mesh survey_mesh(const SurveyDesign& s) {
  const std::vector<double> w = padded_widths(s);
  const double x0 = -padding_width(s);
  const int n = static_cast<int>(w.size());
  // The mesh is square in plan: the same widths and origin on x and y, with the layers hanging
  // down from ztop.
  return make_mesh(n, n, static_cast<int>(s.dz.size()), x0, x0, s.ztop, w, w, s.dz);
}

double ground_elevation(const SurveyDesign& s, double x, double y) {
  const double r2 = (x - s.hx) * (x - s.hx) + (y - s.hy) * (y - s.hy);
  // Gives base + hill_height at (hx, hy), which is 1055 m for the defaults. At r equal to the
  // width it falls to exp(-0.5) of the height.
  return s.base + s.hill_height * std::exp(-r2 / (2.0 * s.hill_width * s.hill_width));
}

void write_survey(const SurveyDesign& s, const std::string& dir) {
  const Mesh m = survey_mesh(s);
  // An empty dir writes into the current directory.
  const std::string root = dir.empty() ? std::string(".") : dir;

  // Mesh file.
  {
    std::string t = std::to_string(m.nx) + " " + std::to_string(m.ny) + " " + std::to_string(m.nz) +
                    "          ! nx ny nz\n";
    t += fmt_f(m.xn[0], 11, 3) + fmt_f(m.yn[0], 11, 3) + fmt_f(m.ztop, 11, 3) + "   ! x0 y0 ztop\n";
    t += group(m.dx, 6, 3) + group(m.dy, 6, 3) + group(m.dz, 6, 3);
    write_text(root + "/mesh.txt", t);
  }

  // Topography: a grid one spacing wider than the mesh, interior points moved
  // by up to a quarter spacing so that no four points are cocircular.
  NormalSource rng(s.seed);
  {
    const double xa = m.xn[0], xb = m.xn[m.nx], ya = m.yn[0], yb = m.yn[m.ny];
    const int n = s.ntopo;
    // The index a runs from 0 to n-1 and positions are offset by one spacing, so the points span
    // from xa - sx to xb + sx. For the full design sx = 2532 / 38, about 66.6 m.
    const double sx = (xb - xa) / (n - 3), sy = (yb - ya) / (n - 3);
    std::string t = "! Smooth hill: ground = " + fmt_f(s.base, 1, 1) + " + " + fmt_f(s.hill_height, 1, 1) +
                    " exp(-r^2 / (2 * " + fmt_f(s.hill_width, 1, 1) + "^2)) m\n";
    t += std::to_string(n * n) + "\n";
    for (int b = 0; b < n; ++b)
      for (int a = 0; a < n; ++a) {
        double x = xa + (a - 1) * sx, y = ya + (b - 1) * sy;
        // Both jitters are drawn for every point, including the edges. This keeps the count at 2
        // n² draws, while the outer ring stays unmoved and straight around the mesh.
        const double jx = (rng.uniform() - 0.5) * 0.5 * sx, jy = (rng.uniform() - 0.5) * 0.5 * sy;
        if (a > 0 && a < n - 1) x += jx;
        if (b > 0 && b < n - 1) y += jy;
        t += xyz(x, y, ground_elevation(s, x, y)) + "\n";
      }
    write_text(root + "/topo.dat", t);
  }

  // Data locations: the surface grid, then the borehole.
  {
    const int nsurf = s.ncore * s.ncore;
    std::string t = "! " + std::to_string(nsurf) + " surface data " + fmt_f(s.lift, 1, 1) +
                    " m above the ground, then " + std::to_string(s.bore_depths.size()) + " borehole data\n";
    t += std::to_string(nsurf + static_cast<int>(s.bore_depths.size())) + "\n";
    // Points are ordered row by row (a along x, fastest), one over each core cell centre. Each z
    // is the ground plus the lift, and borehole z is ztop minus the depth. This gives 400 + 5 =
    // 405 data in the full design.
    for (int b = 0; b < s.ncore; ++b)
      for (int a = 0; a < s.ncore; ++a) {
        const double x = (a + 0.5) * s.h, y = (b + 0.5) * s.h;
        t += xyz(x, y, ground_elevation(s, x, y) + s.lift) + "\n";
      }
    for (double d : s.bore_depths) t += xyz(s.bx, s.by, s.ztop - d) + "\n";
    write_text(root + "/obs.loc", t);
  }

  // True model: the blocks by cell centre, -100 for the air cells of the
  // topography just written.
  {
    // The topography is read back from the file itself, so the air cells match exactly what the
    // later programs will see. Layers k below the column's count are air.
    const ColumnCounts above = read_topography(root + "/topo.dat", m);
    std::string t;
    t.reserve(m.ncells() * 13);
    // Values are written with k fastest, then i, then j.
    for (int j = 0; j < m.ny; ++j)
      for (int i = 0; i < m.nx; ++i)
        for (int k = 0; k < m.nz; ++k) {
          double v = 0.0;
          if (k < above[column_index(m, i, j)]) {
            v = -100.0;
          } else {
            const double xc = 0.5 * (m.xn[i] + m.xn[i + 1]), yc = 0.5 * (m.yn[j] + m.yn[j + 1]);
            const double dc = 0.5 * (m.zn[k] + m.zn[k + 1]);
            // Bounds are strict, and when blocks overlap the later block wins.
            for (const auto& b : s.blocks)
              if (xc > b.x1 && xc < b.x2 && yc > b.y1 && yc < b.y2 && dc > b.d1 && dc < b.d2) v = b.rho;
          }
          t += fmt_es(v, 12, 5) + "\n";
        }
    write_text(root + "/true_model.den", t);
  }

  // The gradiometry variant fits gz and gzz together: the two observation
  // files joined by " + ".
  const std::string data_line = s.gradient ? "obs.grv + obs_gzz.grv ! data files: gz, then gzz (locations are used)\n"
                                           : "obs.grv              ! data file (locations are used)\n";
  const std::string obs_line = s.gradient ? "obs.grv + obs_gzz.grv ! observed gz and gzz with standard deviations\n"
                                          : "obs.grv            ! observed data with standard deviations\n";
  write_text(root + "/vxmatrx.inp",
             "mesh.txt             ! mesh file\n" + data_line +
             "topo.dat             ! topography\n"
             "weights.txt          ! cell weights, from: vxweight mesh.txt obs.loc topo.dat distance\n"
             "daub2                ! wavelet: daub1-6, symm4-6, NONE\n"
             "1  0.02              ! itol = 1: eps is the required relative accuracy of each row\n"
             "0                    ! 0: no diagnostic files\n");
  write_text(root + "/vxrecov.inp",
             "1                  ! mode 1: find beta that reaches the target misfit\n"
             "1.0  0.02          ! chifact (target = chifact * number of data), tolc\n" + obs_line +
             "vxrecov.mtx        ! matrix file written by vxmatrx\n"
             "VALUE 0.0          ! initial model\n"
             "VALUE 0.0          ! reference model\n"
             "null               ! active cells: every cell below the ground\n"
             "VALUE -1.0         ! lower bounds (g/cm3)\n"
             "VALUE 1.0          ! upper bounds (g/cm3)\n"
             "null               ! alphas 0.0001 1 1 1: length scales of 100 m\n"
             "SMOOTH_MOD\n"
             "null               ! no 3-D weighting file\n");
}

void add_noise(const std::string& clean, const std::string& noisy, double rel, double floor, std::uint64_t seed) {
  std::ifstream in(clean);
  if (!in) report_missing_file("data", clean);
  const std::string bad = "\nERROR reading predicted-data file " + clean + "\n";
  std::string line;
  long long n = 0;
  // Any read failure stops before anything is written, because the output file is only written at
  // the very end.
  if (!read_data_line(in, line)) fatal_exit(bad);
  // A file of another component than gz (vxfield_gzz.grv) begins with its
  // component line, which the observation file keeps.
  std::string head;
  std::string name = "gz", unit = "mGal";
  // The first ten characters of the trimmed line are lower-cased, so "Component gzz" is accepted.
  // The remainder after them must name a known component.
  std::string lead = trim(line).substr(0, 10);
  for (char& ch : lead) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lead == "component ") {
    Component c;
    if (!find_component(trim(line).substr(10), c)) fatal_exit(bad);
    name = component_name(c);
    unit = component_unit(c);
    head = "component " + name + "\n";
    if (!read_data_line(in, line)) fatal_exit(bad);
  }
  // The count must be at least 1. A file with fewer rows than the count, or with any row lacking
  // four reals, stops with the error.
  if (parse_ints(line, &n, 1) != ReadStatus::ok || n < 1) fatal_exit(bad);
  NormalSource rng(seed);
  std::ostringstream out;
  out << "! Observed " << name << " (" << unit << "): " << clean << " plus Gaussian noise\n";
  out << "! sd = " << rel << " |" << name << "| + " << floor << " " << unit << ", seed " << seed << "\n";
  out << "! columns: x y z " << name << " sd\n";
  out << head << n << "\n";
  for (long long q = 0; q < n; ++q) {
    double v[4];
    if (!read_data_line(in, line) || parse_reals(line, v, 4) != ReadStatus::ok) fatal_exit(bad);
    // For gz = -0.5 mGal with rel 0.02 and floor 0.01, the sd is 0.02. The noisy value adds 0.02
    // times one deviate.
    const double sd = rel * std::fabs(v[3]) + floor;
    const double gz = v[3] + sd * rng.next();
    out << xyz(v[0], v[1], v[2]) << fmt_es(gz, 15, 6) << fmt_es(sd, 14, 6) << "\n";
  }
  write_text(noisy, out.str());
}

}  // namespace vx
