// The translation pipeline against an HTTPS stand-in of the translations endpoint, with the
// recorder on a scripted capture device: the upload, the translation event, the restart rules,
// the order of events and the links.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/speech/klvSpeechFakes.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using namespace klvtest;

namespace {

using Strings = std::vector<std::string>;

// The pipeline with its client trusting the test authority.
class TTestTranslator : public TklvAIOpenAITranslator {
public:
  using TklvAIOpenAITranslator::TklvAIOpenAITranslator;
  void TrustTestCA() { GetOpenAIClient().TLSOptions().SetRootCertFile(PKI().CACert); }
};

// Each test gets a fresh directory, server, owner, scripted recorder and pipeline. The recorder is
// inserted into Owner and the pipeline is created with it as owner, so the tests do not delete
// them themselves.
class PipelineIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    Server.SetReply(200, R"({"text":"Hola"})");
    Recorder = new TTestRecorder();
    Owner.InsertComponent(Recorder);
    Recorder->RecorderOptions().SetFilename(Dir.File("utterance.wav"));
    Recorder->MCIOptions().SetStopAfter(0);
    // A 64-byte payload of one repeated byte makes the uploaded file recognisable in the request
    // checks.
    Recorder->Script->Saved = TinyWAV(std::string(64, '\x11'));
    P = new TTestTranslator(&Owner);
    P->OpenAIOptions().SetHost(Server.Host());
    P->OpenAIOptions().SetApiKey("sk-one");
    P->TrustTestCA();
    P->SetAudioRecorder(Recorder);
    // Each handler logs a fixed tag, so a test can compare the whole order of events. The sender
    // check shows that the events reach the handlers with the pipeline as their sender.
    P->SetOnAudioStart([this](TObject* s) {
      EXPECT_EQ(P, s);
      Log.push_back("#audio start");
    });
    P->SetOnAudioStop([this](TObject*) { Log.push_back("#audio stop"); });
    // The line records accept as it arrives, before Handler may change text or accept. A case's
    // Handler then decides what is spoken and whether recording starts again.
    P->SetOnTranslation([this](TObject* s, std::string& text, bool& accept) {
      EXPECT_EQ(P, s);
      Log.push_back("[translation] " + text + (accept ? " (accept)" : " (reject)"));
      if (Handler) Handler(text, accept);
    });
  }

  // One utterance: in automatic mode a sound tick and a silent tick; in manual mode Stop.
  void Utterance() {
    // A loud tick followed by a silent one ends an utterance. Both ticks must find a level timer
    // running, or the recorder stopped early.
    if (Recorder->RecorderOptions().Mode() == TklvAudioRecorderMode::camoAuto) {
      ASSERT_TRUE(Recorder->Tick(30));
      ASSERT_TRUE(Recorder->Tick(0));
    } else {
      // In manual mode it is stopping the pipeline that hands the recording over.
      P->Stop();
    }
  }

  // Stops recording without a hand-over.
  void Halt() {
    // Switching to automatic first makes the Stop that follows end recording without an upload. In
    // manual mode Stop would hand the recording over.
    Recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    P->Stop();
  }

  TTempDir Dir;
  THTTPSServer Server;
  TComponent Owner;
  TTestRecorder* Recorder = nullptr;
  TTestTranslator* P = nullptr;
  // Set per case in RestartRules. When it is empty, the translation event leaves text and accept
  // as they came.
  std::function<void(std::string&, bool&)> Handler;
  Strings Log;
};

