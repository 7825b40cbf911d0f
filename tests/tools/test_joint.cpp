// Joint inversion of two components, black box on the small survey (16 x 16
// x 10 cells, 103 locations, each holding gz and gzz: 206 data):
// - the rows of each component through the matrix file are the fields that
//   vxfield computes for it (uncompressed matrix, the true model);
// - the matrix file records the component of every row, and data of other
//   components are refused against it;
// - vxrecov reaches the target over all data and writes the misfit of each
//   component, vxsynth one file per component, vxreport the maps;
// - under mpirun -np 2 vxmatrx and vxsynth give the files of one process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dist_mod.h"
#include "matrix_file_mod.h"
#include "obs_mod.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vxtest::run_program;

// Values of a predicted-data file, every block.
std::vector<double> values_of(const std::string& path) {
  std::vector<double> v;
  vx::read_predicted_file(path, v);
  return v;
}

// An observation file of the predicted file `pred` (component line kept):
// sd a fiftieth of the peak, and a small deterministic noise.
void observations_from(const std::string& pred, const std::string& out, unsigned seed) {
  std::vector<double> v;
  const vx::ObsSet at = vx::read_predicted_file(pred, v);
  double peak = 0.0;
  for (double x : v) peak = std::max(peak, std::fabs(x));
  const double sd = 0.02 * peak;
  std::uint32_t s = seed;
  std::ostringstream t;
  t.precision(10);
  if (!at.component.empty()) t << "component " << vx::component_name(at.component[0]) << "\n";
  t << at.ndata << "\n";
  for (int n = 0; n < at.ndata; ++n) {
    s = s * 1664525u + 1013904223u;
    const double u = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 2.0;  // uniform in [-1, 1)
    t << at.x[n] << " " << at.y[n] << " " << at.z[n] << " " << v[n] + 0.5 * sd * u << " " << sd << "\n";
  }
  vxtest::write_file(out, t.str());
}

// The survey, the fields of gz and gzz, their observation files, the cell
// weights, and the input of vxmatrx with the two files joined.
void make_joint_survey(const std::string& wd, const std::string& wavelet) {
  ASSERT_EQ(run_program("vxsurvey", {"make", "small"}, wd).exit_code, 0);
  const auto f = run_program("vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat", "components=gz,gzz"}, wd);
  ASSERT_EQ(f.exit_code, 0) << f.out;
  observations_from(wd + "/vxfield_gz.grv", wd + "/obs_gz.grv", 7u);
  observations_from(wd + "/vxfield_gzz.grv", wd + "/obs_gzz.grv", 11u);
  ASSERT_EQ(run_program("vxweight", {"mesh.txt", "obs.loc", "topo.dat", "distance"}, wd).exit_code, 0);
  vxtest::write_file(wd + "/vxmatrx.inp", "mesh.txt\nobs_gz.grv + obs_gzz.grv   ! two components\ntopo.dat\n"
                                          "weights.txt\n" + wavelet + "\n0\n");
}

TEST(JointGzGzz, RowsThroughTheMatrixAreTheFieldsOfEachComponent) {
  vxtest::TempDir dir;
  const std::string wd = dir.path();
  make_joint_survey(wd, "NONE\nnull");
  const auto m = run_program("vxmatrx", {"vxmatrx.inp", "2"}, wd);
  ASSERT_EQ(m.exit_code, 0) << m.out;

  // The component record: gz rows, then gzz rows.
  testing::internal::CaptureStdout();
  const vx::MatrixFile mf = vx::read_matrix_file(dir.file("vxrecov.mtx"));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(mf.ndata, 206);
  ASSERT_EQ(mf.component.size(), 206u);
  EXPECT_EQ(mf.component.front(), vx::Component::gz);
  EXPECT_EQ(mf.component.back(), vx::Component::gzz);
  EXPECT_TRUE(mf.has_checksums);

  // G m of the true model: one file per component, each the field of vxfield
  // (rows stored in float32).
  const auto s = run_program("vxsynth", {"vxrecov.mtx", "obs_gz.grv + obs_gzz.grv", "true_model.den"}, wd);
  ASSERT_EQ(s.exit_code, 0) << s.out;
  EXPECT_FALSE(vxtest::file_exists(dir.file("vxsynth.grv")));
  for (const char* c : {"gz", "gzz"}) {
    SCOPED_TRACE(c);
    const std::vector<double> field = values_of(dir.file(std::string("vxfield_") + c + ".grv"));
    const std::vector<double> synth = values_of(dir.file(std::string("vxsynth_") + c + ".grv"));
    ASSERT_EQ(field.size(), 103u);
    ASSERT_EQ(synth.size(), field.size());
    double peak = 0.0;
    for (double v : field) peak = std::max(peak, std::fabs(v));
    for (std::size_t n = 0; n < field.size(); ++n) EXPECT_NEAR(synth[n], field[n], 2e-6 * peak) << "datum " << n + 1;
  }
  EXPECT_EQ(vxtest::read_lines(dir.file("vxsynth_gzz.grv"))[0], "component gzz");

  // Data that are not what the rows hold are refused.
  const auto bad = run_program("vxsynth", {"vxrecov.mtx", "obs_gz.grv + obs_gz.grv", "true_model.den"}, wd);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.out.find("ERROR: the data components differ from those the matrix file was computed for.\n"
                         "Datum 104: gz in the data, gzz in the matrix file.\n"),
            std::string::npos)
      << bad.out;
}

