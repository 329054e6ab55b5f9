// The HTTP client component: Server-Sent Events, token hand-over, logging switched at run time.
#include <gtest/gtest.h>

#include <random>

#include "http/klvHTTP_Client.h"
#include "tests/http/klvTestPeers.h"

using namespace klv;
using namespace klvtest;

namespace {

std::string EventStreamText() {
  std::string S;
  for (int I = 0; I < 40; ++I) S += "id: " + std::to_string(I) + "\ndata: {\"delta\":\"chunk " + std::to_string(I) + " é\"}\n\n";
  return S + "data: [DONE]\n\n";
}

class HTTPClientIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    auto& S = Server.Server();
    auto EventStream = [this](const httplib::Request& Req, httplib::Response& Res) {
      {
        std::lock_guard L(Lock);
        Accept = Req.get_header_value("Accept");
        CacheControl = Req.get_header_value("Cache-Control");
        Body = Req.body;
      }
      Res.set_chunked_content_provider("text/event-stream; charset=utf-8", [](size_t, httplib::DataSink& Sink) {
        // The stream goes out in pieces split at random places.
        const std::string Text = EventStreamText();
        std::mt19937 Rng(42);
        for (size_t Off = 0; Off < Text.size();) {
          const size_t N = std::min<size_t>(1 + Rng() % 23, Text.size() - Off);
          if (!Sink.write(Text.data() + Off, N)) return false;
          Off += N;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Sink.done();
        return true;
      });
    };
    S.Get("/sse", EventStream);
    S.Post("/sse", EventStream);
    S.Post("/json", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content("{\"text\":\"hi\"}\n\n", "application/json");
    });
    S.Get("/endless", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& Sink) {
        for (;;) {
          if (!Sink.write("data: tick\n\n", 12)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    });
    S.Get("/sse-error", [this](const httplib::Request& Req, httplib::Response& Res) {
      {
        std::lock_guard L(Lock);
        Accept = Req.get_header_value("Accept");
      }
      Res.status = 503;
      Res.set_content("busy", "text/plain");
    });
    S.Get("/who", [this](const httplib::Request& Req, httplib::Response& Res) {
      std::lock_guard L(Lock);
      std::string All;
      for (auto [It, End] = Req.headers.equal_range("Authorization"); It != End; ++It) All += "[" + It->second + "]";
      Authorizations.push_back(All);
      Res.set_content("ok", "text/plain");
    });
    Server.Start();
  }

  std::mutex Lock;
  std::string Accept, CacheControl, Body;
  std::vector<std::string> Authorizations;
  THTTPPeer Server;
};

// A token component that answers Start as the test tells it.
class TFakeToken : public TklvHTTPComponentClientAuthToken_Base {
public:
  enum class TMode { Sync, Async, Error, Never, BadToken } Mode = TMode::Sync;
  int Starts = 0;
  int64_t RefreshAfter = 0;
  ~TFakeToken() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    const std::string Token = "tok" + std::to_string(++Starts);
    switch (Mode) {
      case TMode::Sync: DoAuthToken("Bearer", Token, "{}"); break;
      case TMode::Async:
        if (FThread.joinable()) FThread.join();
        FThread = std::thread([this, Token] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          DoAuthToken("Bearer", Token, "{}");
        });
        break;
      case TMode::Error: DoAuthTokenError("invalid_grant", "Invalid JWT signature.", "{}"); break;
      case TMode::Never: break;
      case TMode::BadToken: DoAuthToken("Bearer", Token + "\r\nX-Injected: 1", "{}"); break;
    }
  }
  int64_t AuthTokenRefreshAfter() const override { return RefreshAfter; }

private:
  std::thread FThread;
};

} // namespace

TEST_F(HTTPClientIntegration, EventStreamChunksArriveInOrder) {
  TklvIdHTTP Http;
  std::string Received;
  int Messages = 0;
  Http.OnSSEMessage = [&](TObject* Sender, const std::string& Message, bool& Cancel) {
    EXPECT_EQ(Sender, &Http);
    EXPECT_FALSE(Cancel);
    Received += Message;
    ++Messages;
  };
  Http.GetSSE(Server.URL("/sse"), "utf-8");
  EXPECT_EQ(Received, EventStreamText());
  EXPECT_GT(Messages, 1);
  std::lock_guard L(Lock);
  EXPECT_EQ(Accept, "text/event-stream;charset=UTF-8");
  EXPECT_EQ(CacheControl, "no-store");
}

