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
void SetHTTPIdleHook(TIdIdleHook Hook);

// Raises EIdInvalidHeader when a header line ("Name: Value") holds CR, LF or NUL. The message
// names the header (its name up to the first such character), never its value.
void CheckHeaderLine(const std::string& Line);

// ---- proxies -------------------------------------------------------------------------------

class TIdCustomTransparentProxy : public TComponent {
public:
  using TComponent::TComponent;
  const std::string& Host() const { return FHost; }
  void SetHost(std::string V) { FHost = std::move(V); }
  int Port() const { return FPort; }
  void SetPort(int V) { FPort = V; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string V) { FUsername = std::move(V); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string V) { FPassword = std::move(V); }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool V) { FEnabled = V; }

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
  void SetVersion(TSocksVersion V) { FVersion = V; }
  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication V) { FAuthentication = V; }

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
  void SetTransparentProxy(TIdCustomTransparentProxy* V);

  // Called by the transport around every step in which it reads from or writes to the
  // connection (always in pairs, also when the step fails); the base does nothing.
  virtual void BeginReadWrite() {}
  virtual void EndReadWrite() {}

protected:
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  TIdCustomTransparentProxy* FTransparentProxy = nullptr;
};

enum class TIdSSLVersion { sslvTLSv1, sslvTLSv1_1, sslvTLSv1_2, sslvTLSv1_3 };

// TLS settings of the OpenSSL transport.
struct TIdSSLOptions {
  // Offered versions; a contiguous range is offered from the lowest to the highest.
  bool Versions[4] = {false, false, true, true};
  std::string RootCertFile; // trusted roots; empty: the system's default roots
  std::string AdditionalRootCertFile; // roots trusted besides those (PEM); empty: none
  std::string CertFile;     // client certificate (PEM)
  std::string KeyFile;      // its private key (PEM)
  bool VerifyPeer = true;   // verify the chain and the host name
  int VerifyDepth = 0;      // 0: library default

  // The lowest and highest version offered, as indices of Versions (0: TLS 1.0 ... 3: TLS 1.3);
  // with none chosen, TLS 1.2 alone.
  void OfferedRange(int& Lo, int& Hi) const {
    Lo = Hi = -1;
    for (int I = 0; I < 4; ++I)
      if (Versions[I]) {
        if (Lo < 0) Lo = I;
        Hi = I;
      }
    if (Lo < 0) Lo = Hi = 2;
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
  void SetPassThrough(bool V) { FPassThrough = V; }
  // A URL ("http://host") whose host the server certificate is checked against instead of the
  // request's host; empty: the request's host. Used only while SSLOptions.VerifyPeer is on.
  const std::string& URIToCheck() const { return FURIToCheck; }
  void SetURIToCheck(std::string V) { FURIToCheck = std::move(V); }
  // Asked for the password of the key or certificate file.
  std::function<void(std::string& Password)> OnGetPassword;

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
  void SetAccept(std::string V) { FAccept = std::move(V); }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string V) { FContentType = std::move(V); }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(std::string V) { FUserAgent = std::move(V); }
  const std::string& CacheControl() const { return FCacheControl; }
  void SetCacheControl(std::string V) { FCacheControl = std::move(V); }
  // HTTP Basic credentials sent with the request without waiting for a challenge.
  bool BasicAuthentication() const { return FBasicAuthentication; }
  void SetBasicAuthentication(bool V) { FBasicAuthentication = V; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string V) { FUsername = std::move(V); }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string V) { FPassword = std::move(V); }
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
  std::string HeaderValue(const std::string& Name) const;
  // Media type and charset parameter of Content-Type ("application/json", "utf-8").
  std::string ContentType() const;
  std::string CharSet() const;

  // Filled by the transport.
  void Clear();
  void SetStatusLine(const std::string& Line);
  TStringList& Headers() { return FRawHeaders; }

private:
  int FResponseCode = 0;
  std::string FResponseText;
  TStringList FRawHeaders;
};

// ---- the client component ------------------------------------------------------------------

class TIdHTTP : public TComponent {
public:
  explicit TIdHTTP(TComponent* AOwner = nullptr);
  ~TIdHTTP() override;

  TIdHTTPRequest& Request() { return FRequest; }
  TIdHTTPResponse& Response() { return FResponse; }
  int ResponseCode() const { return FResponse.ResponseCode(); }
  // The URL of the current (or last) request.
  const TIdURI& URL() const { return FURL; }

