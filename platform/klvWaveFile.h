// PCM WAV files read and written a block at a time (never whole in memory), and a resampler for
// mono 16-bit audio, for programs that stream a recording (such as a live translation of a file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/klvSysUtils.h"

namespace klv {

// A WAV file that cannot be read or written; the message names the file and the reason.
class EklvWaveFileError : public Exception {
public:
  using Exception::Exception;
};

struct TklvWaveFormat {
  unsigned Format = 1; // 1: integer PCM, 3: IEEE float
  unsigned Channels = 1;
  unsigned SampleRate = 0;
  unsigned BitsPerSample = 16;
  unsigned BlockAlign = 2; // bytes of one frame (all channels)
};

// Reads the samples of a PCM WAV file (8, 16, 24 or 32-bit integers, 32 or 64-bit floats; any
// number of channels) as mono 16-bit samples, the channels averaged.
class TklvWaveReader {
public:
  // Opens the file and reads its header; raises EklvWaveFileError when it is not a PCM WAV file
  // or its rate is below 1000 Hz.
  explicit TklvWaveReader(const std::string& fileName);
  ~TklvWaveReader();
  TklvWaveReader(const TklvWaveReader&) = delete;
  TklvWaveReader& operator=(const TklvWaveReader&) = delete;

  const TklvWaveFormat& Format() const { return FFormat; }
  // Frames (samples per channel) in the file.
  uint64_t Frames() const { return FFrames; }
  // Reads up to Count frames into Out (resized to what was read); false at the end.
  bool ReadMono16(std::size_t count, std::vector<int16_t>& out);

private:
  std::string FFileName;
  std::FILE* FFile = nullptr;
  TklvWaveFormat FFormat;
  uint64_t FFrames = 0, FPosition = 0;
  std::vector<unsigned char> FBuffer;
};

// Writes a 16-bit PCM WAV file; the sizes in the header are set by Close (the destructor closes
// too, without reporting a failure).
class TklvWaveWriter {
public:
  TklvWaveWriter(const std::string& fileName, unsigned sampleRate, unsigned channels = 1);
  ~TklvWaveWriter();
  TklvWaveWriter(const TklvWaveWriter&) = delete;
  TklvWaveWriter& operator=(const TklvWaveWriter&) = delete;

  // Appends little-endian 16-bit samples (whole frames).
  void Write(const std::string& pcM16);
  void Close();

private:
  std::string FFileName;
  std::FILE* FFile = nullptr;
  unsigned FSampleRate, FChannels;
  uint64_t FDataBytes = 0;
};

// Converts a stream of mono 16-bit samples from one rate to another by linear interpolation
// between neighbouring samples; blocks may have any size, the result does not depend on how the
// stream is cut.
class TklvResampler {
public:
  TklvResampler(unsigned from, unsigned to);
  // Appends the converted samples of In to Out.
  void Process(const int16_t* in, std::size_t count, std::vector<int16_t>& out);

private:
  unsigned FFrom, FTo;
  uint64_t FOutIndex = 0; // index of the next output sample
  uint64_t FInBase = 0;   // input index of FPrevious + 1
  int16_t FPrevious = 0;
  bool FHavePrevious = false;
};

} // namespace klv
