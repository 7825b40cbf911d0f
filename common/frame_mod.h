// Program frame shared by the four programs: console and log channels, the one
// fatal-exit path, timers, time stamps, banner, progress counter, input echo
// and the comment rules of the input readers.
//
// The console is standard output.  The log is one text file per program
// ("vxfield.log", ...), opened once by open_log and kept open; vxsynth keeps
// none.  Every stop is one exception type, Stop, carrying the text for the
// console and the text for the log.  Library code throws it (fatal_exit and
// friends) and never ends the process; each program's entry point (run_main)
// turns it into its messages, console first, then the log, and exit status 1.
// The Python module turns the same Stop into an exception of its own.
#pragma once
#include <atomic>
#include <cstdio>
#include <exception>
#include <istream>
#include <mutex>
#include <string>

namespace vx {

// ---- the output sink -------------------------------------------------------
// Everything the library reports goes to an output sink: console text,
// log text, warnings and the progress of long loops.  The programs' sink
// (the default) writes the console to standard output and the log to the
// log file; a host such as the Python module installs its own sink for the
// duration of a call (SinkScope), on the calling thread.  Library code never
// writes to a file descriptor itself.
//
// Threads: sink() is the sink of the calling thread.  Inside a parallel
// region the threads of the team see the default sink, so code that reports
// from a parallel region takes the sink before the region (Progress does).
// A sink may be called from any thread of the team; a host sink that can
// only be called from its own thread buffers the rest.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Text as printed (line ends included, no newline added).
  virtual void console(const std::string& text) = 0;
  virtual void log(const std::string& text) = 0;
  // A warning: the whole text as it appears on the console and in the log
  // (its blank lines and "WARNING:" included).  Default: console, then log.
  virtual void warning(const std::string& text) {
    console(text);
    log(text);
  }
  // done of total items finished (done == total at the end); called only
  // when the 5 % step changes.
  virtual void progress(long long done, long long total) = 0;
  virtual void flush() {}
};

// The sink of the calling thread.
OutputSink& sink();
// The programs' sink: standard output and the log file.
OutputSink& program_sink();

// Installs `s` as the calling thread's sink for the lifetime of the guard,
// then puts back the one it replaced.
class SinkScope {
 public:
  explicit SinkScope(OutputSink& s);
  ~SinkScope();
  SinkScope(const SinkScope&) = delete;
  SinkScope& operator=(const SinkScope&) = delete;

 private:
  OutputSink* previous_;
};

// ---- channels -------------------------------------------------------------
void open_log(const std::string& name);  // replaces an older file; fatal when it cannot be created
// A log that must not replace the file `name` yet (the log of an earlier
// run that a failed run must leave as it was): written under the temporary
// name `held` until place_log() renames it to `name`.  A stop before that
// drops it (report_stop prints `note` after the stop's message, and the
// stop's log text on the console when it has no console text), and so does
// close_log() or drop_held_log().
void open_held_log(const std::string& name, const std::string& held, const std::string& note);
bool log_held();
void place_log();  // stops when the rename fails
void drop_held_log();
void close_log();  // a held log is dropped
std::FILE* log_file();                   // nullptr when no log is open

void to_screen(const std::string& text);  // written as is (no newline added)
void to_log(const std::string& text);     // ignored when no log is open
void to_both(const std::string& text);    // console, then log
void warn_both(const std::string& text);  // a warning: console, then log (OutputSink::warning)
void flush_all();
// Quiet: the console and the log are not written (processes other than the
// first of a distributed run).
void set_quiet(bool quiet);

// ---- stops -----------------------------------------------------------------
// What a stop prints: `console` as is on standard output, then `log` as is on
// the log (when one is open).  Either may be empty.
struct Stop : std::exception {
  enum class Kind { input, io, memory, internal };
  std::string console;
  std::string log;
  Kind kind = Kind::input;
  Stop(std::string console_text, std::string log_text, Kind k = Kind::input)
      : console(std::move(console_text)), log(std::move(log_text)), kind(k) {}
  const char* what() const noexcept override { return console.empty() ? log.c_str() : console.c_str(); }
};

// Prints a stop on its channels and flushes them; returns the exit status 1.
int report_stop(const Stop& s);

// ---- fatal stops (never return: they throw Stop) -----------------------------
// `text` goes as is to the console, then to the log.
[[noreturn]] void fatal_exit(const std::string& text);
// `text` goes to the log only (the console text is empty).
[[noreturn]] void fatal_log_only(const std::string& text);
// "\n ERROR: <kind> file not found: <name>\n"
[[noreturn]] void report_missing_file(const std::string& kind, const std::string& name);
// "\nMemory allocation error in: <routine>\n\n"
[[noreturn]] void report_allocation_failure(const std::string& routine);
// Internal consistency stop ("size(amodel) /= ncell"): console only.
[[noreturn]] void internal_stop(const std::string& text);

