// The recorder over the platform's capture device, with end-of-utterance detection from the
// input level in automatic mode.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/klvHandles.h"
#include "platform/klvCaptureDevice.h"
#include "platform/klvVoiceActivity.h"
#include "speech/klvAI_AudioRecorder.h"

namespace klv {

class TklvAudioRecorderMCI_Options : public TPersistent {
public:
  void Assign(const TPersistent& source) override;

  // An input level (0..128) at or below this counts as silence; above it, as sound.
  int LevelMin() const { return FLevelMin; }
  void SetLevelMin(int value) { FLevelMin = value; }
  // Seconds after the last sound at which an automatic recording ends.
  int StopAfter() const { return FStopAfter; }
  void SetStopAfter(int value) { FStopAfter = value; }
  // Off: a level above LevelMin is sound. On: the recorder measures the room's noise floor while
  // it listens (the lowest level of the last NoiseWindowTicks ticks) and a level is sound only
  // when it is above LevelMin and NoiseMargin decibels or more above that floor, so steady
  // room noise (a fan, traffic, a hum) neither keeps an utterance open nor starts one.
  bool NoiseFloor() const { return FNoiseFloor; }
  void SetNoiseFloor(bool value) { FNoiseFloor = value; }
  // How far above the noise floor sound must be, in decibels: the sensitivity (smaller hears
  // quieter speech, larger ignores louder noise).
  int NoiseMargin() const { return FNoiseMargin; }
  void SetNoiseMargin(int value) { FNoiseMargin = value; }
  // On: a level is sound only when it is above LevelMin, a voice activity detector hears speech
  // in it and in the tick before (200 ms of speech), and it stands VoiceFloorMargin decibels
  // above the noise floor; so noise, however loud, that is not speech neither keeps an utterance
  // open nor starts one. Takes the place of NoiseFloor. A capture device that cannot give its
  // samples is judged by LevelMin alone.
  bool VoiceDetection() const { return FVoiceDetection; }
  void SetVoiceDetection(bool value) { FVoiceDetection = value; }
  // How readily the detector takes sound for speech, 0..3: the sensitivity (0 ignores the most
  // noise, 3 hears the quietest speech).
  int VoiceSensitivity() const { return FVoiceSensitivity; }
  void SetVoiceSensitivity(int value) { FVoiceSensitivity = value; }

private:
  int FLevelMin = 1;
  int FStopAfter = 2;
  bool FNoiseFloor = false;
  int FNoiseMargin = 12;
  bool FVoiceDetection = false;
  int FVoiceSensitivity = 1;
};

// Clock of the end-of-utterance deadline.
using TklvRecorderClock = std::function<std::chrono::steady_clock::time_point()>;
// Makes the countdown clock of each new level timer (tests move time by hand).
using TklvTimerClockFactory = std::function<std::unique_ptr<TklvTimerClock>()>;

// Records the chosen input into a WAV file through an IklvCaptureDevice. While recording, a
// level timer ticks every 100 ms on the main thread (queued through the main-thread queue); in
// automatic mode the first silent tick more than StopAfter seconds after the last sound stops
// the recording and hands it over. With NoiseFloor on, the levels heard are kept for the noise
// floor from one recording to the next, so each utterance is judged against the room as heard
// while listening; until a floor has been heard (the first tick of the first recording) nothing
// counts as sound. In either mode, a tick whose level query raises
// EklvCaptureError (the recording failed) ends the recording (OnStop, nothing handed over) and
// raises that error on to the main thread's error handler, or to OnError when it is set.
class TklvAudioRecorder_MCI : public TklvAudioRecorder {
public:
  explicit TklvAudioRecorder_MCI(TComponent* aOwner = nullptr);
  ~TklvAudioRecorder_MCI() override;

