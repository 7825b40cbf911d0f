#include "atomic_file_mod.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_mod.h"

namespace vx {

namespace {

constexpr std::size_t stream_buffer_bytes = std::size_t{1} << 20;

WriteFault g_fault = WriteFault::none;
int g_fault_skip = 0;

// True when the injected fault of this stage is due now (it then clears).
bool fault_due(WriteFault stage) {
  if (g_fault != stage) return false;
  if (g_fault_skip > 0) {
    --g_fault_skip;
    return false;
  }
  g_fault = WriteFault::none;
  return true;
}

std::string reason_of(int err) { return std::strerror(err); }

[[noreturn]] void stop_writing(const std::string& path, const std::string& reason) {
  const std::string text = "\nERROR: cannot write " + path + "\n" + reason + "\n";
  throw Stop(text, text, Stop::Kind::io);
}

}  // namespace

namespace {

// Longest name of one folder entry (Linux file systems: 255 bytes).
constexpr std::size_t name_max = 255;
// Room kept for ".<id>.part" when a name is shortened: an id of up to 20
// characters (any long long).
constexpr std::size_t id_room = 1 + 20 + 5;
// A shortened name: its first bytes, "~" and 16 hexadecimal digits.
constexpr std::size_t hash_room = 1 + 16;

// 64-bit FNV-1a of the bytes of s.
std::uint64_t name_hash(const std::string& s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The folder part (with its "/", empty for the current folder) and the
// last part of a path.
void split_path(const std::string& path, std::string& folder, std::string& base) {
  const std::size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The temporary name of `path` up to its id: "<path>." or, for a last part
// too long to take ".<id>.part", "<folder><first bytes>~<hash>.".
std::string temp_stem(const std::string& path) {
  std::string folder, base;
  split_path(path, folder, base);
  if (base.size() + id_room <= name_max) return path + ".";
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(name_hash(base)));
  return folder + base.substr(0, name_max - id_room - hash_room) + "~" + hex + ".";
}

// True when `pid` names no process on this machine.
bool process_gone(long long pid) {
  if (pid <= 0 || pid > 0x7fffffffLL) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// True when `path` is a regular file (not a link) of this user.
bool own_regular_file(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// The names /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N: the
// descriptor they stand for, -1 for any other name.
int named_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() > n + 6) continue;
    if (path.find_first_not_of("0123456789", n) != std::string::npos) return -1;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

}  // namespace

std::string temp_file_name(const std::string& path, long long id) {
  return temp_stem(path) + std::to_string(id) + ".part";
}

std::string temp_file_name(const std::string& path) { return temp_file_name(path, ::getpid()); }

int remove_stale_temporaries(const std::string& path) {
  std::string folder, stem;
  split_path(temp_stem(path), folder, stem);
  DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= stem.size() + 5 || name.compare(0, stem.size(), stem) != 0) continue;
    if (name.compare(name.size() - 5, 5, ".part") != 0) continue;
    const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 5);
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const long long pid = std::atoll(digits.c_str());
    if (pid == ::getpid() || !process_gone(pid)) continue;
    if (own_regular_file(folder + name)) stale.push_back(folder + name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& f : stale) removed += ::unlink(f.c_str()) == 0;
  return removed;
}

OutputTarget classify_output(const std::string& path, std::string& why) {
  struct stat st;
  if (named_descriptor(path) >= 0) return OutputTarget::stream;
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return OutputTarget::replace;
  if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) return OutputTarget::stream;
  if (S_ISLNK(st.st_mode)) {
    struct stat to;
    if (::stat(path.c_str(), &to) == 0 && (S_ISCHR(to.st_mode) || S_ISFIFO(to.st_mode))) return OutputTarget::stream;
    why = "it is a symbolic link: name the file it points to, or remove the link";
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a folder";
  } else {
    why = "it is not a regular file (a block device or a socket): only regular files are replaced";
  }
  return OutputTarget::refused;
}

OutputTarget output_target(const std::string& path) {
  std::string why;
  const OutputTarget t = classify_output(path, why);
  if (t == OutputTarget::refused) stop_writing(path, why);
  return t;
}

