// ECDSA signing and validation of JSON Web Tokens: ES256 (P-256), ES384 (P-384), ES512 (P-521).
// Signatures are in the JOSE form: r and s big-endian, each right-aligned in half of a buffer of
// 64, 96 or 132 bytes, never DER.
#pragma once

#include <memory>
#include <string>

#include "auth/klvHTTP_JWT_Classes.h"

namespace klv {

namespace jwt_detail {
class TKeyCache;
}

class TklvHTTP_JWT_ES : public TklvHTTP_JWT_Base {
public:
  TklvHTTP_JWT_ES();
  ~TklvHTTP_JWT_ES() override;

  // The r||s signature of aValue with the PEM EC private key aKey (traditional or PKCS #8,
  // without pass phrase). A key on another curve than the algorithm's is refused.
  std::string SignES256(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtES256); }
  std::string SignES384(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtES384); }
  std::string SignES512(const std::string& aValue, const std::string& aKey) { return DoSign(aValue, aKey, jwtES512); }

  // True when aSignature signs aHeader "." aPayload under the PEM public key aPublicKey
  // (SubjectPublicKeyInfo): r||s of exactly twice the curve's width (64, 96 or 132 bytes) in
  // canonical base64url (no padding, unused trailing bits zero); any other form is false. A key
  // on another curve than the algorithm's raises, as it does when signing.
  // The signature only: neither the header's alg nor the payload's exp and nbf are looked at.
  // ValidateJWT (auth/klvHTTP_JWT_Validate.h) checks those too.
  bool ValidateES256(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES256, aPublicKey, aSignature);
  }
  bool ValidateES384(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES384, aPublicKey, aSignature);
  }
  bool ValidateES512(const std::string& aHeader, const std::string& aPayload, const std::string& aSignature,
                     const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, jwtES512, aPublicKey, aSignature);
  }

  // The same for an algorithm given as a value (an ES algorithm).
  std::string Sign(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aValue, const std::string& aKey) {
    return DoSign(aValue, aKey, aAlgorithm);
  }
  bool Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader, const std::string& aPayload,
                const std::string& aSignature, const std::string& aPublicKey) {
    return DoValidate(aHeader, aPayload, aAlgorithm, aPublicKey, aSignature);
  }

protected:
  // Checks that the loaded libcrypto offers the calls used here.
  virtual void LoadOpenSSLMethods();
  virtual std::string DoSign(const std::string& aValue, const std::string& aKey, TklvHTTP_JWT_Algorithm aAlgorithm);
  virtual bool DoValidate(const std::string& aHeader, const std::string& aPayload, TklvHTTP_JWT_Algorithm aAlgorithm,
                          const std::string& aPublicKey, const std::string& aSignature);

private:
  std::unique_ptr<jwt_detail::TKeyCache> FKeys;
};

} // namespace klv
