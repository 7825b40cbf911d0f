// vxrecov on a loaded machine: the bundled example (examples/survey, matrix
// made once by vxmatrx) inverted on 1 and on 2 threads while one busy
// process per processor competes for the cores.  Threads that spin in their
// waits lose their processor to the competitor and hold up the others; the
// programs' passive waits avoid that.  Each iteration times, in turn, the
// 1-thread run, the 2-thread run and the 2-thread run with the run time's
// own spinning waits (GOMP_SPINCOUNT=300000, its default); the counters give
// the medians and the ratios to the 1-thread run.
//
//   build/bench/bench_loaded [--benchmark_min_time=...]   (5 iterations by default)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs build/bin/<program> with args in dir, console to dir/<program>.console;
// returns the wall time in seconds, or a negative value when it failed.
double run_timed(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!std::freopen((program + ".console").c_str(), "w", stdout)) _exit(127);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    const std::string exe = std::string(VX_BIN_DIR) + "/" + program;
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? s : -1.0;
}

// One busy process per processor, stopped (by their ids) at destruction.
struct Competitors {
  std::vector<pid_t> pids;
  explicit Competitors(int n) {
    for (int i = 0; i < n; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Competitors() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void BM_RecovUnderLoad(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("vxbench_loaded_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = fs::path(VX_SOURCE_DIR) / "examples" / "survey";
  for (const char* f : {"mesh.txt", "topo.dat", "obs.loc", "obs.grv", "weights.txt", "vxmatrx.inp", "vxrecov.inp"})
    fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
  if (run_timed(dir, "vxmatrx", {"vxmatrx.inp", "2"}, {}) < 0) {
    state.SkipWithError("vxmatrx failed on the example");
    fs::remove_all(dir);
    return;
  }
  std::vector<double> t1, t2, t2spin;
  {
    const Competitors busy(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    for (auto _ : state) {
      const double a = run_timed(dir, "vxrecov", {"vxrecov.inp", "1"}, {});
      const double b = run_timed(dir, "vxrecov", {"vxrecov.inp", "2"}, {});
      const double c = run_timed(dir, "vxrecov", {"vxrecov.inp", "2"}, {"GOMP_SPINCOUNT=300000"});
      if (a < 0 || b < 0 || c < 0) {
        state.SkipWithError("vxrecov failed on the example");
        break;
      }
      t1.push_back(a);
      t2.push_back(b);
      t2spin.push_back(c);
      state.SetIterationTime(a + b + c);
    }
  }
  fs::remove_all(dir);
  if (t1.empty()) return;
  state.counters["t1_s"] = median(t1);
  state.counters["t2_s"] = median(t2);
  state.counters["t2_spin_s"] = median(t2spin);
  state.counters["ratio_2_to_1"] = median(t2) / median(t1);
  state.counters["ratio_2spin_to_1"] = median(t2spin) / median(t1);
}
BENCHMARK(BM_RecovUnderLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
