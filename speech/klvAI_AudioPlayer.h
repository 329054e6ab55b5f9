// The player base: plays an audio file in the background and reports the start and the end of
// playback.
#pragma once

#include <string>

#include "base/klvBase_Classes.h"

namespace klv {

class TklvAudioPlayer : public TklvComponent_Base {
public:
  using TklvComponent_Base::TklvComponent_Base;

  // Starts playing the file and returns at once. OnStart fires right away; OnStop fires on the
  // main thread once playback is over.
  void Play(const std::string& aFileName) { DoPlay(aFileName); }
  // Ends the playback in progress; its end notice comes as for any other end.
  void Silence() { DoSilence(); }

  const TNotifyEvent& OnStart() const { return FOnStart; }
  void SetOnStart(TNotifyEvent value) { FOnStart = std::move(value); }
  const TNotifyEvent& OnStop() const { return FOnStop; }
  void SetOnStop(TNotifyEvent value) { FOnStop = std::move(value); }

protected:
  virtual void DoPlay(const std::string& aFileName) = 0;
  // Nothing by default: a player that cannot be interrupted plays to its end.
  virtual void DoSilence() {}
  virtual void DoStartEvent();
  virtual void DoStopEvent();

  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  TNotifyEvent FOnStart;
  TNotifyEvent FOnStop;
};

} // namespace klv
