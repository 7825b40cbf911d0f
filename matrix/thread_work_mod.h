// Per-thread work buffers of the matrix products.
//
// Each slot is a vector of doubles owned by the calling thread, created on
// its first use, grown when a larger size is asked and kept until the thread
// ends, so the products allocate nothing after their first call.  The
// contents are undefined on return (callers clear what they need).
#pragma once
#include <cstddef>
#include <vector>

namespace vx {

enum class WorkSlot {
  cube,  // the wavelet cube of a product (calling thread)
  count
};

// Pointer to n doubles of the slot.  A failed allocation throws
// std::bad_alloc (never call it inside a parallel region).
double* thread_work(WorkSlot slot, std::size_t n);

// Threads for a product of `work` multiply-adds: one below a size where
// starting a team costs more than it saves, else the run-time's count.
int product_threads(double work);

}  // namespace vx
