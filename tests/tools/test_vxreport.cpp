// vxreport on a small hand-made run directory: what the page holds, that the
// run's files stay untouched, where the inputs come from, and the stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ensemble_mod.h"
#include "recov_files_mod.h"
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
    // Sensitivity per unit volume falling with depth: the sky coverage
    // (report_html_mod.h) of the top layer is about 0.65, of the two below
    // it 0.13 and 0.065, under the cut-off.
    std::string sens;
    for (int c = 0; c < 12; ++c) sens += " 2.00000E-05\n 4.00000E-06\n 2.00000E-06\n";
    put("sensitivity.txt", sens);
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
        "          Input file: recov.inp\n"
        "                mode: 1  (fixed target misfit)\n             chifact:   1.00\n"
        "   Observations file: obs.grv\n    Sensitivity file: vxrecov.mtx\n"
        "     Reference Model: VALUE 0.0\n                mref: [NOT] in spatial derivatives\n"
        "   3D weighting file: w3d.txt\n                Le, Ln, Lz:       100.      100.      100.\n"
        "      TOTAL cpu time:   0:00:05.00\n\nVXRECOV started on: 12/13/2026  10:00:00\n");
    put("recov.inp",
        "1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\nVALUE 0.0\nnull\nVALUE -1.0   ! lower\n"
        "VALUE 1.0\nnull\nSMOOTH_MOD\nw3d.txt\n");
    put("matrix.inp", "mesh.txt\nobs.grv\nnull\nweights.txt   ! from vxweight\ndaub2\n1 0.02\n0\n");
    put("vxmatrx.log",
        "          Input file: matrix.inp\n"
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
  // Dates in one form.
  EXPECT_NE(summary_value(page, "time_recov").find("0:00:05.00 (started 2026-12-13 10:00:00)"), std::string::npos);
  EXPECT_NE(page.find("report made 20"), std::string::npos);
  // Normalised residuals 1 1 -0.5 1 1: RMS sqrt(4.25/5), nothing flagged.
  EXPECT_EQ(summary_value(page, "rms"), "0.922");
  EXPECT_EQ(summary_value(page, "flags"), "no clustered residuals; no borehole residual beyond 3");
  // Regularisation and constraints from the logs and the input files.
  EXPECT_EQ(summary_value(page, "bounds"), "lower <code>VALUE -1.0</code>, upper <code>VALUE 1.0</code>");
  EXPECT_EQ(summary_value(page, "reference"), "<code>VALUE 0.0</code>, [NOT] in spatial derivatives");
  EXPECT_EQ(summary_value(page, "alphas"),
            "&alpha;<sub>s</sub>, &alpha;<sub>e</sub>, &alpha;<sub>n</sub>, &alpha;<sub>z</sub> = 0.0001, 1, 1, 1; "
            "length scales Le, Ln, Lz = 100. 100. 100. m");
  EXPECT_EQ(summary_value(page, "weighting"),
            "3-D weighting file <code>w3d.txt</code>; cell weights of vxmatrx <code>weights.txt</code>");
  EXPECT_EQ(summary_value(page, "stages"), "(no row stages)");  // no sparse stage

  // Figures: 4 convergence charts, 3 maps and a histogram; for each plan
  // view and each of the two sections (through the peak, as the model has no
  // negative density) a recovered, a true and (sections) a sensitivity
  // picture; then recovered, true and difference on one scale for the two
  // sections and the layer of the peak.
  const int figures = vxtest::count_of(page, "class=\"vx-figure\"");
  EXPECT_EQ(vxtest::count_of(page, "<svg"), vxtest::count_of(page, "</svg>"));
  const int plan_views = vxtest::count_of(page, "Recovered density, layer");
  EXPECT_GE(plan_views, 1);
  EXPECT_EQ(figures, 8 + 2 * plan_views + 3 * 2 + 3 * 3);
  EXPECT_EQ(vxtest::count_of(page, "<title>Sensitivity, "), 2);
  EXPECT_EQ(vxtest::count_of(page, "<title>Recovered (common scale)"), 3);
  EXPECT_EQ(vxtest::count_of(page, "<title>True (common scale)"), 3);
  EXPECT_EQ(vxtest::count_of(page, "<title>Recovered minus true"), 3);
  EXPECT_EQ(page.find("doi-missing"), std::string::npos);
  EXPECT_EQ(vxtest::count_of(page, "<title>Tikhonov curve</title>"), 1);
  // Depth of investigation and the data on both sections, model and sensitivity.
  EXPECT_EQ(vxtest::count_of(page, "class=\"vx-veil-border\""), 4);
  EXPECT_NE(page.find("the survey fills less than 0.25 of the half-sky seen from the cell"), std::string::npos);
  EXPECT_NE(page.find("Data within 10 m of the section: 4 stations (triangles), 1 borehole (purple"), std::string::npos);
  EXPECT_NE(page.find("0.3 g/cm3, is in cell (3, 2, 2)"), std::string::npos);
  // The air cell of the top layer is painted and keyed.
  EXPECT_GT(vxtest::count_of(page, "vx-blank-key"), 0);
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
      {"predicted data elsewhere", {}, {}, "vxrecov_002.pre", "5\n1 1 1 1\n2 2 2 2\n3 3 3 3\n4 4 4 4\n5 5 5 5\n",
       "ERROR: predicted data file vxrecov_002.pre does not match the observation file obs.grv"},
      {"output over an input", {"out=obs.grv"}, {}, "", "", "ERROR: the report would overwrite the input file obs.grv"},
      {"no observation file named", {"mesh=mesh.txt"}, {"vxrecov.log"}, "", "", "ERROR: no observation file given"},
      {"models of another mesh", {"mesh=other.txt"}, {}, "other.txt", "5 3 3\n0 0 100\n5*8\n3*10\n3*10\n",
       "ERROR: no model and predicted-data files vxrecov_NNN.den and .pre in ."},
      {"damaged sparse-stage comment", {}, {}, "vxrecov.out",
       "     1  1.0E+03  3.0E+02  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02  3.13E+02  12  0  ! IRLS p= 0 1 eps=\n",
       "ERROR reading iteration summary vxrecov.out"},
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

// A run stopped early is reported up to its last complete iteration: both
// files under their exact names, complete, and listed in vxrecov.out.
TEST(VxReport, StoppedRunUpToLastCompleteIteration) {
  const std::string out_head = "!  1.000E-04  1.00  1.00  1.00   !! alpha values\n"
                               "!   5.0000E+00   !! target data misfit\n";
  const std::string row1 = "     1  1.0E+03  3.0E+02  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02  3.13E+02  12  0\n";
  const std::string row2 = "     2  5.0E+02  5.1E+00  2.0E-02  2.0E-03  2.0E-03  2.0E-03  2.6E-02  1.81E+01  14  1\n";
  const std::string end = "\n! VXRECOV ended on: 12/13/2026  10:00:05\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // written over the fixture's
    int iteration;
    std::vector<std::string> status;  // parts of the status text; empty: "finished"
  };
  const std::string model_half = RunFixture::model_text(0.3).substr(0, 60);
  const std::vector<Case> cases = {
      {"complete", {}, 2, {}},
      {"no end stamp", {{"vxrecov.out", out_head + row1 + row2}}, 2, {"no end stamp", "shows iteration 2"}},
      {"model cut short", {{"vxrecov.out", out_head + row1 + row2}, {"vxrecov_002.den", model_half}}, 1,
       {"lists iteration 2, whose model or predicted data are missing or incomplete", "shows iteration 1"}},
      {"predicted data cut short",
       {{"vxrecov_002.pre", "      5      !! # of data\n5 5 101 0.11\n15 5 101 0.19\n"}}, 1,
       {"lists iteration 2"}},
      {"iteration line not yet written", {{"vxrecov.out", out_head + row1}}, 1, {"no end stamp"}},
      {"last line cut short",
       {{"vxrecov.out", out_head + row1 + row2 + "     3  2.5E+02  4.0"}, {"vxrecov_003.den", model_half}},
       2, {"cut short", "shows iteration 2"}},
      {"half-written files left",
       {{"vxrecov.out", out_head + row1 + row2}, {"vxrecov_003.den.tmp.1234", model_half},
        {".vxrecov_003.pre.1234.part", "5\n"}, {"vxrecov_03.den", RunFixture::model_text(0.3)}},
       2, {"not finished: vxrecov.out has no end stamp",
           "half-written files are left: .vxrecov_003.pre.1234.part, vxrecov_003.den.tmp.1234"}},
      {"finished, with a leftover", {{"vxrecov_002.den.tmp.99", model_half}}, 2,
       {"finished; <span class=\"warn\">half-written files are left: vxrecov_002.den.tmp.99"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    for (const auto& [name, text] : c.files) vxtest::write_file(f.dir.file(name), text);
    const auto r = run_program("vxreport", {"mesh=mesh.txt"}, f.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Report of iteration " + std::to_string(c.iteration) + " "), std::string::npos) << r.out;
    const std::string page = vxtest::read_file(f.dir.file("vxrecov_report.html"));
    const std::string status = summary_value(page, "status");
    if (c.status.empty()) {
      EXPECT_EQ(status, "finished");
    }
    for (const std::string& part : c.status) EXPECT_NE(status.find(part), std::string::npos) << status;
    EXPECT_EQ(summary_value(page, "iterations"), std::to_string(c.iteration));
    EXPECT_EQ(r.out.find("The run did not finish") != std::string::npos,
              status.find("not finished") != std::string::npos);
  }
}

// The pairs shown must carry the run identifier of vxrecov.out: a pair of
// another run (or without one beside a vxrecov.out that has one, and the
// reverse) is passed over and named; none of the run's own: the stop names
// them.  A stopped run shows its ERROR.
TEST(VxReport, RunIdentifiersOfThePairsAndTheStop) {
  const std::string a = "! run identifier: 20261213T100000Z-11-0000aaaa\n";
  const std::string b = "! run identifier: 20261213T110000Z-22-0000bbbb\n";
  struct Case {
    const char* what;
    std::string out_id, id1, id2;  // of vxrecov.out, pair 1, pair 2
    int iteration;                 // 0: stops
    std::string note;              // in the status and on the console ("" for none)
  };
  const std::vector<Case> cases = {
      {"all of one run", a, a, a, 2, ""},
      {"none carries one (older files)", "", "", "", 2, ""},
      {"the last pair of another run", a, a, b, 1,
       "vxrecov_002.den/.pre carry run identifier 20261213T110000Z-22-0000bbbb, vxrecov.out "
       "20261213T100000Z-11-0000aaaa"},
      {"the last pair without one", a, a, "", 1,
       "vxrecov_002.den/.pre carry run identifier none, vxrecov.out 20261213T100000Z-11-0000aaaa"},
      {"vxrecov.out without one", "", a, a, 0, "of another run: vxrecov_002.den/.pre carry run identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunFixture f;
    for (const char* name :
         {"vxrecov.out", "vxrecov_001.den", "vxrecov_001.pre", "vxrecov_002.den", "vxrecov_002.pre"}) {
      const std::string n = name;
      const std::string& id = n == "vxrecov.out" ? c.out_id : (n.find("001") != std::string::npos ? c.id1 : c.id2);
      vxtest::write_file(f.dir.file(n), id + vxtest::read_file(f.dir.file(n)));
    }
    const auto r = run_program("vxreport", {"mesh=mesh.txt"}, f.dir.path());
    if (c.iteration == 0) {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.out.find("ERROR: no model and predicted-data files vxrecov_NNN.den and .pre in ."),
                std::string::npos);
      EXPECT_NE(r.out.find(c.note), std::string::npos) << r.out;
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Report of iteration " + std::to_string(c.iteration) + " "), std::string::npos) << r.out;
    const std::string status = summary_value(vxtest::read_file(f.dir.file("vxrecov_report.html")), "status");
    if (c.note.empty()) {
      EXPECT_EQ(status, "finished");
      EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(status.find("files of another run are passed over: " + c.note), std::string::npos) << status;
      EXPECT_NE(r.out.find(" WARNING: files of another run passed over: " + c.note + "\n"), std::string::npos) << r.out;
    }
  }

  // A run that stopped with an ERROR: the report says why instead of "no
  // end stamp".
  RunFixture f;
  std::string out = vxtest::read_file(f.dir.file("vxrecov.out"));
  out = out.substr(0, out.find("\n! VXRECOV ended on:")) +
        "\n! VXRECOV stopped: Not able to reduce the objective function.\n"
        "!   ERROR: no step along the search direction lowers the objective\n";
  vxtest::write_file(f.dir.file("vxrecov.out"), out);
  const auto r = run_program("vxreport", {"mesh=mesh.txt"}, f.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find(" The run stopped: ERROR: no step along the search direction lowers the objective\n"),
            std::string::npos)
      << r.out;
  const std::string status = summary_value(vxtest::read_file(f.dir.file("vxrecov_report.html")), "status");
  EXPECT_NE(status.find("not finished: the run stopped: Not able to reduce the objective function. ERROR: no step "
                        "along the search direction lowers the objective"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find("no end stamp"), std::string::npos) << status;
}

// The depth of investigation comes from sensitivity.txt, else from the
// diagonal of G^T G in the matrix file; with neither the page says so.
TEST(VxReport, DepthOfInvestigationSources) {
  RunFixture f;
  vxtest::write_file(f.dir.file("matrix.inp"), "mesh.txt\nobs.grv\nnull\nVALUE 1.0\nNONE\n1 0.02\n0\n");
  const auto m = run_program("vxmatrx", {"matrix.inp", "1"}, f.dir.path());
  ASSERT_EQ(m.exit_code, 0) << m.out;
  std::filesystem::remove(f.dir.file("sensitivity.txt"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int sensitivity_figures;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"matrix file", {}, 2, "square root of the diagonal of GᵀG kept in the matrix file"},
           {"matrix file: no line", {}, 2,
            "No depth-of-investigation line: it is drawn from sensitivity.txt, which the run directory lacks."},
           {"mesh file only", {"mesh=mesh.txt"}, 0,
            "No depth-of-investigation view: the run directory has no sensitivity.txt"}}) {
    SCOPED_TRACE(c.what);
    const auto r = run_program("vxreport", c.args, f.dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string page = vxtest::read_file(f.dir.file("vxrecov_report.html"));
    EXPECT_EQ(vxtest::count_of(page, "<title>Sensitivity, "), c.sensitivity_figures);
    EXPECT_NE(page.find(c.text), std::string::npos);
  }
}

// The overlays of a section: cells whose sky coverage (from sensitivity.txt)
// is below the cut-off veiled, the data within one cell width of the
// section's line, a borehole from the ground of its column down to its data.
TEST(VxReport, SectionMarksDepthOfInvestigationAndData) {
  RunFixture f;
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  const vx::ModelView w = vx::choose_model_view(run);
  ASSERT_EQ(w.sections.size(), 2u);
  // Coverage of sensitivity.txt: the surface data span 30 m x 20 m, 4
  // stations, so a spacing of sqrt(600 / 4) m widens the box to A.
  const double spacing = std::sqrt(600.0 / 4.0), area = (30.0 + spacing) * (20.0 + spacing);
  EXPECT_NEAR(vx::survey_area(run, w), area, 1e-9);
  const std::vector<double> cov = vx::sky_coverage(run, w);
  const vx::Mesh& m = run.mesh;
  ASSERT_EQ(cov.size(), m.ncells());
  EXPECT_NEAR(cov[m.cell(2, 1, 1)], 4e-6 * area / (2.0 * M_PI * 0.00667384), 1e-12);
  // The matrix file's diagonal gives no coverage.
  vx::RunData diag_run = run;
  diag_run.sensitivity_file = diag_run.mesh_file;
  EXPECT_TRUE(vx::sky_coverage(diag_run, w).empty());

  // Coverage 1 in the top layer, 0.5 in the middle one, 0.1 in the bottom
  // one (below the cut of 0.25); NaN in the air cell.
  std::vector<double> rel(m.ncells());
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) rel[m.cell(i, j, k)] = k == 0 ? 1.0 : (k == 1 ? 0.5 : 0.1);
  rel[m.cell(0, 0, 0)] = std::nan("");
  struct Case {
    const char* what;
    const vx::SectionCut& cut;
    std::size_t stations;
    double well_u;
  };
  // West-east through row 2 (northing 15, reach 10 m): all four stations;
  // south-north through column 3 (easting 25): the station at easting 5 is
  // 20 m away.  The borehole at (15, 15) is on both.
  const vx::SectionCut sn{false, 2, 1, 1, "x"};
  for (const Case& c : {Case{"west-east", w.sections[0], 4, 15.0}, Case{"south-north", sn, 3, 15.0}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vx::station_distance(run, c.cut), 10.0);
    const vx::plot::SectionMarks marks = vx::section_marks(run, w, c.cut, 0, rel);
    const int na = c.cut.along_x ? w.i1 - w.i0 + 1 : w.j1 - w.j0 + 1;
    ASSERT_EQ(marks.veiled.size(), static_cast<std::size_t>(na * (w.k_last + 1)));
    // Rows from the deepest layer up: only the bottom layer is veiled.
    for (int k = w.k_last, r = 0; k >= 0; --k, ++r)
      for (int a = 0; a < na; ++a) EXPECT_EQ(marks.veiled[r * na + a], k == 2 ? 1 : 0) << k << " " << a;
    EXPECT_EQ(marks.stations.size(), c.stations);
    for (const auto& p : marks.stations) EXPECT_EQ(p.second, 101.0);
    ASSERT_EQ(marks.wells.size(), 1u);
    ASSERT_EQ(marks.wells[0].size(), 2u);
    EXPECT_EQ(marks.wells[0][0], std::make_pair(c.well_u, 100.0));  // the ground of its column
    EXPECT_EQ(marks.wells[0][1], std::make_pair(c.well_u, 85.0));
  }
  // Without a sensitivity: no veil, the data still marked.
  const vx::plot::SectionMarks bare = vx::section_marks(run, w, w.sections[0], 0, {});
  EXPECT_TRUE(bare.veiled.empty());
  EXPECT_EQ(bare.stations.size(), 4u);

  // The same locations holding gz and gzz data: the stations are counted
  // once (area, marks), and the coverage comes from their positions, not
  // from sensitivity.txt, whose mean adds rows of both units.
  vx::RunData joint = run;
  const int n = run.obs.ndata;
  joint.obs.component.assign(n, vx::Component::gz);
  for (int d = 0; d < n; ++d) {
    joint.obs.x.push_back(run.obs.x[d]);
    joint.obs.y.push_back(run.obs.y[d]);
    joint.obs.z.push_back(run.obs.z[d]);
    joint.obs.component.push_back(vx::Component::gzz);
    joint.location_type.push_back(run.location_type[d]);
  }
  joint.obs.ndata = 2 * n;
  EXPECT_EQ(vx::station_data(joint).size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(vx::coverage_from_stations(joint));
  EXPECT_FALSE(vx::coverage_from_stations(run));
  EXPECT_NEAR(vx::survey_area(joint, w), area, 1e-9);
  EXPECT_EQ(vx::section_marks(joint, w, w.sections[0], 0, {}).stations.size(), 4u);
  const std::vector<double> jc = vx::sky_coverage(joint, w);
  ASSERT_EQ(jc.size(), m.ncells());
  const std::vector<double> sc = vx::station_coverage(joint, w);
  for (std::size_t q = 0; q < jc.size(); ++q)
    EXPECT_TRUE(jc[q] == sc[q] || (std::isnan(jc[q]) && std::isnan(sc[q]))) << q;
  // Under the stations the coverage falls with depth; none below the window.
  EXPECT_GT(jc[m.cell(2, 1, 0)], jc[m.cell(2, 1, 1)]);
  EXPECT_GT(jc[m.cell(2, 1, 1)], 0.0);
  EXPECT_TRUE(std::isnan(jc[m.cell(2, 1, w.k_last + 1)]));
}

// A run with a sparse stage: its rows carry the norms and the threshold,
// and the page marks the stage in the charts, the table and the summary.
TEST(VxReport, SparseStage) {
  RunFixture f;
  const std::string row = "  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02    3.13E+02            12             0";
  vxtest::write_file(f.dir.file("vxrecov.out"),
                     "!   5.0000E+00   !! target data misfit\n"
                     "     1  1.000000E+03  3.000000E+02" + row + "\n"
                     "     2  5.000000E+02  5.100000E+00" + row + "\n"
                     "! sparse stage: p = 0 0 0 0, 3 iterations at most\n"
                     "     3  5.000000E+02  5.200000E+00" + row + "  ! IRLS p= 1.00 1.00 1.00 1.00 eps= 2.000E-02\n"
                     "     4  5.000000E+02  5.000000E+00" + row + "  ! IRLS p= 0.00 0.50 0.50 2.00 eps= 1.234E-03\n"
                     "\n! VXRECOV ended on: 12/13/2026  10:00:05\n");
  for (const char* ext : {".den", ".pre"})
    for (int it : {3, 4})
      std::filesystem::copy_file(f.dir.file(std::string("vxrecov_002") + ext),
                                 f.dir.file("vxrecov_00" + std::to_string(it) + ext));
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  ASSERT_EQ(run.recov.rows.size(), 4u);
  EXPECT_EQ(run.recov.first_irls(), 2u);
  EXPECT_FALSE(run.recov.rows[1].irls);
  EXPECT_TRUE(run.recov.rows[3].irls);
  EXPECT_EQ(run.recov.rows[3].p[3], 2.0);
  EXPECT_EQ(run.recov.rows[3].eps, 1.234e-3);
  EXPECT_EQ(run.recov.rows[3].truncated, 0);
  EXPECT_EQ(run.recov.sparse_note, "p = 0 0 0 0, 3 iterations at most");

  const std::string page = vx::render_report(run, "2026-12-13 10:00:00");
  EXPECT_EQ(summary_value(page, "stages"),
            "smooth: iterations 1&ndash;2; sparse (IRLS): iterations 3&ndash;4, converged");
  EXPECT_EQ(summary_value(page, "sparse"),
            "p (s, e, n, z) = 0, 0.5, 0.5, 2; eps = 0.001234 (iteration 4); p = 0 0 0 0, 3 iterations at most; "
            "length scales those of line 10 (as the smooth stage)");
  EXPECT_EQ(vxtest::count_of(page, "<tr class=\"irls\">"), 2);
  EXPECT_NE(page.find("<td class=\"stage\">IRLS p = 0 0.5 0.5 2, eps = 0.00123</td>"), std::string::npos);
  // Three charts over iterations mark where the stage begins and have a
  // series per stage; the Tikhonov curve of each stage has axes of its own.
  EXPECT_EQ(vxtest::count_of(page, "class=\"vx-vline\""), 3);
  EXPECT_EQ(vxtest::count_of(page, ">sparse stage (IRLS)</text>"), 3);
  EXPECT_EQ(vxtest::count_of(page, "<title>Tikhonov curve, smooth stage</title>"), 1);
  EXPECT_EQ(vxtest::count_of(page, "<title>Tikhonov curve, sparse stage</title>"), 1);
  EXPECT_EQ(vxtest::count_of(page, "<title>Tikhonov curve</title>"), 0);
}

// How each stage ended and the settings it used, as vxrecov.out and
// vxrecov.log record them: a sparse stage stopped by a safety net is not
// converged (in the status too), and the sparse stage's own length scales
// are shown beside the smooth stage's; a mark of the weighting on the sparse
// model is a warning of the status.
TEST(VxReport, StageEndsAndTheSettingsEachStageUsed) {
  const std::string row = "  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02    3.13E+02            12             0";
  const std::string head = "!   5.0000E+00   !! target data misfit\n"
                           "!  1.000E-04  1.00      1.00      1.00       !! alpha values\n"
                           "     1  1.000000E+03  3.000000E+02" + row + "\n"
                           "     2  5.000000E+02  5.100000E+00" + row + "\n"
                           "! sparse stage: p = 0.00 2.00 2.00 2.00\n";
  const std::string irls = "     3  5.000000E+02  5.000000E+00" + row + "  ! IRLS p= 0.00 2.00 2.00 2.00 eps= 2.000E-02\n";
  const std::string scales = "! sparse length scales: 50 50 50 m (2 core cell widths; line 10 null)\n";
  const std::string budget = "CG budget of 700 passes reached (model change 3.87 %, objective change 2.70 %)";
  const std::string end = "\n! VXRECOV ended on: 12/13/2026  10:00:05\n";
  const std::string mark = "a body of the sparse model (largest density +0.074 g/cm3) reaches the top of the mesh as "
                           "a column whose density grows downwards: the mark of the cell weighting, not of the geology";
  const std::string log_smooth = "\n   Target misfit reached.\n\n      sparse control: steps=3 eps_floor=0.1 cooling=1.5\n";
  struct Case {
    const char* what;
    std::string out, log_tail;
    std::string status, stages, sparse_part, alphas_part;
  };
  const Case cases[] = {
      {"budget spent, scales of the mesh", head + scales + irls + "! sparse model not converged: " + budget + "\n" + end,
       log_smooth + "\n   Sparse stage: CG budget spent.\nWARNING: the sparse model has not converged: " + budget + ".\n",
       "finished; <span class=\"warn\">the sparse model has not converged: " + budget + " (vxrecov.out)</span>",
       "smooth: iterations 1&ndash;2, target misfit reached; sparse (IRLS): iterations 3&ndash;3, <span "
       "class=\"warn\">not converged: " + budget + "</span>",
       "length scales 50 50 50 m (2 core cell widths; line 10 null); steps=3 eps_floor=0.1 cooling=1.5",
       "length scales Le, Ln, Lz = 100. 100. 100. m (smooth stage; the sparse stage: 50 50 50 m (2 core cell "
       "widths; line 10 null))"},
      {"converged, scales of line 10", head + irls + end, log_smooth + "\n   Sparse model converged.\n", "finished",
       "smooth: iterations 1&ndash;2, target misfit reached; sparse (IRLS): iterations 3&ndash;3, converged",
       "length scales those of line 10 (as the smooth stage); steps=3 eps_floor=0.1 cooling=1.5",
       "length scales Le, Ln, Lz = 100. 100. 100. m</td>"},
      {"converged with a mark of the weighting",
       head + irls + "! sparse model mark of the weighting: " + mark + "\n" + end,
       log_smooth + "\n   Sparse model converged.\nWARNING: " + mark + "\n",
       "finished; <span class=\"warn\">" + mark + " (vxrecov.out)</span>",
       "sparse (IRLS): iterations 3&ndash;3, converged", "steps=3", "length scales"},
      {"stopped in the sparse stage", head + scales + irls + "! VXRECOV stopped: ERROR: interrupted\n", log_smooth,
       "<span class=\"warn\">not finished: the run stopped: ERROR: interrupted",
       "sparse (IRLS): iterations 3&ndash;3, <span class=\"warn\">stopped before its end</span>",
       "length scales 50 50 50 m", "(smooth stage; the sparse stage: 50 50 50 m"},
  };
  for (const Case& c : cases) {
    RunFixture f;
    vxtest::write_file(f.dir.file("vxrecov.out"), c.out);
    vxtest::write_file(f.dir.file("vxrecov.log"), vxtest::read_file(f.dir.file("vxrecov.log")) + c.log_tail);
    std::filesystem::copy_file(f.dir.file("vxrecov_002.den"), f.dir.file("vxrecov_003.den"));
    std::filesystem::copy_file(f.dir.file("vxrecov_002.pre"), f.dir.file("vxrecov_003.pre"));
    vx::ReportInputs in;
    in.dir = f.dir.path();
    in.mesh = f.dir.file("mesh.txt");
    const std::string page = vx::render_report(vx::load_run(in), "2026-12-13 10:00:00");
    const std::string status = summary_value(page, "status");
    EXPECT_EQ(status.rfind(c.status, 0), 0u) << c.what << "\n" << status;
    EXPECT_NE(summary_value(page, "stages").find(c.stages), std::string::npos) << c.what << "\n"
                                                                                << summary_value(page, "stages");
    EXPECT_NE(summary_value(page, "sparse").find(c.sparse_part), std::string::npos) << c.what << "\n"
                                                                                    << summary_value(page, "sparse");
    const std::size_t alphas = page.find("<tr data-key=\"alphas\">");
    EXPECT_NE(page.find(c.alphas_part, alphas), std::string::npos) << c.what << "\n" << summary_value(page, "alphas");
  }
}

// METHOD hybrid: the comment line after each solve's row names the method
// and the last solve in the summary.
TEST(VxReport, HybridMethodComment) {
  RunFixture f;
  const std::string row = "  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02    3.13E+02            12             0";
  vxtest::write_file(f.dir.file("vxrecov.out"),
                     "!   5.0000E+00   !! target data misfit\n"
                     "     1  1.000000E+03  3.000000E+02" + row + "\n"
                     "     2  5.000000E+02  5.000000E+00" + row + "\n"
                     "!   hybrid: beta 5.000000E+02 by the discrepancy principle (misfit/target 1.0000), 12 passes in "
                     "1 solve, basis 12, relative residual 9.000E-04\n"
                     "\n! VXRECOV ended on: 12/13/2026  10:00:05\n");
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  ASSERT_EQ(run.recov.rows.size(), 2u);
  EXPECT_EQ(run.recov.hybrid_solves, 1);
  const std::string page = vx::render_report(run, "2026-12-13 10:00:00");
  EXPECT_EQ(summary_value(page, "method"),
            "hybrid: beta by the discrepancy principle inside each solve (1 solve); last: beta 5.000000E+02 by the "
            "discrepancy principle (misfit/target 1.0000), 12 passes in 1 solve, basis 12, relative residual "
            "9.000E-04");
  EXPECT_EQ(summary_value(page, "status"), "finished");
}

// A bounded hybrid solve stopped at its cap with cells still moving is not
// converged: the status says so when the solve that gave the last model was
// capped, and not when a later solve settled.
TEST(VxReport, HybridSolveStoppedAtItsCapIsNotConverged) {
  const std::string row = "  1.0E-02  1.0E-03  1.0E-03  1.0E-03  1.3E-02    3.13E+02            12             0";
  const std::string why = "the bounded solve stopped at its cap of 6 solves with 17 cells still leaving the bounds";
  const std::string capped = "! hybrid step not converged: " + why + "\n";
  const auto solve = [](int passes) {
    return "!   hybrid: beta 5.000000E+02 by the discrepancy principle (misfit/target 1.0000), " +
           std::to_string(passes) + " passes in 6 solves, basis 12, relative residual 9.000E-04\n";
  };
  const std::string head = "!   5.0000E+00   !! target data misfit\n";
  const std::string it1 = "     1  1.000000E+03  3.000000E+02" + row + "\n";
  const std::string it2 = "     2  5.000000E+02  5.000000E+00" + row + "\n";
  const std::string end = "\n! VXRECOV ended on: 12/13/2026  10:00:05\n";
  const std::string not_converged =
      "finished; <span class=\"warn\">the hybrid step has not converged: " + why + " (vxrecov.out)</span>";
  struct Case {
    const char* what;
    std::string out, status;
  };
  const Case cases[] = {
      {"last solve capped", head + it1 + it2 + capped + solve(90) + end, not_converged},
      {"first capped, last settled", head + it1 + capped + solve(90) + it2 + solve(40) + end, "finished"},
      {"first settled, last capped", head + it1 + solve(40) + it2 + capped + solve(90) + end, not_converged},
  };
  for (const Case& c : cases) {
    RunFixture f;
    vxtest::write_file(f.dir.file("vxrecov.out"), c.out);
    vx::ReportInputs in;
    in.dir = f.dir.path();
    in.mesh = f.dir.file("mesh.txt");
    const vx::RunData run = vx::load_run(in);
    EXPECT_EQ(run.recov.hybrid_unconverged.empty(), c.status == "finished") << c.what;
    EXPECT_EQ(summary_value(vx::render_report(run, "2026-12-13 10:00:00"), "status"), c.status) << c.what;
  }
}

// Clustered residuals: neighbours agree in sign and size; an isolated
// outlier is not clustered.  Borehole residuals are flagged beyond 3.
TEST(VxReport, ResidualFlags) {
  vx::RunData run;
  std::vector<double> res;
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 6; ++i) {
      run.obs.x.push_back(10.0 * i);
      run.obs.y.push_back(10.0 * j);
      run.location_type.push_back(1);
      // A 3 x 3 block of +2.5 in one corner, a lone -4 in the opposite one,
      // small residuals elsewhere.
      res.push_back(i < 3 && j < 3 ? 2.5 : (i == 5 && j == 5 ? -4.0 : 0.3 * ((i + j) % 3 - 1)));
    }
  for (double r : {3.5, -2.9, -3.2}) {
    run.obs.x.push_back(25.0);
    run.obs.y.push_back(25.0);
    run.location_type.push_back(-1);
    res.push_back(r);
  }
  run.obs.ndata = static_cast<int>(res.size());
  const vx::ResidualFlags f = vx::flag_residuals(run, res);
  const auto has = [&](int d) { return std::find(f.clustered.begin(), f.clustered.end(), d) != f.clustered.end(); };
  EXPECT_TRUE(has(0));   // corner of the block
  EXPECT_TRUE(has(7));   // inside it
  EXPECT_FALSE(has(35)); // the lone outlier
  for (int d : f.clustered) EXPECT_GT(res[d], 2.0);
  EXPECT_EQ(f.borehole, (std::vector<int>{36, 38}));
}

TEST(VxReport, IsoDates) {
  EXPECT_EQ(vx::iso_date("12/13/2026  10:00:00"), "2026-12-13 10:00:00");
  EXPECT_EQ(vx::iso_date(" 1/02/2026  03:04:05"), "2026-01-02 03:04:05");
  EXPECT_EQ(vx::iso_date("13/02/2026  03:04:05"), "13/02/2026  03:04:05");
  EXPECT_EQ(vx::iso_date("yesterday"), "yesterday");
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
  // Only positive densities: a west-east and a south-north section through the peak.
  ASSERT_EQ(w.sections.size(), 2u);
  EXPECT_TRUE(w.sections[0].along_x && !w.sections[1].along_x);
  EXPECT_EQ(w.sections[0].j, 1);
  EXPECT_EQ(w.sections[1].i, 2);

  // A negative body in another row gets a west-east section of its own; in
  // the row of the positive one, a south-north section.
  vx::RunData two = run;
  two.model[two.mesh.cell(0, 2, 1)] = -0.5;
  vx::ModelView v = vx::choose_model_view(two);
  ASSERT_TRUE(v.have_positive && v.have_negative);
  EXPECT_EQ(v.in, 0);
  EXPECT_EQ(v.jn, 2);
  ASSERT_EQ(v.sections.size(), 2u);
  EXPECT_TRUE(v.sections[0].along_x && v.sections[1].along_x);
  EXPECT_EQ(v.sections[0].j, 1);
  EXPECT_EQ(v.sections[1].j, 2);
  two.model[two.mesh.cell(0, 2, 1)] = 0.01;
  two.model[two.mesh.cell(0, 1, 1)] = -0.5;
  v = vx::choose_model_view(two);
  ASSERT_EQ(v.sections.size(), 2u);
  EXPECT_FALSE(v.sections[1].along_x);
  EXPECT_EQ(v.sections[1].i, 0);
}

}  // namespace

// The prior ensemble of a run: the tables vxrecov writes are read back
// (members, bodies, the verdict of each), the page shows the sections of
// agreement and the table of every body; an ensemble of another run is
// named and not shown.
TEST(VxReport, PriorEnsembleSectionsAndBodies) {
  RunFixture f;
  vx::EnsembleResult e;
  e.target = 5.0;
  for (const char* name : {"2", "3"}) {
    vx::MemberResult m;
    m.member.kind = vx::MemberKind::depth;
    m.member.value = std::atof(name);
    m.finished = m.converged = m.counted = true;
    m.own_stage = e.members.empty();  // depth2: the run's own stage
    m.steps = 7;
    m.cg = 120;
    m.phid = 5.01;
    m.beta = 12.5;
    e.members.push_back(m);
  }
  e.members.push_back(vx::MemberResult{});
  e.members.back().member.kind = vx::MemberKind::sensitivity;
  e.members.back().finished = e.members.back().counted = true;
  e.members.back().why = vx::StageEnd::Why::sparse_budget;
  // A member off the target: left out.
  e.members.push_back(vx::MemberResult{});
  e.members.back().member.kind = vx::MemberKind::scales;
  e.members.back().member.value = 2.0;
  e.members.back().finished = e.members.back().converged = true;
  e.members.back().phid = 7.0;
  e.finished = 3;
  vx::EnsembleBody b;
  b.cells = 3;
  b.depth = 15.0;
  b.agreement = 1.0;
  b.members = {{true, 0.31, 14.0, 2000.0}, {true, 0.42, 16.0, 1000.0}, {false, 0.0, 0.0, 0.0}, {false, 0.0, 0.0, 0.0}};
  b.depth_min = 14.0;
  b.depth_max = 16.0;
  b.peak_min = 0.31;
  b.peak_max = 0.42;
  b.volume_min = 1000.0;
  b.volume_max = 2000.0;
  e.bodies = {b, b};
  e.bodies[0].decided = e.bodies[0].depth_decided = e.bodies[0].peak_decided = e.bodies[0].volume_decided = true;
  vxtest::write_file(f.dir.file("vxrecov_ensemble.txt"), vx::ensemble_table_text(e));
  for (const char* n : {"mean", "spread", "sign", "body"})
    vxtest::write_file(f.dir.file(std::string("vxrecov_ens_") + n + ".den"), RunFixture::model_text(0.5));
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  const vx::EnsembleData& d = run.ensemble;
  ASSERT_TRUE(d.present) << d.note;
  EXPECT_EQ(d.member_lines.size(), 4u);
  ASSERT_EQ(d.bodies.size(), 2u);
  EXPECT_TRUE(d.bodies[0].decided);
  EXPECT_FALSE(d.bodies[1].decided);
  ASSERT_EQ(d.bodies[0].rows.size(), 4u);
  EXPECT_EQ(d.bodies[0].rows[1].member, "depth3");
  EXPECT_DOUBLE_EQ(d.bodies[0].rows[1].peak, 0.42);
  EXPECT_DOUBLE_EQ(d.bodies[0].rows[1].depth, 16.0);
  EXPECT_FALSE(d.bodies[0].rows[2].found);
  EXPECT_FALSE(d.bodies[0].rows[2].left_out);
  EXPECT_TRUE(d.bodies[0].rows[3].left_out);
  EXPECT_TRUE(std::isnan(d.mean[0]));  // the air marker
  EXPECT_DOUBLE_EQ(d.body[1], 0.02);

  const std::string page = vx::render_report(run, "2026-12-13 10:00:00");
  EXPECT_NE(page.find("<section id=\"ensemble\"><h2>Prior ensemble</h2>"), std::string::npos);
  EXPECT_EQ(vxtest::count_of(page, "<title>Body agreement, "), vxtest::count_of(page, "<title>Recovered, "));
  EXPECT_GE(vxtest::count_of(page, "<title>Ensemble mean, "), 1);
  EXPECT_NE(page.find("<td class=\"stage\">sensitivity</td><td class=\"stage\">not converged (CG budget)</td>"),
            std::string::npos);
  EXPECT_EQ(vxtest::count_of(page, "<td colspan=\"3\" class=\"stage\">not found</td>"), 2);
  EXPECT_EQ(vxtest::count_of(page, "<td colspan=\"3\" class=\"stage\">left out</td>"), 2);
  EXPECT_NE(page.find("<p>depth2: the run&#39;s own sparse stage (its prior is the run&#39;s).</p>"), std::string::npos);
  EXPECT_NE(page.find("<p>statistics over the members that ran to their end"), std::string::npos);
  EXPECT_NE(page.find("depth of the centre 14 to 16 m (decided), volume 1000 to 2000 m3 (decided): decided</p>"),
            std::string::npos);
  EXPECT_NE(page.find("<p class=\"warn\">peak 0.31 to 0.42 g/cm3 (not decided)"), std::string::npos);

  // Files of another run beside this one's.
  vxtest::write_file(f.dir.file("vxrecov_ens_body.den"), "! run identifier: other\n" + RunFixture::model_text(0.5));
  const vx::RunData other = vx::load_run(in);
  EXPECT_FALSE(other.ensemble.present);
  const std::string page2 = vx::render_report(other, "2026-12-13 10:00:00");
  EXPECT_NE(page2.find("The prior ensemble in the run directory is not shown: vxrecov_ens_body.den is not a file of "
                       "this run"),
            std::string::npos);
  EXPECT_EQ(page2.find("Ensemble mean"), std::string::npos);
}

// The resolution of a run with a RESOLUTION line is drawn on the model's
// sections; a resolution file of another run is named and not drawn.
TEST(VxReport, ResolutionSectionsBesideTheModel) {
  RunFixture f;
  vxtest::write_file(f.dir.file("vxrecov_resolution.den"), RunFixture::model_text(0.2));
  vx::ReportInputs in;
  in.dir = f.dir.path();
  in.mesh = f.dir.file("mesh.txt");
  const vx::RunData run = vx::load_run(in);
  ASSERT_FALSE(run.resolution.empty()) << run.resolution_note;
  EXPECT_TRUE(std::isnan(run.resolution[0]));  // the air marker
  const std::string page = vx::render_report(run, "2026-12-13 10:00:00");
  EXPECT_NE(page.find("<section id=\"resolution\"><h2>Resolution</h2>"), std::string::npos);
  EXPECT_EQ(vxtest::count_of(page, "<title>Resolution, "), vxtest::count_of(page, "<title>Recovered, "));
  EXPECT_GE(vxtest::count_of(page, "<title>Resolution, "), 1);

  vxtest::write_file(f.dir.file("vxrecov_resolution.den"), "! run identifier: other\n" + RunFixture::model_text(0.2));
  const vx::RunData other = vx::load_run(in);
  EXPECT_TRUE(other.resolution.empty());
  const std::string page2 = vx::render_report(other, "2026-12-13 10:00:00");
  EXPECT_NE(page2.find("The resolution in the run directory is not shown: vxrecov_resolution.den is not a file of "
                       "this run"),
            std::string::npos);
  EXPECT_EQ(page2.find("<title>Resolution, "), std::string::npos);

  // A run without the file has no section.
  std::remove(f.dir.file("vxrecov_resolution.den").c_str());
  EXPECT_EQ(vx::render_report(vx::load_run(in), "2026-12-13 10:00:00").find("id=\"resolution\""), std::string::npos);
}
