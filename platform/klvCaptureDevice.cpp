/*
 * Picks the process-wide default capture device and implements the file-fed capture.
 * TklvCaptureFeed reads a WAV header once, then reads frames by offset as time passes for it in
 * 100 ms steps. TklvCaptureDevice_File turns Start, Stop, Record and Level into moves of the
 * feed's position, and records each recording as a span of frames that SaveToFile copies into a
 * new WAV file. The feed's position only moves forward, so devices that share one feed go on where
 * the last one stopped.
 */
#include "platform/klvCaptureDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/klvCaptureDevice_Pulse.h"
#include "platform/klvWaveHeader.h"

namespace klv {

namespace {

// Guards GFactory, which may be set and read from different threads.
std::mutex GFactoryLock;
TklvCaptureDeviceFactory GFactory;

// Bytes of samples copied at a time when a recording is saved.
constexpr std::size_t KCopyBytes = 256 * 1024;

} // namespace

void SetDefaultCaptureDeviceFactory(TklvCaptureDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(factory);
}

std::unique_ptr<IklvCaptureDevice> CreateDefaultCaptureDevice() {
  TklvCaptureDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    // The factory is copied under the lock and called after the lock is released, so the lock is
    // not held while it runs.
    factory = GFactory;
  }
  if (factory) {
    // A factory that returns null also falls back to the sound server's device.
    if (auto device = factory()) return device;
  }
  return std::make_unique<TklvCaptureDevice_Pulse>();
}

// ---- TklvCaptureFeed ----

TklvCaptureFeed::TklvCaptureFeed(const std::string& fileName, bool only16Bit) : FFileName(fileName) {
  FFd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (FFd < 0) throw EklvCaptureError("Cannot open the input file \"" + fileName + "\": " + std::strerror(errno));
  // Any failure after the open closes the descriptor before rethrowing, because the destructor
  // does not run when a constructor throws.
  try {
    const EklvCaptureError notWave("The input file \"" + fileName + "\" is not a " + (only16Bit ? "16-bit " : "") +
                                   "PCM WAV file");
    TklvWaveLayout layout;
    try {
      layout = ReadWaveHeader(FFd);
    } catch (const EklvWaveHeaderError&) {
      throw notWave;
    } catch (const EklvWaveFileError& e) {
      throw EklvCaptureError("Cannot read the input file \"" + fileName + "\": " + e.what());
    }
    const TklvWaveFormat& f = layout.Format;
    // Float (format 3) and non-16-bit integer files are still accepted unless only16Bit is set,
    // but their level reads 0 and they give no samples.
    FLevels = f.Format == 1 && f.BitsPerSample == 16;
    // A frame holds one sample of every channel (the levels and the first channel are read so).
    if ((f.Format != 1 && f.Format != 3) || (only16Bit && !FLevels) || f.Channels == 0 || f.SampleRate == 0 ||
        f.BlockAlign < f.Channels * ((f.BitsPerSample + 7) / 8) || f.BlockAlign == 0)
      throw notWave;
    // The file is heard in steps of a tenth of a second: a rate below 10 Hz has no step.
    if (f.SampleRate < 10)
      throw EklvCaptureError("The input file \"" + fileName + "\" has a sample rate of " +
                             std::to_string(f.SampleRate) + " Hz; at least 10 Hz is needed");
    FFormatChunk = layout.FormatChunk;
    FRate = f.SampleRate;
    FFrameBytes = f.BlockAlign;
    FDataOffset = layout.DataOffset;
    // Only whole frames count: 1001 available bytes at 4 bytes a frame give 250 frames.
    FFrames = layout.AvailableBytes() / FFrameBytes;
  } catch (...) {
    ::close(FFd);
    throw;
  }
}

TklvCaptureFeed::~TklvCaptureFeed() { ::close(FFd); }

