// The prior ensemble of the sparse stage: the ENSEMBLE line and its members,
// the operator of a member (the run's rows under other cell weights), the
// statistics and bodies of the members, and vxrecov run with the line and the
// option on a small survey (files, their agreement with one another, the
// same bytes from run to run).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>

#include "ensemble_mod.h"
#include "inv_input_mod.h"
#include "sens_operator_mod.h"
#include "weighting_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::read_file;
using vxtest::read_lines;
using vxtest::run_program;
using vxtest::write_file;

namespace {

// Three by three columns of nz cells of 10 m, every cell active, no air.
struct ColumnOfCells {
  Mesh mesh;
  ActiveCells act;
  ColumnCounts above;
  CellLayout L{mesh, act, above};
  explicit ColumnOfCells(int nz)
      : mesh(make_mesh(3, 3, nz, 0.0, 0.0, 0.0, std::vector<double>(3, 10.0), std::vector<double>(3, 10.0),
                       std::vector<double>(static_cast<std::size_t>(nz), 10.0))) {
    act.index.resize(mesh.ncells());
    for (std::size_t c = 0; c < mesh.ncells(); ++c) act.index[c] = static_cast<int>(c) + 1;
    act.ncell = static_cast<int>(mesh.ncells());
  }
};

std::string control_text(const std::string& tail, const std::string& alphas = "null") {
  return "1                  ! mode\n"
         "1.0  0.02          ! chifact, tolc\n"
         "obs.grv            ! data\n"
         "vxrecov.mtx        ! matrix\n"
         "VALUE 0.0          ! initial model\n"
         "VALUE 0.0          ! reference model\n"
         "null               ! active cells\n"
         "VALUE -1.0         ! lower bounds\n"
         "VALUE 1.0          ! upper bounds\n" +
         alphas +
         "               ! alphas\n"
         "SMOOTH_MOD\n"
         "null               ! weighting\n" +
         tail;
}

std::vector<std::string> names(const std::vector<EnsembleMember>& m) {
  std::vector<std::string> v;
  for (const EnsembleMember& x : m) v.push_back(x.name());
  return v;
}

}  // namespace

TEST(EnsembleLine, MembersAndTheirPlaceAmongTheKeywordLines) {
  struct Case {
    const char* what;
    std::string tail;
    std::vector<std::string> members;  // empty: no ensemble
    bool hybrid;
  };
  const std::vector<std::string> defaults = {"depth2", "depth3", "sensitivity", "scales0.5", "scales2"};
  const Case cases[] = {
      {"no line", "SPARSE 0 0 0 0\n", {}, false},
      {"the defaults", "SPARSE 0 0 0 0\nENSEMBLE\n", defaults, false},
      {"members named", "SPARSE 0 0 0 0\nENSEMBLE depth=2.5 distance scales=0.25  ! three\n",
       {"depth2.5", "distance", "scales0.25"}, false},
      {"before SPARSE, METHOD after it", "ENSEMBLE sensitivity depth=3\nSPARSE 1 1 1 1\nMETHOD hybrid\n",
       {"sensitivity", "depth3"}, true},
      {"between SPARSE and METHOD", "SPARSE 0 0 0 0\n\nENSEMBLE\n! note\nMETHOD hybrid\n", defaults, true},
      {"METHOD first", "METHOD hybrid\nENSEMBLE depth=2 depth=3\nSPARSE 0 2 2 2\n", {"depth2", "depth3"}, true},
      // A RESOLUTION line before it must not end the search for the ENSEMBLE line.
      {"after RESOLUTION", "SPARSE 0 0 0 0\nMETHOD hybrid\nRESOLUTION\nENSEMBLE\n", defaults, true},
      {"RESOLUTION first", "RESOLUTION\nENSEMBLE depth=2 depth=3\nSPARSE 0 0 0 0\n", {"depth2", "depth3"}, false},
  };
  for (const Case& c : cases) {
    InversionSettings s;
    std::istringstream in(control_text(c.tail));
    ControlProblem p;
    ASSERT_EQ(parse_inversion_input(in, s, &p), ControlStatus::ok) << c.what << ": " << s.sparse_problem;
    EXPECT_EQ(s.ensemble, !c.members.empty()) << c.what;
    EXPECT_EQ(names(s.ensemble_members), c.members) << c.what;
    EXPECT_EQ(s.hybrid, c.hybrid) << c.what;
    EXPECT_TRUE(s.sparse) << c.what;
  }
}

