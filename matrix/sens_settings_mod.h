// The settings of a sensitivity computation as typed values: the wavelet,
// the compression threshold and the exact-rows choice.  The vxmatrx input
// file (sens_input_mod) and the Python module each fill one SensSettings at
// their edge; the row loop and the compression read only this record.
#pragma once
#include <string>

#include "wtn_mod.h"

namespace vx {

// How the threshold was given.  null_default: "null" (itol 1, eps 0.05).
// ok: itol and eps.  one_number: only itol was found.  error: nothing
// readable.  The last two stop when compression runs (set_thresholds), with
// the text as written.
enum class ThresholdText { null_default, ok, one_number, error };

struct SensThreshold {
  ThresholdText status = ThresholdText::null_default;
  long long itol = 1;  // 1: eps is the relative accuracy to reach; 2: eps is the relative threshold itself
  double eps = 0.05;
  std::string text;    // as the user gave it, for the messages

  // The two forms given as numbers (the text for messages is made from them).
  static SensThreshold relative_accuracy(double eps);
  static SensThreshold relative_threshold(double thr);
};

// The wavelet name as read, turned into a filter.  ok: `wavelet` is the
// filter; bad_daub, bad_symm: a daub or symm name without an order of the
// family; unknown: no family.  The last three stop when compression is set
// up (check_wavelet), with the name as written.
enum class WaveletText { ok, bad_daub, bad_symm, unknown };
struct WaveletChoice {
  WaveletText status = WaveletText::ok;
  Wavelet wavelet;
  std::string text = "daub2";  // the name as read (its first 5 characters), for the log and the messages
};

// The one reading of a wavelet name: "daubN", "symmN" (only the fifth
// character is read, as one free-format integer) or "NONE"/"none".
WaveletChoice wavelet_named(const std::string& name);

// Stops with the wavelet messages when the name gave no filter.
void check_wavelet(const WaveletChoice& w);

struct SensSettings {
  WaveletChoice wavelet;  // daub2 unless the caller names another
  SensThreshold threshold;
  // true: the closed form of the prism in every cell of compressed rows;
  // false: the far field beyond far_field_ratio of a cell's size.
  bool exact_rows = false;
  // Where the matrix goes: to a file (vxmatrx) or into the caller's memory
  // (the Python module).  Only the warning of an uncompressed matrix says it.
  bool held_in_memory = false;

  // Whether the rows are compressed: the one place that decides it.
  // A misnamed wavelet counts as compressed: its stop comes with the compression.
  bool compressed() const {
    return wavelet.status != WaveletText::ok || wavelet.wavelet.family != WaveletFamily::none;
  }
};

// The exact-rows choice of the environment: VX_EXACT_ROWS set to anything but
// empty or "0" asks for the closed form in every cell.  The one place that
// reads the variable.
bool exact_rows_from_environment();

}  // namespace vx
