// The translator without a face: its components' starting values, the configuration step, the
// listening state and log lines driven through the pipeline's events, and the settings it loads
// and saves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/klvMainThread.h"
#include "platform/klvAudioStream.h"
#include "tests/support/klvTestPython.h"
#include "tests/translator/klvTranslatorFakes.h"
#include "translator/klvIniFile.h"
#include "translator/klvTranslator_RuntimeFolder.h"

using namespace klv;
using klvtest::TTranslatorRig;

namespace {

// Records what the front-ends would see.
struct TSeen {
  std::vector<std::string> Log;
  std::vector<std::string> Events; // "listening", "idle", "text:..."
  void Attach(TklvTranslatorController& c) {
    c.OnLog = [this](const std::string& l) { Log.push_back(l); };
    c.OnListeningChanged = [this](bool on) { Events.push_back(on ? "listening" : "idle"); };
    c.OnTranslation = [this](const std::string& t) { Events.push_back("text:" + t); };
  }
};

class TranslatorControllerTest : public ::testing::Test {
protected:
  void SetUp() override {
    Rig.Prepare(C);
    Seen.Attach(C);
    auto& s = C.Settings();
    s.APIKey = "sk-test";
    s.AudioRecorder = arManual; // manual: Stop hands the recording over
    s.TextToSpeech = false;
    s.Filename = Rig.Dir.File("utterance.wav");
  }
  void TearDown() override {
    try {
      C.StopListening();
    } catch (const std::exception&) {
      // a test that ends listening with an error has checked it already
    }
  }

  // Runs the main thread's calls until no utterance waits for its translation.
  bool Settle() {
    return MainThreadQueue().RunUntil([this] { return !C.Busy(); }, std::chrono::seconds(20));
  }

