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
const char* kClaims = R"({"iss":"klv","sub":"tester","aud":"peer","iat":1700000000,"exp":1700003600,"scope":"a b","admin":true,"n":16})";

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
  const auto& K = Keys();
  struct TKeyCase {
    TklvHTTP_JWT_Algorithm Alg;
    const TKeyPair* Key; // null: the HMAC secret
  } KeyCases[] = {{jwtHS256, nullptr}, {jwtHS384, nullptr}, {jwtHS512, nullptr},
                  {jwtRS256, &K.RSA},  {jwtRS384, &K.RSA},  {jwtRS512, &K.RSA},
                  {jwtES256, &K.P256}, {jwtES384, &K.P384}, {jwtES512, &K.P521}};

  // Our tokens: every algorithm, the private key traditional and PKCS #8, with LF and CR LF ends.
  std::vector<TSigned> Ours;
  for (const auto& C : KeyCases) {
    TklvHTTPComponentClient_JWT Client;
    auto& O = Client.JWTOptions();
    O.Header().Setalg(C.Alg);
    O.Payload().Setiss("klv");
    O.Payload().Setsub("tester");
    O.Payload().Setaud("peer");
    O.Payload().Setiat(1700000000);
    O.Payload().Setexp(1700003600);
    O.Payload().AddKeyValue("scope", "a b");
    O.Payload().AddKeyValue("admin", true);
    O.Payload().AddKeyValue("n", "0x10");
    if (!C.Key) {
      O.Algorithms().HS().SetSecret(kSecret);
      Ours.push_back({C.Alg, "secret", Client.Sign(), kSecret});
      continue;
    }
    for (const std::string* Form : {&C.Key->Traditional, &C.Key->PKCS8}) {
      for (bool CRLF : {false, true}) {
        const std::string Text = CRLF ? WithCRLF(*Form) : *Form;
        auto& List = C.Alg <= jwtRS512 ? O.Algorithms().RS().PrivateKey() : O.Algorithms().ES().PrivateKey();
        List.SetText(Text);
        const std::string Form_ = std::string(Form == &C.Key->Traditional ? "traditional" : "PKCS #8") +
                                  (CRLF ? " CR LF" : " LF");
        Ours.push_back({C.Alg, Form_, Client.Sign(), C.Key->SPKI});
        if (!C.Key->PKCS1.empty()) Ours.push_back({C.Alg, Form_ + " / PKCS #1 public", Ours.back().Token, C.Key->PKCS1});
      }
    }
  }

  std::string Request = R"({"verify":[)";
  for (size_t I = 0; I < Ours.size(); ++I) {
    if (I) Request += ",";
    Request += R"({"alg":)" + Quote(JWTAlgorithmToString(Ours[I].Alg)) + R"(,"token":)" + Quote(Ours[I].Token) +
               R"(,"key":)" + Quote(Ours[I].Verifier) + R"(,"claims":)" + kClaims + "}";
  }
  Request += R"(],"sign":[)";
  // The peer's tokens: every algorithm, its private key given in both forms.
  struct TPeerCase {
    TklvHTTP_JWT_Algorithm Alg;
    std::string PrivateKey;
    const TKeyPair* Key;
  };
  std::vector<TPeerCase> Peer;
  for (const auto& C : KeyCases) {
    if (!C.Key) Peer.push_back({C.Alg, kSecret, nullptr});
    else
      for (const std::string* Form : {&C.Key->Traditional, &C.Key->PKCS8}) Peer.push_back({C.Alg, *Form, C.Key});
  }
  for (size_t I = 0; I < Peer.size(); ++I) {
    if (I) Request += ",";
    Request += R"({"alg":)" + Quote(JWTAlgorithmToString(Peer[I].Alg)) + R"(,"key":)" + Quote(Peer[I].PrivateKey) +
               R"(,"claims":)" + kClaims + "}";
  }
  Request += "]}";

  TTempDir Dir;
  TklvJSON Answer = RunPeer(Dir, Request);
  auto Verified = Answer.GetNode("verify");
  ASSERT_TRUE(Verified);
  ASSERT_EQ(Verified->Count(), static_cast<int>(Ours.size()));
  for (size_t I = 0; I < Ours.size(); ++I)
    EXPECT_EQ(UnescapeJSONString(Verified->GetItem(static_cast<int>(I))->AsString()), "ok")
        << JWTAlgorithmToString(Ours[I].Alg) << " " << Ours[I].KeyForm;

  auto Signed = Answer.GetNode("sign");
  ASSERT_TRUE(Signed);
  ASSERT_EQ(Signed->Count(), static_cast<int>(Peer.size()));
  TklvHTTP_JWT_HMAC HMAC;
  TklvHTTP_JWT_RSA RSA;
  TklvHTTP_JWT_ES ES;
  for (size_t I = 0; I < Peer.size(); ++I) {
    const std::string Token = Signed->GetItem(static_cast<int>(I))->AsString();
    const size_t Dot1 = Token.find('.'), Dot2 = Token.rfind('.');
    ASSERT_NE(Dot1, Dot2);
    const std::string H = Token.substr(0, Dot1), P = Token.substr(Dot1 + 1, Dot2 - Dot1 - 1), S = Token.substr(Dot2 + 1);
    const auto Alg = Peer[I].Alg;
    const std::string Name = JWTAlgorithmToString(Alg);
    if (Alg <= jwtHS512) {
      EXPECT_TRUE(HMAC.Validate(Alg, H, P, S, kSecret)) << Name;
      EXPECT_FALSE(HMAC.Validate(Alg, H, P, S, "other")) << Name;
    } else if (Alg <= jwtRS512) {
      EXPECT_TRUE(RSA.Validate(Alg, H, P, S, Peer[I].Key->SPKI)) << Name;
      EXPECT_TRUE(RSA.Validate(Alg, H, P, S, WithCRLF(Peer[I].Key->PKCS1))) << Name;
      EXPECT_FALSE(RSA.Validate(Alg, H, P + "x", S, Peer[I].Key->SPKI)) << Name;
    } else {
      EXPECT_EQ(DecodeBase64URL(S).size(), Alg == jwtES256 ? 64u : Alg == jwtES384 ? 96u : 132u) << Name;
      EXPECT_TRUE(ES.Validate(Alg, H, P, S, Peer[I].Key->SPKI)) << Name;
      EXPECT_FALSE(ES.Validate(Alg, H, P + "x", S, Peer[I].Key->SPKI)) << Name;
    }
  }
}
