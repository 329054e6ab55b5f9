// Voice activity detection: tells speech from other sound (room noise, a fan, traffic) in a
// stream of 16-bit mono samples, with the detector of the WebRTC audio processing library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace klv {

// Judges the samples fed to it in frames of 10 ms at 16 kHz (other rates are resampled on the
// way in). Keeps its state from one call to the next, so feed it the stream as it comes.
class TklvVoiceActivityDetector {
public:
  // How readily a frame is taken for speech, 0..3 (clamped): 0 ignores the most noise and may miss
  // quiet speech, 3 hears the quietest speech and takes more noise for it.
  explicit TklvVoiceActivityDetector(int sensitivity = DefaultSensitivity);
  ~TklvVoiceActivityDetector();
  TklvVoiceActivityDetector(const TklvVoiceActivityDetector&) = delete;
  TklvVoiceActivityDetector& operator=(const TklvVoiceActivityDetector&) = delete;

  static constexpr int DefaultSensitivity = 1;
  int Sensitivity() const { return FSensitivity; }

  // Feeds Count samples taken at Rate Hz. Returns the share (0..1) of the whole frames completed
  // by this call that hold speech, or -1 when none was completed.
  double Process(const int16_t* samples, size_t count, unsigned rate);

private:
  struct TState;
  std::unique_ptr<TState> FState;
  int FSensitivity;
};

} // namespace klv