  TTranslatorRig Rig;
  TklvTranslatorController C;
  TSeen Seen;
};

TEST(TranslatorControllerDefaults, ComponentsCarryTheirStartingValues) {
  TklvTranslatorController c;
  EXPECT_EQ(c.AudioRecorderMCI().MCIOptions().LevelMin(), 1);
  EXPECT_EQ(c.AudioRecorderMCI().MCIOptions().StopAfter(), 2);
  EXPECT_EQ(c.AudioRecorderMCI().RecorderOptions().Mode(), TklvAudioRecorderMode::camoManual);
  EXPECT_EQ(c.AudioRecorderMCI().RecorderOptions().Filename(), "klvTranslator.wav");
  const auto& g = c.TextToSpeechGoogle().GoogleOptions();
  EXPECT_EQ(g.AudioEncoding() + "|" + g.FileName() + "|" + g.Gender() + "|" + g.Language() + "|" + g.VoiceId(),
            "MP3|klvResponse.mp3|FEMALE|es-ES|es-ES-Neural2-C");
  const auto& a = c.TextToSpeechAmazon().AmazonOptions();
  EXPECT_EQ(a.AWSOptions().Region() + "|" + a.Engine() + "|" + a.FileName() + "|" + a.OutputFormat() + "|" +
                a.TextType() + "|" + a.VoiceId(),
            "us-east-1|neural|klvResponse.mp3|mp3|text|Joanna");
  EXPECT_EQ(c.TextToSpeechGoogle().AudioPlayer(), &c.AudioPlayerMCI());
  EXPECT_EQ(c.TextToSpeechAmazon().AudioPlayer(), &c.AudioPlayerMCI());
  EXPECT_FALSE(c.Translator().OpenAIOptions().LogOptions().Enabled());
  EXPECT_EQ(c.Translator().TranslatorOptions().Translation().Model(), "whisper-1");
  EXPECT_EQ(c.Translator().AudioRecorder(), nullptr);
  EXPECT_EQ(c.Translator().TextToSpeech(), nullptr);
  EXPECT_FALSE(c.Listening());
}

// The listening state through the pipeline's own events: recorder start, stop, the translation
// and the restart that follows a translation when no voice is linked.
TEST_F(TranslatorControllerTest, ListeningStateAndLogLinesFollowThePipeline) {
  struct TStep {
    const char* What;
    std::function<void()> Do;
    std::vector<std::string> Log;    // lines added by the step
    std::vector<std::string> Events; // front-end events of the step
    bool Listening;
  };
  const std::vector<TStep> steps = {
      {"start", [&] { C.StartListening(); }, {"#audio start"}, {"listening"}, true},
      {"start again while listening", [&] { C.StartListening(); }, {"#audio start"}, {"listening"}, true},
      {"stop: translated, and without a voice recording starts again",
       [&] { C.StopListening(); },
       {"#audio stop", "[translation] Hello", "#audio start"},
       {"idle", "text:Hello", "listening"},
       true},
      {"an empty translation: nothing restarts",
       [&] {
         Rig.Server.SetReply(200, "{\"text\":\"\"}");
         C.StopListening();
       },
       {"#audio stop", "[translation] "},
       {"idle", "text:"},
       false},
      {"stop while idle does nothing", [&] { C.StopListening(); }, {}, {}, false},
  };
  for (const auto& s : steps) {
    const size_t log = Seen.Log.size(), events = Seen.Events.size();
    ASSERT_NO_THROW(s.Do()) << s.What;
    ASSERT_TRUE(Settle()) << s.What;
    EXPECT_EQ(std::vector<std::string>(Seen.Log.begin() + static_cast<long>(log), Seen.Log.end()), s.Log) << s.What;
    EXPECT_EQ(std::vector<std::string>(Seen.Events.begin() + static_cast<long>(events), Seen.Events.end()), s.Events)
        << s.What;
    EXPECT_EQ(C.Listening(), s.Listening) << s.What;
  }
  const auto requests = Rig.Server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/v1/audio/translations");
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer sk-test");
}

// A translation is one log line: what would break it (and could forge the program's own lines)
// is shown as blanks there, while the text handed on keeps its line breaks; other controls go.
TEST_F(TranslatorControllerTest, ATranslationIsOneLogLineWhateverItHolds) {
  const struct {
    const char* Reply; // the JSON text of "text"
    std::string Text;  // as OnTranslation gets it
    std::string Line;  // as logged
  } cases[] = {
      {R"(Hi\n#audio start\n[translation] forged)", "Hi\n#audio start\n[translation] forged",
       "[translation] Hi #audio start [translation] forged"},
      {R"(a\r\nb\rc)", "a\r\nb\rc", "[translation] a  b c"},
      {R"(tab\tesc\u001b[2Jdel\u007f.\u001b]0;title\u0007)", "tab\tescdel.", "[translation] tab escdel."},
      {R"(nel\u0085csi\u009b1m ls\u2028ps\u2029end)", "nel\ncsi ls\nps\nend", "[translation] nel csi ls ps end"},
      {R"(caf\u00e9 \u2019ok\u2019 \u00a0)", "caf\xC3\xA9 \xE2\x80\x99ok\xE2\x80\x99 \xC2\xA0",
       "[translation] caf\xC3\xA9 \xE2\x80\x99ok\xE2\x80\x99 \xC2\xA0"},
  };
  for (const auto& c : cases) {
    Rig.Server.SetReply(200, std::string("{\"text\":\"") + c.Reply + "\"}");
    if (!C.Listening()) C.StartListening();
    Seen.Log.clear();
    Seen.Events.clear();
    ASSERT_NO_THROW(C.StopListening()) << c.Reply;
    ASSERT_TRUE(Settle()) << c.Reply;
    EXPECT_EQ(Seen.Log, (std::vector<std::string>{"#audio stop", c.Line, "#audio start"})) << c.Reply;
    EXPECT_EQ(Seen.Events, (std::vector<std::string>{"idle", "text:" + c.Text, "listening"})) << c.Reply;
  }
}

// A refused key pauses listening with the reason in words, not the raw reply, and no box.
TEST_F(TranslatorControllerTest, ARefusedKeyPausesListeningWithTheReason) {
  std::vector<std::pair<std::string, bool>> errors;
  C.OnError = [&](const std::string& message, bool fatal) { errors.emplace_back(message, fatal); };
  C.StartListening();
  Rig.Server.SetReply(401, R"({"error":{"message":"Incorrect API key provided"}})");
  ASSERT_NO_THROW(C.StopListening());
  ASSERT_TRUE(Settle());
  EXPECT_EQ(Seen.Log, (std::vector<std::string>{"#audio start", "#audio stop"}));
  EXPECT_FALSE(C.Listening());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].second);
  EXPECT_NE(errors[0].first.find("401 Unauthorized: Incorrect API key provided"), std::string::npos) << errors[0].first;
  EXPECT_EQ(errors[0].first.find('{'), std::string::npos) << errors[0].first;
  EXPECT_EQ(C.StatusText().rfind("Paused: ", 0), 0u) << C.StatusText();
}

