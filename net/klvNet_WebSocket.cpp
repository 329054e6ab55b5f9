// The WebSocket client: one worker thread with an Asio I/O context per client; each connection is
// a chain of asynchronous steps (resolve, connect, proxy tunnel, TLS, opening handshake), then a
// read loop and a writer that drains the send queue one message at a time.
#include "net/klvNet_WebSocket.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/klvBase_Classes.h"
#include "base/klvMainThread.h"
#include "base/klvStrUtils.h"
#include "net/klvNet_Coder.h"
#include "net/klvNet_TrustStore.h"
#include "net/klvNet_URI.h"

namespace klv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Returns an empty string for an unset variable, so unset and empty behave alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Matches the host against the comma-separated no_proxy list, using NO_PROXY only when no_proxy is
// empty. '*' matches everything, an entry matches the same name or any subdomain, and a leading
// '.' is ignored. For example, '.example.com' matches 'api.example.com' but not 'badexample.com'.
bool NoProxyNames(const std::string& host) {
  std::string list = Env("no_proxy");
  if (list.empty()) list = Env("NO_PROXY");
  const std::string h = LowerCase(host);
  std::size_t pos = 0;
  // Using pos <= size lets the loop run once more after the last comma, so a trailing entry is
  // read.
  while (pos <= list.size()) {
    // A missing comma is clamped to the end of the list.
    const std::size_t comma = std::min(list.find(',', pos), list.size());
    std::string entry = LowerCase(TrimView(std::string_view(list).substr(pos, comma - pos), " \t"));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.compare(h.size() - entry.size(), entry.size(), entry) == 0 &&
        h[h.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

} // namespace

// An empty result means connect directly: either the host is exempt or none of the variables holds
// a non-blank value.
std::string EnvironmentProxyFor(const std::string& host, bool secure) {
  if (NoProxyNames(host)) return {};
  // Upper-case HTTP_PROXY is left out on purpose: a CGI environment sets it from a request header.
  static const char* const secureNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", nullptr};
  static const char* const plainNames[] = {"http_proxy", "all_proxy", "ALL_PROXY", nullptr};
  // Takes the first non-blank value in list order, so https_proxy wins over all_proxy for secure
  // connections.
  for (const char* const* name = secure ? secureNames : plainNames; *name; ++name) {
    std::string v = Trim(Env(*name), " \t");
    if (!v.empty()) return v;
  }
  return {};
}

// ---- the connection -------------------------------------------------------------------------

namespace {

enum class TItemKind { Data, Ping, Close };

// One queued send. Data holds the payload, the ping data or the close reason; Code matters only
// for Close items.
struct TOutgoing {
  TItemKind Kind = TItemKind::Data;
  bool Binary = false;
  std::string Data;
  uint16_t Code = wsCloseNormal;
};

// What a connection needs from its client, fixed when the connection starts.
struct TTarget {
  bool Secure = false;
  std::string Host, Port, HostHeader, Resource;
  std::string ProxyHost, ProxyPort, ProxyAuthorization; // empty ProxyHost: direct
};

std::string ErrorText(const error_code& ec) { return ec.message(); }

} // namespace

// The state shared by the client, its worker thread and its queued events. It is held by
// shared_ptr, so connection handlers and queued calls keep it alive after the client is gone.
// Fields under Lock may be touched from any thread, while Connection is touched only on the worker
// thread.
struct TklvWebSocketClient::TImpl : std::enable_shared_from_this<TImpl> {
  // The client that events go to; cleared when its destruction begins, so that no event runs
  // into an object being torn down.
  std::atomic<TklvWebSocketClient*> Owner{nullptr};
  const void* Tag = nullptr; // the owner tag of calls queued to the main thread

  asio::io_context Io;
  // Keeps Io.run from returning while there is no work, so the worker thread lives until Stop
  // resets the guard.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  std::thread Thread;

  // Idle goes to Connecting on Open, Connecting to Open on handshake, Open or Connecting to
  // Closing on Close, and back to Idle in Finished.
  enum class TState { Idle, Connecting, Open, Closing };
  mutable std::mutex Lock;
  std::condition_variable Changed;
  TState State = TState::Idle;
  std::deque<TOutgoing> Queue;
  std::size_t QueueBytes = 0;
  // 0 means no limit on queued bytes.
  std::size_t MaxQueue = 0;
  bool EventsOnMainThread = false;
  uint64_t Attempt = 0; // counts Open calls that started a connection
  // Connect waits until Settled reaches its own Attempt number; SettledOpen and SettledInfo tell
  // how that attempt ended.
  uint64_t Settled = 0; // the last attempt that opened or failed
  bool SettledOpen = false;
  TklvWebSocketCloseInfo SettledInfo;

  // The running connection (io thread only).
  struct TConnectionBase {
    virtual ~TConnectionBase() = default;
    virtual void Start() = 0;
    virtual void Kick() = 0;  // the send queue has work
    virtual void Abort() = 0; // cut the connection now
  };
  std::shared_ptr<TConnectionBase> Connection;
  template <class TNextLayer> class TConnection;

  TImpl() {
    // The worker thread starts at construction and runs the I/O context for the life of this
    // object.
    Work.emplace(Io.get_executor());
    Thread = std::thread([this] { Io.run(); });
  }

  void Stop() {
    // Dropping the guard lets run return once the abort handler below and the cancelled operations
    // have finished.
    Work.reset();
    asio::post(Io, [this] {
      if (Connection) Connection->Abort();
      Connection.reset();
    });
    if (Thread.joinable()) {
      // Joining from the worker thread itself would wait on itself forever, so in that case the
      // thread is detached instead.
      if (Thread.get_id() == std::this_thread::get_id()) Thread.detach();
      else Thread.join();
    }
  }

  // Runs an event of the owner: here on the worker thread, or queued to the main thread.
  void Emit(std::function<void(TklvWebSocketClient&)> call) {
    // The queued call holds only a weak reference and checks Owner when it runs, so a call queued
    // before the client was destroyed does nothing.
    if (EventsOnMainThread) {
      std::weak_ptr<TImpl> weak = weak_from_this();
      MainThreadQueue().Queue(Tag, [weak, call = std::move(call)] {
        if (auto self = weak.lock())
          if (TklvWebSocketClient* o = self->Owner.load()) call(*o);
      });
    } else if (TklvWebSocketClient* o = Owner.load()) {
      // Runs at once on the worker thread, inside the connection's handler.
      call(*o);
    }
  }

  // Takes the next item of the send queue.
  std::optional<TOutgoing> Next() {
    std::lock_guard<std::mutex> g(Lock);
    if (Queue.empty()) return std::nullopt;
    TOutgoing item = std::move(Queue.front());
    Queue.pop_front();
    // QueueBytes counts the payload bytes of every kind of item and is lowered as each item is
    // taken.
    QueueBytes -= item.Data.size();
    return item;
  }

  void Opened() {
    {
      std::lock_guard<std::mutex> g(Lock);
      // Only Connecting becomes Open; a Close during the handshake has already set Closing, which
      // stays.
      if (State == TState::Connecting) State = TState::Open;
      // Marks this attempt as settled so that a Connect waiting on it returns.
      Settled = Attempt;
      SettledOpen = true;
    }
    Changed.notify_all();
    Emit([](TklvWebSocketClient& c) {
      if (c.OnOpen) c.OnOpen(&c);
    });
  }

  // Puts back an item whose write failed, so that it is reported as unsent.
  void Requeue(TOutgoing item) {
    std::lock_guard<std::mutex> g(Lock);
    // Restored at the front, so the failed item comes first among the Unsent data that Finished
    // reports.
    QueueBytes += item.Data.size();
    Queue.push_front(std::move(item));
  }

  void Finished(TklvWebSocketCloseInfo info) {
    {
      std::lock_guard<std::mutex> g(Lock);
      State = TState::Idle;
      // Data items still queued are returned in Unsent; queued pings and closes are dropped.
      for (auto& item : Queue)
        if (item.Kind == TItemKind::Data) info.Unsent.push_back(std::move(item.Data));
      Queue.clear();
      QueueBytes = 0;
      // An attempt that never opened settles here as failed. One that opened already settled in
      // Opened, so its later end leaves the settled result alone.
      if (!info.Opened) {
        Settled = Attempt;
        SettledOpen = false;
        SettledInfo = info;
      }
    }
    Changed.notify_all();
    // The connection object is released once its handlers have returned.
    asio::post(Io, [self = shared_from_this()] {
      std::lock_guard<std::mutex> g(self->Lock);
      if (self->State == TState::Idle) self->Connection.reset();
    });
    Emit([info = std::move(info)](TklvWebSocketClient& c) {
      if (c.OnClose) c.OnClose(&c, info);
    });
  }

  void Message(std::string data, bool binary) {
    Emit([data = std::move(data), binary](TklvWebSocketClient& c) {
      if (c.OnMessage) c.OnMessage(&c, data, binary);
    });
  }

  void Pong(std::string payload) {
    Emit([payload = std::move(payload)](TklvWebSocketClient& c) {
      if (c.OnPong) c.OnPong(&c, payload);
    });
  }
};

// One connection over a plain or a TLS stream.
template <class TNextLayer>
class TklvWebSocketClient::TImpl::TConnection : public TImpl::TConnectionBase,
                                                public std::enable_shared_from_this<TConnection<TNextLayer>> {
public:
  // Any next layer other than the plain TCP stream is treated as TLS.
  static constexpr bool IsTLS = !std::is_same_v<TNextLayer, beast::tcp_stream>;

  TConnection(std::shared_ptr<TImpl> impl, TTarget target, const TklvWebSocketOptions& options,
              std::shared_ptr<asio::ssl::context> context)
      : FImpl(std::move(impl)),
        FTarget(std::move(target)),
        FOptions(options),
        FContext(std::move(context)),
        FResolver(FImpl->Io),
        FConnectTimer(FImpl->Io),
        FCloseTimer(FImpl->Io),
        FWS(MakeStream()) {}

  void Start() override {
    // One timer bounds every step up to the opening handshake. On expiry it marks the timeout,
    // cancels the lookup and closes the socket, so the pending step fails and Fail reports the
    // timeout.
    if (FOptions.ConnectTimeout > 0) {
      FConnectTimer.expires_after(std::chrono::milliseconds(FOptions.ConnectTimeout));
      FConnectTimer.async_wait([self = this->shared_from_this()](const error_code& ec) {
        // ec is set when the timer is cancelled on open or finish, so a cancelled timer does
        // nothing.
        if (ec || self->FOpened || self->FDone) return;
        self->FConnectTimedOut = true;
        self->FResolver.cancel();
        self->CutSocket();
      });
    }
    const bool proxy = !FTarget.ProxyHost.empty();
    // With a proxy, only the proxy's name is resolved; the target host goes to the proxy in
    // CONNECT.
    FResolver.async_resolve(proxy ? FTarget.ProxyHost : FTarget.Host, proxy ? FTarget.ProxyPort : FTarget.Port,
                            [self = this->shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
                              if (ec) return self->Fail(ec, "cannot resolve the server's name");
                              self->OnResolved(r);
                            });
  }

  void Kick() override {
    // Items queued before the handshake wait here; the handshake handler drains them once the
    // connection is open.
    if (FOpened && !FDone) WriteNext();
  }

  void Abort() override {
    // FAborted lets Ended and Fail describe the end as a close from this side rather than a lost
    // connection.
    FAborted = true;
    FResolver.cancel();
    CutSocket();
  }

private:
  using TWebSocket = websocket::stream<TNextLayer>;

  TWebSocket MakeStream() {
    if constexpr (IsTLS) return TWebSocket(FImpl->Io, *FContext);
    else return TWebSocket(FImpl->Io);
  }

  // The TCP stream under any TLS layer; closing its socket cuts the whole stack.
  beast::tcp_stream& Socket() { return beast::get_lowest_layer(FWS); }

  void CutSocket() {
    error_code ignored;
    // Errors are ignored because the socket may already be closed or never have connected.
    Socket().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().socket().close(ignored);
  }

  void OnResolved(const tcp::resolver::results_type& results) {
    Socket().async_connect(results, [self = this->shared_from_this()](const error_code& ec, const tcp::endpoint&) {
      if (ec)
        return self->Fail(
            ec, self->FTarget.ProxyHost.empty() ? "cannot connect to the server" : "cannot connect to the proxy");
      // Disables Nagle's algorithm so that small frames go out without delay.
      self->Socket().socket().set_option(tcp::no_delay(true));
      if (self->FTarget.ProxyHost.empty()) self->StartTLS();
      else self->StartTunnel();
    });
  }

  // HTTP CONNECT through the proxy.
  void StartTunnel() {
    // A host containing ':' is an IPv6 literal and is bracketed, as in '[::1]:443'; a name gives
    // 'host:443'.
    const std::string authority = FTarget.Host.find(':') != std::string::npos ? "[" + FTarget.Host + "]:" + FTarget.Port
                                                                              : FTarget.Host + ":" + FTarget.Port;
    // Held by shared_ptr so the request outlives the asynchronous write.
    FConnectRequest = std::make_shared<http::request<http::empty_body>>(http::verb::connect, authority, 11);
    FConnectRequest->set(http::field::host, authority);
    if (!FTarget.ProxyAuthorization.empty())
      FConnectRequest->set(http::field::proxy_authorization, FTarget.ProxyAuthorization);
    http::async_write(Socket(), *FConnectRequest, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->Fail(ec, "cannot reach the proxy");
      self->FProxyParser.emplace();
      self->FProxyParser->skip(true); // a CONNECT reply has no body
      http::async_read(self->Socket(), self->FProxyBuffer, *self->FProxyParser,
                       [self](const error_code& ec2, std::size_t) {
                         if (ec2) return self->Fail(ec2, "the proxy gave no usable answer");
                         const auto status = self->FProxyParser->get().result_int();
                         // Any 2xx status opens the tunnel; anything else is reported with the
                         // proxy's status and reason.
                         if (status / 100 != 2)
                           return self->FailText("the proxy refused the tunnel: " + std::to_string(status) + " " +
                                                 std::string(self->FProxyParser->get().reason()));
                         self->StartTLS();
                       });
    });
  }

  void StartTLS() {
    if constexpr (IsTLS) {
      SSL* s = FWS.next_layer().native_handle();
      // SNI carries the target host, not the proxy.
      SSL_set_tlsext_host_name(s, FTarget.Host.c_str());
      if (FOptions.SSL.VerifyPeer) {
        X509_VERIFY_PARAM* param = SSL_get0_param(s);
        // A '*' in a certificate name must be a whole label, so 'w*.example.com' is not accepted.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is checked as an IP address, a name as a DNS name.
        error_code ec;
        asio::ip::make_address(FTarget.Host, ec);
        if (!ec) X509_VERIFY_PARAM_set1_ip_asc(param, FTarget.Host.c_str());
        else SSL_set1_host(s, FTarget.Host.c_str());
      }
      FWS.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = this->shared_from_this()](const error_code& ec) {
                                         if (ec) return self->Fail(ec, "the TLS handshake failed");
                                         self->StartWebSocket();
                                       });
    } else {
      StartWebSocket();
    }
  }

  void StartWebSocket() {
    websocket::stream_base::timeout timeouts{};
    // The opening and the closing handshake are bounded by the client's own timers.
    timeouts.handshake_timeout = websocket::stream_base::none();
    // With StallTimeout set, pings are sent when the link goes quiet, and a read ends with a
    // timeout if nothing arrives within the idle time.
    timeouts.idle_timeout =
        FOptions.StallTimeout > 0 ? std::chrono::milliseconds(FOptions.StallTimeout) : websocket::stream_base::none();
    timeouts.keep_alive_pings = FOptions.StallTimeout > 0;
    FWS.set_option(timeouts);
    // A larger message ends the read with message_too_big, which Ended maps to wsCloseTooBig.
    FWS.read_message_max(FOptions.MaxMessageSize);
    // Each message goes out as a single frame.
    FWS.auto_fragment(false);
    FWS.write_buffer_bytes(64 * 1024);
    // The headers are copied into the decorator. Lines without ':' are skipped, and a later line
    // with the same name replaces an earlier one, as req.set does.
    FWS.set_option(websocket::stream_base::decorator([headers = FOptions.Headers](websocket::request_type& req) {
      req.set(http::field::user_agent, std::string("klv/") + klvVersion);
      for (const auto& line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        req.set(Trim(line.substr(0, colon), " \t"), Trim(line.substr(colon + 1), " \t"));
      }
    }));
    // A weak reference keeps the callback stored in the stream from keeping its own connection
    // alive.
    FWS.control_callback([weak = this->weak_from_this()](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      if (auto self = weak.lock()) self->FImpl->Pong(std::string(payload));
    });
    // The connect timer covers the opening handshake too: the socket's own timer stays off.
    Socket().expires_never();
    FWS.async_handshake(FResponse, FTarget.HostHeader, FTarget.Resource,
                        [self = this->shared_from_this()](const error_code& ec) {
                          if (ec) return self->Fail(ec, "the WebSocket handshake failed");
                          // FOpened is set before the timer is cancelled, so an expiry already
                          // queued is ignored. Opened is signalled before reading and writing
                          // start.
                          self->FOpened = true;
                          self->FConnectTimer.cancel();
                          self->FImpl->Opened();
                          self->ReadNext();
                          self->WriteNext();
                        });
  }

  void ReadNext() {
    // Cleared first so that each message holds only its own bytes.
    FReadBuffer.clear();
    FWS.async_read(FReadBuffer, [self = this->shared_from_this()](const error_code& ec, std::size_t) {
      if (ec) return self->Ended(ec);
      // got_binary reflects the opcode of the message just read.
      self->FImpl->Message(beast::buffers_to_string(self->FReadBuffer.data()), self->FWS.got_binary());
      self->ReadNext();
    });
  }

  void WriteNext() {
    // Only one write is in flight at a time; the completion handler calls WriteNext again for the
    // next item.
    if (FWriting || FDone) return;
    std::optional<TOutgoing> item = FImpl->Next();
    if (!item) return;
    FWriting = true;
    // Held by shared_ptr so the payload buffer stays alive until the write completes.
    auto held = std::make_shared<TOutgoing>(std::move(*item));
    auto done = [self = this->shared_from_this(), held](const error_code& ec, std::size_t = 0) {
      self->FWriting = false;
      if (ec) {
        // The read loop reports how the connection ended; a write error alone cuts it.
        if (held->Kind == TItemKind::Data && !self->FDone) self->FImpl->Requeue(std::move(*held));
        if (!self->FDone) self->CutSocket();
        return;
      }
      self->WriteNext();
    };
    switch (held->Kind) {
    case TItemKind::Data:
      // The message type is set per item, so text and binary items can alternate.
      FWS.binary(held->Binary);
      FWS.async_write(asio::buffer(held->Data), done);
      break;
    case TItemKind::Ping:
      // The ping completion has one argument, so it is adapted to the two-argument handler.
      FWS.async_ping(websocket::ping_data(held->Data.data(), held->Data.size()),
                     [done](const error_code& ec) { done(ec); });
      break;
    case TItemKind::Close:
      // The close timer bounds the wait for the server's close reply; on expiry FCloseTimedOut
      // lets Ended report it.
      if (FOptions.CloseTimeout > 0) {
        FCloseTimer.expires_after(std::chrono::milliseconds(FOptions.CloseTimeout));
        FCloseTimer.async_wait([self = this->shared_from_this()](const error_code& ec) {
          if (ec || self->FDone) return;
          self->FCloseTimedOut = true;
          self->CutSocket();
        });
      }
      // Close already cut the reason to 123 bytes, so code and reason fit in one control frame.
      FWS.async_close(websocket::close_reason(static_cast<websocket::close_code>(held->Code), held->Data),
                      [self = this->shared_from_this(), done](const error_code& ec) {
                        // The handshake completed: the pending read ends as cancelled, so the
                        // clean end is reported from here.
                        if (!ec) self->Ended(websocket::error::closed);
                        done(ec);
                      });
      break;
    }
  }

  // The read loop ended: the closing handshake, or a failure.
  void Ended(const error_code& ec) {
    TklvWebSocketCloseInfo info;
    info.Opened = true;
    if (ec == websocket::error::closed) {
      info.Clean = true;
      // A close frame without a status gives wsCloseNoStatus.
      info.Code = FWS.reason().code ? static_cast<uint16_t>(FWS.reason().code) : uint16_t(wsCloseNoStatus);
      info.Reason = std::string(FWS.reason().reason.c_str());
    } else if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      info.Code = wsCloseTooBig;
      info.Error = "a message from the server was larger than " + std::to_string(FOptions.MaxMessageSize) + " bytes";
    } else if (FCloseTimedOut) {
      info.Error =
          "the server did not answer the closing handshake within " + std::to_string(FOptions.CloseTimeout) + " ms";
    } else if (ec == beast::error::timeout) {
      // Reported in whole seconds, so 2500 ms shows as 2 s.
      info.Error = "the server sent nothing for " + std::to_string(FOptions.StallTimeout / 1000) + " s";
    } else if (FAborted) {
      info.Error = "the connection was closed";
    } else {
      info.Error = "the connection was lost: " + ErrorText(ec);
    }
    Finish(std::move(info));
  }

  void Fail(const error_code& ec, const std::string& what) {
    // These flags explain the error that cutting the socket produced, so they are checked before
    // ec.
    if (FConnectTimedOut)
      return FailText("could not connect within " + std::to_string(FOptions.ConnectTimeout) + " ms");
    if (FAborted) return FailText("the connection was closed before it opened");
    // The server answered the upgrade with an ordinary HTTP reply, whose status and body are
    // passed on to the caller.
    if (ec == websocket::error::upgrade_declined) {
      TklvWebSocketCloseInfo info;
      info.HTTPStatus = static_cast<int>(FResponse.result_int());
      info.HTTPBody = FResponse.body();
      info.Error = "the server refused the connection: HTTP " + std::to_string(info.HTTPStatus) + " " +
                   std::string(FResponse.reason());
      return Finish(std::move(info));
    }
    FailText(what + ": " + ErrorText(ec));
  }

  void FailText(std::string text) {
    TklvWebSocketCloseInfo info;
    info.Error = std::move(text);
    Finish(std::move(info));
  }

  void Finish(TklvWebSocketCloseInfo info) {
    // Runs once per connection; later ends, such as a write handler after a cut, are ignored.
    if (FDone) return;
    FDone = true;
    FConnectTimer.cancel();
    FCloseTimer.cancel();
    // After a closing handshake the stream has torn the connection down itself; cutting it here
    // could turn the end into a reset that loses the last close frame on the way.
    if (!info.Clean) CutSocket();
    FImpl->Finished(std::move(info));
  }

  std::shared_ptr<TImpl> FImpl;
  TTarget FTarget;
  TklvWebSocketOptions FOptions;
  std::shared_ptr<asio::ssl::context> FContext;
  tcp::resolver FResolver;
  asio::steady_timer FConnectTimer, FCloseTimer;
  TWebSocket FWS;
  websocket::response_type FResponse;
  std::shared_ptr<http::request<http::empty_body>> FConnectRequest;
  std::optional<http::response_parser<http::empty_body>> FProxyParser;
  beast::flat_buffer FProxyBuffer;
  beast::flat_buffer FReadBuffer;
  // FOpened means the handshake is done, FDone that Finish has run, and FWriting that a write is
  // in flight.
  bool FOpened = false, FDone = false, FWriting = false;
  bool FConnectTimedOut = false, FCloseTimedOut = false, FAborted = false;
};

