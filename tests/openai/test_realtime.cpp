// The realtime translation session against a stand-in of the service (Debian's
// python3-websockets over TLS on 127.0.0.1) that checks what the session sends and answers from
// the audio it got: the session's course, audio across a dropped or expired connection, a
// refused handshake.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <thread>

#include "openai/klvHTTP_API_OpenAI_Realtime.h"
#include "tests/support/klvTestPKI.h"
#include "tests/support/klvTestPython.h"

using namespace klv;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = std::string(KLV_OPENAI_TEST_DIR) + "/realtime_peer.py";

// Audio whose every sample is its own index (mod 2^15), so a receiver can tell each frame's place.
std::vector<int16_t> Ramp(std::size_t Count) {
  std::vector<int16_t> S(Count);
  for (std::size_t I = 0; I < Count; ++I) S[I] = static_cast<int16_t>(I % 32768);
  return S;
}

// What the session reports, for the test thread to wait on.
struct TSessionLog {
  std::mutex Lock;
  std::condition_variable Changed;
  std::string Transcript, Source, Audio;
  std::vector<std::string> Errors, Unknown, Reconnects;
  int Ready = 0;
  bool Closed = false;
  std::string CloseError;

  void Attach(TklvOpenAIRealtimeTranslation& S) {
    S.OnReady = [this](TObject*) { Set([&] { ++Ready; }); };
    S.OnTranscriptDelta = [this](TObject*, const std::string& D) { Set([&] { Transcript += D; }); };
    S.OnSourceTranscriptDelta = [this](TObject*, const std::string& D) { Set([&] { Source += D; }); };
    S.OnAudioDelta = [this](TObject*, const std::string& P, int Rate, int Channels) {
      Set([&] { Audio += Rate == 24000 && Channels == 1 ? P : "?"; });
    };
    S.OnServiceError = [this](TObject*, const TklvOpenAIRealtimeError& E) { Set([&] { Errors.push_back(E.Code + ": " + E.Message); }); };
    S.OnUnknownEvent = [this](TObject*, const std::string& T, const std::string&) { Set([&] { Unknown.push_back(T); }); };
    S.OnReconnecting = [this](TObject*, int, const std::string& Why) { Set([&] { Reconnects.push_back(Why); }); };
    S.OnClosed = [this](TObject*, const std::string&, const std::string& E) { Set([&] { Closed = true, CloseError = E; }); };
  }
  template <class F> void Set(F Change) {
    std::lock_guard<std::mutex> G(Lock);
    Change();
    Changed.notify_all();
  }
  template <class P> bool WaitFor(P Ready, std::chrono::milliseconds Timeout = 15s) {
    std::unique_lock<std::mutex> L(Lock);
    return Changed.wait_for(L, Timeout, Ready);
  }
};

// The (first sample, count) pairs of one connection's report line.
std::vector<std::pair<int, int>> Frames(const std::string& Report) {
  std::vector<std::pair<int, int>> Result;
  const auto From = Report.find("\"frames\": [");
  const auto To = Report.find("]]", From);
  if (From == std::string::npos || To == std::string::npos) return Result;
  const std::string Part = Report.substr(From, To - From + 2);
  static const std::regex Pair(R"(\[(-?\d+), (\d+)\])");
  for (auto I = std::sregex_iterator(Part.begin(), Part.end(), Pair); I != std::sregex_iterator(); ++I)
    Result.emplace_back(std::stoi((*I)[1]), std::stoi((*I)[2]));
  return Result;
}

// Checks that the frames of all connections together hold every sample of Total exactly once,
// in order.
void ExpectWholeStream(const std::vector<std::pair<int, int>>& All, std::size_t Total) {
  std::size_t Next = 0;
  for (const auto& [First, Count] : All) {
    ASSERT_EQ(First, static_cast<int>(Next % 32768)) << "a frame was lost or sent twice before sample " << Next;
    Next += Count;
  }
  EXPECT_EQ(Next, Total);
}

struct TEnvVar {
  std::string Name;
  TEnvVar(std::string N, const std::string& V) : Name(std::move(N)) { setenv(Name.c_str(), V.c_str(), 1); }
  ~TEnvVar() { unsetenv(Name.c_str()); }
};

} // namespace

