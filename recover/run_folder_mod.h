// The folder a vxrecov run writes in: the files of the earlier run there.
#pragma once
#include <string>

namespace vx {

// Before a run writes its files in `folder`: the files of an earlier run there
// (vxrecov.out and every vxrecov_NNN.den / .pre, regular files only) are moved
// into the subfolder "vxrecov_previous", whose files of those names (of the run
// before) are removed first; the temporaries of those names left by dead
// processes are removed.  So the folder never holds iteration files of two
// runs, and "the highest number is the result" holds.  Stops with an ERROR
// when a file cannot be moved.  Returns the number of files moved.
int set_aside_earlier_run(const std::string& folder = ".");

}  // namespace vx
