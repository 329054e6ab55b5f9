#include "speech/klvAI_OpenAI_Audio_Translator.h"

namespace klv {

void TklvHTTPOpenAITranslator_Translation::Assign(const TPersistent& Source) {
  if (const auto* src = dynamic_cast<const TklvHTTPOpenAITranslator_Translation*>(&Source)) {
    FModel = src->FModel;
    return;
  }
  TPersistent::Assign(Source);
}

TklvHTTPOpenAITranslator_Options::TklvHTTPOpenAITranslator_Options()
    : FTranslation(std::make_unique<TklvHTTPOpenAITranslator_Translation>()) {}

void TklvHTTPOpenAITranslator_Options::Assign(const TPersistent& Source) {
  if (const auto* src = dynamic_cast<const TklvHTTPOpenAITranslator_Options*>(&Source)) {
    FTranslation->Assign(*src->FTranslation);
    return;
  }
  TPersistent::Assign(Source);
}

TklvAI_OpenAI_Translator::TklvAI_OpenAI_Translator(TComponent* AOwner)
    : TklvAI_OpenAI_Audio(AOwner), FTranslatorOptions(std::make_unique<TklvHTTPOpenAITranslator_Options>()) {}

TklvAI_OpenAI_Translator::~TklvAI_OpenAI_Translator() = default;

void TklvAI_OpenAI_Translator::DoRecorderAudio() {
  TklvAI_OpenAI_Audio::DoRecorderAudio();
  DoTranslate();
}

void TklvAI_OpenAI_Translator::DoTranslate() {
  TklvAudioRecorder* recorder = AudioRecorder();
  if (!recorder) return;
  // The request carries only the file and the model. Request and reply are freed on every
  // path; an error travels on to whoever delivered the recording.
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(recorder->RecorderOptions().Filename());
  request.SetModel(FTranslatorOptions->Translation().Model());
  std::unique_ptr<TklvOpenAIClass_Response_Translation> response = GetOpenAIClient().CreateTranslationFromFile(request);
  std::string text = response->Text();
  if (DoTranslationEvent(text)) DoTranslationText(text);
}

void TklvAI_OpenAI_Translator::DoTranslationText(const std::string& aText) {
  if (TklvTextToSpeech* voice = TextToSpeech())
    voice->TextToSpeech(aText);
  else
    Start();
}

bool TklvAI_OpenAI_Translator::DoTranslationEvent(std::string& aText) {
  bool accept = !aText.empty();
  if (FOnTranslation) FOnTranslation(this, aText, accept);
  return accept;
}

} // namespace klv
