// The Amazon Polly voice: its options and the component. This build does not speak through the
// service yet: DoTextToSpeech raises "not available yet".
#pragma once

#include <string>

#include "base/klvClasses.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

// Credentials, region and service code of the voice's requests.
class TklvTextToSpeechAmazonAWSOptions : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  const std::string& AccessKey() const { return FAccessKey; }
  void SetAccessKey(std::string V) { FAccessKey = std::move(V); }
  const std::string& Region() const { return FRegion; }
  void SetRegion(std::string V) { FRegion = std::move(V); }
  const std::string& SecretKey() const { return FSecretKey; }
  void SetSecretKey(std::string V) { FSecretKey = std::move(V); }
  const std::string& Service() const { return FService; }
  void SetService(std::string V) { FService = std::move(V); }

private:
  std::string FAccessKey;
  std::string FRegion = "us-east-1";
  std::string FSecretKey;
  std::string FService = "polly";
};

class TklvTextToSpeechAmazonOptions : public TPersistent {
public:
  void Assign(const TPersistent& Source) override;

  TklvTextToSpeechAmazonAWSOptions& AWSOptions() { return FAWSOptions; }
  const TklvTextToSpeechAmazonAWSOptions& AWSOptions() const { return FAWSOptions; }
  void SetAWSOptions(const TklvTextToSpeechAmazonAWSOptions& V) { FAWSOptions.Assign(V); }
  const std::string& Engine() const { return FEngine; }
  void SetEngine(std::string V) { FEngine = std::move(V); }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string V) { FFileName = std::move(V); }
  const std::string& OutputFormat() const { return FOutputFormat; }
  void SetOutputFormat(std::string V) { FOutputFormat = std::move(V); }
  const std::string& TextType() const { return FTextType; }
  void SetTextType(std::string V) { FTextType = std::move(V); }
  const std::string& VoiceId() const { return FVoiceId; }
  void SetVoiceId(std::string V) { FVoiceId = std::move(V); }

private:
  TklvTextToSpeechAmazonAWSOptions FAWSOptions;
  std::string FEngine = "neural";
  std::string FFileName = "klvResponse.mp3";
  std::string FOutputFormat = "mp3";
  std::string FTextType = "text";
  std::string FVoiceId = "Joanna";
};

class TklvTextToSpeech_Amazon : public TklvTextToSpeech {
public:
  explicit TklvTextToSpeech_Amazon(TComponent* AOwner = nullptr) : TklvTextToSpeech(AOwner) {}

  TklvTextToSpeechAmazonOptions& AmazonOptions() { return FAmazonOptions; }
  const TklvTextToSpeechAmazonOptions& AmazonOptions() const { return FAmazonOptions; }
  void SetAmazonOptions(const TklvTextToSpeechAmazonOptions& V) { FAmazonOptions.Assign(V); }

protected:
  void DoTextToSpeech(const std::string& aText) override;

private:
  TklvTextToSpeechAmazonOptions FAmazonOptions;
};

class TklvTextToSpeechAmazon : public TklvTextToSpeech_Amazon {
public:
  using TklvTextToSpeech_Amazon::TklvTextToSpeech_Amazon;
};

} // namespace klv
