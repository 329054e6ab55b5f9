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

void TklvCaptureDevice_File::Open() {
  std::ifstream in(FSourceFileName, std::ios::binary);
  if (!in) throw EklvCaptureError("Cannot open the audio source file \"" + FSourceFileName + "\"");
  FOpen = true;
  FRecorded = false;
  FLevelPos = 0;
}

void TklvCaptureDevice_File::Record(unsigned) {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  // The whole source file stands for the recording, whatever its length.
  FRecorded = true;
}

void TklvCaptureDevice_File::Start() {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  FRecording = true;
  FLevelPos = 0;
}

void TklvCaptureDevice_File::Stop() {
  if (FRecording) FRecorded = true;
  FRecording = false;
}

void TklvCaptureDevice_File::LoadSamples() {
  FLevelsLoaded = true;
  std::ifstream in(FSourceFileName, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
    return;
  unsigned channels = 0, rate = 0, bits = 0, format = 0;
  size_t pos = 12;
  while (pos + 8 <= data.size()) {
    const std::string id = data.substr(pos, 4);
    const size_t size = ReadLE(data, pos + 4, 4);
    const size_t body = pos + 8;
    const size_t avail = std::min(size, data.size() - body);
    if (id == "fmt " && avail >= 16) {
      format = ReadLE(data, body, 2);
      channels = ReadLE(data, body + 2, 2);
      rate = ReadLE(data, body + 4, 4);
      bits = ReadLE(data, body + 14, 2);
    } else if (id == "data") {
      if (format != 1 || bits != 16 || channels == 0 || rate == 0) return;
      const size_t frameBytes = 2u * channels;
      const size_t framesPerTick = std::max<size_t>(1, rate / 10);
      const size_t frames = avail / frameBytes;
      for (size_t start = 0; start < frames; start += framesPerTick) {
        int peak = 0;
        const size_t end = std::min(frames, start + framesPerTick);
        for (size_t f = start; f < end; ++f)
          for (unsigned c = 0; c < channels; ++c) {
            const auto s = static_cast<int16_t>(ReadLE(data, body + f * frameBytes + 2u * c, 2));
            peak = std::max(peak, std::abs(static_cast<int>(s)));
          }
        FLevels.push_back(peak / 256);
      }
      return;
    }
    pos = body + size + (size & 1);
  }
}

int TklvCaptureDevice_File::Level() {
  if (!FOpen) return 0;
  if (!FLevelsLoaded) LoadSamples();
  if (FLevelPos >= FLevels.size()) return 0;
  return FLevels[FLevelPos++];
}

void TklvCaptureDevice_File::SaveToFile(const std::string& FileName) {
  if (!FOpen || !FRecorded) throw EklvCaptureError("Nothing has been recorded");
  std::error_code ec;
  std::filesystem::copy_file(FSourceFileName, FileName,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw EklvCaptureError("Cannot write the audio file \"" + FileName + "\": " + ec.message());
}

void TklvCaptureDevice_File::Close() {
  FOpen = false;
  FRecording = false;
  FRecorded = false;
}

} // namespace klv
