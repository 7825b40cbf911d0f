/*
 * The hook sits in an atomic, so any thread may read it, while the 50 ms clock and the hook call
 * belong to the installing thread alone. Installing a hook records that thread, resets its clock
 * and clears the request flag. Once a call answers yes, the hook is not called again, and every
 * later poll on any thread throws Interrupted.
 */
#include "interrupt_mod.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace vx {

namespace {

std::atomic<InterruptHook> g_hook{nullptr};
std::atomic<bool> g_requested{false};
std::thread::id g_owner;
std::chrono::steady_clock::time_point g_last_call;  // touched by the owner thread only

}  // namespace

InterruptHook set_interrupt_hook(InterruptHook hook) {
  g_owner = std::this_thread::get_id();
  g_last_call = std::chrono::steady_clock::time_point{};
  g_requested.store(false, std::memory_order_relaxed);
  return g_hook.exchange(hook, std::memory_order_acq_rel);
}

void poll_interrupt() {
  const InterruptHook hook = g_hook.load(std::memory_order_acquire);
  if (!hook) return;
  if (!g_requested.load(std::memory_order_relaxed) && std::this_thread::get_id() == g_owner) {
    const auto now = std::chrono::steady_clock::now();
    if (now - g_last_call >= std::chrono::milliseconds(50)) {
      g_last_call = now;
      if (hook()) g_requested.store(true, std::memory_order_relaxed);
    }
  }
  if (g_requested.load(std::memory_order_relaxed)) throw Interrupted();
}

}  // namespace vx
