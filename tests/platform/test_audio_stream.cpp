// Continuous audio: frames from a WAV file at its own pace, and (on the sound server that
// scripts/test-services.sh starts, whose speakers "vsink" are heard by the microphone "vmic")
// frames from the microphone and a PCM stream played to the speakers.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/klvMainThread.h"
#include "platform/klvAudioStream.h"
#include "platform/klvCaptureDevice_Pulse.h"
#include "platform/klvPlayerDevice.h"
#include "platform/klvWaveFile.h"
#include "tests/support/klvTestEnvironment.h"

using namespace klv;
using klvtest::TEnvironment;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TClock = std::chrono::steady_clock;

namespace {

class TTempDir {
public:
  TTempDir()
      : FPath(fs::temp_directory_path() / ("klv-stream-" + std::to_string(getpid()) + "-" + std::to_string(++FCount))) {
    fs::remove_all(FPath);
    fs::create_directories(FPath);
  }
  ~TTempDir() { fs::remove_all(FPath); }
  std::string File(const std::string& name) const { return (FPath / name).string(); }

private:
  static inline int FCount = 0;
  fs::path FPath;
};

// A sine tone as little-endian 16-bit PCM, the same sample in each of Channels.
std::string TonePCM(unsigned rate, unsigned channels, double seconds, double hertz = 440, double amplitude = 16000) {
  std::string pcm;
  const auto samples = static_cast<size_t>(std::lround(rate * seconds));
  for (size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hertz * double(i) / rate)));
    for (unsigned c = 0; c < channels; ++c) pcm += {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  }
  return pcm;
}

void WriteTone(const std::string& file, unsigned rate, unsigned channels, double seconds) {
  TklvWaveWriter writer(file, rate, channels);
  writer.Write(TonePCM(rate, channels, seconds));
  writer.Close();
}

// Polls (bounded) a state that no event announces; returns whether it came about.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  for (const auto until = TClock::now() + bound; !done(); std::this_thread::sleep_for(10ms))
    if (TClock::now() > until) return false;
  return true;
}

int Peak(const std::vector<int16_t>& frame) {
  int peak = 0;
  for (int16_t s : frame) peak = std::max(peak, std::abs(int(s)));
  return peak;
}

// Sign changes in a frame: about twice the tone's frequency times the frame's length.
int Crossings(const std::vector<int16_t>& frame) {
  int n = 0;
  for (size_t i = 1; i < frame.size(); ++i) n += (frame[i - 1] < 0) != (frame[i] < 0);
  return n;
}

// What a frame source delivered, gathered from its thread.
struct TFrames {
  struct TFrame {
    std::vector<int16_t> Samples;
    TClock::time_point At;
  };

  IklvAudioFrameSource::TFramesEvent OnFrames() {
    return [this](const int16_t* samples, size_t count) {
      std::lock_guard<std::mutex> lock(Lock);
      Frames.push_back({std::vector<int16_t>(samples, samples + count), TClock::now()});
      Changed.notify_all();
    };
  }
  IklvAudioFrameSource::TErrorEvent OnError() {
    return [this](const std::string& message) {
      std::lock_guard<std::mutex> lock(Lock);
      Errors.push_back(message);
      Changed.notify_all();
    };
  }
  // Waits (bounded) until Done holds; returns whether it does.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    std::unique_lock<std::mutex> lock(Lock);
    return Changed.wait_for(lock, bound, done);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(Lock);
    return Frames.size();
  }
  // Copies, to look at without the lock.
  std::vector<TFrame> Snapshot() {
    std::lock_guard<std::mutex> lock(Lock);
    return Frames;
  }
  std::vector<std::string> ErrorsNow() {
    std::lock_guard<std::mutex> lock(Lock);
    return Errors;
  }
  // How long sound went on after Time, from when the frames arrived: a frame of 100 ms ends when it
  // arrives, and each of its 10 ms pieces 10 ms before the next.
  std::chrono::milliseconds SoundAfter(TClock::time_point time) {
    std::lock_guard<std::mutex> lock(Lock);
    auto last = 0ms;
    for (const auto& f : Frames) {
      const size_t piece = f.Samples.size() / 10;
      for (size_t j = 0; j < 10; ++j) {
        const auto end = f.At - 10ms * (9 - int(j));
        if (end > time &&
            Peak(std::vector<int16_t>(f.Samples.begin() + j * piece, f.Samples.begin() + (j + 1) * piece)) > 2000)
          last = std::max(last, std::chrono::duration_cast<std::chrono::milliseconds>(end - time));
      }
    }
    return last;
  }
  // With Lock held.
  bool HeardLoudFrame(size_t from = 0) {
    for (size_t i = from; i < Frames.size(); ++i)
      if (Peak(Frames[i].Samples) > 2000) return true;
    return false;
  }

  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<TFrame> Frames;
  std::vector<std::string> Errors;
};

