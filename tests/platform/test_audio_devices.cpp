// The sound server's capture device, the player device and the system voice, on a real sound
// server: scripts/test-services.sh starts one whose speakers (the null sink "vsink") are heard
// by its default microphone ("vmic"). Spoken and tone fixtures are made here with espeak-ng,
// sox and lame.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/klvMainThread.h"
#include "platform/klvCaptureDevice_Pulse.h"
#include "platform/klvPlayerDevice.h"
#include "platform/klvVoiceEngine.h"
#include "tests/support/klvTestEnvironment.h"

using namespace klv;
using klvtest::TEnvironment;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each instance makes its own empty directory under the system temp directory, named from the
// process id and a count shared by all instances. The destructor deletes the directory with
// everything in it.
class TTempDir {
public:
  TTempDir()
      : FPath(fs::temp_directory_path() / ("klv-audio-" + std::to_string(getpid()) + "-" + std::to_string(++FCount))) {
    // Removing first means a directory left by an earlier process with the same id and count is
    // reused empty, not mixed with old files.
    fs::remove_all(FPath);
    fs::create_directories(FPath);
  }
  ~TTempDir() { fs::remove_all(FPath); }
  std::string File(const std::string& name) const { return (FPath / name).string(); }
  // Directory order is unspecified, so callers compare this only where at most one entry is
  // expected.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(FPath)) names.push_back(e.path().filename().string());
    return names;
  }

private:
  static inline int FCount = 0;
  fs::path FPath;
};

// ASSERT_EQ only returns from this helper: a failing command marks the test failed, but the caller
// goes on to its next line.
void RunCommand(const std::string& command) { ASSERT_EQ(0, std::system(command.c_str())) << command; }

std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads n bytes at pos as an unsigned little-endian number, from the highest byte down. For
// example, bytes 0x80 0x3E give 0x3E80, which is 16000. The caller must keep pos + n within s.
uint32_t LE(const std::string& s, size_t pos, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[pos + static_cast<size_t>(i)]);
  return v;
}

// A recording as the capture device writes it: a 44-byte header, then 16 kHz mono 16-bit samples.
struct TRecording {
  std::string Error; // what is wrong with the file's form; empty when it is as it must be
  std::vector<int16_t> Samples;

  // The number of 20 ms blocks whose peak is above Threshold.
  int LoudBlocks(int threshold = 2000) const {
    int loud = 0;
    // 320 samples at 16000 Hz make 20 ms. The last block may be shorter and is counted like the
    // others.
    for (size_t start = 0; start < Samples.size(); start += 320) {
      int peak = 0;
      for (size_t i = start; i < std::min(Samples.size(), start + 320); ++i)
        peak = std::max(peak, std::abs(int(Samples[i])));
      // A block counts only when its peak is strictly above the threshold, out of a full scale of
      // 32767.
      loud += peak > threshold;
    }
    return loud;
  }
};

TRecording ReadRecording(const std::string& name) {
  const std::string d = ReadFile(name);
  TRecording r;
  // The checks run in order, and the first to fail sets Error and leaves Samples empty. The header
  // must be the 44-byte canonical one: RIFF at 0, "WAVEfmt " at 8 and "data" at 36. The two size
  // fields must match the file's length. The format must be PCM (1), one channel, 16000 Hz, 32000
  // bytes per second (16000 × 2), block align 2 and 16 bits. An odd trailing byte is not read as a
  // sample.
  if (d.size() < 44 || d.compare(0, 4, "RIFF") || d.compare(8, 8, "WAVEfmt ") || d.compare(36, 4, "data"))
    r.Error = "not a canonical WAV file";
  else if (LE(d, 4, 4) != d.size() - 8 || LE(d, 40, 4) != d.size() - 44)
    r.Error = "sizes in the header do not match the file";
  else if (LE(d, 20, 2) != 1 || LE(d, 22, 2) != 1 || LE(d, 24, 4) != 16000 || LE(d, 28, 4) != 32000 ||
           LE(d, 32, 2) != 2 || LE(d, 34, 2) != 16)
    r.Error = "not 16 kHz mono 16-bit PCM";
  else
    for (size_t p = 44; p + 1 < d.size(); p += 2) r.Samples.push_back(static_cast<int16_t>(LE(d, p, 2)));
  return r;
}

