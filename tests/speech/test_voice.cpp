// Voices and players: the player's events reach the voice linked last, a voice without a
// player stays silent, and no event reaches a component that has gone.
#include <gtest/gtest.h>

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
