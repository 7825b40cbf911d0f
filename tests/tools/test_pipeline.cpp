// End to end: the small variant of the bundled survey goes through every
// program (vxsurvey, vxfield, vxweight, vxmatrx, vxrecov, vxsynth) in a
// temporary directory, and the results are checked against what the
// survey was made from, and the summary of the bundled example is checked
// on it.  About 2 s in a release build, 10 s under
// AddressSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "mesh_mod.h"
#include "report_data_mod.h"
#include "report_html_mod.h"
#include "model_io_mod.h"
#include "test_support.h"

namespace {

using vxtest::run_program;

// Fourth column (the value) of a predicted-data file.
std::vector<double> predicted_values(const std::string& path) {
  const std::vector<std::string> lines = vxtest::read_lines(path);
  std::vector<double> v;
  for (std::size_t q = 1; q < lines.size(); ++q) {
    std::istringstream s(lines[q]);
    double x, y, z, d;
    if (s >> x >> y >> z >> d) v.push_back(d);
  }
  return v;
}

// The number after `label` in a log file (NaN when absent).
double logged_number(const std::string& path, const std::string& label) {
  const std::string text = vxtest::read_file(path);
  const std::size_t p = text.find(label);
  if (p == std::string::npos) return NAN;
  return std::strtod(text.c_str() + p + label.size(), nullptr);
}

// Standard output of a shell command.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Centroid {
  double x = 0, y = 0, d = 0;
};

// Centre of mass of the cells whose density has the sign `sign` and at least
// half the peak magnitude of that sign (the anomaly's core), weighted by
// |density| * volume.  Air cells (-100) are left out.
Centroid core_centroid(const vx::Mesh& m, const std::vector<double>& rho, double sign) {
  double peak = 0.0;
  for (double v : rho)
    if (v != -100.0) peak = std::max(peak, sign * v);
  Centroid c;
  double mass = 0.0;
  for (int j = 0; j < m.ny; ++j)
    for (int i = 0; i < m.nx; ++i)
      for (int k = 0; k < m.nz; ++k) {
        const double v = rho[m.cell(i, j, k)];
        if (v == -100.0 || sign * v < 0.5 * peak || peak <= 0.0) continue;
        const double w = sign * v * m.volume(i, j, k);
        mass += w;
        c.x += w * 0.5 * (m.xn[i] + m.xn[i + 1]);
        c.y += w * 0.5 * (m.yn[j] + m.yn[j + 1]);
        c.d += w * 0.5 * (m.zn[k] + m.zn[k + 1]);
      }
  c.x /= mass;
  c.y /= mass;
  c.d /= mass;
  return c;
}

// Width of the cell that holds coordinate c on an axis with nodes n.
double width_at(const std::vector<double>& n, double c) {
  const auto it = std::upper_bound(n.begin(), n.end(), c);
  const std::size_t q = std::min<std::size_t>(std::max<std::ptrdiff_t>(it - n.begin(), 1), n.size() - 1);
  return n[q] - n[q - 1];
}

}  // namespace

