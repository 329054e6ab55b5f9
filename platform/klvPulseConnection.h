// Internal to the platform library (not installed): a connection to the sound server through the
// PulseAudio client API, served by the client library's own thread, with every wait on the server
// bounded, so that a server that hangs or dies never hangs its caller.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

namespace klv {

// The name under which klv's streams appear in the sound server.
inline constexpr const char* KPulseClientName = "klv";

// The longest any single wait on the sound server may take.
inline constexpr std::chrono::milliseconds KPulseTimeout{2000};

// "default input" or "audio input "name"", for messages about a source.
std::string PulseSourceLabel(const std::string& source);
// "default output" or "audio output "name"", for messages about a sink.
std::string PulseSinkLabel(const std::string& sink);

// One connection (a context on a threaded main loop). The loop's thread runs every callback with
// the loop locked; other threads hold a TLock while they touch the context or its streams.
//
// Callbacks must not destroy the connection; Close called on the loop's thread ends the streams
// (through BeforeStop) but leaves the thread running, and a later Close or the destructor on
// another thread stops it.
class TklvPulseConnection {
public:
  TklvPulseConnection() = default;
  ~TklvPulseConnection() { Close(); }
  TklvPulseConnection(const TklvPulseConnection&) = delete;
  TklvPulseConnection& operator=(const TklvPulseConnection&) = delete;

  // Locks the loop for its lifetime; on the loop's own thread (in a callback, where the loop is
  // locked already) it does nothing.
  class TLock {
  public:
    explicit TLock(const TklvPulseConnection& connection);
    ~TLock();
    TLock(const TLock&) = delete;
    TLock& operator=(const TLock&) = delete;

  private:
    pa_threaded_mainloop* FLoop = nullptr;
  };

  // Starts the loop's thread and connects to the server; returns the server's reason when that
  // fails, empty when the connection is ready.
  std::string Connect(pa_context_flags_t flags = PA_CONTEXT_NOAUTOSPAWN);

  // With the loop locked, off the loop's thread: waits until Done() holds. Returns empty then, or
  // the reason why it never will: the connection failed, or the server did not answer within
  // Timeout. Whatever Done() watches must signal the loop (Signal) when it changes.
  std::string Wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = KPulseTimeout);
  // With the loop locked, off the loop's thread: waits for an operation to finish (and releases
  // it); returns empty or the reason as Wait does. Operation may be null (the call that should
  // have made it failed): then the context's error is returned.
  std::string WaitFor(pa_operation* operation, std::chrono::milliseconds timeout = KPulseTimeout);

  // Wakes Wait (from callbacks).
  void Signal() const;
  // The context's last error as the server words it.
  std::string LastError() const;
  bool InLoopThread() const;

  // Ends the connection. BeforeStop runs first with the loop locked (to end the streams); once
  // Close returns (off the loop's thread) no callback runs. Close of a closed connection does
  // nothing.
  void Close(const std::function<void()>& beforeStop = {});

  pa_threaded_mainloop* Loop() const { return FLoop; }
  pa_context* Context() const { return FContext; }

  // Runs on the loop's thread when an established connection fails (the server died or dropped
  // the client); not after Close has begun.
  std::function<void(const std::string& reason)> OnFailed;

private:
  static void OnContextState(pa_context* context, void* user);

  pa_threaded_mainloop* FLoop = nullptr;
  pa_context* FContext = nullptr;
  bool FStarted = false; // the loop's thread runs
  bool FReady = false;   // Connect succeeded
  bool FClosing = false;
};

} // namespace klv
