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
std::vector<std::pair<std::string, std::string>> ReadForm(const std::string& Text) {
  std::vector<std::pair<std::string, std::string>> Out;
  size_t At = 0;
  while (At <= Text.size() && !Text.empty()) {
    size_t End = Text.find('&', At);
    if (End == std::string::npos) End = Text.size();
    const std::string Pair = Text.substr(At, End - At);
    const auto Eq = Pair.find('=');
    Out.emplace_back(httplib::detail::decode_url(Pair.substr(0, Eq), true),
                     Eq == std::string::npos ? "" : httplib::detail::decode_url(Pair.substr(Eq + 1), true));
    At = End + 1;
  }
  return Out;
}

std::string FormValue(const std::string& Text, const std::string& Name) {
  for (const auto& [N, V] : ReadForm(Text))
    if (N == Name) return V;
  return "<missing>";
}

std::vector<std::string> FormNames(const std::string& Text) {
  std::vector<std::string> Names;
  for (const auto& P : ReadForm(Text)) Names.push_back(P.first);
  return Names;
}

// A manual clock whose steps are a minute long, shared with the test so that it outlives the
// timer that uses it.
class TMinuteClock : public TklvManualTimerClock {
public:
  int StepMilliseconds() const override { return 60000; }
};

class TSharedClock : public TklvTimerClock {
public:
  explicit TSharedClock(std::shared_ptr<TMinuteClock> C) : FClock(std::move(C)) {}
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
    std::lock_guard L(FClockLock);
    return FClocks.empty() ? nullptr : FClocks.back();
  }
  // Waits until a timer after the one on Old has been made (a refresh runs on the timer's
  // thread) and returns its clock once that timer waits for its first step.
  std::shared_ptr<TMinuteClock> NextClock(const std::shared_ptr<TMinuteClock>& Old) {
    std::shared_ptr<TMinuteClock> Next;
    {
      std::unique_lock L(FClockLock);
      if (!FNewClock.wait_for(L, std::chrono::seconds(20), [&] { return FClocks.back() != Old; })) return nullptr;
      Next = FClocks.back();
    }
    return Next->WaitUntilWaiting() ? Next : nullptr;
  }

protected:
  std::unique_ptr<TklvTimerClock> CreateTimerClock() override {
    auto C = std::make_shared<TMinuteClock>();
    {
      std::lock_guard L(FClockLock);
      FClocks.push_back(C);
    }
    FNewClock.notify_all();
    return std::make_unique<TSharedClock>(C);
  }

private:
  std::mutex FClockLock;
  std::condition_variable FNewClock;
  std::vector<std::shared_ptr<TMinuteClock>> FClocks;
};

// What the component reported, in order, as "Event|field|field...".
class TRecorder {
public:
  void Add(std::string Line) {
    {
      std::lock_guard L(FLock);
      FLines.push_back(std::move(Line));
    }
    FChanged.notify_all();
  }
  void Clear() {
    std::lock_guard L(FLock);
    FLines.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard L(FLock);
    return FLines;
  }
  // Waits until a line starting with Prefix has come (the reports of a timed refresh arrive from
  // the timer's thread).
  bool WaitFor(const std::string& Prefix) {
    std::unique_lock L(FLock);
    return FChanged.wait_for(L, std::chrono::seconds(20), [&] {
      for (const auto& Line : FLines)
        if (Line.rfind(Prefix, 0) == 0) return true;
      return false;
    });
  }
  bool Has(const std::string& Prefix) const {
    for (const auto& Line : Lines())
      if (Line.rfind(Prefix, 0) == 0) return true;
    return false;
  }
  std::string First(const std::string& Prefix) const {
    for (const auto& Line : Lines())
      if (Line.rfind(Prefix, 0) == 0) return Line;
    return "<none>";
  }

private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FLines;
};

void RecordEvents(TklvHTTPComponentClient_OAuth2& C, TRecorder& R) {
  C.OnAuthToken = [&R](TObject*, const std::string& Type, const std::string& Token, const std::string&) {
    R.Add("AuthToken|" + Type + "|" + Token);
  };
  C.OnAuthTokenError = [&R](TObject*, const std::string& Error, const std::string& Description, const std::string&) {
    R.Add("AuthTokenError|" + Error + "|" + Description);
  };
  C.OnErrorAuthorizeCode = [&R](TObject*, const std::string& Error, const std::string& Description,
                                const std::string& URI, const std::string& State, const std::string&) {
    R.Add("ErrorAuthorizeCode|" + Error + "|" + Description + "|" + URI + "|" + State);
  };
  C.OnErrorAccessToken = [&R](TObject*, const std::string& Error, const std::string& Description,
                              const std::string& URI, const std::string& Raw) {
    R.Add("ErrorAccessToken|" + Error + "|" + Description + "|" + URI + "|" + Raw);
  };
  C.OnErrorRefreshToken = [&R](TObject*, const std::string& Error, const std::string& Description,
                               const std::string& URI, const std::string& Raw) {
    R.Add("ErrorRefreshToken|" + Error + "|" + Description + "|" + URI + "|" + Raw);
  };
}

// The browser stand-in: takes the authorization URL, answers at the redirect URI it names with
// a code and the state (or what the test puts in their place) and keeps the listener's answer.
struct TBrowser {
  std::string Path = "/";              // where the redirect is sent
  std::string Query = "code=c-1&state={state}";  // {state} is replaced by the URL's state
  std::vector<std::string> URLs;       // every URL opened
  int Status = 0;                      // the listener's answer
  std::string Body;
  bool Fail = false;                   // report that no browser could be started
  std::string Listener;                // where the listener is, when the redirect URI names another place

