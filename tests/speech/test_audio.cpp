// The recorder and the whole road of an utterance on a real sound server: scripts/test-services.sh
// starts one whose speakers (the null sink "vsink") are heard by its default microphone ("vmic"),
// and the speech service. Spoken fixtures are made here with espeak-ng and sox and played to the
// speakers with the player; the translations endpoint is an HTTPS stand-in on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/klvCaptureDevice_Pulse.h"
#include "tests/speech/klvSpeechFakes.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using namespace klvtest;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;

void RunCommand(const std::string& aCommand) { ASSERT_EQ(0, std::system(aCommand.c_str())) << aCommand; }

uint32_t LE(const std::string& s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
  return v;
}

// A recording checked for its form (16 kHz mono 16-bit PCM WAV); Loud counts its 20 ms blocks
// that hold speech.
struct TRecording {
  std::string Error;
  int Loud = 0;
};

TRecording CheckRecording(const std::string& aBytes) {
  TRecording r;
  if (aBytes.size() < 44 || aBytes.compare(0, 4, "RIFF") || aBytes.compare(8, 8, "WAVEfmt ") ||
      aBytes.compare(36, 4, "data")) {
    r.Error = "not a WAV file of the expected layout";
    return r;
  }
  if (LE(aBytes, 20, 2) != 1 || LE(aBytes, 22, 2) != 1 || LE(aBytes, 24, 4) != 16000 || LE(aBytes, 34, 2) != 16)
    r.Error = "not 16 kHz mono 16-bit PCM";
  if (LE(aBytes, 40, 4) != aBytes.size() - 44) r.Error = "data size does not match the file";
  for (size_t start = 44; start + 1 < aBytes.size(); start += 640) {
    int peak = 0;
    for (size_t i = start; i + 1 < std::min(aBytes.size(), start + 640); i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<int16_t>(LE(aBytes, i, 2)))));
    r.Loud += peak > 2000;
  }
  return r;
}

// Sentences of growing length, so that the order of the recordings shows.
const char* const kSentences[] = {
    "Good morning.",
    "The train to the city leaves at nine.",
    "Please remember to bring the documents, the keys and the tickets for the concert tonight.",
};

// The three sentences, each followed by three seconds of silence, as one WAV file.
std::string MakeUtterances(const TTempDir& aDir) {
  std::string parts;
  RunCommand("sox -n -r 22050 -c 1 -b 16 '" + aDir.File("silence.wav") + "' trim 0 3");
  for (int i = 0; i < 3; ++i) {
    const std::string s = aDir.File("s" + std::to_string(i) + ".wav");
    RunCommand("espeak-ng -w '" + s + "' '" + kSentences[i] + "'");
    parts += " '" + s + "' '" + aDir.File("silence.wav") + "'";
  }
  RunCommand("sox" + parts + " '" + aDir.File("speech.wav") + "'");
  return aDir.File("speech.wav");
}

TEST(RecorderAudio, AutomaticModeCutsSpeechIntoUtterancesAndNeverHandsOverSilence) {
  TTempDir dir;
  const std::string speech = MakeUtterances(dir);
  TklvAudioRecorderMCI recorder;
  recorder.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  recorder.RecorderOptions().SetFilename(dir.File("rec.wav"));
  Strings recordings;
  int stops = 0;
  recorder.SetOnStop([&](TObject*) { ++stops; });
  recorder.SetOnAudio([&](TObject*) {
    recordings.push_back(ReadFile(dir.File("rec.wav")));
    recorder.Start(); // listening goes on, as the pipeline does without a voice
  });
  TklvAudioPlayerMCI player;
  bool played = false;
  player.SetOnStop([&](TObject*) { played = true; });

  recorder.Start();
  player.Play(speech);
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return played; }, 60s)) << player.LastError();
  EXPECT_EQ("", player.LastError());
  // Three seconds of silence ended the playback; listen to silence a while longer.
  MainThreadQueue().RunUntil([] { return false; }, 3s);
  ASSERT_EQ(3u, recordings.size());
  EXPECT_EQ(3, stops);
  int lastLoud = 0;
  for (const std::string& r : recordings) {
    const TRecording check = CheckRecording(r);
    EXPECT_EQ("", check.Error);
    EXPECT_GT(check.Loud, lastLoud) << "recordings out of order or without speech";
    lastLoud = check.Loud;
  }
  EXPECT_TRUE(recorder.Recording());
  recorder.Stop(); // automatic mode: no hand-over
  EXPECT_EQ(3u, recordings.size());
  EXPECT_EQ(4, stops);
}

