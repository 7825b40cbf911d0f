#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"
#include "wtn_mod.h"

using namespace vx;

namespace {

const char* const all_names[] = {"daub1", "daub2", "daub3", "daub4", "daub5",
                                 "daub6", "symm4", "symm5", "symm6"};

std::vector<double> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

double norm2(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

// Straightforward transform written from the definition: 1-based indices,
// one line at a time, modulus with %.
void ref_step(const WaveletFilter& f, std::vector<double>& a1, int n, bool forward) {
  // a1 is 1-based: a1[0] unused.
  const int L = f.len, off = -L / 2;
  std::vector<double> w(n + 1, 0.0);
  for (int ii = 1; ii <= n / 2; ++ii) {
    const int i = 2 * ii - 1;
    for (int k = 1; k <= L; ++k) {
      const int j = ((i + L * n + off + k) % n) + 1;
      if (forward) {
        w[ii] += f.lowpass[k - 1] * a1[j];
        w[ii + n / 2] += f.highpass[k - 1] * a1[j];
      } else {
        w[j] += f.lowpass[k - 1] * a1[ii] + f.highpass[k - 1] * a1[ii + n / 2];
      }
    }
  }
  for (int j = 1; j <= n; ++j) a1[j] = w[j];
}

void ref_wtn(const WaveletFilter& f, std::vector<double>& a, const int nn[3], int isign) {
  const std::size_t ntot = static_cast<std::size_t>(nn[0]) * nn[1] * nn[2];
  std::size_t nprev = 1;
  for (int d = 0; d < 3; ++d) {
    const int n = nn[d];
    const std::size_t nnew = n * nprev;
    if (n > 4) {
      for (std::size_t i2 = 0; i2 < ntot; i2 += nnew) {
        for (std::size_t i1 = 1; i1 <= nprev; ++i1) {
          std::vector<double> v(n + 1);
          for (int k = 1; k <= n; ++k) v[k] = a[i1 + i2 + (k - 1) * nprev - 1];
          if (isign >= 0) {
            for (int nt = n; nt >= 4; nt /= 2) ref_step(f, v, nt, true);
          } else {
            for (int nt = 4; nt <= n; nt *= 2) ref_step(f, v, nt, false);
          }
          for (int k = 1; k <= n; ++k) a[i1 + i2 + (k - 1) * nprev - 1] = v[k];
        }
      }
    }
    nprev = nnew;
  }
}

// The filter of a valid name ("daubN", "symmN"): the readers' parse lives
// with the sensitivity settings.
Wavelet named(const std::string& name) {
  return {name.compare(0, 4, "daub") == 0 ? WaveletFamily::daub : WaveletFamily::symm, name[4] - '0'};
}

}  // namespace

TEST(WaveletFilters, TablesAreOrthonormalWithVanishingMoments) {
  // First two stored taps of each table (before normalisation) fix the orientation.
  struct Head { const char* name; double h1, h2, scale; };
  const Head heads[] = {{"daub1", 0.7071068, 0.7071068, std::sqrt(2.0)},
                        {"daub2", 0.4829629131445341, 0.8365163037378079, std::sqrt(2.0)},
                        {"daub3", 0.33267055295, 0.806891509311, std::sqrt(2.0)},
                        {"daub4", 0.230377813309, 0.714846570553, std::sqrt(2.0)},
                        {"daub5", 0.160102397974, 0.603829269797, std::sqrt(2.0)},
                        {"daub6", 0.11154074335, 0.494623890398, std::sqrt(2.0)},
                        {"symm4", -0.107148901418, -0.041910965125, 2.0},
                        {"symm5", 0.038654795955, 0.041746864422, 2.0},
                        {"symm6", 0.021784700327, 0.004936612372, 2.0}};
  for (const Head& hd : heads) {
    SCOPED_TRACE(hd.name);
    const std::vector<double> h = get_wavelet_filter(named(hd.name));
    const int L = static_cast<int>(h.size());
    const int N = hd.name[4] - '0';
    ASSERT_EQ(L, 2 * N);
    // Table taps are normalised versions of the published sums (sqrt2 or 2).
    const double s = std::sqrt(2.0) / hd.scale;  // stored tap * s = normalised tap
    const double tol = N == 1 ? 1e-7 : 2e-11;  // daub1 is stored with 7 digits
    EXPECT_NEAR(h[0], hd.h1 * s, tol);
    EXPECT_NEAR(h[1], hd.h2 * s, tol);
    double sum = 0.0;
    for (double v : h) sum += v;
    EXPECT_NEAR(sum, std::sqrt(2.0), 1e-7);
    for (int m = 0; m < N; ++m) {
      double dot = 0.0;
      for (int k = 0; k + 2 * m < L; ++k) dot += h[k] * h[k + 2 * m];
      EXPECT_NEAR(dot, m == 0 ? 1.0 : 0.0, m == 0 ? 1e-14 : 1e-7) << "shift " << 2 * m;
    }
    // Vanishing moments of the highpass: sum (-1)^k k^p h(k) = 0 for p < N
    // (daub1 is stored with 7 digits, so its tolerance is wider).
    for (int p = 0; p < N; ++p) {
      double mom = 0.0;
      for (int k = 0; k < L; ++k) mom += ((k % 2) ? -1.0 : 1.0) * std::pow(k, p) * h[k];
      EXPECT_NEAR(mom, 0.0, 1e-8 * std::pow(L, p)) << "moment " << p;
    }
  }
}

TEST(WaveletFilters, HighpassAndOffsetFollowTheFilter) {
  const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named("daub2")));
  ASSERT_EQ(f.len, 4);
  EXPECT_EQ(f.offset, -2);
  EXPECT_DOUBLE_EQ(f.highpass[3], -f.lowpass[0]);
  EXPECT_DOUBLE_EQ(f.highpass[2], f.lowpass[1]);
  EXPECT_DOUBLE_EQ(f.highpass[1], -f.lowpass[2]);
  EXPECT_DOUBLE_EQ(f.highpass[0], f.lowpass[3]);
}

