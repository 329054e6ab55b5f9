#include "net/klvNet_HTTP.h"

#include <curl/curl.h>
#include <iconv.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/klvHandles.h"
#include "base/klvStrUtils.h"
#include "net/klvNet_OpenSSL.h"
#include "net/klvNet_TrustStore.h"

namespace klv {

namespace {

std::mutex GIdleLock;
TIdIdleHook GIdleHook;

TIdIdleHook CurrentIdleHook() {
  std::lock_guard l(GIdleLock);
  return GIdleHook;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HeaderName(const std::string& line) {
  const auto colon = line.find(':');
  return Trim(line.substr(0, colon));
}

bool HasCustomHeader(const TStringList& list, const char* name) {
  for (const auto& line : list)
    if (strcasecmp(HeaderName(line).c_str(), name) == 0) return true;
  return false;
}

std::string LowerScheme(const std::string& url) {
  const auto p = url.find("://");
  if (p == std::string::npos) return url;
  return LowerCase(std::string_view(url).substr(0, p)) + url.substr(p);
}

} // namespace

void CheckHeaderLine(const std::string& line) {
  const auto bad = line.find_first_of(std::string_view("\r\n\0", 3));
  if (bad == std::string::npos) return;
  std::string name = line.substr(0, std::min(line.find(':'), bad));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  throw EIdInvalidHeader("The header line \"" + name +
                         "\" holds a line break or NUL character; the request was not sent.");
}

void SetHTTPIdleHook(TIdIdleHook hook) {
  std::lock_guard l(GIdleLock);
  GIdleHook = std::move(hook);
}

// ---- handlers ------------------------------------------------------------------------------

void TIdIOHandlerStack::SetTransparentProxy(TIdCustomTransparentProxy* v) {
  if (FTransparentProxy == v) return;
  if (FTransparentProxy) FTransparentProxy->RemoveFreeNotification(this);
  FTransparentProxy = v;
  if (v) v->FreeNotification(this);
}

void TIdIOHandlerStack::Notification(TComponent* aComponent, TOperation operation) {
  TComponent::Notification(aComponent, operation);
  if (operation == TOperation::opRemove && aComponent == FTransparentProxy) FTransparentProxy = nullptr;
}

// ---- reply ---------------------------------------------------------------------------------

std::string TIdHTTPResponse::HeaderValue(const std::string& name) const {
  for (const auto& line : FRawHeaders) {
    const auto colon = line.find(':');
    if (colon != std::string::npos && strcasecmp(Trim(line.substr(0, colon)).c_str(), name.c_str()) == 0)
      return Trim(line.substr(colon + 1));
  }
  return "";
}

std::string TIdHTTPResponse::ContentType() const {
  const std::string v = HeaderValue("Content-Type");
  return Trim(v.substr(0, v.find(';')));
}

std::string TIdHTTPResponse::CharSet() const {
  const std::string v = HeaderValue("Content-Type");
  size_t p = v.find(';');
  while (p != std::string::npos) {
    const size_t next = v.find(';', p + 1);
    const std::string param = Trim(v.substr(p + 1, next == std::string::npos ? std::string::npos : next - p - 1));
    const auto eq = param.find('=');
    if (eq != std::string::npos && strcasecmp(Trim(param.substr(0, eq)).c_str(), "charset") == 0) {
      std::string value = Trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return value;
    }
    p = next;
  }
  return "";
}

void TIdHTTPResponse::Clear() {
  FResponseCode = 0;
  FResponseText.clear();
  FRawHeaders.Clear();
}

void TIdHTTPResponse::SetStatusLine(const std::string& line) {
  FResponseText = Trim(line);
  FRawHeaders.Clear();
  FResponseCode = 0;
  const auto sp = FResponseText.find(' ');
  if (sp != std::string::npos) FResponseCode = std::atoi(FResponseText.c_str() + sp + 1);
}

// ---- transfer state ------------------------------------------------------------------------

namespace {

// The header lines of one request; the transport reads them until the transfer is removed
// from the multi handle.
using THeaderList = TklvCHandle<curl_slist, curl_slist_free_all>;

// How a transfer ended.
struct TTransferOutcome {
  CURLcode Result = CURLE_OK;
  bool Aborted = false;  // ended by Disconnect (or by a failing traffic log)
  bool TimedOut = false; // ended by one of the time limits (the failure says which)
};

using TClock = std::chrono::steady_clock;

// "1.5 s" style: milliseconds as seconds without trailing zeros.
std::string FormatSeconds(int milliseconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", milliseconds / 1000.0);
  return buf;
}

// The time limits of one transfer. A connection that moves no byte for StallTimeout ends it;
// so does one that moves fewer than StallMinBytes within a StallTimeout while bytes still
// trickle (a connection gone quiet is left to the first rule); and so does a transfer longer
// than TotalTimeout. A limit of 0 is none.
class TTransferClock {
public:
  TTransferClock(int stallTimeout, int64_t stallMinBytes, int totalTimeout)
      : FStall(stallTimeout),
        FStallMinBytes(stallMinBytes),
        FTotal(totalTimeout),
        FStarted(TClock::now()),
        FWindowStart(FStarted) {}

