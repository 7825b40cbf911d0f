// The one reader of free-format numbers of the suite.
//
// Values are separated by blanks, tabs or commas; a value written r*c stands
// for r copies of c.  A read of n values starts on a fresh line, takes as many
// lines as it needs (blank lines are passed over) and ignores whatever follows
// its last value on its last line, so every group of values starts on a new
// line.  Reals accept the forms 12, 1.5, .5, 1e3, 1.5E+03 and 1.5D+03; a
// value must be finite: "nan", "inf", "Infinity" and values beyond the range
// of a double (1e400) are read errors.
#pragma once
#include <cstddef>
#include <istream>
#include <string>
#include <vector>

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
  // Reads n values into `out` (replacing its contents), growing it as values
  // arrive: a count that promises more values than the file holds ends on
  // `end` without ever asking for the memory of the whole count.
  ReadStatus read_reals(std::vector<double>& out, std::size_t n);

  // Lines consumed so far.
  long lines_read() const { return lines_; }
  // Line on which the last read found its first value (0 before any value).
  long first_line_of_read() const { return first_line_; }
  // Makes the following reads note the line on which value `index` (0-based,
  // counted within each read) stands; watched_line() gives it, 0 when no
  // read reached it.
  void watch_value(std::size_t index) {
    watch_ = index;
    watched_line_ = 0;
  }
  long watched_line() const { return watched_line_; }
  // Values the last read stored before it ended (all n on success).
  std::size_t values_of_read() const { return got_; }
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
  long first_line_ = 0;
  std::size_t got_ = 0;
  std::size_t watch_ = static_cast<std::size_t>(-1);
  long watched_line_ = 0;
};

// Reads n values from one text (an internal read of a single line): `end`
// when the text holds fewer values.
ReadStatus parse_reals(const std::string& text, double* out, std::size_t n);
ReadStatus parse_ints(const std::string& text, long long* out, std::size_t n);

// Drops a UTF-8 byte-order mark (EF BB BF) from the start of a text line:
// editors that write one put it before the first character of a file, where
// it would otherwise make the first value or keyword unreadable.  Every line
// reader of the suite passes its lines through this.
void drop_byte_order_mark(std::string& line);

// One token as a number; false when it is not one.
bool parse_real_token(const std::string& tok, double& v);
bool parse_int_token(const std::string& tok, long long& v);

}  // namespace vx