namespace {

// The authorities a connection trusts: the caller's file alone when given; else the files the
// conventional variables name; else OpenSSL's own default file and folder (those that exist, as
// OpenSSL skips the missing). The added file is trusted besides.
TIdTrustFiles TrustFilesOf(const TIdSSLOptions& opt) {
  TIdTrustFiles files;
  if (!opt.RootCertFile.empty()) {
    files.File = opt.RootCertFile;
  } else {
    files.File = Env("SSL_CERT_FILE");
    files.Dir = Env("SSL_CERT_DIR");
    if (files.File.empty() && files.Dir.empty()) {
      struct stat st {};
      if (::stat(X509_get_default_cert_file(), &st) == 0) files.File = X509_get_default_cert_file();
      if (::stat(X509_get_default_cert_dir(), &st) == 0) files.Dir = X509_get_default_cert_dir();
    }
  }
  files.Additional = opt.AdditionalRootCertFile;
  return files;
}

// The TLS context of a connection: versions, the trusted roots and a client certificate.
std::shared_ptr<asio::ssl::context> MakeContext(const TIdSSLOptions& opt) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* c = ctx->native_handle();
  // Indexed by the lo and hi values from OfferedRange; 2 and 2 select TLS 1.2 for both bounds when
  // OfferedRange leaves them unchanged.
  static const int versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
  int lo = 2, hi = 2;
  opt.OfferedRange(lo, hi);
  SSL_CTX_set_min_proto_version(c, versions[lo]);
  SSL_CTX_set_max_proto_version(c, versions[hi]);
  try {
    if (opt.VerifyPeer) {
      ctx->set_verify_mode(asio::ssl::verify_peer);
      if (opt.VerifyDepth > 0) ctx->set_verify_depth(opt.VerifyDepth);
      // The authorities come from the process's shared stores (read once per set of files, as
      // for the HTTP transfers), not read again for every connection.
      std::string error;
      // Any error reading the trust files fails the context instead of connecting with a partial
      // store.
      const auto trust = SharedTrustStore(TrustFilesOf(opt), error);
      if (!trust) throw EIdTLSError("cannot set up TLS: " + error);
      // The context holds its own reference to the store.
      if (X509_STORE_up_ref(trust->Store()) != 1) throw EIdTLSError("cannot set up TLS: out of memory");
      // SSL_CTX_set_cert_store takes over one reference. Without the up_ref above, the context and
      // the shared TIdTrustStore would both free the same store.
      SSL_CTX_set_cert_store(c, trust->Store());
    } else {
      ctx->set_verify_mode(asio::ssl::verify_none);
    }
    // A bad certificate or key file raises system_error, which the handler below rewraps as
    // EIdTLSError.
    if (!opt.CertFile.empty()) ctx->use_certificate_chain_file(opt.CertFile);
    if (!opt.KeyFile.empty()) ctx->use_private_key_file(opt.KeyFile, asio::ssl::context::pem);
  } catch (const boost::system::system_error& e) {
    throw EIdTLSError(std::string("cannot set up TLS: ") + e.what());
  }
  // In the ALPN list format each name is preceded by its length byte, so the single entry offers
  // HTTP/1.1 only.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c, alpn, sizeof alpn);
  return ctx;
}