  TClock::time_point Started() const { return FStarted; }

  // The failure that ends the transfer now, or none. Called between steps with when a byte
  // last moved and how many moved so far.
  std::exception_ptr Expired(TClock::time_point lastActivity, int64_t movedBytes) {
    const auto aNow = TClock::now();
    if (auto failure = QuietTooLong(aNow, lastActivity)) return failure;
    if (auto failure = TooSlow(aNow, lastActivity, movedBytes)) return failure;
    return TookTooLong(aNow);
  }

private:
  std::exception_ptr QuietTooLong(TClock::time_point now, TClock::time_point lastActivity) const {
    if (FStall <= 0 || now - lastActivity < std::chrono::milliseconds(FStall)) return nullptr;
    return std::make_exception_ptr(
        EIdReadTimeout("The connection moved no data for " + FormatSeconds(FStall) + "; the request was ended."));
  }

  // The least rate is judged per StallTimeout window.
  std::exception_ptr TooSlow(TClock::time_point now, TClock::time_point lastActivity, int64_t movedBytes) {
    if (FStall <= 0 || now - FWindowStart < std::chrono::milliseconds(FStall)) return nullptr;
    const bool trickling = now - lastActivity < std::chrono::milliseconds(FStall) / 2;
    if (movedBytes - FWindowBytes < FStallMinBytes && trickling)
      return std::make_exception_ptr(EIdReadTimeout("The connection moved fewer than " +
                                                    std::to_string(FStallMinBytes) + " bytes in " +
                                                    FormatSeconds(FStall) + "; the request was ended."));
    FWindowStart = now;
    FWindowBytes = movedBytes;
    return nullptr;
  }

  std::exception_ptr TookTooLong(TClock::time_point now) const {
    if (FTotal <= 0 || now - FStarted < std::chrono::milliseconds(FTotal)) return nullptr;
    return std::make_exception_ptr(
        EIdReadTimeout("The request took longer than its time limit of " + FormatSeconds(FTotal) + "."));
  }

  int FStall;
  int64_t FStallMinBytes;
  int FTotal;
  TClock::time_point FStarted, FWindowStart;
  int64_t FWindowBytes = 0;
};

} // namespace

struct TIdHTTP::TTransfer {
  explicit TTransfer(TIdHTTP* aOwner) : Owner(aOwner) {}
  ~TTransfer() { Close(); }

  TIdHTTP* Owner = nullptr;
  CURLM* Multi = nullptr;
  CURL* Easy = nullptr;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  int OpenSockets = 0;
  bool PendingConnect = false;
  bool InTransfer = false;
  bool AbortRequested = false;
  std::exception_ptr Failure;
  TStream* Source = nullptr;
  TStream* Sink = nullptr;
  std::string ErrorBody;
  // Progress of the running transfer: when a byte last moved, and the reply bytes so far.
  TClock::time_point LastActivity;
  int64_t MovedBytes = 0; // sent and received, for the least rate
  int64_t ReplyBytes = 0;
  int64_t MaxReplySize = 0;
  bool RaiseOnNon2xx = false;
  // Traffic log: consecutive pieces of one direction are written as one entry.
  int LogDirection = 0; // 0 none, 1 sent, 2 received
  std::string LogBuffer;
  std::vector<std::string> ALPN;
  std::string HostToCheck; // certificate host other than the URL's; empty: the URL's
  // The authorities of this request's peer verification, shared with every other connection
  // that trusts the same files; empty with TrustError set when they could not be read.
  std::shared_ptr<const TIdTrustStore> Trust;
  std::string TrustError;
  // The store the kept connections (and TLS sessions) were verified with.
  std::shared_ptr<const TIdTrustStore> TrustInUse;

  void Close() {
    if (Easy) {
      curl_multi_remove_handle(Multi, Easy);
      curl_easy_cleanup(Easy);
      Easy = nullptr;
    }
    if (Multi) {
      curl_multi_cleanup(Multi);
      Multi = nullptr;
    }
  }

  TIdConnectionIntercept* Intercept() const { return Owner ? Owner->FIntercept : nullptr; }

  bool IsErrorStatus(int code) const { return code >= 400 || (RaiseOnNon2xx && (code < 200 || code > 299)); }

  void FlushLog() {
    if (LogDirection != 0 && !LogBuffer.empty())
      if (auto* i = Intercept()) {
        if (LogDirection == 1) i->Send(LogBuffer);
        else i->Receive(LogBuffer);
      }
    LogBuffer.clear();
    LogDirection = 0;
  }