TEST(WaveletFilters, NoneIsNoFilter) {
  EXPECT_TRUE(get_wavelet_filter({WaveletFamily::none, 0}).empty());
}

TEST(WaveletStep, TwoTapExample) {
  const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named("daub1")));
  std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<double> w(8);
  pwt(f, a.data(), 8, true, w.data());
  const double r2 = std::sqrt(2.0);
  EXPECT_NEAR(a[0], (2 + 3) / r2, 1e-6);
  EXPECT_NEAR(a[1], (4 + 5) / r2, 1e-6);
  EXPECT_NEAR(a[2], (6 + 7) / r2, 1e-6);
  EXPECT_NEAR(a[3], (8 + 1) / r2, 1e-6);
  // Details: highpass = (h2, -h1) on the same pairs.
  EXPECT_NEAR(a[4], (2 - 3) / r2, 1e-6);
  EXPECT_NEAR(a[7], (8 - 1) / r2, 1e-6);
}

// Every filter x sizes x both directions: matches the plain definition,
// reconstructs, preserves the norm; axes of 4 or less pass through.
TEST(WaveletTransform, EveryFilterAndSizeMatchesDefinitionAndReconstructs) {
  const int dims[][3] = {{8, 1, 1},  {16, 1, 1}, {64, 1, 1}, {4, 8, 16}, {8, 4, 8},  {16, 16, 2},
                         {2, 4, 64}, {32, 8, 8}, {8, 64, 4}, {4, 4, 4},  {64, 2, 16}, {128, 2, 4}};
  unsigned seed = 1;
  for (const char* name : all_names) {
    const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named(name)));
    for (const auto& d : dims) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" +
                   std::to_string(d[2]));
      const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
      const std::vector<double> x = random_values(n, seed++);
      std::vector<double> a = x, ref = x;
      wtn(f, a.data(), d, 1);
      ref_wtn(f, ref, d, 1);
      // Forward, every output adds its taps in the definition's order from
      // zero, whichever way the lines are laid out: the same bits.
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], ref[i]) << i;
      EXPECT_NEAR(norm2(a), norm2(x), 1e-12 * norm2(x));
      if (d[0] > 4 || d[1] > 4 || d[2] > 4) {
        EXPECT_GT(std::fabs(a[0] - x[0]), 1e-6);
      }

      // Inverse of an arbitrary cube against the definition, then round trip.
      std::vector<double> b = x, refb = x;
      wtn(f, b.data(), d, -1);
      ref_wtn(f, refb, d, -1);
      for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(b[i], refb[i], 1e-12) << i;
      EXPECT_NEAR(norm2(b), norm2(x), 1e-12 * norm2(x));
      wtn(f, a.data(), d, -1);
      for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(a[i], x[i], 1e-12) << i;
    }
  }
}

