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

std::string Quoted(std::string_view aText) { return "\"" + EscapeJSONString(aText) + "\""; }

// The decoded text of a string member, or "" when absent.
std::string Member(const TklvJSON& aDoc, std::string_view aName, bool& aFound) {
  auto Node = aDoc.GetNode(aName);
  aFound = static_cast<bool>(Node);
  return Node ? UnescapeJSONString(Node->AsString()) : std::string();
}

} // namespace

TklvTextToSpeechGoogleOptions::TklvTextToSpeechGoogleOptions() : FSettings(std::make_unique<TStringList>()) {}
TklvTextToSpeechGoogleOptions::~TklvTextToSpeechGoogleOptions() = default;

void TklvTextToSpeechGoogleOptions::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvTextToSpeechGoogleOptions*>(&Source)) {
    FSettings->Assign(*S->FSettings);
    TklvTextToSpeechGoogleOptions_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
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
    const std::string Assertion = JWT->Sign();
    TStringStream Body(R"({"assertion": ")" + Assertion +
                       R"(", "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})");
    std::string Reply;
    {
      TklvIdHTTP Http;
      Reply = Http.Post(aTokenURL, Body);
    }
    const TklvJSON Doc(Reply);
    if (auto Node = Doc.GetNode("access_token")) Token = UnescapeJSONString(Node->AsString());
    if (auto ExpiresIn = Doc.GetNode("expires_in"))
      Expires = Now() + std::chrono::seconds(ExpiresIn->AsInt64() / 2);
    else
      Expires = Now() + std::chrono::seconds(1);
    return Token;
  }
};

TklvTextToSpeech_Google::TklvTextToSpeech_Google(TComponent* AOwner)
    : TklvTextToSpeech(AOwner),
      FGoogleOptions(std::make_unique<TklvTextToSpeechGoogleOptions>()),
      FTokens(std::make_shared<TTokens>()) {}

TklvTextToSpeech_Google::~TklvTextToSpeech_Google() = default;

void TklvTextToSpeech_Google::SetClock(TklvJWTClock aClock) {
  std::lock_guard<std::mutex> hold(FTokens->Lock);
  FTokens->Clock = std::move(aClock);
  if (FTokens->JWT) FTokens->JWT->SetClock(FTokens->Clock);
}

std::string TklvTextToSpeech_Google::SynthesizeBody(const std::string& aText) const {
  const auto& O = *FGoogleOptions;
  TklvJSON Doc;
  // Each value is a finished string literal: never quoted again nor taken as raw JSON.
  Doc.AddObject("input")->JSONObject()->AddPair("text", Quoted(aText));
  auto Voice = Doc.AddObject("voice")->JSONObject();
  Voice->AddPair("languageCode", Quoted(O.Language()));
  Voice->AddPair("name", Quoted(O.VoiceId()));
  Voice->AddPair("ssmlGender", Quoted(O.Gender()));
  Doc.AddObject("audioConfig")->JSONObject()->AddPair("audioEncoding", Quoted(O.AudioEncoding()));
  return Doc.Text();
}

void TklvTextToSpeech_Google::SetUpJWTClient() {
  std::lock_guard<std::mutex> hold(FTokens->Lock);
  if (FTokens->JWT) return;
  const std::string Text = FGoogleOptions->Settings().Text();
  // Nothing is kept when the settings are empty, so the next text sets up again.
  if (Text.empty()) throw Exception("Google JSON Settings cannot be empty!!!!");
  auto JWT = std::make_unique<TklvHTTPComponentClient_JWT>();
  auto& O = JWT->JWTOptions();
  O.Header().Setalg(jwtRS256);
  O.SetRefreshTokenAfter(3600);
  O.Payload().AddKeyValue("scope", kScope);
  const TklvJSON Settings(Text);
  bool Found = false;
  std::string Value = Member(Settings, "client_email", Found);
  if (Found) {
    O.Payload().Setiss(Value);
    O.Payload().Setsub(Value);
  }
  Value = Member(Settings, "token_uri", Found);
  if (Found) O.Payload().Setaud(Value);
  Value = Member(Settings, "private_key_id", Found);
  if (Found) O.Header().Setkid(Value);
  // The key's escaped line breaks become real ones; the key list joins its lines with CR LF.
  Value = Member(Settings, "private_key", Found);
  if (Found) O.Algorithms().RS().PrivateKey().SetText(Value);
  JWT->SetClock(FTokens->Clock);
  FTokens->JWT = std::move(JWT);
}

void TklvTextToSpeech_Google::DoTextToSpeech(const std::string& aText) {
  // Set up here, so that empty settings fail at once, on the caller's thread.
  SetUpJWTClient();
  const auto& O = *FGoogleOptions;
  FetchAndPlay(O.FileName(), [Tokens = FTokens, TokenURL = O.TokenURL(), URL = "https://" + O.Host() + "/v1/text:synthesize",
                              Body = SynthesizeBody(aText)](const std::string& aFile) {
    TklvIdHTTP Http;
    Http.Request().SetContentType("application/json; charset=utf-8");
    Http.Request().CustomHeaders().Add("Authorization: Bearer " + Tokens->Get(TokenURL));
    TStringStream Request(Body);
    const std::string Reply = Http.Post(URL, Request);
    const TklvJSON Doc(Reply);
    std::string Audio;
    if (auto Content = Doc.GetNode("audioContent")) Audio = UnescapeJSONString(Content->AsString());
    TFileStream File(aFile, TFileMode::fmCreate);
    TIdDecoderMIME::DecodeStream(Audio, File);
  });
}

} // namespace klv
