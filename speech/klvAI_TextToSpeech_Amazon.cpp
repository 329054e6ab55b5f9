#include "speech/klvAI_TextToSpeech_Amazon.h"

#include <cstdio>

#include "json/klvJSON.h"
#include "json/klvJSON_Strings.h"
#include "net/klvNet_Streams.h"

namespace klv {

namespace {

std::string QuotedJSONString(const std::string& aText) { return "\"" + EscapeJSONString(aText) + "\""; }

// The message of a Polly error body ({"message":"..."} or {"Message":"..."}), else the body.
std::string PollyErrorMessage(const std::string& aBody) {
  TklvJSON Doc(aBody);
  for (const char* Name : {"message", "Message"})
    if (auto Node = Doc.GetNode(Name)) {
      try {
        return UnescapeJSONString(Node->AsString());
      } catch (const Exception&) {
        return Node->AsString();
      }
    }
  return aBody;
}

} // namespace

// ---- options -------------------------------------------------------------------------------

TklvTextToSpeechAmazonOptions::TklvTextToSpeechAmazonOptions()
    : FAWSOptions(std::make_unique<TklvHTTP_Amazon_AWS_Options>()) {
  FAWSOptions->SetService("polly");
}

TklvTextToSpeechAmazonOptions::~TklvTextToSpeechAmazonOptions() = default;

void TklvTextToSpeechAmazonOptions::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvTextToSpeechAmazonOptions*>(&Source)) {
    FAWSOptions->Assign(*S->FAWSOptions);
    TklvTextToSpeechAmazonOptions_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

// ---- Polly client --------------------------------------------------------------------------

TklvHTTP_Amazon_AWS_Client_Polly::TklvHTTP_Amazon_AWS_Client_Polly(TComponent* AOwner)
    : TklvHTTP_Amazon_AWS_Client(AOwner) {
  AWSOptions().SetService("polly");
}

std::string TklvHTTP_Amazon_AWS_Client_Polly::RequestBody(const std::string& aText, const std::string& aVoiceId,
                                                          const std::string& aEngine,
                                                          const std::string& aOutputFormat,
                                                          const std::string& aTextType) {
  // Finished string literals: the writer neither quotes nor escapes them again, and a text
  // that begins with "[" or "{" stays a string.
  TklvJSON Doc;
  Doc.AddPair("Text", QuotedJSONString(aText));
  Doc.AddPair("VoiceId", QuotedJSONString(aVoiceId));
  Doc.AddPair("Engine", QuotedJSONString(aEngine));
  Doc.AddPair("OutputFormat", QuotedJSONString(aOutputFormat));
  Doc.AddPair("TextType", QuotedJSONString(aTextType));
  return Doc.Text();
}

std::string TklvHTTP_Amazon_AWS_Client_Polly::TextToSpeech(const std::string& aText, const std::string& aVoiceId,
                                                           const std::string& aFileName, const std::string& aEngine,
                                                           const std::string& aOutputFormat,
                                                           const std::string& aTextType) {
  FLastRequestOK = false;
  const std::string URL = EndPoint() + "/v1/speech";
  TStringStream Body(RequestBody(aText, aVoiceId, aEngine, aOutputFormat, aTextType));
  HTTPClient().Request().SetContentType(klvAWSSignedContentType);
  std::string Error;
  {
    TFileStream Audio(aFileName, TFileMode::fmCreate);
    FLastRequestOK = PostURL(URL, Body, Audio, Error);
  }
  return Error;
}

// ---- voice ---------------------------------------------------------------------------------

TklvTextToSpeech_Amazon::TklvTextToSpeech_Amazon(TComponent* AOwner)
    : TklvTextToSpeech(AOwner), FAmazonOptions(std::make_unique<TklvTextToSpeechAmazonOptions>()) {}

TklvTextToSpeech_Amazon::~TklvTextToSpeech_Amazon() = default;

void TklvTextToSpeech_Amazon::DoTextToSpeech(const std::string& aText) {
  const TklvTextToSpeechAmazonOptions& O = *FAmazonOptions;
  auto AWS = std::make_shared<TklvHTTP_Amazon_AWS_Options>();
  AWS->Assign(O.AWSOptions());
  FetchAndPlay(O.FileName(), [AWS, aText, VoiceId = O.VoiceId(), Engine = O.Engine(), OutputFormat = O.OutputFormat(),
                              TextType = O.TextType()](const std::string& aFile) {
    TklvHTTP_Amazon_AWS_Client_Polly Client;
    Client.SetAWSOptions(*AWS);
    const std::string Error = Client.TextToSpeech(aText, VoiceId, aFile, Engine, OutputFormat, TextType);
    if (!Client.LastRequestOK()) {
      // Polly refused (bad key, unknown voice, throttling): nothing to play.
      TIdHTTPResponse& Reply = Client.HTTPClient().Response();
      throw EIdHTTPProtocolException(Reply.ResponseCode(), Reply.ResponseText() + ". " + PollyErrorMessage(Error),
                                     Error);
    }
  });
}

} // namespace klv
