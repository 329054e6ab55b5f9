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
  static std::atomic<bool> Checked{false};
  RequireOpenSSLMethods(Checked, {"EVP_DigestSign", "d2i_ECDSA_SIG", "ECDSA_SIG_get0", "ECDSA_SIG_free", "BN_num_bits",
                         "BN_bn2binpad", "BN_bin2bn", "EVP_DigestVerify", "ECDSA_SIG_new", "ECDSA_SIG_set0",
                         "i2d_ECDSA_SIG"});
}

std::string TklvHTTP_JWT_ES::DoSign(const std::string& aValue, const std::string& aKey,
                                    TklvHTTP_JWT_Algorithm aAlgorithm) {
  PrepareOpenSSL();
  LoadOpenSSLMethods();
  TKeyInfo Info;
  TPKey Key = FKeys->Get(aKey, Info);
  if (!Key) {
    ERR_clear_error();
    throw EklvJWTError("Unable to load private key");
  }
  if (!Info.EC) throw EklvJWTError("Unable to get EC Key");
  TCurve Curve;
  if (!CurveOf(aAlgorithm, Curve)) throw EklvJWTError("Unsupported signing algorithm!");
  // r and s of a key on a larger curve would not fit their halves; one on a smaller curve would
  // give a token that no peer accepts for this algorithm.
  if (Info.Group != Curve.Group)
    throw EklvJWTError(std::string("The EC key is not on the curve ") + Curve.Name + " of " +
                       JWTAlgorithmToString(aAlgorithm));

  TMDCtx Ctx(EVP_MD_CTX_new());
  if (!Ctx || EVP_DigestSignInit(Ctx.get(), nullptr, DigestOfWidth(Curve.DigestBits), nullptr, Key.get()) != 1)
    throw EklvJWTError("Unable to sign ECDSA");
  unsigned char DER[160];
  size_t DERLength = sizeof DER;
  if (EVP_DigestSign(Ctx.get(), DER, &DERLength, reinterpret_cast<const unsigned char*>(aValue.data()),
                     aValue.size()) != 1)
    throw EklvJWTError("Unable to sign ECDSA");
  const unsigned char* P = DER;
  TSig Sig(d2i_ECDSA_SIG(nullptr, &P, static_cast<long>(DERLength)));
  if (!Sig) throw EklvJWTError("Unable to sign ECDSA");
  const BIGNUM* R = nullptr;
  const BIGNUM* S = nullptr;
  ECDSA_SIG_get0(Sig.get(), &R, &S);
  std::string Out(2 * Curve.Half, '\0');
  auto* Raw = reinterpret_cast<unsigned char*>(Out.data());
  const int Half = static_cast<int>(Curve.Half);
  if (BN_bn2binpad(R, Raw, Half) != Half || BN_bn2binpad(S, Raw + Half, Half) != Half)
    throw EklvJWTError("Unable to sign ECDSA");
  return Out;
}

bool TklvHTTP_JWT_ES::DoValidate(const std::string& aHeader, const std::string& aPayload,
                                 TklvHTTP_JWT_Algorithm aAlgorithm, const std::string& aPublicKey,
                                 const std::string& aSignature) {
  PrepareOpenSSL();
  static std::atomic<bool> PublicKeyChecked{false};
  RequireOpenSSLMethods(PublicKeyChecked, {"PEM_read_bio_PUBKEY"});
  TPKey Key = ReadPublicKey(aPublicKey);
  if (!Key) {
    ERR_clear_error();
    throw EklvJWTError("Cannot Load Public Key.");
  }
  LoadOpenSSLMethods();
  if (!EVP_PKEY_is_a(Key.get(), "EC")) throw EklvJWTError("Cannot get EC_KEY.");
  TCurve Curve;
  if (!CurveOf(aAlgorithm, Curve)) throw EklvJWTError("Unsupported signing algorithm!");
  // As when signing: a key on another curve than the algorithm's is no key for this token.
  char Group[64] = {};
  size_t GroupLength = 0;
  if (!EVP_PKEY_get_utf8_string_param(Key.get(), OSSL_PKEY_PARAM_GROUP_NAME, Group, sizeof Group, &GroupLength) ||
      std::string(Group, GroupLength) != Curve.Group)
    throw EklvJWTError(std::string("The EC key is not on the curve ") + Curve.Name + " of " +
                       JWTAlgorithmToString(aAlgorithm));

  // Exactly r and s of the curve's width, in the one text that encodes them: base64url without
  // padding, its unused trailing bits zero. Any other text for the same bytes (padding, the
  // standard alphabet, other trailing bits, a byte more or zeros in front) is refused, so a
  // token has one signature only.
  std::string Raw;
  try {
    Raw = DecodeBase64URL(aSignature);
  } catch (const EConvertError&) {
    return false; // not base64url: no signature of ours
  }
  if (Raw.size() != 2 * Curve.Half || EncodeBase64URL(Raw) != aSignature) return false;
  // r from the first half, s from the second, into a DER signature for the verifier.
  TSig Sig(ECDSA_SIG_new());
  const size_t Half = Curve.Half;
  const auto* Bytes = reinterpret_cast<const unsigned char*>(Raw.data());
  TBigNum R(BN_bin2bn(Bytes, static_cast<int>(Half), nullptr));
  TBigNum S(BN_bin2bn(Bytes + Half, static_cast<int>(Half), nullptr));
  if (!Sig || !R || !S || ECDSA_SIG_set0(Sig.get(), R.get(), S.get()) != 1)
    throw EklvJWTError("Error setting ECDSA_SIG values.");
  // The signature owns r and s now.
  (void)R.release();
  (void)S.release();
  unsigned char* DERBytes = nullptr;
  const int DERLength = i2d_ECDSA_SIG(Sig.get(), &DERBytes);
  const TklvCHandle<unsigned char, FreeOpenSSLMemory> DER(DERBytes);
  if (DERLength <= 0) throw EklvJWTError("Error setting ECDSA_SIG values.");
  const std::string Input = aHeader + "." + aPayload;
  TMDCtx Ctx(EVP_MD_CTX_new());
  bool Valid = Ctx && EVP_DigestVerifyInit(Ctx.get(), nullptr, DigestOfWidth(Curve.DigestBits), nullptr, Key.get()) == 1 &&
               EVP_DigestVerify(Ctx.get(), DER.get(), static_cast<size_t>(DERLength),
                                reinterpret_cast<const unsigned char*>(Input.data()), Input.size()) == 1;
  ERR_clear_error();
  return Valid;
}

} // namespace klv
