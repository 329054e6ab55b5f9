/*
 * Keeps one PulseAudio context on a threaded main loop and bounds every wait on it. Connect builds
 * the loop and context, starts the loop's thread and waits for the context to become ready. Wait
 * sleeps in pa_threaded_mainloop_wait and is woken by Signal, which the context's state callback,
 * operation callbacks and a one-shot timer on the loop all call, so each wait ends on success, on
 * a failed context or on timeout. Close tears down in the reverse order. FReady and FClosing
 * decide when OnFailed is reported.
 */
#include "platform/klvPulseConnection.h"

#include <cstdio>

namespace klv {

std::string PulseSourceLabel(const std::string& source) {
  return source.empty() ? std::string("default input") : "audio input \"" + source + "\"";
}

std::string PulseSinkLabel(const std::string& sink) {
  return sink.empty() ? std::string("default output") : "audio output \"" + sink + "\"";
}

TklvPulseConnection::TLock::TLock(const TklvPulseConnection& connection) {
  // Loop callbacks already run with the loop locked, so the lock is taken only off the loop's
  // thread, and FLoop stays null otherwise so the destructor does not unlock.
  if (connection.Loop() && !connection.InLoopThread()) {
    FLoop = connection.Loop();
    pa_threaded_mainloop_lock(FLoop);
  }
}

TklvPulseConnection::TLock::~TLock() {
  if (FLoop) pa_threaded_mainloop_unlock(FLoop);
}

std::string TklvPulseConnection::Connect(pa_context_flags_t flags) {
  FLoop = pa_threaded_mainloop_new();
  if (!FLoop) return "cannot make the client's main loop";
  FContext = pa_context_new(pa_threaded_mainloop_get_api(FLoop), KPulseClientName);
  if (!FContext) return "cannot make the client's connection";
  pa_context_set_state_callback(FContext, OnContextState, this);
  // On these early returns FLoop and FContext stay set, so Close frees them later. FStarted is
  // still false, so Close does not stop a loop that never ran.
  if (pa_context_connect(FContext, nullptr, flags, nullptr) < 0) return LastError();
  if (pa_threaded_mainloop_start(FLoop) < 0) return "cannot start the client's main loop";
  FStarted = true;
  // Wait must hold the loop lock: pa_threaded_mainloop_wait releases it while sleeping and takes
  // it back on waking.
  TLock lock(*this);
  const std::string error = Wait([this] { return pa_context_get_state(FContext) == PA_CONTEXT_READY; });
  // FReady is set only on success, so a failure during Connect comes back as this return value and
  // never through OnFailed.
  FReady = error.empty();
  return error;
}

std::string TklvPulseConnection::Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  if (InLoopThread()) return "cannot wait for the sound server on its own thread";
  // A timer on the loop wakes the wait when the time is up.
  struct TTimer {
    TklvPulseConnection* Self;
    bool Expired = false;
  } timer{this};
  // The time is absolute on the real-time clock. For example, 2000 ms becomes now plus 2,000,000
  // µs. The timer record lives on this stack frame; the event is freed before returning, so the
  // callback never outlives it.
  pa_time_event* event = pa_context_rttime_new(
      FContext, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
        auto* t = static_cast<TTimer*>(user);
        t->Expired = true;
        t->Self->Signal();
      },
      &timer);
  std::string error;
  for (;;) {
    // Done is checked before the error cases, so a condition that already holds succeeds even when
    // no timer could be made.
    if (done()) break;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(FContext))) {
      error = LastError();
      break;
    }
    // A timer that could not be created counts as already expired, so the wait fails at once
    // instead of waiting without a bound.
    if (timer.Expired || !event) {
      char seconds[32];
      // The default of 2000 ms prints as "2", giving "within 2 s".
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(timeout.count()) / 1000);
      error = std::string("the sound server did not answer within ") + seconds + " s";
      break;
    }
    pa_threaded_mainloop_wait(FLoop);
  }
  if (event) pa_threaded_mainloop_get_api(FLoop)->time_free(event);
  return error;
}

std::string TklvPulseConnection::WaitFor(pa_operation* operation, std::chrono::milliseconds timeout) {
  if (!operation) return LastError();
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* user) { static_cast<TklvPulseConnection*>(user)->Signal(); }, this);
  const std::string error =
      Wait([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
  // The callback is cleared before the release so a late state change does not signal through a
  // freed operation. An operation still running here has timed out or its context failed.
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return error;
}

void TklvPulseConnection::Signal() const {
  if (FLoop) pa_threaded_mainloop_signal(FLoop, 0);
}

std::string TklvPulseConnection::LastError() const {
  return FContext ? pa_strerror(pa_context_errno(FContext)) : "no connection to the sound server";
}

bool TklvPulseConnection::InLoopThread() const { return FLoop && pa_threaded_mainloop_in_thread(FLoop); }

void TklvPulseConnection::Close(const std::function<void()>& beforeStop) {
  if (!FLoop) return;
  {
    TLock lock(*this);
    FClosing = true;
    if (beforeStop) beforeStop();
  }
  // The loop's thread cannot stop itself; the next Close on another thread does.
  if (InLoopThread()) return;
  if (FStarted) pa_threaded_mainloop_stop(FLoop);
  FStarted = false;
  if (FContext) {
    pa_context_set_state_callback(FContext, nullptr, nullptr);
    pa_context_disconnect(FContext);
    pa_context_unref(FContext);
    FContext = nullptr;
  }
  pa_threaded_mainloop_free(FLoop);
  FLoop = nullptr;
}

void TklvPulseConnection::OnContextState(pa_context* context, void* user) {
  auto* self = static_cast<TklvPulseConnection*>(user);
  self->Signal();
  // FClosing keeps the disconnect that Close itself causes from being reported as a failure.
  if (self->FReady && !self->FClosing && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && self->OnFailed)
    self->OnFailed(self->LastError());
}

} // namespace klv