  // Transport for the next request (not owned); none: plain TCP without proxy.
  TIdIOHandlerStack* IOHandler() const { return FIOHandler; }
  void SetIOHandler(TIdIOHandlerStack* V);
  // Traffic intercept (not owned), for example a TIdLogFile.
  TIdConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TIdConnectionIntercept* V);
  bool HandleRedirects() const { return FHandleRedirects; }
  void SetHandleRedirects(bool V) { FHandleRedirects = V; }
  // Milliseconds the connection may move no byte (connecting, sending, waiting for and reading
  // the reply) before the request ends with EIdReadTimeout; 0: wait forever. Default 60000.
  int StallTimeout() const { return FStallTimeout; }
  void SetStallTimeout(int V) { FStallTimeout = V < 0 ? 0 : V; }
  // The least rate of a connection that still moves: fewer bytes (sent and received) than this
  // within a StallTimeout, while bytes still trickle, ends the request with EIdReadTimeout, so a
  // peer that sends a byte now and then cannot hold a request for ever. Default 1024; 0 or 1:
  // any byte keeps the request going.
  int64_t StallMinBytes() const { return FStallMinBytes; }
  void SetStallMinBytes(int64_t V) { FStallMinBytes = V < 0 ? 0 : V; }
  // Milliseconds the whole request may take before it ends with EIdReadTimeout; 0 (default):
  // no limit.
  int TotalTimeout() const { return FTotalTimeout; }
  void SetTotalTimeout(int V) { FTotalTimeout = V < 0 ? 0 : V; }
  // Most bytes of a reply body or error body; a longer one ends the request with
  // EIdReplyTooLarge. 0 (default): no limit.
  int64_t MaxReplySize() const { return FMaxReplySize; }
  void SetMaxReplySize(int64_t V) { FMaxReplySize = V < 0 ? 0 : V; }
  // Raise EIdHTTPProtocolException for every reply whose status is not 2xx (redirects that are
  // not followed included), not only for 4xx and 5xx. Default false.
  bool RaiseOnNon2xx() const { return FRaiseOnNon2xx; }
  void SetRaiseOnNon2xx(bool V) { FRaiseOnNon2xx = V; }
  // Offer HTTP/2 besides HTTP/1.1 on TLS connections (where the transport has it and no ALPN
  // protocols of the handler's are set); the server chooses. Replies over HTTP/2 have status
  // lines without a reason phrase ("HTTP/2 200"). Default false: HTTP/1.1 only.
  bool OfferHTTP2() const { return FOfferHTTP2; }
  void SetOfferHTTP2(bool V) { FOfferHTTP2 = V; }

  // Called regularly while a transfer is in progress.
  std::function<void()> OnIdle;

  // Verbs. The string forms return the reply body, one character per byte (bytes unchanged)
  // unless the reply names a charset other than UTF-8 or US-ASCII, which is converted to UTF-8.
  std::string Get(const std::string& AURL);
  void Get(const std::string& AURL, TStream& AResponseContent);
  std::string Post(const std::string& AURL, TStream& ASource);
  void Post(const std::string& AURL, TStream& ASource, TStream& AResponseContent);
  // Sends the multipart body with its Content-Type.
  std::string Post(const std::string& AURL, TIdMultiPartFormDataStream& ASource);
  void Post(const std::string& AURL, TIdMultiPartFormDataStream& ASource, TStream& AResponseContent);
  std::string Put(const std::string& AURL, TStream& ASource);
  void Put(const std::string& AURL, TStream& ASource, TStream& AResponseContent);
  std::string Patch(const std::string& AURL, TStream& ASource);
  void Patch(const std::string& AURL, TStream& ASource, TStream& AResponseContent);
  std::string Delete(const std::string& AURL);
  std::string Delete(const std::string& AURL, TStream& ASource);
  void Delete(const std::string& AURL, TStream* ASource, TStream& AResponseContent);

  // Closes the connection; during a transfer (from a callback) it ends the transfer, which
  // then raises EIdSilentException.
  void Disconnect();
  bool Connected() const;

  // Converts reply bytes to UTF-8 text by the charset the reply names (none: unchanged).
  static std::string DecodeReplyText(const std::string& Bytes, const std::string& CharSet);

protected:
  // Performs one request: Method, URL, optional body, reply sink. Derived classes prepare the
  // transport here and then call the inherited operation.
  virtual void DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                         TStream* AResponseContent);
  void Notification(TComponent* AComponent, TOperation Operation) override;

private:
  struct TTransfer; // state of the connection and the running transfer, with its steps

  std::string DoRequestText(const std::string& AMethod, const std::string& AURL, TStream* ASource);
  // Makes the request name the multipart type of ASource (with its boundary) and no other.
  void UseMultipartContentType(TIdMultiPartFormDataStream& ASource);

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
