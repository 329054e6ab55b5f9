// The file behind klv-translate --input, heard a block at a time by one device per recording:
// what each step hears and what each recording saves are the file's own samples at the place
// heard, however the file is laid out and however many blocks a recording spans.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/klvCaptureDevice.h"
#include "tests/support/klvTestPKI.h"

using namespace klv;

namespace {

void PutLE(std::string& d, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Chunk(const char* id, const std::string& body) {
  std::string c = id;
  PutLE(c, static_cast<uint32_t>(body.size()), 4);
  c += body;
  if (body.size() & 1) c.push_back('\0');
  return c;
}

// 16-bit stereo at 48 kHz: quiet samples that differ from frame to frame, and a loud right
// channel (negative) from 2.0 s to 2.1 s.
constexpr unsigned KRate = 48000;

std::string Samples(double seconds) {
  std::string pcm;
  const auto frames = static_cast<unsigned>(KRate * seconds);
  for (unsigned i = 0; i < frames; ++i) {
    const bool loud = i >= 2 * KRate && i < 2 * KRate + KRate / 10;
    PutLE(pcm, (i * 37) % 200, 2);
    PutLE(pcm, loud ? static_cast<uint16_t>(-20000) : (i * 53) % 200, 2);
  }
  return pcm;
}

} // namespace

TEST(CaptureFeed, StepsAndRecordingsHoldTheFilesSamplesAtThePlaceHeard) {
  klvtest::TTempDir dir;
  std::string fmt;
  PutLE(fmt, 1, 2);
  PutLE(fmt, 2, 2);
  PutLE(fmt, KRate, 4);
  PutLE(fmt, KRate * 4, 4);
  PutLE(fmt, 4, 2);
  PutLE(fmt, 16, 2);
  const std::string pcm = Samples(5.0);
  // A chunk of odd size before the format puts the samples at an offset of no round number.
  const std::string body = "WAVE" + Chunk("LIST", "abc") + Chunk("fmt ", fmt) + Chunk("data", pcm);
  std::string file = "RIFF";
  PutLE(file, static_cast<uint32_t>(body.size()), 4);
  klvtest::WriteFile(dir.File("in.wav"), file + body);

  const auto feed = std::make_shared<TklvCaptureFeed>(dir.File("in.wav"), true);
  // Half a second passes unheard, then three seconds are recorded: more than one block of what a
  // recording saves.
  auto first = std::make_unique<TklvCaptureDevice_File>(feed);
  first->Open();
  first->Record(500);
  auto second = std::make_unique<TklvCaptureDevice_File>(feed);
  second->Open();
  second->Start();
  std::vector<int> levels;
  for (int i = 0; i < 30; ++i) levels.push_back(second->Level());
  second->Stop();
  second->SaveToFile(dir.File("out.wav"));
  std::vector<int> expected(30, 0);
  expected[15] = 20000 / 256; // 2.0 s to 2.1 s
  EXPECT_EQ(expected, levels);

  const std::string saved = klvtest::ReadFile(dir.File("out.wav"));
  ASSERT_EQ(44 + 3 * KRate * 4, saved.size());
  EXPECT_EQ(std::string("RIFF"), saved.substr(0, 4));
  EXPECT_EQ(std::string("WAVEfmt ") + std::string("\x10\0\0\0", 4) + fmt, saved.substr(8, 28));
  EXPECT_TRUE(saved.substr(44) == pcm.substr(KRate / 2 * 4, 3 * KRate * 4)) << "not the samples heard";

  // The rest of the file is heard to its end.
  second->Start();
  int steps = 0;
  while (!feed->AtEnd() && steps < 100) {
    second->Level();
    ++steps;
  }
  EXPECT_EQ(15, steps);
  EXPECT_EQ(0, second->Level());
  second->Close();
}

// A frame must hold one sample of every channel: the levels and the first channel are read from
// each frame's first bytes. A format whose frame is smaller is no audio the feed can hear; one
// whose frame is padded is heard from the first bytes of each frame.
TEST(CaptureFeed, AFrameSmallerThanItsSamplesIsRefused) {
  klvtest::TTempDir dir;
  const struct {
    unsigned Channels, Bits, BlockAlign;
    bool Heard;
  } cases[] = {
      {1, 16, 1, false}, {2, 16, 2, false}, {1, 24, 2, false}, {1, 16, 2, true}, {1, 16, 4, true}, {2, 16, 4, true},
  };
  for (const auto& c : cases) {
    std::string fmt;
    PutLE(fmt, 1, 2);
    PutLE(fmt, c.Channels, 2);
    PutLE(fmt, 16000, 4);
    PutLE(fmt, 16000 * c.BlockAlign, 4);
    PutLE(fmt, c.BlockAlign, 2);
    PutLE(fmt, c.Bits, 2);
    // Ten frames: each starts with its number as a 16-bit sample.
    std::string pcm;
    for (unsigned i = 0; i < 10; ++i) {
      PutLE(pcm, i, 2);
      pcm.append(c.BlockAlign > 2 ? c.BlockAlign - 2 : 0, '\x7f');
    }
    const std::string body = "WAVE" + Chunk("fmt ", fmt) + Chunk("data", pcm.substr(0, 10 * c.BlockAlign));
    std::string file = "RIFF";
    PutLE(file, static_cast<uint32_t>(body.size()), 4);
    klvtest::WriteFile(dir.File("in.wav"), file + body);
    const std::string what = std::to_string(c.Channels) + " x " + std::to_string(c.Bits) + " bits in " +
                             std::to_string(c.BlockAlign) + " bytes";
    if (!c.Heard) {
      EXPECT_THROW(TklvCaptureFeed(dir.File("in.wav")), EklvCaptureError) << what;
      continue;
    }
    TklvCaptureFeed feed(dir.File("in.wav"));
    std::vector<int16_t> first;
    feed.FirstChannel(0, feed.Frames(), first);
    EXPECT_EQ((std::vector<int16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), first) << what;
  }
}