TEST(Pipeline, SmallSurveyFromDataToModel) {
  vxtest::TempDir dir;
  const std::string wd = dir.path();
  auto run = [&](const std::string& prog, const std::vector<std::string>& args, const std::string& cwd) {
    const auto r = run_program(prog, args, cwd);
    EXPECT_EQ(r.exit_code, 0) << prog << " failed:\n" << r.out << r.err;
    return r;
  };

  // The survey: 16 x 16 x 10 cells, 100 surface and 3 borehole data.
  run("vxsurvey", {"make", "small"}, wd);
  run("vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat"}, wd);
  run("vxsurvey", {"noise", "vxfield.grv", "obs.grv"}, wd);
  run("vxweight", {"mesh.txt", "obs.loc", "topo.dat", "distance"}, wd);
  run("vxmatrx", {"vxmatrx.inp", "2"}, wd);
  const auto inv = run("vxrecov", {"vxrecov.inp", "2"}, wd);
  ASSERT_FALSE(HasFailure());
  EXPECT_NE(inv.out.find("Target misfit reached."), std::string::npos);

  // The last iteration's files.
  int last = 0;
  while (vxtest::file_exists(dir.file("vxrecov_" + std::string(last + 1 < 10 ? "00" : "0") + std::to_string(last + 1) + ".den")))
    ++last;
  ASSERT_GT(last, 0);
  ASSERT_LT(last, 100);
  const std::string stem = std::string("vxrecov_") + (last < 10 ? "00" : "0") + std::to_string(last);

  // Misfit of the final model within 5% of the target (chifact 1 x ndata).
  const std::vector<double> obs_pred = predicted_values(dir.file(stem + ".pre"));
  const int ndata = static_cast<int>(obs_pred.size());
  ASSERT_EQ(ndata, 103);
  {
    const std::vector<std::string> out = vxtest::read_lines(dir.file("vxrecov.out"));
    double misfit = NAN;
    for (const auto& l : out) {
      std::istringstream s(l);
      int it;
      double beta, phid;
      if (l.rfind("!", 0) != 0 && s >> it >> beta >> phid && it == last) misfit = phid;
    }
    EXPECT_NEAR(misfit, ndata, 0.05 * ndata);
    // The same misfit from the files: observed data and standard deviations
    // against the last predicted data.
    const std::vector<std::string> obs = vxtest::read_lines(dir.file("obs.grv"));
    double phid = 0.0;
    int q = 0;
    for (const auto& l : obs) {
      std::istringstream s(l);
      double x, y, z, gz, sd;
      if (l.rfind("!", 0) == 0 || !(s >> x >> y >> z >> gz >> sd)) continue;
      ASSERT_LT(q, ndata);
      phid += std::pow((obs_pred[q++] - gz) / sd, 2);
    }
    EXPECT_NEAR(phid, misfit, 1e-3 * misfit);
  }

  // The recovered anomalies sit where the blocks are: the centre of each
  // core (dense and light) within two cells of the true block's centre.
  {
    const vx::Mesh m = vx::read_mesh(dir.file("mesh.txt"));
    std::vector<double> truth, rec;
    vx::read_model_full(dir.file("true_model.den"), "model", m, truth);
    vx::read_model_full(dir.file(stem + ".den"), "model", m, rec);
    for (double sign : {1.0, -1.0}) {
      const Centroid t = core_centroid(m, truth, sign), r = core_centroid(m, rec, sign);
      EXPECT_LE(std::fabs(r.x - t.x), 2 * width_at(m.xn, t.x)) << "sign " << sign;
      EXPECT_LE(std::fabs(r.y - t.y), 2 * width_at(m.yn, t.y)) << "sign " << sign;
      EXPECT_LE(std::fabs(r.d - t.d), 2 * width_at(m.zn, t.d)) << "sign " << sign;
    }
  }

  // vxsynth with the final model reproduces its predicted data (both in
  // mGal; the model file keeps 6 significant digits).
  run("vxsynth", {"vxrecov.mtx", "obs.grv", stem + ".den"}, wd);
  const std::vector<double> synth = predicted_values(dir.file("vxsynth.grv"));
  ASSERT_EQ(synth.size(), obs_pred.size());
  double dmax = 0.0;
  for (double v : obs_pred) dmax = std::max(dmax, std::fabs(v));
  for (int q = 0; q < ndata; ++q) EXPECT_NEAR(synth[q], obs_pred[q], 1e-5 * dmax) << "datum " << q + 1;

  // The example's summary (scripts/example_summary.sh) on this run: its
  // figures against the ones computed here from the files.
  {
    double diff = 0.0;
    for (int q = 0; q < ndata; ++q) diff = std::max(diff, std::fabs(synth[q] - obs_pred[q]));
    double misfit = NAN;
    for (const auto& l : vxtest::read_lines(dir.file("vxrecov.out"))) {
      std::istringstream s(l);
      int it;
      double beta, phid;
      if (l.rfind("!", 0) != 0 && s >> it >> beta >> phid) misfit = phid;
    }
    const std::string out = shell_output("bash " + vxtest::source_dir() + "/scripts/example_summary.sh " + wd + " 7");
    const auto figure = [&](const std::string& label) {
      const std::size_t p = out.find(label);
      return p == std::string::npos ? std::string() : out.substr(p + label.size(), out.find('\n', p) - p - label.size());
    };
    EXPECT_NE(out.find("finished in 7 s"), std::string::npos) << out;
    EXPECT_EQ(figure("data                  : "), "103 (100 surface, 3 borehole)") << out;
    EXPECT_EQ(figure("iterations            : "), std::to_string(last)) << out;
    const std::string fit = figure("final misfit          : ");
    EXPECT_NEAR(std::strtod(fit.c_str(), nullptr), misfit, 1e-5 * misfit) << out;
    EXPECT_NE(fit.find("= chifact 1 x 103 data)"), std::string::npos) << out;
    const double ratio = logged_number(dir.file("vxmatrx.log"), "Compression   ratio:");
    EXPECT_NEAR(std::strtod(figure("compression ratio     : ").c_str(), nullptr), ratio, 1e-3 * ratio) << out;
    const std::string largest = figure("vxsynth vs " + stem + ".pre : largest difference ");
    ASSERT_FALSE(largest.empty()) << out;
    // Two digits of the largest difference, the same datum as here.
    EXPECT_NEAR(std::strtod(largest.c_str(), nullptr), diff, 0.006 * diff + 1e-12) << out;
    EXPECT_LT(diff, 1e-5 * dmax);
  }

  // The coverage the report takes from the stations' positions (for data of
  // several components) against the one of sensitivity.txt on these gz data:
  // within 15 % in the ground cells of the window below the top cell, in the
  // columns of its central rows (a depth of investigation within one layer).
  {
    vx::ReportInputs in;
    in.dir = wd;
    const vx::RunData rd = vx::load_run(in);
    const vx::ModelView w = vx::choose_model_view(rd);
    const std::vector<double> from_sens = vx::sky_coverage(rd, w), from_stations = vx::station_coverage(rd, w);
    ASSERT_EQ(from_sens.size(), rd.mesh.ncells());
    ASSERT_EQ(from_stations.size(), rd.mesh.ncells());
    int compared = 0;
    for (int j = (w.j0 + w.j1) / 2 - 1; j <= (w.j0 + w.j1) / 2 + 1; ++j)
      for (int i = w.i0 + 2; i <= w.i1 - 2; ++i)
        for (int k = rd.above[vx::column_index(rd.mesh, i, j)] + 1; k <= w.k_last; ++k) {
          const std::size_t q = rd.mesh.cell(i, j, k);
          EXPECT_NEAR(from_stations[q], from_sens[q], 0.15 * from_sens[q]) << "cell " << i << " " << j << " " << k;
          ++compared;
        }
    EXPECT_GT(compared, 50);
  }

  // The same matrix uncompressed ("NONE") in a subdirectory: predictions
  // agree with the compressed ones within the compression error vxmatrx
  // reports.  For its own test model (0.01 g/cm3 everywhere) the mean
  // relative difference is the reported achieved error; for the recovered
  // model the relative difference in norm stays within the required accuracy.
  const std::string full = dir.file("full");
  std::filesystem::create_directory(full);
  vxtest::write_file(full + "/vxmatrx.inp", "../mesh.txt\n../obs.grv\n../topo.dat\n../weights.txt\nNONE\nnull\n0\n");
  run("vxmatrx", {"vxmatrx.inp", "2"}, full);
  const double achieved = logged_number(dir.file("vxmatrx.log"), "achieved relative error:");
  const double required = logged_number(dir.file("vxmatrx.log"), "relative accuracy =");
  ASSERT_TRUE(std::isfinite(achieved) && std::isfinite(required));

  run("vxsynth", {"vxrecov.mtx", "../obs.grv", "VALUE 0.01"}, full);
  run("vxsynth", {"vxrecov.mtx", "obs.grv", "VALUE 0.01"}, wd);
  std::vector<double> pu = predicted_values(full + "/vxsynth.grv"), pc = predicted_values(dir.file("vxsynth.grv"));
  ASSERT_EQ(pu.size(), pc.size());
  double mean_rel = 0.0;
  for (int q = 0; q < ndata; ++q) mean_rel += std::fabs((pc[q] - pu[q]) / pu[q]) / ndata;
  EXPECT_NEAR(mean_rel, achieved, 0.02 * achieved + 1e-5);

  run("vxsynth", {"vxrecov.mtx", "../obs.grv", "../" + stem + ".den"}, full);
  pu = predicted_values(full + "/vxsynth.grv");
  double num = 0.0, den = 0.0;
  for (int q = 0; q < ndata; ++q) {
    num += (synth[q] - pu[q]) * (synth[q] - pu[q]);
    den += pu[q] * pu[q];
  }
  EXPECT_LE(std::sqrt(num / den), required);
}

