// Interoperability with an independent JWT implementation (Debian's python3-jwt over
// python3-cryptography): it accepts every token the JWT client signs, for all nine algorithms
// and every key form, and the signers validate the tokens it makes.
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/klvHTTP_JWT_Client.h"
#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_HMAC.h"
#include "auth/klvHTTP_JWT_RSA.h"
#include "json/klvJSON.h"
#include "tests/auth/klvTestKeys.h"

using namespace klv;
using namespace klvtest;

namespace {

const char* kSecret = "s3cret-for-the-interop-test";
const char* kClaims =
    R"({"iss":"klv","sub":"tester","aud":"peer","iat":1700000000,"exp":1700003600,"scope":"a b","admin":true,"n":16})";

std::string Quote(const std::string& aText) { return "\"" + EscapeJSONString(aText) + "\""; }

struct TSigned {
  TklvHTTP_JWT_Algorithm Alg;
  std::string KeyForm;
  std::string Token;
  std::string Verifier; // public key (or secret) the peer uses
};

// Runs the peer on a request and returns its answer.
TklvJSON RunPeer(const TTempDir& aDir, const std::string& aRequest) {
  WriteFile(aDir.File("request.json"), aRequest);
  RunCommand(std::string("/usr/bin/python3 " KLV_AUTH_TEST_DIR "/jwt_peer.py ") + aDir.File("request.json") + " " +
             aDir.File("answer.json"));
  return TklvJSON(ReadFile(aDir.File("answer.json")));
}

} // namespace

TEST(JWTInterop, PeerAcceptsOurTokensAndWeValidateItsTokens) {
  if (std::system("/usr/bin/python3 -c 'import jwt, cryptography' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3-jwt and python3-cryptography are not installed";
  const auto& k = Keys();
  struct TKeyCase {
    TklvHTTP_JWT_Algorithm Alg;
    const TKeyPair* Key; // null: the HMAC secret
  } keyCases[] = {{jwtHS256, nullptr}, {jwtHS384, nullptr}, {jwtHS512, nullptr}, {jwtRS256, &k.RSA}, {jwtRS384, &k.RSA},
                  {jwtRS512, &k.RSA},  {jwtES256, &k.P256}, {jwtES384, &k.P384}, {jwtES512, &k.P521}};

  // Our tokens: every algorithm, the private key traditional and PKCS #8, with LF and CR LF ends.
  std::vector<TSigned> ours;
  for (const auto& c : keyCases) {
    TklvHTTPComponentClient_JWT client;
    auto& o = client.JWTOptions();
    o.Header().Setalg(c.Alg);
    o.Payload().Setiss("klv");
    o.Payload().Setsub("tester");
    o.Payload().Setaud("peer");
    o.Payload().Setiat(1700000000);
    o.Payload().Setexp(1700003600);
    o.Payload().AddKeyValue("scope", "a b");
    o.Payload().AddKeyValue("admin", true);
    o.Payload().AddKeyValue("n", "0x10");
    if (!c.Key) {
      o.Algorithms().HS().SetSecret(kSecret);
      ours.push_back({c.Alg, "secret", client.Sign(), kSecret});
      continue;
    }
    for (const std::string* form : {&c.Key->Traditional, &c.Key->PKCS8}) {
      for (bool crlf : {false, true}) {
        const std::string text = crlf ? WithCRLF(*form) : *form;
        auto& list = c.Alg <= jwtRS512 ? o.Algorithms().RS().PrivateKey() : o.Algorithms().ES().PrivateKey();
        list.SetText(text);
        const std::string formName =
            std::string(form == &c.Key->Traditional ? "traditional" : "PKCS #8") + (crlf ? " CR LF" : " LF");
        ours.push_back({c.Alg, formName, client.Sign(), c.Key->SPKI});
        if (!c.Key->PKCS1.empty())
          ours.push_back({c.Alg, formName + " / PKCS #1 public", ours.back().Token, c.Key->PKCS1});
      }
    }
  }

  std::string request = R"({"verify":[)";
  for (size_t i = 0; i < ours.size(); ++i) {
    if (i) request += ",";
    request += R"({"alg":)" + Quote(JWTAlgorithmToString(ours[i].Alg)) + R"(,"token":)" + Quote(ours[i].Token) +
               R"(,"key":)" + Quote(ours[i].Verifier) + R"(,"claims":)" + kClaims + "}";
  }
  request += R"(],"sign":[)";
  // The peer's tokens: every algorithm, its private key given in both forms.
  struct TPeerCase {
    TklvHTTP_JWT_Algorithm Alg;
    std::string PrivateKey;
    const TKeyPair* Key;
  };
  std::vector<TPeerCase> peer;
  for (const auto& c : keyCases) {
    if (!c.Key) peer.push_back({c.Alg, kSecret, nullptr});
    else
      for (const std::string* form : {&c.Key->Traditional, &c.Key->PKCS8}) peer.push_back({c.Alg, *form, c.Key});
  }
  for (size_t i = 0; i < peer.size(); ++i) {
    if (i) request += ",";
    request += R"({"alg":)" + Quote(JWTAlgorithmToString(peer[i].Alg)) + R"(,"key":)" + Quote(peer[i].PrivateKey) +
               R"(,"claims":)" + kClaims + "}";
  }
  request += "]}";

  TTempDir dir;
  TklvJSON answer = RunPeer(dir, request);
  auto verified = answer.GetNode("verify");
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->Count(), static_cast<int>(ours.size()));
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(UnescapeJSONString(verified->GetItem(static_cast<int>(i))->AsString()), "ok")
        << JWTAlgorithmToString(ours[i].Alg) << " " << ours[i].KeyForm;

  auto signedTokens = answer.GetNode("sign");
  ASSERT_TRUE(signedTokens);
  ASSERT_EQ(signedTokens->Count(), static_cast<int>(peer.size()));
  TklvHTTP_JWT_HMAC hmac;
  TklvHTTP_JWT_RSA rsa;
  TklvHTTP_JWT_ES es;
  for (size_t i = 0; i < peer.size(); ++i) {
    const std::string token = signedTokens->GetItem(static_cast<int>(i))->AsString();
    const size_t dot1 = token.find('.'), dot2 = token.rfind('.');
    ASSERT_NE(dot1, dot2);
    const std::string h = token.substr(0, dot1), p = token.substr(dot1 + 1, dot2 - dot1 - 1),
                      s = token.substr(dot2 + 1);
    const auto alg = peer[i].Alg;
    const std::string name = JWTAlgorithmToString(alg);
    if (alg <= jwtHS512) {
      EXPECT_TRUE(hmac.Validate(alg, h, p, s, kSecret)) << name;
      EXPECT_FALSE(hmac.Validate(alg, h, p, s, "other")) << name;
    } else if (alg <= jwtRS512) {
      EXPECT_TRUE(rsa.Validate(alg, h, p, s, peer[i].Key->SPKI)) << name;
      EXPECT_TRUE(rsa.Validate(alg, h, p, s, WithCRLF(peer[i].Key->PKCS1))) << name;
      EXPECT_FALSE(rsa.Validate(alg, h, p + "x", s, peer[i].Key->SPKI)) << name;
    } else {
      EXPECT_EQ(DecodeBase64URL(s).size(), alg == jwtES256 ? 64u : alg == jwtES384 ? 96u : 132u) << name;
      EXPECT_TRUE(es.Validate(alg, h, p, s, peer[i].Key->SPKI)) << name;
      EXPECT_FALSE(es.Validate(alg, h, p + "x", s, peer[i].Key->SPKI)) << name;
    }
  }
}
