#include "cli/klvTranslate_InputFeed.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace klv {

namespace {

uint32_t LE(const std::string& D, size_t Pos, int Bytes) {
  uint32_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(D[Pos + static_cast<size_t>(i)]);
  return v;
}

void PutLE(std::string& D, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) D.push_back(static_cast<char>((V >> (8 * i)) & 0xFF));
}

} // namespace

TklvInputFeed::TklvInputFeed(const std::string& FileName) : FFileName(FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EklvCaptureError("Cannot open the input file \"" + FileName + "\": " + std::strerror(errno));
  const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const EklvCaptureError notWav("The input file \"" + FileName + "\" is not a 16-bit PCM WAV file");
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0) throw notWav;
  bool haveFormat = false;
  for (size_t pos = 12; pos + 8 <= d.size();) {
    const std::string id = d.substr(pos, 4);
    const size_t size = LE(d, pos + 4, 4);
    const size_t body = pos + 8;
    const size_t avail = std::min(size, d.size() - body);
    if (id == "fmt " && avail >= 16) {
      if (LE(d, body, 2) != 1 || LE(d, body + 14, 2) != 16) throw notWav;
      FChannels = static_cast<uint16_t>(LE(d, body + 2, 2));
      FSampleRate = LE(d, body + 4, 4);
      // The file is heard in steps of a tenth of a second: a rate below 10 Hz has no step.
      if (FChannels > 0 && FSampleRate < 10)
        throw EklvCaptureError("The input file \"" + FileName + "\" has a sample rate of " +
                               std::to_string(FSampleRate) + " Hz; at least 10 Hz is needed");
      haveFormat = FChannels > 0;
    } else if (id == "data" && haveFormat) {
      FSamples.resize(avail / 2);
      std::memcpy(FSamples.data(), d.data() + body, FSamples.size() * 2);
      FFrames = FSamples.size() / FChannels;
      return;
    }
    pos = body + size + (size & 1);
  }
  throw notWav;
}

// One recording over the shared feed.
class TklvInputFeedDevice : public IklvCaptureDevice {
public:
  explicit TklvInputFeedDevice(TklvInputFeed& Feed) : FFeed(Feed) {}

  void Open() override { FOpen = true; }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned Milliseconds) override {
    Start();
    FFeed.FPosition = std::min(FFeed.FFrames, FFeed.FPosition + FFeed.FSampleRate * Milliseconds / 1000);
    Stop();
  }
  void Start() override {
    if (!FOpen) throw EklvCaptureError("The audio input is not open");
    FStart = FEnd = FFeed.FPosition;
    FFeed.FPeakSinceStart = 0;
    FRecording = true;
  }
  void Stop() override {
    if (!FRecording) return;
    FEnd = FFeed.FPosition;
    FRecording = false;
    FRecorded = true;
  }
  int Level() override {
    if (!FRecording) return 0;
    const size_t step = FFeed.FSampleRate / 10;
    const size_t from = FFeed.FPosition;
    const size_t to = std::min(FFeed.FFrames, from + step);
    int peak = 0;
    for (size_t i = from * FFeed.FChannels; i < to * FFeed.FChannels; ++i)
      peak = std::max(peak, std::abs(static_cast<int>(FFeed.FSamples[i])));
    FFeed.FPosition = to;
    const int level = std::min(128, peak / 256);
    FFeed.FPeakSinceStart = std::max(FFeed.FPeakSinceStart, level);
    return level;
  }
  void SaveToFile(const std::string& FileName) override {
    if (!FRecorded) throw EklvCaptureError("Nothing has been recorded");
    const size_t bytes = (FEnd - FStart) * FFeed.FChannels * 2;
    std::string out = "RIFF";
    PutLE(out, static_cast<uint32_t>(36 + bytes), 4);
    out += "WAVEfmt ";
    PutLE(out, 16, 4);
    PutLE(out, 1, 2);
    PutLE(out, FFeed.FChannels, 2);
    PutLE(out, FFeed.FSampleRate, 4);
    PutLE(out, FFeed.FSampleRate * FFeed.FChannels * 2, 4);
    PutLE(out, static_cast<uint32_t>(FFeed.FChannels * 2), 2);
    PutLE(out, 16, 2);
    out += "data";
    PutLE(out, static_cast<uint32_t>(bytes), 4);
    out.append(reinterpret_cast<const char*>(FFeed.FSamples.data() + FStart * FFeed.FChannels), bytes);
    const std::string temp = FileName + ".part";
    {
      std::ofstream f(temp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
      if (!f) throw EklvCaptureError("Cannot write the recording \"" + FileName + "\"");
    }
    if (std::rename(temp.c_str(), FileName.c_str()) != 0) {
      std::remove(temp.c_str());
      throw EklvCaptureError("Cannot write the recording \"" + FileName + "\"");
    }
  }
  void Close() override {
    Stop();
    FOpen = false;
  }

private:
  TklvInputFeed& FFeed;
  bool FOpen = false;
  bool FRecording = false;
  bool FRecorded = false;
  size_t FStart = 0;
  size_t FEnd = 0;
};

std::unique_ptr<IklvCaptureDevice> TklvInputFeed::CreateDevice() {
  return std::make_unique<TklvInputFeedDevice>(*this);
}

} // namespace klv
