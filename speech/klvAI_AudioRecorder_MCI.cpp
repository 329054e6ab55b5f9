#include "speech/klvAI_AudioRecorder_MCI.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace klv {

void TklvAudioRecorderMCI_Options::Assign(const TPersistent& source) {
  if (const auto* src = dynamic_cast<const TklvAudioRecorderMCI_Options*>(&source)) {
    FLevelMin = src->FLevelMin;
    FStopAfter = src->FStopAfter;
    FNoiseFloor = src->FNoiseFloor;
    FNoiseMargin = src->FNoiseMargin;
    FVoiceDetection = src->FVoiceDetection;
    FVoiceSensitivity = src->FVoiceSensitivity;
    return;
  }
  TPersistent::Assign(source);
}

TklvAudioRecorder_MCI::TklvAudioRecorder_MCI(TComponent* aOwner)
    : TklvAudioRecorder(aOwner), FMCIOptions(std::make_unique<TklvAudioRecorderMCI_Options>()) {}

TklvAudioRecorder_MCI::~TklvAudioRecorder_MCI() {
  FLevelTimer.reset(); // no tick may run while the device closes
  CloseDevice(false);
}

std::chrono::steady_clock::time_point TklvAudioRecorder_MCI::Now() const {
  return FClock ? FClock() : std::chrono::steady_clock::now();
}

void TklvAudioRecorder_MCI::DoStart(const std::string& aFileName) {
  TklvAudioRecorder::DoStart(aFileName);
  // At most one level timer per recorder.
  FLevelTimer.reset();
  FDeadlineSet = false;

  // A recording already in progress goes on; otherwise the input is opened and recording
  // begins. Opening is where a missing sound server or input shows: that is an error here,
  // with the device's reason, rather than a recording of nothing.
  if (!FDevice || !FDevice->IsOpen()) {
    auto device = FCaptureDeviceFactory ? FCaptureDeviceFactory() : CreateDefaultCaptureDevice();
    if (!device) device = CreateDefaultCaptureDevice();
    try {
      // The recording streams to disk beside its target, so that saving is a rename.
      device->SetTargetFile(FFileName);
      device->Open();
      device->Start();
    } catch (...) {
      try {
        device->Close();
      } catch (...) {
      }
      throw;
    }
    FDevice = std::move(device);
  }

  DoStartEvent();

  TklvTimerPtr<> timer(new TklvTimer(FTimerClockFactory ? FTimerClockFactory() : nullptr));
  timer->SetInterval(100);
  timer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  timer->SetOnTimer([this](TObject*) { DoLevelCheck(); });
  FLevelTimer = std::move(timer);
  FLevelTimer->Start();
}

void TklvAudioRecorder_MCI::CloseDevice(bool aSave) {
  if (!FDevice) return;
  std::unique_ptr<IklvCaptureDevice> device = std::move(FDevice);
  // Like the stop commands of the recording device, these report nothing: a recording that
  // could not be saved is simply missing when it is used.
  try {
    device->Stop();
  } catch (...) {
  }
  if (aSave) {
    try {
      device->SaveToFile(FFileName);
    } catch (...) {
      // No stale recording of an earlier utterance may stand in for this one.
      std::error_code ec;
      std::filesystem::remove(FFileName, ec);
    }
  }
  try {
    device->Close();
  } catch (...) {
  }
}

void TklvAudioRecorder_MCI::DoStop() {
  // Often called from inside the timer's own tick; the release handles that.
  FLevelTimer.reset();
  CloseDevice(true);
  DoStopEvent();
  if (FWaitResponse || RecorderOptions().Mode() == TklvAudioRecorderMode::camoManual) DoAudioEvent();
}

bool TklvAudioRecorder_MCI::IsSilent(int aLevel) {
  FThreshold = FMCIOptions->LevelMin();
  const bool voice = FMCIOptions->VoiceDetection() && FVoiceJudged;
  const bool floor = voice || (FMCIOptions->NoiseFloor() && !FMCIOptions->VoiceDetection());
  if (floor && !FRecentLevels.empty()) {
    // The floor includes this tick, so the first level ever heard is never sound, and a room
    // that falls quiet is followed at once; one that grows louder, within the window. Beside the
    // detector the floor only keeps out noise that the detector takes for speech for a moment
    // (as it does while it adapts to the room after speech), so its margin is small and fixed.
    const int lowest = *std::min_element(FRecentLevels.begin(), FRecentLevels.end());
    const double margin = voice ? VoiceFloorMargin : FMCIOptions->NoiseMargin();
    const double factor = std::pow(10.0, margin / 20.0);
    // Silence is below lowest * factor: the highest such level.
    FThreshold = std::max(FThreshold, static_cast<int>(std::ceil(lowest * factor)) - 1);
    if (aLevel < lowest * factor) return true;
  }
  // With the detector, sound is speech in this tick and the one before (200 ms), so a moment of
  // noise that the detector takes for speech does not count.
  if (voice && !(FLastVoice && FVoicedBefore)) return true;
  return aLevel <= FMCIOptions->LevelMin();
}

void TklvAudioRecorder_MCI::JudgeVoice() {
  FVoiceJudged = false;
  if (!FMCIOptions->VoiceDetection() || !FDevice) return;
  const unsigned rate = FDevice->TakeSamples(FSamples);
  if (rate == 0) return;
  if (!FVoice || FVoice->Sensitivity() != std::clamp(FMCIOptions->VoiceSensitivity(), 0, 3))
    FVoice = std::make_unique<TklvVoiceActivityDetector>(FMCIOptions->VoiceSensitivity());
  const double share = FVoice->Process(FSamples.data(), FSamples.size(), rate);
  FVoicedBefore = FLastVoice;
  // A tick holds speech when at least half of its frames of 10 ms do.
  FLastVoice = share >= 0.5;
  FVoiceJudged = true;
}

void TklvAudioRecorder_MCI::DoLevelCheck() {
  int level = 0;
  bool measured = false;
  if (FDevice) {
    try {
      level = FDevice->Level();
      measured = true;
    } catch (const EklvCaptureError& e) {
      // The recording failed (the input went away, the sound server ended, the disk is full):
      // it ends here, without a hand-over, and the error goes on to OnError or the main
      // thread's error handler, so the program says so instead of listening to nothing for ever.
      FLevelTimer.reset();
      FDeadlineSet = false;
      CloseDevice(false);
      DoStopEvent();
      if (!FOnError) throw;
      FOnError(this, e);
      return;
    } catch (...) {
      level = 0; // a failed level query counts as silence
    }
  }
  // The noise floor is measured in either mode, on levels actually heard (a failed query would
  // pull it down to nothing).
  if (measured && (FMCIOptions->NoiseFloor() || FMCIOptions->VoiceDetection())) {
    FRecentLevels.push_back(level);
    if (FRecentLevels.size() > NoiseWindowTicks) FRecentLevels.pop_front();
  }
  if (measured) JudgeVoice();
  else FVoiceJudged = false;
  FLastLevel = level;
  const bool silent = IsSilent(level);
  FLastSound = !silent;
  if (RecorderOptions().Mode() != TklvAudioRecorderMode::camoAuto) return;
  const auto now = Now();
  if (FDeadlineSet && now > FDeadline && silent) {
    FDeadlineSet = false;
    FWaitResponse = true;
    DoStop();
    return;
  }
  if (silent) return;
  FDeadline = now + std::chrono::milliseconds(static_cast<int64_t>(FMCIOptions->StopAfter()) * 1000);
  FDeadlineSet = true;
}

} // namespace klv
