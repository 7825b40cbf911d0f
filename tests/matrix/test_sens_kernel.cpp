// Sensitivity rows, weighting, wavelet compression and the row loop of
// vxmatrx on a tiny mesh with topography (a few hundred cells at most).
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "calc_row_mod.h"
#include "compress_row_mod.h"
#include "format_mod.h"
#include "frame_mod.h"
#include "gmodel_mod.h"
#include "kernel_mod.h"
#include "sens_input_mod.h"
#include "sensitivity_pipeline_mod.h"
#include "test_support.h"
#include "uncompressg_mod.h"
#include "wtn_mod.h"

using namespace vx;

namespace {

// A 6 x 5 x 4 mesh (uneven widths, top at elevation 100 m) with 0, 1 or 2 air
// cells per column, all cells below the ground active, and seven data: five
// above the mesh (one inside a cell span in both x and y, one beyond the
// edge), two boreholes below the ground.  Weights grow with depth.
struct Fixture {
  Mesh mesh;
  ColumnCounts above;
  ActiveCells act;
  ObsSet obs;
  std::vector<int> loc;
  std::vector<double> w;

  explicit Fixture(bool topo = true, int nx = 6, int ny = 5, int nz = 4) {
    std::vector<double> dx, dy, dz;
    for (int i = 0; i < nx; ++i) dx.push_back(10.0 + 2.0 * (i % 3));
    for (int j = 0; j < ny; ++j) dy.push_back(12.0 - (j % 2));
    for (int k = 0; k < nz; ++k) dz.push_back(5.0 + 2.5 * k);
    mesh = make_mesh(nx, ny, nz, 1000.0, 2000.0, 100.0, dx, dy, dz);
    above.assign(static_cast<std::size_t>(nx) * ny, 0);
    if (topo)
      for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) above[column_index(mesh, i, j)] = (i + 2 * j) % 3;
    act.index.assign(mesh.ncells(), 0);
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int k = 0; k < nz; ++k)
          if (k >= above[column_index(mesh, i, j)]) act.index[mesh.cell(i, j, k)] = ++act.ncell;
    const double xc = mesh.xn[nx / 2], yc = mesh.yn[ny / 2];
    add(xc + 3.3, yc - 4.1, 101.0, +1);  // inside a cell span in x and y
    add(1001.0, 2003.0, 130.0, +1);
    add(xc - 20.0, yc + 15.5, 110.0, +1);
    add(900.0, 2010.0, 105.0, +1);       // outside the mesh
    add(xc + 1.0, yc + 1.0, 120.0, +1);
    add(mesh.xn[1] + 3.0, mesh.yn[1] + 2.0, 100.0 - 13.0, -1);
    add(mesh.xn[nx - 2] + 4.0, mesh.yn[ny - 2] + 5.0, 100.0 - 20.0, -1);
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i)
        for (int k = above[column_index(mesh, i, j)]; k < nz; ++k) w.push_back(1.0 + 0.5 * k + 0.01 * i);
  }
  void add(double x, double y, double z, int t) {
    obs.x.push_back(x);
    obs.y.push_back(y);
    obs.z.push_back(z);
    ++obs.ndata;
    loc.push_back(t);
  }
  SensProblem P() const { return SensProblem{mesh, above, act, obs, loc, w}; }
  std::size_t ncell() const { return static_cast<std::size_t>(act.ncell); }
};

// Forward transform of an active vector on the compression cube.
std::vector<double> forward_cube(const Compression& cz, const CellLayout& L, const std::vector<double>& v) {
  std::vector<double> c(cz.dims.nw());
  model_to_cube(L, v, c.data(), cz.dims, 0);
  int nn[3];
  cz.cube_dims(nn);
  wtn(cz.filter, c.data(), nn, 1);
  return c;
}

std::vector<double> weighted_row(const Fixture& f, int i) {
  NodeTable tab;
  std::vector<double> g(f.ncell());
  calc_row(tab, f.mesh, f.above, f.obs.x[i], f.obs.y[i], f.mesh.ztop - f.obs.z[i], g);
  for (std::size_t k = 0; k < g.size(); ++k) g[k] /= f.w[k];
  return g;
}

struct KernelRun {
  Compression cz;
  std::vector<double> avg, diag;
  KernelResult res;
  double relative_error = -1.0;
};

// The settings a vxmatrx input file with this wavelet and threshold line gives.
SensSettings settings_of(const std::string& wavelet, const std::string& threshold) {
  SensSettings s;
  s.wavelet = wavelet_named(wavelet);
  s.threshold = read_threshold(threshold);
  return s;
}

KernelRun run_kernel(const Fixture& f, const std::string& wavelet, const std::string& threshold,
                     bool far_field = false) {
  KernelRun r;
  const SensProblem P = f.P();
  setup_compression(r.cz, P, settings_of(wavelet, threshold));
  // By default the closed form in every cell, so that the rows compare
  // exactly with calc_row's; the far field has tests of its own
  // (FarFieldRowsMatchTheExactRows, KernelFarFieldSwitch).
  r.cz.far_field = far_field;
  r.avg.assign(f.ncell(), 0.0);
  r.diag.assign(f.ncell(), 0.0);
  r.res = kernel(P, r.cz, r.avg, r.diag);
  if (r.cz.compressed)
    r.relative_error = compression_report(P.ncell(), P.ndata(), r.res.nnz, &r.res.d_full, &r.res.d_comp, f.obs,
                                          &r.res.b_full, &r.res.b_comp);
  return r;
}

