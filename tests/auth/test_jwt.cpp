// JWT pieces: algorithm texts, base64url, header and payload JSON with custom claims, and the
// HMAC, RSA and ECDSA signers (RFC 7515 appendix A, signature forms, failures).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "auth/klvHTTP_JWT_Classes.h"
#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"
#include "auth/klvHTTP_JWT_Validate.h"
#include "tests/auth/klvTestKeys.h"

using namespace klv;
using namespace klvtest;

namespace {

const std::string kRFCPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";

// The message of the exception Fn raises, or "" when it returns.
std::string ErrorOf(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const std::exception& E) {
    return E.what();
  }
  return "";
}

} // namespace

TEST(JWTClasses, AlgorithmTextsRoundTripAndUnknownTextIsNone) {
  const char* Texts[] = {"", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
  for (int I = jwtNone; I <= jwtES512; ++I) {
    const auto A = static_cast<TklvHTTP_JWT_Algorithm>(I);
    EXPECT_EQ(JWTAlgorithmToString(A), Texts[I]);
    EXPECT_EQ(StringToJWTAlgorithm(Texts[I]), A);
  }
  for (const char* Other : {"hs256", "HS256 ", "none", "PS256"}) EXPECT_EQ(StringToJWTAlgorithm(Other), jwtNone) << Other;
}

TEST(JWTClasses, Base64URL) {
  struct {
    std::string Bytes, Text;
  } Cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"\xFB\xFF", "-_8"},
      {"\xFB\xEF\xBE\xFF", "----_w"},
      {"{\"typ\":\"JWT\",\r\n \"alg\":\"HS256\"}", "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9"},
      // Longer than one line of MIME output: no line breaks in the result (text not compared).
      {std::string(100, 'x'), "-"},
  };
  for (const auto& C : Cases) {
    const std::string Encoded = EncodeBase64URL(C.Bytes);
    if (C.Text != "-") {
      EXPECT_EQ(Encoded, C.Text);
    }
    EXPECT_EQ(Encoded.find_first_of("+/=\r\n"), std::string::npos);
    EXPECT_EQ(DecodeBase64URL(Encoded), C.Bytes);
  }
  EXPECT_EQ(DecodeBase64URL("Zg=="), "f"); // padding is accepted too
}

TEST(JWTClasses, HeaderAndPayloadJSON) {
  struct TCase {
    const char* Name;
    std::function<std::string()> Build;
    std::string Expected;
  } Cases[] = {
      {"header defaults", [] { return TklvHTTP_JWTHeader().JSONText(); }, R"({"alg":"","typ":"JWT"})"},
      {"empty typ, no kid",
       [] {
         TklvHTTP_JWTHeader H;
         H.Setalg(jwtHS256);
         H.Settyp("");
         return H.JSONText();
       },
       R"({"alg":"HS256","typ":""})"},
      {"kid last",
       [] {
         TklvHTTP_JWTHeader H;
         H.Setalg(jwtRS256);
         H.Setkid("k1");
         return H.JSONText();
       },
       R"({"alg":"RS256","typ":"JWT","kid":"k1"})"},
      {"payload order, zero and negative times left out",
       [] {
         TklvHTTP_JWTPayload P;
         P.Setnbf(-5);
         P.Setexp(5000);
         P.Setjti("j");
         P.Setaud("au");
         P.Setsub("s");
         P.Setiss("a");
         return P.JSONText();
       },
       R"({"iss":"a","sub":"s","aud":"au","jti":"j","exp":5000})"},
      {"all times",
       [] {
         TklvHTTP_JWTPayload P;
         P.Setiat(1);
         P.Setexp(9223372036854775807);
         P.Setnbf(2);
         return P.JSONText();
       },
       R"({"iat":1,"exp":9223372036854775807,"nbf":2})"},
      {"escaped once; a brace is text, not JSON",
       [] {
         TklvHTTP_JWTPayload P;
         P.Setiss("https://a/b");
         P.Setsub("{\"x\":1}");
         P.Setaud("é\n");
         return P.JSONText();
       },
       R"({"iss":"https:\/\/a\/b","sub":"{\"x\":1}","aud":"\u00E9\n"})"},
      {"empty payload", [] { return TklvHTTP_JWTPayload().JSONText(); }, "{}"},
  };
  for (const auto& C : Cases) EXPECT_EQ(C.Build(), C.Expected) << C.Name;
}

