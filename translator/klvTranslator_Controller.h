// The translator without a face: the components of the translator window with their starting
// values, the settings, the configuration step that carries the settings onto the components at
// every start of listening, the listening state and the log lines. The desktop program and
// klv-translate are front-ends over it: they subscribe to its events and call its operations, all
// on the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/klvClasses.h"
#include "base/klvHandles.h"
#include "platform/klvAudioStream.h"
#include "platform/klvSecretStore.h"
#include "speech/klvAI.h"
#include "speech/klvAI_OpenAI_LiveTranslator.h"
#include "speech/klvAI_TextToSpeech_Amazon.h"
#include "speech/klvAI_TextToSpeech_Google.h"
#include "translator/klvTranslator_Settings.h"
#include "translator/klvTranslator_Transcript.h"

namespace klv {

// An OpenAI-compatible server: Scheme ("https" or "http"), Host (with ":port") and the path the
// endpoints follow (BasePath, "/v1" when the address names none).
struct TklvServerAddress {
  std::string Scheme, Host, BasePath;
};
// Reads "https://HOST[:PORT][/PATH]", or "http://" with a host of this machine (127.x.x.x,
// [::1], localhost); a "/" at the end is dropped. Raises EArgumentException for any other form.
TklvServerAddress ParseServerURL(const std::string& aURL);

// Listening cannot start: the public service is chosen and no API key is set.
class EklvNoAPIKey : public Exception {
public:
  EklvNoAPIKey() : Exception("Enter your OpenAI API key on the configuration page") {}
};

class TklvTranslatorController : public TComponent {
public:
  // Log lines: the start and end of listening (of an utterance, with the per-utterance engines),
  // translations, and the source transcript above its translation when asked for.
  static constexpr const char* LogAudioStart = "#audio start";
  static constexpr const char* LogAudioStop = "#audio stop";
  static constexpr const char* LogTranslation = "[translation] ";
  static constexpr const char* LogSource = "[source] ";

  explicit TklvTranslatorController(TComponent* aOwner = nullptr);
  ~TklvTranslatorController() override;

  // The owned components.
  TklvAudioRecorderMCI& AudioRecorderMCI() { return *FAudioRecorderMCI; }
  TklvTextToSpeechSystem& TextToSpeechSystem() { return *FTextToSpeechSystem; }
  TklvTextToSpeechGoogle& TextToSpeechGoogle() { return *FTextToSpeechGoogle; }
  TklvTextToSpeechAmazon& TextToSpeechAmazon() { return *FTextToSpeechAmazon; }
  TklvAudioPlayerMCI& AudioPlayerMCI() { return *FAudioPlayerMCI; }
  TklvAIOpenAITranslator& Translator() { return *FTranslator; }
  TklvAI_OpenAI_LiveTranslator& LiveTranslator() { return *FLiveTranslator; }
  // The input of live translation (default: the sound server's default input).
  void SetFrameSourceFactory(TklvAI_OpenAI_LiveTranslator::TFrameSourceFactory value);
  // Whether the input is the monitor of an output (what the computer plays): it does not hear
  // the speakers' voice through the air, so listening goes on while a voice speaks.
  void SetInputIsMonitor(bool value) { FInputIsMonitor = value; }
  bool InputIsMonitor() const { return FInputIsMonitor; }
  // Records the sound server's source Name (empty: its default input) for every engine from the
  // next start of listening on; a monitor (a name ending in ".monitor", what the computer plays)
  // is taken as an input that does not hear the microphone's room.
  void SetInputSource(const std::string& name);

  // Every translation of this run (not empty) with its time and the source text the engine gave.
  const std::vector<TklvTranscriptEntry>& Transcript() const { return FTranscript; }
  // Where the transcript files go while the settings' Transcript is on (default:
  // DefaultTranscriptFolder()). A file that cannot be written is said once through OnWarning.
  void SetTranscriptFolder(std::string value) { FTranscriptFolder = std::move(value); }
  const std::string& TranscriptFolder() const { return FTranscriptFolder; }

