/*
 * Checks a compact token step by step and stops at the first failure. It checks the split into
 * three parts, that header and payload are JSON objects, and the header's alg text against the
 * expected algorithm. It then checks the signature through a fresh signer of that family, and last
 * the exp and nbf claims against aNow. So a token with a bad signature gets jwtBadSignature even
 * when its times are also unreadable.
 */
#include "auth/klvHTTP_JWT_Validate.h"

#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"

namespace klv {

namespace {

// The JSON object a base64url part holds; false when it does not decode or is not an object.
bool ReadPart(const std::string& aPart, TklvJSON& aDoc) {
  std::string text;
  try {
    text = DecodeBase64URL(aPart);
  } catch (const EConvertError&) {
    return false;
  }
  const size_t first = text.find_first_not_of(" \t\r\n");
  // An empty or blank part fails here, as does a JSON array or a scalar.
  if (first == std::string::npos || text[first] != '{') return false;
  aDoc.Read(text);
  return true;
}

// A time claim: absent (true, aPresent false), a number (true), anything else (false).
bool ReadTime(const TklvJSON& aDoc, const char* aName, bool& aPresent, double& aSeconds) {
  const IklvObjectJSON node = aDoc.GetNode(aName);
  aPresent = node != nullptr;
  if (!aPresent) return true;
  if (node->JSONType() != TklvJSONtype::klvJSONNumber) return false;
  try {
    aSeconds = node->AsDouble();
  } catch (const Exception&) {
    return false;
  }
  return true;
}

bool SignatureValid(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                    const std::string& aSignature, const std::string& aKey) {
  switch (aAlgorithm) {
  case jwtHS256:
  case jwtHS384:
  // A new signer for each call, so no secret or key state is kept between tokens.
  case jwtHS512: return TklvHTTP_JWT_HMAC().Validate(aAlgorithm, aHeader, aPayload, aSignature, aKey);
  case jwtRS256:
  case jwtRS384:
  case jwtRS512: return TklvHTTP_JWT_RSA().Validate(aAlgorithm, aHeader, aPayload, aSignature, aKey);
  case jwtES256:
  case jwtES384:
  case jwtES512: return TklvHTTP_JWT_ES().Validate(aAlgorithm, aHeader, aPayload, aSignature, aKey);
  default: throw EklvJWTError("Unsupported signing algorithm!");
  }
}

} // namespace

TklvHTTP_JWT_Verdict ValidateJWT(const std::string& aToken, TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aKey,
                                 int64_t aLeewaySeconds, std::chrono::system_clock::time_point aNow) {
  if (aAlgorithm == jwtNone) throw EklvJWTError("A token without a signature is never valid.");

  const size_t dot1 = aToken.find('.');
  const size_t dot2 = dot1 == std::string::npos ? dot1 : aToken.find('.', dot1 + 1);
  // Exactly two dots are needed. For "a.b.c", dot1 is 1 and dot2 is 3; "a.b" and "a.b.c.d" are
  // malformed, while empty parts pass on to the checks below.
  if (dot2 == std::string::npos || aToken.find('.', dot2 + 1) != std::string::npos) return jwtMalformed;
  const std::string header = aToken.substr(0, dot1);
  const std::string payload = aToken.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string signature = aToken.substr(dot2 + 1);

  TklvJSON headerDoc, payloadDoc;
  if (!ReadPart(header, headerDoc) || !ReadPart(payload, payloadDoc)) return jwtMalformed;

  // The algorithm is the peer's choice, never the token's.
  const IklvObjectJSON aAlg = headerDoc.GetNode("alg");
  std::string algText;
  try {
    if (aAlg && aAlg->JSONType() == TklvJSONtype::klvJSONString) algText = UnescapeJSONString(aAlg->AsString());
  } catch (const EklvJSONError&) {
    return jwtMalformed;
  }
  // The unescaped text must equal the algorithm's text exactly, so a differently cased name or a
  // number fails.
  if (!aAlg || aAlg->JSONType() != TklvJSONtype::klvJSONString || algText != JWTAlgorithmToString(aAlgorithm))
    return jwtWrongAlgorithm;

  if (!SignatureValid(aAlgorithm, header, payload, signature, aKey)) return jwtBadSignature;

  bool hasExp = false, hasNbf = false;
  double aExp = 0, aNbf = 0;
  if (!ReadTime(payloadDoc, "exp", hasExp, aExp) || !ReadTime(payloadDoc, "nbf", hasNbf, aNbf)) return jwtMalformed;
  const double now = std::chrono::duration<double>(aNow.time_since_epoch()).count();
  const double leeway = aLeewaySeconds > 0 ? static_cast<double>(aLeewaySeconds) : 0.0;
  // With leeway 60 and now 1000, exp 950 passes since 1000 < 1010, but exp 940 fails since 1000 is
  // not below 1000. For nbf, 1070 fails since 1000 < 1010.
  if (hasExp && !(now < aExp + leeway)) return jwtExpired;
  if (hasNbf && now < aNbf - leeway) return jwtNotYetValid;
  return jwtValid;
}

} // namespace klv
