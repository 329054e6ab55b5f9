#include "speech/klvAI_TextToSpeech.h"

#include "speech/klvAI_Link.h"

namespace klv {

TklvTextToSpeech::TklvTextToSpeech(TComponent* AOwner) : TklvComponent_Base(AOwner) {}

TklvTextToSpeech::~TklvTextToSpeech() = default;

void TklvTextToSpeech::SetAudioPlayer(TklvAudioPlayer* Value) {
  FAudioPlayer = Value;
  if (!Value) return;
  // Both sides hear of the other's destruction: this voice clears its link, the player drops
  // the handlers that call into this voice.
  Value->FreeNotification(this);
  Value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoStart(); }));
  Value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoStop(); }));
}

void TklvTextToSpeech::DoStart() { DoStartEvent(); }

void TklvTextToSpeech::DoStop() { DoStopEvent(); }

void TklvTextToSpeech::DoPlay(const std::string& aFileName) {
  if (FAudioPlayer) FAudioPlayer->Play(aFileName);
}

void TklvTextToSpeech::DoSilence() {
  if (FAudioPlayer) FAudioPlayer->Silence();
}

void TklvTextToSpeech::DoStartEvent() {
  if (FOnStart) FOnStart(this);
}

void TklvTextToSpeech::DoStopEvent() {
  if (FOnStop) FOnStop(this);
}

void TklvTextToSpeech::Notification(TComponent* AComponent, TOperation Operation) {
  TklvComponent_Base::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FAudioPlayer) FAudioPlayer = nullptr;
  ClearLinkedEvent(FOnStart, AComponent);
  ClearLinkedEvent(FOnStop, AComponent);
}

} // namespace klv
