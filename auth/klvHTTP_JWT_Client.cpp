/*
 * Holds the JWT client's nested options and turns them into a signed token on request. Sign stamps
 * iat and exp when a refresh period is set, then picks the signer family from the header's alg.
 * Each DoSign builds "header.payload" through SigningInput, creates its signer once and keeps it,
 * and appends ".signature" in base64url. Start wraps Sign and reports either the token or the
 * failure.
 */
#include "auth/klvHTTP_JWT_Client.h"

#include <exception>

#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"
#include "base/klvStrUtils.h"

namespace klv {

void TklvHTTP_JWT_Client_ES_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWT_Client_ES_Options*>(&source)) {
    // The values struct is copied as a whole; any other source type goes to TPersistent::Assign.
    TklvHTTP_JWT_Client_ES_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvHTTP_JWT_Client_HS_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWT_Client_HS_Options*>(&source)) {
    TklvHTTP_JWT_Client_HS_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvHTTP_JWT_Client_RS_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWT_Client_RS_Options*>(&source)) {
    TklvHTTP_JWT_Client_RS_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

void TklvHTTP_JWT_Client_Algorithms_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWT_Client_Algorithms_Options*>(&source)) {
    TklvHTTP_JWT_Client_Algorithms_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

TklvHTTP_JWT_Client_Options::TklvHTTP_JWT_Client_Options() = default;
TklvHTTP_JWT_Client_Options::~TklvHTTP_JWT_Client_Options() = default;

void TklvHTTP_JWT_Client_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_JWT_Client_Options*>(&source)) {
    TklvHTTP_JWT_Client_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// ---------------------------------------------------------------------------------------------

TklvHTTPComponentClient_JWT::TklvHTTPComponentClient_JWT(TComponent* aOwner)
    : TklvHTTPComponentClientAuthToken_Base(aOwner), FJWTOptions(std::make_unique<TklvHTTP_JWT_Client_Options>()) {}

TklvHTTPComponentClient_JWT::~TklvHTTPComponentClient_JWT() = default;

std::string TklvHTTPComponentClient_JWT::Sign() {
  auto& options = *FJWTOptions;
  // Writes iat and exp into the stored payload, so they remain after the call: with the clock at
  // 1000000 seconds and 3600, iat is 1000000 and exp 1003600.
  if (options.RefreshTokenAfter() > 0) {
    const auto aNow = FClock ? FClock() : std::chrono::system_clock::now();
    const int64_t aSeconds = std::chrono::duration_cast<std::chrono::seconds>(aNow.time_since_epoch()).count();
    options.Payload().Setiat(aSeconds);
    options.Payload().Setexp(aSeconds + options.RefreshTokenAfter());
  }
  switch (options.Header().alg()) {
  case jwtHS256:
  case jwtHS384:
  case jwtHS512: return DoSignHS();
  case jwtRS256:
  case jwtRS384:
  case jwtRS512: return DoSignRS();
  case jwtES256:
  case jwtES384:
  case jwtES512: return DoSignES();
  // jwtNone and any value outside the enum give "", which Start reports as an error.
  default: return {};
  }
}

void TklvHTTPComponentClient_JWT::Start() {
  std::string token;
  try {
    token = Sign();
  } catch (const std::exception& e) {
    DoAuthTokenError("JWT Error", e.what(), "");
    return;
  }
  if (token.empty()) DoAuthTokenError("JWT Error", "JWT Token cannot be empty.", "");
  else DoAuthToken("Bearer", token, "");
}

std::string TklvHTTPComponentClient_JWT::SigningInput() {
  auto& options = *FJWTOptions;
  // The OpenSSL options are applied on every signing, before the texts are built.
  options.OpenSSL_Options().Apply();
  const std::string header = options.Header().JSONText();
  const std::string payload = options.Payload().JSONText();
  // One buffer for the whole token: the two parts, then the signature (at most 512 bytes, an
  // RSA 4096 signature) that the signers append.
  std::string input;
  // Room for both parts in base64 (their joined length over 3, rounded up, times 4), the two dots
  // and 700 characters for the signature, since 512 bytes take 683: a 27-byte header and 50-byte
  // payload reserve 104+2+700 = 806.
  input.reserve((header.size() + payload.size() + 2) / 3 * 4 + 2 + 700);
  Base64Append(input, header, TBase64Alphabet::b64URL, false);
  input += '.';
  Base64Append(input, payload, TBase64Alphabet::b64URL, false);
  return input;
}

std::string TklvHTTPComponentClient_JWT::DoSignHS() {
  std::string token = SigningInput();
  // Created on the first HS signing and reused by later ones.
  if (!FHMAC) FHMAC = std::make_unique<TklvHTTP_JWT_HMAC>();
  const std::string& secret = FJWTOptions->Algorithms().HS().Secret();
  // The header's alg picks the hash width; the signature covers exactly the "header.payload" text
  // built so far.
  const std::string signature = FHMAC->Sign(FJWTOptions->Header().alg(), token, secret);
  token += '.';
  // Same encoding as the two parts, base64url without padding, giving the three dot-separated
  // parts of the token.
  Base64Append(token, signature, TBase64Alphabet::b64URL, false);
  return token;
}

std::string TklvHTTPComponentClient_JWT::DoSignRS() {
  std::string token = SigningInput();
  if (!FRSA) FRSA = std::make_unique<TklvHTTP_JWT_RSA>();
  // The key's lines are read as one text through Text and handed to the signer.
  const std::string key = FJWTOptions->Algorithms().RS().PrivateKey().Text();
  const std::string signature = FRSA->Sign(FJWTOptions->Header().alg(), token, key);
  token += '.';
  Base64Append(token, signature, TBase64Alphabet::b64URL, false);
  return token;
}

std::string TklvHTTPComponentClient_JWT::DoSignES() {
  std::string token = SigningInput();
  if (!FES) FES = std::make_unique<TklvHTTP_JWT_ES>();
  const std::string key = FJWTOptions->Algorithms().ES().PrivateKey().Text();
  const std::string signature = FES->Sign(FJWTOptions->Header().alg(), token, key);
  token += '.';
  Base64Append(token, signature, TBase64Alphabet::b64URL, false);
  return token;
}

} // namespace klv
