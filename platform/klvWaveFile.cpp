/*
 * Streams PCM WAV audio a block at a time. TklvWaveReader finds the samples with ReadWaveHeader,
 * checks the encoding and seeks its FILE to the data, then turns each frame into one mono 16-bit
 * sample on demand. TklvWaveWriter reserves room for a header, appends raw 16-bit samples, and
 * rewrites the header with the final sizes in Close. TklvResampler keeps its last input sample and
 * its output position between Process calls, so consecutive blocks join without a gap.
 */
#include "platform/klvWaveFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/klvWaveHeader.h"

namespace klv {

namespace {

uint32_t LE(const unsigned char* p, int bytes) { return ReadLittleEndian(p, bytes); }

// One sample of any supported encoding as a value in -32768..32767.
double SampleValue(const unsigned char* p, const TklvWaveFormat& f) {
  // Float samples lie in -1..1. NaN and infinities become silence, and values outside the range
  // are clamped before scaling, so 0.5 becomes 16383.5.
  if (f.Format == 3) {
    double v = 0;
    if (f.BitsPerSample == 32) {
      float x;
      uint32_t u = LE(p, 4);
      std::memcpy(&x, &u, 4);
      v = x;
    } else {
      // The 64-bit float is built from two 32-bit little-endian halves, because ReadLittleEndian
      // reads at most 4 bytes.
      uint64_t u = LE(p, 4) | (uint64_t(LE(p + 4, 4)) << 32);
      std::memcpy(&v, &u, 8);
    }
    if (!std::isfinite(v)) v = 0;
    return std::clamp(v, -1.0, 1.0) * 32767.0;
  }
  switch (f.BitsPerSample) {
  // 8-bit PCM is unsigned and centred on 128, so a byte of 255 gives 127 * 256 = 32512.
  case 8: return (static_cast<int>(p[0]) - 128) * 256.0;
  case 16: return static_cast<int16_t>(LE(p, 2));
  // Shifting to the top of 32 bits lets the cast sign-extend the 24-bit value; 0x800000 becomes
  // INT32_MIN / 65536 = -32768.
  case 24: return static_cast<int32_t>(LE(p, 3) << 8) / 65536.0;
  default: return static_cast<int32_t>(LE(p, 4)) / 65536.0;
  }
}

} // namespace

TklvWaveReader::TklvWaveReader(const std::string& fileName) : FFileName(fileName) {
  // Closes the file before the error is thrown, because the destructor does not run when a
  // constructor throws.
  const auto fail = [&](const std::string& why) {
    if (FFile) std::fclose(FFile);
    FFile = nullptr;
    return EklvWaveFileError("Cannot read the WAV file \"" + fileName + "\": " + why);
  };
  FFile = std::fopen(fileName.c_str(), "rb");
  if (!FFile) throw fail(std::strerror(errno));
  TklvWaveLayout layout;
  try {
    layout = ReadWaveHeader(fileno(FFile));
  } catch (const EklvWaveFileError& e) {
    throw fail(e.what());
  }
  FFormat = layout.Format;
  const auto& f = FFormat;
  const bool intOk = f.Format == 1 &&
                     (f.BitsPerSample == 8 || f.BitsPerSample == 16 || f.BitsPerSample == 24 || f.BitsPerSample == 32);
  const bool floatOk = f.Format == 3 && (f.BitsPerSample == 32 || f.BitsPerSample == 64);
  if (!intOk && !floatOk) throw fail("an encoding other than PCM or float samples");
  // BlockAlign must match exactly, for example 6 for stereo 24-bit, because frames are stepped by
  // BlockAlign and channels by BitsPerSample / 8.
  if (f.Channels == 0 || f.Channels > 64 || f.BlockAlign != f.Channels * f.BitsPerSample / 8)
    throw fail("a broken format");
  if (f.SampleRate < 1000 || f.SampleRate > 768000)
    throw fail("a sample rate of " + std::to_string(f.SampleRate) + " Hz (1000 to 768000 Hz can be used)");
  // ReadWaveHeader reads with pread and leaves the stream offset where it was, so the stream is
  // moved to the samples here.
  if (std::fseek(FFile, static_cast<long>(layout.DataOffset), SEEK_SET) != 0) throw fail(std::strerror(errno));
  // A trailing partial frame is not counted.
  FFrames = layout.AvailableBytes() / f.BlockAlign;
}

TklvWaveReader::~TklvWaveReader() {
  if (FFile) std::fclose(FFile);
}

bool TklvWaveReader::ReadMono16(std::size_t count, std::vector<int16_t>& out) {
  // Capping the request at the frames that remain keeps fread from running past the data chunk
  // into any chunk that follows it.
  count = static_cast<std::size_t>(std::min<uint64_t>(count, FFrames - FPosition));
  FBuffer.resize(count * FFormat.BlockAlign);
  const std::size_t got = count ? std::fread(FBuffer.data(), FFormat.BlockAlign, count, FFile) : 0;
  FPosition += got;
  out.resize(got);
  const unsigned step = FFormat.BitsPerSample / 8;
  for (std::size_t i = 0; i < got; ++i) {
    const unsigned char* frame = FBuffer.data() + i * FFormat.BlockAlign;
    double sum = 0;
    for (unsigned c = 0; c < FFormat.Channels; ++c) sum += SampleValue(frame + c * step, FFormat);
    // The channels are averaged and rounded: stereo samples of 100 and 201 give 151.
    out[i] = static_cast<int16_t>(std::clamp(std::lround(sum / FFormat.Channels), -32768L, 32767L));
  }
  return got > 0;
}

TklvWaveWriter::TklvWaveWriter(const std::string& fileName, unsigned sampleRate, unsigned channels)
    : FFileName(fileName), FSampleRate(sampleRate), FChannels(channels) {
  FFile = std::fopen(fileName.c_str(), "wb");
  if (!FFile) throw EklvWaveFileError("Cannot write the WAV file \"" + fileName + "\": " + std::strerror(errno));
  const std::string header(44, '\0');
  // The 44 zero bytes reserve the place of the header that Close writes: 12 bytes for RIFF and
  // WAVE, 24 for the 16-byte format chunk and 8 for the data chunk's header.
  std::fwrite(header.data(), 1, header.size(), FFile);
}

TklvWaveWriter::~TklvWaveWriter() {
  try {
    Close();
  } catch (...) {
  }
}

void TklvWaveWriter::Write(const std::string& pcM16) {
  if (!FFile) return;
  if (std::fwrite(pcM16.data(), 1, pcM16.size(), FFile) != pcM16.size())
    throw EklvWaveFileError("Cannot write the WAV file \"" + FFileName + "\": " + std::strerror(errno));
  FDataBytes += pcM16.size();
}

void TklvWaveWriter::Close() {
  if (!FFile) return;
  // The largest data chunk whose RIFF size still fits 32 bits.
  const uint64_t data = std::min<uint64_t>(FDataBytes, 0xFFFFFFFFull - 36 - 1);
  const std::string header = WaveFileHeader(WavePCMFormatChunk(FSampleRate, FChannels), data);
  const bool ok =
      std::fseek(FFile, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, header.size(), FFile) == header.size();
  const bool closed = std::fclose(FFile) == 0;
  // FFile is cleared even when writing fails, so any later Write or Close, including the one in
  // the destructor, does nothing.
  FFile = nullptr;
  if (!ok || !closed)
    throw EklvWaveFileError("Cannot write the WAV file \"" + FFileName + "\": " + std::strerror(errno));
}

TklvResampler::TklvResampler(unsigned from, unsigned to) : FFrom(from), FTo(to) {}

void TklvResampler::Process(const int16_t* in, std::size_t count, std::vector<int16_t>& out) {
  if (FFrom == FTo) {
    out.insert(out.end(), in, in + count);
    return;
  }
  // Input index I holds the sample at time I / From; output sample K is at time K / To, between
  // input samples floor(K * From / To) and the one after.
  const uint64_t end = FInBase + count; // input indices available: [FInBase - 1, End)
  for (;;) {
    const uint64_t num = FOutIndex * FFrom;
    const uint64_t left = num / FTo;
    // An output sample waits until the input after its left neighbour has arrived, and is then
    // produced in a later call.
    if (left + 1 >= end) break;
    // Example from 16000 to 48000 Hz: output 1 has num 16000, left 0 and frac 1/3, so it lies a
    // third of the way from input 0 to input 1.
    const double frac = static_cast<double>(num % FTo) / FTo;
    const auto at = [&](uint64_t index) -> double {
      if (index + 1 == FInBase && FHavePrevious) return FPrevious;
      if (index < FInBase) return 0;
      return in[index - FInBase];
    };
    const double v = at(left) + (at(left + 1) - at(left)) * frac;
    out.push_back(static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L)));
    ++FOutIndex;
  }
  if (count > 0) {
    // The block's last sample is kept as index FInBase - 1, so interpolation can cross into the
    // next block.
    FPrevious = in[count - 1];
    FHavePrevious = true;
  }
  FInBase = end;
}

} // namespace klv
