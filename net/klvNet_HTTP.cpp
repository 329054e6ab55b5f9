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
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>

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

std::string Trim(const std::string& S) {
  size_t B = 0, E = S.size();
  while (B < E && std::isspace(static_cast<unsigned char>(S[B]))) ++B;
  while (E > B && std::isspace(static_cast<unsigned char>(S[E - 1]))) --E;
  return S.substr(B, E - B);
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

// "1.5 s" style: milliseconds as seconds without trailing zeros.
std::string FormatSeconds(int Milliseconds) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%g s", Milliseconds / 1000.0);
  return Buf;
}

std::string LowerScheme(const std::string& URL) {
  const auto P = URL.find("://");
  if (P == std::string::npos) return URL;
  std::string Out = URL;
  for (size_t I = 0; I < P; ++I) Out[I] = static_cast<char>(std::tolower(static_cast<unsigned char>(Out[I])));
  return Out;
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

struct TIdHTTP::TTransfer {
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
  std::chrono::steady_clock::time_point LastActivity;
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

  ~TTransfer() { Close(); }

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
};

namespace {

bool IsErrorStatus(const TIdHTTP::TTransfer& T, int Code) {
  return Code >= 400 || (T.RaiseOnNon2xx && (Code < 200 || Code > 299));
}

size_t WriteCallback(char* Ptr, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  const size_t Bytes = Size * N;
  if (T->AbortRequested) return 0;
  T->LastActivity = std::chrono::steady_clock::now();
  T->MovedBytes += static_cast<int64_t>(Bytes);
  T->ReplyBytes += static_cast<int64_t>(Bytes);
  if (T->MaxReplySize > 0 && T->ReplyBytes > T->MaxReplySize) {
    if (!T->Failure)
      T->Failure = std::make_exception_ptr(EIdReplyTooLarge(
          "The reply is larger than the limit of " + std::to_string(T->MaxReplySize) + " bytes."));
    return 0;
  }
  try {
    if (IsErrorStatus(*T, T->Owner->Response().ResponseCode())) T->ErrorBody.append(Ptr, Bytes);
    else if (T->Sink) T->Sink->WriteBuffer(Ptr, static_cast<int64_t>(Bytes));
  } catch (...) {
    T->Failure = std::current_exception();
    return 0;
  }
  return T->AbortRequested ? 0 : Bytes;
}

size_t ReadCallback(char* Buffer, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  if (T->AbortRequested) return CURL_READFUNC_ABORT;
  try {
    const auto Read = static_cast<size_t>(T->Source->Read(Buffer, static_cast<int64_t>(Size * N)));
    if (Read > 0) {
      T->LastActivity = std::chrono::steady_clock::now();
      T->MovedBytes += static_cast<int64_t>(Read);
    }
    return Read;
  } catch (...) {
    T->Failure = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

int SeekCallback(void* User, curl_off_t Offset, int Origin) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  if (Origin != SEEK_SET || Offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  try {
    T->Source->Seek(0, TSeekOrigin::soBeginning);
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
}

size_t HeaderCallback(char* Buffer, size_t Size, size_t N, void* User) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  const size_t Bytes = Size * N;
  T->LastActivity = std::chrono::steady_clock::now();
  T->MovedBytes += static_cast<int64_t>(Bytes);
  std::string Line(Buffer, Bytes);
  while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) Line.pop_back();
  if (Line.rfind("HTTP/", 0) == 0) T->Owner->Response().SetStatusLine(Line);
  else if (!Line.empty()) T->Owner->Response().Headers().Add(Line);
  return Bytes;
}

int DebugCallback(CURL*, curl_infotype Type, char* Data, size_t Size, void* User) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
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
int PrereqCallback(void* User, char*, char*, int, int) {
  static_cast<TIdHTTP::TTransfer*>(User)->LastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OpenSocketCallback(void* User, curlsocktype, curl_sockaddr* Address) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  const curl_socket_t S = socket(Address->family, Address->socktype, Address->protocol);
  if (S != CURL_SOCKET_BAD) {
    ++T->OpenSockets;
    T->PendingConnect = true;
  }
  return S;
}

int CloseSocketCallback(void* User, curl_socket_t Socket) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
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

// Gives each new TLS connection the shared store of its trusted authorities, offers the
// configured ALPN protocol ids and names the host the server certificate must match when it is
// not the URL's.
CURLcode SSLContextCallback(CURL*, void* SSLContext, void* User) {
  auto* T = static_cast<TIdHTTP::TTransfer*>(User);
  auto* Ctx = static_cast<SSL_CTX*>(SSLContext);
  if (!T->TrustError.empty()) return CURLE_SSL_CACERT_BADFILE;
  if (T->Trust) {
    // The context holds its own reference: the shared store outlives the transfer if need be.
    if (X509_STORE_up_ref(T->Trust->Store()) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_cert_store(Ctx, T->Trust->Store());
  }
  if (!T->HostToCheck.empty()) {
    X509_VERIFY_PARAM* Param = SSL_CTX_get0_param(Ctx);
    const char* Host = T->HostToCheck.c_str();
    // An address is matched against the certificate's IP entries, a name against its DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(Param, Host) != 1 &&
        X509_VERIFY_PARAM_set1_host(Param, Host, T->HostToCheck.size()) != 1)
      return CURLE_SSL_CONNECT_ERROR;
  }
  std::string Wire;
  for (const auto& P : T->ALPN) {
    if (P.empty() || P.size() > 255) continue;
    Wire += static_cast<char>(P.size());
    Wire += P;
  }
  if (!Wire.empty() &&
      SSL_CTX_set_alpn_protos(Ctx, reinterpret_cast<const unsigned char*>(Wire.data()),
                              static_cast<unsigned int>(Wire.size())) != 0)
    return CURLE_SSL_CONNECT_ERROR;
  return CURLE_OK;
}

const TIdSSLIOHandlerSocketOpenSSL& DefaultSSLHandler() {
  static const TIdSSLIOHandlerSocketOpenSSL Defaults;
  return Defaults;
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

} // namespace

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
  iconv_t Cd = iconv_open("UTF-8", CharSet.c_str());
  if (Cd == reinterpret_cast<iconv_t>(-1)) return Bytes;
  std::string Out(Bytes.size() * 4 + 16, '\0');
  char* In = const_cast<char*>(Bytes.data());
  size_t InLeft = Bytes.size();
  char* OutP = Out.data();
  size_t OutLeft = Out.size();
  const size_t R = iconv(Cd, &In, &InLeft, &OutP, &OutLeft);
  iconv_close(Cd);
  if (R == static_cast<size_t>(-1)) return Bytes;
  Out.resize(Out.size() - OutLeft);
  return Out;
}

void TIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                        TStream* AResponseContent) {
  // Header lines are checked first: nothing is sent when one would split into several.
  CheckHeaderLine("User-Agent: " + FRequest.UserAgent());
  CheckHeaderLine("Accept: " + FRequest.Accept());
  CheckHeaderLine("Content-Type: " + FRequest.ContentType());
  CheckHeaderLine("Cache-Control: " + FRequest.CacheControl());
  for (const auto& Line : FRequest.CustomHeaders()) CheckHeaderLine(Line);

  const std::string URL = LowerScheme(AURL);
  FURL = TIdURI(URL);
  FResponse.Clear();
  const bool IsHTTPS = URL.rfind("https:", 0) == 0;

  if (!FTransfer) {
    FTransfer = std::make_unique<TTransfer>();
    FTransfer->Owner = this;
  }
  TTransfer& T = *FTransfer;
  T.Trust.reset();
  T.TrustError.clear();
  if (IsHTTPS) {
    if (!LoadOpenSSLLibrary()) {
      std::string Msg = "Could not load SSL library.";
      for (const auto& F : OpenSSLLoadFailures()) Msg += " " + F;
      throw EIdOSSLCouldNotLoadSSLLibrary(Msg);
    }
    const auto* SSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FIOHandler);
    const auto& Opt = SSL ? SSL->SSLOptions() : DefaultSSLHandler().SSLOptions();
    if (Opt.VerifyPeer)
      T.Trust = SharedTrustStore(DefaultTrustFiles(Opt.RootCertFile, Opt.AdditionalRootCertFile), T.TrustError);
    // A connection or TLS session verified with other authorities (other files, or the same
    // files before they changed) must not serve this request, and the transport cannot tell
    // them apart: they are dropped.
    if ((T.Trust || !T.TrustError.empty()) && T.TrustInUse && T.Trust != T.TrustInUse) T.Close();
    if (T.Trust || !T.TrustError.empty()) T.TrustInUse = T.Trust;
  }
  if (!T.Multi) T.Multi = curl_multi_init();
  if (!T.Easy) T.Easy = curl_easy_init();
  if (!T.Multi || !T.Easy) throw EIdException("Out of resources for an HTTP request");
  CURL* E = T.Easy;
  curl_easy_reset(E);
  T.ErrorBuffer[0] = 0;
  T.AbortRequested = false;
  T.Failure = nullptr;
  T.ErrorBody.clear();
  T.Source = ASource;
  T.Sink = AResponseContent;
  T.ReplyBytes = 0;
  T.MaxReplySize = FMaxReplySize;
  T.RaiseOnNon2xx = FRaiseOnNon2xx;
  T.ALPN.clear();
  T.HostToCheck.clear();

  curl_easy_setopt(E, CURLOPT_URL, URL.c_str());
  curl_easy_setopt(E, CURLOPT_ERRORBUFFER, T.ErrorBuffer);
  curl_easy_setopt(E, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(E, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(E, CURLOPT_FOLLOWLOCATION, FHandleRedirects ? 1L : 0L);
  curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(E, CURLOPT_WRITEDATA, &T);
  curl_easy_setopt(E, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(E, CURLOPT_HEADERDATA, &T);
  curl_easy_setopt(E, CURLOPT_OPENSOCKETFUNCTION, OpenSocketCallback);
  curl_easy_setopt(E, CURLOPT_OPENSOCKETDATA, &T);
  curl_easy_setopt(E, CURLOPT_CLOSESOCKETFUNCTION, CloseSocketCallback);
  curl_easy_setopt(E, CURLOPT_CLOSESOCKETDATA, &T);
  curl_easy_setopt(E, CURLOPT_PREREQFUNCTION, PrereqCallback);
  curl_easy_setopt(E, CURLOPT_PREREQDATA, &T);
  curl_easy_setopt(E, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(E, CURLOPT_PROTOCOLS_STR, "http,https");
  if (FIntercept) {
    curl_easy_setopt(E, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(E, CURLOPT_DEBUGFUNCTION, DebugCallback);
    curl_easy_setopt(E, CURLOPT_DEBUGDATA, &T);
  }

  // Transport security.
  if (IsHTTPS) {
    const auto* SSL = dynamic_cast<TIdSSLIOHandlerSocketOpenSSL*>(FIOHandler);
    const auto& Opt = SSL ? SSL->SSLOptions() : DefaultSSLHandler().SSLOptions();
    int Lo = 2, Hi = 2;
    Opt.OfferedRange(Lo, Hi);
    static const long Min[] = {CURL_SSLVERSION_TLSv1_0, CURL_SSLVERSION_TLSv1_1, CURL_SSLVERSION_TLSv1_2,
                               CURL_SSLVERSION_TLSv1_3};
    static const long Max[] = {CURL_SSLVERSION_MAX_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1,
                               CURL_SSLVERSION_MAX_TLSv1_2, CURL_SSLVERSION_MAX_TLSv1_3};
    curl_easy_setopt(E, CURLOPT_SSLVERSION, Min[Lo] | Max[Hi]);
    if (SSL && Opt.VerifyPeer && !SSL->URIToCheck().empty()) {
      const std::string Host = TIdURI(SSL->URIToCheck()).Host();
      if (strcasecmp(Host.c_str(), FURL.Host().c_str()) != 0) T.HostToCheck = Host;
    }
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYPEER, Opt.VerifyPeer ? 1L : 0L);
    // Another host to check is checked by the TLS library during the handshake instead.
    curl_easy_setopt(E, CURLOPT_SSL_VERIFYHOST, Opt.VerifyPeer && T.HostToCheck.empty() ? 2L : 0L);
    // The authorities (the caller's root file, else SSL_CERT_FILE / SSL_CERT_DIR, else the
    // system store; and an added file) are read once per process into a store every connection
    // shares, not by the transport for each connection: it is told of none.
    curl_easy_setopt(E, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    curl_easy_setopt(E, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    curl_easy_setopt(E, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!Opt.CertFile.empty()) curl_easy_setopt(E, CURLOPT_SSLCERT, Opt.CertFile.c_str());
    if (!Opt.KeyFile.empty()) curl_easy_setopt(E, CURLOPT_SSLKEY, Opt.KeyFile.c_str());
    if (SSL && (!Opt.CertFile.empty() || !Opt.KeyFile.empty()) && SSL->OnGetPassword) {
      std::string Password;
      SSL->OnGetPassword(Password);
      curl_easy_setopt(E, CURLOPT_KEYPASSWD, Password.c_str()); // copied by the library
    }
    if (SSL && SSL->ALPNProtocols().Count() > 0) {
      for (const auto& P : SSL->ALPNProtocols()) T.ALPN.push_back(P);
      curl_easy_setopt(E, CURLOPT_SSL_ENABLE_ALPN, 0L);
    }
    if (FOfferHTTP2 && T.ALPN.empty())
      curl_easy_setopt(E, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS)); // kept at 1.1 without it
    if (!T.ALPN.empty() || !T.HostToCheck.empty() || T.Trust || !T.TrustError.empty()) {
      curl_easy_setopt(E, CURLOPT_SSL_CTX_FUNCTION, SSLContextCallback);
      curl_easy_setopt(E, CURLOPT_SSL_CTX_DATA, &T);
    }
  }

  // Proxy: the handler's transparent proxy wins over the environment.
  TIdCustomTransparentProxy* Proxy = FIOHandler ? FIOHandler->TransparentProxy() : nullptr;
  if (Proxy && Proxy->Enabled()) {
    const bool V6 = Proxy->Host().find(':') != std::string::npos;
    const std::string HostPort =
        (V6 ? "[" + Proxy->Host() + "]" : Proxy->Host()) + ":" + std::to_string(Proxy->Port());
    curl_easy_setopt(E, CURLOPT_PROXY, HostPort.c_str());
    curl_easy_setopt(E, CURLOPT_NOPROXY, "");
    long Type = CURLPROXY_HTTP;
    if (auto* Socks = dynamic_cast<TIdSocksInfo*>(Proxy)) {
      switch (Socks->Version()) {
        case TSocksVersion::svSocks4: Type = CURLPROXY_SOCKS4; break;
        case TSocksVersion::svSocks4A: Type = CURLPROXY_SOCKS4A; break;
        default: Type = CURLPROXY_SOCKS5_HOSTNAME; break;
      }
      curl_easy_setopt(E, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
      if (Socks->Authentication() == TSocksAuthentication::saUsernamePassword || Socks->Version() != TSocksVersion::svSocks5) {
        if (!Proxy->Username().empty()) {
          curl_easy_setopt(E, CURLOPT_PROXYUSERNAME, Proxy->Username().c_str());
          curl_easy_setopt(E, CURLOPT_PROXYPASSWORD, Proxy->Password().c_str());
        }
      }
    } else {
      curl_easy_setopt(E, CURLOPT_HTTPPROXYTUNNEL, 1L);
      if (!Proxy->Username().empty()) {
        curl_easy_setopt(E, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(E, CURLOPT_PROXYUSERNAME, Proxy->Username().c_str());
        curl_easy_setopt(E, CURLOPT_PROXYPASSWORD, Proxy->Password().c_str());
      }
    }
    curl_easy_setopt(E, CURLOPT_PROXYTYPE, Type);
  }

  // Method and body.
  auto* Multipart = dynamic_cast<TIdMultiPartFormDataStream*>(ASource);
  if (Multipart) {
    Multipart->PrepareForSend(); // may choose another boundary: the header must name the final one
    if (FRequest.ContentType().rfind("multipart/form-data", 0) == 0)
      FRequest.SetContentType(Multipart->RequestContentType());
  }
  if (ASource) {
    if (!Multipart) ASource->Seek(0, TSeekOrigin::soBeginning);
    curl_easy_setopt(E, CURLOPT_POST, 1L);
    curl_easy_setopt(E, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(E, CURLOPT_READDATA, &T);
    curl_easy_setopt(E, CURLOPT_SEEKFUNCTION, SeekCallback);
    curl_easy_setopt(E, CURLOPT_SEEKDATA, &T);
    const int64_t BodySize = ASource->Size();
    curl_easy_setopt(E, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(BodySize));
    // A large body (an upload) goes out in larger steps: fewer reads and sends per byte.
    if (BodySize > (1 << 20)) curl_easy_setopt(E, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    if (AMethod != "POST") curl_easy_setopt(E, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  } else if (AMethod == "POST") {
    curl_easy_setopt(E, CURLOPT_POST, 1L);
    curl_easy_setopt(E, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(E, CURLOPT_POSTFIELDS, "");
  } else if (AMethod == "HEAD") {
    curl_easy_setopt(E, CURLOPT_NOBODY, 1L);
  } else if (AMethod != "GET") {
    curl_easy_setopt(E, CURLOPT_CUSTOMREQUEST, AMethod.c_str());
  }

  // Header lines: the request's own, then the custom lines (which replace same-named ones).
  const TStringList& Custom = FRequest.CustomHeaders();
  curl_slist* Headers = nullptr;
  auto AddHeader = [&](const std::string& Line) {
    if (curl_slist* N = curl_slist_append(Headers, Line.c_str())) Headers = N;
  };
  if (!FRequest.UserAgent().empty() && !HasCustomHeader(Custom, "User-Agent"))
    curl_easy_setopt(E, CURLOPT_USERAGENT, FRequest.UserAgent().c_str());
  // An empty Accept sends none (the transport would otherwise send "Accept: */*").
  if (!HasCustomHeader(Custom, "Accept"))
    AddHeader(FRequest.Accept().empty() ? "Accept:" : "Accept: " + FRequest.Accept());
  // Without a type of the caller's the request names none (the transport would make one up
  // for POST).
  if (!HasCustomHeader(Custom, "Content-Type"))
    AddHeader(FRequest.ContentType().empty() ? "Content-Type:" : "Content-Type: " + FRequest.ContentType());
  if (!FRequest.CacheControl().empty() && !HasCustomHeader(Custom, "Cache-Control"))
    AddHeader("Cache-Control: " + FRequest.CacheControl());
  AddHeader("Expect:");
  for (const auto& Line : Custom)
    if (!Trim(Line).empty()) AddHeader(Line);
  curl_easy_setopt(E, CURLOPT_HTTPHEADER, Headers);
  if (FRequest.BasicAuthentication() && !FRequest.Username().empty()) {
    curl_easy_setopt(E, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(E, CURLOPT_USERNAME, FRequest.Username().c_str());
    curl_easy_setopt(E, CURLOPT_PASSWORD, FRequest.Password().c_str());
  }

  // Run the transfer, calling the idle hooks while it is in progress.
  CURLcode Result = CURLE_OK;
  T.InTransfer = true;
  const auto Started = std::chrono::steady_clock::now();
  T.LastActivity = Started;
  T.MovedBytes = 0;
  // The least rate is judged per StallTimeout: a window that moved fewer than StallMinBytes ends
  // the request while bytes still trickle; a connection gone quiet is left to the rule above.
  auto WindowStart = Started;
  int64_t WindowBytes = 0;
  bool TimedOut = false;
  curl_multi_add_handle(T.Multi, E);
  try {
    const TIdIdleHook Global = CurrentIdleHook();
    int Running = 1;
    while (Running) {
      // The clocks are read between steps, so a step that moved bytes counts as activity.
      const auto Now = std::chrono::steady_clock::now();
      if (FStallTimeout > 0 && Now - T.LastActivity >= std::chrono::milliseconds(FStallTimeout)) {
        T.Failure = std::make_exception_ptr(EIdReadTimeout(
            "The connection moved no data for " + FormatSeconds(FStallTimeout) + "; the request was ended."));
        TimedOut = true;
        break;
      }
      if (FStallTimeout > 0 && Now - WindowStart >= std::chrono::milliseconds(FStallTimeout)) {
        const int64_t Moved = T.MovedBytes - WindowBytes;
        if (Moved < FStallMinBytes && Now - T.LastActivity < std::chrono::milliseconds(FStallTimeout) / 2) {
          T.Failure = std::make_exception_ptr(EIdReadTimeout(
              "The connection moved fewer than " + std::to_string(FStallMinBytes) + " bytes in " +
              FormatSeconds(FStallTimeout) + "; the request was ended."));
          TimedOut = true;
          break;
        }
        WindowStart = Now;
        WindowBytes = T.MovedBytes;
      }
      if (FTotalTimeout > 0 && Now - Started >= std::chrono::milliseconds(FTotalTimeout)) {
        T.Failure = std::make_exception_ptr(EIdReadTimeout(
            "The request took longer than its time limit of " + FormatSeconds(FTotalTimeout) + "."));
        TimedOut = true;
        break;
      }
      // The transport reads and writes the connection only inside this step (its callbacks
      // never raise).
      if (FIOHandler) FIOHandler->BeginReadWrite();
      const CURLMcode Step = curl_multi_perform(T.Multi, &Running);
      if (FIOHandler) FIOHandler->EndReadWrite();
      if (Step != CURLM_OK) break;
      if (!Running) break;
      if (T.AbortRequested) break;
      curl_multi_poll(T.Multi, nullptr, 0, 50, nullptr);
      if (OnIdle) OnIdle();
      if (Global) Global();
    }
    int Left = 0;
    while (CURLMsg* Msg = curl_multi_info_read(T.Multi, &Left))
      if (Msg->msg == CURLMSG_DONE && Msg->easy_handle == E) Result = Msg->data.result;
  } catch (...) {
    T.InTransfer = false;
    curl_multi_remove_handle(T.Multi, E);
    curl_slist_free_all(Headers);
    T.Close(); // the connection is in an unknown state
    throw;
  }
  T.InTransfer = false;
  curl_multi_remove_handle(T.Multi, E);
  curl_slist_free_all(Headers);
  T.FlushLog();
  const bool Aborted = T.AbortRequested;
  if (Aborted || TimedOut) T.Close(); // the transfer stopped midway: the connection is unusable

  if (T.Failure) std::rethrow_exception(T.Failure);
  if (Aborted) throw EIdSilentException("Connection closed gracefully.");
  if (Result == CURLE_SSL_CACERT_BADFILE && !T.TrustError.empty()) throw EIdTLSError(T.TrustError);
  if (Result != CURLE_OK) RaiseTransferError(Result, T.ErrorBuffer);
  if (IsErrorStatus(T, FResponse.ResponseCode())) {
    EIdHTTPProtocolException Error(FResponse.ResponseCode(), FResponse.ResponseText(), T.ErrorBody);
    const std::string Wait = Trim(FResponse.HeaderValue("Retry-After"));
    if (!Wait.empty() && Wait.size() <= 6 && Wait.find_first_not_of("0123456789") == std::string::npos)
      Error.SetRetryAfter(std::stoi(Wait));
    throw Error;
  }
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
