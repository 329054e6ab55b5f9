#include "http/klvHTTP_Client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

#include "base/klvStrUtils.h"

namespace klv {

// ---- option classes ------------------------------------------------------------------------

void TklvHttpLogFile::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHttpLogFile*>(&Source)) {
    TklvHttpLogFile_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

// Every property but VerifyDepth, which the HTTP client does not apply.
void TklvIdHTTPTLS_Options::Assign(const TPersistent& Source) {
  const int Depth = VerifyDepth();
  TklvTCPTLS_Options::Assign(Source);
  SetVerifyDepth(Depth);
  if (auto* S = dynamic_cast<const TklvIdHTTPTLS_Options*>(&Source)) TklvIdHTTPTLS_Options_Values::operator=(*S);
}

void TklvHTTPAuthentication_Token::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTPAuthentication_Token*>(&Source)) {
    SetOAuth(S->FOAuth);
    SetJWT(S->FJWT);
    FReadTimeout = S->FReadTimeout;
    return;
  }
  TPersistent::Assign(Source);
}

void TklvHTTPAuthentication_Token::SetOAuth(TklvHTTPComponentClientAuthToken_Base* V) {
  if (FOAuth == V) return;
  if (FOAuth && FOwner && FOAuth != FJWT) FOAuth->RemoveFreeNotification(FOwner);
  FOAuth = V;
  if (V && FOwner) V->FreeNotification(FOwner);
}

void TklvHTTPAuthentication_Token::SetJWT(TklvHTTPComponentClientAuthToken_Base* V) {
  if (FJWT == V) return;
  if (FJWT && FOwner && FJWT != FOAuth) FJWT->RemoveFreeNotification(FOwner);
  FJWT = V;
  if (V && FOwner) V->FreeNotification(FOwner);
}

void TklvHTTPAuthentication_Token::ComponentRemoved(TComponent* AComponent) {
  if (AComponent == FOAuth) FOAuth = nullptr;
  if (AComponent == FJWT) FJWT = nullptr;
}

void TklvIdHTTPAuthentication_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvIdHTTPAuthentication_Options*>(&Source)) {
    FToken.Assign(S->FToken);
    return;
  }
  TPersistent::Assign(Source);
}

// ---- the component -------------------------------------------------------------------------

TklvIdHTTP::TklvIdHTTP(TComponent* AOwner)
    : TIdHTTP(AOwner), FLogOptions(std::make_unique<TklvHttpLogFile>()),
      FTLSOptions(std::make_unique<TklvIdHTTPTLS_Options>()),
      FAuthentication(std::make_unique<TklvIdHTTPAuthentication_Options>(this)),
      FProxy(std::make_unique<TklvHTTPProxy_Options>()) {
  Request().SetUserAgent(std::string("Mozilla/5.0 (klvNetKit ") + klvVersion + ")");
}

TklvIdHTTP::~TklvIdHTTP() {
  // Close the connection while the log is still attached, so it records the disconnect.
  try {
    Disconnect();
  } catch (...) {
  }
  SetIntercept(nullptr);
  FLogIntercept.reset();
  // Token components must not call back into a destroyed client.
  auto& Token = FAuthentication->Token();
  for (auto* C : {Token.OAuth(), Token.JWT()})
    if (C) {
      C->OnAuthToken = nullptr;
      C->OnAuthTokenError = nullptr;
    }
  Token.SetOAuth(nullptr);
  Token.SetJWT(nullptr);
  SetIOHandler(nullptr);
}

void TklvIdHTTP::Notification(TComponent* AComponent, TOperation Operation) {
  TIdHTTP::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && FAuthentication) FAuthentication->Token().ComponentRemoved(AComponent);
}

void TklvIdHTTP::SetTLSOptions(const TklvIdHTTPTLS_Options& V) {
  FTLSOptions->Assign(V);
  if (FTLSHandler && IOHandler() == FTLSHandler.get()) SetIOHandler(nullptr);
  FTLSHandler.reset(); // made again from the options by the next request
}

