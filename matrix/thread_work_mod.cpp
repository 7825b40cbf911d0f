#include "thread_work_mod.h"

#include <omp.h>

namespace vx {

namespace {
thread_local std::vector<double> t_slots[static_cast<int>(WorkSlot::count)];
// Below this many multiply-adds a product runs on the calling thread alone.
constexpr double parallel_work_min = 65536.0;
}  // namespace

double* thread_work(WorkSlot slot, std::size_t n) {
  std::vector<double>& v = t_slots[static_cast<int>(slot)];
  if (v.size() < n) v.resize(n);
  return v.data();
}

int product_threads(double work) {
  if (work < parallel_work_min || omp_in_parallel()) return 1;
  return omp_get_max_threads();
}

}  // namespace vx
