// klv-translate end to end: a spoken fixture heard through --input, translated by an HTTPS
// stand-in for the OpenAI server, the log lines on standard output.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/klvTestHTTPS.h"
#include "tests/support/klvTestPython.h"

#include <map>
#include <mutex>

// The test's own environment, filtered and copied for each child process.
extern char** environ;

namespace {

using klvtest::PKI;
using klvtest::ReadFile;
using klvtest::WriteFile;

// Outcome of one run; a child killed by a signal reports 128 plus the signal number, so SIGKILL
// gives 137.
struct TResult {
  int ExitCode = -1;
  std::string Out, Err;
};

// The sample data of a WAV file and everything before it.
struct TWav {
  // Header includes the data chunk's tag and size, so Data starts at the first sample.
  std::string Header, Data;
};

// Splits at the first "data" tag plus its 4-byte size; bytes with no such tag give an empty header
// and data, which callers check before use.
TWav SplitWav(const std::string& bytes) {
  const size_t at = bytes.find("data");
  if (at == std::string::npos) return {};
  return {bytes.substr(0, at + 8), bytes.substr(at + 8)};
}

// Takes the parts by value and writes the two size fields into the copy: the RIFF size at offset 4
// (whole file minus 8) and the data size in the header's last four bytes. A 44-byte header with
// 100 data bytes gets 136 and 100.
std::string JoinWav(TWav w) {
  auto put = [&](size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i) w.Header[pos + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(4, static_cast<uint32_t>(w.Header.size() - 8 + w.Data.size()));
  put(w.Header.size() - 4, static_cast<uint32_t>(w.Data.size()));
  return w.Header + w.Data;
}

// Each test gets a new temporary folder and HTTPS server; by default every request is answered
// with the text Hello.
class TranslateIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    FServer.SetReply(200, "{\"text\":\"Hello\"}");
    // The settings carry the key that the requests must show, and text-to-speech is switched off.
    WriteFile(Settings(), "[OPENAI]\nAPI_KEY=sk-translate\n[TEXTTOSPEECH]\nEnabled=0\n");
  }
  std::string Settings() const { return FDir.File("klv-translator.ini"); }

