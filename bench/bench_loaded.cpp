// vxrecov on a loaded machine: the bundled example (examples/survey, matrix
// made once by vxmatrx) inverted on 1 and on 2 threads while one busy
// process per processor competes for the cores.  Threads that spin in their
// waits lose their processor to the competitor and hold up the others; the
// programs' passive waits avoid that.  Each iteration times, in turn, the
// 1-thread run, the 2-thread run and the 2-thread run with the run time's
// own spinning waits (GOMP_SPINCOUNT=300000, its default); the counters give
// the medians and the ratios to the 1-thread run.
//
// BM_RanksUnderLoad: the same example, 1 process x 2 threads against
// mpirun -np 2 x 1 thread (when mpirun is installed), under the same load,
// with the schedule and with METHOD hybrid: the ranks wait for each other
// without spinning (common/dist_mod), so two ranks should cost about what two
// threads cost.  The figures are whole processes: the 2-rank runs include
// mpirun's start and MPI's start and end (about 0.7 s under this load, more
// than a whole 1-process hybrid run of the example), and each rank does the
// model-space work of the hybrid solve (cube transforms, W^T W, basis) in
// full, so on a loaded machine, where the wall time follows the CPU time, the
// hybrid's ratio stays well above 1.  bench/ranks_loaded.py makes the same
// comparison with farm-bench (paired ratios) and also takes the solve's own
// wall time from the log.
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
                 const std::vector<std::string>& env, const std::string& launcher = "") {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    if (!std::freopen((program + ".console").c_str(), "w", stdout)) _exit(127);
    for (const std::string& kv : env) putenv(const_cast<char*>(kv.c_str()));
    const std::string exe = std::string(VX_BIN_DIR) + "/" + program;
    std::vector<std::string> words;
    if (!launcher.empty()) {
      std::string w;
      for (char ch : launcher + " ") {
        if (ch != ' ') w += ch;
        else if (!w.empty()) words.push_back(w), w.clear();
      }
    }
    words.push_back(exe);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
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

void BM_RanksUnderLoad(benchmark::State& state) {
  std::string mpirun;
  for (const char* p : {"/usr/bin/mpirun", "/usr/local/bin/mpirun"})
    if (fs::exists(p)) mpirun = p;
  if (mpirun.empty()) {
    state.SkipWithError("no mpirun");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / ("vxbench_ranks_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path src = fs::path(VX_SOURCE_DIR) / "examples" / "survey";
  for (const char* f : {"mesh.txt", "topo.dat", "obs.loc", "obs.grv", "weights.txt", "vxmatrx.inp", "vxrecov.inp"})
    fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
  fs::copy_file(dir / "vxrecov.inp", dir / "hybrid.inp", fs::copy_options::overwrite_existing);
  if (std::FILE* f = std::fopen((dir / "hybrid.inp").c_str(), "a")) {
    std::fputs("METHOD hybrid\n", f);
    std::fclose(f);
  }
  if (run_timed(dir, "vxmatrx", {"vxmatrx.inp", "2"}, {}) < 0) {
    state.SkipWithError("vxmatrx failed on the example");
    fs::remove_all(dir);
    return;
  }
  // mpirun in a container without a network: shared memory only.
  const std::vector<std::string> env = {"OMPI_MCA_btl=self,vader", "OMPI_MCA_plm=isolated",
                                        "OMPI_MCA_btl_vader_single_copy_mechanism=none",
                                        "OMPI_MCA_rmaps_base_oversubscribe=1", "OMP_NUM_THREADS=1"};
  std::string launch = mpirun + " -np 2 -x OMP_NUM_THREADS";
  if (getuid() == 0) launch += " --allow-run-as-root";
  std::vector<double> s_threads, s_ranks, h_threads, h_ranks;
  {
    const Competitors busy(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    for (auto _ : state) {
      const double a = run_timed(dir, "vxrecov", {"vxrecov.inp", "2"}, {});
      const double b = run_timed(dir, "vxrecov", {"vxrecov.inp", "1"}, env, launch);
      const double c = run_timed(dir, "vxrecov", {"hybrid.inp", "2"}, {});
      const double d = run_timed(dir, "vxrecov", {"hybrid.inp", "1"}, env, launch);
      if (a < 0 || b < 0 || c < 0 || d < 0) {
        state.SkipWithError("vxrecov failed on the example");
        break;
      }
      s_threads.push_back(a);
      s_ranks.push_back(b);
      h_threads.push_back(c);
      h_ranks.push_back(d);
      state.SetIterationTime(a + b + c + d);
    }
  }
  fs::remove_all(dir);
  if (s_threads.empty()) return;
  state.counters["schedule_1x2_s"] = median(s_threads);
  state.counters["schedule_2x1_s"] = median(s_ranks);
  state.counters["schedule_ratio"] = median(s_ranks) / median(s_threads);
  state.counters["hybrid_1x2_s"] = median(h_threads);
  state.counters["hybrid_2x1_s"] = median(h_ranks);
  state.counters["hybrid_ratio"] = median(h_ranks) / median(h_threads);
}
BENCHMARK(BM_RanksUnderLoad)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
