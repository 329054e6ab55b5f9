// Bases of the HTTP components (client, token client, server) and the proxy options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/klvBase_Classes.h"
#include "base/klvClasses.h"
#include "http/klvTCP_Classes.h"

namespace klv {

using TklvHTTPProxy_Options = TklvTCPProxy_Options;

using TklvOnAuthToken = std::function<void(TObject* sender, const std::string& tokenType, const std::string& token,
                                           const std::string& data)>;
using TklvOnAuthTokenError = std::function<void(TObject* sender, const std::string& error,
                                                const std::string& errorDescription, const std::string& data)>;

class TklvHTTPComponent_Base : public TklvComponent_Base {
public:
  using TklvComponent_Base::TklvComponent_Base;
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
  virtual void DoAuthToken(const std::string& tokenType, const std::string& token, const std::string& data);
  virtual void DoAuthTokenError(const std::string& error, const std::string& errorDescription, const std::string& data);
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
