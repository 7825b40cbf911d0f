#include "inv_input_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

constexpr std::size_t text_width = 500;
constexpr std::size_t keyword_width = 20;

// One text line of the control file: cut to `width`, comment blanked,
// trailing blanks dropped.  False at end of file.
bool read_control_text(std::istream& in, std::string& out, std::size_t width) {
  std::string line;
  if (!read_text_line(in, line)) return false;
  if (line.size() > width) line.resize(width);
  out = rtrim(strip_comment(line));
  return true;
}

[[noreturn]] void read_failure(const std::string& name) {
  to_screen("ERROR reading inversion input file " + rtrim(name) + "\n");
  fatal_exit(sample_input_text());
}

bool is_null_word(const std::string& s) { return s.compare(0, 4, "null") == 0 || s.compare(0, 4, "NULL") == 0; }

}  // namespace

std::string sample_input_text() {
  const std::string prog = "vxrecov";
  return "\n"
         " " + prog + " sample input file: (! must precede comments)\n"
         "\n"
         "1                  ! mode (1, 2)\n"
         "1.0  0.02          ! par, tolc\n"
         "obs.grv            ! data file\n" +
         prog + ".mtx       ! mtx file\n"
         "VALUE 0.001        ! initial model\n"
         "VALUE 0.0          ! reference model\n"
         "null               ! active cell file | null\n"
         "VALUE 0.0          ! lower bounds\n"
         "VALUE 1.0          ! upper bounds\n"
         "0.0001 1. 1. 1.    ! alphaS, alphaE, alphaN, alphaZ | null\n"
         "SMOOTH_MOD | SMOOTH_MOD_DIF\n"
         "w.dat              ! 3D weighting     | null\n"
         "\n";
}

ControlStatus parse_inversion_input(std::istream& in, InversionSettings& s) {
  // Line 1 is consumed by the mode whatever it holds: a blank or
  // comment-only first line is a read error, not a line to pass over.
  std::string line1;
  if (!read_text_line(in, line1)) return ControlStatus::read_error;
  long long mode = 0;
  if (parse_ints(strip_comment(line1), &mode, 1) != ReadStatus::ok) return ControlStatus::read_error;
  if (mode != 1 && mode != 2) return ControlStatus::bad_mode;
  s.mode = static_cast<int>(mode);
  // Line 2 is one free-format read: it takes as many lines as it needs and
  // the next item starts on the line after its last value.
  FreeFormatReader reader(in, true);
  double two[2] = {0.0, 0.0};
  if (reader.read_reals(two, 2) != ReadStatus::ok) return ControlStatus::read_error;
  s.par = two[0];
  s.tolc = two[1];

  std::string* texts[] = {&s.obs_file,     &s.mtx_file,     &s.initial_model, &s.reference_model,
                          &s.active_file,  &s.lower_bounds, &s.upper_bounds,  &s.alpha_line};
  for (std::string* t : texts)
    if (!read_control_text(in, *t, text_width)) return ControlStatus::read_error;

  if (!read_control_text(in, s.smooth_keyword, keyword_width)) return ControlStatus::read_error;
  if (s.smooth_keyword == "SMOOTH_MOD") s.smooth_mod_dif = false;
  else if (s.smooth_keyword == "SMOOTH_MOD_DIF") s.smooth_mod_dif = true;
  else return ControlStatus::bad_smooth_keyword;

  if (!read_control_text(in, s.weight_file, text_width)) return ControlStatus::read_error;
  return ControlStatus::ok;
}

InversionSettings read_inversion_input(const std::string& name) {
  std::ifstream in(name);
  if (!in) report_missing_file("input", name);
  echo_input_file(name);

  InversionSettings s;
  s.input_name = name;
  switch (parse_inversion_input(in, s)) {
    case ControlStatus::ok:
      return s;
    case ControlStatus::bad_mode:
      to_both("\nERROR: model should be 1 or 2.\n\n");
      break;
    case ControlStatus::bad_smooth_keyword:
      to_both("\nERROR: input file should contain either SMOOTH_MOD or SMOOTH_MOD_DIF.\n" + s.smooth_keyword +
              "\n");
      break;
    case ControlStatus::read_error:
      break;
  }
  read_failure(name);
}

AlphaParse parse_alphas(const std::string& line) {
  AlphaParse p;
  double v[4] = {0.0, 0.0, 0.0, 0.0};
  bool four = false;
  if (is_null_word(line)) {
    v[0] = 0.0001;
    v[1] = v[2] = v[3] = 1.0;
    four = true;
  } else if (parse_reals(line, v, 4) == ReadStatus::ok) {
    four = true;
  } else if (parse_reals(line, v, 3) != ReadStatus::ok) {
    p.error = "ERROR reading alpha or length scale values in input file.";
    return p;
  }

  if (four) {
    if (v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0) {
      p.error = "Error:  alpha's cannot be negative.";
      return p;
    }
    if (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0) {
      p.error = "Error:  alpha's cannot be all equal to 0 at the same time.";
      return p;
    }
    p.a = {v[0], v[1], v[2], v[3]};
    // A zero alphaS gives non-finite length scales; they are only printed.
    p.Le = std::sqrt(p.a.E / p.a.S);
    p.Ln = std::sqrt(p.a.N / p.a.S);
    p.Lz = std::sqrt(p.a.Z / p.a.S);
  } else {
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) {
      p.error = "Error: length scales cannot be all equal to 0";
      return p;
    }
    p.from_length_scales = true;
    p.Le = v[0];
    p.Ln = v[1];
    p.Lz = v[2];
    const double e2 = p.Le * p.Le, n2 = p.Ln * p.Ln, z2 = p.Lz * p.Lz;
    const double M = std::max(std::max(e2, n2), z2);
    p.a = {1.0 / M, e2 / M, n2 / M, z2 / M};
  }
  p.ok = true;
  return p;
}

std::string alpha_log_block(const AlphaParse& p) {
  const std::string rule(40, '-');
  const std::string alphas = rjust("alpha (s, e, n, z): ", 25) + fmt_g(p.a.S, 10, 3) + fmt_g(p.a.E, 10, 3) +
                             fmt_g(p.a.N, 10, 3) + fmt_g(p.a.Z, 10, 3) + "\n";
  const std::string scales =
      rjust("Le, Ln, Lz: ", 25) + fmt_g(p.Le, 10, 3) + fmt_g(p.Ln, 10, 3) + fmt_g(p.Lz, 10, 3) + "\n";
  std::string text = "\n" + rule + "\n";
  if (p.from_length_scales)
    text += " length scales:\n" + scales + " corresponding alpha values:\n" + alphas;
  else
    text += " alpha values:\n" + alphas + " corresponding length scales:\n" + scales;
  return text + rule + "\n\n";
}

Alphas get_alphas(const std::string& alpha_line) {
  const AlphaParse p = parse_alphas(alpha_line);
  if (!p.ok) fatal_exit("\n" + p.error + "\n" + rtrim(alpha_line) + "\n");
  to_log(alpha_log_block(p));
  return p.a;
}

}  // namespace vx
