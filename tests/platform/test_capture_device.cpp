#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/klvCaptureDevice.h"
#include "platform/klvCaptureDevice_Pulse.h"

using namespace klv;

namespace {

std::string Le(uint32_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// 8 kHz mono 16-bit: 800 frames of silence, then 800 frames peaking at 12800 (level 50), then
// 400 frames peaking at -32768 (level 128).
std::string TestWAV() {
  std::string pcm;
  for (int i = 0; i < 800; ++i) pcm += Le(0, 2);
  for (int i = 0; i < 800; ++i) pcm += Le(static_cast<uint16_t>(i == 10 ? 12800 : 100), 2);
  for (int i = 0; i < 400; ++i) pcm += Le(static_cast<uint16_t>(i == 0 ? 0x8000 : 0), 2);
  return "RIFF" + Le(36 + static_cast<uint32_t>(pcm.size()), 4) + "WAVEfmt " + Le(16, 4) + Le(1, 2) + Le(1, 2) +
         Le(8000, 4) + Le(16000, 4) + Le(2, 2) + Le(16, 2) + "data" + Le(static_cast<uint32_t>(pcm.size()), 4) + pcm;
}

TEST(CaptureDeviceFile, RecordsACopyAndWalksTheLevels) {
  const auto dir = std::filesystem::temp_directory_path() / ("klv-capture-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string source = (dir / "in.wav").string(), target = (dir / "out.wav").string();
  std::ofstream(source, std::ios::binary) << TestWAV();

  TklvCaptureDevice_File device(source);
  EXPECT_THROW(device.Record(100), EklvCaptureError);
  device.Open();
  EXPECT_THROW(device.SaveToFile(target), EklvCaptureError) << "nothing recorded yet";
  device.Start();
  std::vector<int> levels;
  for (int i = 0; i < 6; ++i) levels.push_back(device.Level());
  device.Stop();
  EXPECT_EQ((std::vector<int>{0, 50, 128, 0, 0, 0}), levels);
  device.SaveToFile(target);
  device.Close();
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(TestWAV(), std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));

  TklvCaptureDevice_File absent((dir / "absent.wav").string());
  EXPECT_THROW(absent.Open(), EklvCaptureError);
  std::filesystem::remove_all(dir);
}

TEST(CaptureDeviceFile, TheDefaultInputComesFromTheRegisteredFactory) {
  SetDefaultCaptureDeviceFactory(nullptr);
  EXPECT_NE(nullptr, dynamic_cast<TklvCaptureDevice_Pulse*>(CreateDefaultCaptureDevice().get()));
  SetDefaultCaptureDeviceFactory([] { return std::make_unique<TklvCaptureDevice_File>("x.wav"); });
  auto device = CreateDefaultCaptureDevice();
  ASSERT_NE(nullptr, dynamic_cast<TklvCaptureDevice_File*>(device.get()));
  SetDefaultCaptureDeviceFactory(nullptr);
}

} // namespace
