// The seven-line input file of vxmatrx, its sample and the parameter echo.
//
//   1  mesh file                 (comment after "!" removed)
//   2  observation file          (locations only are used)
//   3  topography file or null
//   4  weight file, or "VALUE " and a number
//   5  wavelet name: first 5 characters only, from column 1, no comment
//      removal; "null"/"NULL" selects daub2
//   6  threshold: "itol eps" or null
//   7  diagnostic-output switch: 0 off, 1 on (a free-format integer)
#pragma once
#include <string>

#include "sens_settings_mod.h"

namespace vx {

struct SensInput {
  std::string input_file;
  std::string mesh_file;
  std::string obs_file;
  std::string topo_file;
  std::string weight_spec;
  // wavelet: exactly 5 characters, blank-padded; threshold: read from the
  // comment-stripped line 6 (trailing blanks removed), kept as its text too;
  // exact_rows: from the environment.
  SensSettings settings;
  bool diagnostics = false;
};

// The sample input file as printed by "-inp" (starts and ends with a blank
// line): its title, then the lines of a valid input file (the body).
std::string sens_sample_text();
std::string sens_sample_title();
std::string sens_sample_body();

// Reads and checks the input file.  "-inp" prints the sample to the screen
// and the log and ends the run with status 0.  A missing file stops with the
// "input" file-not-found exit; a read error or a line 7 other than 0 or 1
// prints "ERROR reading sensitivity input file <name>" and the sample, then
// stops with status 1.
SensInput read_sens_input(const std::string& name);

// The threshold text of line 6.  null_default: it begins with "null" or
// "NULL" (itol 1, eps 0.05).  ok: itol (an integer) and eps were read.
// one_number: only itol was found.  error: the text cannot be read.
ThresholdText parse_threshold(const std::string& text, long long& itol, double& eps);
// The same as the typed record (the text kept for the messages).
SensThreshold read_threshold(const std::string& text);

// The threshold part of the parameter echo: "default", "relative accuracy =
// 0.0500" or "relative threshold = 0.0100".  A text that does not hold two
// numbers is shown as written.
std::string threshold_echo(const SensThreshold& threshold);
std::string threshold_echo(const std::string& threshold);

// Writes the "with the following parameters:" block into the log.
void log_sens_parameters(const SensInput& in);

}  // namespace vx