TEST(EnsembleLine, MalformedLinesNameTheirLineAndTheFault) {
  struct Case {
    std::string tail;
    int line;
    const char* says;
  };
  const Case cases[] = {
      {"SPARSE 0 0 0 0\nEnsemble\n", 14, "in capitals"},
      {"SPARSE 0 0 0 0\nENSEMBEL\n", 14, "resembles ENSEMBLE"},
      {"SPARSE 0 0 0 0\n\tENSEMBLE\n", 14, "control character"},
      {"SPARSE 0 0 0 0\nENSEMBLEdepth=2\n", 14, "begins with the word ENSEMBLE"},
      {"SPARSE 0 0 0 0\nENSEMBLE depth=2\n", 14, "at least two members"},
      {"SPARSE 0 0 0 0\nENSEMBLE depth=2 depth=2.0\n", 14, "given twice"},
      {"SPARSE 0 0 0 0\nENSEMBLE depth=two sensitivity\n", 14, "is not a number"},
      {"SPARSE 0 0 0 0\nENSEMBLE depth=0 sensitivity\n", 14, "above 0 and at most 6"},
      {"SPARSE 0 0 0 0\nENSEMBLE scales=1 sensitivity\n", 14, "not 1"},
      {"SPARSE 0 0 0 0\nENSEMBLE sensitivity=1 depth=2\n", 14, "takes no value"},
      {"SPARSE 0 0 0 0\nENSEMBLE beta=2 depth=3\n", 14, "is not an ENSEMBLE member"},
      {"SPARSE 0 0 0 0\nENSEMBLE\nENSEMBLE depth=2 depth=3\n", 15, "a second ENSEMBLE line"},
      {"ENSEMBLE\n", 13, "needs a SPARSE line"},
      {"SPARSE 2 2 2 2\nENSEMBLE\n", 14, "norm below 2"},
      {"SPARSE 0 0 0 0\nnotes\nENSEMBLE\n", 15, "ends the reading"},
  };
  for (const Case& c : cases) {
    InversionSettings s;
    std::istringstream in(control_text(c.tail));
    ControlProblem p;
    EXPECT_EQ(parse_inversion_input(in, s, &p), ControlStatus::bad_sparse_line) << c.tail;
    EXPECT_EQ(s.sparse_line, c.line) << c.tail;
    EXPECT_NE(s.sparse_problem.find(c.says), std::string::npos) << c.tail << " -> " << s.sparse_problem;
  }
}

