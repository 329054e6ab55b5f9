// The transcript: its text and SubRip forms, and the day's file the controller appends each
// translation to.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>

#include "base/klvMainThread.h"
#include "tests/translator/klvTranslatorFakes.h"
#include "translator/klvTranslator_Transcript.h"

using namespace klv;
using namespace std::chrono_literals;

namespace {

// 2026-12-17 09:15:00 UTC; the tests run in UTC.
std::chrono::system_clock::time_point At(std::chrono::milliseconds after) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Sets TZ to UTC on every call, so that the wall-clock times of TranscriptText and the date of
  // TranscriptFileName come out in UTC whatever the machine's zone.
  return std::chrono::system_clock::from_time_t(1797498900) + after;
}

TEST(Transcript, TextAndSubRipForms) {
  const std::vector<TklvTranscriptEntry> entries = {
      {At(0ms), "Buenos días", "Good morning"},   // short: 2 s
      {At(1500ms), "", "Where is the station?"},  // cut by the next at 2.5 s
      {At(2500ms), "", std::string(200, 'x')},    // long: 7 s at most
      {At(3723004ms), "una\nlínea", "one\nline"}, // an hour later; line breaks
  };
  EXPECT_EQ(TranscriptText(entries),
            "09:15:00 [source] Buenos días\n09:15:00 [translation] Good morning\n"
            "09:15:01 [translation] Where is the station?\n"
            "09:15:02 [translation] " +
                std::string(200, 'x') +
                "\n"
                "10:17:03 [source] una línea\n10:17:03 [translation] one line\n");
  // SubRip times count from the first entry, and each cue ends at the next entry's start or at its
  // own length. So 1500 ms cuts entry 1 short of its 2 s, entry 3 ends at 2500 + 7000 = 9500 ms,
  // and 3723004 ms is 01:02:03,004, which runs 2 s to 01:02:05,004. Only the translation is shown,
  // with line breaks as blanks.
  EXPECT_EQ(TranscriptSRT(entries),
            "1\n00:00:00,000 --> 00:00:01,500\nGood morning\n\n"
            "2\n00:00:01,500 --> 00:00:02,500\nWhere is the station?\n\n"
            "3\n00:00:02,500 --> 00:00:09,500\n" +
                std::string(200, 'x') +
                "\n\n"
                "4\n01:02:03,004 --> 01:02:05,004\none line\n\n");
  EXPECT_EQ(TranscriptSRT({}), "");
  EXPECT_EQ(TranscriptFileName("/t", At(0ms)), "/t/2026-12-17.txt");
}

TEST(Transcript, TheDefaultFolderFollowsXDGDataHome) {
  // The value is copied into keep because the setenv calls below may invalidate the pointer getenv
  // returned.
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string keep = saved ? saved : "";
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(DefaultTranscriptFolder(), "/data/klv-translator");
  ::setenv("XDG_DATA_HOME", "relative", 1);
  ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/home/u", 1);
  EXPECT_EQ(DefaultTranscriptFolder(), std::string(std::getenv("HOME")) + "/.local/share/klv-translator");
  if (saved) ::setenv("XDG_DATA_HOME", keep.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
}

// Each translation of the pipeline reaches the day's file (private) and the run's transcript;
// with the option off only the run's transcript holds it; an empty translation is none.
TEST(Transcript, TheControllerAppendsEachTranslationToTheDaysFile) {
  // The same run is done with the transcript option on and then off.
  for (const bool keep : {true, false}) {
    klvtest::TTranslatorRig rig;
    TklvTranslatorController c;
    rig.Prepare(c);
    c.SetTranscriptFolder(rig.Dir.File("data/klv-translator"));
    auto& s = c.Settings();
    s.APIKey = "sk-test";
    s.AudioRecorder = arManual;
    s.TextToSpeech = false;
    s.Transcript = keep;
    std::vector<std::string> warnings;
    c.OnWarning = [&](const std::string& w) { warnings.push_back(w); };
    // Runs main-thread calls until the controller is idle; false if that takes over 20 s.
    auto settle = [&] { return MainThreadQueue().RunUntil([&] { return !c.Busy(); }, std::chrono::seconds(20)); };
    // In manual mode without a voice, the translation after each stop starts the next recording,
    // so every StopListening below ends one recording.
    c.StartListening();
    c.StopListening();
    ASSERT_TRUE(settle());
    // The second recording comes back as an empty translation, which the controller leaves out of
    // the transcript.
    rig.Server.SetReply(200, "{\"text\":\"\"}");
    c.StopListening();
    ASSERT_TRUE(settle());
    c.StopListening();

    ASSERT_EQ(c.Transcript().size(), 1u) << keep;
    EXPECT_EQ(c.Transcript()[0].Translation, "Hello");
    // The file name is taken from the entry's own time, so the day matches even around midnight.
    const std::string file = TranscriptFileName(c.TranscriptFolder(), c.Transcript()[0].Time);
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st) == 0, keep) << file;
    if (keep) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The day's file holds exactly the one appended entry, in the text form.
      EXPECT_EQ(klvtest::ReadFile(file), TranscriptText(c.Transcript()));
    }
    EXPECT_TRUE(warnings.empty());
  }
}

// A folder that cannot be made is said once, and translating goes on.
TEST(Transcript, AFileThatCannotBeWrittenIsSaidOnce) {
  klvtest::TTranslatorRig rig;
  TklvTranslatorController c;
  rig.Prepare(c);
  // A regular file where the folder should be makes creating the folder fail.
  klvtest::WriteFile(rig.Dir.File("blocker"), "a file where the folder would be");
  c.SetTranscriptFolder(rig.Dir.File("blocker/klv-translator"));
  auto& s = c.Settings();
  s.APIKey = "sk-test";
  s.AudioRecorder = arManual;
  s.TextToSpeech = false;
  std::vector<std::string> warnings;
  c.OnWarning = [&](const std::string& w) { warnings.push_back(w); };
  c.StartListening();
  // Each round ends a recording and waits for its translation, so two translations fail to append.
  for (int i = 0; i < 2; ++i) {
    c.StopListening();
    ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return !c.Busy(); }, std::chrono::seconds(20)));
  }
  c.StopListening();
  EXPECT_EQ(c.Transcript().size(), 2u);
  // Both failures give the same reason, so only the first one warns.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("The transcript is not kept: Cannot open file"), std::string::npos) << warnings[0];
}

} // namespace
