// Fixed-width number formatting in the layouts of the suite's text files.
//
// Every writer of the suite uses these: scientific notation with one digit
// before the decimal point ("1.234560E-03"), fixed point, right-aligned
// integers and the 3-significant-digit general form of the parameter echoes.
#pragma once
#include <string>

namespace vx {

// Scientific form with one digit before the point and `decimals` after,
// right-aligned in `width` (wider when it does not fit): fmt_es(0.1, 14, 6)
// gives "  1.000000E-01".
std::string fmt_es(double v, int width, int decimals);

// Appends the text of fmt_es(v, width, decimals) to out without a temporary
// string: the writers of large files (one value per cell or datum) build
// their whole text with it and write it at once.
void append_es(std::string& out, double v, int width, int decimals);

// Fixed point with `decimals` after the point, right-aligned in `width`.
std::string fmt_f(double v, int width, int decimals);

// Integer right-aligned in `width`.
std::string fmt_i(long long v, int width);

// General form with `sig` significant digits in `width` columns: values with
// 0.1 <= |v| < 10^sig (after rounding) and zero in fixed form followed by four
// blanks ("  1.00    " for 1 in 10 columns), others in scientific form with
// one digit before the point (" 1.000E-04").
std::string fmt_g(double v, int width, int sig);

// A number as short as it reads, six significant digits ("-10", "0.25",
// "1e+200"), for messages.
std::string fmt_short(double v);
// Scientific form with `decimals` digits after the point and a capital E
// ("1.234E-03"), no padding.
std::string fmt_sci(double v, int decimals);

// Text right-aligned in `width` (cut to its first `width` characters when longer).
std::string rjust(const std::string& s, int width);

// Text without trailing blanks / without leading and trailing blanks.
std::string rtrim(const std::string& s);
std::string trim(const std::string& s);

}  // namespace vx