  // The environment of the program: the stand-in, its authority, a configuration folder of the
  // test's own.
  std::vector<std::string> Environment(bool withKey = true) const {
    // Inherited OPENAI_, SSL_CERT_ and XDG config and data variables are dropped, so nothing from
    // the machine's own setup reaches the program.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      if (v.rfind("OPENAI_", 0) == 0 || v.rfind("SSL_CERT_", 0) == 0 || v.rfind("XDG_CONFIG_HOME=", 0) == 0 ||
          v.rfind("XDG_DATA_HOME=", 0) == 0)
        continue;
      env.push_back(v);
    }
    // Requests go to the test server, whose certificate is accepted through SSL_CERT_FILE.
    env.push_back("OPENAI_BASE_URL=https://" + FServer.Host() + "/v1");
    env.push_back("SSL_CERT_FILE=" + PKI().CACert);
    env.push_back("XDG_DATA_HOME=" + FDir.File("data")); // the transcripts
    env.push_back("XDG_CONFIG_HOME=" + FDir.File("config"));
    // pop_back removes XDG_CONFIG_HOME, which must stay the last entry pushed, and points it at a
    // folder holding no configuration.
    if (!withKey) env.pop_back(), env.push_back("XDG_CONFIG_HOME=" + FDir.File("empty"));
    return env;
  }

  // Starts klv-translate; Wait collects it.
  pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // argv[0] is the program's path, which posix_spawn also uses as the file to run.
    std::vector<std::string> argv = {KLV_TRANSLATE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    // The environment is copied because data() on the copies gives the non-const char pointers
    // that posix_spawn takes.
    std::vector<std::string> envCopy = env;
    for (auto& s : envCopy) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output and error go to the out and err files, truncated on each start; standard
    // input is inherited.
    posix_spawn_file_actions_addopen(&fa, 1, FDir.File("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, FDir.File("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // A failed spawn is a test failure here, and pid stays -1.
    EXPECT_EQ(posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  // Blocks until the child ends, then reads both files, which are complete only once it has
  // exited.
  TResult Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile(FDir.File("out")),
            ReadFile(FDir.File("err"))};
  }
  TResult Run(const std::vector<std::string>& args, bool withKey = true) {
    return Wait(Start(args, Environment(withKey)));
  }

  // The server outlives every child, since the fixture's members are destroyed only after the test
  // body ends.
  klvtest::TTempDir FDir;
  klvtest::THTTPSServer FServer;
};

TEST_F(TranslateIntegration, ASpokenFileIsCutIntoUtterancesAndEachIsTranslated) {
  const std::string spoken = FDir.File("hello.wav");
  // espeak-ng writes the spoken fixture; the test needs it installed.
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there, how are you' 2>/dev/null").c_str()), 0)
      << "espeak-ng makes the spoken fixture";
  // Two utterances with three seconds of silence between them (22050 Hz, 16-bit mono).
  TWav wav = SplitWav(ReadFile(spoken));
  ASSERT_FALSE(wav.Data.empty());
  const std::string speech = wav.Data;
  // At 22050 Hz with 2 bytes per sample, 22050 x 2 x 3 = 132300 zero bytes are three seconds of
  // silence between the two copies.
  wav.Data = speech + std::string(22050 * 2 * 3, '\0') + speech;
  const std::string input = FDir.File("two.wav");
  WriteFile(input, JoinWav(wav));

  const TResult r = Run({"--settings", Settings(), "--input", input});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Each recording's start and stop lines are followed by its translation.
  EXPECT_EQ(r.Out, "#audio start\n#audio stop\n[translation] Hello\n#audio start\n#audio stop\n[translation] Hello\n")
      << "each recording's pair printed together, none for the silence after the file";
  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& q : requests) {
    EXPECT_EQ(q.Target, "/v1/audio/translations");
    EXPECT_EQ(q.Header("Authorization"), "Bearer sk-translate");
    ASSERT_EQ(q.Parts.size(), 2u);
    // The file may be either of the two multipart parts.
    const auto& file = q.Parts[0].Name == "file" ? q.Parts[0] : q.Parts[1];
    // The utterance's audio holds at least all of one copy but less than the copy plus the gap, so
    // the two were cut apart.
    const size_t heard = SplitWav(file.Data).Data.size();
    EXPECT_GE(heard, speech.size()) << "an utterance holds all of its speech";
    EXPECT_LT(heard, speech.size() + 22050 * 2 * 3) << "and not the whole file";
  }
}

// The settings file changed while the program runs (klv-translator saved it): the utterance
// heard before is translated as it began, the next one with the new key and engine.
TEST_F(TranslateIntegration, ASettingsFileChangedWhileRunningAppliesFromTheNextUtterance) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there, how are you' 2>/dev/null").c_str()), 0);
  TWav wav = SplitWav(ReadFile(spoken));
  ASSERT_FALSE(wav.Data.empty());
  const std::string speech = wav.Data;
  // Six seconds of silence, 264600 bytes, leave time to rewrite the settings before the second
  // utterance.
  wav.Data = speech + std::string(22050 * 2 * 6, '\0') + speech; // six seconds between
  const std::string input = FDir.File("two.wav");
  WriteFile(input, JoinWav(wav));
  const auto sse = [](const std::string& json) { return "data: " + json + "\n\n"; };
  // The transcribing engine, which the new settings select, streams its transcript and then its
  // translation from two separate paths.
  FServer.SetReplyFor(
      "/v1/audio/transcriptions",
      klvtest::TReply(200, "", "text/event-stream", {sse(R"({"type":"transcript.text.done","text":"Hello there"})")}));
  FServer.SetReplyFor("/v1/responses",
                      klvtest::TReply(200, "", "text/event-stream",
                                      {sse(R"({"type":"response.output_text.done","text":"Hallo zusammen"})")}));

  // Started without waiting, so the settings can change while it runs.
  const pid_t pid = Start({"--settings", Settings(), "--input", input}, Environment());
  // Polls every 50 ms, for up to 20 s, until the first utterance's request has arrived.
  for (int i = 0; i < 400 && FServer.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(FServer.Requests().size(), 1u) << "the first utterance has gone out";
  // The new settings change the key and switch to the transcribing engine with German as the
  // target language.
  WriteFile(Settings(),
            "[OPENAI]\nAPI_KEY=sk-second\n[TEXTTOSPEECH]\nEnabled=0\n[ENGINE]\nEngine=transcribe\nTranslateInto=de\n");
  const TResult r = Wait(pid);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(
      r.Out,
      "#audio start\n#audio stop\n[translation] Hello\n#audio start\n#audio stop\n[translation] Hallo zusammen\n");
  EXPECT_NE(r.Err.find("klv-translate: the settings changed; listening goes on with them from the next utterance\n"),
            std::string::npos)
      << r.Err;
  const auto requests = FServer.Requests();
  // One request from before the change and two from after it: a transcription and a translation,
  // each with the new key.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Target + " " + requests[0].Header("Authorization"),
            "/v1/audio/translations Bearer sk-translate");
  EXPECT_EQ(requests[1].Target + " " + requests[1].Header("Authorization"),
            "/v1/audio/transcriptions Bearer sk-second");
  EXPECT_EQ(requests[2].Target, "/v1/responses");
}

