// The HTTP client component: Server-Sent Events, token hand-over, logging switched at run time.
#include <gtest/gtest.h>

#include <random>

#include "http/klvHTTP_Client.h"
#include "tests/http/klvTestPeers.h"

using namespace klv;
using namespace klvtest;

namespace {

// Builds 40 events, each with an id line and a data line ending in a blank line, then a final
// data-only "[DONE]" event, for 41 events in all; the final event carries no id line, so the test
// at 826 expects it to keep the id "39" of the event before it.
std::string EventStreamText() {
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += "id: " + std::to_string(i) + "\ndata: {\"delta\":\"chunk " + std::to_string(i) + " é\"}\n\n";
  return s + "data: [DONE]\n\n";
}

// Each handler records what the client sent under Lock, and each test reads those fields under the
// same lock after its call returns.
class HTTPClientIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    auto& s = Server.Server();
    // The recording happens in its own block so the lock is released before the stream starts, not
    // held for its whole length.
    auto eventStream = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(Lock);
        Accept = req.get_header_value("Accept");
        CacheControl = req.get_header_value("Cache-Control");
        Body = req.body;
      }
      // The same text is sent in every run, but it is cut at uneven places so the client has to
      // rebuild events whose lines are split across chunks.
      res.set_chunked_content_provider("text/event-stream; charset=utf-8", [](size_t, httplib::DataSink& sink) {
        // The stream goes out in pieces split at random places.
        const std::string text = EventStreamText();
        // The fixed seed makes the cut points repeat from run to run; rng() % 23 gives 0..22, so
        // each piece is 1 to 23 bytes long.
        std::mt19937 rng(42);
        for (size_t aOff = 0; aOff < text.size();) {
          // The min trims the last piece to the bytes that are left; for example, with 5 bytes
          // left and a draw of 17, only 5 are written.
          const size_t n = std::min<size_t>(1 + rng() % 23, text.size() - aOff);
          // A failed write means the client has gone away; returning false ends the provider.
          if (!sink.write(text.data() + aOff, n)) return false;
          aOff += n;
          // The 1 ms pause makes the pieces likely to reach the client in separate reads, which
          // the test at 787 relies on when it expects more than one message.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sink.done();
        return true;
      });
    };
    s.Get("/sse", eventStream);
    s.Post("/sse", eventStream);
    s.Post("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"text\":\"hi\"}\n\n", "application/json");
    });
    // This stream has no end of its own; it stops only when a write fails after the client closes,
    // which is how the cancel test ends it.
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        for (;;) {
          if (!sink.write("data: tick\n\n", 12)) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    });
    // It records Accept before answering 503, so the test can check the header that the failed
    // event-stream call sent.
    s.Get("/sse-error", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard l(Lock);
        Accept = req.get_header_value("Accept");
      }
      res.status = 503;
      res.set_content("busy", "text/plain");
    });
    // All Authorization lines are joined in brackets, so two lines show as "[a][b]" and a request
    // without the header records an empty string.
    s.Get("/who", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(Lock);
      std::string all;
      for (auto [It, End] = req.headers.equal_range("Authorization"); It != End; ++It) all += "[" + It->second + "]";
      Authorizations.push_back(all);
      res.set_content("ok", "text/plain");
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
  // Sync delivers the token inside Start, Async delivers it later from another thread, Error
  // reports a token error, Never delivers nothing, and BadToken delivers a token holding CRLF and
  // a further header line.
  enum class TMode { Sync, Async, Error, Never, BadToken } Mode = TMode::Sync;
  int Starts = 0;
  int64_t RefreshAfter = 0;
  // Joining here keeps a pending Async delivery from calling DoAuthToken on an object that is
  // already destroyed.
  ~TFakeToken() override {
    if (FThread.joinable()) FThread.join();
  }
  void Start() override {
    // Each Start hands out "tok" plus its own count, so a test can tell from the header which
    // start produced the token.
    const std::string token = "tok" + std::to_string(++Starts);
    switch (Mode) {
    case TMode::Sync: DoAuthToken("Bearer", token, "{}"); break;
    case TMode::Async:
      // Assigning a new thread to a joinable std::thread calls std::terminate, so the earlier
      // delivery is joined first.
      if (FThread.joinable()) FThread.join();
      FThread = std::thread([this, token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        DoAuthToken("Bearer", token, "{}");
      });
      break;
    case TMode::Error: DoAuthTokenError("invalid_grant", "Invalid JWT signature.", "{}"); break;
    case TMode::Never: break;
    case TMode::BadToken: DoAuthToken("Bearer", token + "\r\nX-Injected: 1", "{}"); break;
    }
  }
  // A test sets this value to choose whether a JWT token is renewed (0) or reused (3600).
  int64_t AuthTokenRefreshAfter() const override { return RefreshAfter; }

private:
  std::thread FThread;
};

} // namespace

