/*
 * Forwards the speech-to-text start and stop hooks to the OnStart and OnStop handlers, and clears
 * either handler when its linked component is removed.
 */
#include "speech/klvAI_SpeechToText.h"

#include "speech/klvAI_Link.h"

namespace klv {

void TklvSpeechToText::DoStart() { DoStartEvent(); }

void TklvSpeechToText::DoStop() { DoStopEvent(); }

void TklvSpeechToText::DoStartEvent() {
  if (FOnStart) FOnStart(this);
}

void TklvSpeechToText::DoStopEvent() {
  if (FOnStop) FOnStop(this);
}

void TklvSpeechToText::Notification(TComponent* aComponent, TOperation operation) {
  TklvComponent_Base::Notification(aComponent, operation);
  // Only removals clear handlers; other operations end after the base call.
  if (operation != TOperation::opRemove) return;
  ClearLinkedEvent(FOnStart, aComponent);
  ClearLinkedEvent(FOnStop, aComponent);
}

} // namespace klv
