#include "speech/klvAI_OpenAI_Audio_Translator.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "base/klvMainThread.h"

namespace klv {

namespace {

// Thrown from the client's idle hook when the job being translated was abandoned. Not a library
// error, so no handler of the HTTP layer takes it for a failure of the call.
struct TCancelled {};

std::string TranslateWithWhisper(TklvHTTP_API_OpenAI& aClient, const TklvHTTPOpenAITranslator_Translation& aOptions,
                                 const std::string& aFileName) {
  // The request carries only the file and the model.
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(aFileName);
  request.SetModel(aOptions.Model());
  const auto reply = aClient.CreateTranslationFromFile(request);
  // A success status over something else than the endpoint's JSON (a captive portal's page, a
  // proxy's notice) is no translation, not even an empty one: it is an error.
  if (!reply->HasText()) throw Exception("The translation service's reply is not the JSON it gives (no \"text\")");
  return reply->Text();
}

using TTextSoFar = std::function<void(const std::string&)>;

std::string TranscribeThenTranslate(TklvHTTP_API_OpenAI& aClient, const TklvHTTPOpenAITranslator_Translation& aOptions,
                                    const std::string& aFileName, const TTextSoFar& aOnSource,
                                    const TTextSoFar& aOnSoFar) {
  TklvOpenAIClass_Request_Transcription request;
  request.SetFilename(aFileName);
  request.SetModel(aOptions.TranscriptionModel());
  request.SetLanguages(aOptions.Languages());
  std::string source;
  source = aClient
               .CreateTranscriptionStream(request,
                                          [&](const std::string& aDelta) {
                                            source += aDelta;
                                            if (aOnSource && !aDelta.empty()) aOnSource(source);
                                          })
               ->Text();
  // Nothing was said (an empty transcript): no translation call, and an empty text is no event.
  if (source.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  if (aOnSource) aOnSource(source);
  std::string soFar;
  return aClient.TranslateText(source, aOptions.TargetLanguage(), [&](const std::string& aDelta) {
    soFar += aDelta;
    if (aOnSoFar && !aDelta.empty()) aOnSoFar(soFar);
  });
}

void RemoveFile(const std::string& aFileName) {
  std::error_code ec;
  std::filesystem::remove(aFileName, ec);
}

} // namespace

void TklvHTTPOpenAITranslator_Translation::Assign(const TPersistent& source) {
  if (const auto* src = dynamic_cast<const TklvHTTPOpenAITranslator_Translation*>(&source)) {
    TklvHTTPOpenAITranslator_Translation_Values::operator=(*src);
    return;
  }
  TPersistent::Assign(source);
}

TklvHTTPOpenAITranslator_Options::TklvHTTPOpenAITranslator_Options()
    : FTranslation(std::make_unique<TklvHTTPOpenAITranslator_Translation>()) {}

void TklvHTTPOpenAITranslator_Options::Assign(const TPersistent& source) {
  if (const auto* src = dynamic_cast<const TklvHTTPOpenAITranslator_Options*>(&source)) {
    FTranslation->Assign(*src->FTranslation);
    return;
  }
  TPersistent::Assign(source);
}

TklvAI_OpenAI_Translator::TklvAI_OpenAI_Translator(TComponent* aOwner)
    : TklvAI_OpenAI_Audio(aOwner), FTranslatorOptions(std::make_unique<TklvHTTPOpenAITranslator_Options>()) {}

TklvAI_OpenAI_Translator::~TklvAI_OpenAI_Translator() { StopWorker(); }

void TklvAI_OpenAI_Translator::DoRecorderAudio() {
  TklvAI_OpenAI_Audio::DoRecorderAudio();
  if (FListenWhileTranslating) QueueRecording();
  else DoTranslate();
}

void TklvAI_OpenAI_Translator::DoTranslate() {
  TklvAudioRecorder* recorder = AudioRecorder();
  if (!recorder) return;
  // An error travels on to whoever delivered the recording.
  const std::string& file = recorder->RecorderOptions().Filename();
  std::string text = FTranslatorOptions->Translation().Engine() == TklvTranslationEngine::teTranscribe
                         ? DoTranscribeAndTranslate(file)
                         : DoTranslateWhisper(file);
  if (DoTranslationEvent(text)) DoTranslationText(text);
}

std::string TklvAI_OpenAI_Translator::DoTranslateWhisper(const std::string& aFileName) {
  return TranslateWithWhisper(GetOpenAIClient(), FTranslatorOptions->Translation(), aFileName);
}

std::string TklvAI_OpenAI_Translator::DoTranscribeAndTranslate(const std::string& aFileName) {
  return TranscribeThenTranslate(
      GetOpenAIClient(), FTranslatorOptions->Translation(), aFileName,
      [this](const std::string& aSoFar) {
        if (FOnSourceText) FOnSourceText(this, aSoFar);
      },
      [this](const std::string& aSoFar) {
        if (FOnTranslationSoFar) FOnTranslationSoFar(this, aSoFar);
      });
}

void TklvAI_OpenAI_Translator::DoTranslationText(const std::string& aText) {
  if (TklvTextToSpeech* voice = TextToSpeech()) voice->TextToSpeech(aText);
  else Start();
}

bool TklvAI_OpenAI_Translator::DoTranslationEvent(std::string& aText) {
  bool accept = !aText.empty();
  if (FOnTranslation) FOnTranslation(this, aText, accept);
  return accept;
}

// ---- listening while translating ------------------------------------------------------------

struct TklvAI_OpenAI_Translator::TJob {
  std::string File; // the recording, moved aside; deleted once used
  unsigned Generation = 0;
  TklvHTTPOpenAI_Options OpenAI;
  TklvIdHTTPTLS_Options TLS;
  TklvHTTPOpenAITranslator_Translation Translation;
};

TklvTranslationFailure TklvAI_OpenAI_Translator::ClassifyFailure(const std::exception& e, int& retryAfter) {
  retryAfter = -1;
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&e)) {
    retryAfter = http->RetryAfter();
    const int code = http->ErrorCode();
    const std::string& body = http->ErrorMessage();
    // A spent quota answers 429 too, but no wait mends it.
    if (body.find("insufficient_quota") != std::string::npos || body.find("model_not_found") != std::string::npos)
      return TklvTranslationFailure::tfPause;
    if (code == 408 || code == 409 || code == 425 || code == 429 || code >= 500) return TklvTranslationFailure::tfRetry;
    if (code == 401 || code == 403 || code == 404 || code == 410) return TklvTranslationFailure::tfPause;
    return TklvTranslationFailure::tfSkip;
  }
  // A certificate that is not trusted stays untrusted.
  if (dynamic_cast<const EIdTLSError*>(&e)) return TklvTranslationFailure::tfPause;
  if (dynamic_cast<const EIdSocketError*>(&e) || dynamic_cast<const EIdHTTPProtocolError*>(&e))
    return TklvTranslationFailure::tfRetry;
  return TklvTranslationFailure::tfSkip;
}

