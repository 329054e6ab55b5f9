// WebSocket client (RFC 6455) over Boost.Beast: ws:// and wss:// addresses, TLS with the same
// trust rules as the HTTP transport, custom handshake header lines, an HTTP proxy from the
// environment (CONNECT), text and binary messages of any size, ping/pong and the closing
// handshake.
//
// Threads. Each client runs its connection on a worker thread of its own. Open, Send, Ping and
// Close may be called from any thread and never wait for the network: Open and Close only start
// the work, Send puts the message in the send queue. Events (OnOpen, OnMessage, OnPong, OnClose)
// run on the worker thread, or, with EventsOnMainThread, on the main thread through the process's
// main-thread queue (klv::MainThreadQueue()). A handler may call Send, Ping, Close and Open, but
// must not destroy the client it serves from inside a worker-thread event.
//
// Every Open that returns true gets exactly one OnClose: the closing handshake's code and reason,
// or a failure (refused handshake, time-out, lost connection) with its message in Error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/klvClasses.h"
#include "net/klvNet_Exceptions.h"
#include "net/klvNet_HTTP.h"

namespace klv {

// Close codes of RFC 6455 that the client uses or reports.
enum : uint16_t {
  wsCloseNormal = 1000,
  wsCloseGoingAway = 1001,
  wsCloseProtocolError = 1002,
  wsCloseNoStatus = 1005, // the peer's close frame carried no code
  wsCloseAbnormal = 1006, // the connection ended without a closing handshake
  wsCloseTooBig = 1009
};

// How a connection ended.
struct TklvWebSocketCloseInfo {
  uint16_t Code = wsCloseAbnormal;
  std::string Reason;   // the close frame's reason text
  bool Clean = false;   // true when the closing handshake completed
  bool Opened = false;  // false when the connection never opened (Open failed)
  std::string Error;    // empty after a clean close; else what went wrong, for a person
  int HTTPStatus = 0;   // a refused handshake: the reply's status (401, 404, ...)
  std::string HTTPBody; // and its body
  // Data messages that were never fully written (still queued, or their write failed), in the
  // order they were sent; whatever was written to the socket is not here.
  std::vector<std::string> Unsent;
};

struct TklvWebSocketOptions {
  // TLS for wss:// addresses: versions, trusted roots (empty RootCertFile: SSL_CERT_FILE /
  // SSL_CERT_DIR when set, else the system's roots), an added authority file, peer and host
  // name verification, a client certificate.
  TIdSSLOptions SSL;
  // Header lines sent with the opening handshake, "Name: Value" each. CR, LF or NUL in a line
  // makes Open raise EIdInvalidHeader before anything is sent.
  std::vector<std::string> Headers;
  // Milliseconds from Open to the opened connection (name resolution, TCP, proxy tunnel, TLS
  // and the opening handshake); 0: no limit.
  int ConnectTimeout = 30000;
  // Milliseconds without any data from the peer before the connection is given up for dead;
  // a ping is sent when half of it has passed. 0: never.
  int StallTimeout = 60000;
  // Milliseconds the closing handshake may take before the connection is cut.
  int CloseTimeout = 5000;
  // Most bytes waiting in the send queue. A Send that would pass it is refused (returns false)
  // and the message is not queued; what is queued already is kept and sent.
  std::size_t MaxSendQueue = 16u << 20;
  // Largest message accepted from the peer; a larger one ends the connection with code 1009.
  // 0: no limit.
  std::size_t MaxMessageSize = 256u << 20;
  // Use the proxy that https_proxy / http_proxy / all_proxy name (an http:// proxy, reached with
  // CONNECT), unless no_proxy names the host.
  bool UseEnvironmentProxy = true;
  // Run the events on the main thread (queued) instead of the worker thread.
  bool EventsOnMainThread = false;
};

class TklvWebSocketClient : public TComponent {
public:
  using TMessageEvent = std::function<void(TObject* sender, const std::string& data, bool binary)>;
  using TPongEvent = std::function<void(TObject* sender, const std::string& payload)>;
  using TCloseEvent = std::function<void(TObject* sender, const TklvWebSocketCloseInfo& info)>;

  explicit TklvWebSocketClient(TComponent* aOwner = nullptr);
  // Closes an open connection (code 1001, bounded by CloseTimeout) and ends the worker thread.
  ~TklvWebSocketClient() override;

  TklvWebSocketOptions& Options() { return FOptions; }
  const TklvWebSocketOptions& Options() const { return FOptions; }

  // Starts connecting to a ws:// or wss:// URL. Returns false (nothing started) while a
  // connection is open or being made. Raises EIdInvalidHeader for a bad header line and
  // EConvertError for an address that is not ws:// or wss://. The options are read here.
  bool Open(const std::string& aurl);
  // Opens and waits for the outcome; raises EklvWebSocketError (with the HTTP status and body
  // of a refused handshake) when the connection did not open. OnClose still fires for it.
  void Connect(const std::string& aurl);

  // Queues a message; false when no connection is open (or being opened) or the queue is full.
  // Messages queued while connecting are sent once the connection is open.
  bool Send(std::string data, bool binary = false);
  // Sends a ping (payload up to 125 bytes); the pong arrives as OnPong.
  bool Ping(std::string payload = {});
  // Starts the closing handshake after the queued messages have been sent.
  void Close(uint16_t code = wsCloseNormal, std::string reason = {});
  // Waits until no connection is open or being made; false when Timeout (ms) passed first.
  bool WaitClosed(int timeout);

  bool IsOpen() const;
  // Bytes in the send queue now.
  std::size_t QueuedBytes() const;

  TNotifyEvent OnOpen;
  TMessageEvent OnMessage;
  TPongEvent OnPong;
  TCloseEvent OnClose;

private:
  struct TImpl;
  TklvWebSocketOptions FOptions;
  std::shared_ptr<TImpl> FImpl;
};

// A connection that could not be opened (Connect).
class EklvWebSocketError : public EIdSocketError {
public:
  EklvWebSocketError(std::string aMessage, int ahttpStatus, std::string ahttpBody)
      : EIdSocketError(std::move(aMessage)), FHTTPStatus(ahttpStatus), FHTTPBody(std::move(ahttpBody)) {}
  int HTTPStatus() const noexcept { return FHTTPStatus; }
  const std::string& HTTPBody() const noexcept { return FHTTPBody; }

private:
  int FHTTPStatus;
  std::string FHTTPBody;
};

// The proxy that the environment names for a connection to Host (https_proxy for a secure
// connection, else http_proxy; then all_proxy; upper-case names too), or empty when none
// applies or no_proxy names the host ("*", a name, or a domain suffix such as ".example.com").
std::string EnvironmentProxyFor(const std::string& host, bool secure);

} // namespace klv
