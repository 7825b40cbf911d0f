#include "wtn_mod.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "dist_mod.h"
#include "frame_mod.h"
#include "vector_isa.h"

namespace vx {

namespace {

// ---- coefficient tables ------------------------------------------------------
// Daubechies extremal-phase filters, large taps first, coefficients summing to
// sqrt(2); least-asymmetric filters (symlets) summing to 2.  Every table is
// normalised to unit Euclidean norm when it is loaded, so the scale of a table
// does not matter, only its taps and their orientation.  Values beyond the
// classic 12 digits come from the spectral factorisation of the Daubechies
// polynomial (minimum phase for daub, least phase deviation for symm).
const double daub1[2] = {0.7071068, 0.7071068};
const double daub2[4] = {0.4829629131445341, 0.8365163037378079, 0.2241438680420134, -0.1294095225512604};
const double daub3[6] = {0.33267055295008262,  0.80689150931109258,  0.45987750211849157,
                         -0.13501102001025459, -0.085441273882026662, 0.035226291885709537};
const double daub4[8] = {0.2303778133088965,    0.71484657055291565,  0.63088076792985891, -0.027983769416859854,
                         -0.18703481171909308,  0.030841381835560764, 0.0328830116668852,  -0.010597401785069032};
const double daub5[10] = {0.16010239797419291,  0.60382926979718967,   0.72430852843777293,  0.13842814590132073,
                          -0.24229488706638203, -0.032244869584638375, 0.077571493840045714, -0.0062414902127982743,
                          -0.012580751999081999, 0.0033357252854737713};
const double daub6[12] = {0.11154074335010946,    0.49462389039845309,   0.75113390802109535,  0.31525035170919763,
                          -0.22626469396543982,   -0.12976686756726194,  0.097501605587323049, 0.027522865530305729,
                          -0.03158203931748603,   0.00055384220116149614, 0.0047772575109455106,
                          -0.0010773010853084796};
const double symm4[8] = {-0.10714890141820582, -0.041910965125059528, 0.70373906865629989,   1.1366582434076407,
                         0.42123453420357709,  -0.14031762417854345,  -0.017824701441671155, 0.045570345895962257};
const double symm5[10] = {0.038654795954767986, 0.041746864421483305,  -0.05534418611662207, 0.28199069685381921,
                          1.0230529668943916,   0.89658164837983215,   0.023478923136123783, -0.24795136261294249,
                          -0.029842499868661274, 0.027632152957807821};
const double symm6[12] = {0.021784700326584681, 0.0049366123718466358, -0.16686321541214594, -0.068323121586572009,
                          0.69445797295843542,  1.1138927839257379,    0.47790437133286939,  -0.10272496986167849,
                          -0.029783751298539397, 0.063250562660043489, 0.0024999220927958453,
                          -0.011031867509377502};

const double* const daub_tables[6] = {daub1, daub2, daub3, daub4, daub5, daub6};
const double* const symm_tables[3] = {symm4, symm5, symm6};

constexpr int max_taps = 12;

// ---- batched steps -----------------------------------------------------------
// The transform is run on B lines at once, held as a row matrix: row k holds
// element k of every line, B contiguous values, consecutive rows `rs` doubles
// apart.  The inner loop runs over the lines and vectorises.  LT is the filter
// length when known at compile time (0: taken from the filter at run time).
//
// Index rule of one step on rows 0..nt-1 (0-based form of the periodic rule):
// output pair ii and tap k meet input row (2*ii + k + c) & (nt-1) with
// c = offset + 2 + L*nt (positive, so the AND is a modulus).

// The steps are built for every vector width (vector_isa.h): the loop over
// the lines is where the transform spends its time, and wider vectors carry
// more lines per instruction.

template <int LT>
VX_WIDE_CLONES void forward_rows(const WaveletFilter& f, const double* x, std::size_t rs, int nt, double* w,
                                 std::size_t ws, int B) {
  const int L = LT ? LT : f.len;
  double lo[max_taps], hi[max_taps];
  for (int k = 0; k < L; ++k) {
    lo[k] = f.lowpass[k];
    hi[k] = f.highpass[k];
  }
  const int half = nt / 2, mask = nt - 1;
  const int c = f.offset + 2 + L * nt;
  const double* p[max_taps];
  for (int ii = 0; ii < half; ++ii) {
    for (int k = 0; k < L; ++k) p[k] = x + static_cast<std::size_t>((2 * ii + k + c) & mask) * rs;
    double* wl = w + static_cast<std::size_t>(ii) * ws;
    double* wh = w + static_cast<std::size_t>(ii + half) * ws;
#pragma GCC ivdep
    for (int b = 0; b < B; ++b) {
      double s = 0.0, t = 0.0;
      for (int k = 0; k < L; ++k) {
        const double v = p[k][b];
        s += lo[k] * v;
        t += hi[k] * v;
      }
      wl[b] = s;
      wh[b] = t;
    }
  }
}

// The transpose of forward_rows: output row j collects, for every tap k of
// the right parity, the smooth and detail rows of the pair ii that the
// forward step sent through (j, k).
template <int LT>
VX_WIDE_CLONES void inverse_rows(const WaveletFilter& f, const double* xs, std::size_t ss, const double* x,
                                 std::size_t rs, int nt, double* w, int B) {
  const int L = LT ? LT : f.len;
  const int half = nt / 2, mask = nt - 1;
  const int c = f.offset + 2 + L * nt;
  for (int j = 0; j < nt; ++j) {
    // Taps with k = j - c (mod 2), and the pair each one reaches.
    double lo[max_taps], hi[max_taps];
    const double* ps[max_taps];
    const double* pd[max_taps];
    int m = 0;
    for (int k = ((j - c) & 1); k < L; k += 2) {
      const int ii = ((j - k - c) & mask) >> 1;
      lo[m] = f.lowpass[k];
      hi[m] = f.highpass[k];
      ps[m] = xs + static_cast<std::size_t>(ii) * ss;
      pd[m] = x + static_cast<std::size_t>(ii + half) * rs;
      ++m;
    }
    double* wj = w + static_cast<std::size_t>(j) * B;
    if (LT) {
      // m == LT/2 for every row when LT is known.
      constexpr int M = LT ? LT / 2 : 1;
#pragma GCC ivdep
      for (int b = 0; b < B; ++b) {
        double s = 0.0;
        for (int q = 0; q < M; ++q) s += lo[q] * ps[q][b] + hi[q] * pd[q][b];
        wj[b] = s;
      }
    } else {
#pragma GCC ivdep
      for (int b = 0; b < B; ++b) {
        double s = 0.0;
        for (int q = 0; q < m; ++q) s += lo[q] * ps[q][b] + hi[q] * pd[q][b];
        wj[b] = s;
      }
    }
  }
}

// The whole forward transform (every level) of nlines contiguous lines of n
// values (line b at x + b*n, n >= 8), along the lines themselves, without
// the transpose into a row matrix and back.  A level's nt samples are held
// as vectors of eight (nt < 16: repeated to fill sixteen lanes, so that
// every lane stays periodic) and split into their even and odd samples:
// E[j] lane l holds sample 2 (8j + l) and O[j] the one after.  Tap k of
// the pairs 8j..8j+7 then reads E or O shifted by q lanes (sample 2 ii + k +
// offset + 2 = 2 (ii + q) + r), taken from two neighbouring vectors (the
// last one's neighbour is the first: the transform is periodic).  Every
// vector goes back to the slot it came from, so no load straddles a store
// just made.  Each output adds its taps in the order forward_rows does (from
// +0, tap 0 first): the values are those of the transposing route bit for
// bit.  p holds n and q n + 16 doubles.
template <int LT>
VX_WIDE_CLONES void forward_lines(const WaveletFilter& f, double* x, int n, std::size_t nlines, double* p, double* q) {
  using idx8 = long long __attribute__((vector_size(64)));
  const int L = LT ? LT : f.len;
  double lo[max_taps], hi[max_taps];
  for (int k = 0; k < L; ++k) {
    lo[k] = f.lowpass[k];
    hi[k] = f.highpass[k];
  }
  // Tap k meets sample 2 ii + u with u = k + offset + 2 (offset = -L/2):
  // E (u even) or O shifted by floor(u / 2) lanes.  With L known at compile
  // time the taps unroll and every shift is a constant.
  auto shift_of = [L](int k) { const int u = k + 2 - L / 2; return u >= 0 ? u / 2 : -((1 - u) / 2); };
  auto odd_of = [L](int k) { return ((k + 2 - L / 2) & 1) != 0; };
  const idx8 evens = {0, 2, 4, 6, 8, 10, 12, 14}, odds = {1, 3, 5, 7, 9, 11, 13, 15};
  lanes8* V = reinterpret_cast<lanes8*>(p);
  lanes8* E = reinterpret_cast<lanes8*>(q);
  lanes8* O = E + std::max(1, n / 16);
  for (std::size_t b = 0; b < nlines; ++b) {
    double* line = x + b * static_cast<std::size_t>(n);
    for (int v = 0; v < n / 8; ++v) V[v] = *reinterpret_cast<const lanes8*>(line + 8 * v);
    for (int nt = n; nt >= 4; nt >>= 1) {
      const int half = nt / 2;
      const int nb = std::max(1, nt / 16), bm = nb - 1;
      for (int j = 0; j < nb; ++j) {
        const lanes8 a0 = V[nt >= 16 ? 2 * j : 0], a1 = V[nt >= 16 ? 2 * j + 1 : 0];
        E[j] = __builtin_shuffle(a0, a1, evens);
        O[j] = __builtin_shuffle(a0, a1, odds);
      }
      for (int j = 0; j < nb; ++j) {
        lanes8 s = {}, t = {};
#pragma GCC unroll 12
        for (int k = 0; k < L; ++k) {
          const lanes8* X = odd_of(k) ? O : E;
          const int qs = shift_of(k);
          const long long s0 = qs >= 0 ? qs : 8 + qs;
          const idx8 sh = {s0, s0 + 1, s0 + 2, s0 + 3, s0 + 4, s0 + 5, s0 + 6, s0 + 7};
          lanes8 v;
          if (qs == 0)
            v = X[j];
          else if (qs > 0)
            v = __builtin_shuffle(X[j], X[(j + 1) & bm], sh);
          else
            v = __builtin_shuffle(X[(j - 1) & bm], X[j], sh);
          s += lo[k] * v;
          t += hi[k] * v;
        }
        V[j] = s;
        if (nt >= 16) {
          *reinterpret_cast<lanes8*>(line + half + 8 * j) = t;
        } else {
          for (int l = 0; l < half; ++l) line[half + l] = t[l];
          if (nt == 4) {
            line[0] = s[0];
            line[1] = s[1];
          }
        }
      }
    }
  }
}

using ForwardStep = void (*)(const WaveletFilter&, const double*, std::size_t, int, double*, std::size_t, int);
using InverseStep = void (*)(const WaveletFilter&, const double*, std::size_t, const double*, std::size_t, int,
                             double*, int);
using ForwardLines = void (*)(const WaveletFilter&, double*, int, std::size_t, double*, double*);

struct RowSteps {
  ForwardStep fwd;
  InverseStep inv;
  ForwardLines fwd_lines;
};

RowSteps steps_for(int L) {
  switch (L) {
    case 2: return {forward_rows<2>, inverse_rows<2>, forward_lines<2>};
    case 4: return {forward_rows<4>, inverse_rows<4>, forward_lines<4>};
    case 6: return {forward_rows<6>, inverse_rows<6>, forward_lines<6>};
    case 8: return {forward_rows<8>, inverse_rows<8>, forward_lines<8>};
    case 10: return {forward_rows<10>, inverse_rows<10>, forward_lines<10>};
    case 12: return {forward_rows<12>, inverse_rows<12>, forward_lines<12>};
    default: return {forward_rows<0>, inverse_rows<0>, forward_lines<0>};
  }
}

// Copies rows r0..r1-1 of a row matrix (stride from_stride) into x (stride rs).
inline void copy_rows(const double* from, std::size_t from_stride, double* x, std::size_t rs, int r0, int r1, int B) {
  for (int r = r0; r < r1; ++r)
    std::memcpy(x + static_cast<std::size_t>(r) * rs, from + static_cast<std::size_t>(r) * from_stride,
                sizeof(double) * B);
}

// Multi-level transform of B lines of length n (n >= 4) held as a row
// matrix x (stride rs), with two work matrices w and w2 of n rows of stride
// B.  The levels pass their smooth part between x and the work rows instead
// of copying every level back: forward, a level that wrote into w sends its
// detail rows (final) to x at once and the next level writes straight into
// x; inverse, the levels alternate between w and w2 (the detail rows are
// read where they lie, in x) and the result is copied back once.
void lines_transform(const WaveletFilter& f, const RowSteps& st, double* x, std::size_t rs, int n, int B,
                     bool forward, double* w, double* w2) {
  const std::size_t bs = static_cast<std::size_t>(B);
  if (forward) {
    const double* cur = x;
    std::size_t cs = rs;
    bool in_work = false;
    int last = n;
    for (int nt = n; nt >= 4; nt >>= 1) {
      double* out = in_work ? x : w;
      const std::size_t os = in_work ? rs : bs;
      st.fwd(f, cur, cs, nt, out, os, B);
      if (!in_work) copy_rows(w, bs, x, rs, nt / 2, nt, B);
      cur = out;
      cs = os;
      in_work = !in_work;
      last = nt;
    }
    if (in_work) copy_rows(w, bs, x, rs, 0, last / 2, B);
  } else {
    const double* smooth = x;
    std::size_t ss = rs;
    double* bufs[2] = {w, w2};
    int which = 0;
    for (int nt = 4; nt <= n; nt <<= 1) {
      st.inv(f, smooth, ss, x, rs, nt, bufs[which], B);
      smooth = bufs[which];
      ss = bs;
      which ^= 1;
    }
    copy_rows(smooth, bs, x, rs, 0, n, B);
  }
}

// Lines per batch.  Contiguous lines (first axis) are transposed into a row
// matrix of this many columns; strided lines are taken in chunks of this many
// neighbours straight from the cube.  A chunk of 64 rows stays in L1/L2.
constexpr int batch_contig = 32;
constexpr int batch_strided = 64;

// Per-thread work storage, created on a thread's first call and kept.  It only
// grows, so a run that always passes the same dimensions allocates once.
struct WtnWork {
  std::vector<double> rows;          // transposed lines of the first axis
  std::vector<double> work, work2;   // outputs of the steps
  // Staged forward transform of a cube on this thread (wtn_forward_plane
  // without a record of the caller's).
  LineEnergies energy;
  void reserve(int nmax) {
    const std::size_t need = static_cast<std::size_t>(nmax) * std::max(batch_contig, batch_strided);
    if (rows.size() < need) rows.assign(need, 0.0);
    if (work.size() < need) work.assign(need, 0.0);
    if (work2.size() < need) work2.assign(need, 0.0);
  }
};

bool is_pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace

bool wavelet_order_valid(WaveletFamily family, int order) {
  switch (family) {
    case WaveletFamily::none: return true;
    case WaveletFamily::daub: return order >= 1 && order <= 6;
    case WaveletFamily::symm: return order >= 4 && order <= 6;
  }
  return false;
}

std::vector<double> get_wavelet_filter(const Wavelet& w) {
  std::vector<double> h;
  if (w.family == WaveletFamily::none) return h;  // no filter: the caller warns of the uncompressed matrix
  if (!wavelet_order_valid(w.family, w.order)) internal_stop("get_wavelet_filter: order " + std::to_string(w.order));
  const double* table = w.family == WaveletFamily::daub ? daub_tables[w.order - 1] : symm_tables[w.order - 4];
  h.assign(table, table + 2 * w.order);
  double s = 0.0;
  for (double v : h) s += v * v;
  s = std::sqrt(s);
  for (double& v : h) v /= s;
  return h;
}

WaveletFilter set_wavelet_filter(const std::vector<double>& h) {
  const int L = static_cast<int>(h.size());
  if (L > max_taps) fatal_exit("\nERROR: wavelet filter longer than 12 taps\n");
  WaveletFilter f;
  f.len = L;
  f.lowpass = h;
  f.highpass.assign(L, 0.0);
  // highpass(L+1-k) = (-1)^k h(k), k = 1..L (1-based).
  for (int k = 0; k < L; ++k) f.highpass[L - 1 - k] = ((k + 1) % 2 == 0 ? 1.0 : -1.0) * h[k];
  f.offset = -L / 2;
  return f;
}

void pwt(const WaveletFilter& f, double* a, int n, bool forward, double* work) {
  const int L = f.len, half = n / 2, mask = n - 1;
  const int c = f.offset + 2 + L * n;
  std::fill(work, work + n, 0.0);
  for (int ii = 0; ii < half; ++ii) {
    for (int k = 0; k < L; ++k) {
      const int j = (2 * ii + k + c) & mask;
      if (forward) {
        work[ii] += f.lowpass[k] * a[j];
        work[ii + half] += f.highpass[k] * a[j];
      } else {
        work[j] += f.lowpass[k] * a[ii] + f.highpass[k] * a[ii + half];
      }
    }
  }
  std::copy(work, work + n, a);
}

namespace {

// Copies an 8 x 8 block transposed: element q of row p of `from` (rows fs
// apart) becomes element p of row q of `to` (rows ts apart).  Three rounds
// of pairwise shuffles, all in registers.
__attribute__((always_inline)) inline void transpose8(const double* from, std::size_t fs, double* to, std::size_t ts) {
  using idx8 = long long __attribute__((vector_size(64)));
  lanes8 r[8], t[8];
  for (int p = 0; p < 8; ++p) r[p] = *reinterpret_cast<const lanes8*>(from + p * fs);
  for (int p = 0; p < 8; p += 2) {
    t[p] = __builtin_shuffle(r[p], r[p + 1], idx8{0, 8, 2, 10, 4, 12, 6, 14});
    t[p + 1] = __builtin_shuffle(r[p], r[p + 1], idx8{1, 9, 3, 11, 5, 13, 7, 15});
  }
  for (int p = 0; p < 8; p += 4)
    for (int h = 0; h < 2; ++h) {
      r[p + h] = __builtin_shuffle(t[p + h], t[p + h + 2], idx8{0, 1, 8, 9, 4, 5, 12, 13});
      r[p + h + 2] = __builtin_shuffle(t[p + h], t[p + h + 2], idx8{2, 3, 10, 11, 6, 7, 14, 15});
    }
  for (int q = 0; q < 4; ++q) {
    *reinterpret_cast<lanes8*>(to + q * ts) = __builtin_shuffle(r[q], r[q + 4], idx8{0, 1, 2, 3, 8, 9, 10, 11});
    *reinterpret_cast<lanes8*>(to + (q + 4) * ts) = __builtin_shuffle(r[q], r[q + 4], idx8{4, 5, 6, 7, 12, 13, 14, 15});
  }
}

// Transposes B lines of n values (line b at from + b*n) into the row matrix
// to (row k at to + k*B), or back (forward false).
__attribute__((always_inline)) inline void transpose_lines(double* lines, double* rows, int n, int B, bool to_rows) {
  const std::size_t sn = static_cast<std::size_t>(n), sb = static_cast<std::size_t>(B);
  if (B % 8 == 0 && n % 8 == 0) {
    for (std::size_t b = 0; b < sb; b += 8)
      for (std::size_t k = 0; k < sn; k += 8) {
        if (to_rows)
          transpose8(lines + b * sn + k, sn, rows + k * sb + b, sb);
        else
          transpose8(rows + k * sb + b, sb, lines + b * sn + k, sn);
      }
    return;
  }
  for (std::size_t b = 0; b < sb; ++b)
    for (std::size_t k = 0; k < sn; ++k) {
      if (to_rows)
        rows[k * sb + b] = lines[b * sn + k];
      else
        lines[b * sn + k] = rows[k * sb + b];
    }
}

// Below this many values a cube is transformed on the calling thread alone:
// the batches are too few to pay for waking the team.
constexpr std::size_t parallel_wtn_min_values = 32768;

// The batches of one axis, b0 <= b < b1.  Every batch reads and writes its own
// lines only, so any division of the batches among threads gives the serial
// result bit for bit.  ws is the calling thread's workspace.
VX_WIDE_CLONES void axis_batches(const WaveletFilter& f, const RowSteps& st, double* a, std::size_t ntot, int n,
                                 std::size_t nprev, bool forward, long long b0, long long b1, WtnWork& ws) {
  if (nprev == 1 && forward && n >= 8) {
    // Contiguous lines forward: along the lines themselves (forward_lines),
    // the values of the transposing route below bit for bit.
    const std::size_t nlines = ntot / n;
    for (long long bi = b0; bi < b1; ++bi) {
      const std::size_t l0 = static_cast<std::size_t>(bi) * batch_contig;
      const std::size_t B = std::min<std::size_t>(batch_contig, nlines - l0);
      st.fwd_lines(f, a + l0 * n, n, B, ws.work.data(), ws.work2.data());
    }
  } else if (nprev == 1) {
    // Contiguous lines: transpose a batch into rows, transform, transpose back.
    const std::size_t nlines = ntot / n;
    for (long long bi = b0; bi < b1; ++bi) {
      const std::size_t l0 = static_cast<std::size_t>(bi) * batch_contig;
      const int B = static_cast<int>(std::min<std::size_t>(batch_contig, nlines - l0));
      double* base = a + l0 * n;
      double* rows = ws.rows.data();
      transpose_lines(base, rows, n, B, true);
      lines_transform(f, st, rows, B, n, B, forward, ws.work.data(), ws.work2.data());
      transpose_lines(base, rows, n, B, false);
    }
  } else {
    // Strided lines: element k of the lines i1 of block i2 lies at
    // i2 + i1 + k*nprev, so neighbouring lines are contiguous rows.  Batch bi
    // is chunk bi % per_block of block bi / per_block.
    const std::size_t nnew = nprev * n;
    const std::size_t per_block = (nprev + batch_strided - 1) / batch_strided;
    for (long long bi = b0; bi < b1; ++bi) {
      const std::size_t i2 = (static_cast<std::size_t>(bi) / per_block) * nnew;
      const std::size_t i1 = (static_cast<std::size_t>(bi) % per_block) * batch_strided;
      const int B = static_cast<int>(std::min<std::size_t>(batch_strided, nprev - i1));
      lines_transform(f, st, a + i2 + i1, nprev, n, B, forward, ws.work.data(), ws.work2.data());
    }
  }
}

// Number of batches of an axis (see axis_batches).
long long axis_batch_count(std::size_t ntot, int n, std::size_t nprev) {
  if (nprev == 1) return static_cast<long long>((ntot / n + batch_contig - 1) / batch_contig);
  const std::size_t per_block = (nprev + batch_strided - 1) / batch_strided;
  return static_cast<long long>(ntot / (nprev * n) * per_block);
}

WtnWork& thread_workspace(int nmax) {
  thread_local WtnWork ws;
  ws.reserve(nmax);
  return ws;
}

}  // namespace

namespace {

// The first two axes of planes p0 <= p < p1 (a plane is nn[0] x nn[1]
// values, the lines of both axes lie in it): both axes are done while the
// plane is in cache, one pass over the cube instead of two.  Each line sees
// exactly the values it sees when the axes are done one after the other.
// With first_done the lines of the first axis have been transformed already.
void plane_batches(const WaveletFilter& f, const RowSteps& st, double* a, const int nn[3], bool forward, long long p0,
                   long long p1, WtnWork& ws, bool first_done = false) {
  const std::size_t plane = static_cast<std::size_t>(nn[0]) * nn[1];
  const long long nb0 = nn[0] > 4 && !first_done ? axis_batch_count(plane, nn[0], 1) : 0;
  const long long nb1 = nn[1] > 4 ? axis_batch_count(plane, nn[1], nn[0]) : 0;
  for (long long p = p0; p < p1; ++p) {
    double* ap = a + static_cast<std::size_t>(p) * plane;
    if (nb0) axis_batches(f, st, ap, plane, nn[0], 1, forward, 0, nb0, ws);
    if (nb1) axis_batches(f, st, ap, plane, nn[1], nn[0], forward, 0, nb1, ws);
  }
}

// The transform with its work shared among `members` cooperating processes
// (this one is `member`; node_barrier between the phases) and, inside this
// process, among its threads.  Phase one does the first two axes plane by
// plane, phase two the batches of the third axis; when the planes are too
// few to share, every axis is its own phase.  Every plane and batch reads
// and writes its own lines only, so any division gives the serial result
// bit for bit.
// How a transform called here divides its work: `team` when the threads of
// the process share each phase, and `planes` when the first phase is the
// plane-by-plane one (the first two axes of each plane along the last axis;
// member m of M then takes the planes [nn[2] m / M, nn[2] (m + 1) / M)).
struct PhasePlan {
  bool team = false;
  bool planes = false;
};

PhasePlan phase_plan(const int nn[3], int members) {
  PhasePlan pl;
  const std::size_t ntot = static_cast<std::size_t>(nn[0]) * nn[1] * nn[2];
  // Called outside a parallel region on a large cube, the work of each
  // phase is shared among the threads (static division, each thread with its
  // own workspace); inside a region the caller's thread does it all.
  pl.team = !omp_in_parallel() && omp_get_level() == 0 && omp_get_max_threads() > 1 &&
            ntot >= parallel_wtn_min_values * static_cast<std::size_t>(members);
  const int workers = members * (pl.team ? omp_get_max_threads() : 1);
  pl.planes = (nn[0] > 4 || nn[1] > 4) && nn[2] >= 2 * workers;
  return pl;
}

void transform(const WaveletFilter& f, double* a, const int nn[3], int isign, int member, int members) {
  if (f.len <= 0) fatal_exit("\nERROR: wavelet transform called without a wavelet filter\n");
  for (int d = 0; d < 3; ++d)
    if (!is_pow2(nn[d])) fatal_exit("\nERROR: wavelet transform dimensions must be powers of two\n");

  const int nmax = std::max({nn[0], nn[1], nn[2]});
  const RowSteps st = steps_for(f.len);
  const bool forward = isign >= 0;
  const std::size_t ntot = static_cast<std::size_t>(nn[0]) * nn[1] * nn[2];
  const PhasePlan plan = phase_plan(nn, members);
  const bool team = plan.team;

  // Runs units [0, nb) of a phase, this member's share among its threads.
  auto share = [&](long long nb, auto&& run) {
    const long long m0 = nb * member / members, m1 = nb * (member + 1) / members;
    if (team && m1 - m0 > 1) {
#pragma omp parallel
      {
        WtnWork& ws = thread_workspace(nmax);
        const long long nt = omp_get_num_threads(), t = omp_get_thread_num();
        run(m0 + (m1 - m0) * t / nt, m0 + (m1 - m0) * (t + 1) / nt, ws);
      }
    } else {
      run(m0, m1, thread_workspace(nmax));
    }
    if (members > 1) dist::node_barrier();
  };

  int first_axis = 0;
  if (plan.planes) {
    share(nn[2], [&](long long p0, long long p1, WtnWork& ws) { plane_batches(f, st, a, nn, forward, p0, p1, ws); });
    first_axis = 2;
  }
  std::size_t nprev = 1;
  for (int d = 0; d < 3; ++d) {
    const int n = nn[d];
    if (d >= first_axis && n > 4) {
      share(axis_batch_count(ntot, n, nprev), [&](long long b0, long long b1, WtnWork& ws) {
        axis_batches(f, st, a, ntot, n, nprev, forward, b0, b1, ws);
      });
    }
    nprev *= n;
  }
}

}  // namespace

namespace {

// Scans rows 0..nrows-1 of a row matrix (B values per row, rows rs apart,
// element (k, b) at position base + k*rs + b of the cube): raises the
// running largest magnitude `run` over the rows first, then lists every
// value with |c| >= run * rel.  A row that lists nothing (nearly all) is
// passed over after vector comparisons; the others are listed without
// branches, a value kept by advancing n (pos and val hold one slot more
// than can be kept).
VX_WIDE_CLONES void pick_rows(const double* x, std::size_t rs, int nrows, int B, std::size_t base, double rel,
                              double& run, std::int32_t* pos, double* val, std::size_t& n) {
  const mask8 no_sign = mask8{} + 0x7fffffffffffffffLL;
  const int B8 = B & ~7;
  lanes8 m8 = lanes8{} + run;
  double m = run;
  for (int k = 0; k < nrows; ++k) {
    const double* xk = x + static_cast<std::size_t>(k) * rs;
    for (int b = 0; b < B8; b += 8) {
      const lanes8 v = (lanes8)(*reinterpret_cast<const mask8*>(xk + b) & no_sign);
      m8 = v > m8 ? v : m8;
    }
    for (int b = B8; b < B; ++b) {
      const double v = std::fabs(xk[b]);
      m = v > m ? v : m;
    }
  }
  for (int l = 0; l < 8; ++l) m = m8[l] > m ? m8[l] : m;
  run = m;
  const double t = run * rel;
  const lanes8 t8 = lanes8{} + t;
  std::size_t c = n;
  for (int k = 0; k < nrows; ++k) {
    const double* xk = x + static_cast<std::size_t>(k) * rs;
    mask8 hit = {};
    for (int b = 0; b < B8; b += 8) hit |= (lanes8)(*reinterpret_cast<const mask8*>(xk + b) & no_sign) >= t8;
    bool any = false;
    for (int l = 0; l < 8; ++l) any |= hit[l] != 0;
    for (int b = B8; b < B; ++b) any |= std::fabs(xk[b]) >= t;
    if (!any) continue;
    const std::size_t p0 = base + static_cast<std::size_t>(k) * rs;
    for (int b = 0; b < B; ++b) {
      pos[c] = static_cast<std::int32_t>(p0 + static_cast<std::size_t>(b));
      val[c] = xk[b];
      c += (std::fabs(xk[b]) >= t) ? 1 : 0;
    }
  }
  n = c;
}

// The cubes whose planes are transformed one by one: a last axis to do and
// lines that fit 32-bit positions.
bool staged(const WaveletFilter& f, const int nn[3]) {
  return nn[2] > 4 && f.len > 0 && is_pow2(nn[0]) && is_pow2(nn[1]) && is_pow2(nn[2]) &&
         static_cast<std::size_t>(nn[0]) * nn[1] * nn[2] <= static_cast<std::size_t>(INT_MAX);
}

}  // namespace

namespace {

// Adds the squares of plane p (nprev values) to the line energies of ws.
VX_WIDE_CLONES void add_plane_energy(const double* __restrict x, double* __restrict e, std::size_t nprev) {
  for (std::size_t i = 0; i < nprev; ++i) e[i] += x[i] * x[i];
}

// Groups of this many neighbouring lines of the last axis are kept or
// passed over together (one vector of lines).
constexpr int energy_group = 8;

}  // namespace

void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p) {
  if (!staged(f, nn) || (nn[0] <= 4 && nn[1] <= 4)) return;
  wtn_forward_plane(f, a, nn, p, thread_workspace(std::max({nn[0], nn[1], nn[2]})).energy);
}

bool wtn_forward_by_lines(const WaveletFilter& f, const int nn[3]) { return staged(f, nn) && nn[0] >= 8; }

void wtn_forward_lines(const WaveletFilter& f, double* lines, const int nn[3], std::size_t count) {
  WtnWork& ws = thread_workspace(std::max({nn[0], nn[1], nn[2]}));
  steps_for(f.len).fwd_lines(f, lines, nn[0], count, ws.work.data(), ws.work2.data());
}

void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p, LineEnergies& le) {
  wtn_forward_plane(f, a, nn, p, le, false);
}