TEST(FileFrameSource, DeliversTheWholeFileAtItsOwnPaceThenFinishes) {
  TTempDir dir;
  const struct { unsigned Rate, Channels; } cases[] = {{22050, 1}, {48000, 2}, {24000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Rate) + " Hz, " + std::to_string(c.Channels) + " channels");
    const std::string file = dir.File("tone" + std::to_string(c.Rate) + ".wav");
    WriteTone(file, c.Rate, c.Channels, 0.5);
    auto source = CreateFileFrameSource(file);
    TFrames got;
    const auto started = TClock::now();
    source->Start(24000, 100, got.OnFrames(), got.OnError());
    EXPECT_TRUE(source->Running());
    EXPECT_FALSE(source->Finished());
    ASSERT_TRUE(Eventually([&] { return source->Finished(); }));
    EXPECT_FALSE(source->Running());
    const auto frames = got.Snapshot();

    // Half a second at 24 kHz, in frames of 100 ms.
    size_t total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
      total += frames[i].Samples.size();
      if (i + 1 < frames.size()) {
        EXPECT_EQ(2400u, frames[i].Samples.size()) << "frame " << i;
      }
      EXPECT_GT(Peak(frames[i].Samples), 14000) << "frame " << i;
    }
    EXPECT_NEAR(12000.0, double(total), 2.0);
    EXPECT_EQ(5u, frames.size());
    // Heard as spoken: a frame when its time has passed, not the file at once.
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(frames.front().At - started, 90ms);
    EXPECT_GE(frames.back().At - frames.front().At, 350ms);
    EXPECT_TRUE(got.ErrorsNow().empty());
  }
}