TEST(JWTClasses, CustomClaimsAreTypedAndReplaceMembersInPlace) {
  TklvHTTP_JWTPayload P;
  P.Setiss("first");
  P.Setexp(10);
  for (const char* Line : {"admin=true", "off=false", "n=42", "big=9223372036854775807", "small=-9223372036854775808",
                           "over=9223372036854775808", "h=0x10", "H=0XfF", "d=$1f", "x=x1A", "neg=-0x10", "sp= 7",
                           "trail=7 ", "plus=+3", "t=True", "name=a\"b", "empty=", "hexbad=0x", "obj={\"k\":[1]}",
                           "path=a/b=c", "iss=second"})
    P.AddKeyValue(std::string(Line).substr(0, std::string(Line).find('=')),
                  std::string(Line).substr(std::string(Line).find('=') + 1));
  P.AddKeyValue("flag", true);
  EXPECT_EQ(P.JSONText(),
            R"({"iss":"second","exp":10,"admin":true,"off":false,"n":42,"big":9223372036854775807,)"
            R"("small":-9223372036854775808,"over":"9223372036854775808","h":16,"H":255,"d":31,"x":26,"neg":-16,)"
            R"("sp":7,"trail":"7 ","plus":3,"t":"True","name":"a\"b","empty":"","hexbad":"0x","obj":{"k":[1]},)"
            R"("path":"a\/b=c","flag":true})");
  // Built afresh each time; claims cleared.
  P.ClearKeyValues();
  EXPECT_EQ(P.JSONText(), R"({"iss":"first","exp":10})");
}

TEST(JWTClasses, ClaimNamesAreEscapedLikeValues) {
  const struct {
    std::string Name;
    std::string Member;  // as written
  } Cases[] = {
      {"nick\",\"admin\":true,\"x", R"("nick\",\"admin\":true,\"x":1)"},
      {"back\\slash\\", R"("back\\slash\\":1)"},
      {"line\nbreak\r", R"("line\nbreak\r":1)"},
      {"a/b", R"("a\/b":1)"},
      {"caf\xC3\xA9", R"("caf\u00E9":1)"},
  };
  for (const auto& C : Cases) {
    TklvHTTP_JWTPayload P;
    P.AddKeyValue(C.Name, "1");
    const std::string Text = P.JSONText();
    EXPECT_EQ(Text, "{" + C.Member + "}") << C.Name;
    // Read back: one member, under the name given.
    TklvJSON Doc(Text);
    ASSERT_EQ(Doc.Count(), 1) << C.Name;
    EXPECT_EQ(UnescapeJSONString(Doc.GetItem(0)->Name()), C.Name);
    EXPECT_FALSE(Doc.GetNode("admin")) << C.Name;
  }
  // An escaped name given again still replaces its member in place.
  TklvHTTP_JWTPayload P;
  P.AddKeyValue("a/b", "1");
  P.AddKeyValue("c", "2");
  P.AddKeyValue("a/b", "3");
  EXPECT_EQ(P.JSONText(), R"({"a\/b":3,"c":2})");
}

TEST(JWTClasses, AssignCopiesStandardMembers) {
  TklvHTTP_JWTHeader H;
  H.Setalg(jwtES384);
  H.Setkid("k");
  H.Settyp("at+jwt");
  TklvHTTP_JWTHeader H2;
  H2.Assign(H);
  EXPECT_EQ(H2.JSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"k"})");

  TklvHTTP_JWTPayload P;
  P.Setiss("i");
  P.Setsub("s");
  P.Setaud("a");
  P.Setjti("j");
  P.Setiat(1);
  P.Setexp(2);
  P.Setnbf(3);
  TklvHTTP_JWTPayload P2;
  P2.Assign(P);
  EXPECT_EQ(P2.JSONText(), P.JSONText());
  EXPECT_THROW(P2.Assign(H), EConvertError);
}

