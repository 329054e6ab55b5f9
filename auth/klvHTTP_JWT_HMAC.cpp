#include "auth/klvHTTP_JWT_HMAC.h"

#include "net/klvNet_Hash.h"

namespace klv {

std::string TklvHTTP_JWT_HMAC::DoSign(const std::string& aValue, const std::string& aKey,
                                      TklvHTTP_JWT_Algorithm aAlgorithm) {
  jwt_detail::PrepareOpenSSL();
  const char* Name;
  switch (aAlgorithm) {
  case jwtHS256: Name = "SHA256"; break;
  case jwtHS384: Name = "SHA384"; break;
  case jwtHS512: Name = "SHA512"; break;
  default: throw EklvJWTError("Unsupported signing algorithm!");
  }
  if (!TIdHashSHA2(Name).IsAvailable()) throw EklvJWTError(std::string(Name) + " hashing is not available!");
  TIdHMACSHA2 Mac(Name);
  Mac.Key = aKey;
  return Mac.HashValue(aValue);
}

bool TklvHTTP_JWT_HMAC::Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                 const std::string& aPayload, const std::string& aSignature,
                                 const std::string& aSecret) {
  const std::string Expected = EncodeBase64URL(DoSign(aHeader + "." + aPayload, aSecret, aAlgorithm));
  return jwt_detail::ConstantTimeEquals(Expected, aSignature);
}

} // namespace klv
