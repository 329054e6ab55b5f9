// Internal to the JWT signers: OpenSSL key objects, PEM reading and the last-key cache.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/klvHandles.h"

namespace klv::jwt_detail {

using TPKey = TklvCHandle<EVP_PKEY, EVP_PKEY_free>;
using TMDCtx = TklvCHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

// Memory the library allocated for the caller (OPENSSL_free is a macro).
inline void FreeOpenSSLMemory(void* aMemory) { OPENSSL_free(aMemory); }

// A PEM private key without pass phrase (traditional or PKCS #8). An encrypted key is not
// readable: no pass phrase is asked for. Null when nothing could be read.
TPKey ReadPrivateKey(std::string_view aPEM);
// A PEM public key: SubjectPublicKeyInfo, or PKCS #1 when the text begins with the begin line of
// an RSA public key. Null when nothing could be read.
TPKey ReadPublicKey(std::string_view aPEM);

// Keeps the key read last, so that signing with the same key text again skips the PEM reading
// (the costliest step of an ECDSA signature). The copy of the key text is wiped when replaced.
// What the signers check of a key, found once when it is read (the lookups by name are costly).
struct TKeyInfo {
  bool RSA = false;
  bool EC = false;
  std::string Group; // OpenSSL's name of an EC key's curve
};

class TKeyCache {
public:
  ~TKeyCache();
  // The key for aPEM (a new reference) and what it is, read with ReadPrivateKey when the text
  // differs from the last one. Null when unreadable (nothing is kept then).
  TPKey Get(std::string_view aPEM, TKeyInfo& aInfo);

private:
  void Forget();
  std::mutex FLock;
  std::string FPEM;
  TPKey FKey;
  TKeyInfo FInfo;
};

// The digest of an algorithm width: 256, 384 or 512.
const EVP_MD* DigestOfWidth(int aBits);

} // namespace klv::jwt_detail
