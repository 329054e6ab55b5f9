// The voice base: turns a text into speech, directly or through a linked player.
#pragma once

#include <string>

#include "base/klvBase_Classes.h"
#include "speech/klvAI_AudioPlayer.h"

namespace klv {

// Every voice overrides DoTextToSpeech. A voice that produces a file writes it completely and
// hands it to the linked player with DoPlay; its OnStart and OnStop then come from the player
// (it never fires them itself), and without a linked player neither fires.
// OnStop comes exactly once for every TextToSpeech that produced speech, after it has ended.
class TklvTextToSpeech : public TklvComponent_Base {
public:
  explicit TklvTextToSpeech(TComponent* AOwner = nullptr);
  ~TklvTextToSpeech() override;

  // The player of file-based voices (not owned). Linking points the player's OnStart and OnStop
  // at this voice, replacing what the player had: a player reports to the voice linked last.
  // Setting nullptr clears the link only.
  TklvAudioPlayer* AudioPlayer() const { return FAudioPlayer; }
  void SetAudioPlayer(TklvAudioPlayer* Value);

  void TextToSpeech(const std::string& aText) { DoTextToSpeech(aText); }
  // Ends the speech in progress (OnStop still comes once for it).
  void Silence() { DoSilence(); }

  const TNotifyEvent& OnStart() const { return FOnStart; }
  void SetOnStart(TNotifyEvent Value) { FOnStart = std::move(Value); }
  const TNotifyEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TNotifyEvent Value) { FOnStop = std::move(Value); }

protected:
  // The linked player's OnStart and OnStop.
  virtual void DoStart();
  virtual void DoStop();
  // Plays the file on the linked player; does nothing without one.
  virtual void DoPlay(const std::string& aFileName);
  virtual void DoTextToSpeech(const std::string& aText) = 0;
  // Silences the linked player.
  virtual void DoSilence();
  virtual void DoStartEvent();
  virtual void DoStopEvent();

  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  TklvAudioPlayer* FAudioPlayer = nullptr;
  TNotifyEvent FOnStart;
  TNotifyEvent FOnStop;
};

} // namespace klv
