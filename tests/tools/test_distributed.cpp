// Reproducible runs and runs over several MPI ranks, black box on the small
// bundled-style survey (16 x 16 x 10 cells, 103 data):
// - two runs with 2 threads give identical bytes of every output file;
// - under mpirun -np 2 and -np 3 (one thread per rank) vxmatrx writes the
//   same row records as one process and a diagonal equal to rounding,
//   vxfield and vxsynth the same files, and vxrecov the same iterations and
//   misfit, a model within 1e-4 of its largest value;
// - a stop on one rank only ends every rank with status 1 and one message.
// The MPI cases are skipped in a build without MPI or without mpirun.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dist_mod.h"
#include "matrix_file_mod.h"
#include "run_lock_mod.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using vxtest::run_program;

// Environment of mpirun in a container without a network: shared memory
// between the ranks of this machine only.
const std::vector<std::string> mpi_env = {"OMPI_MCA_btl=self,vader", "OMPI_MCA_plm=isolated",
                                          "OMPI_MCA_btl_vader_single_copy_mechanism=none",
                                          "OMPI_MCA_rmaps_base_oversubscribe=1", "OMP_NUM_THREADS=1"};

std::string mpirun_path() {
  for (const char* p : {"/usr/bin/mpirun", "/usr/local/bin/mpirun"})
    if (fs::exists(p)) return p;
  return "";
}

// per_node > 0: the ranks grouped per_node by per_node into nodes (as if on
// several machines); 0: all ranks of this machine form one node.
// grace_ms >= 0: the wait of a rank other than 0 before it claims a stop.
vxtest::RunResult mpirun(int np, const std::string& prog, const std::vector<std::string>& args,
                         const std::string& cwd, int per_node = 0, int grace_ms = -1) {
  std::vector<std::string> a = {"--allow-run-as-root", "--oversubscribe", "-np", std::to_string(np)};
  std::vector<std::string> env = mpi_env;
  if (per_node > 0) {
    env.push_back("VX_RANKS_PER_NODE=" + std::to_string(per_node));
    a.insert(a.end(), {"-x", "VX_RANKS_PER_NODE"});
  }
  if (grace_ms >= 0) {
    env.push_back("VX_STOP_GRACE_MS=" + std::to_string(grace_ms));
    a.insert(a.end(), {"-x", "VX_STOP_GRACE_MS"});
  }
  a.push_back(std::string(VX_BIN_DIR) + "/" + prog);
  a.insert(a.end(), args.begin(), args.end());
  return run_program(mpirun_path(), a, cwd, env);
}

// The small survey with its matrix input, in `dir`.
void make_survey(const std::string& dir) {
  ASSERT_EQ(run_program("vxsurvey", {"make", "small"}, dir).exit_code, 0);
  ASSERT_EQ(run_program("vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat"}, dir).exit_code, 0);
  ASSERT_EQ(run_program("vxsurvey", {"noise", "vxfield.grv", "obs.grv"}, dir).exit_code, 0);
  ASSERT_EQ(run_program("vxweight", {"mesh.txt", "obs.loc", "topo.dat", "distance"}, dir).exit_code, 0);
}

// A copy of the survey's inputs in a new folder `name` of `dir`.
std::string copy_inputs(const std::string& dir, const std::string& name) {
  const std::string to = dir + "/" + name;
  fs::create_directory(to);
  for (const char* f :
       {"mesh.txt", "obs.loc", "obs.grv", "topo.dat", "weights.txt", "vxmatrx.inp", "vxrecov.inp", "true_model.den"})
    fs::copy_file(dir + "/" + f, to + "/" + f);
  return to;
}

// Every file a run leaves, without the lines that carry the date, the
// elapsed time or the run identifier (new for every run).
std::string outputs_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string all;
  for (const std::string& n : names) {
    if (n.rfind("vxrecov", 0) != 0 && n.rfind("sensitivity", 0) != 0) continue;
    all += "== " + n + "\n";
    for (const std::string& line : vxtest::read_lines(dir + "/" + n))
      if (line.find(" on: ") == std::string::npos && line.find("cpu time:") == std::string::npos &&
          line.find("wall time:") == std::string::npos && line.find("peak memory:") == std::string::npos &&
          line.rfind("! run identifier: ", 0) != 0 &&
          line.find("files of the earlier run") == std::string::npos)
        all += line + "\n";
  }
  return all;
}

