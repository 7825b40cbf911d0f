#include "atomic_file_mod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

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

std::string temp_file_name(const std::string& path, long long id) {
  const std::string suffix = "." + std::to_string(id) + ".part";
  // A file name may hold at most 255 bytes (NAME_MAX of the common file
  // systems).  When the suffix would pass that, the name keeps as much of its
  // start as fits, then "~" and 16 hex digits of a hash of the whole name, so
  // that two long names with the same start still get different temporaries.
  constexpr std::size_t name_max = 255;
  const std::size_t slash = path.find_last_of('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  if (path.size() - base + suffix.size() <= name_max) return path + suffix;
  std::uint64_t h = 1469598103934665603ULL;  // 64-bit FNV-1a
  for (std::size_t i = base; i < path.size(); ++i) h = (h ^ static_cast<unsigned char>(path[i])) * 1099511628211ULL;
  char hex[20];
  std::snprintf(hex, sizeof hex, "~%016llx", static_cast<unsigned long long>(h));
  const std::size_t keep = name_max - suffix.size() - 17;
  return path.substr(0, base + keep) + hex + suffix;
}

std::string temp_file_name(const std::string& path) { return temp_file_name(path, ::getpid()); }

void inject_write_fault(WriteFault stage, int skip) {
  g_fault = stage;
  g_fault_skip = skip;
}

AtomicFile::AtomicFile(const std::string& path) : path_(path), temp_(temp_file_name(path)) {
  // O_EXCL: never write through a link or into a file someone else holds.  A
  // file of this name can only be the leftover of a killed process that had
  // the same id; it is removed and the creation tried once more.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = ::open(temp_.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST && ::unlink(temp_.c_str()) == 0) fd = ::open(temp_.c_str(), flags, 0666);
  if (fd < 0) stop_writing(path_, reason_of(errno));
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    stop_writing(path_, reason_of(err));
  }
  buffer_.reset(new char[stream_buffer_bytes]);
  std::setvbuf(file_, buffer_.get(), _IOFBF, stream_buffer_bytes);
}

AtomicFile::~AtomicFile() {
  if (committed_) return;
  if (file_) std::fclose(file_);
  ::unlink(temp_.c_str());
}

void AtomicFile::fail(const std::string& reason) {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  ::unlink(temp_.c_str());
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
  if (::fsync(::fileno(file_)) != 0 && errno != EINVAL && errno != ENOTSUP) fail(reason_of(errno));
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0) fail(reason_of(errno));
}

void AtomicFile::commit() {
  if (committed_) return;
  finish();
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
  if (::unlink(last.c_str()) != 0 && errno != ENOENT) stop_writing(last, reason_of(errno));
  a.commit();
  b.commit();
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace vx
