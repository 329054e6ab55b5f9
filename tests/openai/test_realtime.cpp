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

// The peer script, started by TPythonPeer with a mode and the server's certificate and key; the
// tests read one report line from it for each connection with ReadLine.
const std::string kPeer = std::string(KLV_OPENAI_TEST_DIR) + "/realtime_peer.py";

// Audio whose every sample is its own index (mod 2^15), so a receiver can tell each frame's place.
std::vector<int16_t> Ramp(std::size_t count) {
  std::vector<int16_t> s(count);
  // Values wrap at 32768 so that each one fits int16_t: sample 32768 reads 0 again, and
  // ExpectWholeStream compares modulo 32768 to allow for it.
  for (std::size_t i = 0; i < count; ++i) s[i] = static_cast<int16_t>(i % 32768);
  return s;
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

  void Attach(TklvOpenAIRealtimeTranslation& s) {
    s.OnReady = [this](TObject*) { Set([&] { ++Ready; }); };
    s.OnTranscriptDelta = [this](TObject*, const std::string& d) { Set([&] { Transcript += d; }); };
    s.OnSourceTranscriptDelta = [this](TObject*, const std::string& d) { Set([&] { Source += d; }); };
    s.OnAudioDelta = [this](TObject*, const std::string& p, int rate, int channels) {
      // Keeps the bytes only for 24000 Hz mono. Any other format adds a single '?', so the
      // byte-for-byte comparison with the input fails.
      Set([&] { Audio += rate == 24000 && channels == 1 ? p : "?"; });
    };
    s.OnServiceError = [this](TObject*, const TklvOpenAIRealtimeError& e) {
      Set([&] { Errors.push_back(e.Code + ": " + e.Message); });
    };
    s.OnUnknownEvent = [this](TObject*, const std::string& t, const std::string&) {
      Set([&] { Unknown.push_back(t); });
    };
    s.OnReconnecting = [this](TObject*, int, const std::string& why) { Set([&] { Reconnects.push_back(why); }); };
    s.OnClosed = [this](TObject*, const std::string&, const std::string& e) {
      // CloseError stays empty on a clean close. The refused-session test expects the service's
      // message here.
      Set([&] { Closed = true, CloseError = e; });
    };
  }
  template <class F> void Set(F change) {
    std::lock_guard<std::mutex> g(Lock);
    change();
    Changed.notify_all();
  }
  // Returns the predicate's value when the wait ends, so false means the state was not reached
  // within the timeout (15 s unless given). The predicate runs under Lock.
  template <class P> bool WaitFor(P ready, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock<std::mutex> l(Lock);
    return Changed.wait_for(l, timeout, ready);
  }
};

// The (first sample, count) pairs of one connection's report line.
std::vector<std::pair<int, int>> Frames(const std::string& report) {
  std::vector<std::pair<int, int>> result;
  // Cuts from the frames list to its first closing "]]" so the regex sees only frame pairs. A
  // report without either marker yields no frames.
  const auto from = report.find("\"frames\": [");
  const auto to = report.find("]]", from);
  if (from == std::string::npos || to == std::string::npos) return result;
  const std::string part = report.substr(from, to - from + 2);
  static const std::regex pair(R"(\[(-?\d+), (\d+)\])");
  // For example, "frames": [[0, 4800], [4800, 4800]] gives (0, 4800) and then (4800, 4800).
  for (auto i = std::sregex_iterator(part.begin(), part.end(), pair); i != std::sregex_iterator(); ++i)
    result.emplace_back(std::stoi((*i)[1]), std::stoi((*i)[2]));
  return result;
}

// Checks that the frames of all connections together hold every sample of Total exactly once,
// in order.
void ExpectWholeStream(const std::vector<std::pair<int, int>>& all, std::size_t total) {
  std::size_t next = 0;
  for (const auto& [First, Count] : all) {
    // Each frame must start where the ones before it ended. After (0, 4800) and (4800, 4800) the
    // next must start at 9600, and one starting at sample 32768 must read 0. ASSERT stops at the
    // first mismatch.
    ASSERT_EQ(First, static_cast<int>(next % 32768)) << "a frame was lost or sent twice before sample " << next;
    next += Count;
  }
  // Catches audio missing at the end, which the per-frame check cannot see.
  EXPECT_EQ(next, total);
}

// Sets a variable for the scope and unsets it when the scope ends.
struct TEnvVar {
  std::string Name;
  TEnvVar(std::string n, const std::string& v) : Name(std::move(n)) { setenv(Name.c_str(), v.c_str(), 1); }
  ~TEnvVar() { unsetenv(Name.c_str()); }
};

} // namespace

