// The voices' and the translation's options copy every value through Assign, nested options
// included, so a copy configures the same voice or road as its source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech/klvAI_OpenAI_Audio_Translator.h"
#include "speech/klvAI_TextToSpeech_Amazon.h"
#include "speech/klvAI_TextToSpeech_Google.h"

using namespace klv;

// Three kinds of options are filled with values no default would hold, assigned into fresh objects
// and compared field by field. Nested options are read through the copy's own accessor, so a
// nested object that Assign left at its defaults would fail the check.
TEST(OptionsAssign, EveryValueIsCopied) {
  TklvTextToSpeechAmazonOptions amazon;
  amazon.AWSOptions().SetAccessKey("ak");
  amazon.AWSOptions().SetRegion("eu-west-3");
  amazon.AWSOptions().SetSecretKey("sk");
  amazon.AWSOptions().SetService("polly2");
  amazon.AWSOptions().SetEndPoint("https://polly.test");
  amazon.SetEngine("standard");
  amazon.SetFileName("a.mp3");
  amazon.SetOutputFormat("ogg_vorbis");
  amazon.SetTextType("ssml");
  amazon.SetVoiceId("Hans");
  TklvTextToSpeechAmazonOptions amazonCopy;
  amazonCopy.Assign(amazon);
  const auto& aws = amazonCopy.AWSOptions();
  // Comparing two vectors prints every field of both sides in one failure, instead of stopping at
  // the first value that differs.
  EXPECT_EQ((std::vector<std::string>{"ak", "eu-west-3", "sk", "polly2", "https://polly.test", "standard", "a.mp3",
                                      "ogg_vorbis", "ssml", "Hans"}),
            (std::vector<std::string>{aws.AccessKey(), aws.Region(), aws.SecretKey(), aws.Service(), aws.EndPoint(),
                                      amazonCopy.Engine(), amazonCopy.FileName(), amazonCopy.OutputFormat(),
                                      amazonCopy.TextType(), amazonCopy.VoiceId()}));

  // Besides plain strings these options hold a settings list, so Assign must copy the list's
  // contents as well.
  TklvTextToSpeechGoogleOptions google;
  google.Settings().Add("{\"type\":\"service_account\"}");
  google.SetAudioEncoding("OGG_OPUS");
  google.SetFileName("g.ogg");
  google.SetGender("MALE");
  google.SetLanguage("de-DE");
  google.SetVoiceId("de-DE-Neural2-B");
  google.SetHost("tts.test");
  google.SetTokenURL("https://token.test/token");
  TklvTextToSpeechGoogleOptions googleCopy;
  googleCopy.Assign(google);
  // The settings list holds a line of JSON, so it is compared as a whole through its text.
  EXPECT_EQ(google.Settings().Text(), googleCopy.Settings().Text());
  EXPECT_EQ((std::vector<std::string>{"OGG_OPUS", "g.ogg", "MALE", "de-DE", "de-DE-Neural2-B", "tts.test",
                                      "https://token.test/token"}),
            (std::vector<std::string>{googleCopy.AudioEncoding(), googleCopy.FileName(), googleCopy.Gender(),
                                      googleCopy.Language(), googleCopy.VoiceId(), googleCopy.Host(),
                                      googleCopy.TokenURL()}));

  // These options carry an enum and a vector of strings next to strings, so Assign has to copy
  // each kind.
  TklvHTTPOpenAITranslator_Translation translation;
  translation.SetModel("whisper-2");
  translation.SetEngine(TklvTranslationEngine::teTranscribe);
  translation.SetTranscriptionModel("gpt-transcribe-mini");
  translation.SetLanguages({"de", "fr"});
  translation.SetTargetLanguage("German");
  TklvHTTPOpenAITranslator_Translation translationCopy;
  translationCopy.Assign(translation);
  EXPECT_EQ("whisper-2", translationCopy.Model());
  EXPECT_EQ(TklvTranslationEngine::teTranscribe, translationCopy.Engine());
  EXPECT_EQ("gpt-transcribe-mini", translationCopy.TranscriptionModel());
  // Comparing as vectors checks both the count and the order of the languages.
  EXPECT_EQ((std::vector<std::string>{"de", "fr"}), translationCopy.Languages());
  EXPECT_EQ("German", translationCopy.TargetLanguage());
}