  void Log(int direction, const char* data, size_t size, bool header) {
    auto* i = Intercept();
    if (!i) return;
    if (PendingConnect) {
      PendingConnect = false;
      FlushLog();
      i->Connect();
    }
    if (direction != LogDirection) FlushLog();
    LogDirection = direction;
    std::string piece(data, size);
    LogBuffer += header && direction == 1 ? MaskCredentialHeaders(piece) : piece;
    if (LogBuffer.size() >= 65536 && !i->WantsWholeRuns()) {
      FlushLog();
      LogDirection = direction;
    }
  }

  // The steps of a request (see TIdHTTP::DoRequest).
  void ChooseTrust(bool isHttps);
  void Begin(const std::string& url, TStream* aSource, TStream* aSink);
  void SetTransportSecurity();
  void SetMethodAndBody(const std::string& method, TStream* body);
  TTransferOutcome Run();
  void RaiseOutcome(const TTransferOutcome& outcome) const;

  // Transport callbacks; User is the transfer.
  static size_t WriteCallback(char* ptr, size_t size, size_t n, void* user);
  static size_t ReadCallback(char* buffer, size_t size, size_t n, void* user);
  static int SeekCallback(void* user, curl_off_t offset, int origin);
  static size_t HeaderCallback(char* buffer, size_t size, size_t n, void* user);
  static int DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user);
  static int PrereqCallback(void* user, char*, char*, int, int);
  static curl_socket_t OpenSocketCallback(void* user, curlsocktype, curl_sockaddr* address);
  static int CloseSocketCallback(void* user, curl_socket_t socket);
  static CURLcode SSLContextCallback(CURL*, void* sslContext, void* user);

private:
  void SetCommonOptions(const std::string& url);
  void SetBody(const std::string& method, TStream& body, bool prepared);
  bool Perform(TTransferClock& clock);
  bool Step(int& running);
  CURLcode DoneResult();
};

size_t TIdHTTP::TTransfer::WriteCallback(char* ptr, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const size_t aBytes = size * n;
  if (t->AbortRequested) return 0;
  t->LastActivity = TClock::now();
  t->MovedBytes += static_cast<int64_t>(aBytes);
  t->ReplyBytes += static_cast<int64_t>(aBytes);
  if (t->MaxReplySize > 0 && t->ReplyBytes > t->MaxReplySize) {
    if (!t->Failure)
      t->Failure = std::make_exception_ptr(
          EIdReplyTooLarge("The reply is larger than the limit of " + std::to_string(t->MaxReplySize) + " bytes."));
    return 0;
  }
  try {
    if (t->IsErrorStatus(t->Owner->Response().ResponseCode())) t->ErrorBody.append(ptr, aBytes);
    else if (t->Sink) t->Sink->WriteBuffer(ptr, static_cast<int64_t>(aBytes));
  } catch (...) {
    t->Failure = std::current_exception();
    return 0;
  }
  return t->AbortRequested ? 0 : aBytes;
}

size_t TIdHTTP::TTransfer::ReadCallback(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  if (t->AbortRequested) return CURL_READFUNC_ABORT;
  try {
    const auto read = static_cast<size_t>(t->Source->Read(buffer, static_cast<int64_t>(size * n)));
    if (read > 0) {
      t->LastActivity = TClock::now();
      t->MovedBytes += static_cast<int64_t>(read);
    }
    return read;
  } catch (...) {
    t->Failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int TIdHTTP::TTransfer::SeekCallback(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<TTransfer*>(user);
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    t->Source->Seek(0, TSeekOrigin::soBeginning);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
}

size_t TIdHTTP::TTransfer::HeaderCallback(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  const size_t bytes = size * n;
  t->LastActivity = TClock::now();
  t->MovedBytes += static_cast<int64_t>(bytes);
  std::string line(buffer, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) t->Owner->Response().SetStatusLine(line);
  else if (!line.empty()) t->Owner->Response().Headers().Add(line);
  return bytes;
}

int TIdHTTP::TTransfer::DebugCallback(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  try {
    switch (type) {
    case CURLINFO_HEADER_OUT: t->Log(1, data, size, true); break;
    case CURLINFO_DATA_OUT: t->Log(1, data, size, false); break;
    case CURLINFO_HEADER_IN:
    case CURLINFO_DATA_IN: t->Log(2, data, size, false); break;
    default: break;
    }
  } catch (...) {
    if (!t->Failure) t->Failure = std::current_exception();
    t->AbortRequested = true;
  }
  return 0;
}

// The connection (with its TLS handshake and proxy tunnel) stands: the request goes out next.
int TIdHTTP::TTransfer::PrereqCallback(void* user, char*, char*, int, int) {
  static_cast<TTransfer*>(user)->LastActivity = TClock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t TIdHTTP::TTransfer::OpenSocketCallback(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<TTransfer*>(user);
  const curl_socket_t s = socket(address->family, address->socktype, address->protocol);
  if (s != CURL_SOCKET_BAD) {
    ++t->OpenSockets;
    t->PendingConnect = true;
  }
  return s;
}

int TIdHTTP::TTransfer::CloseSocketCallback(void* user, curl_socket_t socket) {
  auto* t = static_cast<TTransfer*>(user);
  --t->OpenSockets;
  if (auto* i = t->Intercept()) {
    try {
      t->FlushLog();
      if (!t->PendingConnect) i->Disconnect();
    } catch (...) {
    }
  }
  t->PendingConnect = false;
  return close(socket);
}

namespace {

// The ALPN protocol list in its wire form (each id after its length byte); ids that are empty
// or longer than 255 bytes are left out.
std::string ALPNWire(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    if (p.empty() || p.size() > 255) continue;
    wire += static_cast<char>(p.size());
    wire += p;
  }
  return wire;
}

// Makes the handshake check the server certificate against Host: an address against the
// certificate's IP entries, a name against its DNS names.
bool SetHostToCheck(SSL_CTX* ctx, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1 ||
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

} // namespace

// Gives each new TLS connection the shared store of its trusted authorities, offers the
// configured ALPN protocol ids and names the host the server certificate must match when it is
// not the URL's.
CURLcode TIdHTTP::TTransfer::SSLContextCallback(CURL*, void* sslContext, void* user) {
  auto* t = static_cast<TTransfer*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (!t->TrustError.empty()) return CURLE_SSL_CACERT_BADFILE;
  if (t->Trust) {
    // The context holds its own reference: the shared store outlives the transfer if need be.
    if (X509_STORE_up_ref(t->Trust->Store()) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(ctx, t->Trust->Store());
  }
  if (!t->HostToCheck.empty() && !SetHostToCheck(ctx, t->HostToCheck)) return CURLE_SSL_CONNECT_ERROR;
  const std::string wire = ALPNWire(t->ALPN);
  if (!wire.empty() && SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                               static_cast<unsigned int>(wire.size())) != 0)
    return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

namespace {

const TIdSSLIOHandlerSocketOpenSSL& DefaultSSLHandler() {
  static const TIdSSLIOHandlerSocketOpenSSL defaults;
  return defaults;
}

// The TLS settings of a request: the handler's when it is a TLS handler, else the defaults.
const TIdSSLOptions& SSLOptionsOf(const TIdSSLIOHandlerSocketOpenSSL* ssl) {
  return ssl ? ssl->SSLOptions() : DefaultSSLHandler().SSLOptions();
}

[[noreturn]] void RaiseTransferError(CURLcode code, const char* errorBuffer) {
  const std::string msg = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
  switch (code) {
  case CURLE_COULDNT_CONNECT:
  case CURLE_COULDNT_RESOLVE_HOST:
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_RECV_ERROR:
  case CURLE_SEND_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_PROXY:
  case CURLE_OPERATION_TIMEDOUT: throw EIdSocketError(msg);
  case CURLE_SSL_CONNECT_ERROR:
  case CURLE_PEER_FAILED_VERIFICATION:
  case CURLE_SSL_CERTPROBLEM:
  case CURLE_SSL_CIPHER:
  case CURLE_SSL_CACERT_BADFILE:
  case CURLE_SSL_ENGINE_INITFAILED:
  case CURLE_SSL_ISSUER_ERROR:
  case CURLE_SSL_CRL_BADFILE:
  case CURLE_USE_SSL_FAILED: throw EIdTLSError(msg);
  case CURLE_WEIRD_SERVER_REPLY:
  case CURLE_UNSUPPORTED_PROTOCOL:
  case CURLE_HTTP2:
  case CURLE_BAD_CONTENT_ENCODING: throw EIdHTTPProtocolError(msg);
  default: throw EIdException(msg);
  }
}

// Raises the exception of a reply with an error status: the status line, the body and the
// wait the server asks for (Retry-After in seconds).
[[noreturn]] void RaiseStatusError(const TIdHTTPResponse& reply, const std::string& body) {
  EIdHTTPProtocolException error(reply.ResponseCode(), reply.ResponseText(), body);
  const std::string wait = Trim(reply.HeaderValue("Retry-After"));
  if (!wait.empty() && wait.size() <= 6 && wait.find_first_not_of("0123456789") == std::string::npos)
    error.SetRetryAfter(std::stoi(wait));
  throw error;
}

// Every header line is checked before anything is sent: none may split into several.
void CheckRequestHeaders(const TIdHTTPRequest& request) {
  CheckHeaderLine("User-Agent: " + request.UserAgent());
  CheckHeaderLine("Accept: " + request.Accept());
  CheckHeaderLine("Content-Type: " + request.ContentType());
  CheckHeaderLine("Cache-Control: " + request.CacheControl());
  for (const auto& line : request.CustomHeaders()) CheckHeaderLine(line);
}

void RequireOpenSSL() {
  if (LoadOpenSSLLibrary()) return;
  std::string msg = "Could not load SSL library.";
  for (const auto& f : OpenSSLLoadFailures()) msg += " " + f;
  throw EIdOSSLCouldNotLoadSSLLibrary(msg);
}

// The TLS versions offered: the contiguous range of the chosen ones.
void SetTLSVersions(CURL* e, const TIdSSLOptions& opt) {
  int lo = 2, hi = 2;
  opt.OfferedRange(lo, hi);
  static const long min[] = {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_TLSv1_2,
                             CURL_SSLVERSION_TLSv1_3};
  static const long max[] = {CURL_SSLVERSION_MAX_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1, CURL_SSLVERSION_MAX_TLSv1_2,
                             CURL_SSLVERSION_MAX_TLSv1_3};
  curl_easy_setopt(e, CURLOPT_SSLVERSION, min[lo] | max[hi]);
}

// The host the server certificate is checked against when the handler names one other than
// the request's (while peers are verified); empty otherwise.
std::string OtherHostToCheck(const TIdSSLIOHandlerSocketOpenSSL* ssl, const std::string& requestHost) {
  if (!ssl || !ssl->SSLOptions().VerifyPeer || ssl->URIToCheck().empty()) return "";
  std::string host = TIdURI(ssl->URIToCheck()).Host();
  if (strcasecmp(host.c_str(), requestHost.c_str()) == 0) return "";
  return host;
}

// The client certificate and key, with the password the handler is asked for.
void SetClientCertificate(CURL* e, const TIdSSLIOHandlerSocketOpenSSL* ssl, const TIdSSLOptions& opt) {
  if (!opt.CertFile.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, opt.CertFile.c_str());
  if (!opt.KeyFile.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, opt.KeyFile.c_str());
  if (!ssl || (opt.CertFile.empty() && opt.KeyFile.empty()) || !ssl->OnGetPassword) return;
  std::string password;
  ssl->OnGetPassword(password);
  curl_easy_setopt(e, CURLOPT_KEYPASSWD, password.c_str()); // copied by the library
}

void SetProxyCredentials(CURL* e, const TIdCustomTransparentProxy& proxy) {
  if (proxy.Username().empty()) return;
  curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.Username().c_str());
  curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.Password().c_str());
}

void SetSocksProxy(CURL* e, const TIdSocksInfo& socks) {
  long type = CURLPROXY_SOCKS5_HOSTNAME;
  switch (socks.Version()) {
  case TSocksVersion::svSocks4: type = CURLPROXY_SOCKS4; break;
  case TSocksVersion::svSocks4A: type = CURLPROXY_SOCKS4A; break;
  default: break;
  }
  curl_easy_setopt(e, CURLOPT_PROXYTYPE, type);
  curl_easy_setopt(e, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  // SOCKS 5 sends credentials only when told to authenticate; the other versions always.
  if (socks.Authentication() == TSocksAuthentication::saUsernamePassword || socks.Version() != TSocksVersion::svSocks5)
    SetProxyCredentials(e, socks);
}

// An HTTP proxy is always asked for a tunnel (CONNECT), for plain requests too.
void SetConnectProxy(CURL* e, const TIdCustomTransparentProxy& proxy) {
  curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (proxy.Username().empty()) return;
  curl_easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  SetProxyCredentials(e, proxy);
}

// The handler's transparent proxy wins over the environment's proxy variables.
void SetProxy(CURL* e, const TIdIOHandlerStack* handler) {
  const TIdCustomTransparentProxy* proxy = handler ? handler->TransparentProxy() : nullptr;
  if (!proxy || !proxy->Enabled()) return;
  const bool v6 = proxy->Host().find(':') != std::string::npos;
  const std::string hostPort = (v6 ? "[" + proxy->Host() + "]" : proxy->Host()) + ":" + std::to_string(proxy->Port());
  curl_easy_setopt(e, CURLOPT_PROXY, hostPort.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (const auto* socks = dynamic_cast<const TIdSocksInfo*>(proxy)) SetSocksProxy(e, *socks);
  else SetConnectProxy(e, *proxy);
}

// A multipart body fixes its boundary now; a multipart type of the request's names it.
void PrepareMultipart(TIdMultiPartFormDataStream& body, TIdHTTPRequest& request) {
  body.PrepareForSend(); // may choose another boundary: the header must name the final one
  if (request.ContentType().rfind("multipart/form-data", 0) == 0) request.SetContentType(body.RequestContentType());
}

// A request without a body: POST still says it sends none, HEAD asks for no reply body.
void SetBodilessMethod(CURL* e, const std::string& method) {
  if (method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void AppendHeader(THeaderList& aList, const std::string& line) {
  if (curl_slist* head = curl_slist_append(aList.get(), line.c_str())) {
    (void)aList.release(); // the same list, one line longer (or a new one)
    aList.reset(head);
  }
}

// "Name: Value"; with an empty value "Name:", which keeps the transport from sending its own.
std::string OwnHeaderLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ":" : name + ": " + value;
}

// The request's header lines: its own values, then the custom lines (which replace same-named
// ones); and its Basic credentials.
THeaderList SetHeaderLines(CURL* e, const TIdHTTPRequest& aRequest) {
  const TStringList& custom = aRequest.CustomHeaders();
  THeaderList headers;
  if (!aRequest.UserAgent().empty() && !HasCustomHeader(custom, "User-Agent"))
    curl_easy_setopt(e, CURLOPT_USERAGENT, aRequest.UserAgent().c_str());
  // An empty Accept sends none (the transport would otherwise send "Accept: */*").
  if (!HasCustomHeader(custom, "Accept")) AppendHeader(headers, OwnHeaderLine("Accept", aRequest.Accept()));
  // Without a type of the caller's the request names none (the transport would make one up
  // for POST).
  if (!HasCustomHeader(custom, "Content-Type"))
    AppendHeader(headers, OwnHeaderLine("Content-Type", aRequest.ContentType()));
  if (!aRequest.CacheControl().empty() && !HasCustomHeader(custom, "Cache-Control"))
    AppendHeader(headers, "Cache-Control: " + aRequest.CacheControl());
  AppendHeader(headers, "Expect:");
  for (const auto& line : custom)
    if (!Trim(line).empty()) AppendHeader(headers, line);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (aRequest.BasicAuthentication() && !aRequest.Username().empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, aRequest.Username().c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, aRequest.Password().c_str());
  }
  return headers;
}

} // namespace

// ---- request steps -------------------------------------------------------------------------

// Chooses the authorities of an HTTPS request's peer verification. A connection or TLS session
// verified with other authorities (other files, or the same files before they changed) must not
// serve this request, and the transport cannot tell them apart: they are dropped.
void TIdHTTP::TTransfer::ChooseTrust(bool isHttps) {
  Trust.reset();
  TrustError.clear();
  if (!isHttps) return;
  RequireOpenSSL();
  const TIdSSLOptions& opt = SSLOptionsOf(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(Owner->FIOHandler));
  if (opt.VerifyPeer)
    Trust = SharedTrustStore(DefaultTrustFiles(opt.RootCertFile, opt.AdditionalRootCertFile), TrustError);
  const bool chosen = Trust || !TrustError.empty();
  if (chosen && TrustInUse && Trust != TrustInUse) Close();
  if (chosen) TrustInUse = Trust;
}

// Readies the handles for a new request: the state of the last one is forgotten and the
// options every request has are set.
void TIdHTTP::TTransfer::Begin(const std::string& url, TStream* aSource, TStream* aSink) {
  if (!Multi) Multi = curl_multi_init();
  if (!Easy) Easy = curl_easy_init();
  if (!Multi || !Easy) throw EIdException("Out of resources for an HTTP request");
  curl_easy_reset(Easy);
  ErrorBuffer[0] = 0;
  AbortRequested = false;
  Failure = nullptr;
  ErrorBody.clear();
  Source = aSource;
  Sink = aSink;
  ReplyBytes = 0;
  MaxReplySize = Owner->FMaxReplySize;
  RaiseOnNon2xx = Owner->FRaiseOnNon2xx;
  ALPN.clear();
  HostToCheck.clear();
  SetCommonOptions(url);
}

void TIdHTTP::TTransfer::SetCommonOptions(const std::string& url) {
  CURL* e = Easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ErrorBuffer);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, Owner->FHandleRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (Owner->FIntercept) {
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
  }
}

void TIdHTTP::TTransfer::SetTransportSecurity() {
  CURL* e = Easy;
  const auto* ssl = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(Owner->FIOHandler);
  const TIdSSLOptions& opt = SSLOptionsOf(ssl);
  SetTLSVersions(e, opt);
  HostToCheck = OtherHostToCheck(ssl, Owner->FURL.Host());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opt.VerifyPeer ? 1L : 0L);
  // Another host to check is checked by the TLS library during the handshake instead.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opt.VerifyPeer && HostToCheck.empty() ? 2L : 0L);
  // The authorities (the caller's root file, else SSL_CERT_FILE / SSL_CERT_DIR, else the
  // system store; and an added file) are read once per process into a store every connection
  // shares, not by the transport for each connection: it is told of none.
  curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  SetClientCertificate(e, ssl, opt);
  if (ssl) ALPN.assign(ssl->ALPNProtocols().begin(), ssl->ALPNProtocols().end());
  if (!ALPN.empty()) curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
  if (Owner->FOfferHTTP2 && ALPN.empty())
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)); // kept at 1.1 without it
  if (!ALPN.empty() || !HostToCheck.empty() || Trust || !TrustError.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, SSLContextCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
  }
}

void TIdHTTP::TTransfer::SetMethodAndBody(const std::string& method, TStream* body) {
  auto* multipart = dynamic_cast<TIdMultiPartFormDataStream*>(body);
  if (multipart) PrepareMultipart(*multipart, Owner->FRequest);
  if (body) SetBody(method, *body, multipart != nullptr);
  else SetBodilessMethod(Easy, method);
}

// The body is read from its start (a prepared multipart body is there already), and again
// from there when the transport must resend it.
void TIdHTTP::TTransfer::SetBody(const std::string& method, TStream& body, bool prepared) {
  CURL* e = Easy;
  if (!prepared) body.Seek(0, TSeekOrigin::soBeginning);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, ReadCallback);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, SeekCallback);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  const int64_t bodySize = body.Size();
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
  // A large body (an upload) goes out in larger steps: fewer reads and sends per byte.
  if (bodySize > (1 << 20)) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
}

