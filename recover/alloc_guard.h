// Named allocation of the inversion's arrays: a failed allocation takes the
// shared "Memory allocation error in: <routine>" exit instead of throwing.
#pragma once
#include <cstddef>
#include <new>
#include <vector>

#include "frame_mod.h"

namespace vx {

// v becomes n copies of value (existing storage is reused when large enough).
template <class T>
void assign_or_stop(std::vector<T>& v, std::size_t n, const T& value, const char* routine) {
  try {
    v.assign(n, value);
  } catch (const std::bad_alloc&) {
    report_allocation_failure(routine);
  } catch (const std::length_error&) {
    report_allocation_failure(routine);
  }
}

}  // namespace vx