TEST(RecorderAudio, ManualModeRecordsFromStartToStop) {
  TTempDir dir;
  RunCommand("espeak-ng -w '" + dir.File("s.wav") + "' 'Hello there.'");
  TklvAudioRecorderMCI recorder;
  recorder.RecorderOptions().SetFilename(dir.File("rec.wav"));
  Strings recordings;
  recorder.SetOnAudio([&](TObject*) { recordings.push_back(ReadFile(dir.File("rec.wav"))); });
  TklvAudioPlayerMCI player;
  bool played = false;
  player.SetOnStop([&](TObject*) { played = true; });
  recorder.Start();
  player.Play(dir.File("s.wav"));
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return played; }, 30s));
  MainThreadQueue().RunUntil([] { return false; }, 300ms);
  recorder.Stop();
  ASSERT_EQ(1u, recordings.size());
  const TRecording check = CheckRecording(recordings[0]);
  EXPECT_EQ("", check.Error);
  EXPECT_GT(check.Loud, 10);
  EXPECT_FALSE(std::filesystem::exists(dir.File("rec.wav")));
  // Nothing is left beside the target.
  Strings names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(Strings{"s.wav"}, names);
}

TEST(RecorderAudio, MissingInputIsAnErrorFromStartWithTheServersReason) {
  TklvAudioRecorderMCI recorder;
  recorder.SetCaptureDeviceFactory([] { return std::make_unique<TklvCaptureDevice_Pulse>("klv-no-such-source"); });
  int starts = 0;
  recorder.SetOnStart([&](TObject*) { ++starts; });
  try {
    recorder.Start();
    FAIL() << "Start did not raise";
  } catch (const EklvCaptureError& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("klv-no-such-source")) << e.what();
  }
  EXPECT_EQ(0, starts);
  EXPECT_FALSE(recorder.Recording());
}

class TTestTranslator : public TklvAIOpenAITranslator {
public:
  using TklvAIOpenAITranslator::TklvAIOpenAITranslator;
  void TrustTestCA() { GetOpenAIClient().TLSOptions().SetRootCertFile(PKI().CACert); }
};

// Speech into the microphone → recorder → upload → OnTranslation → the system voice speaks →
// listening resumes.
TEST(PipelineAudio, WholeRoadOfOneUtteranceOnLoopback) {
  TTempDir dir;
  RunCommand("espeak-ng -w '" + dir.File("s.wav") + "' 'Where is the station?'");
  THTTPSServer server;
  server.SetReply(200, R"({"text":"Wo ist der Bahnhof?"})");

  TComponent owner;
  auto* recorder = new TklvAudioRecorderMCI(&owner);
  recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  recorder->RecorderOptions().SetFilename(dir.File("utterance.wav"));
  recorder->MCIOptions().SetStopAfter(1);
  auto* voice = new TklvTextToSpeechSystem(&owner);
  auto* p = new TTestTranslator(&owner);
  p->OpenAIOptions().SetHost(server.Host());
  p->OpenAIOptions().SetApiKey("sk-road");
  p->TrustTestCA();
  p->SetAudioRecorder(recorder);
  p->SetTextToSpeech(voice);
  Strings log;
  p->SetOnAudioStart([&](TObject*) { log.push_back("#audio start"); });
  p->SetOnAudioStop([&](TObject*) { log.push_back("#audio stop"); });
  p->SetOnTranslation([&](TObject*, std::string& text, bool&) { log.push_back("[translation] " + text); });
  voice->SetOnStart([&, inner = voice->OnStart()](TObject* s) {
    log.push_back("speak");
    inner(s);
  });
  voice->SetOnStop([&, inner = voice->OnStop()](TObject* s) {
    log.push_back("spoken");
    inner(s);
  });

  p->Start();
  TklvAudioPlayerMCI player;
  player.Play(dir.File("s.wav"));
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return log.size() >= 6; }, 60s)) << ::testing::PrintToString(log);
  EXPECT_EQ(
      (Strings{"#audio start", "#audio stop", "[translation] Wo ist der Bahnhof?", "speak", "spoken", "#audio start"}),
      log);
  EXPECT_TRUE(recorder->Recording());
  ASSERT_EQ(1u, server.Requests().size());
  const TRequest r = server.Last();
  ASSERT_EQ(2u, r.Parts.size());
  const TRecording check = CheckRecording(r.Parts[1].Data);
  EXPECT_EQ("", check.Error);
  EXPECT_GT(check.Loud, 10);
  p->Stop(); // automatic mode: no hand-over
}

} // namespace