// Runs the transfer to its end; a transfer that stopped midway leaves the connection unusable,
// so it is closed.
TTransferOutcome TIdHTTP::TTransfer::Run() {
  TTransferOutcome outcome;
  InTransfer = true;
  TTransferClock clock(Owner->FStallTimeout, Owner->FStallMinBytes, Owner->FTotalTimeout);
  LastActivity = clock.Started();
  MovedBytes = 0;
  curl_multi_add_handle(Multi, Easy);
  try {
    outcome.TimedOut = !Perform(clock);
    outcome.Result = DoneResult();
  } catch (...) {
    InTransfer = false;
    curl_multi_remove_handle(Multi, Easy);
    Close(); // the connection is in an unknown state
    throw;
  }
  InTransfer = false;
  curl_multi_remove_handle(Multi, Easy);
  FlushLog();
  outcome.Aborted = AbortRequested;
  if (outcome.Aborted || outcome.TimedOut) Close();
  return outcome;
}

// Steps the transfer until it ends, calling the idle hooks between steps; false when a time
// limit ended it (Failure then says which).
bool TIdHTTP::TTransfer::Perform(TTransferClock& clock) {
  const TIdIdleHook global = CurrentIdleHook();
  int running = 1;
  while (running) {
    // The clocks are read between steps, so a step that moved bytes counts as activity.
    if (auto expired = clock.Expired(LastActivity, MovedBytes)) {
      Failure = expired;
      return false;
    }
    if (!Step(running) || !running || AbortRequested) break;
    curl_multi_poll(Multi, nullptr, 0, 50, nullptr);
    if (Owner->OnIdle) Owner->OnIdle();
    if (global) global();
  }
  return true;
}