// A member's operator is the run's rows with their columns scaled: its
// products are those of the scaled matrix, it holds no rows of its own (a
// change of the base's rows shows through it), and its diagonals are scaled.
TEST(EnsembleOperator, ColumnScaledProductsShareTheBaseRows) {
  const Mesh mesh = make_mesh(3, 2, 2, 0.0, 0.0, 0.0, {1, 2, 3}, {2, 1}, {1, 2});
  MatrixFile mf;
  mf.ndata = 4;
  mf.mesh = mesh;
  mf.ncell_mtx = static_cast<int>(mesh.ncells());
  mf.cell_weight.assign(mf.ncell_mtx, 1.0);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int q = 0; q < mf.ndata * mf.ncell_mtx; ++q) mf.gfull.push_back(static_cast<float>(u(rng)));
  const std::vector<float> g = mf.gfull;
  mf.sens_diag.assign(mf.ncell_mtx, 0.0);
  for (int i = 0; i < mf.ndata; ++i)
    for (int k = 0; k < mf.ncell_mtx; ++k) mf.sens_diag[k] += double(g[i * mf.ncell_mtx + k]) * g[i * mf.ncell_mtx + k];
  std::unique_ptr<SensOperator> base = make_sens_operator(mf);
  const int n = base->width(), nd = base->height();
  std::vector<double> s(n), x(n), v(nd);
  for (int k = 0; k < n; ++k) s[k] = 0.5 + 0.25 * k, x[k] = u(rng);
  for (int i = 0; i < nd; ++i) v[i] = u(rng);
  const ColumnScaledOperator op(*base, s);
  auto check = [&](double row_scale) {
    std::vector<double> d, y, z;
    op.mult(x, d);
    op.mult_transpose(v, y);
    op.normal_mult(x, z);
    std::vector<double> d_ref(nd, 0.0), y_ref(n, 0.0), z_ref(n, 0.0);
    for (int i = 0; i < nd; ++i)
      for (int k = 0; k < n; ++k) {
        const double gik = double(static_cast<float>(row_scale * g[i * n + k])) * s[k];
        d_ref[i] += gik * x[k];
        y_ref[k] += gik * v[i];
      }
    for (int i = 0; i < nd; ++i)
      for (int k = 0; k < n; ++k) z_ref[k] += double(static_cast<float>(row_scale * g[i * n + k])) * s[k] * d_ref[i];
    for (int i = 0; i < nd; ++i) EXPECT_NEAR(d[i], d_ref[i], 1e-12) << i;
    for (int k = 0; k < n; ++k) EXPECT_NEAR(y[k], y_ref[k], 1e-12) << k;
    for (int k = 0; k < n; ++k) EXPECT_NEAR(z[k], z_ref[k], 1e-11) << k;
    const std::vector<double> dg = op.diagonal();
    for (int k = 0; k < n; ++k) {
      double ref = 0.0;
      for (int i = 0; i < nd; ++i) ref += std::pow(double(static_cast<float>(row_scale * g[i * n + k])) * s[k], 2);
      EXPECT_NEAR(dg[k], ref, 1e-11) << k;
    }
  };
  check(1.0);
  for (int k = 0; k < n; ++k) EXPECT_NEAR(op.stored_diagonal()[k], base->stored_diagonal()[k] * s[k] * s[k], 1e-12);
  EXPECT_EQ(op.stored_values(), base->stored_values());
  // The data weighting of the base after the member's operator was made.
  base->scale_rows(std::vector<double>(nd, 2.0));
  check(2.0);
}

