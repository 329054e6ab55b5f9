// Voices and players: the player's events reach the voice linked last, a voice without a
// player stays silent, and no event reaches a component that has gone.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/klvPlayerDevice.h"
#include "platform/klvVoiceEngine.h"
#include "tests/speech/klvSpeechFakes.h"

using namespace klv;
using namespace klvtest;

namespace {

using Strings = std::vector<std::string>;

TEST(TextToSpeech, TwoVoicesOnOnePlayerTheLastLinkedHearsIt) {
  TTempDir dir;
  TComponent owner;
  auto* player = new TFakePlayer(&owner);
  auto* first = new TFileVoice(&owner, dir.File("a.mp3"));
  auto* second = new TFileVoice(&owner, dir.File("b.mp3"));
  Strings log;
  first->SetOnStart([&](TObject*) { log.push_back("first start"); });
  first->SetOnStop([&](TObject*) { log.push_back("first stop"); });
  second->SetOnStart([&](TObject* s) {
    EXPECT_EQ(second, s);
    log.push_back("second start");
  });
  second->SetOnStop([&](TObject*) { log.push_back("second stop"); });
  first->SetAudioPlayer(player);
  second->SetAudioPlayer(player);

  first->TextToSpeech("uno");
  EXPECT_EQ(Strings{"uno"}, player->Played);
  EXPECT_EQ(Strings{"second start"}, log);
  EXPECT_EQ(1u, MainThreadQueue().ProcessPending());
  EXPECT_EQ((Strings{"second start", "second stop"}), log);

  // The voice that hears the player goes away: the player calls no one, the other voice
  // still plays through it.
  delete second;
  log.clear();
  first->TextToSpeech("dos");
  EXPECT_EQ(1u, MainThreadQueue().ProcessPending());
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(player, first->AudioPlayer());

  // The player goes away: the link is cleared and nothing is played.
  delete player;
  EXPECT_EQ(nullptr, first->AudioPlayer());
  first->TextToSpeech("tres");
  EXPECT_EQ(0u, MainThreadQueue().ProcessPending());
  EXPECT_TRUE(log.empty());
}

TEST(TextToSpeech, FileVoiceWithoutPlayerWritesItsFileAndFiresNothing) {
  TTempDir dir;
  TFileVoice voice(nullptr, dir.File("a.mp3"));
  int events = 0;
  voice.SetOnStart([&](TObject*) { ++events; });
  voice.SetOnStop([&](TObject*) { ++events; });
  voice.TextToSpeech("hola");
  EXPECT_EQ("hola", ReadFile(dir.File("a.mp3")));
  EXPECT_EQ(0, events);
}

} // namespace

namespace {

// A player device that "plays" at once: the end notice is queued to the main thread; a file
// that does not exist cannot be played.
class TFakePlayerDevice : public IklvPlayerDevice {
public:
  explicit TFakePlayerDevice(Strings& aLog) : FLog(aLog) {}
  ~TFakePlayerDevice() override { MainThreadQueue().RemoveQueuedCalls(this); }
  void Play(const std::string& aFileName) override {
    if (!std::filesystem::exists(aFileName)) throw EklvPlayerError("Cannot open \"" + aFileName + "\"");
    FLog.push_back("play " + ReadFile(aFileName));
    MainThreadQueue().Queue(this, [this] { FOnEnd(""); });
  }
  void Stop() override {}
  bool IsPlaying() const override { return false; }

private:
  Strings& FLog;
};

class PlayerMCITest : public ::testing::Test {
protected:
  void SetUp() override {
    SetDefaultPlayerDeviceFactory([this] { return std::make_unique<TFakePlayerDevice>(Log); });
    Player = std::make_unique<TklvAudioPlayerMCI>();
    Player->SetOnStart([this](TObject* s) {
      EXPECT_EQ(Player.get(), s);
      Log.push_back("start");
    });
    Player->SetOnStop([this](TObject*) { Log.push_back("stop"); });
  }
  void TearDown() override { SetDefaultPlayerDeviceFactory(nullptr); }