void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p, LineEnergies& le,
                       bool lines_done) {
  if (!staged(f, nn) || (nn[0] <= 4 && nn[1] <= 4)) return;
  const int nmax = std::max({nn[0], nn[1], nn[2]});
  WtnWork& ws = thread_workspace(nmax);
  plane_batches(f, steps_for(f.len), a, nn, true, p, p + 1, ws, lines_done && nn[0] >= 8);
  // The energy of each line of the last axis, plane by plane while the plane
  // is in cache: the last axis is orthonormal, so no coefficient of a line
  // exceeds the root of its energy (wtn_forward_pick_last).
  const std::size_t nprev = static_cast<std::size_t>(nn[0]) * nn[1];
  if (p == 0) {
    if (le.energy.size() < nprev) le.energy.assign(nprev, 0.0);
    std::fill(le.energy.begin(), le.energy.begin() + static_cast<std::ptrdiff_t>(nprev), 0.0);
    le.next = 0;
  }
  if (le.next != p) {
    le.next = -1;
    return;
  }
  add_plane_energy(a + static_cast<std::size_t>(p) * nprev, le.energy.data(), nprev);
  ++le.next;
}

std::size_t wtn_forward_pick_last(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                                  double* val, double& amax) {
  return wtn_forward_pick_last(f, a, nn, rel, pos, val, amax,
                               thread_workspace(std::max({nn[0], nn[1], nn[2]})).energy);
}