namespace {

// The words of a command line.
std::vector<std::string> words_of(const std::string& line) {
  std::istringstream s(line);
  std::vector<std::string> w;
  for (std::string t; s >> t;) w.push_back(t);
  return w;
}

}  // namespace

// What vxsurvey make prints after the files is the way to a model: each of
// its command lines, run as printed in that folder, succeeds, the last one
// an inversion that reaches its target (gz alone and the gradiometry
// variant).  Then the sample input files of "-inp", written to files as
// printed, are read and run by their programs there.
TEST(Pipeline, TheHintOfVxsurveyAndTheSampleInputFilesRunAsPrinted) {
  for (const std::vector<std::string>& make : {std::vector<std::string>{"make", "small"},
                                               std::vector<std::string>{"make", "small", "gradient"}}) {
    vxtest::TempDir dir;
    const std::string wd = dir.path();
    const auto made = run_program("vxsurvey", make, wd);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    std::vector<std::vector<std::string>> commands;
    std::istringstream lines(made.out);
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("   vx", 0) == 0) commands.push_back(words_of(l));
    ASSERT_GE(commands.size(), 5u) << made.out;
    EXPECT_EQ(commands.back(), (std::vector<std::string>{"vxrecov", "vxrecov.inp"})) << made.out;
    std::string last;
    for (const auto& c : commands) {
      const auto r = run_program(c[0], std::vector<std::string>(c.begin() + 1, c.end()), wd);
      ASSERT_EQ(r.exit_code, 0) << c[0] << " as the hint gives it:\n" << made.out << r.out << r.err;
      last = r.out;
    }
    EXPECT_NE(last.find("Target misfit reached."), std::string::npos) << last;
    if (make.size() > 2) continue;

    // vxmatrx's sample names "mesh" and "distance_weight.txt".
    std::filesystem::copy_file(dir.file("mesh.txt"), dir.file("mesh"));
    std::filesystem::copy_file(dir.file("weights.txt"), dir.file("distance_weight.txt"));
    const auto inp = run_program("vxmatrx", {"-inp"}, wd);
    ASSERT_EQ(inp.exit_code, 0);
    vxtest::write_file(dir.file("sample.inp"), inp.out);
    const auto m = run_program("vxmatrx", {"sample.inp", "2"}, wd);
    EXPECT_EQ(m.exit_code, 0) << "vxmatrx on its own sample:\n" << inp.out << "\n" << m.out;
    // vxrecov's sample asks for a positive model (bounds 0 and 1), which
    // this survey's light block does not allow to fit: the file is read and
    // the inversion runs (two iterations here, the limit then stops it).
    const auto rinp = run_program("vxrecov", {"-inp"}, wd);
    ASSERT_EQ(rinp.exit_code, 0);
    vxtest::write_file(dir.file("sample.inp"), rinp.out);
    const auto r = run_program("vxrecov", {"sample.inp", "2", "2"}, wd);
    EXPECT_NE(r.out.find("          Iteration:   2\n"), std::string::npos) << rinp.out << "\n" << r.out;
    EXPECT_EQ(r.out.find("ERROR reading"), std::string::npos) << r.out;
  }
}