// Waits (bounded) until the device has recorded at least Bytes more than now.
void WaitRecorded(const TklvCaptureDevice_Pulse& device, uint64_t bytes) {
  // The target is counted from what has been recorded at the call. The wait is at most 1000 polls
  // of 10 ms, about 10 s.
  const uint64_t target = device.RecordedBytes() + bytes;
  for (int i = 0; i < 1000 && device.RecordedBytes() < target; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(device.RecordedBytes(), target) << "the sound server delivered nothing";
}

// Fixtures shared by the tests of this file, made once.
class AudioFixtures : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    FDir = new TTempDir;
    RunCommand("espeak-ng -w '" + Speech() + "' 'Hello, this is a test of the microphone.'");
    // sox synthesizes from the null input: 1 s of 440 Hz at half volume, as 22050 Hz mono 16-bit.
    RunCommand("sox -n -r 22050 -c 1 -b 16 '" + Tone() + "' synth 1.0 sine 440 vol 0.5");
    RunCommand("sox -n -r 22050 -c 1 -b 16 '" + LongTone() + "' synth 6.0 sine 330 vol 0.5");
    // This must come after the tone is made, since lame encodes tone.wav into the 64 kbit/s MP3.
    RunCommand("lame --quiet -b 64 '" + Tone() + "' '" + ToneMP3() + "'");
  }
  static void TearDownTestSuite() {
    // Deleting the directory removes every fixture file. The null pointer marks that the accessors
    // must not be used until setup runs again.
    delete FDir;
    FDir = nullptr;
  }
  static std::string Speech() { return FDir->File("speech.wav"); }
  static std::string Tone() { return FDir->File("tone.wav"); }
  static std::string ToneMP3() { return FDir->File("tone.mp3"); }
  static std::string LongTone() { return FDir->File("long.wav"); }

  static inline TTempDir* FDir = nullptr;
};

using CaptureAudio = AudioFixtures;

TEST_F(CaptureAudio, RecordsSpeechFromTheMicrophoneBesideItsTarget) {
  TTempDir dir;
  const std::string target = dir.File("out.wav");
  TklvCaptureDevice_Pulse device; // the server's default input: the virtual microphone
  device.SetTargetFile(target);
  device.Open();
  device.Start();
  // 6400 bytes of 16 kHz mono 16-bit audio are 200 ms. Waiting for them makes sure the server is
  // delivering before the silent level and the file names are read.
  WaitRecorded(device, 6400);
  const int silent = device.Level();
  // While recording, the data lives under a temporary name beside the target.
  const auto names = dir.Names();
  ASSERT_EQ(1u, names.size());
  // rfind with position 0 is a starts-with test: the one file's name must begin with ".out.wav.".
  EXPECT_EQ(0u, names[0].rfind(".out.wav.", 0)) << names[0];

  std::atomic<bool> done{false};
  std::atomic<int> loud{0};
  // paplay blocks the test thread, so this thread samples Level during playback and keeps the
  // highest value seen.
  std::thread poller([&] {
    while (!done) {
      loud = std::max(loud.load(), device.Level());
      std::this_thread::sleep_for(10ms);
    }
  });
  RunCommand("paplay '" + Speech() + "'");
  // The poller stops only after paplay has returned, so it covers the whole of the speech.
  done = true;
  poller.join();
  // A further 100 ms lets the tail of the speech reach the recording before Stop.
  WaitRecorded(device, 3200);
  device.Stop();
  EXPECT_FALSE(fs::exists(target)) << "the target appears only when saved";
  device.SaveToFile(target);
  device.Close();

  EXPECT_LE(silent, 1);
  EXPECT_GE(loud, 8);
  // After saving, the temporary file is gone and only the target remains.
  EXPECT_EQ(std::vector<std::string>{"out.wav"}, dir.Names());
  const TRecording r = ReadRecording(target);
  ASSERT_EQ("", r.Error);
  // 25 blocks of 20 ms are 0.5 s.
  EXPECT_GE(r.LoudBlocks(), 25) << "at least half a second of speech";
}