// No mode is set, so Stop hands the recording over. The request and all the events are already
// there when Stop returns.
TEST_F(PipelineIntegration, UploadCarriesOnlyTheModelAndTheRecording) {
  P->Start();
  P->Stop();
  ASSERT_EQ(1u, Server.Requests().size());
  const TRequest r = Server.Last();
  EXPECT_EQ("POST", r.Method);
  EXPECT_EQ("/v1/audio/translations", r.Target);
  EXPECT_EQ("Bearer sk-one", r.Header("Authorization"));
  ASSERT_EQ(2u, r.Parts.size());
  EXPECT_EQ("model", r.Parts[0].Name);
  // No model was set, so the part carries the default.
  EXPECT_EQ("whisper-1", r.Parts[0].Data);
  EXPECT_EQ("file", r.Parts[1].Name);
  EXPECT_EQ("utterance.wav", r.Parts[1].Filename);
  EXPECT_EQ("audio/x-wav", r.Parts[1].ContentType);
  EXPECT_EQ(TinyWAV(std::string(64, '\x11')), r.Parts[1].Data);
  // The second "#audio start" shows that recording started again after an accepted translation
  // with no voice linked.
  EXPECT_EQ((Strings{"#audio start", "#audio stop", "[translation] Hola (accept)", "#audio start"}), Log);
  // After a successful upload the recording is removed.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("utterance.wav")));
  Halt();
}

// Whether recording starts again after one utterance, and what is spoken.
TEST_F(PipelineIntegration, RestartRules) {
  // Each case gives the mode, the server's reply, an optional event handler, whether a voice is
  // linked, what it should speak and whether recording runs again afterwards.
  struct TCase {
    const char* Name;
    TklvAudioRecorderMode Mode;
    const char* Reply;
    std::function<void(std::string&, bool&)> Handler;
    bool Voice;
    Strings Spoken;
    bool Restarts;
  };
  const auto reject = [](std::string&, bool& accept) { accept = false; };
  const auto change = [](std::string& text, bool&) { text = "Hello, " + text; };
  const auto acceptEmpty = [](std::string&, bool& accept) { accept = true; };
  const auto aut = TklvAudioRecorderMode::camoAuto, man = TklvAudioRecorderMode::camoManual;
  // An empty or missing text is rejected unless a handler accepts it. A rejected text is neither
  // spoken nor starts recording again. With a voice, recording resumes after speaking only in
  // automatic mode. With no voice, an accepted text restarts recording in either mode.
  const TCase cases[] = {
      {"empty text, automatic", aut, R"({"text":""})", nullptr, true, {}, false},
      {"no text member", aut, R"({})", nullptr, true, {}, false},
      {"Accept false", aut, R"({"text":"Hola"})", reject, true, {}, false},
      {"changed Text is spoken", aut, R"({"text":"Hola"})", change, true, {"Hello, Hola"}, true},
      {"an accepted empty text is spoken", aut, R"({"text":""})", acceptEmpty, true, {""}, true},
      {"voice, automatic", aut, R"({"text":"Hola"})", nullptr, true, {"Hola"}, true},
      {"voice, manual", man, R"({"text":"Hola"})", nullptr, true, {"Hola"}, false},
      {"no voice, automatic", aut, R"({"text":"Hola"})", nullptr, false, {}, true},
      {"no voice, manual", man, R"({"text":"Hola"})", nullptr, false, {}, true},
      {"no voice, rejected", man, R"({"text":"Hola"})", reject, false, {}, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A fresh voice in each case starts with an empty spoken list. It lives only for one pass, so
    // it is unlinked at the end of the pass.
    TSyncVoice voice(nullptr);
    P->SetTextToSpeech(c.Voice ? &voice : nullptr);
    Recorder->RecorderOptions().SetMode(c.Mode);
    Server.SetReply(200, c.Reply);
    Handler = c.Handler;
    Log.clear();
    P->Start();
    Utterance();
    EXPECT_EQ(c.Spoken, voice.Spoken);
    EXPECT_EQ(c.Restarts, Recorder->Recording());
    // The first start comes from Start. A second one appears only when recording started again.
    EXPECT_EQ(c.Restarts ? 2 : 1, std::count(Log.begin(), Log.end(), "#audio start"));
    Halt();
    P->SetTextToSpeech(nullptr);
  }
}

// The file voice plays through the fake player, which queues its end of playback to the main
// thread. This lets the test see the state between the start of speech and its end.
TEST_F(PipelineIntegration, OrderOfEventsWithAVoiceThatPlaysAFile) {
  auto* player = new TFakePlayer(&Owner);
  auto* voice = new TFileVoice(&Owner, Dir.File("speech.mp3"));
  voice->SetAudioPlayer(player);
  P->SetTextToSpeech(voice);
  Recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  // Wrapping the OnAudio handler that the pipeline installed shows that the pipeline's work runs
  // inside that call: the translation and the start of speech come before it returns.
  Recorder->SetOnAudio([this, inner = Recorder->OnAudio()](TObject* s) {
    Log.push_back("audio");
    inner(s);
    Log.push_back("audio returns");
  });
  voice->SetOnStart([this, inner = voice->OnStart()](TObject* s) {
    Log.push_back("speech start");
    inner(s);
  });
  voice->SetOnStop([this, inner = voice->OnStop()](TObject* s) {
    Log.push_back("speech stop");
    inner(s);
  });
  P->Start();
  Utterance();
  // Recording stays off while the voice plays, so no "#audio start" follows "speech start" yet.
  EXPECT_EQ(
      (Strings{"#audio start", "#audio stop", "audio", "[translation] Hola (accept)", "speech start", "audio returns"}),
      Log);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("utterance.wav")));
  EXPECT_FALSE(Recorder->Recording());
  EXPECT_EQ(Strings{"Hola"}, player->Played);
  // The end of playback arrives through the main-thread queue and restarts recording.
  MainThreadQueue().ProcessPending();
  // Entry 6 is the first entry after the six that were checked above.
  EXPECT_EQ("speech stop", Log[6]);
  EXPECT_EQ("#audio start", Log.back());
  EXPECT_TRUE(Recorder->Recording());
  P->Stop();
}