// The statistics of hand-made members on a column of cells: the mean,
// spread and agreements per cell, and a body decided when every member
// puts it at one place with one peak, undecided when one member moves it.
TEST(EnsembleStatistics, MeanSpreadAgreementsAndDecidedBodies) {
  const ColumnOfCells col(6);
  const CellLayout& L = col.L;
  const Mesh& mesh = col.mesh;
  auto member = [&](const char* name, int k0, double peak) {
    MemberResult m;
    m.member.kind = MemberKind::depth;
    m.member.value = std::atof(name);
    m.finished = true;
    m.density.assign(mesh.ncells(), 0.0);
    m.density[mesh.cell(1, 1, k0)] = peak;
    m.density[mesh.cell(1, 1, k0 + 1)] = 0.8 * peak;
    m.density[mesh.cell(0, 0, 5)] = -0.01 * peak;  // far weaker than the body: no body
    return m;
  };
  {
    EnsembleResult e;
    e.members = {member("1", 2, 0.4), member("2", 2, 0.5), member("3", 2, 0.6)};
    ensemble_statistics(L, e);
    const std::size_t a = mesh.cell(1, 1, 2), b = mesh.cell(1, 1, 3), c = mesh.cell(0, 0, 5);
    EXPECT_NEAR(e.mean[a], 0.5, 1e-12);
    EXPECT_NEAR(e.spread[a], std::sqrt(0.02 / 3.0), 1e-12);
    EXPECT_NEAR(e.mean[b], 0.4, 1e-12);
    EXPECT_DOUBLE_EQ(e.sign_agreement[a], 1.0);
    EXPECT_DOUBLE_EQ(e.body_agreement[b], 1.0);
    EXPECT_DOUBLE_EQ(e.sign_agreement[mesh.cell(2, 2, 0)], 0.0);  // zero in every member
    EXPECT_DOUBLE_EQ(e.body_agreement[c], 0.0);
    ASSERT_EQ(e.bodies.size(), 1u);
    const EnsembleBody& body = e.bodies[0];
    EXPECT_EQ(body.cells, 2u);
    EXPECT_EQ(body.sign, 1);
    EXPECT_NEAR(body.depth, 30.0, 1e-9);
    EXPECT_NEAR(body.peak_min, 0.4, 1e-12);
    EXPECT_NEAR(body.peak_max, 0.6, 1e-12);
    EXPECT_TRUE(body.depth_decided && body.peak_decided && body.decided);
    for (const MemberBody& m : body.members) EXPECT_NEAR(m.volume, 2000.0, 1e-9);
  }
  {
    // One member puts the body three cells deeper: its depth is not decided.
    EnsembleResult e;
    e.members = {member("1", 1, 0.5), member("2", 1, 0.5), member("3", 4, 0.5)};
    ensemble_statistics(L, e);
    ASSERT_EQ(e.bodies.size(), 1u);
    EXPECT_FALSE(e.bodies[0].depth_decided);
    EXPECT_TRUE(e.bodies[0].peak_decided);
    EXPECT_FALSE(e.bodies[0].decided);
    EXPECT_NEAR(e.bodies[0].depth_max - e.bodies[0].depth_min, 30.0, 1.0);
  }
  {
    // A member that stopped is left out of the statistics and finds no body.
    EnsembleResult e;
    e.members = {member("1", 2, 0.5), member("2", 2, 0.5), member("3", 2, 0.5)};
    e.members[2].finished = false;
    e.members[2].density.assign(mesh.ncells(), 9.0);
    ensemble_statistics(L, e);
    EXPECT_EQ(e.finished, 2);
    EXPECT_NEAR(e.mean[mesh.cell(1, 1, 2)], 0.5, 1e-12);
    ASSERT_EQ(e.bodies.size(), 1u);
    EXPECT_FALSE(e.bodies[0].members[2].found);
    EXPECT_FALSE(e.bodies[0].decided);
  }
}

// The decision on a table of small member sets: a body in column (1, 1) of
// 10 m cells, each member's body `h` cells tall from cell k0 (the top cell
// at the peak, the rest at 0.8 of it), its misfit against the target 100.
TEST(EnsembleStatistics, DecidedRuleOnSmallMemberSets) {
  const ColumnOfCells col(8);
  const CellLayout& L = col.L;
  const Mesh& mesh = col.mesh;
  struct M {
    int k0, h;
    double peak, phid;
    bool finished;
  };
  struct Case {
    const char* what;
    std::vector<M> members;
    int counted;
    bool depth, peak, volume, decided;
  };
  const M a{2, 2, 0.5, 100.0, true};
  const Case cases[] = {
      {"three alike", {a, a, a}, 3, true, true, true, true},
      {"peaks within 1.6", {a, {2, 2, 0.4, 100.0, true}, {2, 2, 0.62, 100.0, true}}, 3, true, true, true, true},
      {"peaks 0.4 to 0.7", {a, {2, 2, 0.4, 100.0, true}, {2, 2, 0.7, 100.0, true}}, 3, true, false, true, false},
      {"one cell deeper", {a, a, {3, 2, 0.5, 100.0, true}}, 3, true, true, true, true},
      {"three cells deeper", {{1, 2, 0.5, 100.0, true}, {1, 2, 0.5, 100.0, true}, {4, 2, 0.5, 100.0, true}}, 3, false,
       true, true, false},
      {"one thin, two thick", {{2, 3, 0.5, 100.0, true}, {2, 3, 0.5, 100.0, true}, {2, 1, 0.5, 100.0, true}}, 3, true,
       true, false, false},
      {"misfits within 5 %", {a, {2, 2, 0.5, 104.0, true}, {2, 2, 0.5, 96.0, true}}, 3, true, true, true, true},
      // A member off the target is left out: its deeper body does not count.
      {"one off the target", {a, a, a, {5, 2, 0.5, 112.0, true}}, 3, true, true, true, true},
      {"a stopped member", {a, a, a, {5, 2, 0.5, 100.0, false}}, 3, true, true, true, true},
      // Fewer than three members left: nothing is decided.
      {"two left", {a, a, {2, 2, 0.5, 80.0, true}}, 2, true, true, true, false},
  };
  for (const Case& c : cases) {
    EnsembleResult e;
    e.target = 100.0;
    e.target_mode = true;
    for (const M& m : c.members) {
      MemberResult r;
      r.member.kind = MemberKind::depth;
      r.member.value = 1.0 + static_cast<double>(e.members.size());
      r.finished = m.finished;
      r.phid = m.phid;
      r.target = 100.0;
      r.density.assign(mesh.ncells(), 0.0);
      for (int k = m.k0; k < m.k0 + m.h; ++k) r.density[mesh.cell(1, 1, k)] = k == m.k0 ? m.peak : 0.8 * m.peak;
      e.members.push_back(r);
    }
    ensemble_statistics(L, e);
    EXPECT_EQ(e.finished, c.counted) << c.what;
    ASSERT_EQ(e.bodies.size(), 1u) << c.what;
    const EnsembleBody& b = e.bodies[0];
    EXPECT_EQ(b.depth_decided, c.depth) << c.what << ": depths " << b.depth_min << " to " << b.depth_max;
    EXPECT_EQ(b.peak_decided, c.peak) << c.what;
    EXPECT_EQ(b.volume_decided, c.volume) << c.what;
    EXPECT_EQ(b.decided, c.decided) << c.what;
  }
}

