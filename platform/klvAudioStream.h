// Continuous audio: an input heard as a stream of mono 16-bit frames (for a live translation
// session, which takes audio as it is spoken rather than as finished recordings), and an output
// that plays a stream of PCM frames as they arrive (translated speech from a live session).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/klvCaptureDevice.h"

namespace klv {

// An input delivered as frames. Start and Stop are called on one thread; the events run on a
// worker thread of the source.
class IklvAudioFrameSource {
public:
  // Samples: mono 16-bit at the rate asked for; Count samples (about FrameMilliseconds' worth).
  using TFramesEvent = std::function<void(const int16_t* samples, std::size_t count)>;
  // The input went away or failed (the sound server's reason); no frames follow until Start.
  using TErrorEvent = std::function<void(const std::string& message)>;

  virtual ~IklvAudioFrameSource() = default;
  // Starts delivering. Raises EklvCaptureError with the reason when the input cannot be opened.
  virtual void Start(unsigned sampleRate, unsigned frameMilliseconds, TFramesEvent onFrames, TErrorEvent onError) = 0;
  // Stops delivering; no event runs once Stop has returned. Stop of a stopped source does nothing.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  // A source with an end (a file) has delivered all of it; an input never ends.
  virtual bool Finished() const { return false; }
};

// The sound server's input: its default input when Source is empty, else the named source
// (a microphone or the monitor of an output).
std::unique_ptr<IklvAudioFrameSource> CreateSoundServerFrameSource(const std::string& source = {});

// A WAV file heard as if spoken: its frames (channels mixed, resampled to the rate asked for) are
// delivered at the file's own pace, then Finished() turns true.
std::unique_ptr<IklvAudioFrameSource> CreateFileFrameSource(const std::string& fileName);

// Plays a stream of PCM frames through the sound server's default output (or a named sink).
// Write never waits for the sound server: frames are queued and played in order; Stop drops
// what is queued. Every call may come from any thread.
class IklvPCMStreamPlayer {
public:
  using TErrorEvent = std::function<void(const std::string& message)>;

  virtual ~IklvPCMStreamPlayer() = default;
  // Opens the output for little-endian 16-bit frames of the rate and channels given. Raises
  // EklvPlayerError (platform/klvPlayerDevice.h) with the sound server's reason.
  virtual void Open(unsigned sampleRate, unsigned channels) = 0;
  // Queues PCM bytes (whole frames) for playing.
  virtual void Write(const std::string& pcM16) = 0;
  // Drops what is queued and stops the sound at once.
  virtual void Stop() = 0;
  virtual void Close() = 0;
  // True while queued audio is being played.
  virtual bool Playing() const = 0;
  // The output failed while playing; runs on a worker thread.
  TErrorEvent OnError;
};

std::unique_ptr<IklvPCMStreamPlayer> CreateSoundServerPCMStreamPlayer(const std::string& sink = {});

} // namespace klv
