#include "platform/klvPulseConnection.h"

#include <cstdio>

namespace klv {

std::string PulseSourceLabel(const std::string& Source) {
  return Source.empty() ? std::string("default input") : "audio input \"" + Source + "\"";
}

std::string PulseSinkLabel(const std::string& Sink) {
  return Sink.empty() ? std::string("default output") : "audio output \"" + Sink + "\"";
}

TklvPulseConnection::TLock::TLock(const TklvPulseConnection& Connection) {
  if (Connection.Loop() && !Connection.InLoopThread()) {
    FLoop = Connection.Loop();
    pa_threaded_mainloop_lock(FLoop);
  }
}

TklvPulseConnection::TLock::~TLock() {
  if (FLoop) pa_threaded_mainloop_unlock(FLoop);
}

std::string TklvPulseConnection::Connect(pa_context_flags_t Flags) {
  FLoop = pa_threaded_mainloop_new();
  if (!FLoop) return "cannot make the client's main loop";
  FContext = pa_context_new(pa_threaded_mainloop_get_api(FLoop), KPulseClientName);
  if (!FContext) return "cannot make the client's connection";
  pa_context_set_state_callback(FContext, OnContextState, this);
  if (pa_context_connect(FContext, nullptr, Flags, nullptr) < 0) return LastError();
  if (pa_threaded_mainloop_start(FLoop) < 0) return "cannot start the client's main loop";
  FStarted = true;
  TLock lock(*this);
  const std::string error = Wait([this] { return pa_context_get_state(FContext) == PA_CONTEXT_READY; });
  FReady = error.empty();
  return error;
}

std::string TklvPulseConnection::Wait(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
  if (InLoopThread()) return "cannot wait for the sound server on its own thread";
  // A timer on the loop wakes the wait when the time is up.
  struct TTimer {
    TklvPulseConnection* Self;
    bool Expired = false;
  } timer{this};
  pa_time_event* event = pa_context_rttime_new(
      FContext, pa_rtclock_now() + static_cast<pa_usec_t>(Timeout.count()) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* User) {
        auto* t = static_cast<TTimer*>(User);
        t->Expired = true;
        t->Self->Signal();
      },
      &timer);
  std::string error;
  for (;;) {
    if (Done()) break;
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(FContext))) {
      error = LastError();
      break;
    }
    if (timer.Expired || !event) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(Timeout.count()) / 1000);
      error = std::string("the sound server did not answer within ") + seconds + " s";
      break;
    }
    pa_threaded_mainloop_wait(FLoop);
  }
  if (event) pa_threaded_mainloop_get_api(FLoop)->time_free(event);
  return error;
}

std::string TklvPulseConnection::WaitFor(pa_operation* Operation, std::chrono::milliseconds Timeout) {
  if (!Operation) return LastError();
  pa_operation_set_state_callback(
      Operation, [](pa_operation*, void* User) { static_cast<TklvPulseConnection*>(User)->Signal(); }, this);
  const std::string error =
      Wait([Operation] { return pa_operation_get_state(Operation) != PA_OPERATION_RUNNING; }, Timeout);
  pa_operation_set_state_callback(Operation, nullptr, nullptr);
  if (pa_operation_get_state(Operation) == PA_OPERATION_RUNNING) pa_operation_cancel(Operation);
  pa_operation_unref(Operation);
  return error;
}

void TklvPulseConnection::Signal() const {
  if (FLoop) pa_threaded_mainloop_signal(FLoop, 0);
}

std::string TklvPulseConnection::LastError() const {
  return FContext ? pa_strerror(pa_context_errno(FContext)) : "no connection to the sound server";
}

bool TklvPulseConnection::InLoopThread() const { return FLoop && pa_threaded_mainloop_in_thread(FLoop); }

void TklvPulseConnection::Close(const std::function<void()>& BeforeStop) {
  if (!FLoop) return;
  {
    TLock lock(*this);
    FClosing = true;
    if (BeforeStop) BeforeStop();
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

void TklvPulseConnection::OnContextState(pa_context* Context, void* User) {
  auto* self = static_cast<TklvPulseConnection*>(User);
  self->Signal();
  if (self->FReady && !self->FClosing && !PA_CONTEXT_IS_GOOD(pa_context_get_state(Context)) && self->OnFailed)
    self->OnFailed(self->LastError());
}

} // namespace klv