TEST_F(CaptureAudio, RecordHoldsTheAskedLengthAndTheDefaultDeviceIsTheServers) {
  TTempDir dir;
  SetDefaultCaptureDeviceFactory(nullptr);
  auto device = CreateDefaultCaptureDevice();
  device->Open();
  // 300 ms at 16000 samples per second are exactly the 4800 samples checked below.
  device->Record(300);
  device->SaveToFile(dir.File("short.wav"));
  device->Close();
  const TRecording r = ReadRecording(dir.File("short.wav"));
  ASSERT_EQ("", r.Error);
  EXPECT_EQ(4800u, r.Samples.size());
  EXPECT_EQ(std::vector<std::string>{"short.wav"}, dir.Names());
}

TEST_F(CaptureAudio, FailuresCarryTheReason) {
  TTempDir dir;
  // Passes when the thrown EklvCaptureError's message contains the given part. A call that returns
  // normally is a failure, and an exception of any other type leaves the test.
  const auto expectError = [](const std::function<void()>& call, const std::string& part) {
    try {
      call();
      ADD_FAILURE() << "no error; expected one with \"" << part << '"';
    } catch (const EklvCaptureError& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find(part)) << e.what();
    }
  };
  TklvCaptureDevice_Pulse missing("klv-no-such-source");
  expectError([&] { missing.Open(); }, "Cannot open the audio input \"klv-no-such-source\": No such entity");
  // Start is refused on a device whose Open failed.
  expectError([&] { missing.Start(); }, "The audio input is not open");

  TklvCaptureDevice_Pulse device;
  device.Open();
  expectError([&] { device.SaveToFile(dir.File("x.wav")); }, "Nothing has been recorded");
  // The target's directory does not exist, so Start cannot create the temporary file beside it;
  // the directory must stay empty afterwards.
  device.SetTargetFile(dir.File("absent/x.wav"));
  expectError([&] { device.Start(); }, "Cannot create the recording in");
  EXPECT_TRUE(dir.Names().empty());

  {
    // Inside this block the client library is pointed at a socket file that no server listens on.
    // The device and the source listing both report it with the connection's reason.
    TEnvironment noServer("PULSE_SERVER", "unix:" + dir.File("no-server"));
    TklvCaptureDevice_Pulse unreachable;
    expectError([&] { unreachable.Open(); }, "Cannot open the default input: Connection refused");
    expectError([] { ListAudioSources(); }, "Cannot reach the sound server: Connection refused");
  }
}

TEST_F(CaptureAudio, ListsTheSoundServersInputs) {
  const auto sources = ListAudioSources();
  // The pointer returned points into sources and is valid only while sources lives.
  const auto find = [&](const std::string& name) -> const TklvAudioSource* {
    for (const auto& s : sources)
      if (s.Name == name) return &s;
    return nullptr;
  };
  const TklvAudioSource* mic = find("vmic");
  const TklvAudioSource* monitor = find("vsink.monitor");
  ASSERT_NE(nullptr, mic);
  ASSERT_NE(nullptr, monitor);
  EXPECT_TRUE(mic->IsDefault);
  EXPECT_FALSE(mic->IsMonitor);
  EXPECT_TRUE(monitor->IsMonitor);
  EXPECT_FALSE(monitor->IsDefault);
  EXPECT_FALSE(monitor->Description.empty());
}

using PlayerAudio = AudioFixtures;

