// HTTP/1.1 client transport over libcurl: request and reply header objects, the plain and TLS
// transport handlers, HTTP CONNECT and SOCKS proxy settings, and the client component.
//
// Behaviour of TIdHTTP:
//  - Replies with status 400 or above raise EIdHTTPProtocolException (message: the status line,
//    ErrorMessage: the body); the body of such a reply is not written to the caller's stream.
//  - Redirects are not followed unless HandleRedirects is set.
//  - A connection that moves no byte for StallTimeout (default 60 s), or that keeps moving a few
//    bytes but fewer than StallMinBytes (default 1024) within a StallTimeout, ends the request
//    with EIdReadTimeout; TotalTimeout (default none) bounds the whole request; MaxReplySize
//    (default none) bounds the reply body and the error body, which are held in memory.
//  - Connections (and their TLS sessions) are kept between requests of one component, while the
//    authorities they were verified with stay the same.
//  - The trusted authorities (RootCertFile, else SSL_CERT_FILE / SSL_CERT_DIR, else the system
//    store; and AdditionalRootCertFile) are read once per process into a store that every
//    connection trusting the same files shares, and read again when a file changes (see
//    klvNet_TrustStore.h).
//  - While a transfer runs, the component's OnIdle and the process-wide idle hook are called
//    regularly on the calling thread (a program with windows lets them repaint there).
//  - Every header line (the request's own values and the custom lines) is checked before
//    anything is sent: CR, LF or NUL in a name or value raises EIdInvalidHeader.
//  - Without a transparent proxy on the handler, the standard proxy environment variables
//    (https_proxy, http_proxy, all_proxy, no_proxy) apply; with one, it wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/klvClasses.h"
#include "net/klvNet_Exceptions.h"
#include "net/klvNet_LogFile.h"
#include "net/klvNet_MultipartFormData.h"
#include "net/klvNet_Streams.h"
#include "net/klvNet_URI.h"

namespace klv {

// Called while any transfer of the process is in progress (on the transferring thread).
using TIdIdleHook = std::function<void()>;
void SetHTTPIdleHook(TIdIdleHook hook);

// Raises EIdInvalidHeader when a header line ("Name: Value") holds CR, LF or NUL. The message
// names the header (its name up to the first such character), never its value.
void CheckHeaderLine(const std::string& line);

// ---- proxies -------------------------------------------------------------------------------

class TIdCustomTransparentProxy : public TComponent {
public:
  using TComponent::TComponent;
  const std::string& Host() const { return FHost; }
  void SetHost(std::string v) { FHost = std::move(v); }
  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool v) { FEnabled = v; }

private:
  std::string FHost, FUsername, FPassword;
  int FPort = 0;
  bool FEnabled = false;
};

// An HTTP proxy reached with the CONNECT method (for plain and TLS requests alike).
class TIdConnectThroughHttpProxy : public TIdCustomTransparentProxy {
public:
  using TIdCustomTransparentProxy::TIdCustomTransparentProxy;
};

enum class TSocksVersion { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum class TSocksAuthentication { saNoAuthentication, saUsernamePassword };

// A SOCKS proxy. SOCKS 4 resolves the target name locally, 4A and 5 let the proxy resolve it.
class TIdSocksInfo : public TIdCustomTransparentProxy {
public:
  using TIdCustomTransparentProxy::TIdCustomTransparentProxy;
  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion v) { FVersion = v; }
  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication v) { FAuthentication = v; }

private:
  TSocksVersion FVersion = TSocksVersion::svNoSocks;
  TSocksAuthentication FAuthentication = TSocksAuthentication::saNoAuthentication;
};

// ---- transport handlers --------------------------------------------------------------------

// Plain TCP transport; optionally through a transparent proxy (not owned).
class TIdIOHandlerStack : public TComponent {
public:
  using TComponent::TComponent;
  TIdCustomTransparentProxy* TransparentProxy() const { return FTransparentProxy; }
  void SetTransparentProxy(TIdCustomTransparentProxy* v);

  // Called by the transport around every step in which it reads from or writes to the
  // connection (always in pairs, also when the step fails); the base does nothing.
  virtual void BeginReadWrite() {}
  virtual void EndReadWrite() {}

protected:
  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
};

enum class TIdSSLVersion { sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };

// TLS settings of the OpenSSL transport.
struct TIdSSLOptions {
  // Offered versions; a contiguous range is offered from the lowest to the highest.
  bool Versions[4] = {false, false, true, true};
  std::string RootCertFile;           // trusted roots; empty: the system's default roots
  std::string AdditionalRootCertFile; // roots trusted besides those (PEM); empty: none
  std::string CertFile;               // client certificate (PEM)
  std::string KeyFile;                // its private key (PEM)
  bool VerifyPeer = true;             // verify the chain and the host name
  int VerifyDepth = 0;                // 0: library default