namespace {

// A 10 x 10 x 6 mesh of 25 m cells with a block of 0.5 g/cm3, 100 surface
// data with noise of 0.005 mGal, the matrix with cell weights 1/(k+1), or
// (depth_prior) the default depth weighting with beta 2 as vxweight makes it
// (seven digits), the prior of an ensemble member depth=2.
struct Block {
  vxtest::TempDir dir;
  explicit Block(bool depth_prior = false) {
    const std::string d = dir.path();
    write_file(d + "/mesh.txt", "10 10 6\n0.0 0.0 0.0\n10*25\n10*25\n6*25\n");
    std::string model, weights, loc = "100\n";
    std::vector<double> w_depth;
    if (depth_prior) {
      const Mesh mesh = make_mesh(10, 10, 6, 0.0, 0.0, 0.0, std::vector<double>(10, 25.0),
                                  std::vector<double>(10, 25.0), std::vector<double>(6, 25.0));
      ObsSet obs;
      for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i) {
          obs.x.push_back(25.0 * (i + 0.5));
          obs.y.push_back(25.0 * (j + 0.5));
          obs.z.push_back(1.0);
        }
      obs.ndata = 100;
      const ColumnCounts above(100, 0);
      w_depth = depth_weighting(mesh, above, default_depth_z0(mesh, above, obs, std::vector<int>(100, 1)), 2.0);
    }
    char buf[200];
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 6; ++k) {
          model += (i >= 4 && i <= 5 && j >= 4 && j <= 5 && k >= 1 && k <= 2) ? "0.5\n" : "0.0\n";
          if (depth_prior) {
            std::snprintf(buf, sizeof buf, "%.6E\n", w_depth[static_cast<std::size_t>((j * 10 + i) * 6 + k)]);
            weights += buf;
          } else {
            weights += std::to_string(1.0 / (k + 1.0)) + "\n";
          }
        }
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 10; ++i) {
        std::snprintf(buf, sizeof buf, "%g %g 1.0\n", 25.0 * (i + 0.5), 25.0 * (j + 0.5));
        loc += buf;
      }
    write_file(d + "/model.den", model);
    write_file(d + "/weights.txt", weights);
    write_file(d + "/obs.loc", loc);
    auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "model.den"}, d);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::mt19937 rng(33);
    std::normal_distribution<double> N01(0.0, 1.0);
    std::string obs = "100\n";
    const auto lines = read_lines(d + "/vxfield.grv");
    for (std::size_t q = 1; q < lines.size(); ++q) {
      std::istringstream in(lines[q]);
      double x, y, z, g;
      if (!(in >> x >> y >> z >> g)) continue;
      std::snprintf(buf, sizeof buf, "%.3f %.3f %.3f %.8e 0.005\n", x, y, z, g + 0.005 * N01(rng));
      obs += buf;
    }
    write_file(d + "/obs.grv", obs);
    write_file(d + "/vxmatrx.inp", "mesh.txt\nobs.grv\nnull\nweights.txt\nNONE\n1 0.01\n0\n");
    r = run_program("vxmatrx", {"vxmatrx.inp"}, d);
    EXPECT_EQ(r.exit_code, 0) << r.out;
  }
};