// ---------------------------------------------------------------------------------------------

TEST(JWTSigners, RFC7515HS256) {
  const std::string Input = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + kRFCPayload;
  const std::string Key = DecodeBase64URL("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  TklvHTTP_JWT_HMAC HMAC;
  EXPECT_EQ(EncodeBase64URL(HMAC.SignHMAC256(Input, Key)), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_TRUE(HMAC.ValidateHMAC256("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9", kRFCPayload,
                                   "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", Key));
  // One character different anywhere, a shorter or a longer text: false, no exception.
  for (const char* Bad : {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj", "eBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                          "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjX", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXkA", ""})
    EXPECT_FALSE(HMAC.ValidateHMAC256("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9", kRFCPayload, Bad, Key)) << Bad;
  // The MAC widths.
  EXPECT_EQ(HMAC.SignHMAC384("x", "k").size(), 48u);
  EXPECT_EQ(HMAC.SignHMAC512("x", "k").size(), 64u);
  EXPECT_TRUE(HMAC.ValidateHMAC512("a", "b", EncodeBase64URL(HMAC.SignHMAC512("a.b", "")), ""));
}

TEST(JWTSigners, RFC7515RS256ByteForByteAndBothPublicKeyForms) {
  const std::string Input = "eyJhbGciOiJSUzI1NiJ9." + kRFCPayload;
  const std::string Expected =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t"
      "1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12j"
      "zDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUP"
      "QGe77Rw";
  TklvHTTP_JWT_RSA RSA;
  EXPECT_EQ(EncodeBase64URL(RSA.SignRSA256(Input, kRFC7515RSAKey)), Expected);
  EXPECT_EQ(EncodeBase64URL(RSA.SignRSA256(Input, WithCRLF(kRFC7515RSAKey))), Expected);

  // A fresh key in every form: PKCS #1 and SubjectPublicKeyInfo public keys verify the same token.
  const auto& K = Keys().RSA;
  for (const std::string* Private : {&K.Traditional, &K.PKCS8}) {
    const std::string Sig = EncodeBase64URL(RSA.SignRSA384("h.p", *Private));
    for (const std::string* Public : {&K.SPKI, &K.PKCS1}) {
      EXPECT_TRUE(RSA.ValidateRSA384("h", "p", Sig, *Public));
      EXPECT_TRUE(RSA.ValidateRSA384("h", "p", Sig, WithCRLF(*Public)));
      EXPECT_FALSE(RSA.ValidateRSA384("h", "q", Sig, *Public));
      EXPECT_FALSE(RSA.ValidateRSA256("h", "p", Sig, *Public)); // another digest
      EXPECT_FALSE(RSA.ValidateRSA384("h", "p", "not*base64", *Public));
    }
  }
  EXPECT_EQ(RSA.SignRSA512("x", K.Traditional).size(), 256u);
}

TEST(JWTSigners, RFC7515ES256Validates) {
  TklvHTTP_JWT_ES ES;
  const std::string Sig = "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  EXPECT_TRUE(ES.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, Sig, kRFC7515ECPublicKey));
  std::string Bad = Sig;
  Bad[5] = Bad[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(ES.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, Bad, kRFC7515ECPublicKey));
  EXPECT_FALSE(ES.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, "", kRFC7515ECPublicKey));
  EXPECT_FALSE(ES.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, "***", kRFC7515ECPublicKey));
}

TEST(JWTSigners, ECDSASignaturesAreFixedWidthEvenWithLeadingZeros) {
  struct {
    TklvHTTP_JWT_Algorithm Alg;
    const TKeyPair* Key;
    size_t Size;
  } Cases[] = {{jwtES256, &Keys().P256, 64}, {jwtES384, &Keys().P384, 96}, {jwtES512, &Keys().P521, 132}};
  TklvHTTP_JWT_ES ES;
  for (const auto& C : Cases) {
    // A leading zero byte of r or s comes about once in 128 signatures: sign until one was seen.
    bool SawLeadingZero = false;
    for (int I = 0; I < 3000 && !SawLeadingZero; ++I) {
      const std::string Input = "h.p" + std::to_string(I);
      const std::string Sig = ES.Sign(C.Alg, Input, I % 2 ? C.Key->PKCS8 : C.Key->Traditional);
      ASSERT_EQ(Sig.size(), C.Size) << JWTAlgorithmToString(C.Alg);
      SawLeadingZero = Sig[0] == 0 || Sig[C.Size / 2] == 0;
      if (C.Alg == jwtES512) SawLeadingZero = Sig[1] == 0 || Sig[C.Size / 2 + 1] == 0; // P-521: 7 spare bits
      if (SawLeadingZero || I < 3) {
        EXPECT_TRUE(ES.Validate(C.Alg, "h", "p" + std::to_string(I), EncodeBase64URL(Sig), C.Key->SPKI));
      }
    }
    EXPECT_TRUE(SawLeadingZero) << JWTAlgorithmToString(C.Alg);
  }
}

// The r||s text of an ES signature has one form: whatever else decodes to the same r and s is
// refused, so that a token cannot be altered and still pass.
TEST(JWTSigners, AnESSignatureIsAcceptedInItsOneCanonicalFormOnly) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  TklvHTTP_JWT_ES ES;
  const auto& K = Keys().P256;
  // A signature whose text uses '-' or '_', so that the standard alphabet differs from it.
  std::string Raw, Good, Payload;
  for (int I = 0; I < 200 && Good.find_first_of("-_") == std::string::npos; ++I) {
    Payload = "p" + std::to_string(I);
    Raw = ES.SignES256("h." + Payload, K.PKCS8);
    Good = EncodeBase64URL(Raw);
  }
  ASSERT_NE(Good.find_first_of("-_"), std::string::npos);
  ASSERT_TRUE(ES.ValidateES256("h", Payload, Good, K.SPKI));

  const std::string R = Raw.substr(0, 32), S = Raw.substr(32);
  std::string Standard = Good;
  for (char& C : Standard) C = C == '-' ? '+' : C == '_' ? '/' : C;
  Standard += "==";
  // 64 bytes end in one byte spread over two characters: the last one's low four bits are unused.
  std::string OtherBits = Good;
  OtherBits.back() = kAlphabet[std::string(kAlphabet).find(Good.back()) ^ 1];
  ASSERT_EQ(Raw, DecodeBase64URL(OtherBits));
  const struct {
    const char* Name;
    std::string Signature;
  } Cases[] = {
      {"a byte appended", EncodeBase64URL(Raw + '\x01')},
      {"a byte short", EncodeBase64URL(Raw.substr(0, 63))},
      {"halves zero-padded to 33 bytes", EncodeBase64URL('\0' + R + '\0' + S)},
      {"halves zero-padded to 48 bytes", EncodeBase64URL(std::string(16, '\0') + R + std::string(16, '\0') + S)},
      {"standard Base64 with padding", Standard},
      {"base64url with padding", Good + "=="},
      {"other unused trailing bits", OtherBits},
      {"a line break in it", Good.substr(0, 40) + "\n" + Good.substr(40)},
  };
  for (const auto& C : Cases) EXPECT_FALSE(ES.ValidateES256("h", Payload, C.Signature, K.SPKI)) << C.Name;
}

TEST(JWTSigners, FailureMessages) {
  TklvHTTP_JWT_HMAC HMAC;
  TklvHTTP_JWT_RSA RSA;
  TklvHTTP_JWT_ES ES;
  const auto& K = Keys();
  TTempDir Dir;
  // An encrypted key fails without asking for a pass phrase.
  WriteFile(Dir.File("p256.pem"), K.P256.Traditional);
  RunCommand("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + Dir.File("p256.pem") + " -out " +
      Dir.File("enc.pem"));
  const std::string Encrypted = ReadFile(Dir.File("enc.pem"));
  ASSERT_NE(Encrypted.find("ENCRYPTED"), std::string::npos);

  struct TCase {
    const char* Name;
    std::function<void()> Fn;
    std::string Message;
  } Cases[] = {
      {"RS: garbage key", [&] { RSA.SignRSA256("x", "not a key"); }, "Unable to load private key"},
      {"RS: EC key", [&] { RSA.SignRSA256("x", K.P256.PKCS8); }, "Unable to load private key"},
      {"RS: public key", [&] { RSA.SignRSA256("x", K.RSA.SPKI); }, "Unable to load private key"},
      {"RS: ES algorithm", [&] { RSA.Sign(jwtES256, "x", K.RSA.Traditional); }, "Unsupported signing algorithm!"},
      {"RS validate: HS algorithm", [&] { RSA.Validate(jwtHS256, "a", "b", "c", K.RSA.SPKI); },
       "[RSA] Unsupported signing algorithm!"},
      {"RS validate: garbage key", [&] { RSA.ValidateRSA256("a", "b", "c", "junk"); }, "Cannot Load Public Key."},
      {"RS validate: EC key", [&] { RSA.ValidateRSA256("a", "b", "c", K.P256.SPKI); }, "Cannot Load Public Key."},
      {"ES: garbage key", [&] { ES.SignES256("x", ""); }, "Unable to load private key"},
      {"ES: encrypted key", [&] { ES.SignES256("x", Encrypted); }, "Unable to load private key"},
      {"ES: RSA key", [&] { ES.SignES256("x", K.RSA.PKCS8); }, "Unable to get EC Key"},
      {"ES: P-521 key for ES256", [&] { ES.SignES256("x", K.P521.Traditional); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES: P-256 key for ES512", [&] { ES.SignES512("x", K.P256.Traditional); },
       "The EC key is not on the curve P-521 of ES512"},
      {"ES: P-384 key for ES256", [&] { ES.SignES256("x", K.P384.PKCS8); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES validate: garbage key", [&] { ES.ValidateES256("a", "b", "c", "junk"); }, "Cannot Load Public Key."},
      {"ES validate: RSA key", [&] { ES.ValidateES256("a", "b", "c", K.RSA.SPKI); }, "Cannot get EC_KEY."},
      {"ES validate: P-384 key for ES256", [&] { ES.ValidateES256("a", "b", "c", K.P384.SPKI); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES validate: P-256 key for ES512", [&] { ES.Validate(jwtES512, "a", "b", "c", K.P256.SPKI); },
       "The EC key is not on the curve P-521 of ES512"},
      {"HS: RS algorithm", [&] { HMAC.Sign(jwtRS256, "x", "k"); }, "Unsupported signing algorithm!"},
  };
  for (const auto& C : Cases) EXPECT_EQ(ErrorOf(C.Fn), C.Message) << C.Name;
  // No failure left an error on the thread's OpenSSL queue, and none named the key.
  EXPECT_TRUE(ES.ValidateES256("a", "b", EncodeBase64URL(ES.SignES256("a.b", K.P256.PKCS8)), K.P256.SPKI));
}

// ---------------------------------------------------------------------------------------------

TEST(JWTValidate, AlgorithmSignatureAndLifetime) {
  const int64_t T = 1700000000;
  const auto Now = std::chrono::system_clock::time_point(std::chrono::seconds(T));
  TklvHTTP_JWT_HMAC HMAC;
  // A token of these JSON texts, signed HS256 (or the algorithm given) with the secret given.
  auto Token = [&](const std::string& Header, const std::string& Payload, const std::string& Secret = "k") {
    const std::string Input = EncodeBase64URL(Header) + "." + EncodeBase64URL(Payload);
    return Input + "." + EncodeBase64URL(HMAC.Sign(jwtHS256, Input, Secret));
  };
  const std::string HS = R"({"alg":"HS256","typ":"JWT"})";
  auto Exp = [&](int64_t D) { return R"({"exp":)" + std::to_string(T + D) + "}"; };
  auto Nbf = [&](int64_t D) { return R"({"nbf":)" + std::to_string(T + D) + "}"; };
  const struct {
    const char* Name;
    std::string Token;
    TklvHTTP_JWT_Algorithm Expected;
    int64_t Leeway;
    TklvHTTP_JWT_Verdict Verdict;
  } Cases[] = {
      {"no time claims", Token(HS, R"({"sub":"a"})"), jwtHS256, 60, jwtValid},
      {"within its lifetime", Token(HS, R"({"nbf":)" + std::to_string(T - 10) + R"(,"exp":)" +
                                            std::to_string(T + 10) + "}"),
       jwtHS256, 60, jwtValid},
      {"expired less than the leeway ago", Token(HS, Exp(-59)), jwtHS256, 60, jwtValid},
      {"expired the leeway ago", Token(HS, Exp(-60)), jwtHS256, 60, jwtExpired},
      {"exp now, no leeway", Token(HS, Exp(0)), jwtHS256, 0, jwtExpired},
      {"a fractional exp not yet reached", Token(HS, R"({"exp":)" + std::to_string(T) + ".5}"), jwtHS256, 0, jwtValid},
      {"a negative leeway counts as none", Token(HS, Exp(1)), jwtHS256, -100, jwtValid},
      {"nbf within the leeway", Token(HS, Nbf(60)), jwtHS256, 60, jwtValid},
      {"nbf beyond the leeway", Token(HS, Nbf(61)), jwtHS256, 60, jwtNotYetValid},
      {"another algorithm expected", Token(HS, "{}"), jwtHS384, 60, jwtWrongAlgorithm},
      {"alg none, unsigned", EncodeBase64URL(R"({"alg":"none"})") + "." + EncodeBase64URL("{}") + ".", jwtHS256, 60,
       jwtWrongAlgorithm},
      {"alg in another case", Token(R"({"alg":"hs256"})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"no alg", Token(R"({"typ":"JWT"})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"alg not a string", Token(R"({"alg":["HS256"]})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"another key", Token(HS, "{}", "other"), jwtHS256, 60, jwtBadSignature},
      {"the signature before the lifetime", Token(HS, Exp(-1000), "other"), jwtHS256, 60, jwtBadSignature},
      {"two parts", EncodeBase64URL(HS) + "." + EncodeBase64URL("{}"), jwtHS256, 60, jwtMalformed},
      {"four parts", Token(HS, "{}") + ".x", jwtHS256, 60, jwtMalformed},
      {"payload not an object", Token(HS, "[1]"), jwtHS256, 60, jwtMalformed},
      {"exp as text", Token(HS, R"({"exp":"99999999999"})"), jwtHS256, 60, jwtMalformed},
      {"nbf null", Token(HS, R"({"nbf":null})"), jwtHS256, 60, jwtMalformed},
  };
  for (const auto& C : Cases) EXPECT_EQ(ValidateJWT(C.Token, C.Expected, "k", C.Leeway, Now), C.Verdict) << C.Name;

  // RFC 7515 A.3 (ES256, exp 1300819380) through the same call, and the default leeway of 60 s.
  const std::string ES = "eyJhbGciOiJFUzI1NiJ9." + kRFCPayload +
                         ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  const auto At = [](int64_t S) { return std::chrono::system_clock::time_point(std::chrono::seconds(S)); };
  EXPECT_EQ(ValidateJWT(ES, jwtES256, kRFC7515ECPublicKey, 60, At(1300819380 - 1)), jwtValid);
  EXPECT_EQ(ValidateJWT(ES, jwtES256, kRFC7515ECPublicKey, 60, At(1300819380 + 59)), jwtValid);
  EXPECT_EQ(ValidateJWT(ES, jwtES256, kRFC7515ECPublicKey, 60, At(1300819380 + 60)), jwtExpired);
  EXPECT_EQ(ValidateJWT(ES, jwtES256, kRFC7515ECPublicKey), jwtExpired);
  EXPECT_EQ(ValidateJWT(ES, jwtES384, Keys().P384.SPKI, 60, At(0)), jwtWrongAlgorithm);
  // Nothing validates against no algorithm.
  EXPECT_THROW(ValidateJWT(EncodeBase64URL(R"({"alg":""})") + "." + EncodeBase64URL("{}") + ".", jwtNone, ""),
               EklvJWTError);
}