TEST(JointGzGzz, InversionFitsTheTargetOverAllDataAndReportsEachComponent) {
  vxtest::TempDir dir;
  const std::string wd = dir.path();
  make_joint_survey(wd, "daub2\n1 0.02");
  const auto m = run_program("vxmatrx", {"vxmatrx.inp", "2"}, wd);
  ASSERT_EQ(m.exit_code, 0) << m.out;
  const std::string log = vxtest::read_file(dir.file("vxmatrx.log"));
  EXPECT_NE(log.find("    Sensitivity of surface  data (gzz):\n"), std::string::npos);
  EXPECT_NE(log.find("  component gzz: 103 data\n"), std::string::npos);

  std::string control = vxtest::read_file(dir.file("vxrecov.inp"));
  control.replace(control.find("obs.grv "), 8, "obs_gz.grv + obs_gzz.grv ");
  vxtest::write_file(dir.file("vxrecov.inp"), control);
  const auto r = run_program("vxrecov", {"vxrecov.inp", "2"}, wd);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Target misfit reached."), std::string::npos);

  // Every row of vxrecov.out is followed by the misfit of each component,
  // which add up to the row's misfit (the target is over all 206 data).
  const std::vector<std::string> out = vxtest::read_lines(dir.file("vxrecov.out"));
  int rows = 0, last = 0;
  double row_misfit = NAN, parts = 0.0;
  std::vector<std::string> seen;
  for (const auto& l : out) {
    std::istringstream s(l);
    if (l.find("!! target data misfit") != std::string::npos) EXPECT_NE(l.find("2.0600E+02"), std::string::npos);
    if (l.rfind("!", 0) == 0) {
      const std::size_t p = l.find("!! misfit, data of ");
      if (p == std::string::npos) continue;
      double v;
      int n;
      std::istringstream c(l.substr(1));
      ASSERT_TRUE(static_cast<bool>(c >> v >> n)) << l;
      EXPECT_EQ(n, 103);
      parts += v;
      seen.push_back(l.substr(p + 19));
      if (seen.size() == 2) EXPECT_NEAR(parts, row_misfit, 1e-3 * row_misfit) << "iteration " << last;
      continue;
    }
    int it;
    double beta;
    if (s >> it >> beta >> row_misfit) {
      ++rows;
      last = it;
      parts = 0.0;
      seen.clear();
    }
  }
  ASSERT_GT(rows, 0);
  EXPECT_EQ(seen, (std::vector<std::string>{"gz", "gzz"}));
  EXPECT_NEAR(row_misfit, 206.0, 0.05 * 206.0);

  // The last predicted data: two blocks, gz then gzz.
  const std::string pre = vx::iteration_file_name(dir.file("vxrecov"), "pre", last);
  std::vector<double> v;
  const vx::ObsSet p = vx::read_predicted_file(pre, v);
  ASSERT_EQ(p.ndata, 206);
  ASSERT_EQ(p.component.size(), 206u);
  EXPECT_EQ(p.component[102], vx::Component::gz);
  EXPECT_EQ(p.component[103], vx::Component::gzz);

  // The report: the maps of each component and their misfits.
  const auto rep = run_program("vxreport", {"."}, wd);
  ASSERT_EQ(rep.exit_code, 0) << rep.out;
  const std::string html = vxtest::read_file(dir.file("vxrecov_report.html"));
  for (const char* t : {"Observed gz<", "Observed gzz<", "Predicted gzz, iteration", "Normalised residual, gzz",
                        "<h3>Misfit of each component</h3>"})
    EXPECT_NE(html.find(t), std::string::npos) << t;
  // The depth of investigation from the 103 stations (sensitivity.txt adds
  // mGal and Eotvos rows), and the sections count stations, not data.
  EXPECT_NE(html.find("Veiled beyond the dashed line: past the depth of investigation, where the survey fills less "
                      "than 0.25 of the half-sky seen from the cell (from the positions of the 103 stations"),
            std::string::npos);
  int captions = 0;
  for (std::size_t p = html.find(" stations (triangles)"); p != std::string::npos;
       p = html.find(" stations (triangles)", p + 1), ++captions) {
    const std::size_t b = html.rfind(' ', p - 1);
    EXPECT_LE(std::stoi(html.substr(b + 1, p - b - 1)), 100) << html.substr(b, 40);  // 100 surface stations
  }
  EXPECT_GT(captions, 0);
}

