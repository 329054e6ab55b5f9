#include "speech/klvAI_OpenAI_Audio_Translator.h"

namespace klv {

void TklvHTTPOpenAITranslator_Translation::Assign(const TPersistent& Source) {
  if (const auto* src = dynamic_cast<const TklvHTTPOpenAITranslator_Translation*>(&Source)) {
    FModel = src->FModel;
    FEngine = src->FEngine;
    FTranscriptionModel = src->FTranscriptionModel;
    FLanguages = src->FLanguages;
    FTargetLanguage = src->FTargetLanguage;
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
  // An error travels on to whoever delivered the recording.
  const std::string& file = recorder->RecorderOptions().Filename();
  std::string text = FTranslatorOptions->Translation().Engine() == TklvTranslationEngine::teTranscribe
                         ? DoTranscribeAndTranslate(file)
                         : DoTranslateWhisper(file);
  if (DoTranslationEvent(text)) DoTranslationText(text);
}

std::string TklvAI_OpenAI_Translator::DoTranslateWhisper(const std::string& aFileName) {
  // The request carries only the file and the model.
  TklvOpenAIClass_Request_Translation request;
  request.SetFilename(aFileName);
  request.SetModel(FTranslatorOptions->Translation().Model());
  const auto reply = GetOpenAIClient().CreateTranslationFromFile(request);
  // A success status over something else than the endpoint's JSON (a captive portal's page, a
  // proxy's notice) is no translation, not even an empty one: it is an error.
  if (!reply->HasText())
    throw Exception("The translation service's reply is not the JSON it gives (no \"text\")");
  return reply->Text();
}

std::string TklvAI_OpenAI_Translator::DoTranscribeAndTranslate(const std::string& aFileName) {
  const auto& options = FTranslatorOptions->Translation();
  TklvOpenAIClass_Request_Transcription request;
  request.SetFilename(aFileName);
  request.SetModel(options.TranscriptionModel());
  request.SetLanguages(options.Languages());
  std::string source;
  auto& client = GetOpenAIClient();
  source = client.CreateTranscriptionStream(request, [&](const std::string& aDelta) {
    source += aDelta;
    if (FOnSourceText && !aDelta.empty()) FOnSourceText(this, source);
  })->Text();
  // Nothing was said (an empty transcript): no translation call, and an empty text is no event.
  if (source.find_first_not_of(" \t\r\n") == std::string::npos) return {};
  if (FOnSourceText) FOnSourceText(this, source);
  std::string soFar;
  return client.TranslateText(source, options.TargetLanguage(), [&](const std::string& aDelta) {
    soFar += aDelta;
    if (FOnTranslationSoFar && !aDelta.empty()) FOnTranslationSoFar(this, soFar);
  });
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
