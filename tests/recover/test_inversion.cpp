// The mode-1 beta schedule, the two stop tests and the lines of
// "vxrecov.out".
#include <gtest/gtest.h>

#include <cmath>

#include "inversion_mod.h"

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