std::size_t wtn_forward_pick_last(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                                  double* val, double& amax, LineEnergies& le) {
  std::size_t n = 0;
  double run = 0.0;
  const std::size_t ntot = static_cast<std::size_t>(nn[0]) * nn[1] * nn[2];
  if (!staged(f, nn)) {
    // The planes were left alone: the whole transform, then one scan.
    transform(f, a, nn, 1, 0, 1);
    pick_rows(a, ntot, 1, static_cast<int>(ntot), 0, rel, run, pos, val, n);
    amax = run;
    return n;
  }
  const int nmax = std::max({nn[0], nn[1], nn[2]});
  const RowSteps st = steps_for(f.len);
  WtnWork& ws = thread_workspace(nmax);
  const std::size_t nprev = static_cast<std::size_t>(nn[0]) * nn[1];
  // With the line energies of every plane passed (the planes never passed
  // hold zeros), a group of lines whose energies all lie below (rel *
  // largest so far)^2 can list nothing and cannot hold the largest: its
  // last axis is not transformed at all.  The group of the most energetic
  // line goes first, so that the bound is high from the start.  (The margin
  // keeps rounding in the energies from ever dropping a listed value.)
  const bool skip = le.next > 0 && le.energy.size() >= nprev && rel <= 1.0 && nprev % energy_group == 0;
  le.next = -1;
  if (!skip) {
    // The last axis batch by batch, each batch scanned while it is in cache.
    for (std::size_t i1 = 0; i1 < nprev; i1 += batch_strided) {
      const int B = static_cast<int>(std::min<std::size_t>(batch_strided, nprev - i1));
      lines_transform(f, st, a + i1, nprev, nn[2], B, true, ws.work.data(), ws.work2.data());
      pick_rows(a + i1, nprev, nn[2], B, i1, rel, run, pos, val, n);
    }
    amax = run;
    return n;
  }
  const double* e = le.energy.data();
  std::size_t first = 0;
  for (std::size_t i = 1; i < nprev; ++i)
    if (e[i] > e[first]) first = i;
  first -= first % energy_group;
  auto group = [&](std::size_t i1) {
    lines_transform(f, st, a + i1, nprev, nn[2], energy_group, true, ws.work.data(), ws.work2.data());
    pick_rows(a + i1, nprev, nn[2], energy_group, i1, rel, run, pos, val, n);
  };
  group(first);
  for (std::size_t i1 = 0; i1 < nprev; i1 += batch_strided) {
    const std::size_t i2 = std::min(nprev, i1 + batch_strided);
    const double t = rel * run;
    const double b2 = t * t * (1.0 - 1e-6);
    // Live groups of the batch: all of them, a whole batch at a time.
    unsigned live = 0;
    int nlive = 0, ngroups = 0;
    for (std::size_t g = i1; g < i2; g += energy_group, ++ngroups) {
      if (g == first) continue;
      bool any = false;
      for (int l = 0; l < energy_group; ++l) any |= !(e[g + l] < b2);
      if (any) {
        live |= 1u << ngroups;
        ++nlive;
      }
    }
    if (nlive == 0) continue;
    if (nlive == ngroups && !(first >= i1 && first < i2)) {
      const int B = static_cast<int>(i2 - i1);
      lines_transform(f, st, a + i1, nprev, nn[2], B, true, ws.work.data(), ws.work2.data());
      pick_rows(a + i1, nprev, nn[2], B, i1, rel, run, pos, val, n);
      continue;
    }
    for (int q = 0; q < ngroups; ++q)
      if (live & (1u << q)) group(i1 + static_cast<std::size_t>(q) * energy_group);
  }
  amax = run;
  return n;
}

