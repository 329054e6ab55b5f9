/*
 * Builds and parses the RIFF header of WAV files. WavePCMFormatChunk and WaveFileHeader assemble
 * the bytes a writer puts before its samples. ReadWaveHeader walks the chunks of an open file
 * through ReadWaveBytes until it reaches the data chunk, then reports where the samples start and
 * how they are encoded.
 */
#include "platform/klvWaveHeader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klv {

uint32_t ReadLittleEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  // The highest byte is read first and shifted down, so the bytes 0x34 0x12 give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

namespace {

uint32_t LE(const unsigned char* p, int bytes) { return ReadLittleEndian(p, bytes); }

void PutLE(std::string& out, uint64_t v, int bytes) {
  // Writes the lowest byte first; any bits of V above Bytes bytes are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The largest part of a format chunk kept: the extensible form's 40 bytes with room to spare.
constexpr std::size_t KFormatChunkMax = 64;

} // namespace

long long ReadWaveBytes(int fd, void* buffer, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, static_cast<off_t>(offset + done));
    // An interrupted pread retries the same read. A return of 0 is the end of the file, which
    // gives a short count rather than an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return static_cast<long long>(done);
}

std::string WavePCMFormatChunk(unsigned sampleRate, unsigned channels, unsigned bitsPerSample) {
  const unsigned frameBytes = channels * (bitsPerSample / 8);
  std::string chunk;
  PutLE(chunk, 1, 2);
  PutLE(chunk, channels, 2);
  PutLE(chunk, sampleRate, 4);
  // The byte rate is the sample rate times the frame bytes: 16000 Hz mono 16-bit gives 32000, with
  // a block align of 2.
  PutLE(chunk, uint64_t{sampleRate} * frameBytes, 4);
  PutLE(chunk, frameBytes, 2);
  PutLE(chunk, bitsPerSample, 2);
  return chunk;
}

std::string WaveFileHeader(const std::string& formatChunk, uint64_t dataBytes) {
  const uint64_t formatPad = formatChunk.size() & 1;
  std::string header = "RIFF";
  // Counts WAVE (4), both chunk headers (8 each), the format body with its pad and the data with
  // its pad: a 16-byte chunk and 100 data bytes give 136.
  PutLE(header, 4 + 8 + formatChunk.size() + formatPad + 8 + dataBytes + (dataBytes & 1), 4);
  header += "WAVEfmt ";
  PutLE(header, formatChunk.size(), 4);
  header += formatChunk;
  header.append(formatPad, '\0');
  header += "data";
  PutLE(header, dataBytes, 4);
  return header;
}

TklvWaveLayout ReadWaveHeader(int fd) {
  TklvWaveLayout layout;
  struct stat st;
  if (::fstat(fd, &st) != 0) throw EklvWaveFileError(std::strerror(errno));
  layout.FileSize = static_cast<uint64_t>(st.st_size);
  // Reads what the header needs at Offset; returns the bytes that were there.
  const auto read = [fd](void* buffer, std::size_t size, uint64_t offset) {
    const long long n = ReadWaveBytes(fd, buffer, size, offset);
    if (n < 0) throw EklvWaveFileError(std::strerror(errno));
    return static_cast<std::size_t>(n);
  };
  unsigned char head[12];
  if (read(head, 12, 0) != 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    throw EklvWaveHeaderError("not a WAV file");
  bool haveFormat = false;
  for (uint64_t pos = 12;;) {
    unsigned char aChunk[8];
    // Running out of chunk headers before a data chunk appears means the file holds no audio.
    if (read(aChunk, 8, pos) != 8) throw EklvWaveHeaderError("no audio data");
    const uint64_t size = LE(aChunk + 4, 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(aChunk, "fmt ", 4) == 0) {
      unsigned char fmt[KFormatChunkMax] = {};
      // Only the first 64 bytes of a larger format chunk are read; the rest is passed over along
      // with the chunk.
      const std::size_t got = read(fmt, static_cast<std::size_t>(std::min<uint64_t>(size, sizeof fmt)), body);
      if (size < 16 || got < 16) throw EklvWaveHeaderError("a broken format chunk");
      layout.FormatChunk.assign(reinterpret_cast<const char*>(fmt), got);
      TklvWaveFormat& f = layout.Format;
      f.Format = LE(fmt, 2);
      f.Channels = LE(fmt + 2, 2);
      f.SampleRate = LE(fmt + 4, 4);
      f.BlockAlign = LE(fmt + 12, 2);
      f.BitsPerSample = LE(fmt + 14, 2);
      if (f.Format == 0xFFFE && got >= 26) f.Format = LE(fmt + 24, 2); // the extensible form's sub-format
      haveFormat = true;
    } else if (std::memcmp(aChunk, "data", 4) == 0) {
      if (!haveFormat) throw EklvWaveHeaderError("the audio data comes before its format");
      layout.DataOffset = body;
      layout.DataSize = size;
      return layout;
    }
    // An odd-sized chunk is followed by a pad byte, so a 15-byte chunk whose header is at 12 puts
    // the next header at 36.
    pos = body + size + (size & 1);
  }
}

} // namespace klv
