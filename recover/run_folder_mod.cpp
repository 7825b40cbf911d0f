/*
 * Finds the files an earlier vxrecov run left in a folder and moves them into its vxrecov_previous
 * subfolder. find_earlier_run lists the regular files with run names, the log (only together with
 * others) and the final names of leftover ".part" temporaries. set_aside_earlier_run first removes
 * those temporaries. It then checks everything that could stop the move, removes the older run's
 * files from the subfolder and renames the earlier run's files into it; if a rename fails, the
 * files already moved are renamed back. input_after_set_aside maps an input path that named a
 * moved file to its place in the subfolder.
 */
#include "run_folder_mod.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "atomic_file_mod.h"
#include "frame_mod.h"
#include "obs_mod.h"

namespace vx {

namespace {

// True when `name` is an iteration file of vxrecov ("vxrecov_007.den",
// "vxrecov_1000.pre": the names iteration_file_name gives).
bool is_iteration_file(const std::string& name) {
  const std::string stem = "vxrecov_";
  // At least three digits: "vxrecov_" plus three digits plus ".den" is 15 characters, so
  // "vxrecov_7.den" (13) is rejected here.
  if (name.size() < stem.size() + 3 + 4 || name.compare(0, stem.size(), stem) != 0) return false;
  const std::string ext = name.substr(name.size() - 3);
  if ((ext != "den" && ext != "pre") || name[name.size() - 4] != '.') return false;
  const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 4);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // The round trip rejects any spelling that iteration_file_name does not give for that number; at
  // most nine digits keep std::stoi within int.
  return iteration_file_name("vxrecov", ext, std::stoi(digits)) == name;
}

// True when `name` is a file of a prior ensemble ("vxrecov_ensemble.txt",
// "vxrecov_ens_mean.den", "vxrecov_ens_depth2.den").
bool is_ensemble_file(const std::string& name) {
  const std::string stem = "vxrecov_ens_";
  return name == "vxrecov_ensemble.txt" || (name.size() > stem.size() + 4 && name.compare(0, stem.size(), stem) == 0 &&
                                            name.compare(name.size() - 4, 4, ".den") == 0);
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link to a file is not counted; on an error
  // the status is not a regular file and the answer is false.
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

// A name a file of a run has: "vxrecov.out", "vxrecov.log", "vxrecov_007.den",
// "vxrecov_resolution.den".
bool is_run_file(const std::string& name) {
  return name == "vxrecov.out" || name == "vxrecov.log" || name == "vxrecov_resolution.den" ||
         is_iteration_file(name) || is_ensemble_file(name);
}

// What stands at `path`, for a message ("a folder", "a symbolic link", ...).
std::string kind_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_directory(st)) return "a folder";
  if (fs::is_symlink(st)) return "a symbolic link";
  if (fs::is_fifo(st)) return "a FIFO";
  if (fs::is_socket(st)) return "a socket";
  if (fs::is_character_file(st) || fs::is_block_file(st)) return "a device";
  return "not a regular file";
}

// "vxrecov_previous/x" for the current folder, "<dir>/vxrecov_previous/x" else.
std::string shown(const std::string& path) { return path.compare(0, 2, "./") == 0 ? path.substr(2) : path; }

}  // namespace