TEST_F(HTTPClientIntegration, EventStreamCancelEndsTheCallQuietly) {
  TklvIdHTTP Http;
  int Messages = 0;
  Http.OnSSEMessage = [&](TObject*, const std::string&, bool& Cancel) {
    ++Messages;
    Cancel = true;
  };
  Http.GetSSE(Server.URL("/endless"));
  EXPECT_EQ(Messages, 1);
  // The component stays usable, and an error status is an error, not a message.
  Http.OnSSEMessage = [&](TObject*, const std::string&, bool&) { ++Messages; };
  EXPECT_THROW(Http.GetSSE(Server.URL("/sse-error")), EIdHTTPProtocolException);
  EXPECT_EQ(Messages, 1);
  {
    std::lock_guard L(Lock);
    EXPECT_EQ(Accept, "text/event-stream");
  }
}

TEST_F(HTTPClientIntegration, PostedEventStreamArrivesAsCompleteEvents) {
  TklvIdHTTP Http;
  std::vector<TklvSSEEvent> Events;
  Http.OnSSEEvent = [&](TklvIdHTTP& Sender, const TklvSSEEvent& Event, bool&) {
    EXPECT_EQ(&Sender, &Http);
    EXPECT_EQ(Sender.ResponseCode(), 200);
    Events.push_back(Event);
  };
  TStringStream Request("{\"stream\":true}");
  EXPECT_EQ(Http.PostSSE(Server.URL("/sse"), Request), "");
  ASSERT_EQ(Events.size(), 41u);
  EXPECT_EQ(Events[0].Data, "{\"delta\":\"chunk 0 é\"}");
  EXPECT_EQ(Events[39].Data, "{\"delta\":\"chunk 39 é\"}");
  EXPECT_EQ(Events[40].Data, "[DONE]");
  EXPECT_EQ(Events[40].Id, "39");
  {
    std::lock_guard L(Lock);
    EXPECT_EQ(Accept, "text/event-stream");
    EXPECT_EQ(Body, "{\"stream\":true}");
  }

  // A reply that is not an event stream is returned whole and reaches no handler.
  EXPECT_EQ(Http.PostSSE(Server.URL("/json"), Request), "{\"text\":\"hi\"}\n\n");
  EXPECT_EQ(Events.size(), 41u);

  // Cancel ends the call quietly; a handler's exception ends it loudly. Either way the next call
  // reads its stream from the start.
  int Seen = 0;
  Http.OnSSEEvent = [&](TklvIdHTTP&, const TklvSSEEvent&, bool& Cancel) { Cancel = ++Seen == 2; };
  EXPECT_EQ(Http.PostSSE(Server.URL("/sse"), Request), "");
  EXPECT_EQ(Seen, 2);
  Http.OnSSEEvent = [](TklvIdHTTP&, const TklvSSEEvent& Event, bool&) { throw Exception("stopped at " + Event.Id); };
  try {
    Http.PostSSE(Server.URL("/sse"), Request);
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "stopped at 0");
  }
}

TEST_F(HTTPClientIntegration, TokenReplacesEveryAuthorizationLine) {
  TFakeToken Token;
  TklvIdHTTP Http;
  Http.Authentication().Token().SetJWT(&Token);
  Http.Request().CustomHeaders().Add("AUTHORIZATION: Bearer stale");
  Http.Request().CustomHeaders().Add("authorization: Basic old");
  Http.Request().CustomHeaders().Add("X-Other: kept");
  EXPECT_EQ(Http.Get(Server.URL("/who")), "ok");
  std::lock_guard L(Lock);
  EXPECT_EQ(Authorizations, std::vector<std::string>{"[Bearer tok1]"});
  EXPECT_EQ(Http.Request().CustomHeaders().IndexOf("X-Other: kept"), 0);
}

