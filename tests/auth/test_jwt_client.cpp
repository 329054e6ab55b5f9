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
  const size_t A = aToken.find('.'), B = aToken.rfind('.');
  if (A == std::string::npos || A == B) return {};
  return {aToken.substr(0, A), aToken.substr(A + 1, B - A - 1), aToken.substr(B + 1)};
}

// Records what Start reported.
struct TEvents {
  std::vector<std::string> Tokens, Errors;
  void Attach(TklvHTTPComponentClient_JWT& aClient) {
    aClient.OnAuthToken = [this](TObject*, const std::string& Type, const std::string& Token, const std::string& Data) {
      Tokens.push_back(Type + " " + Token + "|" + Data);
    };
    aClient.OnAuthTokenError = [this](TObject*, const std::string& Error, const std::string& Description,
                                      const std::string& Data) { Errors.push_back(Error + "|" + Description + "|" + Data); };
  }
};

std::chrono::system_clock::time_point Midnight2024() { return std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}; }

} // namespace

TEST(JWTClient, NoneGivesEmptyTokenAndStartReportsIt) {
  TklvHTTPComponentClient_JWT Client;
  TEvents Events;
  Events.Attach(Client);
  EXPECT_EQ(Client.Sign(), "");
  Client.Start();
  EXPECT_TRUE(Events.Tokens.empty());
  EXPECT_EQ(Events.Errors, std::vector<std::string>{"JWT Error|JWT Token cannot be empty.|"});
}

