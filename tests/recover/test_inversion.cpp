// The mode-1 beta schedule, the two stop tests and the lines of
// "vxrecov.out".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame_mod.h"
#include "inversion_mod.h"
#include "inversion_report_mod.h"
#include "obs_mod.h"
#include "step_solver_mod.h"
#include "recov_files_mod.h"

using namespace vx;

TEST(BetaSchedule, FirstUpdateHalvesExactly) {
  const BetaUpdate u = next_beta(1, 3.7e5, 0.0, 900.0, 0.0, 100.0);
  EXPECT_EQ(u.beta, 0.5 * 3.7e5);
  EXPECT_EQ(u.prev_beta, 3.7e5);
}

TEST(BetaSchedule, LaterUpdatesFollowTheMisfitSlope) {
  struct Case {
    double beta, prev_beta, phid, prev_phid, target;
  };
  const Case cases[] = {
      {50.0, 100.0, 400.0, 800.0, 100.0},   // slope 1: predicted beta 12.5 < 0.5 beta -> d
      {50.0, 100.0, 130.0, 150.0, 100.0},   // gentle slope, close to target
      {50.0, 100.0, 101.0, 2000.0, 100.0},  // steep slope: c above the cooling value
      {50.0, 100.0, 900.0, 800.0, 100.0},   // misfit rose while beta fell: s < 0 -> d
  };
  for (const Case& c : cases) {
    const BetaUpdate u = next_beta(2, c.beta, c.prev_beta, c.phid, c.prev_phid, c.target);
    const double s = std::log(c.prev_phid / c.phid) / std::log(c.prev_beta / c.beta);
    const double cc = std::exp(std::log(c.beta) - std::log(c.phid / c.target) / s);
    const double d = std::min(std::max(0.9499999992549419 * c.target / c.phid, 0.5), 0.8) * c.beta;
    EXPECT_EQ(u.beta, (s > 0 && cc > d) ? cc : d);
    EXPECT_EQ(u.prev_beta, c.beta);
    // Never below half the previous beta; a fall (by at least 20 %) unless c wins.
    EXPECT_GE(u.beta, 0.5 * c.beta);
    if (!(s > 0 && cc > d)) {
      EXPECT_LE(u.beta, 0.8 * c.beta);
    }
  }
  // The cases above cover both branches.
  EXPECT_EQ(next_beta(2, 50, 100, 900, 800, 100).beta, 0.5 * 50);
  const BetaUpdate steep = next_beta(2, 50.0, 100.0, 101.0, 2000.0, 100.0);
  EXPECT_GT(steep.beta, 0.8 * 50.0);
  EXPECT_LT(steep.beta, 50.0);
}

TEST(StopTests, TargetBandAndPlateau) {
  EXPECT_TRUE(target_reached(99.0, 100.0));
  EXPECT_TRUE(target_reached(100.0, 100.0));
  EXPECT_TRUE(target_reached(104.0, 100.0));
  // The band is the single-precision 0.05 (0.05000000074505806): exactly 5 %
  // above the target is inside it.
  EXPECT_TRUE(target_reached(105.0, 100.0));
  EXPECT_TRUE(target_reached(105.00000005, 100.0));
  EXPECT_FALSE(target_reached(105.0000001, 100.0));
  EXPECT_FALSE(objective_plateaued(0, 1.0, 1.0));
  EXPECT_FALSE(objective_plateaued(1, 1.0, 1.0));
  EXPECT_TRUE(objective_plateaued(2, 1000.0, 1000.9));
  EXPECT_FALSE(objective_plateaued(2, 1000.0, 1001.1));
}

TEST(OutFile, HeaderAndIterationLines) {
  const Norms n = {10.0, 1.0, 2.0, 3.0, 4.0};
  const std::string h1 = out_header(1, 1.0, n, 5000.0, 100.0, Alphas{0.0001, 1, 1, 1});
  EXPECT_EQ(h1,
            "!    1  1.0000   !! mode, chifact\n"
            "!   1.0000E+00   !! initial norm S\n"
            "!   3.0000E+00   !! initial norm E\n"
            "!   2.0000E+00   !! initial norm N\n"
            "!   4.0000E+00   !! initial norm Z\n"
            "!   1.0000E+01   !! initial norm total\n"
            "!   5.0000E+03   !! initial misfit\n"
            "!   1.0000E+02   !! target data misfit\n"
            "!  1.000E-04  1.00      1.00      1.00       !! alpha values\n"
            "\n"
            "! iter          beta   data misfit        norm S        norm E        norm N        norm Z"
            "    model norm  total objective  CG iterations  truncated cells\n");
  const std::string h2 = out_header(2, 1e3, n, 5000.0, 0.0, Alphas{0.0001, 1, 1, 1});
  EXPECT_EQ(h2.find("mode, chifact"), std::string::npos);
  EXPECT_EQ(h2.find("target data misfit"), std::string::npos);
  EXPECT_EQ(h2.substr(0, 2), "! ");

  const std::string it = out_iteration_line(12, 0.5, 123.0, n, 7.5, 31, 4);
  EXPECT_EQ(it,
            "    12  5.000000E-01  1.230000E+02  1.000000E+00  3.000000E+00  2.000000E+00  4.000000E+00"
            "  1.000000E+01    7.500000E+00            31             4\n");
}

