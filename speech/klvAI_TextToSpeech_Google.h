// The Google Cloud voice: each text becomes one "text:synthesize" request with a bearer token
// obtained through the JWT-bearer grant of a service account (an RS256 assertion exchanged at
// the token endpoint, cached for half its announced lifetime). The Base64 audio of the reply is
// written to a file, handed to the linked player and deleted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "auth/klvHTTP_JWT_Client.h"
#include "speech/klvAI_TextToSpeech.h"

namespace klv {

// The values of TklvTextToSpeechGoogleOptions, copied whole by its Assign:
// a field added here is copied too.
struct TklvTextToSpeechGoogleOptions_Values {
  std::string FAudioEncoding = "MP3";
  std::string FFileName = "klvResponse.mp3";
  std::string FGender = "FEMALE";
  std::string FLanguage = "es-ES";
  std::string FVoiceId = "es-ES-Neural2-C";
  std::string FHost = "texttospeech.googleapis.com";
  std::string FTokenURL = "https://oauth2.googleapis.com/token";
};

class TklvTextToSpeechGoogleOptions : public TPersistent, private TklvTextToSpeechGoogleOptions_Values {
public:
  TklvTextToSpeechGoogleOptions();
  ~TklvTextToSpeechGoogleOptions() override;
  // Copies every property.
  void Assign(const TPersistent& source) override;

  // audioConfig.audioEncoding of the request.
  const std::string& AudioEncoding() const { return FAudioEncoding; }
  void SetAudioEncoding(std::string v) { FAudioEncoding = std::move(v); }
  // The file that receives the audio; a relative name resolves against the current directory.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string v) { FFileName = std::move(v); }
  // voice.ssmlGender of the request.
  const std::string& Gender() const { return FGender; }
  void SetGender(std::string v) { FGender = std::move(v); }
  // voice.languageCode of the request.
  const std::string& Language() const { return FLanguage; }
  void SetLanguage(std::string v) { FLanguage = std::move(v); }
  // The service-account key file (JSON) as lines of text: client_email, token_uri,
  // private_key_id and private_key are read.
  TStringList& Settings() { return *FSettings; }
  const TStringList& Settings() const { return *FSettings; }
  void SetSettings(const TStringList& v) { FSettings->Assign(v); }
  // voice.name of the request.
  const std::string& VoiceId() const { return FVoiceId; }
  void SetVoiceId(std::string v) { FVoiceId = std::move(v); }
  // Host (optionally with ":port") of the speech service; requests go to
  // "https://" + Host + "/v1/text:synthesize".
  const std::string& Host() const { return FHost; }
  void SetHost(std::string v) { FHost = std::move(v); }
  // The token endpoint the assertion is exchanged at.
  const std::string& TokenURL() const { return FTokenURL; }
  void SetTokenURL(std::string v) { FTokenURL = std::move(v); }

private:
  std::unique_ptr<TStringList> FSettings;
};

class TklvTextToSpeech_Google : public TklvTextToSpeech {
public:
  explicit TklvTextToSpeech_Google(TComponent* aOwner = nullptr);
  ~TklvTextToSpeech_Google() override;

  TklvTextToSpeechGoogleOptions& GoogleOptions() { return *FGoogleOptions; }
  const TklvTextToSpeechGoogleOptions& GoogleOptions() const { return *FGoogleOptions; }
  void SetGoogleOptions(const TklvTextToSpeechGoogleOptions& v) { FGoogleOptions->Assign(v); }

  // The request body of a text: input.text, voice.languageCode, voice.name, voice.ssmlGender and
  // audioConfig.audioEncoding, every value a JSON string escaped once; plain ASCII.
  std::string SynthesizeBody(const std::string& aText) const;

  // Replaces the clock of the token cache and of the assertion's iat and exp (empty: the
  // system clock).
  void SetClock(TklvJWTClock aClock);

protected:
  // Obtains the audio into GoogleOptions.FileName (asynchronous: on a thread of its own), plays
  // it on the linked player and deletes the file. An error reply of the token endpoint or of the speech service raises
  // EIdHTTPProtocolException carrying the service's message; empty Settings at the first
  // exchange raise "Google JSON Settings cannot be empty!!!!" (and the set-up is tried again at
  // the next text).
  void DoTextToSpeech(const std::string& aText) override;

private:
  // The JWT client and the access token it obtains, shared with fetches on other threads.
  struct TTokens;
  // Sets up the JWT client from the settings on first need.
  void SetUpJWTClient();

  std::unique_ptr<TklvTextToSpeechGoogleOptions> FGoogleOptions;
  std::shared_ptr<TTokens> FTokens;
};

// The published form.
class TklvTextToSpeechGoogle : public TklvTextToSpeech_Google {
public:
  using TklvTextToSpeech_Google::TklvTextToSpeech_Google;
};

} // namespace klv