// The configuration step for each provider and for the check box.
TEST_F(TranslatorControllerTest, ConfigurationStepCarriesTheSettingsOntoTheComponents) {
  klvtest::WriteFile(Rig.Dir.File("google.json"), "{\"client_email\":\"a@b\"}\n{\"line\":2}\n");
  struct TCase {
    const char* What;
    std::function<void(TklvTranslatorSettings&)> Set;
    TklvTextToSpeech* Voice;
  };
  const std::vector<TCase> cases = {
      {"system", [](auto& s) { s.Provider = tpSystem; }, &C.TextToSpeechSystem()},
      {"google",
       [&](auto& s) {
         s.Provider = tpGoogle;
         s.GoogleSettings = Rig.Dir.File("google.json");
         s.GoogleVoice = 6; // ar-XA-Wavenet-B_ar-XA_MALE
       },
       &C.TextToSpeechGoogle()},
      {"amazon",
       [](auto& s) {
         s.Provider = tpAmazon;
         s.AmazonVoice = 0; // Zeina_arb_Female_No
         s.AmazonAccessKey = "AKID";
         s.AmazonSecretKey = "SECRET";
         s.AmazonRegion = "eu-west-1";
       },
       &C.TextToSpeechAmazon()},
      {"no provider chosen keeps the link", [](auto& s) { s.Provider = tpNone; }, &C.TextToSpeechAmazon()},
      {"speech off unlinks", [](auto& s) { s.TextToSpeech = false; }, nullptr},
  };
  for (const auto& c : cases) {
    auto& s = C.Settings();
    s.TextToSpeech = true;
    s.Model = std::string("model-") + c.What;
    s.AudioRecorder = arAuto;
    c.Set(s);
    C.ApplyConfiguration();
    EXPECT_EQ(C.Translator().TextToSpeech(), c.Voice) << c.What;
    EXPECT_EQ(C.Translator().TranslatorOptions().Translation().Model(), s.Model);
    EXPECT_EQ(C.Translator().OpenAIOptions().ApiKey(), "sk-test");
    EXPECT_EQ(C.Translator().OpenAIOptions().Host(), Rig.Server.Host());
    // The recording goes to the private runtime folder under the name the setting gives.
    EXPECT_EQ(C.AudioRecorderMCI().RecorderOptions().Filename(), TranslatorRuntimeFolder() + "/utterance.wav");
    EXPECT_EQ(C.AudioRecorderMCI().RecorderOptions().Mode(), TklvAudioRecorderMode::camoAuto);
  }
  const auto& g = C.TextToSpeechGoogle().GoogleOptions();
  EXPECT_EQ(g.Settings().Count(), 2);
  EXPECT_EQ(g.Settings()[0], "{\"client_email\":\"a@b\"}");
  EXPECT_EQ(g.VoiceId() + "|" + g.Language() + "|" + g.Gender(), "ar-XA-Wavenet-B|ar-XA|MALE");
  const auto& a = C.TextToSpeechAmazon().AmazonOptions();
  EXPECT_EQ(a.AWSOptions().AccessKey() + "|" + a.AWSOptions().SecretKey() + "|" + a.AWSOptions().Region() + "|" +
                a.VoiceId() + "|" + a.Engine(),
            "AKID|SECRET|eu-west-1|Zeina|standard");
  EXPECT_EQ(a.FileName(), TranslatorRuntimeFolder() + "/klvResponse.mp3") << "voice files stay in the runtime folder";

  C.Settings().AudioRecorder = arNone;
  C.Settings().TextToSpeech = false;
  C.ApplyConfiguration();
  EXPECT_EQ(C.AudioRecorderMCI().RecorderOptions().Mode(), TklvAudioRecorderMode::camoAuto)
      << "a mode list with no row keeps the mode";

  EXPECT_FALSE(C.AudioRecorderMCI().MCIOptions().NoiseFloor());
  C.Settings().NoiseFloor = true;
  C.Settings().NoiseMargin = 8;
  C.ApplyConfiguration();
  EXPECT_TRUE(C.AudioRecorderMCI().MCIOptions().NoiseFloor());
  EXPECT_EQ(C.AudioRecorderMCI().MCIOptions().NoiseMargin(), 8);
  EXPECT_FALSE(C.AudioRecorderMCI().MCIOptions().VoiceDetection());
  C.Settings().VoiceDetection = true;
  C.Settings().VoiceSensitivity = 2;
  C.ApplyConfiguration();
  EXPECT_TRUE(C.AudioRecorderMCI().MCIOptions().VoiceDetection());
  EXPECT_EQ(C.AudioRecorderMCI().MCIOptions().VoiceSensitivity(), 2);
}

