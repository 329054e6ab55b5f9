// The JWT client component: Sign and Start, times, key lists, options, and the token it hands
// to the HTTP client.
#include <gtest/gtest.h>

#include <chrono>

#include "auth/klvHTTP_JWT_Client.h"
#include "auth/klvHTTP_JWT_ES.h"
#include "auth/klvHTTP_JWT_RSA.h"
#include "http/klvHTTP_Client.h"
#include "net/klvNet_Coder.h"
#include "net/klvNet_OpenSSL.h"
#include "tests/auth/klvTestKeys.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using namespace klvtest;

namespace {

struct TSegments {
  std::string Header, Payload, Signature;
};

TSegments Split(const std::string& aToken) {
  const size_t a = aToken.find('.'), b = aToken.rfind('.');
  if (a == std::string::npos || a == b) return {};
  return {aToken.substr(0, a), aToken.substr(a + 1, b - a - 1), aToken.substr(b + 1)};
}

// Records what Start reported.
struct TEvents {
  std::vector<std::string> Tokens, Errors;
  void Attach(TklvHTTPComponentClient_JWT& aClient) {
    aClient.OnAuthToken = [this](TObject*, const std::string& type, const std::string& token, const std::string& data) {
      Tokens.push_back(type + " " + token + "|" + data);
    };
    aClient.OnAuthTokenError = [this](TObject*, const std::string& error, const std::string& description,
                                      const std::string& data) {
      Errors.push_back(error + "|" + description + "|" + data);
    };
  }
};

std::chrono::system_clock::time_point Midnight2024() { return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}; }

} // namespace

TEST(JWTClient, NoneGivesEmptyTokenAndStartReportsIt) {
  TklvHTTPComponentClient_JWT client;
  TEvents events;
  events.Attach(client);
  EXPECT_EQ(client.Sign(), "");
  client.Start();
  EXPECT_TRUE(events.Tokens.empty());
  EXPECT_EQ(events.Errors, std::vector<std::string>{"JWT Error|JWT Token cannot be empty.|"});
}

