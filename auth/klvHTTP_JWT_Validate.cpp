#include "auth/klvHTTP_JWT_Validate.h"

#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"

namespace klv {

namespace {

// The JSON object a base64url part holds; false when it does not decode or is not an object.
bool ReadPart(const std::string& aPart, TklvJSON& aDoc) {
  std::string Text;
  try {
    Text = DecodeBase64URL(aPart);
  } catch (const EConvertError&) {
    return false;
  }
  const size_t First = Text.find_first_not_of(" \t\r\n");
  if (First == std::string::npos || Text[First] != '{') return false;
  aDoc.Read(Text);
  return true;
}

// A time claim: absent (true, aPresent false), a number (true), anything else (false).
bool ReadTime(const TklvJSON& aDoc, const char* aName, bool& aPresent, double& aSeconds) {
  const IklvObjectJSON Node = aDoc.GetNode(aName);
  aPresent = Node != nullptr;
  if (!aPresent) return true;
  if (Node->JSONType() != TklvJSONtype::klvJSONNumber) return false;
  try {
    aSeconds = Node->AsDouble();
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

TklvHTTP_JWT_Verdict ValidateJWT(const std::string& aToken, TklvHTTP_JWT_Algorithm aAlgorithm,
                                 const std::string& aKey, int64_t aLeewaySeconds,
                                 std::chrono::system_clock::time_point aNow) {
  if (aAlgorithm == jwtNone) throw EklvJWTError("A token without a signature is never valid.");

  const size_t Dot1 = aToken.find('.');
  const size_t Dot2 = Dot1 == std::string::npos ? Dot1 : aToken.find('.', Dot1 + 1);
  if (Dot2 == std::string::npos || aToken.find('.', Dot2 + 1) != std::string::npos) return jwtMalformed;
  const std::string Header = aToken.substr(0, Dot1);
  const std::string Payload = aToken.substr(Dot1 + 1, Dot2 - Dot1 - 1);
  const std::string Signature = aToken.substr(Dot2 + 1);

  TklvJSON HeaderDoc, PayloadDoc;
  if (!ReadPart(Header, HeaderDoc) || !ReadPart(Payload, PayloadDoc)) return jwtMalformed;

  // The algorithm is the peer's choice, never the token's.
  const IklvObjectJSON Alg = HeaderDoc.GetNode("alg");
  std::string AlgText;
  try {
    if (Alg && Alg->JSONType() == TklvJSONtype::klvJSONString) AlgText = UnescapeJSONString(Alg->AsString());
  } catch (const EklvJSONError&) {
    return jwtMalformed;
  }
  if (!Alg || Alg->JSONType() != TklvJSONtype::klvJSONString || AlgText != JWTAlgorithmToString(aAlgorithm))
    return jwtWrongAlgorithm;

  if (!SignatureValid(aAlgorithm, Header, Payload, Signature, aKey)) return jwtBadSignature;

  bool HasExp = false, HasNbf = false;
  double Exp = 0, Nbf = 0;
  if (!ReadTime(PayloadDoc, "exp", HasExp, Exp) || !ReadTime(PayloadDoc, "nbf", HasNbf, Nbf)) return jwtMalformed;
  const double Now = std::chrono::duration<double>(aNow.time_since_epoch()).count();
  const double Leeway = aLeewaySeconds > 0 ? static_cast<double>(aLeewaySeconds) : 0.0;
  if (HasExp && !(Now < Exp + Leeway)) return jwtExpired;
  if (HasNbf && Now < Nbf - Leeway) return jwtNotYetValid;
  return jwtValid;
}

} // namespace klv
