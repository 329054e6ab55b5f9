// The translation pipeline: each finished recording is translated, the text offered to
// OnTranslation, an accepted text spoken, and recording restarted. How a recording becomes a
// translation is the engine's choice: the translations endpoint (into English), or a streamed
// transcription followed by a streamed text translation into any language.
//
// Two ways to run it. By default every step runs on the thread that delivers the recorder's
// events and recording waits for the translation and the voice. With ListenWhileTranslating,
// recording starts again as soon as an utterance is handed over; the utterances queue and a
// worker thread translates them in order, retrying temporary failures; texts, deltas and errors
// come back on the main thread, and the voice speaks the texts in order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "speech/klvAI_OpenAI_Audio.h"

namespace klv {

// How a recording becomes a translation.
enum class TklvTranslationEngine {
  teWhisper,   // the translations endpoint with Model: English only
  teTranscribe // TranscriptionModel's streamed transcript, then a streamed translation
};

// The values of TklvHTTPOpenAITranslator_Translation, copied whole by its Assign:
// a field added here is copied too.
struct TklvHTTPOpenAITranslator_Translation_Values {
  std::string FModel = "whisper-1";
  TklvTranslationEngine FEngine = TklvTranslationEngine::teWhisper;
  std::string FTranscriptionModel = "gpt-transcribe";
  std::vector<std::string> FLanguages;
  std::string FTargetLanguage = "English";
};

class TklvHTTPOpenAITranslator_Translation : public TPersistent, private TklvHTTPOpenAITranslator_Translation_Values {
public:
  void Assign(const TPersistent& source) override;

  // The model of the translations endpoint.
  const std::string& Model() const { return FModel; }
  void SetModel(const std::string& value) { FModel = value; }
  TklvTranslationEngine Engine() const { return FEngine; }
  void SetEngine(TklvTranslationEngine value) { FEngine = value; }
  const std::string& TranscriptionModel() const { return FTranscriptionModel; }
  void SetTranscriptionModel(const std::string& value) { FTranscriptionModel = value; }
  // Languages that may be spoken (codes, "de"); empty: the service detects the language.
  const std::vector<std::string>& Languages() const { return FLanguages; }
  void SetLanguages(const std::vector<std::string>& value) { FLanguages = value; }
  // The language the text is translated into, by its English name ("German").
  const std::string& TargetLanguage() const { return FTargetLanguage; }
  void SetTargetLanguage(const std::string& value) { FTargetLanguage = value; }
};

class TklvHTTPOpenAITranslator_Options : public TPersistent {
public:
  TklvHTTPOpenAITranslator_Options();
  void Assign(const TPersistent& source) override;

  TklvHTTPOpenAITranslator_Translation& Translation() { return *FTranslation; }
  const TklvHTTPOpenAITranslator_Translation& Translation() const { return *FTranslation; }
  void SetTranslation(const TklvHTTPOpenAITranslator_Translation& value) { FTranslation->Assign(value); }

private:
  std::unique_ptr<TklvHTTPOpenAITranslator_Translation> FTranslation;
};

// Sender: the pipeline. Text may be changed; Accept (preset to true exactly when Text is not
// empty) decides whether the text is spoken.
using TklvOpenAITranslation = std::function<void(TObject* sender, std::string& text, bool& accept)>;
// Sender: the pipeline; the text so far while it streams in.
using TklvOpenAITextSoFar = std::function<void(TObject* sender, const std::string& soFar)>;
// What the pipeline does about a failed translation.
enum class TklvTranslationFailure {
  tfRetry, // temporary (network, 408, 429, 5xx): the same utterance is sent again later
  tfSkip,  // this utterance cannot be translated (given up after retries, or refused): the next goes on
  tfPause  // the service refuses every call (key, access, model, quota): listening stops
};
// Sender: the pipeline. With tfRetry, Delay is the wait before the next attempt.
using TklvOpenAITranslationError = std::function<void(TObject* sender, const std::exception& e,
                                                      TklvTranslationFailure failure, std::chrono::milliseconds delay)>;
// Sender: the pipeline; how many utterances wait or are being translated.
using TklvOpenAIPendingEvent = std::function<void(TObject* sender, int pending)>;

class TklvAI_OpenAI_Translator : public TklvAI_OpenAI_Audio {
public:
  explicit TklvAI_OpenAI_Translator(TComponent* aOwner = nullptr);
  ~TklvAI_OpenAI_Translator() override;

  TklvHTTPOpenAITranslator_Options& TranslatorOptions() { return *FTranslatorOptions; }
  const TklvHTTPOpenAITranslator_Options& TranslatorOptions() const { return *FTranslatorOptions; }
  void SetTranslatorOptions(const TklvHTTPOpenAITranslator_Options& value) { FTranslatorOptions->Assign(value); }

  const TklvOpenAITranslation& OnTranslation() const { return FOnTranslation; }
  void SetOnTranslation(TklvOpenAITranslation value) { FOnTranslation = std::move(value); }
  // The transcript of the recording while it streams in, then whole (the transcribing engine
  // only), before the translation begins.
  const TklvOpenAITextSoFar& OnSourceText() const { return FOnSourceText; }
  void SetOnSourceText(TklvOpenAITextSoFar value) { FOnSourceText = std::move(value); }
  // The translation while it streams in (the transcribing engine only), before OnTranslation.
  const TklvOpenAITextSoFar& OnTranslationSoFar() const { return FOnTranslationSoFar; }
  void SetOnTranslationSoFar(TklvOpenAITextSoFar value) { FOnTranslationSoFar = std::move(value); }

