// The OAuth 2.0 client against an authorization server stand-in on 127.0.0.1: an HTTPS token
// endpoint, and a browser replaced by a step that reads the authorization URL and calls the
// redirect listener the way the authorization server would send the user back.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/klvHTTP_OAuth2_Client.h"
#include "net/klvNet_Coder.h"
#include "platform/klvOpenURL.h"
#include "tests/support/klvTestAssign.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using klvtest::PKI;

namespace {

// A form body or a query as a form parser reads it back: decoded pairs in their order.
std::vector<std::pair<std::string, std::string>> ReadForm(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at <= text.size() && !text.empty()) {
    size_t end = text.find('&', at);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(at, end - at);
    const auto eq = pair.find('=');
    out.emplace_back(httplib::detail::decode_url(pair.substr(0, eq), true),
                     eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true));
    at = end + 1;
  }
  return out;
}

std::string FormValue(const std::string& text, const std::string& name) {
  for (const auto& [N, V] : ReadForm(text))
    if (N == name) return V;
  return "<missing>";
}

std::vector<std::string> FormNames(const std::string& text) {
  std::vector<std::string> names;
  for (const auto& p : ReadForm(text)) names.push_back(p.first);
  return names;
}

// A manual clock whose steps are a minute long, shared with the test so that it outlives the
// timer that uses it.
class TMinuteClock : public TklvManualTimerClock {
public:
  int StepMilliseconds() const override { return 60000; }
};

class TSharedClock : public TklvTimerClock {
public:
  explicit TSharedClock(std::shared_ptr<TMinuteClock> c) : FClock(std::move(c)) {}
  int StepMilliseconds() const override { return FClock->StepMilliseconds(); }
  bool WaitStep() override { return FClock->WaitStep(); }
  void Cancel() override { FClock->Cancel(); }

private:
  std::shared_ptr<TMinuteClock> FClock;
};

// The component with its refresh timers on manual clocks and its inner state readable.
class TTestOAuth2 : public TklvHTTPComponentClient_OAuth2 {
public:
  using TklvHTTPComponentClient_OAuth2::ScheduledRefreshInterval;
  using TklvHTTPComponentClient_OAuth2::StoredRefreshToken;

  std::shared_ptr<TMinuteClock> LastClock() {
    std::lock_guard l(FClockLock);
    return FClocks.empty() ? nullptr : FClocks.back();
  }
  // Waits until a timer after the one on Old has been made (a refresh runs on the timer's
  // thread) and returns its clock once that timer waits for its first step.
  std::shared_ptr<TMinuteClock> NextClock(const std::shared_ptr<TMinuteClock>& old) {
    std::shared_ptr<TMinuteClock> next;
    {
      std::unique_lock l(FClockLock);
      if (!FNewClock.wait_for(l, std::chrono::seconds(20), [&] { return FClocks.back() != old; })) return nullptr;
      next = FClocks.back();
    }
    return next->WaitUntilWaiting() ? next : nullptr;
  }

protected:
  std::unique_ptr<TklvTimerClock> CreateTimerClock() override {
    auto c = std::make_shared<TMinuteClock>();
    {
      std::lock_guard l(FClockLock);
      FClocks.push_back(c);
    }
    FNewClock.notify_all();
    return std::make_unique<TSharedClock>(c);
  }

private:
  std::mutex FClockLock;
  std::condition_variable FNewClock;
  std::vector<std::shared_ptr<TMinuteClock>> FClocks;
};

