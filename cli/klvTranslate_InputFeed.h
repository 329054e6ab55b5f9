// klv-translate --input FILE: a WAV file heard as if it were spoken into a microphone. The file is
// one continuous "sound" that plays at its own pace while something records it: every Level call
// (the recorder asks ten times a second) moves on by 100 ms. Each recording holds what was heard
// between its Start and its Stop, so a recorder in automatic mode cuts the file into utterances.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/klvCaptureDevice.h"

namespace klv {

class TklvInputFeed {
public:
  // Reads a 16-bit PCM WAV file. Raises EklvCaptureError when it cannot be read or is another kind.
  explicit TklvInputFeed(const std::string& FileName);

  // A capture device over this feed, one per recording; every device shares the position.
  std::unique_ptr<IklvCaptureDevice> CreateDevice();

  // True when the whole file has been heard.
  bool AtEnd() const { return FPosition >= FFrames; }
  // True when a level above LevelMin was heard since the current (or last) recording started.
  bool HeardSoundSinceStart(int LevelMin) const { return FPeakSinceStart > LevelMin; }

private:
  friend class TklvInputFeedDevice;

  std::string FFileName;
  uint16_t FChannels = 1;
  uint32_t FSampleRate = 16000;
  std::vector<int16_t> FSamples;  // interleaved
  size_t FFrames = 0;
  size_t FPosition = 0;           // in frames
  int FPeakSinceStart = 0;
};

} // namespace klv