TEST_F(HTTPClientIntegration, EventStreamChunksArriveInOrder) {
  TklvIdHTTP http;
  std::string received;
  int messages = 0;
  http.OnSSEMessage = [&](TObject* sender, const std::string& message, bool& cancel) {
    EXPECT_EQ(sender, &http);
    EXPECT_FALSE(cancel);
    received += message;
    ++messages;
  };
  http.GetSSE(Server.URL("/sse"), "utf-8");
  EXPECT_EQ(received, EventStreamText());
  EXPECT_GT(messages, 1);
  std::lock_guard l(Lock);
  // With a charset passed to GetSSE, Accept names it in upper case; without one (808, 829) the
  // value is the bare type.
  EXPECT_EQ(Accept, "text/event-stream;charset=UTF-8");
  EXPECT_EQ(CacheControl, "no-store");
}

TEST_F(HTTPClientIntegration, EventStreamCancelEndsTheCallQuietly) {
  TklvIdHTTP http;
  int messages = 0;
  http.OnSSEMessage = [&](TObject*, const std::string&, bool& cancel) {
    ++messages;
    cancel = true;
  };
  // Setting cancel in the first message ends the endless stream, so the count stays at 1.
  http.GetSSE(Server.URL("/endless"));
  EXPECT_EQ(messages, 1);
  // The component stays usable, and an error status is an error, not a message.
  http.OnSSEMessage = [&](TObject*, const std::string&, bool&) { ++messages; };
  EXPECT_THROW(http.GetSSE(Server.URL("/sse-error")), EIdHTTPProtocolException);
  EXPECT_EQ(messages, 1);
  {
    std::lock_guard l(Lock);
    EXPECT_EQ(Accept, "text/event-stream");
  }
}

TEST_F(HTTPClientIntegration, PostedEventStreamArrivesAsCompleteEvents) {
  TklvIdHTTP http;
  std::vector<TklvSSEEvent> events;
  http.OnSSEEvent = [&](TklvIdHTTP& sender, const TklvSSEEvent& event, bool&) {
    EXPECT_EQ(&sender, &http);
    EXPECT_EQ(sender.ResponseCode(), 200);
    events.push_back(event);
  };
  TStringStream request("{\"stream\":true}");
  EXPECT_EQ(http.PostSSE(Server.URL("/sse"), request), "");
  // 41 events means the 40 numbered events plus the closing "[DONE]".
  ASSERT_EQ(events.size(), 41u);
  EXPECT_EQ(events[0].Data, "{\"delta\":\"chunk 0 é\"}");
  EXPECT_EQ(events[39].Data, "{\"delta\":\"chunk 39 é\"}");
  EXPECT_EQ(events[40].Data, "[DONE]");
  EXPECT_EQ(events[40].Id, "39");
  {
    std::lock_guard l(Lock);
    EXPECT_EQ(Accept, "text/event-stream");
    EXPECT_EQ(Body, "{\"stream\":true}");
  }

  // A reply that is not an event stream is returned whole and reaches no handler.
  EXPECT_EQ(http.PostSSE(Server.URL("/json"), request), "{\"text\":\"hi\"}\n\n");
  EXPECT_EQ(events.size(), 41u);

  // Cancel ends the call quietly; a handler's exception ends it loudly. Either way the next call
  // reads its stream from the start.
  int seen = 0;
  // cancel is false for the first event and true for the second, so exactly two events are
  // handled.
  http.OnSSEEvent = [&](TklvIdHTTP&, const TklvSSEEvent&, bool& cancel) { cancel = ++seen == 2; };
  EXPECT_EQ(http.PostSSE(Server.URL("/sse"), request), "");
  EXPECT_EQ(seen, 2);
  http.OnSSEEvent = [](TklvIdHTTP&, const TklvSSEEvent& event, bool&) { throw Exception("stopped at " + event.Id); };
  try {
    http.PostSSE(Server.URL("/sse"), request);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    // The id "0" shows that this call read its stream from the start rather than from where the
    // cancelled call stopped.
    EXPECT_STREQ(e.what(), "stopped at 0");
  }
}

TEST_F(HTTPClientIntegration, TokenReplacesEveryAuthorizationLine) {
  TFakeToken token;
  TklvIdHTTP http;
  http.Authentication().Token().SetJWT(&token);
  http.Request().CustomHeaders().Add("AUTHORIZATION: Bearer stale");
  http.Request().CustomHeaders().Add("authorization: Basic old");
  http.Request().CustomHeaders().Add("X-Other: kept");
  EXPECT_EQ(http.Get(Server.URL("/who")), "ok");
  std::lock_guard l(Lock);
  EXPECT_EQ(Authorizations, std::vector<std::string>{"[Bearer tok1]"});
  // Index 0 shows that both Authorization lines, in either letter case, were removed from the list
  // itself, while the unrelated line stayed.
  EXPECT_EQ(http.Request().CustomHeaders().IndexOf("X-Other: kept"), 0);
}

