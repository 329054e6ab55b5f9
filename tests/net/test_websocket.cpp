// The WebSocket client against real peers on 127.0.0.1 (Debian's python3-websockets and a raw
// socket peer): messages both ways, fragments split at every byte, the closing handshake, a
// refused handshake, stalls, TLS trust, a proxy tunnel, the send queue's bound and events on the
// main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/klvMainThread.h"
#include "net/klvNet_WebSocket.h"
#include "tests/http/klvTestPeers.h"
#include "tests/support/klvTestPKI.h"
#include "tests/support/klvTestPython.h"

using namespace klv;
using namespace std::chrono_literals;

namespace {

// The peer script's path comes from the test data folder set at build time; each test starts it
// with a mode argument (echo, split, refuse or silent here), and that argument selects how the
// peer behaves.
const std::string kPeer = std::string(KLV_NET_TEST_DIR) + "/ws_peer.py";

// Collects what a client reports, for a test thread to wait on.
struct TRecorder {
  // Guards the fields below: each callback changes them through Set while holding it, and WaitFor
  // checks its predicate while holding it, so a waiter never reads a half-made change.
  std::mutex Lock;
  // Notified after every change so that each waiting test thread checks its predicate again.
  std::condition_variable Changed;
  // Received messages in arrival order, each with the flag OnMessage passed; in these tests the
  // flag is true for the binary message sent with Send(..., true) and false for text. NextMessage
  // pops from the front.
  std::deque<std::pair<std::string, bool>> Messages;
  std::vector<std::string> Pongs;
  bool Opened = false, Closed = false;
  // Copy of the last OnClose info; it means something only once Closed is true.
  TklvWebSocketCloseInfo Close;
  // Thread that ran the most recent callback, compared with the test thread when events are routed
  // to the main thread.
  std::thread::id EventThread;

  // Replaces the client's four handlers with lambdas that capture this, so each test declares the
  // recorder before the client, and the client is then destroyed first.
  void Attach(TklvWebSocketClient& c) {
    c.OnOpen = [this](TObject*) { Set([this] { Opened = true; }); };
    // The change lambda captures d and b by reference; this is fine because Set runs it before the
    // callback returns.
    c.OnMessage = [this](TObject*, const std::string& d, bool b) { Set([&] { Messages.emplace_back(d, b); }); };
    c.OnPong = [this](TObject*, const std::string& p) { Set([&] { Pongs.push_back(p); }); };
    // A comma expression, so both assignments happen inside the one locked change.
    c.OnClose = [this](TObject*, const TklvWebSocketCloseInfo& i) { Set([&] { Closed = true, Close = i; }); };
  }
  // Runs the change, records the calling thread and wakes all waiters, all under Lock.
  template <class F> void Set(F change) {
    std::lock_guard<std::mutex> g(Lock);
    change();
    EventThread = std::this_thread::get_id();
    Changed.notify_all();
  }
  // The predicate overload of wait_for rechecks ready under Lock after every wake, spurious ones
  // included. It returns false if the 10 s default (or the given timeout) passes first, and
  // callers turn that into a failed assertion.
  template <class P> bool WaitFor(P ready, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> l(Lock);
    return Changed.wait_for(l, timeout, ready);
  }
  // Pops the oldest message. On a timeout, or when the connection closed with nothing queued, it
  // returns an empty pair, so comparing with the expected message fails instead of blocking.
  std::pair<std::string, bool> NextMessage() {
    EXPECT_TRUE(WaitFor([&] { return !Messages.empty() || Closed; }));
    std::lock_guard<std::mutex> g(Lock);
    if (Messages.empty()) return {};
    auto m = Messages.front();
    Messages.pop_front();
    return m;
  }
};

std::string URL(const klvtest::TPythonPeer& peer, const std::string& scheme = "ws", const std::string& path = "/") {
  return scheme + "://127.0.0.1:" + std::to_string(peer.Port()) + path;
}

// Sets an environment variable for the life of the object.
struct TEnvVar {
  std::string Name;
  // The last argument 1 overwrites any existing value, and the destructor unsets the variable
  // rather than restoring an earlier value.
  TEnvVar(std::string n, const std::string& v) : Name(std::move(n)) { setenv(Name.c_str(), v.c_str(), 1); }
  ~TEnvVar() { unsetenv(Name.c_str()); }
};

} // namespace