TEST_F(PlayerAudio, PlaysWholeFilesDeletedRightAfterPlay) {
  for (const std::string& source : {ToneMP3(), Tone()}) {
    SCOPED_TRACE(source);
    TTempDir dir;
    const std::string file = dir.File(fs::path(source).filename().string());
    // A copy is played so that removing it after Play leaves the shared fixture intact.
    fs::copy_file(source, file);
    // The monitor of the speakers hears what is played.
    TklvCaptureDevice_Pulse monitor("vsink.monitor");
    monitor.SetTargetFile(dir.File("heard.wav"));
    monitor.Open();
    monitor.Start();
    // The monitor is receiving before Play, so the start of the tone is recorded.
    WaitRecorded(monitor, 3200);

    TklvPlayerDevice_Pulse player;
    std::vector<std::string> ends;
    bool onMain = false;
    player.SetOnEnd([&](const std::string& error) {
      ends.push_back(error);
      onMain = MainThreadQueue().IsMainThread();
    });
    player.Play(file);
    // The file is gone as soon as Play returns, yet the whole tone must be heard afterwards.
    fs::remove(file);
    EXPECT_TRUE(player.IsPlaying());
    // The end notice arrives through the main-thread queue, so the queue is run until the notice
    // arrives or 30 s pass.
    ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return !ends.empty(); }, 30s));
    WaitRecorded(monitor, 6400);
    monitor.Stop();
    monitor.SaveToFile(dir.File("heard.wav"));
    // Any further queued notice is delivered now, so a second end notice would show up in ends.
    MainThreadQueue().ProcessPending();

    EXPECT_EQ(std::vector<std::string>{""}, ends);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(player.IsPlaying());
    const TRecording heard = ReadRecording(dir.File("heard.wav"));
    ASSERT_EQ("", heard.Error);
    // One second of tone in blocks of 20 ms: the whole file, not a part of it, and once (a busy
    // machine may stretch it by gaps in playback).
    EXPECT_GE(heard.LoudBlocks(), 48);
    EXPECT_LT(heard.LoudBlocks(), 90);
  }
}

TEST_F(PlayerAudio, UnplayableFilesRaiseAndSendNoNotice) {
  TTempDir dir;
  std::ofstream(dir.File("text.mp3")) << "this is not audio at all, only a few words of text\n";
  std::ofstream(dir.File("empty.mp3"));
  // A WAV file of 12-bit samples.
  std::string odd = ReadFile(Tone());
  // In a canonical header, byte 34 is the low byte of the bits-per-sample field.
  odd[34] = 12;
  std::ofstream(dir.File("odd.wav"), std::ios::binary) << odd;
  TklvPlayerDevice_Pulse player;
  int ends = 0;
  player.SetOnEnd([&](const std::string&) { ++ends; });
  for (const char* name : {"absent.mp3", "text.mp3", "empty.mp3", "odd.wav"}) {
    SCOPED_TRACE(name);
    try {
      player.Play(dir.File(name));
      ADD_FAILURE() << "no error";
    } catch (const EklvPlayerError& e) {
      // The message must begin with this prefix naming the file, with the reader's reason after
      // it.
      EXPECT_EQ(0u, std::string(e.what()).find("Cannot play \"" + dir.File(name) + "\": ")) << e.what();
    }
    EXPECT_FALSE(player.IsPlaying());
  }
  MainThreadQueue().ProcessPending();
  // None of the failed Play calls may queue an end notice.
  EXPECT_EQ(0, ends);
}

