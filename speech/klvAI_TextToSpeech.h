// The voice base: turns a text into speech, directly or through a linked player.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/klvBase_Classes.h"
#include "speech/klvAI_AudioPlayer.h"

namespace klv {

// Every voice overrides DoTextToSpeech. A voice that produces a file writes it completely and
// hands it to the linked player with DoPlay; its OnStart and OnStop then come from the player
// (it never fires them itself), and without a linked player neither fires.
// OnStop comes exactly once for every TextToSpeech that produced speech, after it has ended.
//
// Asynchronous (off by default): TextToSpeech returns at once and the slow part runs on a thread
// of its own (the system voice speaks there; a voice that fetches a file from a service fetches
// it there and plays it on the main thread when it has come). A failure then reaches OnError on
// the main thread, followed by OnStop; OnStop comes once for every TextToSpeech, also when
// Silence dropped a file still on its way.
class TklvTextToSpeech : public TklvComponent_Base {
public:
  explicit TklvTextToSpeech(TComponent* aOwner = nullptr);
  ~TklvTextToSpeech() override;

  // The player of file-based voices (not owned). Linking points the player's OnStart and OnStop
  // at this voice, replacing what the player had: a player reports to the voice linked last.
  // Setting nullptr clears the link only.
  TklvAudioPlayer* AudioPlayer() const { return FAudioPlayer; }
  void SetAudioPlayer(TklvAudioPlayer* value);

  void TextToSpeech(const std::string& aText) { DoTextToSpeech(aText); }
  // Ends the speech in progress (OnStop still comes once for it).
  void Silence() { DoSilence(); }

  bool Asynchronous() const { return FAsynchronous; }
  void SetAsynchronous(bool value) { FAsynchronous = value; }
  // Why an asynchronous text was not spoken; on the main thread, before its OnStop.
  std::function<void(TObject* sender, const std::string& message)> OnError;

  const TNotifyEvent& OnStart() const { return FOnStart; }
  void SetOnStart(TNotifyEvent value) { FOnStart = std::move(value); }
  const TNotifyEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TNotifyEvent value) { FOnStop = std::move(value); }

protected:
  // The linked player's OnStart and OnStop.
  virtual void DoStart();
  virtual void DoStop();
  // Plays the file on the linked player; does nothing without one.
  virtual void DoPlay(const std::string& aFileName);
  virtual void DoTextToSpeech(const std::string& aText) = 0;
  // Silences the linked player and drops the files still on their way.
  virtual void DoSilence();
  // For voices that fetch a file: aFetch writes the whole file it is given, or throws. The file
  // is then played on the linked player and deleted. Asynchronous, aFetch runs on a thread of its
  // own with a file name of its own: it must carry what it needs by value and never touch this
  // voice.
  void FetchAndPlay(const std::string& aFileName, std::function<void(const std::string& aFile)> aFetch);
  virtual void DoStartEvent();
  virtual void DoStopEvent();

  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  // The end of an asynchronous fetch, on the main thread.
  void Fetched(unsigned aFetch, const std::string& aFile, std::string aError);

  TklvAudioPlayer* FAudioPlayer = nullptr;
  bool FAsynchronous = false;
  // Fetches are numbered; Silence drops every one up to the last started.
  unsigned FFetches = 0, FSilencedUpTo = 0;
  // Cleared when this voice goes: a fetch that ends later then touches nothing of it.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  TNotifyEvent FOnStart;
  TNotifyEvent FOnStop;
};

} // namespace klv
