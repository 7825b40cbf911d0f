#include "component_mod.h"

#include <cctype>

namespace vx {

namespace {
const char* const names[component_count] = {"gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz"};
}

const char* component_name(Component c) {
  const int k = static_cast<int>(c);
  return k >= 0 && k < component_count ? names[k] : "?";
}

const char* component_unit(Component c) {
  return static_cast<int>(c) <= static_cast<int>(Component::gz) ? "mGal" : "Eotvos";
}

bool parse_component(const std::string& name, Component& c) {
  std::string low;
  for (char ch : name) low += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (int k = 0; k < component_count; ++k)
    if (low == names[k]) {
      c = static_cast<Component>(k);
      return true;
    }
  return false;
}

}  // namespace vx
