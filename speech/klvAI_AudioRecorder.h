// The recorder base: options, the start/stop/audio events and the rule that decides when a
// finished recording is handed over.
#pragma once

#include <memory>
#include <string>

#include "base/klvBase_Classes.h"

namespace klv {

enum class TklvAudioRecorderMode { camoManual, camoAuto };

class TklvAudioRecorderOptions : public TPersistent {
public:
  void Assign(const TPersistent& source) override;

  TklvAudioRecorderMode Mode() const { return FMode; }
  void SetMode(TklvAudioRecorderMode value) { FMode = value; }
  // The WAV file a recording is saved to; relative to the working directory.
  const std::string& Filename() const { return FFilename; }
  void SetFilename(const std::string& value) { FFilename = value; }

private:
  TklvAudioRecorderMode FMode = TklvAudioRecorderMode::camoManual;
  std::string FFilename = "klvCaptureAudio.wav";
};

// Records the microphone into a WAV file. Events for one recording, in order: OnStart
// (recording has begun), OnStop (it has ended and the file is saved), OnAudio (the file may be
// used; only when the recording is handed over). The file is deleted when OnAudio returns.
class TklvAudioRecorder : public TklvComponent_Base {
public:
  explicit TklvAudioRecorder(TComponent* aOwner = nullptr);
  ~TklvAudioRecorder() override;

  TklvAudioRecorderOptions& RecorderOptions() { return *FRecorderOptions; }
  const TklvAudioRecorderOptions& RecorderOptions() const { return *FRecorderOptions; }
  void SetRecorderOptions(const TklvAudioRecorderOptions& value) { FRecorderOptions->Assign(value); }

  // Starts recording to RecorderOptions.Filename.
  void Start();
  // Stops recording. A stop asked for by the owner hands the recording over only in manual mode.
  void Stop();

  const TNotifyEvent& OnStart() const { return FOnStart; }
  void SetOnStart(TNotifyEvent value) { FOnStart = std::move(value); }
  const TNotifyEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TNotifyEvent value) { FOnStop = std::move(value); }
  const TNotifyEvent& OnAudio() const { return FOnAudio; }
  void SetOnAudio(TNotifyEvent value) { FOnAudio = std::move(value); }

  // True while a recording is in progress.
  virtual bool Recording() const { return false; }
  // True while a recording in progress has heard sound: an utterance is being spoken.
  virtual bool UtteranceInProgress() const { return false; }

protected:
  // Stores the file name; a derived class then starts recording.
  virtual void DoStart(const std::string& aFileName);
  // Stops and saves the recording.
  virtual void DoStop() = 0;
  virtual void DoStartEvent();
  virtual void DoStopEvent();
  // Fires OnAudio, then deletes the current file (not when the handler raised).
  virtual void DoAudioEvent();

  void Notification(TComponent* aComponent, TOperation operation) override;

  // The file of the recording in progress.
  std::string FFileName;
  // Set when the last stop was an automatic end of an utterance, which is handed over.
  bool FWaitResponse = false;

private:
  std::unique_ptr<TklvAudioRecorderOptions> FRecorderOptions;
  TNotifyEvent FOnStart;
  TNotifyEvent FOnStop;
  TNotifyEvent FOnAudio;
};

} // namespace klv
