#include "frame_mod.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dist_mod.h"
#include "format_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {
std::FILE* g_log = nullptr;
std::string g_log_name;
std::string g_log_held;  // the temporary name of a held log (empty when placed or none)
std::string g_log_note;  // printed when a stop drops the held log
// The timer of elapsed_time_report, one per calling thread (a host may run
// computations on several threads at once).
thread_local long long g_start_ms = 0;
thread_local long long g_last_ms = 0;
bool g_quiet = false;

// The programs' sink: standard output (unless quiet) and the log file.
class ProgramSink final : public OutputSink {
 public:
  void console(const std::string& text) override {
    if (!g_quiet) std::fwrite(text.data(), 1, text.size(), stdout);
  }
  void log(const std::string& text) override {
    if (g_log) std::fwrite(text.data(), 1, text.size(), g_log);
  }
  void progress(long long done, long long total) override {
    if (g_quiet) return;
    if (done < total) std::printf("%3d", 5 * static_cast<int>(20 * done / total));
    else std::printf(" 100.\n");
    std::fflush(stdout);
  }
  void flush() override {
    std::fflush(stdout);
    if (g_log) std::fflush(g_log);
  }
};

ProgramSink g_program_sink;
thread_local OutputSink* t_sink = nullptr;

// Wall-clock time in whole milliseconds since the epoch: stays right across
// the ends of days, months and years.  Differences are taken in integers and
// only then turned into seconds, so an elapsed 3725.5 s is exactly 3725.5 and
// its hundredths are not lost to the rounding of two large epoch values.
long long now_ms() {
  using namespace std::chrono;
  return static_cast<long long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}
}  // namespace

OutputSink& program_sink() { return g_program_sink; }

OutputSink& sink() { return t_sink ? *t_sink : g_program_sink; }

SinkScope::SinkScope(OutputSink& s) : previous_(t_sink) { t_sink = &s; }

SinkScope::~SinkScope() { t_sink = previous_; }

void set_quiet(bool quiet) { g_quiet = quiet; }

void open_log(const std::string& name) {
  if (g_quiet) return;
  errno = 0;
  g_log = std::fopen(name.c_str(), "w");
  g_log_name = name;
  if (!g_log) {
    // The reason on the next line ("Permission denied", "Read-only file system").
    const int err = errno;
    fatal_exit("\nERROR: cannot create log file " + name + "\n" +
               (err != 0 ? std::string(std::strerror(err)) : std::string("the system gave no reason")) + "\n");
  }
}

void open_held_log(const std::string& name, const std::string& held, const std::string& note) {
  if (g_quiet) return;
  // Created new, never through a link; a file of that name left by an
  // earlier process of the same id goes first.
  int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st;
  if (fd < 0 && errno == EEXIST && ::lstat(held.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::unlink(held.c_str()) == 0)
    fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  const int err = errno;
  g_log = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (!g_log) {
    if (fd >= 0) ::close(fd);
    fatal_exit("\nERROR: cannot create log file " + held + "\n" + std::strerror(err) + "\n");
  }
  g_log_name = name;
  g_log_held = held;
  g_log_note = note;
}

bool log_held() { return g_log && !g_log_held.empty(); }

void place_log() {
  if (!log_held()) return;
  std::fflush(g_log);
  if (::rename(g_log_held.c_str(), g_log_name.c_str()) != 0) {
    const int err = errno;
    drop_held_log();
    fatal_exit("\nERROR: cannot create log file " + g_log_name + "\n" + std::strerror(err) + "\n");
  }
  g_log_held.clear();
  g_log_note.clear();
}

void drop_held_log() {
  if (!log_held()) return;
  std::fclose(g_log);
  g_log = nullptr;
  ::unlink(g_log_held.c_str());
  g_log_held.clear();
}

void close_log() {
  if (log_held()) return drop_held_log();
  if (g_log) std::fclose(g_log);
  g_log = nullptr;
}

std::FILE* log_file() { return g_log; }

void to_screen(const std::string& text) { sink().console(text); }

void to_log(const std::string& text) { sink().log(text); }

void to_both(const std::string& text) {
  OutputSink& s = sink();
  s.console(text);
  s.log(text);
}

void warn_both(const std::string& text) { sink().warning(text); }

void flush_all() { sink().flush(); }

namespace {

// True when one line of `text` starts, after blanks, with "ERROR" or "Error".
bool has_error_line(const std::string& text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    const std::size_t f = text.find_first_not_of(' ', b);
    if (f < e && (text.compare(f, 5, "ERROR") == 0 || text.compare(f, 5, "Error") == 0)) return true;
    b = e + 1;
  }
  return false;
}

}  // namespace

