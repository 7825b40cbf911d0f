// vxsurvey: makes the synthetic survey of the bundled example.
//
//   vxsurvey make [small] [gradient] [dir=.]
//       writes mesh.txt, topo.dat, obs.loc, true_model.den, vxmatrx.inp and
//       vxrecov.inp (the example, or the small variant used by the tests;
//       gradient: the input files fit gz and gzz together, obs.grv +
//       obs_gzz.grv);
//   vxsurvey noise clean.grv obs.grv [rel=0.02] [floor=0.01] [seed=20240611]
//       adds seeded Gaussian noise of sd = rel*|gz| + floor to a
//       predicted-data file (vxfield.grv) and writes an observation file.
#include <cstdint>
#include <string>

#include "frame_mod.h"
#include "freeformat_mod.h"
#include "survey_mod.h"

namespace {

const char* const usage_text =
    "\n   Usage: vxsurvey make [small] [gradient] [dir=.]\n"
    "          vxsurvey noise clean.grv obs.grv [rel=0.02] [floor=0.01] [seed=20240611]\n";

[[noreturn]] void bad(const std::string& what) { vx::fatal_exit("\nERROR: " + what + "\n" + usage_text); }

double real_option(const std::string& arg, std::size_t skip) {
  double v = 0.0;
  if (vx::parse_reals(arg.substr(skip), &v, 1) != vx::ReadStatus::ok) bad("cannot read the value of option " + arg);
  return v;
}

int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  if (argc < 2) vx::usage_stop(usage_text, argc - 1, "at least 1");
  const std::string cmd = argv[1];
  if (cmd == "make") {
    vx::SurveyDesign s = vx::full_survey();
    std::string dir = ".";
    for (int a = 2; a < argc; ++a) {
      const std::string arg = argv[a];
      if (arg == "small") {
        const bool gradient = s.gradient;
        s = vx::small_survey();
        s.gradient = gradient;
      } else if (arg == "gradient") {
        s.gradient = true;
      } else if (arg.rfind("dir=", 0) == 0) {
        dir = arg.substr(4);
      } else {
        bad("unknown argument " + arg);
      }
    }
    vx::write_survey(s, dir);
    const vx::Mesh m = vx::survey_mesh(s);
    vx::to_screen(" survey written to " + dir + ": " + std::to_string(m.nx) + " x " + std::to_string(m.ny) + " x " +
                  std::to_string(m.nz) + " cells, " + std::to_string(s.ncore * s.ncore + s.bore_depths.size()) +
                  " data\n");
    // The rest of the way to a model, one command a line, in that folder:
    // the data, their noise, the cell weights vxmatrx.inp names, the matrix,
    // the inversion.
    const std::string data = s.gradient ? "   vxfield mesh.txt obs.loc true_model.den topo.dat components=gz,gzz\n"
                                          "   vxsurvey noise vxfield_gz.grv obs.grv\n"
                                          "   vxsurvey noise vxfield_gzz.grv obs_gzz.grv floor=1 seed=7\n"
                                        : "   vxfield mesh.txt obs.loc true_model.den topo.dat\n"
                                          "   vxsurvey noise vxfield.grv obs.grv\n";
    vx::to_screen(std::string(s.gradient ? " gradiometry variant (gz and gzz); next, in " : " next, in ") + dir +
                  ":\n" + data +
                  "   vxweight mesh.txt obs.loc topo.dat distance\n"
                  "   vxmatrx vxmatrx.inp\n"
                  "   vxrecov vxrecov.inp\n");
    return 0;
  }
  if (cmd == "noise") {
    if (argc < 4) vx::usage_stop(usage_text, argc - 1, "at least 3");
    const vx::SurveyDesign s = vx::full_survey();
    double rel = s.rel, floor = s.floor;
    std::uint64_t seed = s.seed;
    for (int a = 4; a < argc; ++a) {
      const std::string arg = argv[a];
      if (arg.rfind("rel=", 0) == 0) {
        rel = real_option(arg, 4);
      } else if (arg.rfind("floor=", 0) == 0) {
        floor = real_option(arg, 6);
      } else if (arg.rfind("seed=", 0) == 0) {
        long long v = 0;
        if (vx::parse_ints(arg.substr(5), &v, 1) != vx::ReadStatus::ok || v < 0) bad("bad seed in " + arg);
        seed = static_cast<std::uint64_t>(v);
      } else {
        bad("unknown argument " + arg);
      }
    }
    if (rel < 0.0 || floor <= 0.0) bad("rel must not be negative and floor must be greater than 0");
    vx::add_noise(argv[2], argv[3], rel, floor, seed);
    vx::to_screen(" observed data written to " + std::string(argv[3]) + "\n");
    return 0;
  }
  bad("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxsurvey"); }
