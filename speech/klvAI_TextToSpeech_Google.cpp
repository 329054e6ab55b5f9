#include "speech/klvAI_TextToSpeech_Google.h"

#include <cstdio>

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

TklvTextToSpeech_Google::TklvTextToSpeech_Google(TComponent* AOwner)
    : TklvTextToSpeech(AOwner), FGoogleOptions(std::make_unique<TklvTextToSpeechGoogleOptions>()) {}

TklvTextToSpeech_Google::~TklvTextToSpeech_Google() = default;

void TklvTextToSpeech_Google::SetClock(TklvJWTClock aClock) {
  FClock = std::move(aClock);
  if (FJWT) FJWT->SetClock(FClock);
}

std::chrono::system_clock::time_point TklvTextToSpeech_Google::Now() const {
  return FClock ? FClock() : std::chrono::system_clock::now();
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

TklvHTTPComponentClient_JWT& TklvTextToSpeech_Google::JWTClient() {
  if (FJWT) return *FJWT;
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
  JWT->SetClock(FClock);
  FJWT = std::move(JWT);
  return *FJWT;
}

std::string TklvTextToSpeech_Google::GetAccessToken() {
  if (!FJWTToken.empty() && Now() <= FJWTExpires) return FJWTToken;
  FJWTExpires = {};
  const std::string Assertion = JWTClient().Sign();
  TStringStream Body(R"({"assertion": ")" + Assertion +
                     R"(", "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})");
  std::string Reply;
  {
    TklvIdHTTP Http;
    Reply = Http.Post(FGoogleOptions->TokenURL(), Body);
  }
  const TklvJSON Doc(Reply);
  if (auto Token = Doc.GetNode("access_token")) FJWTToken = UnescapeJSONString(Token->AsString());
  if (auto ExpiresIn = Doc.GetNode("expires_in"))
    FJWTExpires = Now() + std::chrono::seconds(ExpiresIn->AsInt64() / 2);
  else
    FJWTExpires = Now() + std::chrono::seconds(1);
  return FJWTToken;
}

void TklvTextToSpeech_Google::DoTextToSpeech(const std::string& aText) {
  const auto& O = *FGoogleOptions;
  TklvIdHTTP Http;
  Http.Request().SetContentType("application/json; charset=utf-8");
  Http.Request().CustomHeaders().Add("Authorization: Bearer " + GetAccessToken());
  TStringStream Body(SynthesizeBody(aText));
  const std::string Reply = Http.Post("https://" + O.Host() + "/v1/text:synthesize", Body);
  const TklvJSON Doc(Reply);
  std::string Audio;
  if (auto Content = Doc.GetNode("audioContent")) Audio = UnescapeJSONString(Content->AsString());

  const std::string FileName = O.FileName();
  try {
    {
      TFileStream File(FileName, TFileMode::fmCreate);
      TIdDecoderMIME::DecodeStream(Audio, File);
    }
    DoPlay(FileName);
  } catch (...) {
    std::remove(FileName.c_str());
    throw;
  }
  std::remove(FileName.c_str()); // a failed deletion is ignored
}

} // namespace klv
