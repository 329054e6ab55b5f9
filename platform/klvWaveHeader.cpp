#include "platform/klvWaveHeader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klv {

uint32_t ReadLittleEndian(const unsigned char* P, int Bytes) {
  uint32_t V = 0;
  for (int I = Bytes - 1; I >= 0; --I) V = (V << 8) | P[I];
  return V;
}

namespace {

uint32_t LE(const unsigned char* P, int Bytes) { return ReadLittleEndian(P, Bytes); }

void PutLE(std::string& Out, uint64_t V, int Bytes) {
  for (int I = 0; I < Bytes; ++I) Out.push_back(static_cast<char>((V >> (8 * I)) & 0xFF));
}

// The largest part of a format chunk kept: the extensible form's 40 bytes with room to spare.
constexpr std::size_t KFormatChunkMax = 64;

} // namespace

long long ReadWaveBytes(int Fd, void* Buffer, std::size_t Size, uint64_t Offset) {
  std::size_t Done = 0;
  while (Done < Size) {
    const ssize_t N = ::pread(Fd, static_cast<char*>(Buffer) + Done, Size - Done, static_cast<off_t>(Offset + Done));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return -1;
    if (N == 0) break;
    Done += static_cast<std::size_t>(N);
  }
  return static_cast<long long>(Done);
}

std::string WavePCMFormatChunk(unsigned SampleRate, unsigned Channels, unsigned BitsPerSample) {
  const unsigned FrameBytes = Channels * (BitsPerSample / 8);
  std::string Chunk;
  PutLE(Chunk, 1, 2);
  PutLE(Chunk, Channels, 2);
  PutLE(Chunk, SampleRate, 4);
  PutLE(Chunk, uint64_t{SampleRate} * FrameBytes, 4);
  PutLE(Chunk, FrameBytes, 2);
  PutLE(Chunk, BitsPerSample, 2);
  return Chunk;
}

std::string WaveFileHeader(const std::string& FormatChunk, uint64_t DataBytes) {
  const uint64_t FormatPad = FormatChunk.size() & 1;
  std::string Header = "RIFF";
  PutLE(Header, 4 + 8 + FormatChunk.size() + FormatPad + 8 + DataBytes + (DataBytes & 1), 4);
  Header += "WAVEfmt ";
  PutLE(Header, FormatChunk.size(), 4);
  Header += FormatChunk;
  Header.append(FormatPad, '\0');
  Header += "data";
  PutLE(Header, DataBytes, 4);
  return Header;
}

TklvWaveLayout ReadWaveHeader(int Fd) {
  TklvWaveLayout Layout;
  struct stat St;
  if (::fstat(Fd, &St) != 0) throw EklvWaveFileError(std::strerror(errno));
  Layout.FileSize = static_cast<uint64_t>(St.st_size);
  // Reads what the header needs at Offset; returns the bytes that were there.
  const auto Read = [Fd](void* Buffer, std::size_t Size, uint64_t Offset) {
    const long long N = ReadWaveBytes(Fd, Buffer, Size, Offset);
    if (N < 0) throw EklvWaveFileError(std::strerror(errno));
    return static_cast<std::size_t>(N);
  };
  unsigned char Head[12];
  if (Read(Head, 12, 0) != 12 || std::memcmp(Head, "RIFF", 4) != 0 || std::memcmp(Head + 8, "WAVE", 4) != 0)
    throw EklvWaveHeaderError("not a WAV file");
  bool HaveFormat = false;
  for (uint64_t Pos = 12;;) {
    unsigned char Chunk[8];
    if (Read(Chunk, 8, Pos) != 8) throw EklvWaveHeaderError("no audio data");
    const uint64_t Size = LE(Chunk + 4, 4);
    const uint64_t Body = Pos + 8;
    if (std::memcmp(Chunk, "fmt ", 4) == 0) {
      unsigned char Fmt[KFormatChunkMax] = {};
      const std::size_t Got = Read(Fmt, static_cast<std::size_t>(std::min<uint64_t>(Size, sizeof Fmt)), Body);
      if (Size < 16 || Got < 16) throw EklvWaveHeaderError("a broken format chunk");
      Layout.FormatChunk.assign(reinterpret_cast<const char*>(Fmt), Got);
      TklvWaveFormat& F = Layout.Format;
      F.Format = LE(Fmt, 2);
      F.Channels = LE(Fmt + 2, 2);
      F.SampleRate = LE(Fmt + 4, 4);
      F.BlockAlign = LE(Fmt + 12, 2);
      F.BitsPerSample = LE(Fmt + 14, 2);
      if (F.Format == 0xFFFE && Got >= 26) F.Format = LE(Fmt + 24, 2);  // the extensible form's sub-format
      HaveFormat = true;
    } else if (std::memcmp(Chunk, "data", 4) == 0) {
      if (!HaveFormat) throw EklvWaveHeaderError("the audio data comes before its format");
      Layout.DataOffset = Body;
      Layout.DataSize = Size;
      return Layout;
    }
    Pos = Body + Size + (Size & 1);
  }
}

} // namespace klv
