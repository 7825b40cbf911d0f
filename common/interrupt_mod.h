// Interruption of long computations by their caller.
//
// A host that calls the library from an interactive session (the Python
// module) installs a hook that tells whether the user asked to stop.  Long
// loops call poll_interrupt() between pieces of work (a datum, a row, a
// conjugate-gradient pass).  Only the thread that installed the hook calls
// it (the calling thread; in a parallel region that is thread 0), at most
// every 50 ms; the answer is kept in a flag that every thread reads, and a
// positive answer throws Interrupted.  Without a hook poll_interrupt costs
// one relaxed load and never throws, so the programs are unaffected.
#pragma once
#include <exception>

namespace vx {

// The computation was stopped at the caller's request.
struct Interrupted : std::exception {
  const char* what() const noexcept override { return "interrupted"; }
};

// Returns true when the caller wants the computation to stop.
using InterruptHook = bool (*)();

// Installs the hook (nullptr removes it) for the calling thread and clears
// the flag; returns the hook it replaces.  One hook at a time.
InterruptHook set_interrupt_hook(InterruptHook hook);

// Throws Interrupted when the hook has reported a request.
void poll_interrupt();

// Installs a hook for the lifetime of the guard, then puts back the one it
// replaced (so scopes may nest on one thread).
class InterruptScope {
 public:
  explicit InterruptScope(InterruptHook hook) : previous_(set_interrupt_hook(hook)) {}
  ~InterruptScope() { set_interrupt_hook(previous_); }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptHook previous_;
};

}  // namespace vx
