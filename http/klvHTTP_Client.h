// TklvIdHTTP: the HTTP client component. Before every request it obtains a token from a linked
// token component, attaches the traffic log, picks plain TCP or TLS by the URL's scheme, and
// routes the connection through the configured proxy. It also reads Server-Sent Events streams,
// raw or as events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/klvHTTP_Classes.h"
#include "http/klvHTTP_LogFile.h"
#include "http/klvHTTP_SSE.h"
#include "net/klvNet_HTTP.h"

namespace klv {

// Sender; the chunk of the stream; set Cancel to close the connection.
using TklvHTTPSSEMessageEvent = std::function<void(TObject* sender, const std::string& aMessage, bool& cancel)>;

class TklvIdHTTP;
// Sender (whose Response holds the status and header lines); one complete event of the stream;
// set Cancel to close the connection.
using TklvHTTPSSEEventEvent = std::function<void(TklvIdHTTP& sender, const TklvSSEEvent& aEvent, bool& cancel)>;

// The values of TklvHttpLogFile, copied whole by its Assign: a field added here is copied too.
struct TklvHttpLogFile_Values {
  std::string FFileName;
};

class TklvHttpLogFile : public TPersistent, private TklvHttpLogFile_Values {
public:
  void Assign(const TPersistent& source) override;
  const std::string& FileName() const { return FFileName; }
  void SetFileName(std::string v) { FFileName = std::move(v); }
};

// The values TklvIdHTTPTLS_Options adds to its base, copied whole by its Assign from another
// TklvIdHTTPTLS_Options: a field added here is copied too.
struct TklvIdHTTPTLS_Options_Values {
  std::string FAdditionalRootCertFile;
};

// TLS options of the HTTP client; Assign accepts any TklvTCPTLS_Options.
class TklvIdHTTPTLS_Options : public TklvTCPTLS_Options, private TklvIdHTTPTLS_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  // A PEM file of certificate authorities trusted in addition to RootCertFile (or to the
  // system's authorities when that is empty). Copied by Assign from another
  // TklvIdHTTPTLS_Options only.
  const std::string& AdditionalRootCertFile() const { return FAdditionalRootCertFile; }
  void SetAdditionalRootCertFile(std::string v) { FAdditionalRootCertFile = std::move(v); }
};

// Where the client obtains its Authorization token (components linked, not owned).
class TklvHTTPAuthentication_Token : public TPersistent {
public:
  explicit TklvHTTPAuthentication_Token(TComponent* aOwner = nullptr) : FOwner(aOwner) {}
  void Assign(const TPersistent& source) override;

  // An OAuth 2.0 client component; used when both are set.
  TklvHTTPComponentClientAuthToken_Base* OAuth() const { return FOAuth; }
  void SetOAuth(TklvHTTPComponentClientAuthToken_Base* v);
  // A JWT client component.
  TklvHTTPComponentClientAuthToken_Base* JWT() const { return FJWT; }
  void SetJWT(TklvHTTPComponentClientAuthToken_Base* v);
  // Milliseconds to wait for a token (default 60000).
  int ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int v) { FReadTimeout = v; }

  // Clears a link to a component being destroyed.
  void ComponentRemoved(TComponent* aComponent);

private:
  TComponent* FOwner;
  TklvHTTPComponentClientAuthToken_Base* FOAuth = nullptr;
  TklvHTTPComponentClientAuthToken_Base* FJWT = nullptr;
  int FReadTimeout = 60000;
};

class TklvIdHTTPAuthentication_Options : public TPersistent {
public:
  explicit TklvIdHTTPAuthentication_Options(TComponent* aOwner = nullptr) : FToken(aOwner) {}
  void Assign(const TPersistent& source) override;
  TklvHTTPAuthentication_Token& Token() { return FToken; }
  const TklvHTTPAuthentication_Token& Token() const { return FToken; }
  void SetToken(const TklvHTTPAuthentication_Token& v) { FToken.Assign(v); }

private:
  TklvHTTPAuthentication_Token FToken;
};

class TklvIdHTTP : public TIdHTTP {
public:
  explicit TklvIdHTTP(TComponent* aOwner = nullptr);
  ~TklvIdHTTP() override;

  std::string Version() const { return klvVersion; }

