/*
 * Wires a recorder, a voice and a speech-to-text component into one pipeline. The setters point
 * each linked component's events at this object's Do* methods through linked handlers. The
 * recorder's start and stop come out as OnAudioStart and OnAudioStop, and a voice's end restarts
 * recording in automatic mode. Notification forgets a link, and any handler calling into it, when
 * a component is destroyed.
 */
#include "speech/klvAI_OpenAI_Audio.h"

#include "speech/klvAI_Link.h"

namespace klv {

TklvAI_OpenAI_Audio::TklvAI_OpenAI_Audio(TComponent* aOwner) : TklvAI_OpenAI_Base(aOwner) {}

TklvAI_OpenAI_Audio::~TklvAI_OpenAI_Audio() = default;

// Start and Stop go through the virtual DoStart and DoStop, so a derived pipeline can add to them.
void TklvAI_OpenAI_Audio::Start() { DoStart(); }

void TklvAI_OpenAI_Audio::Stop() { DoStop(); }

// Linking a component also asks both sides to hear of the other's destruction, and keeps that
// when the link is cleared: a former voice or recorder whose events still point here drops
// them when this pipeline goes away, so no event ever reaches a freed pipeline.

void TklvAI_OpenAI_Audio::SetTextToSpeech(TklvTextToSpeech* value) {
  FTextToSpeech = value;
  if (!value) return;
  value->FreeNotification(this);
  // These replace any handlers already set on the voice, and MakeLinkedEvent tags each one with
  // this pipeline as its target.
  value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStart(); }));
  value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStop(); }));
}

void TklvAI_OpenAI_Audio::SetSpeechToText(TklvSpeechToText* value) {
  FSpeechToText = value;
  if (!value) return;
  value->FreeNotification(this);
  value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStart(); }));
  value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoSpeechStop(); }));
}

void TklvAI_OpenAI_Audio::SetAudioRecorder(TklvAudioRecorder* value) {
  FAudioRecorder = value;
  if (!value) return;
  value->FreeNotification(this);
  value->SetOnStart(MakeLinkedEvent(this, [this](TObject*) { DoRecorderStart(); }));
  value->SetOnStop(MakeLinkedEvent(this, [this](TObject*) { DoRecorderStop(); }));
  value->SetOnAudio(MakeLinkedEvent(this, [this](TObject*) { DoRecorderAudio(); }));
}

void TklvAI_OpenAI_Audio::DoSpeechStart() {}

void TklvAI_OpenAI_Audio::DoSpeechStop() {
  // Only automatic mode listens again by itself after speech; in manual mode nothing restarts here
  // and the owner must call Start.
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

void TklvAI_OpenAI_Audio::Notification(TComponent* aComponent, TOperation operation) {
  TklvAI_OpenAI_Base::Notification(aComponent, operation);
  if (operation != TOperation::opRemove) return;
  if (aComponent == FTextToSpeech) FTextToSpeech = nullptr;
  if (aComponent == FSpeechToText) FSpeechToText = nullptr;
  if (aComponent == FAudioRecorder) FAudioRecorder = nullptr;
  // Only handlers made by MakeLinkedEvent that call into the destroyed component are cleared;
  // handlers set as plain functions stay.
  ClearLinkedEvent(FOnAudioStart, aComponent);
  ClearLinkedEvent(FOnAudioStop, aComponent);
}

} // namespace klv
