// The folder a vxrecov run writes in: the files of the earlier run there.
//
// Before a run writes its files in its folder, the files of an earlier run
// there (vxrecov.out, every vxrecov_NNN.den / .pre and, with them, its
// vxrecov.log; regular files only) are moved into the subfolder
// "vxrecov_previous", whose files of those names (of the run before) are
// removed first; the temporaries of those names left by dead processes are
// removed.  So the folder never holds iteration files of two runs, and "the
// highest number is the result" holds.
//
// All or nothing: everything is checked before anything is removed or moved
// (what stands at "vxrecov_previous" and at each name in it, the folders can
// be written, no file to be removed is an input of the run), and a move that
// still fails puts the files already moved back.  On a stop the earlier run
// is whole in one place, where it was.
//
// An input of the run may be a file of the earlier run (a restart from its
// last model, vxrecov_012.den): input_after_set_aside gives the path it is
// read from once the run is set aside.
#pragma once
#include <string>
#include <vector>

namespace vx {

// The files of the earlier run in a folder, as found before anything moves.
struct EarlierRun {
  std::string dir;                  // the run's folder ("." for the current one)
  std::string aside;                // <dir>/vxrecov_previous
  std::vector<std::string> names;   // its files in dir (empty: no earlier run)
  std::vector<std::string> parts;   // names whose stale temporaries go
};

// Looks at `folder` (changes nothing).
EarlierRun find_earlier_run(const std::string& folder = ".");

// True when `folder` holds the files of an earlier run.
inline bool has_earlier_run(const EarlierRun& run) { return !run.names.empty(); }

// The path to read the input `path` from once `run` is set aside: the file
// of the same name in the aside folder when `path` is one of the run's files
// (by device and inode, whatever the path looks like), else `path` as given.
std::string input_after_set_aside(const EarlierRun& run, const std::string& path);

// Sets `run` aside as described above.  `inputs` are the files the new run
// reads (paths as given): none of the run before may be among the files that
// are removed.  Stops with an ERROR before anything changes when a check
// fails.  Returns the number of files moved.
int set_aside_earlier_run(const EarlierRun& run, const std::vector<std::string>& inputs = {});

// find_earlier_run and set_aside_earlier_run in one.
int set_aside_earlier_run(const std::string& folder = ".");

}  // namespace vx