  // The values of the configuration page; front-ends edit them directly.
  TklvTranslatorSettings& Settings() { return FSettings; }
  // The settings file (default: DefaultSettingsFileName()).
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  void SetSettingsFileName(std::string value) { FSettingsFileName = std::move(value); }
  TklvSecretStore& SecretStore() { return FSecretStore; }
  void SetSecretStore(const TklvSecretStore& value) { FSecretStore = value; }

  // The OpenAI server of the environment (OPENAI_BASE_URL), used while the settings name none:
  // a form ParseServerURL takes (empty: the public service). Raises EArgumentException for any
  // other form.
  void SetOpenAIBaseURL(const std::string& aURL);
  const std::string& OpenAIHost() const { return FOpenAIHost; }
  // The server the next start of listening uses: the settings' ServerURL, else the one of
  // SetOpenAIBaseURL; an empty Host stands for the public service. Raises EArgumentException for
  // a ServerURL ParseServerURL refuses.
  TklvServerAddress EffectiveServer() const;
  // A key used when the settings hold none (klv-translate takes OPENAI_API_KEY); never saved.
  void SetFallbackAPIKey(std::string value) { FFallbackAPIKey = std::move(value); }
  // The key the next start of listening uses.
  std::string EffectiveAPIKey() const;

  // Reads the settings file; warnings (a secret that cannot be opened) go to OnWarning.
  void LoadSettings();
  // Writes the settings file. Raises EIniFileException or EklvSecretStoreError.
  void SaveSettings();
  // Whether a saved secret (the API key or the Amazon secret) cannot be read on this machine: it
  // is kept in the file until a new value is entered.
  bool SavedSecretUnreadable() const { return FSettings.APIKeyUnreadable() || FSettings.AmazonSecretKeyUnreadable(); }

  // The configuration step: copies the settings onto the components and links the chosen voice.
  // Raises EFOpenError for a Google settings file that cannot be read and EListError when the
  // chosen provider's voice list has no row.
  void ApplyConfiguration();
  // The key, the server and the text model of the settings into OpenAI options. Raises
  // EArgumentException for a server address ParseServerURL refuses.
  void SettingsToOpenAIOptions(TklvHTTPOpenAI_Options& openAI) const;
  // The configuration step, then the recorder linked and the translator started. Raises
  // EklvNoAPIKey, and sends nothing, when the public service is chosen without a key.
  void StartListening();
  // Stops the recorder; does nothing while nothing is recording.
  void StopListening();
  // Settings() changed (the front-ends call this after editing them). While listening, the
  // listening goes on with the new settings from the next utterance boundary: an utterance being
  // recorded or translated finishes with the settings it began with, and nothing heard is lost.
  // The recorder is opened again only for a new input or file name (between utterances); a new
  // engine replaces the recorder by the live session or the other way round; with live
  // translation, the session is replaced once its line is finished (or after LiveChangeWait) by
  // one with the new settings that takes the input without a gap, while the old one finishes
  // what it heard. Settings that leave the public service without a key, or name a server that
  // is refused, are not taken (OnWarning says why); the listening goes on as it was. While not
  // listening, the next start takes them. Returns whether listening takes a change.
  bool ApplySettings();
  // How long a live session waits for its line to finish before a change replaces it (ms).
  int LiveChangeWait = 5000;
  // Whether listening was started and neither stopped nor paused since: what Stop ends.
  bool Running() const { return FRoad != TRoad::None || FListening; }
  // Whether the public service is chosen and no API key is set: nothing may be sent.
  bool APIKeyMissing() const;
  // A quick-configuration preset chosen: applies the preset; listening goes on with it.
  void QuickConfigurationChanged(int aIndex);
  // The "Text To Speech" check box clicked: cleared, it unlinks the voice at once; checked, the
  // voice is linked at the next start.
  void SetTextToSpeechEnabled(bool aValue);