// After the first utterance is spoken, the voice is unlinked. The second translation is then not
// spoken and recording restarts at once, which gives three starts: Start itself and one after each
// utterance.
TEST_F(PipelineIntegration, UnlinkingTheVoiceBetweenRecordingsRestartsAtOnce) {
  TSyncVoice voice(nullptr);
  P->SetTextToSpeech(&voice);
  Recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  P->Start();
  Utterance();
  EXPECT_EQ(Strings{"Hola"}, voice.Spoken);
  ASSERT_TRUE(Recorder->Recording());
  P->SetTextToSpeech(nullptr);
  Server.SetReply(200, R"({"text":"Adios"})");
  Utterance();
  EXPECT_EQ(Strings{"Hola"}, voice.Spoken);
  EXPECT_TRUE(Recorder->Recording());
  EXPECT_EQ(3, std::count(Log.begin(), Log.end(), "#audio start"));
  P->Stop();
}

// The first Start and Stop upload with the old options and leave recording running, so the second
// Stop is the one that uses the new options.
TEST_F(PipelineIntegration, OptionsChangedBetweenRecordingsApplyToTheNextUpload) {
  P->Start();
  P->Stop();
  // Copying the current options keeps the host set in SetUp, so only the key changes.
  TklvHTTPOpenAI_Options o;
  o.Assign(P->OpenAIOptions());
  o.SetApiKey("sk-two");
  P->SetOpenAIOptions(o);
  TklvHTTPOpenAITranslator_Options t;
  t.Translation().SetModel("whisper-2");
  P->SetTranslatorOptions(t);
  P->Stop(); // the recording started by the first translation
  const auto requests = Server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("Bearer sk-one", requests[0].Header("Authorization"));
  EXPECT_EQ("Bearer sk-two", requests[1].Header("Authorization"));
  EXPECT_EQ("whisper-2", requests[1].Parts[0].Data);
}

// A 401 reply makes Stop raise with the status and the server's message. The recording stays on
// disk, recording does not start again and no translation is logged.
TEST_F(PipelineIntegration, FailedUploadTravelsOutKeepsTheFileAndDoesNotRestart) {
  Server.SetReply(401, R"({"error":{"message":"Incorrect API key"}})");
  P->Start();
  try {
    P->Stop();
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("401")) << e.what();
    EXPECT_NE(std::string::npos, std::string(e.what()).find("Incorrect API key")) << e.what();
  }
  EXPECT_TRUE(std::filesystem::exists(Dir.File("utterance.wav")));
  EXPECT_FALSE(Recorder->Recording());
  EXPECT_EQ((Strings{"#audio start", "#audio stop"}), Log);
}

