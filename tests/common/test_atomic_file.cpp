#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "test_support.h"

using namespace vx;
using vxtest::read_file;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

std::vector<std::string> names_in(const TempDir& dir) {
  std::vector<std::string> v;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The console text of the stop that fn throws ("" when it does not stop).
template <class F>
std::string stop_text(F&& fn) {
  try {
    fn();
  } catch (const Stop& s) {
    EXPECT_EQ(s.console, s.log);
    return s.console;
  }
  return "";
}

const std::string big(300000, 'x');  // larger than one buffer flush would hide

}  // namespace

// A failure at any stage leaves the earlier file byte for byte and no
// temporary, and names the file and the reason.
TEST(AtomicFile, FailureKeepsTheEarlierFile) {
  struct Case {
    WriteFault fault;
    const char* reason;
  };
  for (const Case& c :
       {Case{WriteFault::write, "No space left on device"}, Case{WriteFault::sync, "No space left on device"},
        Case{WriteFault::rename, "Permission denied"}}) {
    TempDir dir;
    const std::string out = dir.file("vxfield.grv");
    write_file(out, "earlier\n");
    inject_write_fault(c.fault);
    EXPECT_EQ(stop_text([&] { write_file_atomic(out, big); }), "\nERROR: cannot write " + out + "\n" + c.reason + "\n");
    EXPECT_EQ(read_file(out), "earlier\n");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"vxfield.grv"});
    inject_write_fault(WriteFault::none);
  }
  // A folder that does not exist: the real error, no file made.
  TempDir dir;
  const std::string out = dir.file("no/such/x.den");
  EXPECT_EQ(stop_text([&] { write_file_atomic(out, "1\n"); }),
            "\nERROR: cannot write " + out + "\nNo such file or directory\n");
  EXPECT_TRUE(names_in(dir).empty());
}

TEST(AtomicFile, CompleteFileReplacesAndLeftoversGo) {
  TempDir dir;
  const std::string out = dir.file("w.txt");
  write_file(out, "old");
  write_file(temp_file_name(out), "leftover of a killed run with our id");
  write_file_atomic(out, big);
  EXPECT_EQ(read_file(out), big);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"w.txt"});

  // A writer dropped before commit (a stop thrown in between) leaves nothing.
  {
    AtomicFile f(out);
    std::fprintf(f.stream(), "partial");
    EXPECT_TRUE(vxtest::file_exists(f.temp_path()));
  }
  EXPECT_EQ(read_file(out), big);
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"w.txt"});
}

// The pair of an iteration: `last` exists only when `first` of the same write
// is complete beside it.
TEST(AtomicFile, PairNeverMixesWrites) {
  TempDir dir;
  const std::string pre = dir.file("vxrecov_003.pre"), den = dir.file("vxrecov_003.den");
  const std::vector<std::string> both{"vxrecov_003.den", "vxrecov_003.pre"};
  write_file(pre, "old pre");
  write_file(den, "old den");

  // A write failure in the second file: nothing renamed, both old files stay.
  inject_write_fault(WriteFault::write, 1);
  EXPECT_NE(stop_text([&] { write_file_pair_atomic(pre, "new pre", den, big); }), "");
  EXPECT_EQ(read_file(pre), "old pre");
  EXPECT_EQ(read_file(den), "old den");
  EXPECT_EQ(names_in(dir), both);

  // The second rename refused: the new first file is in place, the old second
  // one is gone, so the two never form a mixed pair.
  inject_write_fault(WriteFault::rename, 1);
  EXPECT_EQ(stop_text([&] { write_file_pair_atomic(pre, "new pre", den, "new den"); }),
            "\nERROR: cannot write " + den + "\nPermission denied\n");
  EXPECT_EQ(read_file(pre), "new pre");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"vxrecov_003.pre"});

  write_file_pair_atomic(pre, "pre 2", den, "den 2");
  EXPECT_EQ(read_file(pre), "pre 2");
  EXPECT_EQ(read_file(den), "den 2");
  EXPECT_EQ(names_in(dir), both);
  inject_write_fault(WriteFault::none);
}

// A name of 250 bytes is valid; its temporary must be too (at most 255
// bytes), in the same folder, recognisably ours, and distinct for two long
// names that share their start.
TEST(AtomicFile, LongNamesKeepTheirTemporaryWithinTheNameLimit) {
  TempDir dir;
  const std::string a = std::string(249, 'a') + "1", b = std::string(249, 'a') + "2";
  write_file_atomic(dir.file(a), "first");
  write_file_atomic(dir.file(b), "second");
  EXPECT_EQ(read_file(dir.file(a)), "first");
  EXPECT_EQ(read_file(dir.file(b)), "second");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{a, b}));
  const std::string ta = temp_file_name(dir.file(a), 4194304), tb = temp_file_name(dir.file(b), 4194304);
  EXPECT_NE(ta, tb);
  for (const std::string& t : {ta, tb}) {
    ASSERT_EQ(t.rfind(dir.path() + "/" + std::string(200, 'a'), 0), 0u) << t;
    const std::string base = t.substr(dir.path().size() + 1);
    EXPECT_LE(base.size(), 255u) << base;
    EXPECT_EQ(base.substr(base.size() - 13), ".4194304.part") << base;
  }
  // Short names keep the plain form.
  EXPECT_EQ(temp_file_name(dir.file("vxfield.grv"), 4711), dir.file("vxfield.grv.4711.part"));
}

TEST(AtomicFile, SameFileByIdentity) {
  TempDir dir;
  write_file(dir.file("a"), "1");
  std::filesystem::create_directory(dir.file("sub"));
  EXPECT_TRUE(same_file(dir.file("a"), dir.file("sub/../a")));
  std::filesystem::create_hard_link(dir.file("a"), dir.file("b"));
  EXPECT_TRUE(same_file(dir.file("a"), dir.file("b")));
  write_file(dir.file("c"), "1");
  EXPECT_FALSE(same_file(dir.file("a"), dir.file("c")));
  EXPECT_FALSE(same_file(dir.file("a"), dir.file("missing")));
}
