#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "frame_mod.h"
#include "interrupt_mod.h"

using namespace vx;

namespace {

std::atomic<int> g_calls{0};
std::atomic<bool> g_answer{false};
bool counting_hook() {
  ++g_calls;
  return g_answer.load();
}

}  // namespace

// Without a hook polling never throws; a hook that says no lets the work go
// on; once it says yes every later poll throws, and removing the hook ends that.
TEST(Interrupt, HookAnswersAreKeptUntilTheHookIsRemoved) {
  EXPECT_NO_THROW(poll_interrupt());
  g_calls = 0;
  g_answer = false;
  {
    InterruptScope scope(counting_hook);
    EXPECT_NO_THROW(poll_interrupt());
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_NO_THROW(poll_interrupt());  // within 50 ms: the hook is not asked again
    EXPECT_EQ(g_calls.load(), 1);
    g_answer = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW(poll_interrupt(), Interrupted);
    EXPECT_THROW(poll_interrupt(), Interrupted);
    {
      // A nested scope (a callback calling the library again) has its own
      // answer and gives the outer hook back when it ends.
      InterruptScope inner([] { return false; });
      EXPECT_NO_THROW(poll_interrupt());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_THROW(poll_interrupt(), Interrupted);
  }
  EXPECT_NO_THROW(poll_interrupt());
}

// In a parallel loop only the installing thread asks the hook; the answer
// reaches every thread, ParallelStops carries it out of the region and the
// remaining work is skipped.
TEST(Interrupt, StopsAParallelLoopThroughParallelStops) {
  g_calls = 0;
  g_answer = true;
  InterruptScope scope(counting_hook);
  const int n = 4000;
  std::vector<int> done(n, 0);
  ParallelStops stops;
#pragma omp parallel for schedule(static) num_threads(2)
  for (int i = 0; i < n; ++i) {
    stops.run(poll_interrupt);
    if (stops.stopped()) continue;
    done[i] = 1;
  }
  EXPECT_THROW(stops.rethrow(), Interrupted);
  EXPECT_EQ(g_calls.load(), 1);
  int count = 0;
  for (int d : done) count += d;
  EXPECT_LT(count, n);
}