TEST(FileFrameSource, StopEndsDeliveryAtOnceAndStartBeginsAgain) {
  TTempDir dir;
  WriteTone(dir.File("long.wav"), 16000, 1, 5.0);
  auto source = CreateFileFrameSource(dir.File("long.wav"));
  TFrames got;
  source->Start(24000, 50, got.OnFrames(), got.OnError());
  ASSERT_TRUE(got.WaitFor([&] { return got.Frames.size() >= 2; }));
  source->Stop();
  const size_t delivered = got.Count();
  EXPECT_FALSE(source->Running());
  EXPECT_FALSE(source->Finished());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(delivered, got.Count()) << "a frame after Stop returned";
  source->Stop();

  // Again from the beginning, and this time stopped by its own event.
  TFrames again;
  const auto onFrames = again.OnFrames();
  source->Start(
      24000, 50,
      [&](const int16_t* samples, size_t count) {
        onFrames(samples, count);
        if (again.Count() == 2) source->Stop();
      },
      again.OnError());
  ASSERT_TRUE(again.WaitFor([&] { return again.Frames.size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(2u, again.Count());
  EXPECT_FALSE(source->Running());
  EXPECT_EQ(got.Snapshot().front().Samples, again.Snapshot().front().Samples) << "not from the beginning";
  source->Start(24000, 50, nullptr, nullptr);
  source.reset(); // the destructor stops it too
}

TEST(FileFrameSource, AFileThatCannotBeReadRaisesTheReadersReason) {
  TTempDir dir;
  std::ofstream(dir.File("text.wav")) << "only a few words of text\n";
  const struct {
    std::string Name, Reason;
  } cases[] = {{"absent.wav", "No such file or directory"}, {"text.wav", "not a WAV file"}};
  for (const auto& c : cases) {
    auto source = CreateFileFrameSource(dir.File(c.Name));
    try {
      source->Start(24000, 100, nullptr, nullptr);
      ADD_FAILURE() << "no error for " << c.Name;
    } catch (const EklvCaptureError& e) {
      EXPECT_EQ("Cannot read the WAV file \"" + dir.File(c.Name) + "\": " + c.Reason, e.what());
    }
    EXPECT_FALSE(source->Running());
  }
}

void RunCommand(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

// Fixtures shared by the audio tests, made once.
class StreamAudio : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FDir = new TTempDir;
    WriteTone(Tone(), 48000, 2, 0.6);
  }
  static void TearDownTestSuite() {
    delete FDir;
    FDir = nullptr;
  }
  static std::string Tone() { return FDir->File("tone.wav"); }

  static inline TTempDir* FDir = nullptr;
};

using FrameSourceAudio = StreamAudio;

TEST_F(FrameSourceAudio, HearsWhatTheSpeakersPlayInFramesOfTheAskedRateAndSize) {
  for (const std::string source : {"", "vsink.monitor"}) {
    SCOPED_TRACE("source \"" + source + "\"");
    auto input = CreateSoundServerFrameSource(source);
    TFrames got;
    input->Start(24000, 100, got.OnFrames(), got.OnError());
    EXPECT_TRUE(input->Running());
    ASSERT_TRUE(got.WaitFor([&] { return !got.Frames.empty(); }, 5s)) << "no frame";
    RunCommand("paplay '" + Tone() + "'");
    // The whole tone and some silence after it.
    const size_t played = got.Count();
    EXPECT_TRUE(got.WaitFor(
        [&] { return got.HeardLoudFrame(played > 8 ? played - 8 : 0) && got.Frames.size() >= played + 3; }, 5s));
    input->Stop();
    EXPECT_FALSE(input->Running());
    const size_t stopped = got.Count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(stopped, got.Count()) << "a frame after Stop returned";

    const auto frames = got.Snapshot();
    int loud = 0, whole = 0;
    for (const auto& f : frames) {
      ASSERT_EQ(2400u, f.Samples.size());
      if (Peak(f.Samples) <= 2000) continue;
      ++loud;
      // A frame loud from its first to its last 10 ms lies wholly inside the tone: 440 Hz for
      // 100 ms at 24 kHz makes 88 sign changes; another rate would make another count.
      const std::vector<int16_t> head(f.Samples.begin(), f.Samples.begin() + 240),
          tail(f.Samples.end() - 240, f.Samples.end());
      if (Peak(head) > 2000 && Peak(tail) > 2000) {
        ++whole;
        EXPECT_NEAR(88, Crossings(f.Samples), 4);
      }
    }
    // 0.6 s of tone spans six or seven frames (a busy machine may stretch it by a gap).
    EXPECT_GE(loud, 5);
    EXPECT_LE(loud, 10);
    EXPECT_GE(whole, 3);
    EXPECT_TRUE(got.ErrorsNow().empty());
  }
}

TEST_F(FrameSourceAudio, AnInputThatCannotBeOpenedRaisesTheServersReason) {
  TTempDir dir;
  const struct {
    std::string Source, Server, Message;
  } cases[] = {
      {"klv-no-such-source", "", "Cannot open the audio input \"klv-no-such-source\": No such entity"},
      {"", "unix:" + dir.File("no-server"), "Cannot open the default input: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    std::unique_ptr<TEnvironment> server;
    if (!c.Server.empty()) server = std::make_unique<TEnvironment>("PULSE_SERVER", c.Server);
    auto input = CreateSoundServerFrameSource(c.Source);
    TFrames got;
    try {
      input->Start(24000, 100, got.OnFrames(), got.OnError());
      ADD_FAILURE() << "no error";
    } catch (const EklvCaptureError& e) {
      EXPECT_EQ(c.Message, e.what());
    }
    EXPECT_FALSE(input->Running());
    EXPECT_TRUE(got.ErrorsNow().empty());
  }
}

// Loads the microphone's module again however the test ends, for the tests that follow.
class TMicrophoneBack {
public:
  ~TMicrophoneBack() {
    if (std::system("pactl list short sources | grep -q '\\bvmic\\b'") != 0) {
      EXPECT_EQ(0, std::system("pactl load-module module-remap-source master=vsink.monitor source_name=vmic channels=1 "
                               ">/dev/null && pactl set-default-source vmic"));
    }
  }
};

TEST_F(FrameSourceAudio, AnInputThatGoesAwayIsReportedOnceAtOnce) {
  TMicrophoneBack back;
  auto input = CreateSoundServerFrameSource();
  TFrames got;
  // The error stops the source from its own event, as a caller may.
  const auto onError = got.OnError();
  input->Start(24000, 100, got.OnFrames(), [&](const std::string& message) {
    onError(message);
    input->Stop();
  });
  ASSERT_TRUE(got.WaitFor([&] { return !got.Frames.empty(); }, 5s)) << "no frame";
  RunCommand("pactl unload-module module-remap-source");
  ASSERT_TRUE(got.WaitFor([&] { return !got.Errors.empty(); }, 5s)) << "the loss of the input was not reported";
  const size_t frames = got.Count();
  EXPECT_FALSE(input->Running());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(frames, got.Count()) << "frames after the error";
  const auto errors = got.ErrorsNow();
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].find("The default input went away: ")) << errors[0];
  input->Stop();
}

// A sound server of the test's own (a null sink "s2" and its monitor), to be killed.
class TPrivateSoundServer {
public:
  TPrivateSoundServer() {
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--use-pid-file=no",
                                     "--exit-idle-time=-1",
                                     "--log-target=file:" + FDir.File("log"),
                                     "-L",
                                     "module-native-protocol-unix socket=" + Socket() + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=s2"};
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + FDir.File(""), "HOME=" + FDir.File("")};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.push_back(*e);
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> p;
      for (auto& s : strings) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = pointers(args), envp = pointers(env);
    EXPECT_EQ(0, posix_spawnp(&FPid, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()));
    const std::string ready = "PULSE_SERVER=" + Address() + " pactl info >/dev/null 2>&1";
    EXPECT_TRUE(Eventually([&] { return std::system(ready.c_str()) == 0; }))
        << "the private sound server did not start";
  }
  ~TPrivateSoundServer() { Kill(); }
  std::string Address() const { return "unix:" + Socket(); }
  // Stops the server's process where it stands (it holds its connections but answers nothing),
  // and lets it go on.
  void Freeze() { kill(FPid, SIGSTOP); }
  void Thaw() { kill(FPid, SIGCONT); }
  void Kill() {
    if (FPid <= 0) return;
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
    FPid = 0;
  }

private:
  std::string Socket() const { return FDir.File("native"); }
  TTempDir FDir;
  pid_t FPid = 0;
};

