// Audio playback devices: play an MP3 or PCM WAV file in the background and report the end of
// every playback on the main thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/klvSysUtils.h"

namespace klv {

class TklvPulseConnection;

// A file could not be played (missing, not an MP3 or PCM WAV file).
class EklvPlayerError : public Exception {
public:
  using Exception::Exception;
};

// One audio output. Play, Stop and the destructor are called on the main thread.
//
// Play opens and checks the file before it returns, then plays it on a worker thread; the file
// may be deleted as soon as Play has returned (the open file stays readable). A file that cannot
// be opened or is neither MP3 nor PCM WAV raises EklvPlayerError from Play, and then no end
// notice comes. Every Play that returns gets exactly one end notice, run on the main thread
// through the main-thread queue (base/klvMainThread.h): when the file has been played whole, when
// Stop or a later Play ended it, and when decoding or the sound server failed (then Error holds
// the reason; otherwise it is empty). A Play while playing ends the current playback first, and
// that playback's end notice comes before the new one's. Destroying the device stops playback and
// drops end notices not yet delivered.
class IklvPlayerDevice {
public:
  using TEndEvent = std::function<void(const std::string& error)>;

  virtual ~IklvPlayerDevice() = default;

  virtual void Play(const std::string& fileName) = 0;
  // Ends the current playback (its end notice still comes); nothing when idle.
  virtual void Stop() = 0;
  // True from Play until the worker has finished (before the end notice runs).
  virtual bool IsPlaying() const = 0;

  void SetOnEnd(TEndEvent handler) { FOnEnd = std::move(handler); }
  const TEndEvent& OnEnd() const { return FOnEnd; }

protected:
  TEndEvent FOnEnd;
};

using TklvPlayerDeviceFactory = std::function<std::unique_ptr<IklvPlayerDevice>()>;

// The process-wide factory of the default output. Without a registered factory,
// CreateDefaultPlayerDevice returns a TklvPlayerDevice_Pulse on the server's default output.
void SetDefaultPlayerDeviceFactory(TklvPlayerDeviceFactory factory);
std::unique_ptr<IklvPlayerDevice> CreateDefaultPlayerDevice();

// Plays through the sound server (PulseAudio client API); MP3 is decoded with libmpg123, PCM WAV
// (8, 16, 24, 32-bit integer and 32-bit float) is played as it is. Sink: empty for the server's
// default output, or a sink's name. Every wait on the sound server is bounded (a few seconds): a
// server that stops answering (hung or frozen) ends the playback with an error notice, and Stop,
// a new Play and the destructor never wait on it.
class TklvPlayerDevice_Pulse : public IklvPlayerDevice {
public:
  explicit TklvPlayerDevice_Pulse(std::string sink = {});
  ~TklvPlayerDevice_Pulse() override;
  TklvPlayerDevice_Pulse(const TklvPlayerDevice_Pulse&) = delete;
  TklvPlayerDevice_Pulse& operator=(const TklvPlayerDevice_Pulse&) = delete;

  void Play(const std::string& fileName) override;
  void Stop() override;
  bool IsPlaying() const override { return FPlaying.load(); }

  struct TDecoder; // an opened, checked file (internal)

private:
  void Worker(std::unique_ptr<TDecoder> decoder);
  void Join();

  std::string FSink;
  std::thread FThread;
  std::atomic<bool> FStopRequested{false};
  std::atomic<bool> FPlaying{false};
  // The worker's connection while it has one; Join wakes the worker's waits through it.
  std::mutex FConnectionLock;
  TklvPulseConnection* FConnection = nullptr; // guarded by FConnectionLock
  // Lives as long as the device; queued end notices check it, so a notice of a destroyed device
  // never runs.
  std::shared_ptr<std::atomic<bool>> FAlive;
};

} // namespace klv
