// Proxies: HTTP CONNECT (tinyproxy), SOCKS (danted and a recording SOCKS server), and the
// proxy environment variables when no proxy is configured.
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/klvHTTP_API.h"
#include "http/klvHTTP_Client.h"
#include "tests/http/klvTestPeers.h"

using namespace klv;
using namespace klvtest;

namespace {

class HTTPProxyIntegration : public ::testing::Test {
protected:
  HTTPProxyIntegration() : Secure(PKI().ServerCert, PKI().ServerKey) {}

  void SetUp() override {
    for (THTTPPeer* P : {&Plain, &Secure}) {
      P->Server().Get("/hello", [](const httplib::Request&, httplib::Response& Res) { Res.set_content("hello", "text/plain"); });
      P->Start();
    }
  }

  // One request through the proxy with the given settings; returns the reply or the error text.
  static std::string Fetch(const std::string& URL, TwsProxy Type, int Port, const std::string& User = "",
                           const std::string& Password = "") {
    TklvIdHTTP Http;
    Http.TLSOptions().SetRootCertFile(PKI().CACert);
    Http.Proxy().SetEnabled(true);
    Http.Proxy().SetHost("127.0.0.1");
    Http.Proxy().SetPort(Port);
    Http.Proxy().SetProxyType(Type);
    Http.Proxy().SetUsername(User);
    Http.Proxy().SetPassword(Password);
    try {
      return Http.Get(URL);
    } catch (const Exception& E) {
      return std::string("error: ") + E.what();
    }
  }

  THTTPPeer Plain;
  THTTPPeer Secure;
};

} // namespace

TEST_F(HTTPProxyIntegration, HttpProxyTunnelsBothSchemesWithConnect) {
  TTinyproxy Open;
  TTinyproxy Guarded("proxyuser", "proxypass");
  for (THTTPPeer* Target : {&Plain, &Secure}) {
    const std::string URL = Target->URL("/hello");
    SCOPED_TRACE(URL);
    EXPECT_EQ(Fetch(URL, pxyHTTP, Open.Port), "hello");
    EXPECT_NE(Open.Log().find("CONNECT 127.0.0.1:" + std::to_string(Target->Port())), std::string::npos);
    EXPECT_EQ(Fetch(URL, pxyHTTP, Guarded.Port, "proxyuser", "proxypass"), "hello");
    EXPECT_EQ(Fetch(URL, pxyHTTP, Guarded.Port, "proxyuser", "wrong").rfind("error: ", 0), 0u);
    EXPECT_EQ(Fetch(URL, pxyHTTP, Guarded.Port).rfind("error: ", 0), 0u);
  }
}

TEST_F(HTTPProxyIntegration, DanteServesSocks4AndSocks5) {
  TDante Dante;
  for (TwsProxy Type : {pxySocks4, pxySocks5})
    for (THTTPPeer* Target : {&Plain, &Secure}) {
      SCOPED_TRACE(Target->URL("/hello") + " type " + std::to_string(Type));
      EXPECT_EQ(Fetch(Target->URL("/hello"), Type, Dante.Port), "hello");
    }
  EXPECT_NE(Dante.Log().find("127.0.0.1." + std::to_string(Secure.Port())), std::string::npos) << Dante.Log();
}

TEST_F(HTTPProxyIntegration, SocksHandshakesByVersionAndCredentials) {
  const std::string PlainLocal = "http://localhost:" + std::to_string(Plain.Port()) + "/hello";
  struct TCase {
    const char* Name;
    TwsProxy Type;
    std::string URL, User, Password;
    int Version;
    std::vector<int> Methods;
    std::string SeenUser, SeenHost;
    bool HostName;
  } Cases[] = {
      {"SOCKS 4", pxySocks4, Plain.URL("/hello"), "", "", 4, {}, "", "127.0.0.1", false},
      {"SOCKS 4 with user id", pxySocks4, Plain.URL("/hello"), "alice", "", 4, {}, "alice", "127.0.0.1", false},
      {"SOCKS 4A resolves at the proxy", pxySocks4A, PlainLocal, "", "", 4, {}, "", "localhost", true},
      {"SOCKS 5 without user offers no authentication", pxySocks5, PlainLocal, "", "", 5, {0}, "", "localhost", true},
      {"SOCKS 5 with user", pxySocks5, Secure.URL("/hello"), "alice", "s3cret", 5, {0, 2}, "alice", "127.0.0.1", false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TSocksPeer Socks(C.Type == pxySocks5 ? C.User : "", C.Password);
    EXPECT_EQ(Fetch(C.URL, C.Type, Socks.Port(), C.User, C.Password), "hello");
    const auto H = Socks.Handshakes();
    ASSERT_EQ(H.size(), 1u);
    EXPECT_EQ(H[0].Version, C.Version);
    EXPECT_EQ(H[0].Methods, C.Methods);
    EXPECT_EQ(H[0].User, C.SeenUser);
    if (C.Type == pxySocks5 && !C.User.empty()) {
      EXPECT_EQ(H[0].Password, C.Password);
    }
    EXPECT_EQ(H[0].Host, C.SeenHost);
    EXPECT_EQ(H[0].HostName, C.HostName);
  }
  TSocksPeer Guarded("alice", "s3cret");
  EXPECT_EQ(Fetch(Plain.URL("/hello"), pxySocks5, Guarded.Port(), "alice", "wrong").rfind("error: ", 0), 0u);
}

TEST_F(HTTPProxyIntegration, EnvironmentAppliesUnlessTheOptionIsEnabled) {
  TTinyproxy Env;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(Env.Port)).c_str(), 1);
  TklvHTTPAPI_client Api; // no proxy option: the environment's proxy serves the call
  EXPECT_EQ(Api.Get(Plain.URL("/hello"), nullptr), "hello");
  EXPECT_NE(Env.Log().find("GET " + Plain.URL("/hello")), std::string::npos) << Env.Log();

  TSocksPeer Socks;
  EXPECT_EQ(Fetch(Plain.URL("/hello"), pxySocks5, Socks.Port()), "hello"); // the option wins
  EXPECT_EQ(Socks.Handshakes().size(), 1u);
  unsetenv("http_proxy");
}