// ---- timers, stamps, banner, progress --------------------------------------
// Mode 0 sets the start; 1 prints the time since the last call; -1 since the
// start; any other non-zero mode prints 0.  ch2 may be nullptr.
void elapsed_time_report(const std::string& label, int mode, std::FILE* ch, std::FILE* ch2 = nullptr);
// The elapsed-time line for c seconds: "<label:10> cpu time:hhhh:mm:ss.cc"
std::string elapsed_time_line(const std::string& label, double seconds);
// The elapsed-time line on the console and the log (as mode 1 or -1 above).
void elapsed_time_report(const std::string& label, int mode);
// Progress of a loop of `total` items: percentages 0, 5, ..., 95 and " 100."
// on one console line (the programs' sink); nothing below 10 items.  Made
// on the calling thread before a parallel region, it keeps that thread's
// sink; advance() may then be called by any thread of the team, one at a
// time (inside a critical section).
class Progress {
 public:
  explicit Progress(long long total) : sink_(sink()), total_(total) {}
  // `done` items are finished.
  void report(long long done);

 private:
  OutputSink& sink_;
  long long total_;
  int last_step_ = -1;
};
// Threads a parallel region would use, the processor warning, and the program line.
void print_banner(const std::string& upper_name, std::FILE* ch = stdout);
// "-inp": a sample input file, given as its title (the lines before the
// file's) and the file's lines.  Standard output gets the file's lines alone,
// so that "prog -inp > my.inp" writes an input file the program reads; the
// title and the blank line after the file go to standard error (a terminal
// shows the sample as it always was); the log gets the whole sample.
void print_sample_input(const std::string& title, const std::string& body);
// "\n<label> m/dd/yyyy  hh:mm:ss\n" on ch, with "! " in front on ch2.
void print_date_line(const std::string& label, std::FILE* ch, std::FILE* ch2 = nullptr);

// ---- input files -------------------------------------------------------------
// Copies the input file `name` into the log between two rules of 64 "-".
void echo_input_file(const std::string& name);
// Everything from the first "!" is blanked.
std::string strip_comment(const std::string& line);
// Next line of a data file that is neither blank nor starts with "!" in
// column 1.  `counter`, when given, counts every line read.  False at end.
bool read_data_line(std::istream& in, std::string& line, long* counter = nullptr);
// Reads one text line, without its line end; false at end of file.
bool read_text_line(std::istream& in, std::string& line);

// ---- program entry -------------------------------------------------------------
// Runs a program's main sequence and returns its exit status: a Stop becomes
// its messages and status 1, and an allocation that fails anywhere becomes
// the stop "Memory allocation error in: <routine>".
int run_main(int (*run)(int, char**), int argc, char** argv, const std::string& routine);

// ---- command line ------------------------------------------------------------
// True, after printing `usage` on the console, when the first argument is
// "--help" or "-h"; the caller then ends with status 0.
bool help_requested(int argc, char** argv, const std::string& usage);

// Stops a run whose command line holds the wrong number of arguments: the
// usage text, then "ERROR: 2 arguments given; 3 expected." (`given` counts
// the arguments after the program name, `expected` says how many fit).
[[noreturn]] void usage_stop(const std::string& usage, int given, const std::string& expected);

// Stops a run on a command-line option it cannot use: "ERROR: " and the
// text on a line after a blank one, then the usage text.
[[noreturn]] void option_stop(const std::string& usage, const std::string& text);

// The number of the option word `arg` (its value part `value`), read by the
// free-format reader and finite; otherwise stops with "cannot read the value
// of option <arg>".
double option_real(const std::string& usage, const std::string& arg, const std::string& value);

// Largest thread count a program accepts: four per processor, at least 64.
// More threads than that only wait for each other (and very many exhaust
// the OpenMP run time).
int max_thread_count();

// Exactly two arguments with a positive integer second one: that many threads
// for every parallel region.  Zero or a negative count, or another number of
// arguments, leaves the run-time default.  A second argument that is not an
// integer, or a count above max_thread_count(), stops with an ERROR.
void set_threads_from_args(int argc, char** argv);

// Stops with an ERROR when `n` threads were asked for (from `source`, for the
// message) and n exceeds max_thread_count().
void check_thread_count(long long n, const std::string& source);

// Waiting policy of the OpenMP threads.  Threads that spin in their waits
// take the processors from each other and from other programs on a busy
// machine: unless the user set OMP_WAIT_POLICY or GOMP_SPINCOUNT, the
// program is started again at once with OMP_WAIT_POLICY=passive (the run
// time reads these variables when it is loaded, before main).  Also checks
// OMP_NUM_THREADS against max_thread_count().  Called by run_main.
void apply_thread_policy(char** argv);

// ---- stops inside parallel regions --------------------------------------------
// An exception may not leave an OpenMP region.  Each thread runs its work
// through run(); the first exception is kept, the rest of the work is skipped,
// and rethrow() after the region throws it on the calling thread.
class ParallelStops {
 public:
  template <class F>
  void run(F&& fn) noexcept {
    if (stopped_.load(std::memory_order_relaxed)) return;
    try {
      fn();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
      stopped_.store(true, std::memory_order_relaxed);
    }
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace vx
