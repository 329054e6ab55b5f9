// HMAC signing and validation of JSON Web Tokens: HS256, HS384, HS512.
#pragma once

#include <memory>
#include <string>

#include "auth/klvHTTP_JWT_Classes.h"

namespace klv {

// A signer keeps the MAC state of the last secret and algorithm it signed with, keyed and ready,
// so that signing again with them computes only the MAC of the text. Signing from several
// threads at once is safe (they take turns on that state).
class TklvHTTP_JWT_HMAC : public TklvHTTP_JWT_Base {
public:
  TklvHTTP_JWT_HMAC();
  ~TklvHTTP_JWT_HMAC() override;

  // The MAC (32, 48 or 64 bytes) of aValue under the secret aKey.
  std::string SignHMAC256(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtHS256); }
  std::string SignHMAC384(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtHS384); }
  std::string SignHMAC512(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtHS512); }

  // True when aSignature is the base64url MAC of aHeader "." aPayload under aSecret. The
  // comparison takes the same time wherever the texts differ.
  // The signature only: neither the header's alg nor the payload's exp and nbf are looked at.
  // ValidateJWT (auth/klvHTTP_JWT_Validate.h) checks those too.
  bool ValidateHMAC256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(jwtHS256, aHeader, aPayload, aSignature, aSecret);
  }
  bool ValidateHMAC384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(jwtHS384, aHeader, aPayload, aSignature, aSecret);
  }
  bool ValidateHMAC512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                       const std::string& aSecret) {
    return Validate(jwtHS512, aHeader, aPayload, aSignature, aSecret);
  }

  // The same for an algorithm given as a value (an HS algorithm).
  std::string Sign(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aValue, const std::string& aKey) {
    return DoSign(aValue, aKey, aAlgorithm);
  }
  bool Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                const std::string& aSignature, const std::string& aSecret);

protected:
  virtual std::string DoSign(const std::string& aValue, const std::string& aKey, TklvHTTP_JWT_Algorithm aAlgorithm);

private:
  struct TReady;
  std::unique_ptr<TReady> FReady;
};

} // namespace klv