// With no recorder linked, Start and Stop fire no events and never open the scripted device.
TEST_F(PipelineIntegration, WithoutARecorderStartAndStopDoNothing) {
  P->SetAudioRecorder(nullptr);
  P->Start();
  P->Stop();
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(0, Recorder->Script->Opened);
}

// ---- listening while translating ----------------------------------------------------------

TReply Slow(const std::string& aText, int aDelayMs) {
  // The text is pasted into the JSON without escaping, so callers pass plain words.
  TReply r(200, R"({"text":")" + aText + R"("})");
  r.DelayMs = aDelayMs;
  return r;
}

// Runs the fixture with listening while translating switched on. Uploads are queued behind
// recording, recording resumes at once after each utterance, and failures are reported through
// OnTranslationError.
class QueuedPipeline : public PipelineIntegration {
protected:
  void SetUp() override {
    PipelineIntegration::SetUp();
    P->SetListenWhileTranslating(true);
    // A 20 ms retry delay keeps retried uploads quick.
    P->SetRetryDelay(20);
    P->SetOnTranslationError(
        [this](TObject*, const std::exception& e, TklvTranslationFailure f, std::chrono::milliseconds) {
          Failures.push_back({f, e.what()});
        });
    Recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  }
  void TearDown() override {
    // Halts a recording that a test left running. P is null after the test that deletes the
    // pipeline.
    if (P && Recorder->Recording()) Halt();
  }
  bool WaitFor(const std::function<bool()>& aDone) {
    // Runs queued main-thread calls until aDone holds, and gives up after 20 seconds.
    return MainThreadQueue().RunUntil(aDone, std::chrono::seconds(20));
  }
  size_t Translations() const {
    // Counts the log lines that begin with the translation tag. rfind at position 0 works as a
    // prefix test.
    return std::count_if(Log.begin(), Log.end(), [](const std::string& l) { return l.rfind("[translation]", 0) == 0; });
  }
  // Recordings moved aside for translation that are still on disk.
  int QueuedFiles() const {
    // Recordings moved aside carry the "utterance-" prefix, which "utterance.wav" does not match.
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(Dir.Path()))
      if (e.path().filename().string().rfind("utterance-", 0) == 0) ++n;
    return n;
  }
  std::vector<std::pair<TklvTranslationFailure, std::string>> Failures;
};

// Three utterances in a row with a slow server: recording goes on at once after each, and the
// translations come out in order, each from its own recording.
TEST_F(QueuedPipeline, ListeningGoesOnAndTranslationsKeepTheirOrder) {
  // Each reply waits 300 ms, so all three utterances are recorded before the first translation
  // arrives.
  Server.QueueReplies({Slow("one", 300), Slow("two", 300), Slow("three", 300)});
  P->Start();
  for (const char c : {'A', 'B', 'C'}) {
    // A different fill byte for each utterance lets each request be matched to its recording.
    Recorder->Script->Saved = TinyWAV(std::string(64, c));
    Utterance();
    EXPECT_TRUE(Recorder->Recording()) << c;
  }
  EXPECT_EQ(3, P->Pending());
  ASSERT_TRUE(WaitFor([&] { return Translations() == 3; }));
  EXPECT_EQ((Strings{"[translation] one (accept)", "[translation] two (accept)", "[translation] three (accept)"}),
            Strings(Log.end() - 3, Log.end()));
  const auto requests = Server.Requests();
  ASSERT_EQ(3u, requests.size());
  // Request i carries the recording filled with the i-th letter, so the uploads went out in
  // recording order.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(TinyWAV(std::string(64, "ABC"[i])), requests[i].Parts[1].Data) << i;
  EXPECT_EQ(0, P->Pending());
  EXPECT_EQ(0, QueuedFiles());
  EXPECT_TRUE(Failures.empty());
}