int TklvAI_OpenAI_Translator::Pending() const { return FPending; }

void TklvAI_OpenAI_Translator::DoStart() {
  FListenWanted = true;
  TklvAI_OpenAI_Audio::DoStart();
}

void TklvAI_OpenAI_Translator::DoStop() {
  FListenWanted = false;
  // Recording may be paused while the voice speaks: then there is nothing to stop, only the
  // restart to forgo.
  TklvAudioRecorder* recorder = AudioRecorder();
  if (FListenWhileTranslating && recorder && !recorder->Recording()) return;
  TklvAI_OpenAI_Audio::DoStop();
}

void TklvAI_OpenAI_Translator::Silence() {
  FToSpeak.clear();
  if (FSpeaking)
    if (TklvTextToSpeech* voice = TextToSpeech()) voice->Silence();
}

void TklvAI_OpenAI_Translator::DoSpeechStop() {
  if (!FListenWhileTranslating) {
    TklvAI_OpenAI_Audio::DoSpeechStop();
    return;
  }
  FSpeaking = false;
  SpeakNext();
  ListenAgain();
}

void TklvAI_OpenAI_Translator::QueueRecording() {
  TklvAudioRecorder* recorder = AudioRecorder();
  if (!recorder) return;
  // The recorder deletes its file when this returns and may record the next utterance to the
  // same name: the recording moves aside under a name of its own.
  const std::filesystem::path file = recorder->RecorderOptions().Filename();
  std::filesystem::path queued = file;
  queued.replace_filename(file.stem().string() + "-" + std::to_string(++FSequence) + file.extension().string());
  std::error_code ec;
  std::filesystem::rename(file, queued, ec);
  if (ec) {
    const Exception error("The recording " + file.string() + " could not be kept for translation: " + ec.message());
    ReportFailure(error.what(), std::make_exception_ptr(error), TklvTranslationFailure::tfSkip, {});
  } else {
    auto job = std::make_unique<TJob>();
    job->File = queued.string();
    job->OpenAI.Assign(OpenAIOptions());
    job->TLS.Assign(GetOpenAIClient().TLSOptions());
    job->Translation.Assign(FTranslatorOptions->Translation());
    {
      std::lock_guard<std::mutex> lock(FLock);
      job->Generation = FGeneration.load();
      FJobs.push_back(std::move(job));
      if (!FWorker.joinable()) FWorker = std::thread([this] { WorkerLoop(); });
    }
    FWake.notify_all();
    SetPending(FPending + 1);
  }
  SpeakNext();
  ListenAgain();
}