std::vector<double> model_values(const std::string& path) {
  std::vector<double> v;
  for (const std::string& l : read_lines(path))
    if (!l.empty() && l[0] != '!') v.push_back(std::stod(l));
  return v;
}

// The file's content without its run identifier line.
std::string body_of(const std::string& path) {
  std::string t = read_file(path);
  if (t.rfind("! run identifier", 0) == 0) t = t.substr(t.find('\n') + 1);
  return t;
}

}  // namespace

TEST(EnsembleRun, VxrecovWritesTheMembersAndWhatTheyAgreeOn) {
  const Block c;
  const std::string members = "ENSEMBLE depth=3 scales=0.5 sensitivity\n";
  write_file(c.dir.file("ctl.inp"), control_text("SPARSE 0 0 0 0\n" + members));
  const auto r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const char* names[] = {"depth3", "scales0.5", "sensitivity"};
  for (const char* n : names)
    EXPECT_NE(r.out.find(std::string("Ensemble member ") + n + ": "), std::string::npos) << n << r.out;
  EXPECT_NE(r.out.find("Ensemble: 3 of 3 members in the statistics; "), std::string::npos) << r.out;
  EXPECT_NE(read_file(c.dir.file("vxrecov.log")).find("prior ensemble: depth=3 scales=0.5 sensitivity\n"),
            std::string::npos);

  // The mean and spread files are those of the member files.
  std::vector<std::vector<double>> m;
  for (const char* n : names) m.push_back(model_values(c.dir.file(std::string("vxrecov_ens_") + n + ".den")));
  const std::vector<double> mean = model_values(c.dir.file("vxrecov_ens_mean.den"));
  const std::vector<double> spread = model_values(c.dir.file("vxrecov_ens_spread.den"));
  const std::vector<double> sign = model_values(c.dir.file("vxrecov_ens_sign.den"));
  const std::vector<double> body = model_values(c.dir.file("vxrecov_ens_body.den"));
  ASSERT_EQ(mean.size(), 600u);
  for (const auto& v : m) ASSERT_EQ(v.size(), 600u);
  double peak = 0.0;
  for (std::size_t q = 0; q < 600; ++q) {
    const double avg = (m[0][q] + m[1][q] + m[2][q]) / 3.0;
    double var = 0.0;
    for (const auto& v : m) var += (v[q] - avg) * (v[q] - avg);
    EXPECT_NEAR(mean[q], avg, 1e-5 * (1.0 + std::fabs(avg))) << q;
    EXPECT_NEAR(spread[q], std::sqrt(var / 3.0), 2e-5) << q;
    EXPECT_TRUE(sign[q] == 0.0 || std::fabs(sign[q] * 3.0 - std::round(sign[q] * 3.0)) < 1e-4) << q;
    EXPECT_TRUE(body[q] >= 0.0 && body[q] <= 1.0) << q;
    peak = std::max(peak, mean[q]);
  }
  EXPECT_GT(peak, 0.1);
  const std::string table = read_file(c.dir.file("vxrecov_ensemble.txt"));
  EXPECT_NE(table.find("body 1 positive"), std::string::npos) << table;
  for (const char* n : names) EXPECT_NE(table.find(std::string("\n") + n + " "), std::string::npos) << n;

  // The option asks for the same members; a fixed thread count gives the
  // same bytes; the earlier run's ensemble files are set aside with it.
  const std::string first = body_of(c.dir.file("vxrecov_ens_mean.den")) +
                            body_of(c.dir.file("vxrecov_ens_sensitivity.den")) +
                            body_of(c.dir.file("vxrecov_ensemble.txt"));
  write_file(c.dir.file("ctl.inp"), control_text("SPARSE 0 0 0 0\n"));
  const auto r2 = run_program("vxrecov", {"ctl.inp", "2", "-ensemble=depth=3,scales=0.5,sensitivity"}, c.dir.path());
  ASSERT_EQ(r2.exit_code, 0) << r2.out;
  EXPECT_EQ(body_of(c.dir.file("vxrecov_ens_mean.den")) + body_of(c.dir.file("vxrecov_ens_sensitivity.den")) +
                body_of(c.dir.file("vxrecov_ensemble.txt")),
            first);
  EXPECT_TRUE(vxtest::file_exists(c.dir.file("vxrecov_previous/vxrecov_ens_mean.den")));

  // Without a sparse stage there is nothing to vary: an ERROR, exit 1.
  write_file(c.dir.file("ctl.inp"), control_text(""));
  const auto r3 = run_program("vxrecov", {"ctl.inp", "1", "-ensemble"}, c.dir.path());
  EXPECT_EQ(r3.exit_code, 1);
  EXPECT_NE(r3.out.find("ERROR: the option -ensemble varies the sparse stage"), std::string::npos) << r3.out;
  const auto r4 = run_program("vxrecov", {"ctl.inp", "1", "-ensemble=depth=2,bogus"}, c.dir.path());
  EXPECT_EQ(r4.exit_code, 1);
  EXPECT_NE(r4.out.find("\"bogus\" is not an ENSEMBLE member"), std::string::npos) << r4.out;
}

