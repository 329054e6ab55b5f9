// The RIFF header of PCM WAV files, written and read in one place for every WAV file the platform
// layer makes or reads (the recordings of the capture devices, the WAV reader and writer, the
// player). Internal to klv::platform: not installed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "platform/klvWaveFile.h"

namespace klv {

// The unsigned little-endian number in Bytes (1 to 4) bytes at P.
uint32_t ReadLittleEndian(const unsigned char* p, int bytes);

// The body of a format chunk of integer PCM (16 bytes).
std::string WavePCMFormatChunk(unsigned sampleRate, unsigned channels, unsigned bitsPerSample = 16);

// What comes before the samples: "RIFF" and its size, "WAVE", the format chunk with the body
// FormatChunk (padded to an even size) and the header of a data chunk of DataBytes. The RIFF size
// counts the pad byte that follows samples of an odd size; sizes are cut to 32 bits, so a caller
// that may exceed them limits DataBytes itself.
std::string WaveFileHeader(const std::string& formatChunk, uint64_t dataBytes);

// A WAV header that does not describe audio; what() is the reason ("not a WAV file", "no audio
// data", "a broken format chunk", "the audio data comes before its format").
class EklvWaveHeaderError : public EklvWaveFileError {
public:
  using EklvWaveFileError::EklvWaveFileError;
};

// Where a WAV file's samples are and how they are encoded.
struct TklvWaveLayout {
  // The encoding; Format holds the sub-format of the extensible form (0xFFFE) when it has one.
  TklvWaveFormat Format;
  // The format chunk's body as it stands (at most its first 64 bytes).
  std::string FormatChunk;
  uint64_t DataOffset = 0; // where the samples begin
  uint64_t DataSize = 0;   // the data chunk's size as its header says
  uint64_t FileSize = 0;

  // The bytes of samples the file holds: the declared size, cut to the end of the file.
  uint64_t AvailableBytes() const { return DataOffset >= FileSize ? 0 : std::min(DataSize, FileSize - DataOffset); }
};

// Reads the chunks of the WAV file open on Fd (with pread: the file offset stays) up to its
// data chunk; other chunks, of any size (odd ones padded), are passed over wherever they stand.
// The last format chunk before the data counts. Raises EklvWaveHeaderError when the file is not a
// WAV file with a format chunk before its data, and EklvWaveFileError (the system's reason) when
// it cannot be read. The format itself is not checked: that is for the caller.
TklvWaveLayout ReadWaveHeader(int fd);

// Reads Size bytes at Offset of Fd, across short reads and interruptions; returns how many were
// there, or -1 (errno set) when reading failed.
long long ReadWaveBytes(int fd, void* buffer, std::size_t size, uint64_t offset);

} // namespace klv