// Reads the address and the proxy into a target; raises on what cannot be used.
TTarget MakeTarget(const std::string& aurl, const TklvWebSocketOptions& options) {
  const TIdURI uri(aurl);
  const std::string scheme = LowerCase(uri.Protocol());
  // The scheme check ignores case, and a URL without a host is rejected.
  if ((scheme != "ws" && scheme != "wss") || uri.Host().empty())
    throw EConvertError("Not a WebSocket address (ws:// or wss://): " + aurl);
  TTarget t;
  t.Secure = scheme == "wss";
  t.Host = uri.Host();
  // Uses port 443 or 80 by scheme when the URL gives none.
  t.Port = uri.Port().empty() ? (t.Secure ? "443" : "80") : uri.Port();
  const std::string bracketed = t.Host.find(':') != std::string::npos ? "[" + t.Host + "]" : t.Host;
  t.HostHeader = uri.Port().empty() ? bracketed : bracketed + ":" + uri.Port();
  t.Resource = (uri.Path().empty() ? "/" : uri.Path()) + uri.Document();
  if (!uri.Params().empty()) t.Resource += "?" + uri.Params();
  if (options.UseEnvironmentProxy) {
    const std::string proxy = EnvironmentProxyFor(t.Host, t.Secure);
    if (!proxy.empty()) {
      const TIdURI p(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
      if (LowerCase(p.Protocol()) != "http" || p.Host().empty())
        throw EIdSocketError("The proxy " + p.Protocol() + "://" + p.Host() +
                             " cannot carry WebSocket connections: only http:// proxies (CONNECT) can");
      t.ProxyHost = p.Host();
      t.ProxyPort = p.Port().empty() ? "80" : p.Port();
      // Credentials in the proxy URL are percent-decoded and sent as Basic authorization on
      // CONNECT.
      if (!p.Username().empty())
        t.ProxyAuthorization = "Basic " + TIdEncoderMIME::EncodeString(TIdURI::URLDecode(p.Username()) + ":" +
                                                                       TIdURI::URLDecode(p.Password()));
    }
  }
  return t;
}

} // namespace