  TklvAudioRecorderMCI_Options& MCIOptions() { return *FMCIOptions; }
  const TklvAudioRecorderMCI_Options& MCIOptions() const { return *FMCIOptions; }
  void SetMCIOptions(const TklvAudioRecorderMCI_Options& value) { FMCIOptions->Assign(value); }

  // The input recorded from; the platform's default input (CreateDefaultCaptureDevice) when
  // not set. A device is made at every start of a recording.
  void SetCaptureDeviceFactory(TklvCaptureDeviceFactory value) { FCaptureDeviceFactory = std::move(value); }
  // Clock of the deadline; std::chrono::steady_clock when not set.
  void SetClock(TklvRecorderClock value) { FClock = std::move(value); }
  // Countdown clock of the level timers; real time when not set.
  void SetTimerClockFactory(TklvTimerClockFactory value) { FTimerClockFactory = std::move(value); }

  // True while a recording is in progress (a level timer runs).
  bool Recording() const override { return FLevelTimer != nullptr; }
  bool UtteranceInProgress() const override { return Recording() && FDeadlineSet; }

  // A recording that failed (the input went away, the sound server ended, the disk is full),
  // after OnStop; without a handler the error goes on to the main thread's error handler.
  using TklvRecorderErrorEvent = std::function<void(TObject* sender, const std::exception& e)>;
  const TklvRecorderErrorEvent& OnError() const { return FOnError; }
  void SetOnError(TklvRecorderErrorEvent value) { FOnError = std::move(value); }

  // Ticks (of 100 ms) over which the noise floor is the lowest level: long enough to span the
  // pauses between words, short enough to follow a room that grows louder within seconds.
  static constexpr size_t NoiseWindowTicks = 50;
  // Decibels above the noise floor that speech must reach with VoiceDetection.
  static constexpr double VoiceFloorMargin = 9;

  // What the last tick heard, for a level meter: its level (0..128), the highest level that
  // counts as silence by the level rule in force (LevelMin, or the noise floor's threshold), and
  // whether it counted as sound (with VoiceDetection, also by the detector).
  int LastLevel() const { return FLastLevel; }
  int Threshold() const { return FThreshold; }
  bool LastSound() const { return FLastSound; }

protected:
  void DoStart(const std::string& aFileName) override;
  void DoStop() override;
  // The level timer's tick.
  virtual void DoLevelCheck();

  TklvTimer* LevelTimer() const { return FLevelTimer.get(); }
  std::chrono::steady_clock::time_point Now() const;

private:
  void CloseDevice(bool aSave);
  // Whether aLevel is silence, by LevelMin alone or, with NoiseFloor on, also by the noise floor
  // (aLevel is then added to the levels the floor is measured over).
  bool IsSilent(int aLevel);
  // With VoiceDetection on, feeds the samples of this tick to the detector.
  void JudgeVoice();

  std::unique_ptr<TklvAudioRecorderMCI_Options> FMCIOptions;
  TklvCaptureDeviceFactory FCaptureDeviceFactory;
  TklvRecorderClock FClock;
  TklvTimerClockFactory FTimerClockFactory;
  TklvRecorderErrorEvent FOnError;
  std::unique_ptr<IklvCaptureDevice> FDevice;
  TklvTimerPtr<> FLevelTimer;
  // End-of-utterance deadline; empty while no sound has been heard in this recording.
  std::chrono::steady_clock::time_point FDeadline{};
  bool FDeadlineSet = false;
  // The latest levels heard, newest last, at most NoiseWindowTicks.
  std::deque<int> FRecentLevels;
  // The voice activity detector (made when VoiceDetection is first used, again when the
  // sensitivity changes) and whether the previous tick held speech.
  std::unique_ptr<TklvVoiceActivityDetector> FVoice;
  std::vector<int16_t> FSamples;
  bool FVoicedBefore = false;
  bool FVoiceJudged = false; // the device gave samples for this tick
  int FLastLevel = 0;
  int FThreshold = 1;
  bool FLastVoice = false;
  bool FLastSound = false;
};

} // namespace klv