  // The lowest and highest version offered, as indices of Versions (0: TLS 1.0 ... 3: TLS 1.3);
  // with none chosen, TLS 1.2 alone.
  void OfferedRange(int& lo, int& hi) const {
    lo = hi = -1;
    for (int i = 0; i < 4; ++i)
      if (Versions[i]) {
        if (lo < 0) lo = i;
        hi = i;
      }
    if (lo < 0) lo = hi = 2;
  }
};

// TLS through OpenSSL (the process-wide binding must load, see klvNet_OpenSSL.h).
class TIdSSLIOHandlerSocketOpenSSL : public TIdIOHandlerStack {
public:
  using TIdIOHandlerStack::TIdIOHandlerStack;
  TIdSSLOptions& SSLOptions() { return FSSLOptions; }
  const TIdSSLOptions& SSLOptions() const { return FSSLOptions; }
  // Protocol ids offered with ALPN, in order; empty: the transport's own ("http/1.1").
  TStringList& ALPNProtocols() { return FALPNProtocols; }
  const TStringList& ALPNProtocols() const { return FALPNProtocols; }
  // TLS from the first byte when false (the only mode used by the HTTP client).
  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool v) { FPassThrough = v; }
  // A URL ("http://host") whose host the server certificate is checked against instead of the
  // request's host; empty: the request's host. Used only while SSLOptions.VerifyPeer is on.
  const std::string& URIToCheck() const { return FURIToCheck; }
  void SetURIToCheck(std::string v) { FURIToCheck = std::move(v); }
  // Asked for the password of the key or certificate file.
  std::function<void(std::string& password)> OnGetPassword;

private:
  TIdSSLOptions FSSLOptions;
  TStringList FALPNProtocols;
  bool FPassThrough = false;
  std::string FURIToCheck;
};

// ---- request and reply ---------------------------------------------------------------------

class TIdHTTPRequest : public TObject {
public:
  const std::string& Accept() const { return FAccept; }
  void SetAccept(std::string v) { FAccept = std::move(v); }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string v) { FContentType = std::move(v); }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(std::string v) { FUserAgent = std::move(v); }
  const std::string& CacheControl() const { return FCacheControl; }
  void SetCacheControl(std::string v) { FCacheControl = std::move(v); }
  // HTTP Basic credentials sent with the request without waiting for a challenge.
  bool BasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool v) { FBasicAuthentication = v; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  // Further header lines, "Name: Value" each; a line here replaces the built-in header of the
  // same name (Content-Type, Accept, User-Agent, ...).
  TStringList& CustomHeaders() { return FCustomHeaders; }
  const TStringList& CustomHeaders() const { return FCustomHeaders; }

private:
  std::string FAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string FContentType, FUserAgent, FCacheControl, FUsername, FPassword;
  bool FBasicAuthentication = false;
  TStringList FCustomHeaders;
};

class TIdHTTPResponse : public TObject {
public:
  int ResponseCode() const { return FResponseCode; }
  // The status line, "HTTP/1.1 200 OK".
  const std::string& ResponseText() const { return FResponseText; }
  // Header lines of the reply, "Name: Value" each.
  const TStringList& RawHeaders() const { return FRawHeaders; }
  // Value of the first header of that name (any letter case), empty when absent.
  std::string HeaderValue(const std::string& name) const;
  // Media type and charset parameter of Content-Type ("application/json", "utf-8").
  std::string ContentType() const;
  std::string CharSet() const;

  // Filled by the transport.
  void Clear();
  void SetStatusLine(const std::string& line);
  TStringList& Headers() { return FRawHeaders; }

private:
  int FResponseCode = 0;
  std::string FResponseText;
  TStringList FRawHeaders;
};

// ---- the client component ------------------------------------------------------------------

class TIdHTTP : public TComponent {
public:
  explicit TIdHTTP(TComponent* aOwner = nullptr);
  ~TIdHTTP() override;

  TIdHTTPRequest& Request() { return FRequest; }
  TIdHTTPResponse& Response() { return FResponse; }
  int ResponseCode() const { return FResponse.ResponseCode(); }
  // The URL of the current (or last) request.
  const TIdURI& URL() const { return FURL; }

