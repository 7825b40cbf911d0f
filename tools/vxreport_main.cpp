// vxreport: turns the directory of a finished inversion run into one
// self-contained HTML page (summary, convergence, data, model) that a
// browser opens from the disk.  It only reads the files of the run.
//
// Command line:
//   vxreport [run-directory] [obs=file] [mesh=file] [true=model] [out=file]
#include <cstdio>
#include <ctime>
#include <string>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "report_data_mod.h"
#include "report_html_mod.h"

namespace {

// Every keyword argument of this tool is a prefix ending in '='; the directory is the only
// positional argument.
const char* const usage_text =
    "\n   Usage: vxreport [run-directory] [obs=file] [mesh=file] [true=model] [out=file]\n"
    "\n   run-directory: where vxrecov ran (default: the current directory)"
    "\n   obs:   observation file (default: the one named in vxrecov.log)"
    "\n   mesh:  matrix file or mesh file (default: the matrix file named in vxrecov.log)"
    "\n   true:  a true model to show beside the recovered one"
    "\n   out:   report file (default: vxrecov_report.html in the run directory)\n";

// The local time as "YYYY-MM-DD HH:MM:SS" (19 characters, so it fits buf); it is passed to
// render_report for the page.
std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The ERROR that stopped the run, and the iteration files of another run
// that the report passed over.
void report_stop_and_other_runs(const vx::RunData& run) {
  // The reason is shown only for an unfinished run that recorded one, and the error text is
  // preferred when it is present.
  if (!run.recov.finished && !run.recov.stop_reason.empty())
    vx::to_screen(" The run stopped: " + (run.recov.stop_error.empty() ? run.recov.stop_reason : run.recov.stop_error) +
                  "\n\n");
  for (const std::string& p : run.other_run_pairs)
    vx::to_screen(" WARNING: files of another run passed over: " + p + "\n");
  // The blank line follows only when at least one warning was printed.
  if (!run.other_run_pairs.empty()) vx::to_screen("\n");
}

int run(int argc, char** argv) {
  if (vx::help_requested(argc, argv, usage_text)) return 0;
  // The banner comes after the help check, so a help request prints only the usage.
  vx::print_banner("VXREPORT");
  vx::ReportInputs in;
  std::string out;
  bool have_dir = false;
  for (int a = 1; a < argc; ++a) {
    const std::string s = argv[a];
    // Returns the text after the key and stops on an empty one, so "out=" alone is refused.
    auto value = [&](const char* key) {
      const std::string v = s.substr(std::string(key).size());
      if (v.empty()) vx::fatal_exit("\nERROR: empty file name in " + s + "\n" + usage_text);
      return v;
    };
    if (s == "-h" || s == "--help") {
      vx::to_screen(usage_text);
      return 0;
    } else if (s.rfind("obs=", 0) == 0) {
      in.obs = value("obs=");
    } else if (s.rfind("mesh=", 0) == 0) {
      in.mesh = value("mesh=");
    } else if (s.rfind("true=", 0) == 0) {
      in.true_model = value("true=");
    } else if (s.rfind("out=", 0) == 0) {
      out = value("out=");
    } else if (!have_dir && s.find('=') == std::string::npos && !s.empty() && s[0] != '-') {
      in.dir = s;
      have_dir = true;
    } else {
      vx::fatal_exit("\nERROR: unknown argument " + s + "\n" + usage_text);
    }
  }

  // Any input file left empty in `in` is resolved by load_run, so the overwrite check below sees
  // the real names.
  const vx::RunData run = vx::load_run(in);
  if (out.empty()) out = vx::in_run_dir(run.dir, "vxrecov_report.html");
  // Stops before anything is written if the report path names the same file as any of the run's
  // inputs or logs.
  for (const std::string& input : {run.obs_file, run.mesh_file, run.den_file, run.pre_file, run.true_file,
                                   run.topo_file, vx::in_run_dir(run.dir, "vxrecov.out"),
                                   vx::in_run_dir(run.dir, "vxrecov.log"), vx::in_run_dir(run.dir, "vxmatrx.log")})
    if (vx::same_file(out, input)) vx::fatal_exit("\nERROR: the report would overwrite the input file " + input + "\n");

  vx::write_file_atomic(out, vx::render_report(run, local_stamp()));
  vx::to_screen(" Report of iteration " + std::to_string(run.last_it) + " (" + std::to_string(run.obs.ndata) +
                " data, " + std::to_string(run.mesh.nx) + " x " + std::to_string(run.mesh.ny) + " x " +
                std::to_string(run.mesh.nz) + " cells) written to " + out + "\n\n");
  // The run counts as incomplete when it did not finish, when a line was cut, or when the log
  // lists an iteration later than the last complete one.
  if (!run.recov.finished || run.recov.cut_line || run.listed_last_it > run.last_it)
    vx::to_screen(" The run did not finish: the report shows its last complete iteration.\n\n");
  report_stop_and_other_runs(run);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::run_main(run, argc, argv, "vxreport"); }
