// The audio pipeline base: links a recorder, a voice and a speech-to-text component, starts and
// stops recording and passes the recorder's start and stop on.
#pragma once

#include "speech/klvAI_AudioRecorder.h"
#include "speech/klvAI_OpenAI.h"
#include "speech/klvAI_SpeechToText.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

using TklvOpenAIAudioStart = TNotifyEvent;
using TklvOpenAIAudioStop = TNotifyEvent;

// Runs on the thread that delivers the recorder's events (the main thread); takes no locks.
// The links are plain references, cleared when the linked component is destroyed.
class TklvAI_OpenAI_Audio : public TklvAI_OpenAI_Base {
public:
  explicit TklvAI_OpenAI_Audio(TComponent* aOwner = nullptr);
  ~TklvAI_OpenAI_Audio() override;

  // Starts the linked recorder; does nothing without one.
  void Start();
  // Stops the linked recorder; does nothing without one.
  void Stop();

  // The voice that speaks accepted texts. Linking points its OnStart and OnStop at this
  // pipeline; setting nullptr clears the link only.
  TklvTextToSpeech* TextToSpeech() const { return FTextToSpeech; }
  void SetTextToSpeech(TklvTextToSpeech* value);
  // Followed like a voice.
  TklvSpeechToText* SpeechToText() const { return FSpeechToText; }
  void SetSpeechToText(TklvSpeechToText* value);
  // Linking points the recorder's OnStart, OnStop and OnAudio at this pipeline, replacing its
  // handlers; setting nullptr clears the link only.
  TklvAudioRecorder* AudioRecorder() const { return FAudioRecorder; }
  virtual void SetAudioRecorder(TklvAudioRecorder* value);

  const TklvOpenAIAudioStart& OnAudioStart() const { return FOnAudioStart; }
  void SetOnAudioStart(TklvOpenAIAudioStart value) { FOnAudioStart = std::move(value); }
  const TklvOpenAIAudioStop& OnAudioStop() const { return FOnAudioStop; }
  void SetOnAudioStop(TklvOpenAIAudioStop value) { FOnAudioStop = std::move(value); }

protected:
  // The voice's and the speech-to-text's OnStart: nothing.
  virtual void DoSpeechStart();
  // Their OnStop: restarts recording when the linked recorder is in automatic mode.
  virtual void DoSpeechStop();
  virtual void DoStart();
  virtual void DoStop();
  // The recorder's OnStart, OnStop and OnAudio.
  virtual void DoRecorderStart();
  virtual void DoRecorderStop();
  virtual void DoRecorderAudio();
  virtual void DoAudioStartEvent();
  virtual void DoAudioStopEvent();

  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  TklvTextToSpeech* FTextToSpeech = nullptr;
  TklvSpeechToText* FSpeechToText = nullptr;
  TklvAudioRecorder* FAudioRecorder = nullptr;
  TklvOpenAIAudioStart FOnAudioStart;
  TklvOpenAIAudioStop FOnAudioStop;
};

} // namespace klv
