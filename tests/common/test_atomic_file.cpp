#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

// A process id that no longer runs: a child that ended and was waited for.
long long dead_pid() {
  const pid_t p = ::fork();
  if (p == 0) _exit(0);
  int status = 0;
  ::waitpid(p, &status, 0);
  return static_cast<long long>(p);
}

}  // namespace

// Temporary names stay within the 255 bytes of a folder entry, whatever the
// length of the final name, and a 250-byte name is written like any other.
TEST(AtomicFile, TemporaryNamesOfLongNames) {
  TempDir dir;
  for (std::size_t len : {1u, 100u, 229u, 230u, 250u, 255u}) {
    SCOPED_TRACE(len);
    const std::string base(len, 'n');
    const std::string temp = temp_file_name(dir.file(base), 4194304);
    const std::string last = temp.substr(temp.find_last_of('/') + 1);
    EXPECT_LE(last.size(), 255u);
    EXPECT_EQ(last.substr(last.size() - 13), ".4194304.part");
    // Short names keep the plain form; long ones a prefix and a hash, which
    // tells names of equal first bytes apart.
    if (len <= 229)
      EXPECT_EQ(last, base + ".4194304.part");
    else
      EXPECT_NE(last, temp_file_name(dir.file(base.substr(0, len - 1) + "m"), 4194304));
    EXPECT_LE(temp_file_name(dir.file(base), 9223372036854775807LL).size() - dir.path().size() - 1, 255u);
  }
  const std::string out = dir.file(std::string(246, 'v') + ".grv");
  write_file_atomic(out, "250 bytes\n");
  EXPECT_EQ(read_file(out), "250 bytes\n");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{std::string(246, 'v') + ".grv"});
}

// Leftover temporaries of dead processes go when the name is written again;
// those of live processes, links and other names stay.
TEST(AtomicFile, StaleTemporariesOfDeadProcessesGo) {
  TempDir dir;
  for (const std::string& base : {std::string("vxfield.grv"), std::string(250, 'w')}) {
    SCOPED_TRACE(base.size());
    const std::string out = dir.file(base);
    const std::string dead = temp_file_name(out, dead_pid()), live = temp_file_name(out, 1);
    const std::string other = temp_file_name(dir.file("other.grv"), dead_pid());
    const std::string link = temp_file_name(out, dead_pid());
    write_file(dead, "leftover of a killed run");
    write_file(live, "a run still writing");
    write_file(other, "leftover of another name");
    write_file(dir.file("target"), "kept");
    std::filesystem::create_symlink(dir.file("target"), link);
    write_file_atomic(out, "new");
    EXPECT_EQ(read_file(out), "new");
    EXPECT_FALSE(vxtest::file_exists(dead));
    EXPECT_EQ(read_file(live), "a run still writing");
    EXPECT_EQ(read_file(other), "leftover of another name");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_file(dir.file("target")), "kept");
    EXPECT_EQ(remove_stale_temporaries(out), 0);
    for (const std::string& f : {out, live, other, link, dir.file("target")}) std::filesystem::remove(f);
  }
}

// Something that is not a regular file of ours at the temporary name (a link
// to a file, a FIFO) is neither followed nor removed: the write stops, at
// once, and everything stays as it was.
TEST(AtomicFile, TemporaryNameNeverFollowed) {
  TempDir dir;
  const std::string out = dir.file("model.den");
  write_file(out, "earlier");
  write_file(dir.file("precious"), "precious");
  std::filesystem::create_symlink(dir.file("precious"), temp_file_name(out));
  EXPECT_NE(stop_text([&] { write_file_atomic(out, "new"); }).find("stands at the temporary name"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(temp_file_name(out)));
  EXPECT_EQ(read_file(dir.file("precious")), "precious");
  EXPECT_EQ(read_file(out), "earlier");
  std::filesystem::remove(temp_file_name(out));
  ASSERT_EQ(::mkfifo(temp_file_name(out).c_str(), 0600), 0);
  EXPECT_NE(stop_text([&] { write_file_atomic(out, "new"); }).find("stands at the temporary name"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_fifo(temp_file_name(out)));
  EXPECT_EQ(read_file(out), "earlier");
}

// The final name: a regular file is replaced; a device, a FIFO with a
// reader, a link to a device and /dev/stdout are written into directly and
// stay what they are; a link to a file, a dangling link, a folder and a FIFO
// without a reader stop the write and stay untouched.
TEST(AtomicFile, FinalNamesThatAreNotRegularFiles) {
  TempDir dir;
  namespace fs = std::filesystem;
  write_file(dir.file("target"), "kept");
  fs::create_symlink(dir.file("target"), dir.file("to_file"));
  fs::create_symlink(dir.file("nothing"), dir.file("dangling"));
  fs::create_symlink("/dev/null", dir.file("to_null"));
  fs::create_directory(dir.file("folder"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, reason;  // reason: "" when written
  };
  const Case cases[] = {
      {dir.file("to_file"), "it is a symbolic link: name the file it points to, or remove the link"},
      {dir.file("dangling"), "it is a symbolic link: name the file it points to, or remove the link"},
      {dir.file("folder"), "it is a folder"},
      {dir.file("fifo"), "no process reads the FIFO"},
      {"/dev/null", ""},
      {dir.file("to_null"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = stop_text([&] { write_file_atomic(c.name, "bytes\n"); });
    if (c.reason.empty())
      EXPECT_EQ(text, "");
    else
      EXPECT_EQ(text, "\nERROR: cannot write " + c.name + "\n" + c.reason + "\n");
  }
  EXPECT_TRUE(fs::is_symlink(dir.file("to_file")));
  EXPECT_TRUE(fs::is_symlink(dir.file("dangling")));
  EXPECT_TRUE(fs::is_symlink(dir.file("to_null")));
  EXPECT_TRUE(fs::is_fifo(dir.file("fifo")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(read_file(dir.file("target")), "kept");

  // A FIFO with a reader receives the bytes.
  const pid_t reader = ::fork();
  if (reader == 0) {
    const std::string got = read_file(dir.file("fifo"));
    _exit(got == "through the pipe\n" ? 0 : 1);
  }
  bool written = false;
  for (int t = 0; t < 200 && !written; ++t) {
    written = stop_text([&] { write_file_atomic(dir.file("fifo"), "through the pipe\n"); }).empty();
    if (!written) ::usleep(10000);
  }
  int status = -1;
  ::waitpid(reader, &status, 0);
  EXPECT_TRUE(written);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // /dev/stdout: the bytes go to standard output, where it points.
  const vxtest::ChildOutcome o = vxtest::run_child(
      dir, [] { write_file_atomic("/dev/stdout", "to the console\n"); }, false);
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.console, "to the console\n");
  EXPECT_EQ(names_in(dir),
            (std::vector<std::string>{"console.txt", "dangling", "fifo", "folder", "target", "to_file", "to_null"}));
}