TEST(WaveletTransform, AxisOfFourOrLessIsUntouched) {
  // pz = 4: every vertical line keeps the mixing of the other axes only, so
  // the transform equals the 2-D transform of each of the four depth slices.
  const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named("daub3")));
  const int d[3] = {4, 16, 8};
  const std::vector<double> x = random_values(4 * 16 * 8, 99);
  std::vector<double> a = x;
  wtn(f, a.data(), d, 1);
  const int d2[3] = {1, 16, 8};
  for (int k = 0; k < 4; ++k) {
    std::vector<double> slice(16 * 8);
    for (int c = 0; c < 16 * 8; ++c) slice[c] = x[k + 4 * c];
    wtn(f, slice.data(), d2, 1);
    for (int c = 0; c < 16 * 8; ++c) ASSERT_NEAR(a[k + 4 * c], slice[c], 1e-12);
  }
  // A cube whose every dimension is 4 or less is left as it is.
  const int small[3] = {4, 2, 4};
  std::vector<double> s = random_values(32, 5), s0 = s;
  wtn(f, s.data(), small, 1);
  EXPECT_EQ(s, s0);
}

TEST(WaveletTransform, ThreadsGiveTheSameResult) {
  const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named("symm6")));
  const int d[3] = {16, 32, 8};
  const std::size_t n = 16 * 32 * 8;
  const std::vector<double> x = random_values(n, 7);
  std::vector<double> serial = x;
  wtn(f, serial.data(), d, 1);
  std::vector<std::vector<double>> out(8, x);
#pragma omp parallel for schedule(dynamic, 1)
  for (int t = 0; t < 8; ++t) wtn(f, out[t].data(), d, 1);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(out[t], serial) << t;
}

// The inverse wanted on a band of axis-1 positions only (a row of the
// sensitivity matrix read over the columns near its datum): a sparse cube
// with planes of zeros and batches of zero lines, the wanted values are
// wtn's bit for bit, with the plane phase, with a last axis of 4 and with
// first axes of 4.
TEST(WaveletTransform, InverseOnSomeColumnsIsWtnThere) {
  struct Case {
    const char* name;
    int nn[3];
    int c0, c1;
  };
  const Case cases[] = {{"daub2", {32, 64, 64}, 10, 25}, {"symm6", {16, 8, 32}, 0, 8}, {"daub3", {64, 32, 16}, 30, 31},
                        {"daub1", {8, 16, 4}, 3, 9},     {"daub4", {4, 4, 16}, 1, 3}};
  for (const Case& c : cases) {
    const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named(c.name)));
    const std::size_t plane = static_cast<std::size_t>(c.nn[0]) * c.nn[1];
    const std::size_t n = plane * c.nn[2];
    // Values on every third plane, and there on one line in five.
    std::vector<double> x(n, 0.0);
    std::vector<unsigned char> live(static_cast<std::size_t>(c.nn[2]), 0);
    const std::vector<double> r = random_values(n, 31);
    for (int p = 0; p < c.nn[2]; p += 3) {
      live[static_cast<std::size_t>(p)] = 1;
      for (std::size_t q = 0; q < plane; ++q)
        if ((q / static_cast<std::size_t>(c.nn[0])) % 5 == 1) x[p * plane + q] = r[p * plane + q];
    }
    std::vector<double> whole = x, part = x;
    wtn(f, whole.data(), c.nn, -1);
    wtn_inverse_columns(f, part.data(), c.nn, live.data(), c.c0, c.c1);
    int differ = 0;
    for (int p = 0; p < c.nn[2]; ++p)
      for (int i = c.c0; i < c.c1; ++i)
        for (int k = 0; k < c.nn[0]; ++k) {
          const std::size_t q = p * plane + static_cast<std::size_t>(i) * c.nn[0] + k;
          differ += std::memcmp(&whole[q], &part[q], sizeof(double)) != 0;
        }
    EXPECT_EQ(differ, 0) << c.name << " " << c.nn[0] << "x" << c.nn[1] << "x" << c.nn[2];
  }
}

