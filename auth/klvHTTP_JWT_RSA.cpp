/*
 * Signs and verifies RS256, RS384 and RS512 through OpenSSL's digest-sign calls. RSAWidth turns
 * the algorithm into 256, 384 or 512, and DigestOfWidth turns that into the SHA-2 digest; any
 * other algorithm gives null and an error. Signing takes the private key from the object's
 * TKeyCache, so signing again with one PEM text reads it once. Validating reads the public key
 * anew on each call.
 */
#include "auth/klvHTTP_JWT_RSA.h"

#include <openssl/err.h>

#include "auth/klvHTTP_JWT_OpenSSL.h"

namespace klv {

using namespace jwt_detail;

namespace {

int RSAWidth(TklvHTTP_JWT_Algorithm aAlgorithm) {
  switch (aAlgorithm) {
  case jwtRS256: return 256;
  case jwtRS384: return 384;
  case jwtRS512: return 512;
  default: return 0;
  }
}

} // namespace

TklvHTTP_JWT_RSA::TklvHTTP_JWT_RSA() : FKeys(std::make_unique<TKeyCache>()) {}
TklvHTTP_JWT_RSA::~TklvHTTP_JWT_RSA() = default;

void TklvHTTP_JWT_RSA::LoadOpenSSLMethods() {
  // Static, so one flag serves every instance of the class.
  static std::atomic<bool> checked{false};
  RequireOpenSSLMethods(checked,
                        {"PEM_read_bio_PrivateKey", "PEM_read_bio_PUBKEY", "EVP_DigestSignInit", "EVP_DigestSignUpdate",
                         "EVP_DigestSignFinal", "EVP_DigestVerifyInit", "EVP_DigestVerify"});
}

std::string TklvHTTP_JWT_RSA::DoSign(const std::string& aValue, const std::string& aKey,
                                     TklvHTTP_JWT_Algorithm aAlgorithm) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TKeyInfo info;
  TPKey key = FKeys->Get(aKey, info);
  // An EC or other non-RSA key is refused here even though it was read and cached.
  if (!key || !info.RSA) {
    ERR_clear_error();
    throw EklvJWTError("Unable to load private key");
  }
  const EVP_MD* md = DigestOfWidth(RSAWidth(aAlgorithm));
  if (!md) throw EklvJWTError("Unsupported signing algorithm!");
  TMDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
    throw EklvJWTError("Unable to init context");
  if (EVP_DigestSignUpdate(ctx.get(), aValue.data(), aValue.size()) != 1)
    throw EklvJWTError("Unable to update context with payload");
  size_t length = 0;
  // The first call, with a null buffer, only yields the largest length. The second writes the
  // signature and sets its real length, which the resize keeps.
  if (EVP_DigestSignFinal(ctx.get(), nullptr, &length) != 1) throw EklvJWTError("Unable to sign RSA");
  std::string signature(length, '\0');
  if (EVP_DigestSignFinal(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length) != 1)
    throw EklvJWTError("Unable to sign RSA");
  signature.resize(length);
  return signature;
}

bool TklvHTTP_JWT_RSA::Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                const std::string& aPayload, const std::string& aSignature,
                                const std::string& aPublicKey) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TPKey key = ReadPublicKey(aPublicKey);
  if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) {
    ERR_clear_error();
    throw EklvJWTError("Cannot Load Public Key.");
  }
  // Checked after the key, so an unreadable key raises even when the algorithm is unsupported.
  const EVP_MD* md = DigestOfWidth(RSAWidth(aAlgorithm));
  if (!md) throw EklvJWTError("[RSA] Unsupported signing algorithm!");
  std::string signature;
  try {
    // A text that is not base64url gives false rather than an error: a bad token is a verdict,
    // while a bad key or algorithm raises.
    signature = DecodeBase64URL(aSignature);
  } catch (const EConvertError&) {
    return false; // not base64url: no signature of ours
  }
  // The one text of these bytes only (base64url without padding, unused trailing bits zero, no
  // blanks), as for ES signatures: a token has exactly one valid form.
  if (EncodeBase64URL(signature) != aSignature) return false;
  const std::string input = aHeader + "." + aPayload;
  TMDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1)
    throw EklvJWTError("Unable to init context");
  // Any result but 1 counts as false, so an error inside the check reads as a bad signature.
  const bool valid =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error(); // a refused signature leaves its reasons on the thread's error queue
  return valid;
}

} // namespace klv