TEST_F(PlayerAudio, EachPlayEndsOnceAndAPlayWhilePlayingEndsTheFirstFirst) {
  TklvPlayerDevice_Pulse player;
  std::vector<std::string> ends;
  player.SetOnEnd([&](const std::string& error) { ends.push_back(error); });

  player.Play(LongTone());
  player.Play(Tone());
  // The first playback has ended and queued its notice before the second began.
  EXPECT_TRUE(player.IsPlaying());
  // The first playback's notice was queued when the second Play began, so processing what is
  // pending delivers exactly that one.
  MainThreadQueue().ProcessPending();
  EXPECT_EQ(1u, ends.size());
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return ends.size() == 2; }, 30s));
  EXPECT_EQ((std::vector<std::string>{"", ""}), ends);

  // Stop ends the playback, with its one notice.
  player.Play(LongTone());
  player.Stop();
  EXPECT_FALSE(player.IsPlaying());
  // A second Stop on an idle player adds no notice, which is why the count stays at three (two
  // ends plus one Stop).
  player.Stop();
  MainThreadQueue().ProcessPending();
  EXPECT_EQ(3u, ends.size());

  // A device destroyed while playing sends nothing more.
  {
    TklvPlayerDevice_Pulse gone;
    gone.SetOnEnd([&](const std::string& error) { ends.push_back(error); });
    gone.Play(LongTone());
  }
  MainThreadQueue().ProcessPending();
  // Destroying a playing device must leave nothing in the queue for its callback.
  EXPECT_EQ(3u, ends.size());
}

TEST_F(PlayerAudio, AFailingSoundServerStillEndsThePlayback) {
  TTempDir dir;
  TEnvironment noServer("PULSE_SERVER", "unix:" + dir.File("no-server"));
  TklvPlayerDevice_Pulse player;
  std::vector<std::string> ends;
  player.SetOnEnd([&](const std::string& error) { ends.push_back(error); });
  // Play does not throw here: the server's refusal comes later, as the end notice's error text.
  player.Play(ToneMP3());
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return !ends.empty(); }, 30s));
  MainThreadQueue().ProcessPending();
  EXPECT_EQ(std::vector<std::string>{"cannot open the audio output: Connection refused"}, ends);
}

using VoiceAudio = AudioFixtures;

TEST_F(VoiceAudio, SpeaksWithTheDefaultVoiceAndIsHeard) {
  TTempDir dir;
  TklvCaptureDevice_Pulse mic;
  mic.SetTargetFile(dir.File("heard.wav"));
  mic.Open();
  mic.Start();
  WaitRecorded(mic, 3200);
  auto voice = CreateDefaultVoiceEngine();
  // Empty text must be accepted without an error.
  voice->Speak("");
  voice->Speak("Hello, this is the system voice.");
  // Speak has returned by now. The extra 100 ms lets the end of the speech reach the recording.
  WaitRecorded(mic, 3200);
  mic.Stop();
  mic.SaveToFile(dir.File("heard.wav"));
  const TRecording heard = ReadRecording(dir.File("heard.wav"));
  ASSERT_EQ("", heard.Error);
  EXPECT_GE(heard.LoudBlocks(), 25) << "half a second of speech at least";
}

TEST_F(VoiceAudio, AMissingServiceIsAnError) {
  TTempDir dir;
  const struct {
    std::string Address;
    std::string Message;
  } cases[] = {
      {"unix_socket:" + dir.File("none.sock"), "The speech service is not available: "},
      {"somewhere", "The speech service address \"somewhere\" is neither"},
  };
  for (const auto& c : cases) {
    TklvVoiceEngine_SpeechDispatcher voice(c.Address);
    try {
      voice.Speak("Hello");
      ADD_FAILURE() << "no error for " << c.Address;
    } catch (const EklvVoiceError& e) {
      EXPECT_EQ(0u, std::string(e.what()).find(c.Message)) << e.what();
    }
  }
}

