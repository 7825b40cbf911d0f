// Gravity components: the nine quantities a datum can hold, their names and
// units, and the parser of component names.
//
// Frame: x easting, y northing, z positive DOWN (the mesh's depth axis).
//   gx, gy, gz    components of the attraction vector, mGal; gz positive for
//                 a positive density below the point (as always in the suite).
//   gxx ... gzz   the gradient tensor T_ij = d g_i / d x_j, Eotvos
//                 (1 E = 1e-9 s^-2 = 1e-4 mGal/m); symmetric, so six
//                 components; gzz positive over a positive density; the
//                 trace gxx + gyy + gzz is zero outside the masses.
#pragma once
#include <string>
#include <vector>

namespace vx {

// The order is fixed (it is the order of the enumeration, of component_names
// and of ComponentSet's bits); gz keeps code 2 of this list.
enum class Component : int { gx = 0, gy, gz, gxx, gxy, gxz, gyy, gyz, gzz };
constexpr int component_count = 9;

// "gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz".
const char* component_name(Component c);
// "mGal" for the vector, "E" (Eotvos) for the tensor.
const char* component_unit(Component c);
inline bool is_tensor(Component c) { return static_cast<int>(c) >= static_cast<int>(Component::gxx); }
inline int component_index(Component c) { return static_cast<int>(c); }
inline Component component_at(int index) { return static_cast<Component>(index); }

// Name to component; false when the name is none of the nine.  The one rule
// for names wherever they are read (data files, command lines, the Python
// module): letters in any case ("Gzz", "GZZ"), blanks around the name
// ignored.
bool find_component(const std::string& name, Component& c);

// Parses a comma-separated list ("gx,gzz,gz"), keeping the order given and
// dropping repeats; each name as find_component reads it.  An unknown or empty name stops with
// "ERROR: unknown gravity component: <name>" and the list of known names.
std::vector<Component> parse_components(const std::string& list);

// A set of components as bits (bit component_index(c)).
using ComponentSet = unsigned;
inline ComponentSet component_bit(Component c) { return 1u << component_index(c); }
inline bool has_component(ComponentSet s, Component c) { return (s & component_bit(c)) != 0; }

}  // namespace vx