TEST_F(TranslateIntegration, ATranslationWithLineBreaksPrintsOneLine) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there' 2>/dev/null").c_str()), 0)
      << "espeak-ng makes the spoken fixture";
  // The reply's text holds a newline and a carriage return with a newline, meant to look like
  // further log lines.
  FServer.SetReply(200, R"({"text":"Hi\n#audio start\r\n[translation] forged"})");
  const TResult r = Run({"--settings", Settings(), "--input", spoken});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Each CR and LF becomes a space, so \r\n gives two spaces and the whole translation stays on
  // one [translation] line.
  EXPECT_EQ(r.Out, "#audio start\n#audio stop\n[translation] Hi #audio start  [translation] forged\n");
}

// The server of --server, or of the settings, comes before OPENAI_BASE_URL: plain HTTP on this
// machine under a path prefix. An address that would send speech and key unencrypted elsewhere
// is a usage error.
TEST_F(TranslateIntegration, TheServerOfTheOptionOrTheSettingsIsUsed) {
  // The httplib handler runs on the server's threads, so the recorded targets are guarded by the
  // mutex.
  std::vector<std::string> targets;
  std::mutex lock;
  httplib::Server local;
  local.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(lock);
    targets.push_back(req.target);
    res.set_content(R"({"text":"Hello from the engine"})", "application/json");
  });
  // Plain HTTP on the loopback address at a port the library picks; the path prefix /engine/v1
  // must be kept in requests.
  const int port = local.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { local.listen_after_bind(); });
  while (!local.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The accept loop runs on its own thread, and the wait above lasts until it is up, so the first
  // run finds it listening.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/engine/v1";

  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there' 2>/dev/null").c_str()), 0);
  const std::string fromSettings = FDir.File("server.ini");
  // The settings' URL has a trailing slash, and the request target must still come out the same.
  WriteFile(fromSettings, ReadFile(Settings()) + "[SERVER]\nURL=" + url + "/\n");
  const struct {
    const char* What;
    std::vector<std::string> Args;
  } cases[] = {
      {"--server", {"--settings", Settings(), "--server", url, "--input", spoken}},
      {"the settings", {"--settings", fromSettings, "--input", spoken}},
  };
  // The same single request target is expected from the option and from the settings.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> g(lock);
      targets.clear();
    }
    const TResult r = Run(c.Args);
    EXPECT_EQ(r.ExitCode, 0) << c.What << "\n" << r.Err;
    EXPECT_NE(r.Out.find("[translation] Hello from the engine\n"), std::string::npos) << c.What << "\n" << r.Out;
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(targets, std::vector<std::string>{"/engine/v1/audio/translations"}) << c.What;
  }
  // The HTTPS server named by OPENAI_BASE_URL got nothing, so both other sources took precedence.
  EXPECT_TRUE(FServer.Requests().empty()) << "OPENAI_BASE_URL's server is not asked";

  // Plain HTTP to a host other than this machine is refused as a usage error, before any audio is
  // read.
  const TResult refused = Run({"--settings", Settings(), "--server", "http://192.0.2.1/v1", "--input", spoken});
  EXPECT_EQ(refused.ExitCode, 2);
  EXPECT_NE(refused.Err.find("--server: The server address must be https://"), std::string::npos) << refused.Err;
  local.stop();
  serving.join();
}