  // Transport for the next request (not owned); none: plain TCP without proxy.
  TIdIOHandlerStack* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TIdIOHandlerStack* v);
  // Traffic intercept (not owned), for example a TIdLogFile.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* v);
  bool HandleRedirects() const { return FHandleRedirects; }
  void SetHandleRedirects(bool v) { FHandleRedirects = v; }
  // Milliseconds the connection may move no byte (connecting, sending, waiting for and reading
  // the reply) before the request ends with EIdReadTimeout; 0: wait forever. Default 60000.
  int StallTimeout() const { return FStallTimeout; }
  void SetStallTimeout(int v) { FStallTimeout = v < 0 ? 0 : v; }
  // The least rate of a connection that still moves: fewer bytes (sent and received) than this
  // within a StallTimeout, while bytes still trickle, ends the request with EIdReadTimeout, so a
  // peer that sends a byte now and then cannot hold a request for ever. Default 1024; 0 or 1:
  // any byte keeps the request going.
  int64_t StallMinBytes() const { return FStallMinBytes; }
  void SetStallMinBytes(int64_t v) { FStallMinBytes = v < 0 ? 0 : v; }
  // Milliseconds the whole request may take before it ends with EIdReadTimeout; 0 (default):
  // no limit.
  int TotalTimeout() const { return FTotalTimeout; }
  void SetTotalTimeout(int v) { FTotalTimeout = v < 0 ? 0 : v; }
  // Most bytes of a reply body or error body; a longer one ends the request with
  // EIdReplyTooLarge. 0 (default): no limit.
  int64_t MaxReplySize() const { return FMaxReplySize; }
  void SetMaxReplySize(int64_t v) { FMaxReplySize = v < 0 ? 0 : v; }
  // Raise EIdHTTPProtocolException for every reply whose status is not 2xx (redirects that are
  // not followed included), not only for 4xx and 5xx. Default false.
  bool RaiseOnNon2xx() const { return FRaiseOnNon2xx; }
  void SetRaiseOnNon2xx(bool v) { FRaiseOnNon2xx = v; }
  // Offer HTTP/2 besides HTTP/1.1 on TLS connections (where the transport has it and no ALPN
  // protocols of the handler's are set); the server chooses. Replies over HTTP/2 have status
  // lines without a reason phrase ("HTTP/2 200"). Default false: HTTP/1.1 only.
  bool OfferHTTP2() const { return FOfferHTTP2; }
  void SetOfferHTTP2(bool v) { FOfferHTTP2 = v; }

  // Called regularly while a transfer is in progress.
  std::function<void()> OnIdle;

  // Verbs. The string forms return the reply body, one character per byte (bytes unchanged)
  // unless the reply names a charset other than UTF-8 or US-ASCII, which is converted to UTF-8.
  std::string Get(const std::string& aurl);
  void Get(const std::string& aurl, TStream& aResponseContent);
  std::string Post(const std::string& aurl, TStream& aSource);
  void Post(const std::string& aurl, TStream& aSource, TStream& aResponseContent);
  // Sends the multipart body with its Content-Type.
  std::string Post(const std::string& aurl, TIdMultiPartFormDataStream& aSource);
  void Post(const std::string& aurl, TIdMultiPartFormDataStream& aSource, TStream& aResponseContent);
  std::string Put(const std::string& aurl, TStream& aSource);
  void Put(const std::string& aurl, TStream& aSource, TStream& aResponseContent);
  std::string Patch(const std::string& aurl, TStream& aSource);
  void Patch(const std::string& aurl, TStream& aSource, TStream& aResponseContent);
  std::string Delete(const std::string& aurl);
  std::string Delete(const std::string& aurl, TStream& aSource);
  void Delete(const std::string& aurl, TStream* aSource, TStream& aResponseContent);

  // Closes the connection; during a transfer (from a callback) it ends the transfer, which
  // then raises EIdSilentException.
  void Disconnect();
  bool Connected() const;

  // Converts reply bytes to UTF-8 text by the charset the reply names (none: unchanged).
  static std::string DecodeReplyText(const std::string& bytes, const std::string& charSet);

protected:
  // Performs one request: Method, URL, optional body, reply sink. Derived classes prepare the
  // transport here and then call the inherited operation.
  virtual void DoRequest(const std::string& aMethod, const std::string& aurl, TStream* aSource,
                         TStream* aResponseContent);
  void Notification(TComponent* aComponent, TOperation operation) override;

private:
  struct TTransfer; // state of the connection and the running transfer, with its steps

  std::string DoRequestText(const std::string& aMethod, const std::string& aurl, TStream* aSource);
  // Makes the request name the multipart type of ASource (with its boundary) and no other.
  void UseMultipartContentType(TIdMultiPartFormDataStream& aSource);

  TIdHTTPRequest FRequest;
  TIdHTTPResponse FResponse;
  TIdURI FURL;
  TIdIOHandlerStack* FIOHandler = nullptr;
  TIdConnectionIntercept* FIntercept = nullptr;
  bool FHandleRedirects = false;
  int FStallTimeout = 60000;
  int64_t FStallMinBytes = 1024;
  int FTotalTimeout = 0;
  int64_t FMaxReplySize = 0;
  bool FRaiseOnNon2xx = false;
  bool FOfferHTTP2 = false;
  std::unique_ptr<TTransfer> FTransfer;
};

} // namespace klv
