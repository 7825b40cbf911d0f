// One run of a program per folder: a second run stops at once with an ERROR
// naming the process that holds the lock, a lock file left by a dead process
// is taken over, and the lock goes with the run.  Also the run identifier
// and its comment line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "frame_mod.h"
#include "run_lock_mod.h"
#include "test_support.h"

using vxtest::run_program;
using vxtest::TempDir;
using vxtest::write_file;

namespace {

std::string host() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  return h;
}

// A process id that no longer runs: a child that ended and was waited for.
long long dead_pid() {
  const pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return p;
}

std::string stop_text(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vx::Stop& s) {
    return s.console;
  }
  return "";
}

// A small forward problem for vxfield.
void put_field_inputs(const TempDir& dir) {
  write_file(dir.file("mesh.txt"), "4 3 2\n0 0 100\n4*10\n3*10\n2*5\n");
  write_file(dir.file("obs.loc"), "2\n5 5 101\n35 25 101\n");
}

}  // namespace

TEST(RunLock, SecondLockInTheFolderStops) {
  TempDir dir;
  const std::string me = std::to_string(getpid()) + " " + host();
  {
    const vx::RunLock held("vxfield", dir.path());
    EXPECT_EQ(held.path(), dir.file(".vxfield.lock"));
    EXPECT_EQ(vxtest::read_file(dir.file(".vxfield.lock")), me + "\n");
    EXPECT_EQ(stop_text([&] { vx::RunLock second("vxfield", dir.path()); }),
              "\nERROR: another vxfield run is active in this folder\nprocess " + std::to_string(getpid()) +
                  " on host " + host() + " holds the lock file " + dir.file(".vxfield.lock") +
                  "\nwait for it to end, or run in another folder\n");
    // Other programs have their own locks.
    EXPECT_EQ(stop_text([&] { vx::RunLock other("vxmatrx", dir.path()); }), "");
  }
  // Released with the run, and the file gone.
  EXPECT_FALSE(vxtest::file_exists(dir.file(".vxfield.lock")));
  EXPECT_EQ(stop_text([&] { vx::RunLock again("vxfield", dir.path()); }), "");
}

// Every program that writes outputs of fixed names in its folder: with the
// lock held by this process, it stops at once with the ERROR naming us and
// writes nothing (no log); the lock file is left as it was.
TEST(RunLock, ProgramsStopWhileAnotherRunHoldsTheLock) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"vxfield", {"mesh.txt", "obs.loc", "VALUE 0.1"}},
      {"vxmatrx", {"vxmatrx.inp"}},
      {"vxrecov", {"vxrecov.inp"}},
      {"vxsynth", {"vxrecov.mtx", "obs.loc", "model.den"}},
      {"vxweight", {"mesh.txt", "obs.loc", "null", "depth"}},
  };
  const std::string me = std::to_string(getpid()) + " " + host();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    put_field_inputs(dir);
    const vx::RunLock held(c.program, dir.path());
    const auto r = run_program(c.program, c.args, dir.path());
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(
        r.out.find(std::string("\nERROR: another ") + c.program + " run is active in this folder\nprocess " +
                   std::to_string(getpid()) + " on host " + host() + " holds the lock file ." + c.program + ".lock\n"),
        std::string::npos)
        << r.out;
    EXPECT_FALSE(vxtest::file_exists(dir.file(std::string(c.program) + ".log")));
    EXPECT_EQ(vxtest::read_file(dir.file(std::string(".") + c.program + ".lock")), me + "\n");
  }
}

// A lock file left by a process that was killed (its id no longer runs) is
// taken over: the run goes on, and its lock file is gone when it ends.  A
// lock file naming a live process that holds no lock (its id reused) is
// taken over as well.
TEST(RunLock, LockOfADeadProcessIsTakenOver) {
  for (const long long pid : {dead_pid(), 1LL}) {
    SCOPED_TRACE(pid);
    TempDir dir;
    put_field_inputs(dir);
    write_file(dir.file(".vxfield.lock"), std::to_string(pid) + " " + host() + "\n");
    const auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "VALUE 0.1"}, dir.path());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(vxtest::file_exists(dir.file("vxfield.grv")));
    EXPECT_FALSE(vxtest::file_exists(dir.file(".vxfield.lock")));
  }
}