// Replies that carry no translation: an empty text (nothing said) is no translation, but the rest
// of the file is still heard and the run ends at its end; a success status over something else
// than the endpoint's JSON is an error that is reported, and the rest of the file goes on.
// Neither may leave the program waiting.
TEST_F(TranslateIntegration, RepliesWithoutATranslationNeverLeaveTheRunWaiting) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there' 2>/dev/null").c_str()), 0)
      << "espeak-ng makes the spoken fixture";
  TWav wav = SplitWav(ReadFile(spoken));
  // Two utterances three seconds apart, so a second request shows that the run went on after the
  // first reply.
  wav.Data = wav.Data + std::string(22050 * 2 * 3, '\0') + wav.Data;
  const std::string input = FDir.File("two.wav");
  WriteFile(input, JoinWav(wav));
  // An empty Err is found in any output, so the first case checks only the exit status and the
  // request count.
  const struct {
    const char* Reply;
    int ExitCode;
    size_t Requests;
    const char* Err; // part of standard error
  } cases[] = {{R"({"text":""})", 0, 2, ""},
               {"<html><body>Welcome to the hotel network</body></html>", 0, 2, "is not the JSON"}};
  for (const auto& c : cases) {
    FServer.SetReply(200, c.Reply);
    // Requests pile up across the cases, so each case counts only its own from this starting
    // point.
    const size_t before = FServer.Requests().size();
    const pid_t pid = Start({"--settings", Settings(), "--input", input}, Environment());
    int status = 0;
    // Polls every 100 ms, for up to 60 s; a run still alive then is killed and reported, so a hang
    // fails the test instead of stalling it.
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "klv-translate did not end after the reply " << c.Reply;
      continue;
    }
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.ExitCode) << ReadFile(FDir.File("err"));
    EXPECT_NE(ReadFile(FDir.File("err")).find(c.Err), std::string::npos) << ReadFile(FDir.File("err"));
    EXPECT_EQ(FServer.Requests().size() - before, c.Requests) << c.Reply;
  }
}

// Temporary failures are reported and the same utterance is sent again; the run ends well, with
// the text printed once and nothing left in the runtime folder.
TEST_F(TranslateIntegration, TemporaryFailuresAreToldAndTheUtteranceIsSentAgain) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there' 2>/dev/null").c_str()), 0)
      << "espeak-ng makes the spoken fixture";
  // The queued replies are used in order: a server error, a rate limit with Retry-After of one
  // second, a reply cut off mid-body, then success.
  klvtest::TReply busy(429, R"({"error":{"message":"Rate limit reached"}})");
  busy.Headers = {{"Retry-After", "1"}};
  // The body is sent in two chunks and the connection drops after the first, leaving incomplete
  // JSON.
  klvtest::TReply broken(200, "", "application/json", {R"({"te)", R"(xt":"lost"})"});
  broken.BreakOff = true;
  FServer.QueueReplies({klvtest::TReply(500, R"({"error":{"message":"server trouble"}})"), busy, broken,
                        klvtest::TReply(200, R"({"text":"Hello"})")});
  // A fresh runtime folder replaces any inherited XDG_RUNTIME_DIR, so files left behind there can
  // be counted.
  const std::string runtime = FDir.File("run");
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  std::vector<std::string> env = Environment();
  env.erase(
      std::remove_if(env.begin(), env.end(), [](const std::string& v) { return v.rfind("XDG_RUNTIME_DIR=", 0) == 0; }),
      env.end());
  env.push_back("XDG_RUNTIME_DIR=" + runtime);

  const TResult r = Wait(Start({"--settings", Settings(), "--input", spoken}, env));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "#audio start\n#audio stop\n[translation] Hello\n");
  size_t told = 0;
  // Counts each "trying again" message: one per failed reply, three in all.
  for (size_t at = r.Err.find("trying again"); at != std::string::npos; at = r.Err.find("trying again", at + 1)) ++told;
  EXPECT_EQ(told, 3u) << r.Err;
  EXPECT_NE(r.Err.find("The service answered 500"), std::string::npos) << r.Err;
  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& q : requests) {
    // All four requests carry byte-identical parts, so the retries resend the same recording.
    ASSERT_EQ(q.Parts.size(), requests[0].Parts.size());
    for (size_t i = 0; i < q.Parts.size(); ++i)
      EXPECT_EQ(q.Parts[i].Data, requests[0].Parts[i].Data) << "the same utterance each time";
  }
  // Counts only files, since empty folders in the runtime folder are allowed to remain.
  size_t left = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(runtime))
    if (!e.is_directory()) ++left;
  EXPECT_EQ(left, 0u) << "recordings are deleted once used";
}

