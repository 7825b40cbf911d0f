// Output files written all or nothing.
//
// An output is written under a temporary name in the folder of its final name,
// "<name>.<pid>.part" (for example "vxfield.grv.4711.part"), flushed, synced
// to the disk and closed with every step checked, and only then renamed over
// the final name.  Anyone who opens the final name therefore finds either the
// earlier file, untouched, or the complete new one; never a part.  No program
// of the suite reads a ".part" file or takes one for an output: a file of that
// form is the leftover of a run that was killed while writing, and may be
// deleted.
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
  const std::string& temp_path() const { return temp_; }

 private:
  [[noreturn]] void fail(const std::string& reason);
  std::string path_, temp_;
  std::FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  bool committed_ = false;
};

// The temporary name used for `path`: "<path>.<pid>.part", in the folder of
// `path`; a name too long for that keeps its start and takes "~" and a hash
// of the whole name before the suffix (at most 255 bytes).  Writers whose
// processes share one temporary pass the id of the process that names it.
std::string temp_file_name(const std::string& path);
std::string temp_file_name(const std::string& path, long long id);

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
