#include "platform/klvCaptureDevice.h"

#include "platform/klvCaptureDevice_Pulse.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace klv {

namespace {

std::mutex GFactoryLock;
TklvCaptureDeviceFactory GFactory;

uint32_t ReadLE(const std::string& Data, size_t Pos, int Bytes) {
  uint32_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(Data[Pos + static_cast<size_t>(i)]);
  return v;
}

} // namespace

void SetDefaultCaptureDeviceFactory(TklvCaptureDeviceFactory Factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(Factory);
}

std::unique_ptr<IklvCaptureDevice> CreateDefaultCaptureDevice() {
  TklvCaptureDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GFactory;
  }
  if (factory) {
    if (auto device = factory()) return device;
  }
  return std::make_unique<TklvCaptureDevice_Pulse>();
}

// ---- TklvCaptureDevice_File ----

TklvCaptureDevice_File::TklvCaptureDevice_File(std::string SourceFileName)
    : FSourceFileName(std::move(SourceFileName)) {}

void TklvCaptureDevice_File::Load() {
  std::ifstream in(FSourceFileName, std::ios::binary);
  if (!in) throw EklvCaptureError("Cannot open the audio source file \"" + FSourceFileName + "\"");
  const auto notWave = [this] {
    return EklvCaptureError("The audio source file \"" + FSourceFileName + "\" is not a PCM WAV file");
  };
  const auto read = [&in](uint64_t Pos, size_t Size) {
    std::string data(Size, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(Pos));
    in.read(data.data(), static_cast<std::streamsize>(Size));
    data.resize(static_cast<size_t>(in.gcount()));
    return data;
  };
  const std::string head = read(0, 12);
  if (head.size() < 12 || head.compare(0, 4, "RIFF") != 0 || head.compare(8, 4, "WAVE") != 0) throw notWave();
  in.seekg(0, std::ios::end);
  const uint64_t fileSize = static_cast<uint64_t>(in.tellg());
  unsigned format = 0, channels = 0, bits = 0;
  uint64_t pos = 12;
  for (;;) {
    const std::string chunk = read(pos, 8);
    if (chunk.size() < 8) throw notWave();
    const uint64_t size = ReadLE(chunk, 4, 4);
    const uint64_t body = pos + 8;
    if (chunk.compare(0, 4, "fmt ") == 0) {
      FFormat = read(body, static_cast<size_t>(std::min<uint64_t>(size, 64)));
      if (FFormat.size() < 16) throw notWave();
      format = ReadLE(FFormat, 0, 2);
      channels = ReadLE(FFormat, 2, 2);
      FRate = ReadLE(FFormat, 4, 4);
      FFrameBytes = ReadLE(FFormat, 12, 2);
      bits = ReadLE(FFormat, 14, 2);
      if (format == 0xFFFE && FFormat.size() >= 26) format = ReadLE(FFormat, 24, 2);
    } else if (chunk.compare(0, 4, "data") == 0) {
      if ((format != 1 && format != 3) || channels == 0 || FRate == 0 || FFrameBytes == 0) throw notWave();
      FDataOffset = body;
      FBits = format == 1 ? bits : 0;
      FFrames = std::min(size, fileSize - std::min(fileSize, body)) / FFrameBytes;
      break;
    }
    pos = body + size + (size & 1);
  }
  // The peak of every 100 ms, read a slice at a time.
  FLevels.clear();
  const uint64_t framesPerTick = std::max(1u, FRate / 10);
  for (uint64_t start = 0; start < FFrames; start += framesPerTick) {
    const uint64_t frames = std::min(framesPerTick, FFrames - start);
    int peak = 0;
    if (format == 1 && bits == 16) {
      const std::string slice = read(FDataOffset + start * FFrameBytes, static_cast<size_t>(frames * FFrameBytes));
      for (size_t i = 0; i + 1 < slice.size(); i += 2)
        peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(ReadLE(slice, i, 2)))));
    }
    FLevels.push_back(peak / 256);
  }
}

void TklvCaptureDevice_File::Open() {
  Load();
  FOpen = true;
  FRecorded = FRecording = false;
  FPos = FStartPos = FEndPos = FTakenPos = 0;
}