  bool Open(const std::string& URL) {
    URLs.push_back(URL);
    if (Fail) return false;
    const auto Q = URL.find('?');
    const std::string Redirect = FormValue(URL.substr(Q + 1), "redirect_uri");
    std::string Q2 = Query;
    if (auto P = Q2.find("{state}"); P != std::string::npos)
      Q2.replace(P, 7, FormValue(URL.substr(Q + 1), "state"));
    httplib::Client Client(Listener.empty() ? Redirect : Listener);
    auto Res = Client.Get(Path + "?" + Q2);
    Status = Res ? Res->status : -1;
    Body = Res ? Res->body : "";
    return true;
  }
};

const char* const TokenReply =
    R"({"access_token":"tok-1","token_type":"Bearer","expires_in":3600,"refresh_token":"ref-1","scope":"read"})";

class OAuth2Integration : public ::testing::Test {
protected:
  void SetUp() override {
    FOld = SetOpenURLHandler([this](const std::string& URL) { return FBrowser.Open(URL); });
    FServer.SetReply(200, TokenReply);
    auto& A = FOAuth.AuthorizationServerOptions();
    A.SetAuthURL("https://auth.example.invalid/authorize");
    A.SetTokenURL("https://" + FServer.Host() + "/token");
    A.Scope().Add("read");
    A.Scope().Add("write");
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
  void FirstToken(const std::string& Reply = TokenReply, int Status = 200) {
    FServer.SetReply(Status, Reply);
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
  TklvHTTPOAuth_LocalServerOptions L;
  EXPECT_EQ("http://127.0.0.1:8080", L.GetURL());
  L.SetSSL(true);
  EXPECT_EQ("https://127.0.0.1:8080", L.GetURL());
  L.SetRedirectURL("http://localhost:9000/cb/");
  EXPECT_EQ("http://localhost:9000/cb/", L.GetURL());

  const struct {
    std::vector<std::string> Lines;
    const char* UnEncoded;
    const char* Encoded;
  } Scopes[] = {
      {{"  openid ", "email"}, "openid email", "openid%20email"},
      {{"https://api.example/read:all"}, "https://api.example/read:all", "https%3A%2F%2Fapi.example%2Fread%3Aall"},
      {{}, "", ""},
      {{"caf\xC3\xA9"}, "caf\xC3\xA9", "caf%C3%A9"},
  };
  for (const auto& C : Scopes) {
    TklvHTTPOAuth_AuthorizationServer A;
    for (const auto& Line : C.Lines) A.Scope().Add(Line);
    EXPECT_EQ(C.UnEncoded, A.GetScopeUnEncoded());
    EXPECT_EQ(C.Encoded, A.GetScope());
  }

  TklvHTTPOAuth2_Options O;
  const std::string S = O.State();
  ASSERT_EQ(32u, S.size());
  EXPECT_EQ(std::string::npos, S.find_first_not_of("0123456789ABCDEF"));
  EXPECT_EQ(S, O.State());
  O.SetState("");
  EXPECT_NE(S, O.State());
  O.SetClientId("id");
  O.SetGrantType(auth2ClientCredentials);
  TklvHTTPOAuth2_Options Copy;
  Copy.Assign(O);
  EXPECT_EQ("id", Copy.ClientId());
  EXPECT_EQ(auth2ClientCredentials, Copy.GrantType());
  EXPECT_NE(O.State(), Copy.State());
}

// The listener's, the authorization server's and the token requests' options: every value,
// nested options included, arrives in a copy.
TEST(OAuth2Options, AssignCopiesEveryValueNestedOnesIncluded) {
  using klvtest::ExpectAssignCopiesEveryValue;
  using TValues = std::vector<std::string>;
  auto S = [](auto V) { return std::to_string(V); };
  {
    SCOPED_TRACE("local server");
    ExpectAssignCopiesEveryValue<TklvHTTPOAuth_LocalServerOptions>(
        [](auto& O) {
          O.SetIP("127.0.0.2");
          O.LogOptions().SetEnabled(true);
          O.LogOptions().SetFileName("listener.log");
          O.SetPort(0);
          O.SetRedirectURL("https://app.test/cb");
          O.SetSSL(true);
          O.SSLOptions().SetCertFile("c.pem");
          O.SSLOptions().SetKeyFile("k.pem");
          O.SSLOptions().SetPassword("pw");
          O.SSLOptions().SetRootCertFile("ca.pem");
          O.SSLOptions().SetVerifyCertificate(false);
          O.SSLOptions().SetVerifyDepth(3);
          O.SSLOptions().SetVersion(tls1_3);
          O.SSLOptions().SetPort(8443);
        },
        [&](const auto& O) {
          const auto& T = O.SSLOptions();
          return TValues{O.IP(),         S(O.LogOptions().Enabled()), O.LogOptions().FileName(),
                         S(O.Port()),    O.RedirectURL(),             S(O.SSL()),
                         T.CertFile(),   T.KeyFile(),                 T.Password(),
                         T.RootCertFile(), S(T.VerifyCertificate()),  S(T.VerifyDepth()),
                         S(T.Version()), S(T.Port())};
        });
  }
  {
    SCOPED_TRACE("authorization server");
    ExpectAssignCopiesEveryValue<TklvHTTPOAuth_AuthorizationServer>(
        [](auto& O) {
          O.SetAuthURL("https://a/authorize");
          O.Scope().Add("read");
          O.SetTokenURL("https://a/token");
        },
        [](const auto& O) { return TValues{O.AuthURL(), O.Scope().Text(), O.TokenURL()}; });
  }
  {
    SCOPED_TRACE("token requests' HTTP client");
    ExpectAssignCopiesEveryValue<TklvHTTPClient_Options>(
        [](auto& O) {
          O.LogOptions().SetFileName("token.log");
          O.TLSOptions().SetRootCertFile("ca.pem");
          O.TLSOptions().SetAdditionalRootCertFile("extra.pem");
        },
        [](const auto& O) {
          return TValues{O.LogOptions().FileName(), O.TLSOptions().RootCertFile(),
                         O.TLSOptions().AdditionalRootCertFile()};
        });
  }

  // The listener's TLS options take a socket's TLS settings and keep their own port; other
  // classes are refused.
  TklvSocketTLS_Options_Base Base;
  Base.SetCertFile("base.pem");
  TklvHTTPOAuthSSL_Options Ssl;
  Ssl.SetPort(8443);
  Ssl.Assign(Base);
  EXPECT_EQ("base.pem", Ssl.CertFile());
  EXPECT_EQ(8443, Ssl.Port());
  TklvHTTPOAuth_LocalServerOptions Local;
  try {
    Local.Assign(Ssl);
    ADD_FAILURE();
  } catch (const EConvertError& E) {
    EXPECT_STREQ("Cannot assign a TklvHTTPOAuthSSL_Options to a TklvHTTPOAuth_LocalServerOptions", E.what());
  }
}

TEST(OAuth2Options, StartRefusesAnIncompleteConfigurationAndStopsTheListener) {
  const struct {
    const char* AuthURL;
    const char* TokenURL;
    const char* ClientId;
    bool BrowserFails;
    const char* Message;
  } Cases[] = {
      {"", "", "", false, "Authentication URL must not be empty."},
      {"https://a/authorize", "", "", false, "Token URL must not be empty."},
      {"https://a/authorize", "https://a/token", "", false, "Client ID must not be empty."},
      {"https://a/authorize", "https://a/token", "id", true, "WebBrowser cannot be opened."},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Message);
    auto Old = SetOpenURLHandler([&](const std::string&) { return !C.BrowserFails; });
    TTestOAuth2 O;
    O.LocalServerOptions().SetPort(0);
    O.AuthorizationServerOptions().SetAuthURL(C.AuthURL);
    O.AuthorizationServerOptions().SetTokenURL(C.TokenURL);
    O.OAuth2Options().SetClientId(C.ClientId);
    try {
      O.Start();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& E) {
      EXPECT_STREQ(C.Message, E.what());
    }
    // The listener is gone: nothing answers at the port it had.
    httplib::Client Client("127.0.0.1", O.LocalServerOptions().Port());
    EXPECT_FALSE(Client.Get("/?code=x"));
    SetOpenURLHandler(Old);
  }
}

TEST(OAuth2Options, OpenURLRefusesWhatCouldBeReadAsAnOption) {
  int Calls = 0;
  auto Old = SetOpenURLHandler([&](const std::string&) { return ++Calls, true; });
  EXPECT_FALSE(OpenURL("--help"));
  EXPECT_FALSE(OpenURL("https://x/\n--x"));
  EXPECT_FALSE(OpenURL(""));
  EXPECT_TRUE(OpenURL("https://x/?a=1&b=2"));
  EXPECT_EQ(1, Calls);
  SetOpenURLHandler(Old);
}

// ---- authorization code grant ------------------------------------------------------------------

TEST_F(OAuth2Integration, CodeGrantSendsTheParametersInOrderAndReportsTheToken) {
  FOAuth.OAuth2Options().SetUsername("user:1");
  FOAuth.OAuth2Options().SetPassword("pa ss");
  FBrowser.Query = "code=a%20b%26c%3Dd%2Be&state={state}";
  FOAuth.Start();

  // The authorization URL.
  ASSERT_EQ(1u, FBrowser.URLs.size());
  const std::string& URL = FBrowser.URLs[0];
  ASSERT_EQ(0u, URL.find("https://auth.example.invalid/authorize?response_type=code&"));
  const std::string Query = URL.substr(URL.find('?') + 1);
  const std::string Redirect = "http://127.0.0.1:" + std::to_string(FOAuth.LocalServerOptions().Port());
  EXPECT_EQ((std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state"}), FormNames(Query));
  EXPECT_EQ("client 1", FormValue(Query, "client_id"));
  EXPECT_EQ(Redirect, FormValue(Query, "redirect_uri"));
  EXPECT_EQ("read write", FormValue(Query, "scope"));
  EXPECT_EQ(FOAuth.OAuth2Options().State(), FormValue(Query, "state"));

  // The token request as the endpoint reads it.
  ASSERT_EQ(1u, FServer.Requests().size());
  const auto R = FServer.Last();
  EXPECT_EQ("POST", R.Method);
  EXPECT_EQ("/token", R.Target);
  EXPECT_EQ("application/json", R.Header("Accept"));
  EXPECT_EQ("application/x-www-form-urlencoded", R.Header("Content-Type"));
  EXPECT_EQ("Basic " + TIdEncoderMIME::EncodeString("user:1:pa ss"), R.Header("Authorization"));
  EXPECT_EQ((std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "client_secret"}),
            FormNames(R.Body));
  EXPECT_EQ("authorization_code", FormValue(R.Body, "grant_type"));
  EXPECT_EQ("a b&c=d+e", FormValue(R.Body, "code"));
  EXPECT_EQ(Redirect, FormValue(R.Body, "redirect_uri"));
  EXPECT_EQ("client 1", FormValue(R.Body, "client_id"));
  EXPECT_EQ("s3cr&t=", FormValue(R.Body, "client_secret"));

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
    std::string Event;  // the first report, "" for none
  } Cases[] = {
      {"favicon", "/favicon.ico", "code=c&state={state}", 404, false, ""},
      {"another path", "/admin", "code=c&state={state}", 404, false, ""},
      {"wrong state", "/", "code=c&state=WRONG", 500, true,
       "ErrorAuthorizeCode||State Value WRONG does not match the request.|"},
      {"denied", "/", "error=access_denied&error_description=no%20way&error_uri=u&state={state}", 200, true,
       "ErrorAuthorizeCode|access_denied|no way|u|"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    FBrowser.Path = C.Path;
    FBrowser.Query = C.Query;
    FEvents.Clear();
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    FOAuth.Start();
    EXPECT_EQ(C.Status, FBrowser.Status);
    EXPECT_TRUE(FServer.Requests().empty());
    const auto Lines = FEvents.Lines();
    if (C.Event.empty()) {
      EXPECT_TRUE(Lines.empty());
    } else {
      ASSERT_EQ(2u, Lines.size());
      EXPECT_EQ(0u, Lines[0].find(C.Event)) << Lines[0];
      EXPECT_EQ(0u, Lines[1].find("AuthTokenError|")) << Lines[1];
    }
    // No report of a wrong state names the one expected: whoever reads it could answer in its place.
    if (std::string(C.Name) == "wrong state") {
      for (const auto& Line : Lines) EXPECT_EQ(std::string::npos, Line.find(FOAuth.OAuth2Options().State())) << Line;
    }
    // The page never holds what the request sent.
    EXPECT_EQ(std::string::npos, FBrowser.Body.find("WRONG"));
    EXPECT_EQ(std::string::npos, FBrowser.Body.find("no way"));
    httplib::Client Client("127.0.0.1", FOAuth.LocalServerOptions().Port());
    EXPECT_EQ(C.ListenerStops, !Client.Get("/favicon.ico"));
    FOAuth.Stop();
  }
}

// Each case sends its requests to the listener in turn, the browser having only taken the URL;
// "restart" starts the listener again (as a caller may) before the next request.
TEST_F(OAuth2Integration, TheStateIsGoodForOneRedirectWithACode) {
  struct TStep {
    std::string Method;  // "GET", "HEAD" or "restart"
    std::string Query;   // {state} is replaced by the URL's state
    int Status;          // -1: nothing listens
  };
  const struct {
    const char* Name;
    std::vector<TStep> Steps;
    std::vector<std::string> Codes;  // the codes the token endpoint received, in order
    std::string Event;               // the first report
  } Cases[] = {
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
       {{"GET", "error=access_denied&state={state}", 200},
        {"restart", "", 0},
        {"GET", "code=c-1&state={state}", 400}},
       {},
       "ErrorAuthorizeCode|access_denied|||"},
  };
  SetOpenURLHandler([this](const std::string& URL) {
    FBrowser.URLs.push_back(URL);
    return true;
  });
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    FEvents.Clear();
    FBrowser.URLs.clear();
    const size_t Before = FServer.Requests().size();
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    FOAuth.Start();
    ASSERT_EQ(1u, FBrowser.URLs.size());
    const std::string State = FormValue(FBrowser.URLs[0].substr(FBrowser.URLs[0].find('?') + 1), "state");
    for (const auto& S : C.Steps) {
      if (S.Method == "restart") {
        FOAuth.StartHTTPServer();
        continue;
      }
      std::string Query = S.Query;
      Query.replace(Query.find("{state}"), 7, State);
      httplib::Client Client("127.0.0.1", FOAuth.LocalServerOptions().Port());
      const auto Res = S.Method == "HEAD" ? Client.Head("/?" + Query) : Client.Get("/?" + Query);
      EXPECT_EQ(S.Status, Res ? Res->status : -1) << S.Method << " " << S.Query;
    }
    const auto Requests = FServer.Requests();
    std::vector<std::string> Codes;
    for (size_t I = Before; I < Requests.size(); ++I) {
      EXPECT_EQ("authorization_code", FormValue(Requests[I].Body, "grant_type"));
      Codes.push_back(FormValue(Requests[I].Body, "code"));
    }
    EXPECT_EQ(C.Codes, Codes);
    const auto Lines = FEvents.Lines();
    ASSERT_FALSE(Lines.empty());
    EXPECT_EQ(0u, Lines[0].find(C.Event)) << Lines[0];
    // No second token and no late report: the first redirect settled the flow.
    EXPECT_EQ(C.Codes.empty() ? 2u : 1u, Lines.size());
    FOAuth.Stop();
  }
}

