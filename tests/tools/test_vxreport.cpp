// vxreport on a small hand-made run directory: what the page holds, that the
// run's files stay untouched, where the inputs come from, and the stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "report_data_mod.h"
#include "report_html_mod.h"
#include "test_support.h"

namespace {

using vxtest::run_program;

// The <td> of the summary row `key`.
std::string summary_value(const std::string& page, const std::string& key) {
  const std::size_t r = page.find("<tr data-key=\"" + key + "\">");
  if (r == std::string::npos) return "(no row " + key + ")";
  const std::size_t td = page.find("<td>", r) + 4;
  return page.substr(td, page.find("</td>", td) - td);
}

// 4 x 3 x 3 cells of 10 m, top at 100 m.  Four surface data 1 m above the
// top and one borehole datum in the middle layer; two iterations; the
// anomaly (0.3 g/cm3) in cell (3, 2, 2); the last cell of the top layer of
// column (1, 1) is air (-100).
struct RunFixture {
  vxtest::TempDir dir;

  static std::string model_text(double peak) {
    std::string t;
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 3; ++k) {
          double v = 0.01 * (k + 1);
          if (i == 2 && j == 1 && k == 1) v = peak;
          t += (i == 0 && j == 0 && k == 0) ? "-1.00000E+02\n" : std::to_string(v) + "\n";
        }
    return t;
  }