std::size_t wtn_forward_pick(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                             double* val, double& amax) {
  for (int p = 0; p < nn[2]; ++p) wtn_forward_plane(f, a, nn, p);
  return wtn_forward_pick_last(f, a, nn, rel, pos, val, amax);
}

void wtn(const WaveletFilter& f, double* a, const int nn[3], int isign) { transform(f, a, nn, isign, 0, 1); }

void wtn_inverse_columns(const WaveletFilter& f, double* a, const int nn[3], const unsigned char* live, int c0,
                         int c1) {
  if (f.len <= 0) fatal_exit("\nERROR: wavelet transform called without a wavelet filter\n");
  for (int d = 0; d < 3; ++d)
    if (!is_pow2(nn[d])) fatal_exit("\nERROR: wavelet transform dimensions must be powers of two\n");
  const int nmax = std::max({nn[0], nn[1], nn[2]});
  const RowSteps st = steps_for(f.len);
  WtnWork& ws = thread_workspace(nmax);
  // The first two axes plane by plane (as the whole transform does them).
  // Lines of zeros stay zeros (every inverse sum starts from +0 and adds
  // products of zeros): a plane of zeros is skipped, and so is a batch of
  // first-axis lines that holds zeros only.
  const std::size_t plane = static_cast<std::size_t>(nn[0]) * nn[1];
  const long long nb0 = nn[0] > 4 ? axis_batch_count(plane, nn[0], 1) : 0;
  const long long nb1 = nn[1] > 4 ? axis_batch_count(plane, nn[1], nn[0]) : 0;
  const std::size_t per_batch = static_cast<std::size_t>(batch_contig) * nn[0];
  for (int p = 0; p < nn[2]; ++p) {
    if (!live[p]) continue;
    double* ap = a + static_cast<std::size_t>(p) * plane;
    for (long long b = 0; b < nb0; ++b) {
      const double* v = ap + static_cast<std::size_t>(b) * per_batch;
      const double* e = ap + std::min(plane, static_cast<std::size_t>(b + 1) * per_batch);
      if (std::any_of(v, e, [](double x) { return x != 0.0; }))
        axis_batches(f, st, ap, plane, nn[0], 1, false, b, b + 1, ws);
    }
    if (nb1) axis_batches(f, st, ap, plane, nn[1], nn[0], false, 0, nb1, ws);
  }
  if (nn[2] <= 4) return;
  // The last axis on the batches holding the wanted lines (line i0 + i1 nn[0]
  // for axis-1 position i1): the batches of the whole transform, so every
  // line lies in the same lane of the same batch.
  const std::size_t nprev = static_cast<std::size_t>(nn[0]) * nn[1];
  const std::size_t lo = std::min<std::size_t>(static_cast<std::size_t>(std::max(c0, 0)) * nn[0], nprev);
  const std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::max(c1, 0)) * nn[0], nprev);
  for (std::size_t i1 = lo - lo % batch_strided; i1 < hi; i1 += batch_strided) {
    const int B = static_cast<int>(std::min<std::size_t>(batch_strided, nprev - i1));
    lines_transform(f, st, a + i1, nprev, nn[2], B, false, ws.work.data(), ws.work2.data());
  }
}

void wtn_node(const WaveletFilter& f, double* a, const int nn[3], int isign) {
  const int T = dist::node_size();
  if (T > 1) dist::node_barrier();  // the cube is complete before any line is read
  transform(f, a, nn, isign, dist::node_rank(), T);
}

void wtn_node_filled(const WaveletFilter& f, double* a, const int nn[3], int isign,
                     const std::function<void(int, int)>& fill) {
  const int T = dist::node_size(), t = dist::node_rank();
  const long long np = nn[2];
  fill(static_cast<int>(np * t / T), static_cast<int>(np * (t + 1) / T));
  // A rank whose first phase reads only the planes it has just written
  // needs no wait; the phase's own barrier then tells the others that the
  // cube is complete.  Otherwise every line may cross the other ranks'
  // planes: the node waits for the whole cube.
  if (T > 1 && !phase_plan(nn, T).planes) dist::node_barrier();
  transform(f, a, nn, isign, t, T);
}

}  // namespace vx
