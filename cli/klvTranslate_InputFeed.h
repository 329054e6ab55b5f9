// klv-translate --input FILE: a WAV file heard as if it were spoken into a microphone. The file is
// one continuous "sound" that plays at its own pace while something records it: every Level call
// (the recorder asks ten times a second) moves on by 100 ms. Each recording holds what was heard
// between its Start and its Stop, so a recorder in automatic mode cuts the file into utterances.
// The file is read a block at a time as it is heard and saved, never whole into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/klvCaptureDevice.h"

namespace klv {

class TklvInputFeed {
public:
  // Opens a 16-bit PCM WAV file and reads its header. Raises EklvCaptureError when it cannot be
  // read or is another kind.
  explicit TklvInputFeed(const std::string& FileName);
  ~TklvInputFeed();
  TklvInputFeed(const TklvInputFeed&) = delete;
  TklvInputFeed& operator=(const TklvInputFeed&) = delete;

  // A capture device over this feed, one per recording; every device shares the position.
  std::unique_ptr<IklvCaptureDevice> CreateDevice();

  // True when the whole file has been heard.
  bool AtEnd() const { return FPosition >= FFrames; }
  // True when a level above LevelMin was heard since the current (or last) recording started.
  bool HeardSoundSinceStart(int LevelMin) const { return FPeakSinceStart > LevelMin; }

private:
  friend class TklvInputFeedDevice;

  // Reads up to Count frames from frame From of the samples; returns the bytes read (whole
  // frames). Raises EklvCaptureError when the file cannot be read. A file that has become shorter
  // since it was opened ends where it ends now.
  size_t ReadFrames(size_t From, size_t Count, std::vector<unsigned char>& Out);
  EklvCaptureError ReadError(int Error) const;

  std::string FFileName;
  int FFd = -1;
  uint16_t FChannels = 1;
  uint32_t FSampleRate = 16000;
  uint64_t FDataOffset = 0;       // where the samples begin in the file
  size_t FFrames = 0;
  size_t FPosition = 0;           // in frames
  int FPeakSinceStart = 0;
  std::vector<unsigned char> FBlock;  // the 100 ms being heard
};

} // namespace klv
