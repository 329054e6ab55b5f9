// Stand-ins for the speech tests: a capture device with scripted levels, level timers on
// hand-moved clocks, a voice and a player that report like the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/klvMainThread.h"
#include "speech/klvAI.h"
#include "tests/support/klvTestPKI.h"

namespace klvtest {

// A small valid WAV file: 16 kHz mono 16-bit.
inline std::string TinyWAV(const std::string& aPCM = std::string("\x00\x10\xFF\x7F\x00\x80\x01\x00", 8)) {
  auto le = [](uint32_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  };
  const auto size = static_cast<uint32_t>(aPCM.size());
  return "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
         le(2, 2) + le(16, 2) + "data" + le(size, 4) + aPCM;
}

// What the scripted capture devices of one test share with the test.
struct TCaptureScript {
  int Level = 0;                 // what Level() returns now
  std::string LevelError;        // when set, Level raises it (the recording failed)
  std::string OpenError;         // when set, Open raises it
  std::string Saved = TinyWAV(); // what SaveToFile writes
  bool FailSave = false;
  int Opened = 0, Started = 0, Stopped = 0, Saves = 0, Closed = 0;
  int Live = 0; // devices that exist now
};

class TScriptedCapture : public klv::IklvCaptureDevice {
public:
  explicit TScriptedCapture(std::shared_ptr<TCaptureScript> aScript) : FScript(std::move(aScript)) { ++FScript->Live; }
  ~TScriptedCapture() override { --FScript->Live; }
  void Open() override {
    if (!FScript->OpenError.empty()) throw klv::EklvCaptureError(FScript->OpenError);
    FOpen = true;
    ++FScript->Opened;
  }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned) override {}
  void Start() override { ++FScript->Started; }
  void Stop() override { ++FScript->Stopped; }
  int Level() override {
    if (!FScript->LevelError.empty()) throw klv::EklvCaptureError(FScript->LevelError);
    return FScript->Level;
  }
  void SaveToFile(const std::string& aFileName) override {
    if (FScript->FailSave) throw klv::EklvCaptureError("cannot write");
    ++FScript->Saves;
    WriteFile(aFileName, FScript->Saved);
  }
  void Close() override {
    FOpen = false;
    ++FScript->Closed;
  }

private:
  std::shared_ptr<TCaptureScript> FScript;
  bool FOpen = false;
};

// A manual timer clock that counts how many exist.
class TCountedClock : public klv::TklvManualTimerClock {
public:
  explicit TCountedClock(std::shared_ptr<std::atomic<int>> aLive) : FLive(std::move(aLive)) { ++*FLive; }
  ~TCountedClock() override { --*FLive; }

private:
  std::shared_ptr<std::atomic<int>> FLive;
};

// A recorder on a scripted device whose level timers run on hand-moved clocks and whose
// deadline clock is moved by Tick.
class TTestRecorder : public klv::TklvAudioRecorderMCI {
public:
  TTestRecorder() {
    SetCaptureDeviceFactory([this] { return std::make_unique<TScriptedCapture>(Script); });
    SetTimerClockFactory([this] {
      auto clock = std::make_unique<TCountedClock>(LiveClocks);
      Clock = clock.get();
      return clock;
    });
    SetClock([this] { return Now; });
  }

  // One tick of 100 ms hearing aLevel; runs it on this (the main) thread. Returns false when
  // no level timer runs.
  bool Tick(int aLevel) {
    if (!Recording()) return false;
    Script->Level = aLevel;
    Now += std::chrono::milliseconds(100);
    if (!Clock->Advance(1)) return false;
    klv::MainThreadQueue().ProcessPending();
    return true;
  }

  std::shared_ptr<TCaptureScript> Script = std::make_shared<TCaptureScript>();
  TCountedClock* Clock = nullptr; // the clock of the newest level timer
  // Level timers that exist (each owns its clock; a timer released inside its own tick goes
  // away on its thread a little later).
  std::shared_ptr<std::atomic<int>> LiveClocks = std::make_shared<std::atomic<int>>(0);
  std::chrono::steady_clock::time_point Now{};

  using TklvAudioRecorder_MCI::LevelTimer;
};

// A player that reports the end of playback on the main thread, like the real one.
class TFakePlayer : public klv::TklvAudioPlayer {
public:
  using TklvAudioPlayer::TklvAudioPlayer;
  ~TFakePlayer() override { klv::MainThreadQueue().RemoveQueuedCalls(this); }
  std::vector<std::string> Played;

protected:
  void DoPlay(const std::string& aFileName) override {
    Played.push_back(ReadFile(aFileName));
    DoStartEvent();
    klv::MainThreadQueue().Queue(this, [this] { DoStopEvent(); });
  }
};

// A voice that writes the text to a file and hands it to its player, as the cloud voices do.
class TFileVoice : public klv::TklvTextToSpeech {
public:
  TFileVoice(klv::TComponent* aOwner, std::string aFile) : TklvTextToSpeech(aOwner), FFile(std::move(aFile)) {}
  std::vector<std::string> Spoken;

protected:
  void DoTextToSpeech(const std::string& aText) override {
    Spoken.push_back(aText);
    WriteFile(FFile, aText);
    DoPlay(FFile);
  }

private:
  std::string FFile;
};

// A voice that speaks synchronously, as the system voice does.
class TSyncVoice : public klv::TklvTextToSpeech {
public:
  using TklvTextToSpeech::TklvTextToSpeech;
  std::vector<std::string> Spoken;

protected:
  void DoTextToSpeech(const std::string& aText) override {
    DoStartEvent();
    Spoken.push_back(aText);
    DoStopEvent();
  }
};

} // namespace klvtest
