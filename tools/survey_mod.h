// Synthetic gravity survey for the bundled example and the end-to-end test:
// a padded tensor mesh, a smooth hill as topography, surface data draped over
// it plus a few borehole data, a true model of two blocks, seeded Gaussian
// noise for the data computed by vxfield, and the vxmatrx and vxrecov input
// files.  Everything is made from a fixed seed, so a run remakes the same
// files byte for byte.
//
// Units and axes: x easting, y northing, elevations in metres (positive up),
// densities in g/cm3, gz in mGal.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mesh_mod.h"

namespace vx {

struct DensityBlock {
  double x1, x2, y1, y2;  // horizontal extent (m)
  double d1, d2;          // depth range below the mesh top (m)
  double rho;             // density contrast (g/cm3)
};

struct SurveyDesign {
  // Mesh: a core of ncore x ncore square cells of width h starting at (0, 0),
  // npad padding cells on every side growing by `growth`, layers dz from the
  // top down, top of the mesh at ztop.
  int ncore = 20;
  double h = 50.0;
  int npad = 5;
  double growth = 1.4;
  std::vector<double> dz;
  double ztop = 1060.0;
  // Hill: ground = base + height * exp(-r^2 / (2 width^2)), r from (hx, hy).
  double base = 1000.0, hill_height = 55.0, hill_width = 300.0, hx = 500.0, hy = 500.0;
  int ntopo = 41;  // topography points per side (jittered grid over the mesh)
  // Data: one surface datum over the centre of every core cell, `lift` metres
  // above the ground; borehole data at (bx, by) at the given depths below the
  // mesh top.
  double lift = 1.0;
  double bx = 512.0, by = 488.0;
  std::vector<double> bore_depths;
  std::vector<DensityBlock> blocks;
  // Noise: sd = rel * |gz| + floor (mGal).
  double rel = 0.02, floor = 0.01;
  std::uint64_t seed = 20240611;
  // Gradiometry variant: the input files fit gz (obs.grv) and gzz
  // (obs_gzz.grv, from vxfield components=gz,gzz and vxsurvey noise).
  bool gradient = false;
};

// The bundled example (30 x 30 x 15 cells, 405 data) and a small variant for
// tests (16 x 16 x 10 cells, 103 data).
SurveyDesign full_survey();
SurveyDesign small_survey();

Mesh survey_mesh(const SurveyDesign& s);
double ground_elevation(const SurveyDesign& s, double x, double y);

// Writes mesh.txt, topo.dat, obs.loc, true_model.den (air cells -100),
// vxmatrx.inp and vxrecov.inp into directory `dir` (which must exist).
void write_survey(const SurveyDesign& s, const std::string& dir);

// Reads the predicted-data file `clean` (x y z gz per datum), adds Gaussian
// noise of sd = rel*|gz| + floor from the seed and writes the observation
// file `noisy` (x y z gz sd).  A file of another component (its first line
// "component <name>") gives an observation file of that component, floor in
// its unit.  Stops with "ERROR reading predicted-data file"
// on a bad file.
void add_noise(const std::string& clean, const std::string& noisy, double rel, double floor, std::uint64_t seed);

// Standard normal deviates from std::mt19937_64 (its sequence is fixed by the
// C++ standard) by Box-Muller: the same numbers on every platform, which
// std::normal_distribution does not promise.
class NormalSource {
 public:
  explicit NormalSource(std::uint64_t seed) : gen_(seed) {}
  double uniform();  // in (0, 1)
  double next();

 private:
  std::mt19937_64 gen_;
  bool have_spare_ = false;
  double spare_ = 0.0;
};

}  // namespace vx