// What the component reported, in order, as "Event|field|field...".
class TRecorder {
public:
  void Add(std::string line) {
    {
      std::lock_guard l(FLock);
      FLines.push_back(std::move(line));
    }
    FChanged.notify_all();
  }
  void Clear() {
    std::lock_guard l(FLock);
    FLines.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard l(FLock);
    return FLines;
  }
  // Waits until a line starting with Prefix has come (the reports of a timed refresh arrive from
  // the timer's thread).
  bool WaitFor(const std::string& prefix) {
    std::unique_lock l(FLock);
    return FChanged.wait_for(l, std::chrono::seconds(20), [&] {
      for (const auto& line : FLines)
        if (line.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  bool Has(const std::string& prefix) const {
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string First(const std::string& prefix) const {
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) return line;
    return "<none>";
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FLines;
};

void RecordEvents(TklvHTTPComponentClient_OAuth2& c, TRecorder& r) {
  c.OnAuthToken = [&r](TObject*, const std::string& type, const std::string& token, const std::string&) {
    r.Add("AuthToken|" + type + "|" + token);
  };
  c.OnAuthTokenError = [&r](TObject*, const std::string& error, const std::string& description, const std::string&) {
    r.Add("AuthTokenError|" + error + "|" + description);
  };
  c.OnErrorAuthorizeCode = [&r](TObject*, const std::string& error, const std::string& description,
                                const std::string& uri, const std::string& state, const std::string&) {
    r.Add("ErrorAuthorizeCode|" + error + "|" + description + "|" + uri + "|" + state);
  };
  c.OnErrorAccessToken = [&r](TObject*, const std::string& error, const std::string& description,
                              const std::string& uri, const std::string& raw) {
    r.Add("ErrorAccessToken|" + error + "|" + description + "|" + uri + "|" + raw);
  };
  c.OnErrorRefreshToken = [&r](TObject*, const std::string& error, const std::string& description,
                               const std::string& uri, const std::string& raw) {
    r.Add("ErrorRefreshToken|" + error + "|" + description + "|" + uri + "|" + raw);
  };
}

// The browser stand-in: takes the authorization URL, answers at the redirect URI it names with
// a code and the state (or what the test puts in their place) and keeps the listener's answer.
struct TBrowser {
  std::string Path = "/";                       // where the redirect is sent
  std::string Query = "code=c-1&state={state}"; // {state} is replaced by the URL's state
  std::vector<std::string> URLs;                // every URL opened
  int Status = 0;                               // the listener's answer
  std::string Body;
  bool Fail = false;    // report that no browser could be started
  std::string Listener; // where the listener is, when the redirect URI names another place

  bool Open(const std::string& url) {
    URLs.push_back(url);
    if (Fail) return false;
    const auto q = url.find('?');
    const std::string redirect = FormValue(url.substr(q + 1), "redirect_uri");
    std::string q2 = Query;
    if (auto p = q2.find("{state}"); p != std::string::npos) q2.replace(p, 7, FormValue(url.substr(q + 1), "state"));
    httplib::Client client(Listener.empty() ? redirect : Listener);
    auto res = client.Get(Path + "?" + q2);
    Status = res ? res->status : -1;
    Body = res ? res->body : "";
    return true;
  }
};

const char* const TokenReply =
    R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600,"refresh_token":"ref-1","scope":"read"})";

class OAuth2Integration : public ::testing::Test {
protected:
  void SetUp() override {
    FOld = SetOpenURLHandler([this](const std::string& url) { return FBrowser.Open(url); });
    FServer.SetReply(200, TokenReply);
    auto& a = FOAuth.AuthorizationServerOptions();
    a.SetAuthURL("https://auth.example.invalid/authorize");
    a.SetTokenURL("https://" + FServer.Host() + "/token");
    a.Scope().Add("read");
    a.Scope().Add("write");
    FOAuth.LocalServerOptions().SetPort(0);
    FOAuth.OAuth2Options().SetClientId("client 1");
    FOAuth.OAuth2Options().SetClientSecret("s3cr&t=");
    FOAuth.HTTPClientOptions().TLSOptions().SetRootCertFile(PKI().CACert);
    RecordEvents(FOAuth, FEvents);
  }
  void TearDown() override {
    FOAuth.Stop();
    SetOpenURLHandler(FOld);
  }

  // A first token by the client credentials grant.
  void FirstToken(const std::string& reply = TokenReply, int status = 200) {
    FServer.SetReply(status, reply);
    FOAuth.OAuth2Options().SetGrantType(auth2ClientCredentials);
    FOAuth.Start();
  }

  klvtest::THTTPSServer FServer;
  TBrowser FBrowser;
  TklvOpenURLHandler FOld;
  TRecorder FEvents;
  TTestOAuth2 FOAuth;
};

} // namespace

// ---- options -------------------------------------------------------------------------------

TEST(OAuth2Options, RedirectURLScopeAndState) {
  TklvHTTPOAuth_LocalServerOptions l;
  EXPECT_EQ("http://127.0.0.1:8080", l.GetURL());
  l.SetSSL(true);
  EXPECT_EQ("https://127.0.0.1:8080", l.GetURL());
  l.SetRedirectURL("http://localhost:9000/cb/");
  EXPECT_EQ("http://localhost:9000/cb/", l.GetURL());

  const struct {
    std::vector<std::string> Lines;
    const char* UnEncoded;
    const char* Encoded;
  } scopes[] = {
      {{"  openid ", "email"}, "openid email", "openid%20email"},
      {{"https://api.example/read:all"}, "https://api.example/read:all", "https%3A%2F%2Fapi.example%2Fread%3Aall"},
      {{}, "", ""},
      {{"caf\xC3\xA9"}, "caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const auto& c : scopes) {
    TklvHTTPOAuth_AuthorizationServer a;
    for (const auto& line : c.Lines) a.Scope().Add(line);
    EXPECT_EQ(c.UnEncoded, a.GetScopeUnEncoded());
    EXPECT_EQ(c.Encoded, a.GetScope());
  }

  TklvHTTPOAuth2_Options o;
  const std::string s = o.State();
  ASSERT_EQ(32u, s.size());
  EXPECT_EQ(std::string::npos, s.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ(s, o.State());
  o.SetState("");
  EXPECT_NE(s, o.State());
  o.SetClientId("id");
  o.SetGrantType(auth2ClientCredentials);
  TklvHTTPOAuth2_Options copy;
  copy.Assign(o);
  EXPECT_EQ("id", copy.ClientId());
  EXPECT_EQ(auth2ClientCredentials, copy.GrantType());
  EXPECT_NE(o.State(), copy.State());
}

// The listener's, the authorization server's and the token requests' options: every value,
// nested options included, arrives in a copy.
TEST(OAuth2Options, AssignCopiesEveryValueNestedOnesIncluded) {
  using klvtest::ExpectAssignCopiesEveryValue;
  using TValues = std::vector<std::string>;
  auto s = [](auto v) { return std::to_string(v); };
  {
    SCOPED_TRACE("local server");
    ExpectAssignCopiesEveryValue<TklvHTTPOAuth_LocalServerOptions>(
        [](auto& o) {
          o.SetIP("127.0.0.2");
          o.LogOptions().SetEnabled(true);
          o.LogOptions().SetFileName("listener.log");
          o.SetPort(0);
          o.SetRedirectURL("https://app.test/cb");
          o.SetSSL(true);
          o.SSLOptions().SetCertFile("c.pem");
          o.SSLOptions().SetKeyFile("k.pem");
          o.SSLOptions().SetPassword("pw");
          o.SSLOptions().SetRootCertFile("ca.pem");
          o.SSLOptions().SetVerifyCertificate(false);
          o.SSLOptions().SetVerifyDepth(3);
          o.SSLOptions().SetVersion(tls1_3);
          o.SSLOptions().SetPort(8443);
        },
        [&](const auto& o) {
          const auto& t = o.SSLOptions();
          return TValues{o.IP(),
                         s(o.LogOptions().Enabled()),
                         o.LogOptions().FileName(),
                         s(o.Port()),
                         o.RedirectURL(),
                         s(o.SSL()),
                         t.CertFile(),
                         t.KeyFile(),
                         t.Password(),
                         t.RootCertFile(),
                         s(t.VerifyCertificate()),
                         s(t.VerifyDepth()),
                         s(t.Version()),
                         s(t.Port())};
        });
  }
  {
    SCOPED_TRACE("authorization server");
    ExpectAssignCopiesEveryValue<TklvHTTPOAuth_AuthorizationServer>(
        [](auto& o) {
          o.SetAuthURL("https://a/authorize");
          o.Scope().Add("read");
          o.SetTokenURL("https://a/token");
        },
        [](const auto& o) {
          return TValues{o.AuthURL(), o.Scope().Text(), o.TokenURL()};
        });
  }
  {
    SCOPED_TRACE("token requests' HTTP client");
    ExpectAssignCopiesEveryValue<TklvHTTPClient_Options>(
        [](auto& o) {
          o.LogOptions().SetFileName("token.log");
          o.TLSOptions().SetRootCertFile("ca.pem");
          o.TLSOptions().SetAdditionalRootCertFile("extra.pem");
        },
        [](const auto& o) {
          return TValues{o.LogOptions().FileName(), o.TLSOptions().RootCertFile(),
                         o.TLSOptions().AdditionalRootCertFile()};
        });
  }

  // The listener's TLS options take a socket's TLS settings and keep their own port; other
  // classes are refused.
  TklvSocketTLS_Options_Base aBase;
  aBase.SetCertFile("base.pem");
  TklvHTTPOAuthSSL_Options ssl;
  ssl.SetPort(8443);
  ssl.Assign(aBase);
  EXPECT_EQ("base.pem", ssl.CertFile());
  EXPECT_EQ(8443, ssl.Port());
  TklvHTTPOAuth_LocalServerOptions local;
  try {
    local.Assign(ssl);
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_STREQ("Cannot assign a TklvHTTPOAuthSSL_Options to a TklvHTTPOAuth_LocalServerOptions", e.what());
  }
}

TEST(OAuth2Options, StartRefusesAnIncompleteConfigurationAndStopsTheListener) {
  const struct {
    const char* AuthURL;
    const char* TokenURL;
    const char* ClientId;
    bool BrowserFails;
    const char* Message;
  } cases[] = {
      {"", "", "", false, "Authentication URL must not be empty."},
      {"https://a/authorize", "", "", false, "Token URL must not be empty."},
      {"https://a/authorize", "https://a/token", "", false, "Client ID must not be empty."},
      {"https://a/authorize", "https://a/token", "id", true, "WebBrowser cannot be opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Message);
    auto old = SetOpenURLHandler([&](const std::string&) { return !c.BrowserFails; });
    TTestOAuth2 o;
    o.LocalServerOptions().SetPort(0);
    o.AuthorizationServerOptions().SetAuthURL(c.AuthURL);
    o.AuthorizationServerOptions().SetTokenURL(c.TokenURL);
    o.OAuth2Options().SetClientId(c.ClientId);
    try {
      o.Start();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(c.Message, e.what());
    }
    // The listener is gone: nothing answers at the port it had.
    httplib::Client client("127.0.0.1", o.LocalServerOptions().Port());
    EXPECT_FALSE(client.Get("/?code=x"));
    SetOpenURLHandler(old);
  }
}

TEST(OAuth2Options, OpenURLRefusesWhatCouldBeReadAsAnOption) {
  int calls = 0;
  auto old = SetOpenURLHandler([&](const std::string&) { return ++calls, true; });
  EXPECT_FALSE(OpenURL("--help"));
  EXPECT_FALSE(OpenURL("https://x/\n--x"));
  EXPECT_FALSE(OpenURL(""));
  EXPECT_TRUE(OpenURL("https://x/?a=1&b=2"));
  EXPECT_EQ(1, calls);
  SetOpenURLHandler(old);
}

// ---- authorization code grant ------------------------------------------------------------------

TEST_F(OAuth2Integration, CodeGrantSendsTheParametersInOrderAndReportsTheToken) {
  FOAuth.OAuth2Options().SetUsername("user:1");
  FOAuth.OAuth2Options().SetPassword("pa ss");
  FBrowser.Query = "code=a%20b%26c%3Dd%2Be&state={state}";
  FOAuth.Start();

  // The authorization URL.
  ASSERT_EQ(1u, FBrowser.URLs.size());
  const std::string& url = FBrowser.URLs[0];
  ASSERT_EQ(0u, url.find("https://auth.example.invalid/authorize?response_type=code&"));
  const std::string query = url.substr(url.find('?') + 1);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(FOAuth.LocalServerOptions().Port());
  EXPECT_EQ((std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state"}),
            FormNames(query));
  EXPECT_EQ("client 1", FormValue(query, "client_id"));
  EXPECT_EQ(redirect, FormValue(query, "redirect_uri"));
  EXPECT_EQ("read write", FormValue(query, "scope"));
  EXPECT_EQ(FOAuth.OAuth2Options().State(), FormValue(query, "state"));

  // The token request as the endpoint reads it.
  ASSERT_EQ(1u, FServer.Requests().size());
  const auto r = FServer.Last();
  EXPECT_EQ("POST", r.Method);
  EXPECT_EQ("/token", r.Target);
  EXPECT_EQ("application/json", r.Header("Accept"));
  EXPECT_EQ("application/x-www-form-urlencoded", r.Header("Content-Type"));
  EXPECT_EQ("Basic " + TIdEncoderMIME::EncodeString("user:1:pa ss"), r.Header("Authorization"));
  EXPECT_EQ((std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "client_secret"}),
            FormNames(r.Body));
  EXPECT_EQ("authorization_code", FormValue(r.Body, "grant_type"));
  EXPECT_EQ("a b&c=d+e", FormValue(r.Body, "code"));
  EXPECT_EQ(redirect, FormValue(r.Body, "redirect_uri"));
  EXPECT_EQ("client 1", FormValue(r.Body, "client_id"));
  EXPECT_EQ("s3cr&t=", FormValue(r.Body, "client_secret"));

  // The browser's page and the reports.
  EXPECT_EQ(200, FBrowser.Status);
  EXPECT_EQ("The operation was successful, you can close your browser now.", FBrowser.Body);
  EXPECT_EQ((std::vector<std::string>{"AuthToken|Bearer|tok-1"}), FEvents.Lines());
  EXPECT_EQ("ref-1", FOAuth.StoredRefreshToken());
}

TEST_F(OAuth2Integration, RedirectsThatAreNotAGoodAnswer) {
  const struct {
    const char* Name;
    std::string Path, Query;
    int Status;
    bool ListenerStops;
    std::string Event; // the first report, "" for none
  } cases[] = {
      {"favicon", "/favicon.ico", "code=c&state={state}", 404, false, ""},
      {"another path", "/admin", "code=c&state={state}", 404, false, ""},
      {"wrong state", "/", "code=c&state=WRONG", 500, true,
       "ErrorAuthorizeCode||State Value WRONG does not match the request.|"},
      {"denied", "/", "error=access_denied&error_description=no%20way&error_uri=u&state={state}", 200, true,
       "ErrorAuthorizeCode|access_denied|no way|u|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FBrowser.Path = c.Path;
    FBrowser.Query = c.Query;
    FEvents.Clear();
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    FOAuth.Start();
    EXPECT_EQ(c.Status, FBrowser.Status);
    EXPECT_TRUE(FServer.Requests().empty());
    const auto lines = FEvents.Lines();
    if (c.Event.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(2u, lines.size());
      EXPECT_EQ(0u, lines[0].find(c.Event)) << lines[0];
      EXPECT_EQ(0u, lines[1].find("AuthTokenError|")) << lines[1];
    }
    // No report of a wrong state names the one expected: whoever reads it could answer in its place.
    if (std::string(c.Name) == "wrong state") {
      for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.find(FOAuth.OAuth2Options().State())) << line;
    }
    // The page never holds what the request sent.
    EXPECT_EQ(std::string::npos, FBrowser.Body.find("WRONG"));
    EXPECT_EQ(std::string::npos, FBrowser.Body.find("no way"));
    httplib::Client client("127.0.0.1", FOAuth.LocalServerOptions().Port());
    EXPECT_EQ(c.ListenerStops, !client.Get("/favicon.ico"));
    FOAuth.Stop();
  }
}

// Each case sends its requests to the listener in turn, the browser having only taken the URL;
// "restart" starts the listener again (as a caller may) before the next request.
TEST_F(OAuth2Integration, TheStateIsGoodForOneRedirectWithACode) {
  struct TStep {
    std::string Method; // "GET", "HEAD" or "restart"
    std::string Query;  // {state} is replaced by the URL's state
    int Status;         // -1: nothing listens
  };
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Codes; // the codes the token endpoint received, in order
    std::string Event;              // the first report
  } cases[] = {
      {"a replay with a new code after the listener is started again",
       {{"GET", "code=c-1&state={state}", 200},
        {"GET", "code=c-2&state={state}", -1},
        {"restart", "", 0},
        {"GET", "code=c-2&state={state}", 400}},
       {"c-1"},
       "AuthToken|Bearer|tok-1"},
      {"HEAD is no redirect",
       {{"HEAD", "code=c-h&state={state}", 405}, {"GET", "code=c-1&state={state}", 200}},
       {"c-1"},
       "AuthToken|Bearer|tok-1"},
      {"the state without a code asks for no token",
       {{"GET", "state={state}", 400}, {"GET", "code=c-1&state={state}", -1}},
       {},
       "ErrorAuthorizeCode|invalid_request|The authorization response carries no code.||"},
      {"an empty code is no code",
       {{"GET", "code=&state={state}", 400}},
       {},
       "ErrorAuthorizeCode|invalid_request|The authorization response carries no code.||"},
      {"an error ends the flow too",
       {{"GET", "error=access_denied&state={state}", 200}, {"restart", "", 0}, {"GET", "code=c-1&state={state}", 400}},
       {},
       "ErrorAuthorizeCode|access_denied|||"},
  };
  SetOpenURLHandler([this](const std::string& url) {
    FBrowser.URLs.push_back(url);
    return true;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FEvents.Clear();
    FBrowser.URLs.clear();
    const size_t before = FServer.Requests().size();
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    FOAuth.Start();
    ASSERT_EQ(1u, FBrowser.URLs.size());
    const std::string aState = FormValue(FBrowser.URLs[0].substr(FBrowser.URLs[0].find('?') + 1), "state");
    for (const auto& s : c.Steps) {
      if (s.Method == "restart") {
        FOAuth.StartHTTPServer();
        continue;
      }
      std::string query = s.Query;
      query.replace(query.find("{state}"), 7, aState);
      httplib::Client client("127.0.0.1", FOAuth.LocalServerOptions().Port());
      const auto res = s.Method == "HEAD" ? client.Head("/?" + query) : client.Get("/?" + query);
      EXPECT_EQ(s.Status, res ? res->status : -1) << s.Method << " " << s.Query;
    }
    const auto requests = FServer.Requests();
    std::vector<std::string> codes;
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ("authorization_code", FormValue(requests[i].Body, "grant_type"));
      codes.push_back(FormValue(requests[i].Body, "code"));
    }
    EXPECT_EQ(c.Codes, codes);
    const auto lines = FEvents.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(0u, lines[0].find(c.Event)) << lines[0];
    // No second token and no late report: the first redirect settled the flow.
    EXPECT_EQ(c.Codes.empty() ? 2u : 1u, lines.size());
    FOAuth.Stop();
  }
}

// ---- token endpoint answers --------------------------------------------------------------------

TEST_F(OAuth2Integration, ClientCredentialsParametersAndEveryKindOfAnswer) {
  FirstToken();
  auto r = FServer.Last();
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ((std::vector<std::string>{"grant_type", "scope", "redirect_uri", "client_id", "client_secret"}),
            FormNames(r.Body));
  EXPECT_EQ("client_credentials", FormValue(r.Body, "grant_type"));
  EXPECT_EQ("read write", FormValue(r.Body, "scope"));
  EXPECT_EQ((std::vector<std::string>{"AuthToken|Bearer|tok-1"}), FEvents.Lines());

  const std::string error400 =
      R"({"error":"invalid_client","error_description":"bad secret","error_uri":"https://e/x"})";
  const struct {
    const char* Name;
    int Status;
    std::string Body;
    std::vector<std::string> Lines;
  } cases[] = {
      {"400 JSON",
       400,
       error400,
       {"ErrorAccessToken|invalid_client|bad secret|https://e/x|" + error400,
        "AuthTokenError|invalid_client|bad secret"}},
      {"500", 500, "down", {"ErrorAccessToken|invalid_request|down||down", "AuthTokenError|invalid_request|down"}},
      // A 2xx that is not 200 is reported, its token masked in the report, and then read as a token.
      {"201",
       201,
       R"({"access_token":"tok-2","token_type":"Bearer"})",
       {R"(ErrorAccessToken|invalid_request|{"access_token":"*****","token_type":"Bearer"}||{"access_token":"*****","token_type":"Bearer"})",
        R"(AuthTokenError|invalid_request|{"access_token":"*****","token_type":"Bearer"})", "AuthToken|Bearer|tok-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FEvents.Clear();
    FServer.SetReply(c.Status, c.Body);
    FOAuth.Start();
    EXPECT_EQ(c.Lines, FEvents.Lines());
  }

  // A transport failure: nothing listens at the token URL.
  FEvents.Clear();
  FOAuth.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:1/token");
  FOAuth.Start();
  EXPECT_EQ(0u, FEvents.First("ErrorAccessToken|invalid_request|").find("ErrorAccessToken|invalid_request|"));
  EXPECT_TRUE(FEvents.Has("AuthTokenError|invalid_request|"));
}

TEST_F(OAuth2Integration, TokenErrorsReachTheBrowserPage) {
  const struct {
    int Status;
    std::string Body;
    int PageStatus;
    std::string Page;
  } cases[] = {
      {400, R"({"error":"invalid_grant"})", 400, R"({"error":"invalid_grant"})"},
      {201, TokenReply, 201, ""},
  };
  for (const auto& c : cases) {
    FServer.SetReply(c.Status, c.Body);
    FOAuth.Start();
    EXPECT_EQ(c.PageStatus, FBrowser.Status);
    EXPECT_EQ(c.Page, FBrowser.Body);
    FOAuth.Stop();
  }
  // An exception: status 500 and its message.
  FOAuth.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:1/token");
  FOAuth.Start();
  EXPECT_EQ(500, FBrowser.Status);
  EXPECT_FALSE(FBrowser.Body.empty());
}

TEST_F(OAuth2Integration, ATokenURLThatIsNotHTTPSSendsNothingAndReportsAtOnce) {
  FOAuth.AuthorizationServerOptions().SetTokenURL("http://" + FServer.Host() + "/token");
  FirstToken();
  FOAuth.Refresh("ref-0");
  EXPECT_TRUE(FServer.Requests().empty());
  EXPECT_EQ(0u, FEvents.First("ErrorAccessToken|invalid_request|").find("ErrorAccessToken"));
  EXPECT_EQ(0u, FEvents.First("ErrorRefreshToken|invalid_request|").find("ErrorRefreshToken"));
  EXPECT_EQ(4u, FEvents.Lines().size());
}

TEST_F(OAuth2Integration, NoSecretInAnErrorReport) {
  FOAuth.OAuth2Options().SetUsername("user");
  FOAuth.OAuth2Options().SetPassword("pw-secret");
  FirstToken(R"({"access_token":"tok-secret","refresh_token":"ref-secret","expires_in":10})", 202);
  FServer.SetReply(500, R"({"refresh_token" : "ref-secret2"})");
  FOAuth.Refresh("ref-secret");
  FServer.SetReply(400, R"({"error":"x"})");
  FOAuth.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:1/token");
  FOAuth.Start();
  for (const auto& line : FEvents.Lines()) {
    if (line.rfind("AuthToken|", 0) == 0) continue;
    for (const char* aSecret : {"s3cr&t=", "pw-secret", "tok-secret", "ref-secret"})
      EXPECT_EQ(std::string::npos, line.find(aSecret)) << line;
  }
}

// ---- refresh -------------------------------------------------------------------------------------

TEST_F(OAuth2Integration, RefreshIsScheduledAtHalfTheFirstLifetimeThenAtTheWholeOne) {
  FirstToken();
  ASSERT_EQ(1800 * 1000, FOAuth.ScheduledRefreshInterval());
  auto clock = FOAuth.LastClock();
  ASSERT_TRUE(clock->Advance(29));
  EXPECT_EQ(1u, FServer.Requests().size());

  FServer.SetReply(200, R"({"access_token":"tok-2","token_type":"Bearer","expires_in":"3600"})");
  ASSERT_TRUE(clock->Advance(1));
  ASSERT_TRUE(FEvents.WaitFor("AuthToken|Bearer|tok-2"));
  const auto r = FServer.Last();
  EXPECT_EQ((std::vector<std::string>{"grant_type", "refresh_token", "scope", "client_id", "client_secret"}),
            FormNames(r.Body));
  EXPECT_EQ("refresh_token", FormValue(r.Body, "grant_type"));
  EXPECT_EQ("ref-1", FormValue(r.Body, "refresh_token"));
  EXPECT_EQ("read write", FormValue(r.Body, "scope"));
  // No refresh token came with the renewal: the old one stays, and the next renewal is due after
  // the whole lifetime.
  EXPECT_EQ("ref-1", FOAuth.StoredRefreshToken());
  ASSERT_TRUE(FOAuth.NextClock(clock));
  EXPECT_EQ(3600 * 1000, FOAuth.ScheduledRefreshInterval());

  FOAuth.Stop();
  EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
}

TEST_F(OAuth2Integration, WhatALifetimeSchedules) {
  const struct {
    const char* Reply;
    int Interval;
  } cases[] = {
      {R"({"access_token":"t","refresh_token":"r","expires_in":60})", 0},
      {R"({"access_token":"t","refresh_token":"r","expires_in":61})", 30000},
      {R"({"access_token":"t","expires_in":3600})", 0},
      {R"({"access_token":"t","refresh_token":"r"})", 0},
      // Half the lifetime must fit the timer's signed 32-bit millisecond count.
      {R"({"access_token":"t","refresh_token":"r","expires_in":4294967})", 2147483000},
      {R"({"access_token":"t","refresh_token":"r","expires_in":4294968})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Reply);
    FirstToken(c.Reply);
    EXPECT_EQ(c.Interval, FOAuth.ScheduledRefreshInterval());
    FOAuth.Stop();
  }
  // A renewal whose lifetime does not fit the timer's millisecond count schedules nothing.
  FServer.SetReply(200, R"({"access_token":"t","expires_in":2147484})");
  FOAuth.Refresh("r");
  EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
  FServer.SetReply(200, R"({"access_token":"t","expires_in":2147483})");
  FOAuth.Refresh("r");
  EXPECT_EQ(2147483000, FOAuth.ScheduledRefreshInterval());
}

TEST_F(OAuth2Integration, ARefreshFailingInATickIsReportedAsTimerException) {
  FirstToken();
  FOAuth.AuthorizationServerOptions().SetTokenURL("https://127.0.0.1:1/token");
  ASSERT_TRUE(FOAuth.LastClock()->Advance(30));
  ASSERT_TRUE(FEvents.WaitFor("AuthTokenError|TimerException|"));
  EXPECT_NE("AuthTokenError|TimerException|", FEvents.First("AuthTokenError|TimerException|"));
  EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
}

TEST_F(OAuth2Integration, RefreshErrors) {
  const std::string error400 = R"({"error":"invalid_grant","error_description":"expired"})";
  const struct {
    int Status;
    std::string Body;
    std::string Line;
  } cases[] = {
      {400, error400, "ErrorRefreshToken|invalid_grant|expired||" + error400},
      {503, "later", "ErrorRefreshToken|invalid_request|later||later"},
      {201, TokenReply, ""}, // another 2xx status fires nothing
  };
  for (const auto& c : cases) {
    FEvents.Clear();
    FServer.SetReply(c.Status, c.Body);
    FOAuth.Refresh("ref-0");
    const auto lines = FEvents.Lines();
    if (c.Line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(2u, lines.size());
      EXPECT_EQ(c.Line, lines[0]);
    }
  }
}

// ---- Handled -------------------------------------------------------------------------------------

TEST_F(OAuth2Integration, HandledTakesOverTheStep) {
  struct TCase {
    const char* Name;
    std::function<void()> Arrange;
    std::function<void()> Act;
    std::function<void()> Check;
  };
  size_t n0 = 0; // requests before the case
  const TCase cases[] = {
      {"BeforeAuthorizeCode",
       [&] { FOAuth.OnBeforeAuthorizeCode = [](TObject*, std::string& url, bool& h) { url += "&x=1", h = true; }; },
       [&] { FOAuth.Start(); },
       [&] {
         EXPECT_TRUE(FBrowser.URLs.empty());
         EXPECT_EQ(n0, FServer.Requests().size());
       }},
      {"BeforeAuthorizeCode changes the URL",
       [&] { FOAuth.OnBeforeAuthorizeCode = [](TObject*, std::string& url, bool&) { url += "&prompt=consent"; }; },
       [&] { FOAuth.Start(); },
       [&] {
         ASSERT_EQ(1u, FBrowser.URLs.size());
         EXPECT_EQ("consent", FormValue(FBrowser.URLs[0].substr(FBrowser.URLs[0].find('?') + 1), "prompt"));
       }},
      {"AfterAuthorizeCode (the token request follows anyway)",
       [&] {
         FOAuth.OnAfterAuthorizeCode = [&](TObject*, const std::string& code, const std::string&, const std::string&,
                                           const std::string&,
                                           bool& h) { FEvents.Add("AfterAuthorizeCode|" + code), h = true; };
       },
       [&] { FOAuth.Start(); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterAuthorizeCode|c-1", "AuthToken|Bearer|tok-1"}), FEvents.Lines());
       }},
      {"BeforeAccessToken",
       [&] { FOAuth.OnBeforeAccessToken = [](TObject*, std::string&, std::string&, bool& h) { h = true; }; },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ(n0, FServer.Requests().size());
         EXPECT_TRUE(FEvents.Lines().empty());
       }},
      {"BeforeAccessToken changes the parameters",
       [&] {
         FOAuth.OnBeforeAccessToken = [](TObject*, std::string& url, std::string& p, bool&) {
           url += "?v=2";
           p += "&audience=api";
         };
       },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ("/token?v=2", FServer.Last().Target);
         EXPECT_EQ("api", FormValue(FServer.Last().Body, "audience"));
       }},
      {"AfterAccessToken",
       [&] {
         FOAuth.OnAfterAccessToken = [&](TObject*, const std::string& token, const std::string& type,
                                         const std::string& expires, const std::string& refresh,
                                         const std::string& scope, const std::string&, bool& h) {
           FEvents.Add("AfterAccessToken|" + token + "|" + type + "|" + expires + "|" + refresh + "|" + scope);
           h = true;
         };
       },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterAccessToken|tok-1|Bearer|3600|ref-1|read"}), FEvents.Lines());
         EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
       }},
      {"BeforeRefreshToken",
       [&] { FOAuth.OnBeforeRefreshToken = [](TObject*, std::string&, std::string&, bool& h) { h = true; }; },
       [&] { FOAuth.Refresh("ref-0"); }, [&] { EXPECT_EQ(n0, FServer.Requests().size()); }},
      {"AfterRefreshToken",
       [&] {
         FOAuth.OnAfterRefreshToken = [&](TObject*, const std::string& token, const std::string&, const std::string&,
                                          const std::string&, const std::string&, const std::string&, bool& h) {
           FEvents.Add("AfterRefreshToken|" + token);
           h = true;
         };
       },
       [&] { FOAuth.Refresh("ref-0"); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterRefreshToken|tok-1"}), FEvents.Lines());
         EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    FServer.SetReply(200, TokenReply);
    n0 = FServer.Requests().size();
    FEvents.Clear();
    FBrowser.URLs.clear();
    FOAuth.OnBeforeAuthorizeCode = nullptr;
    FOAuth.OnAfterAuthorizeCode = nullptr;
    FOAuth.OnBeforeAccessToken = nullptr;
    FOAuth.OnAfterAccessToken = nullptr;
    FOAuth.OnBeforeRefreshToken = nullptr;
    FOAuth.OnAfterRefreshToken = nullptr;
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    c.Arrange();
    c.Act();
    c.Check();
    FOAuth.Stop();
  }
}

// ---- the linked HTTP client ----------------------------------------------------------------------

TEST_F(OAuth2Integration, ALinkedHTTPClientGetsItsBearerTokenFromTheBrowserFlow) {
  klvtest::THTTPSServer resource;
  resource.SetReply(200, R"({"ok":true})");
  TklvIdHTTP aClient;
  aClient.TLSOptions().SetRootCertFile(PKI().CACert);
  aClient.Authentication().Token().SetOAuth(&FOAuth);
  EXPECT_EQ(R"({"ok":true})", aClient.Get("https://" + resource.Host() + "/data"));
  EXPECT_EQ("Bearer tok-1", resource.Last().Header("Authorization"));
  EXPECT_EQ(1u, FBrowser.URLs.size());

  // A renewal reaches the client too.
  FServer.SetReply(200, R"({"access_token":"tok-2","token_type":"Bearer","expires_in":3600})");
  auto clock = FOAuth.LastClock();
  ASSERT_TRUE(clock->Advance(30));
  // The next timer is made once the renewal has been handed over.
  ASSERT_TRUE(FOAuth.NextClock(clock));
  EXPECT_EQ("tok-2", aClient.AuthToken());
  aClient.Get("https://" + resource.Host() + "/data");
  EXPECT_EQ("Bearer tok-2", resource.Last().Header("Authorization"));
}

TEST_F(OAuth2Integration, ALinkedHTTPClientFailsAtOnceWhenTheTokenCannotBeHad) {
  klvtest::THTTPSServer resource;
  TklvIdHTTP client;
  client.TLSOptions().SetRootCertFile(PKI().CACert);
  client.Authentication().Token().SetOAuth(&FOAuth);
  client.Authentication().Token().SetReadTimeout(600000); // a hang would show as a test time-out
  FOAuth.AuthorizationServerOptions().SetTokenURL("http://" + FServer.Host() + "/token");
  try {
    client.Get("https://" + resource.Host() + "/data");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Error invalid_request. The token URL must use HTTPS")) << e.what();
  }
  EXPECT_TRUE(resource.Requests().empty());
}

// ---- logs and TLS ----------------------------------------------------------------------------------

TEST_F(OAuth2Integration, TheLogsHoldNoSecret) {
  klvtest::TTempDir dir;
  FOAuth.HTTPClientOptions().LogOptions().SetFileName(dir.File("token.log"));
  FOAuth.LocalServerOptions().LogOptions().SetEnabled(true);
  FOAuth.LocalServerOptions().LogOptions().SetFileName(dir.File("listener.log"));
  FOAuth.OAuth2Options().SetUsername("user");
  FOAuth.OAuth2Options().SetPassword("pw-secret");
  FBrowser.Query = "code=code-secret&state={state}";
  FOAuth.Start();
  FOAuth.Refresh("ref-secret");
  ASSERT_TRUE(FEvents.Has("AuthToken|Bearer|tok-1"));

  const std::string tokenLog = klvtest::ReadFile(dir.File("token.log"));
  const std::string listenerLog = klvtest::ReadFile(dir.File("listener.log"));
  EXPECT_NE(std::string::npos, tokenLog.find("grant_type=authorization_code&code=*****&"));
  EXPECT_NE(std::string::npos, tokenLog.find("grant_type=refresh_token&refresh_token=*****&"));
  EXPECT_NE(std::string::npos, tokenLog.find(R"("access_token":"*****")"));
  EXPECT_NE(std::string::npos, listenerLog.find("GET /"));
  for (const std::string& log : {tokenLog, listenerLog})
    for (const char* aSecret :
         {"code-secret", "s3cr", "pw-secret", "tok-1", "ref-1", "ref-secret", "dXNlcjpwdy1zZWNyZXQ"})
      EXPECT_EQ(std::string::npos, log.find(aSecret)) << aSecret;
}

// The transport hands the log long runs in pieces; a secret across a piece boundary is masked
// whole all the same.
TEST_F(OAuth2Integration, ASecretLongerThanALogPieceIsMaskedWhole) {
  const std::string longSecret(150000, 'K'), longToken(150000, 'T');
  const struct {
    const char* Name;
    std::string ClientSecret, Reply, Masked;
  } cases[] = {
      {"the client secret sent", longSecret, TokenReply, "client_secret=*****"},
      {"the access token received", "s3cr&t=", R"({"access_token":")" + longToken + R"(","token_type":"Bearer"})",
       R"("access_token":"*****")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    klvtest::TTempDir dir;
    FOAuth.HTTPClientOptions().LogOptions().SetFileName(dir.File("token.log"));
    FOAuth.OAuth2Options().SetClientSecret(c.ClientSecret);
    FEvents.Clear();
    FirstToken(c.Reply);
    ASSERT_EQ(1u, FEvents.Lines().size());
    EXPECT_EQ(0u, FEvents.Lines()[0].find("AuthToken|Bearer|")) << "the token itself arrives whole";
    const std::string aLog = klvtest::ReadFile(dir.File("token.log"));
    EXPECT_NE(std::string::npos, aLog.find(c.Masked)) << aLog.substr(0, 2000);
    EXPECT_EQ(std::string::npos, aLog.find("KKKKKKKK"));
    EXPECT_EQ(std::string::npos, aLog.find("TTTTTTTT"));
  }
}

// Clients that send a request a byte at a time, each byte well within the listener's read
// time-out, hold a worker of the listener as long as they go on; Stop ends their connections and
// returns at once instead of waiting for them.
TEST_F(OAuth2Integration, StopEndsConnectionsThatSlowClientsHoldOpen) {
  SetOpenURLHandler([](const std::string&) { return true; }); // the browser never comes back
  FOAuth.OAuth2Options().SetGrantType(auth2Code);
  FOAuth.Start();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(FOAuth.LocalServerOptions().Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    const std::string half = "GET /?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(static_cast<ssize_t>(half.size()), send(fd, half.data(), half.size(), MSG_NOSIGNAL));
  }
  // One more byte of the header every half second, for 20 seconds at most.
  std::atomic<bool> stopped{false};
  std::thread trickle([&] {
    for (int round = 0; round < 40 && !stopped; ++round) {
      for (const int fd : clients) send(fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1)); // the listener's workers read them

  const auto begin = std::chrono::steady_clock::now();
  FOAuth.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  stopped = true;
  trickle.join();
  // Every connection has been ended by the listener, not left to the client.
  for (const int fd : clients) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 2000));
    char buffer[256];
    EXPECT_LE(recv(fd, buffer, sizeof buffer, MSG_DONTWAIT), 0);
    close(fd);
  }
}

TEST_F(OAuth2Integration, TheListenerSpeaksTLSWhenAsked) {
  auto& l = FOAuth.LocalServerOptions();
  l.SetSSL(true);
  l.SSLOptions().SetCertFile(PKI().ServerCert);
  l.SSLOptions().SetKeyFile(PKI().ServerKey);
  // The browser step over TLS, trusting the test authority.
  SetOpenURLHandler([this](const std::string& url) {
    FBrowser.URLs.push_back(url);
    const std::string query = url.substr(url.find('?') + 1);
    const std::string redirect = FormValue(query, "redirect_uri");
    EXPECT_EQ(0u, redirect.find("https://127.0.0.1:"));
    httplib::Client client(redirect);
    client.set_ca_cert_path(PKI().CACert.c_str());
    auto res = client.Get("/?code=c-1&state=" + FormValue(query, "state"));
    FBrowser.Status = res ? res->status : -1;
    return true;
  });
  FOAuth.Start();
  EXPECT_EQ(200, FBrowser.Status);
  EXPECT_TRUE(FEvents.Has("AuthToken|Bearer|tok-1"));
}

// ---- the desktop opener ------------------------------------------------------------------------

TEST(OAuth2Options, TheDesktopOpenerGetsAPrivatePageForAWebAddressNeverTheAddress) {
  klvtest::TTempDir dir;
  // An opener on PATH that writes its arguments, one per line, copies what it was given with
  // its mode and its folder's mode, and fails for a page or address that names https://fail/.
  klvtest::WriteFile(dir.File("xdg-open"), "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                               dir.File("args") +
                                               "\"\n"
                                               "if [ -f \"$1\" ]; then cat \"$1\" > \"" +
                                               dir.File("page") +
                                               "\"; "
                                               "stat -c %a \"$1\" \"$(dirname \"$1\")\" > \"" +
                                               dir.File("modes") +
                                               "\"; fi\n"
                                               "case \"$1\" in https://fail/) exit 1;; esac\n"
                                               "! grep -q 'https://fail/' \"$1\" 2>/dev/null\n");
  ASSERT_EQ(0, chmod(dir.File("xdg-open").c_str(), 0755));
  ASSERT_EQ(0, mkdir(dir.File("run").c_str(), 0700));
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
  const std::string savedRuntime = oldRuntime ? oldRuntime : "";
  setenv("PATH", (dir.Path() + ":" + oldPath).c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.File("run").c_str(), 1);

  const std::string url = "https://a/?x=1&state=S3CR3T&y=$(touch " + dir.File("pwned") + ");z='q\" w<b>";
  const bool opened = OpenURL(url);
  const std::string aArgs = klvtest::ReadFile(dir.File("args"));
  const std::string aPage = klvtest::ReadFile(dir.File("page"));
  const std::string aModes = klvtest::ReadFile(dir.File("modes"));
  const bool failed = !OpenURL("https://fail/");
  const std::string secondArgs = klvtest::ReadFile(dir.File("args"));
  // Not a web address: handed over as it is, the only handler that knows it being the opener's.
  const bool mail = OpenURL("mailto:someone@example.invalid");
  const std::string mailArgs = klvtest::ReadFile(dir.File("args"));
  setenv("PATH", oldPath.c_str(), 1);
  if (oldRuntime) setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");

  EXPECT_TRUE(opened);
  // One argument: a page in a folder of its own in the runtime folder; never the address.
  ASSERT_EQ(1, std::count(aArgs.begin(), aArgs.end(), '\n')) << aArgs;
  const std::string pagePath = aArgs.substr(0, aArgs.size() - 1);
  EXPECT_EQ(0u, pagePath.find(dir.File("run") + "/klv-open-")) << pagePath;
  EXPECT_EQ(std::string::npos, aArgs.find("S3CR3T"));
  EXPECT_EQ("600\n700\n", aModes);
  const std::string escaped =
      "https://a/?x=1&amp;state=S3CR3T&amp;y=$(touch " + dir.File("pwned") + ");z=&#39;q&quot; w&lt;b&gt;";
  EXPECT_NE(std::string::npos, aPage.find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">")) << aPage;
  EXPECT_NE(std::string::npos, aPage.find("<a href=\"" + escaped + "\">")) << aPage;
  // The opener's failure is reported; the page of the earlier call is gone once another is made.
  EXPECT_TRUE(failed);
  EXPECT_NE(pagePath + "\n", secondArgs);
  EXPECT_FALSE(std::filesystem::exists(pagePath));
  EXPECT_TRUE(mail);
  EXPECT_EQ("mailto:someone@example.invalid\n", mailArgs);
  EXPECT_FALSE(std::filesystem::exists(dir.File("pwned")));
}

TEST(OAuth2Options, StartRaisesWhenTheListenerCannotBind) {
  httplib::Server other;
  const int port = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  auto old = SetOpenURLHandler([](const std::string&) { return true; });
  TTestOAuth2 o;
  o.LocalServerOptions().SetPort(port);
  o.AuthorizationServerOptions().SetAuthURL("https://a/authorize");
  o.AuthorizationServerOptions().SetTokenURL("https://a/token");
  o.OAuth2Options().SetClientId("id");
  try {
    o.Start();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("Could not bind socket.")) << e.what();
  }
  SetOpenURLHandler(old);
}

TEST_F(OAuth2Integration, ValuesThatCouldSplitTheQueryOrTheFormArriveWhole) {
  // The redirect URI names a path (and a place in front of the listener); the listener serves
  // that path only.
  FOAuth.LocalServerOptions().SetRedirectURL("http://localhost:1/cb");
  FOAuth.AuthorizationServerOptions().SetAuthURL("https://auth.example.invalid/authorize?tenant=t1");
  FOAuth.AuthorizationServerOptions().Scope().Clear();
  FOAuth.AuthorizationServerOptions().Scope().Add("a+b");
  FOAuth.AuthorizationServerOptions().Scope().Add("c&d=e");
  FOAuth.OAuth2Options().SetClientId("id&x=1+2");
  FOAuth.StartHTTPServer();
  FBrowser.Listener = "http://127.0.0.1:" + std::to_string(FOAuth.LocalServerOptions().Port());
  FBrowser.Path = "/";
  FOAuth.Start();
  EXPECT_EQ(404, FBrowser.Status);
  FBrowser.Path = "/cb";
  FOAuth.Start();
  EXPECT_EQ(200, FBrowser.Status);

  const std::string url = FBrowser.URLs.back();
  const std::string query = url.substr(url.find('?') + 1);
  EXPECT_EQ("t1", FormValue(query, "tenant"));
  EXPECT_EQ("id&x=1+2", FormValue(query, "client_id"));
  EXPECT_EQ("a+b c&d=e", FormValue(query, "scope"));
  EXPECT_EQ("http://localhost:1/cb", FormValue(query, "redirect_uri"));
  ASSERT_EQ(1u, FServer.Requests().size());
  EXPECT_EQ("id&x=1+2", FormValue(FServer.Last().Body, "client_id"));
  EXPECT_EQ("http://localhost:1/cb", FormValue(FServer.Last().Body, "redirect_uri"));

  FOAuth.Refresh("r");
  EXPECT_EQ("a+b c&d=e", FormValue(FServer.Last().Body, "scope"));
}
