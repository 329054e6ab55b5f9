#include "platform/klvWaveFile.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "platform/klvWaveHeader.h"

namespace klv {

namespace {

uint32_t LE(const unsigned char* P, int Bytes) { return ReadLittleEndian(P, Bytes); }

// One sample of any supported encoding as a value in -32768..32767.
double SampleValue(const unsigned char* P, const TklvWaveFormat& F) {
  if (F.Format == 3) {
    double V = 0;
    if (F.BitsPerSample == 32) {
      float X;
      uint32_t U = LE(P, 4);
      std::memcpy(&X, &U, 4);
      V = X;
    } else {
      uint64_t U = LE(P, 4) | (uint64_t(LE(P + 4, 4)) << 32);
      std::memcpy(&V, &U, 8);
    }
    if (!std::isfinite(V)) V = 0;
    return std::clamp(V, -1.0, 1.0) * 32767.0;
  }
  switch (F.BitsPerSample) {
    case 8: return (static_cast<int>(P[0]) - 128) * 256.0;
    case 16: return static_cast<int16_t>(LE(P, 2));
    case 24: return static_cast<int32_t>(LE(P, 3) << 8) / 65536.0;
    default: return static_cast<int32_t>(LE(P, 4)) / 65536.0;
  }
}

} // namespace

TklvWaveReader::TklvWaveReader(const std::string& FileName) : FFileName(FileName) {
  const auto Fail = [&](const std::string& Why) {
    if (FFile) std::fclose(FFile);
    FFile = nullptr;
    return EklvWaveFileError("Cannot read the WAV file \"" + FileName + "\": " + Why);
  };
  FFile = std::fopen(FileName.c_str(), "rb");
  if (!FFile) throw Fail(std::strerror(errno));
  TklvWaveLayout Layout;
  try {
    Layout = ReadWaveHeader(fileno(FFile));
  } catch (const EklvWaveFileError& E) {
    throw Fail(E.what());
  }
  FFormat = Layout.Format;
  const auto& F = FFormat;
  const bool IntOK = F.Format == 1 && (F.BitsPerSample == 8 || F.BitsPerSample == 16 || F.BitsPerSample == 24 || F.BitsPerSample == 32);
  const bool FloatOK = F.Format == 3 && (F.BitsPerSample == 32 || F.BitsPerSample == 64);
  if (!IntOK && !FloatOK) throw Fail("an encoding other than PCM or float samples");
  if (F.Channels == 0 || F.Channels > 64 || F.BlockAlign != F.Channels * F.BitsPerSample / 8) throw Fail("a broken format");
  if (F.SampleRate < 1000 || F.SampleRate > 768000)
    throw Fail("a sample rate of " + std::to_string(F.SampleRate) + " Hz (1000 to 768000 Hz can be used)");
  if (std::fseek(FFile, static_cast<long>(Layout.DataOffset), SEEK_SET) != 0) throw Fail(std::strerror(errno));
  FFrames = Layout.AvailableBytes() / F.BlockAlign;
}

TklvWaveReader::~TklvWaveReader() {
  if (FFile) std::fclose(FFile);
}

bool TklvWaveReader::ReadMono16(std::size_t Count, std::vector<int16_t>& Out) {
  Count = static_cast<std::size_t>(std::min<uint64_t>(Count, FFrames - FPosition));
  FBuffer.resize(Count * FFormat.BlockAlign);
  const std::size_t Got = Count ? std::fread(FBuffer.data(), FFormat.BlockAlign, Count, FFile) : 0;
  FPosition += Got;
  Out.resize(Got);
  const unsigned Step = FFormat.BitsPerSample / 8;
  for (std::size_t I = 0; I < Got; ++I) {
    const unsigned char* Frame = FBuffer.data() + I * FFormat.BlockAlign;
    double Sum = 0;
    for (unsigned C = 0; C < FFormat.Channels; ++C) Sum += SampleValue(Frame + C * Step, FFormat);
    Out[I] = static_cast<int16_t>(std::clamp(std::lround(Sum / FFormat.Channels), -32768L, 32767L));
  }
  return Got > 0;
}

TklvWaveWriter::TklvWaveWriter(const std::string& FileName, unsigned SampleRate, unsigned Channels)
    : FFileName(FileName), FSampleRate(SampleRate), FChannels(Channels) {
  FFile = std::fopen(FileName.c_str(), "wb");
  if (!FFile) throw EklvWaveFileError("Cannot write the WAV file \"" + FileName + "\": " + std::strerror(errno));
  const std::string Header(44, '\0');
  std::fwrite(Header.data(), 1, Header.size(), FFile);
}

TklvWaveWriter::~TklvWaveWriter() {
  try {
    Close();
  } catch (...) {
  }
}

void TklvWaveWriter::Write(const std::string& PCM16) {
  if (!FFile) return;
  if (std::fwrite(PCM16.data(), 1, PCM16.size(), FFile) != PCM16.size())
    throw EklvWaveFileError("Cannot write the WAV file \"" + FFileName + "\": " + std::strerror(errno));
  FDataBytes += PCM16.size();
}

void TklvWaveWriter::Close() {
  if (!FFile) return;
  // The largest data chunk whose RIFF size still fits 32 bits.
  const uint64_t Data = std::min<uint64_t>(FDataBytes, 0xFFFFFFFFull - 36 - 1);
  const std::string Header = WaveFileHeader(WavePCMFormatChunk(FSampleRate, FChannels), Data);
  const bool Ok = std::fseek(FFile, 0, SEEK_SET) == 0 && std::fwrite(Header.data(), 1, Header.size(), FFile) == Header.size();
  const bool Closed = std::fclose(FFile) == 0;
  FFile = nullptr;
  if (!Ok || !Closed) throw EklvWaveFileError("Cannot write the WAV file \"" + FFileName + "\": " + std::strerror(errno));
}

TklvResampler::TklvResampler(unsigned From, unsigned To) : FFrom(From), FTo(To) {}

void TklvResampler::Process(const int16_t* In, std::size_t Count, std::vector<int16_t>& Out) {
  if (FFrom == FTo) {
    Out.insert(Out.end(), In, In + Count);
    return;
  }
  // Input index I holds the sample at time I / From; output sample K is at time K / To, between
  // input samples floor(K * From / To) and the one after.
  const uint64_t End = FInBase + Count; // input indices available: [FInBase - 1, End)
  for (;;) {
    const uint64_t Num = FOutIndex * FFrom;
    const uint64_t Left = Num / FTo;
    if (Left + 1 >= End) break;
    const double Frac = static_cast<double>(Num % FTo) / FTo;
    const auto At = [&](uint64_t Index) -> double {
      if (Index + 1 == FInBase && FHavePrevious) return FPrevious;
      if (Index < FInBase) return 0;
      return In[Index - FInBase];
    };
    const double V = At(Left) + (At(Left + 1) - At(Left)) * Frac;
    Out.push_back(static_cast<int16_t>(std::clamp(std::lround(V), -32768L, 32767L)));
    ++FOutIndex;
  }
  if (Count > 0) {
    FPrevious = In[Count - 1];
    FHavePrevious = true;
  }
  FInBase = End;
}

} // namespace klv
