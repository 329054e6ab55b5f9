// The recorder on a scripted capture device with hand-moved level timers: events and hand-over
// in both modes, the level rule, the level timer's life, and the errors of the input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tests/speech/klvSpeechFakes.h"

using namespace klv;
using namespace klvtest;

namespace {

class RecorderTest : public ::testing::Test {
protected:
  void SetUp() override {
    R.RecorderOptions().SetFilename(FDir.File("rec.wav"));
    R.SetOnStart([this](TObject* s) {
      EXPECT_EQ(&R, s);
      Events.push_back("start");
    });
    R.SetOnStop([this](TObject*) {
      Events.push_back("stop");
      EXPECT_FALSE(R.Recording());
    });
    R.SetOnAudio([this](TObject*) {
      Events.push_back("audio");
      Handed.push_back(ReadFile(R.RecorderOptions().Filename()));
    });
  }
  bool FileExists() const { return std::filesystem::exists(R.RecorderOptions().Filename()); }

  TTempDir FDir;
  TTestRecorder R;
  std::vector<std::string> Events;
  std::vector<std::string> Handed;
};

using Strings = std::vector<std::string>;

TEST_F(RecorderTest, ManualModeHandsOverAtStopAndDeletesTheFile) {
  R.Start();
  EXPECT_EQ(Strings{"start"}, Events);
  ASSERT_TRUE(R.Recording());
  // Ticks look at nothing in manual mode, sound or not.
  for (int level : {0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
    ASSERT_TRUE(R.Tick(level));
  EXPECT_EQ(Strings{"start"}, Events);
  R.Stop();
  EXPECT_EQ((Strings{"start", "stop", "audio"}), Events);
  EXPECT_EQ(Strings{TinyWAV()}, Handed); // the saved recording, readable inside OnAudio
  EXPECT_FALSE(FileExists());            // and deleted once OnAudio has returned
  EXPECT_EQ(1, R.Script->Saves);
  EXPECT_EQ(0, R.Script->Live); // the input is closed
}

TEST_F(RecorderTest, AutomaticModeStopAfterSilenceOnlyKeepsTheFileAndHandsNothingOver) {
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.Start();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(R.Tick(i % 2)); // levels 0 and 1: silence
  R.Stop();
  EXPECT_EQ((Strings{"start", "stop"}), Events);
  EXPECT_TRUE(FileExists());
}

// The level rule, tick by tick (100 ms each), with LevelMin 1 and StopAfter 1: a level of 1 is
// silence, 2 is sound; the first silent tick later than StopAfter after the last sound ends the
// recording; sound after the deadline but before a silent tick extends it.
TEST_F(RecorderTest, LevelRuleEndsTheUtteranceAtTheFirstSilentTickPastTheDeadline) {
  struct TCase {
    const char* Name;
    std::vector<int> Levels;
    int StopsAtTick; // index into Levels, -1: never
  };
  auto then = [](std::vector<int> a, int level, int count) {
    a.insert(a.end(), static_cast<size_t>(count), level);
    return a;
  };
  const TCase cases[] = {
      {"level 1 is silence: no first sound", then({}, 1, 40), -1},
      // Sound at 100 ms sets the deadline to 1100 ms; the tick at 1100 is not later than it.
      {"level 2 is sound, then level 1", then({2}, 1, 20), 11},
      {"silence before the first sound does not count", then(then({0, 0, 0, 0, 0}, 2, 1), 0, 20), 16},
      // The tick at 1200 is past the deadline but hears sound: the deadline moves to 2200.
      {"sound past the deadline extends", then(then(then({2}, 0, 10), 2, 1), 0, 20), 22},
      {"loud speech then silence", then(then({}, 128, 10), 0, 20), 20},
  };
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.MCIOptions().SetStopAfter(1);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Events.clear();
    R.Start();
    int stoppedAt = -1;
    for (size_t i = 0; i < c.Levels.size(); ++i) {
      ASSERT_TRUE(R.Tick(c.Levels[i]));
      if (!R.Recording()) {
        stoppedAt = static_cast<int>(i);
        break;
      }
    }
    EXPECT_EQ(c.StopsAtTick, stoppedAt);
    if (c.StopsAtTick >= 0) {
      EXPECT_EQ((Strings{"start", "stop", "audio"}), Events);
      EXPECT_FALSE(FileExists());
    } else {
      R.Stop();
    }
  }
}

// Levels of 100 ms ticks (peak / 256) measured on fixtures made with sox and espeak-ng: pink noise
// at about -47 dBFS RMS, as in a quiet office, and a spoken sentence over that noise. The speech
// has its pauses (the 2 and 1 in the middle); its last sound is its last tick.
const std::vector<int> kRoomNoise = {1, 2, 1, 1, 2, 1, 2, 2, 1, 2, 1, 2, 1, 2, 1, 1, 1, 1, 2, 1};
const std::vector<int> kSpeechOverNoise = {35, 29, 27, 26, 34, 45, 15, 37, 12, 23, 32, 18, 40, 16,
                                           2,  1,  12, 35, 29, 10, 44, 21, 36, 21, 37, 22, 8,  22,
                                           36, 36, 33, 45, 34, 11, 35, 7,  1,  13, 24, 18, 5};

// Runs aLevels through an automatic recording that starts at the first tick. Returns the index
// of the tick that ended (and handed over) the recording, -1 when it went on.
int TickUntilHandedOver(TTestRecorder& aRecorder, const std::vector<int>& aLevels, int& aHandedOver) {
  aRecorder.SetOnAudio([&](TObject*) { ++aHandedOver; });
  if (!aRecorder.Recording()) aRecorder.Start();
  for (size_t i = 0; i < aLevels.size(); ++i) {
    if (!aRecorder.Tick(aLevels[i])) ADD_FAILURE() << "no level timer at tick " << i;
    if (!aRecorder.Recording()) return static_cast<int>(i);
  }
  return -1;
}

// Level cutting in a noisy room. With the noise floor measured while listening, the utterance ends
// StopAfter after the speech (the first silent tick past the deadline: 21 ticks after the last
// sound with StopAfter 2) and noise alone is never handed over; with it off, the fixed LevelMin
// rule takes the noise for speech, as it always did.
TEST(RecorderNoiseFloor, NoiseUnderSpeechNeitherHoldsNorStartsAnUtterance) {
  auto noise = [](int ticks) {
    std::vector<int> v;
    for (int i = 0; i < ticks; ++i) v.push_back(kRoomNoise[static_cast<size_t>(i) % kRoomNoise.size()]);
    return v;
  };
  auto join = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const int speechEnd = static_cast<int>(kSpeechOverNoise.size()) - 1;
  struct TCase {
    const char* Name;
    bool NoiseFloor;
    int Margin;
    std::vector<int> Levels;
    int StopsAtTick; // -1: never
  };
  const TCase cases[] = {
      {"noise, speech over it, noise", true, 12, join({noise(30), kSpeechOverNoise, noise(100)}), 30 + speechEnd + 21},
      {"speech from the first tick, before any floor was heard", true, 12, join({kSpeechOverNoise, noise(100)}),
       speechEnd + 21},
      {"a minute of noise alone", true, 12, noise(600), -1},
      {"a silent room and quiet speech: LevelMin still rules", true, 12,
       join({std::vector<int>(10, 0), {4, 6, 5, 3, 6}, std::vector<int>(40, 0)}), 14 + 21},
      // A louder room (levels 4 and 5) and speech at 10: 6 dB above the floor, not 12.
      {"speech within the margin is not sound", true, 12,
       join({{4, 5, 4, 5, 4}, std::vector<int>(20, 10), std::vector<int>(200, 5)}), -1},
      {"a smaller margin hears it", true, 6,
       join({{4, 5, 4, 5, 4}, std::vector<int>(20, 10), std::vector<int>(200, 5)}), 24 + 21},
      {"off: noise at level 2 keeps the utterance open", false, 12, join({noise(30), kSpeechOverNoise, noise(600)}),
       -1},
      {"off: noise alone is an utterance", false, 12, join({noise(19), std::vector<int>(40, 0)}), 18 + 21},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTempDir dir;
    TTestRecorder r;
    r.RecorderOptions().SetFilename(dir.File("rec.wav"));
    r.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    r.MCIOptions().SetNoiseFloor(c.NoiseFloor);
    r.MCIOptions().SetNoiseMargin(c.Margin);
    int handedOver = 0;
    EXPECT_EQ(c.StopsAtTick, TickUntilHandedOver(r, c.Levels, handedOver));
    EXPECT_EQ(c.StopsAtTick >= 0 ? 1 : 0, handedOver);
    // A recording that goes on has heard no sound (it waits for speech) or, with the fixed rule,
    // takes the noise for sound and waits for it to end.
    if (r.Recording()) {
      EXPECT_EQ(!c.NoiseFloor, r.UtteranceInProgress());
      r.Stop();
    }
  }
}

// The floor heard in one recording serves the next: a single word right at the start of the next
// recording is sound there, where a recorder that has heard nothing yet takes it for its floor.
TEST(RecorderNoiseFloor, TheFloorCarriesOverToTheNextRecording) {
  std::vector<int> firstUtterance = kRoomNoise;
  firstUtterance.insert(firstUtterance.end(), kSpeechOverNoise.begin(), kSpeechOverNoise.end());
  firstUtterance.insert(firstUtterance.end(), 30, 1);
  const std::vector<int> word = {30, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2};
  for (const bool heardBefore : {true, false}) {
    SCOPED_TRACE(heardBefore ? "after an utterance" : "first recording");
    TTempDir dir;
    TTestRecorder r;
    r.RecorderOptions().SetFilename(dir.File("rec.wav"));
    r.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    r.MCIOptions().SetNoiseFloor(true);
    int handedOver = 0;
    if (heardBefore) {
      ASSERT_LE(0, TickUntilHandedOver(r, firstUtterance, handedOver));
    }
    EXPECT_EQ(heardBefore ? 21 : -1, TickUntilHandedOver(r, word, handedOver));
    EXPECT_EQ(heardBefore ? 2 : 0, handedOver);
    if (r.Recording()) r.Stop();
  }
}

// One file-fed input heard across recordings: the recorder opens and closes its device at every
// recording, and the room goes on meanwhile.
class TSharedFileCapture : public IklvCaptureDevice {
public:
  explicit TSharedFileCapture(TklvCaptureDevice_File& aFile) : FFile(aFile) {}
  void Open() override {
    if (!FFile.IsOpen()) FFile.Open();
    FOpen = true;
  }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned) override {}
  void Start() override { FFile.Start(); }
  void Stop() override { FFile.Stop(); }
  int Level() override { return FFile.Level(); }
  unsigned TakeSamples(std::vector<int16_t>& aSamples) override { return FFile.TakeSamples(aSamples); }
  void SaveToFile(const std::string& aFileName) override { FFile.SaveToFile(aFileName); }
  void Close() override { FOpen = false; }

private:
  TklvCaptureDevice_File& FFile;
  bool FOpen = false;
};

std::string RunCommand(const std::string& aCommand) {
  std::string out;
  if (FILE* p = popen(aCommand.c_str(), "r")) {
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    if (pclose(p) != 0) ADD_FAILURE() << aCommand;
  }
  return out;
}

// Voice activity detection on a real recording of a noisy room (made with sox and espeak-ng):
// three seconds of pink noise at about -47 dBFS RMS, a spoken sentence over it, twenty seconds
// more of the noise. The detector ends the utterance StopAfter after the speech and hands no
// noise over on its own, at any rate the input comes in; the fixed rule (the option off) takes
// the noise for speech and never ends the utterance.
TEST(RecorderVoiceDetection, NoiseUnderSpeechGivesOneUploadEndingWithTheSpeech) {
  TTempDir dir;
  const std::string speech = dir.File("speech.wav");
  RunCommand("espeak-ng -w '" + dir.File("raw.wav") +
             "' 'Good morning. Could you tell me where the train station is, please? I would like a ticket "
             "to the city centre.'");
  // The sentence without the silence that follows it, so its end is the end of the speech.
  RunCommand("sox '" + dir.File("raw.wav") + "' '" + speech + "' reverse silence 1 0.02 0.5% reverse");
  const double speechEnd = 3.0 + std::atof(RunCommand("soxi -D '" + speech + "'").c_str());
  ASSERT_GT(speechEnd, 6.0);
  struct TCase {
    const char* Name;
    bool Voice;
    int Sensitivity;
    int Rate;
  };
  const TCase cases[] = {
      {"default sensitivity", true, 1, 16000},  {"the strictest", true, 0, 16000},
      {"more sensitive", true, 2, 16000},       {"the most sensitive", true, 3, 16000},
      {"an input at 22050 Hz", true, 1, 22050}, {"off: the fixed level rule", false, 1, 16000},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string rate = std::to_string(c.Rate);
    const std::string room = dir.File("room" + rate + ".wav");
    if (!std::filesystem::exists(room)) {
      // -R: the same noise at every run.
      RunCommand("sox -R -n -r " + rate + " -c 1 -b 16 '" + dir.File("noise.wav") + "' synth 30 pinknoise vol 0.022");
      RunCommand("sox '" + speech + "' -r " + rate + " '" + dir.File("padded.wav") + "' pad 3 21");
      RunCommand("sox -R -m -v 1 '" + dir.File("noise.wav") + "' -v 1 '" + dir.File("padded.wav") + "' '" + room + "'");
    }
    TklvCaptureDevice_File file(room);
    TTestRecorder r;
    r.SetCaptureDeviceFactory([&file] { return std::make_unique<TSharedFileCapture>(file); });
    r.RecorderOptions().SetFilename(dir.File("rec.wav"));
    r.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    r.MCIOptions().SetVoiceDetection(c.Voice);
    r.MCIOptions().SetVoiceSensitivity(c.Sensitivity);
    std::vector<double> uploadEnds; // seconds into the room's recording
    int tick = 0;
    r.SetOnAudio([&](TObject*) { uploadEnds.push_back((tick + 1) / 10.0); });
    r.Start();
    for (; tick < 300; ++tick) {
      if (!r.Recording()) r.Start();
      ASSERT_TRUE(r.Tick(0)); // the level is the file's
    }
    if (c.Voice) {
      ASSERT_EQ(1u, uploadEnds.size()) << "first upload ends at " << (uploadEnds.empty() ? -1 : uploadEnds[0]);
      EXPECT_GE(uploadEnds[0], speechEnd);
      EXPECT_LE(uploadEnds[0], speechEnd + 2.5);
      EXPECT_FALSE(r.UtteranceInProgress());
    } else {
      EXPECT_TRUE(uploadEnds.empty());
      EXPECT_TRUE(r.UtteranceInProgress());
    }
    r.Stop();
  }
}

TEST_F(RecorderTest, ManualStopAfterSpeechClearsTheDeadlineOfTheNextRecording) {
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.MCIOptions().SetStopAfter(1);
  R.Start();
  ASSERT_TRUE(R.Tick(50));
  R.Stop(); // asked for by the owner: no hand-over in automatic mode
  EXPECT_EQ((Strings{"start", "stop"}), Events);
  R.Start();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(R.Tick(0));
  EXPECT_TRUE(R.Recording());
  R.Stop();
}

TEST_F(RecorderTest, StopWhileIdleFiresStopAndInManualModeAudio) {
  R.Stop();
  EXPECT_EQ((Strings{"stop", "audio"}), Events);
  EXPECT_EQ(Strings{""}, Handed); // no recording to find
  Events.clear();
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.Stop();
  EXPECT_EQ(Strings{"stop"}, Events);
  EXPECT_EQ(0, R.Script->Opened);
}

TEST_F(RecorderTest, StartTwiceLeavesOneLevelTimerAndOneRecording) {
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.Start();
  R.Start();
  EXPECT_NE(nullptr, R.LevelTimer());
  EXPECT_EQ(1, R.LiveClocks->load()); // the first timer is gone
  EXPECT_EQ(1, R.Script->Live);       // the recording in progress goes on
  EXPECT_EQ(1, R.Script->Opened);
  // Only the remaining timer ticks.
  R.Script->Level = 10;
  ASSERT_TRUE(R.Clock->Advance(1));
  EXPECT_EQ(1u, MainThreadQueue().ProcessPending());
  R.Stop();
  EXPECT_EQ(nullptr, R.LevelTimer());
  EXPECT_EQ(0, R.LiveClocks->load());
  EXPECT_EQ((Strings{"start", "start", "stop"}), Events);
}

TEST_F(RecorderTest, InputThatCannotBeOpenedIsAnErrorFromStart) {
  R.Script->OpenError = "Cannot open the audio input \"nosuch\": No such entity";
  try {
    R.Start();
    FAIL() << "Start did not raise";
  } catch (const EklvCaptureError& e) {
    EXPECT_STREQ("Cannot open the audio input \"nosuch\": No such entity", e.what());
  }
  EXPECT_TRUE(Events.empty());
  EXPECT_FALSE(R.Recording());
  EXPECT_EQ(0, R.Script->Live);
  // Once the input is there, recording works.
  R.Script->OpenError.clear();
  R.Start();
  EXPECT_EQ(Strings{"start"}, Events);
  R.Stop();
}

TEST_F(RecorderTest, FailedSaveLeavesNoEarlierRecordingBehind) {
  WriteFile(R.RecorderOptions().Filename(), "an earlier utterance");
  R.Script->FailSave = true;
  R.Start();
  R.Stop();
  EXPECT_EQ((Strings{"start", "stop", "audio"}), Events);
  EXPECT_EQ(Strings{""}, Handed);
}

TEST_F(RecorderTest, ErrorInOnAudioOfAnAutomaticStopReachesTheMainThreadAndKeepsTheFile) {
  std::vector<std::string> errors;
  MainThreadQueue().SetOnError([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      errors.push_back(x.what());
    }
  });
  R.SetOnAudio([](TObject*) { throw Exception("upload failed"); });
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.MCIOptions().SetStopAfter(0);
  R.Start();
  ASSERT_TRUE(R.Tick(20));
  ASSERT_TRUE(R.Tick(0));
  MainThreadQueue().SetOnError(nullptr);
  EXPECT_EQ(Strings{"upload failed"}, errors);
  EXPECT_FALSE(R.Recording());
  EXPECT_TRUE(FileExists());
}

