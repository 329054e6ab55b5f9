// The base of the OAuth 2.0 client: the authorization server's endpoints and scope, the local
// redirect listener's settings, and the listener itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "auth/klvWSHTTPServer.h"
#include "http/klvHTTP_Classes.h"
#include "http/klvSocket_Classes.h"

namespace klv {

// The log of the redirect listener.
class TklvHTTPOAuthLogFile : public TklvSocketLogFile {
public:
  void Assign(const TPersistent& source) override { TklvSocketLogFile::Assign(source); }
};

// The values of TklvHTTPOAuth_LocalServerOptions, copied whole by its Assign (the nested options
// through their own Assign): a field added here is copied too.
struct TklvHTTPOAuth_LocalServerOptions_Values {
  std::string FIP = "127.0.0.1";
  TklvAssigned<TklvHTTPOAuthLogFile> FLogOptions;
  int FPort = 8080;
  std::string FRedirectURL;
  bool FSSL = false;
  TklvAssigned<TklvHTTPOAuthSSL_Options> FSSLOptions;
};

// Where the local redirect listener listens and the redirect URL it stands for.
class TklvHTTPOAuth_LocalServerOptions : public TPersistent, private TklvHTTPOAuth_LocalServerOptions_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& IP() const { return FIP; }
  void SetIP(std::string v) { FIP = std::move(v); }
  TklvHTTPOAuthLogFile& LogOptions() { return *FLogOptions; }
  const TklvHTTPOAuthLogFile& LogOptions() const { return *FLogOptions; }
  void SetLogOptions(const TklvHTTPOAuthLogFile& v) { LogOptions().Assign(v); }
  // 0 lets the listener pick a free port, which it writes back here once it listens.
  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
  const std::string& RedirectURL() const { return FRedirectURL; }
  void SetRedirectURL(std::string v) { FRedirectURL = std::move(v); }
  bool SSL() const { return FSSL; }
  void SetSSL(bool v) { FSSL = v; }
  TklvHTTPOAuthSSL_Options& SSLOptions() { return *FSSLOptions; }
  const TklvHTTPOAuthSSL_Options& SSLOptions() const { return *FSSLOptions; }
  void SetSSLOptions(const TklvHTTPOAuthSSL_Options& v) { FSSLOptions->Assign(v); }

  // RedirectURL when set; otherwise "http(s)://" IP ":" Port, without a trailing slash.
  std::string GetURL() const;
};

// The values of TklvHTTPOAuth_AuthorizationServer, copied whole by its Assign: a field added here
// is copied too.
struct TklvHTTPOAuth_AuthorizationServer_Values {
  std::string FAuthURL;
  TklvAssigned<TStringList> FScope;
  std::string FTokenURL;
};

// The authorization server: its two endpoints and the scope asked for.
class TklvHTTPOAuth_AuthorizationServer : public TPersistent, private TklvHTTPOAuth_AuthorizationServer_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& AuthURL() const { return FAuthURL; }
  void SetAuthURL(std::string v) { FAuthURL = std::move(v); }
  // One scope per line.
  TStringList& Scope() { return *FScope; }
  const TStringList& Scope() const { return *FScope; }
  void SetScope(const TStringList& v) { FScope->Assign(v); }
  const std::string& TokenURL() const { return FTokenURL; }
  void SetTokenURL(std::string v) { FTokenURL = std::move(v); }

  // The scope lines, each trimmed of surrounding blanks, joined with single blanks.
  std::string GetScopeUnEncoded() const;
  // GetScopeUnEncoded percent-encoded as a path, with "/" and ":" encoded too.
  std::string GetScope() const;
};

// Base of the OAuth client components: owns the options and the redirect listener.
class TklvHTTPComponentClient_OAuth : public TklvHTTPComponentClientAuthToken_Base {
public:
  explicit TklvHTTPComponentClient_OAuth(TComponent* aOwner = nullptr);
  ~TklvHTTPComponentClient_OAuth() override;

  TklvHTTPOAuth_AuthorizationServer& AuthorizationServerOptions() { return *FAuthorizationServerOptions; }
  void SetAuthorizationServerOptions(const TklvHTTPOAuth_AuthorizationServer& v) {
    FAuthorizationServerOptions->Assign(v);
  }
  TklvHTTPOAuth_LocalServerOptions& LocalServerOptions() { return *FLocalServerOptions; }
  void SetLocalServerOptions(const TklvHTTPOAuth_LocalServerOptions& v) { FLocalServerOptions->Assign(v); }

  // Handles one request to the listener (on a listener thread).
  virtual void OnCommandGetEvent(TObject* sender, TIdHTTPRequestInfo& aRequestInfo,
                                 TIdHTTPResponseInfo& aResponseInfo) = 0;
  virtual void StartHTTPServer();
  virtual void StopHTTPServer();
  void Start() override = 0;
  virtual void Stop();

protected:
  // The listener, created on first start.
  std::unique_ptr<TklvWSHTTPServer> FHTTPServer;
  std::mutex FHTTPServerLock;

private:
  std::unique_ptr<TklvHTTPOAuth_AuthorizationServer> FAuthorizationServerOptions;
  std::unique_ptr<TklvHTTPOAuth_LocalServerOptions> FLocalServerOptions;
};

} // namespace klv
