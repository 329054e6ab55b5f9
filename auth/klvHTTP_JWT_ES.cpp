#include "auth/klvHTTP_JWT_ES.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "auth/klvHTTP_JWT_OpenSSL.h"

namespace klv {

using namespace jwt_detail;

namespace {

struct TCurve {
  int DigestBits;    // SHA-2 width
  size_t Half;       // bytes of r and of s
  const char* Group; // OpenSSL's name of the curve
  const char* Name;  // the curve's common name, for messages
};

bool CurveOf(TklvHTTP_JWT_Algorithm aAlgorithm, TCurve& aCurve) {
  switch (aAlgorithm) {
  case jwtES256: aCurve = {256, 32, "prime256v1", "P-256"}; return true;
  case jwtES384: aCurve = {384, 48, "secp384r1", "P-384"}; return true;
  case jwtES512: aCurve = {512, 66, "secp521r1", "P-521"}; return true;
  default: return false;
  }
}

using TSig = TklvCHandle<ECDSA_SIG, ECDSA_SIG_free>;
using TBigNum = TklvCHandle<BIGNUM, BN_free>;

} // namespace

TklvHTTP_JWT_ES::TklvHTTP_JWT_ES() : FKeys(std::make_unique<TKeyCache>()) {}
TklvHTTP_JWT_ES::~TklvHTTP_JWT_ES() = default;

void TklvHTTP_JWT_ES::LoadOpenSSLMethods() {
  static std::atomic<bool> checked{false};
  RequireOpenSSLMethods(
      checked, {"EVP_DigestSign", "d2i_ECDSA_SIG", "ECDSA_SIG_get0", "ECDSA_SIG_free", "BN_num_bits", "BN_bn2binpad",
                "BN_bin2bn", "EVP_DigestVerify", "ECDSA_SIG_new", "ECDSA_SIG_set0", "i2d_ECDSA_SIG"});
}

std::string TklvHTTP_JWT_ES::DoSign(const std::string& aValue, const std::string& aKey,
                                    TklvHTTP_JWT_Algorithm aAlgorithm) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TKeyInfo info;
  TPKey key = FKeys->Get(aKey, info);
  if (!key) {
    ERR_clear_error();
    throw EklvJWTError("Unable to load private key");
  }
  if (!info.EC) throw EklvJWTError("Unable to get EC Key");
  TCurve aCurve;
  if (!CurveOf(aAlgorithm, aCurve)) throw EklvJWTError("Unsupported signing algorithm!");
  // r and s of a key on a larger curve would not fit their halves; one on a smaller curve would
  // give a token that no peer accepts for this algorithm.
  if (info.Group != aCurve.Group)
    throw EklvJWTError(std::string("The EC key is not on the curve ") + aCurve.Name + " of " +
                       JWTAlgorithmToString(aAlgorithm));

  TMDCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, DigestOfWidth(aCurve.DigestBits), nullptr, key.get()) != 1)
    throw EklvJWTError("Unable to sign ECDSA");
  unsigned char der[160];
  size_t derLength = sizeof der;
  if (EVP_DigestSign(ctx.get(), der, &derLength, reinterpret_cast<const unsigned char*>(aValue.data()),
                     aValue.size()) != 1)
    throw EklvJWTError("Unable to sign ECDSA");
  const unsigned char* p = der;
  TSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLength)));
  if (!sig) throw EklvJWTError("Unable to sign ECDSA");
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::string out(2 * aCurve.Half, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(out.data());
  const int half = static_cast<int>(aCurve.Half);
  if (BN_bn2binpad(r, raw, half) != half || BN_bn2binpad(s, raw + half, half) != half)
    throw EklvJWTError("Unable to sign ECDSA");
  return out;
}

bool TklvHTTP_JWT_ES::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                 TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aPublicKey,
                                 const std::string& aSignature) {
  PrepareOpenSSL();
  static std::atomic<bool> publicKeyChecked{false};
  RequireOpenSSLMethods(publicKeyChecked, {"PEM_read_bio_PUBKEY"});
  TPKey aKey = ReadPublicKey(aPublicKey);
  if (!aKey) {
    ERR_clear_error();
    throw EklvJWTError("Cannot Load Public Key.");
  }
  LoadOpenSSLMethods();
  if (!EVP_PKEY_is_a(aKey.get(), "EC")) throw EklvJWTError("Cannot get EC_KEY.");
  TCurve aCurve;
  if (!CurveOf(aAlgorithm, aCurve)) throw EklvJWTError("Unsupported signing algorithm!");
  // As when signing: a key on another curve than the algorithm's is no key for this token.
  char group[64] = {};
  size_t groupLength = 0;
  if (!EVP_PKEY_get_utf8_string_param(aKey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &groupLength) ||
      std::string(group, groupLength) != aCurve.Group)
    throw EklvJWTError(std::string("The EC key is not on the curve ") + aCurve.Name + " of " +
                       JWTAlgorithmToString(aAlgorithm));

  // Exactly r and s of the curve's width, in the one text that encodes them: base64url without
  // padding, its unused trailing bits zero. Any other text for the same bytes (padding, the
  // standard alphabet, other trailing bits, a byte more or zeros in front) is refused, so a
  // token has one signature only.
  std::string raw;
  try {
    raw = DecodeBase64URL(aSignature);
  } catch (const EConvertError&) {
    return false; // not base64url: no signature of ours
  }
  if (raw.size() != 2 * aCurve.Half || EncodeBase64URL(raw) != aSignature) return false;
  // r from the first half, s from the second, into a DER signature for the verifier.
  TSig sig(ECDSA_SIG_new());
  const size_t half = aCurve.Half;
  const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
  TBigNum aR(BN_bin2bn(bytes, static_cast<int>(half), nullptr));
  TBigNum aS(BN_bin2bn(bytes + half, static_cast<int>(half), nullptr));
  if (!sig || !aR || !aS || ECDSA_SIG_set0(sig.get(), aR.get(), aS.get()) != 1)
    throw EklvJWTError("Error setting ECDSA_SIG values.");
  // The signature owns r and s now.
  (void)aR.release();
  (void)aS.release();
  unsigned char* derBytes = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig.get(), &derBytes);
  const TklvCHandle<unsigned char, FreeOpenSSLMemory> der(derBytes);
  if (derLength <= 0) throw EklvJWTError("Error setting ECDSA_SIG values.");
  const std::string input = aHeader + "." + aPayload;
  TMDCtx ctx(EVP_MD_CTX_new());
  bool valid = ctx &&
               EVP_DigestVerifyInit(ctx.get(), nullptr, DigestOfWidth(aCurve.DigestBits), nullptr, aKey.get()) == 1 &&
               EVP_DigestVerify(ctx.get(), der.get(), static_cast<size_t>(derLength),
                                reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  ERR_clear_error();
  return valid;
}

} // namespace klv