  bool Log() const { return FLog; }
  // Turning it off detaches and frees the log writer at once.
  void SetLog(bool value);
  TklvHttpLogFile& LogOptions() { return *FLogOptions; }
  void SetLogOptions(const TklvHttpLogFile& v) { FLogOptions->Assign(v); }
  TklvIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
  // The next request uses the new options (its connection is kept only where they allow it).
  void SetTLSOptions(const TklvIdHTTPTLS_Options& v);
  TklvIdHTTPAuthentication_Options& Authentication() { return *FAuthentication; }
  void SetAuthentication(const TklvIdHTTPAuthentication_Options& v) { FAuthentication->Assign(v); }
  TklvHTTPProxy_Options& Proxy() { return *FProxy; }
  void SetProxy(const TklvHTTPProxy_Options& v) { FProxy->Assign(v); }

  // GET of a Server-Sent Events stream: each chunk goes to OnSSEMessage as it arrives (one
  // character per byte; lines and events are not reassembled) and each complete event to
  // OnSSEEvent. Cancel closes the connection and the call returns normally. With aCharset not
  // empty the Accept header asks for UTF-8.
  void GetSSE(const std::string& aURL, const std::string& aCharset = "");
  // POST of aSource (multipart when it is a TIdMultiPartFormDataStream) whose reply is a
  // Server-Sent Events stream, asked for with Accept: text/event-stream. While the reply's
  // Content-Type is text/event-stream, each chunk goes to OnSSEMessage and each complete event to
  // OnSSEEvent as they arrive, and the result is empty; a reply of any other type is kept and
  // returned whole (bytes unchanged). Cancel closes the connection and the call returns normally;
  // an exception raised by a handler ends the call and reaches the caller.
  std::string PostSSE(const std::string& aURL, TStream& aSource);
  TklvHTTPSSEMessageEvent OnSSEMessage;
  // Complete events of GetSSE and PostSSE, read by a TklvSSEReader (a new one for each call).
  TklvHTTPSSEEventEvent OnSSEEvent;

  // The token in use and its type ("Bearer").
  std::string AuthToken() const;
  std::string AuthTokenType() const;

protected:
  // Answers the TLS library's request for the key password with TLSOptions.Password.
  virtual void OnGetPasswordEvent(std::string& password);
  // Receive the token component's result (possibly on another thread).
  virtual void OnAuthTokenEvent(TObject* sender, const std::string& tokenType, const std::string& token,
                                const std::string& data);
  virtual void OnAuthTokenErrorEvent(TObject* sender, const std::string& error, const std::string& errorDescription,
                                     const std::string& data);

public:
  // Stores the token, its type and when a JWT token must be renewed.
  virtual void SetAuthToken(const std::string& token, const std::string& tokenType,
                            std::chrono::system_clock::time_point expiry);

protected:
  // Obtains a token when one is needed and sets the Authorization header line.
  virtual void ApplyAuthToken();
  // Receives each chunk of a Server-Sent Events reply.
  virtual void OnEventStreamWrite(const char* buffer, int64_t count);
  // Makes the traffic log writer when logging begins; a derived client may return one that
  // leaves out what must not reach a file.
  virtual std::unique_ptr<TklvIdLogFileClient> CreateLogWriter();

  void DoRequest(const std::string& aMethod, const std::string& aurl, TStream* aSource,
                 TStream* aResponseContent) override;
  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  void PrepareLog();
  void PrepareTLSHandler();
  void PrepareProxy(TIdIOHandlerStack* transport, const std::string& aurl, bool isHttps);
  void ReleaseHandlers();
  // Sets the request's Accept and Cache-Control lines and a fresh event reader for one call, and
  // returns the sink of its reply.
  TIdEventStream& PrepareEventStream(const std::string& aAccept, bool aKeepOtherReply);

  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> FTLSHandler;
  std::unique_ptr<TklvIdLogFileClient> FLogIntercept;
  bool FLog = false;
  std::unique_ptr<TklvHttpLogFile> FLogOptions;
  std::unique_ptr<TklvIdHTTPTLS_Options> FTLSOptions;
  mutable std::mutex FAuthTokenLock;
  std::string FAuthToken;
  std::string FAuthTokenType;
  std::chrono::system_clock::time_point FAuthTokenExpiry{};
  std::string FAuthTokenError; // set by OnAuthTokenErrorEvent, raised by ApplyAuthToken
  std::unique_ptr<TklvIdHTTPAuthentication_Options> FAuthentication;
  std::unique_ptr<TklvHTTPProxy_Options> FProxy;
  std::unique_ptr<TIdIOHandlerStack> FProxyIOHandler;
  std::unique_ptr<TIdConnectThroughHttpProxy> FProxyHTTP;
  std::unique_ptr<TIdSocksInfo> FProxySocks;
  std::unique_ptr<TIdEventStream> FEventStream;
  TklvSSEReader FSSEReader;
  bool FKeepOtherReply = false; // PostSSE: a reply that is not an event stream is kept
  std::string FOtherReply;
};

} // namespace klv
