#include <gtest/gtest.h>

#include "speech/klvAI.h"

using namespace klv;

TEST(AudioRecorder, Defaults) {
  TklvAudioRecorderMCI r;
  EXPECT_EQ(TklvAudioRecorderMode::camoManual, r.RecorderOptions().Mode());
  EXPECT_EQ("klvCaptureAudio.wav", r.RecorderOptions().Filename());
  EXPECT_EQ(1, r.MCIOptions().LevelMin());
  EXPECT_EQ(2, r.MCIOptions().StopAfter());
}
