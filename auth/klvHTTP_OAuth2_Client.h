// The OAuth 2.0 client (RFC 6749): obtains access tokens for the HTTP client, which links it
// through Authentication.Token.OAuth. Two grants: the authorization code grant (the user's
// browser and the local redirect listener) and the client credentials grant. When the token
// endpoint hands out a refresh token, a timer renews the access token before it expires.
//
// Threads: Start runs on the caller's thread; the redirect, the access token request and its
// events run on a listener thread; timed refreshes and their events run on the timer's thread.
// Event handlers must not assume the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "auth/klvHTTP_OAuth_Client.h"
#include "base/klvBase_Classes.h"
#include "base/klvHandles.h"
#include "http/klvHTTP_Client.h"

namespace klv {

enum TklvOAuth2GrantTypes { auth2Code, auth2ClientCredentials };

// The grants a server allows (used by server components).
struct TklvOAuth2AllowedGrantTypes {
  bool Code = false;
  bool ClientCredentials = false;
};

using TklvOnAuth2BeforeAuthorizeCode = std::function<void(TObject* sender, std::string& url, bool& handled)>;
using TklvOnAuth2AfterAuthorizeCode =
    std::function<void(TObject* sender, const std::string& code, const std::string& state, const std::string& scope,
                       const std::string& rawParams, bool& handled)>;
using TklvOnAuth2ErrorAuthorizeCode =
    std::function<void(TObject* sender, const std::string& error, const std::string& errorDescription,
                       const std::string& errorUri, const std::string& state, const std::string& rawParams)>;
using TklvOnAuth2BeforeAccessToken =
    std::function<void(TObject* sender, std::string& url, std::string& parameters, bool& handled)>;
using TklvOnAuth2AfterAccessToken = std::function<void(
    TObject* sender, const std::string& accessToken, const std::string& tokenType, const std::string& expiresIn,
    const std::string& refreshToken, const std::string& scope, const std::string& rawParams, bool& handled)>;
using TklvOnAuth2ErrorAccessToken =
    std::function<void(TObject* sender, const std::string& error, const std::string& errorDescription,
                       const std::string& errorUri, const std::string& rawParams)>;
using TklvOnAuth2BeforeRefreshToken = TklvOnAuth2BeforeAccessToken;
using TklvOnAuth2AfterRefreshToken = TklvOnAuth2AfterAccessToken;
using TklvOnAuth2ErrorRefreshToken = TklvOnAuth2ErrorAccessToken;
using TklvOnAuth2HTTPResponse = std::function<void(TObject* sender, int& code, std::string& text)>;

// The values of TklvHTTPOAuth2_Options, copied whole by its Assign:
// a field added here is copied too.
struct TklvHTTPOAuth2_Options_Values {
  std::string FClientId, FClientSecret;
  TklvOAuth2GrantTypes FGrantType = auth2Code;
  std::string FPassword;
  std::string FUsername;
};

// The client's credentials and the grant it uses.
class TklvHTTPOAuth2_Options : public TPersistent, private TklvHTTPOAuth2_Options_Values {
public:
  // Copies ClientId, ClientSecret, Username, Password and GrantType (not State).
  void Assign(const TPersistent& source) override;

  const std::string& ClientId() const { return FClientId; }
  void SetClientId(std::string v) { FClientId = std::move(v); }
  const std::string& ClientSecret() const { return FClientSecret; }
  void SetClientSecret(std::string v) { FClientSecret = std::move(v); }
  TklvOAuth2GrantTypes GrantType() const { return FGrantType; }
  void SetGrantType(TklvOAuth2GrantTypes v) { FGrantType = v; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(std::string v) { FPassword = std::move(v); }
  // Reading an empty State first makes a new one: 32 upper-case hexadecimal digits from a random
  // 128-bit value (the form of a GUID without braces and hyphens).
  std::string State() const;
  void SetState(std::string v);
  const std::string& Username() const { return FUsername; }
  void SetUsername(std::string v) { FUsername = std::move(v); }

private:
  mutable std::mutex FStateLock;
  mutable std::string FState;
};

// The values of TklvHTTPClient_Options, each copied through its own Assign when the struct is
// copied whole by the options' Assign: a field added here is copied too.
struct TklvHTTPClient_Options_Values {
  TklvAssigned<TklvHttpLogFile> FLogOptions;
  TklvAssigned<TklvIdHTTPTLS_Options> FTLSOptions;
};

// The HTTP client settings of the token requests.
class TklvHTTPClient_Options : public TPersistent, private TklvHTTPClient_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  // A traffic log is written when its FileName is not empty.
  TklvHttpLogFile& LogOptions() { return *FLogOptions; }
  const TklvHttpLogFile& LogOptions() const { return *FLogOptions; }
  void SetLogOptions(const TklvHttpLogFile& v) { FLogOptions->Assign(v); }
  TklvIdHTTPTLS_Options& TLSOptions() { return *FTLSOptions; }
  const TklvIdHTTPTLS_Options& TLSOptions() const { return *FTLSOptions; }
  void SetTLSOptions(const TklvIdHTTPTLS_Options& v) { FTLSOptions->Assign(v); }
};

class TklvHTTPComponentClient_OAuth2 : public TklvHTTPComponentClient_OAuth {
public:
  explicit TklvHTTPComponentClient_OAuth2(TComponent* aOwner = nullptr);
  ~TklvHTTPComponentClient_OAuth2() override;

