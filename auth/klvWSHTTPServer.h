// A small HTTP(S) server on a thread of its own: the redirect listener of the OAuth 2.0 client.
// Each GET request reaches OnCommandGet with its path and its decoded query parameters; the
// handler fills in the status and the text of the reply. A HEAD request reaches it too (Command
// tells the two apart) and is answered without the text. Other methods are answered 404.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/klvBase_Classes.h"
#include "http/klvSocket_Classes.h"

namespace klv {

// The values TklvHTTPOAuthSSL_Options adds to its base, copied whole by its Assign from another
// TklvHTTPOAuthSSL_Options: a field added here is copied too.
struct TklvHTTPOAuthSSL_Options_Values {
  int FPort = 0;
};

// TLS settings of the server side: certificate, key (with its password), trusted roots and the
// port the TLS listener binds (0: the same port as the plain settings name). Assign accepts any
// TklvSocketTLS_Options_Base.
class TklvHTTPOAuthSSL_Options : public TklvSocketTLS_Options_Base, private TklvHTTPOAuthSSL_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
};

// One request as the listener received it.
class TIdHTTPRequestInfo : public TObject {
public:
  // "GET" or "HEAD"
  const std::string& Command() const { return FCommand; }
  // The path without the query ("/callback").
  const std::string& Document() const { return FDocument; }
  // The decoded query parameters, "name=value" each, in the order they came.
  const TStringList& Params() const { return FParams; }
  const std::string& RemoteIP() const { return FRemoteIP; }

private:
  friend class TklvWSHTTPServer;
  std::string FCommand, FDocument, FRemoteIP;
  TStringList FParams;
};

// The reply the handler gives (status 200 and no text unless it says otherwise).
class TIdHTTPResponseInfo : public TObject {
public:
  int ResponseNo() const { return FResponseNo; }
  void SetResponseNo(int v) { FResponseNo = v; }
  const std::string& ContentText() const { return FContentText; }
  void SetContentText(std::string v) { FContentText = std::move(v); }
  // Sent as the reply's Content-Type (default plain UTF-8 text, never interpreted as a page).
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(std::string v) { FContentType = std::move(v); }

private:
  int FResponseNo = 200;
  std::string FContentText;
  std::string FContentType = "text/plain; charset=utf-8";
};

using TklvOnCommandGet =
    std::function<void(TObject* sender, TIdHTTPRequestInfo& aRequestInfo, TIdHTTPResponseInfo& aResponseInfo)>;

class TklvWSHTTPServer : public TklvComponent_Base {
public:
  struct TBinding {
    std::string IP;
    int Port = 0;
  };

  explicit TklvWSHTTPServer(TComponent* aOwner = nullptr);
  ~TklvWSHTTPServer() override;

  int Port() const { return FPort; }
  void SetPort(int v) { FPort = v; }
  bool SSL() const { return FSSL; }
  void SetSSL(bool v) { FSSL = v; }
  TklvHTTPOAuthSSL_Options& SSLOptions() { return FSSLOptions; }
  void SetSSLOptions(const TklvHTTPOAuthSSL_Options& v) { FSSLOptions.Assign(v); }
  // Where the server listens: the first binding (none: 127.0.0.1 and Port).
  std::vector<TBinding>& Bindings() { return FBindings; }
  void AddBinding(std::string ip, int port) { FBindings.push_back({std::move(ip), port}); }
  // Log of the requests and replies (method, path without the query, and status only: the query
  // carries the authorization code).
  TklvSocketLogFile& LogFile() { return FLogFile; }

  bool Active() const;
  // Activating binds and starts the listening thread (raises when the address cannot be bound);
  // deactivating stops it and ends the connections still open (a slow client does not hold it). Called from inside a
  // request handler, deactivating stops accepting at once and the thread is collected by the next activation or by the
  // destructor.
  void SetActive(bool value);
  // The port actually bound while active (differs from the binding's when that was 0).
  int BoundPort() const;

  TklvOnCommandGet OnCommandGet;

private:
  struct TImpl;
  void HandleGet(const std::string& method, const std::string& target, const std::string& remoteIp, int& status,
                 std::string& body, std::string& contentType);
  void Log(bool sent, const std::string& text);

  int FPort = 0;
  bool FSSL = false;
  TklvHTTPOAuthSSL_Options FSSLOptions;
  std::vector<TBinding> FBindings;
  TklvSocketLogFile FLogFile;
  std::unique_ptr<TImpl> FImpl;
  std::vector<std::unique_ptr<TImpl>> FRetired;
  mutable std::mutex FLock;
  std::mutex FLogLock;
};

} // namespace klv