TEST_F(FrameSourceAudio, ASoundServerThatDiesIsReportedByTheInputAndTheOutput) {
  TPrivateSoundServer server;
  TEnvironment address("PULSE_SERVER", server.Address());
  auto input = CreateSoundServerFrameSource("s2.monitor");
  TFrames got;
  input->Start(24000, 100, got.OnFrames(), got.OnError());
  auto player = CreateSoundServerPCMStreamPlayer("s2");
  std::mutex lock;
  std::vector<std::string> playerErrors;
  // The error closes the player from its own event, as a caller may.
  player->OnError = [&](const std::string& message) {
    {
      std::lock_guard<std::mutex> guard(lock);
      playerErrors.push_back(message);
    }
    player->Close();
  };
  player->Open(24000, 1);
  player->Write(TonePCM(24000, 1, 1.0));

  server.Kill();
  ASSERT_TRUE(got.WaitFor([&] { return !got.Errors.empty(); }, 5s)) << "the input did not report the loss";
  EXPECT_TRUE(Eventually(
      [&] {
        std::lock_guard<std::mutex> guard(lock);
        return !playerErrors.empty();
      },
      5s))
      << "the output did not report the loss";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(std::vector<std::string>{"The audio input \"s2.monitor\" went away: Connection terminated"},
            got.ErrorsNow());
  EXPECT_FALSE(input->Running());
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(std::vector<std::string>{"The audio output \"s2\" failed: Connection terminated"}, playerErrors);
  }
  EXPECT_FALSE(player->Playing());
  player->Write(TonePCM(24000, 1, 0.1)); // closed: dropped
  EXPECT_THROW(player->Open(24000, 1), EklvPlayerError);
  input->Stop();
}

