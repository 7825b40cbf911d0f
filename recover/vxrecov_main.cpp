// vxrecov: recovers a density-contrast model (g/cm3) from gz data (mGal), the
// matrix file of vxmatrx and a twelve-line control file, by minimising
// phi_d + beta phi_m over the active cells within bounds.
//
//   vxrecov control-file [nThreads] [maxIterations] [-ensemble[=member,...]]
//   vxrecov -inp                      prints a sample control file
// nThreads 0 keeps the run-time default; maxIterations limits the iterations
// of the smooth stage (default 50).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "atomic_file_mod.h"
#include "checksum_mod.h"
#include "dist_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"
#include "inv_input_mod.h"
#include "interrupt_mod.h"
#include "inversion_mod.h"
#include "obs_mod.h"
#include "recov_files_mod.h"
#include "recover_run_mod.h"
#include "run_folder_mod.h"
#include "run_lock_mod.h"

namespace {

using namespace vx;

void check_mode(InversionSettings& s) {
  if (s.mode == 1) {
    if (s.misfit_tolerance == 0.0) s.misfit_tolerance = 0.02;
    if (s.misfit_tolerance < 0.0) fatal_exit("\nError: tolc should be greater than 0.\n");
  }
}

// The control file's inputs for the entry point: the files it names and the
// settings as numbers.
InversionInputs inputs_of(const InversionSettings& s, int max_iterations) {
  InversionInputs in;
  in.settings = s;  // the settings record of the control file
  in.settings.max_iterations = max_iterations;
  in.matrix_file = rtrim(s.mtx_file);
  in.obs_file = rtrim(s.obs_file);
  in.initial = s.initial_model;
  in.reference = s.reference_model;
  in.lower = s.lower_bounds;
  in.upper = s.upper_bounds;
  in.active = s.active_file;
  in.weight_file = s.weight_file;
  return in;
}

void echo_parameters(const InversionSettings& s) {
  std::string t = "\nRunning with the following parameters:\n\n";
  t += "          Input file: " + rtrim(s.input_name) + "\n";
  if (s.mode == 1) {
    t += "                mode: 1  (fixed target misfit)\n";
    t += "             chifact: " + fmt_g(s.chifact, 10, 3) + "\n";
  } else {
    t += "                mode: 2  (fixed multiplier)\n";
    t += "  tradeoff parameter: " + fmt_g(s.fixed_beta, 10, 3) + "\n";
  }
  t += "   Observations file: " + rtrim(s.obs_file) + "\n";
  t += "    Sensitivity file: " + rtrim(s.mtx_file) + "\n";
  t += "       Initial Model: " + rtrim(s.initial_model) + "\n";
  t += "     Reference Model: " + rtrim(s.reference_model) + "\n";
  t += std::string("                mref: ") +
       (s.smooth_mod_dif ? "in spatial derivatives" : "[NOT] in spatial derivatives") + "\n";
  t += "   Active cell model: " + rtrim(s.active_file) + "\n";
  t += "   3D weighting file: " + rtrim(s.weight_file) + "\n";
  if (s.sparse)
    t += "        sparse norms: " + fmt_f(s.p[0], 5, 2) + fmt_f(s.p[1], 5, 2) + fmt_f(s.p[2], 5, 2) +
         fmt_f(s.p[3], 5, 2) + "  (S, E, N, Z)\n";
  if (s.sparse)
    t += "      sparse control: " + sparse_controls_text(s.sparse_controls, s.hybrid && s.mode == 1) + "\n";
  if (s.method_given)
    t += std::string("              method: ") +
         (s.hybrid ? (s.mode == 1 ? "hybrid  (beta by the discrepancy principle inside one Krylov run)"
                                  : "hybrid  (mode 2 keeps its fixed beta: the schedule's steps are used)")
                   : "schedule") +
         "\n";
  if (s.ensemble) {
    t += "     prior ensemble:";
    for (const EnsembleMember& m : s.ensemble_members) t += " " + m.option();
    t += "\n";
  }
  t += "\n\n";
  to_log(t);
}

// The option -ensemble (the default members, or those of the ENSEMBLE line)
// or -ensemble=<member>,<member>,... taken out of the arguments; what it
// asks for is set in the settings once the control file is read.
struct EnsembleOption {
  bool given = false;
  std::vector<EnsembleMember> members;  // empty: the line's or the defaults
};

EnsembleOption take_ensemble_option(int& argc, char** argv) {
  EnsembleOption o;
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a != "-ensemble" && a.compare(0, 10, "-ensemble=") != 0) {
      argv[out++] = argv[i];
      continue;
    }
    if (o.given) fatal_exit("\nERROR: the option -ensemble is given twice\n");
    o.given = true;
    if (a.size() > 10) {
      std::string list = a.substr(10);
      std::size_t at = 0;
      while (at <= list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        EnsembleMember m;
        const std::string why = ensemble_member_from_option(list.substr(at, comma - at), m);
        if (!why.empty()) fatal_exit("\nERROR: the option " + a + ": " + why + "\n");
        o.members.push_back(m);
        at = comma + 1;
      }
      const std::string why = ensemble_members_valid(o.members);
      if (!why.empty()) fatal_exit("\nERROR: the option " + a + ": " + why + "\n");
    }
  }
  argc = out;
  return o;
}

