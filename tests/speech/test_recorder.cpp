// The recorder on a scripted capture device with hand-moved level timers: events and hand-over
// in both modes, the level rule, the level timer's life, and the errors of the input.
#include <gtest/gtest.h>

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
  EXPECT_EQ(Strings{TinyWAV()}, Handed);  // the saved recording, readable inside OnAudio
  EXPECT_FALSE(FileExists());             // and deleted once OnAudio has returned
  EXPECT_EQ(1, R.Script->Saves);
  EXPECT_EQ(0, R.Script->Live);  // the input is closed
}

TEST_F(RecorderTest, AutomaticModeStopAfterSilenceOnlyKeepsTheFileAndHandsNothingOver) {
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.Start();
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(R.Tick(i % 2));  // levels 0 and 1: silence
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
    int StopsAtTick;  // index into Levels, -1: never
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

TEST_F(RecorderTest, ManualStopAfterSpeechClearsTheDeadlineOfTheNextRecording) {
  R.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  R.MCIOptions().SetStopAfter(1);
  R.Start();
  ASSERT_TRUE(R.Tick(50));
  R.Stop();  // asked for by the owner: no hand-over in automatic mode
  EXPECT_EQ((Strings{"start", "stop"}), Events);
  R.Start();
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(R.Tick(0));
  EXPECT_TRUE(R.Recording());
  R.Stop();
}

TEST_F(RecorderTest, StopWhileIdleFiresStopAndInManualModeAudio) {
  R.Stop();
  EXPECT_EQ((Strings{"stop", "audio"}), Events);
  EXPECT_EQ(Strings{""}, Handed);  // no recording to find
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
  EXPECT_EQ(1, R.LiveClocks->load());  // the first timer is gone
  EXPECT_EQ(1, R.Script->Live);  // the recording in progress goes on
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
  r.SetMCIOptions(m);
  EXPECT_EQ(7, r.MCIOptions().LevelMin());
  EXPECT_EQ(3, r.MCIOptions().StopAfter());
  EXPECT_THROW(r.RecorderOptions().Assign(m), EConvertError);
  EXPECT_THROW(r.MCIOptions().Assign(o), EConvertError);
}

} // namespace