// A sound server that stops answering in the middle of a playback (its process frozen) ends the
// playback with an error notice, and the next Play is not held up by the one that hung: it ends
// with an error too while the server is frozen, and plays once the server answers again.
TEST(PlayerDeviceAudio, ASoundServerThatStopsAnsweringEndsThePlaybackWithAnError) {
  TPrivateSoundServer server;
  TEnvironment address("PULSE_SERVER", server.Address());
  TTempDir dir;
  WriteTone(dir.File("long.wav"), 22050, 1, 6.0);
  WriteTone(dir.File("short.wav"), 22050, 1, 0.5);
  TklvPlayerDevice_Pulse player("s2");
  std::vector<std::string> ends;
  player.SetOnEnd([&](const std::string& error) { ends.push_back(error); });
  player.Play(dir.File("long.wav"));
  // The server plays the stream (PULSE_SERVER names the server for pactl too).
  ASSERT_TRUE(Eventually([] { return std::system("pactl list short sink-inputs 2>/dev/null | grep -q .") == 0; }))
      << "the playback did not begin";
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(player.IsPlaying());
  server.Freeze();
  // Declared after the player, so the server answers again before the player is destroyed, also
  // when an assertion below fails.
  const struct TThaw {
    TPrivateSoundServer& Server;
    ~TThaw() { Server.Thaw(); }
  } thaw{server};

  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return !ends.empty(); }, 20s)) << "no end notice";
  EXPECT_EQ(std::vector<std::string>{"the audio output failed: the sound server did not answer within 2 s"}, ends);
  EXPECT_FALSE(player.IsPlaying());

  player.Play(dir.File("short.wav"));
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return ends.size() == 2; }, 20s)) << "no end notice";
  EXPECT_EQ("cannot open the audio output: the sound server did not answer within 2 s", ends[1]);

  server.Thaw();
  player.Play(dir.File("short.wav"));
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return ends.size() == 3; }, 20s)) << "no end notice";
  EXPECT_EQ("", ends[2]);
  MainThreadQueue().ProcessPending();
  EXPECT_EQ(3u, ends.size());
}

// A recording whose sound server dies says so at the next level query, with the server's reason,
// instead of reporting silence for ever; Stop then reports it too.
TEST(CaptureDeviceAudio, ARecordingWhoseSoundServerDiesRaisesFromLevel) {
  TPrivateSoundServer server;
  TEnvironment address("PULSE_SERVER", server.Address());
  TTempDir dir;
  TklvCaptureDevice_Pulse device("s2.monitor");
  device.SetTargetFile(dir.File("rec.wav"));
  device.Open();
  device.Start();
  ASSERT_TRUE(Eventually([&] { return device.RecordedBytes() > 0; }, 5s)) << "nothing recorded";
  EXPECT_NO_THROW(device.Level());
  server.Kill();
  std::string error;
  EXPECT_TRUE(Eventually(
      [&] {
        try {
          device.Level();
          return false;
        } catch (const EklvCaptureError& e) {
          error = e.what();
          return true;
        }
      },
      5s))
      << "the level never showed the loss";
  EXPECT_EQ("The audio input \"s2.monitor\" stopped recording: Connection terminated", error);
  EXPECT_THROW(device.Stop(), EklvCaptureError);
  EXPECT_EQ(0, device.Level()) << "a new recording starts clean";
  device.Close();
}