// The gradiometry variant of the survey: its input files join gz and gzz,
// and the noise of a gzz file keeps its component line.
TEST(JointGzGzz, GradiometryVariantOfTheSurvey) {
  vxtest::TempDir dir;
  const std::string wd = dir.path();
  ASSERT_EQ(run_program("vxsurvey", {"make", "small", "gradient"}, wd).exit_code, 0);
  EXPECT_EQ(vxtest::read_lines(dir.file("vxmatrx.inp"))[1].substr(0, 22), "obs.grv + obs_gzz.grv ");
  EXPECT_EQ(vxtest::read_lines(dir.file("vxrecov.inp"))[2].substr(0, 22), "obs.grv + obs_gzz.grv ");
  ASSERT_EQ(run_program("vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat", "components=gz,gzz"}, wd)
                .exit_code,
            0);
  ASSERT_EQ(run_program("vxsurvey", {"noise", "vxfield_gzz.grv", "obs_gzz.grv", "floor=1", "seed=7"}, wd).exit_code, 0);
  const std::vector<std::string> l = vxtest::read_lines(dir.file("obs_gzz.grv"));
  ASSERT_GT(l.size(), 4u);
  EXPECT_EQ(l[0], "! Observed gzz (E): vxfield_gzz.grv plus Gaussian noise");
  EXPECT_EQ(l[3], "component gzz");
  const vx::ObsSet o = vx::read_data_file(dir.file("obs_gzz.grv"), true, 103);
  ASSERT_EQ(o.component.size(), 103u);
  EXPECT_EQ(o.component[0], vx::Component::gzz);
  for (double sd : o.sd) EXPECT_GE(sd, 1.0);
  // The main survey keeps gz alone.
  vxtest::TempDir plain;
  ASSERT_EQ(run_program("vxsurvey", {"make", "small"}, plain.path()).exit_code, 0);
  EXPECT_EQ(vxtest::read_lines(plain.file("vxmatrx.inp"))[1].substr(0, 8), "obs.grv ");
}

std::string mpirun_path() {
  for (const char* p : {"/usr/bin/mpirun", "/usr/local/bin/mpirun"})
    if (fs::exists(p)) return p;
  return "";
}

// Rows are rows: two ranks write the rows of one process, and vxsynth over
// them the same files.
TEST(JointGzGzz, TwoRanksGiveTheFilesOfOneProcess) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  const std::string wd = dir.path();
  make_joint_survey(wd, "daub2\n1 0.02");
  const std::vector<std::string> env = {"OMPI_MCA_btl=self,vader", "OMPI_MCA_plm=isolated",
                                        "OMPI_MCA_btl_vader_single_copy_mechanism=none",
                                        "OMPI_MCA_rmaps_base_oversubscribe=1", "OMP_NUM_THREADS=1"};
  auto run = [&](int np, const std::string& prog, const std::vector<std::string>& args) {
    std::vector<std::string> a = {"--allow-run-as-root", "--oversubscribe", "-np", std::to_string(np),
                                  std::string(VX_BIN_DIR) + "/" + prog};
    a.insert(a.end(), args.begin(), args.end());
    const auto r = run_program(mpirun_path(), a, wd, env);
    EXPECT_EQ(r.exit_code, 0) << prog << " -np " << np << ":\n" << r.out << r.err;
  };
  std::string one[2], two[2];
  for (int np : {1, 2}) {
    run(np, "vxmatrx", {"vxmatrx.inp"});
    run(np, "vxsynth", {"vxrecov.mtx", "obs_gz.grv + obs_gzz.grv", "true_model.den"});
    std::string* keep = np == 1 ? one : two;
    keep[0] = vxtest::read_file(dir.file("vxsynth_gz.grv"));
    keep[1] = vxtest::read_file(dir.file("vxsynth_gzz.grv"));
  }
  EXPECT_EQ(two[0], one[0]);
  EXPECT_EQ(two[1], one[1]);
  EXPECT_FALSE(one[1].empty());
}

}  // namespace