EklvCaptureError TklvCaptureFeed::ReadError(int error) const {
  return EklvCaptureError("Cannot read the input file \"" + FFileName + "\": " + std::strerror(error));
}

// A negative byte count is treated as a failure reported in errno. A short read means the file
// shrank, so FFrames is cut to where the data ended and later steps stop there.
std::size_t TklvCaptureFeed::ReadFrames(uint64_t from, std::size_t count, std::vector<unsigned char>& out) {
  out.resize(count * FFrameBytes);
  const long long n = ReadWaveBytes(FFd, out.data(), out.size(), FDataOffset + from * FFrameBytes);
  if (n < 0) throw ReadError(errno);
  const std::size_t frames = static_cast<std::size_t>(n) / FFrameBytes;
  if (frames < count) FFrames = std::min(FFrames, from + frames);
  return frames * FFrameBytes;
}

void TklvCaptureFeed::MoveTo(uint64_t to) { FPosition = std::max(FPosition, std::min(FFrames, to)); }

int TklvCaptureFeed::Step() {
  const uint64_t from = FPosition;
  if (from >= FFrames) return 0;
  // One step is a tenth of the rate: 4410 frames at 44100 Hz. The 10 Hz minimum guarantees at
  // least one frame.
  const uint64_t to = std::min(FFrames, from + FRate / 10);
  int peak = 0;
  if (FLevels) {
    const std::size_t bytes = ReadFrames(from, static_cast<std::size_t>(to - from), FBlock);
    // Takes the peak over every little-endian sample of every channel. Dividing by 256 maps 32767
    // to 127 and -32768 to 128, the cap.
    for (std::size_t i = 0; i + 1 < bytes; i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(FBlock[i] | (FBlock[i + 1] << 8)))));
  }
  // FFrames may have shrunk inside ReadFrames, so the end is clamped again.
  FPosition = std::min(to, FFrames);
  return std::min(128, peak / 256);
}

// Uses the first two bytes of each frame, which hold the first channel's sample.
void TklvCaptureFeed::FirstChannel(uint64_t from, uint64_t to, std::vector<int16_t>& out) {
  if (!FLevels || to <= from) return;
  std::vector<unsigned char> block;
  const std::size_t bytes = ReadFrames(from, static_cast<std::size_t>(to - from), block);
  for (std::size_t i = 0; i + FFrameBytes <= bytes; i += FFrameBytes)
    out.push_back(static_cast<int16_t>(block[i] | (block[i + 1] << 8)));
}

void TklvCaptureFeed::Save(uint64_t from, uint64_t to, const std::string& fileName) {
  const auto fail = [&fileName](const std::string& why) {
    return EklvCaptureError("Cannot write the audio file \"" + fileName + "\": " + why);
  };
  const uint64_t dataBytes = (to - from) * FFrameBytes;
  const std::string header = WaveFileHeader(FFormatChunk, dataBytes);
  // Written under a temporary name beside the target and renamed, so the target never holds a part.
  const std::string temp = fileName + ".part";
  try {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw fail(std::strerror(errno));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // The samples go across a block at a time.
    std::vector<unsigned char> block;
    // At 4 bytes a frame, 256 KiB gives 65536 frames per read; frames larger than the block still
    // copy one at a time.
    const std::size_t blockFrames = std::max<std::size_t>(1, KCopyBytes / FFrameBytes);
    // A failed stream ends the loop early; the check after close then reports it.
    for (uint64_t at = from; at < to && out;) {
      const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(blockFrames, to - at));
      const std::size_t got = ReadFrames(at, count, block);
      if (got < count * FFrameBytes)
        throw EklvCaptureError("The input file \"" + FFileName + "\" has become shorter while it was heard");
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(got));
      at += count;
    }
    // RIFF chunks have even length, so odd sample data gets a pad byte.
    if (dataBytes & 1) out.put('\0');
    out.close();
    if (!out) throw fail("writing failed");
  } catch (...) {
    std::remove(temp.c_str());
    throw;
  }
  std::error_code ec;
  // The error_code form reports a failure without throwing, so the temporary file can be removed
  // first.
  std::filesystem::rename(temp, fileName, ec);
  if (ec) {
    std::remove(temp.c_str());
    throw fail(ec.message());
  }
}