EarlierRun find_earlier_run(const std::string& folder) {
  namespace fs = std::filesystem;
  EarlierRun run;
  run.dir = folder.empty() ? "." : folder;
  run.aside = run.dir + "/vxrecov_previous";
  bool log = false;
  std::error_code ec;
  // A read error ends the listing quietly, keeping the names found so far.
  for (fs::directory_iterator d(run.dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    if ((name == "vxrecov.out" || name == "vxrecov_resolution.den" || is_iteration_file(name) ||
         is_ensemble_file(name)) &&
        is_regular(run.dir + "/" + name))
      run.names.push_back(name);
    if (name == "vxrecov.log" && is_regular(run.dir + "/" + name)) log = true;
    // "vxrecov_007.den.4711.part": the final name is before ".<pid>.part".
    if (name.compare(0, 8, "vxrecov_") == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      // The search starts before ".part": for "vxrecov_007.den.4711.part" it finds the dot before
      // "4711" and keeps "vxrecov_007.den".
      const std::size_t dot = name.rfind('.', name.size() - 6);
      if (dot != std::string::npos) run.parts.push_back(name.substr(0, dot));
    }
  }
  // The log goes with the files of a run (a log alone is no run to keep).
  if (log && !run.names.empty()) run.names.push_back("vxrecov.log");
  return run;
}

std::string input_after_set_aside(const EarlierRun& run, const std::string& path) {
  for (const std::string& name : run.names)
    if (same_file(path, run.dir + "/" + name)) return shown(run.aside + "/" + name);
  return path;
}

int set_aside_earlier_run(const EarlierRun& run, const std::vector<std::string>& inputs) {
  namespace fs = std::filesystem;
  const std::string& dir = run.dir;
  const std::string& aside = run.aside;
  // Temporaries are removed even when there is no run to move.
  for (const std::string& p : run.parts) remove_stale_temporaries(dir + "/" + p);
  if (run.names.empty()) return 0;

  // Everything is checked first: a stop leaves the earlier run as it was.
  const std::string error = "\nERROR: cannot set aside the files of the earlier run in " + dir + "\n";
  const std::string kept = "nothing was moved: the earlier run is as it was\n";
  auto refuse = [&](const std::string& why) { fatal_exit(error + why + "\n" + kept); };
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(aside, ec);
  if (fs::exists(st) && !fs::is_directory(st)) fatal_exit(error + aside + " exists and is not a folder\n" + kept);
  // Renaming out of the folder needs write and search permission on it; checking first lets the
  // run stop before anything has changed.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) refuse("cannot write the folder " + dir + ": " + std::strerror(errno));
  std::vector<std::string> old;  // the files of the run before, removed
  if (fs::is_directory(st)) {
    if (::access(aside.c_str(), W_OK | X_OK) != 0)
      refuse("cannot write the folder " + shown(aside) + ": " + std::strerror(errno));
    for (fs::directory_iterator d(aside, ec), end; !ec && d != end; d.increment(ec)) {
      const std::string name = d->path().filename().string();
      if (!is_run_file(name)) continue;
      const std::string path = aside + "/" + name;
      if (!is_regular(path))
        refuse(shown(path) + " is " + kind_of(path) + ", not a file of a run\nremove it and run again");
      old.push_back(name);
    }
    if (ec) refuse("cannot read the folder " + shown(aside) + ": " + ec.message());
    // Each input that is one of the older run's files would be deleted by the removal below, so
    // such an input is refused while nothing has moved.
    for (const std::string& input : inputs)
      for (const std::string& name : old)
        if (same_file(input, aside + "/" + name))
          refuse("the input " + input +
                 (input == shown(aside + "/" + name) ? "" : " (" + shown(aside + "/" + name) + ")") +
                 " is a file of the run before the earlier one, which setting the earlier run aside removes\n"
                 "copy it out of " + shown(aside) + "/ and name the copy instead");
  }

  // The subfolder is created only when absent; create_directory returning false or setting ec both
  // stop the run.
  if (!fs::is_directory(st) && (!fs::create_directory(aside, ec) || ec))
    refuse("cannot create " + shown(aside) + ": " + ec.message());
  // Only the files of the run before this one are kept.
  for (const std::string& name : old) {
    fs::remove(aside + "/" + name, ec);
    if (ec) refuse("cannot remove " + shown(aside + "/" + name) + ": " + ec.message());
  }
  for (std::size_t i = 0; i < run.names.size(); ++i) {
    const std::string& name = run.names[i];
    fs::rename(dir + "/" + name, aside + "/" + name, ec);
    if (!ec) continue;
    // Back where they were: the earlier run stays whole in one place.
    const std::string why = ec.message();
    bool back = true;
    // Only the names before i were moved; back stays true only if every one of them returns.
    for (std::size_t j = 0; j < i; ++j) {
      std::error_code e2;
      fs::rename(aside + "/" + run.names[j], dir + "/" + run.names[j], e2);
      back = back && !e2;
    }
    fatal_exit(error + "cannot move " + name + " into " + shown(aside) + ": " + why + "\n" +
               (back ? kept : "some files of the earlier run are in " + shown(aside) + "/, the others in " + dir +
                                  "\n"));
  }
  // Each path names an entry inside a folder, so that folder is the parent that sync_parent_folder
  // syncs: the subfolder and the run's folder after the renames.
  sync_parent_folder(aside + "/x");
  sync_parent_folder(dir + "/x");
  // The count includes the log when it was moved.
  return static_cast<int>(run.names.size());
}

int set_aside_earlier_run(const std::string& folder) { return set_aside_earlier_run(find_earlier_run(folder)); }

}  // namespace vx
