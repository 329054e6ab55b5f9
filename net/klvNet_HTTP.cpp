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
  std::lock_guard L(GIdleLock);
  return GIdleHook;
}

void GlobalInit() {
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string HeaderName(const std::string& Line) {
  const auto Colon = Line.find(':');
  return Trim(Line.substr(0, Colon));
}

bool HasCustomHeader(const TStringList& List, const char* Name) {
  for (const auto& Line : List)
    if (strcasecmp(HeaderName(Line).c_str(), Name) == 0) return true;
  return false;
}

std::string LowerScheme(const std::string& URL) {
  const auto P = URL.find("://");
  if (P == std::string::npos) return URL;
  return LowerCase(std::string_view(URL).substr(0, P)) + URL.substr(P);
}

} // namespace

void CheckHeaderLine(const std::string& Line) {
  const auto Bad = Line.find_first_of(std::string_view("\r\n\0", 3));
  if (Bad == std::string::npos) return;
  std::string Name = Line.substr(0, std::min(Line.find(':'), Bad));
  while (!Name.empty() && Name.back() == ' ') Name.pop_back();
  throw EIdInvalidHeader("The header line \"" + Name +
                         "\" holds a line break or NUL character; the request was not sent.");
}

void SetHTTPIdleHook(TIdIdleHook Hook) {
  std::lock_guard L(GIdleLock);
  GIdleHook = std::move(Hook);
}

// ---- handlers ------------------------------------------------------------------------------

void TIdIOHandlerStack::SetTransparentProxy(TIdCustomTransparentProxy* V) {
  if (FTransparentProxy == V) return;
  if (FTransparentProxy) FTransparentProxy->RemoveFreeNotification(this);
  FTransparentProxy = V;
  if (V) V->FreeNotification(this);
}

void TIdIOHandlerStack::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FTransparentProxy) FTransparentProxy = nullptr;
}

// ---- reply ---------------------------------------------------------------------------------

std::string TIdHTTPResponse::HeaderValue(const std::string& Name) const {
  for (const auto& Line : FRawHeaders) {
    const auto Colon = Line.find(':');
    if (Colon != std::string::npos && strcasecmp(Trim(Line.substr(0, Colon)).c_str(), Name.c_str()) == 0)
      return Trim(Line.substr(Colon + 1));
  }
  return "";
}

std::string TIdHTTPResponse::ContentType() const {
  const std::string V = HeaderValue("Content-Type");
  return Trim(V.substr(0, V.find(';')));
}

std::string TIdHTTPResponse::CharSet() const {
  const std::string V = HeaderValue("Content-Type");
  size_t P = V.find(';');
  while (P != std::string::npos) {
    const size_t Next = V.find(';', P + 1);
    const std::string Param = Trim(V.substr(P + 1, Next == std::string::npos ? std::string::npos : Next - P - 1));
    const auto Eq = Param.find('=');
    if (Eq != std::string::npos && strcasecmp(Trim(Param.substr(0, Eq)).c_str(), "charset") == 0) {
      std::string Value = Trim(Param.substr(Eq + 1));
      if (Value.size() >= 2 && Value.front() == '"' && Value.back() == '"') Value = Value.substr(1, Value.size() - 2);
      return Value;
    }
    P = Next;
  }
  return "";
}

void TIdHTTPResponse::Clear() {
  FResponseCode = 0;
  FResponseText.clear();
  FRawHeaders.Clear();
}

void TIdHTTPResponse::SetStatusLine(const std::string& Line) {
  FResponseText = Trim(Line);
  FRawHeaders.Clear();
  FResponseCode = 0;
  const auto Sp = FResponseText.find(' ');
  if (Sp != std::string::npos) FResponseCode = std::atoi(FResponseText.c_str() + Sp + 1);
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
std::string FormatSeconds(int Milliseconds) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%g s", Milliseconds / 1000.0);
  return Buf;
}

// The time limits of one transfer. A connection that moves no byte for StallTimeout ends it;
// so does one that moves fewer than StallMinBytes within a StallTimeout while bytes still
// trickle (a connection gone quiet is left to the first rule); and so does a transfer longer
// than TotalTimeout. A limit of 0 is none.
class TTransferClock {
public:
  TTransferClock(int StallTimeout, int64_t StallMinBytes, int TotalTimeout)
      : FStall(StallTimeout), FStallMinBytes(StallMinBytes), FTotal(TotalTimeout),
        FStarted(TClock::now()), FWindowStart(FStarted) {}

  TClock::time_point Started() const { return FStarted; }

  // The failure that ends the transfer now, or none. Called between steps with when a byte
  // last moved and how many moved so far.
  std::exception_ptr Expired(TClock::time_point LastActivity, int64_t MovedBytes) {
    const auto Now = TClock::now();
    if (auto Failure = QuietTooLong(Now, LastActivity)) return Failure;
    if (auto Failure = TooSlow(Now, LastActivity, MovedBytes)) return Failure;
    return TookTooLong(Now);
  }

private:
  std::exception_ptr QuietTooLong(TClock::time_point Now, TClock::time_point LastActivity) const {
    if (FStall <= 0 || Now - LastActivity < std::chrono::milliseconds(FStall)) return nullptr;
    return std::make_exception_ptr(EIdReadTimeout(
        "The connection moved no data for " + FormatSeconds(FStall) + "; the request was ended."));
  }