void TklvIdHTTP::SetLog(bool Value) {
  if (FLog && !Value) {
    SetIntercept(nullptr);
    FLogIntercept.reset();
  }
  FLog = Value;
}

std::string TklvIdHTTP::AuthToken() const {
  std::lock_guard L(FAuthTokenLock);
  return FAuthToken;
}

std::string TklvIdHTTP::AuthTokenType() const {
  std::lock_guard L(FAuthTokenLock);
  return FAuthTokenType;
}

void TklvIdHTTP::SetAuthToken(const std::string& Token, const std::string& TokenType,
                              std::chrono::system_clock::time_point Expiry) {
  std::lock_guard L(FAuthTokenLock);
  FAuthToken = Token;
  FAuthTokenType = TokenType;
  FAuthTokenExpiry = Expiry;
}

void TklvIdHTTP::OnGetPasswordEvent(std::string& Password) { Password = FTLSOptions->Password(); }

void TklvIdHTTP::OnAuthTokenEvent(TObject* Sender, const std::string& TokenType, const std::string& Token,
                                  const std::string& Data) {
  // A token that would split the Authorization line is a token failure, never sent.
  const std::string_view Bad("\r\n\0", 3);
  if (Token.find_first_of(Bad) != std::string::npos || TokenType.find_first_of(Bad) != std::string::npos) {
    OnAuthTokenErrorEvent(Sender, "invalid_token", "The token holds a line break or NUL character.", Data);
    return;
  }
  std::lock_guard L(FAuthTokenLock);
  FAuthTokenType = TokenType;
  FAuthToken = Token;
  if (auto* JWT = FAuthentication->Token().JWT(); !Token.empty() && JWT)
    FAuthTokenExpiry = std::chrono::system_clock::now() + std::chrono::milliseconds(JWT->AuthTokenRefreshAfter() * 1000);
}

// The error is kept and raised on the requesting thread by ApplyAuthToken: the token component
// may report from a thread of its own, where an exception would end the program.
void TklvIdHTTP::OnAuthTokenErrorEvent(TObject*, const std::string& Error, const std::string& ErrorDescription,
                                       const std::string&) {
  std::lock_guard L(FAuthTokenLock);
  FAuthTokenError = "Error " + Error + ". " + ErrorDescription;
}