TEST_F(HTTPClientIntegration, TokenReuseFollowsTheComponentKind) {
  struct TCase {
    const char* Name;
    bool OAuth;
    int64_t RefreshAfter;
    int ExpectedStarts;
  } Cases[] = {{"JWT renewed before every request", false, 0, 3},
               {"JWT reused while fresh", false, 3600, 1},
               {"OAuth kept for the component's life", true, 0, 1}};
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFakeToken Token;
    Token.RefreshAfter = C.RefreshAfter;
    TklvIdHTTP Http;
    if (C.OAuth) Http.Authentication().Token().SetOAuth(&Token);
    else Http.Authentication().Token().SetJWT(&Token);
    for (int I = 0; I < 3; ++I) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Http.Get(Server.URL("/who"));
    }
    EXPECT_EQ(Token.Starts, C.ExpectedStarts);
    std::lock_guard L(Lock);
    EXPECT_EQ(Authorizations.back(), "[Bearer tok" + std::to_string(C.ExpectedStarts) + "]");
  }
}

TEST_F(HTTPClientIntegration, TokenFromAnotherThreadErrorsAndTimeouts) {
  TFakeToken Token;
  TklvIdHTTP Http;
  Http.Authentication().Token().SetOAuth(&Token);

  Token.Mode = TFakeToken::TMode::Async;
  Http.Get(Server.URL("/who"));
  {
    std::lock_guard L(Lock);
    EXPECT_EQ(Authorizations.back(), "[Bearer tok1]");
  }

  TklvIdHTTP Failing;
  Failing.Authentication().Token().SetOAuth(&Token);
  Token.Mode = TFakeToken::TMode::Error;
  try {
    Failing.Get(Server.URL("/who"));
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Error invalid_grant. Invalid JWT signature.");
  }
  EXPECT_EQ(Authorizations.size(), 1u); // nothing was sent

  // A token that would split the Authorization line is a token error; nothing is sent.
  TklvIdHTTP Injected;
  Injected.Authentication().Token().SetJWT(&Token);
  Token.Mode = TFakeToken::TMode::BadToken;
  try {
    Injected.Get(Server.URL("/who"));
    ADD_FAILURE() << "no error";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Error invalid_token. The token holds a line break or NUL character.");
  }
  EXPECT_EQ(Injected.AuthToken(), "");
  {
    std::lock_guard L(Lock);
    EXPECT_EQ(Authorizations.size(), 1u);
  }

  TklvIdHTTP Waiting;
  Waiting.Authentication().Token().SetOAuth(&Token);
  Waiting.Authentication().Token().SetReadTimeout(50);
  Token.Mode = TFakeToken::TMode::Never;
  Waiting.Get(Server.URL("/who"));
  std::lock_guard L(Lock);
  EXPECT_EQ(Authorizations.back(), ""); // sent without the header
}

TEST_F(HTTPClientIntegration, BasicCredentialsGoOutWithoutAChallenge) {
  TklvIdHTTP Http;
  Http.Request().SetBasicAuthentication(true);
  Http.Request().SetUsername("client");
  Http.Request().SetPassword("secret");
  EXPECT_EQ(Http.Get(Server.URL("/who")), "ok");
  std::lock_guard L(Lock);
  EXPECT_EQ(Authorizations, std::vector<std::string>{"[Basic Y2xpZW50OnNlY3JldA==]"});
}

TEST_F(HTTPClientIntegration, DestroyedTokenComponentIsUnlinked) {
  TklvIdHTTP Http;
  {
    TFakeToken Token;
    Http.Authentication().Token().SetJWT(&Token);
  }
  EXPECT_EQ(Http.Authentication().Token().JWT(), nullptr);
  EXPECT_EQ(Http.Get(Server.URL("/who")), "ok");
}

TEST_F(HTTPClientIntegration, LogSwitchedOffAndOnAgain) {
  TTempDir Dir;
  TklvIdHTTP Http;
  Http.LogOptions().SetFileName(Dir.File("a.log"));
  Http.SetLog(true);
  Http.Get(Server.URL("/who"));
  Http.SetLog(false);
  Http.Get(Server.URL("/who"));
  Http.LogOptions().SetFileName(Dir.File("b.log")); // a new writer takes the new name
  Http.SetLog(true);
  Http.Get(Server.URL("/who"));
  auto Count = [](const std::string& S, const std::string& What) {
    size_t N = 0;
    for (size_t P = S.find(What); P != std::string::npos; P = S.find(What, P + 1)) ++N;
    return N;
  };
  EXPECT_EQ(Count(ReadFile(Dir.File("a.log")), "Sent "), 1u);
  EXPECT_EQ(Count(ReadFile(Dir.File("b.log")), "Sent "), 1u);
}