struct Iteration {
  int it = 0, cg = 0;
  double phid = 0.0;
};
// The last iteration line of vxrecov.out.
Iteration last_iteration(const std::string& dir) {
  Iteration r;
  for (const std::string& l : vxtest::read_lines(dir + "/vxrecov.out")) {
    if (l.empty() || l[0] == '!') continue;
    std::istringstream s(l);
    double v[8];
    Iteration q;
    if (!(s >> q.it)) continue;
    for (double& x : v) s >> x;
    s >> q.cg;
    q.phid = v[1];
    r = q;
  }
  return r;
}

std::vector<double> model_values(const std::string& path) {
  std::vector<double> v;
  for (const std::string& l : vxtest::read_lines(path))
    if (l.empty() || l[0] != '!') v.push_back(std::strtod(l.c_str(), nullptr));
  return v;
}

std::string den_name(int it) {
  char b[32];
  std::snprintf(b, sizeof b, "vxrecov_%03d.den", it);
  return b;
}

}  // namespace

TEST(Reproducible, TwoThreadsGiveTheSameBytesEveryRun) {
  vxtest::TempDir dir;
  make_survey(dir.path());
  std::string first;
  for (const char* name : {"one", "two"}) {
    const std::string wd = copy_inputs(dir.path(), name);
    ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "2"}, wd).exit_code, 0);
    const auto r = run_program("vxrecov", {"vxrecov.inp", "2"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const std::string out = outputs_of(wd) + vxtest::read_file(wd + "/vxrecov.mtx");
    if (first.empty())
      first = out;
    else
      EXPECT_TRUE(out == first) << "the second run's files differ";
  }
}

