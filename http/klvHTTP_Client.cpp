/*
 * Implements the HTTP client component and its option classes. Every request passes through
 * DoRequest, which calls ApplyAuthToken, then PrepareLog, then picks a transport from the URL's
 * scheme and the proxy options, and only then hands over to TIdHTTP::DoRequest. The token
 * callbacks may arrive on another thread, so the token, its type, expiry and pending error are
 * touched only under FAuthTokenLock. GetSSE and PostSSE send the reply body into a TIdEventStream
 * whose writes reach OnEventStreamWrite, which feeds FSSEReader.
 */
#include "http/klvHTTP_Client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

#include "base/klvStrUtils.h"

namespace klv {

// ---- option classes ------------------------------------------------------------------------

void TklvHttpLogFile::Assign(const TPersistent& source) {
  // Copies every field of the values base at once; a source of any other class falls back to
  // TPersistent::Assign.
  if (auto* s = dynamic_cast<const TklvHttpLogFile*>(&source)) {
    TklvHttpLogFile_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// Every property but VerifyDepth, which the HTTP client does not apply.
void TklvIdHTTPTLS_Options::Assign(const TPersistent& source) {
  // VerifyDepth is saved before the base Assign overwrites it and put back after, so a depth of 4
  // stays 4 whatever the source holds.
  const int depth = VerifyDepth();
  TklvTCPTLS_Options::Assign(source);
  SetVerifyDepth(depth);
  // Only a source of this same class carries AdditionalRootCertFile; a plain TklvTCPTLS_Options
  // leaves the current one in place.
  if (auto* s = dynamic_cast<const TklvIdHTTPTLS_Options*>(&source)) TklvIdHTTPTLS_Options_Values::operator=(*s);
}

void TklvHTTPAuthentication_Token::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTPAuthentication_Token*>(&source)) {
    // Links go through the setters so the free notifications move to the new components rather
    // than being copied as raw pointers.
    SetOAuth(s->FOAuth);
    SetJWT(s->FJWT);
    FReadTimeout = s->FReadTimeout;
    return;
  }
  TPersistent::Assign(source);
}

void TklvHTTPAuthentication_Token::SetOAuth(TklvHTTPComponentClientAuthToken_Base* v) {
  if (FOAuth == v) return;
  // A component linked as JWT too keeps its notification, since that link still needs to hear of
  // its destruction.
  if (FOAuth && FOwner && FOAuth != FJWT) FOAuth->RemoveFreeNotification(FOwner);
  FOAuth = v;
  if (v && FOwner) v->FreeNotification(FOwner);
}

void TklvHTTPAuthentication_Token::SetJWT(TklvHTTPComponentClientAuthToken_Base* v) {
  if (FJWT == v) return;
  // The same rule as SetOAuth, with the roles of the two links swapped.
  if (FJWT && FOwner && FJWT != FOAuth) FJWT->RemoveFreeNotification(FOwner);
  FJWT = v;
  if (v && FOwner) v->FreeNotification(FOwner);
}

void TklvHTTPAuthentication_Token::ComponentRemoved(TComponent* aComponent) {
  // Both checks run, so a component linked as OAuth and JWT at once clears both links.
  if (aComponent == FOAuth) FOAuth = nullptr;
  if (aComponent == FJWT) FJWT = nullptr;
}

void TklvIdHTTPAuthentication_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvIdHTTPAuthentication_Options*>(&source)) {
    FToken.Assign(s->FToken);
    return;
  }
  TPersistent::Assign(source);
}

// ---- the component -------------------------------------------------------------------------

TklvIdHTTP::TklvIdHTTP(TComponent* aOwner)
    : TIdHTTP(aOwner),
      FLogOptions(std::make_unique<TklvHttpLogFile>()),
      FTLSOptions(std::make_unique<TklvIdHTTPTLS_Options>()),
      FAuthentication(std::make_unique<TklvIdHTTPAuthentication_Options>(this)),
      FProxy(std::make_unique<TklvHTTPProxy_Options>()) {
  Request().SetUserAgent(std::string("Mozilla/5.0 (klvNetKit ") + klvVersion + ")");
}

