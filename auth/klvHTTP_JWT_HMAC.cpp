#include "auth/klvHTTP_JWT_HMAC.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <mutex>

#include "net/klvNet_Hash.h"

namespace klv {

namespace {

// OpenSSL's HMAC, fetched once for the process (fetching by name is costly).
EVP_MAC* HMACMethod() {
  static EVP_MAC* const method = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return method;
}

} // namespace

// The MAC state keyed with the last secret for the last digest. A new secret or algorithm
// replaces it (the copy of the old secret is wiped first).
struct TklvHTTP_JWT_HMAC::TReady {
  std::mutex Lock;
  EVP_MAC_CTX* Ctx = nullptr;
  std::string Key;
  const char* Digest = nullptr;

  ~TReady() { Forget(); }
  void Forget() {
    EVP_MAC_CTX_free(Ctx);
    Ctx = nullptr;
    OPENSSL_cleanse(Key.data(), Key.size());
    Key.clear();
    Digest = nullptr;
  }
  // Keys the state for aKey and aDigest unless it is keyed for them already; false when OpenSSL
  // cannot (the state is then empty).
  bool Prepare(const std::string& aKey, const char* aDigest) {
    if (Ctx && Digest == aDigest && Key == aKey) return EVP_MAC_init(Ctx, nullptr, 0, nullptr) == 1;
    Forget();
    EVP_MAC* method = HMACMethod();
    if (!method) return false;
    Ctx = EVP_MAC_CTX_new(method);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(aDigest), 0),
                           OSSL_PARAM_construct_end()};
    // An empty secret is a valid HMAC key; OpenSSL wants a pointer for it all the same.
    static const unsigned char kNoKey = 0;
    const auto* keyBytes = aKey.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(aKey.data());
    if (!Ctx || EVP_MAC_init(Ctx, keyBytes, aKey.size(), params) != 1) {
      Forget();
      ERR_clear_error();
      return false;
    }
    Key = aKey;
    Digest = aDigest;
    return true;
  }
};

TklvHTTP_JWT_HMAC::TklvHTTP_JWT_HMAC() : FReady(std::make_unique<TReady>()) {}
TklvHTTP_JWT_HMAC::~TklvHTTP_JWT_HMAC() = default;

std::string TklvHTTP_JWT_HMAC::DoSign(const std::string& aValue, const std::string& aKey,
                                      TklvHTTP_JWT_Algorithm aAlgorithm) {
  jwt_detail::PrepareOpenSSL();
  const char* name;
  switch (aAlgorithm) {
  case jwtHS256: name = "SHA256"; break;
  case jwtHS384: name = "SHA384"; break;
  case jwtHS512: name = "SHA512"; break;
  default: throw EklvJWTError("Unsupported signing algorithm!");
  }
  {
    std::lock_guard lock(FReady->Lock);
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (FReady->Prepare(aKey, name) &&
        EVP_MAC_update(FReady->Ctx, reinterpret_cast<const unsigned char*>(aValue.data()), aValue.size()) == 1 &&
        EVP_MAC_final(FReady->Ctx, out, &length, sizeof out) == 1)
      return std::string(reinterpret_cast<const char*>(out), length);
    FReady->Forget();
    ERR_clear_error();
  }
  // OpenSSL's MAC interface failed: the general road, which reports what is missing.
  if (!TIdHashSHA2(name).IsAvailable()) throw EklvJWTError(std::string(name) + " hashing is not available!");
  TIdHMACSHA2 mac(name);
  mac.Key = aKey;
  return mac.HashValue(aValue);
}

bool TklvHTTP_JWT_HMAC::Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                 const std::string& aPayload, const std::string& aSignature,
                                 const std::string& aSecret) {
  const std::string expected = EncodeBase64URL(DoSign(aHeader + "." + aPayload, aSecret, aAlgorithm));
  return jwt_detail::ConstantTimeEquals(expected, aSignature);
}

} // namespace klv