// ---- TklvCaptureDevice_File ----

TklvCaptureDevice_File::TklvCaptureDevice_File(std::string sourceFileName)
    : FSourceFileName(std::move(sourceFileName)), FOwnFeed(true) {}

// FOwnFeed stays false, so Open and Close neither replace nor drop the shared feed.
TklvCaptureDevice_File::TklvCaptureDevice_File(std::shared_ptr<TklvCaptureFeed> feed)
    : FSourceFileName(feed->FileName()), FFeed(std::move(feed)) {}

void TklvCaptureDevice_File::Open() {
  if (FOwnFeed) {
    // The old feed is released before the new one is made, so the file is opened anew and heard
    // from frame 0.
    FFeed.reset();
    FFeed = std::make_shared<TklvCaptureFeed>(FSourceFileName);
  }
  FOpen = true;
  FRecorded = FRecording = false;
  // Every span starts empty at the feed's current position.
  FStartPos = FEndPos = FTakenPos = FFeed->Position();
}

void TklvCaptureDevice_File::Record(unsigned milliseconds) {
  Start();
  // 1500 ms at 16000 Hz moves 24000 frames. Setting FLevelAsked keeps Stop from moving again by
  // wall-clock time.
  FFeed->MoveTo(FFeed->Position() + uint64_t{milliseconds} * FFeed->SampleRate() / 1000);
  FLevelAsked = true;
  Stop();
}

void TklvCaptureDevice_File::Start() {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  FRecording = true;
  FStartPos = FFeed->Position();
  FLevelAsked = false;
  FStartTime = std::chrono::steady_clock::now();
}

void TklvCaptureDevice_File::Stop() {
  if (!FRecording) return;
  FRecording = false;
  if (!FLevelAsked) {
    // Nobody listened in steps: the recording lasted as long as it took.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStartTime);
    // Two seconds at 8000 Hz moves to 16000 frames past FStartPos. MoveTo never goes back or past
    // the end.
    FFeed->MoveTo(FStartPos + static_cast<uint64_t>(elapsed.count()) * FFeed->SampleRate() / 1000);
  }
  FEndPos = FFeed->Position();
  FRecorded = true;
}

int TklvCaptureDevice_File::Level() {
  if (!FOpen) return 0;
  FLevelAsked = true;
  return FFeed->Step();
}

unsigned TklvCaptureDevice_File::TakeSamples(std::vector<int16_t>& samples) {
  samples.clear();
  // For other formats FTakenPos is left unchanged.
  if (!FOpen || !FFeed->SixteenBit()) return 0;
  // At most the last second of what was heard since the last call.
  const uint64_t position = FFeed->Position();
  const unsigned rate = FFeed->SampleRate();
  // At position 40000 and 16000 Hz, nothing before 24000 is given. If 30000 was taken last, frames
  // 30000 to 40000 are appended.
  FTakenPos = std::max(FTakenPos, position - std::min<uint64_t>(position, rate));
  FFeed->FirstChannel(FTakenPos, position, samples);
  FTakenPos = position;
  return rate;
}

void TklvCaptureDevice_File::SaveToFile(const std::string& fileName) {
  // Needs a Stop after a Start or Record since the last Open.
  if (!FOpen || !FRecorded) throw EklvCaptureError("Nothing has been recorded");
  FFeed->Save(FStartPos, FEndPos, fileName);
}

void TklvCaptureDevice_File::Close() {
  FOpen = false;
  FRecording = false;
  FRecorded = false;
  // A shared feed is kept, so another device over it goes on from here.
  if (FOwnFeed) FFeed.reset();
}

} // namespace klv
