#include "speech/klvAI_TextToSpeech_Amazon.h"

namespace klv {

void TklvTextToSpeechAmazonAWSOptions::Assign(const TPersistent& Source) {
  if (auto* s = dynamic_cast<const TklvTextToSpeechAmazonAWSOptions*>(&Source)) {
    FAccessKey = s->FAccessKey;
    FRegion = s->FRegion;
    FSecretKey = s->FSecretKey;
    FService = s->FService;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvTextToSpeechAmazonOptions::Assign(const TPersistent& Source) {
  if (auto* s = dynamic_cast<const TklvTextToSpeechAmazonOptions*>(&Source)) {
    FAWSOptions.Assign(s->FAWSOptions);
    FEngine = s->FEngine;
    FFileName = s->FFileName;
    FOutputFormat = s->FOutputFormat;
    FTextType = s->FTextType;
    FVoiceId = s->FVoiceId;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvTextToSpeech_Amazon::DoTextToSpeech(const std::string&) {
  throw Exception("The Amazon voice is not available yet");
}

} // namespace klv
