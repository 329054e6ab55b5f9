// Live translation: the input is heard continuously (no cutting into utterances, no files) and
// streamed into a realtime translation session; the translation comes back while the speaker
// talks. The text so far is reported as it grows and every finished sentence as a translation of
// its own; the session's translated speech can be played as it arrives ("live voice"), or a voice
// speaks each finished sentence.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "openai/klvHTTP_API_OpenAI_Realtime.h"
#include "platform/klvAudioStream.h"
#include "speech/klvAI_OpenAI.h"
#include "speech/klvAI_OpenAI_Audio_Translator.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

// Sender: the live translator; Message for a person; Fatal: the translator has stopped.
using TklvLiveErrorEvent = std::function<void(TObject* sender, const std::string& message, bool fatal)>;

// Moves the finished sentences at the front of Text into the result: everything up to the last
// sentence end (". ", "! ", "? ", "… " and their full-width forms, a closing quotation mark or
// bracket included) that is followed by more text or a blank. Text keeps the unfinished rest,
// without leading blanks.
std::string TakeFinishedSentences(std::string& text);

// Runs on the main thread: every event comes there, through the main-thread queue.
class TklvAI_OpenAI_LiveTranslator : public TklvAI_OpenAI_Base {
public:
  using TFrameSourceFactory = std::function<std::unique_ptr<IklvAudioFrameSource>()>;
  using TPlayerFactory = std::function<std::unique_ptr<IklvPCMStreamPlayer>()>;

  explicit TklvAI_OpenAI_LiveTranslator(TComponent* aOwner = nullptr);
  ~TklvAI_OpenAI_LiveTranslator() override;

  // Model, target language (a code such as "de"), source transcription and noise reduction.
  TklvOpenAIRealtimeTranslation_Options& LiveOptions() { return FLiveOptions; }
  TklvWebSocketOptions& WebSocketOptions() { return FWebSocketOptions; }
  // The input (default: the sound server's default input).
  void SetFrameSourceFactory(TFrameSourceFactory value) { FFrameSourceFactory = std::move(value); }
  // Play the session's translated speech through the player the factory makes (default: the
  // sound server's default output).
  bool LiveVoice() const { return FLiveVoice; }
  void SetLiveVoice(bool value) { FLiveVoice = value; }
  void SetPlayerFactory(TPlayerFactory value) { FPlayerFactory = std::move(value); }
  // A voice that speaks each finished sentence (not linked: its events stay its own); null: none.
  TklvTextToSpeech* TextToSpeech() const { return FTextToSpeech; }
  void SetTextToSpeech(TklvTextToSpeech* value);
  // While translated speech plays, the input is sent as silence, so that the program does not
  // translate its own voice. Off when the input cannot hear the speakers (headphones, or the
  // monitor of an output).
  bool MuteInputWhileSpeaking() const { return FMuteInputWhileSpeaking; }
  void SetMuteInputWhileSpeaking(bool value) { FMuteInputWhileSpeaking = value; }

  // Opens the input and starts the session; raises EklvCaptureError when the input cannot be
  // opened, EConvertError without a target language.
  void Start();
  // Ends the session and the input; the unfinished text is reported as a last translation.
  void Stop();
  // Hands the input to a new session made with the current options, without a gap: audio heard
  // from now on waits in the new session until it is ready. The old session is closed; what it
  // still translates comes as before, and its end is no OnAudioStop. Raises what Start raises
  // for the new session (the old one then goes on). Does nothing while not active.
  void ReplaceSession();
  // Ends listening at once, without waiting for the service's goodbye: the input stops,
  // OnAudioStop comes now and Start may follow at once. The session is closed in the
  // background; what it still translates comes as translations.
  void Release();
  bool Active() const { return FActive; }
  // The input has an end (a file) and all of it has been sent.
  bool InputFinished() const;
  // Milliseconds of audio waiting to be sent (while the connection is being made again).
  int PendingMilliseconds() const { return FSession ? FSession->PendingMilliseconds() : 0; }

  TNotifyEvent OnAudioStart;              // the session is ready: listening
  TNotifyEvent OnAudioStop;               // stopped (by Stop or by a fatal error)
  TklvOpenAITextSoFar OnTranslationSoFar; // the unfinished line as it grows
  TklvOpenAITranslation OnTranslation;    // a finished sentence (Accept: speak it)
  TklvOpenAITextSoFar OnSourceText;       // the source transcript so far (when asked for)
  TklvLiveErrorEvent OnError;

protected:
  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  void Delta(const std::string& aDelta);
  void Finish(const std::string& aText);
  void Frames(const int16_t* samples, std::size_t count);
  void Failed(const std::string& aMessage, bool aFatal);
  void EndInput();
  std::unique_ptr<TklvOpenAIRealtimeTranslation> MakeSession();
  // Closes a session that no longer takes the input and frees it once it has ended.
  void Retire(std::unique_ptr<TklvOpenAIRealtimeTranslation> session);

  TklvOpenAIRealtimeTranslation_Options FLiveOptions;
  TklvWebSocketOptions FWebSocketOptions;
  TFrameSourceFactory FFrameSourceFactory;
  TPlayerFactory FPlayerFactory;
  TklvTextToSpeech* FTextToSpeech = nullptr;
  bool FLiveVoice = false;
  bool FMuteInputWhileSpeaking = true;

  std::unique_ptr<TklvOpenAIRealtimeTranslation> FSession;
  std::mutex FSessionLock; // FSession as the input's thread hands it audio
  std::vector<std::unique_ptr<TklvOpenAIRealtimeTranslation>> FRetired;
  std::unique_ptr<IklvAudioFrameSource> FSource;
  std::unique_ptr<IklvPCMStreamPlayer> FPlayer;
  bool FPlayerOpen = false;
  bool FActive = false;
  bool FStarted = false;   // OnAudioStart fired for this run
  std::string FLine;       // the unfinished translated text
  std::string FSourceText; // the source transcript so far
};

} // namespace klv