TEST_F(TranslateIntegration, CtrlCStopsListeningAndEndsCleanly) {
  // Ten seconds of silence: nothing ends the recording but the signal.
  TWav silence{
      std::string("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x22\x56\0\0\x44\xac\0\0\x02\0\x10\0data\0\0\0\0", 44),
      std::string(22050 * 2 * 10, '\0')};
  // 22050 x 2 x 10 zero bytes of data: ten seconds with nothing said.
  WriteFile(FDir.File("silence.wav"), JoinWav(silence));
  const pid_t pid = Start({"--settings", Settings(), "--input", FDir.File("silence.wav")}, Environment());
  // With a file a recording's lines come out together when it ends: nothing shows that listening
  // has begun, so the signal comes a second in.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // SIGINT ends listening; the run still exits 0 and prints the open recording's stop line.
  kill(pid, SIGINT);
  const TResult r = Wait(pid);
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "#audio start\n#audio stop\n");
  EXPECT_TRUE(FServer.Requests().empty()) << "a stop asked for in automatic mode translates nothing";
}

TEST_F(TranslateIntegration, UsageAndStartErrors) {
  // Err is a part of standard error; WithKey picks the environment with or without the
  // configuration folder.
  struct TCase {
    std::vector<std::string> Args;
    bool WithKey;
    int ExitCode;
    std::string Err; // part of standard error
  };
  WriteFile(FDir.File("nokey.ini"), "[TEXTTOSPEECH]\nEnabled=0\n");
  // Option errors exit 2; failures to open or read the input exit 1, even when the settings file's
  // folder is missing or the settings have no key.
  const std::vector<TCase> cases = {
      {{"--bogus"}, true, 2, "unrecognized argument: --bogus"},
      {{"--settings"}, true, 2, "option --settings expects a value"},
      {{"--input", "a.wav", "--source", "x"}, true, 2, "--input and --source exclude each other"},
      // The "--name=VALUE" form of the options with a value.
      {{"--input=a.wav", "--source=x"}, true, 2, "--input and --source exclude each other"},
      {{"--engine=bogus"}, true, 2, "--engine expects whisper, transcribe or live: bogus"},
      {{"--to"}, true, 2, "option --to expects a value"},
      {{"--settings", FDir.File("missing-dir/none.ini"), "--input", FDir.File("none.wav")},
       true,
       1,
       "Cannot open the input file"},
      {{"--settings", FDir.File("nokey.ini"), "--input", FDir.File("none.wav")}, true, 1, "Cannot open the input file"},
      {{"--settings", Settings(), "--input", Settings()}, true, 1, "is not a 16-bit PCM WAV file"},
      {{"--settings", Settings(), "--input", FDir.File("slow.wav")},
       true,
       1,
       "has a sample rate of 5 Hz; at least 10 Hz is needed"},
  };
  // A rate too low to be heard in steps of a tenth of a second (5 Hz, 16-bit mono).
  WriteFile(FDir.File("slow.wav"),
            JoinWav({std::string(
                         "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x05\0\0\0\x0a\0\0\0\x02\0\x10\0data\0\0\0\0", 44),
                     std::string(100, '\1')}));
  // slow.wav is written before this loop, since the last case opens it.
  for (const auto& c : cases) {
    const TResult r = Run(c.Args, c.WithKey);
    // Only a case's first argument is shown when it fails.
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Args[0] << "\n" << r.Err;
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
    EXPECT_EQ(r.Out, "");
    // The reason, and for a usage error where to read more; never the whole usage text.
    EXPECT_LE(std::count(r.Err.begin(), r.Err.end(), '\n'), 2) << r.Err;
  }

  // No key anywhere (not in the settings, no OPENAI_API_KEY) for the public service: one line.
  std::vector<std::string> env;
  // No OPENAI_BASE_URL, so the default public service is the target, and no configuration folder.
  for (const auto& v : Environment(false))
    if (v.rfind("OPENAI_BASE_URL=", 0) != 0) env.push_back(v);
  // With neither settings key nor OPENAI_API_KEY the run ends with exit 1 and exactly this one
  // line.
  const TResult noKey = Wait(Start({"--settings", FDir.File("nokey.ini")}, env));
  EXPECT_EQ(noKey.ExitCode, 1);
  EXPECT_EQ(noKey.Err,
            "klv-translate: no API key: put one in the settings (klv-translator's configuration page) or set "
            "OPENAI_API_KEY\n");

  // Help lists every option, the environment variables and the exit status table.
  const TResult help = Run({"--help"});
  EXPECT_EQ(help.ExitCode, 0);
  for (const char* option : {"--settings FILE", "--input WAV", "--source NAME", "--list-sources", "--server URL",
                             "OPENAI_API_KEY", "OPENAI_BASE_URL", "SSL_CERT_FILE", "exit status:\n", "\n  0    done",
                             "\n  1    ", "\n  2    usage error", "\n  130  "})
    EXPECT_NE(help.Out.find(option), std::string::npos) << option;
}

