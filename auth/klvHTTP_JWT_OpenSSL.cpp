/*
 * Reads PEM keys into EVP_PKEY handles and keeps the last private key read. TKeyCache::Get holds
 * its mutex while it compares the text with its stored copy. It reads a differing text through
 * ReadPrivateKey and records whether the key is RSA or EC, and its curve. It then hands out an
 * extra reference, so a caller's key stays usable after the cache replaces it.
 */
#include "auth/klvHTTP_JWT_OpenSSL.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/pem.h>

namespace klv::jwt_detail {

namespace {

using TBIO = TklvCHandle<BIO, BIO_free>;

TBIO MemoryBIO(std::string_view aText) {
  // The BIO reads aText in place, so the text must outlive it; each caller here drops the BIO
  // before returning.
  TBIO b(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())));
  return b;
}

// Refuses every pass phrase request, so that an encrypted key fails instead of prompting on the
// terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

constexpr std::string_view kPKCS1PublicBegin = "-----BEGIN RSA PUBLIC KEY-----";

} // namespace

TPKey ReadPrivateKey(std::string_view aPEM) {
  TBIO b = MemoryBIO(aPEM);
  if (!b) return nullptr;
  return TPKey(PEM_read_bio_PrivateKey(b.get(), nullptr, NoPassphrase, nullptr));
}

TPKey ReadPublicKey(std::string_view aPEM) {
  TBIO b = MemoryBIO(aPEM);
  if (!b) return nullptr;
  // Only a text that begins exactly with this line, with nothing before it, goes to the PKCS #1
  // decoder; anything else is read as SubjectPublicKeyInfo.
  if (aPEM.substr(0, kPKCS1PublicBegin.size()) != kPKCS1PublicBegin)
    return TPKey(PEM_read_bio_PUBKEY(b.get(), nullptr, NoPassphrase, nullptr));
  EVP_PKEY* key = nullptr;
  const TklvCHandle<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!ctx) return nullptr;
  if (!OSSL_DECODER_from_bio(ctx.get(), b.get())) key = nullptr;
  return TPKey(key);
}

TKeyCache::~TKeyCache() { Forget(); }

void TKeyCache::Forget() {
  if (!FPEM.empty()) OPENSSL_cleanse(FPEM.data(), FPEM.size());
  FPEM.clear();
  FKey.reset();
  FInfo = {};
}

TPKey TKeyCache::Get(std::string_view aPEM, TKeyInfo& aInfo) {
  std::lock_guard l(FLock);
  if (!FKey || aPEM != FPEM) {
    Forget();
    TPKey key = ReadPrivateKey(aPEM);
    if (!key) return nullptr;
    FInfo = {};
    FInfo.RSA = EVP_PKEY_is_a(key.get(), "RSA");
    FInfo.EC = EVP_PKEY_is_a(key.get(), "EC");
    char group[64] = {};
    size_t length = 0;
    if (FInfo.EC && EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length))
      FInfo.Group.assign(group, length);
    FKey = std::move(key);
    FPEM.assign(aPEM);
  }
  aInfo = FInfo;
  // The extra reference belongs to the returned handle; the cache's own reference is dropped by
  // Forget.
  EVP_PKEY_up_ref(FKey.get());
  return TPKey(FKey.get());
}

const EVP_MD* DigestOfWidth(int aBits) {
  switch (aBits) {
  case 256: return EVP_sha256();
  case 384: return EVP_sha384();
  case 512: return EVP_sha512();
  default: return nullptr;
  }
}

} // namespace klv::jwt_detail
