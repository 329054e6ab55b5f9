// Audio capture from the sound server (the PulseAudio client API, which PipeWire desktops serve
// too): records an input as 16 kHz mono 16-bit PCM, streamed to a WAV file on disk.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/klvCaptureDevice.h"

namespace klv {

// One input of the sound server.
struct TklvAudioSource {
  std::string Name;        // what TklvCaptureDevice_Pulse takes ("vmic", "vsink.monitor")
  std::string Description; // the server's human-readable name
  bool IsMonitor = false;  // the monitor of an output (what the computer plays)
  bool IsDefault = false;  // the server's default input
};

// The sound server's inputs, in the server's order. Raises EklvCaptureError with the server's
// reason when it cannot be reached.
std::vector<TklvAudioSource> ListAudioSources();

// Records one input of the sound server. Source: empty for the server's default input, or the
// name of any source (for example the monitor of the speakers, to hear what the computer plays).
//
// Open checks that the server answers and the source exists; Start opens the stream, and the
// client library's thread writes each packet as it arrives to a temporary file (beside the file
// named by SetTargetFile, or in the temporary folder), so only a packet and the file's buffer are
// ever in memory and no thread of ours wakes per packet; Stop ends the stream and finishes the WAV
// header; SaveToFile renames (or, across file systems, copies and renames) the temporary file to
// its name. Failures raise EklvCaptureError with the server's reason, e.g.
// "Cannot open the audio input "x": No such entity". A recording that the server breaks off
// raises its reason from Stop.
//
// Open, Start, Stop, SaveToFile and Close are called on one thread; Level may be called from any.
class TklvCaptureDevice_Pulse : public IklvCaptureDevice {
public:
  explicit TklvCaptureDevice_Pulse(std::string source = {});
  ~TklvCaptureDevice_Pulse() override;
  TklvCaptureDevice_Pulse(const TklvCaptureDevice_Pulse&) = delete;
  TklvCaptureDevice_Pulse& operator=(const TklvCaptureDevice_Pulse&) = delete;

  const std::string& Source() const { return FSource; }

  static constexpr unsigned SampleRate = 16000;

  void Open() override;
  bool IsOpen() const override { return FOpen; }
  // Records exactly the asked time (it fails when the input delivers nothing for ten seconds).
  void Record(unsigned milliseconds) override;
  void Start() override;
  void Stop() override;
  // The peak of the last 100 ms on a 0..128 scale (16-bit peak / 256); 0 while not recording.
  // Raises EklvCaptureError with the reason once the recording has failed (the input or the
  // server gone, the file not writable), until Stop.
  int Level() override;
  // The samples heard since the last call, at most the last second; they are kept from the first
  // call on.
  unsigned TakeSamples(std::vector<int16_t>& samples) override;
  void SetTargetFile(const std::string& fileName) override { FTargetFile = fileName; }
  void SaveToFile(const std::string& fileName) override;
  void Close() override;

  // Bytes of sample data of the current or last recording (for tests and benchmarks).
  uint64_t RecordedBytes() const { return FDataBytes.load(); }

private:
  struct TStream;
  void BeginRecording(uint64_t limitBytes);
  void EndRecording();
  void Take(TStream& stream, const void* data, size_t bytes);
  void Fail(const std::string& reason);
  void DiscardTemporary();

  std::string FSource;
  std::string FTargetFile;
  bool FOpen = false;
  bool FRecording = false;

  std::unique_ptr<TStream> FStream;
  std::atomic<uint64_t> FDataBytes{0};
  uint64_t FLimitBytes = 0;

  std::string FTempFile; // the recording on disk, until saved
  bool FHaveRecording = false;

  mutable std::mutex FLock; // guards what follows
  std::condition_variable FChanged;
  std::string FError; // why the server broke the recording off
  int FPeaks[5] = {}; // peaks of the last five blocks of 20 ms
  unsigned FPeakPos = 0;
  int FBlockPeak = 0; // the block being filled
  unsigned FBlockSamples = 0;
  bool FKeepSamples = false;     // someone takes the samples
  std::vector<int16_t> FSamples; // those not yet taken
};

} // namespace klv