// How the members share the threads: T / n threads each (at least one), as
// many at once as that allows; one at a time under several ranks; the
// threads per member asked for (the measurement knob) override the choice.
TEST(EnsembleLayout, MembersSideBySideAsTheThreadsAllow) {
  struct Case {
    int threads;
    std::size_t members;
    int ranks, asked, at_once, member_threads;
  };
  const Case cases[] = {
      {1, 5, 1, 0, 1, 1},  {2, 5, 1, 0, 2, 1},  {4, 5, 1, 0, 4, 1},  {5, 5, 1, 0, 5, 1}, {8, 5, 1, 0, 5, 1},
      {16, 5, 1, 0, 5, 3}, {12, 3, 1, 0, 3, 4}, {2, 2, 1, 0, 2, 1},  {2, 5, 2, 0, 1, 2}, {8, 5, 4, 0, 1, 8},
      {2, 5, 1, 2, 1, 2},  {4, 5, 1, 2, 2, 2},  {2, 5, 1, 9, 1, 2},  {3, 2, 1, 1, 2, 1},
  };
  for (const Case& c : cases) {
    const EnsembleLayout l = ensemble_layout(c.threads, c.members, c.ranks, c.asked);
    EXPECT_EQ(l.at_once, c.at_once) << c.threads << " threads, " << c.members << " members, " << c.ranks << " ranks";
    EXPECT_EQ(l.member_threads, c.member_threads) << c.threads << " threads, " << c.members << " members";
    EXPECT_LE(l.at_once * l.member_threads, std::max(c.threads, 1));
  }
}

