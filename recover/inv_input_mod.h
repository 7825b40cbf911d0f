// The inversion control file of vxrecov (twelve lines) and its alpha line.
//
// Line  item                                   read as
//   1   mode (1 target misfit, 2 fixed beta)   one integer, free format
//   2   par, tolc                              two reals, one free-format read
//   3   observation file                       text (500 characters)
//   4   matrix file                            text
//   5   initial model                          text ("VALUE c" or file)
//   6   reference model                        text ("VALUE c" or file)
//   7   active-cell file | null                text
//   8   lower bounds                           text ("VALUE c" or file)
//   9   upper bounds                           text ("VALUE c" or file)
//  10   alphas | length scales | null          text, parsed by get_alphas
//  11   SMOOTH_MOD | SMOOTH_MOD_DIF            text (20 characters)
//  12   3-D weighting file | null              text
// optional, after line 12 (blank and comment-only lines may precede it):
//       SPARSE ps pe pn pz [options]           lp norms of the smallness,
//                                              easting, northing and vertical
//                                              terms, each in [0, 2]; options
//                                              steps=N eps_floor=F cooling=C
//                                              (SparseControls)
//       METHOD schedule | METHOD hybrid        how mode 1 finds beta (default
//                                              schedule); before or after
//                                              the SPARSE line
// A first non-blank line after line 12 that is not a keyword line ends the
// reading, as before, so twelve-line files keep their meaning; that line is
// named in a WARNING, and a miswritten SPARSE line (another case, a tab
// before it) is an error.
// Every text is cut to its width, blanked from the first "!" on and stored
// without trailing blanks; leading blanks are kept, so keywords must start in
// column 1.
#pragma once
#include <istream>
#include <string>
#include <vector>

#include "inversion_settings_mod.h"

namespace vx {

// The control file as read: the settings record of the inversion (mode,
// chifact or beta, alphas of line 10, SMOOTH_MOD_DIF, the SPARSE norms and controls,
// METHOD: InversionSettingsValues, filled here directly; the iteration limit
// comes from the command line) and the texts, line numbers and problems of
// the lines for the echo and the messages.
struct InversionSettings : InversionSettingsValues {
  std::string input_name;  // the control file's name
  // The second number of line 2 (tolc), a tolerance on the target misfit:
  // checked in mode 1 only; used by no computation.
  double misfit_tolerance = 0.0;
  std::string obs_file, mtx_file, initial_model, reference_model, active_file;
  std::string lower_bounds, upper_bounds, alpha_line;
  std::string smooth_keyword;   // line 11 as read (20 characters, comment blanked)
  std::string weight_file;      // line 12; "null"/"NULL" = none
  // The optional SPARSE line (sparse, p and sparse_controls of the record).
  int sparse_line = 0;          // its line number in the file (also when malformed)
  std::string sparse_text;      // the line as read (comment blanked)
  // What is wrong with a malformed keyword line when it is not the norms
  // (an option, a miswritten keyword); empty for the norms.
  std::string sparse_problem;
  // Lines after line 12 that were not read although they hold text, one
  // sentence each (printed as WARNING lines).
  std::vector<std::string> control_warnings;
  // The optional METHOD line (hybrid of the record for "METHOD hybrid").
  bool method_given = false;
  int method_line = 0;          // its line number (also when malformed)
  std::string method_text;      // the line as read (comment blanked)
};

// The sample control file printed for "-inp" and after a read failure: its
// title, then the lines of a valid control file (the body), then a blank line.
std::string sample_input_text();
std::string sample_input_title();
std::string sample_input_body();

// How parsing the control file ended.  Only `ok` carries complete settings.
// bad_value: every line was read but a value is out of range (chifact or beta
// not above 0, an alpha line that get_alphas refuses).
enum class ControlStatus { ok, read_error, bad_mode, bad_smooth_keyword, bad_value, bad_sparse_line, bad_method_line };

// Where parsing stopped: the 1-based line and a sentence on what stands there
// and what belongs there (for the lines after the message).
struct ControlProblem {
  long line = 0;
  std::string detail;
};

// What line `line` (1..12) of the control file holds, for messages.
const char* control_line_item(int line);

// Parses the twelve lines from a stream (no messages).  Fills what it could
// read; for bad_smooth_keyword, `smooth_keyword` holds the offending text.
// Lines after the twelfth are not read.
ControlStatus parse_inversion_input(std::istream& in, InversionSettings& s, ControlProblem* problem = nullptr);

// The program's reader: "-inp" prints the sample (console and log) and exits
// 0; a missing file takes the "input" file-not-found exit; the file is echoed
// into the log; every failure prints its message, "ERROR reading inversion
// input file <name>" (console only) and the sample, and exits 1.
InversionSettings read_inversion_input(const std::string& name);

// Result of parsing an alpha line, without messages: four alphas, three
// length scales or "null" (the defaults).
using AlphaParse = AlphaChoice;
AlphaParse parse_alphas(const std::string& alpha_line);

// Parses the alpha line, writes the log block, or stops with the message
// followed by the alpha line itself.
Alphas get_alphas(const std::string& alpha_line);

}  // namespace vx