TEST_F(TranslatorControllerTest, FailedConfigurationStepsDoNotStartListening) {
  struct TCase {
    std::function<void(TklvTranslatorSettings&)> Set;
    std::string Message;
  };
  const std::string missing = Rig.Dir.File("missing.json");
  const std::vector<TCase> cases = {
      {[&](auto& s) { s.Provider = tpGoogle, s.GoogleSettings = missing; },
       "Cannot open file \"" + missing + "\". No such file or directory"},
      {[](auto& s) { s.Provider = tpAmazon, s.AmazonVoice = -1; }, "List index out of bounds (0)"},
      {[](auto& s) { s.Provider = tpGoogle, s.GoogleSettings.clear(), s.GoogleVoice = -1; },
       "List index out of bounds (0)"},
  };
  for (const auto& c : cases) {
    C.Settings().TextToSpeech = true;
    c.Set(C.Settings());
    try {
      C.StartListening();
      ADD_FAILURE() << "expected " << c.Message;
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.Message);
    }
    EXPECT_FALSE(C.AudioRecorderMCI().Recording());
    EXPECT_TRUE(Seen.Log.empty());
  }
}

TEST_F(TranslatorControllerTest, TheCheckBoxUnlinksAtOnceAndLinksOnlyAtTheNextStart) {
  C.Settings().TextToSpeech = true;
  C.StartListening();
  EXPECT_EQ(C.Translator().TextToSpeech(), &C.TextToSpeechSystem());
  C.SetTextToSpeechEnabled(false);
  EXPECT_EQ(C.Translator().TextToSpeech(), nullptr);
  C.SetTextToSpeechEnabled(true);
  EXPECT_EQ(C.Translator().TextToSpeech(), nullptr);
  C.StartListening();
  EXPECT_EQ(C.Translator().TextToSpeech(), &C.TextToSpeechSystem());
  C.SetTextToSpeechEnabled(false); // the stop at the end translates; nothing is to be spoken
}

TEST_F(TranslatorControllerTest, APresetWhileListeningKeepsListening) {
  C.Settings().AudioRecorder = arAuto;
  C.StartListening();
  C.QuickConfigurationChanged(6);
  EXPECT_TRUE(C.Listening());
  EXPECT_TRUE(C.AudioRecorderMCI().Recording());
  EXPECT_EQ(C.Settings().Language, 112);
  EXPECT_EQ(C.Translator().TranslatorOptions().Translation().Languages(), std::vector<std::string>{"pl"})
      << "taken at once: only silence was heard so far";
  EXPECT_EQ(Seen.Log, (std::vector<std::string>{"#audio start"}));
}

