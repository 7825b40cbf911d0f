// The messages the documentation quotes are the programs' messages:
// - every `ERROR…`, `Error…` and `WARNING…` quoted in README.md and the pages of docs/ (docs/design/ included)
//   is a string literal of the sources (a quote may leave out what a message
//   fills in: "…", "...", <name>, N, numbers), or is assembled from literals
//   as the code does it ("number of cells in " + "initial model" +
//   " outside bounds:");
// - the detail line that the user guide quotes for a short control file is
//   what vxrecov prints for one.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Blanks and line ends collapsed to one blank.
std::string squeeze(const std::string& t) {
  std::string o;
  bool blank = false;
  for (char c : t) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !o.empty()) o += ' ';
    blank = false;
    o += c;
  }
  return o;
}

// The string literals of a C++ source, adjacent literals joined, escapes
// \n and \" undone; comments and character literals passed over.
std::vector<std::string> literals_of(const std::string& src) {
  std::vector<std::string> out;
  std::string cur;
  bool open = false;  // cur holds literals that may still be continued
  for (std::size_t i = 0; i < src.size(); ++i) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' && (i == 0 || !(std::isalnum(static_cast<unsigned char>(src[i - 1])) || src[i - 1] == '_'))) {
      // A raw string R"delim( ... )delim": taken as one literal as it stands.
      const std::size_t paren = src.find('(', i + 2);
      if (paren == std::string::npos) break;
      const std::string close = ")" + src.substr(i + 2, paren - i - 2) + "\"";
      const std::size_t stop = src.find(close, paren + 1);
      if (stop == std::string::npos) break;
      cur += src.substr(paren + 1, stop - paren - 1);
      open = true;
      i = stop + close.size() - 1;
      continue;
    }
    if (c == '\'') {  // a character literal: '"' must not open a string
      std::size_t j = i + 1;
      while (j < src.size() && src[j] != '\'') j += src[j] == '\\' ? 2 : 1;
      i = j;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      std::string lit;
      while (j < src.size() && src[j] != '"') {
        if (src[j] == '\\' && j + 1 < src.size()) {
          const char e = src[j + 1];
          lit += e == 'n' ? '\n' : e == 't' ? '\t' : e;
          j += 2;
        } else {
          lit += src[j++];
        }
      }
      cur += lit;
      open = true;
      i = j;
      continue;
    }
    if (open && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out.push_back(squeeze(cur));
      cur.clear();
      open = false;
    }
  }
  if (open) out.push_back(squeeze(cur));
  return out;
}

// Every literal of the programs' and libraries' sources, separated by a byte
// that no quote holds.
std::string literal_text(std::set<std::string>& whole) {
  std::string all = "\x01";
  const fs::path root = VX_SOURCE_DIR;
  for (const char* dir : {"common", "field", "matrix", "recover", "synth", "tools", "python"})
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      for (const std::string& l : literals_of(slurp(e.path()))) {
        all += l + '\x01';
        whole.insert(l);
      }
    }
  return all;
}

// Whether `text` is one literal's text, or a message assembled as
// literal + literal (+ literal): a first piece that ends a literal, a last
// piece that starts one, and in between at most one whole literal (the
// pieces meet at blanks).  `lits` holds the literals, each followed by \x01
// and the first preceded by one.
bool made_of_literals(const std::string& text, const std::string& lits, const std::set<std::string>& whole) {
  if (lits.find(text) != std::string::npos) return true;
  std::vector<std::size_t> blanks;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == ' ') blanks.push_back(i);
  std::vector<bool> ends_first(blanks.size()), starts_last(blanks.size());
  for (std::size_t b = 0; b < blanks.size(); ++b) {
    ends_first[b] = lits.find(text.substr(0, blanks[b]) + '\x01') != std::string::npos;
    starts_last[b] = lits.find('\x01' + text.substr(blanks[b] + 1)) != std::string::npos;
  }
  for (std::size_t a = 0; a < blanks.size(); ++a) {
    if (!ends_first[a]) continue;
    if (starts_last[a]) return true;
    for (std::size_t b = a + 1; b < blanks.size(); ++b)
      if (starts_last[b] && whole.count(text.substr(blanks[a] + 1, blanks[b] - blanks[a] - 1))) return true;
  }
  return false;
}

struct Quote {
  std::string page, text;
};

// `ERROR…`, `Error…` and `WARNING…` spans of the pages.
std::vector<Quote> quoted_messages() {
  std::vector<Quote> q;
  const fs::path root = VX_SOURCE_DIR;
  std::vector<fs::path> pages = {root / "README.md"};
  for (const auto& e : fs::recursive_directory_iterator(root / "docs"))
    if (e.path().extension() == ".md") pages.push_back(e.path());
  const std::regex span("`((?:ERROR|Error|WARNING)[^`]*)`");
  for (const fs::path& p : pages) {
    const std::string t = slurp(p);
    for (std::sregex_iterator it(t.begin(), t.end(), span), end; it != end; ++it)
      q.push_back({p.filename().string(), squeeze((*it)[1].str())});
  }
  return q;
}

}  // namespace

TEST(Docs, QuotedMessagesAreThoseOfThePrograms) {
  std::set<std::string> whole;
  const std::string lits = literal_text(whole);
  const std::vector<Quote> quotes = quoted_messages();
  ASSERT_GT(quotes.size(), 20u);
  // What a quote leaves to the message: ellipses, <names>, N, numbers.
  const std::regex filled(u8"…|\\.\\.\\.|<[^>]*>|\\bN\\b|\\b[0-9]+(\\.[0-9]+)?\\b");
  for (const Quote& q : quotes) {
    SCOPED_TRACE(q.page + ": " + q.text);
    std::sregex_token_iterator it(q.text.begin(), q.text.end(), filled, -1), end;
    for (; it != end; ++it) {
      std::string part = squeeze(it->str());
      while (!part.empty() && part.back() == ' ') part.pop_back();
      if (part.size() < 3) continue;
      EXPECT_TRUE(made_of_literals(part, lits, whole)) << "not a message of the sources: \"" << part << "\"";
    }
  }
}

TEST(Docs, ShortControlFileMessageIsTheQuotedOne) {
  const std::string guide = slurp(fs::path(VX_SOURCE_DIR) / "docs" / "user_guide.md");
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_search(guide, r, std::regex("`(ctl\\.inp, line 6[^`]*)`"));
    return r;
  }();
  ASSERT_FALSE(m.empty()) << "the guide quotes no detail line for a short control file";
  const std::string quoted = squeeze(m[1].str());
  vxtest::TempDir dir;
  vxtest::write_file(dir.file("ctl.inp"), "1\n1.0 0.02\nobs.grv\nvxrecov.mtx\nVALUE 0.0\n");
  const vxtest::RunResult r = vxtest::run_program("vxrecov", {"ctl.inp", "1"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("ERROR reading inversion input file ctl.inp\n" + quoted + "\n"), std::string::npos) << r.out;
}
