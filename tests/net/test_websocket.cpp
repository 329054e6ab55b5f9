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

const std::string kPeer = std::string(KLV_NET_TEST_DIR) + "/ws_peer.py";

// Collects what a client reports, for a test thread to wait on.
struct TRecorder {
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::pair<std::string, bool>> Messages;
  std::vector<std::string> Pongs;
  bool Opened = false, Closed = false;
  TklvWebSocketCloseInfo Close;
  std::thread::id EventThread;

  void Attach(TklvWebSocketClient& C) {
    C.OnOpen = [this](TObject*) { Set([this] { Opened = true; }); };
    C.OnMessage = [this](TObject*, const std::string& D, bool B) { Set([&] { Messages.emplace_back(D, B); }); };
    C.OnPong = [this](TObject*, const std::string& P) { Set([&] { Pongs.push_back(P); }); };
    C.OnClose = [this](TObject*, const TklvWebSocketCloseInfo& I) { Set([&] { Closed = true, Close = I; }); };
  }
  template <class F> void Set(F Change) {
    std::lock_guard<std::mutex> G(Lock);
    Change();
    EventThread = std::this_thread::get_id();
    Changed.notify_all();
  }
  template <class P> bool WaitFor(P Ready, std::chrono::milliseconds Timeout = 10s) {
    std::unique_lock<std::mutex> L(Lock);
    return Changed.wait_for(L, Timeout, Ready);
  }
  std::pair<std::string, bool> NextMessage() {
    EXPECT_TRUE(WaitFor([&] { return !Messages.empty() || Closed; }));
    std::lock_guard<std::mutex> G(Lock);
    if (Messages.empty()) return {};
    auto M = Messages.front();
    Messages.pop_front();
    return M;
  }
};

std::string URL(const klvtest::TPythonPeer& Peer, const std::string& Scheme = "ws", const std::string& Path = "/") {
  return Scheme + "://127.0.0.1:" + std::to_string(Peer.Port()) + Path;
}

// Sets an environment variable for the life of the object.
struct TEnvVar {
  std::string Name;
  TEnvVar(std::string N, const std::string& V) : Name(std::move(N)) { setenv(Name.c_str(), V.c_str(), 1); }
  ~TEnvVar() { unsetenv(Name.c_str()); }
};

} // namespace