// Temporary failures are retried with the same recording until it is translated, once; the
// server's Retry-After is honoured; listening goes on throughout.
TEST_F(QueuedPipeline, TemporaryFailuresAreRetriedAndTheTextArrivesOnce) {
  // A 500, a 429 with a one-second Retry-After and a body cut off midway come before the good
  // reply. Each of these must be retried with the same recording.
  TReply busy(429, R"({"error":{"message":"Rate limit reached"}})");
  busy.Headers = {{"Retry-After", "1"}};
  TReply broken(200, "", "application/json", {R"({"te)", R"(xt":"lost"})"});
  broken.BreakOff = true;
  Server.QueueReplies({TReply(500, R"({"error":{"message":"server trouble"}})"), busy, broken, Slow("Hola", 0)});
  P->Start();
  Utterance();
  // Waiting also ends when the queue empties, so a dropped recording fails the checks below
  // instead of timing out.
  ASSERT_TRUE(WaitFor([&] { return Translations() == 1 || P->Pending() == 0; }));
  EXPECT_TRUE(Recorder->Recording());
  EXPECT_EQ(1u, Translations());
  EXPECT_EQ("[translation] Hola (accept)", Log.back());
  ASSERT_EQ(3u, Failures.size());
  for (const auto& f : Failures) EXPECT_EQ(TklvTranslationFailure::tfRetry, f.first) << f.second;
  const auto requests = Server.Requests();
  ASSERT_EQ(4u, requests.size());
  // Every attempt uploaded the same bytes as the first.
  for (const auto& r : requests) EXPECT_EQ(requests[0].Parts[1].Data, r.Parts[1].Data);
  EXPECT_EQ(0, QueuedFiles());
}

// What a failure that is not temporary does to the queue and to listening.
TEST_F(QueuedPipeline, RefusalsPauseListeningOtherFailuresSkipTheUtterance) {
  struct TCase {
    const char* Name;
    int Status;
    TklvTranslationFailure Failure;
    bool Listening;
  };
  // 401, and 429 with the insufficient_quota code, pause listening. 400 skips the recording and
  // listening goes on. Two utterances are queued, and both recordings are gone afterwards.
  const TCase cases[] = {
      {"a wrong key pauses", 401, TklvTranslationFailure::tfPause, false},
      {"a spent quota pauses", 429, TklvTranslationFailure::tfPause, false},
      {"a recording the service refuses is skipped", 400, TklvTranslationFailure::tfSkip, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Failures.clear();
    // Only this 429 body carries the quota code. The earlier 429 with a rate-limit message was
    // retried instead.
    Server.SetReply(c.Status,
                    c.Status == 429 ? R"({"error":{"code":"insufficient_quota"}})" : R"({"error":{"message":"no"}})");
    P->Start();
    Utterance();
    Utterance();
    ASSERT_TRUE(WaitFor([&] { return P->Pending() == 0 && !Failures.empty(); }));
    EXPECT_EQ(c.Failure, Failures.front().first);
    EXPECT_EQ(c.Listening, Recorder->Recording());
    EXPECT_EQ(0, QueuedFiles());
    if (Recorder->Recording()) Halt();
    // A short run of the main-thread queue drains calls left over from this case before the next
    // one starts.
    MainThreadQueue().RunUntil([] { return false; }, std::chrono::milliseconds(100));
  }
}

// With the microphone in reach of the speakers, the voice waits for the end of an utterance in
// progress and recording pauses while it speaks; with headphones it speaks at once and recording
// goes on.
TEST_F(QueuedPipeline, TheVoiceIsNeverRecorded) {
  // hears tells the pipeline whether the microphone picks up the speakers.
  for (const bool hears : {true, false}) {
    SCOPED_TRACE(hears ? "speakers" : "headphones");
    auto* player = new TFakePlayer(&Owner);
    auto* voice = new TFileVoice(&Owner, Dir.File(hears ? "speech1.mp3" : "speech2.mp3"));
    voice->SetAudioPlayer(player);
    P->SetTextToSpeech(voice);
    P->SetInputHearsVoice(hears);
    Server.QueueReplies({Slow("one", 0), Slow("two", 0)});
    P->Start();
    Utterance();
    // A loud tick starts the next utterance before the first translation arrives.
    ASSERT_TRUE(Recorder->Tick(30)); // the next utterance begins
    ASSERT_TRUE(WaitFor([&] { return Translations() >= 1; }));
    if (hears) {
      EXPECT_TRUE(voice->Spoken.empty());
      ASSERT_TRUE(Recorder->Tick(0)); // its end: the voice speaks, recording pauses
      EXPECT_EQ(Strings{"one"}, voice->Spoken);
      EXPECT_FALSE(Recorder->Recording());
      MainThreadQueue().ProcessPending(); // the end of playback
    } else {
      EXPECT_EQ(Strings{"one"}, voice->Spoken);
      EXPECT_TRUE(Recorder->Recording());
      ASSERT_TRUE(Recorder->Tick(0));
    }
    // The second translation is spoken too, and recording runs once the voice has finished.
    ASSERT_TRUE(WaitFor([&] { return voice->Spoken.size() == 2 && !P->Speaking(); }));
    EXPECT_TRUE(Recorder->Recording());
    Halt();
    Log.clear();
    P->SetTextToSpeech(nullptr);
    // The voice and player are deleted after unlinking, so the next pass starts with new ones.
    delete voice;
    delete player;
  }
}

// A pipeline that goes away abandons the translation in progress at once and leaves no
// recording behind.
TEST_F(QueuedPipeline, GoingAwayAbandonsTheWorkAndItsFiles) {
  // A 3-second reply keeps the first upload in flight while the pipeline is deleted.
  Server.QueueReplies({Slow("late", 3000)});
  P->Start();
  Utterance();
  Utterance();
  std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the first upload is under way
  Halt();
  const auto started = std::chrono::steady_clock::now();
  // Deleting must not wait for the slow reply. Both the file being uploaded and the queued one
  // must be removed.
  delete P;
  P = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(0, QueuedFiles());
}

} // namespace