// ---------------------------------------------------------------------------
// The sparse stage: its control line, its row comment, the beta steps and
// the reweighted operators.

#include <sstream>

#include "model_objective_mod.h"
#include "inv_input_mod.h"
#include "weight_file_mod.h"

namespace {

std::string twelve_lines() {
  return "1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.001\nVALUE 0.0\nnull\nVALUE 0.0\nVALUE 1.0\nnull\n"
         "SMOOTH_MOD\nnull\n";
}

}  // namespace

TEST(SparseLine, OptionalLineAfterTheTwelve) {
  struct Case {
    const char* tail;  // text after line 12
    ControlStatus status;
    bool sparse;
    double p[4];
    int line;  // line number recorded for a SPARSE line
  };
  const Case cases[] = {
      {"", ControlStatus::ok, false, {2, 2, 2, 2}, 0},
      {"SPARSE 0 0 0 0\n", ControlStatus::ok, true, {0, 0, 0, 0}, 13},
      {"\n  ! comment\nSPARSE 0, 1, 1.5, 2  ! norms\n", ControlStatus::ok, true, {0, 1, 1.5, 2}, 15},
      {"  SPARSE 1 1 1 1\n", ControlStatus::ok, true, {1, 1, 1, 1}, 13},
      {"other text of an old file\nSPARSE 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 14},
      {"SPARSE 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"SPARSE 0 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"SPARSE 0 0 0 2.5\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"SPARSE -0.1 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"SPARSE a b c d\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"SPARSE0 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 13},
      {"\n\nSPARSE nan 0 0 0\n", ControlStatus::bad_sparse_line, false, {2, 2, 2, 2}, 15},
  };
  for (const Case& c : cases) {
    std::istringstream in(twelve_lines() + c.tail);
    InversionSettings s;
    EXPECT_EQ(parse_inversion_input(in, s), c.status) << c.tail;
    EXPECT_EQ(s.sparse, c.sparse) << c.tail;
    EXPECT_EQ(s.sparse_line, c.line) << c.tail;
    for (int q = 0; q < 4; ++q) EXPECT_EQ(s.p[q], c.p[q]) << c.tail;
  }
}

// The keyword lines after line 12: options of the SPARSE line and their
// defaults, a METHOD line on either side of it, and the near misses that must
// not pass in silence: an error for a keyword line the run would not read
// (another case, a tab, a letter off, below a note), a warning for a note
// where an old file keeps its meaning.
TEST(SparseLine, OptionsAndNearMisses) {
  const SparseControls d;
  // The word controls (irls, cell_weights, beta_rule, scaling) set.
  const auto words = [d](bool density, bool terms, bool band, bool gradient) {
    SparseControls c = d;
    c.irls_density = density;
    c.weights_on_terms = terms;
    c.beta_band = band;
    c.gradient_scaling = gradient;
    return c;
  };
  const auto scaled = [d](double f) {
    SparseControls c = d;
    c.length_scale_factor = f;
    return c;
  };
  const auto hybrid_steps = [d](bool one) {
    SparseControls c = d;
    c.hybrid_one = one;
    return c;
  };
  EXPECT_EQ(d.max_steps, 20);
  EXPECT_EQ(d.eps_floor, 0.1);
  EXPECT_EQ(d.cooling, 1.5);
  EXPECT_EQ(d.cg_budget, 2.0);
  struct Case {
    const char* tail;
    ControlStatus status;
    bool sparse;
    SparseControls ctl;
    int warnings;         // WARNING sentences
    const char* problem;  // start of sparse_problem ("" for none)
  };
  const Case cases[] = {
      {"SPARSE 0 0 0 0\n", ControlStatus::ok, true, {}, 0, ""},
      {"SPARSE 0 0 0 0 steps=5 eps_floor=0.01 cooling=3\n", ControlStatus::ok, true, {5, 0.01, 3.0}, 0, ""},
      {"SPARSE 0,0,0,0, cooling=1.2  ! faster\n", ControlStatus::ok, true, {20, 0.1, 1.2}, 0, ""},
      {"SPARSE 0 0 0 0 eps_floor=1\n", ControlStatus::ok, true, {20, 1.0, 1.5}, 0, ""},
      {"SPARSE 0 0 0 0 steps=40 cg_budget=10\n", ControlStatus::ok, true, {40, 0.1, 1.5, 10.0}, 0, ""},
      {"SPARSE 0 0 0 0 cg_budget=0.5 cooling=1.2\n", ControlStatus::ok, true, {20, 0.1, 1.2, 0.5}, 0, ""},
      {"SPARSE 0 0 0 0 cg_budget=1e3\n", ControlStatus::ok, true, {20, 0.1, 1.5, 1000.0}, 0, ""},
      {"SPARSE 0 0 0 0 cg_budget=0\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget= needs a multiple"},
      {"SPARSE 0 0 0 0 cg_budget=-2\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=1001\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=nan\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=inf\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=3x\n", ControlStatus::bad_sparse_line, false, {}, 0, "cg_budget="},
      {"SPARSE 0 0 0 0 cg_budget=2 cg_budget=3\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "the SPARSE option cg_budget= is given twice"},
      {"SPARSE 0 0 0 0 irls=density\n", ControlStatus::ok, true, {20, 0.1, 1.5, 2.0, true}, 0, ""},
      {"SPARSE 0 0 0 0 irls=weighted steps=4\n", ControlStatus::ok, true, {4, 0.1, 1.5, 2.0, false}, 0, ""},
      {"SPARSE 0 0 0 0 irls=Density\n", ControlStatus::bad_sparse_line, false, {}, 0, "irls= needs density or weighted"},
      {"SPARSE 0 0 0 0 irls=1\n", ControlStatus::bad_sparse_line, false, {}, 0, "irls= needs"},
      {"SPARSE 0 0 0 0 irls=\n", ControlStatus::bad_sparse_line, false, {}, 0, "irls= needs"},
      {"SPARSE 0 0 0 0 irls=density irls=weighted\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "the SPARSE option irls= is given twice"},
      {"SPARSE 0 0 0 0 cell_weights=terms beta_rule=band scaling=gradient\n", ControlStatus::ok, true,
       words(d.irls_density, true, true, true), 0, ""},
      {"SPARSE 0 0 0 0 scaling=value irls=density cell_weights=model beta_rule=power\n", ControlStatus::ok, true,
       words(true, false, false, false), 0, ""},
      {"SPARSE 0 0 0 0 irls=weighted cell_weights=terms\n", ControlStatus::ok, true,
       words(false, true, d.beta_band, d.gradient_scaling), 0, ""},
      {"SPARSE 0 0 0 0 cell_weights=Terms\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "cell_weights= needs terms or model"},
      {"SPARSE 0 0 0 0 cell_weights=2\n", ControlStatus::bad_sparse_line, false, {}, 0, "cell_weights= needs"},
      {"SPARSE 0 0 0 0 beta_rule=\n", ControlStatus::bad_sparse_line, false, {}, 0, "beta_rule= needs band or power"},
      {"SPARSE 0 0 0 0 scaling=0.5\n", ControlStatus::bad_sparse_line, false, {}, 0, "scaling= needs gradient or value"},
      {"SPARSE 0 0 0 0 beta_rule=band beta_rule=band\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "the SPARSE option beta_rule= is given twice"},
      {"SPARSE 0 0 0 0 scales=0.5\n", ControlStatus::ok, true, scaled(0.5), 0, ""},
      {"SPARSE 0 0 0 0 scales=10 scales=1\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "the SPARSE option scales= is given twice"},
      {"SPARSE 0 0 0 0 scales=0.05\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "scales= needs a factor of the length scales from 0.1 to 10"},
      {"SPARSE 0 0 0 0 scales=11\n", ControlStatus::bad_sparse_line, false, {}, 0, "scales= needs"},
      {"SPARSE 0 0 0 0 scales=terms\n", ControlStatus::bad_sparse_line, false, {}, 0, "scales= needs"},
      {"SPARSE 0 0 0 0 cell_weight=terms\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "\"cell_weight=terms\" is not a SPARSE option"},
      {"SPARSE 0 0 0 0 hybrid_steps=solve\nMETHOD hybrid\n", ControlStatus::ok, true, hybrid_steps(false), 0, ""},
      {"SPARSE 0 0 0 0 hybrid_steps=one steps=4\n", ControlStatus::ok, true, {4, 0.1, 1.5, 2.0, false, false, false,
       false, 1.0, true}, 0, ""},
      {"SPARSE 0 0 0 0 hybrid_steps=One\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "hybrid_steps= needs one or solve"},
      {"SPARSE 0 0 0 0 hybrid_steps=1\n", ControlStatus::bad_sparse_line, false, {}, 0, "hybrid_steps= needs"},
      {"SPARSE 0 0 0 0 hybrid_steps=one hybrid_steps=solve\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "the SPARSE option hybrid_steps= is given twice"},
      {"SPARSE 0 0 0 0 hybrid_step=one\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "\"hybrid_step=one\" is not a SPARSE option"},
      {"METHOD hybrid\nSPARSE 0 0 0 0\n", ControlStatus::ok, true, {}, 0, ""},
      {"SPARSE 0 0 0 0\n\nMETHOD schedule\n", ControlStatus::ok, true, {}, 0, ""},
      {"SPARSE 0 0 0 0 steps=0\n", ControlStatus::bad_sparse_line, false, {}, 0, "steps="},
      {"SPARSE 0 0 0 0 steps=2.5\n", ControlStatus::bad_sparse_line, false, {}, 0, "steps="},
      {"SPARSE 0 0 0 0 eps_floor=0\n", ControlStatus::bad_sparse_line, false, {}, 0, "eps_floor="},
      // Floors whose square is lost beside the first threshold's (or
      // underflows: NaN rows once) are refused; the smallest one is taken.
      {"SPARSE 0 2 2 2 steps=1000 eps_floor=1e-300 cooling=100\n", ControlStatus::bad_sparse_line, false, {}, 0,
       "eps_floor= needs a fraction of the first threshold from 1e-07 to 1"},
      {"SPARSE 0 0 0 0 eps_floor=9e-8\n", ControlStatus::bad_sparse_line, false, {}, 0, "eps_floor="},
      {"SPARSE 0 0 0 0 eps_floor=1e-7\n", ControlStatus::ok, true, {20, 1e-7, 1.5}, 0, ""},
      {"SPARSE 0 0 0 0 cooling=1\n", ControlStatus::bad_sparse_line, false, {}, 0, "cooling="},
      {"SPARSE 0 0 0 0 steps=3 steps=4\n", ControlStatus::bad_sparse_line, false, {}, 0, "the SPARSE option steps="},
      {"SPARSE 0 0 0 0 step=3\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"step=3\" is not"},
      {"SPARSE 0 0 steps=3\n", ControlStatus::bad_sparse_line, false, {}, 0, ""},
      {"sparse 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "the keyword is written \"sparse\""},
      {"Sparse 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "the keyword is written"},
      {"\tSPARSE 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "a tab or another control"},
      {" \t sparse 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "a tab or another control"},
      {"SPARSE 0 0 0 0\nSPARSE 1 1 1 1\n", ControlStatus::bad_sparse_line, true, {}, 0, "a second SPARSE line"},
      {"SPARSES 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, ""},
      {"IRLS 0 0 0 0\n", ControlStatus::ok, false, {}, 1, ""},
      {"other text of an old file\nSPARSE 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 1,
       "the SPARSE line is not read: line 13 above it ends the reading"},
      {"SPARSE 0 0 0 0\nnotes\n\n\tMETHOD hybrid\n", ControlStatus::bad_sparse_line, true, {}, 1,
       "a tab or another control character stands before METHOD"},
      {"notes\nMETHOD hybrid\n", ControlStatus::bad_sparse_line, false, {}, 1,
       "the METHOD line is not read: line 13 above it"},
      {"notes\n! comment\n  Sprase 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 1,
       "\"Sprase\" is not a keyword; it resembles SPARSE"},
      {"sparsely populated survey\n", ControlStatus::ok, false, {}, 1, ""},
      {"IRLS 0 0 0 0\nsparsely populated\n", ControlStatus::ok, false, {}, 1, ""},
      // Near misses of either keyword: the case, a tab, a letter off.
      {"method hybrid\n", ControlStatus::bad_sparse_line, false, {}, 0, "the keyword is written \"method\"; it must be METHOD"},
      {"Method hybrid\n", ControlStatus::bad_sparse_line, false, {}, 0, "the keyword is written \"Method\""},
      {"\tMETHOD hybrid\n", ControlStatus::bad_sparse_line, false, {}, 0, "a tab or another control character stands before METHOD"},
      {"MEHTOD hybrid\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"MEHTOD\" is not a keyword; it resembles METHOD"},
      {"METOD hybrid\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"METOD\" is not a keyword; it resembles METHOD"},
      {"SPRASE 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"SPRASE\" is not a keyword; it resembles SPARSE"},
      {"SPARS 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"SPARS\" is not a keyword; it resembles SPARSE"},
      {"SPAARSE 0 0 0 0\n", ControlStatus::bad_sparse_line, false, {}, 0, "\"SPAARSE\" is not a keyword"},
      {"SPARSE 0 0 0 0\nmethod hybrid\n", ControlStatus::bad_sparse_line, true, {}, 0, "the keyword is written \"method\""},
  };
  for (const Case& c : cases) {
    std::istringstream in(twelve_lines() + c.tail);
    InversionSettings s;
    EXPECT_EQ(parse_inversion_input(in, s), c.status) << c.tail;
    EXPECT_EQ(s.sparse, c.sparse) << c.tail;
    if (c.status == ControlStatus::ok && c.sparse) {
      EXPECT_EQ(s.sparse_controls.max_steps, c.ctl.max_steps) << c.tail;
      EXPECT_EQ(s.sparse_controls.eps_floor, c.ctl.eps_floor) << c.tail;
      EXPECT_EQ(s.sparse_controls.cooling, c.ctl.cooling) << c.tail;
      EXPECT_EQ(s.sparse_controls.cg_budget, c.ctl.cg_budget) << c.tail;
      EXPECT_EQ(s.sparse_controls.irls_density, c.ctl.irls_density) << c.tail;
      EXPECT_EQ(s.sparse_controls.weights_on_terms, c.ctl.weights_on_terms) << c.tail;
      EXPECT_EQ(s.sparse_controls.beta_band, c.ctl.beta_band) << c.tail;
      EXPECT_EQ(s.sparse_controls.gradient_scaling, c.ctl.gradient_scaling) << c.tail;
      EXPECT_EQ(s.sparse_controls.length_scale_factor, c.ctl.length_scale_factor) << c.tail;
      EXPECT_EQ(s.sparse_controls.hybrid_one, c.ctl.hybrid_one) << c.tail;
    }
    EXPECT_EQ(static_cast<int>(s.control_warnings.size()), c.warnings) << c.tail;
    EXPECT_EQ(s.sparse_problem.rfind(c.problem, 0), 0u) << c.tail << s.sparse_problem;
    if (c.problem[0] == 0) {
      EXPECT_TRUE(s.sparse_problem.empty()) << c.tail << s.sparse_problem;
    }
  }
  // The warning names the line that is not read.
  std::istringstream in(twelve_lines() + "\nIRLS 0 0 0 0\n");
  InversionSettings s;
  ASSERT_EQ(parse_inversion_input(in, s), ControlStatus::ok);
  ASSERT_EQ(s.control_warnings.size(), 1u);
  EXPECT_EQ(s.control_warnings[0],
            "line 14 of the control file is not read (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line 12): "
            "IRLS 0 0 0 0");
}

// The optional METHOD line: before or after a SPARSE line, once, one word.
TEST(MethodLine, BeforeOrAfterTheSparseLine) {
  struct Case {
    const char* tail;  // text after line 12
    ControlStatus status;
    bool hybrid, sparse;
    int method_line;
  };
  const Case cases[] = {
      {"METHOD hybrid\n", ControlStatus::ok, true, false, 13},
      {"METHOD schedule  ! the default\n", ControlStatus::ok, false, false, 13},
      {"METHOD hybrid\nSPARSE 0 2 2 2\n", ControlStatus::ok, true, true, 13},
      {"SPARSE 0 2 2 2\nMETHOD hybrid\n", ControlStatus::ok, true, true, 14},
      {"\nSPARSE 0 2 2 2\n\n  METHOD hybrid ! after blank lines\n", ControlStatus::ok, true, true, 16},
      {"\n\nMETHOD hybrid\n\nSPARSE 1 1 1 1\n", ControlStatus::ok, true, true, 15},
      {"other text of an old file\nMETHOD hybrid\n", ControlStatus::bad_sparse_line, false, false, 0},
      {"METHOD\n", ControlStatus::bad_method_line, false, false, 13},
      {"METHOD fast\n", ControlStatus::bad_method_line, false, false, 13},
      {"METHOD hybrid schedule\n", ControlStatus::bad_method_line, false, false, 13},
      {"METHODhybrid\n", ControlStatus::bad_method_line, false, false, 13},
      {"METHOD Hybrid\n", ControlStatus::bad_method_line, false, false, 13},
      {"METHOD hybrid\nSPARSE 0 0 0 0\nMETHOD hybrid\n", ControlStatus::bad_method_line, true, true, 15},
      {"SPARSE 0 0 0 0\nMETHOD hybid\n", ControlStatus::bad_method_line, false, true, 14},
      {"METHOD hybrid\nSPARSE 0 0 3 0\n", ControlStatus::bad_sparse_line, true, false, 13},
  };
  for (const Case& c : cases) {
    std::istringstream in(twelve_lines() + c.tail);
    InversionSettings s;
    EXPECT_EQ(parse_inversion_input(in, s), c.status) << c.tail;
    EXPECT_EQ(s.hybrid, c.hybrid) << c.tail;
    EXPECT_EQ(s.sparse, c.sparse) << c.tail;
    EXPECT_EQ(s.method_line, c.method_line) << c.tail;
  }
}

TEST(SparseStage, RowCommentAndBetaSteps) {
  const double p[4] = {0.0, 1.0, 1.5, 2.0};
  EXPECT_EQ(irls_comment(p, 1.234e-3), "  ! IRLS p= 0.00 1.00 1.50 2.00 eps= 1.234E-03");
  // (target/phid)^1.5, at most a factor 4 either way.
  EXPECT_DOUBLE_EQ(irls_beta(10.0, 100.0, 121.0), 10.0 * std::pow(1.21, 1.5));
  EXPECT_DOUBLE_EQ(irls_beta(10.0, 1.0, 1000.0), 40.0);
  EXPECT_DOUBLE_EQ(irls_beta(10.0, 1000.0, 1.0), 2.5);
  // Two tries on phid = 4 beta^0.5: the slope predicts the target exactly.
  const double b = irls_beta_secant(1.0, 4.0, 2.0, 4.0 * std::sqrt(2.0), 8.0);
  EXPECT_NEAR(b, 4.0, 1e-12);
  // A slope that is not positive falls back to the plain scaling.
  EXPECT_DOUBLE_EQ(irls_beta_secant(1.0, 4.0, 2.0, 4.0, 8.0), irls_beta(2.0, 4.0, 8.0));
  // The slope of the two tries, kept for the first repeat of a later step:
  // on phid = 4 beta^0.25 a known slope lands on the target at once where the
  // plain scaling (slope 2/3) needs more repeats; 0 for no usable slope.
  EXPECT_NEAR(irls_misfit_slope(1.0, 4.0, 2.0, 4.0 * std::sqrt(2.0)), 0.5, 1e-12);
  EXPECT_EQ(irls_misfit_slope(1.0, 4.0, 2.0, 4.0), 0.0);
  EXPECT_EQ(irls_misfit_slope(1.0, 4.0, 2.0, 2.0), 0.0);
  EXPECT_EQ(irls_misfit_slope(1.0, 4.0, 1.0, 5.0), 0.0);  // the same beta twice
  const auto phid_of = [](double beta) { return 4.0 * std::pow(beta, 0.25); };
  const double target = phid_of(0.1);  // beta must fall tenfold
  const double known = irls_beta_with_slope(1.0, phid_of(1.0), target, 0.25);
  EXPECT_NEAR(known, 0.1, 1e-12);
  const double plain = irls_beta(1.0, phid_of(1.0), target);
  EXPECT_GT(std::fabs(phid_of(plain) / target - 1.0), 0.05);  // outside the band: another repeat
  EXPECT_DOUBLE_EQ(irls_beta_with_slope(1.0, phid_of(1.0), target, 0.0), plain);
  // Within irls_beta_limit^2 either way, as the secant.
  EXPECT_DOUBLE_EQ(irls_beta_with_slope(10.0, 1000.0, 1.0, 0.1), 10.0 / 16.0);
  EXPECT_DOUBLE_EQ(irls_beta_with_slope(10.0, 1.0, 1000.0, 0.1), 160.0);
  // Percentile of |v| by nearest rank.
  EXPECT_EQ(abs_percentile({-5, 1, 2, -3, 4}, 100.0), 5.0);
  EXPECT_EQ(abs_percentile({-5, 1, 2, -3, 4}, 50.0), 3.0);
  EXPECT_EQ(abs_percentile({}, 95.0), 0.0);
}

// The threshold schedule, the convergence criterion and the work limit of a
// sparse step.
TEST(SparseStage, ScheduleConvergenceAndWork) {
  const SparseControls c{20, 0.1, 2.0};
  EXPECT_EQ(eps_fraction(0, c), 1.0);
  EXPECT_EQ(eps_fraction(1, c), 0.5);
  EXPECT_EQ(eps_fraction(3, c), 0.125);
  EXPECT_EQ(eps_fraction(4, c), 0.1);  // 0.0625 is below the floor
  EXPECT_EQ(eps_fraction(40, c), 0.1);
  const SparseControls none{20, 1.0, 2.0};  // eps_floor=1: no cooling
  EXPECT_EQ(eps_fraction(5, none), 1.0);

  struct Case {
    SparseStep s;
    bool converged;
  };
  const double small = 0.5 * irls_model_tolerance, large = 2.0 * irls_model_tolerance;
  const Case cases[] = {
      {{true, true, true, small, 0.5 * irls_objective_tolerance}, true},
      {{false, true, true, small, 0.0}, false},               // eps still cooling
      {{true, false, true, small, 0.0}, false},               // misfit off the target
      {{true, true, true, large, 0.0}, false},                // the model still moves
      {{true, true, true, small, 2.0 * irls_objective_tolerance}, false},  // the objective still falls
      {{true, true, false, large, 1.0}, true},                // no descent left: a stationary point
      {{true, false, false, 0.0, 0.0}, false},                // ... but off the target
  };
  for (const Case& k : cases)
    EXPECT_EQ(sparse_converged(k.s), k.converged)
        << k.s.at_floor << k.s.in_band << k.s.moved << " " << k.s.model_change << " " << k.s.objective_change;

  // The CG limit of a step: the mean of the smooth iterations rounded up,
  // within [sparse_step_cg_min, cg_max_iterations].
  EXPECT_EQ(sparse_step_cg_limit(250, 10), 25);
  EXPECT_EQ(sparse_step_cg_limit(251, 10), 26);
  EXPECT_EQ(sparse_step_cg_limit(20, 10), sparse_step_cg_min);
  EXPECT_EQ(sparse_step_cg_limit(100000, 2), cg_max_iterations);
}

// The CG tolerance of a sparse step follows the stage's progress: the first
// step asks the smooth stage's tolerance, every later one the relative model
// change of the step before, kept within [cg_tolerance,
// sparse_cg_tolerance_max]; a change that is not a number never loosens it.
TEST(SparseStage, StepToleranceFollowsTheModelChange) {
  struct Case {
    int k;
    double change, tol;
  };
  const Case cases[] = {
      {0, 0.15, cg_tolerance},                    // no change to go by yet
      {0, 0.0, cg_tolerance},
      {1, 0.15, 0.15},                            // an early step: loose
      {5, 0.021, 0.021},                          // near convergence: close
      {3, 1e-6, cg_tolerance},                    // never below the smooth stage's
      {2, 0.0, cg_tolerance},                     // a step that found no descent
      {2, 3.0, sparse_cg_tolerance_max},          // a step that moved the model a lot
      {4, std::nan(""), cg_tolerance},
      {4, std::numeric_limits<double>::infinity(), cg_tolerance},
  };
  for (const Case& c : cases) EXPECT_EQ(sparse_step_tolerance(c.k, c.change), c.tol) << c.k << " " << c.change;
  EXPECT_LT(sparse_cg_tolerance_max, 1.0);  // every step still lowers its residual
}

TEST(SparseStage, WeightsAndReweightedOperators) {
  // 3 x 2 x 2 mesh; the cell at storage position 3 is fixed with influence
  // (value 0.3), cell weights 2 everywhere.
  const Mesh mesh = make_mesh(3, 2, 2, 0, 0, 0, {10, 10, 10}, {10, 10}, {10, 10});
  const ColumnCounts above(6, 0);
  ActiveCells act;
  act.index.assign(mesh.ncells(), 0);
  int a = 0;
  for (std::size_t c = 0; c < mesh.ncells(); ++c) act.index[c] = c == 3 ? -1 : ++a;
  act.ncell = a;
  act.ninf = 1;
  act.m_inf = {0.6};  // weighted form: 0.3 times the weight 2
  const ModelObjective base(mesh, act, Alphas{0.01, 1.0, 1.0, 1.0});
  const CellLayout L{mesh, act, above};
  std::vector<double> m(act.ncell), mref(act.ncell, 0.2);
  for (int q = 0; q < act.ncell; ++q) m[q] = 0.1 * q;

  ModelObjective stage = base;
  stage.measure(L, false, m, mref);
  const std::vector<double>& tv_s = stage.term(term_s).measured;
  const std::vector<double>& tv_z = stage.term(term_z).measured;
  // The values are those of the vector the operators act on (the weighted
  // model), not the densities: a cell weight of 2 does not enter.
  ASSERT_EQ(tv_s.size(), static_cast<std::size_t>(act.ncell));
  for (int q = 0; q < act.ncell; ++q) EXPECT_DOUBLE_EQ(tv_s[q], m[q] - 0.2);
  // Vertical row of column (i, j) = (0, 0): cells 0 and 1 (active 1, 2).
  ASSERT_EQ(tv_z.size(), 6u);
  EXPECT_DOUBLE_EQ(tv_z[0], m[1] - m[0]);
  // Vertical row of column (1, 0): cells 2 and 3, the second the fixed cell.
  EXPECT_DOUBLE_EQ(tv_z[1], 0.6 - m[2]);
  // Every term measures exactly these values: a row of the operator is its
  // coefficient times the value (Ws (m - mref) for the smallness, the rows of
  // Wx, Wy, Wz on the model with its fixed cell for the differences).
  for (int q = 0; q < act.ncell; ++q) EXPECT_DOUBLE_EQ(base.term(term_s).cells[q] * (m[q] - mref[q]), base.term(term_s).cells[q] * tv_s[q]);
  const struct {
    const SparseOp *W, *Wi;
    const std::vector<double>* x;
  } terms[] = {{&base.term(term_n).rows, &base.term(term_n).fixed_rows, &stage.term(term_n).measured},
               {&base.term(term_e).rows, &base.term(term_e).fixed_rows, &stage.term(term_e).measured},
               {&base.term(term_z).rows, &base.term(term_z).fixed_rows, &tv_z}};
  for (const auto& t : terms) {
    std::vector<double> rows(t.W->nrows), fixed(t.W->nrows);
    sparse_mult(*t.W, m.data(), rows.data());
    sparse_mult(*t.Wi, act.m_inf.data(), fixed.data());
    ASSERT_EQ(t.x->size(), rows.size());
    for (int r = 0; r < t.W->nrows; ++r) {
      double c = 0.0;  // the row's coefficient: the largest magnitude of its entries
      for (int e = t.W->rowptr[r]; e < t.W->rowptr[r + 1]; ++e) c = std::max(c, std::fabs(t.W->vals[e]));
      for (int e = t.Wi->rowptr[r]; e < t.Wi->rowptr[r + 1]; ++e) c = std::max(c, std::fabs(t.Wi->vals[e]));
      EXPECT_NEAR(rows[r] + fixed[r], c * (*t.x)[r], 1e-12) << r;
    }
  }

  // p = 2 everywhere: no weights, and with gamma 1 the operators are the
  // smooth ones.
  const double eps = 0.01, eps0 = 0.05;
  for (int t = 0; t < term_count; ++t) stage.set_norm(t, 2.0, eps0);
  stage.irls_weights(eps / eps0);
  for (int t = 0; t < term_count; ++t) EXPECT_TRUE(stage.term(t).weights.empty()) << t;
  ModelObjective same = stage;
  same.reweight(TermArray{1, 1, 1, 1});
  std::vector<double> y0, y1;
  base.apply(m, y0);
  same.apply(m, y1);
  for (int q = 0; q < act.ncell; ++q) EXPECT_EQ(y0[q], y1[q]);
  EXPECT_EQ(same.fixed_gradient(), base.fixed_gradient());

  // p = 0 on the smallness only: R = eps0^2 / (x^2 + eps^2); the objective
  // of the reweighted operators is the weighted sum, fixed-cell rows included.
  stage.set_norm(term_s, 0.0, eps0);
  stage.irls_weights(eps / eps0);
  const std::vector<double>& Rs = stage.term(term_s).weights;
  ASSERT_EQ(Rs.size(), static_cast<std::size_t>(act.ncell));
  for (int q = 0; q < act.ncell; ++q)
    EXPECT_NEAR(Rs[q], eps0 * eps0 / (tv_s[q] * tv_s[q] + eps * eps), 1e-12 * Rs[q]);
  ModelObjective rw = stage;
  rw.reweight(TermArray{3.0, 0.5, 0.5, 0.5});
  const Norms nb = base.norms(false, m, mref);
  const Norms nr = rw.norms(false, m, mref);
  double S = 0;
  for (int q = 0; q < act.ncell; ++q) S += 3.0 * Rs[q] * std::pow(base.term(term_s).cells[q] * (m[q] - mref[q]), 2);
  EXPECT_NEAR(nr[1], S, 1e-12 * S);
  for (int t = 2; t < 5; ++t) EXPECT_NEAR(nr[t], 0.5 * nb[t], 1e-12 * nb[t]);

  // At the smallest floor the largest weight (a value of 0, p = 0) is
  // (eps0 / eps)^2 = 1e14: finite, as is every norm the stage prints.
  {
    ModelObjective zero = base;
    zero.measure(L, false, mref, mref);  // the smallness measures 0 everywhere
    for (int t = 0; t < term_count; ++t) zero.set_norm(t, t == term_s ? 0.0 : 2.0, eps0);
    zero.irls_weights(min_eps_floor);  // eps = min_eps_floor * eps0
    for (double r : zero.term(term_s).weights) EXPECT_NEAR(r, 1e14, 1e-6 * 1e14);
    zero.reweight(TermArray{3.0, 0.5, 0.5, 0.5});
    const Norms nz = zero.norms(false, m, mref);
    for (double v : nz) EXPECT_TRUE(std::isfinite(v));
  }
  // The rows of the fixed cell are scaled with their operator: the part of
  // the objective they add halves as well.
  const double fixed_base = base.value(false, m, mref) - nb[0];
  const double fixed_rw = rw.value(false, m, mref) - nr[0];
  EXPECT_GT(std::fabs(fixed_base), 1e-6);
  EXPECT_NEAR(fixed_rw, 0.5 * fixed_base, 1e-12 * std::fabs(fixed_base));
  ASSERT_EQ(rw.fixed_gradient().size(), base.fixed_gradient().size());
  for (std::size_t q = 0; q < rw.fixed_gradient().size(); ++q)
    EXPECT_NEAR(rw.fixed_gradient()[q], 0.5 * base.fixed_gradient()[q], 1e-12 + 1e-12 * std::fabs(base.fixed_gradient()[q]));
}

// What a bounded hybrid step that did not settle, or that met bounds which
// exclude its target, says: the cap on outer solves reached with cells still
// moving is a WARNING (console and log through the sink, so Python raises
// it) and a "not converged" comment in vxrecov.out, never the row alone; a
// step stopped by the bounds names the model it left; the schedule's stop
// on a stalled misfit gives its progress and the best iteration.
TEST(BoundedSteps, CapAndInfeasibleBoundsAreReported) {
  struct Keep : OutputSink {
    std::string warnings, logged;
    void console(const std::string&) override {}
    void log(const std::string& t) override { logged += t; }
    void warning(const std::string& t) override { warnings += t; }
    void progress(long long, long long) override {}
  };
  struct Table : InversionObserver {
    std::string text;
    void iteration(const IterationRecord&) override {}
    void table_text(const std::string& t) override { text += t; }
  };
  InversionOutput io;
  io.settings.mode = 1;
  const ObsSet obs;
  const std::vector<double> dobs;
  for (const bool capped : {false, true}) {
    Keep keep;
    SinkScope scope(keep);
    Table table;
    InversionReport report(io, obs, dobs, &table);
    StepResult r;
    r.hybrid.solves = hybrid_max_outer;
    r.hybrid.passes = 120;
    r.hybrid.phid = 100.0;
    r.hybrid.reached = true;
    r.hybrid.capped = capped;
    r.hybrid.moving = capped ? 3 : 0;
    SolverNote n;
    n.kind = SolverNote::Kind::row;
    n.result = &r;
    n.target = 100.0;
    report.solver_note(n);
    const std::string why =
        "the bounded solve stopped at its cap of " + std::to_string(hybrid_max_outer) +
        " solves with 3 cells still leaving the bounds";
    EXPECT_EQ(keep.warnings.find("WARNING: the hybrid step has not converged: " + why) != std::string::npos, capped)
        << keep.warnings;
    EXPECT_EQ(table.text.find("! hybrid step not converged: " + why + "\n") != std::string::npos, capped)
        << table.text;
    EXPECT_NE(table.text.find("!   hybrid: beta "), std::string::npos);
  }

  InversionReport report(io, obs, dobs, nullptr);
  LoopStop stop;
  stop.code = LoopStop::Code::hybrid_target;
  stop.target = 1600.0;
  stop.hybrid.miss = HybridOutcome::Miss::bounds;
  stop.hybrid.solves = 2;
  stop.hybrid.rising_from = 5.5e5;
  stop.hybrid.rising_to = 1.0e7;
  stop.hybrid.start_phid = stop.hybrid.phid = 3.7e5;
  stop.hybrid.kept_solve = 0;
  std::string t = report.stop_text(stop);
  EXPECT_EQ(t.rfind("\nERROR: the hybrid solve cannot reach the target misfit: the bounds exclude it: ", 0), 0u) << t;
  EXPECT_NE(t.find("rose from 5.5000E+05 to 1.0000E+07 after 2 solves"), std::string::npos) << t;
  EXPECT_NE(t.find("\nData misfit 3.700000E+05 (target 1.600000E+03).\nNo solve fitted the data better than the "
                   "starting model (misfit 3.700000E+05): the starting model is kept.\n"),
            std::string::npos)
      << t;
  stop.hybrid.kept_solve = 1;
  t = report.stop_text(stop);
  EXPECT_NE(t.find("The best model found is kept: the clipped model of solve 1 of 2"), std::string::npos) << t;

  LoopStop stall;
  stall.code = LoopStop::Code::bounds_stall;
  stall.best_phid = 1.356e5;
  stall.best_it = 15;
  stall.target = 1600.0;
  stall.at_bound = 10;
  stall.ncell = 100;
  stall.progress[0] = 0.0069;
  stall.progress[1] = 0.0028;
  t = report.stop_text(stall);
  EXPECT_EQ(t.rfind("\nERROR: the target misfit cannot be reached within the bounds: the last two decreases of beta "
                    "lowered the data misfit by 0.69 % and 0.28 % of its distance to the target (less than 1 % "
                    "each).\nBest data misfit 1.356000E+05 at iteration 15 (target 1.600000E+03).\n10 of 100 cells "
                    "are at a bound.\n",
                    0),
            0u)
      << t;
}