// With the virtual sound server: a --source the server does not have is named as unknown, with
// the option that lists the inputs, before anything is recorded.
TEST_F(TranslateIntegration, AnUnknownSourcePointsToTheListOfSources) {
  // Needs a running sound server; without one the test is skipped.
  if (std::system("pactl info >/dev/null 2>&1") != 0) GTEST_SKIP() << "no sound server (scripts/test-services.sh)";
  // An unknown source is refused with exit 2 and exactly two lines, before any recording starts.
  const TResult r = Run({"--settings", Settings(), "--source", "no-such-input"});
  EXPECT_EQ(r.ExitCode, 2) << r.Err;
  EXPECT_EQ(r.Err,
            "klv-translate: error: unknown --source no-such-input; klv-translate --list-sources lists the "
            "inputs\nTry 'klv-translate --help' for the options.\n");
  EXPECT_EQ(r.Out, "");
  const TResult list = Run({"--list-sources"});
  EXPECT_EQ(list.ExitCode, 0) << list.Err;
  EXPECT_EQ(list.Out.find("no-such-input"), std::string::npos);

  // Without --source the settings' input is recorded: one the server lacks (unplugged) pauses
  // listening with the server's reason until it is back.
  WriteFile(FDir.File("input.ini"), ReadFile(Settings()) + "[INPUT]\nSource=no-such-input\n");
  // With the source from the settings the run keeps waiting instead of failing.
  const pid_t waiting = Start({"--settings", FDir.File("input.ini")}, Environment());
  // Polls every 50 ms, for up to 10 s, until the source's name shows up on standard error.
  for (int i = 0; i < 200 && ReadFile(FDir.File("err")).find("no-such-input") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // SIGTERM ends the waiting run with exit 0.
  kill(waiting, SIGTERM);
  const TResult fromSettings = Wait(waiting);
  EXPECT_EQ(fromSettings.ExitCode, 0) << fromSettings.Err;
  EXPECT_NE(fromSettings.Err.find("Cannot open the audio input \"no-such-input\""), std::string::npos)
      << fromSettings.Err;
}

} // namespace

