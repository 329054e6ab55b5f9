/*
 * Presents a 16-bit PCM WAV file as a microphone. The constructor walks the RIFF chunks to find
 * the sample format and where the samples start, and keeps only the descriptor open. Each
 * TklvInputFeedDevice made by CreateDevice shares the feed's frame position and peak. Level reads
 * the next tenth of a second and moves the position on, while Start and Stop mark the span a
 * recording covers. SaveToFile later reads that span back from the file in blocks and writes it as
 * a new WAV file.
 */
#include "cli/klvTranslate_InputFeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace klv {

namespace {

// Little-endian value of Bytes bytes, built from the last byte down; for example the bytes 0x10
// 0x27 with Bytes 2 give 0x2710, which is 10000.
uint32_t LE(const unsigned char* P, int Bytes) {
  uint32_t v = 0;
  for (int i = Bytes - 1; i >= 0; --i) v = (v << 8) | P[i];
  return v;
}

// Appends the lowest Bytes bytes of V, least significant first, which mirrors LE; for example
// 16000 with Bytes 4 appends 0x80 0x3E 0x00 0x00.
void PutLE(std::string& D, uint32_t V, int Bytes) {
  for (int i = 0; i < Bytes; ++i) D.push_back(static_cast<char>((V >> (8 * i)) & 0xFF));
}

// Reads Size bytes at Offset; returns how many were there, or -1 (errno set) when reading failed.
ssize_t ReadAt(int Fd, void* Buffer, size_t Size, uint64_t Offset) {
  // pread can return fewer bytes than asked, so the loop keeps reading at the advanced offset
  // until Size bytes are in or the file ends.
  size_t done = 0;
  while (done < Size) {
    const ssize_t n = ::pread(Fd, static_cast<char*>(Buffer) + done, Size - done, static_cast<off_t>(Offset + done));
    // A read cut short by a signal is retried rather than reported as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: the count so far is returned, so a caller sees a short read, not an error.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Bytes of samples copied at a time when a recording is saved.
constexpr size_t KCopyBytes = 256 * 1024;

} // namespace

TklvInputFeed::TklvInputFeed(const std::string& FileName) : FFileName(FileName) {
  // O_CLOEXEC keeps the descriptor out of any program started by this process.
  FFd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) throw EklvCaptureError("Cannot open the input file \"" + FileName + "\": " + std::strerror(errno));
  // Every failure after the open lands in the catch below, which closes the descriptor because the
  // destructor does not run for a constructor that throws.
  try {
    struct stat st;
    if (::fstat(FFd, &st) != 0) throw ReadError(errno);
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const EklvCaptureError notWav("The input file \"" + FileName + "\" is not a 16-bit PCM WAV file");
    // Reads the Size bytes at Offset of the header, which must be there.
    const auto read = [&](unsigned char* Buffer, size_t Size, uint64_t Offset) {
      const ssize_t n = ReadAt(FFd, Buffer, Size, Offset);
      if (n < 0) throw ReadError(errno);
      if (static_cast<size_t>(n) < Size) throw notWav;
    };
    unsigned char head[12];
    // Anything shorter than the 12-byte RIFF header cannot be a WAV file.
    if (fileSize < 12) throw notWav;
    read(head, 12, 0);
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) throw notWav;
    bool haveFormat = false;
    // Walks the chunks while a whole 8-byte chunk header still fits in the file. The format chunk
    // must come before the data chunk: a data chunk met first is skipped like any other.
    for (uint64_t pos = 12; pos + 8 <= fileSize;) {
      unsigned char chunk[8];
      read(chunk, 8, pos);
      const uint64_t size = LE(chunk + 4, 4);
      const uint64_t body = pos + 8;
      // A chunk that claims more than the file holds is taken as far as the file goes; for example
      // a data chunk of 32000 bytes with only 20000 left yields 10000 mono frames.
      const uint64_t avail = std::min(size, fileSize - body);
      if (std::memcmp(chunk, "fmt ", 4) == 0 && avail >= 16) {
        unsigned char fmt[16];
        read(fmt, 16, body);
        // Format tag 1 is PCM, and bits per sample must be 16. Any other value rejects the file.
        if (LE(fmt, 2) != 1 || LE(fmt + 14, 2) != 16) throw notWav;
        FChannels = static_cast<uint16_t>(LE(fmt + 2, 2));
        FSampleRate = LE(fmt + 4, 4);
        // The file is heard in steps of a tenth of a second: a rate below 10 Hz has no step.
        if (FChannels > 0 && FSampleRate < 10)
          throw EklvCaptureError("The input file \"" + FileName + "\" has a sample rate of " +
                                 std::to_string(FSampleRate) + " Hz; at least 10 Hz is needed");
        // A format chunk with zero channels leaves haveFormat false, so the data chunk is not
        // taken and the file ends as "not a WAV file".
        haveFormat = FChannels > 0;
      } else if (std::memcmp(chunk, "data", 4) == 0 && haveFormat) {
        FDataOffset = body;
        // Bytes divided by 2 bytes per sample and by the channel count; for example 64000 bytes of
        // stereo give 16000 frames, and an odd trailing byte is dropped.
        FFrames = static_cast<size_t>(avail / 2 / FChannels);
        return;
      }
      // Chunks are padded to an even size, so a chunk of size 7 is followed by one pad byte and
      // the next header starts 16 bytes after this one.
      pos = body + size + (size & 1);
    }
    // Reached when the chunks ran out before a data chunk followed a usable format chunk.
    throw notWav;
  } catch (...) {
    ::close(FFd);
    throw;
  }
}