// A symbolic link at the lock's name is neither followed nor replaced.
TEST(RunLock, LinkAtTheLockNameStops) {
  TempDir dir;
  write_file(dir.file("target"), "kept");
  std::filesystem::create_symlink(dir.file("target"), dir.file(".vxfield.lock"));
  EXPECT_NE(stop_text([&] { vx::RunLock l("vxfield", dir.path()); }).find("is a symbolic link"), std::string::npos);
  EXPECT_EQ(vxtest::read_file(dir.file("target")), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".vxfield.lock")));
}

// Anything but a regular file at the lock's name stops every program that
// takes a lock, with an ERROR naming what is there, before it reads or writes
// anything; a FIFO is not opened for reading (the run would block) and what
// stands at the name is left as it is.
TEST(RunLock, ProgramsRefuseALockFileThatIsNotARegularFile) {
  struct Kind {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Kind kinds[] = {
      {"a folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"a FIFO (named pipe)", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"a symbolic link", [](const std::string& p) { std::filesystem::create_symlink("nowhere", p); }},
  };
  const std::pair<const char*, std::vector<std::string>> programs[] = {
      {"vxfield", {"mesh.txt", "obs.loc", "VALUE 0.1"}},
      {"vxmatrx", {"vxmatrx.inp"}},
      {"vxrecov", {"vxrecov.inp"}},
      {"vxsynth", {"vxrecov.mtx", "obs.loc", "model.den"}},
      {"vxweight", {"mesh.txt", "obs.loc", "null", "depth"}},
  };
  for (const Kind& k : kinds)
    for (const auto& [program, args] : programs) {
      SCOPED_TRACE(std::string(program) + ": " + k.what);
      TempDir dir;
      put_field_inputs(dir);
      const std::string lock = std::string(".") + program + ".lock";
      k.make(dir.file(lock));
      const auto r = run_program(program, args, dir.path());
      EXPECT_EQ(r.exit_code, 1) << r.out;
      EXPECT_NE(r.out.find("\nERROR: the lock file " + lock + " is " + k.what + "\nremove it and run again\n"),
                std::string::npos)
          << r.out;
      EXPECT_FALSE(vxtest::file_exists(dir.file(std::string(program) + ".log")));
      std::error_code ec;
      EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file(lock), ec)));
    }
}

TEST(RunId, NewEveryRunAndReadBack) {
  const std::string a = vx::new_run_id(), b = vx::new_run_id();
  EXPECT_NE(a, b);
  // "20261213T163434Z-<pid>-<8 hex digits>"
  ASSERT_GE(a.size(), 16u + 1 + 1 + 1 + 8);
  EXPECT_EQ(a[8], 'T');
  EXPECT_EQ(a[15], 'Z');
  EXPECT_EQ(a.substr(16, std::to_string(getpid()).size() + 2), "-" + std::to_string(getpid()) + "-");
  EXPECT_EQ(a.size(), 16 + 2 + std::to_string(getpid()).size() + 8);
  EXPECT_EQ(vx::run_id_line(a), "! run identifier: " + a + "\n");
  EXPECT_EQ(vx::run_id_of_line("! run identifier: " + a), a);
  EXPECT_EQ(vx::run_id_of_line("! run identifier: " + a + "\r"), a);
  EXPECT_EQ(vx::run_id_of_line("! VXRECOV started on: 12/13/2026"), "");
  TempDir dir;
  write_file(dir.file("m.den"), vx::run_id_line(a) + " 1.00000E-01\n");
  write_file(dir.file("old.den"), " 1.00000E-01\n");
  EXPECT_EQ(vx::run_id_of_file(dir.file("m.den")), a);
  EXPECT_EQ(vx::run_id_of_file(dir.file("old.den")), "");
  EXPECT_EQ(vx::run_id_of_file(dir.file("missing.den")), "");
}

// A program removes the temporaries of its outputs left by killed runs when
// it starts, whether or not it gets as far as writing them; those of live
// processes stay.
TEST(RunLock, StaleTemporariesGoWhenAProgramStarts) {
  TempDir dir;
  put_field_inputs(dir);
  const std::string dead = dir.file("vxfield.grv." + std::to_string(dead_pid()) + ".part");
  const std::string live = dir.file("vxfield.grv.1.part");
  write_file(dead, "leftover of a killed run");
  write_file(live, "a run still writing");
  const auto r = run_program("vxfield", {"mesh.txt", "obs.loc", "missing.den"}, dir.path());
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_FALSE(vxtest::file_exists(dead));
  EXPECT_TRUE(vxtest::file_exists(live));
  EXPECT_FALSE(vxtest::file_exists(dir.file("vxfield.grv")));
}