// The transport reads and writes the connection only inside this step (its callbacks never
// raise).
bool TIdHTTP::TTransfer::Step(int& running) {
  if (Owner->FIOHandler) Owner->FIOHandler->BeginReadWrite();
  const CURLMcode code = curl_multi_perform(Multi, &running);
  if (Owner->FIOHandler) Owner->FIOHandler->EndReadWrite();
  return code == CURLM_OK;
}

CURLcode TIdHTTP::TTransfer::DoneResult() {
  CURLcode aResult = CURLE_OK;
  int left = 0;
  while (CURLMsg* aMsg = curl_multi_info_read(Multi, &left))
    if (aMsg->msg == CURLMSG_DONE && aMsg->easy_handle == Easy) aResult = aMsg->data.result;
  return aResult;
}

// Raises what ended the transfer: a callback's failure or a time limit, Disconnect, a transport
// error, or an error status of the reply; returns for any other reply.
void TIdHTTP::TTransfer::RaiseOutcome(const TTransferOutcome& outcome) const {
  if (Failure) std::rethrow_exception(Failure);
  if (outcome.Aborted) throw EIdSilentException("Connection closed gracefully.");
  if (outcome.Result == CURLE_SSL_CACERT_BADFILE && !TrustError.empty()) throw EIdTLSError(TrustError);
  if (outcome.Result != CURLE_OK) RaiseTransferError(outcome.Result, ErrorBuffer);
  const TIdHTTPResponse& reply = Owner->FResponse;
  if (IsErrorStatus(reply.ResponseCode())) RaiseStatusError(reply, ErrorBody);
}

