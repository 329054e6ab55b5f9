// The translation pipeline: each finished recording is uploaded to the translations endpoint,
// the text offered to OnTranslation, an accepted text spoken, and recording restarted.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "speech/klvAI_OpenAI_Audio.h"

namespace klv {

class TklvHTTPOpenAITranslator_Translation : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  const std::string& Model() const { return FModel; }
  void SetModel(const std::string& Value) { FModel = Value; }

private:
  std::string FModel = "whisper-1";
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

class TklvAI_OpenAI_Translator : public TklvAI_OpenAI_Audio {
public:
  explicit TklvAI_OpenAI_Translator(TComponent* AOwner = nullptr);
  ~TklvAI_OpenAI_Translator() override;

  TklvHTTPOpenAITranslator_Options& TranslatorOptions() { return *FTranslatorOptions; }
  const TklvHTTPOpenAITranslator_Options& TranslatorOptions() const { return *FTranslatorOptions; }
  void SetTranslatorOptions(const TklvHTTPOpenAITranslator_Options& Value) { FTranslatorOptions->Assign(Value); }

  const TklvOpenAITranslation& OnTranslation() const { return FOnTranslation; }
  void SetOnTranslation(TklvOpenAITranslation Value) { FOnTranslation = std::move(Value); }

protected:
  // Runs the inherited step, then DoTranslate.
  void DoRecorderAudio() override;
  // Uploads the recorder's file, offers the text and speaks it when accepted.
  virtual void DoTranslate();
  // Speaks an accepted text with the linked voice; without a voice, restarts recording at once.
  virtual void DoTranslationText(const std::string& aText);
  // Fires OnTranslation; returns whether the text (as the handler left it) is accepted.
  virtual bool DoTranslationEvent(std::string& aText);

private:
  std::unique_ptr<TklvHTTPOpenAITranslator_Options> FTranslatorOptions;
  TklvOpenAITranslation FOnTranslation;
};

} // namespace klv