void TklvAI_OpenAI_Translator::ListenAgain() {
  TklvAudioRecorder* recorder = AudioRecorder();
  if (!recorder || !FListenWanted || recorder->Recording()) return;
  if (recorder->RecorderOptions().Mode() != TklvAudioRecorderMode::camoAuto) return;
  // The microphone would hear the voice: recording goes on when it has finished.
  if (FSpeaking && FInputHearsVoice) return;
  TklvAI_OpenAI_Audio::DoStart();
}

void TklvAI_OpenAI_Translator::Deliver(std::string aText) {
  SetPending(FPending > 0 ? FPending - 1 : 0);
  if (!DoTranslationEvent(aText)) return;
  if (!TextToSpeech()) {
    // In manual mode a Stop cuts an utterance: without a voice, an accepted translation starts
    // the next recording, as it does when each step waits for the last.
    TklvAudioRecorder* recorder = AudioRecorder();
    if (recorder && !recorder->Recording() && recorder->RecorderOptions().Mode() == TklvAudioRecorderMode::camoManual)
      TklvAI_OpenAI_Audio::DoStart();
    return;
  }
  FToSpeak.push_back(std::move(aText));
  SpeakNext();
}

void TklvAI_OpenAI_Translator::SpeakNext() {
  if (FSpeaking || FToSpeak.empty()) return;
  TklvTextToSpeech* voice = TextToSpeech();
  if (!voice) {
    FToSpeak.clear();
    return;
  }
  TklvAudioRecorder* recorder = AudioRecorder();
  if (FInputHearsVoice && recorder && recorder->Recording()) {
    // The voice never speaks over an utterance in progress: it waits for its end.
    if (recorder->UtteranceInProgress() || recorder->RecorderOptions().Mode() != TklvAudioRecorderMode::camoAuto)
      return;
    // Only silence is recorded so far: recording pauses while the voice speaks (a stop in
    // automatic mode hands nothing over).
    recorder->Stop();
  }
  std::string text = std::move(FToSpeak.front());
  FToSpeak.pop_front();
  FSpeaking = true;
  try {
    voice->TextToSpeech(text);
  } catch (const std::exception& e) {
    // A voice that fails does not report its end: the queue goes on without it.
    FSpeaking = false;
    ReportFailure(e.what(), std::current_exception(), TklvTranslationFailure::tfSkip, {});
    SpeakNext();
    ListenAgain();
  }
}

void TklvAI_OpenAI_Translator::ReportFailure(const std::string& aMessage, std::exception_ptr aError,
                                             TklvTranslationFailure aFailure, std::chrono::milliseconds aDelay) {
  if (!FOnTranslationError) {
    std::cerr << "Translation: " << aMessage << "\n";
    return;
  }
  try {
    std::rethrow_exception(aError);
  } catch (const std::exception& e) {
    FOnTranslationError(this, e, aFailure, aDelay);
  }
}

void TklvAI_OpenAI_Translator::SetPending(int aPending) {
  if (aPending == FPending) return;
  FPending = aPending;
  if (FOnPendingChanged) FOnPendingChanged(this, aPending);
}

void TklvAI_OpenAI_Translator::CancelPending() {
  DropQueuedJobs();
  SetPending(0);
  Silence();
}

void TklvAI_OpenAI_Translator::DropQueuedJobs() {
  std::deque<std::unique_ptr<TJob>> dropped;
  {
    std::lock_guard<std::mutex> lock(FLock);
    ++FGeneration;
    dropped.swap(FJobs);
  }
  for (const auto& job : dropped) RemoveFile(job->File);
}

void TklvAI_OpenAI_Translator::PauseListening(const std::string& aMessage, std::exception_ptr aError) {
  FListenWanted = false;
  SetPending(0);
  TklvAudioRecorder* recorder = AudioRecorder();
  if (recorder && recorder->Recording() && recorder->RecorderOptions().Mode() == TklvAudioRecorderMode::camoAuto)
    recorder->Stop();
  ReportFailure(aMessage, aError, TklvTranslationFailure::tfPause, {});
}

