// The inversion of vxrecov on the vxmatrx benchmark case.
//
// Mesh 64 x 64 x 32 cells (100 m x 100 m x 50 m, no topography: 131072
// active cells, padded cube 32 x 64 x 64), 4096 surface data on a 64 x 64
// grid 10 m above the mesh, uniform cell weights, daub2 with threshold
// "1 0.05".  The rows come from the vxmatrx row loop (kernel); the data are
// the response of a 0.3 g/cm3 block (8 x 8 x 6 cells) through the same
// matrix plus seeded Gaussian noise of sd = 2 % |gz| + 1 % of the largest |gz|.
//
//   BM_gtgprod/T        G^T G x (compressed form)
//   BM_calc_WTW_vec/T   W^T W x (four terms in parallel)
//   BM_cg_pass/T        one pass of cgc on the system of the first step
//                       (aprod = gtgprod + calc_WTW_vec added into its
//                       result); counters: medians of gtgprod and
//                       calc_WTW_vec timed in the same run, wtw_share =
//                       calc_WTW_vec / pass, and operator-new calls per
//                       pass (counted over 20 passes)
//   BM_inversion/T      the whole mode-1 run (run_inversion, chifact 1)
//                       with its files in a temporary directory; counters:
//                       iterations, total CG passes, the median gtgprod of
//                       the same run, total / (passes x gtgprod), and the
//                       work of an iteration outside the solve timed alone
//                       (model evaluation, right-hand side, the two files)
// T = threads.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <vector>

#include "bench_case.h"
#include "model_objective_mod.h"
#include "cg_mod.h"
#include "gtgprod_mod.h"
#include "inversion_mod.h"
#include "inversion_report_mod.h"
#include "linsolv_mod.h"
#include "model_io_mod.h"
#include "obs_mod.h"
#include "recov_files_mod.h"
#include "weight_file_mod.h"

// Every operator-new call of the binary is counted.  (GCC cannot see that
// the replaced operator new is malloc, hence the pragma.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_news{0};
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Case : vxbench::Survey {
  vx::SensMatrix G;
  vx::ModelObjective ops;
  vx::ActiveColumns columns;
  vx::Alphas alphas{0.0001, 1.0, 1.0, 1.0};
  vx::Bounds bounds;
  std::vector<double> mref, m0, gdiag, wdiag;
  double trace_g = 0, trace_w = 0, beta0 = 0;
  long long nnz = 0;

  Case() {
    G = vxbench::compressed_state(*this, nnz);

    // Data of a block, with noise; then the rows are divided by the sd.
    const vx::CellLayout L = layout();
    std::vector<double> mtrue(act.ncell, 0.0), d;
    for (int j = 28; j < 36; ++j)
      for (int i = 28; i < 36; ++i)
        for (int k = 4; k < 10; ++k) mtrue[act.index[mesh.cell(i, j, k)] - 1] = 0.3;
    vx::gprod(*G.op, L, mtrue, d);
    double dmax = 0;
    for (double v : d) dmax = std::max(dmax, std::fabs(v));
    std::mt19937 rng(20240611);
    std::normal_distribution<double> N01(0.0, 1.0);
    obs.sd.resize(d.size());
    obs.d.resize(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) {
      obs.sd[i] = 0.02 * std::fabs(d[i]) + 0.01 * dmax;
      obs.d[i] = (d[i] + obs.sd[i] * N01(rng)) / obs.sd[i];
    }
    std::vector<double> inv_sd(obs.sd.size());
    for (std::size_t i = 0; i < inv_sd.size(); ++i) inv_sd[i] = 1.0 / obs.sd[i];
    G.op->scale_rows(inv_sd);

    ops = vx::ModelObjective(mesh, act, alphas);
    bounds.lower.assign(act.ncell, -1.0);
    bounds.upper.assign(act.ncell, 1.0);
    mref.assign(act.ncell, 0.0);
    m0.assign(act.ncell, 0.0);
    columns = vx::active_columns(vx::CellLayout{mesh, act, above}, static_cast<std::size_t>(G.op->width()));
    gdiag = G.file.sens_diag;
    vx::prepare_gdiag(problem(), gdiag, wdiag, trace_g, trace_w);
    beta0 = trace_g / trace_w * 10000.0;
  }

  vx::InversionProblem problem() const {
    return vx::InversionProblem{*G.op, vx::CellLayout{mesh, act, above}, ops, obs, false, columns};
  }
};