  RunFixture() {
    auto put = [&](const std::string& name, const std::string& text) { vxtest::write_file(dir.file(name), text); };
    put("mesh.txt", "4 3 3\n0 0 100\n4*10\n3*10\n3*10\n");
    put("obs.grv",
        "! x y z gz sd\n5\n"
        "5 5 101 0.10 0.01\n15 5 101 0.20 0.01\n25 15 101 0.40 0.02\n35 25 101 0.15 0.01\n"
        "15 15 85 0.30 0.01\n");
    const std::string pre_head = "      5                         !! # of data\n";
    put("vxrecov_001.pre", pre_head +
                               "5 5 101 0.05\n15 5 101 0.10\n25 15 101 0.20\n35 25 101 0.08\n15 15 85 0.15\n");
    put("vxrecov_002.pre", pre_head +
                               "5 5 101 0.11\n15 5 101 0.19\n25 15 101 0.41\n35 25 101 0.14\n15 15 85 0.29\n");
    put("vxrecov_001.den", model_text(0.15));
    put("vxrecov_002.den", model_text(0.3));
    put("vxrecov.out",
        "\n! VXRECOV started on: 12/13/2026  10:00:00\n\n"
        "!    1  1.0000   !! mode, chifact\n"
        "!   0.0000E+00   !! initial norm S\n!   0.0000E+00   !! initial norm E\n"
        "!   0.0000E+00   !! initial norm N\n!   0.0000E+00   !! initial norm Z\n"
        "!   0.0000E+00   !! initial norm total\n!   1.2000E+03   !! initial misfit\n"
        "!   5.0000E+00   !! target data misfit\n"
        "!  1.000E-04  1.00      1.00      1.00       !! alpha values\n\n"
        "! iter          beta   data misfit        norm S        norm E        norm N        norm Z    model norm"
        "  total objective  CG iterations  truncated cells\n"
        "     1  1.000000E+03  3.000000E+02  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02    3.13E+02"
        "            12             0\n"
        "     2  5.000000E+02  5.100000E+00  2.0E-02  2.0E-03  2.0E-03  2.0E-03  2.6E-02    1.81E+01"
        "            14             1\n"
        "\n! VXRECOV ended on: 12/13/2026  10:00:05\n\n");
    put("vxrecov.log",
        "                mode: 1  (fixed target misfit)\n             chifact:   1.00\n"
        "   Observations file: obs.grv\n    Sensitivity file: vxrecov.mtx\n"
        "      TOTAL cpu time:   0:00:05.00\n\nVXRECOV started on: 12/13/2026  10:00:00\n");
    put("vxmatrx.log",
        "           Mesh file: mesh.txt\n     Topography file: null\n Wavelet compression: daub2\n"
        "          Compression   ratio:  4.2000E+00\n\n      achieved relative error:  1.5000E-03\n"
        "      TOTAL cpu time:   0:00:01.25\n");
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      names.push_back(e.path().filename().string() + ":" + vxtest::read_file(e.path().string()));
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(VxReport, PageOfARunDirectory) {
  RunFixture f;
  const std::vector<std::string> before = f.listing();
  vxtest::TempDir elsewhere;
  vxtest::write_file(elsewhere.file("true.den"), RunFixture::model_text(0.25));
  const auto r = run_program("vxreport", {f.dir.path(), "true=" + elsewhere.file("true.den")}, elsewhere.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Report of iteration 2 (5 data, 4 x 3 x 3 cells) written to " + f.dir.file("vxrecov_report.html")),
            std::string::npos)
      << r.out;

  // The run's own files are unchanged and only the report was added.
  std::vector<std::string> after = f.listing();
  const std::string page = vxtest::read_file(f.dir.file("vxrecov_report.html"));
  after.erase(std::remove(after.begin(), after.end(), "vxrecov_report.html:" + page), after.end());
  EXPECT_EQ(after, before);

  // Summary from the logs, vxrecov.out and the data.
  EXPECT_EQ(summary_value(page, "mesh"), "4 &times; 3 &times; 3 cells (36), 36 below the ground");
  EXPECT_EQ(summary_value(page, "data"), "5: 4 surface, 1 borehole");
  EXPECT_EQ(summary_value(page, "ratio"), "4.2000E+00");
  EXPECT_EQ(summary_value(page, "error"), "1.5000E-03");
  EXPECT_EQ(summary_value(page, "mode"), "1  (fixed target misfit)");
  EXPECT_EQ(summary_value(page, "iterations"), "2");
  EXPECT_EQ(summary_value(page, "misfit"), "5.1 (target 5, 1.02 &times; target)");
  EXPECT_EQ(summary_value(page, "status"), "finished");
  EXPECT_NE(summary_value(page, "time_matrix").find("0:00:01.25"), std::string::npos);
  EXPECT_NE(summary_value(page, "time_recov").find("0:00:05.00 (started 12/13/2026  10:00:00)"), std::string::npos);
  // Normalised residuals 1 1 -0.5 1 1: RMS sqrt(4.25/5).
  EXPECT_EQ(summary_value(page, "rms"), "0.922");

  // Figures: 4 convergence charts, 3 maps and a histogram, then for each of
  // the plan views and the two sections a recovered and a true picture.
  const int figures = vxtest::count_of(page, "class=\"vx-figure\"");
  EXPECT_EQ(vxtest::count_of(page, "<svg"), vxtest::count_of(page, "</svg>"));
  const int plan_views = vxtest::count_of(page, "Recovered density, layer");
  EXPECT_GE(plan_views, 1);
  EXPECT_EQ(figures, 8 + 2 * (plan_views + 2));
  EXPECT_EQ(vxtest::count_of(page, "True density"), plan_views + 2);
  EXPECT_NE(page.find("0.3 g/cm3, is in cell (3, 2, 2)"), std::string::npos);
  EXPECT_NE(page.find("<h3>Borehole data</h3>"), std::string::npos);
  // Self-contained: no scripts, no links to anything outside the page.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http://"), page.find("http://www.w3.org/2000/svg"));
  EXPECT_EQ(page.find("https://"), std::string::npos);
  EXPECT_EQ(page.find("nan"), std::string::npos);
}

TEST(VxReport, InputsFromOptionsAndLogs) {
  RunFixture f;
  // The matrix file named in vxrecov.log is absent: the mesh named in
  // vxmatrx.log serves.  Options name the files relative to the current
  // directory, the output included.
  vxtest::write_file(f.dir.file("other.grv"), vxtest::read_file(f.dir.file("obs.grv")));
  const auto r = run_program("vxreport", {"obs=other.grv", "mesh=mesh.txt", "out=page.html"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string page = vxtest::read_file(f.dir.file("page.html"));
  EXPECT_NE(summary_value(page, "files").find("observations <code>other.grv</code>, mesh <code>mesh.txt</code>"),
            std::string::npos);
  EXPECT_FALSE(vxtest::file_exists(f.dir.file("vxrecov_report.html")));
}

// Each case damages the run directory (files removed, one file replaced) and
// expects its message, exit status 1 and no report.
TEST(VxReport, Stops) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> remove;
    std::string file, text;  // file to replace, "" for none
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no such option", {".", "colour=red"}, {}, "", "", "ERROR: unknown argument colour=red"},
      {"empty name", {"out="}, {}, "", "", "ERROR: empty file name in out="},
      {"not a run directory", {"missing"}, {}, "", "", "ERROR: run directory not found: missing"},
      {"no vxrecov.out", {}, {"vxrecov.out"}, "", "", "ERROR: no iteration summary vxrecov.out in ."},
      {"damaged vxrecov.out", {}, {}, "vxrecov.out", "     1  2.0  3.0\n",
       "ERROR reading iteration summary vxrecov.out"},
      {"no iteration yet", {}, {}, "vxrecov.out", "\n! VXRECOV started on: 12/13/2026  10:00:00\n\n",
       "ERROR: vxrecov.out lists no iteration (the run stopped before its first)"},
      {"no complete iteration", {}, {"vxrecov_001.pre", "vxrecov_002.den"}, "", "",
       "ERROR: no model and predicted-data files vxrecov_NNN.den and .pre in ."},
      {"predicted data elsewhere", {}, {}, "vxrecov_002.pre", "1\n0 0 0 1\n",
       "ERROR: predicted data file vxrecov_002.pre does not match the observation file obs.grv"},
      {"output over an input", {"out=obs.grv"}, {}, "", "", "ERROR: the report would overwrite the input file obs.grv"},
      {"no observation file named", {"mesh=mesh.txt"}, {"vxrecov.log"}, "", "", "ERROR: no observation file given"},
      {"model of another mesh", {}, {}, "vxrecov_002.den", "1\n2\n", "vxrecov_002.den"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    for (const std::string& name : c.remove) std::filesystem::remove(f.dir.file(name));
    if (!c.file.empty()) vxtest::write_file(f.dir.file(c.file), c.text);
    const auto r = run_program("vxreport", c.args, f.dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(vxtest::file_exists(f.dir.file("vxrecov_report.html")));
  }
}

TEST(VxReport, ModelViewFollowsDataAndPeak) {
  RunFixture f;
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  ASSERT_EQ(run.last_it, 2);
  EXPECT_TRUE(std::isnan(run.model[0]));  // the -100 cell
  const vx::ModelView w = vx::choose_model_view(run);
  // Surface data span x 5..35 and y 5..25: every column, as the mesh is small.
  EXPECT_EQ(w.i0, 0);
  EXPECT_EQ(w.i1, 3);
  EXPECT_EQ(w.j0, 0);
  EXPECT_EQ(w.j1, 2);
  EXPECT_EQ(w.k_last, 1);  // 0.6 x 30 m below the top
  EXPECT_TRUE(w.have_peak);
  EXPECT_EQ(w.ip, 2);
  EXPECT_EQ(w.jp, 1);
  EXPECT_EQ(w.kp, 1);
  EXPECT_NE(std::find(w.layers.begin(), w.layers.end(), 1), w.layers.end());
  EXPECT_TRUE(std::is_sorted(w.layers.begin(), w.layers.end()));
  EXPECT_EQ(run.location_type, (std::vector<int>{1, 1, 1, 1, -1}));
}

}  // namespace
