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

std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

bool NoProxyNames(const std::string& Host) {
  std::string List = Env("no_proxy");
  if (List.empty()) List = Env("NO_PROXY");
  const std::string H = LowerCase(Host);
  std::size_t Pos = 0;
  while (Pos <= List.size()) {
    const std::size_t Comma = std::min(List.find(',', Pos), List.size());
    std::string Entry = LowerCase(TrimView(std::string_view(List).substr(Pos, Comma - Pos), " \t"));
    Pos = Comma + 1;
    if (Entry.empty()) continue;
    if (Entry == "*") return true;
    if (Entry.front() == '.') Entry.erase(0, 1);
    if (H == Entry) return true;
    if (H.size() > Entry.size() && H.compare(H.size() - Entry.size(), Entry.size(), Entry) == 0 &&
        H[H.size() - Entry.size() - 1] == '.')
      return true;
  }
  return false;
}

} // namespace

std::string EnvironmentProxyFor(const std::string& Host, bool Secure) {
  if (NoProxyNames(Host)) return {};
  // Upper-case HTTP_PROXY is left out on purpose: a CGI environment sets it from a request header.
  static const char* const SecureNames[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", nullptr};
  static const char* const PlainNames[] = {"http_proxy", "all_proxy", "ALL_PROXY", nullptr};
  for (const char* const* Name = Secure ? SecureNames : PlainNames; *Name; ++Name) {
    std::string V = Trim(Env(*Name), " \t");
    if (!V.empty()) return V;
  }
  return {};
}

// ---- the connection -------------------------------------------------------------------------

namespace {

enum class TItemKind { Data, Ping, Close };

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

std::string ErrorText(const error_code& Ec) { return Ec.message(); }

} // namespace

struct TklvWebSocketClient::TImpl : std::enable_shared_from_this<TImpl> {
  // The client that events go to; cleared when its destruction begins, so that no event runs
  // into an object being torn down.
  std::atomic<TklvWebSocketClient*> Owner{nullptr};
  const void* Tag = nullptr; // the owner tag of calls queued to the main thread

  asio::io_context Io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  std::thread Thread;

  enum class TState { Idle, Connecting, Open, Closing };
  mutable std::mutex Lock;
  std::condition_variable Changed;
  TState State = TState::Idle;
  std::deque<TOutgoing> Queue;
  std::size_t QueueBytes = 0;
  std::size_t MaxQueue = 0;
  bool EventsOnMainThread = false;
  uint64_t Attempt = 0;         // counts Open calls that started a connection
  uint64_t Settled = 0;         // the last attempt that opened or failed
  bool SettledOpen = false;
  TklvWebSocketCloseInfo SettledInfo;

  // The running connection (io thread only).
  struct TConnectionBase {
    virtual ~TConnectionBase() = default;
    virtual void Start() = 0;
    virtual void Kick() = 0;        // the send queue has work
    virtual void Abort() = 0;       // cut the connection now
  };
  std::shared_ptr<TConnectionBase> Connection;
  template <class TNextLayer> class TConnection;

  TImpl() {
    Work.emplace(Io.get_executor());
    Thread = std::thread([this] { Io.run(); });
  }

  void Stop() {
    Work.reset();
    asio::post(Io, [this] {
      if (Connection) Connection->Abort();
      Connection.reset();
    });
    if (Thread.joinable()) {
      if (Thread.get_id() == std::this_thread::get_id()) Thread.detach();
      else Thread.join();
    }
  }

  // Runs an event of the owner: here on the worker thread, or queued to the main thread.
  void Emit(std::function<void(TklvWebSocketClient&)> Call) {
    if (EventsOnMainThread) {
      std::weak_ptr<TImpl> Weak = weak_from_this();
      MainThreadQueue().Queue(Tag, [Weak, Call = std::move(Call)] {
        if (auto Self = Weak.lock())
          if (TklvWebSocketClient* O = Self->Owner.load()) Call(*O);
      });
    } else if (TklvWebSocketClient* O = Owner.load()) {
      Call(*O);
    }
  }

  // Takes the next item of the send queue.
  std::optional<TOutgoing> Next() {
    std::lock_guard<std::mutex> G(Lock);
    if (Queue.empty()) return std::nullopt;
    TOutgoing Item = std::move(Queue.front());
    Queue.pop_front();
    QueueBytes -= Item.Data.size();
    return Item;
  }

  void Opened() {
    {
      std::lock_guard<std::mutex> G(Lock);
      if (State == TState::Connecting) State = TState::Open;
      Settled = Attempt;
      SettledOpen = true;
    }
    Changed.notify_all();
    Emit([](TklvWebSocketClient& C) {
      if (C.OnOpen) C.OnOpen(&C);
    });
  }

  // Puts back an item whose write failed, so that it is reported as unsent.
  void Requeue(TOutgoing Item) {
    std::lock_guard<std::mutex> G(Lock);
    QueueBytes += Item.Data.size();
    Queue.push_front(std::move(Item));
  }

  void Finished(TklvWebSocketCloseInfo Info) {
    {
      std::lock_guard<std::mutex> G(Lock);
      State = TState::Idle;
      for (auto& Item : Queue)
        if (Item.Kind == TItemKind::Data) Info.Unsent.push_back(std::move(Item.Data));
      Queue.clear();
      QueueBytes = 0;
      if (!Info.Opened) {
        Settled = Attempt;
        SettledOpen = false;
        SettledInfo = Info;
      }
    }
    Changed.notify_all();
    // The connection object is released once its handlers have returned.
    asio::post(Io, [Self = shared_from_this()] {
      std::lock_guard<std::mutex> G(Self->Lock);
      if (Self->State == TState::Idle) Self->Connection.reset();
    });
    Emit([Info = std::move(Info)](TklvWebSocketClient& C) {
      if (C.OnClose) C.OnClose(&C, Info);
    });
  }

  void Message(std::string Data, bool Binary) {
    Emit([Data = std::move(Data), Binary](TklvWebSocketClient& C) {
      if (C.OnMessage) C.OnMessage(&C, Data, Binary);
    });
  }

  void Pong(std::string Payload) {
    Emit([Payload = std::move(Payload)](TklvWebSocketClient& C) {
      if (C.OnPong) C.OnPong(&C, Payload);
    });
  }
};

// One connection over a plain or a TLS stream.
template <class TNextLayer>
class TklvWebSocketClient::TImpl::TConnection : public TImpl::TConnectionBase,
                                                public std::enable_shared_from_this<TConnection<TNextLayer>> {
public:
  static constexpr bool IsTLS = !std::is_same_v<TNextLayer, beast::tcp_stream>;

  TConnection(std::shared_ptr<TImpl> Impl, TTarget Target, const TklvWebSocketOptions& Options,
              std::shared_ptr<asio::ssl::context> Context)
      : FImpl(std::move(Impl)), FTarget(std::move(Target)), FOptions(Options),
        FContext(std::move(Context)), FResolver(FImpl->Io), FConnectTimer(FImpl->Io),
        FCloseTimer(FImpl->Io), FWS(MakeStream()) {}

  void Start() override {
    if (FOptions.ConnectTimeout > 0) {
      FConnectTimer.expires_after(std::chrono::milliseconds(FOptions.ConnectTimeout));
      FConnectTimer.async_wait([Self = this->shared_from_this()](const error_code& Ec) {
        if (Ec || Self->FOpened || Self->FDone) return;
        Self->FConnectTimedOut = true;
        Self->FResolver.cancel();
        Self->CutSocket();
      });
    }
    const bool Proxy = !FTarget.ProxyHost.empty();
    FResolver.async_resolve(Proxy ? FTarget.ProxyHost : FTarget.Host, Proxy ? FTarget.ProxyPort : FTarget.Port,
                            [Self = this->shared_from_this()](const error_code& Ec, tcp::resolver::results_type R) {
                              if (Ec) return Self->Fail(Ec, "cannot resolve the server's name");
                              Self->OnResolved(R);
                            });
  }

  void Kick() override {
    if (FOpened && !FDone) WriteNext();
  }

  void Abort() override {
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

  beast::tcp_stream& Socket() { return beast::get_lowest_layer(FWS); }

  void CutSocket() {
    error_code Ignored;
    Socket().socket().shutdown(tcp::socket::shutdown_both, Ignored);
    Socket().socket().close(Ignored);
  }

  void OnResolved(const tcp::resolver::results_type& Results) {
    Socket().async_connect(Results, [Self = this->shared_from_this()](const error_code& Ec, const tcp::endpoint&) {
      if (Ec) return Self->Fail(Ec, Self->FTarget.ProxyHost.empty() ? "cannot connect to the server" : "cannot connect to the proxy");
      Self->Socket().socket().set_option(tcp::no_delay(true));
      if (Self->FTarget.ProxyHost.empty()) Self->StartTLS();
      else Self->StartTunnel();
    });
  }

  // HTTP CONNECT through the proxy.
  void StartTunnel() {
    const std::string Authority = FTarget.Host.find(':') != std::string::npos
                                      ? "[" + FTarget.Host + "]:" + FTarget.Port
                                      : FTarget.Host + ":" + FTarget.Port;
    FConnectRequest = std::make_shared<http::request<http::empty_body>>(http::verb::connect, Authority, 11);
    FConnectRequest->set(http::field::host, Authority);
    if (!FTarget.ProxyAuthorization.empty()) FConnectRequest->set(http::field::proxy_authorization, FTarget.ProxyAuthorization);
    http::async_write(Socket(), *FConnectRequest, [Self = this->shared_from_this()](const error_code& Ec, std::size_t) {
      if (Ec) return Self->Fail(Ec, "cannot reach the proxy");
      Self->FProxyParser.emplace();
      Self->FProxyParser->skip(true); // a CONNECT reply has no body
      http::async_read(Self->Socket(), Self->FProxyBuffer, *Self->FProxyParser,
                       [Self](const error_code& Ec2, std::size_t) {
                         if (Ec2) return Self->Fail(Ec2, "the proxy gave no usable answer");
                         const auto Status = Self->FProxyParser->get().result_int();
                         if (Status / 100 != 2)
                           return Self->FailText("the proxy refused the tunnel: " + std::to_string(Status) + " " +
                                                 std::string(Self->FProxyParser->get().reason()));
                         Self->StartTLS();
                       });
    });
  }

  void StartTLS() {
    if constexpr (IsTLS) {
      SSL* S = FWS.next_layer().native_handle();
      SSL_set_tlsext_host_name(S, FTarget.Host.c_str());
      if (FOptions.SSL.VerifyPeer) {
        X509_VERIFY_PARAM* Param = SSL_get0_param(S);
        X509_VERIFY_PARAM_set_hostflags(Param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is checked as an IP address, a name as a DNS name.
        error_code Ec;
        asio::ip::make_address(FTarget.Host, Ec);
        if (!Ec) X509_VERIFY_PARAM_set1_ip_asc(Param, FTarget.Host.c_str());
        else SSL_set1_host(S, FTarget.Host.c_str());
      }
      FWS.next_layer().async_handshake(asio::ssl::stream_base::client, [Self = this->shared_from_this()](const error_code& Ec) {
        if (Ec) return Self->Fail(Ec, "the TLS handshake failed");
        Self->StartWebSocket();
      });
    } else {
      StartWebSocket();
    }
  }

  void StartWebSocket() {
    websocket::stream_base::timeout Timeouts{};
    // The opening and the closing handshake are bounded by the client's own timers.
    Timeouts.handshake_timeout = websocket::stream_base::none();
    Timeouts.idle_timeout = FOptions.StallTimeout > 0 ? std::chrono::milliseconds(FOptions.StallTimeout)
                                                      : websocket::stream_base::none();
    Timeouts.keep_alive_pings = FOptions.StallTimeout > 0;
    FWS.set_option(Timeouts);
    FWS.read_message_max(FOptions.MaxMessageSize);
    FWS.auto_fragment(false);
    FWS.write_buffer_bytes(64 * 1024);
    FWS.set_option(websocket::stream_base::decorator([Headers = FOptions.Headers](websocket::request_type& Req) {
      Req.set(http::field::user_agent, std::string("klv/") + klvVersion);
      for (const auto& Line : Headers) {
        const auto Colon = Line.find(':');
        if (Colon == std::string::npos) continue;
        Req.set(Trim(Line.substr(0, Colon), " \t"), Trim(Line.substr(Colon + 1), " \t"));
      }
    }));
    FWS.control_callback([Weak = this->weak_from_this()](websocket::frame_type Kind, beast::string_view Payload) {
      if (Kind != websocket::frame_type::pong) return;
      if (auto Self = Weak.lock()) Self->FImpl->Pong(std::string(Payload));
    });
    // The connect timer covers the opening handshake too: the socket's own timer stays off.
    Socket().expires_never();
    FWS.async_handshake(FResponse, FTarget.HostHeader, FTarget.Resource,
                        [Self = this->shared_from_this()](const error_code& Ec) {
                          if (Ec) return Self->Fail(Ec, "the WebSocket handshake failed");
                          Self->FOpened = true;
                          Self->FConnectTimer.cancel();
                          Self->FImpl->Opened();
                          Self->ReadNext();
                          Self->WriteNext();
                        });
  }

  void ReadNext() {
    FReadBuffer.clear();
    FWS.async_read(FReadBuffer, [Self = this->shared_from_this()](const error_code& Ec, std::size_t) {
      if (Ec) return Self->Ended(Ec);
      Self->FImpl->Message(beast::buffers_to_string(Self->FReadBuffer.data()), Self->FWS.got_binary());
      Self->ReadNext();
    });
  }

  void WriteNext() {
    if (FWriting || FDone) return;
    std::optional<TOutgoing> Item = FImpl->Next();
    if (!Item) return;
    FWriting = true;
    auto Held = std::make_shared<TOutgoing>(std::move(*Item));
    auto Done = [Self = this->shared_from_this(), Held](const error_code& Ec, std::size_t = 0) {
      Self->FWriting = false;
      if (Ec) {
        // The read loop reports how the connection ended; a write error alone cuts it.
        if (Held->Kind == TItemKind::Data && !Self->FDone) Self->FImpl->Requeue(std::move(*Held));
        if (!Self->FDone) Self->CutSocket();
        return;
      }
      Self->WriteNext();
    };
    switch (Held->Kind) {
      case TItemKind::Data:
        FWS.binary(Held->Binary);
        FWS.async_write(asio::buffer(Held->Data), Done);
        break;
      case TItemKind::Ping:
        FWS.async_ping(websocket::ping_data(Held->Data.data(), Held->Data.size()),
                       [Done](const error_code& Ec) { Done(Ec); });
        break;
      case TItemKind::Close:
        if (FOptions.CloseTimeout > 0) {
          FCloseTimer.expires_after(std::chrono::milliseconds(FOptions.CloseTimeout));
          FCloseTimer.async_wait([Self = this->shared_from_this()](const error_code& Ec) {
            if (Ec || Self->FDone) return;
            Self->FCloseTimedOut = true;
            Self->CutSocket();
          });
        }
        FWS.async_close(websocket::close_reason(static_cast<websocket::close_code>(Held->Code), Held->Data),
                        [Self = this->shared_from_this(), Done](const error_code& Ec) {
                          // The handshake completed: the pending read ends as cancelled, so the
                          // clean end is reported from here.
                          if (!Ec) Self->Ended(websocket::error::closed);
                          Done(Ec);
                        });
        break;
    }
  }

  // The read loop ended: the closing handshake, or a failure.
  void Ended(const error_code& Ec) {
    TklvWebSocketCloseInfo Info;
    Info.Opened = true;
    if (Ec == websocket::error::closed) {
      Info.Clean = true;
      Info.Code = FWS.reason().code ? static_cast<uint16_t>(FWS.reason().code) : uint16_t(wsCloseNoStatus);
      Info.Reason = std::string(FWS.reason().reason.c_str());
    } else if (Ec == websocket::error::message_too_big || Ec == websocket::error::buffer_overflow) {
      Info.Code = wsCloseTooBig;
      Info.Error = "a message from the server was larger than " + std::to_string(FOptions.MaxMessageSize) + " bytes";
    } else if (FCloseTimedOut) {
      Info.Error = "the server did not answer the closing handshake within " +
                   std::to_string(FOptions.CloseTimeout) + " ms";
    } else if (Ec == beast::error::timeout) {
      Info.Error = "the server sent nothing for " + std::to_string(FOptions.StallTimeout / 1000) + " s";
    } else if (FAborted) {
      Info.Error = "the connection was closed";
    } else {
      Info.Error = "the connection was lost: " + ErrorText(Ec);
    }
    Finish(std::move(Info));
  }

  void Fail(const error_code& Ec, const std::string& What) {
    if (FConnectTimedOut) return FailText("could not connect within " + std::to_string(FOptions.ConnectTimeout) + " ms");
    if (FAborted) return FailText("the connection was closed before it opened");
    if (Ec == websocket::error::upgrade_declined) {
      TklvWebSocketCloseInfo Info;
      Info.HTTPStatus = static_cast<int>(FResponse.result_int());
      Info.HTTPBody = FResponse.body();
      Info.Error = "the server refused the connection: HTTP " + std::to_string(Info.HTTPStatus) + " " +
                   std::string(FResponse.reason());
      return Finish(std::move(Info));
    }
    FailText(What + ": " + ErrorText(Ec));
  }

  void FailText(std::string Text) {
    TklvWebSocketCloseInfo Info;
    Info.Error = std::move(Text);
    Finish(std::move(Info));
  }

  void Finish(TklvWebSocketCloseInfo Info) {
    if (FDone) return;
    FDone = true;
    FConnectTimer.cancel();
    FCloseTimer.cancel();
    // After a closing handshake the stream has torn the connection down itself; cutting it here
    // could turn the end into a reset that loses the last close frame on the way.
    if (!Info.Clean) CutSocket();
    FImpl->Finished(std::move(Info));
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
  bool FOpened = false, FDone = false, FWriting = false;
  bool FConnectTimedOut = false, FCloseTimedOut = false, FAborted = false;
};

namespace {

// The authorities a connection trusts: the caller's file alone when given; else the files the
// conventional variables name; else OpenSSL's own default file and folder (those that exist, as
// OpenSSL skips the missing). The added file is trusted besides.
TIdTrustFiles TrustFilesOf(const TIdSSLOptions& Opt) {
  TIdTrustFiles Files;
  if (!Opt.RootCertFile.empty()) {
    Files.File = Opt.RootCertFile;
  } else {
    Files.File = Env("SSL_CERT_FILE");
    Files.Dir = Env("SSL_CERT_DIR");
    if (Files.File.empty() && Files.Dir.empty()) {
      struct stat St{};
      if (::stat(X509_get_default_cert_file(), &St) == 0) Files.File = X509_get_default_cert_file();
      if (::stat(X509_get_default_cert_dir(), &St) == 0) Files.Dir = X509_get_default_cert_dir();
    }
  }
  Files.Additional = Opt.AdditionalRootCertFile;
  return Files;
}

// The TLS context of a connection: versions, the trusted roots and a client certificate.
std::shared_ptr<asio::ssl::context> MakeContext(const TIdSSLOptions& Opt) {
  auto Ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* C = Ctx->native_handle();
  static const int Versions[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};
  int Lo = 2, Hi = 2;
  Opt.OfferedRange(Lo, Hi);
  SSL_CTX_set_min_proto_version(C, Versions[Lo]);
  SSL_CTX_set_max_proto_version(C, Versions[Hi]);
  try {
    if (Opt.VerifyPeer) {
      Ctx->set_verify_mode(asio::ssl::verify_peer);
      if (Opt.VerifyDepth > 0) Ctx->set_verify_depth(Opt.VerifyDepth);
      // The authorities come from the process's shared stores (read once per set of files, as
      // for the HTTP transfers), not read again for every connection.
      std::string Error;
      const auto Trust = SharedTrustStore(TrustFilesOf(Opt), Error);
      if (!Trust) throw EIdTLSError("cannot set up TLS: " + Error);
      // The context holds its own reference to the store.
      if (X509_STORE_up_ref(Trust->Store()) != 1) throw EIdTLSError("cannot set up TLS: out of memory");
      SSL_CTX_set_cert_store(C, Trust->Store());
    } else {
      Ctx->set_verify_mode(asio::ssl::verify_none);
    }
    if (!Opt.CertFile.empty()) Ctx->use_certificate_chain_file(Opt.CertFile);
    if (!Opt.KeyFile.empty()) Ctx->use_private_key_file(Opt.KeyFile, asio::ssl::context::pem);
  } catch (const boost::system::system_error& E) {
    throw EIdTLSError(std::string("cannot set up TLS: ") + E.what());
  }
  static const unsigned char ALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(C, ALPN, sizeof ALPN);
  return Ctx;
}

// Reads the address and the proxy into a target; raises on what cannot be used.
TTarget MakeTarget(const std::string& AURL, const TklvWebSocketOptions& Options) {
  const TIdURI URI(AURL);
  const std::string Scheme = LowerCase(URI.Protocol());
  if ((Scheme != "ws" && Scheme != "wss") || URI.Host().empty())
    throw EConvertError("Not a WebSocket address (ws:// or wss://): " + AURL);
  TTarget T;
  T.Secure = Scheme == "wss";
  T.Host = URI.Host();
  T.Port = URI.Port().empty() ? (T.Secure ? "443" : "80") : URI.Port();
  const std::string Bracketed = T.Host.find(':') != std::string::npos ? "[" + T.Host + "]" : T.Host;
  T.HostHeader = URI.Port().empty() ? Bracketed : Bracketed + ":" + URI.Port();
  T.Resource = (URI.Path().empty() ? "/" : URI.Path()) + URI.Document();
  if (!URI.Params().empty()) T.Resource += "?" + URI.Params();
  if (Options.UseEnvironmentProxy) {
    const std::string Proxy = EnvironmentProxyFor(T.Host, T.Secure);
    if (!Proxy.empty()) {
      const TIdURI P(Proxy.find("://") == std::string::npos ? "http://" + Proxy : Proxy);
      if (LowerCase(P.Protocol()) != "http" || P.Host().empty())
        throw EIdSocketError("The proxy " + P.Protocol() + "://" + P.Host() +
                             " cannot carry WebSocket connections: only http:// proxies (CONNECT) can");
      T.ProxyHost = P.Host();
      T.ProxyPort = P.Port().empty() ? "80" : P.Port();
      if (!P.Username().empty())
        T.ProxyAuthorization = "Basic " + TIdEncoderMIME::EncodeString(TIdURI::URLDecode(P.Username()) + ":" +
                                                                       TIdURI::URLDecode(P.Password()));
    }
  }
  return T;
}

} // namespace

// ---- the client -----------------------------------------------------------------------------

TklvWebSocketClient::TklvWebSocketClient(TComponent* AOwner) : TComponent(AOwner), FImpl(std::make_shared<TImpl>()) {
  FImpl->Owner = this;
  FImpl->Tag = this;
}

TklvWebSocketClient::~TklvWebSocketClient() {
  FImpl->Owner = nullptr;
  if (IsOpen()) {
    Close(wsCloseGoingAway);
    WaitClosed(FOptions.CloseTimeout + 500);
  }
  FImpl->Stop();
  MainThreadQueue().RemoveQueuedCalls(this);
}

bool TklvWebSocketClient::Open(const std::string& AURL) {
  for (const auto& Line : FOptions.Headers) CheckHeaderLine(Line);
  TTarget Target = MakeTarget(AURL, FOptions);
  std::shared_ptr<asio::ssl::context> Context;
  if (Target.Secure) Context = MakeContext(FOptions.SSL);
  {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (FImpl->State != TImpl::TState::Idle) return false;
    FImpl->State = TImpl::TState::Connecting;
    FImpl->MaxQueue = FOptions.MaxSendQueue;
    FImpl->EventsOnMainThread = FOptions.EventsOnMainThread;
    ++FImpl->Attempt;
  }
  asio::post(FImpl->Io, [Impl = FImpl, Target = std::move(Target), Options = FOptions, Context]() mutable {
    if (Target.Secure)
      Impl->Connection = std::make_shared<TImpl::TConnection<beast::ssl_stream<beast::tcp_stream>>>(
          Impl, std::move(Target), Options, Context);
    else
      Impl->Connection = std::make_shared<TImpl::TConnection<beast::tcp_stream>>(Impl, std::move(Target), Options, nullptr);
    Impl->Connection->Start();
  });
  return true;
}

void TklvWebSocketClient::Connect(const std::string& AURL) {
  if (!Open(AURL)) throw EklvWebSocketError("A WebSocket connection is already open", 0, {});
  std::unique_lock<std::mutex> L(FImpl->Lock);
  const uint64_t Mine = FImpl->Attempt;
  FImpl->Changed.wait(L, [&] { return FImpl->Settled >= Mine; });
  if (FImpl->Settled == Mine && !FImpl->SettledOpen) {
    const auto& Info = FImpl->SettledInfo;
    throw EklvWebSocketError(Info.Error, Info.HTTPStatus, Info.HTTPBody);
  }
}

bool TklvWebSocketClient::Send(std::string Data, bool Binary) {
  {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (FImpl->State != TImpl::TState::Connecting && FImpl->State != TImpl::TState::Open) return false;
    if (FImpl->MaxQueue && FImpl->QueueBytes + Data.size() > FImpl->MaxQueue) return false;
    FImpl->QueueBytes += Data.size();
    FImpl->Queue.push_back(TOutgoing{TItemKind::Data, Binary, std::move(Data), 0});
  }
  asio::post(FImpl->Io, [Impl = FImpl] {
    if (Impl->Connection) Impl->Connection->Kick();
  });
  return true;
}

bool TklvWebSocketClient::Ping(std::string Payload) {
  if (Payload.size() > 125) Payload.resize(125);
  {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (FImpl->State != TImpl::TState::Open && FImpl->State != TImpl::TState::Connecting) return false;
    FImpl->QueueBytes += Payload.size();
    FImpl->Queue.push_back(TOutgoing{TItemKind::Ping, false, std::move(Payload), 0});
  }
  asio::post(FImpl->Io, [Impl = FImpl] {
    if (Impl->Connection) Impl->Connection->Kick();
  });
  return true;
}

void TklvWebSocketClient::Close(uint16_t Code, std::string Reason) {
  if (Reason.size() > 123) Reason.resize(123);
  bool Abort = false;
  {
    std::lock_guard<std::mutex> G(FImpl->Lock);
    if (FImpl->State == TImpl::TState::Idle || FImpl->State == TImpl::TState::Closing) return;
    Abort = FImpl->State == TImpl::TState::Connecting;
    FImpl->State = TImpl::TState::Closing;
    if (!Abort) {
      FImpl->QueueBytes += Reason.size();
      FImpl->Queue.push_back(TOutgoing{TItemKind::Close, false, std::move(Reason), Code});
    }
  }
  asio::post(FImpl->Io, [Impl = FImpl, Abort] {
    if (!Impl->Connection) return;
    if (Abort) Impl->Connection->Abort();
    else Impl->Connection->Kick();
  });
}

bool TklvWebSocketClient::WaitClosed(int Timeout) {
  std::unique_lock<std::mutex> L(FImpl->Lock);
  return FImpl->Changed.wait_for(L, std::chrono::milliseconds(Timeout),
                                 [&] { return FImpl->State == TImpl::TState::Idle; });
}

bool TklvWebSocketClient::IsOpen() const {
  std::lock_guard<std::mutex> G(FImpl->Lock);
  return FImpl->State == TImpl::TState::Open;
}

std::size_t TklvWebSocketClient::QueuedBytes() const {
  std::lock_guard<std::mutex> G(FImpl->Lock);
  return FImpl->QueueBytes;
}

} // namespace klv
