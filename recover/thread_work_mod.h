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
  cube,          // the wavelet cube of a product (calling thread)
  data_temp,     // ndata temporary of calc_full_gtgv (calling thread)
  private_data,  // a thread's private copy of an ndata vector
  private_cube,  // a thread's private copy of a wavelet-domain vector
  count
};

// Pointer to n doubles of the slot; allocation failure stops through
// report_allocation_failure(routine).
double* thread_work(WorkSlot slot, std::size_t n, const char* routine);

// The calling thread's table of the private-copy pointers of one parallel
// region (one entry per thread of the region), shared with its workers.
std::vector<double*>& private_copy_table();

// Opens the calling thread's accumulator of n values inside a parallel region
// (every thread calls it): the first thread accumulates straight into `out`,
// the others into their private copy in `slot`; each is zeroed and entered in
// `copies`, which one thread sizes to the region first (with a barrier).
double* open_private_copy(std::vector<double*>& copies, double* out, WorkSlot slot, std::size_t n,
                          const char* routine);

// Adds the private copies of a region: out[k] = sum over threads of
// copies[t][k] for k in [0, n); copies[0] may be `out` itself (the first
// thread then accumulates in place).  Called by every thread of the region after
// a barrier; the range is sliced across the threads (no lock) and the call
// ends with a barrier.
void merge_private_copies(const std::vector<double*>& copies, int nthreads, std::size_t n, double* out);

}  // namespace vx
