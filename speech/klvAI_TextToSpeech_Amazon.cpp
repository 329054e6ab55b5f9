/*
 * Implements the Amazon Polly voice: its options, its request client and the voice that drives
 * them. DoTextToSpeech copies the AWS options into a shared object and captures every request
 * value by copy, so the fetch closure reads nothing of the voice and can run on its own thread.
 * For each text the closure builds a fresh Polly client and posts the JSON body to the endpoint's
 * /v1/speech path, streaming the audio into the given file. A failed reply becomes an HTTP
 * protocol exception that FetchAndPlay reports. PollyErrorMessage pulls the readable message out
 * of the error body for that exception.
 */
#include "speech/klvAI_TextToSpeech_Amazon.h"

#include <cstdio>

#include "json/klvJSON.h"
#include "json/klvJSON_Strings.h"
#include "net/klvNet_Streams.h"

namespace klv {

namespace {

// The message of a Polly error body ({"message":"..."} or {"Message":"..."}), else the body.
std::string PollyErrorMessage(const std::string& aBody) {
  TklvJSON doc(aBody);
  // Lowercase is tried first, so it wins when a body has both; a body with neither is returned as
  // is.
  for (const char* name : {"message", "Message"})
    if (auto node = doc.GetNode(name)) {
      try {
        return UnescapeJSONString(node->AsString());
      } catch (const Exception&) {
        // An escape the unescaper rejects leaves the raw string rather than failing the error
        // report.
        return node->AsString();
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

void TklvTextToSpeechAmazonOptions::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvTextToSpeechAmazonOptions*>(&source)) {
    FAWSOptions->Assign(*s->FAWSOptions);
    // Copies every plain value in one assignment after the owned AWS options, which need their own
    // Assign.
    TklvTextToSpeechAmazonOptions_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// ---- Polly client --------------------------------------------------------------------------

TklvHTTP_Amazon_AWS_Client_Polly::TklvHTTP_Amazon_AWS_Client_Polly(TComponent* aOwner)
    : TklvHTTP_Amazon_AWS_Client(aOwner) {
  AWSOptions().SetService("polly");
}

std::string TklvHTTP_Amazon_AWS_Client_Polly::RequestBody(const std::string& aText, const std::string& aVoiceId,
                                                          const std::string& aEngine, const std::string& aOutputFormat,
                                                          const std::string& aTextType) {
  // Finished string literals: the writer neither quotes nor escapes them again, and a text
  // that begins with "[" or "{" stays a string.
  TklvJSON doc;
  doc.AddPair("Text", QuoteJSONString(aText));
  doc.AddPair("VoiceId", QuoteJSONString(aVoiceId));
  doc.AddPair("Engine", QuoteJSONString(aEngine));
  doc.AddPair("OutputFormat", QuoteJSONString(aOutputFormat));
  doc.AddPair("TextType", QuoteJSONString(aTextType));
  return doc.Text();
}

std::string TklvHTTP_Amazon_AWS_Client_Polly::TextToSpeech(const std::string& aText, const std::string& aVoiceId,
                                                           const std::string& aFileName, const std::string& aEngine,
                                                           const std::string& aOutputFormat,
                                                           const std::string& aTextType) {
  // Reset first, so a request that throws before PostURL returns leaves LastRequestOK false.
  FLastRequestOK = false;
  const std::string url = EndPoint() + "/v1/speech";
  TStringStream body(RequestBody(aText, aVoiceId, aEngine, aOutputFormat, aTextType));
  HTTPClient().Request().SetContentType(klvAWSSignedContentType);
  std::string error;
  {
    // The braces end the file stream before the return, so the file is closed before the caller
    // plays or deletes it.
    TFileStream audio(aFileName, TFileMode::fmCreate);
    FLastRequestOK = PostURL(url, body, audio, error);
  }
  return error;
}

// ---- voice ---------------------------------------------------------------------------------

TklvTextToSpeech_Amazon::TklvTextToSpeech_Amazon(TComponent* aOwner)
    : TklvTextToSpeech(aOwner), FAmazonOptions(std::make_unique<TklvTextToSpeechAmazonOptions>()) {}

TklvTextToSpeech_Amazon::~TklvTextToSpeech_Amazon() = default;

void TklvTextToSpeech_Amazon::DoTextToSpeech(const std::string& aText) {
  const TklvTextToSpeechAmazonOptions& o = *FAmazonOptions;
  // A copy of the credentials, shared by the closure, keeps later option changes and the voice's
  // destruction away from a running fetch.
  auto aws = std::make_shared<TklvHTTP_Amazon_AWS_Options>();
  aws->Assign(o.AWSOptions());
  FetchAndPlay(o.FileName(), [aws, aText, voiceId = o.VoiceId(), engine = o.Engine(), outputFormat = o.OutputFormat(),
                              textType = o.TextType()](const std::string& aFile) {
    TklvHTTP_Amazon_AWS_Client_Polly client;
    client.SetAWSOptions(*aws);
    const std::string error = client.TextToSpeech(aText, voiceId, aFile, engine, outputFormat, textType);
    if (!client.LastRequestOK()) {
      // Polly refused (bad key, unknown voice, throttling): nothing to play.
      TIdHTTPResponse& reply = client.HTTPClient().Response();
      // The error body serves both as part of the message and as the exception's own body
      // argument.
      throw EIdHTTPProtocolException(reply.ResponseCode(), reply.ResponseText() + ". " + PollyErrorMessage(error),
                                     error);
    }
  });
}

} // namespace klv
