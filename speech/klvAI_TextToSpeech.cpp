/*
 * Plays speech that arrives as files through a linked audio player, and relays the player's start
 * and stop to the voice's own handlers. FetchAndPlay either fetches, plays and deletes on the
 * caller's thread, or numbers each fetch, runs it on a detached thread into a file of its own and
 * queues Fetched on the main thread. Fetched plays unless Silence has dropped that fetch; if
 * nothing plays, it reports any error and fires the stop event itself. The shared FAlive flag lets
 * a late thread or queued call see that the voice is gone.
 */
#include "speech/klvAI_TextToSpeech.h"

#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/klvMainThread.h"
#include "speech/klvAI_Link.h"

namespace klv {

TklvTextToSpeech::TklvTextToSpeech(TComponent* aOwner) : TklvComponent_Base(aOwner) {}

TklvTextToSpeech::~TklvTextToSpeech() {
  // Cleared before the queue is purged, so a thread still fetching deletes its file instead of
  // queuing a call.
  FAlive->store(false);
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvTextToSpeech::SetAudioPlayer(TklvAudioPlayer* value) {
  FAudioPlayer = value;
  if (!value) return;
  // Both sides hear of the other's destruction: this voice clears its link, the player drops
  // the handlers that call into this voice.
  value->FreeNotification(this);
  value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoStart(); }));
  value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoStop(); }));
}

void TklvTextToSpeech::DoStart() { DoStartEvent(); }

void TklvTextToSpeech::DoStop() { DoStopEvent(); }

void TklvTextToSpeech::DoPlay(const std::string& aFileName) {
  if (FAudioPlayer) FAudioPlayer->Play(aFileName);
}

void TklvTextToSpeech::DoSilence() {
  // Example: after three asynchronous fetches FFetches is 3, so Silence drops fetches 1 to 3 when
  // they arrive, while fetch 4 still plays.
  FSilencedUpTo = FFetches;
  if (FAudioPlayer) FAudioPlayer->Silence();
}

void TklvTextToSpeech::FetchAndPlay(const std::string& aFileName,
                                    std::function<void(const std::string& aFile)> aFetch) {
  if (!FAsynchronous) {
    try {
      aFetch(aFileName);
      DoPlay(aFileName);
    } catch (...) {
      std::remove(aFileName.c_str());
      throw;
    }
    std::remove(aFileName.c_str()); // the player has opened it; a failed deletion is ignored
    return;
  }
  // A file of its own for each fetch: the next text may be on its way while one plays.
  const unsigned fetch = ++FFetches;
  std::filesystem::path file = aFileName;
  // For example, klvResponse.mp3 becomes klvResponse-4.mp3 on the fourth fetch.
  file.replace_filename(file.stem().string() + "-" + std::to_string(fetch) + file.extension().string());
  std::thread([this, fetch, file = file.string(), run = std::move(aFetch), alive = FAlive] {
    std::string error;
    try {
      run(file);
    } catch (const std::exception& e) {
      error = e.what();
      if (error.empty()) error = "the voice failed";
    }
    if (!alive->load()) {
      std::remove(file.c_str());
      return;
    }
    MainThreadQueue().Queue(this, [this, fetch, file, error, alive] {
      if (!alive->load()) {
        std::remove(file.c_str());
        return;
      }
      Fetched(fetch, file, error);
    });
  }).detach();
}

void TklvTextToSpeech::Fetched(unsigned aFetch, const std::string& aFile, std::string aError) {
  const bool dropped = aFetch <= FSilencedUpTo;
  bool playing = false;
  if (aError.empty() && !dropped && FAudioPlayer) {
    try {
      DoPlay(aFile);
      playing = true; // the player reports the end
    } catch (const std::exception& e) {
      aError = e.what();
    }
  }
  std::remove(aFile.c_str());
  // A played file reports its end through the player; otherwise this call fires the stop once
  // itself.
  if (playing) return;
  if (!aError.empty() && OnError) OnError(this, aError);
  DoStopEvent();
}

void TklvTextToSpeech::DoStartEvent() {
  if (FOnStart) FOnStart(this);
}

void TklvTextToSpeech::DoStopEvent() {
  if (FOnStop) FOnStop(this);
}

void TklvTextToSpeech::Notification(TComponent* aComponent, TOperation operation) {
  TklvComponent_Base::Notification(aComponent, operation);
  if (operation != TOperation::opRemove) return;
  if (aComponent == FAudioPlayer) FAudioPlayer = nullptr;
  ClearLinkedEvent(FOnStart, aComponent);
  ClearLinkedEvent(FOnStop, aComponent);
}

} // namespace klv