// ---- the client -----------------------------------------------------------------------------

TklvWebSocketClient::TklvWebSocketClient(TComponent* aOwner) : TComponent(aOwner), FImpl(std::make_shared<TImpl>()) {
  FImpl->Owner = this;
  FImpl->Tag = this;
}

TklvWebSocketClient::~TklvWebSocketClient() {
  // Cleared first so that no event reaches this object during destruction, including the OnClose
  // of the close below.
  FImpl->Owner = nullptr;
  if (IsOpen()) {
    Close(wsCloseGoingAway);
    // Waits up to the close timeout plus 500 ms for the closing handshake before stopping the
    // worker.
    WaitClosed(FOptions.CloseTimeout + 500);
  }
  FImpl->Stop();
  // Drops the calls already queued to the main thread under this client's tag.
  MainThreadQueue().RemoveQueuedCalls(this);
}

// Headers, URL and TLS context are checked before the lock is taken, so these steps can raise
// without changing the state.
bool TklvWebSocketClient::Open(const std::string& aurl) {
  for (const auto& line : FOptions.Headers) CheckHeaderLine(line);
  TTarget target = MakeTarget(aurl, FOptions);
  std::shared_ptr<asio::ssl::context> context;
  if (target.Secure) context = MakeContext(FOptions.SSL);
  {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    // Returns false while an earlier connection has not yet gone back to Idle.
    if (FImpl->State != TImpl::TState::Idle) return false;
    FImpl->State = TImpl::TState::Connecting;
    // Options are copied now, so later changes of FOptions apply only from the next Open.
    FImpl->MaxQueue = FOptions.MaxSendQueue;
    FImpl->EventsOnMainThread = FOptions.EventsOnMainThread;
    ++FImpl->Attempt;
  }
  // The connection is created on the worker thread, because Connection is touched only there.
  asio::post(FImpl->Io, [impl = FImpl, target = std::move(target), options = FOptions, context]() mutable {
    if (target.Secure)
      impl->Connection = std::make_shared<TImpl::TConnection<beast::ssl_stream<beast::tcp_stream>>>(
          impl, std::move(target), options, context);
    else
      impl->Connection =
          std::make_shared<TImpl::TConnection<beast::tcp_stream>>(impl, std::move(target), options, nullptr);
    impl->Connection->Start();
  });
  return true;
}