// Members side by side (two at a time, one thread each) give the bytes of
// one member at a time on both threads, run after run; a member whose prior
// is the run's (depth=2 over a matrix made with vxweight's depth weights) is
// the run's own sparse stage, not run again.
TEST(EnsembleRun, SideBySideMembersGiveTheBytesOfOneAtATime) {
  const Block c(true);
  write_file(c.dir.file("ctl.inp"), control_text("SPARSE 0 0 0 0\nENSEMBLE depth=2 depth=3 scales=0.5\n"));
  auto files = [&] {
    return body_of(c.dir.file("vxrecov_ens_depth2.den")) + body_of(c.dir.file("vxrecov_ens_depth3.den")) +
           body_of(c.dir.file("vxrecov_ens_scales0.5.den")) + body_of(c.dir.file("vxrecov_ens_mean.den")) +
           body_of(c.dir.file("vxrecov_ens_body.den")) + body_of(c.dir.file("vxrecov_ensemble.txt"));
  };
  auto r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Ensemble member depth2 (the run's own sparse stage): "), std::string::npos) << r.out;
  EXPECT_NE(read_file(c.dir.file("vxrecov.log")).find("Ensemble: 2 members at a time, 1 thread each"),
            std::string::npos);
  EXPECT_NE(read_file(c.dir.file("vxrecov_ensemble.txt")).find("! depth2: the run's own sparse stage"),
            std::string::npos);
  // The member's model is the run's last one.
  int last = 0;
  for (const std::string& l : read_lines(c.dir.file("vxrecov.out")))
    if (!l.empty() && l[0] != '!') last = std::atoi(l.c_str());
  char name[32];
  std::snprintf(name, sizeof name, "vxrecov_%03d.den", last);
  const std::vector<double> own = model_values(c.dir.file(name));
  const std::vector<double> member = model_values(c.dir.file("vxrecov_ens_depth2.den"));
  ASSERT_EQ(own.size(), member.size());
  for (std::size_t q = 0; q < own.size(); ++q) EXPECT_NEAR(member[q], own[q], 1e-5 * (1.0 + std::fabs(own[q]))) << q;

  const std::string first = files();
  r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(files(), first) << "two runs with two threads differ";
  r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path(), {"VX_ENSEMBLE_MEMBER_THREADS=2"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(read_file(c.dir.file("vxrecov.log")).find("Ensemble: one member at a time, 2 threads"),
            std::string::npos);
  EXPECT_EQ(files(), first) << "one member at a time differs from two side by side";
  r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path(), {"VX_ENSEMBLE_MEMBER_THREADS=two"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR: VX_ENSEMBLE_MEMBER_THREADS must be a whole number"), std::string::npos) << r.out;
}

// A member's length scales are the run's (SPARSE scales=F) times its own
// factor: scales=0.5 under SPARSE ... scales=2 is the stage a run with the
// plain SPARSE line makes.
TEST(EnsembleRun, ScalesMembersMultiplyTheRunsScales) {
  const Block c;
  auto final_model = [&] {
    int last = 0;
    for (const std::string& l : read_lines(c.dir.file("vxrecov.out")))
      if (!l.empty() && l[0] != '!') last = std::atoi(l.c_str());
    char name[32];
    std::snprintf(name, sizeof name, "vxrecov_%03d.den", last);
    return model_values(c.dir.file(name));
  };
  write_file(c.dir.file("ctl.inp"), control_text("SPARSE 0 0 0 0\n"));
  auto r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<double> plain = final_model();
  write_file(c.dir.file("ctl.inp"), control_text("SPARSE 0 0 0 0 scales=2\nENSEMBLE scales=0.5 depth=3\n"));
  r = run_program("vxrecov", {"ctl.inp", "2"}, c.dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const std::vector<double> member = model_values(c.dir.file("vxrecov_ens_scales0.5.den"));
  const std::vector<double> own = final_model();
  ASSERT_EQ(plain.size(), member.size());
  ASSERT_EQ(own.size(), member.size());
  double peak = 0.0, dmax = 0.0, dother = 0.0;
  for (std::size_t q = 0; q < plain.size(); ++q) {
    peak = std::max(peak, std::fabs(plain[q]));
    dmax = std::max(dmax, std::fabs(member[q] - plain[q]));
    dother = std::max(dother, std::fabs(own[q] - plain[q]));
  }
  EXPECT_GT(peak, 0.1);
  EXPECT_LE(dmax, 1e-4 * peak);
  EXPECT_GT(dother, 1e-2 * peak);  // the run's own stage (scales=2) is another model
}
