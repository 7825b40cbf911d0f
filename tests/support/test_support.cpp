#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "frame_mod.h"

namespace vxtest {


namespace {

// The directories of the live TempDirs with the process that made them.  A
// child that ends through _exit (a death test re-executes the test binary
// and builds the test's directories anew; a forked child shares its
// parent's) runs no destructor: remove_own_dirs() removes the directories
// the ending process made itself and leaves its parent's alone.
struct DirRecord {
  pid_t owner;
  std::string path;
};
std::vector<DirRecord>& live_dirs() {
  static std::vector<DirRecord> dirs;
  return dirs;
}

}  // namespace

void remove_own_dirs() {
  const pid_t self = getpid();
  for (const DirRecord& d : live_dirs()) {
    if (d.owner != self) continue;
    std::error_code ec;
    std::filesystem::remove_all(d.path, ec);
  }
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vxtest_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  live_dirs().push_back({getpid(), path_});
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  auto& dirs = live_dirs();
  for (auto it = dirs.begin(); it != dirs.end(); ++it)
    if (it->path == path_) {
      dirs.erase(it);
      break;
    }
}

ChildOutcome run_child(const TempDir& dir, const std::function<void()>& fn, bool with_log) {
  const std::string out = dir.file("console.txt"), log = dir.file("run.log");
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout)) _exit(99);
    if (with_log) vx::open_log(log);
    exit_on_stop(fn);
    std::fflush(stdout);
    if (vx::log_file()) vx::close_log();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildOutcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.console = read_file(out);
  if (with_log) o.log = read_file(log);
  return o;
}

void exit_on_stop(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vx::Stop& s) {
    vx::report_stop(s);
    vx::close_log();
    std::fflush(stdout);
    remove_own_dirs();
    _exit(1);
  }
}

std::string bin_dir() { return VX_BIN_DIR; }
std::string source_dir() { return VX_SOURCE_DIR; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const std::vector<std::string>& env) {
  const std::string out_path = cwd + "/.stdout_capture";
  const std::string err_path = cwd + "/.stderr_capture";
  RunResult r;
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    FILE* o = std::freopen(out_path.c_str(), "w", stdout);
    FILE* e = std::freopen(err_path.c_str(), "w", stderr);
    (void)o;
    (void)e;
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    const std::string exe = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  return r;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

}  // namespace vxtest

// The test programs' entry point.  Death tests fork a process that may hold
// OpenMP threads, so they re-execute the test binary ("threadsafe" style);
// nothing is printed before the tests so that a child's console output is
// exactly what the code under test wrote.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
