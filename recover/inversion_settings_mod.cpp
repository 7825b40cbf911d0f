/*
 * Turns the numbers and words read by the settings readers into typed records, or into the reason
 * they are refused. Alpha values or length scales become an AlphaChoice and its log block, SPARSE
 * controls are checked against their ranges and set in SparseControls, and ENSEMBLE option words
 * become members that are then checked as a set. Each check returns a message ("" when accepted)
 * or a bool, and none prints or throws. The numeric and word setters hand each other's kind
 * across, so each one refuses a value of the other kind.
 */
#include "inversion_settings_mod.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "format_mod.h"

namespace vx {

// Four values are taken as the alphas, and the scales are sqrt(alpha / alphaS). Three values are
// scales, and the alphas are their squares over the largest square, so the largest alpha is 1. For
// example, scales 10, 20, 5 give squares 100, 400, 25, M = 400, and alphas S 0.0025, E 0.25, N 1,
// Z 0.0625.
AlphaChoice alphas_from_values(const double* v, int count) {
  AlphaChoice p;
  if (count == 4) {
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
  } else if (count == 3) {
    if (v[0] == 0 && v[1] == 0 && v[2] == 0) {
      p.error = "Error: length scales cannot be all equal to 0";
      return p;
    }
    p.from_length_scales = true;
    p.Le = v[0];
    p.Ln = v[1];
    p.Lz = v[2];
    // Squaring makes the sign of a scale irrelevant to the alphas, while Le, Ln and Lz keep the
    // values as given for the log.
    const double e2 = p.Le * p.Le, n2 = p.Ln * p.Ln, z2 = p.Lz * p.Lz;
    const double M = std::max(std::max(e2, n2), z2);
    // A scale whose square exceeds the range of numbers would turn the alphas
    // into 0 and NaN; one whose square vanishes next to the largest gives a
    // zero alpha, as a zero scale does.
    if (!std::isfinite(M) || !(1.0 / M > 0.0)) {
      p.error = "ERROR: length scales too large: their squares exceed the range of numbers.";
      return p;
    }
    p.a = {1.0 / M, e2 / M, n2 / M, z2 / M};
  } else {
    p.error = "ERROR reading alpha or length scale values in input file.";
    return p;
  }
  p.ok = true;
  return p;
}

// Going through alphas_from_values derives the default scales: sqrt(1 / 0.0001) = 100 for each of
// Le, Ln and Lz.
AlphaChoice default_alphas() {
  const double v[4] = {0.0001, 1.0, 1.0, 1.0};
  AlphaChoice c = alphas_from_values(v, 4);
  c.from_null = true;
  return c;
}

// The side that was given is printed first and the derived side second, each between two rules of
// 40 dashes.
std::string alpha_log_block(const AlphaChoice& p) {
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

bool sparse_norms_valid(const double* p, std::size_t count) {
  if (count != static_cast<std::size_t>(user_term_count)) return false;
  // The negated range test also refuses NaN, which fails both comparisons.
  for (std::size_t q = 0; q < count; ++q)
    if (!(p[q] >= 0.0 && p[q] <= 2.0)) return false;
  return true;
}

bool sparse_control_named(const std::string& name, SparseControl& which) {
  if (name == "steps") which = SparseControl::steps;
  else if (name == "eps_floor") which = SparseControl::eps_floor;
  else if (name == "cooling") which = SparseControl::cooling;
  else if (name == "cg_budget") which = SparseControl::cg_budget;
  else if (name == "irls") which = SparseControl::irls;
  else if (name == "cell_weights") which = SparseControl::cell_weights;
  else if (name == "beta_rule") which = SparseControl::beta_rule;
  else if (name == "scaling") which = SparseControl::scaling;
  else if (name == "scales") which = SparseControl::scales;
  else if (name == "hybrid_steps") which = SparseControl::hybrid_steps;
  else return false;
  return true;
}

// Each range test is negated so that NaN fails it; this is how a word control handing a NaN here
// gets a message. steps also refuses fractions: 2.5 differs from floor(2.5) = 2.
std::string set_sparse_control(SparseControls& c, SparseControl which, double value) {
  switch (which) {
    case SparseControl::steps:
      if (!(value >= 1.0 && value <= 1000.0 && value == std::floor(value)))
        return "steps= needs a whole number of steps from 1 to 1000";
      c.max_steps = static_cast<int>(value);
      return "";
    case SparseControl::eps_floor:
      if (!(value >= min_eps_floor && value <= 1.0))
        return "eps_floor= needs a fraction of the first threshold from 1e-07 to 1 (a smaller floor is lost beside "
               "the first threshold in double precision)";
      c.eps_floor = value;
      return "";
    case SparseControl::cooling:
      if (!(value > 1.0 && value <= 100.0)) return "cooling= needs a factor above 1 and at most 100";
      c.cooling = value;
      return "";
    case SparseControl::cg_budget:
      if (!(value > 0.0 && value <= 1000.0))
        return "cg_budget= needs a multiple of the smooth stage's CG passes above 0 and at most 1000";
      c.cg_budget = value;
      return "";
    case SparseControl::scales:
      if (!(value >= 0.1 && value <= 10.0)) return "scales= needs a factor of the length scales from 0.1 to 10";
      c.length_scale_factor = value;
      return "";
    case SparseControl::irls:
    case SparseControl::cell_weights:
    case SparseControl::beta_rule:
    case SparseControl::scaling:
    case SparseControl::hybrid_steps:
      // Passing an empty word never matches an on or off word, so a word control given a number
      // always gets its "needs X or Y" message.
      return set_sparse_word(c, which, "");
  }
  return "";
}

namespace {
// %g drops trailing zeros: 2.0 gives "2" and 0.5 gives "0.5", which yields the names depth2 and
// scales0.5.
std::string number_text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}
}  // namespace

std::string EnsembleMember::name() const {
  switch (kind) {
    case MemberKind::depth:
      return "depth" + number_text(value);
    case MemberKind::distance:
      return "distance";
    case MemberKind::sensitivity:
      return "sensitivity";
    case MemberKind::scales:
      return "scales" + number_text(value);
  }
  // This is reached only for a kind outside the four enumerators.
  return "";
}

std::string EnsembleMember::option() const {
  switch (kind) {
    case MemberKind::depth:
      return "depth=" + number_text(value);
    case MemberKind::distance:
      return "distance";
    case MemberKind::sensitivity:
      return "sensitivity";
    case MemberKind::scales:
      return "scales=" + number_text(value);
  }
  return "";
}

std::vector<EnsembleMember> default_ensemble_members() {
  return {{MemberKind::depth, 2.0}, {MemberKind::depth, 3.0}, {MemberKind::sensitivity, 0.0},
          {MemberKind::scales, 0.5}, {MemberKind::scales, 2.0}};
}

// Without '=', substr(0, npos) takes the whole word as the key. For example, "depth=2.5" gives key
// "depth" and text "2.5", and strtod consumes all of it. "depth=2x" stops at 'x' and is refused,
// and "depth=" fails the eq + 1 check.
std::string ensemble_member_from_option(const std::string& word, EnsembleMember& m) {
  const std::size_t eq = word.find('=');
  const std::string key = word.substr(0, eq);
  if (key == "distance" || key == "sensitivity") {
    if (eq != std::string::npos) return "\"" + word + "\": " + key + " takes no value";
    m.kind = key == "distance" ? MemberKind::distance : MemberKind::sensitivity;
    m.value = 0.0;
    return "";
  }
  if (key != "depth" && key != "scales")
    return "\"" + word + "\" is not an ENSEMBLE member (depth=B, distance, sensitivity or scales=F)";
  if (eq == std::string::npos || eq + 1 >= word.size()) return "\"" + word + "\": " + key + "= needs a number";
  const std::string text = word.substr(eq + 1);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // An unconsumed tail, no digits at all, or an infinite or NaN parse each count as not a number.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return "\"" + word + "\": \"" + text + "\" is not a number";
  if (key == "depth") {
    if (!(v > 0.0 && v <= 6.0)) return "\"" + word + "\": the depth weighting's beta must be above 0 and at most 6";
    m.kind = MemberKind::depth;
  } else {
    // A factor of exactly 1 is refused, since it would leave the scales unchanged.
    if (!(v >= 0.1 && v <= 10.0) || v == 1.0)
      return "\"" + word + "\": the factor of the length scales must be from 0.1 to 10 and not 1";
    m.kind = MemberKind::scales;
  }
  m.value = v;
  return "";
}

// Members are compared by name, so "depth=2" and "depth=2.0" both name depth2 and count as one
// member given twice. The pairwise scan reports the first repeat in the given order.
std::string ensemble_members_valid(const std::vector<EnsembleMember>& members) {
  if (members.size() < 2) return "an ensemble needs at least two members";
  for (std::size_t i = 0; i < members.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (members[i].name() == members[j].name()) return "the member " + members[i].option() + " is given twice";
  return "";
}

// Taking long long lets a read value beyond int's range reach the check and be refused.
bool iteration_limit_valid(long long n) { return n >= 1 && n <= max_iterations_limit; }

// hybrid is written only on a match and is left as it was for any other word.
bool method_named(const std::string& word, bool& hybrid) {
  if (word == "hybrid") hybrid = true;
  else if (word == "schedule") hybrid = false;
  else return false;
  return true;
}

// In mode 1, 0 and NaN both fail the negated test. Mode 2 accepts 0, and any other mode gives "".
std::string trade_off_problem(int mode, double value) {
  if (mode == 1 && !(value > 0.0))
    return "chifact = " + fmt_short(value) + "; the target misfit factor must be greater than 0 in mode 1";
  // A negative beta would reward model structure.
  if (mode == 2 && value < 0.0)
    return "beta = " + fmt_short(value) +
           "; the trade-off parameter must not be negative in mode 2 (0 starts from the automatic value)";
  return "";
}

// A pointer to member lets one switch pick which of the five flags to set. Matching is exact and
// case-sensitive.
std::string set_sparse_word(SparseControls& c, SparseControl which, const std::string& value) {
  // Each word control: its flag, the word that sets it and the one that clears it.
  struct Word {
    bool SparseControls::*flag;
    const char *on, *off, *name;
  };
  Word w{};
  switch (which) {
    case SparseControl::irls: w = {&SparseControls::irls_density, "density", "weighted", "irls"}; break;
    case SparseControl::cell_weights: w = {&SparseControls::weights_on_terms, "terms", "model", "cell_weights"}; break;
    case SparseControl::beta_rule: w = {&SparseControls::beta_band, "band", "power", "beta_rule"}; break;
    case SparseControl::scaling: w = {&SparseControls::gradient_scaling, "gradient", "value", "scaling"}; break;
    case SparseControl::hybrid_steps: w = {&SparseControls::hybrid_one, "one", "solve", "hybrid_steps"}; break;
    // NaN passes no numeric range, so a numeric control given a word gets its own range message.
    default: return set_sparse_control(c, which, std::nan(""));
  }
  if (value == w.on) c.*w.flag = true;
  else if (value == w.off) c.*w.flag = false;
  else return std::string(w.name) + "= needs " + w.on + " or " + w.off;
  return "";
}

}  // namespace vx