// ---- client --------------------------------------------------------------------------------

TIdHTTP::TIdHTTP(TComponent* aOwner) : TComponent(aOwner) { GlobalInit(); }

TIdHTTP::~TIdHTTP() {
  if (FTransfer) {
    FTransfer->Close();
    FTransfer->Owner = nullptr;
  }
  SetIOHandler(nullptr);
  SetIntercept(nullptr);
}

void TIdHTTP::SetIOHandler(TIdIOHandlerStack* v) {
  if (FIOHandler == v) return;
  if (FIOHandler) FIOHandler->RemoveFreeNotification(this);
  FIOHandler = v;
  if (v) v->FreeNotification(this);
}

void TIdHTTP::SetIntercept(TIdConnectionIntercept* v) {
  if (FIntercept == v) return;
  if (FTransfer) FTransfer->FlushLog();
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = v;
  if (v) v->FreeNotification(this);
}

void TIdHTTP::Notification(TComponent* aComponent, TOperation operation) {
  TComponent::Notification(aComponent, operation);
  if (operation != TOperation::opRemove) return;
  if (aComponent == FIOHandler) FIOHandler = nullptr;
  if (aComponent == FIntercept) FIntercept = nullptr;
}

void TIdHTTP::Disconnect() {
  if (!FTransfer) return;
  if (FTransfer->InTransfer) {
    FTransfer->AbortRequested = true;
    return;
  }
  FTransfer->Close();
}