TEST(Distributed, RanksGiveTheResultsOfOneProcess) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  make_survey(dir.path());
  const std::string one = copy_inputs(dir.path(), "np1");
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, one).exit_code, 0);
  ASSERT_EQ(run_program("vxrecov", {"vxrecov.inp", "1"}, one).exit_code, 0);
  ASSERT_EQ(run_program("vxsynth", {"vxrecov.mtx", "obs.loc", "true_model.den"}, one).exit_code, 0);
  const std::vector<std::string> field_components = {"vxfield_gzz.grv", "vxfield_gx.grv"};
  ASSERT_EQ(run_program("vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat", "components=gzz,gx"}, one)
                .exit_code,
            0);
  const std::string mtx1 = vxtest::read_file(one + "/vxrecov.mtx");
  const vx::MatrixFile m1 = vx::read_matrix_file(one + "/vxrecov.mtx");
  const Iteration it1 = last_iteration(one);
  ASSERT_GT(it1.it, 0);
  // METHOD hybrid on one process, for the ranks below.
  vxtest::write_file(one + "/hybrid.inp", vxtest::read_file(one + "/vxrecov.inp") + "METHOD hybrid\n");
  const std::string one_h = copy_inputs(dir.path(), "np1h");
  fs::copy_file(one + "/vxrecov.mtx", one_h + "/vxrecov.mtx");
  fs::copy_file(one + "/hybrid.inp", one_h + "/hybrid.inp");
  ASSERT_EQ(run_program("vxrecov", {"hybrid.inp", "1"}, one_h).exit_code, 0);
  const Iteration hy1 = last_iteration(one_h);
  const std::vector<double> hmodel1 = model_values(one_h + "/" + den_name(hy1.it));
  const std::vector<double> model1 = model_values(one + "/" + den_name(it1.it));
  double peak = 0.0;
  for (double v : model1)
    if (v != -100.0) peak = std::max(peak, std::fabs(v));

  // Ranks of one machine share the inversion's model-space work; with 2
  // ranks per node, 3 ranks make a node of two and a node of one, whose
  // leaders add their sums across the nodes.
  const struct {
    int np, per_node;
  } cases[] = {{2, 0}, {3, 0}, {3, 2}};
  for (const auto& c : cases) {
    const int np = c.np;
    SCOPED_TRACE("np " + std::to_string(np) + ", ranks per node " + std::to_string(c.per_node));
    const std::string wd = copy_inputs(dir.path(), "np" + std::to_string(np) + "x" + std::to_string(c.per_node));
    auto r = mpirun(np, "vxmatrx", {"vxmatrx.inp"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(vxtest::count_of(r.out, "Writing out the matrix."), 1);
    // Row records: the same bytes; the diagonal (sums over the ranks) equal
    // to rounding; the locations the same; the checksums the same but the
    // diagonal's.
    const std::string mtx = vxtest::read_file(wd + "/vxrecov.mtx");
    ASSERT_EQ(mtx.size(), mtx1.size());
    const std::size_t sums_at =
        mtx.size() - (vx::mtx_record::checksums_bytes(vx::mtx_record::records_before_checksums(m1.ndata, true)) + 8);
    const std::size_t diag_at = sums_at - (8 + 24 * m1.ndata + 4 + 8) - (8 * m1.ncell_mtx + 8);
    EXPECT_TRUE(mtx.compare(0, diag_at, mtx1, 0, diag_at) == 0) << "row records differ";
    const std::size_t loc_at = diag_at + 8 * m1.ncell_mtx + 8;
    const std::size_t diag_sum_at = sums_at + 4 + 8 + 4 * (6 + static_cast<std::size_t>(m1.ndata));
    EXPECT_TRUE(mtx.compare(loc_at, diag_sum_at - loc_at, mtx1, loc_at, diag_sum_at - loc_at) == 0);
    EXPECT_TRUE(mtx.compare(diag_sum_at + 4, std::string::npos, mtx1, diag_sum_at + 4, std::string::npos) == 0);
    const vx::MatrixFile mp = vx::read_matrix_file(wd + "/vxrecov.mtx");
    for (int k = 0; k < m1.ncell_mtx; ++k) EXPECT_NEAR(mp.sens_diag[k], m1.sens_diag[k], 1e-13 * m1.sens_diag[k]);
    for (const char* f : {"sensitivity.txt"})
      EXPECT_EQ(vxtest::read_file(wd + "/" + f), vxtest::read_file(one + "/" + f)) << f;
    for (const auto& e : fs::directory_iterator(wd))  // no temporary of the shared write is left
      EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();

    // Field and prediction: each datum computed whole by one rank.
    r = mpirun(np, "vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(vxtest::read_file(wd + "/vxfield.grv"), vxtest::read_file(dir.file("vxfield.grv")));
    r = mpirun(np, "vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat", "components=gzz,gx"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const auto& f : field_components)
      EXPECT_EQ(vxtest::read_file(wd + "/" + f), vxtest::read_file(one + "/" + f)) << f;
    r = mpirun(np, "vxsynth", {"vxrecov.mtx", "obs.loc", "true_model.den"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(vxtest::read_file(wd + "/vxsynth.grv"), vxtest::read_file(one + "/vxsynth.grv"));

    // Inversion: same iterations, misfit to 4 digits, model within 1e-4 of
    // its largest value.  The sums over the ranks differ from one process in
    // the last bits only, but the solver stops on a residual threshold, so a
    // step may end one CG pass earlier or later; that moves the model by
    // about 1e-4 of its peak on this survey (as 1 against 2 threads did
    // before the thread sums were fixed).
    r = mpirun(np, "vxrecov", {"vxrecov.inp"}, wd, c.per_node);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(vxtest::count_of(r.out, "Inversion completed."), 1);
    const Iteration itp = last_iteration(wd);
    EXPECT_EQ(itp.it, it1.it);
    EXPECT_NEAR(itp.phid, it1.phid, 1e-4 * it1.phid);
    const std::vector<double> model = model_values(wd + "/" + den_name(itp.it));
    ASSERT_EQ(model.size(), model1.size());
    double dmax = 0.0;
    for (std::size_t q = 0; q < model.size(); ++q) dmax = std::max(dmax, std::fabs(model[q] - model1[q]));
    EXPECT_LE(dmax, 1e-4 * peak);
    EXPECT_NE(r.out.find("\n      MPI processes.  # of ranks:  " + std::to_string(np) + "\n"), std::string::npos)
        << r.out;

    // METHOD hybrid: the rows of one process (the products' sums over the
    // ranks differ in the last bits); the same bytes in two runs.
    vxtest::write_file(wd + "/hybrid.inp", vxtest::read_file(wd + "/vxrecov.inp") + "METHOD hybrid\n");
    std::string first;
    for (int run = 0; run < 2; ++run) {
      r = mpirun(np, "vxrecov", {"hybrid.inp"}, wd, c.per_node);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      const std::string out = outputs_of(wd);
      if (run == 0) first = out;
      else EXPECT_TRUE(out == first) << "two runs with the same rank count differ";
    }
    const Iteration hyp = last_iteration(wd);
    EXPECT_EQ(hyp.it, hy1.it);
    EXPECT_NEAR(hyp.phid, hy1.phid, 1e-4 * hy1.phid);
    EXPECT_NEAR(hyp.cg, hy1.cg, 1);
    const std::vector<double> hmodel = model_values(wd + "/" + den_name(hyp.it));
    ASSERT_EQ(hmodel.size(), hmodel1.size());
    dmax = 0.0;
    for (std::size_t q = 0; q < hmodel.size(); ++q) dmax = std::max(dmax, std::fabs(hmodel[q] - hmodel1[q]));
    EXPECT_LE(dmax, 1e-4 * peak);
    std::remove((wd + "/vxrecov.mtx").c_str());
  }
}

// A prior ensemble under mpirun -np 2: the members run one after another,
// every rank in every product; the members end as on one process (same
// steps), the run's own stage stands for the member with its prior, and the
// mean model and bodies are those of one process to the rounding of the
// ranks' sums.  Two runs with two ranks give the same bytes.
TEST(Distributed, EnsembleUnderRanksGivesTheMembersOfOneProcess) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  make_survey(dir.path());
  const std::string one = copy_inputs(dir.path(), "np1");
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, one).exit_code, 0);
  const std::string ctl = vxtest::read_file(one + "/vxrecov.inp") + "SPARSE 0 0 0 0\nENSEMBLE distance depth=3\n";
  vxtest::write_file(one + "/ens.inp", ctl);
  auto r = run_program("vxrecov", {"ens.inp", "1"}, one);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Member lines: name, end and steps (the ranks' sums differ from one
  // process in the last bits, so a step may take a CG pass more or less and
  // the misfit differ in its last digits); the CG passes of each.
  auto members = [](const std::string& out) {
    std::string m;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("Ensemble member ", 0) == 0) m += l.substr(0, l.find(" steps, ")) + "\n";
    return m;
  };
  auto passes = [](const std::string& out) {
    std::vector<int> v;
    std::istringstream in(out);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("Ensemble member ", 0) == 0) {
        const std::size_t at = l.find(" steps, ");
        v.push_back(at == std::string::npos ? -1 : std::atoi(l.c_str() + at + 8));
      }
    return v;
  };
  const std::string members1 = members(r.out), out1 = r.out;
  const std::vector<int> passes1 = passes(r.out);
  EXPECT_NE(members1.find("Ensemble member distance (the run's own sparse stage): "), std::string::npos) << r.out;
  const std::vector<double> mean1 = model_values(one + "/vxrecov_ens_mean.den");
  double peak = 0.0;
  for (double v : mean1)
    if (v != -100.0) peak = std::max(peak, std::fabs(v));
  ASSERT_GT(peak, 0.0);
  auto summary = [](const std::string& out) {
    const std::size_t at = out.find("Ensemble: ");
    return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
  };

  const std::string wd = copy_inputs(dir.path(), "np2");
  fs::copy_file(one + "/vxrecov.mtx", wd + "/vxrecov.mtx");
  vxtest::write_file(wd + "/ens.inp", ctl);
  std::string first;
  for (int run = 0; run < 2; ++run) {
    r = mpirun(2, "vxrecov", {"ens.inp"}, wd);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(members(r.out), members1) << r.out;
    const std::vector<int> p = passes(r.out);
    ASSERT_EQ(p.size(), passes1.size());
    for (std::size_t q = 0; q < p.size(); ++q) EXPECT_NEAR(p[q], passes1[q], 0.03 * passes1[q]) << r.out;
    EXPECT_EQ(summary(r.out), summary(out1));
    std::string out;
    for (const char* f : {"vxrecov_ens_distance.den", "vxrecov_ens_depth3.den",
                          "vxrecov_ens_mean.den", "vxrecov_ens_body.den", "vxrecov_ensemble.txt"}) {
      const std::vector<std::string> lines = vxtest::read_lines(wd + "/" + f);
      for (std::size_t q = lines.empty() || lines[0].rfind("! run identifier", 0) != 0 ? 0 : 1; q < lines.size(); ++q)
        out += lines[q] + "\n";
    }
    if (run == 0) first = out;
    else EXPECT_TRUE(out == first) << "two runs with two ranks differ";
  }
  EXPECT_NE(vxtest::read_file(wd + "/vxrecov.log").find("Ensemble: one member at a time, 1 thread"), std::string::npos);
  const std::vector<double> mean2 = model_values(wd + "/vxrecov_ens_mean.den");
  ASSERT_EQ(mean2.size(), mean1.size());
  double dmax = 0.0;
  for (std::size_t q = 0; q < mean1.size(); ++q) dmax = std::max(dmax, std::fabs(mean2[q] - mean1[q]));
  EXPECT_LE(dmax, 1e-2 * peak);
}

