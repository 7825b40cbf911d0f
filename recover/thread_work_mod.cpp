/*
 * Gives each thread reusable double buffers, one per WorkSlot, and uses them for OpenMP
 * reductions. Every thread of a region calls open_private_copy to get a zeroed accumulator, then
 * merge_private_copies after a barrier to sum all of them into out.
 */
#include "thread_work_mod.h"

#include <omp.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "frame_mod.h"

namespace vx {

namespace {
thread_local std::vector<double> t_slots[static_cast<int>(WorkSlot::count)];
thread_local std::vector<double*> t_copies;
}  // namespace

double* thread_work(WorkSlot slot, std::size_t n, const char* routine) {
  std::vector<double>& v = t_slots[static_cast<int>(slot)];
  // Only grows: a later, smaller request reuses the larger buffer as it is.
  if (v.size() < n) {
    try {
      v.resize(n);
    } catch (const std::bad_alloc&) {
      report_allocation_failure(routine);
    } catch (const std::length_error&) {
      report_allocation_failure(routine);
    }
  }
  return v.data();
}

std::vector<double*>& private_copy_table() { return t_copies; }

double* open_private_copy(std::vector<double*>& copies, double* out, WorkSlot slot, std::size_t n,
                          const char* routine) {
  const int tid = omp_get_thread_num();
#pragma omp single
  // The implied barrier after single ensures that no thread writes copies[tid] before the table is
  // sized.
  copies.assign(omp_get_num_threads(), nullptr);
  double* p = tid == 0 ? out : thread_work(slot, n, routine);
  std::fill(p, p + n, 0.0);
  copies[tid] = p;
  return p;
}

void merge_private_copies(const std::vector<double*>& copies, int nthreads, std::size_t n, double* out) {
  // Thread t of the region sums its own slice of [0, n) over every copy.
  const std::size_t t = static_cast<std::size_t>(omp_get_thread_num());
  const std::size_t nt = static_cast<std::size_t>(omp_get_num_threads());
  // Slices split [0, n) evenly; for n=10 and nt=3 the threads take [0,3), [3,6) and [6,10).
  const std::size_t b = n * t / nt, e = n * (t + 1) / nt;
  // The first thread's copy may be `out` itself: then it is already in place.
  const double* c0 = copies[0];
  if (c0 != out)
    for (std::size_t k = b; k < e; ++k) out[k] = c0[k];
  for (int q = 1; q < nthreads; ++q) {
    const double* c = copies[q];
    for (std::size_t k = b; k < e; ++k) out[k] += c[k];
  }
#pragma omp barrier
}

}  // namespace vx