void TklvIdHTTP::ApplyAuthToken() {
  auto& Opt = FAuthentication->Token();
  if (!Opt.OAuth() && !Opt.JWT()) return;
  std::unique_lock L(FAuthTokenLock);
  if (Opt.JWT() && std::chrono::system_clock::now() > FAuthTokenExpiry) FAuthToken.clear();
  if (FAuthToken.empty()) {
    FAuthTokenError.clear();
    L.unlock();
    auto* Source = Opt.OAuth() ? Opt.OAuth() : Opt.JWT();
    Source->OnAuthToken = [this](TObject* S, const std::string& Type, const std::string& Token, const std::string& Data) {
      OnAuthTokenEvent(S, Type, Token, Data);
    };
    Source->OnAuthTokenError = [this](TObject* S, const std::string& Error, const std::string& Description,
                                      const std::string& Data) { OnAuthTokenErrorEvent(S, Error, Description, Data); };
    Source->Start();
    const auto Start = std::chrono::steady_clock::now();
    L.lock();
    while (FAuthToken.empty() && FAuthTokenError.empty()) {
      const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
      if (Waited.count() >= static_cast<int64_t>(Opt.ReadTimeout())) break;
      L.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      L.lock();
    }
    if (!FAuthTokenError.empty()) {
      const std::string Msg = FAuthTokenError;
      FAuthTokenError.clear();
      throw Exception(Msg);
    }
  }
  if (FAuthToken.empty()) return;
  TStringList& Custom = Request().CustomHeaders();
  for (int I = Custom.Count() - 1; I >= 0; --I) {
    if (StartsText(Custom[I], "authorization")) Custom.Delete(I);
  }
  Custom.Add("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

std::unique_ptr<TklvIdLogFileClient> TklvIdHTTP::CreateLogWriter() { return std::make_unique<TklvIdLogFileClient>(); }

void TklvIdHTTP::PrepareLog() {
  if (!FLog) {
    SetIntercept(nullptr);
    FLogIntercept.reset();
    return;
  }
  if (FLogIntercept) return;
  auto Writer = CreateLogWriter();
  Writer->SetFilename(FLogOptions->FileName());
  Writer->SetReplaceCRLF(false);
  Writer->SetActive(true);
  FLogIntercept = std::move(Writer);
  SetIntercept(FLogIntercept.get());
}

void TklvIdHTTP::PrepareTLSHandler() {
  if (FTLSHandler) return;
  if (FTLSOptions->IOHandler() == iohSChannel)
    throw EIdTLSError("The SChannel TLS provider is not available on this platform; use iohOpenSSL.");
  auto H = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  H->SetPassThrough(false);
  FTLSOptions->OpenSSL_Options().Apply();
  auto& S = H->SSLOptions();
  // The chosen version is the lowest allowed, so TLS 1.3 is used where the server has it;
  // tlsUndefined allows TLS 1.0 and above.
  int Lowest = 0;
  switch (FTLSOptions->Version()) {
    case tls1_1: Lowest = 1; break;
    case tls1_2: Lowest = 2; break;
    case tls1_3: Lowest = 3; break;
    default: Lowest = 0; break;
  }
  for (int I = 0; I < 4; ++I) S.Versions[I] = I >= Lowest;
  H->ALPNProtocols().Assign(FTLSOptions->ALPNProtocols());
  S.RootCertFile = FTLSOptions->RootCertFile();
  S.AdditionalRootCertFile = FTLSOptions->AdditionalRootCertFile();
  S.CertFile = FTLSOptions->CertFile();
  S.KeyFile = FTLSOptions->KeyFile();
  S.VerifyPeer = FTLSOptions->VerifyCertificate();
  H->OnGetPassword = [this](std::string& Password) { OnGetPasswordEvent(Password); };
  FTLSHandler = std::move(H);
}

void TklvIdHTTP::PrepareProxy(TIdIOHandlerStack* Transport, const std::string& AURL, bool IsHTTPS) {
  if (FProxy->ProxyType() == pxyHTTP) {
    if (!FProxyHTTP) FProxyHTTP = std::make_unique<TIdConnectThroughHttpProxy>();
    FProxyHTTP->SetHost(FProxy->Host());
    FProxyHTTP->SetPort(FProxy->Port());
    FProxyHTTP->SetUsername(FProxy->Username());
    FProxyHTTP->SetPassword(FProxy->Password());
    FProxyHTTP->SetEnabled(true);
    Transport->SetTransparentProxy(FProxyHTTP.get());
    FProxySocks.reset();
  } else {
    if (!FProxySocks) FProxySocks = std::make_unique<TIdSocksInfo>();
    FProxySocks->SetHost(FProxy->Host());
    FProxySocks->SetPort(FProxy->Port());
    FProxySocks->SetUsername(FProxy->Username());
    FProxySocks->SetPassword(FProxy->Password());
    FProxySocks->SetAuthentication(FProxy->Username().empty() ? TSocksAuthentication::saNoAuthentication
                                                              : TSocksAuthentication::saUsernamePassword);
    FProxySocks->SetVersion(FProxy->ProxyType() == pxySocks4    ? TSocksVersion::svSocks4
                            : FProxy->ProxyType() == pxySocks4A ? TSocksVersion::svSocks4A
                                                                : TSocksVersion::svSocks5);
    FProxySocks->SetEnabled(true);
    Transport->SetTransparentProxy(FProxySocks.get());
    FProxyHTTP.reset();
  }
  // The certificate is checked against the host of this request, not the proxy's.
  if (IsHTTPS && FTLSOptions->VerifyCertificate() && FTLSHandler)
  {
    const std::string Host = TIdURI(AURL).Host();
    FTLSHandler->SetURIToCheck("http://" + (Host.find(':') == std::string::npos ? Host : "[" + Host + "]"));
  }
}

void TklvIdHTTP::ReleaseHandlers() {
  SetIOHandler(nullptr);
  FTLSHandler.reset();
  FProxyIOHandler.reset();
}

void TklvIdHTTP::DoRequest(const std::string& AMethod, const std::string& AURL, TStream* ASource,
                           TStream* AResponseContent) {
  ApplyAuthToken();
  PrepareLog();
  if (!StartsText(AURL, "https")) {
    ReleaseHandlers();
    if (FProxy->Enabled()) {
      FProxyIOHandler = std::make_unique<TIdIOHandlerStack>();
      PrepareProxy(FProxyIOHandler.get(), AURL, false);
      SetIOHandler(FProxyIOHandler.get());
    }
  } else {
    FProxyIOHandler.reset();
    PrepareTLSHandler();
    SetIOHandler(FTLSHandler.get());
    FTLSHandler->SetURIToCheck(""); // the request's host unless a proxy names it again
    if (FProxy->Enabled()) PrepareProxy(FTLSHandler.get(), AURL, true);
    else FTLSHandler->SetTransparentProxy(nullptr);
  }
  TIdHTTP::DoRequest(AMethod, AURL, ASource, AResponseContent);
}

void TklvIdHTTP::OnEventStreamWrite(const char* Buffer, int64_t Count) {
  const std::string_view Chunk(Buffer, static_cast<size_t>(Count));
  if (FKeepOtherReply && strcasecmp(Response().ContentType().c_str(), "text/event-stream") != 0) {
    FOtherReply.append(Chunk);
    return;
  }
  bool Cancel = false;
  if (OnSSEMessage) OnSSEMessage(this, std::string(Chunk), Cancel);
  if (OnSSEEvent && !Cancel)
    for (const auto& Event : FSSEReader.Feed(Chunk)) {
      OnSSEEvent(*this, Event, Cancel);
      if (Cancel) break;
    }
  if (Cancel) Disconnect();
}

TIdEventStream& TklvIdHTTP::PrepareEventStream(const std::string& aAccept, bool aKeepOtherReply) {
  Request().SetAccept(aAccept);
  Request().SetCacheControl("no-store");
  if (!FEventStream) {
    FEventStream = std::make_unique<TIdEventStream>();
    FEventStream->OnWrite = [this](const char* Buffer, int64_t Count) { OnEventStreamWrite(Buffer, Count); };
  }
  FSSEReader.Reset();
  FKeepOtherReply = aKeepOtherReply;
  FOtherReply.clear();
  return *FEventStream;
}

void TklvIdHTTP::GetSSE(const std::string& aURL, const std::string& aCharset) {
  TIdEventStream& Sink =
      PrepareEventStream(aCharset.empty() ? "text/event-stream" : "text/event-stream;charset=UTF-8", false);
  try {
    Get(aURL, Sink);
  } catch (const EIdSilentException&) {
  }
}

std::string TklvIdHTTP::PostSSE(const std::string& aURL, TStream& aSource) {
  TIdEventStream& Sink = PrepareEventStream("text/event-stream", true);
  try {
    if (auto* Multipart = dynamic_cast<TIdMultiPartFormDataStream*>(&aSource))
      Post(aURL, *Multipart, Sink);
    else
      Post(aURL, aSource, Sink);
  } catch (const EIdSilentException&) {
  }
  FKeepOtherReply = false;
  return std::move(FOtherReply);
}

} // namespace klv