  // True between the translator's audio start and audio stop.
  bool Listening() const { return FListening; }
  // Utterances wait for their translation, or a voice speaks one.
  bool Busy() const { return FTranslator->Pending() > 0 || FTranslator->Speaking(); }
  // Why listening is paused (a refusal of the service, no input); empty when it is not.
  const std::string& PausedReason() const { return FPausedReason; }
  // One line for the bar and the tray: listening, translating (with the time it has taken so
  // far), retrying, or paused with the reason; when nothing waits, how long the last translation
  // took from the end of its utterance.
  std::string StatusText() const;
  // More utterances than this waiting for their translation make a notice that the translation
  // is behind.
  static constexpr int MaxWaiting = 5;
  // When set, a translation's log line ends with how long it took from the end of its utterance
  // to its text, as " (1.4 s)" (engines that translate utterance by utterance). Off by default:
  // klv-translate's lines are read by scripts.
  bool LogRoundTrip = false;
  // The engine of the current (or next) start.
  TklvEngine Engine() const { return FSettings.Engine; }
  // Whether the chosen server is the public service.
  bool IsPublicService() const;

  // Notices about models the chosen engine uses that the public service shuts down within 30
  // days of Today (YYYY-MM-DD) or has shut down, naming the engine to switch to; shown once per
  // day (Settings.ShutdownNotice records the day). Reads the models' shutdown dates from the
  // service; a model it no longer knows gets the same notice; other failures give no notice.
  std::vector<std::string> CheckModelShutdowns(const std::string& today);
  // The same check with the service asked on a thread of its own, so that the window and a
  // signal to end are never held up by it; Done gets the notices on the main thread. A
  // controller that goes away abandons the check.
  void CheckModelShutdownsInBackground(const std::string& today,
                                       std::function<void(const std::vector<std::string>& notices)> done);
  // Every server is asked; a model that only the public service no longer knows gets a notice.
  // Takes the server for the public service (a stand-in of it, in tests).
  void SetShutdownChecksEverywhere(bool value) { FShutdownChecksEverywhere = value; }
  // Whether the notices are looked up at all (default: yes).
  void SetShutdownChecks(bool value) { FShutdownChecks = value; }
  bool ShutdownChecks() const { return FShutdownChecks; }
  // A person's words for an error of the translator's work: a model or endpoint the service no
  // longer has becomes the advice to switch the engine; anything else its message.
  std::string ExplainError(const std::exception& e) const;

  // Voice-row readers of the current settings.
  std::string GetGoogleVoiceId() const { return klv::GetGoogleVoiceId(FSettings); }
  std::string GetGoogleLanguage() const { return klv::GetGoogleLanguage(FSettings); }
  std::string GetGoogleGender() const { return klv::GetGoogleGender(FSettings); }
  std::string GetAmazonVoiceId() const { return klv::GetAmazonVoiceId(FSettings); }
  std::string GetAmazonEngine() const { return klv::GetAmazonEngine(FSettings); }

