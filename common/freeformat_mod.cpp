/*
 * Reads numbers in free format. A token reader splits lines on blanks, tabs, commas and carriage
 * returns, drops a leading UTF-8 byte order mark and, when asked, cuts each line at its first "!".
 * The typed readers turn each token, including an "r*c" repeat, into reals or integers. Each read
 * starts on a fresh line and records the line of its first value, the count of values stored so
 * far and the line that supplied the watched index. parse_reals and parse_ints wrap a string in a
 * stream for a one-off parse.
 */
#include "freeformat_mod.h"

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace vx {

namespace {
inline bool is_sep(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// Splits "r*c" into the repeat count and the value text; count 1 otherwise.
bool split_repeat(const std::string& tok, long long& count, std::string& value) {
  // "3*2.5" gives count 3 and value "2.5". "0*1", "*5" (an empty count) and "3*" (an empty value)
  // all fail.
  const size_t star = tok.find('*');
  if (star == std::string::npos) {
    count = 1;
    value = tok;
    return true;
  }
  if (!parse_int_token(tok.substr(0, star), count) || count < 1) return false;
  value = tok.substr(star + 1);
  return !value.empty();
}

template <class T> bool convert(const std::string& s, T& v);
template <> bool convert<double>(const std::string& s, double& v) { return parse_real_token(s, v); }
template <> bool convert<long long>(const std::string& s, long long& v) { return parse_int_token(s, v); }
}  // namespace

bool parse_real_token(const std::string& tok, double& v) {
  // The 64-character cap keeps the copy and its terminator inside the 72-byte buffer.
  if (tok.empty() || tok.size() > 64) return false;
  char buf[72];
  size_t n = 0;
  bool digit = false;
  for (char c : tok) {
    // A Fortran double exponent is accepted: "1.5d3" becomes "1.5E3".
    if (c == 'd' || c == 'D') c = 'E';
    if (c >= '0' && c <= '9') digit = true;
    buf[n++] = c;
  }
  buf[n] = '\0';
  if (!digit) return false;
  // Only the characters of a decimal number (no "inf", "nan", hex).
  for (size_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (!((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'E' || c == 'e')) return false;
  }
  char* end = nullptr;
  errno = 0;
  v = std::strtod(buf, &end);
  if (end == buf) return false;
  if (*end != '\0') {
    // An exponent may also stand without its letter: 1.5+03, 2-4.
    const char c = *end;
    // For "1.5+03", strtod stops at '+' with 1.5, strtol reads +03 as 3, and "1.5E3" gives 1500. A
    // bare trailing sign ("1.5+") leaves end2 at end+1 and is refused.
    if ((c == '+' || c == '-') && end != buf) {
      char* end2 = nullptr;
      const long e = std::strtol(end, &end2, 10);
      if (*end2 != '\0' || end2 == end + 1) return false;
      std::string mant(buf, end);
      v = std::strtod((mant + "E" + std::to_string(e)).c_str(), nullptr);
      return std::isfinite(v);
    }
    return false;
  }
  // A value beyond the range of a double (1e400) is not a number the suite
  // can compute with: it is refused like any other unreadable value.
  return std::isfinite(v);
}

void drop_byte_order_mark(std::string& line) {
  if (line.size() >= 3 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
}

bool parse_int_token(const std::string& tok, long long& v) {
  if (tok.empty()) return false;
  size_t i = 0;
  if (tok[0] == '+' || tok[0] == '-') i = 1;
  if (i == tok.size()) return false;
  for (size_t k = i; k < tok.size(); ++k)
    if (tok[k] < '0' || tok[k] > '9') return false;
  errno = 0;
  // The characters are already checked to be digits, so only overflow can fail here:
  // "9223372036854775808" sets ERANGE and is refused.
  v = std::strtoll(tok.c_str(), nullptr, 10);
  return errno != ERANGE;
}

FreeFormatReader::FreeFormatReader(std::istream& in, bool strip_comments) : in_(in), strip_(strip_comments) {}

bool FreeFormatReader::next_token(std::string& tok, ReadStatus& st) {
  for (;;) {
    if (have_line_) {
      while (pos_ < line_.size() && is_sep(line_[pos_])) ++pos_;
      if (pos_ < line_.size()) {
        const size_t b = pos_;
        while (pos_ < line_.size() && !is_sep(line_[pos_])) ++pos_;
        tok.assign(line_, b, pos_ - b);
        return true;
      }
    }
    if (!std::getline(in_, line_)) {
      st = ReadStatus::end;
      have_line_ = false;
      return false;
    }
    ++lines_;
    drop_byte_order_mark(line_);
    if (strip_) {
      const size_t p = line_.find('!');
      // Comment stripping truncates the stored line, so later tokens on that line are never seen.
      if (p != std::string::npos) line_.resize(p);
    }
    pos_ = 0;
    have_line_ = true;
  }
}

template <class T> ReadStatus FreeFormatReader::read_values(T* out, std::size_t n) {
  // Tokens left on the previous line are discarded: reading 2 values from "1 2 3" leaves 3 unread,
  // and the next read starts on the following line.
  have_line_ = false;  // every read starts on a fresh line
  std::size_t got = 0;
  std::string tok, value;
  ReadStatus st = ReadStatus::ok;
  first_line_ = 0;
  got_ = 0;
  while (got < n) {
    // got_ is updated before each token, so after an end or an error it holds the number of values
    // already stored.
    got_ = got;
    if (!next_token(tok, st)) return st;
    if (got == 0) first_line_ = lines_;
    long long count = 1;
    if (!split_repeat(tok, count, value)) return ReadStatus::error;
    T v{};
    if (!convert<T>(value, v)) return ReadStatus::error;
    // With got at 4, the token "3*7" fills indices 4 to 6, so a watch_ of 5 records the current
    // line.
    if (watch_ >= got && static_cast<long long>(watch_ - got) < count) watched_line_ = lines_;
    // Copies of a repeat beyond the n values asked for are dropped, not carried into the next
    // read.
    for (long long r = 0; r < count && got < n; ++r) out[got++] = v;
  }
  got_ = got;
  return ReadStatus::ok;
}

ReadStatus FreeFormatReader::read_reals(double* out, std::size_t n) { return read_values<double>(out, n); }

ReadStatus FreeFormatReader::read_reals(std::vector<double>& out, std::size_t n) {
  // The first reservation is bounded; the vector then doubles as values come.
  constexpr std::size_t first_reserve = std::size_t{1} << 16;
  out.clear();
  out.reserve(std::min(n, first_reserve));
  have_line_ = false;
  first_line_ = 0;
  got_ = 0;
  std::string tok, value;
  ReadStatus st = ReadStatus::ok;
  // got_ is refreshed in the loop condition, so it matches out.size() on every return.
  while ((got_ = out.size()) < n) {
    if (!next_token(tok, st)) return st;
    if (out.empty()) first_line_ = lines_;
    long long count = 1;
    double v = 0.0;
    if (!split_repeat(tok, count, value) || !parse_real_token(value, v)) return ReadStatus::error;
    // Copies of a repeat beyond the n values asked for are ignored.
    const std::size_t take = static_cast<std::size_t>(std::min<long long>(count, static_cast<long long>(n - out.size())));
    if (watch_ >= out.size() && watch_ - out.size() < take) watched_line_ = lines_;
    out.insert(out.end(), take, v);
  }
  return ReadStatus::ok;
}
ReadStatus FreeFormatReader::read_ints(long long* out, std::size_t n) { return read_values<long long>(out, n); }

ReadStatus FreeFormatReader::read_ints(int* out, std::size_t n) {
  // Values are read as long long and then range-checked. A value outside int returns error after
  // the earlier values have already been written to out.
  std::vector<long long> tmp(n);
  const ReadStatus st = read_values<long long>(tmp.data(), n);
  if (st != ReadStatus::ok) return st;
  for (std::size_t i = 0; i < n; ++i) {
    if (tmp[i] < INT_MIN || tmp[i] > INT_MAX) return ReadStatus::error;
    out[i] = static_cast<int>(tmp[i]);
  }
  return ReadStatus::ok;
}

ReadStatus parse_reals(const std::string& text, double* out, std::size_t n) {
  std::istringstream in(text);
  FreeFormatReader r(in);
  return r.read_reals(out, n);
}

ReadStatus parse_ints(const std::string& text, long long* out, std::size_t n) {
  std::istringstream in(text);
  FreeFormatReader r(in);
  return r.read_ints(out, n);
}

}  // namespace vx
