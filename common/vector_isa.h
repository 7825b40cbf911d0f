// Hot loops built once per instruction-set level of x86-64 and chosen at load
// time by the processor that runs them (GCC function multiversioning): the
// release build targets the baseline x86-64, whose vectors hold two doubles,
// while the machines the suite runs on hold four (AVX2) or eight (AVX-512).
// The build keeps strict floating point (no contraction into fused
// multiply-adds, no reordering), so every level gives the same bits; only the
// number of lanes per instruction changes.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VX_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define VX_WIDE_CLONES
#endif

namespace vx {

// Eight doubles (and eight 64-bit masks) as one value, at any alignment:
// GCC lowers them to the widest vectors of the clone that runs, and the
// arithmetic stays element by element.
using lanes8 = double __attribute__((vector_size(64), aligned(8), may_alias));
using mask8 = long long __attribute__((vector_size(64), aligned(8), may_alias));

}  // namespace vx