using PCMPlayerAudio = StreamAudio;

TEST_F(PCMPlayerAudio, PlaysWhatIsWrittenAndStopSilencesItAtOnce) {
  auto mic = CreateSoundServerFrameSource();
  TFrames heard;
  mic->Start(24000, 100, heard.OnFrames(), heard.OnError());
  ASSERT_TRUE(heard.WaitFor([&] { return !heard.Frames.empty(); }, 5s)) << "no frame";

  auto player = CreateSoundServerPCMStreamPlayer();
  std::vector<std::string> errors;
  player->OnError = [&](const std::string& message) { errors.push_back(message); };
  player->Open(24000, 1);
  EXPECT_FALSE(player->Playing());
  // Three seconds of tone written at once, in pieces that split frames.
  const std::string tone = TonePCM(24000, 1, 3.0);
  for (size_t at = 0; at < tone.size(); at += 4801) player->Write(tone.substr(at, 4801));
  EXPECT_TRUE(player->Playing());
  size_t from = heard.Count();
  ASSERT_TRUE(heard.WaitFor([&] { return heard.HeardLoudFrame(from); }, 5s)) << "the tone was not heard";
  std::this_thread::sleep_for(300ms);
  player->Stop();
  const auto stoppedAt = TClock::now();
  EXPECT_FALSE(player->Playing());
  // Five frames more, and how long the tone went on after Stop: no longer than the speakers' own
  // short buffer (a Stop that let the server's buffer play out would be heard for 100 ms more).
  from = heard.Count();
  ASSERT_TRUE(heard.WaitFor([&] { return heard.Frames.size() >= from + 5; }, 5s));
  EXPECT_LT(heard.SoundAfter(stoppedAt).count(), 70) << "ms of sound after Stop";

  // After Stop the stream plays again: a piece shorter than the server would wait for before it
  // starts is played at once, and then the player ends by itself.
  player->Write(TonePCM(24000, 1, 0.1));
  from = heard.Count();
  EXPECT_TRUE(heard.WaitFor([&] { return heard.HeardLoudFrame(from); }, 5s)) << "not heard after Stop";
  EXPECT_TRUE(Eventually([&] { return !player->Playing(); }, 5s)) << "still playing after its end";
  player->Close();
  mic->Stop();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(heard.ErrorsNow().empty());
}

TEST_F(PCMPlayerAudio, AnOutputThatCannotBeOpenedRaisesTheServersReason) {
  TTempDir dir;
  const struct {
    std::string Sink, Server, Message;
  } cases[] = {
      {"klv-no-such-sink", "", "Cannot open the audio output \"klv-no-such-sink\": No such entity"},
      {"", "unix:" + dir.File("no-server"), "Cannot open the default output: Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    std::unique_ptr<TEnvironment> server;
    if (!c.Server.empty()) server = std::make_unique<TEnvironment>("PULSE_SERVER", c.Server);
    auto player = CreateSoundServerPCMStreamPlayer(c.Sink);
    try {
      player->Open(24000, 1);
      ADD_FAILURE() << "no error";
    } catch (const EklvPlayerError& e) {
      EXPECT_EQ(c.Message, e.what());
    }
    player->Write(TonePCM(24000, 1, 0.1)); // nowhere to go: dropped
    EXPECT_FALSE(player->Playing());
  }
}

} // namespace