TklvInputFeed::~TklvInputFeed() { ::close(FFd); }

EklvCaptureError TklvInputFeed::ReadError(int Error) const {
  return EklvCaptureError("Cannot read the input file \"" + FFileName + "\": " + std::strerror(Error));
}

size_t TklvInputFeed::ReadFrames(size_t From, size_t Count, std::vector<unsigned char>& Out) {
  // 16-bit samples: 2 bytes per channel, so a stereo frame is 4 bytes.
  const size_t frameBytes = size_t{FChannels} * 2;
  Out.resize(Count * frameBytes);
  const ssize_t n = ReadAt(FFd, Out.data(), Out.size(), FDataOffset + uint64_t{From} * frameBytes);
  if (n < 0) throw ReadError(errno);
  const size_t frames = static_cast<size_t>(n) / frameBytes;
  // A short read means the file is now shorter than when it was opened, so the frame count is
  // lowered to where it ends. AtEnd and later reads then stop there.
  if (frames < Count) FFrames = std::min(FFrames, From + frames);
  return frames * frameBytes;
}

// One recording over the shared feed.
class TklvInputFeedDevice : public IklvCaptureDevice {
public:
  // Holds a reference, so the feed must outlive every device it created.
  explicit TklvInputFeedDevice(TklvInputFeed& Feed) : FFeed(Feed) {}

  void Open() override { FOpen = true; }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned Milliseconds) override {
    Start();
    // Moves the shared position by the frames the span lasts at the file's rate, without reading
    // them; for example 100 ms at 16000 Hz is 1600 frames, stopped at the end of the file.
    FFeed.FPosition = std::min(FFeed.FFrames, FFeed.FPosition + FFeed.FSampleRate * Milliseconds / 1000);
    Stop();
  }
  void Start() override {
    if (!FOpen) throw EklvCaptureError("The audio input is not open");
    // A recording starts at the current shared position, and the peak is reset so that
    // HeardSoundSinceStart covers this recording only.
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
    // One call hears a tenth of a second: at 16000 Hz, 1600 frames. The constructor's 10 Hz
    // minimum keeps this step above zero.
    const size_t step = FFeed.FSampleRate / 10;
    const size_t from = FFeed.FPosition;
    const size_t to = std::min(FFeed.FFrames, from + step);
    const size_t bytes = FFeed.ReadFrames(from, to - from, FFeed.FBlock);
    int peak = 0;
    for (size_t i = 0; i + 1 < bytes; i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(LE(FFeed.FBlock.data() + i, 2)))));
    // ReadFrames may have lowered FFrames when the file shrank, so the position is clamped to the
    // new end.
    FFeed.FPosition = std::min(to, FFeed.FFrames);
    // Scales the 0..32768 peak to 0..128; for example a peak of 12800 gives 50, and -32768 gives
    // 128.
    const int level = std::min(128, peak / 256);
    FFeed.FPeakSinceStart = std::max(FFeed.FPeakSinceStart, level);
    return level;
  }
  void SaveToFile(const std::string& FileName) override {
    if (!FRecorded) throw EklvCaptureError("Nothing has been recorded");
    // The span from Start to Stop, in bytes; for example 1600 mono frames give 3200 bytes.
    const size_t bytes = (FEnd - FStart) * FFeed.FChannels * 2;
    std::string out = "RIFF";
    // RIFF size counts everything after this field: the 36 remaining header bytes plus the
    // samples. The whole header is 44 bytes.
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
    // Writes to a side file and renames it at the end, so FileName never holds a half-written
    // recording. Any failure removes the side file.
    const std::string temp = FileName + ".part";
    try {
      std::ofstream f(temp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
      // The samples go across a block at a time.
      std::vector<unsigned char> block;
      // Frames per block of about 256 KiB. For example mono gives 131072 frames. max keeps the
      // count at least 1.
      const size_t blockFrames = std::max<size_t>(1, KCopyBytes / (FFeed.FChannels * 2u));
      for (size_t at = FStart; at < FEnd && f;) {
        const size_t count = std::min(blockFrames, FEnd - at);
        const size_t got = FFeed.ReadFrames(at, count, block);
        // The span was heard earlier, so a short read now means the file shrank meanwhile; the
        // recording would be incomplete.
        if (got < count * FFeed.FChannels * 2)
          throw EklvCaptureError("The input file \"" + FFeed.FFileName + "\" has become shorter while it was heard");
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(got));
        at += count;
      }
      f.close();
      if (!f) throw EklvCaptureError("Cannot write the recording \"" + FileName + "\"");
    } catch (...) {
      std::remove(temp.c_str());
      throw;
    }
    // A failed rename also removes the side file, so nothing is left behind.
    if (std::rename(temp.c_str(), FileName.c_str()) != 0) {
      std::remove(temp.c_str());
      throw EklvCaptureError("Cannot write the recording \"" + FileName + "\"");
    }
  }
  void Close() override {
    // Closing ends a recording still running, so it can still be saved.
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

// Each call gives a new device over the same position, so a second recording continues where the
// first stopped.
std::unique_ptr<IklvCaptureDevice> TklvInputFeed::CreateDevice() {
  return std::make_unique<TklvInputFeedDevice>(*this);
}

} // namespace klv