// A regular expression matching the text literally.
std::string literal(const std::string& text) {
  std::string r;
  for (char ch : text) {
    if (std::string(".[]{}()\\*+?|^$").find(ch) != std::string::npos) r += '\\';
    r += ch;
  }
  return r;
}

// Runs `body` in a death-test child with the console sent to stderr, where
// the death test's pattern looks.
template <class F> void console_to_stderr(F body) {
  std::fflush(stdout);
  dup2(2, 1);
  vxtest::exit_on_stop(body);
}

}  // namespace

// Every stored value times its cell weight is the datum that the forward sum
// gives for density 1 in that cell alone; the statistics follow the rows.
TEST(SensKernel, UncompressedRowsMatchForwardModelOfSingleCells) {
  const Fixture f;
  KernelRun r = run_kernel(f, "NONE ", "");
  ASSERT_FALSE(r.cz.compressed);
  const std::size_t n = f.ncell();
  const int nd = f.obs.ndata;
  ASSERT_EQ(r.cz.gfull.size(), n * nd);
  std::vector<double> G(n * nd);  // from the forward sum, [datum][cell]
  std::vector<double> density(f.mesh.ncells(), 0.0), gz(nd);
  for (std::size_t c = 0; c < f.mesh.ncells(); ++c) {
    const int a = f.act.index[c];
    if (a <= 0) continue;
    density[c] = 1.0;
    gmodel(f.mesh, f.above, density, f.obs, gz);
    density[c] = 0.0;
    for (int i = 0; i < nd; ++i) G[static_cast<std::size_t>(i) * n + (a - 1)] = gz[i];
  }
  for (int i = 0; i < nd; ++i)
    for (std::size_t k = 0; k < n; ++k) {
      const double g = G[i * n + k];
      const double stored = static_cast<double>(r.cz.gfull[i * n + k]) * f.w[k];
      EXPECT_NEAR(stored, g, 2e-7 * std::fabs(g) + 1e-30) << "datum " << i << " cell " << k;
    }
  for (std::size_t k = 0; k < n; ++k) {
    double avg = 0.0, diag = 0.0;
    for (int i = 0; i < nd; ++i) {
      avg += std::fabs(G[i * n + k]);
      diag += (G[i * n + k] / f.w[k]) * (G[i * n + k] / f.w[k]);
    }
    EXPECT_NEAR(r.avg[k], avg / nd, 1e-12 * avg);
    EXPECT_NEAR(r.diag[k], diag, 1e-12 * diag);
  }
  EXPECT_EQ(r.res.nnz, 0);
}

// Relative threshold 0 keeps every coefficient, and the kept rows carry the
// weighted rows back through the inverse transform.
TEST(SensKernel, ZeroThresholdKeepsEverythingAndReconstructs) {
  const Fixture f;
  KernelRun r = run_kernel(f, "daub2", "2 0.0");
  ASSERT_TRUE(r.cz.compressed);
  const std::size_t nw = r.cz.dims.nw();
  EXPECT_EQ(nw, 8u * 8u * 4u);
  EXPECT_EQ(r.res.nnz, static_cast<long long>(nw * f.obs.ndata));
  const CellLayout L{f.mesh, f.act, f.above};
  int nn[3];
  r.cz.cube_dims(nn);
  for (int i = 0; i < f.obs.ndata; ++i) {
    const SparseRow& row = r.cz.rows[i];
    ASSERT_EQ(row.idx.size(), nw);
    std::vector<double> cube(nw, 0.0), back(f.ncell());
    for (std::size_t j = 0; j < nw; ++j) cube[row.idx[j]] = row.val[j];
    wtn(r.cz.filter, cube.data(), nn, -1);
    cube_to_model(L, cube.data(), r.cz.dims, back);
    const std::vector<double> g = weighted_row(f, i);
    double gmax = 0.0;
    for (double v : g) gmax = std::max(gmax, std::fabs(v));
    for (std::size_t k = 0; k < g.size(); ++k) EXPECT_NEAR(back[k], g[k], 1e-6 * gmax) << i << " " << k;
  }
  // The test data of the report agree to single precision: error ~ 1e-7.
  EXPECT_GE(r.relative_error, 0.0);
  EXPECT_LT(r.relative_error, 1e-5);
}

// "2 0.01" keeps in every row exactly the coefficients at or above 1% of the
// row's largest, at ascending positions, rounded to single precision.
TEST(SensKernel, RelativeThresholdKeepsExactlyTheLargeCoefficients) {
  const Fixture f;
  KernelRun r = run_kernel(f, "daub3", "2 0.01");
  EXPECT_EQ(r.cz.thr_surface, 0.01);
  EXPECT_EQ(r.cz.thr_borehole, 0.01);
  const CellLayout L{f.mesh, f.act, f.above};
  long long total = 0;
  for (int i = 0; i < f.obs.ndata; ++i) {
    const std::vector<double> c = forward_cube(r.cz, L, weighted_row(f, i));
    double m = 0.0;
    for (double v : c) m = std::max(m, std::fabs(v));
    std::vector<int> expect_idx;
    std::vector<float> expect_val;
    for (std::size_t k = 0; k < c.size(); ++k)
      if (std::fabs(c[k]) >= 0.01 * m) {
        expect_idx.push_back(static_cast<int>(k));
        expect_val.push_back(static_cast<float>(c[k]));
      }
    const SparseRow& row = r.cz.rows[i];
    EXPECT_EQ(std::vector<int>(row.idx.begin(), row.idx.end()), expect_idx) << "datum " << i;
    EXPECT_EQ(row.val, expect_val) << "datum " << i;
    EXPECT_LT(row.idx.size(), c.size());
    total += static_cast<long long>(row.idx.size());
  }
  EXPECT_EQ(r.res.nnz, total);
  // The rows went into the cube column by column; the sums over the rows
  // are those of the whole rows.
  std::vector<double> diag(f.ncell(), 0.0), avg(f.ncell(), 0.0);
  for (int i = 0; i < f.obs.ndata; ++i) {
    const std::vector<double> g = weighted_row(f, i);
    double datum = 0.0;
    for (std::size_t k = 0; k < g.size(); ++k) {
      diag[k] += g[k] * g[k];
      avg[k] += std::fabs(g[k] * f.w[k]) / f.obs.ndata;
      datum += 0.01 * g[k] * f.w[k];
    }
    EXPECT_NEAR(r.res.d_full[i], datum, 1e-12 * std::fabs(datum)) << "datum " << i;
  }
  for (std::size_t k = 0; k < f.ncell(); ++k) {
    EXPECT_NEAR(r.diag[k], diag[k], 1e-12 * diag[k]) << k;
    EXPECT_NEAR(r.avg[k], avg[k], 1e-12 * avg[k]) << k;
  }
}

