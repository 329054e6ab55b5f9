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
  static std::atomic<bool> Checked{false};
  RequireOpenSSLMethods(Checked, {"PEM_read_bio_PrivateKey", "PEM_read_bio_PUBKEY", "EVP_DigestSignInit",
                         "EVP_DigestSignUpdate", "EVP_DigestSignFinal", "EVP_DigestVerifyInit",
                         "EVP_DigestVerify"});
}

std::string TklvHTTP_JWT_RSA::DoSign(const std::string& aValue, const std::string& aKey,
                                     TklvHTTP_JWT_Algorithm aAlgorithm) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TKeyInfo Info;
  TPKey Key = FKeys->Get(aKey, Info);
  if (!Key || !Info.RSA) {
    ERR_clear_error();
    throw EklvJWTError("Unable to load private key");
  }
  const EVP_MD* MD = DigestOfWidth(RSAWidth(aAlgorithm));
  if (!MD) throw EklvJWTError("Unsupported signing algorithm!");
  TMDCtx Ctx(EVP_MD_CTX_new());
  if (!Ctx || EVP_DigestSignInit(Ctx.get(), nullptr, MD, nullptr, Key.get()) != 1)
    throw EklvJWTError("Unable to init context");
  if (EVP_DigestSignUpdate(Ctx.get(), aValue.data(), aValue.size()) != 1)
    throw EklvJWTError("Unable to update context with payload");
  size_t Length = 0;
  if (EVP_DigestSignFinal(Ctx.get(), nullptr, &Length) != 1) throw EklvJWTError("Unable to sign RSA");
  std::string Signature(Length, '\0');
  if (EVP_DigestSignFinal(Ctx.get(), reinterpret_cast<unsigned char*>(Signature.data()), &Length) != 1)
    throw EklvJWTError("Unable to sign RSA");
  Signature.resize(Length);
  return Signature;
}

bool TklvHTTP_JWT_RSA::Validate(TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aHeader,
                                const std::string& aPayload, const std::string& aSignature,
                                const std::string& aPublicKey) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TPKey Key = ReadPublicKey(aPublicKey);
  if (!Key || !EVP_PKEY_is_a(Key.get(), "RSA")) {
    ERR_clear_error();
    throw EklvJWTError("Cannot Load Public Key.");
  }
  const EVP_MD* MD = DigestOfWidth(RSAWidth(aAlgorithm));
  if (!MD) throw EklvJWTError("[RSA] Unsupported signing algorithm!");
  std::string Signature;
  try {
    Signature = DecodeBase64URL(aSignature);
  } catch (const EConvertError&) {
    return false; // not base64url: no signature of ours
  }
  const std::string Input = aHeader + "." + aPayload;
  TMDCtx Ctx(EVP_MD_CTX_new());
  if (!Ctx || EVP_DigestVerifyInit(Ctx.get(), nullptr, MD, nullptr, Key.get()) != 1)
    throw EklvJWTError("Unable to init context");
  const bool Valid = EVP_DigestVerify(Ctx.get(), reinterpret_cast<const unsigned char*>(Signature.data()),
                                      Signature.size(), reinterpret_cast<const unsigned char*>(Input.data()),
                                      Input.size()) == 1;
  ERR_clear_error(); // a refused signature leaves its reasons on the thread's error queue
  return Valid;
}

} // namespace klv