Case& the_case() {
  static Case c;
  return c;
}

using vxbench::Threads;

std::vector<double> random_vec(std::size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(rng);
  return v;
}

void BM_gtgprod(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.G, static_cast<int>(state.range(0)));
  const vx::InversionProblem P = c.problem();
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size());
  vx::gtgprod(*c.G.op, P.L, x, y);  // per-thread work storage created here
  const long n0 = g_news.load();
  long calls = 0;
  for (auto _ : state) {
    vx::gtgprod(*c.G.op, P.L, x, y);
    benchmark::DoNotOptimize(y.data());
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(g_news.load() - n0) / std::max(calls, 1L);
  state.counters["nnz"] = static_cast<double>(c.nnz);
}

void BM_calc_WTW_vec(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.G, static_cast<int>(state.range(0)));
  const std::vector<double> x = random_vec(c.act.ncell);
  std::vector<double> y(x.size());
  const long n0 = g_news.load();
  long calls = 0;
  for (auto _ : state) {
    c.ops.apply(x, y);
    benchmark::DoNotOptimize(y.data());
    ++calls;
  }
  state.counters["allocs_per_call"] = static_cast<double>(g_news.load() - n0) / std::max(calls, 1L);
}

void BM_cg_pass(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.G, static_cast<int>(state.range(0)));
  const vx::InversionProblem P = c.problem();
  const int n = c.act.ncell;
  const double beta = c.beta0;
  std::vector<double> rhs, Pc(n), pred;
  double phid = 0;
  vx::eval_misfit(P, c.m0, c.obs.d, pred, phid);
  vx::formrhs(P, c.m0, c.mref, c.obs.d, pred, beta, rhs);
  for (int i = 0; i < n; ++i) Pc[i] = 1.0 / (c.gdiag[i] + beta * c.wdiag[i]);
  vx::SystemMultWork work(n);
  const vx::SystemOperator A = [&](const std::vector<double>& x, std::vector<double>& y) {
    vx::system_mult(P, vx::HeldCells{}, x, y, beta, work);  // every cell free
  };
  constexpr int passes = 20;
  long extra_allocs = 0;
  std::vector<double> per_pass;
  for (auto _ : state) {
    // Operator-new calls of 1 and of passes+1 passes: their difference is what
    // the iteration loop itself allocates.
    std::vector<double> x1(n, 0.0), x2(n, 0.0);
    long a0 = g_news.load();
    vx::cgc(n, rhs, x1, Pc, 1e-30, 1, A);
    const long one = g_news.load() - a0;
    a0 = g_news.load();
    const auto t0 = Clock::now();
    const vx::CgResult r = vx::cgc(n, rhs, x2, Pc, 1e-30, passes + 1, A);
    const double el = seconds_since(t0);
    const long many = g_news.load() - a0;
    extra_allocs = many - one;
    benchmark::DoNotOptimize(x2.data());
    state.SetIterationTime(el / r.niter);
    per_pass.push_back(el / r.niter);
  }
  // gtgprod and calc_WTW_vec alone, in the same run.
  std::vector<double> x = random_vec(n), y(n);
  std::vector<double> tg, tw;
  for (int k = 0; k < 11; ++k) {
    auto t0 = Clock::now();
    vx::gtgprod(*c.G.op, P.L, x, y);
    tg.push_back(seconds_since(t0));
    t0 = Clock::now();
    c.ops.apply(x, y);
    tw.push_back(seconds_since(t0));
  }
  state.counters["gtgprod_ms"] = 1e3 * median(tg);
  state.counters["wtw_ms"] = 1e3 * median(tw);
  state.counters["wtw_share"] = median(tw) / median(per_pass);
  state.counters["allocs_per_pass"] = static_cast<double>(extra_allocs) / passes;
}

