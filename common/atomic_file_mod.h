// Output files written all or nothing.
//
// An output is written under a temporary name in the folder of its final name,
// "<name>.<pid>.part" (for example "vxfield.grv.4711.part"), flushed, synced
// to the disk and closed with every step checked, and only then renamed over
// the final name.  Anyone who opens the final name therefore finds either the
// earlier file, untouched, or the complete new one; never a part.  No program
// of the suite reads a ".part" file or takes one for an output: a file of that
// form is the leftover of a run that was killed while writing, and may be
// deleted.  A writer removes such leftovers of its own output name when it
// starts writing it: regular files of this user whose process (the number in
// the name) no longer runs on this machine.
//
// The temporary is created new (O_CREAT | O_EXCL | O_NOFOLLOW): a symbolic
// link, a FIFO or any file that is not a regular file of this user at its
// name is never followed, opened or removed; the write stops instead.  A
// name of at most 255 bytes always gives a temporary name of at most 255
// bytes: a final name longer than 229 bytes keeps its first 212 bytes, a "~"
// and 16 hexadecimal digits of a hash of the whole name, then ".<pid>.part".
//
// Only a regular file (or nothing) at the final name is replaced.  A name
// that is a character device or a FIFO, or a link to one ("/dev/null", a
// terminal, a named pipe), and the names "/dev/stdout", "/dev/stderr" and
// "/dev/fd/N", are what the user plainly asked to write into: the bytes are
// written into them directly, without a temporary (a stream cannot be
// replaced all or nothing).  Anything else at the final name (a symbolic link
// to a regular file or to nothing, a folder, a block device, a socket) stops
// the write with an ERROR and is left as it is.
//
// On any failure (a full disk, a folder that cannot be written, a rename that
// is refused) the temporary is removed, the earlier file of the final name
// stays as it was, and the caller gets a Stop:
//   ERROR: cannot write <name>
//   <reason>
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

namespace vx {

// One output file being written.  Typical use:
//   AtomicFile f("vxrecov.mtx");
//   f.write(bytes, n);          // or fprintf(f.stream(), ...)
//   f.commit();                 // the file appears, complete
// An AtomicFile destroyed without commit() (a stop thrown in between) removes
// its temporary and leaves the final name alone.
class AtomicFile {
 public:
  // Creates the temporary next to `path`; stops when it cannot be created.
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends n bytes; stops when they cannot all be written.
  void write(const void* data, std::size_t n);
  void write(const std::string& text) { write(text.data(), text.size()); }

  // The open stream, for writers that print into it directly; an error on it
  // is caught by finish().  Null after finish().
  std::FILE* stream() { return file_; }

  // Flushes, syncs and closes the temporary, which then holds the complete
  // content; the final name is not touched yet.  Stops on failure.
  void finish();

  // finish() when not done yet, then renames the temporary over the final
  // name.  Stops on failure.
  void commit();

  const std::string& path() const { return path_; }
  // Empty when the output is written directly into a device or a FIFO.
  const std::string& temp_path() const { return temp_; }
  // True when the final name is a device or a FIFO written directly.
  bool direct() const { return temp_.empty(); }

 private:
  [[noreturn]] void fail(const std::string& reason);
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  bool committed_ = false;
};

// The temporary name used for `path`: "<path>.<pid>.part" (the last part
// of a long name shortened as described above).  Writers whose processes
// share one temporary pass the id of the process that names it.
std::string temp_file_name(const std::string& path);
std::string temp_file_name(const std::string& path, long long id);

// Removes the temporaries of `path` left by processes that no longer run on
// this machine (regular files of this user only); the temporaries of live
// processes and of this one stay.  Returns the number removed.
int remove_stale_temporaries(const std::string& path);

// What the final name `path` is now, for a writer that replaces it.
enum class OutputTarget {
  replace,  // nothing, or a regular file: written to a temporary and renamed
  stream,   // a character device or a FIFO the user named: written directly
  refused,  // anything else (a symbolic link to a regular file, a folder, ...)
};
// What `path` is; `why` says why a refused name is refused.
OutputTarget classify_output(const std::string& path, std::string& why);
// As classify_output, but a refused name stops ("ERROR: cannot write <path>"
// and why).
OutputTarget output_target(const std::string& path);

// Creates `path` new for writing, as a temporary is created (O_CREAT |
// O_EXCL | O_NOFOLLOW); a regular file of this user at the name, the
// leftover of a killed process with the same id, is removed first.  Returns
// the descriptor, or -1 with errno set (EEXIST when something else is there).
int create_new_file(const std::string& path);

// Writes `bytes` to `path` all or nothing.
void write_file_atomic(const std::string& path, const std::string& bytes);

// Writes two files that belong together (the model and the predicted data of
// one iteration).  Both temporaries are completed first; then an earlier file
// named `last` is removed, `first` is renamed into place and `last` after it.
// So at every moment, and after a kill at any point, whenever both names exist
// they hold the two complete files of one write: `last` appears only once
// `first` is in place.  Stops on failure (with `last` absent when the failure
// came after the old one was removed).
void write_file_pair_atomic(const std::string& first, const std::string& first_bytes, const std::string& last,
                            const std::string& last_bytes);

// True when a and b both exist and are the same file (same device and inode),
// whatever the paths look like.
bool same_file(const std::string& a, const std::string& b);

// Makes a rename in the folder of `path` durable (the folder's entry synced
// to the disk), so that a power cut after a run cannot bring back the earlier
// file or leave no file at all.  Best effort: a file system that cannot sync a
// folder leaves the rename as the kernel keeps it.
void sync_parent_folder(const std::string& path);

// Fault injection for tests: the next `skip`+1-th operation of the given
// stage fails as a full disk (write, sync) or a refused rename would; the
// fault then clears itself.  A write fault lets half the bytes through first.
enum class WriteFault { none, write, sync, rename };
void inject_write_fault(WriteFault stage, int skip = 0);

}  // namespace vx