// RESOLUTION under mpirun: every rank reads its own rows into the local
// estimate's windows, the windows are gathered and the tiles shared out: the
// values of one process (to the hybrid solve's last bits), the log naming
// the local estimate, one line on the console.
TEST(Distributed, ResolutionOfRanksIsThatOfOneProcess) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  make_survey(dir.path());
  const std::string one = copy_inputs(dir.path(), "np1");
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, one).exit_code, 0);
  vxtest::write_file(one + "/res.inp", vxtest::read_file(one + "/vxrecov.inp") + "METHOD hybrid\nRESOLUTION\n");
  ASSERT_EQ(run_program("vxrecov", {"res.inp", "1"}, one).exit_code, 0);
  const std::vector<double> r1 = model_values(one + "/vxrecov_resolution.den");
  const std::string wd = copy_inputs(dir.path(), "np2");
  fs::copy_file(one + "/vxrecov.mtx", wd + "/vxrecov.mtx");
  fs::copy_file(one + "/res.inp", wd + "/res.inp");
  const auto r = mpirun(2, "vxrecov", {"res.inp"}, wd);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(vxtest::count_of(r.out, ": local estimate on "), 1) << r.out;
  const std::vector<double> r2 = model_values(wd + "/vxrecov_resolution.den");
  ASSERT_EQ(r2.size(), r1.size());
  double top = 0.0;
  for (double v : r1) top = std::max(top, v);
  ASSERT_GT(top, 0.0);
  for (std::size_t q = 0; q < r1.size(); ++q) EXPECT_NEAR(r2[q], r1[q], 1e-3 * top) << "cell " << q;
}

