#include "run_folder_mod.h"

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
  if (name.size() < stem.size() + 3 + 4 || name.compare(0, stem.size(), stem) != 0) return false;
  const std::string ext = name.substr(name.size() - 3);
  if ((ext != "den" && ext != "pre") || name[name.size() - 4] != '.') return false;
  const std::string digits = name.substr(stem.size(), name.size() - stem.size() - 4);
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  return iteration_file_name("vxrecov", ext, std::stoi(digits)) == name;
}

bool is_regular(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec));
}

}  // namespace

int set_aside_earlier_run(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string dir = folder.empty() ? "." : folder;
  const std::string aside = dir + "/vxrecov_previous";
  std::vector<std::string> names, parts;
  std::error_code ec;
  for (fs::directory_iterator d(dir, ec), end; !ec && d != end; d.increment(ec)) {
    const std::string name = d->path().filename().string();
    if ((name == "vxrecov.out" || is_iteration_file(name)) && is_regular(dir + "/" + name)) names.push_back(name);
    // "vxrecov_007.den.4711.part": the final name is before ".<pid>.part".
    if (name.compare(0, 8, "vxrecov_") == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) {
      const std::size_t dot = name.rfind('.', name.size() - 6);
      if (dot != std::string::npos) parts.push_back(name.substr(0, dot));
    }
  }
  for (const std::string& p : parts) remove_stale_temporaries(dir + "/" + p);
  if (names.empty()) return 0;
  const std::string error = "\nERROR: cannot set aside the files of the earlier run in " + dir + "\n";
  const fs::file_status st = fs::symlink_status(aside, ec);
  if (fs::exists(st) && !fs::is_directory(st)) fatal_exit(error + aside + " exists and is not a folder\n");
  if (fs::is_directory(st)) {
    // Only the files of the run before this one are kept.
    std::vector<std::string> old;
    for (fs::directory_iterator d(aside, ec), end; !ec && d != end; d.increment(ec)) {
      const std::string name = d->path().filename().string();
      if ((name == "vxrecov.out" || is_iteration_file(name)) && is_regular(aside + "/" + name)) old.push_back(name);
    }
    for (const std::string& name : old) fs::remove(aside + "/" + name, ec);
  } else if (!fs::create_directory(aside, ec) || ec) {
    fatal_exit(error + "cannot create " + aside + ": " + ec.message() + "\n");
  }
  for (const std::string& name : names) {
    fs::rename(dir + "/" + name, aside + "/" + name, ec);
    if (ec) fatal_exit(error + "cannot move " + name + " into " + aside + ": " + ec.message() + "\n");
  }
  sync_parent_folder(aside + "/x");
  sync_parent_folder(dir + "/x");
  return static_cast<int>(names.size());
}

}  // namespace vx