  // The least rate is judged per StallTimeout window.
  std::exception_ptr TooSlow(TClock::time_point Now, TClock::time_point LastActivity, int64_t MovedBytes) {
    if (FStall <= 0 || Now - FWindowStart < std::chrono::milliseconds(FStall)) return nullptr;
    const bool Trickling = Now - LastActivity < std::chrono::milliseconds(FStall) / 2;
    if (MovedBytes - FWindowBytes < FStallMinBytes && Trickling)
      return std::make_exception_ptr(EIdReadTimeout(
          "The connection moved fewer than " + std::to_string(FStallMinBytes) + " bytes in " +
          FormatSeconds(FStall) + "; the request was ended."));
    FWindowStart = Now;
    FWindowBytes = MovedBytes;
    return nullptr;
  }

  std::exception_ptr TookTooLong(TClock::time_point Now) const {
    if (FTotal <= 0 || Now - FStarted < std::chrono::milliseconds(FTotal)) return nullptr;
    return std::make_exception_ptr(EIdReadTimeout(
        "The request took longer than its time limit of " + FormatSeconds(FTotal) + "."));
  }

  int FStall;
  int64_t FStallMinBytes;
  int FTotal;
  TClock::time_point FStarted, FWindowStart;
  int64_t FWindowBytes = 0;
};

} // namespace

struct TIdHTTP::TTransfer {
  explicit TTransfer(TIdHTTP* AOwner) : Owner(AOwner) {}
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
  int64_t MovedBytes = 0;  // sent and received, for the least rate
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

  bool IsErrorStatus(int Code) const { return Code >= 400 || (RaiseOnNon2xx && (Code < 200 || Code > 299)); }

  void FlushLog() {
    if (LogDirection != 0 && !LogBuffer.empty())
      if (auto* I = Intercept()) {
        if (LogDirection == 1) I->Send(LogBuffer);
        else I->Receive(LogBuffer);
      }
    LogBuffer.clear();
    LogDirection = 0;
  }

  void Log(int Direction, const char* Data, size_t Size, bool Header) {
    auto* I = Intercept();
    if (!I) return;
    if (PendingConnect) {
      PendingConnect = false;
      FlushLog();
      I->Connect();
    }
    if (Direction != LogDirection) FlushLog();
    LogDirection = Direction;
    std::string Piece(Data, Size);
    LogBuffer += Header && Direction == 1 ? MaskCredentialHeaders(Piece) : Piece;
    if (LogBuffer.size() >= 65536 && !I->WantsWholeRuns()) {
      FlushLog();
      LogDirection = Direction;
    }
  }

  // The steps of a request (see TIdHTTP::DoRequest).
  void ChooseTrust(bool IsHTTPS);
  void Begin(const std::string& URL, TStream* ASource, TStream* ASink);
  void SetTransportSecurity();
  void SetMethodAndBody(const std::string& Method, TStream* Body);
  TTransferOutcome Run();
  void RaiseOutcome(const TTransferOutcome& Outcome) const;

  // Transport callbacks; User is the transfer.
  static size_t WriteCallback(char* Ptr, size_t Size, size_t N, void* User);
  static size_t ReadCallback(char* Buffer, size_t Size, size_t N, void* User);
  static int SeekCallback(void* User, curl_off_t Offset, int Origin);
  static size_t HeaderCallback(char* Buffer, size_t Size, size_t N, void* User);
  static int DebugCallback(CURL*, curl_infotype Type, char* Data, size_t Size, void* User);
  static int PrereqCallback(void* User, char*, char*, int, int);
  static curl_socket_t OpenSocketCallback(void* User, curlsocktype, curl_sockaddr* Address);
  static int CloseSocketCallback(void* User, curl_socket_t Socket);
  static CURLcode SSLContextCallback(CURL*, void* SSLContext, void* User);

private:
  void SetCommonOptions(const std::string& URL);
  void SetBody(const std::string& Method, TStream& Body, bool Prepared);
  bool Perform(TTransferClock& Clock);
  bool Step(int& Running);
  CURLcode DoneResult();
};

size_t TIdHTTP::TTransfer::WriteCallback(char* Ptr, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TTransfer*>(User);
  const size_t Bytes = Size * N;
  if (T->AbortRequested) return 0;
  T->LastActivity = TClock::now();
  T->MovedBytes += static_cast<int64_t>(Bytes);
  T->ReplyBytes += static_cast<int64_t>(Bytes);
  if (T->MaxReplySize > 0 && T->ReplyBytes > T->MaxReplySize) {
    if (!T->Failure)
      T->Failure = std::make_exception_ptr(EIdReplyTooLarge(
          "The reply is larger than the limit of " + std::to_string(T->MaxReplySize) + " bytes."));
    return 0;
  }
  try {
    if (T->IsErrorStatus(T->Owner->Response().ResponseCode())) T->ErrorBody.append(Ptr, Bytes);
    else if (T->Sink) T->Sink->WriteBuffer(Ptr, static_cast<int64_t>(Bytes));
  } catch (...) {
    T->Failure = std::current_exception();
    return 0;
  }
  return T->AbortRequested ? 0 : Bytes;
}

