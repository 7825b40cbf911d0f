/*
 * Maps the nine gravity components to and from their short names and units. Names come from one
 * table indexed by the enumerator value. find_component trims blanks and lowercases before
 * matching that table. parse_components splits a comma list, resolves each piece through
 * find_component and keeps the first occurrence of each component. On an unknown or blank piece it
 * ends through fatal_exit.
 */
#include "component_mod.h"

#include <algorithm>
#include <cctype>

#include "frame_mod.h"

namespace vx {

namespace {
// Must follow the enumeration's order, since lookups index it by the enumerator value.
const char* const kNames[component_count] = {"gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz"};
}

const char* component_name(Component c) { return kNames[component_index(c)]; }

const char* component_unit(Component c) { return is_tensor(c) ? "E" : "mGal"; }

bool find_component(const std::string& name, Component& c) {
  const std::size_t b = name.find_first_not_of(" \t");
  const std::size_t e = name.find_last_not_of(" \t");
  std::string key;
  // An all-blank name leaves key empty, which matches no entry.
  if (b != std::string::npos)
    for (std::size_t k = b; k <= e; ++k) key += static_cast<char>(std::tolower(static_cast<unsigned char>(name[k])));
  for (int q = 0; q < component_count; ++q)
    if (key == kNames[q]) {
      c = component_at(q);
      return true;
    }
  return false;
}

std::vector<Component> parse_components(const std::string& list) {
  std::vector<Component> out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = list.find(',', pos);
    // A trailing comma gives an empty last piece ("gx," yields "gx" then ""), which stops the run.
    const std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    Component c;
    if (!find_component(name, c)) {
      std::string known;
      for (int q = 0; q < component_count; ++q) known += std::string(q ? " " : "") + kNames[q];
      fatal_exit("\nERROR: unknown gravity component: " + (name.find_first_not_of(" \t") == std::string::npos ? std::string("(empty)") : name) +
                 "\n  known components: " + known + "\n");
    }
    // "gz,gx,gz" yields gz, gx.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace vx