TEST(Distributed, AStopOnOneRankEndsEveryRankWithOneMessage) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  make_survey(dir.path());
  const std::string wd = copy_inputs(dir.path(), "stop");
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, wd).exit_code, 0);
  // A NaN in the last row: only the last rank reads it.
  const std::string good_mtx = vxtest::read_file(wd + "/vxrecov.mtx");
  std::string mtx = good_mtx;
  const vx::MatrixFile m = vx::read_matrix_file(wd + "/vxrecov.mtx");
  const std::size_t sums = vx::mtx_record::checksums_bytes(vx::mtx_record::records_before_checksums(m.ndata, true)) + 8;
  const std::size_t last_value = mtx.size() - sums - (8 + 24 * m.ndata + 4 + 8) - (8 * m.ncell_mtx + 8) - 4 - 4;
  const float nan = std::nanf("");
  std::memcpy(&mtx[last_value], &nan, 4);
  vxtest::write_file(wd + "/vxrecov.mtx", mtx);
  auto r = mpirun(2, "vxrecov", {"vxrecov.inp"}, wd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(vxtest::count_of(r.out, "ERROR reading sensitivity file vxrecov.mtx"), 1) << r.out;
  // A flipped mantissa bit there instead (a valid number): the last rank's
  // check of its rows against the checksum record finds it.
  mtx = good_mtx;
  mtx[last_value + 1] ^= 0x04;
  vxtest::write_file(wd + "/vxrecov.mtx", mtx);
  r = mpirun(2, "vxrecov", {"vxrecov.inp"}, wd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(vxtest::count_of(r.out, "ERROR reading sensitivity file vxrecov.mtx\nRecord " +
                                        std::to_string(6 + m.ndata) + " (the row of datum " +
                                        std::to_string(m.ndata) + ") does not match the checksum"),
            1)
      << r.out;
  // A stop every rank meets (a missing observation file): one message too.
  vxtest::write_file(wd + "/vxrecov.mtx", good_mtx);
  std::remove((wd + "/obs.grv").c_str());
  r = mpirun(3, "vxrecov", {"vxrecov.inp"}, wd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(vxtest::count_of(r.out, "ERROR: data file not found"), 1) << r.out;
  // One message does not hang on timing: the first rank to stop claims the
  // console, whoever it is and however late the others come.  Without the
  // wait of the other ranks all three stop together.
  for (int run = 0; run < 3; ++run) {
    r = mpirun(3, "vxrecov", {"vxrecov.inp"}, wd, 0, 0);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(vxtest::count_of(r.out, "ERROR: data file not found"), 1) << r.out;
  }
  // Only the first rank takes the lock of the folder: while another run
  // holds it, every rank ends with one message; then the ranks run together.
  {
    const vx::RunLock held("vxfield", wd);
    r = mpirun(2, "vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat"}, wd);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(vxtest::count_of(r.out, "ERROR: another vxfield run is active in this folder"), 1) << r.out;
  }
  r = mpirun(2, "vxfield", {"mesh.txt", "obs.loc", "true_model.den", "topo.dat"}, wd);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(vxtest::file_exists(wd + "/.vxfield.lock"));
}

// Ranks started in different folders (mpirun -np 1 -wdir A prog : -np 1
// -wdir B prog) read different valid files: every program stops at once
// with one ERROR that names the file, instead of running apart into
// different collectives.
TEST(Distributed, RanksThatReadOtherFilesStopNamingTheFile) {
  if (!vx::dist::have_mpi() || mpirun_path().empty()) GTEST_SKIP() << "no MPI";
  vxtest::TempDir dir;
  make_survey(dir.path());
  const std::string a = copy_inputs(dir.path(), "A"), b = copy_inputs(dir.path(), "B");
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, a).exit_code, 0);
  fs::copy_file(a + "/vxrecov.mtx", b + "/vxrecov.mtx");
  // B's data: every value doubled (same locations, same count).
  {
    const std::vector<std::string> lines = vxtest::read_lines(b + "/obs.grv");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      double x, y, z, g, sd;
      char buf[200];
      if (i > 0 && (in >> x >> y >> z >> g >> sd)) {
        std::snprintf(buf, sizeof buf, "%.6f %.6f %.6f %.6e %.6e", x, y, z, 2 * g, sd);
        text += std::string(buf) + "\n";
      } else {
        text += lines[i] + "\n";
      }
    }
    vxtest::write_file(b + "/obs.grv", text);
  }
  auto mpmd = [&](const std::string& prog, const std::vector<std::string>& args) {
    std::vector<std::string> v = {"--allow-run-as-root", "--oversubscribe"};
    for (const std::string& wd : {a, b}) {
      if (wd == b) v.push_back(":");
      v.insert(v.end(), {"-np", "1", "-wdir", wd, std::string(VX_BIN_DIR) + "/" + prog});
      v.insert(v.end(), args.begin(), args.end());
    }
    return run_program(mpirun_path(), v, dir.path(), mpi_env);
  };
  struct Case {
    const char* prog;
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"vxrecov", {"vxrecov.inp"}, "the observations file obs.grv of process 1 differs from that of process 0"},
      {"vxmatrx", {"vxmatrx.inp"}, "the data file obs.grv of process 1 differs from that of process 0"},
      {"vxfield", {"mesh.txt", "obs.grv", "true_model.den", "topo.dat"},
       "the observation file obs.grv of process 1 differs from that of process 0"},
      {"vxsynth", {"vxrecov.mtx", "obs.grv", "true_model.den"},
       "the locations file obs.grv of process 1 differs from that of process 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prog);
    const auto r = mpmd(c.prog, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(vxtest::count_of(r.out, "ERROR: the processes did not read the same inputs: "), 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // The same data, another matrix file (computed with other cell weights).
  fs::copy_file(a + "/obs.grv", b + "/obs.grv", fs::copy_options::overwrite_existing);
  {
    std::string inp = vxtest::read_file(b + "/vxmatrx.inp");
    const std::size_t at = inp.find("weights.txt");
    ASSERT_NE(at, std::string::npos);
    inp.replace(at, 11, "VALUE 1.0");
    vxtest::write_file(b + "/vxmatrx.inp", inp);
  }
  ASSERT_EQ(run_program("vxmatrx", {"vxmatrx.inp", "1"}, b).exit_code, 0);
  for (const char* prog : {"vxsynth", "vxrecov"}) {
    SCOPED_TRACE(prog);
    const auto r = std::string(prog) == "vxsynth" ? mpmd(prog, {"vxrecov.mtx", "obs.grv", "true_model.den"})
                                                  : mpmd(prog, {"vxrecov.inp"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(vxtest::count_of(r.out, "the matrix file vxrecov.mtx of process 1 differs from that of process 0"), 1)
        << r.out;
  }
}