void TklvWebSocketClient::Connect(const std::string& aurl) {
  if (!Open(aurl)) throw EklvWebSocketError("A WebSocket connection is already open", 0, {});
  std::unique_lock<std::mutex> l(FImpl->Lock);
  // Waits for this attempt's outcome: an attempt that opened returns normally, and a failed one
  // raises with its error, HTTP status and body.
  const uint64_t mine = FImpl->Attempt;
  FImpl->Changed.wait(l, [&] { return FImpl->Settled >= mine; });
  if (FImpl->Settled == mine && !FImpl->SettledOpen) {
    const auto& info = FImpl->SettledInfo;
    throw EklvWebSocketError(info.Error, info.HTTPStatus, info.HTTPBody);
  }
}

bool TklvWebSocketClient::Send(std::string data, bool binary) {
  {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    if (FImpl->State != TImpl::TState::Connecting && FImpl->State != TImpl::TState::Open) return false;
    // With a limit set, data that would push the queue past MaxQueue is refused whole; for
    // example, a limit of 1000 with 900 queued refuses a 200-byte message.
    if (FImpl->MaxQueue && FImpl->QueueBytes + data.size() > FImpl->MaxQueue) return false;
    FImpl->QueueBytes += data.size();
    // Accepted while Connecting too; such items wait until the handshake completes.
    FImpl->Queue.push_back(TOutgoing{TItemKind::Data, binary, std::move(data), 0});
  }
  // Nudges the worker; the connection, if any, decides whether it can write now.
  asio::post(FImpl->Io, [impl = FImpl] {
    if (impl->Connection) impl->Connection->Kick();
  });
  return true;
}

