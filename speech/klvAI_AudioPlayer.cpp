#include "speech/klvAI_AudioPlayer.h"

#include "speech/klvAI_Link.h"

namespace klv {

void TklvAudioPlayer::DoStartEvent() {
  if (FOnStart) FOnStart(this);
}

void TklvAudioPlayer::DoStopEvent() {
  if (FOnStop) FOnStop(this);
}

void TklvAudioPlayer::Notification(TComponent* aComponent, TOperation operation) {
  TklvComponent_Base::Notification(aComponent, operation);
  if (operation != TOperation::opRemove) return;
  // A voice that linked this player is going away: its handlers must not be called any more.
  ClearLinkedEvent(FOnStart, aComponent);
  ClearLinkedEvent(FOnStop, aComponent);
}

} // namespace klv
