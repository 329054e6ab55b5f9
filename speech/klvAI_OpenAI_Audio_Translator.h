// The translation pipeline: each finished recording is translated, the text offered to
// OnTranslation, an accepted text spoken, and recording restarted. How a recording becomes a
// translation is the engine's choice: the translations endpoint (into English), or a streamed
// transcription followed by a streamed text translation into any language.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "speech/klvAI_OpenAI_Audio.h"

namespace klv {

// How a recording becomes a translation.
enum class TklvTranslationEngine {
  teWhisper,    // the translations endpoint with Model: English only
  teTranscribe  // TranscriptionModel's streamed transcript, then a streamed translation
};

class TklvHTTPOpenAITranslator_Translation : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  // The model of the translations endpoint.
  const std::string& Model() const { return FModel; }
  void SetModel(const std::string& Value) { FModel = Value; }
  TklvTranslationEngine Engine() const { return FEngine; }
  void SetEngine(TklvTranslationEngine Value) { FEngine = Value; }
  const std::string& TranscriptionModel() const { return FTranscriptionModel; }
  void SetTranscriptionModel(const std::string& Value) { FTranscriptionModel = Value; }
  // Languages that may be spoken (codes, "de"); empty: the service detects the language.
  const std::vector<std::string>& Languages() const { return FLanguages; }
  void SetLanguages(const std::vector<std::string>& Value) { FLanguages = Value; }
  // The language the text is translated into, by its English name ("German").
  const std::string& TargetLanguage() const { return FTargetLanguage; }
  void SetTargetLanguage(const std::string& Value) { FTargetLanguage = Value; }

private:
  std::string FModel = "whisper-1";
  TklvTranslationEngine FEngine = TklvTranslationEngine::teWhisper;
  std::string FTranscriptionModel = "gpt-transcribe";
  std::vector<std::string> FLanguages;
  std::string FTargetLanguage = "English";
};

class TklvHTTPOpenAITranslator_Options : public TPersistent {
public:
  TklvHTTPOpenAITranslator_Options();
  void Assign(const TPersistent& Source) override;

  TklvHTTPOpenAITranslator_Translation& Translation() { return *FTranslation; }
  const TklvHTTPOpenAITranslator_Translation& Translation() const { return *FTranslation; }
  void SetTranslation(const TklvHTTPOpenAITranslator_Translation& Value) { FTranslation->Assign(Value); }

private:
  std::unique_ptr<TklvHTTPOpenAITranslator_Translation> FTranslation;
};

// Sender: the pipeline. Text may be changed; Accept (preset to true exactly when Text is not
// empty) decides whether the text is spoken.
using TklvOpenAITranslation = std::function<void(TObject* Sender, std::string& Text, bool& Accept)>;
// Sender: the pipeline; the text so far while it streams in.
using TklvOpenAITextSoFar = std::function<void(TObject* Sender, const std::string& SoFar)>;

class TklvAI_OpenAI_Translator : public TklvAI_OpenAI_Audio {
public:
  explicit TklvAI_OpenAI_Translator(TComponent* AOwner = nullptr);
  ~TklvAI_OpenAI_Translator() override;

  TklvHTTPOpenAITranslator_Options& TranslatorOptions() { return *FTranslatorOptions; }
  const TklvHTTPOpenAITranslator_Options& TranslatorOptions() const { return *FTranslatorOptions; }
  void SetTranslatorOptions(const TklvHTTPOpenAITranslator_Options& Value) { FTranslatorOptions->Assign(Value); }

  const TklvOpenAITranslation& OnTranslation() const { return FOnTranslation; }
  void SetOnTranslation(TklvOpenAITranslation Value) { FOnTranslation = std::move(Value); }
  // The transcript of the recording while it streams in, then whole (the transcribing engine
  // only), before the translation begins.
  const TklvOpenAITextSoFar& OnSourceText() const { return FOnSourceText; }
  void SetOnSourceText(TklvOpenAITextSoFar Value) { FOnSourceText = std::move(Value); }
  // The translation while it streams in (the transcribing engine only), before OnTranslation.
  const TklvOpenAITextSoFar& OnTranslationSoFar() const { return FOnTranslationSoFar; }
  void SetOnTranslationSoFar(TklvOpenAITextSoFar Value) { FOnTranslationSoFar = std::move(Value); }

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

private:
  std::unique_ptr<TklvHTTPOpenAITranslator_Options> FTranslatorOptions;
  TklvOpenAITranslation FOnTranslation;
  TklvOpenAITextSoFar FOnSourceText;
  TklvOpenAITextSoFar FOnTranslationSoFar;
};

} // namespace klv