TklvIdHTTP::~TklvIdHTTP() {
  // Close the connection while the log is still attached, so it records the disconnect.
  try {
    // An exception from Disconnect is swallowed, since it must not leave the destructor.
    Disconnect();
  } catch (...) {
  }
  // The intercept is detached before the writer it points to is freed.
  SetIntercept(nullptr);
  FLogIntercept.reset();
  // Token components must not call back into a destroyed client.
  auto& token = FAuthentication->Token();
  // The lambdas set by ApplyAuthToken capture this; clearing them stops a late token callback from
  // reaching the destroyed client.
  for (auto* c : {token.OAuth(), token.JWT()})
    if (c) {
      c->OnAuthToken = nullptr;
      c->OnAuthTokenError = nullptr;
    }
  // Unlinking through the setters also removes the free notifications registered on the token
  // components.
  token.SetOAuth(nullptr);
  token.SetJWT(nullptr);
  SetIOHandler(nullptr);
}

void TklvIdHTTP::Notification(TComponent* aComponent, TOperation operation) {
  TIdHTTP::Notification(aComponent, operation);
  if (operation == TOperation::opRemove && FAuthentication) FAuthentication->Token().ComponentRemoved(aComponent);
}

void TklvIdHTTP::SetTLSOptions(const TklvIdHTTPTLS_Options& v) {
  FTLSOptions->Assign(v);
  // The IOHandler is cleared only when it is the TLS handler about to be freed, so a proxy stack
  // in use stays attached.
  if (FTLSHandler && IOHandler() == FTLSHandler.get()) SetIOHandler(nullptr);
  FTLSHandler.reset(); // made again from the options by the next request
}

void TklvIdHTTP::SetLog(bool value) {
  // Only turning logging off acts at once; turning it on waits for PrepareLog in the next request
  // to build the writer.
  if (FLog && !value) {
    SetIntercept(nullptr);
    FLogIntercept.reset();
  }
  FLog = value;
}

std::string TklvIdHTTP::AuthToken() const {
  // Copied under the lock, since OnAuthTokenEvent may write the token from another thread.
  std::lock_guard l(FAuthTokenLock);
  return FAuthToken;
}

std::string TklvIdHTTP::AuthTokenType() const {
  std::lock_guard l(FAuthTokenLock);
  return FAuthTokenType;
}

void TklvIdHTTP::SetAuthToken(const std::string& token, const std::string& tokenType,
                              std::chrono::system_clock::time_point expiry) {
  std::lock_guard l(FAuthTokenLock);
  FAuthToken = token;
  FAuthTokenType = tokenType;
  FAuthTokenExpiry = expiry;
}

void TklvIdHTTP::OnGetPasswordEvent(std::string& password) { password = FTLSOptions->Password(); }

void TklvIdHTTP::OnAuthTokenEvent(TObject* sender, const std::string& tokenType, const std::string& aToken,
                                  const std::string& data) {
  // A token that would split the Authorization line is a token failure, never sent.
  const std::string_view bad("\r\n\0", 3);
  // The error path returns before the lock is taken, because OnAuthTokenErrorEvent takes
  // FAuthTokenLock itself and std::mutex is not recursive.
  if (aToken.find_first_of(bad) != std::string::npos || tokenType.find_first_of(bad) != std::string::npos) {
    OnAuthTokenErrorEvent(sender, "invalid_token", "The token holds a line break or NUL character.", data);
    return;
  }
  std::lock_guard l(FAuthTokenLock);
  FAuthTokenType = tokenType;
  FAuthToken = aToken;
  // Only a non-empty token with a JWT component linked gets an expiry: AuthTokenRefreshAfter 3600
  // sets it one hour ahead, while 0 sets it to now, so the next request fetches again.
  if (auto* jwt = FAuthentication->Token().JWT(); !aToken.empty() && jwt)
    FAuthTokenExpiry =
        std::chrono::system_clock::now() + std::chrono::milliseconds(jwt->AuthTokenRefreshAfter() * 1000);
}

