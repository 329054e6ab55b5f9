// Audio capture devices: the interface through which the library records from an audio input,
// and a file-fed device that "hears" a given WAV file, for tests and for feeding recorded
// speech to the programs (klv-translate --input).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/klvSysUtils.h"

namespace klv {

// A capture device failed (no input, nothing recorded, the file could not be written).
class EklvCaptureError : public Exception {
public:
  using Exception::Exception;
};

// One audio input. Use: Open, then either Record(ms) (blocking) or Start ... Stop, then
// SaveToFile, and Close (also after a failure; Close of a closed device does nothing).
class IklvCaptureDevice {
public:
  virtual ~IklvCaptureDevice() = default;

  // Opens the default input. Raises EklvCaptureError when there is none.
  virtual void Open() = 0;
  virtual bool IsOpen() const = 0;
  // Records for the given time and returns when it has passed.
  virtual void Record(unsigned milliseconds) = 0;
  // Starts recording and returns at once; Stop ends the recording.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // The current input level on a 0..128 scale (the peak of the last 100 ms). A device that
  // learns that its recording failed (the input went away, the file cannot be written) raises
  // EklvCaptureError with the reason here.
  virtual int Level() = 0;
  // Moves the samples heard since the last call (at most the last second of them) into Samples as
  // 16-bit mono PCM and returns their rate in Hz, for judging what the sound is (voice activity).
  // Returns 0 with Samples empty where the device cannot give its samples.
  virtual unsigned TakeSamples(std::vector<int16_t>& samples) {
    samples.clear();
    return 0;
  }
  // Names the file that the next recording will be saved to; call it before Start. A device that
  // streams to disk then writes the recording beside that file, so that SaveToFile to the same
  // name is a rename. Optional: without it the recording streams to the temporary folder.
  virtual void SetTargetFile(const std::string& fileName) { (void)fileName; }
  // Writes what was recorded as a WAV file. The file appears whole under its name or not at all.
  virtual void SaveToFile(const std::string& fileName) = 0;
  virtual void Close() = 0;
};

using TklvCaptureDeviceFactory = std::function<std::unique_ptr<IklvCaptureDevice>()>;

// The process-wide factory of the default input. Without a registered factory,
// CreateDefaultCaptureDevice returns the sound server's default input (TklvCaptureDevice_Pulse,
// platform/klvCaptureDevice_Pulse.h).
void SetDefaultCaptureDeviceFactory(TklvCaptureDeviceFactory factory);
std::unique_ptr<IklvCaptureDevice> CreateDefaultCaptureDevice();

// A PCM WAV file heard as if it were spoken into a microphone: one continuous sound that plays at
// its own pace while something records it. Time passes for the file in steps of 100 ms, one per
// call of Level on a device over it, so a caller that asks for the level every 100 ms (as a
// recorder does) hears the file at its own pace; past the end the level is 0. The file is read a
// block at a time as it is heard and saved, never whole into memory; one that becomes shorter
// while it is heard ends where it ends then. Levels are measured on 16-bit integer sources (0 for
// other formats). Used by the tests and by klv-translate --input.
class TklvCaptureFeed {
public:
  // Opens the file and reads its header. Raises EklvCaptureError when it cannot be read, is not a
  // PCM WAV file (with Only16Bit, not a 16-bit integer one) or has a rate below 10 Hz (which has
  // no step of a tenth of a second).
  explicit TklvCaptureFeed(const std::string& fileName, bool only16Bit = false);
  ~TklvCaptureFeed();
  TklvCaptureFeed(const TklvCaptureFeed&) = delete;
  TklvCaptureFeed& operator=(const TklvCaptureFeed&) = delete;

  const std::string& FileName() const { return FFileName; }
  unsigned SampleRate() const { return FRate; }
  // Frames (samples per channel) heard so far, and in the file.
  uint64_t Position() const { return FPosition; }
  uint64_t Frames() const { return FFrames; }
  // True once the whole file has been heard.
  bool AtEnd() const { return FPosition >= FFrames; }

  // Moves on to frame To (never back, never past the end).
  void MoveTo(uint64_t to);
  // Hears the next 100 ms and returns their peak level on a 0..128 scale.
  int Step();
  // Writes frames From to To as a WAV file in the source's format (its format chunk as it
  // stands), copied a block at a time. The file appears whole under its name or not at all.
  void Save(uint64_t from, uint64_t to, const std::string& fileName);
  // Whether the samples are 16-bit integers (whose levels and samples can be given).
  bool SixteenBit() const { return FLevels; }
  // Appends the first channel of frames From to To (16-bit sources only).
  void FirstChannel(uint64_t from, uint64_t to, std::vector<int16_t>& out);

private:
  // Reads up to Count frames from frame From into Out; returns the bytes read (whole frames).
  std::size_t ReadFrames(uint64_t from, std::size_t count, std::vector<unsigned char>& out);
  EklvCaptureError ReadError(int error) const;

  std::string FFileName;
  int FFd = -1;
  std::string FFormatChunk;
  bool FLevels = false; // 16-bit integer samples, whose peak is measured
  unsigned FRate = 0;
  unsigned FFrameBytes = 0;
  uint64_t FDataOffset = 0; // where the samples begin in the file
  uint64_t FFrames = 0;
  uint64_t FPosition = 0;
  std::vector<unsigned char> FBlock; // the 100 ms being heard
};

// A capture device over a TklvCaptureFeed. A recording holds what was heard between its Start
// and its Stop (one utterance, not the whole file); a recording during which the level was never
// asked holds the time that passed between its Start and its Stop, and Record(ms) holds the next
// ms of the file.
class TklvCaptureDevice_File : public IklvCaptureDevice {
public:
  // A device of its own over the file: every Open opens it anew, heard from its start.
  explicit TklvCaptureDevice_File(std::string sourceFileName);
  // A device over a shared feed (one device per recording, say): it goes on where the feed is.
  explicit TklvCaptureDevice_File(std::shared_ptr<TklvCaptureFeed> feed);

  const std::string& SourceFileName() const { return FSourceFileName; }
  // True once the whole source has been heard.
  bool AtEnd() const { return FOpen && FFeed->AtEnd(); }

  // Raises EklvCaptureError when the source is missing or not a PCM WAV file.
  void Open() override;
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned milliseconds) override;
  void Start() override;
  void Stop() override;
  int Level() override;
  // The first channel of 16-bit sources, heard since the last call (0 for other formats).
  unsigned TakeSamples(std::vector<int16_t>& samples) override;
  void SaveToFile(const std::string& fileName) override;
  void Close() override;

private:
  std::string FSourceFileName;
  std::shared_ptr<TklvCaptureFeed> FFeed;
  bool FOwnFeed = false;
  bool FOpen = false;
  bool FRecorded = false;
  bool FRecording = false;
  // The span of the current or last recording, in frames of the source.
  uint64_t FStartPos = 0;
  uint64_t FEndPos = 0;
  uint64_t FTakenPos = 0; // where the samples not yet taken begin
  bool FLevelAsked = false;
  std::chrono::steady_clock::time_point FStartTime;
};

} // namespace klv