// The node transform whose ranks fill the cube themselves: on one process
// the fill is asked once for every plane of the last axis, and the result
// is wtn's bit for bit, forward and back, with the plane phase (a large
// cube on every thread) and without it (planes of 4 x 4 and a last axis of
// 2, the axis phases alone).  The ranks' shares under mpirun are checked
// through the products in the black-box tests (tools/test_distributed).
TEST(WaveletTransform, NodeTransformFilledByTheRanksIsWtn) {
  const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named("daub2")));
  const int sizes[][3] = {{32, 64, 64}, {16, 32, 8}, {4, 4, 2}, {8, 2, 16}};
  for (const auto& d : sizes) {
    const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
    const std::size_t plane = static_cast<std::size_t>(d[0]) * d[1];
    const std::vector<double> x = random_values(n, 11);
    for (int isign : {1, -1}) {
      SCOPED_TRACE(std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" + std::to_string(d[2]) +
                   (isign > 0 ? " forward" : " inverse"));
      std::vector<double> want = x;
      wtn(f, want.data(), d, isign);
      std::vector<double> got(n, -7.0);
      std::vector<int> asked;
      wtn_node_filled(f, got.data(), d, isign, [&](int p0, int p1) {
        asked.push_back(p0);
        asked.push_back(p1);
        std::copy(x.begin() + static_cast<std::ptrdiff_t>(plane * p0),
                  x.begin() + static_cast<std::ptrdiff_t>(plane * p1),
                  got.begin() + static_cast<std::ptrdiff_t>(plane * p0));
      });
      EXPECT_EQ(asked, (std::vector<int>{0, d[2]}));
      EXPECT_EQ(got, want);
    }
  }
}

// The transform that lists the large coefficients: the cube is wtn's bit for
// bit wherever a coefficient can reach rel * amax (lines that cannot keep
// their last axis undone), amax is the largest magnitude, and the list holds
// each coefficient at or above rel * amax, at its own position, once.  Sizes cover the plane
// path with batches of every width (8, 4 lines), and cubes whose last axis
// is 4 or less; a NaN never counts.
TEST(WaveletTransform, ForwardPickListsTheLargeCoefficients) {
  const int dims[][3] = {{8, 4, 8}, {4, 8, 16}, {2, 4, 64}, {2, 2, 16}, {32, 8, 8}, {16, 16, 2}, {64, 1, 1}};
  unsigned seed = 40;
  for (const char* name : {"daub2", "symm5"})
    for (const auto& d : dims)
      for (double rel : {0.0, 0.3, 1.0})
        for (bool with_nan : {false, true}) {
          SCOPED_TRACE(std::string(name) + " " + std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" +
                       std::to_string(d[2]) + " rel " + std::to_string(rel) + (with_nan ? " NaN" : ""));
          const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named(name)));
          const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
          std::vector<double> x = random_values(n, seed++);
          if (with_nan) x[n / 3] = std::nan("");
          std::vector<double> ref = x, a = x;
          wtn(f, ref.data(), d, 1);
          std::vector<std::int32_t> pos(n + 1);
          std::vector<double> val(n + 1);
          double amax = -1.0;
          const std::size_t listed = wtn_forward_pick(f, a.data(), d, rel, pos.data(), val.data(), amax);
          double m = 0.0;
          for (double v : ref)
            if (std::fabs(v) > m) m = std::fabs(v);
          for (std::size_t k = 0; k < n; ++k)
            if (std::memcmp(&a[k], &ref[k], sizeof(double)) != 0) {
              ASSERT_LT(std::fabs(ref[k]), rel * m) << "coefficient " << k << " differs from wtn's";
            }
          EXPECT_EQ(amax, m);
          std::vector<char> seen(n, 0);
          for (std::size_t j = 0; j < listed; ++j) {
            ASSERT_GE(pos[j], 0);
            ASSERT_LT(static_cast<std::size_t>(pos[j]), n);
            EXPECT_FALSE(seen[pos[j]]++) << "listed twice: " << pos[j];
            EXPECT_EQ(std::memcmp(&val[j], &ref[pos[j]], sizeof(double)), 0) << pos[j];
          }
          for (std::size_t k = 0; k < n; ++k) {
            if (std::fabs(ref[k]) >= rel * m) {
              EXPECT_TRUE(seen[k]) << "missing " << k;
            }
            if (std::isnan(ref[k])) {
              EXPECT_FALSE(seen[k]) << "NaN listed at " << k;
            }
          }
        }
}