  TklvHTTPOAuth2_Options& OAuth2Options() { return *FOAuth2Options; }
  void SetOAuth2Options(const TklvHTTPOAuth2_Options& v) { FOAuth2Options->Assign(v); }
  TklvHTTPClient_Options& HTTPClientOptions() { return *FHTTPClientOptions; }
  void SetHTTPClientOptions(const TklvHTTPClient_Options& v) { FHTTPClientOptions->Assign(v); }

  TklvOnAuth2AfterAuthorizeCode OnAfterAuthorizeCode;
  TklvOnAuth2BeforeAuthorizeCode OnBeforeAuthorizeCode;
  TklvOnAuth2ErrorAuthorizeCode OnErrorAuthorizeCode;
  TklvOnAuth2BeforeAccessToken OnBeforeAccessToken;
  TklvOnAuth2AfterAccessToken OnAfterAccessToken;
  TklvOnAuth2ErrorAccessToken OnErrorAccessToken;
  TklvOnAuth2BeforeRefreshToken OnBeforeRefreshToken;
  TklvOnAuth2AfterRefreshToken OnAfterRefreshToken;
  TklvOnAuth2ErrorRefreshToken OnErrorRefreshToken;
  TklvOnAuth2HTTPResponse OnHTTPResponse;

  // Takes the browser's redirect: a GET of the redirect path that carries the state of this
  // request, once. The first such redirect stops the listener; it exchanges its code for a token
  // or reports the error it carries (one without either is reported as invalid_request). Other
  // paths are answered 404, other methods 405, a state used already 400.
  void OnCommandGetEvent(TObject* sender, TIdHTTPRequestInfo& aRequestInfo,
                         TIdHTTPResponseInfo& aResponseInfo) override;
  // Begins obtaining a token by the configured grant. Raises on a configuration error or when
  // the browser cannot be opened (the listener is stopped first).
  void Start() override;
  // Stops the listener and the refresh timer.
  void Stop() override;
  // Requests a new access token with aRefreshToken at once.
  void Refresh(const std::string& aRefreshToken);

protected:
  virtual void OnTimerEvent(TObject* sender);
  virtual void OnTimerExceptionEvent(TObject* sender, const std::exception& e);
  // Code empty: the client credentials grant. Returns true for a 2xx status.
  virtual bool RequestAccessToken(const std::string& aCode, std::string& aResponse, std::string& aBrowserText,
                                  int& aStatus);
  virtual std::string GetAuthorizationURL();
  virtual void DoAuthorizationRequest();
  virtual void DoStartGrant();
  virtual bool DoBeforeAuthorizeCode(std::string& aURL);
  virtual void DoAfterAuthorizeCode(const std::string& aCode, const std::string& aState, const std::string& aScope,
                                    const std::string& aRawParams);
  virtual bool DoBeforeAccessToken(std::string& aURL, std::string& aParameters);
  virtual void DoAfterAccessToken(const std::string& aResponse);
  virtual void DoErrorAccessToken(const std::string& aError, const std::string& aErrorDescription,
                                  const std::string& aErrorURI, const std::string& aRawParams);
  virtual bool DoBeforeRefreshToken(std::string& aURL, std::string& aParameters);
  virtual void DoAfterRefreshToken(const std::string& aResponse);
  virtual void DoErrorRefreshToken(const std::string& aError, const std::string& aErrorDescription,
                                   const std::string& aErrorURI, const std::string& aRawParams);
  virtual void DoHTTPResponse(int& aCode, std::string& aText);
  void DoErrorAuthorizeCode(const std::string& aError, const std::string& aErrorDescription,
                            const std::string& aErrorURI, const std::string& aState, const std::string& aRawParams);

  // The clock of each new refresh timer (none: real time in 100 ms steps); tests move time by hand.
  virtual std::unique_ptr<TklvTimerClock> CreateTimerClock() { return nullptr; }
  // Interval in milliseconds of the scheduled refresh, or 0 when none is scheduled.
  int ScheduledRefreshInterval() const;
  // The stored refresh token and expires_in.
  std::string StoredRefreshToken() const;
  int StoredExpiresIn() const;

private:
  // Prepares the HTTP client of one token request.
  std::unique_ptr<TklvIdHTTP> CreateHTTPClient();
  void ScheduleRefresh(int64_t aSeconds);
  void DisableTimer();

  mutable std::mutex FLock; // guards the fields below
  TklvTimerPtr<> FTimer;
  std::string FRefreshToken;
  int FExpiresIn = 0;
  uint64_t FGeneration = 0; // counts Stop calls; a tick begun before one schedules nothing
  std::string FUsedState;   // the state of the redirect taken last; no other redirect may use it
  struct TTimerLink;
  std::shared_ptr<TTimerLink> FTimerLink;
  std::unique_ptr<TklvHTTPOAuth2_Options> FOAuth2Options;
  std::unique_ptr<TklvHTTPClient_Options> FHTTPClientOptions;
};

} // namespace klv
