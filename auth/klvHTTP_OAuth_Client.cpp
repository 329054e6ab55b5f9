/*
 * Implements the OAuth client's option objects and the start and stop of its local redirect
 * listener. Assign copies another options object of the same type whole and hands any other source
 * to TPersistent. GetURL and GetScope derive the redirect URL and the scope parameter from the
 * options. StartHTTPServer creates the listener on first use, then configures and binds it from
 * LocalServerOptions. StopHTTPServer and the destructor deactivate it.
 */
#include "auth/klvHTTP_OAuth_Client.h"

#include "base/klvStrUtils.h"
#include "net/klvNet_URI.h"

namespace klv {

// ---- TklvHTTPOAuth_LocalServerOptions ----

void TklvHTTPOAuth_LocalServerOptions::Assign(const TPersistent& source) {
  // Only a source of this exact options type is copied through the values base; any other source
  // falls back to TPersistent::Assign.
  if (auto* s = dynamic_cast<const TklvHTTPOAuth_LocalServerOptions*>(&source)) {
    TklvHTTPOAuth_LocalServerOptions_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

std::string TklvHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!FRedirectURL.empty()) return FRedirectURL;
  return std::string(FSSL ? "https://" : "http://") + FIP + ":" + std::to_string(FPort);
}

// ---- TklvHTTPOAuth_AuthorizationServer ----

void TklvHTTPOAuth_AuthorizationServer::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTPOAuth_AuthorizationServer*>(&source)) {
    TklvHTTPOAuth_AuthorizationServer_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

std::string TklvHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string result;
  for (const std::string& line : *FScope) {
    if (!result.empty()) result += ' ';
    // Lines "openid" and " email " join as "openid email".
    result += TrimView(line, " \t");
  }
  return result;
}

std::string TklvHTTPOAuth_AuthorizationServer::GetScope() const {
  const std::string encoded = TIdURI::PathEncode(GetScopeUnEncoded());
  std::string result;
  result.reserve(encoded.size());
  for (char c : encoded) {
    // Each "/" or ":" left in the encoded scope is replaced, so "a/b:c" is sent as "a%2Fb%3Ac".
    if (c == '/') result += "%2F";
    else if (c == ':') result += "%3A";
    else result += c;
  }
  return result;
}

// ---- TklvHTTPComponentClient_OAuth ----

TklvHTTPComponentClient_OAuth::TklvHTTPComponentClient_OAuth(TComponent* aOwner)
    : TklvHTTPComponentClientAuthToken_Base(aOwner),
      FAuthorizationServerOptions(std::make_unique<TklvHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TklvHTTPOAuth_LocalServerOptions>()) {}

TklvHTTPComponentClient_OAuth::~TklvHTTPComponentClient_OAuth() {
  // The listener is stopped before it is freed, so no request reaches OnCommandGetEvent through
  // the captured this while the object is being destroyed.
  StopHTTPServer();
  FHTTPServer.reset();
}

void TklvHTTPComponentClient_OAuth::StartHTTPServer() {
  TklvWSHTTPServer* server;
  {
    // The lock covers only creating and fetching the listener; the setup below runs without it.
    std::lock_guard l(FHTTPServerLock);
    if (!FHTTPServer) {
      FHTTPServer = std::make_unique<TklvWSHTTPServer>();
      FHTTPServer->OnCommandGet = [this](TObject* sender, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
        OnCommandGetEvent(sender, request, response);
      };
    }
    server = FHTTPServer.get();
  }
  auto& options = *FLocalServerOptions;
  // Log settings are applied on every call; port, TLS and binding changes below apply only when
  // the listener is not active.
  server->LogFile().SetEnabled(options.LogOptions().Enabled());
  server->LogFile().SetFileName(options.LogOptions().FileName());
  if (server->Active()) return;
  server->SetPort(options.Port());
  server->SetSSL(options.SSL());
  server->SetSSLOptions(options.SSLOptions());
  // With TLS the listener binds the TLS port when one is set; 0 keeps it on Port, so the
  // default redirect URL reaches it.
  const bool ownTlsPort = options.SSL() && options.SSLOptions().Port() != 0;
  server->Bindings().clear();
  server->AddBinding(options.IP(), ownTlsPort ? options.SSLOptions().Port() : options.Port());
  server->SetActive(true);
  // A port left to the system is written back, so that GetURL names where the listener is.
  if (!ownTlsPort && options.Port() == 0) options.SetPort(server->BoundPort());
}

void TklvHTTPComponentClient_OAuth::StopHTTPServer() {
  TklvWSHTTPServer* server;
  {
    std::lock_guard l(FHTTPServerLock);
    server = FHTTPServer.get();
  }
  if (server && server->Active()) {
    server->SetActive(false);
    // The bindings are cleared so the next start rebuilds them from the current options.
    server->Bindings().clear();
  }
}

void TklvHTTPComponentClient_OAuth::Stop() { StopHTTPServer(); }

} // namespace klv