// The largest coefficient and ties at the threshold are kept; the target's
// old contents are replaced.
TEST(SensKernel, SelectCoefficientsBoundaryCases) {
  CompressWork w;
  alloc_work(w, CubeDims{4, 2, 1});
  const double c[8] = {0.5, -2.0, 0.4999, -0.5, 0.0, 1.0, -0.49, 2.0};
  SparseRow row;
  row.idx = {7, 7, 7};
  row.val = {1.f, 1.f, 1.f};
  EXPECT_EQ(select_coefficients(c, 8, 0.25, row, w), 5u);
  EXPECT_EQ(row.idx, (std::vector<std::int32_t>{0, 1, 3, 5, 7}));
  EXPECT_EQ(row.val, (std::vector<float>{0.5f, -2.0f, -0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(select_coefficients(c, 8, 1.0, row, w), 2u);  // both +-2 are the largest
  const double zero[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(select_coefficients(zero, 8, 0.5, row, w), 8u);  // a zero row keeps all (|c| >= 0)
  dealloc_work(w);
}

// An uncompressed matrix is announced by what it will cost: memory and disk
// for the file of vxmatrx, memory for a matrix the caller holds (the Python
// module writes nothing unless asked).  A compressed one says nothing.
TEST(SensKernel, UncompressedMatrixWarnsOfWhereItGoes) {
  const Fixture f;
  const SensProblem P = f.P();
  const std::string head = "\nWARNING: no compression will be used for the sensitivity matrix.\n";
  struct Case {
    const char* wavelet;
    bool in_memory;
    std::string warning;
  };
  const Case cases[] = {
      {"NONE", false, head + "The program will need a lot of memory and disk space to store the matrix.\n\n"},
      {"none", true, head + "The full matrix needs a lot of memory (4 bytes per datum and cell).\n\n"},
      {"daub2", false, ""},
      {"daub2", true, ""},
  };
  for (const Case& c : cases) {
    SensSettings s = settings_of(c.wavelet, "1 0.05");
    s.held_in_memory = c.in_memory;
    Compression cz;
    vxtest::TempDir dir;
    open_log(dir.file("t.log"));
    testing::internal::CaptureStdout();
    setup_compression(cz, P, s);
    const std::string out = testing::internal::GetCapturedStdout();
    close_log();
    EXPECT_EQ(out.substr(0, c.warning.size()), c.warning) << c.wavelet << " " << c.in_memory;
    EXPECT_EQ(out.find("WARNING: no compression"), c.warning.empty() ? std::string::npos : 1u) << c.wavelet;
    EXPECT_EQ(vxtest::read_file(dir.file("t.log")).find(c.warning), 0u) << c.wavelet;
  }
}

// The threshold estimate with "null" is the one of "1 0.05", computed from
// the datum nearest the mesh centre of each location type.
TEST(SensKernel, NullThresholdEqualsDefaultAccuracy) {
  const Fixture f;
  vxtest::TempDir dir;
  open_log(dir.file("t.log"));
  Compression a, b;
  const SensProblem P = f.P();
  // The estimates come back for the log, which the pipeline writes.
  to_log(threshold_log_text(setup_compression(a, P, settings_of("daub2", "null"))));
  to_log(threshold_log_text(setup_compression(b, P, settings_of("daub2", "1 0.05"))));
  close_log();
  EXPECT_EQ(a.thr_surface, b.thr_surface);
  EXPECT_EQ(a.thr_borehole, b.thr_borehole);
  EXPECT_GT(a.thr_surface, 0.0);
  EXPECT_GT(a.thr_borehole, 0.0);
  EXPECT_EQ(a.itol, 1);
  EXPECT_EQ(a.eps, 0.05);
  // Datum 4 (0-based) is the surface datum nearest the centre; the first
  // borehole datum is nearer the centre than the second.
  const CellLayout L{f.mesh, f.act, f.above};
  open_log(dir.file("u.log"));
  const double ts = wctol(a, L, weighted_row(f, 4), f.act.ncell, 0.05);
  close_log();
  EXPECT_EQ(ts, a.thr_surface);
  const std::string log = vxtest::read_file(dir.file("t.log"));
  EXPECT_NE(log.find("\n    Sensitivity of surface  data:\n"), std::string::npos);
  EXPECT_NE(log.find("\n    Sensitivity of borehole data:\n"), std::string::npos);
  EXPECT_NE(log.find("\n At the relative  accuracy of:  5.0000E-02\n Estimated relative threshold:"),
            std::string::npos);
}

// Of two surface data equally far from the mesh centre (elevation does not
// count for surface data) the first one sets the threshold.
TEST(SensKernel, RepresentativeDatumTieGoesToTheFirst) {
  Fixture f;
  const double xc = f.mesh.xn[f.mesh.nx / 2], yc = f.mesh.yn[f.mesh.ny / 2];
  f.obs = ObsSet{};
  f.loc.clear();
  f.add(xc + 5.0, yc + 7.0, 140.0, +1);
  f.add(xc - 5.0, yc - 7.0, 101.0, +1);
  vxtest::TempDir dir;
  open_log(dir.file("tie.log"));
  Compression cz;
  to_log(threshold_log_text(setup_compression(cz, f.P(), settings_of("daub2", "1 0.05"))));
  const CellLayout L{f.mesh, f.act, f.above};
  const double first = wctol(cz, L, weighted_row(f, 0), f.act.ncell, 0.05);
  const double second = wctol(cz, L, weighted_row(f, 1), f.act.ncell, 0.05);
  close_log();
  EXPECT_NE(first, second);
  EXPECT_EQ(cz.thr_surface, first);
  EXPECT_EQ(cz.thr_borehole, 0.0);  // no borehole datum: not estimated
  EXPECT_EQ(vxtest::read_file(dir.file("tie.log")).find("borehole"), std::string::npos);
}

// The estimate on a row with designed wavelet coefficients: normalised
// energies 1, 1e-4 and 1e-7 give err = sqrt(1e-7/S) up to level 4 and
// sqrt(1.001e-4/S) at level 5, and the threshold interpolates between the
// levels 10^(-6+15/9) and 10^(-6+20/9) in the logarithms.
TEST(SensKernel, WctolInterpolatesBetweenLevels) {
  const Fixture f(false, 8, 8, 8);  // the cube is the mesh: no padding
  Compression cz;
  cz.coeffs = get_wavelet_filter({WaveletFamily::daub, 2});
  cz.filter = set_wavelet_filter(cz.coeffs);
  cz.dims = CubeDims{8, 8, 8};
  cz.compressed = true;
  std::vector<double> cube(512, 0.0);
  cube[17] = -3.0;
  cube[300] = 3.0e-2;
  cube[511] = 3.0 * std::sqrt(1e-7);
  int nn[3] = {8, 8, 8};
  wtn(cz.filter, cube.data(), nn, -1);
  const CellLayout L{f.mesh, f.act, f.above};
  std::vector<double> row(512);
  cube_to_model(L, cube.data(), cz.dims, row);
  vxtest::TempDir dir;
  open_log(dir.file("w.log"));
  const double thr = wctol(cz, L, row, 512, 1e-3);
  close_log();
  const double S = 1.0 + 1e-4 + 1e-7;
  const double e4 = std::sqrt(1e-7 / S), e5 = std::sqrt((1e-4 + 1e-7) / S);
  const double t4 = std::pow(10.0, -6.0 + 15.0 / 9.0), t5 = std::pow(10.0, -6.0 + 20.0 / 9.0);
  const double t = std::exp(std::log(t4) + std::log(t5 / t4) * std::log(1e-3 / e4) / std::log(e5 / e4));
  EXPECT_NEAR(thr, std::sqrt(t), 1e-9 * std::sqrt(t));
  const std::string log = vxtest::read_file(dir.file("w.log"));
  EXPECT_EQ(log, "\n At the relative  accuracy of:  1.0000E-03\n Estimated relative threshold:" +
                     fmt_es(std::sqrt(t), 12, 4) + "\n Predicted compression  ratio:  2.5600E+02\n");
}

TEST(SensKernelDeathTest, ThresholdAndEstimateStops) {
  const Fixture f;
  const SensProblem P = f.P();
  struct Case {
    const char* threshold;
    const char* message;
  };
  const Case cases[] = {
      {"abc", "Unrecognized input for compression threshold,\nprogram is terminated.\nERROR: the compression "
              "threshold (line 6) must be \"itol eps\" or null; found: abc\n"},
      {"1.5 0.05", "Unrecognized input for compression threshold,"},
      {"3 0.05", "Error:  itol should be 1 or 2.\nERROR: the compression threshold (line 6) begins with itol = 3\n"},
      {"1", "\nERROR: the compression threshold needs two numbers"},
      {"1 0.0", "\nERROR: the required relative accuracy must lie strictly between 0 and 1 when itol = 1; found: 1 0.0"},
      {"1 -0.1", "\nERROR: the required relative accuracy must lie strictly between 0 and 1"},
      {"1 5", "\nERROR: the required relative accuracy must lie strictly between 0 and 1"},
      {"1 1", "\nERROR: the required relative accuracy must lie strictly between 0 and 1"},
      {"2 2", "\nERROR: the relative threshold must lie between 0 and 1 when itol = 2; found: 2 2"},
      {"2 1e400", "Unrecognized input for compression threshold,\nprogram is terminated.\nERROR: the compression "
                  "threshold (line 6) must be \"itol eps\" or null; found: 2 1e400\n"},
      {"2 -0.5", "\nERROR: the relative threshold must lie between 0 and 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(console_to_stderr([&] {
                  Compression cz;
                  setup_compression(cz, P, settings_of("daub2", c.threshold));
                }),
                testing::ExitedWithCode(1), literal(c.message))
        << c.threshold;
  }
}

TEST(SensKernelDeathTest, EstimateCannotReachAccuracyOrInterpolate) {
  const Fixture f(false, 8, 8, 8);
  Compression cz;
  cz.coeffs = get_wavelet_filter({WaveletFamily::daub, 1});
  cz.filter = set_wavelet_filter(cz.coeffs);
  cz.dims = CubeDims{8, 8, 8};
  const CellLayout L{f.mesh, f.act, f.above};
  int nn[3] = {8, 8, 8};
  auto row_of = [&](std::vector<double> cube) {
    wtn(cz.filter, cube.data(), nn, -1);
    std::vector<double> row(512);
    cube_to_model(L, cube.data(), cz.dims, row);
    return row;
  };
  std::vector<double> cube(512, 0.0);
  cube[0] = 1.0;
  cube[9] = std::sqrt(1e-7);  // energy 1e-7 below the first level: err(1) = 3.2e-4
  const std::vector<double> lossy = row_of(cube);
  // The death-test child runs the test body again from the start, so the log
  // path must not depend on a directory created in that body.
  const std::string log = testing::TempDir() + "vx_sens_kernel_cannot_achieve.log";
  std::remove(log.c_str());
  EXPECT_EXIT(console_to_stderr([&] {
                open_log(log);
                wctol(cz, L, lossy, 512, 1e-4);
              }),
              testing::ExitedWithCode(1), "");
  EXPECT_EQ(vxtest::read_file(log), " Cannot achieve the required relative accuracy,\n program is terminated.\n");
  std::remove(log.c_str());
  cube[9] = 1e-2;  // energies 1 and 1e-4 only: the error is 0 up to level 4
  const std::vector<double> gap = row_of(cube);
  EXPECT_EXIT(console_to_stderr([&] { wctol(cz, L, gap, 512, 1e-3); }), testing::ExitedWithCode(1),
              literal("ERROR: the relative threshold cannot be estimated"));
}

TEST(SensKernelDeathTest, SetupRejectsBoreholeEstimateOnOneLayerAndHugeCubes) {
  const Fixture flat(false, 6, 5, 1);
  ASSERT_EQ(flat.loc.back(), -1);
  const SensProblem P = flat.P();
  EXPECT_EXIT(console_to_stderr([&] {
                Compression cz;
                setup_compression(cz, P, settings_of("daub2", "1 0.05"));
              }),
              testing::ExitedWithCode(1), literal("ERROR: the threshold estimate for borehole data"));

  // Counts only: a 2048 x 2048 x 1024 cube has 2^32 positions.
  const Fixture f;
  Mesh huge;
  huge.nx = 2048;
  huge.ny = 2000;
  huge.nz = 1000;
  const SensProblem Q{huge, f.above, f.act, f.obs, f.loc, f.w};
  EXPECT_EXIT(console_to_stderr([&] {
                Compression cz;
                setup_compression(cz, Q, settings_of("daub2", "2 0.01"));
              }),
              testing::ExitedWithCode(1), literal("too large for 32-bit coefficient positions"));
}

// 1 and 3 threads: identical rows, statistics equal to rounding; the same
// thread count twice: identical statistics (the threads' sums are added in a
// fixed order).
TEST(SensKernel, ThreadCountDoesNotChangeRows) {
  const Fixture f;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  KernelRun one = run_kernel(f, "symm4", "2 0.02");
  omp_set_num_threads(3);
  KernelRun three = run_kernel(f, "symm4", "2 0.02");
  KernelRun again = run_kernel(f, "symm4", "2 0.02");
  omp_set_num_threads(saved);
  EXPECT_EQ(three.avg, again.avg);
  EXPECT_EQ(three.diag, again.diag);
  EXPECT_EQ(three.res.b_comp, again.res.b_comp);
  ASSERT_EQ(one.cz.rows.size(), three.cz.rows.size());
  for (std::size_t i = 0; i < one.cz.rows.size(); ++i) {
    EXPECT_EQ(one.cz.rows[i].idx, three.cz.rows[i].idx);
    EXPECT_EQ(one.cz.rows[i].val, three.cz.rows[i].val);
  }
  EXPECT_EQ(one.res.nnz, three.res.nnz);
  for (std::size_t k = 0; k < f.ncell(); ++k) {
    EXPECT_NEAR(one.avg[k], three.avg[k], 1e-13 * one.avg[k]);
    EXPECT_NEAR(one.diag[k], three.diag[k], 1e-13 * one.diag[k]);
  }
}

// The row loop takes several rows of a thread through the cube at once;
// its rows, sums and test data are those of the rows taken one after
// another: each row computed whole (calc_row, or component_row for a datum
// of another component, which breaks a batch), weighted, transformed and
// kept on its own, the sums added in data order.  With and without the far
// field, with a gx datum among gz ones, and more data than a batch holds.
TEST(SensKernel, RowsTakenTogetherAreTheRowsTakenOneByOne) {
  const struct {
    bool far_field;
    int gx_datum;  // -1: gz alone
    int extra;     // data added to the fixture's seven
  } cases[] = {{false, -1, 0}, {true, -1, 0}, {true, 2, 0}, {true, 5, 4}, {false, 0, 6}};
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  for (const auto& c : cases) {
    Fixture f(true, 12, 9, 5);
    for (int e = 0; e < c.extra; ++e) f.add(f.mesh.xn[1 + e] + 0.7 * e, f.mesh.yn[2] - 3.0 + e, 102.0 + e, +1);
    if (c.gx_datum >= 0) {
      f.obs.component.assign(static_cast<std::size_t>(f.obs.ndata), Component::gz);
      f.obs.component[static_cast<std::size_t>(c.gx_datum)] = Component::gx;
    }
    const SensProblem P = f.P();
    const CellLayout L{f.mesh, f.act, f.above};
    const std::string what = std::string(c.far_field ? "far field" : "closed form") + ", gx datum " +
                             std::to_string(c.gx_datum) + ", data " + std::to_string(f.obs.ndata);
    const KernelRun run = run_kernel(f, "daub2", "2 0.003", c.far_field);

    Compression cz;
    setup_compression(cz, P, settings_of("daub2", "2 0.003"));
    CompressWork work;
    alloc_work(work, cz.dims);
    std::vector<double> avg(f.ncell(), 0.0), diag(f.ncell(), 0.0), g(f.ncell());
    long long nnz = 0;
    for (int i = 0; i < f.obs.ndata; ++i) {
      NodeTable tab;
      const Component q = datum_component(f.obs, i);
      component_row(tab, f.mesh, f.above, f.obs.x[i], f.obs.y[i], f.mesh.ztop - f.obs.z[i], q, g, c.far_field);
      std::vector<double> gw(f.ncell());
      for (std::size_t k = 0; k < f.ncell(); ++k) {
        avg[k] += std::fabs(g[k]);
        gw[k] = c.far_field ? g[k] * (1.0 / f.w[k]) : g[k] / f.w[k];
        diag[k] += gw[k] * gw[k];
      }
      SparseRow row;
      compress_row(cz, L, gw, row, nnz, f.loc[static_cast<std::size_t>(i)], work, q);
      EXPECT_EQ(run.cz.rows[static_cast<std::size_t>(i)].idx, row.idx) << what << ", datum " << i;
      EXPECT_EQ(run.cz.rows[static_cast<std::size_t>(i)].val, row.val) << what << ", datum " << i;
      double dsum = 0.0;
      for (double v : g) dsum += 0.01 * v;
      EXPECT_NEAR(run.res.d_full[static_cast<std::size_t>(i)], dsum, 1e-12 * std::fabs(dsum)) << what;
    }
    dealloc_work(work);
    for (double& a : avg) a /= f.obs.ndata;
    EXPECT_EQ(run.avg, avg) << what;
    EXPECT_EQ(run.diag, diag) << what;
    EXPECT_EQ(run.res.nnz, nnz) << what;
  }
  omp_set_num_threads(saved);
}

TEST(SensKernel, SparseRowDotAndReportLines) {
  SparseRow row;
  row.idx = {1, 3};
  row.val = {0.5f, -2.0f};
  const double T[4] = {100.0, 3.0, 100.0, 0.25};
  EXPECT_EQ(sparse_row_dot(row, T), 1.0);

  vxtest::TempDir dir;
  open_log(dir.file("r.log"));
  ObsSet obs;
  const std::vector<double> full = {1.0, -2.0}, comp = {1.1, -1.8};
  const double err = compression_report(100, 2, 40, &full, &comp, obs);
  close_log();
  EXPECT_NEAR(err, 0.1, 1e-15);
  EXPECT_EQ(vxtest::read_file(dir.file("r.log")),
            "\n\n          Number of non-zeros:        40\n"
            "          Compression   ratio:  5.0000E+00\n\n"
            "      achieved relative error:  1.0000E-01\n\n");
}

// One line per mesh cell: air cells " 1.0E-20", others the value per volume.
TEST(SensKernel, SensitivityModelFileLayout) {
  const Fixture f;
  std::vector<double> v(f.ncell());
  for (std::size_t k = 0; k < v.size(); ++k) v[k] = 1e-3 * (k + 1);
  vxtest::TempDir dir;
  write_sensitivity_model(v, f.mesh, f.above, dir.file("s.txt"));
  const std::vector<std::string> lines = vxtest::read_lines(dir.file("s.txt"));
  ASSERT_EQ(lines.size(), f.mesh.ncells());
  std::size_t r = 0;
  for (int j = 0; j < f.mesh.ny; ++j)
    for (int i = 0; i < f.mesh.nx; ++i)
      for (int k = 0; k < f.mesh.nz; ++k) {
        const std::string& l = lines[f.mesh.cell(i, j, k)];
        if (k < f.above[column_index(f.mesh, i, j)]) {
          EXPECT_EQ(l, " 1.0E-20");
        } else {
          EXPECT_EQ(l, fmt_es(v[r++] / f.mesh.volume(i, j, k), 12, 5));
          EXPECT_EQ(l.size(), 12u);
        }
      }
  EXPECT_EQ(r, v.size());
}

// With every coefficient kept the rebuilt average sensitivity is the exact
// one to single precision.
TEST(SensKernel, UncompressgRebuildsAverageSensitivity) {
  const Fixture f;
  KernelRun r = run_kernel(f, "daub2", "2 0.0");
  std::vector<double> rebuilt;
  uncompressg(f.P(), r.cz, r.cz.rows, rebuilt);
  ASSERT_EQ(rebuilt.size(), f.ncell());
  for (std::size_t k = 0; k < f.ncell(); ++k) EXPECT_NEAR(rebuilt[k], r.avg[k], 1e-5 * r.avg[k]) << k;
}

// A row with the far field: the cells above each column's cut are the
// exact row's bit for bit, the others lie beyond the far-field distance and
// within 1e-7 of their point-mass scale.  On this wider mesh every datum
// (above, beside and inside the mesh) has far cells, and some columns are
// cut part way down.
TEST(SensKernel, FarFieldRowsMatchTheExactRows) {
  const Fixture f(true, 96, 80, 3);
  long long far_cells = 0, exact_cells = 0, cut_columns = 0;
  for (int i = 0; i < f.obs.ndata; ++i) {
    const double x0 = f.obs.x[i], y0 = f.obs.y[i], d0 = f.mesh.ztop - f.obs.z[i];
    NodeTable tab;
    std::vector<double> exact(f.ncell()), far(f.ncell());
    calc_row(tab, f.mesh, f.above, x0, y0, d0, exact);
    calc_row(tab, f.mesh, f.above, x0, y0, d0, far, true);
    ASSERT_TRUE(tab.far);
    std::size_t r = 0;
    long long far_here = 0;
    for (int j = 0; j < f.mesh.ny; ++j)
      for (int ic = 0; ic < f.mesh.nx; ++ic) {
        const int top = f.above[column_index(f.mesh, ic, j)];
        const int cut = tab.col_cut[column_index(f.mesh, ic, j)];
        ASSERT_GE(cut, top);
        ASSERT_LE(cut, f.mesh.nz);
        cut_columns += (cut > top && cut < f.mesh.nz) ? 1 : 0;
        for (int k = top; k < f.mesh.nz; ++k, ++r) {
          if (k < cut) {
            ASSERT_EQ(far[r], exact[r]) << "datum " << i << " cell " << r;
            ++exact_cells;
            continue;
          }
          const double dx = f.mesh.xn[ic + 1] - f.mesh.xn[ic], dy = f.mesh.yn[j + 1] - f.mesh.yn[j];
          const double dz = f.mesh.zn[k + 1] - f.mesh.zn[k];
          const double ux = 0.5 * (f.mesh.xn[ic] + f.mesh.xn[ic + 1]) - x0;
          const double uy = 0.5 * (f.mesh.yn[j] + f.mesh.yn[j + 1]) - y0;
          const double uz = 0.5 * (f.mesh.zn[k] + f.mesh.zn[k + 1]) - d0;
          const double R2 = ux * ux + uy * uy + uz * uz;
          EXPECT_GE(std::sqrt(R2), far_field_ratio * std::max({dx, dy, dz}) * (1 - 1e-12));
          EXPECT_LE(std::fabs(far[r] - exact[r]), 1e-7 * std::fabs(grav_factor) * dx * dy * dz / R2)
              << "datum " << i << " cell " << r;
          ++far_here;
        }
      }
    ASSERT_EQ(r, f.ncell());
    EXPECT_GT(far_here, 0) << "datum " << i;
    far_cells += far_here;
  }
  EXPECT_GT(exact_cells, 0);
  EXPECT_GT(far_cells, exact_cells);
  EXPECT_GT(cut_columns, 0);
}

// The kernel's compressed rows take the far field by default; with
// far_field off they are the coefficients of the closed-form rows exactly,
// and with it on they keep nearly the same coefficients.
TEST(SensKernel, KernelFarFieldSwitch) {
  const Fixture f(true, 96, 80, 3);
  const SensProblem P = f.P();
  const CellLayout L{f.mesh, f.act, f.above};
  std::vector<SparseRow> rows[2];
  for (bool far : {false, true}) {
    Compression cz;
    setup_compression(cz, P, settings_of("daub2", "2 0.001"));
    cz.far_field = far;
    std::vector<double> avg(f.ncell(), 0.0), diag(f.ncell(), 0.0);
    kernel(P, cz, avg, diag);
    rows[far] = cz.rows;
  }
  for (int i = 0; i < f.obs.ndata; ++i) {
    Compression cz;
    setup_compression(cz, P, settings_of("daub2", "2 0.001"));
    const std::vector<double> cube = forward_cube(cz, L, weighted_row(f, i));
    double m = 0.0;
    for (double v : cube) m = std::max(m, std::fabs(v));
    std::vector<int> idx;
    for (std::size_t k = 0; k < cube.size(); ++k)
      if (std::fabs(cube[k]) >= 0.001 * m) idx.push_back(static_cast<int>(k));
    EXPECT_EQ(std::vector<int>(rows[0][i].idx.begin(), rows[0][i].idx.end()), idx) << "datum " << i;
    // The far-field row keeps the same positions but for the odd one at the
    // threshold, with values equal to single precision.
    const SparseRow& a = rows[0][i];
    const SparseRow& b = rows[1][i];
    EXPECT_NEAR(static_cast<double>(b.idx.size()), static_cast<double>(a.idx.size()), 2.0 + 1e-3 * a.idx.size());
    std::size_t q = 0;
    for (std::size_t p = 0; p < a.idx.size(); ++p) {
      while (q < b.idx.size() && b.idx[q] < a.idx[p]) ++q;
      if (q < b.idx.size() && b.idx[q] == a.idx[p]) {
        EXPECT_NEAR(b.val[q], a.val[p], 1e-6 * m) << "datum " << i << " position " << a.idx[p];
      }
    }
  }
}

namespace {

// A sink that keeps what it receives, channel by channel.
struct KeepSink : OutputSink {
  std::string console_text, log_text, warnings;
  long long progress_calls = 0;
  void console(const std::string& t) override { console_text += t; }
  void log(const std::string& t) override { log_text += t; }
  void warning(const std::string& t) override { warnings += t; }
  void progress(long long, long long) override { ++progress_calls; }
  bool empty() const { return console_text.empty() && log_text.empty() && warnings.empty() && progress_calls == 0; }
};

}  // namespace

// The settings: one decision whether rows are compressed, the environment
// read in one place for the exact rows, and a threshold given as numbers
// written for the messages as it was given.
TEST(SensSettings, CompressionDecisionExactRowsAndThresholdText) {
  const struct {
    const char* wavelet;
    bool compressed;
  } names[] = {{"daub2", true}, {"symm4", true}, {"NONE ", false}, {"none", false}, {"nonex", false},
               {"None ", true}, {" NONE", true}};
  for (const auto& c : names) {
    SensSettings s;
    s.wavelet = wavelet_named(c.wavelet);
    EXPECT_EQ(s.compressed(), c.compressed) << c.wavelet;
  }

  const char* saved = std::getenv("VX_EXACT_ROWS");
  const std::string saved_text = saved ? saved : "";
  const struct {
    const char* value;  // nullptr: unset
    bool exact;
  } env[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true}};
  for (const auto& c : env) {
    if (c.value) setenv("VX_EXACT_ROWS", c.value, 1);
    else unsetenv("VX_EXACT_ROWS");
    EXPECT_EQ(exact_rows_from_environment(), c.exact) << (c.value ? c.value : "(unset)");
  }
  if (saved) setenv("VX_EXACT_ROWS", saved_text.c_str(), 1);
  else unsetenv("VX_EXACT_ROWS");

  const struct {
    SensThreshold t;
    long long itol;
    double eps;
    const char* text;
  } given[] = {{SensThreshold::relative_accuracy(0.0), 1, 0.0, "1 0.0"},
               {SensThreshold::relative_accuracy(0.05), 1, 0.05, "1 0.05"},
               {SensThreshold::relative_accuracy(1e-5), 1, 1e-5, "1 1e-05"},
               {SensThreshold::relative_threshold(0.001), 2, 0.001, "2 0.001"},
               {SensThreshold::relative_threshold(2.0), 2, 2.0, "2 2.0"},
               {SensThreshold::relative_threshold(0.1 + 0.2), 2, 0.1 + 0.2, "2 0.30000000000000004"}};
  for (const auto& c : given) {
    EXPECT_EQ(c.t.status, ThresholdText::ok) << c.text;
    EXPECT_EQ(c.t.itol, c.itol) << c.text;
    EXPECT_EQ(c.t.eps, c.eps) << c.text;
    EXPECT_EQ(c.t.text, c.text);
  }
  // A threshold given as numbers stops with the message of its text.
  EXPECT_EXIT(console_to_stderr([] {
                const Fixture f;
                Compression cz;
                SensSettings s;
                s.threshold = SensThreshold::relative_threshold(2.0);
                setup_compression(cz, f.P(), s);
              }),
              testing::ExitedWithCode(1),
              literal("\nERROR: the relative threshold must lie between 0 and 1 when itol = 2; found: 2 2.0"));
}

// The sensitivity call gives the rows, sums, diagonal and report of the steps
// it joins, holds every row on one process, and reports to the sink it is
// given only (nothing reaches the calling thread's own sink).
TEST(SensitivityPipeline, JoinsTheStepsAndReportsToTheSinkGiven) {
  const Fixture f;
  const SensProblem P = f.P();
  for (const char* wavelet : {"daub2", "NONE "}) {
    SCOPED_TRACE(wavelet);
    const KernelRun ref = run_kernel(f, wavelet, "1 0.05", true);
    KeepSink given, caller;
    SensResult r;
    {
      SinkScope scope(caller);
      r = sensitivity_pipeline(P, settings_of(wavelet, "1 0.05"), given);
    }
    EXPECT_TRUE(caller.empty());
    EXPECT_NE(given.console_text.find("Calculating sensitivity matrix ..."), std::string::npos);
    EXPECT_EQ(r.sens_avg, ref.avg);
    EXPECT_EQ(r.file.sens_diag, ref.diag);
    EXPECT_EQ(r.file.row_begin, 0);
    EXPECT_EQ(r.file.row_end, f.obs.ndata);
    EXPECT_EQ(r.file.row_offsets, (std::vector<std::int64_t>{0, f.obs.ndata}));
    if (ref.cz.compressed) {
      EXPECT_TRUE(r.compression.compressed);
      EXPECT_EQ(r.achieved_error, ref.relative_error);
      EXPECT_NE(given.log_text.find("Number of non-zeros:"), std::string::npos);
      EXPECT_NE(given.log_text.find("Estimated relative threshold:"), std::string::npos);
      EXPECT_TRUE(r.file.gfull.empty());
      ASSERT_EQ(r.file.rows.size(), ref.cz.rows.size());
      for (std::size_t i = 0; i < ref.cz.rows.size(); ++i) {
        EXPECT_EQ(r.file.rows[i].idx, ref.cz.rows[i].idx) << "datum " << i;
        EXPECT_EQ(r.file.rows[i].val, ref.cz.rows[i].val) << "datum " << i;
      }
      // The rebuilt average of the diagnostics, from the rows of the result.
      std::vector<double> expect;
      uncompressg(P, ref.cz, ref.cz.rows, expect);
      KeepSink again;
      EXPECT_EQ(compressed_average(P, r, again), expect);
      EXPECT_NE(again.console_text.find("Uncompressing ..."), std::string::npos);
    } else {
      EXPECT_FALSE(r.compression.compressed);
      EXPECT_EQ(r.achieved_error, -1.0);
      EXPECT_NE(given.warnings.find("WARNING: no compression will be used"), std::string::npos);
      EXPECT_EQ(r.file.gfull, ref.cz.gfull);
    }
  }
}