TEST(JWTClient, HS256WithDefaultsAndEmptyPayload) {
  TklvHTTPComponentClient_JWT client;
  client.JWTOptions().Header().Setalg(jwtHS256);
  client.JWTOptions().Algorithms().HS().SetSecret("secret");
  const auto s = Split(client.Sign());
  EXPECT_EQ(s.Header, EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(s.Payload, "e30");
  EXPECT_EQ(s.Signature.size(), 43u);
  TEvents events;
  events.Attach(client);
  client.Start();
  ASSERT_EQ(events.Tokens.size(), 1u);
  EXPECT_EQ(events.Tokens[0], "Bearer " + s.Header + "." + s.Payload + "." + s.Signature + "|");
}

TEST(JWTClient, RefreshTokenAfterSetsIssuedAndExpiry) {
  TklvHTTPComponentClient_JWT client;
  auto& o = client.JWTOptions();
  o.Header().Setalg(jwtHS256);
  o.Payload().Setiss("me");
  // 0 and no times set: neither claim.
  EXPECT_EQ(DecodeBase64URL(Split(client.Sign()).Payload), R"({"iss":"me"})");
  o.SetRefreshTokenAfter(60);
  client.SetClock(Midnight2024);
  EXPECT_EQ(DecodeBase64URL(Split(client.Sign()).Payload), R"({"iss":"me","iat":1704067200,"exp":1704067260})");
  EXPECT_EQ(client.AuthTokenRefreshAfter(), 60);
}

TEST(JWTClient, SegmentsUseTheURLAlphabetWithoutPadding) {
  TklvHTTPComponentClient_JWT client;
  auto& o = client.JWTOptions();
  o.Header().Setalg(jwtHS512);
  o.Algorithms().HS().SetSecret("k");
  // '?', '>' and '~' give 6-bit groups 62 and 63 at every offset the prefixes shift them to.
  bool sawPlus = false, sawSlash = false;
  for (int i = 0; i < 3; ++i) {
    const std::string aKid = std::string(i, 'x') + "?\?>>~~";
    o.Header().Setkid(aKid);
    o.Payload().Setsub(std::string(i, 'y') + "~~~?");
    const std::string token = client.Sign();
    EXPECT_EQ(token.find_first_of("+/="), std::string::npos) << token;
    const auto s = Split(token);
    const std::string header = DecodeBase64URL(s.Header);
    EXPECT_EQ(header, "{\"alg\":\"HS512\",\"typ\":\"JWT\",\"kid\":\"" + aKid + "\"}");
    sawPlus = sawPlus || TIdEncoderMIME::EncodeString(header).find('+') != std::string::npos;
    sawSlash = sawSlash || TIdEncoderMIME::EncodeString(header).find('/') != std::string::npos;
  }
  EXPECT_TRUE(sawPlus && sawSlash);
}

TEST(JWTClient, KeyListWithLFOrCRLFSignsTheSame) {
  TklvHTTPComponentClient_JWT lf, crlf;
  for (auto* c : {&lf, &crlf}) {
    c->JWTOptions().Header().Setalg(jwtRS256);
    c->JWTOptions().Payload().Setiss("x");
  }
  lf.JWTOptions().Algorithms().RS().PrivateKey().SetText(Keys().RSA.PKCS8);
  crlf.JWTOptions().Algorithms().RS().PrivateKey().SetText(WithCRLF(Keys().RSA.PKCS8));
  const std::string token = lf.Sign();
  EXPECT_EQ(token, crlf.Sign());
  const auto s = Split(token);
  EXPECT_TRUE(TklvHTTP_JWT_RSA().ValidateRSA256(s.Header, s.Payload, s.Signature, Keys().RSA.SPKI));

  // ES likewise (the signature is randomised: validate instead).
  TklvHTTPComponentClient_JWT es;
  es.JWTOptions().Header().Setalg(jwtES384);
  es.JWTOptions().Algorithms().ES().PrivateKey().SetText(WithCRLF(Keys().P384.Traditional));
  const auto e = Split(es.Sign());
  EXPECT_TRUE(TklvHTTP_JWT_ES().ValidateES384(e.Header, e.Payload, e.Signature, Keys().P384.SPKI));
}

TEST(JWTClient, SigningErrorsAreReportedNotRaised) {
  TklvHTTPComponentClient_JWT client;
  TEvents events;
  events.Attach(client);
  const std::string secretive = "-----BEGIN PRIVATE KEY-----\nTOPSECRETMATERIAL\n-----END PRIVATE KEY-----";
  struct {
    TklvHTTP_JWT_Algorithm Alg;
    std::string Error;
  } cases[] = {{jwtRS256, "JWT Error|Unable to load private key|"},
               {jwtES256, "JWT Error|Unable to load private key|"}};
  for (const auto& c : cases) {
    events.Errors.clear();
    client.JWTOptions().Header().Setalg(c.Alg);
    client.JWTOptions().Algorithms().RS().PrivateKey().SetText(secretive);
    client.JWTOptions().Algorithms().ES().PrivateKey().SetText(secretive);
    EXPECT_NO_THROW(client.Start());
    EXPECT_EQ(events.Errors, std::vector<std::string>{c.Error});
    EXPECT_THROW(client.Sign(), EklvJWTError);
  }
  // An EC key on the wrong curve is refused before anything is signed.
  client.JWTOptions().Header().Setalg(jwtES512);
  client.JWTOptions().Algorithms().ES().PrivateKey().SetText(Keys().P256.PKCS8);
  events.Errors.clear();
  client.Start();
  EXPECT_EQ(events.Errors, std::vector<std::string>{"JWT Error|The EC key is not on the curve P-521 of ES512|"});
  EXPECT_TRUE(events.Tokens.empty());
}

TEST(JWTClient, OptionsAssignCopiesAllButCustomClaims) {
  TklvHTTP_JWT_Client_Options aA;
  aA.Header().Setalg(jwtES256);
  aA.Header().Setkid("kid");
  aA.Payload().Setiss("iss");
  aA.Payload().Setexp(7);
  aA.Payload().AddKeyValue("scope", "s");
  aA.Algorithms().HS().SetSecret("sec");
  aA.Algorithms().RS().PrivateKey().SetText("rs");
  aA.Algorithms().ES().PrivateKey().SetText("es");
  aA.SetRefreshTokenAfter(30);
  aA.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  aA.OpenSSL_Options().SetLibPath(oslpCustomPath);
  aA.OpenSSL_Options().SetLibPathCustom("/opt/ssl");

  TklvHTTPComponentClient_JWT client;
  client.SetJWTOptions(aA);
  auto& b = client.JWTOptions();
  EXPECT_EQ(b.Header().JSONText(), R"({"alg":"ES256","typ":"JWT","kid":"kid"})");
  EXPECT_EQ(b.Payload().JSONText(), R"({"iss":"iss","exp":7})");
  EXPECT_EQ(b.Algorithms().HS().Secret(), "sec");
  EXPECT_EQ(b.Algorithms().RS().PrivateKey().Text(), "rs\r\n");
  EXPECT_EQ(b.Algorithms().ES().PrivateKey().Text(), "es\r\n");
  EXPECT_EQ(b.RefreshTokenAfter(), 30);
  EXPECT_EQ(b.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(b.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  b.Assign(b); // a copy onto itself keeps every value
  EXPECT_EQ(b.Header().JSONText(), R"({"alg":"ES256","typ":"JWT","kid":"kid"})");
  EXPECT_EQ(b.Algorithms().RS().PrivateKey().Text(), "rs\r\n");
  EXPECT_EQ(b.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  EXPECT_THROW(b.Assign(aA.Header()), EConvertError);
}

// The library cannot be loaded from the folder the options name (only in a process that has not
// loaded it yet; ctest runs each test alone).
TEST(JWTClient, UnloadableLibraryIsReported) {
  if (IsOpenSSLLoaded()) GTEST_SKIP() << "library already loaded in this process";
  TTempDir empty;
  TklvHTTPComponentClient_JWT client;
  TEvents events;
  events.Attach(client);
  client.JWTOptions().Header().Setalg(jwtHS256);
  client.JWTOptions().OpenSSL_Options().SetLibPath(oslpCustomPath);
  client.JWTOptions().OpenSSL_Options().SetLibPathCustom(empty.Path());
  client.JWTOptions().OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDontLoad);
  client.Start();
  EXPECT_EQ(events.Errors, std::vector<std::string>{"JWT Error|Could not load SSL library.|"});
  // Back to the system's libraries for the tests that follow in this process.
  SetOpenSSLLibPath("");
  SetOpenSSLSymLinks(TOpenSSLSymLinks::Default);
  client.JWTOptions().OpenSSL_Options().SetLibPath(oslpNone);
  client.JWTOptions().OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDefault);
  events.Errors.clear();
  client.Start();
  EXPECT_TRUE(events.Errors.empty());
  EXPECT_EQ(events.Tokens.size(), 1u);
}

// The HTTP client links the component through Authentication.Token.JWT and sends its token.
TEST(JWTClientIntegration, HTTPClientSendsTheSignedBearerToken) {
  THTTPSServer server;
  server.SetReply(200, "ok", "text/plain");
  TklvHTTPComponentClient_JWT jwt;
  jwt.JWTOptions().Header().Setalg(jwtES256);
  jwt.JWTOptions().Payload().Setiss("svc");
  jwt.JWTOptions().SetRefreshTokenAfter(300);
  jwt.JWTOptions().Algorithms().ES().PrivateKey().SetText(Keys().P256.PKCS8);
  TklvIdHTTP http;
  http.TLSOptions().SetRootCertFile(PKI().CACert);
  http.Authentication().Token().SetJWT(&jwt);
  EXPECT_EQ(http.Get("https://" + server.Host() + "/a"), "ok");
  EXPECT_EQ(http.Get("https://" + server.Host() + "/b"), "ok");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string auth = requests[0].Header("Authorization");
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u) << auth;
  EXPECT_EQ(requests[1].Header("Authorization"), auth); // kept for RefreshTokenAfter seconds
  const auto s = Split(auth.substr(7));
  EXPECT_TRUE(TklvHTTP_JWT_ES().ValidateES256(s.Header, s.Payload, s.Signature, Keys().P256.SPKI));

  // A signing error becomes the HTTP client's exception; nothing is sent.
  jwt.JWTOptions().Algorithms().ES().PrivateKey().SetText("broken");
  TklvIdHTTP fresh;
  fresh.TLSOptions().SetRootCertFile(PKI().CACert);
  fresh.Authentication().Token().SetJWT(&jwt);
  try {
    fresh.Get("https://" + server.Host() + "/c");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Unable to load private key"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.Requests().size(), 2u);
}