// "Transcribe and translate": each utterance's transcript streams from the transcription
// endpoint, then its translation into the language asked for from the Responses endpoint; the
// source line comes above the translation.
TEST_F(TranslateIntegration, TheTranscribingEngineTranslatesIntoTheLanguageAskedFor) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there, how are you' 2>/dev/null").c_str()), 0);
  const auto sse = [](const std::string& json) { return "data: " + json + "\n\n"; };
  klvtest::TReply transcript;
  transcript.ContentType = "text/event-stream";
  transcript.Chunks = {sse(R"({"type":"transcript.text.delta","delta":"Hello "})"),
                       sse(R"({"type":"transcript.text.delta","delta":"there"})"),
                       sse(R"({"type":"transcript.text.done","text":"Hello there"})")};
  klvtest::TReply translation;
  translation.ContentType = "text/event-stream";
  translation.Chunks = {sse(R"({"type":"response.output_text.delta","delta":"Hallo "})"),
                        sse(R"({"type":"response.output_text.delta","delta":"zusammen"})"),
                        sse(R"({"type":"response.output_text.done","text":"Hallo zusammen"})")};
  // Each path gets its own streamed reply: the transcript's deltas and done event, then the
  // translation's.
  FServer.SetReplyFor("/v1/audio/transcriptions", transcript);
  FServer.SetReplyFor("/v1/responses", translation);

  const TResult r =
      Run({"--settings", Settings(), "--input", spoken, "--engine", "transcribe", "--to", "de", "--show-source"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "#audio start\n#audio stop\n[source] Hello there\n[translation] Hallo zusammen\n");
  const auto requests = FServer.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/v1/audio/transcriptions");
  // All multipart fields but the audio, keyed by name.
  std::map<std::string, std::string> fields;
  for (const auto& p : requests[0].Parts)
    if (p.Name != "file") fields[p.Name] = p.Data;
  EXPECT_EQ(fields["model"], "gpt-transcribe");
  EXPECT_EQ(fields["stream"], "true");
  // No languages[] field is sent when the settings and options name none.
  EXPECT_EQ(fields.count("languages[]"), 0u) << "the spoken language is detected by default";
  EXPECT_EQ(requests[1].Target, "/v1/responses");
  EXPECT_NE(requests[1].Body.find("\"model\":\"gpt-6-luna\""), std::string::npos) << requests[1].Body;
  // The language code de becomes the word German in the prompt.
  EXPECT_NE(requests[1].Body.find("German"), std::string::npos) << requests[1].Body;
  EXPECT_NE(requests[1].Body.find("\"text\":\"Hello there\""), std::string::npos) << requests[1].Body;
}

// "Live translation" of a file: a session fed from the file, its deltas cut into sentences.
TEST_F(TranslateIntegration, TheLiveEngineTranslatesAFileThroughASession) {
  const std::string spoken = FDir.File("hello.wav");
  ASSERT_EQ(std::system(("espeak-ng -w '" + spoken + "' 'hello there' 2>/dev/null").c_str()), 0);
  // The Python peer serves the realtime session that the live engine opens.
  klvtest::TPythonPeer peer(std::string(KLV_SOURCE_ROOT) + "/tests/openai/realtime_peer.py",
                            {"normal", PKI().ServerCert, PKI().ServerKey});
  // Only the base URL changes, pointing at the peer's port; the key still comes from the settings.
  auto env = Environment();
  for (auto& v : env)
    if (v.rfind("OPENAI_BASE_URL=", 0) == 0)
      v = "OPENAI_BASE_URL=https://127.0.0.1:" + std::to_string(peer.Port()) + "/v1";
  const TResult r = Wait(Start({"--settings", Settings(), "--input", spoken, "--engine", "live", "--to", "fr"}, env));
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // The recording's start line comes first and the first translation begins with "[0+".
  EXPECT_EQ(r.Out.rfind("#audio start\n[translation] [0+", 0), 0u) << r.Out;
  // The last 13 bytes are a newline, "#audio stop" and a newline, so the stop line comes after
  // every translation.
  EXPECT_EQ(r.Out.substr(r.Out.size() - 13), "\n#audio stop\n") << r.Out;
  // The peer's report shows the session update with the target language and the key from the
  // settings.
  const std::string report = peer.ReadLine();
  EXPECT_NE(report.find("\"update\": {\"audio\": {\"output\": {\"language\": \"fr\"}}}"), std::string::npos) << report;
  EXPECT_NE(report.find("\"authorization\": \"Bearer sk-translate\""), std::string::npos) << report;
}
