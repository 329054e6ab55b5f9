// The one RIFF header reader and writer behind every WAV file of the platform layer: chunks of any
// size in any place before the data, the extensible form, sizes cut to the file, and the reasons
// a file is refused.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/klvWaveHeader.h"
#include "tests/support/klvTestPKI.h"

using namespace klv;

namespace {

std::string LE(uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

// The size field holds the body length without the zero pad that follows an odd body, so the next
// chunk starts at an even offset.
std::string Chunk(const std::string& id, const std::string& body) {
  return id + LE(static_cast<uint32_t>(body.size()), 4) + body + std::string(body.size() & 1, '\0');
}

// The RIFF size counts WAVE and the chunks, but not the 8 bytes of the RIFF id and the size
// itself.
std::string Riff(const std::string& chunks) {
  return "RIFF" + LE(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" + chunks;
}

// Writes the bytes to h.wav and reads its header through a descriptor, which is closed whether
// ReadWaveHeader returns or throws; the rethrow lets callers check the error.
TklvWaveLayout Parse(const klvtest::TTempDir& dir, const std::string& bytes) {
  const std::string name = dir.File("h.wav");
  klvtest::WriteFile(name, bytes);
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  try {
    TklvWaveLayout layout = ReadWaveHeader(fd);
    ::close(fd);
    return layout;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

} // namespace

TEST(WaveHeader, WrittenHeadersAreTheCanonicalFormAndReadBack) {
  klvtest::TTempDir dir;
  const std::string header = WaveFileHeader(WavePCMFormatChunk(22050, 1), 4);
  EXPECT_EQ(
      std::string("RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0data\x04\0\0\0", 44),
      header);
  const TklvWaveLayout layout = Parse(dir, header + "abcd");
  EXPECT_EQ(1u, layout.Format.Format);
  EXPECT_EQ(22050u, layout.Format.SampleRate);
  // The data starts right after the 44-byte header, and all 4 bytes written after it are
  // available.
  EXPECT_EQ(44u, layout.DataOffset);
  EXPECT_EQ(4u, layout.AvailableBytes());
  // Samples of an odd size are followed by a pad byte, which the RIFF size counts.
  EXPECT_EQ(LE(4 + 24 + 8 + 3 + 1, 4), WaveFileHeader(WavePCMFormatChunk(8000, 1, 8), 3).substr(4, 4));
}

TEST(WaveHeader, ChunksAnywhereBeforeTheDataAndTheExtensibleFormAreRead) {
  klvtest::TTempDir dir;
  // The extensible form: 40 bytes whose sub-format (IEEE float) names the encoding.
  const std::string extensible = LE(0xFFFE, 2) + LE(2, 2) + LE(48000, 4) + LE(48000 * 8, 4) + LE(8, 2) + LE(32, 2) +
                                 LE(22, 2) + LE(32, 2) + LE(3, 4) + LE(3, 2) + std::string(14, 'g');
  const std::string pcm = WavePCMFormatChunk(16000, 1);
  // Offsets are the 12-byte RIFF header plus every earlier chunk with its 8-byte header and pad,
  // plus the data chunk's own 8. LIST takes 12 and fmt 24, giving 56. fmt plus fact (14) gives 58.
  // An extensible fmt of 48 gives 68. The last file declares 1000 data bytes but holds 4, and its
  // RIFF size leaves the data chunk out; the available count is cut to the 4 present.
  const struct {
    const char* What;
    std::string File;
    unsigned Format, Rate;
    uint64_t DataOffset, Available;
  } cases[] = {
      {"odd chunk first", Riff(Chunk("LIST", "abc") + Chunk("fmt ", pcm) + Chunk("data", "wxyz")), 1, 16000, 56, 4},
      {"chunk between", Riff(Chunk("fmt ", pcm) + Chunk("fact", "12345") + Chunk("data", "wxyz")), 1, 16000, 58, 4},
      {"extensible", Riff(Chunk("fmt ", extensible) + Chunk("data", std::string(16, 's'))), 3, 48000, 68, 16},
      {"declared beyond the end", Riff(Chunk("fmt ", pcm)) + "data" + LE(1000, 4) + "wxyz", 1, 16000, 44, 4},
  };
  for (const auto& c : cases) {
    const TklvWaveLayout layout = Parse(dir, c.File);
    EXPECT_EQ(c.Format, layout.Format.Format) << c.What;
    EXPECT_EQ(c.Rate, layout.Format.SampleRate) << c.What;
    EXPECT_EQ(c.DataOffset, layout.DataOffset) << c.What;
    EXPECT_EQ(c.Available, layout.AvailableBytes()) << c.What;
  }
  // FormatChunk keeps the whole 40-byte body, while Format reports the sub-format's code 3 rather
  // than the tag 0xFFFE.
  EXPECT_EQ(extensible, Parse(dir, cases[2].File).FormatChunk) << "kept as it stands";
}

TEST(WaveHeader, FilesThatDescribeNoAudioAreRefusedWithTheReason) {
  klvtest::TTempDir dir;
  const std::string pcm = WavePCMFormatChunk(16000, 1);
  // Messages must match in full. The broken chunk holds 14 of the 16 bytes a PCM format needs, and
  // data placed before fmt is refused even though both chunks are whole.
  const struct {
    std::string File;
    const char* Reason;
  } cases[] = {
      {"not a wave file at all", "not a WAV file"},
      {Riff(Chunk("fmt ", pcm)), "no audio data"},
      {Riff(Chunk("fmt ", pcm.substr(0, 14)) + Chunk("data", "wxyz")), "a broken format chunk"},
      {Riff(Chunk("data", "wxyz") + Chunk("fmt ", pcm)), "the audio data comes before its format"},
  };
  for (const auto& c : cases) {
    try {
      Parse(dir, c.File);
      // Reaching this line means a file that should be refused was accepted.
      ADD_FAILURE() << c.Reason;
    } catch (const EklvWaveHeaderError& e) {
      EXPECT_STREQ(c.Reason, e.what());
    }
  }
}
