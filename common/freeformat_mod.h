// The one reader of free-format numbers of the suite.
//
// Values are separated by blanks, tabs or commas; a value written r*c stands
// for r copies of c.  A read of n values starts on a fresh line, takes as many
// lines as it needs (blank lines are passed over) and ignores whatever follows
// its last value on its last line, so every group of values starts on a new
// line.  Reals accept the forms 12, 1.5, .5, 1e3, 1.5E+03 and 1.5D+03.
#pragma once
#include <cstddef>
#include <istream>
#include <string>

namespace vx {

enum class ReadStatus { ok, end, error };

class FreeFormatReader {
 public:
  // strip_comments: everything from the first "!" of a line is ignored.
  explicit FreeFormatReader(std::istream& in, bool strip_comments = false);

  // Read exactly n values; `end` when the file ends first, `error` on a
  // token that is not a number of the asked kind (integers must be integers
  // that fit in 64 bits).
  ReadStatus read_reals(double* out, std::size_t n);
  ReadStatus read_ints(long long* out, std::size_t n);
  ReadStatus read_ints(int* out, std::size_t n);

  // Lines consumed so far.
  long lines_read() const { return lines_; }
  // Text of the last line read (for messages).
  const std::string& last_line() const { return line_; }

 private:
  template <class T> ReadStatus read_values(T* out, std::size_t n);
  bool next_token(std::string& tok, ReadStatus& st);
  std::istream& in_;
  bool strip_;
  std::string line_;
  std::size_t pos_ = 0;
  bool have_line_ = false;
  long lines_ = 0;
};

// Reads n values from one text (an internal read of a single line): `end`
// when the text holds fewer values.
ReadStatus parse_reals(const std::string& text, double* out, std::size_t n);
ReadStatus parse_ints(const std::string& text, long long* out, std::size_t n);

// One token as a number; false when it is not one.
bool parse_real_token(const std::string& tok, double& v);
bool parse_int_token(const std::string& tok, long long& v);

}  // namespace vx
