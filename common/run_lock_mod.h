// One run of a program per folder, and the identifier of a run.
//
// The programs write outputs of fixed names ("vxrecov.out", "vxrecov.mtx",
// "vxfield.grv", the logs) into the folder they run in: two runs of one
// program there at once would interleave them.  A run therefore holds the
// lock of its program in that folder, the file ".<program>.lock" holding
// "<pid> <host>", for as long as it runs:
//
// - the lock is an advisory lock (flock) on that file, which the kernel
//   releases whenever the process ends, however it ends: a lock file left by
//   a killed run holds no lock and is taken over at once;
// - a second run finds the lock held and stops at once with
//     ERROR: another <program> run is active in this folder
//     process <pid> on host <host> holds the lock file <folder>/.<program>.lock
//   (nothing of the running one is touched);
// - the holder removes the file when it ends (while still holding the lock;
//   a run that opened the old file checks that its lock is on the file of
//   the name and tries again otherwise).
//
// - anything but a regular file at the lock's name (a symbolic link, a
//   folder, a FIFO, a device) stops the run at once with
//     ERROR: the lock file <folder>/.<program>.lock is a folder
//   and is left as it is: a run never goes on without its lock because of
//   what stands at the name, and never waits on a FIFO there.
//
// Under mpirun only the first process (rank 0) takes the lock; it writes
// every fixed-name output.  A folder on a file system without advisory locks
// runs without the lock (as before).
#pragma once
#include <string>
#include <vector>

namespace vx {

class RunLock {
 public:
  RunLock() = default;
  // Takes the lock of `program` in `folder`; stops when another live process
  // holds it.  Then removes the temporaries of the program's `outputs`
  // (names in `folder`) that processes no longer running left behind
  // (remove_stale_temporaries).  Does nothing on processes other than the
  // first of a run under mpirun.
  explicit RunLock(const std::string& program, const std::string& folder = ".",
                   const std::vector<std::string>& outputs = {});
  ~RunLock();
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Lets the lock go now (it also goes when the object does).
  void release();
  const std::string& path() const { return path_; }

 private:
  void take(const std::string& program, const std::string& folder);
  std::string path_;
  int fd_ = -1;
};

// The lock file of `program` in `folder`: "<folder>/.<program>.lock".
std::string run_lock_name(const std::string& program, const std::string& folder = ".");

// A new identifier for a run: its start in UTC, the process id and 32 random
// bits, "20261213T163434Z-4711-9f3a1c2b".  Unique in practice: two runs with
// the same identifier would need the same second, pid and random bits.
std::string new_run_id();

// The comment line that carries a run identifier in vxrecov.out and at the
// head of each iteration's model and predicted-data files:
// "! run identifier: <id>\n".
std::string run_id_line(const std::string& id);
// The identifier of such a line ("" when `line` is not one).
std::string run_id_of_line(const std::string& line);
// The identifier in the first lines of a file ("" when none or unreadable).
std::string run_id_of_file(const std::string& path);

}  // namespace vx