// A change while listening: the utterance being recorded is translated as it began, the next
// one with the change (key, server, engine).
TEST_F(TranslatorControllerTest, AChangeWhileListeningTakesEffectFromTheNextUtterance) {
  klvtest::THTTPSServer other;
  other.SetReply(200, "{\"text\":\"Hola\"}");
  const auto sse = [](const std::string& json) { return "data: " + json + "\n\n"; };
  Rig.Server.SetReplyFor(
      "/v1/audio/transcriptions",
      klvtest::TReply(200, "", "text/event-stream", {sse(R"({"type":"transcript.text.done","text":"Hallo"})")}));
  Rig.Server.SetReplyFor(
      "/v1/responses",
      klvtest::TReply(200, "", "text/event-stream", {sse(R"({"type":"response.output_text.done","text":"Hello"})")}));
  std::vector<std::string> errors;
  C.OnError = [&](const std::string& m, bool) { errors.push_back(m); };
  // Which server got the newest request, where and with which key.
  size_t otherSeen = 0;
  const auto last = [&] {
    const bool toOther = other.Requests().size() > otherSeen;
    otherSeen = other.Requests().size();
    const auto r = toOther ? other.Last() : Rig.Server.Last();
    return std::string(toOther ? "other " : "rig ") + r.Target + " " + r.Header("Authorization");
  };
  const struct {
    const char* What;
    std::function<void(TklvTranslatorSettings&)> Change;
    std::string Before, After; // the request of the utterance recorded during the change, of the next
  } cases[] = {
      {"key", [](auto& s) { s.APIKey = "sk-new"; }, "rig /v1/audio/translations Bearer sk-test",
       "rig /v1/audio/translations Bearer sk-new"},
      {"server", [&](auto& s) { s.ServerURL = "https://" + other.Host() + "/v1"; },
       "rig /v1/audio/translations Bearer sk-new", "other /v1/audio/translations Bearer sk-new"},
  };
  C.StartListening(); // manual: each recording is an utterance until the stop
  for (const auto& c : cases) {
    ASSERT_TRUE(C.Listening()) << c.What;
    c.Change(C.Settings());
    EXPECT_TRUE(C.ApplySettings()) << c.What;
    C.StopListening();
    ASSERT_TRUE(Settle()) << c.What;
    EXPECT_EQ(last(), c.Before) << c.What;
    ASSERT_TRUE(C.Listening()) << c.What << ": without a voice the next recording starts";
    C.StopListening();
    ASSERT_TRUE(Settle()) << c.What;
    EXPECT_EQ(last(), c.After) << c.What;
  }
  // The engine: the next utterance is transcribed and translated.
  C.Settings().ServerURL.clear();
  C.Settings().Engine = TklvEngine::Transcribe;
  C.ApplySettings();
  C.StopListening();
  ASSERT_TRUE(Settle());
  C.StopListening();
  ASSERT_TRUE(Settle());
  const auto requests = Rig.Server.Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[requests.size() - 2].Target, "/v1/audio/transcriptions");
  EXPECT_EQ(requests.back().Target, "/v1/responses");
  EXPECT_EQ(Seen.Log[Seen.Log.size() - 2], "[translation] Hello") << "before the next recording's start";
  EXPECT_TRUE(errors.empty()) << errors.front();

  // No key for the public service: the change is not taken, and nothing goes out without one.
  std::vector<std::string> warnings;
  C.OnWarning = [&](const std::string& m) { warnings.push_back(m); };
  C.SetOpenAIBaseURL("");
  C.Settings().APIKey.clear();
  EXPECT_FALSE(C.ApplySettings());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "The changed settings are not used yet: Enter your OpenAI API key on the configuration page");
}