// The first axis taken line by line as a caller writes the lines, then the
// rest of each plane: the cube, amax and the list are those of the plane
// route bit for bit, for filters of every tap count (shifts of both signs),
// first axes from 8 to 128 samples, a line of zeros left as it is, and a
// NaN in the cube.
TEST(WaveletTransform, FirstAxisLineByLineIsThePlaneRoute) {
  struct Case {
    const char* name;
    int nn[3];
  };
  const Case cases[] = {{"daub1", {8, 4, 8}},   {"daub2", {64, 8, 16}}, {"daub2", {16, 2, 8}},
                        {"daub3", {32, 4, 8}},  {"daub6", {128, 2, 8}}, {"symm4", {8, 8, 16}},
                        {"symm6", {16, 16, 8}}, {"daub4", {64, 1, 8}}};
  unsigned seed = 70;
  for (const Case& c : cases) {
    const int* d = c.nn;
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(d[0]) + "x" + std::to_string(d[1]) + "x" +
                 std::to_string(d[2]));
    const WaveletFilter f = set_wavelet_filter(get_wavelet_filter(named(c.name)));
    ASSERT_TRUE(wtn_forward_by_lines(f, d));
    const std::size_t n = static_cast<std::size_t>(d[0]) * d[1] * d[2];
    std::vector<double> x = random_values(n, seed++);
    x[n / 3] = std::nan("");
    // One line of zeros, passed over by the line-by-line route.
    const std::size_t zero_line = static_cast<std::size_t>(d[1]) * d[0];
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(zero_line), x.begin() + static_cast<std::ptrdiff_t>(zero_line + d[0]), 0.0);
    std::vector<double> ref = x, a = x;
    LineEnergies le_ref, le;
    for (int p = 0; p < d[2]; ++p) {
      wtn_forward_plane(f, ref.data(), d, p, le_ref);
      for (int i = 0; i < d[1]; ++i) {
        const std::size_t at = (static_cast<std::size_t>(p) * d[1] + i) * d[0];
        if (at != zero_line) wtn_forward_lines(f, a.data() + at, d, 1);
      }
      wtn_forward_plane(f, a.data(), d, p, le, true);
    }
    ASSERT_EQ(std::memcmp(a.data(), ref.data(), n * sizeof(double)), 0);
    std::vector<std::int32_t> pos(n + 1), pos_ref(n + 1);
    std::vector<double> val(n + 1), val_ref(n + 1);
    double amax = 0.0, amax_ref = 0.0;
    const std::size_t m_ref =
        wtn_forward_pick_last(f, ref.data(), d, 0.2, pos_ref.data(), val_ref.data(), amax_ref, le_ref);
    const std::size_t m = wtn_forward_pick_last(f, a.data(), d, 0.2, pos.data(), val.data(), amax, le);
    EXPECT_EQ(amax, amax_ref);
    ASSERT_EQ(m, m_ref);
    EXPECT_EQ(std::memcmp(pos.data(), pos_ref.data(), m * sizeof(std::int32_t)), 0);
    EXPECT_EQ(std::memcmp(val.data(), val_ref.data(), m * sizeof(double)), 0);
  }
}