void apply_ensemble_option(const EnsembleOption& o, InversionSettings& s) {
  if (!o.given) return;
  if (!s.ensemble) s.ensemble_members = default_ensemble_members();
  if (!o.members.empty()) s.ensemble_members = o.members;
  s.ensemble = true;
  const bool lp = s.sparse && (s.p[0] < 2.0 || s.p[1] < 2.0 || s.p[2] < 2.0 || s.p[3] < 2.0);
  if (!lp)
    fatal_exit("\nERROR: the option -ensemble varies the sparse stage: the control file needs a SPARSE line with a "
               "norm below 2\n");
}

// VX_ENSEMBLE_MEMBER_THREADS=k: each ensemble member with k threads in its
// products (k the thread count: one member at a time), in place of as many
// members side by side as the threads allow.  For measuring the two.
void apply_ensemble_threads(InversionSettings& s) {
  const char* env = std::getenv("VX_ENSEMBLE_MEMBER_THREADS");
  if (!env) return;
  long long k = 0;
  if (parse_ints(env, &k, 1) != ReadStatus::ok || k < 1 || k > 100000)
    fatal_exit("\nERROR: VX_ENSEMBLE_MEMBER_THREADS must be a whole number of threads from 1: \"" + trim(env) +
               "\" given.\n");
  s.ensemble_member_threads = static_cast<int>(k);
}

// Under mpirun every process must read the same files: the control file and
// the files it names (the matrix file is compared as it is read).
void check_same_inputs_of_ranks(const InversionSettings& s) {
  if (dist::size() == 1) return;
  check_same_inputs({{"control file " + trim(s.input_name), input_digest(s.input_name)},
                     {"observations file " + trim(s.obs_file), data_files_digest(s.obs_file)},
                     {"initial model " + trim(s.initial_model), input_digest(s.initial_model)},
                     {"reference model " + trim(s.reference_model), input_digest(s.reference_model)},
                     {"active-cell file " + trim(s.active_file), input_digest(s.active_file)},
                     {"lower bounds " + trim(s.lower_bounds), input_digest(s.lower_bounds)},
                     {"upper bounds " + trim(s.upper_bounds), input_digest(s.upper_bounds)},
                     {"3-D weighting file " + trim(s.weight_file), input_digest(s.weight_file)}});
}

// The iteration limit: the third argument, a positive integer.
int max_iterations_from_args(int argc, char** argv) {
  if (argc < 4) return default_max_iterations;
  long long n = 0;
  if (argc > 4 || parse_ints(argv[3], &n, 1) != ReadStatus::ok || !iteration_limit_valid(n))
    fatal_exit("\nERROR: the third argument, the iteration limit, must be a positive integer: " +
               std::string(argv[argc > 4 ? 4 : 3]) + "\n");
  return static_cast<int>(n);
}