TEST(RealtimeIntegration, TheSessionsCourseAndItsTranslation) {
  klvtest::TTestPKI pki;
  klvtest::TPythonPeer peer(kPeer, {"normal", pki.ServerCert, pki.ServerKey});
  // Trusts the test CA through the environment, where the other tests set
  // WebSocketOptions().SSL.RootCertFile.
  TEnvVar trust("SSL_CERT_FILE", pki.CACert);
  TSessionLog log;
  TklvOpenAIRealtimeTranslation aSession;
  log.Attach(aSession);
  aSession.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(peer.Port()));
  aSession.OpenAIOptions().SetApiKey("sk-test");
  aSession.OpenAIOptions().SetOrganization("org-1");
  aSession.Options().TargetLanguage = "de";
  aSession.Options().InputTranscriptionModel = "gpt-live-transcribe";
  aSession.Options().NoiseReduction = "far_field";
  aSession.Start();

  // Handed in before the session is ready: held back, then sent in frames of at most 200 ms.
  const auto aAudio = Ramp(24000 * 3 / 2);
  // Ramp gives 36000 samples (1.5 s at 24000 Hz). The first 12000 samples (500 ms) go in before
  // OnReady. The other 24000 follow in 1000-sample pieces once Ready is 1.
  aSession.AppendAudio(aAudio.data(), 12000);
  ASSERT_TRUE(log.WaitFor([&] { return log.Ready == 1; }));
  for (std::size_t at = 12000; at < aAudio.size(); at += 1000) aSession.AppendAudio(aAudio.data() + at, 1000);
  // Two bytes per sample in host order. The audio that comes back must equal this string exactly.
  const std::string bytes(reinterpret_cast<const char*>(aAudio.data()), aAudio.size() * 2);
  // Waits for all 72000 bytes before Close, so no answer is still in flight when the session ends.
  ASSERT_TRUE(log.WaitFor([&] { return log.Audio.size() == bytes.size(); }));
  aSession.Close();
  ASSERT_TRUE(log.WaitFor([&] { return log.Closed; }));
  EXPECT_EQ(log.CloseError, "");

  const std::string report = peer.ReadLine();
  EXPECT_NE(report.find("\"path\": \"/v1/realtime/translations?model=gpt-realtime-translate\""), std::string::npos)
      << report;
  EXPECT_NE(report.find("\"authorization\": \"Bearer sk-test\", \"organization\": \"org-1\""), std::string::npos)
      << report;
  // session.update must come before any audio, and session.close must be the last message.
  EXPECT_NE(report.find("\"order\": [\"session.update\", \"session.input_audio_buffer.append\", \"session.close\"]"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"update\": {\"audio\": {\"input\": {\"transcription\": {\"model\": \"gpt-live-transcribe\"}, "
                        "\"noise_reduction\": {\"type\": \"far_field\"}}, \"output\": {\"language\": \"de\"}}}"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\"violations\": []"), std::string::npos) << report;
  const auto all = Frames(report);
  ExpectWholeStream(all, aAudio.size());
  // 4800 samples are 200 ms at 24000 Hz. The held-back 12000 samples therefore start with one full
  // frame, not with the size in which they were appended.
  EXPECT_EQ(all.front(), std::make_pair(0, 4800)); // the held-back audio: whole 200 ms frames

  std::string expected, source;
  // The expected transcript has "[first+count]" and the expected source "<first>" for each frame,
  // e.g. "[0+4800]" and "<0>", so both strings follow the frames in the order sent.
  for (const auto& [First, Count] : all) {
    expected += "[" + std::to_string(First) + "+" + std::to_string(Count) + "]";
    source += "<" + std::to_string(First) + ">";
  }
  EXPECT_EQ(log.Transcript, expected);
  EXPECT_EQ(log.Source, source);
  EXPECT_TRUE(log.Audio == bytes);
  // The one error event and the one unknown event type reach their callbacks, and the close above
  // still carried no error.
  EXPECT_EQ(log.Errors, std::vector<std::string>{"test_code: just a test"});
  EXPECT_EQ(log.Unknown, std::vector<std::string>{"session.something_new"});
}