int report_stop(const Stop& s) {
  // Every stop shows an ERROR line on the console: a message of its own
  // without one (an internal check, a log-only message, the allocation
  // failure) is followed by one.
  std::string console = s.console;
  // A message for the log alone goes to the console when the log is not kept.
  if (console.empty() && log_held()) console = s.log;
  // A usage text answers a wrong command line and stands as it is.
  if (!has_error_line(console) && console.find("Usage:") == std::string::npos) {
    std::string line;
    if (s.kind == Stop::Kind::memory) line = "ERROR: not enough memory; the run is stopped.\n";
    else if (s.kind == Stop::Kind::internal) line = "ERROR: internal check failed; the run is stopped.\n";
    else if (console.empty() && !g_log_name.empty()) line = "\nERROR: the run is stopped; see " + g_log_name + "\n";
    else line = "ERROR: the run is stopped.\n";
    if (!console.empty() && console.back() != '\n') console += "\n";
    console += line;
  }
  // A stop before a held log was placed drops it (the log of the earlier
  // run stays) and says so after its message.
  const bool held = log_held();
  if (held && !g_log_note.empty()) console += (console.empty() || console.back() == '\n' ? "" : "\n") + g_log_note;
  to_screen(console);
  std::fflush(stdout);
  if (g_log) {
    to_log(s.log);
    std::fflush(g_log);
  }
  if (held) drop_held_log();
  return 1;
}

[[noreturn]] void fatal_exit(const std::string& text) { throw Stop(text, text); }

[[noreturn]] void fatal_log_only(const std::string& text) { throw Stop("", text); }

[[noreturn]] void report_missing_file(const std::string& kind, const std::string& name) {
  const std::string text = "\n ERROR: " + trim(kind) + " file not found: " + trim(name) + "\n";
  throw Stop(text, text, Stop::Kind::io);
}

[[noreturn]] void report_allocation_failure(const std::string& routine) {
  const std::string text = "\nMemory allocation error in: " + trim(routine) + "\n\n";
  throw Stop(text, text, Stop::Kind::memory);
}

[[noreturn]] void internal_stop(const std::string& text) { throw Stop(text + "\n", "", Stop::Kind::internal); }

std::string elapsed_time_line(const std::string& label, double c) {
  if (c < 0) c = 0;
  const long long h = static_cast<long long>(c / 3600.0);
  const long long m = static_cast<long long>((c - 3600.0 * h) / 60.0);
  const long long s = static_cast<long long>(c - 3600.0 * h - 60.0 * m);
  const long long hs = static_cast<long long>(100.0 * (c - std::trunc(c)));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%4lld:%02lld:%02lld.%02lld", h, m, s, hs);
  return rjust(label, 10) + " cpu time:" + buf + "\n";
}

namespace {

// The timing step shared by both reports: mode 0 starts the clock (no line),
// 1 gives the time since the last report, -1 the time since the start.
// False when there is no line to print.
bool elapsed_time_step(const std::string& label, int mode, std::string& line) {
  const long long t = now_ms();
  // A clock never started on this thread (a host's first call) starts now,
  // not at the epoch.
  if (g_start_ms == 0) g_start_ms = t;
  if (g_last_ms == 0) g_last_ms = t;
  bool has_line = false;
  if (mode == 0) {
    g_start_ms = t;
  } else {
    double c = 0.0;
    if (mode == 1) c = static_cast<double>(t - g_last_ms) / 1000.0;
    else if (mode == -1) c = static_cast<double>(t - g_start_ms) / 1000.0;
    line = elapsed_time_line(label, c);
    has_line = true;
  }
  g_last_ms = t;
  return has_line;
}

}  // namespace

void elapsed_time_report(const std::string& label, int mode, std::FILE* ch, std::FILE* ch2) {
  std::string line;
  if (!elapsed_time_step(label, mode, line)) return;
  if (ch) std::fputs(line.c_str(), ch);
  if (ch2) std::fputs(line.c_str(), ch2);
}

void elapsed_time_report(const std::string& label, int mode) {
  std::string line;
  if (elapsed_time_step(label, mode, line)) to_both(line);
}

void Progress::report(long long done) {
  if (total_ < 10) return;
  const int step = static_cast<int>(20 * done / total_);
  if (step == last_step_) return;
  sink_.progress(done, total_);
  last_step_ = step;
}

void print_banner(const std::string& upper_name, std::FILE* ch) {
  const int nthreads = omp_get_max_threads();
  std::string text = "\nParallelized with OpenMP.  # of threads:" + fmt_i(nthreads, 3) + "\n";
  // Under mpirun: the processes beside the threads of each.
  if (dist::size() > 1) text += "      MPI processes.  # of ranks:  " + std::to_string(dist::size()) + "\n";
  if (omp_get_num_procs() < nthreads)
    text += "\nWARNING: more threads started than processors available.\n\n";
  text += "\nVORLEX - Version 5.0 :  " + upper_name + "\n\n";
  if (ch) std::fputs(text.c_str(), ch);
}