bool TklvWebSocketClient::Ping(std::string payload) {
  // The payload is cut to 125 bytes, the limit of a control frame.
  if (payload.size() > 125) payload.resize(125);
  {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    if (FImpl->State != TImpl::TState::Open && FImpl->State != TImpl::TState::Connecting) return false;
    FImpl->QueueBytes += payload.size();
    FImpl->Queue.push_back(TOutgoing{TItemKind::Ping, false, std::move(payload), 0});
  }
  asio::post(FImpl->Io, [impl = FImpl] {
    if (impl->Connection) impl->Connection->Kick();
  });
  return true;
}

void TklvWebSocketClient::Close(uint16_t code, std::string reason) {
  // 123 bytes of reason plus the 2-byte code fill the 125-byte control frame.
  if (reason.size() > 123) reason.resize(123);
  bool abort = false;
  {
    std::lock_guard<std::mutex> g(FImpl->Lock);
    if (FImpl->State == TImpl::TState::Idle || FImpl->State == TImpl::TState::Closing) return;
    // A close before the handshake completes cuts the connection instead of queuing a close frame.
    abort = FImpl->State == TImpl::TState::Connecting;
    FImpl->State = TImpl::TState::Closing;
    if (!abort) {
      FImpl->QueueBytes += reason.size();
      // Queued behind any data already waiting, so earlier messages are sent before the close.
      FImpl->Queue.push_back(TOutgoing{TItemKind::Close, false, std::move(reason), code});
    }
  }
  asio::post(FImpl->Io, [impl = FImpl, abort] {
    if (!impl->Connection) return;
    if (abort) impl->Connection->Abort();
    else impl->Connection->Kick();
  });
}

bool TklvWebSocketClient::WaitClosed(int timeout) {
  std::unique_lock<std::mutex> l(FImpl->Lock);
  // Returns true once the state is Idle, or false when the timeout passes first.
  return FImpl->Changed.wait_for(l, std::chrono::milliseconds(timeout),
                                 [&] { return FImpl->State == TImpl::TState::Idle; });
}

bool TklvWebSocketClient::IsOpen() const {
  std::lock_guard<std::mutex> g(FImpl->Lock);
  return FImpl->State == TImpl::TState::Open;
}

std::size_t TklvWebSocketClient::QueuedBytes() const {
  std::lock_guard<std::mutex> g(FImpl->Lock);
  return FImpl->QueueBytes;
}

} // namespace klv