// The echo peer answers the text headers? with a description of the request it received; the
// checks search it for the path with its query and for each header as a name and value pair.
TEST(WebSocketIntegration, MessagesBothWaysWithHeadersAndAHugeMessage) {
  klvtest::TPythonPeer peer(kPeer, {"echo"});
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  client.Options().Headers = {"Authorization: Bearer sk-test", "OpenAI-Beta: realtime=v1"};
  client.Connect(URL(peer, "ws", "/v1/realtime/translations?model=m"));
  EXPECT_TRUE(client.IsOpen());

  ASSERT_TRUE(client.Send("headers?"));
  const std::string seen = r.NextMessage().first;
  EXPECT_NE(seen.find("\"path\": \"/v1/realtime/translations?model=m\""), std::string::npos) << seen;
  EXPECT_NE(seen.find("[\"Authorization\", \"Bearer sk-test\"]"), std::string::npos) << seen;
  EXPECT_NE(seen.find("[\"OpenAI-Beta\", \"realtime=v1\"]"), std::string::npos) << seen;

  // Text with non-ASCII bytes must come back byte for byte as a text message.
  std::string text = "gr\xC3\xBC\xC3\x9F dich";
  // 16u << 20 is 16 MiB. The pattern mixes the index with i >> 12, so a chunk that is repeated,
  // lost or reordered changes the bytes and shows up as a mismatch.
  std::string binary(16u << 20, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_TRUE(client.Send(text));
  ASSERT_TRUE(client.Send(binary, true));
  EXPECT_EQ(r.NextMessage(), std::make_pair(text, false));
  const auto echo = r.NextMessage();
  EXPECT_TRUE(echo.second);
  // Compared with == instead of EXPECT_EQ so that a failure prints the size rather than 16 MiB of
  // data.
  EXPECT_TRUE(echo.first == binary) << "16 MiB binary message came back changed (" << echo.first.size() << " bytes)";

  // The pong must carry the same payload as the ping.
  ASSERT_TRUE(client.Ping("p1"));
  EXPECT_TRUE(r.WaitFor([&] { return !r.Pongs.empty(); }));
  EXPECT_EQ(r.Pongs.at(0), "p1");

  // A close started by the client: the handshake ends cleanly with the code that was sent, and
  // afterwards IsOpen is false and Send returns false.
  client.Close(wsCloseNormal, "done");
  ASSERT_TRUE(r.WaitFor([&] { return r.Closed; }));
  EXPECT_TRUE(r.Close.Clean);
  EXPECT_EQ(r.Close.Code, wsCloseNormal);
  EXPECT_TRUE(r.Close.Error.empty()) << r.Close.Error;
  EXPECT_FALSE(client.IsOpen());
  EXPECT_FALSE(client.Send("after close"));
}

// The split peer sends one text message cut into fragments at every byte; the client must join
// them into a single OnMessage call.
TEST(WebSocketIntegration, FragmentsSplitAtEveryByteAreOneMessage) {
  klvtest::TPythonPeer aPeer(kPeer, {"split"});
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  client.Options().CloseTimeout = 300; // the raw peer never answers a close
  client.Connect(URL(aPeer));
  EXPECT_EQ(r.NextMessage(), std::make_pair(std::string("Hello, fragmented w\xC3\xB6rld"), false));
}

// The echo peer treats "close <code> <reason>" as a command to close with that code and reason, so
// both must reach OnClose unchanged.
TEST(WebSocketIntegration, TheServersCloseCodeAndReasonReachOnClose) {
  klvtest::TPythonPeer peer(kPeer, {"echo"});
  TRecorder r;
  TklvWebSocketClient aClient;
  r.Attach(aClient);
  aClient.Connect(URL(peer));
  aClient.Send("close 4001 session expired");
  ASSERT_TRUE(r.WaitFor([&] { return r.Closed; }));
  EXPECT_TRUE(r.Close.Clean);
  EXPECT_EQ(r.Close.Code, 4001);
  EXPECT_EQ(r.Close.Reason, "session expired");
  // The same client opens again after a close.
  r.Closed = false;
  // Connect is reused on the same client after a close; Closed was reset just above so the earlier
  // close does not satisfy later waits.
  aClient.Connect(URL(peer));
  aClient.Send("again");
  EXPECT_EQ(r.NextMessage().first, "again");
}

// An answer other than the upgrade makes Connect throw with the HTTP status and body, and OnClose
// still fires, with Opened false and the same status.
TEST(WebSocketIntegration, ARefusedHandshakeCarriesTheStatusAndBody) {
  klvtest::TPythonPeer peer(kPeer, {"refuse"});
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  try {
    client.Connect(URL(peer));
    FAIL() << "the refused handshake did not raise";
  } catch (const EklvWebSocketError& e) {
    EXPECT_EQ(e.HTTPStatus(), 401);
    EXPECT_NE(e.HTTPBody().find("invalid_api_key"), std::string::npos) << e.HTTPBody();
    EXPECT_NE(std::string(e.what()).find("401"), std::string::npos) << e.what();
  }
  ASSERT_TRUE(r.WaitFor([&] { return r.Closed; }));
  EXPECT_FALSE(r.Close.Opened);
  EXPECT_EQ(r.Close.HTTPStatus, 401);
}

// Each case: the peer, the options, and what the end must say.
TEST(WebSocketIntegration, TimeOutsEndTheConnectionWithTheirReason) {
  // Mode picks the peer's behaviour and a timeout of 0 is off. Send is a message sent once open
  // (none for the silent peer, which never completes the handshake), and Expected is the exact
  // Close.Error text.
  struct TCase {
    const char* Mode;
    int ConnectTimeout, StallTimeout;
    const char* Send;
    const char* Expected;
  } cases[] = {
      {"silent", 500, 0, nullptr, "could not connect within 500 ms"},
      {"echo", 0, 1000, "stall", "the server sent nothing for 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Mode);
    klvtest::TPythonPeer peer(kPeer, {c.Mode});
    TRecorder r;
    TklvWebSocketClient client;
    r.Attach(client);
    client.Options().ConnectTimeout = c.ConnectTimeout;
    client.Options().StallTimeout = c.StallTimeout;
    const auto start = std::chrono::steady_clock::now();
    // Open does not wait for the handshake (the send-queue test queues messages right after it),
    // so the clock starts first and the wait for Closed covers the whole timeout.
    ASSERT_TRUE(client.Open(URL(peer)));
    if (c.Send) {
      ASSERT_TRUE(r.WaitFor([&] { return r.Opened; }));
      client.Send(c.Send);
    }
    ASSERT_TRUE(r.WaitFor([&] { return r.Closed; }));
    EXPECT_EQ(r.Close.Error, c.Expected);
    EXPECT_FALSE(r.Close.Clean);
    // An 8 s bound, well above the 0.5 s and 1 s timeouts: it catches a timeout that never fires
    // while leaving room for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
}

// The peer serves TLS with a server certificate issued by a test authority created for this test
// alone.
TEST(WebSocketIntegration, TLSTrustFollowsSSLCertFileAndTheAddedAuthority) {
  klvtest::TTestPKI pki;
  klvtest::TPythonPeer peer(kPeer, {"echo", "--tls", pki.ServerCert, pki.ServerKey});
  {
    TEnvVar trust("SSL_CERT_FILE", pki.CACert);
    TRecorder r;
    TklvWebSocketClient client;
    r.Attach(client);
    client.Connect(URL(peer, "wss"));
    client.Send("over tls");
    EXPECT_EQ(r.NextMessage().first, "over tls");
  }
  {
    // The system's authorities do not know the test authority; the added file does.
    TEnvVar trust("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    TklvWebSocketClient client;
    // Without the test authority the handshake fails; AdditionalRootCertFile adds it next to the
    // system roots, and the same client then connects.
    EXPECT_THROW(client.Connect(URL(peer, "wss")), EklvWebSocketError);
    client.Options().SSL.AdditionalRootCertFile = pki.CACert;
    EXPECT_NO_THROW(client.Connect(URL(peer, "wss")));
  }
  {
    // The certificate names 127.0.0.1 and localhost: another name for the same address fails.
    TEnvVar trust("SSL_CERT_FILE", pki.CACert);
    TklvWebSocketClient client;
    client.Options().SSL.RootCertFile = pki.CACert;
    EXPECT_THROW(client.Connect("wss://127.0.0.2:" + std::to_string(peer.Port()) + "/"), EklvWebSocketError);
    // An authority file that cannot be read fails the connection before it starts, also once
    // the good file's store is shared.
    client.Options().SSL.RootCertFile = pki.CACert + ".missing";
    // The unreadable file raises the TLS error type, not EklvWebSocketError, because it fails
    // before any connection.
    EXPECT_THROW(client.Connect(URL(peer, "wss")), EIdTLSError);
  }
}

TEST(WebSocketIntegration, TheEnvironmentsProxyCarriesTheConnection) {
  klvtest::TPythonPeer peer(kPeer, {"echo"});
  klvtest::TTinyproxy aProxy;
  // http_proxy is used because the scheme is ws; the proxy log must show a CONNECT, meaning the
  // connection went through a tunnel rather than a plain forwarded request.
  TEnvVar env("http_proxy", "http://127.0.0.1:" + std::to_string(aProxy.Port));
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  client.Connect(URL(peer));
  client.Send("through the proxy");
  EXPECT_EQ(r.NextMessage().first, "through the proxy");
  EXPECT_NE(aProxy.Log().find("CONNECT"), std::string::npos) << aProxy.Log();
}

// Secure hosts use https_proxy and others http_proxy. no_proxy entries are split on commas with
// spaces trimmed, and an entry matches the name itself and its subdomains with or without a
// leading dot, but not a name that only ends in the same letters, such as notother.example.
TEST(WebSocket, EnvironmentProxyHonoursNoProxy) {
  TEnvVar a("https_proxy", "http://proxy:3128");
  TEnvVar b("http_proxy", "http://plain:8080");
  TEnvVar c("no_proxy", "localhost, .internal.example,other.example");
  struct {
    const char* Host;
    bool Secure;
    const char* Expected;
  } cases[] = {
      {"api.example.com", true, "http://proxy:3128"},
      {"api.example.com", false, "http://plain:8080"},
      {"localhost", true, ""},
      {"a.internal.example", true, ""},
      {"internal.example", true, ""},
      {"other.example", true, ""},
      {"x.other.example", true, ""},
      {"notother.example", true, "http://proxy:3128"},
  };
  for (const auto& testCase : cases)
    EXPECT_EQ(EnvironmentProxyFor(testCase.Host, testCase.Secure), testCase.Expected) << testCase.Host;
}

// A header value containing CR LF and an http(s) address are both refused by Open before any
// socket is opened, and the client stays closed.
TEST(WebSocket, BadHeaderLinesAndAddressesAreRefusedBeforeConnecting) {
  TklvWebSocketClient client;
  client.Options().Headers = {"X-Test: a\r\nInjected: b"};
  EXPECT_THROW(client.Open("ws://127.0.0.1:1/"), EIdInvalidHeader);
  client.Options().Headers.clear();
  EXPECT_THROW(client.Open("https://127.0.0.1/"), EConvertError);
  EXPECT_FALSE(client.IsOpen());
}

TEST(WebSocketIntegration, AFullSendQueueRefusesWithoutDroppingWhatIsQueued) {
  klvtest::TPythonPeer peer(kPeer, {"echo"});
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  // The bound counts queued bytes: 600 a's fit, adding 600 b's would make 1200 > 1000 and is
  // refused, and 400 c's reach exactly 1000 and are accepted. So the bound is inclusive, and a
  // refused message leaves the queued ones in place.
  client.Options().MaxSendQueue = 1000;
  client.Options().ConnectTimeout = 5000;
  // Queued while connecting: sent once the connection opens.
  ASSERT_TRUE(client.Open(URL(peer)));
  EXPECT_TRUE(client.Send(std::string(600, 'a')));
  EXPECT_FALSE(client.Send(std::string(600, 'b')));
  EXPECT_TRUE(client.Send(std::string(400, 'c')));
  EXPECT_EQ(r.NextMessage().first, std::string(600, 'a'));
  EXPECT_EQ(r.NextMessage().first, std::string(400, 'c'));
}

TEST(WebSocketIntegration, EventsRunOnTheMainThreadWhenAsked) {
  klvtest::TPythonPeer peer(kPeer, {"echo"});
  TRecorder r;
  TklvWebSocketClient client;
  r.Attach(client);
  // With EventsOnMainThread the callbacks wait in the main thread queue and run only while the
  // test thread pumps it through RunUntil, so EventThread becomes the test thread.
  client.Options().EventsOnMainThread = true;
  client.Connect(URL(peer));
  client.Send("main");
  ASSERT_TRUE(MainThreadQueue().RunUntil(
      [&] {
        // The predicate takes the recorder's lock itself, because RunUntil calls it without that
        // lock.
        std::lock_guard<std::mutex> G(r.Lock);
        return !r.Messages.empty();
      },
      10s));
  EXPECT_EQ(r.EventThread, std::this_thread::get_id());
}