TEST(RealtimeIntegration, TheSessionsCourseAndItsTranslation) {
  klvtest::TTestPKI PKI;
  klvtest::TPythonPeer Peer(kPeer, {"normal", PKI.ServerCert, PKI.ServerKey});
  TEnvVar Trust("SSL_CERT_FILE", PKI.CACert);
  TSessionLog Log;
  TklvOpenAIRealtimeTranslation Session;
  Log.Attach(Session);
  Session.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(Peer.Port()));
  Session.OpenAIOptions().SetApiKey("sk-test");
  Session.OpenAIOptions().SetOrganization("org-1");
  Session.Options().TargetLanguage = "de";
  Session.Options().InputTranscriptionModel = "gpt-live-transcribe";
  Session.Options().NoiseReduction = "far_field";
  Session.Start();

  // Handed in before the session is ready: held back, then sent in frames of at most 200 ms.
  const auto Audio = Ramp(24000 * 3 / 2);
  Session.AppendAudio(Audio.data(), 12000);
  ASSERT_TRUE(Log.WaitFor([&] { return Log.Ready == 1; }));
  for (std::size_t At = 12000; At < Audio.size(); At += 1000) Session.AppendAudio(Audio.data() + At, 1000);
  const std::string Bytes(reinterpret_cast<const char*>(Audio.data()), Audio.size() * 2);
  ASSERT_TRUE(Log.WaitFor([&] { return Log.Audio.size() == Bytes.size(); }));
  Session.Close();
  ASSERT_TRUE(Log.WaitFor([&] { return Log.Closed; }));
  EXPECT_EQ(Log.CloseError, "");

  const std::string Report = Peer.ReadLine();
  EXPECT_NE(Report.find("\"path\": \"/v1/realtime/translations?model=gpt-realtime-translate\""), std::string::npos) << Report;
  EXPECT_NE(Report.find("\"authorization\": \"Bearer sk-test\", \"organization\": \"org-1\""), std::string::npos) << Report;
  EXPECT_NE(Report.find("\"order\": [\"session.update\", \"session.input_audio_buffer.append\", \"session.close\"]"),
            std::string::npos) << Report;
  EXPECT_NE(Report.find("\"update\": {\"audio\": {\"input\": {\"transcription\": {\"model\": \"gpt-live-transcribe\"}, "
                        "\"noise_reduction\": {\"type\": \"far_field\"}}, \"output\": {\"language\": \"de\"}}}"),
            std::string::npos) << Report;
  EXPECT_NE(Report.find("\"violations\": []"), std::string::npos) << Report;
  const auto All = Frames(Report);
  ExpectWholeStream(All, Audio.size());
  EXPECT_EQ(All.front(), std::make_pair(0, 4800)); // the held-back audio: whole 200 ms frames

  std::string Expected, Source;
  for (const auto& [First, Count] : All) {
    Expected += "[" + std::to_string(First) + "+" + std::to_string(Count) + "]";
    Source += "<" + std::to_string(First) + ">";
  }
  EXPECT_EQ(Log.Transcript, Expected);
  EXPECT_EQ(Log.Source, Source);
  EXPECT_TRUE(Log.Audio == Bytes);
  EXPECT_EQ(Log.Errors, std::vector<std::string>{"test_code: just a test"});
  EXPECT_EQ(Log.Unknown, std::vector<std::string>{"session.something_new"});
}

// The service's side goes away after five frames; fed at four times real time, every sample
// still arrives once.
TEST(RealtimeIntegration, ALostOrExpiredSessionResumesWithoutLosingAudio) {
  for (const char* Mode : {"drop", "expire"}) {
    SCOPED_TRACE(Mode);
    klvtest::TTestPKI PKI;
    klvtest::TPythonPeer Peer(kPeer, {Mode, PKI.ServerCert, PKI.ServerKey});
    TSessionLog Log;
    TklvOpenAIRealtimeTranslation Session;
    Log.Attach(Session);
    Session.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(Peer.Port()));
    Session.WebSocketOptions().SSL.RootCertFile = PKI.CACert;
    Session.Options().TargetLanguage = "fr";
    Session.Start();
    ASSERT_TRUE(Log.WaitFor([&] { return Log.Ready == 1; }));
    const auto Audio = Ramp(24000 * 4);
    for (std::size_t At = 0; At < Audio.size(); At += 2400) {
      Session.AppendAudio(Audio.data() + At, 2400);
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(Log.WaitFor([&] { return Log.Ready == 2; }));
    ASSERT_TRUE(Log.WaitFor([&] { return Log.Audio.size() >= Audio.size() * 2; }));
    Session.Close();
    ASSERT_TRUE(Log.WaitFor([&] { return Log.Closed; }));
    EXPECT_EQ(Log.CloseError, "");
    ASSERT_EQ(Log.Reconnects.size(), 1u);
    EXPECT_NE(Log.Reconnects[0].find(std::string(Mode) == "expire" ? "expired" : "lost"), std::string::npos)
        << Log.Reconnects[0];

    auto All = Frames(Peer.ReadLine());
    EXPECT_EQ(All.size(), 5u);
    const std::string Second = Peer.ReadLine();
    EXPECT_NE(Second.find("\"violations\": []"), std::string::npos) << Second;
    for (const auto& F : Frames(Second)) All.push_back(F);
    ExpectWholeStream(All, Audio.size());
  }
}

TEST(RealtimeIntegration, ARefusedSessionEndsWithTheServicesMessage) {
  klvtest::TTestPKI PKI;
  klvtest::TPythonPeer Peer(kPeer, {"refuse", PKI.ServerCert, PKI.ServerKey});
  TSessionLog Log;
  TklvOpenAIRealtimeTranslation Session;
  Log.Attach(Session);
  Session.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(Peer.Port()));
  Session.OpenAIOptions().SetApiKey("sk-test-wrong");
  Session.WebSocketOptions().SSL.RootCertFile = PKI.CACert;
  Session.Options().TargetLanguage = "es";
  Session.Start();
  ASSERT_TRUE(Log.WaitFor([&] { return Log.Closed; }));
  EXPECT_EQ(Log.CloseError,
            "The service refused the session (HTTP 401): Incorrect API key provided: sk-te****");
  EXPECT_TRUE(Log.Reconnects.empty());
  EXPECT_FALSE(Session.IsActive());
}

TEST(Realtime, StartNeedsATargetLanguageAndAKeyWithoutLineBreaks) {
  TklvOpenAIRealtimeTranslation Session;
  EXPECT_THROW(Session.Start(), EConvertError);
  Session.Options().TargetLanguage = "de";
  Session.OpenAIOptions().SetApiKey("sk-a\r\nX-Injected: 1");
  EXPECT_THROW(Session.Start(), EIdInvalidHeader);
  EXPECT_FALSE(Session.IsActive());
  EXPECT_EQ(Session.URL(), "wss://api.openai.com/v1/realtime/translations?model=gpt-realtime-translate");
  Session.OpenAIOptions().SetScheme("http");
  Session.OpenAIOptions().SetHost("127.0.0.1:8080");
  Session.OpenAIOptions().SetBasePath("/engine/v1");
  EXPECT_EQ(Session.URL(), "ws://127.0.0.1:8080/engine/v1/realtime/translations?model=gpt-realtime-translate");
}