bool TIdHTTP::Connected() const { return FTransfer && FTransfer->OpenSockets > 0; }

std::string TIdHTTP::DecodeReplyText(const std::string& bytes, const std::string& charSet) {
  if (charSet.empty() || strcasecmp(charSet.c_str(), "utf-8") == 0 || strcasecmp(charSet.c_str(), "utf8") == 0 ||
      strcasecmp(charSet.c_str(), "us-ascii") == 0)
    return bytes;
  if (strcasecmp(charSet.c_str(), "iso-8859-1") == 0 || strcasecmp(charSet.c_str(), "latin1") == 0) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  const iconv_t opened = iconv_open("UTF-8", charSet.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return bytes;
  const TklvCHandle<void, iconv_close> cd(opened);
  std::string out(bytes.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outP = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd.get(), &in, &inLeft, &outP, &outLeft);
  if (r == static_cast<size_t>(-1)) return bytes;
  out.resize(out.size() - outLeft);
  return out;
}

void TIdHTTP::DoRequest(const std::string& aMethod, const std::string& aurl, TStream* aSource,
                        TStream* aResponseContent) {
  CheckRequestHeaders(FRequest);
  const std::string url = LowerScheme(aurl);
  FURL = TIdURI(url);
  FResponse.Clear();
  const bool isHttps = url.rfind("https:", 0) == 0;
  if (!FTransfer) FTransfer = std::make_unique<TTransfer>(this);
  TTransfer& t = *FTransfer;
  t.ChooseTrust(isHttps);
  t.Begin(url, aSource, aResponseContent);
  if (isHttps) t.SetTransportSecurity();
  SetProxy(t.Easy, FIOHandler);
  t.SetMethodAndBody(aMethod, aSource);
  const THeaderList headers = SetHeaderLines(t.Easy, FRequest);
  t.RaiseOutcome(t.Run());
}
std::string TIdHTTP::DoRequestText(const std::string& aMethod, const std::string& aurl, TStream* aSource) {
  TMemoryStream reply;
  DoRequest(aMethod, aurl, aSource, &reply);
  return DecodeReplyText(reply.Bytes(), FResponse.CharSet());
}

std::string TIdHTTP::Get(const std::string& aurl) { return DoRequestText("GET", aurl, nullptr); }
void TIdHTTP::Get(const std::string& aurl, TStream& r) { DoRequest("GET", aurl, nullptr, &r); }
std::string TIdHTTP::Post(const std::string& aurl, TStream& s) { return DoRequestText("POST", aurl, &s); }
void TIdHTTP::Post(const std::string& aurl, TStream& s, TStream& r) { DoRequest("POST", aurl, &s, &r); }

void TIdHTTP::UseMultipartContentType(TIdMultiPartFormDataStream& aSource) {
  FRequest.SetContentType(aSource.RequestContentType()); // its final boundary is set when sent
  // The multipart type with its boundary must reach the wire.
  TStringList& custom = FRequest.CustomHeaders();
  for (int i = custom.Count() - 1; i >= 0; --i)
    if (strcasecmp(HeaderName(custom[i]).c_str(), "Content-Type") == 0) custom.Delete(i);
}

std::string TIdHTTP::Post(const std::string& aurl, TIdMultiPartFormDataStream& aSource) {
  UseMultipartContentType(aSource);
  return DoRequestText("POST", aurl, &aSource);
}

void TIdHTTP::Post(const std::string& aurl, TIdMultiPartFormDataStream& aSource, TStream& r) {
  UseMultipartContentType(aSource);
  DoRequest("POST", aurl, &aSource, &r);
}

std::string TIdHTTP::Put(const std::string& aurl, TStream& s) { return DoRequestText("PUT", aurl, &s); }
void TIdHTTP::Put(const std::string& aurl, TStream& s, TStream& r) { DoRequest("PUT", aurl, &s, &r); }
std::string TIdHTTP::Patch(const std::string& aurl, TStream& s) { return DoRequestText("PATCH", aurl, &s); }
void TIdHTTP::Patch(const std::string& aurl, TStream& s, TStream& r) { DoRequest("PATCH", aurl, &s, &r); }
std::string TIdHTTP::Delete(const std::string& aurl) { return DoRequestText("DELETE", aurl, nullptr); }
std::string TIdHTTP::Delete(const std::string& aurl, TStream& s) { return DoRequestText("DELETE", aurl, &s); }
void TIdHTTP::Delete(const std::string& aurl, TStream* s, TStream& r) { DoRequest("DELETE", aurl, s, &r); }

} // namespace klv
