// Helpers shared by the tests: temporary working directories, running the
// real programs, reading and writing small files.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace vxtest {

// A fresh temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes the live TempDirs that this process created (for children that end
// through _exit and so run no destructors).
void remove_own_dirs();

struct RunResult {
  int exit_code = -1;  // exit status, or -1 when killed by a signal
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs build/bin/<program> with the arguments in directory `cwd`.  env holds
// extra "NAME=value" settings (OMP_NUM_THREADS=1, ...).
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env = {});

// What a function left behind when run in a child process.
struct ChildOutcome {
  int code = -1;        // exit status (0 when the function returned), -1 when killed by a signal
  std::string console;  // everything written on standard output
  std::string log;      // the run log (empty without one)
};

// Runs fn in a forked child with standard output sent to dir/console.txt and,
// with `with_log`, the program log opened as dir/run.log, so that fatal stops
// (which end the process) can be checked byte for byte.
ChildOutcome run_child(const TempDir& dir, const std::function<void()>& fn, bool with_log = true);

// Runs fn as a program's entry point would: a stop prints its messages and
// ends the process with status 1 (for death tests and forked children).
void exit_on_stop(const std::function<void()>& fn);

std::string bin_dir();     // where the programs are built
std::string source_dir();  // the project root

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
std::vector<std::string> read_lines(const std::string& path);
// Number of non-overlapping occurrences of `part` in `text`.
int count_of(const std::string& text, const std::string& part);

}  // namespace vxtest
