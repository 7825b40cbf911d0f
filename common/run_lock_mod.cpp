#include "run_lock_mod.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>

#include "atomic_file_mod.h"
#include "dist_mod.h"
#include "frame_mod.h"

namespace vx {

namespace {

std::string host_name() {
  char h[256] = {0};
  if (::gethostname(h, sizeof h - 1) != 0 || h[0] == 0) return "unknown";
  return h;
}

// The "<pid> <host>" a lock file holds ("" when it cannot be read).
std::string holder_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  if (line.size() > 300) line.resize(300);
  return line;
}

[[noreturn]] void stop_locked(const std::string& program, const std::string& path, const std::string& holder) {
  std::string who = "another process";
  const std::size_t blank = holder.find(' ');
  if (!holder.empty() && blank != std::string::npos)
    who = "process " + holder.substr(0, blank) + " on host " + holder.substr(blank + 1);
  else if (!holder.empty())
    who = "process " + holder;
  fatal_exit("\nERROR: another " + program + " run is active in this folder\n" + who + " holds the lock file " + path +
             "\nwait for it to end, or run in another folder\n");
}

// Something other than a regular file at the lock's name.
[[noreturn]] void refuse_lock_file(const std::string& path, mode_t mode) {
  const char* what = S_ISLNK(mode)    ? "a symbolic link"
                     : S_ISDIR(mode)  ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO (named pipe)"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "not a regular file";
  fatal_exit("\nERROR: the lock file " + path + " is " + what + "\nremove it and run again\n");
}

bool same_inode(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

std::string run_lock_name(const std::string& program, const std::string& folder) {
  return (folder.empty() || folder == "." ? std::string() : folder + "/") + "." + program + ".lock";
}

RunLock::RunLock(const std::string& program, const std::string& folder, const std::vector<std::string>& outputs) {
  if (!dist::root()) return;
  take(program, folder);
  const std::string in = folder.empty() || folder == "." ? std::string() : folder + "/";
  for (const std::string& name : outputs) remove_stale_temporaries(in + name);
}

void RunLock::take(const std::string& program, const std::string& folder) {
  const std::string path = run_lock_name(program, folder);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Only a regular file (or nothing) at the name is a lock file: a folder,
    // a FIFO or a device there would leave the run without a lock.  It is
    // looked at before it is opened, and opened without waiting (a FIFO put
    // there in between does not block the open), then looked at again.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_lock_file(path, st.st_mode);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
      // A folder we cannot write: the outputs would fail as well; the run
      // goes on without a lock and meets that error where it writes.
      if (errno == ELOOP) refuse_lock_file(path, S_IFLNK);
      if (errno == EISDIR) refuse_lock_file(path, S_IFDIR);
      if (errno == ENXIO) refuse_lock_file(path, S_IFSOCK);
      return;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      refuse_lock_file(path, st.st_mode);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK) return;  // no advisory locks here
      // The holder writes its id just after taking the lock: wait for it.
      std::string holder = holder_of(path);
      for (int w = 0; w < 20 && holder.empty(); ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = holder_of(path);
      }
      stop_locked(program, path, holder);
    }
    // The lock is ours when it is on the file of the name (the last holder
    // may have removed it in between).
    if (!same_inode(fd, path)) {
      ::close(fd);
      continue;
    }
    const std::string me = std::to_string(static_cast<long long>(::getpid())) + " " + host_name() + "\n";
    if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, me.data(), me.size(), 0) == static_cast<ssize_t>(me.size())) {
      path_ = path;
      fd_ = fd;
      return;
    }
    ::close(fd);
    return;
  }
}

void RunLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: a run that opened it meanwhile finds its
  // lock on a file without a name and tries again.
  if (same_inode(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

RunLock::~RunLock() { release(); }

std::string new_run_id() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::random_device rd;
  const unsigned long bits = static_cast<unsigned long>(rd()) & 0xffffffffUL;
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08lx", bits);
  return std::string(stamp) + "-" + std::to_string(static_cast<long long>(::getpid())) + "-" + tail;
}

namespace {
const std::string id_prefix = "! run identifier: ";
}

std::string run_id_line(const std::string& id) { return id_prefix + id + "\n"; }

std::string run_id_of_line(const std::string& line) {
  if (line.compare(0, id_prefix.size(), id_prefix) != 0) return "";
  std::string id = line.substr(id_prefix.size());
  while (!id.empty() && (id.back() == '\r' || id.back() == ' ')) id.pop_back();
  return id.size() > 100 ? id.substr(0, 100) : id;
}

std::string run_id_of_file(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  for (int n = 0; n < 4 && in && std::getline(in, line); ++n) {
    if (line.size() > 200) line.resize(200);
    const std::string id = run_id_of_line(line);
    if (!id.empty()) return id;
  }
  return "";
}

}  // namespace vx
