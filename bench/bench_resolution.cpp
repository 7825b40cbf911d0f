// The resolution estimate on synthetic surveys: the case's matrix (no
// compression), its objective, the beta of the target misfit (a hybrid
// solve from zero), and the estimated diagonal for a set of settings.
// With an output folder it also writes the dense G, W^T W, the mask and the
// estimates (raw doubles) for bench/resolution_bench.py, which forms the
// dense resolution and compares.
//
//   bench_resolution nx ny nz dx dz side depth_beta seed bounded [folder]
//
// The mesh is nx x ny x nz cells of dx x dx x dz m, top at 0; a side x side
// grid of data 5 m above it; cell weights (z + dz/2)^(-depth_beta/2) (depth
// weighting); two blocks (positions from the seed), 2 % + 0.02 mGal noise.
// bounded: the cells of the unbounded model above 60 % of its peak are held.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "active_mod.h"
#include "compress_row_mod.h"
#include "gmodel_mod.h"
#include "gtgprod_mod.h"
#include "hybrid_mod.h"
#include "kernel_mod.h"
#include "model_objective_mod.h"
#include "resolution_mod.h"
#include "step_solver_mod.h"

namespace {

void dump(const std::string& path, const std::vector<double>& v) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(v.data(), sizeof(double), v.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::fprintf(stderr, "usage: bench_resolution nx ny nz dx dz side depth_beta seed bounded [folder]\n");
    return 1;
  }
  const int nx = std::atoi(argv[1]), ny = std::atoi(argv[2]), nz = std::atoi(argv[3]);
  const double dx = std::atof(argv[4]), dz = std::atof(argv[5]);
  const int side = std::atoi(argv[6]);
  const double depth_beta = std::atof(argv[7]);
  const unsigned seed = static_cast<unsigned>(std::atoi(argv[8]));
  const bool bounded = std::atoi(argv[9]) != 0;
  const std::string folder = argc > 10 ? argv[10] : "";