  // Listening goes on while utterances are translated (see above). Off by default.
  bool ListenWhileTranslating() const { return FListenWhileTranslating; }
  void SetListenWhileTranslating(bool value) { FListenWhileTranslating = value; }
  // Whether the input hears the voice (a microphone within reach of the speakers; default
  // true). Then, with ListenWhileTranslating, the voice never speaks over an utterance in
  // progress (it waits for its end) and recording pauses while the voice speaks, so the
  // program never translates its own voice.
  bool InputHearsVoice() const { return FInputHearsVoice; }
  void SetInputHearsVoice(bool value) { FInputHearsVoice = value; }
  // Temporary failures of one utterance are retried this often (default 4), after RetryDelay
  // (default 1000 ms) doubling at each attempt, or after the server's Retry-After (at most 60 s).
  int MaxRetries() const { return FMaxRetries; }
  void SetMaxRetries(int value) { FMaxRetries = value < 0 ? 0 : value; }
  int RetryDelay() const { return FRetryDelay; }
  void SetRetryDelay(int value) { FRetryDelay = value < 1 ? 1 : value; }
  // Utterances waiting or being translated (ListenWhileTranslating).
  int Pending() const;
  // A text of the queue is being spoken (ListenWhileTranslating).
  bool Speaking() const { return FSpeaking; }
  // Silences the voice and drops the texts waiting to be spoken.
  void Silence();
  // Drops the utterances that wait, abandons the one being translated, and silences the voice
  // and the texts waiting to be spoken. Listening is not touched.
  void CancelPending();
  // The queue's failures, on the main thread (ListenWhileTranslating); without a handler they
  // are written to standard error. With tfPause, the waiting utterances are dropped and
  // recording has stopped.
  const TklvOpenAITranslationError& OnTranslationError() const { return FOnTranslationError; }
  void SetOnTranslationError(TklvOpenAITranslationError value) { FOnTranslationError = std::move(value); }
  // The number of utterances waiting or being translated changed (ListenWhileTranslating).
  const TklvOpenAIPendingEvent& OnPendingChanged() const { return FOnPendingChanged; }
  void SetOnPendingChanged(TklvOpenAIPendingEvent value) { FOnPendingChanged = std::move(value); }

  // How a failure is handled: tfRetry for a temporary one, tfPause for a refusal of every call,
  // tfSkip otherwise. RetryAfter receives the server's wait in seconds (-1: none).
  static TklvTranslationFailure ClassifyFailure(const std::exception& e, int& retryAfter);

protected:
  // Runs the inherited step, then DoTranslate.
  void DoRecorderAudio() override;
  // Translates the recorder's file with the chosen engine, offers the text and speaks it when
  // accepted.
  virtual void DoTranslate();
  // The engines: each returns the translation of the recording in aFileName.
  virtual std::string DoTranslateWhisper(const std::string& aFileName);
  virtual std::string DoTranscribeAndTranslate(const std::string& aFileName);
  // Speaks an accepted text with the linked voice; without a voice, restarts recording at once.
  virtual void DoTranslationText(const std::string& aText);
  // Fires OnTranslation; returns whether the text (as the handler left it) is accepted.
  virtual bool DoTranslationEvent(std::string& aText);

  void DoSpeechStop() override;
  void DoStart() override;
  void DoStop() override;

private:
  struct TJob;
  // ListenWhileTranslating: the steps on the main thread.
  void QueueRecording();
  void Deliver(std::string aText);
  void SpeakNext();
  void ListenAgain();
  void ReportFailure(const std::string& aMessage, std::exception_ptr aError, TklvTranslationFailure aFailure,
                     std::chrono::milliseconds aDelay);
  void SetPending(int aPending);
  // The worker thread.
  void WorkerLoop();
  void TranslateJob(TJob& aJob);
  // Drops the queued jobs and their recordings, and abandons the work of older generations.
  void DropQueuedJobs();
  // On the main thread, after a failure that every other utterance would meet too.
  void PauseListening(const std::string& aMessage, std::exception_ptr aError);
  void StopWorker();

  std::unique_ptr<TklvHTTPOpenAITranslator_Options> FTranslatorOptions;
  TklvOpenAITranslation FOnTranslation;
  TklvOpenAITextSoFar FOnSourceText;
  TklvOpenAITextSoFar FOnTranslationSoFar;
  TklvOpenAITranslationError FOnTranslationError;
  TklvOpenAIPendingEvent FOnPendingChanged;
  bool FListenWhileTranslating = false;
  bool FInputHearsVoice = true;
  int FMaxRetries = 4;
  int FRetryDelay = 1000;

  // Main thread only.
  bool FListenWanted = false; // Start was called and no Stop or pause since
  bool FSpeaking = false;     // the voice speaks a text of the queue
  std::deque<std::string> FToSpeak;
  int FPending = 0;
  unsigned FSequence = 0; // numbers the queued recordings' files

  // Shared with the worker under FLock.
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::unique_ptr<TJob>> FJobs;
  // Raised by CancelPending and by a pause: work of older generations is abandoned.
  std::atomic<unsigned> FGeneration{0};
  std::atomic<bool> FQuit{false};
  std::thread FWorker;
};

} // namespace klv