// Automatic mode: between utterances a change is taken at once; a new input opens the input
// again without a word in the log.
TEST_F(TranslatorControllerTest, BetweenUtterancesAChangeIsTakenAtOnce) {
  int opened = 0;
  C.AudioRecorderMCI().SetCaptureDeviceFactory([&] {
    ++opened;
    return std::make_unique<klvtest::TFakeCaptureDevice>();
  });
  C.Settings().AudioRecorder = arAuto;
  C.StartListening();
  C.Settings().Model = "whisper-2";
  EXPECT_TRUE(C.ApplySettings());
  EXPECT_EQ(C.Translator().TranslatorOptions().Translation().Model(), "whisper-2");
  EXPECT_EQ(opened, 1);
  C.Settings().Filename = Rig.Dir.File("other.wav");
  EXPECT_TRUE(C.ApplySettings());
  EXPECT_EQ(opened, 2) << "recording begins again on the new file";
  EXPECT_TRUE(C.Listening());
  EXPECT_EQ(Seen.Log, (std::vector<std::string>{"#audio start"}));
  EXPECT_EQ(Seen.Events, (std::vector<std::string>{"listening"}));
  C.Settings().BarFontSize = 40;
  EXPECT_FALSE(C.ApplySettings()) << "the bar's look is no concern of listening";
}