// The input lost while recording (unplugged, the sound server gone) or its file not writable: in
// either mode the next tick ends the recording without a hand-over and the device's reason
// reaches the main thread's error handler, so the program says so rather than listen for ever.
TEST_F(RecorderTest, ARecordingThatFailsEndsAtTheNextTickWithTheDevicesReason) {
  for (const auto mode : {TklvAudioRecorderMode::camoManual, TklvAudioRecorderMode::camoAuto}) {
    Events.clear();
    std::vector<std::string> errors;
    MainThreadQueue().SetOnError([&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        errors.push_back(x.what());
      }
    });
    R.RecorderOptions().SetMode(mode);
    R.Script->LevelError.clear();
    R.Start();
    ASSERT_TRUE(R.Tick(20));
    R.Script->LevelError = "The audio input stopped recording: Connection terminated";
    ASSERT_TRUE(R.Tick(20));
    MainThreadQueue().SetOnError(nullptr);
    EXPECT_EQ(Strings{"The audio input stopped recording: Connection terminated"}, errors);
    EXPECT_EQ((Strings{"start", "stop"}), Events) << "nothing is handed over";
    EXPECT_FALSE(R.Recording());
    EXPECT_EQ(0, R.Script->Live) << "the device is closed";
    EXPECT_FALSE(FileExists());
  }
}

