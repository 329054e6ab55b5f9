// Audio capture devices: the interface through which the library records from an audio input,
// and a file-fed device that "hears" a given WAV file, for tests and for feeding recorded
// speech to the programs.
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
  virtual void Record(unsigned Milliseconds) = 0;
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
  virtual unsigned TakeSamples(std::vector<int16_t>& Samples) {
    Samples.clear();
    return 0;
  }
  // Names the file that the next recording will be saved to; call it before Start. A device that
  // streams to disk then writes the recording beside that file, so that SaveToFile to the same
  // name is a rename. Optional: without it the recording streams to the temporary folder.
  virtual void SetTargetFile(const std::string& FileName) { (void)FileName; }
  // Writes what was recorded as a WAV file. The file appears whole under its name or not at all.
  virtual void SaveToFile(const std::string& FileName) = 0;
  virtual void Close() = 0;
};

using TklvCaptureDeviceFactory = std::function<std::unique_ptr<IklvCaptureDevice>()>;

// The process-wide factory of the default input. Without a registered factory,
// CreateDefaultCaptureDevice returns the sound server's default input (TklvCaptureDevice_Pulse,
// platform/klvCaptureDevice_Pulse.h).
void SetDefaultCaptureDeviceFactory(TklvCaptureDeviceFactory Factory);
std::unique_ptr<IklvCaptureDevice> CreateDefaultCaptureDevice();

// A capture device fed from a PCM WAV file, heard as if it were spoken into a microphone. Time
// passes for the file in steps of 100 ms, one per call of Level, so a caller that asks for the
// level every 100 ms hears the file at its own pace; past the end the level is 0. A recording
// holds what was heard between its Start and its Stop (one utterance, not the whole file); a
// recording during which the level was never asked holds the time that passed between its Start
// and its Stop, and Record(ms) holds the next ms of the file. Saving writes that span as a WAV
// file in the source's format. Levels are measured on 16-bit sources (0 for other formats).
class TklvCaptureDevice_File : public IklvCaptureDevice {
public:
  explicit TklvCaptureDevice_File(std::string SourceFileName);

  const std::string& SourceFileName() const { return FSourceFileName; }
  // True once the whole source has been heard.
  bool AtEnd() const { return FOpen && FPos >= FFrames; }

  // Raises EklvCaptureError when the source is missing or not a PCM WAV file.
  void Open() override;
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned Milliseconds) override;
  void Start() override;
  void Stop() override;
  int Level() override;
  // The first channel of 16-bit sources, heard since the last call (0 for other formats).
  unsigned TakeSamples(std::vector<int16_t>& Samples) override;
  void SaveToFile(const std::string& FileName) override;
  void Close() override;

private:
  void Load();

  std::string FSourceFileName;
  bool FOpen = false;
  bool FRecorded = false;
  bool FRecording = false;
  // The source: its format chunk as it stands, where its samples are, and the peak level of
  // every 100 ms.
  std::string FFormat;
  unsigned FFrameBytes = 0;
  unsigned FRate = 0;
  uint64_t FDataOffset = 0;
  uint64_t FFrames = 0;
  std::vector<int> FLevels;
  // Frames heard so far, and the span of the current or last recording.
  uint64_t FPos = 0;
  uint64_t FStartPos = 0;
  uint64_t FEndPos = 0;
  uint64_t FTakenPos = 0;  // where the samples not yet taken begin
  unsigned FBits = 0;
  bool FLevelAsked = false;
  std::chrono::steady_clock::time_point FStartTime;
};

} // namespace klv