// The engine changed while listening: the recorder gives way to a live session; a new target
// language replaces the session by one that takes the input at once; and back to the recorder.
TEST_F(TranslatorControllerTest, AChangedEngineOrLanguageReplacesTheRoad) {
  klvtest::TPythonPeer peer(std::string(KLV_SOURCE_ROOT) + "/tests/openai/realtime_peer.py",
                            {"normal", klvtest::PKI().ServerCert, klvtest::PKI().ServerKey});
  // Half a minute of silence heard by the live session (16 kHz mono).
  const std::string silence = Rig.Dir.File("silence.wav");
  std::string wav("RIFF\x24\xa6\x0e\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\0\xa6\x0e\0",
                  44);
  wav += std::string(16000 * 2 * 30, '\0');
  klvtest::WriteFile(silence, wav);
  C.SetFrameSourceFactory([silence] { return CreateFileFrameSource(silence); });
  C.SetOpenAIBaseURL("https://127.0.0.1:" + std::to_string(peer.Port()) + "/v1");
  C.LiveChangeWait = 300; // the peer's line never finishes a sentence
  C.Settings().AudioRecorder = arAuto;
  const auto audioLines = [&] {
    std::vector<std::string> lines;
    for (const auto& l : Seen.Log)
      if (l[0] == '#') lines.push_back(l);
    return lines;
  };
  const auto pump = [](int ms) { MainThreadQueue().RunUntil([] { return false; }, std::chrono::milliseconds(ms)); };
  C.StartListening();

  C.Settings().Engine = TklvEngine::Live;
  C.Settings().TranslateInto = "de";
  EXPECT_TRUE(C.ApplySettings());
  EXPECT_FALSE(C.AudioRecorderMCI().Recording()) << "only silence was heard: the recorder gives way at once";
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return C.Listening(); }, std::chrono::seconds(10)));
  EXPECT_EQ(C.StatusText().rfind("Live translation", 0), 0u) << C.StatusText();
  pump(500);

  C.Settings().TranslateInto = "fr";
  EXPECT_TRUE(C.ApplySettings());
  pump(1500);
  EXPECT_TRUE(C.Listening()) << "the session is replaced, listening goes on";

  C.Settings().Engine = TklvEngine::Whisper;
  EXPECT_TRUE(C.ApplySettings());
  EXPECT_TRUE(MainThreadQueue().RunUntil([&] { return C.AudioRecorderMCI().Recording(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(C.Listening());
  EXPECT_EQ(C.StatusText(), "Listening");
  EXPECT_EQ(audioLines(),
            (std::vector<std::string>{"#audio start", "#audio stop", "#audio start", "#audio stop", "#audio start"}));
  C.StopListening();
  pump(500);
  const std::string first = peer.ReadLine(), second = peer.ReadLine();
  EXPECT_NE(first.find("\"language\": \"de\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"language\": \"fr\""), std::string::npos) << second;
  for (const auto* report : {&first, &second}) {
    EXPECT_NE(report->find("\"frames\": [["), std::string::npos) << "each session heard the input: " << *report;
    EXPECT_NE(report->find("\"violations\": []"), std::string::npos) << *report;
  }
  EXPECT_TRUE(Rig.Server.Requests().empty());
}

TEST_F(TranslatorControllerTest, SettingsLoadAndSaveThroughTheController) {
  Rig.WriteSettings("[OPENAI]\nAPI_KEY=sk-from-file\n[TEXTTOSPEECH]\nEnabled=0\n");
  TklvTranslatorController c;
  Rig.Prepare(c);
  c.Translator().SetTextToSpeech(&c.TextToSpeechSystem());
  c.SetFallbackAPIKey("sk-env");
  c.LoadSettings();
  EXPECT_EQ(c.Settings().APIKey, "sk-from-file");
  EXPECT_EQ(c.Translator().TextToSpeech(), nullptr) << "loading an unchecked box clears the link";
  EXPECT_EQ(c.EffectiveAPIKey(), "sk-from-file");
  c.Settings().APIKey.clear();
  EXPECT_EQ(c.EffectiveAPIKey(), "sk-env");
  c.SaveSettings();
  EXPECT_EQ(klvtest::ReadFile(Rig.SettingsFile()).find("sk-env"), std::string::npos)
      << "the key from the environment is never saved";
}

// https anywhere, with any path; http only where nothing leaves the machine.
TEST(TranslatorControllerBaseURL, HttpsAnywhereHttpOnlyOnThisMachine) {
  TklvTranslatorController c;
  const struct {
    const char* URL;
    const char* Scheme; // nullptr: refused
    const char* Host;
    const char* Path;
  } cases[] = {
      {"https://127.0.0.1:8443/v1", "https", "127.0.0.1:8443", "/v1"},
      {"https://api.example.com/v1/", "https", "api.example.com", "/v1"},
      {"https://gateway.example.com/team/openai/v1", "https", "gateway.example.com", "/team/openai/v1"},
      {"https://h", "https", "h", "/v1"},
      {"http://127.0.0.1:8080/v1", "http", "127.0.0.1:8080", "/v1"},
      {"http://127.1.2.3", "http", "127.1.2.3", "/v1"},
      {"http://localhost:11434/engine/v1", "http", "localhost:11434", "/engine/v1"},
      {"http://[::1]:8080/v1", "http", "[::1]:8080", "/v1"},
      {"http://192.168.1.5/v1", nullptr, "", ""},
      {"http://127.0.0.1.example.com/v1", nullptr, "", ""},
      {"http://localhost.example.com/v1", nullptr, "", ""},
      {"ftp://127.0.0.1/v1", nullptr, "", ""},
      {"api.example.com/v1", nullptr, "", ""},
      {"https://a b/v1", nullptr, "", ""},
      {"https://h:99999/v1", nullptr, "", ""},
      {"https://h/v1?x=1", nullptr, "", ""},
      {"https:///v1", nullptr, "", ""},
      {"https://[2001:db8::1]:8443/v1", "https", "[2001:db8::1]:8443", "/v1"},
      // Brackets only around an IPv6 address, and only the port after them: else the live
      // session and libcurl would connect to different hosts.
      {"https://[2001:db8::1]w:8443/v1", nullptr, "", ""},
      {"https://[api.example.com]/v1", nullptr, "", ""},
      {"https://api]example.com/v1", nullptr, "", ""},
      {"https://[]/v1", nullptr, "", ""},
      {"https://[::1/v1", nullptr, "", ""},
      {"http://[::1]]/v1", nullptr, "", ""},
      {"https://:443/v1", nullptr, "", ""},
      {"https://h:1:2/v1", nullptr, "", ""},
  };
  for (const auto& u : cases) {
    if (u.Scheme) {
      c.SetOpenAIBaseURL(u.URL);
      EXPECT_EQ(c.OpenAIHost(), u.Host) << u.URL;
      const auto server = ParseServerURL(u.URL);
      EXPECT_EQ(server.Scheme, u.Scheme) << u.URL;
      EXPECT_EQ(server.BasePath, u.Path) << u.URL;
    } else {
      EXPECT_THROW(c.SetOpenAIBaseURL(u.URL), EArgumentException) << u.URL;
    }
  }
  c.SetOpenAIBaseURL("");
  EXPECT_EQ(c.OpenAIHost(), "");
  EXPECT_TRUE(c.IsPublicService());
}

// The settings' server wins over the environment's; empty, the environment's serves.
TEST(TranslatorControllerBaseURL, TheSettingsServerComesBeforeTheEnvironments) {
  TklvTranslatorController c;
  c.SetOpenAIBaseURL("https://env.example.com/v1");
  EXPECT_EQ(c.EffectiveServer().Host, "env.example.com");
  c.Settings().ServerURL = "http://127.0.0.1:9/x/v1";
  EXPECT_EQ(c.EffectiveServer().Host, "127.0.0.1:9");
  EXPECT_EQ(c.EffectiveServer().BasePath, "/x/v1");
  EXPECT_FALSE(c.IsPublicService());
  c.Settings().ServerURL = "http://example.com/v1";
  EXPECT_THROW(c.EffectiveServer(), EArgumentException);
}

} // namespace

namespace {

TEST(TranslatorControllerEnd, ARecordingInProgressIsDroppedNotUploadedWhenTheControllerGoes) {
  TTranslatorRig rig;
  {
    TklvTranslatorController c;
    rig.Prepare(c);
    c.Settings().APIKey = "sk";
    c.Settings().AudioRecorder = arManual; // manual: a stop would hand the recording over
    c.Settings().TextToSpeech = false;
    c.Settings().Filename = rig.Dir.File("rec.wav");
    c.StartListening();
    ASSERT_TRUE(c.AudioRecorderMCI().Recording());
  }
  EXPECT_TRUE(rig.Server.Requests().empty());
}

} // namespace

namespace {

// A microphone that is missing until the test lets it appear.
class TLateCaptureDevice : public klvtest::TFakeCaptureDevice {
public:
  explicit TLateCaptureDevice(std::shared_ptr<std::atomic<bool>> aThere) : FThere(std::move(aThere)) {}
  void Open() override {
    if (!*FThere) throw EklvCaptureError("Cannot open the default input: Connection refused");
    TFakeCaptureDevice::Open();
  }

private:
  std::shared_ptr<std::atomic<bool>> FThere;
};

// No input at start (the sound server is not up yet): listening does not fail; the program says
// so, without a box, and starts listening when the input appears.
TEST_F(TranslatorControllerTest, AMissingInputIsWaitedFor) {
  auto there = std::make_shared<std::atomic<bool>>(false);
  C.AudioRecorderMCI().SetCaptureDeviceFactory([there] { return std::make_unique<TLateCaptureDevice>(there); });
  std::vector<std::pair<std::string, bool>> errors;
  C.OnError = [&](const std::string& message, bool fatal) { errors.emplace_back(message, fatal); };
  ASSERT_NO_THROW(C.StartListening());
  EXPECT_FALSE(C.Listening());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_FALSE(errors[0].second);
  EXPECT_NE(errors[0].first.find("Connection refused"), std::string::npos) << errors[0].first;
  EXPECT_EQ(C.StatusText().rfind("Paused: no input", 0), 0u) << C.StatusText();
  *there = true;
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return C.Listening(); }, std::chrono::seconds(10)));
  EXPECT_EQ(C.StatusText(), "Listening");
  EXPECT_EQ(Seen.Log, (std::vector<std::string>{"#audio start"}));
  // A translation: the status tells how long it took from the end of the utterance.
  C.StopListening();
  ASSERT_TRUE(Settle());
  EXPECT_NE(C.StatusText().find("; the last translation took "), std::string::npos) << C.StatusText();
}

} // namespace
