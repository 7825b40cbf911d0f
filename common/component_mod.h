// The components of the gravity field a datum can hold.
//
// Frame: x easting, y northing, z positive DOWN (the depth axis of the mesh).
// gx, gy, gz: the attraction vector in mGal (gz positive for a positive
// density below the point).  gxx .. gzz: the tensor T_ij = dg_i/dx_j in
// Eotvos (1 E = 1e-9 s^-2 = 1e-4 mGal/m).
#pragma once
#include <string>

namespace vx {

enum class Component : int { gx = 0, gy, gz, gxx, gxy, gxz, gyy, gyz, gzz };
constexpr int component_count = 9;

// "gx", "gy", "gz", "gxx", "gxy", "gxz", "gyy", "gyz", "gzz".
const char* component_name(Component c);
// "mGal" for gx, gy, gz; "Eotvos" for the tensor.
const char* component_unit(Component c);
// The component named `name` (lower or upper case); false for any other text.
bool parse_component(const std::string& name, Component& c);

}  // namespace vx