// The service's side goes away after five frames; fed at four times real time, every sample
// still arrives once.
TEST(RealtimeIntegration, ALostOrExpiredSessionResumesWithoutLosingAudio) {
  // Both modes run the same checks; SCOPED_TRACE names the mode in any failure.
  for (const char* mode : {"drop", "expire"}) {
    SCOPED_TRACE(mode);
    klvtest::TTestPKI pki;
    klvtest::TPythonPeer peer(kPeer, {mode, pki.ServerCert, pki.ServerKey});
    TSessionLog log;
    TklvOpenAIRealtimeTranslation session;
    log.Attach(session);
    session.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(peer.Port()));
    session.WebSocketOptions().SSL.RootCertFile = pki.CACert;
    session.Options().TargetLanguage = "fr";
    session.Start();
    ASSERT_TRUE(log.WaitFor([&] { return log.Ready == 1; }));
    // 96000 samples (4 s) go in as 2400-sample pieces (100 ms each), one every 25 ms, which is
    // four times real time.
    const auto audio = Ramp(24000 * 4);
    for (std::size_t at = 0; at < audio.size(); at += 2400) {
      session.AppendAudio(audio.data() + at, 2400);
      std::this_thread::sleep_for(25ms);
    }
    // A second OnReady shows that the session reconnected by itself.
    ASSERT_TRUE(log.WaitFor([&] { return log.Ready == 2; }));
    ASSERT_TRUE(log.WaitFor([&] { return log.Audio.size() >= audio.size() * 2; }));
    session.Close();
    ASSERT_TRUE(log.WaitFor([&] { return log.Closed; }));
    EXPECT_EQ(log.CloseError, "");
    // Exactly one reconnection, and its reason names how the first connection ended: "expired" or
    // "lost".
    ASSERT_EQ(log.Reconnects.size(), 1u);
    EXPECT_NE(log.Reconnects[0].find(std::string(mode) == "expire" ? "expired" : "lost"), std::string::npos)
        << log.Reconnects[0];

    auto all = Frames(peer.ReadLine());
    // The first connection's report holds the five frames taken before it went away. The second
    // report holds the rest.
    EXPECT_EQ(all.size(), 5u);
    const std::string second = peer.ReadLine();
    EXPECT_NE(second.find("\"violations\": []"), std::string::npos) << second;
    for (const auto& f : Frames(second)) all.push_back(f);
    // Joined, the two reports must cover all 96000 samples once each, so nothing was lost or
    // resent at the switch.
    ExpectWholeStream(all, audio.size());
  }
}

TEST(RealtimeIntegration, ARefusedSessionEndsWithTheServicesMessage) {
  klvtest::TTestPKI pki;
  klvtest::TPythonPeer peer(kPeer, {"refuse", pki.ServerCert, pki.ServerKey});
  TSessionLog log;
  TklvOpenAIRealtimeTranslation aSession;
  log.Attach(aSession);
  aSession.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(peer.Port()));
  aSession.OpenAIOptions().SetApiKey("sk-test-wrong");
  aSession.WebSocketOptions().SSL.RootCertFile = pki.CACert;
  aSession.Options().TargetLanguage = "es";
  aSession.Start();
  // A refused handshake ends the session at once. The error carries the HTTP status and the
  // service's text, in which the key shows only in part.
  ASSERT_TRUE(log.WaitFor([&] { return log.Closed; }));
  EXPECT_EQ(log.CloseError, "The service refused the session (HTTP 401): Incorrect API key provided: sk-te****");
  EXPECT_TRUE(log.Reconnects.empty());
  EXPECT_FALSE(aSession.IsActive());
}

TEST(Realtime, StartNeedsATargetLanguageAndAKeyWithoutLineBreaks) {
  TklvOpenAIRealtimeTranslation session;
  // Without TargetLanguage, Start throws and nothing connects.
  EXPECT_THROW(session.Start(), EConvertError);
  session.Options().TargetLanguage = "de";
  // A CR LF in the key would start a new header line, so Start refuses it.
  session.OpenAIOptions().SetApiKey("sk-a\r\nX-Injected: 1");
  EXPECT_THROW(session.Start(), EIdInvalidHeader);
  EXPECT_FALSE(session.IsActive());
  // URL() is built from the options without starting; the default options give this wss address.
  EXPECT_EQ(session.URL(), "wss://api.openai.com/v1/realtime/translations?model=gpt-realtime-translate");
  // The http scheme maps to ws, and BasePath takes the place of /v1 before the realtime path.
  session.OpenAIOptions().SetScheme("http");
  session.OpenAIOptions().SetHost("127.0.0.1:8080");
  session.OpenAIOptions().SetBasePath("/engine/v1");
  EXPECT_EQ(session.URL(), "ws://127.0.0.1:8080/engine/v1/realtime/translations?model=gpt-realtime-translate");
}