// ---- token endpoint answers --------------------------------------------------------------------

TEST_F(OAuth2Integration, ClientCredentialsParametersAndEveryKindOfAnswer) {
  FirstToken();
  auto R = FServer.Last();
  EXPECT_FALSE(R.HasHeader("Authorization"));
  EXPECT_EQ((std::vector<std::string>{"grant_type", "scope", "redirect_uri", "client_id", "client_secret"}),
            FormNames(R.Body));
  EXPECT_EQ("client_credentials", FormValue(R.Body, "grant_type"));
  EXPECT_EQ("read write", FormValue(R.Body, "scope"));
  EXPECT_EQ((std::vector<std::string>{"AuthToken|Bearer|tok-1"}), FEvents.Lines());

  const std::string Error400 = R"({"error":"invalid_client","error_description":"bad secret","error_uri":"https://e/x"})";
  const struct {
    const char* Name;
    int Status;
    std::string Body;
    std::vector<std::string> Lines;
  } Cases[] = {
      {"400 JSON", 400, Error400,
       {"ErrorAccessToken|invalid_client|bad secret|https://e/x|" + Error400, "AuthTokenError|invalid_client|bad secret"}},
      {"500", 500, "down", {"ErrorAccessToken|invalid_request|down||down", "AuthTokenError|invalid_request|down"}},
      // A 2xx that is not 200 is reported, its token masked in the report, and then read as a token.
      {"201", 201, R"({"access_token":"tok-2","token_type":"Bearer"})",
       {R"(ErrorAccessToken|invalid_request|{"access_token":"*****","token_type":"Bearer"}||{"access_token":"*****","token_type":"Bearer"})",
        R"(AuthTokenError|invalid_request|{"access_token":"*****","token_type":"Bearer"})", "AuthToken|Bearer|tok-2"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    FEvents.Clear();
    FServer.SetReply(C.Status, C.Body);
    FOAuth.Start();
    EXPECT_EQ(C.Lines, FEvents.Lines());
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
  } Cases[] = {
      {400, R"({"error":"invalid_grant"})", 400, R"({"error":"invalid_grant"})"},
      {201, TokenReply, 201, ""},
  };
  for (const auto& C : Cases) {
    FServer.SetReply(C.Status, C.Body);
    FOAuth.Start();
    EXPECT_EQ(C.PageStatus, FBrowser.Status);
    EXPECT_EQ(C.Page, FBrowser.Body);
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
  for (const auto& Line : FEvents.Lines()) {
    if (Line.rfind("AuthToken|", 0) == 0) continue;
    for (const char* Secret : {"s3cr&t=", "pw-secret", "tok-secret", "ref-secret"})
      EXPECT_EQ(std::string::npos, Line.find(Secret)) << Line;
  }
}

// ---- refresh -------------------------------------------------------------------------------------

TEST_F(OAuth2Integration, RefreshIsScheduledAtHalfTheFirstLifetimeThenAtTheWholeOne) {
  FirstToken();
  ASSERT_EQ(1800 * 1000, FOAuth.ScheduledRefreshInterval());
  auto Clock = FOAuth.LastClock();
  ASSERT_TRUE(Clock->Advance(29));
  EXPECT_EQ(1u, FServer.Requests().size());

  FServer.SetReply(200, R"({"access_token":"tok-2","token_type":"Bearer","expires_in":"3600"})");
  ASSERT_TRUE(Clock->Advance(1));
  ASSERT_TRUE(FEvents.WaitFor("AuthToken|Bearer|tok-2"));
  const auto R = FServer.Last();
  EXPECT_EQ((std::vector<std::string>{"grant_type", "refresh_token", "scope", "client_id", "client_secret"}),
            FormNames(R.Body));
  EXPECT_EQ("refresh_token", FormValue(R.Body, "grant_type"));
  EXPECT_EQ("ref-1", FormValue(R.Body, "refresh_token"));
  EXPECT_EQ("read write", FormValue(R.Body, "scope"));
  // No refresh token came with the renewal: the old one stays, and the next renewal is due after
  // the whole lifetime.
  EXPECT_EQ("ref-1", FOAuth.StoredRefreshToken());
  ASSERT_TRUE(FOAuth.NextClock(Clock));
  EXPECT_EQ(3600 * 1000, FOAuth.ScheduledRefreshInterval());

  FOAuth.Stop();
  EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
}

TEST_F(OAuth2Integration, WhatALifetimeSchedules) {
  const struct {
    const char* Reply;
    int Interval;
  } Cases[] = {
      {R"({"access_token":"t","refresh_token":"r","expires_in":60})", 0},
      {R"({"access_token":"t","refresh_token":"r","expires_in":61})", 30000},
      {R"({"access_token":"t","expires_in":3600})", 0},
      {R"({"access_token":"t","refresh_token":"r"})", 0},
      // Half the lifetime must fit the timer's signed 32-bit millisecond count.
      {R"({"access_token":"t","refresh_token":"r","expires_in":4294967})", 2147483000},
      {R"({"access_token":"t","refresh_token":"r","expires_in":4294968})", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Reply);
    FirstToken(C.Reply);
    EXPECT_EQ(C.Interval, FOAuth.ScheduledRefreshInterval());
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
  const std::string Error400 = R"({"error":"invalid_grant","error_description":"expired"})";
  const struct {
    int Status;
    std::string Body;
    std::string Line;
  } Cases[] = {
      {400, Error400, "ErrorRefreshToken|invalid_grant|expired||" + Error400},
      {503, "later", "ErrorRefreshToken|invalid_request|later||later"},
      {201, TokenReply, ""},  // another 2xx status fires nothing
  };
  for (const auto& C : Cases) {
    FEvents.Clear();
    FServer.SetReply(C.Status, C.Body);
    FOAuth.Refresh("ref-0");
    const auto Lines = FEvents.Lines();
    if (C.Line.empty()) {
      EXPECT_TRUE(Lines.empty());
    } else {
      ASSERT_EQ(2u, Lines.size());
      EXPECT_EQ(C.Line, Lines[0]);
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
  size_t N0 = 0;  // requests before the case
  const TCase Cases[] = {
      {"BeforeAuthorizeCode",
       [&] { FOAuth.OnBeforeAuthorizeCode = [](TObject*, std::string& URL, bool& H) { URL += "&x=1", H = true; }; },
       [&] { FOAuth.Start(); },
       [&] {
         EXPECT_TRUE(FBrowser.URLs.empty());
         EXPECT_EQ(N0, FServer.Requests().size());
       }},
      {"BeforeAuthorizeCode changes the URL",
       [&] { FOAuth.OnBeforeAuthorizeCode = [](TObject*, std::string& URL, bool&) { URL += "&prompt=consent"; }; },
       [&] { FOAuth.Start(); },
       [&] {
         ASSERT_EQ(1u, FBrowser.URLs.size());
         EXPECT_EQ("consent", FormValue(FBrowser.URLs[0].substr(FBrowser.URLs[0].find('?') + 1), "prompt"));
       }},
      {"AfterAuthorizeCode (the token request follows anyway)",
       [&] {
         FOAuth.OnAfterAuthorizeCode = [&](TObject*, const std::string& Code, const std::string&, const std::string&,
                                           const std::string&, bool& H) { FEvents.Add("AfterAuthorizeCode|" + Code), H = true; };
       },
       [&] { FOAuth.Start(); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterAuthorizeCode|c-1", "AuthToken|Bearer|tok-1"}), FEvents.Lines());
       }},
      {"BeforeAccessToken",
       [&] { FOAuth.OnBeforeAccessToken = [](TObject*, std::string&, std::string&, bool& H) { H = true; }; },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ(N0, FServer.Requests().size());
         EXPECT_TRUE(FEvents.Lines().empty());
       }},
      {"BeforeAccessToken changes the parameters",
       [&] {
         FOAuth.OnBeforeAccessToken = [](TObject*, std::string& URL, std::string& P, bool&) {
           URL += "?v=2";
           P += "&audience=api";
         };
       },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ("/token?v=2", FServer.Last().Target);
         EXPECT_EQ("api", FormValue(FServer.Last().Body, "audience"));
       }},
      {"AfterAccessToken",
       [&] {
         FOAuth.OnAfterAccessToken = [&](TObject*, const std::string& Token, const std::string& Type,
                                         const std::string& Expires, const std::string& Refresh,
                                         const std::string& Scope, const std::string&, bool& H) {
           FEvents.Add("AfterAccessToken|" + Token + "|" + Type + "|" + Expires + "|" + Refresh + "|" + Scope);
           H = true;
         };
       },
       [&] { FirstToken(); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterAccessToken|tok-1|Bearer|3600|ref-1|read"}), FEvents.Lines());
         EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
       }},
      {"BeforeRefreshToken",
       [&] { FOAuth.OnBeforeRefreshToken = [](TObject*, std::string&, std::string&, bool& H) { H = true; }; },
       [&] { FOAuth.Refresh("ref-0"); },
       [&] { EXPECT_EQ(N0, FServer.Requests().size()); }},
      {"AfterRefreshToken",
       [&] {
         FOAuth.OnAfterRefreshToken = [&](TObject*, const std::string& Token, const std::string&, const std::string&,
                                          const std::string&, const std::string&, const std::string&, bool& H) {
           FEvents.Add("AfterRefreshToken|" + Token);
           H = true;
         };
       },
       [&] { FOAuth.Refresh("ref-0"); },
       [&] {
         EXPECT_EQ((std::vector<std::string>{"AfterRefreshToken|tok-1"}), FEvents.Lines());
         EXPECT_EQ(0, FOAuth.ScheduledRefreshInterval());
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    FServer.SetReply(200, TokenReply);
    N0 = FServer.Requests().size();
    FEvents.Clear();
    FBrowser.URLs.clear();
    FOAuth.OnBeforeAuthorizeCode = nullptr;
    FOAuth.OnAfterAuthorizeCode = nullptr;
    FOAuth.OnBeforeAccessToken = nullptr;
    FOAuth.OnAfterAccessToken = nullptr;
    FOAuth.OnBeforeRefreshToken = nullptr;
    FOAuth.OnAfterRefreshToken = nullptr;
    FOAuth.OAuth2Options().SetGrantType(auth2Code);
    C.Arrange();
    C.Act();
    C.Check();
    FOAuth.Stop();
  }
}

// ---- the linked HTTP client ----------------------------------------------------------------------

TEST_F(OAuth2Integration, ALinkedHTTPClientGetsItsBearerTokenFromTheBrowserFlow) {
  klvtest::THTTPSServer Resource;
  Resource.SetReply(200, R"({"ok":true})");
  TklvIdHTTP Client;
  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  Client.Authentication().Token().SetOAuth(&FOAuth);
  EXPECT_EQ(R"({"ok":true})", Client.Get("https://" + Resource.Host() + "/data"));
  EXPECT_EQ("Bearer tok-1", Resource.Last().Header("Authorization"));
  EXPECT_EQ(1u, FBrowser.URLs.size());

  // A renewal reaches the client too.
  FServer.SetReply(200, R"({"access_token":"tok-2","token_type":"Bearer","expires_in":3600})");
  auto Clock = FOAuth.LastClock();
  ASSERT_TRUE(Clock->Advance(30));
  // The next timer is made once the renewal has been handed over.
  ASSERT_TRUE(FOAuth.NextClock(Clock));
  EXPECT_EQ("tok-2", Client.AuthToken());
  Client.Get("https://" + Resource.Host() + "/data");
  EXPECT_EQ("Bearer tok-2", Resource.Last().Header("Authorization"));
}

TEST_F(OAuth2Integration, ALinkedHTTPClientFailsAtOnceWhenTheTokenCannotBeHad) {
  klvtest::THTTPSServer Resource;
  TklvIdHTTP Client;
  Client.TLSOptions().SetRootCertFile(PKI().CACert);
  Client.Authentication().Token().SetOAuth(&FOAuth);
  Client.Authentication().Token().SetReadTimeout(600000);  // a hang would show as a test time-out
  FOAuth.AuthorizationServerOptions().SetTokenURL("http://" + FServer.Host() + "/token");
  try {
    Client.Get("https://" + Resource.Host() + "/data");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(0u, std::string(E.what()).find("Error invalid_request. The token URL must use HTTPS")) << E.what();
  }
  EXPECT_TRUE(Resource.Requests().empty());
}

// ---- logs and TLS ----------------------------------------------------------------------------------

TEST_F(OAuth2Integration, TheLogsHoldNoSecret) {
  klvtest::TTempDir Dir;
  FOAuth.HTTPClientOptions().LogOptions().SetFileName(Dir.File("token.log"));
  FOAuth.LocalServerOptions().LogOptions().SetEnabled(true);
  FOAuth.LocalServerOptions().LogOptions().SetFileName(Dir.File("listener.log"));
  FOAuth.OAuth2Options().SetUsername("user");
  FOAuth.OAuth2Options().SetPassword("pw-secret");
  FBrowser.Query = "code=code-secret&state={state}";
  FOAuth.Start();
  FOAuth.Refresh("ref-secret");
  ASSERT_TRUE(FEvents.Has("AuthToken|Bearer|tok-1"));

  const std::string TokenLog = klvtest::ReadFile(Dir.File("token.log"));
  const std::string ListenerLog = klvtest::ReadFile(Dir.File("listener.log"));
  EXPECT_NE(std::string::npos, TokenLog.find("grant_type=authorization_code&code=*****&"));
  EXPECT_NE(std::string::npos, TokenLog.find("grant_type=refresh_token&refresh_token=*****&"));
  EXPECT_NE(std::string::npos, TokenLog.find(R"("access_token":"*****")"));
  EXPECT_NE(std::string::npos, ListenerLog.find("GET /"));
  for (const std::string& Log : {TokenLog, ListenerLog})
    for (const char* Secret : {"code-secret", "s3cr", "pw-secret", "tok-1", "ref-1", "ref-secret",
                               "dXNlcjpwdy1zZWNyZXQ"})
      EXPECT_EQ(std::string::npos, Log.find(Secret)) << Secret;
}

// The transport hands the log long runs in pieces; a secret across a piece boundary is masked
// whole all the same.
TEST_F(OAuth2Integration, ASecretLongerThanALogPieceIsMaskedWhole) {
  const std::string LongSecret(150000, 'K'), LongToken(150000, 'T');
  const struct {
    const char* Name;
    std::string ClientSecret, Reply, Masked;
  } Cases[] = {
      {"the client secret sent", LongSecret, TokenReply, "client_secret=*****"},
      {"the access token received", "s3cr&t=", R"({"access_token":")" + LongToken + R"(","token_type":"Bearer"})",
       R"("access_token":"*****")"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    klvtest::TTempDir Dir;
    FOAuth.HTTPClientOptions().LogOptions().SetFileName(Dir.File("token.log"));
    FOAuth.OAuth2Options().SetClientSecret(C.ClientSecret);
    FEvents.Clear();
    FirstToken(C.Reply);
    ASSERT_EQ(1u, FEvents.Lines().size());
    EXPECT_EQ(0u, FEvents.Lines()[0].find("AuthToken|Bearer|")) << "the token itself arrives whole";
    const std::string Log = klvtest::ReadFile(Dir.File("token.log"));
    EXPECT_NE(std::string::npos, Log.find(C.Masked)) << Log.substr(0, 2000);
    EXPECT_EQ(std::string::npos, Log.find("KKKKKKKK"));
    EXPECT_EQ(std::string::npos, Log.find("TTTTTTTT"));
  }
}

// Clients that send a request a byte at a time, each byte well within the listener's read
// time-out, hold a worker of the listener as long as they go on; Stop ends their connections and
// returns at once instead of waiting for them.
TEST_F(OAuth2Integration, StopEndsConnectionsThatSlowClientsHoldOpen) {
  SetOpenURLHandler([](const std::string&) { return true; });  // the browser never comes back
  FOAuth.OAuth2Options().SetGrantType(auth2Code);
  FOAuth.Start();
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(FOAuth.LocalServerOptions().Port()));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> Clients;
  for (int i = 0; i < 4; ++i) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(Fd, 0);
    Clients.push_back(Fd);
    ASSERT_EQ(0, connect(Fd, reinterpret_cast<const sockaddr*>(&Address), sizeof Address));
    const std::string Half = "GET /?code=c&state=s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    ASSERT_EQ(static_cast<ssize_t>(Half.size()), send(Fd, Half.data(), Half.size(), MSG_NOSIGNAL));
  }
  // One more byte of the header every half second, for 20 seconds at most.
  std::atomic<bool> Stopped{false};
  std::thread Trickle([&] {
    for (int Round = 0; Round < 40 && !Stopped; ++Round) {
      for (const int Fd : Clients) send(Fd, "a", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the listener's workers read them

  const auto Begin = std::chrono::steady_clock::now();
  FOAuth.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(5));
  Stopped = true;
  Trickle.join();
  // Every connection has been ended by the listener, not left to the client.
  for (const int Fd : Clients) {
    pollfd P{Fd, POLLIN, 0};
    EXPECT_EQ(1, poll(&P, 1, 2000));
    char Buffer[256];
    EXPECT_LE(recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT), 0);
    close(Fd);
  }
}

TEST_F(OAuth2Integration, TheListenerSpeaksTLSWhenAsked) {
  auto& L = FOAuth.LocalServerOptions();
  L.SetSSL(true);
  L.SSLOptions().SetCertFile(PKI().ServerCert);
  L.SSLOptions().SetKeyFile(PKI().ServerKey);
  // The browser step over TLS, trusting the test authority.
  SetOpenURLHandler([this](const std::string& URL) {
    FBrowser.URLs.push_back(URL);
    const std::string Query = URL.substr(URL.find('?') + 1);
    const std::string Redirect = FormValue(Query, "redirect_uri");
    EXPECT_EQ(0u, Redirect.find("https://127.0.0.1:"));
    httplib::Client Client(Redirect);
    Client.set_ca_cert_path(PKI().CACert.c_str());
    auto Res = Client.Get("/?code=c-1&state=" + FormValue(Query, "state"));
    FBrowser.Status = Res ? Res->status : -1;
    return true;
  });
  FOAuth.Start();
  EXPECT_EQ(200, FBrowser.Status);
  EXPECT_TRUE(FEvents.Has("AuthToken|Bearer|tok-1"));
}

// ---- the desktop opener ------------------------------------------------------------------------

TEST(OAuth2Options, TheDesktopOpenerGetsAPrivatePageForAWebAddressNeverTheAddress) {
  klvtest::TTempDir Dir;
  // An opener on PATH that writes its arguments, one per line, copies what it was given with
  // its mode and its folder's mode, and fails for a page or address that names https://fail/.
  klvtest::WriteFile(Dir.File("xdg-open"),
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + Dir.File("args") + "\"\n"
                     "if [ -f \"$1\" ]; then cat \"$1\" > \"" + Dir.File("page") + "\"; "
                     "stat -c %a \"$1\" \"$(dirname \"$1\")\" > \"" + Dir.File("modes") + "\"; fi\n"
                     "case \"$1\" in https://fail/) exit 1;; esac\n"
                     "! grep -q 'https://fail/' \"$1\" 2>/dev/null\n");
  ASSERT_EQ(0, chmod(Dir.File("xdg-open").c_str(), 0755));
  ASSERT_EQ(0, mkdir(Dir.File("run").c_str(), 0700));
  const std::string OldPath = getenv("PATH") ? getenv("PATH") : "";
  const char* OldRuntime = getenv("XDG_RUNTIME_DIR");
  const std::string SavedRuntime = OldRuntime ? OldRuntime : "";
  setenv("PATH", (Dir.Path() + ":" + OldPath).c_str(), 1);
  setenv("XDG_RUNTIME_DIR", Dir.File("run").c_str(), 1);

  const std::string URL = "https://a/?x=1&state=S3CR3T&y=$(touch " + Dir.File("pwned") + ");z='q\" w<b>";
  const bool Opened = OpenURL(URL);
  const std::string Args = klvtest::ReadFile(Dir.File("args"));
  const std::string Page = klvtest::ReadFile(Dir.File("page"));
  const std::string Modes = klvtest::ReadFile(Dir.File("modes"));
  const bool Failed = !OpenURL("https://fail/");
  const std::string SecondArgs = klvtest::ReadFile(Dir.File("args"));
  // Not a web address: handed over as it is, the only handler that knows it being the opener's.
  const bool Mail = OpenURL("mailto:someone@example.invalid");
  const std::string MailArgs = klvtest::ReadFile(Dir.File("args"));
  setenv("PATH", OldPath.c_str(), 1);
  if (OldRuntime) setenv("XDG_RUNTIME_DIR", SavedRuntime.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");

  EXPECT_TRUE(Opened);
  // One argument: a page in a folder of its own in the runtime folder; never the address.
  ASSERT_EQ(1, std::count(Args.begin(), Args.end(), '\n')) << Args;
  const std::string PagePath = Args.substr(0, Args.size() - 1);
  EXPECT_EQ(0u, PagePath.find(Dir.File("run") + "/klv-open-")) << PagePath;
  EXPECT_EQ(std::string::npos, Args.find("S3CR3T"));
  EXPECT_EQ("600\n700\n", Modes);
  const std::string Escaped = "https://a/?x=1&amp;state=S3CR3T&amp;y=$(touch " + Dir.File("pwned") +
                              ");z=&#39;q&quot; w&lt;b&gt;";
  EXPECT_NE(std::string::npos, Page.find("<meta http-equiv=\"refresh\" content=\"0;url=" + Escaped + "\">")) << Page;
  EXPECT_NE(std::string::npos, Page.find("<a href=\"" + Escaped + "\">")) << Page;
  // The opener's failure is reported; the page of the earlier call is gone once another is made.
  EXPECT_TRUE(Failed);
  EXPECT_NE(PagePath + "\n", SecondArgs);
  EXPECT_FALSE(std::filesystem::exists(PagePath));
  EXPECT_TRUE(Mail);
  EXPECT_EQ("mailto:someone@example.invalid\n", MailArgs);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("pwned")));
}

TEST(OAuth2Options, StartRaisesWhenTheListenerCannotBind) {
  httplib::Server Other;
  const int Port = Other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(Port, 0);
  auto Old = SetOpenURLHandler([](const std::string&) { return true; });
  TTestOAuth2 O;
  O.LocalServerOptions().SetPort(Port);
  O.AuthorizationServerOptions().SetAuthURL("https://a/authorize");
  O.AuthorizationServerOptions().SetTokenURL("https://a/token");
  O.OAuth2Options().SetClientId("id");
  try {
    O.Start();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& E) {
    EXPECT_EQ(0u, std::string(E.what()).find("Could not bind socket.")) << E.what();
  }
  SetOpenURLHandler(Old);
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

  const std::string URL = FBrowser.URLs.back();
  const std::string Query = URL.substr(URL.find('?') + 1);
  EXPECT_EQ("t1", FormValue(Query, "tenant"));
  EXPECT_EQ("id&x=1+2", FormValue(Query, "client_id"));
  EXPECT_EQ("a+b c&d=e", FormValue(Query, "scope"));
  EXPECT_EQ("http://localhost:1/cb", FormValue(Query, "redirect_uri"));
  ASSERT_EQ(1u, FServer.Requests().size());
  EXPECT_EQ("id&x=1+2", FormValue(FServer.Last().Body, "client_id"));
  EXPECT_EQ("http://localhost:1/cb", FormValue(FServer.Last().Body, "redirect_uri"));

  FOAuth.Refresh("r");
  EXPECT_EQ("a+b c&d=e", FormValue(FServer.Last().Body, "scope"));
}
