// The Google Cloud voice: its options and the component. This build does not speak through the
// service yet: DoTextToSpeech raises "not available yet".
#pragma once

#include <memory>
#include <string>

#include "base/klvClasses.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

class TklvTextToSpeechGoogleOptions : public TPersistent {
public:
  TklvTextToSpeechGoogleOptions() = default;
  void Assign(const TPersistent& Source) override;

  const std::string& AudioEncoding() const { return FAudioEncoding; }
  void SetAudioEncoding(std::string V) { FAudioEncoding = std::move(V); }
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string V) { FFileName = std::move(V); }
  const std::string& Gender() const { return FGender; }
  void SetGender(std::string V) { FGender = std::move(V); }
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(std::string V) { FLanguage = std::move(V); }
  // The service-account key file in JSON, as lines of text.
  TStringList& Settings() { return FSettings; }
  const TStringList& Settings() const { return FSettings; }
  void SetSettings(const TStringList& V) { FSettings.Assign(V); }
  const std::string& VoiceId() const { return FVoiceId; }
  void SetVoiceId(std::string V) { FVoiceId = std::move(V); }

private:
  std::string FAudioEncoding = "MP3";
  std::string FFileName = "klvResponse.mp3";
  std::string FGender = "FEMALE";
  std::string FLanguage = "es-ES";
  TStringList FSettings;
  std::string FVoiceId = "es-ES-Neural2-C";
};

class TklvTextToSpeech_Google : public TklvTextToSpeech {
public:
  explicit TklvTextToSpeech_Google(TComponent* AOwner = nullptr) : TklvTextToSpeech(AOwner) {}

  TklvTextToSpeechGoogleOptions& GoogleOptions() { return FGoogleOptions; }
  const TklvTextToSpeechGoogleOptions& GoogleOptions() const { return FGoogleOptions; }
  void SetGoogleOptions(const TklvTextToSpeechGoogleOptions& V) { FGoogleOptions.Assign(V); }

protected:
  void DoTextToSpeech(const std::string& aText) override;

private:
  TklvTextToSpeechGoogleOptions FGoogleOptions;
};

class TklvTextToSpeechGoogle : public TklvTextToSpeech_Google {
public:
  using TklvTextToSpeech_Google::TklvTextToSpeech_Google;
};

} // namespace klv