TEST(WebSocketIntegration, MessagesBothWaysWithHeadersAndAHugeMessage) {
  klvtest::TPythonPeer Peer(kPeer, {"echo"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Options().Headers = {"Authorization: Bearer sk-test", "OpenAI-Beta: realtime=v1"};
  Client.Connect(URL(Peer, "ws", "/v1/realtime/translations?model=m"));
  EXPECT_TRUE(Client.IsOpen());

  ASSERT_TRUE(Client.Send("headers?"));
  const std::string Seen = R.NextMessage().first;
  EXPECT_NE(Seen.find("\"path\": \"/v1/realtime/translations?model=m\""), std::string::npos) << Seen;
  EXPECT_NE(Seen.find("[\"Authorization\", \"Bearer sk-test\"]"), std::string::npos) << Seen;
  EXPECT_NE(Seen.find("[\"OpenAI-Beta\", \"realtime=v1\"]"), std::string::npos) << Seen;

  std::string Text = "gr\xC3\xBC\xC3\x9F dich";
  std::string Binary(16u << 20, '\0');
  for (std::size_t I = 0; I < Binary.size(); ++I) Binary[I] = static_cast<char>(I * 131 + (I >> 12));
  ASSERT_TRUE(Client.Send(Text));
  ASSERT_TRUE(Client.Send(Binary, true));
  EXPECT_EQ(R.NextMessage(), std::make_pair(Text, false));
  const auto Echo = R.NextMessage();
  EXPECT_TRUE(Echo.second);
  EXPECT_TRUE(Echo.first == Binary) << "16 MiB binary message came back changed (" << Echo.first.size() << " bytes)";

  ASSERT_TRUE(Client.Ping("p1"));
  EXPECT_TRUE(R.WaitFor([&] { return !R.Pongs.empty(); }));
  EXPECT_EQ(R.Pongs.at(0), "p1");

  Client.Close(wsCloseNormal, "done");
  ASSERT_TRUE(R.WaitFor([&] { return R.Closed; }));
  EXPECT_TRUE(R.Close.Clean);
  EXPECT_EQ(R.Close.Code, wsCloseNormal);
  EXPECT_TRUE(R.Close.Error.empty()) << R.Close.Error;
  EXPECT_FALSE(Client.IsOpen());
  EXPECT_FALSE(Client.Send("after close"));
}

TEST(WebSocketIntegration, FragmentsSplitAtEveryByteAreOneMessage) {
  klvtest::TPythonPeer Peer(kPeer, {"split"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Options().CloseTimeout = 300; // the raw peer never answers a close
  Client.Connect(URL(Peer));
  EXPECT_EQ(R.NextMessage(), std::make_pair(std::string("Hello, fragmented w\xC3\xB6rld"), false));
}

TEST(WebSocketIntegration, TheServersCloseCodeAndReasonReachOnClose) {
  klvtest::TPythonPeer Peer(kPeer, {"echo"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Connect(URL(Peer));
  Client.Send("close 4001 session expired");
  ASSERT_TRUE(R.WaitFor([&] { return R.Closed; }));
  EXPECT_TRUE(R.Close.Clean);
  EXPECT_EQ(R.Close.Code, 4001);
  EXPECT_EQ(R.Close.Reason, "session expired");
  // The same client opens again after a close.
  R.Closed = false;
  Client.Connect(URL(Peer));
  Client.Send("again");
  EXPECT_EQ(R.NextMessage().first, "again");
}

TEST(WebSocketIntegration, ARefusedHandshakeCarriesTheStatusAndBody) {
  klvtest::TPythonPeer Peer(kPeer, {"refuse"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  try {
    Client.Connect(URL(Peer));
    FAIL() << "the refused handshake did not raise";
  } catch (const EklvWebSocketError& E) {
    EXPECT_EQ(E.HTTPStatus(), 401);
    EXPECT_NE(E.HTTPBody().find("invalid_api_key"), std::string::npos) << E.HTTPBody();
    EXPECT_NE(std::string(E.what()).find("401"), std::string::npos) << E.what();
  }
  ASSERT_TRUE(R.WaitFor([&] { return R.Closed; }));
  EXPECT_FALSE(R.Close.Opened);
  EXPECT_EQ(R.Close.HTTPStatus, 401);
}

// Each case: the peer, the options, and what the end must say.
TEST(WebSocketIntegration, TimeOutsEndTheConnectionWithTheirReason) {
  struct TCase {
    const char* Mode;
    int ConnectTimeout, StallTimeout;
    const char* Send;
    const char* Expected;
  } Cases[] = {
      {"silent", 500, 0, nullptr, "could not connect within 500 ms"},
      {"echo", 0, 1000, "stall", "the server sent nothing for 1 s"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Mode);
    klvtest::TPythonPeer Peer(kPeer, {C.Mode});
    TRecorder R;
    TklvWebSocketClient Client;
    R.Attach(Client);
    Client.Options().ConnectTimeout = C.ConnectTimeout;
    Client.Options().StallTimeout = C.StallTimeout;
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Client.Open(URL(Peer)));
    if (C.Send) {
      ASSERT_TRUE(R.WaitFor([&] { return R.Opened; }));
      Client.Send(C.Send);
    }
    ASSERT_TRUE(R.WaitFor([&] { return R.Closed; }));
    EXPECT_EQ(R.Close.Error, C.Expected);
    EXPECT_FALSE(R.Close.Clean);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 8s);
  }
}

TEST(WebSocketIntegration, TLSTrustFollowsSSLCertFileAndTheAddedAuthority) {
  klvtest::TTestPKI PKI;
  klvtest::TPythonPeer Peer(kPeer, {"echo", "--tls", PKI.ServerCert, PKI.ServerKey});
  {
    TEnvVar Trust("SSL_CERT_FILE", PKI.CACert);
    TRecorder R;
    TklvWebSocketClient Client;
    R.Attach(Client);
    Client.Connect(URL(Peer, "wss"));
    Client.Send("over tls");
    EXPECT_EQ(R.NextMessage().first, "over tls");
  }
  {
    // The system's authorities do not know the test authority; the added file does.
    TEnvVar Trust("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    TklvWebSocketClient Client;
    EXPECT_THROW(Client.Connect(URL(Peer, "wss")), EklvWebSocketError);
    Client.Options().SSL.AdditionalRootCertFile = PKI.CACert;
    EXPECT_NO_THROW(Client.Connect(URL(Peer, "wss")));
  }
  {
    // The certificate names 127.0.0.1 and localhost: another name for the same address fails.
    TEnvVar Trust("SSL_CERT_FILE", PKI.CACert);
    TklvWebSocketClient Client;
    Client.Options().SSL.RootCertFile = PKI.CACert;
    EXPECT_THROW(Client.Connect("wss://127.0.0.2:" + std::to_string(Peer.Port()) + "/"), EklvWebSocketError);
    // An authority file that cannot be read fails the connection before it starts, also once
    // the good file's store is shared.
    Client.Options().SSL.RootCertFile = PKI.CACert + ".missing";
    EXPECT_THROW(Client.Connect(URL(Peer, "wss")), EIdTLSError);
  }
}

TEST(WebSocketIntegration, TheEnvironmentsProxyCarriesTheConnection) {
  klvtest::TPythonPeer Peer(kPeer, {"echo"});
  klvtest::TTinyproxy Proxy;
  TEnvVar Env("http_proxy", "http://127.0.0.1:" + std::to_string(Proxy.Port));
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Connect(URL(Peer));
  Client.Send("through the proxy");
  EXPECT_EQ(R.NextMessage().first, "through the proxy");
  EXPECT_NE(Proxy.Log().find("CONNECT"), std::string::npos) << Proxy.Log();
}

TEST(WebSocket, EnvironmentProxyHonoursNoProxy) {
  TEnvVar A("https_proxy", "http://proxy:3128");
  TEnvVar B("http_proxy", "http://plain:8080");
  TEnvVar C("no_proxy", "localhost, .internal.example,other.example");
  struct {
    const char* Host;
    bool Secure;
    const char* Expected;
  } Cases[] = {
      {"api.example.com", true, "http://proxy:3128"},
      {"api.example.com", false, "http://plain:8080"},
      {"localhost", true, ""},
      {"a.internal.example", true, ""},
      {"internal.example", true, ""},
      {"other.example", true, ""},
      {"x.other.example", true, ""},
      {"notother.example", true, "http://proxy:3128"},
  };
  for (const auto& Case : Cases) EXPECT_EQ(EnvironmentProxyFor(Case.Host, Case.Secure), Case.Expected) << Case.Host;
}

TEST(WebSocket, BadHeaderLinesAndAddressesAreRefusedBeforeConnecting) {
  TklvWebSocketClient Client;
  Client.Options().Headers = {"X-Test: a\r\nInjected: b"};
  EXPECT_THROW(Client.Open("ws://127.0.0.1:1/"), EIdInvalidHeader);
  Client.Options().Headers.clear();
  EXPECT_THROW(Client.Open("https://127.0.0.1/"), EConvertError);
  EXPECT_FALSE(Client.IsOpen());
}

TEST(WebSocketIntegration, AFullSendQueueRefusesWithoutDroppingWhatIsQueued) {
  klvtest::TPythonPeer Peer(kPeer, {"echo"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Options().MaxSendQueue = 1000;
  Client.Options().ConnectTimeout = 5000;
  // Queued while connecting: sent once the connection opens.
  ASSERT_TRUE(Client.Open(URL(Peer)));
  EXPECT_TRUE(Client.Send(std::string(600, 'a')));
  EXPECT_FALSE(Client.Send(std::string(600, 'b')));
  EXPECT_TRUE(Client.Send(std::string(400, 'c')));
  EXPECT_EQ(R.NextMessage().first, std::string(600, 'a'));
  EXPECT_EQ(R.NextMessage().first, std::string(400, 'c'));
}

TEST(WebSocketIntegration, EventsRunOnTheMainThreadWhenAsked) {
  klvtest::TPythonPeer Peer(kPeer, {"echo"});
  TRecorder R;
  TklvWebSocketClient Client;
  R.Attach(Client);
  Client.Options().EventsOnMainThread = true;
  Client.Connect(URL(Peer));
  Client.Send("main");
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] {
    std::lock_guard<std::mutex> G(R.Lock);
    return !R.Messages.empty();
  }, 10s));
  EXPECT_EQ(R.EventThread, std::this_thread::get_id());
}
