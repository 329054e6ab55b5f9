// RSA (RSASSA-PKCS1-v1_5) signing and validation of JSON Web Tokens: RS256, RS384, RS512.
#pragma once

#include <memory>
#include <string>

#include "auth/klvHTTP_JWT_Classes.h"

namespace klv {

namespace jwt_detail {
class TKeyCache;
}

class TklvHTTP_JWT_RSA : public TklvHTTP_JWT_Base {
public:
  TklvHTTP_JWT_RSA();
  ~TklvHTTP_JWT_RSA() override;

  // The signature of aValue with the PEM RSA private key aKey (traditional or PKCS #8, without
  // pass phrase); as many bytes as the key's modulus.
  std::string SignRSA256(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtRS256); }
  std::string SignRSA384(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtRS384); }
  std::string SignRSA512(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtRS512); }

  // True when aSignature (base64url) signs aHeader "." aPayload under the PEM public key
  // aPublicKey (SubjectPublicKeyInfo or PKCS #1).
  // The signature only: neither the header's alg nor the payload's exp and nbf are looked at.
  // ValidateJWT (auth/klvHTTP_JWT_Validate.h) checks those too.
  bool ValidateRSA256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(jwtRS256, aHeader, aPayload, aSignature, aPublicKey);
  }
  bool ValidateRSA384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(jwtRS384, aHeader, aPayload, aSignature, aPublicKey);
  }
  bool ValidateRSA512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                      const std::string& aPublicKey) {
    return Validate(jwtRS512, aHeader, aPayload, aSignature, aPublicKey);
  }

  // The same for an algorithm given as a value (an RS algorithm).
  std::string Sign(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aValue, const std::string& aKey) {
    return DoSign(aValue, aKey, aAlgorithm);
  }
  bool Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                const std::string& aSignature, const std::string& aPublicKey);

protected:
  // Checks that the loaded libcrypto offers the calls used here.
  virtual void LoadOpenSSLMethods();
  virtual std::string DoSign(const std::string& aValue, const std::string& aKey, TklvHTTP_JWT_Algorithm aAlgorithm);

private:
  std::unique_ptr<jwt_detail::TKeyCache> FKeys;
};

} // namespace klv
