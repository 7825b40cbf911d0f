// The report of the bundled survey example, opened in headless Chromium from
// its file URL: the browser must render every figure and show the summary
// that the run's logs hold; a screenshot must show the page.
//
// Needs Debian's chromium and chromium-driver (tools/setup.sh installs them);
// set VX_SKIP_BROWSER=1 to skip on a machine without them.  The screenshot
// is kept as report_browser_screenshot.png in the build directory.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using vxtest::run_program;

// The text after "label:" on its line of a log, blanks trimmed.
std::string logged(const std::string& log, const std::string& label) {
  const std::size_t p = log.find(label);
  if (p == std::string::npos) return "";
  std::size_t b = log.find(':', p) + 1;
  const std::size_t e = log.find('\n', b);
  while (b < e && log[b] == ' ') ++b;
  return log.substr(b, e - b);
}

TEST(ReportBrowser, ExampleReportRendersInChromium) {
  const bool have_browser = std::filesystem::exists("/usr/bin/chromium") &&
                            std::filesystem::exists("/usr/bin/chromedriver") &&
                            std::filesystem::exists("/usr/bin/python3");
  if (!have_browser) {
    if (std::getenv("VX_SKIP_BROWSER")) GTEST_SKIP() << "no chromium/chromedriver; VX_SKIP_BROWSER is set";
    FAIL() << "the browser test needs /usr/bin/chromium and /usr/bin/chromedriver (bash tools/setup.sh installs "
              "them); set VX_SKIP_BROWSER=1 to skip it";
  }

  vxtest::TempDir dir;
  const std::string src = vxtest::source_dir() + "/examples/survey/";
  for (const char* f : {"mesh.txt", "topo.dat", "obs.grv", "true_model.den", "weights.txt", "vxmatrx.inp",
                        "vxrecov.inp"})
    std::filesystem::copy_file(src + f, dir.file(f));
  for (const auto& step : {std::pair<std::string, std::vector<std::string>>{"vxmatrx", {"vxmatrx.inp", "2"}},
                           {"vxrecov", {"vxrecov.inp", "2"}}}) {
    const auto r = run_program(step.first, step.second, dir.path());
    ASSERT_EQ(r.exit_code, 0) << step.first << ":\n" << r.out << r.err;
  }
  // Unless the run has a sparse stage of its own, its last two iterations
  // are made one by hand, as vxrecov writes it: a "! sparse stage:" line
  // before the first, an IRLS comment after each.
  std::string out = vxtest::read_file(dir.file("vxrecov.out"));
  if (out.find("! sparse stage:") == std::string::npos) {
    std::vector<std::size_t> rows;  // starts of the iteration lines
    for (std::size_t p = 0; p < out.size(); p = out.find('\n', p) + 1) {
      const std::size_t q = out.find_first_not_of(' ', p);
      if (q < out.size() && std::isdigit(static_cast<unsigned char>(out[q]))) rows.push_back(p);
      if (out.find('\n', p) == std::string::npos) break;
    }
    ASSERT_GE(rows.size(), 3u);
    for (std::size_t q : {rows.size() - 1, rows.size() - 2}) {
      const std::size_t eol = out.find('\n', rows[q]);
      out.insert(eol, "  ! IRLS p= 0.00 2.00 2.00 2.00 eps= 1.234E-03");
    }
    out.insert(rows[rows.size() - 2], "! sparse stage: p = 0 2 2 2\n");
    vxtest::write_file(dir.file("vxrecov.out"), out);
  }
  {
    const auto r = run_program("vxreport", {".", "true=true_model.den"}, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // What the page must show, from the files of the run.
  const std::string page = vxtest::read_file(dir.file("vxrecov_report.html"));
  const int figures = vxtest::count_of(page, "class=\"vx-figure\"");
  EXPECT_GE(figures, 16);
  int iterations = 0;
  while (vxtest::file_exists(dir.file("vxrecov_" + std::string(iterations + 1 < 10 ? "00" : "0") +
                                      std::to_string(iterations + 1) + ".den")))
    ++iterations;
  const std::string mlog = vxtest::read_file(dir.file("vxmatrx.log"));
  const std::string ratio = logged(mlog, "Compression   ratio");
  const std::string error = logged(mlog, "achieved relative error");
  ASSERT_FALSE(ratio.empty());

  const std::string shot = vxtest::bin_dir() + "/../report_browser_screenshot.png";
  const std::string check_out = dir.file("browser.out");
  const std::string cmd = "/usr/bin/python3 " + vxtest::source_dir() + "/tests/tools/report_browser_check.py " +
                          dir.file("vxrecov_report.html") + " " + shot + " --figures " + std::to_string(figures) +
                          " --expect iterations=" + std::to_string(iterations) + " --expect ratio=" + ratio +
                          " --expect error=" + error + " --expect status=finished" +
                          " --expect 'data=405: 400 surface, 5 borehole'" +
                          " --contains 'sparse=p (s, e, n, z) = 0, 2, 2, 2'" +
                          // Both models on one scale, their difference, the depth of investigation.
                          " --figure '(common scale)' --figure 'Recovered minus true' --figure 'Sensitivity, '" +
                          // The air key, the stage marker in the charts and the table.
                          " --element rect.vx-blank-key --element line.vx-vline --element tr.irls"
                          // Each stage's Tikhonov curve; the depth of investigation and the
                          // stations on the sections.
                          " --figure 'Tikhonov curve, smooth stage' --figure 'Tikhonov curve, sparse stage'"
                          " --element path.vx-veil-border --element polygon.vx-station"
                          " >" +
                          check_out + " 2>&1";
  const int status = std::system(cmd.c_str());
  const std::string report = vxtest::read_file(check_out);
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find("BROWSER-CHECK-OK"), std::string::npos) << report;
}

}  // namespace
