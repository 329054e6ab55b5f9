/*
 * Tests the file-backed capture device and the default-device factory. A WAV file of known samples
 * is written to a temporary folder for this process. Recordings are then made with Start, level
 * ticks with TakeSamples, Stop and SaveToFile, and each saved file is compared with the exact
 * slice of samples that should have been heard. How much a recording holds depends on how many
 * ticks ran between Start and Stop, and Open after Close starts again at the file's beginning. The
 * factory is process-wide state, so its test clears it again before ending.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/klvCaptureDevice.h"
#include "platform/klvCaptureDevice_Pulse.h"

using namespace klv;

namespace {

// Encodes the low n bytes of v, least significant first, as RIFF fields are stored; with n of 2 it
// also stores one 16-bit sample.
std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Builds a 44-byte canonical header for 8000 Hz, one channel and 16 bits, so 16000 bytes a second
// and 2 a frame. The RIFF size, 36 plus the data length, covers everything after the first 8
// bytes.
std::string Wav(const std::string& pcm) {
  return "RIFF" + Le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(1, 2) +
         Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2) + "data" + Le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
}

// 8 kHz mono 16-bit: 800 frames of silence, then 800 frames peaking at 12800 (level 50), then
// 400 frames peaking at -32768 (level 128).
std::string TestPCM() {
  std::string pcm;
  for (int i = 0; i < 800; ++i) pcm += Le(0, 2);
  for (int i = 0; i < 800; ++i) pcm += Le(static_cast<uint16_t>(i == 10 ? 12800 : 100), 2);
  // 0x8000 read as a signed 16-bit sample is -32768; its magnitude 32768 divided by 256 gives
  // level 128, as 12800 gives 50.
  for (int i = 0; i < 400; ++i) pcm += Le(static_cast<uint16_t>(i == 0 ? 0x8000 : 0), 2);
  return pcm;
}

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(CaptureDeviceFile, EachRecordingHoldsWhatWasHeardBetweenItsStartAndStop) {
  const auto dir = std::filesystem::temp_directory_path() / ("klv-capture-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "in.wav").string(), target = (dir / "out.wav").string();
  const std::string pcm = TestPCM();
  // Bytes after the data chunk are not part of what is heard.
  std::ofstream(source, std::ios::binary) << Wav(pcm) << "extra";

  TklvCaptureDevice_File device(source);
  EXPECT_THROW(device.Record(100), EklvCaptureError);
  device.Open();
  EXPECT_THROW(device.SaveToFile(target), EklvCaptureError) << "nothing recorded yet";
  // Three recordings, as a recorder asking for the level every 100 ms would make them.
  const struct {
    int Ticks;
    std::vector<int> Levels;
    std::string Heard;
    bool AtEnd;
  } recordings[] = {
      {1, {0}, pcm.substr(0, 1600), false},
      {2, {50, 128}, pcm.substr(1600), true},
      {2, {0, 0}, "", true},
  };
  for (const auto& r : recordings) {
    device.Start();
    std::vector<int> levels;
    // The samples of each tick, taken after it, are what it heard.
    std::string samples;
    for (int i = 0; i < r.Ticks; ++i) {
      levels.push_back(device.Level());
      std::vector<int16_t> taken;
      // Every tick is expected to return 8000, the file's sample rate, even past the end of the
      // data.
      EXPECT_EQ(8000u, device.TakeSamples(taken));
      for (int16_t v : taken) samples += Le(static_cast<uint16_t>(v), 2);
    }
    device.Stop();
    EXPECT_EQ(r.Levels, levels);
    EXPECT_EQ(r.Heard, samples);
    EXPECT_EQ(r.AtEnd, device.AtEnd());
    // A recording that heard nothing saves a header alone, which is what Wav gives for an empty
    // string.
    device.SaveToFile(target);
    EXPECT_EQ(Wav(r.Heard), ReadAll(target));
  }
  device.Close();

  // A blocking recording holds the asked time; one without level ticks, the time it lasted.
  device.Open();
  // 50 ms at 8 kHz is 400 frames, the first 800 bytes, which shows that the reopened device starts
  // at the beginning.
  device.Record(50);
  device.SaveToFile(target);
  EXPECT_EQ(Wav(pcm.substr(0, 800)), ReadAll(target));
  device.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  device.Stop();
  device.SaveToFile(target);
  const std::string heard = ReadAll(target);
  // 30 ms is at least 240 frames, 480 bytes after the 44-byte header. A sleep can run long, so the
  // comparison uses the length actually heard, starting at byte 800 where Record stopped.
  ASSERT_GE(heard.size(), 44u + 480);
  EXPECT_EQ(pcm.substr(800, heard.size() - 44), heard.substr(44));

  const struct {
    std::string Name;
    std::string Content;
    std::string Message;
  } bad[] = {
      {"absent.wav", "", "Cannot open the input file"},
      {"text.wav", "not a wave file", "is not a PCM WAV file"},
  };
  for (const auto& b : bad) {
    const std::string name = (dir / b.Name).string();
    // An empty Content leaves the file absent, which gives the open failure.
    if (!b.Content.empty()) std::ofstream(name) << b.Content;
    TklvCaptureDevice_File other(name);
    try {
      other.Open();
      ADD_FAILURE() << b.Name;
    } catch (const EklvCaptureError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(b.Message)) << e.what();
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(CaptureDeviceFile, TheDefaultInputComesFromTheRegisteredFactory) {
  // With no factory registered, the default device is the Pulse one.
  SetDefaultCaptureDeviceFactory(nullptr);
  EXPECT_NE(nullptr, dynamic_cast<TklvCaptureDevice_Pulse*>(CreateDefaultCaptureDevice().get()));
  SetDefaultCaptureDeviceFactory([] { return std::make_unique<TklvCaptureDevice_File>("x.wav"); });
  auto device = CreateDefaultCaptureDevice();
  ASSERT_NE(nullptr, dynamic_cast<TklvCaptureDevice_File*>(device.get()));
  SetDefaultCaptureDeviceFactory(nullptr);
}

} // namespace