size_t TIdHTTP::TTransfer::ReadCallback(char* Buffer, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TTransfer*>(User);
  if (T->AbortRequested) return CURL_READFUNC_ABORT;
  try {
    const auto Read = static_cast<size_t>(T->Source->Read(Buffer, static_cast<int64_t>(Size * N)));
    if (Read > 0) {
      T->LastActivity = TClock::now();
      T->MovedBytes += static_cast<int64_t>(Read);
    }
    return Read;
  } catch (...) {
    T->Failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int TIdHTTP::TTransfer::SeekCallback(void* User, curl_off_t Offset, int Origin) {
  auto* T = static_cast<TTransfer*>(User);
  if (Origin != SEEK_SET || Offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    T->Source->Seek(0, TSeekOrigin::soBeginning);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
}

size_t TIdHTTP::TTransfer::HeaderCallback(char* Buffer, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TTransfer*>(User);
  const size_t Bytes = Size * N;
  T->LastActivity = TClock::now();
  T->MovedBytes += static_cast<int64_t>(Bytes);
  std::string Line(Buffer, Bytes);
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
  if (Line.rfind("HTTP/", 0) == 0) T->Owner->Response().SetStatusLine(Line);
  else if (!Line.empty()) T->Owner->Response().Headers().Add(Line);
  return Bytes;
}

int TIdHTTP::TTransfer::DebugCallback(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
  auto* T = static_cast<TTransfer*>(User);
  try {
    switch (Type) {
      case CURLINFO_HEADER_OUT: T->Log(1, Data, Size, true); break;
      case CURLINFO_DATA_OUT: T->Log(1, Data, Size, false); break;
      case CURLINFO_HEADER_IN:
      case CURLINFO_DATA_IN: T->Log(2, Data, Size, false); break;
      default: break;
    }
  } catch (...) {
    if (!T->Failure) T->Failure = std::current_exception();
    T->AbortRequested = true;
  }
  return 0;
}

// The connection (with its TLS handshake and proxy tunnel) stands: the request goes out next.
int TIdHTTP::TTransfer::PrereqCallback(void* User, char*, char*, int, int) {
  static_cast<TTransfer*>(User)->LastActivity = TClock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t TIdHTTP::TTransfer::OpenSocketCallback(void* User, curlsocktype, curl_sockaddr* Address) {
  auto* T = static_cast<TTransfer*>(User);
  const curl_socket_t S = socket(Address->family, Address->socktype, Address->protocol);
  if (S != CURL_SOCKET_BAD) {
    ++T->OpenSockets;
    T->PendingConnect = true;
  }
  return S;
}

int TIdHTTP::TTransfer::CloseSocketCallback(void* User, curl_socket_t Socket) {
  auto* T = static_cast<TTransfer*>(User);
  --T->OpenSockets;
  if (auto* I = T->Intercept()) {
    try {
      T->FlushLog();
      if (!T->PendingConnect) I->Disconnect();
    } catch (...) {
    }
  }
  T->PendingConnect = false;
  return close(Socket);
}

namespace {

// The ALPN protocol list in its wire form (each id after its length byte); ids that are empty
// or longer than 255 bytes are left out.
std::string ALPNWire(const std::vector<std::string>& Protocols) {
  std::string Wire;
  for (const auto& P : Protocols) {
    if (P.empty() || P.size() > 255) continue;
    Wire += static_cast<char>(P.size());
    Wire += P;
  }
  return Wire;
}

// Makes the handshake check the server certificate against Host: an address against the
// certificate's IP entries, a name against its DNS names.
bool SetHostToCheck(SSL_CTX* Ctx, const std::string& Host) {
  X509_VERIFY_PARAM* Param = SSL_CTX_get0_param(Ctx);
  return X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str()) == 1 ||
         X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), Host.size()) == 1;
}

} // namespace

// Gives each new TLS connection the shared store of its trusted authorities, offers the
// configured ALPN protocol ids and names the host the server certificate must match when it is
// not the URL's.
CURLcode TIdHTTP::TTransfer::SSLContextCallback(CURL*, void* SSLContext, void* User) {
  auto* T = static_cast<TTransfer*>(User);
  auto* Ctx = static_cast<SSL_CTX*>(SSLContext);
  if (!T->TrustError.empty()) return CURLE_SSL_CACERT_BADFILE;
  if (T->Trust) {
    // The context holds its own reference: the shared store outlives the transfer if need be.
    if (X509_STORE_up_ref(T->Trust->Store()) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(Ctx, T->Trust->Store());
  }
  if (!T->HostToCheck.empty() && !SetHostToCheck(Ctx, T->HostToCheck)) return CURLE_SSL_CONNECT_ERROR;
  const std::string Wire = ALPNWire(T->ALPN);
  if (!Wire.empty() &&
      SSL_CTX_set_alpn_protos(Ctx, reinterpret_cast<const unsigned char*>(Wire.data()),
                              static_cast<unsigned int>(Wire.size())) != 0)
    return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

namespace {

const TIdSSLIOHandlerSocketOpenSSL& DefaultSSLHandler() {
  static const TIdSSLIOHandlerSocketOpenSSL Defaults;
  return Defaults;
}

// The TLS settings of a request: the handler's when it is a TLS handler, else the defaults.
const TIdSSLOptions& SSLOptionsOf(const TIdSSLIOHandlerSocketOpenSSL* SSL) {
  return SSL ? SSL->SSLOptions() : DefaultSSLHandler().SSLOptions();
}

[[noreturn]] void RaiseTransferError(CURLcode Code, const char* ErrorBuffer) {
  const std::string Msg = ErrorBuffer[0] ? ErrorBuffer : curl_easy_strerror(Code);
  switch (Code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
      throw EIdSocketError(Msg);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      throw EIdTLSError(Msg);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      throw EIdHTTPProtocolError(Msg);
    default:
      throw EIdException(Msg);
  }
}

// Raises the exception of a reply with an error status: the status line, the body and the
// wait the server asks for (Retry-After in seconds).
[[noreturn]] void RaiseStatusError(const TIdHTTPResponse& Reply, const std::string& Body) {
  EIdHTTPProtocolException Error(Reply.ResponseCode(), Reply.ResponseText(), Body);
  const std::string Wait = Trim(Reply.HeaderValue("Retry-After"));
  if (!Wait.empty() && Wait.size() <= 6 && Wait.find_first_not_of("0123456789") == std::string::npos)
    Error.SetRetryAfter(std::stoi(Wait));
  throw Error;
}

// Every header line is checked before anything is sent: none may split into several.
void CheckRequestHeaders(const TIdHTTPRequest& Request) {
  CheckHeaderLine("User-Agent: " + Request.UserAgent());
  CheckHeaderLine("Accept: " + Request.Accept());
  CheckHeaderLine("Content-Type: " + Request.ContentType());
  CheckHeaderLine("Cache-Control: " + Request.CacheControl());
  for (const auto& Line : Request.CustomHeaders()) CheckHeaderLine(Line);
}

void RequireOpenSSL() {
  if (LoadOpenSSLLibrary()) return;
  std::string Msg = "Could not load SSL library.";
  for (const auto& F : OpenSSLLoadFailures()) Msg += " " + F;
  throw EIdOSSLCouldNotLoadSSLLibrary(Msg);
}

// The TLS versions offered: the contiguous range of the chosen ones.
void SetTLSVersions(CURL* E, const TIdSSLOptions& Opt) {
  int Lo = 2, Hi = 2;
  Opt.OfferedRange(Lo, Hi);
  static const long Min[] = {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_TLSv1_2,
                             CURL_SSLVERSION_TLSv1_3};
  static const long Max[] = {CURL_SSLVERSION_MAX_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1,
                             CURL_SSLVERSION_MAX_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_3};
  curl_easy_setopt(E, CURLOPT_SSLVERSION, Min[Lo] | Max[Hi]);
}

// The host the server certificate is checked against when the handler names one other than
// the request's (while peers are verified); empty otherwise.
std::string OtherHostToCheck(const TIdSSLIOHandlerSocketOpenSSL* SSL, const std::string& RequestHost) {
  if (!SSL || !SSL->SSLOptions().VerifyPeer || SSL->URIToCheck().empty()) return "";
  std::string Host = TIdURI(SSL->URIToCheck()).Host();
  if (strcasecmp(Host.c_str(), RequestHost.c_str()) == 0) return "";
  return Host;
}

// The client certificate and key, with the password the handler is asked for.
void SetClientCertificate(CURL* E, const TIdSSLIOHandlerSocketOpenSSL* SSL, const TIdSSLOptions& Opt) {
  if (!Opt.CertFile.empty()) curl_easy_setopt(E, CURLOPT_SSLCERT, Opt.CertFile.c_str());
  if (!Opt.KeyFile.empty()) curl_easy_setopt(E, CURLOPT_SSLKEY, Opt.KeyFile.c_str());
  if (!SSL || (Opt.CertFile.empty() && Opt.KeyFile.empty()) || !SSL->OnGetPassword) return;
  std::string Password;
  SSL->OnGetPassword(Password);
  curl_easy_setopt(E, CURLOPT_KEYPASSWD, Password.c_str()); // copied by the library
}

void SetProxyCredentials(CURL* E, const TIdCustomTransparentProxy& Proxy) {
  if (Proxy.Username().empty()) return;
  curl_easy_setopt(E, CURLOPT_PROXYUSERNAME, Proxy.Username().c_str());
  curl_easy_setopt(E, CURLOPT_PROXYPASSWORD, Proxy.Password().c_str());
}

void SetSocksProxy(CURL* E, const TIdSocksInfo& Socks) {
  long Type = CURLPROXY_SOCKS5_HOSTNAME;
  switch (Socks.Version()) {
    case TSocksVersion::svSocks4: Type = CURLPROXY_SOCKS4; break;
    case TSocksVersion::svSocks4A: Type = CURLPROXY_SOCKS4A; break;
    default: break;
  }
  curl_easy_setopt(E, CURLOPT_PROXYTYPE, Type);
  curl_easy_setopt(E, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
  // SOCKS 5 sends credentials only when told to authenticate; the other versions always.
  if (Socks.Authentication() == TSocksAuthentication::saUsernamePassword ||
      Socks.Version() != TSocksVersion::svSocks5)
    SetProxyCredentials(E, Socks);
}

// An HTTP proxy is always asked for a tunnel (CONNECT), for plain requests too.
void SetConnectProxy(CURL* E, const TIdCustomTransparentProxy& Proxy) {
  curl_easy_setopt(E, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(E, CURLOPT_HTTPPROXYTUNNEL, 1L);
  if (Proxy.Username().empty()) return;
  curl_easy_setopt(E, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  SetProxyCredentials(E, Proxy);
}

// The handler's transparent proxy wins over the environment's proxy variables.
void SetProxy(CURL* E, const TIdIOHandlerStack* Handler) {
  const TIdCustomTransparentProxy* Proxy = Handler ? Handler->TransparentProxy() : nullptr;
  if (!Proxy || !Proxy->Enabled()) return;
  const bool V6 = Proxy->Host().find(':') != std::string::npos;
  const std::string HostPort = (V6 ? "[" + Proxy->Host() + "]" : Proxy->Host()) + ":" + std::to_string(Proxy->Port());
  curl_easy_setopt(E, CURLOPT_PROXY, HostPort.c_str());
  curl_easy_setopt(E, CURLOPT_NOPROXY, "");
  if (const auto* Socks = dynamic_cast<const TIdSocksInfo*>(Proxy)) SetSocksProxy(E, *Socks);
  else SetConnectProxy(E, *Proxy);
}

// A multipart body fixes its boundary now; a multipart type of the request's names it.
void PrepareMultipart(TIdMultiPartFormDataStream& Body, TIdHTTPRequest& Request) {
  Body.PrepareForSend(); // may choose another boundary: the header must name the final one
  if (Request.ContentType().rfind("multipart/form-data", 0) == 0) Request.SetContentType(Body.RequestContentType());
}

// A request without a body: POST still says it sends none, HEAD asks for no reply body.
void SetBodilessMethod(CURL* E, const std::string& Method) {
  if (Method == "POST") {
    curl_easy_setopt(E, CURLOPT_POST, 1L);
    curl_easy_setopt(E, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(E, CURLOPT_POSTFIELDS, "");
  } else if (Method == "HEAD") {
    curl_easy_setopt(E, CURLOPT_NOBODY, 1L);
  } else if (Method != "GET") {
    curl_easy_setopt(E, CURLOPT_CUSTOMREQUEST, Method.c_str());
  }
}

void AppendHeader(THeaderList& List, const std::string& Line) {
  if (curl_slist* Head = curl_slist_append(List.get(), Line.c_str())) {
    (void)List.release(); // the same list, one line longer (or a new one)
    List.reset(Head);
  }
}

// "Name: Value"; with an empty value "Name:", which keeps the transport from sending its own.
std::string OwnHeaderLine(const std::string& Name, const std::string& Value) {
  return Value.empty() ? Name + ":" : Name + ": " + Value;
}

// The request's header lines: its own values, then the custom lines (which replace same-named
// ones); and its Basic credentials.
THeaderList SetHeaderLines(CURL* E, const TIdHTTPRequest& Request) {
  const TStringList& Custom = Request.CustomHeaders();
  THeaderList Headers;
  if (!Request.UserAgent().empty() && !HasCustomHeader(Custom, "User-Agent"))
    curl_easy_setopt(E, CURLOPT_USERAGENT, Request.UserAgent().c_str());
  // An empty Accept sends none (the transport would otherwise send "Accept: */*").
  if (!HasCustomHeader(Custom, "Accept")) AppendHeader(Headers, OwnHeaderLine("Accept", Request.Accept()));
  // Without a type of the caller's the request names none (the transport would make one up
  // for POST).
  if (!HasCustomHeader(Custom, "Content-Type"))
    AppendHeader(Headers, OwnHeaderLine("Content-Type", Request.ContentType()));
  if (!Request.CacheControl().empty() && !HasCustomHeader(Custom, "Cache-Control"))
    AppendHeader(Headers, "Cache-Control: " + Request.CacheControl());
  AppendHeader(Headers, "Expect:");
  for (const auto& Line : Custom)
    if (!Trim(Line).empty()) AppendHeader(Headers, Line);
  curl_easy_setopt(E, CURLOPT_HTTPHEADER, Headers.get());
  if (Request.BasicAuthentication() && !Request.Username().empty()) {
    curl_easy_setopt(E, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(E, CURLOPT_USERNAME, Request.Username().c_str());
    curl_easy_setopt(E, CURLOPT_PASSWORD, Request.Password().c_str());
  }
  return Headers;
}

} // namespace

// ---- request steps -------------------------------------------------------------------------

// Chooses the authorities of an HTTPS request's peer verification. A connection or TLS session
// verified with other authorities (other files, or the same files before they changed) must not
// serve this request, and the transport cannot tell them apart: they are dropped.
void TIdHTTP::TTransfer::ChooseTrust(bool IsHTTPS) {
  Trust.reset();
  TrustError.clear();
  if (!IsHTTPS) return;
  RequireOpenSSL();
  const TIdSSLOptions& Opt = SSLOptionsOf(dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(Owner->FIOHandler));
  if (Opt.VerifyPeer) Trust = SharedTrustStore(DefaultTrustFiles(Opt.RootCertFile, Opt.AdditionalRootCertFile), TrustError);
  const bool Chosen = Trust || !TrustError.empty();
  if (Chosen && TrustInUse && Trust != TrustInUse) Close();
  if (Chosen) TrustInUse = Trust;
}

// Readies the handles for a new request: the state of the last one is forgotten and the
// options every request has are set.
void TIdHTTP::TTransfer::Begin(const std::string& URL, TStream* ASource, TStream* ASink) {
  if (!Multi) Multi = curl_multi_init();
  if (!Easy) Easy = curl_easy_init();
  if (!Multi || !Easy) throw EIdException("Out of resources for an HTTP request");
  curl_easy_reset(Easy);
  ErrorBuffer[0] = 0;
  AbortRequested = false;
  Failure = nullptr;
  ErrorBody.clear();
  Source = ASource;
  Sink = ASink;
  ReplyBytes = 0;
  MaxReplySize = Owner->FMaxReplySize;
  RaiseOnNon2xx = Owner->FRaiseOnNon2xx;
  ALPN.clear();
  HostToCheck.clear();
  SetCommonOptions(URL);
}

void TIdHTTP::TTransfer::SetCommonOptions(const std::string& URL) {
  CURL* E = Easy;
  curl_easy_setopt(E, CURLOPT_URL, URL.c_str());
  curl_easy_setopt(E, CURLOPT_ERRORBUFFER, ErrorBuffer);
  curl_easy_setopt(E, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(E, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(E, CURLOPT_FOLLOWLOCATION, Owner->FHandleRedirects ? 1L : 0L);
  curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(E, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(E, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(E, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(E, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  curl_easy_setopt(E, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(E, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
  curl_easy_setopt(E, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(E, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl_easy_setopt(E, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(E, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(E, CURLOPT_PROTOCOLS_STR, "http,https");
  if (Owner->FIntercept) {
    curl_easy_setopt(E, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(E, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(E, CURLOPT_DEBUGDATA, this);
  }
}

void TIdHTTP::TTransfer::SetTransportSecurity() {
  CURL* E = Easy;
  const auto* SSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(Owner->FIOHandler);
  const TIdSSLOptions& Opt = SSLOptionsOf(SSL);
  SetTLSVersions(E, Opt);
  HostToCheck = OtherHostToCheck(SSL, Owner->FURL.Host());
  curl_easy_setopt(E, CURLOPT_SSL_VERIFYPEER, Opt.VerifyPeer ? 1L : 0L);
  // Another host to check is checked by the TLS library during the handshake instead.
  curl_easy_setopt(E, CURLOPT_SSL_VERIFYHOST, Opt.VerifyPeer && HostToCheck.empty() ? 2L : 0L);
  // The authorities (the caller's root file, else SSL_CERT_FILE / SSL_CERT_DIR, else the
  // system store; and an added file) are read once per process into a store every connection
  // shares, not by the transport for each connection: it is told of none.
  curl_easy_setopt(E, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(E, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  curl_easy_setopt(E, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  SetClientCertificate(E, SSL, Opt);
  if (SSL) ALPN.assign(SSL->ALPNProtocols().begin(), SSL->ALPNProtocols().end());
  if (!ALPN.empty()) curl_easy_setopt(E, CURLOPT_SSL_ENABLE_ALPN, 0L);
  if (Owner->FOfferHTTP2 && ALPN.empty())
    curl_easy_setopt(E, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)); // kept at 1.1 without it
  if (!ALPN.empty() || !HostToCheck.empty() || Trust || !TrustError.empty()) {
    curl_easy_setopt(E, CURLOPT_SSL_CTX_FUNCTION, SSLContextCallback);
    curl_easy_setopt(E, CURLOPT_SSL_CTX_DATA, this);
  }
}

void TIdHTTP::TTransfer::SetMethodAndBody(const std::string& Method, TStream* Body) {
  auto* Multipart = dynamic_cast<TIdMultiPartFormDataStream*>(Body);
  if (Multipart) PrepareMultipart(*Multipart, Owner->FRequest);
  if (Body) SetBody(Method, *Body, Multipart != nullptr);
  else SetBodilessMethod(Easy, Method);
}

// The body is read from its start (a prepared multipart body is there already), and again
// from there when the transport must resend it.
void TIdHTTP::TTransfer::SetBody(const std::string& Method, TStream& Body, bool Prepared) {
  CURL* E = Easy;
  if (!Prepared) Body.Seek(0, TSeekOrigin::soBeginning);
  curl_easy_setopt(E, CURLOPT_POST, 1L);
  curl_easy_setopt(E, CURLOPT_READFUNCTION, ReadCallback);
  curl_easy_setopt(E, CURLOPT_READDATA, this);
  curl_easy_setopt(E, CURLOPT_SEEKFUNCTION, SeekCallback);
  curl_easy_setopt(E, CURLOPT_SEEKDATA, this);
  const int64_t BodySize = Body.Size();
  curl_easy_setopt(E, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(BodySize));
  // A large body (an upload) goes out in larger steps: fewer reads and sends per byte.
  if (BodySize > (1 << 20)) curl_easy_setopt(E, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
  if (Method != "POST") curl_easy_setopt(E, CURLOPT_CUSTOMREQUEST, Method.c_str());
}

// Runs the transfer to its end; a transfer that stopped midway leaves the connection unusable,
// so it is closed.
TTransferOutcome TIdHTTP::TTransfer::Run() {
  TTransferOutcome Outcome;
  InTransfer = true;
  TTransferClock Clock(Owner->FStallTimeout, Owner->FStallMinBytes, Owner->FTotalTimeout);
  LastActivity = Clock.Started();
  MovedBytes = 0;
  curl_multi_add_handle(Multi, Easy);
  try {
    Outcome.TimedOut = !Perform(Clock);
    Outcome.Result = DoneResult();
  } catch (...) {
    InTransfer = false;
    curl_multi_remove_handle(Multi, Easy);
    Close(); // the connection is in an unknown state
    throw;
  }
  InTransfer = false;
  curl_multi_remove_handle(Multi, Easy);
  FlushLog();
  Outcome.Aborted = AbortRequested;
  if (Outcome.Aborted || Outcome.TimedOut) Close();
  return Outcome;
}

// Steps the transfer until it ends, calling the idle hooks between steps; false when a time
// limit ended it (Failure then says which).
bool TIdHTTP::TTransfer::Perform(TTransferClock& Clock) {
  const TIdIdleHook Global = CurrentIdleHook();
  int Running = 1;
  while (Running) {
    // The clocks are read between steps, so a step that moved bytes counts as activity.
    if (auto Expired = Clock.Expired(LastActivity, MovedBytes)) {
      Failure = Expired;
      return false;
    }
    if (!Step(Running) || !Running || AbortRequested) break;
    curl_multi_poll(Multi, nullptr, 0, 50, nullptr);
    if (Owner->OnIdle) Owner->OnIdle();
    if (Global) Global();
  }
  return true;
}

// The transport reads and writes the connection only inside this step (its callbacks never
// raise).
bool TIdHTTP::TTransfer::Step(int& Running) {
  if (Owner->FIOHandler) Owner->FIOHandler->BeginReadWrite();
  const CURLMcode Code = curl_multi_perform(Multi, &Running);
  if (Owner->FIOHandler) Owner->FIOHandler->EndReadWrite();
  return Code == CURLM_OK;
}

CURLcode TIdHTTP::TTransfer::DoneResult() {
  CURLcode Result = CURLE_OK;
  int Left = 0;
  while (CURLMsg* Msg = curl_multi_info_read(Multi, &Left))
    if (Msg->msg == CURLMSG_DONE && Msg->easy_handle == Easy) Result = Msg->data.result;
  return Result;
}

// Raises what ended the transfer: a callback's failure or a time limit, Disconnect, a transport
// error, or an error status of the reply; returns for any other reply.
void TIdHTTP::TTransfer::RaiseOutcome(const TTransferOutcome& Outcome) const {
  if (Failure) std::rethrow_exception(Failure);
  if (Outcome.Aborted) throw EIdSilentException("Connection closed gracefully.");
  if (Outcome.Result == CURLE_SSL_CACERT_BADFILE && !TrustError.empty()) throw EIdTLSError(TrustError);
  if (Outcome.Result != CURLE_OK) RaiseTransferError(Outcome.Result, ErrorBuffer);
  const TIdHTTPResponse& Reply = Owner->FResponse;
  if (IsErrorStatus(Reply.ResponseCode())) RaiseStatusError(Reply, ErrorBody);
}

// ---- client --------------------------------------------------------------------------------

TIdHTTP::TIdHTTP(TComponent* AOwner) : TComponent(AOwner) { GlobalInit(); }

TIdHTTP::~TIdHTTP() {
  if (FTransfer) {
    FTransfer->Close();
    FTransfer->Owner = nullptr;
  }
  SetIOHandler(nullptr);
  SetIntercept(nullptr);
}

void TIdHTTP::SetIOHandler(TIdIOHandlerStack* V) {
  if (FIOHandler == V) return;
  if (FIOHandler) FIOHandler->RemoveFreeNotification(this);
  FIOHandler = V;
  if (V) V->FreeNotification(this);
}

void TIdHTTP::SetIntercept(TIdConnectionIntercept* V) {
  if (FIntercept == V) return;
  if (FTransfer) FTransfer->FlushLog();
  if (FIntercept) FIntercept->RemoveFreeNotification(this);
  FIntercept = V;
  if (V) V->FreeNotification(this);
}

void TIdHTTP::Notification(TComponent* AComponent, TOperation Operation) {
  TComponent::Notification(AComponent, Operation);
  if (Operation != TOperation::opRemove) return;
  if (AComponent == FIOHandler) FIOHandler = nullptr;
  if (AComponent == FIntercept) FIntercept = nullptr;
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

std::string TIdHTTP::DecodeReplyText(const std::string& Bytes, const std::string& CharSet) {
  if (CharSet.empty() || strcasecmp(CharSet.c_str(), "utf-8") == 0 || strcasecmp(CharSet.c_str(), "utf8") == 0 ||
      strcasecmp(CharSet.c_str(), "us-ascii") == 0)
    return Bytes;
  if (strcasecmp(CharSet.c_str(), "iso-8859-1") == 0 || strcasecmp(CharSet.c_str(), "latin1") == 0) {
    std::string Out;
    Out.reserve(Bytes.size());
    for (unsigned char C : Bytes) {
      if (C < 0x80) {
        Out += static_cast<char>(C);
      } else {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
      }
    }
    return Out;
  }
  const iconv_t Opened = iconv_open("UTF-8", CharSet.c_str());
  if (Opened == reinterpret_cast<iconv_t>(-1)) return Bytes;
  const TklvCHandle<void, iconv_close> Cd(Opened);
  std::string Out(Bytes.size() * 4 + 16, '\0');
  char* In = const_cast<char*>(Bytes.data());
  size_t InLeft = Bytes.size();
  char* OutP = Out.data();
  size_t OutLeft = Out.size();
  const size_t R = iconv(Cd.get(), &In, &InLeft, &OutP, &OutLeft);
  if (R == static_cast<size_t>(-1)) return Bytes;
  Out.resize(Out.size() - OutLeft);
  return Out;
}

void TIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                        TStream* AResponseContent) {
  CheckRequestHeaders(FRequest);
  const std::string URL = LowerScheme(AURL);
  FURL = TIdURI(URL);
  FResponse.Clear();
  const bool IsHTTPS = URL.rfind("https:", 0) == 0;
  if (!FTransfer) FTransfer = std::make_unique<TTransfer>(this);
  TTransfer& T = *FTransfer;
  T.ChooseTrust(IsHTTPS);
  T.Begin(URL, ASource, AResponseContent);
  if (IsHTTPS) T.SetTransportSecurity();
  SetProxy(T.Easy, FIOHandler);
  T.SetMethodAndBody(AMethod, ASource);
  const THeaderList Headers = SetHeaderLines(T.Easy, FRequest);
  T.RaiseOutcome(T.Run());
}
std::string TIdHTTP::DoRequestText(const std::string& AMethod, const std::string& AURL, TStream* ASource) {
  TMemoryStream Reply;
  DoRequest(AMethod, AURL, ASource, &Reply);
  return DecodeReplyText(Reply.Bytes(), FResponse.CharSet());
}

std::string TIdHTTP::Get(const std::string& AURL) { return DoRequestText("GET", AURL, nullptr); }
void TIdHTTP::Get(const std::string& AURL, TStream& R) { DoRequest("GET", AURL, nullptr, &R); }
std::string TIdHTTP::Post(const std::string& AURL, TStream& S) { return DoRequestText("POST", AURL, &S); }
void TIdHTTP::Post(const std::string& AURL, TStream& S, TStream& R) { DoRequest("POST", AURL, &S, &R); }

void TIdHTTP::UseMultipartContentType(TIdMultiPartFormDataStream& ASource) {
  FRequest.SetContentType(ASource.RequestContentType()); // its final boundary is set when sent
  // The multipart type with its boundary must reach the wire.
  TStringList& Custom = FRequest.CustomHeaders();
  for (int I = Custom.Count() - 1; I >= 0; --I)
    if (strcasecmp(HeaderName(Custom[I]).c_str(), "Content-Type") == 0) Custom.Delete(I);
}

std::string TIdHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream& ASource) {
  UseMultipartContentType(ASource);
  return DoRequestText("POST", AURL, &ASource);
}

void TIdHTTP::Post(const std::string& AURL, TIdMultiPartFormDataStream& ASource, TStream& R) {
  UseMultipartContentType(ASource);
  DoRequest("POST", AURL, &ASource, &R);
}

std::string TIdHTTP::Put(const std::string& AURL, TStream& S) { return DoRequestText("PUT", AURL, &S); }
void TIdHTTP::Put(const std::string& AURL, TStream& S, TStream& R) { DoRequest("PUT", AURL, &S, &R); }
std::string TIdHTTP::Patch(const std::string& AURL, TStream& S) { return DoRequestText("PATCH", AURL, &S); }
void TIdHTTP::Patch(const std::string& AURL, TStream& S, TStream& R) { DoRequest("PATCH", AURL, &S, &R); }
std::string TIdHTTP::Delete(const std::string& AURL) { return DoRequestText("DELETE", AURL, nullptr); }
std::string TIdHTTP::Delete(const std::string& AURL, TStream& S) { return DoRequestText("DELETE", AURL, &S); }
void TIdHTTP::Delete(const std::string& AURL, TStream* S, TStream& R) { DoRequest("DELETE", AURL, S, &R); }

} // namespace klv
