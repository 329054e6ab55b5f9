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
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

} // namespace

TEST(JWTClasses, AlgorithmTextsRoundTripAndUnknownTextIsNone) {
  const char* texts[] = {"", "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
  for (int i = jwtNone; i <= jwtES512; ++i) {
    const auto a = static_cast<TklvHTTP_JWT_Algorithm>(i);
    EXPECT_EQ(JWTAlgorithmToString(a), texts[i]);
    EXPECT_EQ(StringToJWTAlgorithm(texts[i]), a);
  }
  // Matching is exact and case-sensitive. Lower case, a trailing blank, "none" and the unsupported
  // "PS256" all map to jwtNone.
  for (const char* other : {"hs256", "HS256 ", "none", "PS256"})
    EXPECT_EQ(StringToJWTAlgorithm(other), jwtNone) << other;
}

// Lengths of 0 to 3 bytes show that no padding is added: 1 byte gives 2 characters, 2 give 3 and 3
// give 4. "\xFB\xFF" shows '-' and '_' standing in for '+' and '/'.
TEST(JWTClasses, Base64URL) {
  struct {
    std::string Bytes, Text;
  } cases[] = {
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
  for (const auto& c : cases) {
    const std::string encoded = EncodeBase64URL(c.Bytes);
    // "-" marks a case whose encoded text is not compared; only the character checks and the round
    // trip below apply to it.
    if (c.Text != "-") {
      EXPECT_EQ(encoded, c.Text);
    }
    // Base64url output never holds '+', '/', padding or line breaks, whatever the input length.
    EXPECT_EQ(encoded.find_first_of("+/=\r\n"), std::string::npos);
    EXPECT_EQ(DecodeBase64URL(encoded), c.Bytes);
  }
  EXPECT_EQ(DecodeBase64URL("Zg=="), "f"); // padding is accepted too
}

// Header output always has alg, then typ (even when empty), with kid added last only when set.
// Payload members come in a fixed order (iss, sub, aud, jti, iat, exp, nbf) whatever order they
// were set in. A time of zero or below is left out, so nbf -5 and the default iat vanish.
TEST(JWTClasses, HeaderAndPayloadJSON) {
  struct TCase {
    const char* Name;
    std::function<std::string()> Build;
    std::string Expected;
  } cases[] = {
      {"header defaults", [] { return TklvHTTP_JWTHeader().JSONText(); }, R"({"alg":"","typ":"JWT"})"},
      {"empty typ, no kid",
       [] {
         TklvHTTP_JWTHeader h;
         h.Setalg(jwtHS256);
         h.Settyp("");
         return h.JSONText();
       },
       R"({"alg":"HS256","typ":""})"},
      {"kid last",
       [] {
         TklvHTTP_JWTHeader h;
         h.Setalg(jwtRS256);
         h.Setkid("k1");
         return h.JSONText();
       },
       R"({"alg":"RS256","typ":"JWT","kid":"k1"})"},
      {"payload order, zero and negative times left out",
       [] {
         TklvHTTP_JWTPayload p;
         p.Setnbf(-5);
         p.Setexp(5000);
         p.Setjti("j");
         p.Setaud("au");
         p.Setsub("s");
         p.Setiss("a");
         return p.JSONText();
       },
       R"({"iss":"a","sub":"s","aud":"au","jti":"j","exp":5000})"},
      {"all times",
       [] {
         TklvHTTP_JWTPayload p;
         p.Setiat(1);
         // The largest int64 is written in full, not as a floating-point number.
         p.Setexp(9223372036854775807);
         p.Setnbf(2);
         return p.JSONText();
       },
       R"({"iat":1,"exp":9223372036854775807,"nbf":2})"},
      {"escaped once; a brace is text, not JSON",
       [] {
         TklvHTTP_JWTPayload p;
         p.Setiss("https://a/b");
         p.Setsub("{\"x\":1}");
         p.Setaud("é\n");
         return p.JSONText();
       },
       R"({"iss":"https:\/\/a\/b","sub":"{\"x\":1}","aud":"\u00E9\n"})"},
      {"empty payload", [] { return TklvHTTP_JWTPayload().JSONText(); }, "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Build(), c.Expected) << c.Name;
}

TEST(JWTClasses, CustomClaimsAreTypedAndReplaceMembersInPlace) {
  TklvHTTP_JWTPayload p;
  p.Setiss("first");
  p.Setexp(10);
  // Each line is split at its first '=', so "path=a/b=c" gives the value "a/b=c". The value's type
  // comes from its text. Exact true/false become booleans. Integers within int64 become numbers,
  // while one beyond it stays a string. 0x, 0X, $ and x prefixes read as hex: 0x10 is 16, 0XfF is
  // 255, $1f is 31 and x1A is 26, and -0x10 is -16. A leading blank or '+' is accepted, but a
  // trailing blank, "True", "" and "0x" stay strings. Object text is embedded as JSON.
  for (const char* line : {"admin=true",
                           "off=false",
                           "n=42",
                           "big=9223372036854775807",
                           "small=-9223372036854775808",
                           "over=9223372036854775808",
                           "h=0x10",
                           "H=0XfF",
                           "d=$1f",
                           "x=x1A",
                           "neg=-0x10",
                           "sp= 7",
                           "trail=7 ",
                           "plus=+3",
                           "t=True",
                           "name=a\"b",
                           "empty=",
                           "hexbad=0x",
                           "obj={\"k\":[1]}",
                           "path=a/b=c",
                           "iss=second"})
    p.AddKeyValue(std::string(line).substr(0, std::string(line).find('=')),
                  std::string(line).substr(std::string(line).find('=') + 1));
  // The bool overload writes true directly, without going through text typing.
  p.AddKeyValue("flag", true);
  // "iss=second" takes the place of the iss member, first in the output, rather than being
  // appended. The other claims follow the standard members in the order they were added.
  EXPECT_EQ(p.JSONText(),
            R"({"iss":"second","exp":10,"admin":true,"off":false,"n":42,"big":9223372036854775807,)"
            R"("small":-9223372036854775808,"over":"9223372036854775808","h":16,"H":255,"d":31,"x":26,"neg":-16,)"
            R"("sp":7,"trail":"7 ","plus":3,"t":"True","name":"a\"b","empty":"","hexbad":"0x","obj":{"k":[1]},)"
            R"("path":"a\/b=c","flag":true})");
  // Built afresh each time; claims cleared.
  p.ClearKeyValues();
  // iss reads "first" again: the claim only shadowed the member in the output and never changed
  // the value Setiss stored.
  EXPECT_EQ(p.JSONText(), R"({"iss":"first","exp":10})");
}

TEST(JWTClasses, ClaimNamesAreEscapedLikeValues) {
  const struct {
    std::string Name;
    std::string Member; // as written
  } cases[] = {
      {"nick\",\"admin\":true,\"x", R"("nick\",\"admin\":true,\"x":1)"},
      {"back\\slash\\", R"("back\\slash\\":1)"},
      {"line\nbreak\r", R"("line\nbreak\r":1)"},
      {"a/b", R"("a\/b":1)"},
      {"caf\xC3\xA9", R"("caf\u00E9":1)"},
  };
  for (const auto& c : cases) {
    TklvHTTP_JWTPayload p;
    p.AddKeyValue(c.Name, "1");
    const std::string text = p.JSONText();
    EXPECT_EQ(text, "{" + c.Member + "}") << c.Name;
    // Read back: one member, under the name given.
    TklvJSON doc(text);
    ASSERT_EQ(doc.Count(), 1) << c.Name;
    EXPECT_EQ(UnescapeJSONString(doc.GetItem(0)->Name()), c.Name);
    EXPECT_FALSE(doc.GetNode("admin")) << c.Name;
  }
  // An escaped name given again still replaces its member in place.
  TklvHTTP_JWTPayload p;
  p.AddKeyValue("a/b", "1");
  p.AddKeyValue("c", "2");
  // Adding "a/b" again replaces its value 1 with 3 in first position, even though its name is
  // stored escaped.
  p.AddKeyValue("a/b", "3");
  EXPECT_EQ(p.JSONText(), R"({"a\/b":3,"c":2})");
}

TEST(JWTClasses, AssignCopiesStandardMembers) {
  TklvHTTP_JWTHeader h;
  h.Setalg(jwtES384);
  h.Setkid("k");
  h.Settyp("at+jwt");
  TklvHTTP_JWTHeader h2;
  // Assign copies alg, typ and kid. The output matches the field for field.
  h2.Assign(h);
  EXPECT_EQ(h2.JSONText(), R"({"alg":"ES384","typ":"at+jwt","kid":"k"})");

  TklvHTTP_JWTPayload p;
  p.Setiss("i");
  p.Setsub("s");
  p.Setaud("a");
  p.Setjti("j");
  p.Setiat(1);
  p.Setexp(2);
  p.Setnbf(3);
  TklvHTTP_JWTPayload p2;
  // All seven standard payload members are copied.
  p2.Assign(p);
  EXPECT_EQ(p2.JSONText(), p.JSONText());
  // Assigning a header to a payload throws EConvertError rather than copying nothing.
  EXPECT_THROW(p2.Assign(h), EConvertError);
}

// ---------------------------------------------------------------------------------------------

TEST(JWTSigners, RFC7515HS256) {
  const std::string input = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + kRFCPayload;
  const std::string key =
      DecodeBase64URL("AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  TklvHTTP_JWT_HMAC hmac;
  EXPECT_EQ(EncodeBase64URL(hmac.SignHMAC256(input, key)), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_TRUE(hmac.ValidateHMAC256("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9", kRFCPayload,
                                   "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", key));
  // One character different anywhere, a shorter or a longer text: false, no exception.
  for (const char* bad :
       {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj", "eBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjX", "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXkA", ""})
    EXPECT_FALSE(hmac.ValidateHMAC256("eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9", kRFCPayload, bad, key)) << bad;
  // The MAC widths.
  EXPECT_EQ(hmac.SignHMAC384("x", "k").size(), 48u);
  EXPECT_EQ(hmac.SignHMAC512("x", "k").size(), 64u);
  // An empty secret is accepted for both signing and validation.
  EXPECT_TRUE(hmac.ValidateHMAC512("a", "b", EncodeBase64URL(hmac.SignHMAC512("a.b", "")), ""));
}

TEST(JWTSigners, RFC7515RS256ByteForByteAndBothPublicKeyForms) {
  const std::string input = "eyJhbGciOiJSUzI1NiJ9." + kRFCPayload;
  const std::string expected =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t"
      "1dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12j"
      "zDwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUP"
      "QGe77Rw";
  TklvHTTP_JWT_RSA rsa;
  // RS256 padding is deterministic, so the signature can be compared byte for byte.
  EXPECT_EQ(EncodeBase64URL(rsa.SignRSA256(input, kRFC7515RSAKey)), expected);
  // The same key with CRLF line ends must give the same signature.
  EXPECT_EQ(EncodeBase64URL(rsa.SignRSA256(input, WithCRLF(kRFC7515RSAKey))), expected);

  // A fresh key in every form: PKCS #1 and SubjectPublicKeyInfo public keys verify the same token.
  const auto& k = Keys().RSA;
  // Each private key form signs and each public key form verifies, giving four pairs.
  for (const std::string* privateKey : {&k.Traditional, &k.PKCS8}) {
    const std::string sig = EncodeBase64URL(rsa.SignRSA384("h.p", *privateKey));
    for (const std::string* publicKey : {&k.SPKI, &k.PKCS1}) {
      EXPECT_TRUE(rsa.ValidateRSA384("h", "p", sig, *publicKey));
      EXPECT_TRUE(rsa.ValidateRSA384("h", "p", sig, WithCRLF(*publicKey)));
      EXPECT_FALSE(rsa.ValidateRSA384("h", "q", sig, *publicKey));
      // The digest is part of what is verified: an RS384 signature fails RS256 validation.
      EXPECT_FALSE(rsa.ValidateRSA256("h", "p", sig, *publicKey)); // another digest
      // Text that is not base64url yields false rather than an exception.
      EXPECT_FALSE(rsa.ValidateRSA384("h", "p", "not*base64", *publicKey));
    }
  }
  // The signature length equals the modulus size, so this key gives 256 bytes whatever the digest.
  EXPECT_EQ(rsa.SignRSA512("x", k.Traditional).size(), 256u);
}

TEST(JWTSigners, RFC7515ES256Validates) {
  TklvHTTP_JWT_ES es;
  // ECDSA signing is randomised, so the RFC's signature can only be validated, not reproduced.
  const std::string sig = "DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  EXPECT_TRUE(es.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, sig, kRFC7515ECPublicKey));
  std::string bad = sig;
  // Character 5 is replaced with a different letter, one of A or B.
  bad[5] = bad[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(es.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, bad, kRFC7515ECPublicKey));
  EXPECT_FALSE(es.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, "", kRFC7515ECPublicKey));
  EXPECT_FALSE(es.ValidateES256("eyJhbGciOiJFUzI1NiJ9", kRFCPayload, "***", kRFC7515ECPublicKey));
}

// The JWS form is r followed by s, each padded to the curve's width: 32+32 for P-256, 48+48 for
// P-384, 66+66 for P-521.
TEST(JWTSigners, ECDSASignaturesAreFixedWidthEvenWithLeadingZeros) {
  struct {
    TklvHTTP_JWT_Algorithm Alg;
    const TKeyPair* Key;
    size_t Size;
  } cases[] = {{jwtES256, &Keys().P256, 64}, {jwtES384, &Keys().P384, 96}, {jwtES512, &Keys().P521, 132}};
  TklvHTTP_JWT_ES es;
  for (const auto& c : cases) {
    // A leading zero byte of r or s comes about once in 128 signatures: sign until one was seen.
    bool sawLeadingZero = false;
    // With about 1 chance in 128 per signature, the chance of seeing no leading zero in 3000 tries
    // is about (127/128)^3000, roughly e^-23.4.
    for (int i = 0; i < 3000 && !sawLeadingZero; ++i) {
      const std::string input = "h.p" + std::to_string(i);
      // Odd tries sign with the PKCS#8 key and even tries with the traditional one.
      const std::string sig = es.Sign(c.Alg, input, i % 2 ? c.Key->PKCS8 : c.Key->Traditional);
      ASSERT_EQ(sig.size(), c.Size) << JWTAlgorithmToString(c.Alg);
      // sig[0] is the first byte of r and sig[Size/2] the first byte of s.
      sawLeadingZero = sig[0] == 0 || sig[c.Size / 2] == 0;
      // 66 bytes hold 528 bits, 7 more than 521, so the first byte of each P-521 half is at most
      // 1. Its second byte is the one whose zero shows padding was kept.
      if (c.Alg == jwtES512) sawLeadingZero = sig[1] == 0 || sig[c.Size / 2 + 1] == 0; // P-521: 7 spare bits
      // Validation runs only for the first three signatures and the one with a leading zero, which
      // keeps the test quick.
      if (sawLeadingZero || i < 3) {
        // "h.p" + i is split as header "h" and payload "p" + i, matching what was signed.
        EXPECT_TRUE(es.Validate(c.Alg, "h", "p" + std::to_string(i), EncodeBase64URL(sig), c.Key->SPKI));
      }
    }
    EXPECT_TRUE(sawLeadingZero) << JWTAlgorithmToString(c.Alg);
  }
}

// The r||s text of an ES signature has one form: whatever else decodes to the same r and s is
// refused, so that a token cannot be altered and still pass.
TEST(JWTSigners, AnESSignatureIsAcceptedInItsOneCanonicalFormOnly) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  TklvHTTP_JWT_ES es;
  const auto& k = Keys().P256;
  // A signature whose text uses '-' or '_', so that the standard alphabet differs from it.
  std::string raw, good, payload;
  // 64 bytes give 86 characters. Each has a 2-in-64 chance of being '-' or '_', so a few payloads
  // are normally enough.
  for (int i = 0; i < 200 && good.find_first_of("-_") == std::string::npos; ++i) {
    payload = "p" + std::to_string(i);
    raw = es.SignES256("h." + payload, k.PKCS8);
    good = EncodeBase64URL(raw);
  }
  ASSERT_NE(good.find_first_of("-_"), std::string::npos);
  ASSERT_TRUE(es.ValidateES256("h", payload, good, k.SPKI));

  // r is the first 32 bytes and s the last 32.
  const std::string r = raw.substr(0, 32), aS = raw.substr(32);
  std::string aStandard = good;
  // The standard alphabet is obtained by mapping '-' to '+' and '_' to '/'. Two '=' follow because
  // 64 mod 3 leaves one byte.
  for (char& c : aStandard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  aStandard += "==";
  // 64 bytes end in one byte spread over two characters: the last one's low four bits are unused.
  std::string otherBits = good;
  otherBits.back() = kAlphabet[std::string(kAlphabet).find(good.back()) ^ 1];
  ASSERT_EQ(raw, DecodeBase64URL(otherBits));
  const struct {
    const char* Name;
    std::string Signature;
  } cases[] = {
      {"a byte appended", EncodeBase64URL(raw + '\x01')},
      {"a byte short", EncodeBase64URL(raw.substr(0, 63))},
      {"halves zero-padded to 33 bytes", EncodeBase64URL('\0' + r + '\0' + aS)},
      {"halves zero-padded to 48 bytes", EncodeBase64URL(std::string(16, '\0') + r + std::string(16, '\0') + aS)},
      {"standard Base64 with padding", aStandard},
      {"base64url with padding", good + "=="},
      {"other unused trailing bits", otherBits},
      {"a line break in it", good.substr(0, 40) + "\n" + good.substr(40)},
  };
  // Each variant must be refused even where it decodes to the same r and s.
  for (const auto& c : cases) EXPECT_FALSE(es.ValidateES256("h", payload, c.Signature, k.SPKI)) << c.Name;
}

// An RS signature too passes in its one text only: padding, blanks or other unused trailing bits
// that decode to the same bytes are refused.
TEST(JWTSigners, AnRSSignatureIsAcceptedInItsOneCanonicalFormOnly) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  TklvHTTP_JWT_RSA rsa;
  const auto& k = Keys().RSA;
  // An RSA signature of 256 bytes gives 342 characters of unpadded base64url text.
  const std::string raw = rsa.SignRSA256("h.p", k.PKCS8);
  const std::string good = EncodeBase64URL(raw);
  ASSERT_TRUE(rsa.ValidateRSA256("h", "p", good, k.SPKI));
  // 256 bytes end in one byte spread over two characters: the last one's low four bits are unused.
  std::string otherBits = good;
  otherBits.back() = kAlphabet[std::string(kAlphabet).find(good.back()) ^ 1];
  ASSERT_EQ(raw, DecodeBase64URL(otherBits));
  const struct {
    const char* Name;
    std::string Signature;
  } cases[] = {
      {"base64url with padding", good + "=="},
      {"other unused trailing bits", otherBits},
      {"a blank in it", good.substr(0, 40) + " " + good.substr(40)},
  };
  // Each variant must be refused even though the bytes are the same.
  for (const auto& c : cases) EXPECT_FALSE(rsa.ValidateRSA256("h", "p", c.Signature, k.SPKI)) << c.Name;
}

TEST(JWTSigners, FailureMessages) {
  TklvHTTP_JWT_HMAC hmac;
  TklvHTTP_JWT_RSA rsa;
  TklvHTTP_JWT_ES es;
  const auto& aK = Keys();
  // Holds the temporary files for the encrypted key.
  TTempDir dir;
  // An encrypted key fails without asking for a pass phrase.
  WriteFile(dir.File("p256.pem"), aK.P256.Traditional);
  // The openssl command line turns the P-256 key into pass-phrase-protected PKCS#8.
  RunCommand("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:secret -in " + dir.File("p256.pem") + " -out " +
             dir.File("enc.pem"));
  const std::string aEncrypted = ReadFile(dir.File("enc.pem"));
  // Checks that the encryption happened before the key is used as a failure case.
  ASSERT_NE(aEncrypted.find("ENCRYPTED"), std::string::npos);

  struct TCase {
    const char* Name;
    std::function<void()> Fn;
    std::string Message;
  } cases[] = {
      {"RS: garbage key", [&] { rsa.SignRSA256("x", "not a key"); }, "Unable to load private key"},
      {"RS: EC key", [&] { rsa.SignRSA256("x", aK.P256.PKCS8); }, "Unable to load private key"},
      {"RS: public key", [&] { rsa.SignRSA256("x", aK.RSA.SPKI); }, "Unable to load private key"},
      {"RS: ES algorithm", [&] { rsa.Sign(jwtES256, "x", aK.RSA.Traditional); }, "Unsupported signing algorithm!"},
      {"RS validate: HS algorithm", [&] { rsa.Validate(jwtHS256, "a", "b", "c", aK.RSA.SPKI); },
       "[RSA] Unsupported signing algorithm!"},
      {"RS validate: garbage key", [&] { rsa.ValidateRSA256("a", "b", "c", "junk"); }, "Cannot Load Public Key."},
      {"RS validate: EC key", [&] { rsa.ValidateRSA256("a", "b", "c", aK.P256.SPKI); }, "Cannot Load Public Key."},
      {"ES: garbage key", [&] { es.SignES256("x", ""); }, "Unable to load private key"},
      {"ES: encrypted key", [&] { es.SignES256("x", aEncrypted); }, "Unable to load private key"},
      {"ES: RSA key", [&] { es.SignES256("x", aK.RSA.PKCS8); }, "Unable to get EC Key"},
      {"ES: P-521 key for ES256", [&] { es.SignES256("x", aK.P521.Traditional); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES: P-256 key for ES512", [&] { es.SignES512("x", aK.P256.Traditional); },
       "The EC key is not on the curve P-521 of ES512"},
      {"ES: P-384 key for ES256", [&] { es.SignES256("x", aK.P384.PKCS8); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES validate: garbage key", [&] { es.ValidateES256("a", "b", "c", "junk"); }, "Cannot Load Public Key."},
      {"ES validate: RSA key", [&] { es.ValidateES256("a", "b", "c", aK.RSA.SPKI); }, "Cannot get EC_KEY."},
      {"ES validate: P-384 key for ES256", [&] { es.ValidateES256("a", "b", "c", aK.P384.SPKI); },
       "The EC key is not on the curve P-256 of ES256"},
      {"ES validate: P-256 key for ES512", [&] { es.Validate(jwtES512, "a", "b", "c", aK.P256.SPKI); },
       "The EC key is not on the curve P-521 of ES512"},
      {"HS: RS algorithm", [&] { hmac.Sign(jwtRS256, "x", "k"); }, "Unsupported signing algorithm!"},
  };
  // A case that throws nothing gets "" from ErrorOf and fails with that text.
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.Fn), c.Message) << c.Name;
  // No failure left an error on the thread's OpenSSL queue, and none named the key.
  EXPECT_TRUE(es.ValidateES256("a", "b", EncodeBase64URL(es.SignES256("a.b", aK.P256.PKCS8)), aK.P256.SPKI));
}

// ---------------------------------------------------------------------------------------------

TEST(JWTValidate, AlgorithmSignatureAndLifetime) {
  // Every lifetime case is judged at this one second.
  const int64_t t = 1700000000;
  const auto aNow = std::chrono::system_clock::time_point(std::chrono::seconds(t));
  TklvHTTP_JWT_HMAC hmac;
  // A token of these JSON texts, signed HS256 (or the algorithm given) with the secret given.
  auto token = [&](const std::string& header, const std::string& payload, const std::string& secret = "k") {
    const std::string input = EncodeBase64URL(header) + "." + EncodeBase64URL(payload);
    // The MAC is always HS256 over the header and payload as given. Tokens with another or
    // malformed alg therefore carry a valid MAC, and any rejection comes from the alg check.
    return input + "." + EncodeBase64URL(hmac.Sign(jwtHS256, input, secret));
  };
  const std::string hs = R"({"alg":"HS256","typ":"JWT"})";
  // Offsets are relative to t, so aExp(-60) is exp = t - 60.
  auto aExp = [&](int64_t d) { return R"({"exp":)" + std::to_string(t + d) + "}"; };
  auto aNbf = [&](int64_t d) { return R"({"nbf":)" + std::to_string(t + d) + "}"; };
  const struct {
    const char* Name;
    std::string Token;
    TklvHTTP_JWT_Algorithm Expected;
    int64_t Leeway;
    TklvHTTP_JWT_Verdict Verdict;
  } cases[] = {
      {"no time claims", token(hs, R"({"sub":"a"})"), jwtHS256, 60, jwtValid},
      {"within its lifetime",
       token(hs, R"({"nbf":)" + std::to_string(t - 10) + R"(,"exp":)" + std::to_string(t + 10) + "}"), jwtHS256, 60,
       jwtValid},
      {"expired less than the leeway ago", token(hs, aExp(-59)), jwtHS256, 60, jwtValid},
      {"expired the leeway ago", token(hs, aExp(-60)), jwtHS256, 60, jwtExpired},
      {"exp now, no leeway", token(hs, aExp(0)), jwtHS256, 0, jwtExpired},
      {"a fractional exp not yet reached", token(hs, R"({"exp":)" + std::to_string(t) + ".5}"), jwtHS256, 0, jwtValid},
      {"a negative leeway counts as none", token(hs, aExp(1)), jwtHS256, -100, jwtValid},
      {"nbf within the leeway", token(hs, aNbf(60)), jwtHS256, 60, jwtValid},
      {"nbf beyond the leeway", token(hs, aNbf(61)), jwtHS256, 60, jwtNotYetValid},
      {"another algorithm expected", token(hs, "{}"), jwtHS384, 60, jwtWrongAlgorithm},
      {"alg none, unsigned", EncodeBase64URL(R"({"alg":"none"})") + "." + EncodeBase64URL("{}") + ".", jwtHS256, 60,
       jwtWrongAlgorithm},
      {"alg in another case", token(R"({"alg":"hs256"})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"no alg", token(R"({"typ":"JWT"})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"alg not a string", token(R"({"alg":["HS256"]})", "{}"), jwtHS256, 60, jwtWrongAlgorithm},
      {"another key", token(hs, "{}", "other"), jwtHS256, 60, jwtBadSignature},
      {"the signature before the lifetime", token(hs, aExp(-1000), "other"), jwtHS256, 60, jwtBadSignature},
      {"two parts", EncodeBase64URL(hs) + "." + EncodeBase64URL("{}"), jwtHS256, 60, jwtMalformed},
      {"four parts", token(hs, "{}") + ".x", jwtHS256, 60, jwtMalformed},
      {"payload not an object", token(hs, "[1]"), jwtHS256, 60, jwtMalformed},
      {"exp as text", token(hs, R"({"exp":"99999999999"})"), jwtHS256, 60, jwtMalformed},
      {"nbf null", token(hs, R"({"nbf":null})"), jwtHS256, 60, jwtMalformed},
  };
  // The secret "k" matches the default of the token lambda. Only the "another key" cases were
  // signed otherwise.
  for (const auto& c : cases) EXPECT_EQ(ValidateJWT(c.Token, c.Expected, "k", c.Leeway, aNow), c.Verdict) << c.Name;

  // RFC 7515 A.3 (ES256, exp 1300819380) through the same call, and the default leeway of 60 s.
  const std::string es = "eyJhbGciOiJFUzI1NiJ9." + kRFCPayload +
                         ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
  const auto at = [](int64_t s) { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  // exp is 1300819380. The token is valid one second before it and 59 seconds after it with leeway
  // 60, and expired at 60 seconds after it.
  EXPECT_EQ(ValidateJWT(es, jwtES256, kRFC7515ECPublicKey, 60, at(1300819380 - 1)), jwtValid);
  EXPECT_EQ(ValidateJWT(es, jwtES256, kRFC7515ECPublicKey, 60, at(1300819380 + 59)), jwtValid);
  EXPECT_EQ(ValidateJWT(es, jwtES256, kRFC7515ECPublicKey, 60, at(1300819380 + 60)), jwtExpired);
  // With leeway and time left to their defaults, the token is reported expired.
  EXPECT_EQ(ValidateJWT(es, jwtES256, kRFC7515ECPublicKey), jwtExpired);
  // Expecting ES384 yields a wrong algorithm even at time 0, before the P-384 key could matter.
  EXPECT_EQ(ValidateJWT(es, jwtES384, Keys().P384.SPKI, 60, at(0)), jwtWrongAlgorithm);
  // Nothing validates against no algorithm.
  EXPECT_THROW(ValidateJWT(EncodeBase64URL(R"({"alg":""})") + "." + EncodeBase64URL("{}") + ".", jwtNone, ""),
               EklvJWTError);
}