// A speech service that takes every text and never says that speaking has ended, as a service
// does whose audio path is broken. It answers the protocol's commands on a local socket, or with
// Answers false accepts the connection and never answers at all, as a service stuck in its
// synthesizer does.
class TSilentSpeechService {
public:
  explicit TSilentSpeechService(const std::string& path, bool answers = true) : FAnswers(answers) {
    // A Unix stream socket. snprintf cuts a path longer than sun_path rather than overrunning it.
    FListener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(FListener, 1) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
    // The thread starts only after listen, so the client's connect finds a listening socket.
    FThread = std::thread([this] { Serve(); });
  }
  ~TSilentSpeechService() {
    // Shutting down the listener makes a Serve still blocked in accept return.
    shutdown(FListener, SHUT_RDWR);
    close(FListener);
    // Shutting down the accepted connection makes the blocked read return, which ends Serve's loop
    // so join can finish.
    if (const int client = FClient.load(); client >= 0) shutdown(client, SHUT_RDWR);
    FThread.join();
  }

private:
  // Serves the first connection only. Input is split into lines at CRLF, and a partial line waits
  // in pending for the next read. Each line is uppercased before matching. After SPEAK, text lines
  // are swallowed until a line holding only ".".
  void Serve() {
    const int client = accept(FListener, nullptr, nullptr);
    if (client < 0) return;
    FClient = client;
    std::string pending;
    bool text = false;
    char buffer[512];
    for (;;) {
      const ssize_t n = read(client, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        for (auto& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string reply;
        if (text) {
          // The text ends with the queued reply in two lines, and no further message ever follows
          // it.
          if (line == ".") text = false, reply = "225-17\r\n225 OK MESSAGE QUEUED\r\n";
        } else if (line == "SPEAK") {
          text = true, reply = "230 OK RECEIVING DATA\r\n";
        } else if (line.rfind("HISTORY GET CLIENT_ID", 0) == 0) {
          reply = "245-5\r\n249 OK CLIENT ID SENT\r\n";
        } else if (line == "QUIT") {
          reply = "231 HAPPY HACKING\r\n";
        } else {
          // Any other command gets a plain 200 OK.
          reply = "200 OK\r\n";
        }
        // With FAnswers false, lines are still read but nothing is written, so the client stays
        // connected waiting. A failed write ends the loop.
        if (FAnswers && !reply.empty() && write(client, reply.data(), reply.size()) < 0) break;
      }
    }
    close(client);
  }

  const bool FAnswers;
  int FListener = -1;
  // Stays -1 until a client is accepted. It is atomic because the serving thread sets it while the
  // destructor reads it.
  std::atomic<int> FClient{-1};
  std::thread FThread;
};

TEST_F(VoiceAudio, ASilentAudioPathIsAnErrorWithinTheBound) {
  TTempDir dir;
  TSilentSpeechService service(dir.File("speechd.sock"));
  TklvVoiceEngine_SpeechDispatcher voice("unix_socket:" + dir.File("speechd.sock"));
  try {
    voice.Speak("Hello");
    ADD_FAILURE() << "no error";
  } catch (const EklvVoiceError& e) {
    // Dividing the timeout's count by 1000 rounds down, so the message names whole seconds, as the
    // engine's message must.
    EXPECT_EQ("The speech service did not finish speaking within " +
                  std::to_string(TklvVoiceEngine_SpeechDispatcher::SpeakTimeout("Hello").count() / 1000) +
                  " s; is the audio output working?",
              e.what());
  }
}

// The library waits for the service's answers without a limit of its own; Speak still returns
// with an error within its bound.
TEST_F(VoiceAudio, AServiceThatNeverAnswersIsAnErrorWithinTheBound) {
  TTempDir dir;
  // This service never replies, so the engine must give up on its own bound.
  TSilentSpeechService service(dir.File("speechd.sock"), false);
  TklvVoiceEngine_SpeechDispatcher voice("unix_socket:" + dir.File("speechd.sock"));
  try {
    voice.Speak("Hello");
    ADD_FAILURE() << "no error";
  } catch (const EklvVoiceError& e) {
    // Only the prefix is checked, since the rest of the message names the bound.
    EXPECT_EQ(0u, std::string(e.what()).find("The speech service did not answer within ")) << e.what();
  }
}

} // namespace
