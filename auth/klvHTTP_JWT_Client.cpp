#include "auth/klvHTTP_JWT_Client.h"

#include <exception>

#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"
#include "base/klvStrUtils.h"

namespace klv {

void TklvHTTP_JWT_Client_ES_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWT_Client_ES_Options*>(&Source)) {
    TklvHTTP_JWT_Client_ES_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvHTTP_JWT_Client_HS_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWT_Client_HS_Options*>(&Source)) {
    TklvHTTP_JWT_Client_HS_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvHTTP_JWT_Client_RS_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWT_Client_RS_Options*>(&Source)) {
    TklvHTTP_JWT_Client_RS_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

void TklvHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWT_Client_Algorithms_Options*>(&Source)) {
    TklvHTTP_JWT_Client_Algorithms_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

TklvHTTP_JWT_Client_Options::TklvHTTP_JWT_Client_Options() = default;
TklvHTTP_JWT_Client_Options::~TklvHTTP_JWT_Client_Options() = default;

void TklvHTTP_JWT_Client_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_JWT_Client_Options*>(&Source)) {
    TklvHTTP_JWT_Client_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------

TklvHTTPComponentClient_JWT::TklvHTTPComponentClient_JWT(TComponent* AOwner)
    : TklvHTTPComponentClientAuthToken_Base(AOwner), FJWTOptions(std::make_unique<TklvHTTP_JWT_Client_Options>()) {}

TklvHTTPComponentClient_JWT::~TklvHTTPComponentClient_JWT() = default;

std::string TklvHTTPComponentClient_JWT::Sign() {
  auto& Options = *FJWTOptions;
  if (Options.RefreshTokenAfter() > 0) {
    const auto Now = FClock ? FClock() : std::chrono::system_clock::now();
    const int64_t Seconds = std::chrono::duration_cast<std::chrono::seconds>(Now.time_since_epoch()).count();
    Options.Payload().Setiat(Seconds);
    Options.Payload().Setexp(Seconds + Options.RefreshTokenAfter());
  }
  switch (Options.Header().alg()) {
  case jwtHS256: case jwtHS384: case jwtHS512: return DoSignHS();
  case jwtRS256: case jwtRS384: case jwtRS512: return DoSignRS();
  case jwtES256: case jwtES384: case jwtES512: return DoSignES();
  default: return {};
  }
}

void TklvHTTPComponentClient_JWT::Start() {
  std::string Token;
  try {
    Token = Sign();
  } catch (const std::exception& E) {
    DoAuthTokenError("JWT Error", E.what(), "");
    return;
  }
  if (Token.empty()) DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  else DoAuthToken("Bearer", Token, "");
}

std::string TklvHTTPComponentClient_JWT::SigningInput() {
  auto& Options = *FJWTOptions;
  Options.OpenSSL_Options().Apply();
  const std::string Header = Options.Header().JSONText();
  const std::string Payload = Options.Payload().JSONText();
  // One buffer for the whole token: the two parts, then the signature (at most 512 bytes, an
  // RSA 4096 signature) that the signers append.
  std::string Input;
  Input.reserve((Header.size() + Payload.size() + 2) / 3 * 4 + 2 + 700);
  Base64Append(Input, Header, TBase64Alphabet::b64URL, false);
  Input += '.';
  Base64Append(Input, Payload, TBase64Alphabet::b64URL, false);
  return Input;
}

std::string TklvHTTPComponentClient_JWT::DoSignHS() {
  std::string Token = SigningInput();
  if (!FHMAC) FHMAC = std::make_unique<TklvHTTP_JWT_HMAC>();
  const std::string& Secret = FJWTOptions->Algorithms().HS().Secret();
  const std::string Signature = FHMAC->Sign(FJWTOptions->Header().alg(), Token, Secret);
  Token += '.';
  Base64Append(Token, Signature, TBase64Alphabet::b64URL, false);
  return Token;
}

std::string TklvHTTPComponentClient_JWT::DoSignRS() {
  std::string Token = SigningInput();
  if (!FRSA) FRSA = std::make_unique<TklvHTTP_JWT_RSA>();
  const std::string Key = FJWTOptions->Algorithms().RS().PrivateKey().Text();
  const std::string Signature = FRSA->Sign(FJWTOptions->Header().alg(), Token, Key);
  Token += '.';
  Base64Append(Token, Signature, TBase64Alphabet::b64URL, false);
  return Token;
}

std::string TklvHTTPComponentClient_JWT::DoSignES() {
  std::string Token = SigningInput();
  if (!FES) FES = std::make_unique<TklvHTTP_JWT_ES>();
  const std::string Key = FJWTOptions->Algorithms().ES().PrivateKey().Text();
  const std::string Signature = FES->Sign(FJWTOptions->Header().alg(), Token, Key);
  Token += '.';
  Base64Append(Token, Signature, TBase64Alphabet::b64URL, false);
  return Token;
}

} // namespace klv
