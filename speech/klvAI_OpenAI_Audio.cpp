#include "speech/klvAI_OpenAI_Audio.h"

#include "speech/klvAI_Link.h"

namespace klv {

TklvAI_OpenAI_Audio::TklvAI_OpenAI_Audio(TComponent* AOwner) : TklvAI_OpenAI_Base(AOwner) {}

TklvAI_OpenAI_Audio::~TklvAI_OpenAI_Audio() = default;

void TklvAI_OpenAI_Audio::Start() { DoStart(); }

void TklvAI_OpenAI_Audio::Stop() { DoStop(); }

// Linking a component also asks both sides to hear of the other's destruction, and keeps that
// when the link is cleared: a former voice or recorder whose events still point here drops
// them when this pipeline goes away, so no event ever reaches a freed pipeline.

void TklvAI_OpenAI_Audio::SetTextToSpeech(TklvTextToSpeech* Value) {
  FTextToSpeech = Value;
  if (!Value) return;
  Value->FreeNotification(this);
  Value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStart(); }));
  Value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStop(); }));
}

void TklvAI_OpenAI_Audio::SetSpeechToText(TklvSpeechToText* Value) {
  FSpeechToText = Value;
  if (!Value) return;
  Value->FreeNotification(this);
  Value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStart(); }));
  Value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStop(); }));
}

void TklvAI_OpenAI_Audio::SetAudioRecorder(TklvAudioRecorder* Value) {
  FAudioRecorder = Value;
  if (!Value) return;
  Value->FreeNotification(this);
  Value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoRecorderStart(); }));
  Value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoRecorderStop(); }));
  Value->SetOnAudio(MakeLinkedEvent(this, [this](TObject*) { DoRecorderAudio(); }));
}

void TklvAI_OpenAI_Audio::DoSpeechStart() {}

void TklvAI_OpenAI_Audio::DoSpeechStop() {
  if (FAudioRecorder && FAudioRecorder->RecorderOptions().Mode() == TklvAudioRecorderMode::camoAuto) Start();
}

void TklvAI_OpenAI_Audio::DoStart() {
  if (FAudioRecorder) FAudioRecorder->Start();
}

void TklvAI_OpenAI_Audio::DoStop() {
  if (FAudioRecorder) FAudioRecorder->Stop();
}

void TklvAI_OpenAI_Audio::DoRecorderStart() { DoAudioStartEvent(); }

void TklvAI_OpenAI_Audio::DoRecorderStop() { DoAudioStopEvent(); }

void TklvAI_OpenAI_Audio::DoRecorderAudio() {}

void TklvAI_OpenAI_Audio::DoAudioStartEvent() {
  if (FOnAudioStart) FOnAudioStart(this);
}

void TklvAI_OpenAI_Audio::DoAudioStopEvent() {
  if (FOnAudioStop) FOnAudioStop(this);
}

void TklvAI_OpenAI_Audio::Notification(TComponent* AComponent, TOperation Operation) {
  TklvAI_OpenAI_Base::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FTextToSpeech) FTextToSpeech = nullptr;
  if (AComponent == FSpeechToText) FSpeechToText = nullptr;
  if (AComponent == FAudioRecorder) FAudioRecorder = nullptr;
  ClearLinkedEvent(FOnAudioStart, AComponent);
  ClearLinkedEvent(FOnAudioStop, AComponent);
}

} // namespace klv