  TTempDir Dir;
  Strings Log;
  std::unique_ptr<TklvAudioPlayerMCI> Player;
};

TEST_F(PlayerMCITest, EveryPlayGetsOneEndNoticeOnTheMainThreadAlsoWhenItFails) {
  WriteFile(Dir.File("a.mp3"), "A");
  Player->Play(Dir.File("a.mp3"));
  EXPECT_EQ((Strings{"play A", "start"}), Log);
  EXPECT_TRUE(Player->Playing());
  EXPECT_EQ(1u, MainThreadQueue().ProcessPending());
  EXPECT_EQ((Strings{"play A", "start", "stop"}), Log);
  EXPECT_FALSE(Player->Playing());

  Log.clear();
  Player->Play(Dir.File("missing.mp3")); // not reported from Play
  EXPECT_EQ(Strings{"start"}, Log);
  EXPECT_EQ(1u, MainThreadQueue().ProcessPending());
  EXPECT_EQ((Strings{"start", "stop"}), Log);
  EXPECT_NE(std::string::npos, Player->LastError().find("missing.mp3"));
  EXPECT_EQ(0u, MainThreadQueue().ProcessPending());
}

TEST_F(PlayerMCITest, DestroyedPlayerSendsNoMoreNotices) {
  WriteFile(Dir.File("a.mp3"), "A");
  Player->Play(Dir.File("a.mp3"));
  Player->Play(Dir.File("missing.mp3"));
  Player.reset();
  EXPECT_EQ(0u, MainThreadQueue().ProcessPending());
  EXPECT_EQ((Strings{"play A", "start", "start"}), Log);
}

class TFakeVoiceEngine : public IklvVoiceEngine {
public:
  explicit TFakeVoiceEngine(Strings& aLog) : FLog(aLog) {}
  void Speak(const std::string& aText) override {
    if (aText == "fail") throw EklvVoiceError("The speech service did not answer");
    FLog.push_back("speak " + aText);
  }

private:
  Strings& FLog;
};

TEST(TextToSpeechSystem, SpeaksBetweenStartAndStopAlsoWhenSpeakingFails) {
  Strings log;
  SetDefaultVoiceEngineFactory([&] { return std::make_unique<TFakeVoiceEngine>(log); });
  TklvTextToSpeechSystem voice;
  voice.SetOnStart([&](TObject*) { log.push_back("start"); });
  voice.SetOnStop([&](TObject*) { log.push_back("stop"); });
  voice.TextToSpeech("hola");
  voice.TextToSpeech("");
  EXPECT_EQ((Strings{"start", "speak hola", "stop", "start", "speak ", "stop"}), log);
  log.clear();
  EXPECT_THROW(voice.TextToSpeech("fail"), EklvVoiceError);
  EXPECT_EQ((Strings{"start", "stop"}), log);
  SetDefaultVoiceEngineFactory(nullptr);
}

// An engine whose speech lasts until it is cancelled or released.
class TLongVoiceEngine : public IklvVoiceEngine {
public:
  explicit TLongVoiceEngine(std::shared_ptr<std::atomic<int>> aRelease) : FRelease(std::move(aRelease)) {}
  void Speak(const std::string& aText) override {
    while (!FCancelled && FRelease->load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (aText == "fail" && !FCancelled) throw EklvVoiceError("the audio output is gone");
  }
  void Cancel() override { FCancelled = true; }

private:
  std::shared_ptr<std::atomic<int>> FRelease;
  std::atomic<bool> FCancelled{false};
};

// Asynchronous: TextToSpeech returns while the voice speaks; the end (after the failure, if any)
// comes on the main thread; Silence ends the speech; a voice that goes away hears nothing more.
TEST(TextToSpeechSystem, AsynchronousSpeechEndsOnTheMainThreadAndCanBeSilenced) {
  auto release = std::make_shared<std::atomic<int>>(0);
  SetDefaultVoiceEngineFactory([release] { return std::make_unique<TLongVoiceEngine>(release); });
  Strings log;
  auto voice = std::make_unique<TklvTextToSpeechSystem>();
  voice->SetAsynchronous(true);
  voice->SetOnStart([&](TObject*) { log.push_back("start"); });
  voice->SetOnStop([&](TObject*) { log.push_back("stop"); });
  voice->OnError = [&](TObject*, const std::string& m) { log.push_back("error " + m); };
  const auto settle = [&] {
    return MainThreadQueue().RunUntil([&] { return !voice->Speaking(); }, std::chrono::seconds(10));
  };

  voice->TextToSpeech("hola");
  EXPECT_TRUE(voice->Speaking());
  EXPECT_EQ(Strings{"start"}, log);
  voice->Silence();
  ASSERT_TRUE(settle());
  EXPECT_EQ((Strings{"start", "stop"}), log);

  log.clear();
  voice->TextToSpeech("fail");
  release->store(1);
  ASSERT_TRUE(settle());
  EXPECT_EQ((Strings{"start", "error the audio output is gone", "stop"}), log);

  log.clear();
  release->store(0);
  voice->TextToSpeech("adios");
  voice.reset(); // cancels; the end that follows reaches nobody
  MainThreadQueue().RunUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(Strings{"start"}, log);
  SetDefaultVoiceEngineFactory(nullptr);
}

} // namespace