  // Events, on the main thread. OnListeningChanged comes before the start line is logged and
  // before the stop line is logged; OnTranslation before its line is logged. The texts of the
  // service come without controls and escape sequences (ScrubControlCharacters), line breaks
  // kept; in a translation's log line, which is always one line, line breaks and tabs are blanks.
  std::function<void(const std::string& line)> OnLog;
  std::function<void(bool listening)> OnListeningChanged;
  std::function<void(const std::string& text)> OnTranslation;
  std::function<void(const std::string& message)> OnWarning;
  // The translation while it streams in (the live and the transcribing engines): the text of
  // the line so far, for a caption that grows.
  std::function<void(const std::string& soFar)> OnTranslationSoFar;
  // The source transcript so far (with Settings.ShowSource).
  std::function<void(const std::string& soFar)> OnSourceText;
  // A failure of the translator's work, in one line (live translation, a translation that is
  // retried or given up, a lost input, the voice): Fatal when listening has stopped for it.
  std::function<void(const std::string& message, bool fatal)> OnError;
  // StatusText has changed.
  std::function<void()> OnStatusChanged;

protected:
  virtual void TranslatorAudioStart();
  virtual void TranslatorAudioStop();
  virtual void TranslatorTranslation(std::string& text, bool& accept);
  void DoLog(const std::string& aText);
  // The pipeline's failures and queue.
  virtual void TranslatorFailure(const std::exception& e, TklvTranslationFailure failure,
                                 std::chrono::milliseconds delay);
  virtual void PendingChanged(int pending);
  // The input could not be opened or went away: listening starts again when it is back.
  virtual void InputFailed(const std::exception& e);
  void TryInputAgain();
  void NotifyStatus();

private:
  // Where listening runs: nowhere, through the recorder utterance by utterance, or in the live
  // session.
  enum class TRoad { None, Recorder, Live };
  TRoad RoadOf(TklvEngine engine) const { return engine == TklvEngine::Live ? TRoad::Live : TRoad::Recorder; }
  // A waiting change applied if listening is at an utterance boundary.
  void ApplyPendingChange();
  bool AtUtteranceBoundary() const;
  // Why changed settings cannot be taken (empty: they can).
  std::string RefusedChange() const;
  // Carries the changed settings onto the running road.
  void ReplaceRoad();
  void StartRoad();
  void LiveAudioStop();

  TklvAudioRecorderMCI* FAudioRecorderMCI;
  TklvTextToSpeechSystem* FTextToSpeechSystem;
  TklvAudioPlayerMCI* FAudioPlayerMCI;
  TklvTextToSpeechGoogle* FTextToSpeechGoogle;
  TklvTextToSpeechAmazon* FTextToSpeechAmazon;
  TklvAIOpenAITranslator* FTranslator;
  TklvAI_OpenAI_LiveTranslator* FLiveTranslator;
  bool FInputIsMonitor = false;
  bool FShutdownChecksEverywhere = false;
  bool FShutdownChecks = true;
  std::string FSourceText; // the source transcript of the translation on its way

  TklvTranslatorSettings FSettings;
  std::string FSettingsFileName;
  TklvSecretStore FSecretStore;
  std::string FOpenAIHost;
  TklvServerAddress FBaseURLServer;
  std::vector<TklvTranscriptEntry> FTranscript;
  std::string FTranscriptFolder = DefaultTranscriptFolder();
  std::string FTranscriptError; // the failure last said
  std::string FFallbackAPIKey;
  bool FListening = false;
  TRoad FRoad = TRoad::None;
  // The settings the running road was given, and whether others wait for a boundary.
  TklvTranslatorSettings FApplied;
  bool FChangePending = false;
  std::chrono::steady_clock::time_point FChangeSince{};
  TklvTimerPtr<> FChangeTimer; // the live session's wait for its line to finish
  bool FReplacing = false;     // the recorder is opened again: its stop and start are no events
  std::string FLiveLine;       // the live session's unfinished line
  std::string FPausedReason;
  TklvTimerPtr<> FInputTimer; // tries the input again while it is missing
  std::chrono::steady_clock::time_point FTranslatingSince{};
  std::chrono::steady_clock::time_point FRetryAt{};
  bool FBehindTold = false;
  // When each utterance waiting for its translation was handed over, oldest first; the time the
  // last translation took from its hand-over to its text.
  std::deque<std::chrono::steady_clock::time_point> FHandOvers;
  std::chrono::steady_clock::duration FLastTook{}, FLastRoundTrip{};
  std::thread FShutdownCheck;
  std::atomic<bool> FShutdownCheckAbandoned{false};
};

} // namespace klv