TEST(JWTClient, HS256WithDefaultsAndEmptyPayload) {
  TklvHTTPComponentClient_JWT Client;
  Client.JWTOptions().Header().Setalg(jwtHS256);
  Client.JWTOptions().Algorithms().HS().SetSecret("secret");
  const auto S = Split(Client.Sign());
  EXPECT_EQ(S.Header, EncodeBase64URL(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(S.Payload, "e30");
  EXPECT_EQ(S.Signature.size(), 43u);
  TEvents Events;
  Events.Attach(Client);
  Client.Start();
  ASSERT_EQ(Events.Tokens.size(), 1u);
  EXPECT_EQ(Events.Tokens[0], "Bearer " + S.Header + "." + S.Payload + "." + S.Signature + "|");
}

TEST(JWTClient, RefreshTokenAfterSetsIssuedAndExpiry) {
  TklvHTTPComponentClient_JWT Client;
  auto& O = Client.JWTOptions();
  O.Header().Setalg(jwtHS256);
  O.Payload().Setiss("me");
  // 0 and no times set: neither claim.
  EXPECT_EQ(DecodeBase64URL(Split(Client.Sign()).Payload), R"({"iss":"me"})");
  O.SetRefreshTokenAfter(60);
  Client.SetClock(Midnight2024);
  EXPECT_EQ(DecodeBase64URL(Split(Client.Sign()).Payload), R"({"iss":"me","iat":1704067200,"exp":1704067260})");
  EXPECT_EQ(Client.AuthTokenRefreshAfter(), 60);
}

TEST(JWTClient, SegmentsUseTheURLAlphabetWithoutPadding) {
  TklvHTTPComponentClient_JWT Client;
  auto& O = Client.JWTOptions();
  O.Header().Setalg(jwtHS512);
  O.Algorithms().HS().SetSecret("k");
  // '?', '>' and '~' give 6-bit groups 62 and 63 at every offset the prefixes shift them to.
  bool SawPlus = false, SawSlash = false;
  for (int I = 0; I < 3; ++I) {
    const std::string Kid = std::string(I, 'x') + "?\?>>~~";
    O.Header().Setkid(Kid);
    O.Payload().Setsub(std::string(I, 'y') + "~~~?");
    const std::string Token = Client.Sign();
    EXPECT_EQ(Token.find_first_of("+/="), std::string::npos) << Token;
    const auto S = Split(Token);
    const std::string Header = DecodeBase64URL(S.Header);
    EXPECT_EQ(Header, "{\"alg\":\"HS512\",\"typ\":\"JWT\",\"kid\":\"" + Kid + "\"}");
    SawPlus = SawPlus || TIdEncoderMIME::EncodeString(Header).find('+') != std::string::npos;
    SawSlash = SawSlash || TIdEncoderMIME::EncodeString(Header).find('/') != std::string::npos;
  }
  EXPECT_TRUE(SawPlus && SawSlash);
}

TEST(JWTClient, KeyListWithLFOrCRLFSignsTheSame) {
  TklvHTTPComponentClient_JWT LF, CRLF;
  for (auto* C : {&LF, &CRLF}) {
    C->JWTOptions().Header().Setalg(jwtRS256);
    C->JWTOptions().Payload().Setiss("x");
  }
  LF.JWTOptions().Algorithms().RS().PrivateKey().SetText(Keys().RSA.PKCS8);
  CRLF.JWTOptions().Algorithms().RS().PrivateKey().SetText(WithCRLF(Keys().RSA.PKCS8));
  const std::string Token = LF.Sign();
  EXPECT_EQ(Token, CRLF.Sign());
  const auto S = Split(Token);
  EXPECT_TRUE(TklvHTTP_JWT_RSA().ValidateRSA256(S.Header, S.Payload, S.Signature, Keys().RSA.SPKI));

  // ES likewise (the signature is randomised: validate instead).
  TklvHTTPComponentClient_JWT ES;
  ES.JWTOptions().Header().Setalg(jwtES384);
  ES.JWTOptions().Algorithms().ES().PrivateKey().SetText(WithCRLF(Keys().P384.Traditional));
  const auto E = Split(ES.Sign());
  EXPECT_TRUE(TklvHTTP_JWT_ES().ValidateES384(E.Header, E.Payload, E.Signature, Keys().P384.SPKI));
}

TEST(JWTClient, SigningErrorsAreReportedNotRaised) {
  TklvHTTPComponentClient_JWT Client;
  TEvents Events;
  Events.Attach(Client);
  const std::string Secretive = "-----BEGIN PRIVATE KEY-----\nTOPSECRETMATERIAL\n-----END PRIVATE KEY-----";
  struct {
    TklvHTTP_JWT_Algorithm Alg;
    std::string Error;
  } Cases[] = {{jwtRS256, "JWT Error|Unable to load private key|"},
               {jwtES256, "JWT Error|Unable to load private key|"}};
  for (const auto& C : Cases) {
    Events.Errors.clear();
    Client.JWTOptions().Header().Setalg(C.Alg);
    Client.JWTOptions().Algorithms().RS().PrivateKey().SetText(Secretive);
    Client.JWTOptions().Algorithms().ES().PrivateKey().SetText(Secretive);
    EXPECT_NO_THROW(Client.Start());
    EXPECT_EQ(Events.Errors, std::vector<std::string>{C.Error});
    EXPECT_THROW(Client.Sign(), EklvJWTError);
  }
  // An EC key on the wrong curve is refused before anything is signed.
  Client.JWTOptions().Header().Setalg(jwtES512);
  Client.JWTOptions().Algorithms().ES().PrivateKey().SetText(Keys().P256.PKCS8);
  Events.Errors.clear();
  Client.Start();
  EXPECT_EQ(Events.Errors, std::vector<std::string>{"JWT Error|The EC key is not on the curve P-521 of ES512|"});
  EXPECT_TRUE(Events.Tokens.empty());
}

TEST(JWTClient, OptionsAssignCopiesAllButCustomClaims) {
  TklvHTTP_JWT_Client_Options A;
  A.Header().Setalg(jwtES256);
  A.Header().Setkid("kid");
  A.Payload().Setiss("iss");
  A.Payload().Setexp(7);
  A.Payload().AddKeyValue("scope", "s");
  A.Algorithms().HS().SetSecret("sec");
  A.Algorithms().RS().PrivateKey().SetText("rs");
  A.Algorithms().ES().PrivateKey().SetText("es");
  A.SetRefreshTokenAfter(30);
  A.OpenSSL_Options().SetAPIVersion(oslAPI_3_0);
  A.OpenSSL_Options().SetLibPath(oslpCustomPath);
  A.OpenSSL_Options().SetLibPathCustom("/opt/ssl");

  TklvHTTPComponentClient_JWT Client;
  Client.SetJWTOptions(A);
  auto& B = Client.JWTOptions();
  EXPECT_EQ(B.Header().JSONText(), R"({"alg":"ES256","typ":"JWT","kid":"kid"})");
  EXPECT_EQ(B.Payload().JSONText(), R"({"iss":"iss","exp":7})");
  EXPECT_EQ(B.Algorithms().HS().Secret(), "sec");
  EXPECT_EQ(B.Algorithms().RS().PrivateKey().Text(), "rs\r\n");
  EXPECT_EQ(B.Algorithms().ES().PrivateKey().Text(), "es\r\n");
  EXPECT_EQ(B.RefreshTokenAfter(), 30);
  EXPECT_EQ(B.OpenSSL_Options().APIVersion(), oslAPI_3_0);
  EXPECT_EQ(B.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  B.Assign(B); // a copy onto itself keeps every value
  EXPECT_EQ(B.Header().JSONText(), R"({"alg":"ES256","typ":"JWT","kid":"kid"})");
  EXPECT_EQ(B.Algorithms().RS().PrivateKey().Text(), "rs\r\n");
  EXPECT_EQ(B.OpenSSL_Options().LibPathCustom(), "/opt/ssl");
  EXPECT_THROW(B.Assign(A.Header()), EConvertError);
}

// The library cannot be loaded from the folder the options name (only in a process that has not
// loaded it yet; ctest runs each test alone).
TEST(JWTClient, UnloadableLibraryIsReported) {
  if (IsOpenSSLLoaded()) GTEST_SKIP() << "library already loaded in this process";
  TTempDir Empty;
  TklvHTTPComponentClient_JWT Client;
  TEvents Events;
  Events.Attach(Client);
  Client.JWTOptions().Header().Setalg(jwtHS256);
  Client.JWTOptions().OpenSSL_Options().SetLibPath(oslpCustomPath);
  Client.JWTOptions().OpenSSL_Options().SetLibPathCustom(Empty.Path());
  Client.JWTOptions().OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDontLoad);
  Client.Start();
  EXPECT_EQ(Events.Errors, std::vector<std::string>{"JWT Error|Could not load SSL library.|"});
  // Back to the system's libraries for the tests that follow in this process.
  SetOpenSSLLibPath("");
  SetOpenSSLSymLinks(TOpenSSLSymLinks::Default);
  Client.JWTOptions().OpenSSL_Options().SetLibPath(oslpNone);
  Client.JWTOptions().OpenSSL_Options().SetUnixSymLinks(oslsSymLinksDefault);
  Events.Errors.clear();
  Client.Start();
  EXPECT_TRUE(Events.Errors.empty());
  EXPECT_EQ(Events.Tokens.size(), 1u);
}

// The HTTP client links the component through Authentication.Token.JWT and sends its token.
TEST(JWTClientIntegration, HTTPClientSendsTheSignedBearerToken) {
  THTTPSServer Server;
  Server.SetReply(200, "ok", "text/plain");
  TklvHTTPComponentClient_JWT JWT;
  JWT.JWTOptions().Header().Setalg(jwtES256);
  JWT.JWTOptions().Payload().Setiss("svc");
  JWT.JWTOptions().SetRefreshTokenAfter(300);
  JWT.JWTOptions().Algorithms().ES().PrivateKey().SetText(Keys().P256.PKCS8);
  TklvIdHTTP Http;
  Http.TLSOptions().SetRootCertFile(PKI().CACert);
  Http.Authentication().Token().SetJWT(&JWT);
  EXPECT_EQ(Http.Get("https://" + Server.Host() + "/a"), "ok");
  EXPECT_EQ(Http.Get("https://" + Server.Host() + "/b"), "ok");
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  const std::string Auth = Requests[0].Header("Authorization");
  ASSERT_EQ(Auth.rfind("Bearer ", 0), 0u) << Auth;
  EXPECT_EQ(Requests[1].Header("Authorization"), Auth); // kept for RefreshTokenAfter seconds
  const auto S = Split(Auth.substr(7));
  EXPECT_TRUE(TklvHTTP_JWT_ES().ValidateES256(S.Header, S.Payload, S.Signature, Keys().P256.SPKI));

  // A signing error becomes the HTTP client's exception; nothing is sent.
  JWT.JWTOptions().Algorithms().ES().PrivateKey().SetText("broken");
  TklvIdHTTP Fresh;
  Fresh.TLSOptions().SetRootCertFile(PKI().CACert);
  Fresh.Authentication().Token().SetJWT(&JWT);
  try {
    Fresh.Get("https://" + Server.Host() + "/c");
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_NE(std::string(E.what()).find("Unable to load private key"), std::string::npos) << E.what();
  }
  EXPECT_EQ(Server.Requests().size(), 2u);
}
