#include "speech/klvAI_TextToSpeech_Google.h"

#include <cstdio>
#include <mutex>

#include "http/klvHTTP_Client.h"
#include "json/klvJSON.h"
#include "net/klvNet_Coder.h"
#include "net/klvNet_Streams.h"

namespace klv {

namespace {

constexpr const char* kScope = "https://www.googleapis.com/auth/cloud-platform";

// The decoded text of a string member, or "" when absent.
std::string Member(const TklvJSON& aDoc, std::string_view aName, bool& aFound) {
  auto node = aDoc.GetNode(aName);
  aFound = static_cast<bool>(node);
  return node ? UnescapeJSONString(node->AsString()) : std::string();
}

} // namespace

TklvTextToSpeechGoogleOptions::TklvTextToSpeechGoogleOptions() : FSettings(std::make_unique<TStringList>()) {}
TklvTextToSpeechGoogleOptions::~TklvTextToSpeechGoogleOptions() = default;

void TklvTextToSpeechGoogleOptions::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvTextToSpeechGoogleOptions*>(&source)) {
    FSettings->Assign(*s->FSettings);
    TklvTextToSpeechGoogleOptions_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// ---------------------------------------------------------------------------------------------

// The JWT client and the access token it obtains. A fetch on another thread asks for the token
// while the main thread may change the clock: the lock keeps them apart.
struct TklvTextToSpeech_Google::TTokens {
  std::mutex Lock;
  std::unique_ptr<TklvHTTPComponentClient_JWT> JWT;
  std::string Token;
  std::chrono::system_clock::time_point Expires{};
  TklvJWTClock Clock;

  std::chrono::system_clock::time_point Now() const { return Clock ? Clock() : std::chrono::system_clock::now(); }

  // A valid access token, exchanged anew when the cached one is past its time.
  std::string Get(const std::string& aTokenURL) {
    std::lock_guard<std::mutex> hold(Lock);
    if (!Token.empty() && Now() <= Expires) return Token;
    Expires = {};
    const std::string aAssertion = JWT->Sign();
    TStringStream body(R"({"assertion": ")" + aAssertion +
                       R"(", "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})");
    std::string reply;
    {
      TklvIdHTTP http;
      reply = http.Post(aTokenURL, body);
    }
    const TklvJSON doc(reply);
    if (auto node = doc.GetNode("access_token")) Token = UnescapeJSONString(node->AsString());
    if (auto expiresIn = doc.GetNode("expires_in")) Expires = Now() + std::chrono::seconds(expiresIn->AsInt64() / 2);
    else Expires = Now() + std::chrono::seconds(1);
    return Token;
  }
};

TklvTextToSpeech_Google::TklvTextToSpeech_Google(TComponent* aOwner)
    : TklvTextToSpeech(aOwner),
      FGoogleOptions(std::make_unique<TklvTextToSpeechGoogleOptions>()),
      FTokens(std::make_shared<TTokens>()) {}

TklvTextToSpeech_Google::~TklvTextToSpeech_Google() = default;

void TklvTextToSpeech_Google::SetClock(TklvJWTClock aClock) {
  std::lock_guard<std::mutex> hold(FTokens->Lock);
  FTokens->Clock = std::move(aClock);
  if (FTokens->JWT) FTokens->JWT->SetClock(FTokens->Clock);
}

std::string TklvTextToSpeech_Google::SynthesizeBody(const std::string& aText) const {
  const auto& o = *FGoogleOptions;
  TklvJSON doc;
  // Each value is a finished string literal: never quoted again nor taken as raw JSON.
  doc.AddObject("input")->JSONObject()->AddPair("text", QuoteJSONString(aText));
  auto aVoice = doc.AddObject("voice")->JSONObject();
  aVoice->AddPair("languageCode", QuoteJSONString(o.Language()));
  aVoice->AddPair("name", QuoteJSONString(o.VoiceId()));
  aVoice->AddPair("ssmlGender", QuoteJSONString(o.Gender()));
  doc.AddObject("audioConfig")->JSONObject()->AddPair("audioEncoding", QuoteJSONString(o.AudioEncoding()));
  return doc.Text();
}

void TklvTextToSpeech_Google::SetUpJWTClient() {
  std::lock_guard<std::mutex> hold(FTokens->Lock);
  if (FTokens->JWT) return;
  const std::string aText = FGoogleOptions->Settings().Text();
  // Nothing is kept when the settings are empty, so the next text sets up again.
  if (aText.empty()) throw Exception("Google JSON Settings cannot be empty!!!!");
  auto jwt = std::make_unique<TklvHTTPComponentClient_JWT>();
  auto& o = jwt->JWTOptions();
  o.Header().Setalg(jwtRS256);
  o.SetRefreshTokenAfter(3600);
  o.Payload().AddKeyValue("scope", kScope);
  const TklvJSON settings(aText);
  bool found = false;
  std::string value = Member(settings, "client_email", found);
  if (found) {
    o.Payload().Setiss(value);
    o.Payload().Setsub(value);
  }
  value = Member(settings, "token_uri", found);
  if (found) o.Payload().Setaud(value);
  value = Member(settings, "private_key_id", found);
  if (found) o.Header().Setkid(value);
  // The key's escaped line breaks become real ones; the key list joins its lines with CR LF.
  value = Member(settings, "private_key", found);
  if (found) o.Algorithms().RS().PrivateKey().SetText(value);
  jwt->SetClock(FTokens->Clock);
  FTokens->JWT = std::move(jwt);
}

void TklvTextToSpeech_Google::DoTextToSpeech(const std::string& aText) {
  // Set up here, so that empty settings fail at once, on the caller's thread.
  SetUpJWTClient();
  const auto& o = *FGoogleOptions;
  FetchAndPlay(o.FileName(),
               [tokens = FTokens, tokenUrl = o.TokenURL(), url = "https://" + o.Host() + "/v1/text:synthesize",
                body = SynthesizeBody(aText)](const std::string& aFile) {
                 TklvIdHTTP http;
                 http.Request().SetContentType("application/json; charset=utf-8");
                 http.Request().CustomHeaders().Add("Authorization: Bearer " + tokens->Get(tokenUrl));
                 TStringStream request(body);
                 const std::string reply = http.Post(url, request);
                 const TklvJSON doc(reply);
                 std::string audio;
                 if (auto content = doc.GetNode("audioContent")) audio = UnescapeJSONString(content->AsString());
                 TFileStream file(aFile, TFileMode::fmCreate);
                 TIdDecoderMIME::DecodeStream(audio, file);
               });
}

} // namespace klv
