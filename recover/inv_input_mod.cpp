#include "inv_input_mod.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "format_mod.h"
#include "frame_mod.h"
#include "freeformat_mod.h"

namespace vx {

namespace {

constexpr std::size_t text_width = 500;
constexpr std::size_t keyword_width = 20;

// One text line of the control file: cut to `width`, comment blanked,
// leading and trailing blanks dropped (an indented "  VALUE -1.0" or
// "  SMOOTH_MOD" reads as the item it holds).  False at end of file.
bool read_control_text(std::istream& in, std::string& out, std::size_t width) {
  std::string line;
  if (!read_text_line(in, line)) return false;
  if (line.size() > width) line.resize(width);
  out = trim(strip_comment(line));
  return true;
}

// Line number (1-based) of the line starting at byte offset pos.
int line_number_at(std::istream& in, std::streampos pos) {
  in.clear();
  in.seekg(0);
  int line = 1;
  char ch;
  for (std::streamoff q = 0; q < static_cast<std::streamoff>(pos) && in.get(ch); ++q)
    if (ch == '\n') ++line;
  return line;
}

// The options after the four norms of a SPARSE line: name=value words, each
// name once.  False with a sentence in `problem` when one is not understood.
bool parse_sparse_options(std::istringstream& words, SparseControls& c, std::string& problem) {
  bool seen[sparse_control_count] = {};
  std::string w;
  while (words >> w) {
    const std::size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    SparseControl which{};
    if (eq == std::string::npos || !sparse_control_named(name, which)) {
      problem = "\"" + w + "\" is not a SPARSE option (steps=N, eps_floor=F, cooling=C, cg_budget=B, irls=density, cell_weights=terms, beta_rule=band, scaling=gradient, scales=F or hybrid_steps=solve after the four norms)";
      return false;
    }
    const int q = static_cast<int>(which);
    if (seen[q]) {
      problem = "the SPARSE option " + name + "= is given twice";
      return false;
    }
    seen[q] = true;
    const std::string value = w.substr(eq + 1);
    if (sparse_control_is_word(which)) {
      problem = set_sparse_word(c, which, value);
      if (!problem.empty()) return false;
      continue;
    }
    double v = std::nan("");
    if (which == SparseControl::steps) {
      long long n = 0;
      if (parse_int_token(value, n)) v = static_cast<double>(n);
    } else if (!parse_real_token(value, v) || !std::isfinite(v)) {
      v = std::nan("");
    }
    problem = set_sparse_control(c, which, v);
    if (!problem.empty()) return false;
  }
  return true;
}

// The SPARSE line from its text (leading blanks gone).  False when malformed:
// not four norms in [0, 2] (sparse_problem empty) or an option not understood.
bool parse_sparse_text(const std::string& t, InversionSettings& s) {
  s.sparse_text = t;
  std::string rest = t.substr(6);
  if (!rest.empty() && rest[0] != ' ' && rest[0] != ',') return false;
  std::replace(rest.begin(), rest.end(), ',', ' ');
  std::istringstream words(rest);
  std::string w;
  double v[4];
  int count = 0;
  while (count < 4) {
    const std::streampos at = words.tellg();
    if (!(words >> w)) break;
    if (!parse_real_token(w, v[count])) {
      // A word after fewer than four norms: a norm that is missing.
      if (w.find('=') != std::string::npos) {
        words.clear();
        words.seekg(at);
      }
      break;
    }
    ++count;
  }
  if (!sparse_norms_valid(v, static_cast<std::size_t>(count))) return false;
  // A fifth number is a norm too many, not an option.
  {
    const std::streampos at = words.tellg();
    double extra = 0.0;
    if (words >> w && parse_real_token(w, extra)) return false;
    words.clear();
    words.seekg(at);
  }
  SparseControls c;
  if (!parse_sparse_options(words, c, s.sparse_problem)) return false;
  for (int q = 0; q < 4; ++q) s.p[q] = v[q];
  s.sparse_controls = c;
  s.sparse = true;
  return true;
}

// The first word of t (letters, digits and underscores) in capitals.
std::string first_word_upper(const std::string& t) {
  std::string w;
  for (char ch : t) {
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) break;
    w += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return w;
}

// True when a and b differ by at most one edit: a letter more, less or
// changed, or two neighbours exchanged ("MEHTOD", "SPRASE", "SPARE").
bool one_edit_apart(const std::string& a, const std::string& b) {
  if (a == b) return true;
  const std::size_t na = a.size(), nb = b.size();
  if (na + 1 < nb || nb + 1 < na) return false;
  std::size_t i = 0;
  while (i < na && i < nb && a[i] == b[i]) ++i;
  if (na == nb) {
    if (a.compare(i + 1, std::string::npos, b, i + 1, std::string::npos) == 0) return true;  // one changed
    return i + 1 < na && a[i] == b[i + 1] && a[i + 1] == b[i] &&
           a.compare(i + 2, std::string::npos, b, i + 2, std::string::npos) == 0;  // neighbours exchanged
  }
  const std::string& longer = na > nb ? a : b;
  const std::string& shorter = na > nb ? b : a;
  return longer.compare(i + 1, std::string::npos, shorter, i, std::string::npos) == 0;
}

// When the line t (leading blanks gone) looks like a keyword line that is
// not written as one -- a tab or another control character before the
// keyword, the keyword in another case, or one letter off -- the keyword it
// resembles ("SPARSE" or "METHOD") and what is wrong; "" otherwise.
const char* keyword_near_miss(const std::string& t, std::string& problem) {
  std::size_t k = 0;
  while (k < t.size() && (std::iscntrl(static_cast<unsigned char>(t[k])) || t[k] == ' ')) ++k;
  const std::string text = t.substr(k);
  const std::string word = first_word_upper(text);
  for (const char* keyword : {"SPARSE", "METHOD", "RESOLUTION", "ENSEMBLE"}) {
    const std::string kw = keyword;
    const bool exact = text.compare(0, kw.size(), kw) == 0;
    if (k > 0 && (exact || word == kw)) {
      problem = "a tab or another control character stands before " + kw + "; the keyword must follow blanks only";
      return keyword;
    }
    if (exact) return "";  // the keyword as written: its own reader judges the rest
    if (word == kw) {
      problem = "the keyword is written \"" + text.substr(0, kw.size()) + "\"; it must be " + kw + " in capitals";
      return keyword;
    }
    if (word.size() >= 4 && one_edit_apart(word, kw)) {
      problem = "\"" + text.substr(0, word.size()) + "\" is not a keyword; it resembles " + kw +
                " (the lines after line 12 are a SPARSE, a METHOD, a RESOLUTION and an ENSEMBLE line, keywords in capitals; a note "
                "there "
                "must be a comment, after !)";
      return keyword;
    }
  }
  return "";
}

// True when t (leading blanks gone) begins with the keyword as written.
bool keyword_line(const std::string& t, const char* keyword) {
  const std::size_t n = std::char_traits<char>::length(keyword);
  return t.compare(0, n, keyword) == 0;
}

// A RESOLUTION line (t, leading blanks gone, on line line_no): the keyword
// alone, once.  Both readers of the keyword lines pass over it, so it is taken
// by line number: the same line met twice is one line.  False (with the
// problem in sparse_problem) when it carries more or stands twice.
bool take_resolution_line(const std::string& t, long line_no, InversionSettings& s) {
  if (s.resolution_line == line_no) return true;
  if (s.resolution_line != 0 || t.size() > 10) {
    s.sparse_problem = s.resolution_line != 0
                           ? "a second RESOLUTION line (the first on line " + std::to_string(s.resolution_line) + ")"
                           : std::string("the RESOLUTION line takes no value");
    s.sparse_line = static_cast<int>(line_no);
    s.sparse_text = t;
    return false;
  }
  s.resolution_line = static_cast<int>(line_no);
  s.resolution = true;
  return true;
}

bool is_resolution_line(const std::string& t) {
  return t.compare(0, 10, "RESOLUTION") == 0 && (t.size() == 10 || t[10] == ' ');
}

// The keyword lines after line 12: a SPARSE line (and the METHOD line, read
// by its own function) in either order, each once, after blank or
// comment-only lines.  The first other non-blank line ends the reading, as it
// always did, so that old files with notes after line 12 keep their meaning;
// it is named in a WARNING.  A keyword line the run would not read is an
// error, since the stage or the method it asks for would be dropped: one
// written in another case, with a tab or another control character before
// it, or one letter off ("MEHTOD", "SPRASE"), and a keyword line below the
// line that ends the reading.  False when a keyword line is malformed
// (sparse_line, sparse_text and sparse_problem then tell the line).
bool parse_sparse_line(std::istream& in, InversionSettings& s) {
  std::string line;
  bool have_method = false;
  long line_no = 0;
  for (;;) {
    const std::streampos pos = in.tellg();
    if (!read_text_line(in, line)) return true;
    std::string t = rtrim(strip_comment(line));
    const std::size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    if (pos != std::streampos(-1)) {
      // Counting the lines moves the stream back to the start of this one.
      line_no = line_number_at(in, pos);
      read_text_line(in, line);
    }
    t = t.substr(b);
    std::string problem;
    if (*keyword_near_miss(t, problem)) {
      s.sparse_line = static_cast<int>(line_no);
      s.sparse_text = t;
      s.sparse_problem = problem;
      return false;
    }
    if (t.compare(0, 6, "SPARSE") == 0) {
      if (s.sparse_line != 0) {
        s.sparse_problem = "a second SPARSE line (the first on line " + std::to_string(s.sparse_line) + ")";
        s.sparse_line = static_cast<int>(line_no);
        s.sparse_text = t;
        return false;
      }
      s.sparse_line = static_cast<int>(line_no);
      if (!parse_sparse_text(t, s)) return false;
      continue;
    }
    if (is_resolution_line(t)) {
      if (!take_resolution_line(t, line_no, s)) return false;
      continue;
    }
    if (t.compare(0, 6, "METHOD") == 0 && (t.size() == 6 || t[6] == ' ') && !have_method) {
      // The METHOD line is read by its own function.
      have_method = true;
      continue;
    }
    if (keyword_line(t, "ENSEMBLE")) continue;  // read by parse_ensemble_lines
    // The reading ends here: say what is not read.
    s.control_warnings.push_back("line " + std::to_string(line_no) +
                                 " of the control file is not read (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line "
                                 "12): " + t);
    const long first_unread = line_no;
    while (read_text_line(in, line)) {
      ++line_no;
      std::string u = rtrim(strip_comment(line));
      const std::size_t c = u.find_first_not_of(' ');
      if (c == std::string::npos) continue;
      u = u.substr(c);
      const char* kw = keyword_near_miss(u, problem);
      if (!*kw && (keyword_line(u, "SPARSE") || keyword_line(u, "METHOD") || keyword_line(u, "RESOLUTION") ||
                   keyword_line(u, "ENSEMBLE"))) {
        kw = keyword_line(u, "SPARSE")       ? "SPARSE"
             : keyword_line(u, "METHOD")     ? "METHOD"
             : keyword_line(u, "RESOLUTION") ? "RESOLUTION"
                                             : "ENSEMBLE";
        problem = "the " + std::string(kw) + " line is not read: line " + std::to_string(first_unread) +
                  " above it ends the reading (only a SPARSE, a METHOD, a RESOLUTION or an ENSEMBLE line may follow line 12; a note there "
                  "must be a comment, after !)";
      }
      if (*kw) {
        s.sparse_line = static_cast<int>(line_no);
        s.sparse_text = u;
        s.sparse_problem = problem;
        return false;
      }
    }
    return true;
  }
}

// METHOD lines after line 12, up to the first other non-blank line, which
// is left unread (the stream is put back to its start); a RESOLUTION line
// between them is taken on the way.  False when a METHOD line is malformed
// or repeated (the line and its number are kept in s), or the RESOLUTION
// line is (sparse_problem set).
bool parse_method_lines(std::istream& in, InversionSettings& s) {
  std::string line;
  for (;;) {
    const std::streampos pos = in.tellg();
    if (!read_text_line(in, line)) {
      in.clear();
      if (pos != std::streampos(-1)) in.seekg(pos);
      return true;
    }
    std::string t = rtrim(strip_comment(line));
    const std::size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    t = t.substr(b);
    if (is_resolution_line(t)) {
      const std::streampos after = in.tellg();
      const long line_no = pos == std::streampos(-1) ? 0 : line_number_at(in, pos);
      in.clear();
      in.seekg(after);
      if (!take_resolution_line(t, line_no, s)) return false;
      continue;
    }
    if (keyword_line(t, "ENSEMBLE")) continue;  // read by parse_ensemble_lines
    if (t.compare(0, 6, "METHOD") != 0) {
      in.clear();
      in.seekg(pos);
      return true;
    }
    s.method_text = t;
    const std::streampos after = in.tellg();
    s.method_line = pos == std::streampos(-1) ? 0 : line_number_at(in, pos);
    in.clear();
    in.seekg(after);
    std::istringstream words(t.substr(6));
    std::string w, extra;
    if (t.size() > 6 && t[6] != ' ') return false;
    if (!(words >> w) || (words >> extra) || s.method_given) return false;
    if (!method_named(w, s.hybrid)) return false;
    s.method_given = true;
  }
}

// The ENSEMBLE line among the keyword lines after line 12 (from `tail`, up
// to the first line that is not a keyword line, blank or a comment): the
// word ENSEMBLE, then the members as options (none: the default members).
// False when it is malformed, stands twice or has no sparse stage to vary
// (sparse_line, sparse_text and sparse_problem then tell the line).
bool parse_ensemble_lines(std::istream& in, std::streampos tail, InversionSettings& s) {
  if (tail == std::streampos(-1)) return true;
  in.clear();
  in.seekg(tail);
  long line_no = line_number_at(in, tail);
  std::string line;
  int ensemble_line = 0;
  std::string ensemble_text;
  auto bad = [&](const std::string& problem, long at, const std::string& text) {
    s.sparse_line = static_cast<int>(at);
    s.sparse_text = text;
    s.sparse_problem = problem;
    return false;
  };
  for (; read_text_line(in, line); ++line_no) {
    std::string t = rtrim(strip_comment(line));
    const std::size_t b = t.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    t = t.substr(b);
    if (!keyword_line(t, "ENSEMBLE")) {
      if (keyword_line(t, "SPARSE") || keyword_line(t, "METHOD") || is_resolution_line(t)) continue;
      break;
    }
    if (t.size() > 8 && t[8] != ' ')
      return bad("\"" + first_word_upper(t) + "\" is not a keyword; the ENSEMBLE line begins with the word ENSEMBLE",
                 line_no, t);
    if (ensemble_line != 0)
      return bad("a second ENSEMBLE line (the first on line " + std::to_string(ensemble_line) + ")", line_no, t);
    ensemble_line = static_cast<int>(line_no);
    ensemble_text = t;
    std::istringstream words(t.substr(8));
    std::vector<EnsembleMember> members;
    std::string w;
    while (words >> w) {
      EnsembleMember m;
      const std::string why = ensemble_member_from_option(w, m);
      if (!why.empty()) return bad(why, line_no, t);
      members.push_back(m);
    }
    if (members.empty()) members = default_ensemble_members();
    const std::string why = ensemble_members_valid(members);
    if (!why.empty()) return bad(why, line_no, t);
    s.ensemble = true;
    s.ensemble_members = members;
  }
  if (s.ensemble) {
    const bool lp = s.sparse && (s.p[0] < 2.0 || s.p[1] < 2.0 || s.p[2] < 2.0 || s.p[3] < 2.0);
    if (!lp)
      return bad("the ENSEMBLE line varies the sparse stage: it needs a SPARSE line with a norm below 2", ensemble_line,
                 ensemble_text);
  }
  return true;
}

bool is_null_word(const std::string& s) { return s.compare(0, 4, "null") == 0 || s.compare(0, 4, "NULL") == 0; }

}  // namespace

std::string sample_input_title() { return "\n vxrecov sample input file: (! must precede comments)\n\n"; }

// Every line as a control file may hold it: one keyword on line 11 (the
// other named in its comment), a weighting file that need not exist.
std::string sample_input_body() {
  const std::string prog = "vxrecov";
  return "1                  ! mode (1, 2)\n"
         "1.0  0.02          ! par, tolc\n"
         "obs.grv            ! data file\n" +
         prog + ".mtx       ! mtx file\n"
         "VALUE 0.001        ! initial model\n"
         "VALUE 0.0          ! reference model\n"
         "null               ! active cell file | null\n"
         "VALUE 0.0          ! lower bounds\n"
         "VALUE 1.0          ! upper bounds\n"
         "0.0001 1. 1. 1.    ! alphaS, alphaE, alphaN, alphaZ | null\n"
         "SMOOTH_MOD         ! SMOOTH_MOD | SMOOTH_MOD_DIF\n"
         "null               ! 3D weighting     | null\n";
}

std::string sample_input_text() { return sample_input_title() + sample_input_body() + "\n"; }

const char* control_line_item(int line) {
  static const char* const items[12] = {"mode: 1 or 2",
                                        "par tolc: two numbers",
                                        "observation file",
                                        "matrix file",
                                        "initial model: VALUE c or a model file",
                                        "reference model: VALUE c or a model file",
                                        "active-cell file or null",
                                        "lower bounds: VALUE c or a model file",
                                        "upper bounds: VALUE c or a model file",
                                        "alphaS alphaE alphaN alphaZ, Le Ln Lz, or null",
                                        "SMOOTH_MOD or SMOOTH_MOD_DIF",
                                        "3-D weighting file or null"};
  return line >= 1 && line <= 12 ? items[line - 1] : "nothing (the control file has 12 lines)";
}

namespace {

// "line 7 (active-cell file or null): " + what.
std::string at_line(long line, const std::string& what) {
  return "line " + std::to_string(line) + " (" + control_line_item(static_cast<int>(line)) + "): " + what;
}

ControlStatus fail(ControlProblem* p, ControlStatus st, long line, const std::string& what) {
  if (p) {
    p->line = line;
    p->detail = at_line(line, what);
  }
  return st;
}

bool is_smooth_keyword(const std::string& t) { return t == "SMOOTH_MOD" || t == "SMOOTH_MOD_DIF"; }

}  // namespace

ControlStatus parse_inversion_input(std::istream& in, InversionSettings& s, ControlProblem* problem) {
  // Line 1 is consumed by the mode whatever it holds: a blank or
  // comment-only first line is a read error, not a line to pass over.
  std::string line1;
  if (!read_text_line(in, line1)) return fail(problem, ControlStatus::read_error, 1, "the file is empty");
  long long mode = 0;
  if (parse_ints(strip_comment(line1), &mode, 1) != ReadStatus::ok)
    return fail(problem, ControlStatus::read_error, 1, "no integer in \"" + rtrim(line1) + "\"");
  if (!mode_valid(mode)) return fail(problem, ControlStatus::bad_mode, 1, std::to_string(mode) + " given");
  s.mode = static_cast<int>(mode);
  // Line 2 is one free-format read: it takes as many lines as it needs and
  // the next item starts on the line after its last value.
  FreeFormatReader reader(in, true);
  double two[2] = {0.0, 0.0};
  const ReadStatus st2 = reader.read_reals(two, 2);
  if (st2 != ReadStatus::ok) {
    const long at = 1 + reader.lines_read();
    if (st2 == ReadStatus::end) return fail(problem, ControlStatus::read_error, 2, "the file ends before two numbers");
    std::string what = "two finite numbers expected";
    if (at != 2) what += "; line 2 holds one and the read went on to line " + std::to_string(at);
    return fail(problem, ControlStatus::read_error, 2, what + ", which holds \"" + trim(reader.last_line()) + "\"");
  }
  long line_no = 1 + reader.lines_read();
  s.trade_off() = two[0];
  s.misfit_tolerance = two[1];

  struct TextItem {
    std::string* out;
    std::size_t width;
  };
  const TextItem texts[] = {{&s.obs_file, text_width},     {&s.mtx_file, text_width},
                            {&s.initial_model, text_width}, {&s.reference_model, text_width},
                            {&s.active_file, text_width},   {&s.lower_bounds, text_width},
                            {&s.upper_bounds, text_width},  {&s.alpha_line, text_width},
                            {&s.smooth_keyword, keyword_width}, {&s.weight_file, text_width}};
  // Lines 3..12 as read (comment blanked), kept to explain a keyword that
  // stands on the wrong line.
  std::vector<std::string> seen;
  for (int item = 0; item < 10; ++item) {
    const long want = 3 + item;
    if (!read_control_text(in, *texts[item].out, texts[item].width)) {
      const long have = line_no;
      std::string what = "the file ends after line " + std::to_string(have) + "; a control file has 12 lines";
      for (std::size_t k = 0; k < seen.size(); ++k)
        if (is_smooth_keyword(seen[k]) && k + 3 != 11) {
          what += "; the SMOOTH_MOD keyword stands on line " + std::to_string(k + 3) +
                  " instead of 11: a line above it is missing";
          break;
        }
      return fail(problem, ControlStatus::read_error, want, what);
    }
    line_no = want;
    seen.push_back(*texts[item].out);
    if (want == 11) {
      if (s.smooth_keyword == "SMOOTH_MOD") {
        s.smooth_mod_dif = false;
      } else if (s.smooth_keyword == "SMOOTH_MOD_DIF") {
        s.smooth_mod_dif = true;
      } else {
        std::string what = "\"" + s.smooth_keyword + "\" given";
        for (std::size_t k = 0; k < seen.size(); ++k)
          if (is_smooth_keyword(seen[k])) {
            what += "; the keyword stands on line " + std::to_string(k + 3) + ": a line above it is missing";
            break;
          }
        std::string next;
        if (read_control_text(in, next, keyword_width) && is_smooth_keyword(next))
          what += "; the keyword stands on line 12: a line above it is extra";
        return fail(problem, ControlStatus::bad_smooth_keyword, 11, what);
      }
    }
  }

  // Values that no later step could use.
  const std::string trade_off = trade_off_problem(s.mode, s.trade_off());
  if (!trade_off.empty()) return fail(problem, ControlStatus::bad_value, 2, trade_off);
  const AlphaParse a = parse_alphas(s.alpha_line);
  s.alphas = a;
  if (!a.ok) {
    // The message and the line as get_alphas gives them, then where it stands.
    if (problem) {
      problem->line = 10;
      problem->detail = a.error + "\n" + rtrim(s.alpha_line) + "\nline 10 (" + control_line_item(10) + ")";
    }
    return ControlStatus::bad_value;
  }
  // A METHOD line may stand before or after the SPARSE line.
  const std::streampos tail = in.tellg();
  if (!parse_method_lines(in, s))
    return s.sparse_problem.empty() ? ControlStatus::bad_method_line : ControlStatus::bad_sparse_line;
  const std::streampos sparse_at = in.tellg();
  if (!parse_sparse_line(in, s)) return ControlStatus::bad_sparse_line;
  if (s.sparse && sparse_at != std::streampos(-1)) {
    in.clear();
    in.seekg(sparse_at);
    std::string sparse_line;
    read_text_line(in, sparse_line);  // the SPARSE line itself (blank lines before it included)
    while (rtrim(strip_comment(sparse_line)).find_first_not_of(' ') == std::string::npos &&
           read_text_line(in, sparse_line)) {
    }
    if (!parse_method_lines(in, s))
      return s.sparse_problem.empty() ? ControlStatus::bad_method_line : ControlStatus::bad_sparse_line;
  }
  if (!parse_ensemble_lines(in, tail, s)) return ControlStatus::bad_sparse_line;
  return ControlStatus::ok;
}

InversionSettings read_inversion_input(const std::string& name) {
  std::ifstream in(name);
  if (!in) report_missing_file("input", name);
  echo_input_file(name);

  InversionSettings s;
  s.input_name = name;
  ControlProblem p;
  const ControlStatus st = parse_inversion_input(in, s, &p);
  for (const std::string& w : s.control_warnings) warn_both("\nWARNING: " + w + "\n");
  if (st == ControlStatus::ok) return s;
  // The detail names the file in front of its "line N (...)" part.
  std::string detail = p.detail;
  const std::size_t at = detail.rfind("line " + std::to_string(p.line) + " (");
  if (at != std::string::npos) detail.insert(at, rtrim(name) + ", ");
  detail += "\n";
  switch (st) {
    case ControlStatus::bad_mode:
      to_both("\nERROR: model should be 1 or 2.\n\n");
      break;
    case ControlStatus::bad_smooth_keyword:
      to_both("\nERROR: input file should contain either SMOOTH_MOD or SMOOTH_MOD_DIF.\n" + s.smooth_keyword +
              "\n");
      break;
    case ControlStatus::bad_value:
      // Not a read failure: the message and where it stands, without the sample.
      fatal_exit("\n" + std::string(p.line == 10 ? "" : "ERROR: ") + detail);
    case ControlStatus::bad_method_line:
      fatal_exit("\nERROR: line " + std::to_string(s.method_line) +
                 " of the control file: the METHOD line takes one word, schedule or hybrid, and stands once:\n" +
                 s.method_text + "\n");
    case ControlStatus::bad_sparse_line:
      if (!s.sparse_problem.empty())
        fatal_exit("\nERROR: line " + std::to_string(s.sparse_line) + " of the control file: " + s.sparse_problem +
                   ":\n" + s.sparse_text + "\n");
      fatal_exit("\nERROR: line " + std::to_string(s.sparse_line) +
                 " of the control file: the SPARSE line needs four norms, each from 0 to 2:\n" + s.sparse_text +
                 "\n");
    default:
      break;
  }
  const std::string rest = detail + sample_input_text();
  throw Stop("ERROR reading inversion input file " + rtrim(name) + "\n" + rest, rest);
}

AlphaParse parse_alphas(const std::string& line) {
  double v[4] = {0.0, 0.0, 0.0, 0.0};
  if (is_null_word(line)) return default_alphas();
  if (parse_reals(line, v, 4) == ReadStatus::ok) return alphas_from_values(v, 4);
  if (parse_reals(line, v, 3) == ReadStatus::ok) return alphas_from_values(v, 3);
  return alphas_from_values(v, 0);
}

Alphas get_alphas(const std::string& alpha_line) {
  const AlphaParse p = parse_alphas(alpha_line);
  if (!p.ok) fatal_exit("\n" + p.error + "\n" + rtrim(alpha_line) + "\n");
  to_log(alpha_log_block(p));
  return p.a;
}

}  // namespace vx