// The error is kept and raised on the requesting thread by ApplyAuthToken: the token component
// may report from a thread of its own, where an exception would end the program.
void TklvIdHTTP::OnAuthTokenErrorEvent(TObject*, const std::string& error, const std::string& errorDescription,
                                       const std::string&) {
  std::lock_guard l(FAuthTokenLock);
  // Only the latest error is kept; a second report overwrites the first.
  FAuthTokenError = "Error " + error + ". " + errorDescription;
}

void TklvIdHTTP::ApplyAuthToken() {
  auto& opt = FAuthentication->Token();
  // With no token component linked, the request keeps whatever Authorization line it already has.
  if (!opt.OAuth() && !opt.JWT()) return;
  std::unique_lock l(FAuthTokenLock);
  // A token past its expiry is dropped so that a fresh one is fetched below; without a JWT link
  // the expiry is never checked.
  if (opt.JWT() && std::chrono::system_clock::now() > FAuthTokenExpiry) FAuthToken.clear();
  if (FAuthToken.empty()) {
    FAuthTokenError.clear();
    // The lock is released before Start, because the component may report from inside Start and
    // its callbacks take the same lock.
    l.unlock();
    auto* source = opt.OAuth() ? opt.OAuth() : opt.JWT();
    source->OnAuthToken = [this](TObject* s, const std::string& type, const std::string& token,
                                 const std::string& data) { OnAuthTokenEvent(s, type, token, data); };
    source->OnAuthTokenError = [this](TObject* s, const std::string& error, const std::string& description,
                                      const std::string& data) { OnAuthTokenErrorEvent(s, error, description, data); };
    source->Start();
    const auto start = std::chrono::steady_clock::now();
    l.lock();
    // Polls every millisecond until a token or an error arrives or ReadTimeout milliseconds pass,
    // dropping the lock during each sleep so the callback can store its result; with ReadTimeout 0
    // the loop stops on its first pass.
    while (FAuthToken.empty() && FAuthTokenError.empty()) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (waited.count() >= static_cast<int64_t>(opt.ReadTimeout())) break;
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      l.lock();
    }
    // The error is cleared before it is raised, so it is not raised again on the next request.
    if (!FAuthTokenError.empty()) {
      const std::string msg = FAuthTokenError;
      FAuthTokenError.clear();
      throw Exception(msg);
    }
  }
  // After a timeout the token is still empty, and the request goes out without an Authorization
  // line.
  if (FAuthToken.empty()) return;
  TStringList& custom = Request().CustomHeaders();
  // Walks backwards so Delete does not shift the entries still to be checked; every matching line
  // is removed, so only the new one is sent.
  for (int i = custom.Count() - 1; i >= 0; --i) {
    if (StartsText(custom[i], "authorization")) custom.Delete(i);
  }
  custom.Add("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

std::unique_ptr<TklvIdLogFileClient> TklvIdHTTP::CreateLogWriter() { return std::make_unique<TklvIdLogFileClient>(); }

void TklvIdHTTP::PrepareLog() {
  if (!FLog) {
    SetIntercept(nullptr);
    FLogIntercept.reset();
    return;
  }
  // An existing writer is reused, so a new FileName in LogOptions applies only after logging is
  // turned off and on again.
  if (FLogIntercept) return;
  auto writer = CreateLogWriter();
  writer->SetFilename(FLogOptions->FileName());
  writer->SetReplaceCRLF(false);
  writer->SetActive(true);
  FLogIntercept = std::move(writer);
  SetIntercept(FLogIntercept.get());
}

void TklvIdHTTP::PrepareTLSHandler() {
  // Built once and reused until SetTLSOptions or ReleaseHandlers frees it.
  if (FTLSHandler) return;
  if (FTLSOptions->IOHandler() == iohSChannel)
    throw EIdTLSError("The SChannel TLS provider is not available on this platform; use iohOpenSSL.");
  auto h = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  h->SetPassThrough(false);
  FTLSOptions->OpenSSL_Options().Apply();
  auto& s = h->SSLOptions();
  // The chosen version is the lowest allowed, so TLS 1.3 is used where the server has it;
  // tlsUndefined allows TLS 1.0 and above.
  int lowest = 0;
  switch (FTLSOptions->Version()) {
  case tls1_1: lowest = 1; break;
  case tls1_2: lowest = 2; break;
  case tls1_3: lowest = 3; break;
  default: lowest = 0; break;
  }
  // Entries from lowest up to 3 are enabled: with tls1_2, lowest is 2, so entries 0 and 1 are
  // false and entries 2 and 3 are true.
  for (int i = 0; i < 4; ++i) s.Versions[i] = i >= lowest;
  h->ALPNProtocols().Assign(FTLSOptions->ALPNProtocols());
  s.RootCertFile = FTLSOptions->RootCertFile();
  s.AdditionalRootCertFile = FTLSOptions->AdditionalRootCertFile();
  s.CertFile = FTLSOptions->CertFile();
  s.KeyFile = FTLSOptions->KeyFile();
  s.VerifyPeer = FTLSOptions->VerifyCertificate();
  // The password is read from TLSOptions each time the library asks, so a later change to it is
  // seen.
  h->OnGetPassword = [this](std::string& password) { OnGetPasswordEvent(password); };
  FTLSHandler = std::move(h);
}

void TklvIdHTTP::PrepareProxy(TIdIOHandlerStack* transport, const std::string& aurl, bool isHttps) {
  // Every proxy type other than pxyHTTP is handled as SOCKS, and the object of the other kind is
  // freed.
  if (FProxy->ProxyType() == pxyHTTP) {
    if (!FProxyHTTP) FProxyHTTP = std::make_unique<TIdConnectThroughHttpProxy>();
    FProxyHTTP->SetHost(FProxy->Host());
    FProxyHTTP->SetPort(FProxy->Port());
    FProxyHTTP->SetUsername(FProxy->Username());
    FProxyHTTP->SetPassword(FProxy->Password());
    FProxyHTTP->SetEnabled(true);
    transport->SetTransparentProxy(FProxyHTTP.get());
    FProxySocks.reset();
  } else {
    if (!FProxySocks) FProxySocks = std::make_unique<TIdSocksInfo>();
    FProxySocks->SetHost(FProxy->Host());
    FProxySocks->SetPort(FProxy->Port());
    FProxySocks->SetUsername(FProxy->Username());
    FProxySocks->SetPassword(FProxy->Password());
    // With no username no authentication is offered; a username selects username and password.
    FProxySocks->SetAuthentication(FProxy->Username().empty() ? TSocksAuthentication::saNoAuthentication
                                                              : TSocksAuthentication::saUsernamePassword);
    FProxySocks->SetVersion(FProxy->ProxyType() == pxySocks4    ? TSocksVersion::svSocks4
                            : FProxy->ProxyType() == pxySocks4A ? TSocksVersion::svSocks4A
                                                                : TSocksVersion::svSocks5);
    FProxySocks->SetEnabled(true);
    transport->SetTransparentProxy(FProxySocks.get());
    FProxyHTTP.reset();
  }
  // The certificate is checked against the host of this request, not the proxy's.
  if (isHttps && FTLSOptions->VerifyCertificate() && FTLSHandler) {
    const std::string host = TIdURI(aurl).Host();
    FTLSHandler->SetURIToCheck("http://" + (host.find(':') == std::string::npos ? host : "[" + host + "]"));
  }
}

void TklvIdHTTP::ReleaseHandlers() {
  SetIOHandler(nullptr);
  FTLSHandler.reset();
  FProxyIOHandler.reset();
}

void TklvIdHTTP::DoRequest(const std::string& aMethod, const std::string& aurl, TStream* aSource,
                           TStream* aResponseContent) {
  ApplyAuthToken();
  PrepareLog();
  // A plain URL frees the TLS handler, so a later https request builds a new one.
  if (!StartsText(aurl, "https")) {
    ReleaseHandlers();
    if (FProxy->Enabled()) {
      // A fresh stack is made for each proxied plain request; without a proxy, no IOHandler is set
      // here.
      FProxyIOHandler = std::make_unique<TIdIOHandlerStack>();
      PrepareProxy(FProxyIOHandler.get(), aurl, false);
      SetIOHandler(FProxyIOHandler.get());
    }
  } else {
    FProxyIOHandler.reset();
    PrepareTLSHandler();
    SetIOHandler(FTLSHandler.get());
    FTLSHandler->SetURIToCheck(""); // the request's host unless a proxy names it again
    // The TLS handler carries the proxy itself; without one, any proxy left from an earlier
    // request is removed.
    if (FProxy->Enabled()) PrepareProxy(FTLSHandler.get(), aurl, true);
    else FTLSHandler->SetTransparentProxy(nullptr);
  }
  TIdHTTP::DoRequest(aMethod, aurl, aSource, aResponseContent);
}

void TklvIdHTTP::OnEventStreamWrite(const char* buffer, int64_t count) {
  const std::string_view chunk(buffer, static_cast<size_t>(count));
  // Content-Type is compared whole and without regard to case; in PostSSE a reply of another type
  // is collected and never reaches the handlers.
  if (FKeepOtherReply && strcasecmp(Response().ContentType().c_str(), "text/event-stream") != 0) {
    FOtherReply.append(chunk);
    return;
  }
  bool cancel = false;
  // OnSSEMessage sees each raw chunk first. The reader is fed only while OnSSEEvent is set and
  // nothing has cancelled, so events are not assembled otherwise.
  if (OnSSEMessage) OnSSEMessage(this, std::string(chunk), cancel);
  if (OnSSEEvent && !cancel)
    for (const auto& event : FSSEReader.Feed(chunk)) {
      OnSSEEvent(*this, event, cancel);
      // The remaining events of the chunk are dropped once a handler cancels.
      if (cancel) break;
    }
  if (cancel) Disconnect();
}

TIdEventStream& TklvIdHTTP::PrepareEventStream(const std::string& aAccept, bool aKeepOtherReply) {
  Request().SetAccept(aAccept);
  Request().SetCacheControl("no-store");
  // The stream and its write hook are made once and reused by every later call.
  if (!FEventStream) {
    FEventStream = std::make_unique<TIdEventStream>();
    FEventStream->OnWrite = [this](const char* buffer, int64_t count) { OnEventStreamWrite(buffer, count); };
  }
  FSSEReader.Reset();
  FKeepOtherReply = aKeepOtherReply;
  FOtherReply.clear();
  return *FEventStream;
}

void TklvIdHTTP::GetSSE(const std::string& aURL, const std::string& aCharset) {
  TIdEventStream& sink =
      PrepareEventStream(aCharset.empty() ? "text/event-stream" : "text/event-stream;charset=UTF-8", false);
  try {
    Get(aURL, sink);
  } catch (const EIdSilentException&) {
  }
}

std::string TklvIdHTTP::PostSSE(const std::string& aURL, TStream& aSource) {
  TIdEventStream& sink = PrepareEventStream("text/event-stream", true);
  try {
    // A multipart source is passed as such, so that the Post overload for form data is chosen.
    if (auto* multipart = dynamic_cast<TIdMultiPartFormDataStream*>(&aSource)) Post(aURL, *multipart, sink);
    else Post(aURL, aSource, sink);
  } catch (const EIdSilentException&) {
  }
  // Collecting stops and the kept reply is moved out to the caller; PrepareEventStream clears
  // FOtherReply again on the next call.
  FKeepOtherReply = false;
  return std::move(FOtherReply);
}

} // namespace klv