  vx::Mesh mesh = vx::make_mesh(nx, ny, nz, 0.0, 0.0, 0.0, std::vector<double>(nx, dx), std::vector<double>(ny, dx),
                                std::vector<double>(nz, dz));
  vx::ColumnCounts above(mesh.ncolumns(), 0);
  vx::ActiveCells act = vx::get_active_cells("null", mesh, above);
  vx::ObsSet obs;
  const double wx = nx * dx, wy = ny * dx;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      obs.x.push_back((i + 0.5) * wx / side);
      obs.y.push_back((j + 0.5) * wy / side);
      obs.z.push_back(5.0);
      ++obs.ndata;
    }
  std::vector<int> loc(static_cast<std::size_t>(obs.ndata), 1);
  std::vector<double> w(static_cast<std::size_t>(act.ncell));
  for (int k = 0; k < nz; ++k)
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        const int a = act.index[mesh.cell(i, j, k)];
        if (a > 0) w[static_cast<std::size_t>(a - 1)] = std::pow((k + 0.5) * dz + 0.5 * dz, -0.5 * depth_beta);
      }
  // The true model: two blocks.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ui(1, std::max(1, nx - 5)), uj(1, std::max(1, ny - 5)),
      uk(0, std::max(0, nz / 2 - 2));
  std::vector<double> truth(mesh.ncells(), 0.0);
  for (int b = 0; b < 2; ++b) {
    const int i0 = ui(rng), j0 = uj(rng), k0 = uk(rng);
    const double rho = b == 0 ? 0.4 : -0.3;
    for (int k = k0; k < std::min(nz, k0 + 3); ++k)
      for (int j = j0; j < std::min(ny, j0 + 4); ++j)
        for (int i = i0; i < std::min(nx, i0 + 4); ++i) truth[mesh.cell(i, j, k)] = rho;
  }
  std::vector<double> gz(static_cast<std::size_t>(obs.ndata), 0.0);
  vx::gmodel(mesh, above, truth, obs, gz);
  double gmax = 0.0;
  for (double g : gz) gmax = std::max(gmax, std::fabs(g));
  std::normal_distribution<double> N01(0.0, 1.0);
  obs.d.resize(gz.size());
  obs.sd.resize(gz.size());
  for (std::size_t i = 0; i < gz.size(); ++i) {
    obs.sd[i] = 0.02 * std::fabs(gz[i]) + 0.02 * std::max(gmax / 10.0, 1e-3);
    obs.d[i] = (gz[i] + obs.sd[i] * N01(rng)) / obs.sd[i];  // the reader gives d / sd
  }

  vx::SensProblem SP{mesh, above, act, obs, loc, w};
  vx::Compression cz;
  vx::SensSettings settings;
  settings.wavelet = vx::wavelet_named("none");
  vx::setup_compression(cz, SP, settings);
  std::vector<double> avg(w.size()), diag(w.size());
  vx::kernel(SP, cz, avg, diag);
  vx::SensMatrix G = vx::make_sens_matrix(vx::matrix_file_of(SP, cz, std::move(diag)));
  const vx::ObsSet wobs = vx::apply_data_weights(G, obs);

  vx::Alphas al{0.0001, 1.0, 1.0, 1.0};
  const vx::ModelObjective objective(mesh, act, al);
  const vx::CellLayout L{mesh, act, above};
  const vx::ActiveColumns columns = vx::active_columns(L, static_cast<std::size_t>(G.op->width()));
  const vx::InversionProblem P{*G.op, L, objective, wobs, false, columns};
  const std::size_t n = static_cast<std::size_t>(act.ncell), nd = static_cast<std::size_t>(obs.ndata);
  std::vector<double> wdiag(n);
  double trace_w = 0.0;
  objective.diagonal(wdiag, trace_w);
  std::vector<double> gdiag(n, 1.0);

  // beta of the target misfit, unbounded, from zero.
  std::vector<double> m0(n, 0.0), pred(nd, 0.0), dm;
  std::vector<int> mask(n, 1);
  vx::HybridSettings hs;
  hs.target = static_cast<double>(nd);
  double trace_g = 0.0;
  for (double v : G.op->diagonal()) trace_g += v;
  const double beta0 = 1e4 * trace_g / trace_w;
  hs.beta_start = beta0;
  hs.beta_lo = beta0 * 1e-12;
  hs.beta_hi = beta0 * 1e2;
  hs.max_basis = 400;
  const vx::HybridResult hr = vx::hybrid_model_step(P, mask, m0, m0, wobs.d, pred, gdiag, wdiag, hs, dm);
  double peak = 0.0;
  for (double v : dm) peak = std::max(peak, v);
  long long held = 0;
  if (bounded)
    for (std::size_t a = 0; a < n; ++a)
      if (dm[a] > 0.6 * peak) {
        mask[a] = 0;
        ++held;
      }
  double phid0 = 0.0;
  for (double v : wobs.d) phid0 += v * v;
  std::printf("gmax %.4g mGal, misfit of zero %.4g\n", gmax, phid0);
  std::printf("case %dx%dx%d cells (%zu), %zu data, beta %.4g (%d passes, phid %.1f), held %lld\n", nx, ny, nz, n,
              nd, hr.beta, hr.passes, hr.phid, held);

  // The estimate as a run makes it (local tiles where the problem allows),
  // then the Krylov projection for comparison.
  for (int t = 0; t < 2; ++t) {
    vx::ResolutionSettings rs;
    if (t == 1) rs.tile = 0;  // no local estimate: the Krylov projection
    const vx::ResolutionResult r = vx::model_resolution(P, mask, hr.beta, wdiag, rs);
    std::printf("estimate %d (%s): basis %d passes %d A %d tiles %d change %.4f trace %.2f converged %d %.2f s\n", t,
                r.method == vx::ResolutionMethod::local ? "local" : "krylov", r.basis, r.passes, r.a_products, r.tiles,
                r.change, r.trace, r.converged ? 1 : 0, r.seconds);
    if (!folder.empty()) dump(folder + "/est" + std::to_string(t) + ".bin", r.diag);
  }
  const int t = 2;
  if (folder.empty()) return 0;
  // Dense G (nd x n, row-major) and W^T W (n x n), by products with unit vectors.
  std::vector<double> Gd(nd * n), Ad(n * n), e(n, 0.0), col;
  for (std::size_t a = 0; a < n; ++a) {
    e[a] = 1.0;
    vx::gprod_active_node(P.G, columns, e, col);
    for (std::size_t i = 0; i < nd; ++i) Gd[i * n + a] = col[i];
    objective.apply(e, col);
    for (std::size_t b = 0; b < n; ++b) Ad[b * n + a] = col[b];
    e[a] = 0.0;
  }
  dump(folder + "/G.bin", Gd);
  dump(folder + "/A.bin", Ad);
  std::vector<double> mk(mask.begin(), mask.end());
  dump(folder + "/mask.bin", mk);
  std::FILE* f = std::fopen((folder + "/meta.txt").c_str(), "w");
  if (f) {
    std::fprintf(f, "%zu %zu %.17g %d\n", nd, n, hr.beta, t);
    std::fclose(f);
  }
  return 0;
}
