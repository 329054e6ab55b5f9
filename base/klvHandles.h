// Ownership of handles that must be disposed of in one particular way: C library handles,
// freed by their library's function, and timers, released through ReleaseTimer.
#pragma once

#include <memory>

#include "base/klvBase_Classes.h"

namespace klv {

// Frees a C handle with Free, the function its library gives for it.
template <auto Free> struct TklvCFree {
  template <class T> void operator()(T* handle) const { Free(handle); }
};

// A C handle owned by a unique_ptr: TklvCHandle<FILE, std::fclose>, TklvCHandle<BIO, BIO_free>.
template <class T, auto Free> using TklvCHandle = std::unique_ptr<T, TklvCFree<Free>>;

// Disposes of a timer through ReleaseTimer, also from inside the timer's own tick.
struct TklvTimerRelease {
  void operator()(TklvTimer* timer) const { ReleaseTimer(timer); }
};

// A timer owned by a unique_ptr: reset() and the owner's end release it. As with ReleaseTimer,
// the pointer reads null before the timer is disposed of, so a tick that runs meanwhile sees
// no timer.
template <class T = TklvTimer> using TklvTimerPtr = std::unique_ptr<T, TklvTimerRelease>;

} // namespace klv
