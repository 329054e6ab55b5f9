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

void TklvSpeechToText::Notification(TComponent* AComponent, TOperation Operation) {
  TklvComponent_Base::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  ClearLinkedEvent(FOnStart, AComponent);
  ClearLinkedEvent(FOnStop, AComponent);
}

} // namespace klv
