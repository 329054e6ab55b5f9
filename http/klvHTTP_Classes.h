// Bases of the HTTP components (client, token client, server) and the proxy options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/klvClasses.h"
#include "http/klvTCP_Classes.h"

namespace klv {

using TklvHTTPProxy_Options = TklvTCPProxy_Options;

using TklvOnAuthToken = std::function<void(TObject* Sender, const std::string& TokenType,
                                           const std::string& Token, const std::string& Data)>;
using TklvOnAuthTokenError = std::function<void(TObject* Sender, const std::string& Error,
                                                const std::string& ErrorDescription,
                                                const std::string& Data)>;

// Version reported by every component of the library.
inline constexpr const char* klvLibraryVersion = "2023.5.0";

class TklvHTTPComponent_Base : public TComponent {
public:
  using TComponent::TComponent;
  std::string Version() const { return klvLibraryVersion; }
};

class TklvHTTPComponentClient_Base : public TklvHTTPComponent_Base {
public:
  using TklvHTTPComponent_Base::TklvHTTPComponent_Base;
};

// Base of the token components (JWT, OAuth 2.0). Start begins obtaining a token; the result is
// reported through DoAuthToken or DoAuthTokenError (possibly from another thread), which fire
// the events. Token components never raise.
class TklvHTTPComponentClientAuthToken_Base : public TklvHTTPComponentClient_Base {
public:
  using TklvHTTPComponentClient_Base::TklvHTTPComponentClient_Base;

  virtual void Start() {}
  // Seconds after which a token of this component must be fetched again (the JWT component
  // answers its RefreshTokenAfter); 0: before every request.
  virtual int64_t AuthTokenRefreshAfter() const { return 0; }

  TklvOnAuthToken OnAuthToken;
  TklvOnAuthTokenError OnAuthTokenError;

protected:
  virtual void DoAuthToken(const std::string& TokenType, const std::string& Token,
                           const std::string& Data);
  virtual void DoAuthTokenError(const std::string& Error, const std::string& ErrorDescription,
                                const std::string& Data);
};

class TklvHTTPComponentServer_Base : public TklvHTTPComponent_Base {
public:
  using TklvHTTPComponent_Base::TklvHTTPComponent_Base;
};

class TklvHTTPComponentServerAuthToken_Base : public TklvHTTPComponentServer_Base {
public:
  using TklvHTTPComponentServer_Base::TklvHTTPComponentServer_Base;
};

} // namespace klv
