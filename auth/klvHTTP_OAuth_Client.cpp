#include "auth/klvHTTP_OAuth_Client.h"

#include "base/klvStrUtils.h"
#include "net/klvNet_URI.h"

namespace klv {

// ---- TklvHTTPOAuth_LocalServerOptions ----

void TklvHTTPOAuth_LocalServerOptions::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTPOAuth_LocalServerOptions*>(&Source)) {
    TklvHTTPOAuth_LocalServerOptions_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

std::string TklvHTTPOAuth_LocalServerOptions::GetURL() const {
  if (!FRedirectURL.empty()) return FRedirectURL;
  return std::string(FSSL ? "https://" : "http://") + FIP + ":" + std::to_string(FPort);
}

// ---- TklvHTTPOAuth_AuthorizationServer ----

void TklvHTTPOAuth_AuthorizationServer::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTPOAuth_AuthorizationServer*>(&Source)) {
    TklvHTTPOAuth_AuthorizationServer_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

std::string TklvHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
  std::string Result;
  for (const std::string& Line : *FScope) {
    if (!Result.empty()) Result += ' ';
    Result += TrimView(Line, " \t");
  }
  return Result;
}

std::string TklvHTTPOAuth_AuthorizationServer::GetScope() const {
  const std::string Encoded = TIdURI::PathEncode(GetScopeUnEncoded());
  std::string Result;
  Result.reserve(Encoded.size());
  for (char C : Encoded) {
    if (C == '/') Result += "%2F";
    else if (C == ':') Result += "%3A";
    else Result += C;
  }
  return Result;
}

// ---- TklvHTTPComponentClient_OAuth ----

TklvHTTPComponentClient_OAuth::TklvHTTPComponentClient_OAuth(TComponent* AOwner)
    : TklvHTTPComponentClientAuthToken_Base(AOwner),
      FAuthorizationServerOptions(std::make_unique<TklvHTTPOAuth_AuthorizationServer>()),
      FLocalServerOptions(std::make_unique<TklvHTTPOAuth_LocalServerOptions>()) {}

TklvHTTPComponentClient_OAuth::~TklvHTTPComponentClient_OAuth() {
  StopHTTPServer();
  FHTTPServer.reset();
}

void TklvHTTPComponentClient_OAuth::StartHTTPServer() {
  TklvWSHTTPServer* Server;
  {
    std::lock_guard L(FHTTPServerLock);
    if (!FHTTPServer) {
      FHTTPServer = std::make_unique<TklvWSHTTPServer>();
      FHTTPServer->OnCommandGet = [this](TObject* Sender, TIdHTTPRequestInfo& Request, TIdHTTPResponseInfo& Response) {
        OnCommandGetEvent(Sender, Request, Response);
      };
    }
    Server = FHTTPServer.get();
  }
  auto& Options = *FLocalServerOptions;
  Server->LogFile().SetEnabled(Options.LogOptions().Enabled());
  Server->LogFile().SetFileName(Options.LogOptions().FileName());
  if (Server->Active()) return;
  Server->SetPort(Options.Port());
  Server->SetSSL(Options.SSL());
  Server->SetSSLOptions(Options.SSLOptions());
  // With TLS the listener binds the TLS port when one is set; 0 keeps it on Port, so the
  // default redirect URL reaches it.
  const bool OwnTLSPort = Options.SSL() && Options.SSLOptions().Port() != 0;
  Server->Bindings().clear();
  Server->AddBinding(Options.IP(), OwnTLSPort ? Options.SSLOptions().Port() : Options.Port());
  Server->SetActive(true);
  // A port left to the system is written back, so that GetURL names where the listener is.
  if (!OwnTLSPort && Options.Port() == 0) Options.SetPort(Server->BoundPort());
}

void TklvHTTPComponentClient_OAuth::StopHTTPServer() {
  TklvWSHTTPServer* Server;
  {
    std::lock_guard L(FHTTPServerLock);
    Server = FHTTPServer.get();
  }
  if (Server && Server->Active()) {
    Server->SetActive(false);
    Server->Bindings().clear();
  }
}

void TklvHTTPComponentClient_OAuth::Stop() { StopHTTPServer(); }

} // namespace klv
