#include "speech/klvAI_TextToSpeech_Google.h"

namespace klv {

void TklvTextToSpeechGoogleOptions::Assign(const TPersistent& Source) {
  if (auto* s = dynamic_cast<const TklvTextToSpeechGoogleOptions*>(&Source)) {
    FSettings.Assign(s->FSettings);
    FVoiceId = s->FVoiceId;
    FGender = s->FGender;
    FLanguage = s->FLanguage;
    FAudioEncoding = s->FAudioEncoding;
    FFileName = s->FFileName;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvTextToSpeech_Google::DoTextToSpeech(const std::string&) {
  throw Exception("The Google voice is not available yet");
}

} // namespace klv