int create_new_file(const std::string& path) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, 0666);
  // A file of this name can only be the leftover of a killed process that
  // had the same id: removed when it is a regular file of ours, and the
  // creation tried once more.  Anything else there stays untouched.
  if (fd < 0 && errno == EEXIST && own_regular_file(path) && ::unlink(path.c_str()) == 0)
    fd = ::open(path.c_str(), flags, 0666);
  return fd;
}

void inject_write_fault(WriteFault stage, int skip) {
  g_fault = stage;
  g_fault_skip = skip;
}

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
  int fd = -1;
  if (output_target(path_) == OutputTarget::stream) {
    // A device or a FIFO the user named: written directly.  A FIFO that no
    // process reads stops at once instead of blocking the run.
    const int named = named_descriptor(path_);
    fd = named >= 0 ? ::fcntl(named, F_DUPFD_CLOEXEC, 3)
                    : ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) stop_writing(path_, errno == ENXIO ? "no process reads the FIFO" : reason_of(errno));
    if (named < 0) {
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl != -1) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
  } else {
    temp_ = temp_file_name(path_);
    remove_stale_temporaries(path_);
    fd = create_new_file(temp_);
    if (fd < 0) {
      const int err = errno;
      temp_.clear();  // not ours: never removed
      stop_writing(path_, err == EEXIST ? "something that is not our file stands at the temporary name " +
                                              temp_file_name(path_) + "; remove it"
                                        : reason_of(err));
    }
  }
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    stop_writing(path_, reason_of(err));
  }
  buffer_.reset(new char[stream_buffer_bytes]);
  std::setvbuf(file_, buffer_.get(), _IOFBF, stream_buffer_bytes);
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  if (file_) std::fclose(file_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFile::fail(const std::string& reason) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  committed_ = true;  // nothing left for the destructor
  stop_writing(path_, reason);
}

void AtomicFile::write(const void* data, std::size_t n) {
  if (!file_) internal_stop("AtomicFile::write after finish");
  if (n == 0) return;
  if (fault_due(WriteFault::write)) {
    std::fwrite(data, 1, n / 2, file_);
    fail(reason_of(ENOSPC));
  }
  errno = 0;
  if (std::fwrite(data, 1, n, file_) != n) fail(reason_of(errno ? errno : EIO));
}

void AtomicFile::finish() {
  if (!file_) return;
  errno = 0;
  if (std::fflush(file_) != 0) fail(reason_of(errno ? errno : EIO));
  // An error of an earlier print into stream() is sticky on the stream.
  if (std::ferror(file_)) fail(reason_of(EIO));
  if (fault_due(WriteFault::sync)) fail(reason_of(ENOSPC));
  // A full disk may show only here (delayed allocation) or at close.  Special
  // file systems that cannot sync a file say so with EINVAL or ENOTSUP.
  if (!direct() && ::fsync(::fileno(file_)) != 0 && errno != EINVAL && errno != ENOTSUP) fail(reason_of(errno));
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) fail(reason_of(errno));
}

void AtomicFile::commit() {
  if (committed_) return;
  finish();
  if (direct()) {
    committed_ = true;
    return;
  }
  if (fault_due(WriteFault::rename)) fail(reason_of(EACCES));
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) fail(reason_of(errno));
  committed_ = true;
  sync_parent_folder(path_);
}

void sync_parent_folder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void write_file_atomic(const std::string& path, const std::string& bytes) {
  AtomicFile f(path);
  f.write(bytes);
  f.commit();
}

void write_file_pair_atomic(const std::string& first, const std::string& first_bytes, const std::string& last,
                            const std::string& last_bytes) {
  AtomicFile a(first);
  a.write(first_bytes);
  a.finish();
  AtomicFile b(last);
  b.write(last_bytes);
  b.finish();
  // From here on the two names never hold files of different writes: while
  // `last` is missing the pair is incomplete.
  if (!b.direct() && ::unlink(last.c_str()) != 0 && errno != ENOENT) stop_writing(last, reason_of(errno));
  a.commit();
  b.commit();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace vx