void TklvAI_OpenAI_Translator::WorkerLoop() {
  for (;;) {
    std::unique_ptr<TJob> job;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FQuit.load() || !FJobs.empty(); });
      if (FQuit) return;
      job = std::move(FJobs.front());
      FJobs.pop_front();
    }
    if (job->Generation == FGeneration) TranslateJob(*job);
    RemoveFile(job->File);
  }
}

namespace {

// How long to wait before the next attempt: what the service asked for (at most a minute), else
// the base delay doubled with each attempt (at most a minute).
std::chrono::milliseconds NextAttemptDelay(int aRetryAfter, int aBaseDelay, int aAttempt) {
  if (aRetryAfter >= 0) return std::chrono::milliseconds(std::min(aRetryAfter, 60) * 1000LL);
  return std::chrono::milliseconds(
      std::min<long long>(static_cast<long long>(aBaseDelay) << std::min(aAttempt, 16), 60000));
}

} // namespace

void TklvAI_OpenAI_Translator::TranslateJob(TJob& aJob) {
  const unsigned generation = aJob.Generation;
  const auto abandoned = [this, generation] { return FQuit.load() || FGeneration.load() != generation; };
  // Every call back to the main thread is dropped there when its work was abandoned meanwhile.
  const auto post = [this, generation](std::function<void()> aCall) {
    MainThreadQueue().Queue(this, [this, generation, call = std::move(aCall)] {
      if (FGeneration.load() == generation) call();
    });
  };
  TklvHTTP_API_OpenAI client;
  client.SetOpenAIOptions(aJob.OpenAI);
  client.TLSOptions().Assign(aJob.TLS);
  client.OnIdle = [&abandoned] {
    if (abandoned()) throw TCancelled();
  };
  const TTextSoFar onSource = [&](const std::string& aText) {
    post([this, aText] {
      if (FOnSourceText) FOnSourceText(this, aText);
    });
  };
  const TTextSoFar onSoFar = [&](const std::string& aText) {
    post([this, aText] {
      if (FOnTranslationSoFar) FOnTranslationSoFar(this, aText);
    });
  };
  for (int attempt = 0;; ++attempt) {
    try {
      std::string text = aJob.Translation.Engine() == TklvTranslationEngine::teTranscribe
                             ? TranscribeThenTranslate(client, aJob.Translation, aJob.File, onSource, onSoFar)
                             : TranslateWithWhisper(client, aJob.Translation, aJob.File);
      // The recording is gone before the main thread hears that its work is done.
      RemoveFile(aJob.File);
      post([this, text = std::move(text)]() mutable { Deliver(std::move(text)); });
      return;
    } catch (const TCancelled&) {
      return;
    } catch (const std::exception& e) {
      if (abandoned()) return;
      int retryAfter = -1;
      TklvTranslationFailure failure = ClassifyFailure(e, retryAfter);
      if (failure == TklvTranslationFailure::tfRetry && attempt >= FMaxRetries)
        failure = TklvTranslationFailure::tfSkip;
      const std::chrono::milliseconds delay = NextAttemptDelay(retryAfter, FRetryDelay, attempt);
      const std::string message = e.what();
      const std::exception_ptr error = std::current_exception();
      if (failure != TklvTranslationFailure::tfRetry) RemoveFile(aJob.File);
      if (failure == TklvTranslationFailure::tfPause) {
        // Every other utterance would be refused alike: the queue is dropped and listening stops.
        DropQueuedJobs();
        MainThreadQueue().Queue(this, [this, message, error] { PauseListening(message, error); });
        return;
      }
      if (failure == TklvTranslationFailure::tfSkip) {
        post([this, message, error] {
          SetPending(FPending > 0 ? FPending - 1 : 0);
          ReportFailure(message, error, TklvTranslationFailure::tfSkip, {});
        });
        return;
      }
      post([this, message, error, delay] { ReportFailure(message, error, TklvTranslationFailure::tfRetry, delay); });
      std::unique_lock<std::mutex> lock(FLock);
      if (FWake.wait_for(lock, delay, abandoned)) return;
    }
  }
}

void TklvAI_OpenAI_Translator::StopWorker() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQuit = true;
  }
  FWake.notify_all();
  if (FWorker.joinable()) FWorker.join();
  MainThreadQueue().RemoveQueuedCalls(this);
  for (const auto& job : FJobs) RemoveFile(job->File);
  FJobs.clear();
}

} // namespace klv