void print_sample_input(const std::string& title, const std::string& body) {
  to_log(title + body + "\n");
  if (g_quiet) return;
  std::fflush(stdout);
  std::fputs(title.c_str(), stderr);
  std::fflush(stderr);
  std::fputs(body.c_str(), stdout);
  std::fflush(stdout);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void print_date_line(const std::string& label, std::FILE* ch, std::FILE* ch2) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%2d/%02d/%04d  %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const std::string lab = trim(label);
  // A blank line, the stamp, a blank line; "! " makes it a comment line of
  // the second file.
  if (ch) std::fprintf(ch, "\n%s %s\n\n", lab.c_str(), stamp);
  if (ch2) std::fprintf(ch2, "\n! %s %s\n\n", lab.c_str(), stamp);
}

void echo_input_file(const std::string& name) {
  const std::string rule(64, '-');
  std::string text = "\nReading input file: " + trim(name) + "\n\n" + rule + "\n\n";
  std::ifstream in(name);
  std::string line;
  while (read_text_line(in, line)) {
    if (line.size() > 200) line.resize(200);
    text += rtrim(line) + "\n";
  }
  text += "\n" + rule + "\n\n";
  to_log(text);
}

std::string strip_comment(const std::string& line) {
  std::string out = line;
  const size_t p = out.find('!');
  if (p != std::string::npos) out.replace(p, std::string::npos, out.size() - p, ' ');
  return out;
}

bool read_text_line(std::istream& in, std::string& line) {
  if (!std::getline(in, line)) return false;
  drop_byte_order_mark(line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool read_data_line(std::istream& in, std::string& line, long* counter) {
  while (read_text_line(in, line)) {
    if (counter) ++*counter;
    if (!line.empty() && line[0] == '!') continue;
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    return true;
  }
  return false;
}

int run_main(int (*run)(int, char**), int argc, char** argv, const std::string& routine) {
  try {
    try {
      apply_thread_policy(argv);
      const int status = run(argc, argv);
      flush_all();
      return status;
    } catch (const std::bad_alloc&) {
      report_allocation_failure(routine);
    } catch (const std::length_error&) {
      report_allocation_failure(routine);
    }
  } catch (const Stop& s) {
    return report_stop(s);
  }
}

bool help_requested(int argc, char** argv, const std::string& usage) {
  if (argc < 2) return false;
  const std::string a = argv[1];
  if (a != "--help" && a != "-h") return false;
  to_screen(usage);
  if (!usage.empty() && usage.back() != '\n') to_screen("\n");
  std::fflush(stdout);
  return true;
}

void usage_stop(const std::string& usage, int given, const std::string& expected) {
  std::string text = usage;
  if (!text.empty() && text.back() != '\n') text += "\n";
  const std::string count = given == 0 ? "no argument" : given == 1 ? "1 argument" : std::to_string(given) + " arguments";
  text += "ERROR: " + count + " given; " + expected + " expected.\n";
  fatal_exit(text);
}

void option_stop(const std::string& usage, const std::string& text) {
  fatal_exit("\nERROR: " + text + "\n" + usage);
}

double option_real(const std::string& usage, const std::string& arg, const std::string& value) {
  double v = 0.0;
  if (parse_reals(value, &v, 1) != ReadStatus::ok || !std::isfinite(v))
    option_stop(usage, "cannot read the value of option " + arg);
  return v;
}

int max_thread_count() { return std::max(64, 4 * omp_get_num_procs()); }

void check_thread_count(long long n, const std::string& source) {
  if (n > max_thread_count())
    fatal_exit("\nERROR: too many threads: " + std::to_string(n) + " asked for by " + source + "; at most " +
               std::to_string(max_thread_count()) + " (4 per processor, at least 64) are accepted.\n");
}

void set_threads_from_args(int argc, char** argv) {
  if (argc != 3) return;
  long long n = 0;
  // A count that is not a whole number ("two", "4.5") is a mistake to
  // report, not a request for the default.
  if (parse_ints(argv[2], &n, 1) != ReadStatus::ok)
    fatal_exit("\nERROR: the thread count (second argument) must be a whole number: \"" + trim(argv[2]) +
               "\" given.\n");
  if (n <= 0) return;
  check_thread_count(n, "the command line");
  omp_set_num_threads(static_cast<int>(n));
}

void apply_thread_policy(char** argv) {
  // OMP_NUM_THREADS may hold a list ("4,2"): its first entry is the count of
  // the outer regions, the only ones the programs open.
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    std::string first = env;
    first = first.substr(0, first.find(','));
    long long n = 0;
    if (parse_ints(first, &n, 1) == ReadStatus::ok) check_thread_count(n, "OMP_NUM_THREADS");
  }
  if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT") || !argv || !argv[0]) return;
  if (setenv("OMP_WAIT_POLICY", "passive", 1) != 0) return;
  std::fflush(stdout);
  execv("/proc/self/exe", argv);
  // Not started again (no /proc): the run goes on with the default policy.
}

}  // namespace vx
