/*
 * Holds the recorder's options and current file name, and turns recording events into handler
 * calls. DoAudioEvent deletes each finished recording once its handler has run. Notification drops
 * the handlers of linked components that are being removed.
 */
#include "speech/klvAI_AudioRecorder.h"

#include <filesystem>

#include "speech/klvAI_Link.h"

namespace klv {

void TklvAudioRecorderOptions::Assign(const TPersistent& source) {
  // Only the mode and the file name are copied from other recorder options; any other source is
  // passed to the base class.
  if (const auto* src = dynamic_cast<const TklvAudioRecorderOptions*>(&source)) {
    FMode = src->FMode;
    FFilename = src->FFilename;
    return;
  }
  TPersistent::Assign(source);
}

TklvAudioRecorder::TklvAudioRecorder(TComponent* aOwner)
    : TklvComponent_Base(aOwner), FRecorderOptions(std::make_unique<TklvAudioRecorderOptions>()) {}

TklvAudioRecorder::~TklvAudioRecorder() = default;

void TklvAudioRecorder::Start() { DoStart(FRecorderOptions->Filename()); }

void TklvAudioRecorder::Stop() {
  // The wait flag is cleared before DoStop runs.
  FWaitResponse = false;
  DoStop();
}

void TklvAudioRecorder::DoStart(const std::string& aFileName) { FFileName = aFileName; }

void TklvAudioRecorder::DoStartEvent() {
  if (FOnStart) FOnStart(this);
}

void TklvAudioRecorder::DoStopEvent() {
  if (FOnStop) FOnStop(this);
}

void TklvAudioRecorder::DoAudioEvent() {
  // The handler may start the next recording, which takes over FFileName; the file handed over
  // is the one deleted afterwards.
  const std::string fileName = FFileName;
  if (FOnAudio) FOnAudio(this);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the event.
  std::filesystem::remove(fileName, ec);
}

void TklvAudioRecorder::Notification(TComponent* aComponent, TOperation operation) {
  TklvComponent_Base::Notification(aComponent, operation);
  if (operation != TOperation::opRemove) return;
  ClearLinkedEvent(FOnStart, aComponent);
  ClearLinkedEvent(FOnStop, aComponent);
  ClearLinkedEvent(FOnAudio, aComponent);
}

} // namespace klv