void TklvCaptureDevice_File::Record(unsigned Milliseconds) {
  Start();
  FPos = std::min(FFrames, FPos + static_cast<uint64_t>(Milliseconds) * FRate / 1000);
  FLevelAsked = true;
  Stop();
}

void TklvCaptureDevice_File::Start() {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  FRecording = true;
  FStartPos = FPos;
  FLevelAsked = false;
  FStartTime = std::chrono::steady_clock::now();
}

void TklvCaptureDevice_File::Stop() {
  if (!FRecording) return;
  FRecording = false;
  if (!FLevelAsked) {
    // Nobody listened in steps: the recording lasted as long as it took.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStartTime);
    FPos = std::min(FFrames, FStartPos + static_cast<uint64_t>(elapsed.count()) * FRate / 1000);
  }
  FEndPos = FPos;
  FRecorded = true;
}

int TklvCaptureDevice_File::Level() {
  if (!FOpen) return 0;
  FLevelAsked = true;
  const uint64_t framesPerTick = std::max(1u, FRate / 10);
  const uint64_t tick = FPos / framesPerTick;
  if (FPos >= FFrames || tick >= FLevels.size()) return 0;
  FPos = std::min(FFrames, (tick + 1) * framesPerTick);
  return FLevels[tick];
}

unsigned TklvCaptureDevice_File::TakeSamples(std::vector<int16_t>& Samples) {
  Samples.clear();
  if (!FOpen || FBits != 16) return 0;
  FTakenPos = std::max(FTakenPos, FPos - std::min<uint64_t>(FPos, FRate));
  if (FTakenPos >= FPos) return FRate;
  std::ifstream in(FSourceFileName, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(FDataOffset + FTakenPos * FFrameBytes));
  std::string data(static_cast<size_t>((FPos - FTakenPos) * FFrameBytes), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  for (size_t i = 0; i + FFrameBytes <= data.size(); i += FFrameBytes)
    Samples.push_back(static_cast<int16_t>(ReadLE(data, i, 2)));
  FTakenPos = FPos;
  return FRate;
}

void TklvCaptureDevice_File::SaveToFile(const std::string& FileName) {
  if (!FOpen || !FRecorded) throw EklvCaptureError("Nothing has been recorded");
  const auto fail = [&FileName](const std::string& Why) {
    return EklvCaptureError("Cannot write the audio file \"" + FileName + "\": " + Why);
  };
  const auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const uint64_t dataBytes = (FEndPos - FStartPos) * FFrameBytes;
  const uint64_t pad = dataBytes & 1;
  std::string header = "RIFF" + le(4 + 8 + FFormat.size() + (FFormat.size() & 1) + 8 + dataBytes + pad, 4) +
                       "WAVEfmt " + le(FFormat.size(), 4) + FFormat + std::string(FFormat.size() & 1, '\0') +
                       "data" + le(dataBytes, 4);
  // Written under a temporary name beside the target and renamed, so the target never holds a part.
  const std::string temp = FileName + ".part";
  {
    std::ifstream in(FSourceFileName, std::ios::binary);
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!in) throw fail("the source file cannot be read");
    if (!out) throw fail(std::strerror(errno));
    out << header;
    in.seekg(static_cast<std::streamoff>(FDataOffset + FStartPos * FFrameBytes));
    std::vector<char> buffer(1 << 16);
    for (uint64_t left = dataBytes; left > 0 && in && out;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
      in.read(buffer.data(), static_cast<std::streamsize>(n));
      out.write(buffer.data(), in.gcount());
      left -= static_cast<uint64_t>(in.gcount());
      if (static_cast<size_t>(in.gcount()) < n) break;
    }
    if (pad) out.put('\0');
    out.flush();
    if (!out) {
      out.close();
      std::remove(temp.c_str());
      throw fail("writing failed");
    }
  }
  std::error_code ec;
  std::filesystem::rename(temp, FileName, ec);
  if (ec) {
    std::remove(temp.c_str());
    throw fail(ec.message());
  }
}

void TklvCaptureDevice_File::Close() {
  FOpen = false;
  FRecording = false;
  FRecorded = false;
}

} // namespace klv