TEST(RecorderOptions, AssignCopiesAndRefusesOtherClasses) {
  TklvAudioRecorderMCI r;
  TklvAudioRecorderOptions o;
  o.SetMode(TklvAudioRecorderMode::camoAuto);
  o.SetFilename("x.wav");
  r.SetRecorderOptions(o);
  EXPECT_EQ(TklvAudioRecorderMode::camoAuto, r.RecorderOptions().Mode());
  EXPECT_EQ("x.wav", r.RecorderOptions().Filename());
  TklvAudioRecorderMCI_Options m;
  m.SetLevelMin(7);
  m.SetStopAfter(3);
  m.SetNoiseFloor(true);
  m.SetNoiseMargin(9);
  m.SetVoiceDetection(true);
  m.SetVoiceSensitivity(3);
  r.SetMCIOptions(m);
  EXPECT_EQ(7, r.MCIOptions().LevelMin());
  EXPECT_EQ(3, r.MCIOptions().StopAfter());
  EXPECT_TRUE(r.MCIOptions().NoiseFloor());
  EXPECT_EQ(9, r.MCIOptions().NoiseMargin());
  EXPECT_TRUE(r.MCIOptions().VoiceDetection());
  EXPECT_EQ(3, r.MCIOptions().VoiceSensitivity());
  EXPECT_THROW(r.RecorderOptions().Assign(m), EConvertError);
  EXPECT_THROW(r.MCIOptions().Assign(o), EConvertError);
}

} // namespace