// "vxrecov.out", created for the run: a regular file (the one of an earlier
// run was set aside), or a device the user put at that name.
std::FILE* open_recov_out() {
  if (output_target("vxrecov.out") == OutputTarget::stream) return std::fopen("vxrecov.out", "w");
  const int fd = ::open("vxrecov.out", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (!f && fd >= 0) ::close(fd);
  return f;
}

// Ctrl-C (SIGINT) and SIGTERM: the first asks the run to stop where its
// files are whole (the loop asks between conjugate-gradient passes, the
// driver between its stages); a second one ends the process at once.
volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_stop_signal(int sig) { g_signal = sig; }

bool stop_requested() { return g_signal != 0; }

// Handles SIGINT and SIGTERM for the lifetime of the object; the loop's
// polls see them through the interrupt hook.  A run under mpirun keeps the
// default actions: the launcher ends every rank on these signals, and on a
// stop of one rank it ends the others with SIGTERM, which must not turn
// into messages of their own.
class StopSignals {
 public:
  StopSignals() : scope_(stop_requested) {
    if (dist::size() > 1) return;
    handled_ = true;
    struct sigaction a {};
    a.sa_handler = on_stop_signal;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_RESTART | SA_RESETHAND;  // system calls go on; a second signal ends the process
    sigaction(SIGINT, &a, &int_);
    sigaction(SIGTERM, &a, &term_);
  }
  ~StopSignals() {
    if (!handled_) return;
    sigaction(SIGINT, &int_, nullptr);
    sigaction(SIGTERM, &term_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  InterruptScope scope_;
  bool handled_ = false;
  struct sigaction int_ {}, term_ {};
};

// Between the driver's stages.
void check_stop_signal() {
  if (stop_requested()) throw Interrupted();
}

// The stop of an interrupted run.
Stop interrupted_stop(bool files_written) {
  const std::string name = g_signal == SIGTERM ? "SIGTERM" : "SIGINT (Ctrl-C)";
  const std::string text =
      "\nERROR: the run was interrupted by " + name + "\n" +
      (files_written ? "vxrecov.out and the files of the iterations it lists are complete\n"
                     : "the run stopped before it wrote a result; the files of an earlier run here are as they were\n");
  return Stop(text, text);
}

// A stop after vxrecov.out was opened ends it with the stop's message as
// comment lines, "! VXRECOV stopped: <line>" (an interruption: "! VXRECOV
// interrupted: <line>") and "!   <line>" after it, so that the summary of a
// stopped run says why (vxreport shows it).
void note_stop(std::FILE* out, const Stop& stop, const std::string& head = "! VXRECOV stopped: ") {
  if (!out || !dist::root()) return;
  const std::string& text = stop.console.empty() ? stop.log : stop.console;
  std::string note;
  std::size_t pos = 0;
  int lines = 0;
  while (pos < text.size() && lines < 12) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    const std::string line = rtrim(text.substr(pos, eol - pos));
    pos = eol + 1;
    if (line.find_first_not_of(' ') == std::string::npos) continue;
    note += (lines++ == 0 ? head : "!   ") + line + "\n";
  }
  if (note.empty()) note = "! VXRECOV stopped: (no message)\n";
  std::fputs(("\n" + note).c_str(), out);
  std::fflush(out);
}

// The files the control file names (the parts of joined data files one by
// one), as given.
std::vector<std::string> input_paths(const InversionSettings& s) {
  std::vector<std::string> v = data_file_names(s.obs_file);
  for (const std::string* t : {&s.mtx_file, &s.initial_model, &s.reference_model, &s.lower_bounds, &s.upper_bounds,
                               &s.active_file, &s.weight_file})
    v.push_back(trim(*t));
  return v;
}

// The inputs that are files of the earlier run (a restart from its last
// model), each with the path it is read from once that run is set aside;
// found before anything moves.
using MovedInputs = std::vector<std::pair<std::string, std::string>>;
MovedInputs inputs_set_aside(const std::vector<std::string>& inputs, const EarlierRun& earlier) {
  MovedInputs moved;
  for (const std::string& given : inputs) {
    const std::string now = input_after_set_aside(earlier, given);
    if (now != given) moved.emplace_back(given, now);
  }
  return moved;
}

// Those inputs are read where they went; the log says so.
void read_set_aside_inputs(InversionInputs& in, const MovedInputs& moved) {
  if (moved.empty()) return;
  auto read_from = [&](const std::string& what, std::string& text) {
    const std::string given = trim(text);
    for (const auto& [from, to] : moved)
      if (from == given) {
        to_log(" " + what + " " + given + " is read from " + to + " (the earlier run was set aside)\n");
        text = to;
        return true;
      }
    return false;
  };
  std::vector<std::string> parts = data_file_names(in.obs_file);
  std::string joined;
  bool data_moved = false;
  for (std::string& p : parts) {
    data_moved = read_from("observations file", p) || data_moved;
    joined += (joined.empty() ? "" : " + ") + p;
  }
  if (data_moved) in.obs_file = joined;
  read_from("sensitivity file", in.matrix_file);
  read_from("initial model", in.initial.text);
  read_from("reference model", in.reference.text);
  read_from("lower bounds", in.lower.text);
  read_from("upper bounds", in.upper.text);
  read_from("active cell model", in.active.text);
  read_from("3D weighting file", in.weight_file);
}

// vxrecov.log.  When the folder holds an earlier run, the log of this run is
// held under a temporary name until this run sets the earlier one aside (its
// log goes with it): a run that stops before leaves the earlier run whole,
// its log included, for vxreport.
void open_run_log(const EarlierRun& earlier) {
  std::string why;
  if (dist::root() && has_earlier_run(earlier) && classify_output("vxrecov.log", why) == OutputTarget::replace)
    open_held_log("vxrecov.log", temp_file_name("vxrecov.log"), "");
  else
    open_log("vxrecov.log");
}

int run_inversion_stage(InversionSettings& s, int max_iterations, std::FILE* out, const std::string& run_id,
                        const MovedInputs& moved);

int run(int argc, char** argv) {
  const std::string usage = "\n   Usage: vxrecov vxrecov.inp  [nThreads]\n\n   For a sample input file, type: vxrecov -inp\n"
                            "   Optional third argument: the iteration limit (default " +
                            std::to_string(default_max_iterations) + "; nThreads 0 keeps the default thread count)\n"
                            "   -ensemble[=depth=2,depth=3,sensitivity,scales=0.5,scales=2]: the sparse stage under a "
                            "set of priors\n";
  if (help_requested(argc, argv, usage)) return 0;
  const EnsembleOption ensemble = take_ensemble_option(argc, argv);
  set_threads_from_args(argc < 3 ? argc : 3, argv);
  elapsed_time_report("start", 0, stdout);
  // "-inp" keeps standard output for the sample file alone.
  const bool sample = argc >= 2 && std::string(argv[1]) == "-inp";
  print_banner("VXRECOV", sample ? stderr : stdout);
  if (argc < 2) usage_stop(usage, argc - 1, "1 to 3");
  const std::string input_name = std::string(argv[1]).substr(0, 500);

  // One run of vxrecov in this folder at a time (held until the run ends).
  const RunLock lock("vxrecov", ".", {"vxrecov.log"});
  const StopSignals signals;
  // The earlier run in this folder, as it is before this run changes anything.
  const EarlierRun earlier = find_earlier_run(".");
  open_run_log(earlier);
  print_banner("VXRECOV", log_file());
  if (sample) {
    print_sample_input(sample_input_title(), sample_input_body());
    drop_held_log();
    return 0;
  }
  std::FILE* out = nullptr;
  try {
    InversionSettings s = read_inversion_input(input_name);
    apply_ensemble_option(ensemble, s);
    apply_ensemble_threads(s);
    const int max_iterations = max_iterations_from_args(argc, argv);
    check_same_inputs_of_ranks(s);
    check_stop_signal();

    // Under mpirun the first process writes the files; the others' go nowhere.
    // The files of an earlier run in this folder are set aside first (every
    // process has found which they are), then every process reads.
    const std::string run_id = new_run_id();
    const std::vector<std::string> inputs = input_paths(s);
    const MovedInputs read_aside = inputs_set_aside(inputs, earlier);
    dist::barrier();
    if (dist::root()) {
      const int moved = set_aside_earlier_run(earlier, inputs);
      place_log();
      if (moved > 0)
        to_log(" " + std::to_string(moved) +
               " files of the earlier run (vxrecov.out, vxrecov.log, vxrecov_NNN.den/.pre) moved to "
               "vxrecov_previous/\n");
    }
    dist::barrier();
    out = dist::root() ? open_recov_out() : std::fopen("/dev/null", "w");
    if (!out) fatal_exit("\nERROR: cannot create file vxrecov.out\n");
    print_date_line("VXRECOV started on: ", log_file(), out);
    std::fputs(run_id_line(run_id).c_str(), out);
    return run_inversion_stage(s, max_iterations, out, run_id, read_aside);
  } catch (const Interrupted&) {
    const Stop stop = interrupted_stop(out != nullptr);
    note_stop(out, stop, "! VXRECOV interrupted: ");
    throw stop;
  } catch (const Stop& stop) {
    note_stop(out, stop);
    throw;
  } catch (const std::bad_alloc&) {
    note_stop(out, Stop("\nMemory allocation error in: recov\n", ""));
    throw;
  }
}

// The rest of the run, once vxrecov.out is open.
int run_inversion_stage(InversionSettings& s, int max_iterations, std::FILE* out, const std::string& run_id,
                        const MovedInputs& moved) {
  check_mode(s);
  echo_parameters(s);
  InversionInputs in = inputs_of(s, max_iterations);
  read_set_aside_inputs(in, moved);
  RecovFilesObserver files(out, true);
  files.set_run_id(run_id);
  recover_run(in, &files);
  check_stop_signal();

  to_screen("\n    Inversion completed.\n");
  to_log("\n");
  elapsed_time_report("TOTAL", -1, stdout, log_file());
  print_date_line("VXRECOV ended on: ", log_file(), out);
  // The process's peak resident memory (the largest of the run so far:
  // matrix rows, model vectors and the work of the steps).
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) == 0)
    to_log("\n         peak memory: " + std::to_string((static_cast<long long>(ru.ru_maxrss) + 512) / 1024) +
           " MB" + (dist::size() > 1 ? " (rank " + std::to_string(dist::rank()) + ")" : std::string()) + "\n");
  std::fclose(out);
  flush_all();
  close_log();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return vx::dist::main_entry(run, argc, argv, "recov"); }
