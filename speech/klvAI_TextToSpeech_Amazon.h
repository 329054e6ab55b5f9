// The Amazon Polly voice: each text becomes one signed synthesize-speech request whose audio
// streams into a file; the file is handed to the linked player and deleted afterwards.
#pragma once

#include <memory>
#include <string>

#include "auth/klvHTTP_Amazon_AWS.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

// The values of TklvTextToSpeechAmazonOptions, copied whole by its Assign:
// a field added here is copied too.
struct TklvTextToSpeechAmazonOptions_Values {
  std::string FEngine = "neural";
  std::string FFileName = "klvResponse.mp3";
  std::string FOutputFormat = "mp3";
  std::string FTextType = "text";
  std::string FVoiceId = "Joanna";
};

class TklvTextToSpeechAmazonOptions : public TPersistent, private TklvTextToSpeechAmazonOptions_Values {
public:
  TklvTextToSpeechAmazonOptions();
  ~TklvTextToSpeechAmazonOptions() override;
  void Assign(const TPersistent& source) override;

  // Credentials, region and service ("polly"); its EndPoint reaches another endpoint.
  TklvHTTP_Amazon_AWS_Options& AWSOptions() { return *FAWSOptions; }
  const TklvHTTP_Amazon_AWS_Options& AWSOptions() const { return *FAWSOptions; }
  void SetAWSOptions(const TklvHTTP_Amazon_AWS_Options& v) { FAWSOptions->Assign(v); }
  const std::string& Engine() const { return FEngine; }
  void SetEngine(std::string v) { FEngine = std::move(v); }
  // The file that receives the audio; a relative name resolves against the current directory.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string v) { FFileName = std::move(v); }
  const std::string& OutputFormat() const { return FOutputFormat; }
  void SetOutputFormat(std::string v) { FOutputFormat = std::move(v); }
  const std::string& TextType() const { return FTextType; }
  void SetTextType(std::string v) { FTextType = std::move(v); }
  const std::string& VoiceId() const { return FVoiceId; }
  void SetVoiceId(std::string v) { FVoiceId = std::move(v); }

private:
  std::unique_ptr<TklvHTTP_Amazon_AWS_Options> FAWSOptions;
};

// The request client of Polly's synthesize-speech operation.
class TklvHTTP_Amazon_AWS_Client_Polly : public TklvHTTP_Amazon_AWS_Client {
public:
  explicit TklvHTTP_Amazon_AWS_Client_Polly(TComponent* aOwner = nullptr);

  // One synthesize request; a successful reply's audio is written to aFileName (created or
  // replaced). Returns empty text on success, else Polly's error body (see LastRequestOK).
  std::string TextToSpeech(const std::string& aText, const std::string& aVoiceId, const std::string& aFileName,
                           const std::string& aEngine, const std::string& aOutputFormat, const std::string& aTextType);
  // Whether the last TextToSpeech got a successful reply.
  bool LastRequestOK() const { return FLastRequestOK; }

  // The request body: the five members in order, every value a JSON string escaped once.
  static std::string RequestBody(const std::string& aText, const std::string& aVoiceId, const std::string& aEngine,
                                 const std::string& aOutputFormat, const std::string& aTextType);

private:
  bool FLastRequestOK = false;
};

class TklvTextToSpeech_Amazon : public TklvTextToSpeech {
public:
  explicit TklvTextToSpeech_Amazon(TComponent* aOwner = nullptr);
  ~TklvTextToSpeech_Amazon() override;

  TklvTextToSpeechAmazonOptions& AmazonOptions() { return *FAmazonOptions; }
  const TklvTextToSpeechAmazonOptions& AmazonOptions() const { return *FAmazonOptions; }
  void SetAmazonOptions(const TklvTextToSpeechAmazonOptions& v) { FAmazonOptions->Assign(v); }

protected:
  // Fetches the audio into AmazonOptions.FileName, plays it on the linked player and deletes
  // it. An error reply of Polly raises EIdHTTPProtocolException with Polly's status and message;
  // nothing is played then and the file is deleted.
  void DoTextToSpeech(const std::string& aText) override;

private:
  std::unique_ptr<TklvTextToSpeechAmazonOptions> FAmazonOptions;
};

// The published form of the Amazon voice.
class TklvTextToSpeechAmazon : public TklvTextToSpeech_Amazon {
public:
  using TklvTextToSpeech_Amazon::TklvTextToSpeech_Amazon;
};

} // namespace klv