// Links are plain references that the destruction of either side clears.
TEST(PipelineLinks, DestroyingEitherSideClearsLinksAndEvents) {
  TComponent owner;
  auto* recorder = new TklvAudioRecorderMCI(&owner);
  auto* voice = new TSyncVoice(&owner);
  auto* p = new TklvAIOpenAITranslator(&owner);
  p->SetAudioRecorder(recorder);
  p->SetTextToSpeech(voice);
  // Linking the recorder installs the pipeline's handler as its OnAudio.
  EXPECT_TRUE(recorder->OnAudio());
  delete voice;
  EXPECT_EQ(nullptr, p->TextToSpeech());
  // The pipeline goes away: the recorder keeps no handler that would call into it.
  delete p;
  EXPECT_FALSE(recorder->OnStart());
  EXPECT_FALSE(recorder->OnStop());
  EXPECT_FALSE(recorder->OnAudio());
  recorder->RecorderOptions().SetFilename(std::filesystem::temp_directory_path() / "klv-no-such-recording.wav");
  // Stop still fires OnStop and OnAudio. With the handlers cleared, nothing is called.
  recorder->Stop(); // fires OnStop and OnAudio into nothing
}

// Unlinking leaves the pipeline's handlers on the recorder, so Stop still reaches OnAudioStop.
// They are cleared only when the pipeline is destroyed.
TEST(PipelineLinks, UnlinkedRecorderKeepsPointingAtThePipelineUntilItGoes) {
  TklvAudioRecorderMCI recorder;
  {
    TklvAIOpenAITranslator p;
    int stops = 0;
    p.SetOnAudioStop([&](TObject*) { ++stops; });
    p.SetAudioRecorder(&recorder);
    p.SetAudioRecorder(nullptr);
    EXPECT_EQ(nullptr, p.AudioRecorder());
    // Automatic mode keeps Stop from handing a recording over.
    recorder.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    recorder.Stop();
    EXPECT_EQ(1, stops);
  }
  EXPECT_FALSE(recorder.OnStop());
}

TEST(TranslatorOptions, DefaultsAndAssign) {
  TklvAIOpenAITranslator p;
  EXPECT_EQ("whisper-1", p.TranslatorOptions().Translation().Model());
  EXPECT_EQ("2023.5.0", p.Version());
  // Assign raises EConvertError for a source of another options kind, both from nested to outer
  // and between unrelated options.
  EXPECT_THROW(p.TranslatorOptions().Assign(p.TranslatorOptions().Translation()), EConvertError);
  EXPECT_THROW(p.TranslatorOptions().Translation().Assign(p.OpenAIOptions()), EConvertError);
}