// Sends the console to /dev/null while the inversion writes its lines.
struct QuietConsole {
  int saved;
  QuietConsole() {
    std::fflush(stdout);
    saved = dup(1);
    const int nul = ::open("/dev/null", O_WRONLY);
    dup2(nul, 1);
    close(nul);
  }
  ~QuietConsole() {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
};

void BM_inversion(benchmark::State& state) {
  Case& c = the_case();
  Threads t(c.G, static_cast<int>(state.range(0)));
  const vx::InversionProblem P = c.problem();
  std::vector<double> x = random_vec(c.act.ncell), y(x.size()), tg;
  for (int k = 0; k < 11; ++k) {
    const auto t0 = Clock::now();
    vx::gtgprod(*c.G.op, P.L, x, y);
    tg.push_back(seconds_since(t0));
  }
  const double t_gtg = median(tg);

  char tmpl[] = "/tmp/vxbench_recov_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string here = std::filesystem::current_path().string();
  int iterations = 0;
  long passes = 0;
  double total = 0;
  for (auto _ : state) {
    std::filesystem::current_path(dir);
    std::FILE* out = std::fopen("vxrecov.out", "w");
    vx::RecovFilesObserver files(P, c.G.file.cell_weight, out, true);
    vx::InversionOutput io;
    io.cell_weight = &c.G.file.cell_weight;
    io.settings.mode = 1;
    io.settings.chifact = 1.0;
    io.settings.alphas.a = c.alphas;
    vx::InversionReport report(io, c.obs, c.obs.d, &files);
    io.observer = &report;
    std::vector<double> m = c.m0, pred(c.obs.ndata);
    int counter = 0;
    const auto t0 = Clock::now();
    {
      QuietConsole quiet;
      vx::run_inversion(P, c.bounds, io, c.mref, c.obs.d, c.beta0, c.obs.ndata * 1.0, c.gdiag, c.wdiag, m, pred,
                        counter);
    }
    total = seconds_since(t0);
    std::fclose(out);
    std::ifstream in("vxrecov.out");
    std::string line;
    iterations = 0;
    passes = 0;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '!') continue;
      std::istringstream ls(line);
      double v[11];
      for (double& q : v) ls >> q;
      ++iterations;
      passes += static_cast<long>(v[9]);
    }
    std::filesystem::current_path(here);
    state.SetIterationTime(total);
  }
  // The per-iteration work outside the solve, timed alone: one model
  // evaluation (G m and the norms), one right-hand side (G^T r and W^T W m)
  // and the two files of an iteration.
  std::vector<double> te, tr, tf;
  {
    std::filesystem::current_path(dir);
    std::vector<double> m = c.m0, pred(c.obs.ndata), rhs;
    double phid = 0;
    vx::Norms norms{};
    for (int k = 0; k < 5; ++k) {
      auto t0 = Clock::now();
      vx::eval_objective(P, m, c.mref, c.obs.d, pred, phid, norms);
      te.push_back(seconds_since(t0));
      t0 = Clock::now();
      vx::formrhs(P, m, c.mref, c.obs.d, pred, c.beta0, rhs);
      tr.push_back(seconds_since(t0));
      t0 = Clock::now();
      vx::write_iteration_data("vxrecov", "pre", 1, c.obs, pred);
      vx::output_model("vxrecov", "den", 1, c.mesh, c.act, m, c.G.file.cell_weight, c.above);
      tf.push_back(seconds_since(t0));
    }
    std::filesystem::current_path(here);
  }
  std::filesystem::remove_all(dir);
  state.counters["eval_ms"] = 1e3 * median(te);
  state.counters["rhs_ms"] = 1e3 * median(tr);
  state.counters["files_ms"] = 1e3 * median(tf);
  state.counters["iterations"] = iterations;
  state.counters["cg_passes"] = static_cast<double>(passes);
  state.counters["gtgprod_ms"] = 1e3 * t_gtg;
  state.counters["total_over_passes_x_gtgprod"] = total / (static_cast<double>(passes) * t_gtg);
}

}  // namespace

BENCHMARK(BM_gtgprod)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_calc_WTW_vec)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_cg_pass)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_inversion)->Arg(1)->Arg(2)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
