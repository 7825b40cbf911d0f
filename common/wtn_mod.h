// Orthonormal periodic multi-level wavelet transform of a 3-D cube.
//
// Cube: dimensions nn = {pz, px, py} (each a power of two), first index
// fastest (vertical, then easting, then northing).  An axis of 4 or less is
// left untouched.  Filters: Daubechies extremal phase "daub1".."daub6" and
// least asymmetric "symm4".."symm6", normalised to unit norm at load.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx {

struct WaveletFilter {
  int len = 0;                    // L, even; 0 = no wavelet
  std::vector<double> lowpass;    // h(0..L-1)
  std::vector<double> highpass;   // highpass[L-1-k] = (-1)^(k+1) h[k]  (0-based form of the 1-based rule)
  int offset = 0;                 // -L/2
};

// A filter family and its order N (2N taps): Daubechies extremal phase
// (daub, N = 1..6), least asymmetric (symm, N = 4..6), or none (rows kept
// whole).  Readers turn a name into this value (sens_settings_mod).
enum class WaveletFamily { none, daub, symm };
struct Wavelet {
  WaveletFamily family = WaveletFamily::daub;
  int order = 2;
};

// True when the family has a filter of this order.
bool wavelet_order_valid(WaveletFamily family, int order);

// The normalised coefficients of the filter (empty for none: no compression,
// setup_compression warns).  An order outside the family's tables is an
// internal stop: readers refuse such names with their messages.
std::vector<double> get_wavelet_filter(const Wavelet& w);

// Installs a normalised coefficient vector as a filter.
WaveletFilter set_wavelet_filter(const std::vector<double>& h);

// One level of the 1-D transform on a[0..n-1] (n a power of two, n >= 4), in
// place; work holds n doubles.
void pwt(const WaveletFilter& f, double* a, int n, bool forward, double* work);

// The 3-D transform in place: isign >= 0 forward (analysis), < 0 inverse.
// Uses per-thread workspace created on a thread's first call.
void wtn(const WaveletFilter& f, double* a, const int nn[3], int isign);

// The forward transform of a, made to find its large coefficients: returns
// amax = max|c| over the transformed cube and lists in pos/val (room for
// nw + 1 entries) at least every coefficient with |c| >= rel * amax, in no
// particular order; returns how many are listed.  a is left holding the
// transform, bit for bit that of wtn, except on lines of the last axis that
// cannot list anything (their energy, recorded plane by plane, is below
// (rel * amax)^2): those are left with the first two axes done.  Each batch of the last axis is
// scanned while it is in cache, instead of two passes over the cube after
// the transform.  NaN values are never listed and do not count in amax.
// Runs on the calling thread alone.
std::size_t wtn_forward_pick(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                             double* val, double& amax);

// wtn_forward_pick in two stages, for a caller that fills the cube plane by
// plane (a plane: the nn[0] x nn[1] values of one last index):
// wtn_forward_plane(p) transforms the first two axes of plane p while it is
// in cache; after it has run for every plane, wtn_forward_pick_last does the
// rest and the listing, with the result of wtn_forward_pick.  (Where the
// planes cannot be staged, wtn_forward_plane leaves them and
// wtn_forward_pick_last does the whole transform.)  The planes come in
// order from 0, on the thread that then calls wtn_forward_pick_last; a
// plane never passed must hold zeros.
void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p);
std::size_t wtn_forward_pick_last(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                                  double* val, double& amax);

// The line energies of one cube in staged transform: the energy of every
// line of the last axis over the planes done so far, and the next plane
// expected (planes come in order from 0; -1: the record is void).  The two
// calls above keep one record per thread; a thread with several cubes in
// flight at once (their planes interleaved) passes one record per cube.
struct LineEnergies {
  std::vector<double> energy;
  long long next = -1;
};
void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p, LineEnergies& le);

// The first axis of a staged cube line by line, while the caller writes
// the lines (each still in cache): where wtn_forward_by_lines holds, the
// caller may transform every line of the first axis of plane p with
// wtn_forward_lines (count consecutive lines of nn[0] values from `lines`,
// every level; a line of zeros may be left, it stays zeros) and then call
// wtn_forward_plane with lines_done, which does the rest of the plane.  The
// values are those of wtn_forward_plane alone, bit for bit.
bool wtn_forward_by_lines(const WaveletFilter& f, const int nn[3]);
void wtn_forward_lines(const WaveletFilter& f, double* lines, const int nn[3], std::size_t count);
void wtn_forward_plane(const WaveletFilter& f, double* a, const int nn[3], int p, LineEnergies& le,
                       bool lines_done);
std::size_t wtn_forward_pick_last(const WaveletFilter& f, double* a, const int nn[3], double rel, std::int32_t* pos,
                                  double* val, double& amax, LineEnergies& le);

// The inverse transform (on the calling thread) where only the values of
// the axis-1 positions c0 <= i < c1 are wanted (every position of axes 0
// and 2): the last axis is transformed only on the lines through them, and
// plane p of the last axis is passed over when live[p] is 0 (it must then
// hold zeros only; live has nn[2] entries).  The wanted values are wtn's, bit
// for bit; the others are left unspecified.
void wtn_inverse_columns(const WaveletFilter& f, double* a, const int nn[3], const unsigned char* live, int c0,
                         int c1);

// The same transform of a cube held in a node buffer, done together by the
// ranks of the node (every rank of the node calls it; each takes its share
// of the lines of every axis).  On a node of one rank it is wtn.
void wtn_node(const WaveletFilter& f, double* a, const int nn[3], int isign);
// The same, the ranks filling the cube themselves: fill(p0, p1) is called on
// every rank with its share [p0, p1) of the planes along the last axis (an
// even division: every plane in one share) and must write those planes of
// a and nothing else.  Where the transform's first phase works on exactly
// these shares, each rank goes on to its planes at once instead of waiting
// for the whole cube (one node barrier fewer); the result is wtn's, bit for
// bit.
void wtn_node_filled(const WaveletFilter& f, double* a, const int nn[3], int isign,
                     const std::function<void(int, int)>& fill);

}  // namespace vx