TEST_F(HTTPClientIntegration, TokenReuseFollowsTheComponentKind) {
  struct TCase {
    const char* Name;
    bool OAuth;
    int64_t RefreshAfter;
    int ExpectedStarts;
  } cases[] = {{"JWT renewed before every request", false, 0, 3},
               {"JWT reused while fresh", false, 3600, 1},
               {"OAuth kept for the component's life", true, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeToken token;
    token.RefreshAfter = c.RefreshAfter;
    TklvIdHTTP http;
    if (c.OAuth) http.Authentication().Token().SetOAuth(&token);
    else http.Authentication().Token().SetJWT(&token);
    for (int i = 0; i < 3; ++i) {
      // The pause makes each request come at a later moment than the one before it.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      http.Get(Server.URL("/who"));
    }
    EXPECT_EQ(token.Starts, c.ExpectedStarts);
    std::lock_guard l(Lock);
    EXPECT_EQ(Authorizations.back(), "[Bearer tok" + std::to_string(c.ExpectedStarts) + "]");
  }
}

TEST_F(HTTPClientIntegration, TokenFromAnotherThreadErrorsAndTimeouts) {
  TFakeToken aToken;
  TklvIdHTTP http;
  http.Authentication().Token().SetOAuth(&aToken);

  aToken.Mode = TFakeToken::TMode::Async;
  // In Async mode the request waits for the token that arrives 20 ms later from another thread,
  // and then sends tok1.
  http.Get(Server.URL("/who"));
  {
    std::lock_guard l(Lock);
    EXPECT_EQ(Authorizations.back(), "[Bearer tok1]");
  }

  // A new component is needed because an OAuth token is kept for the component's life, so the
  // first one would not call Start again.
  TklvIdHTTP failing;
  failing.Authentication().Token().SetOAuth(&aToken);
  aToken.Mode = TFakeToken::TMode::Error;
  try {
    failing.Get(Server.URL("/who"));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    // The message joins the error code and the description as "Error <code>. <description>".
    EXPECT_STREQ(e.what(), "Error invalid_grant. Invalid JWT signature.");
  }
  EXPECT_EQ(Authorizations.size(), 1u); // nothing was sent

  // A token that would split the Authorization line is a token error; nothing is sent.
  TklvIdHTTP injected;
  injected.Authentication().Token().SetJWT(&aToken);
  aToken.Mode = TFakeToken::TMode::BadToken;
  try {
    injected.Get(Server.URL("/who"));
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error invalid_token. The token holds a line break or NUL character.");
  }
  // The rejected token is not stored, so a later request cannot send it.
  EXPECT_EQ(injected.AuthToken(), "");
  {
    std::lock_guard l(Lock);
    EXPECT_EQ(Authorizations.size(), 1u);
  }

  TklvIdHTTP waiting;
  waiting.Authentication().Token().SetOAuth(&aToken);
  // In Never mode the wait ends after 50 ms, and the request goes out without an Authorization
  // line instead of failing.
  waiting.Authentication().Token().SetReadTimeout(50);
  aToken.Mode = TFakeToken::TMode::Never;
  waiting.Get(Server.URL("/who"));
  std::lock_guard l(Lock);
  EXPECT_EQ(Authorizations.back(), ""); // sent without the header
}

TEST_F(HTTPClientIntegration, BasicCredentialsGoOutWithoutAChallenge) {
  TklvIdHTTP http;
  http.Request().SetBasicAuthentication(true);
  http.Request().SetUsername("client");
  http.Request().SetPassword("secret");
  EXPECT_EQ(http.Get(Server.URL("/who")), "ok");
  std::lock_guard l(Lock);
  // The value is the user name and password joined by a colon and Base64-encoded; it is sent on
  // the first request without waiting for a 401 challenge.
  EXPECT_EQ(Authorizations, std::vector<std::string>{"[Basic Y2xpZW50OnNlY3JldA==]"});
}

TEST_F(HTTPClientIntegration, DestroyedTokenComponentIsUnlinked) {
  TklvIdHTTP http;
  {
    TFakeToken token;
    http.Authentication().Token().SetJWT(&token);
  }
  // Destroying the token component clears the link, so the next Get sends no token and does not
  // touch the destroyed object.
  EXPECT_EQ(http.Authentication().Token().JWT(), nullptr);
  EXPECT_EQ(http.Get(Server.URL("/who")), "ok");
}

TEST_F(HTTPClientIntegration, LogSwitchedOffAndOnAgain) {
  TTempDir dir;
  TklvIdHTTP http;
  http.LogOptions().SetFileName(dir.File("a.log"));
  http.SetLog(true);
  http.Get(Server.URL("/who"));
  http.SetLog(false);
  http.Get(Server.URL("/who"));
  http.LogOptions().SetFileName(dir.File("b.log")); // a new writer takes the new name
  http.SetLog(true);
  http.Get(Server.URL("/who"));
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    // The search restarts one byte past each match, so every "Sent " line is counted once.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  // a.log holds only the first request, because the second ran with logging off and the third went
  // to the new file name.
  EXPECT_EQ(count(ReadFile(dir.File("a.log")), "Sent "), 1u);
  EXPECT_EQ(count(ReadFile(dir.File("b.log")), "Sent "), 1u);
}
