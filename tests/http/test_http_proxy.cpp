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

// Fixture with two local peers, one plain and one serving TLS with the test PKI's server
// certificate and key. Each answers GET /hello with "hello" and is started in SetUp before every
// test.
class HTTPProxyIntegration : public ::testing::Test {
protected:
  HTTPProxyIntegration() : Secure(PKI().ServerCert, PKI().ServerKey) {}

  void SetUp() override {
    for (THTTPPeer* p : {&Plain, &Secure}) {
      p->Server().Get("/hello",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
      p->Start();
    }
  }

  // One request through the proxy with the given settings; returns the reply or the error text.
  static std::string Fetch(const std::string& url, TwsProxy type, int port, const std::string& user = "",
                           const std::string& password = "") {
    // Each fetch uses a new client object, so no setting carries over between calls. The CA
    // certificate lets it verify the Secure peer through the proxy.
    TklvIdHTTP http;
    http.TLSOptions().SetRootCertFile(PKI().CACert);
    http.Proxy().SetEnabled(true);
    http.Proxy().SetHost("127.0.0.1");
    http.Proxy().SetPort(port);
    http.Proxy().SetProxyType(type);
    http.Proxy().SetUsername(user);
    http.Proxy().SetPassword(password);
    // Failures come back as text with an "error: " prefix, which the tests check with rfind(...,
    // 0).
    try {
      return http.Get(url);
    } catch (const Exception& e) {
      return std::string("error: ") + e.what();
    }
  }

  THTTPPeer Plain;
  THTTPPeer Secure;
};

} // namespace

TEST_F(HTTPProxyIntegration, HttpProxyTunnelsBothSchemesWithConnect) {
  TTinyproxy open;
  // The guarded proxy requires credentials. The checks below expect the right password to succeed
  // and a wrong or missing one to give an error text.
  TTinyproxy guarded("proxyuser", "proxypass");
  for (THTTPPeer* target : {&Plain, &Secure}) {
    const std::string url = target->URL("/hello");
    SCOPED_TRACE(url);
    EXPECT_EQ(Fetch(url, pxyHTTP, open.Port), "hello");
    // The proxy log must show a CONNECT to the target's port for the plain target as well as the
    // TLS one, so plain HTTP is tunnelled too.
    EXPECT_NE(open.Log().find("CONNECT 127.0.0.1:" + std::to_string(target->Port())), std::string::npos);
    EXPECT_EQ(Fetch(url, pxyHTTP, guarded.Port, "proxyuser", "proxypass"), "hello");
    EXPECT_EQ(Fetch(url, pxyHTTP, guarded.Port, "proxyuser", "wrong").rfind("error: ", 0), 0u);
    EXPECT_EQ(Fetch(url, pxyHTTP, guarded.Port).rfind("error: ", 0), 0u);
  }
}

TEST_F(HTTPProxyIntegration, DanteServesSocks4AndSocks5) {
  TDante dante;
  for (TwsProxy aType : {pxySocks4, pxySocks5})
    for (THTTPPeer* target : {&Plain, &Secure}) {
      SCOPED_TRACE(target->URL("/hello") + " type " + std::to_string(aType));
      EXPECT_EQ(Fetch(target->URL("/hello"), aType, dante.Port), "hello");
    }
  // The log is expected to write the TLS target's address and port joined by a dot.
  EXPECT_NE(dante.Log().find("127.0.0.1." + std::to_string(Secure.Port())), std::string::npos) << dante.Log();
}

TEST_F(HTTPProxyIntegration, SocksHandshakesByVersionAndCredentials) {
  const std::string plainLocal = "http://localhost:" + std::to_string(Plain.Port()) + "/hello";
  struct TCase {
    const char* Name;
    TwsProxy Type;
    std::string URL, User, Password;
    int Version;
    std::vector<int> Methods;
    std::string SeenUser, SeenHost;
    bool HostName;
  } cases[] = {
      {"SOCKS 4", pxySocks4, Plain.URL("/hello"), "", "", 4, {}, "", "127.0.0.1", false},
      {"SOCKS 4 with user id", pxySocks4, Plain.URL("/hello"), "alice", "", 4, {}, "alice", "127.0.0.1", false},
      {"SOCKS 4A resolves at the proxy", pxySocks4A, plainLocal, "", "", 4, {}, "", "localhost", true},
      {"SOCKS 5 without user offers no authentication", pxySocks5, plainLocal, "", "", 5, {0}, "", "localhost", true},
      {"SOCKS 5 with user", pxySocks5, Secure.URL("/hello"), "alice", "s3cret", 5, {0, 2}, "alice", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The SOCKS peer is given a user only for SOCKS 5. In the SOCKS 4 case with a user, the user
    // still reaches the peer and is expected in the recorded handshake.
    TSocksPeer socks(c.Type == pxySocks5 ? c.User : "", c.Password);
    EXPECT_EQ(Fetch(c.URL, c.Type, socks.Port(), c.User, c.Password), "hello");
    const auto h = socks.Handshakes();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Version, c.Version);
    // Methods holds the authentication methods offered in the SOCKS 5 greeting: {0} without a user
    // and {0, 2} with one. SOCKS 4 sends none.
    EXPECT_EQ(h[0].Methods, c.Methods);
    EXPECT_EQ(h[0].User, c.SeenUser);
    if (c.Type == pxySocks5 && !c.User.empty()) {
      EXPECT_EQ(h[0].Password, c.Password);
    }
    EXPECT_EQ(h[0].Host, c.SeenHost);
    EXPECT_EQ(h[0].HostName, c.HostName);
  }
  TSocksPeer guarded("alice", "s3cret");
  EXPECT_EQ(Fetch(Plain.URL("/hello"), pxySocks5, guarded.Port(), "alice", "wrong").rfind("error: ", 0), 0u);
}

// With http_proxy set and no proxy option, the API client goes through the environment's proxy,
// whose log shows a GET of the full URL. An enabled proxy option is used instead of the variable.
TEST_F(HTTPProxyIntegration, EnvironmentAppliesUnlessTheOptionIsEnabled) {
  TTinyproxy env;
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(env.Port)).c_str(), 1);
  TklvHTTPAPI_client api; // no proxy option: the environment's proxy serves the call
  EXPECT_EQ(api.Get(Plain.URL("/hello"), nullptr), "hello");
  EXPECT_NE(env.Log().find("GET " + Plain.URL("/hello")), std::string::npos) << env.Log();

  TSocksPeer socks;
  EXPECT_EQ(Fetch(Plain.URL("/hello"), pxySocks5, socks.Port()), "hello"); // the option wins
  EXPECT_EQ(socks.Handshakes().size(), 1u);
  // The variable is removed so that later tests in the same process are not routed through it.
  unsetenv("http_proxy");
}
