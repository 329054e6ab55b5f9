// TklvHTTPComponentClient_JWT: builds and signs a JSON Web Token from its options on every call.
// Sign returns the token; Start reports it through OnAuthToken (type "Bearer") or the failure
// through OnAuthTokenError ("JWT Error" and the message) and never raises. An HTTP client links
// it through Authentication.Token.JWT and asks again after RefreshTokenAfter seconds.
//
//   TklvHTTPComponentClient_JWT jwt;
//   jwt.JWTOptions().Header().Setalg(jwtRS256);
//   jwt.JWTOptions().Payload().Setiss("me@example.com");
//   jwt.JWTOptions().Algorithms().RS().PrivateKey().SetText(pem);
//   jwt.JWTOptions().SetRefreshTokenAfter(3600);       // iat = now, exp = now + 3600
//   std::string token = jwt.Sign();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "auth/klvHTTP_JWT_Classes.h"
#include "http/klvHTTP_Classes.h"
#include "http/klvSocket_Classes.h"

namespace klv {

class TklvHTTP_JWT_HMAC;
class TklvHTTP_JWT_RSA;
class TklvHTTP_JWT_ES;

class TklvHTTP_JWT_Client_Algorithm_Options : public TPersistent {};

// The values of TklvHTTP_JWT_Client_ES_Options, copied whole by its Assign: a field added here
// is copied too.
struct TklvHTTP_JWT_Client_ES_Options_Values {
  TklvAssigned<TStringList> FPrivateKey;
};

class TklvHTTP_JWT_Client_ES_Options : public TklvHTTP_JWT_Client_Algorithm_Options,
                                       private TklvHTTP_JWT_Client_ES_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  // A PEM EC private key.
  TStringList& PrivateKey() { return *FPrivateKey; }
  const TStringList& PrivateKey() const { return *FPrivateKey; }
  void SetPrivateKey(const TStringList& aValue) { FPrivateKey->Assign(aValue); }
};

// The values of TklvHTTP_JWT_Client_HS_Options, copied whole by its Assign: a field added here
// is copied too.
struct TklvHTTP_JWT_Client_HS_Options_Values {
  std::string FSecret;
};

class TklvHTTP_JWT_Client_HS_Options : public TklvHTTP_JWT_Client_Algorithm_Options,
                                       private TklvHTTP_JWT_Client_HS_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  const std::string& Secret() const { return FSecret; }
  void SetSecret(std::string aValue) { FSecret = std::move(aValue); }
};

// The values of TklvHTTP_JWT_Client_RS_Options, copied whole by its Assign: a field added here
// is copied too.
struct TklvHTTP_JWT_Client_RS_Options_Values {
  TklvAssigned<TStringList> FPrivateKey;
};

class TklvHTTP_JWT_Client_RS_Options : public TklvHTTP_JWT_Client_Algorithm_Options,
                                       private TklvHTTP_JWT_Client_RS_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  // A PEM RSA private key.
  TStringList& PrivateKey() { return *FPrivateKey; }
  const TStringList& PrivateKey() const { return *FPrivateKey; }
  void SetPrivateKey(const TStringList& aValue) { FPrivateKey->Assign(aValue); }
};

// The values of TklvHTTP_JWT_Client_Algorithms_Options, each copied through its own Assign when
// the struct is copied whole by the options' Assign: a field added here is copied too.
struct TklvHTTP_JWT_Client_Algorithms_Options_Values {
  TklvAssigned<TklvHTTP_JWT_Client_ES_Options> FES;
  TklvAssigned<TklvHTTP_JWT_Client_HS_Options> FHS;
  TklvAssigned<TklvHTTP_JWT_Client_RS_Options> FRS;
};

class TklvHTTP_JWT_Client_Algorithms_Options : public TPersistent,
                                               private TklvHTTP_JWT_Client_Algorithms_Options_Values {
public:
  void Assign(const TPersistent& source) override;
  TklvHTTP_JWT_Client_ES_Options& ES() { return *FES; }
  const TklvHTTP_JWT_Client_ES_Options& ES() const { return *FES; }
  void SetES(const TklvHTTP_JWT_Client_ES_Options& aValue) { FES->Assign(aValue); }
  TklvHTTP_JWT_Client_HS_Options& HS() { return *FHS; }
  const TklvHTTP_JWT_Client_HS_Options& HS() const { return *FHS; }
  void SetHS(const TklvHTTP_JWT_Client_HS_Options& aValue) { FHS->Assign(aValue); }
  TklvHTTP_JWT_Client_RS_Options& RS() { return *FRS; }
  const TklvHTTP_JWT_Client_RS_Options& RS() const { return *FRS; }
  void SetRS(const TklvHTTP_JWT_Client_RS_Options& aValue) { FRS->Assign(aValue); }
};

// The values of TklvHTTP_JWT_Client_Options, copied whole by its Assign (the nested objects
// through their own Assign: the header's alg, typ and kid, the payload's standard claims but not
// its custom claims): a field added here is copied too.
struct TklvHTTP_JWT_Client_Options_Values {
  TklvAssigned<TklvHTTP_JWT_Client_Algorithms_Options> FAlgorithms;
  // Mutable: the const Header() and Payload() hand out objects to fill.
  mutable TklvAssigned<TklvHTTP_JWTHeader> FHeader;
  TklvAssigned<TklvSocketOpenSSL_Options> FOpenSSL_Options;
  mutable TklvAssigned<TklvHTTP_JWTPayload> FPayload;
  int32_t FRefreshTokenAfter = 0;
};

class TklvHTTP_JWT_Client_Options : public TPersistent, private TklvHTTP_JWT_Client_Options_Values {
public:
  TklvHTTP_JWT_Client_Options();
  ~TklvHTTP_JWT_Client_Options() override;
  // Header (alg, typ, kid), the payload's standard claims (not its custom claims), the algorithm
  // options, RefreshTokenAfter and the OpenSSL options.
  void Assign(const TPersistent& source) override;

  TklvHTTP_JWT_Client_Algorithms_Options& Algorithms() { return *FAlgorithms; }
  const TklvHTTP_JWT_Client_Algorithms_Options& Algorithms() const { return *FAlgorithms; }
  void SetAlgorithms(const TklvHTTP_JWT_Client_Algorithms_Options& aValue) { FAlgorithms->Assign(aValue); }
  TklvHTTP_JWTHeader& Header() const { return *FHeader; }
  void SetHeader(const TklvHTTP_JWTHeader& aValue) { Header().Assign(aValue); }
  TklvSocketOpenSSL_Options& OpenSSL_Options() { return *FOpenSSL_Options; }
  const TklvSocketOpenSSL_Options& OpenSSL_Options() const { return *FOpenSSL_Options; }
  void SetOpenSSL_Options(const TklvSocketOpenSSL_Options& aValue) { FOpenSSL_Options->Assign(aValue); }
  TklvHTTP_JWTPayload& Payload() const { return *FPayload; }
  void SetPayload(const TklvHTTP_JWTPayload& aValue) { Payload().Assign(aValue); }
  // Seconds a token is valid: when greater than 0, each signing sets iat to now and exp to now
  // plus this many seconds.
  int32_t RefreshTokenAfter() const { return FRefreshTokenAfter; }
  void SetRefreshTokenAfter(int32_t aValue) { FRefreshTokenAfter = aValue; }
};

// The time source of the component (tests move it by hand).
using TklvJWTClock = std::function<std::chrono::system_clock::time_point()>;

class TklvHTTPComponentClient_JWT : public TklvHTTPComponentClientAuthToken_Base {
public:
  explicit TklvHTTPComponentClient_JWT(TComponent* aOwner = nullptr);
  ~TklvHTTPComponentClient_JWT() override;

  TklvHTTP_JWT_Client_Options& JWTOptions() { return *FJWTOptions; }
  void SetJWTOptions(const TklvHTTP_JWT_Client_Options& aValue) { FJWTOptions->Assign(aValue); }

  // The signed token, or "" when the header's alg is jwtNone. Raises the signing errors.
  std::string Sign();
  // Signs and reports through OnAuthToken / OnAuthTokenError; never raises an exception.
  void Start() override;
  int64_t AuthTokenRefreshAfter() const override { return FJWTOptions->RefreshTokenAfter(); }

  // Replaces the clock that sets iat and exp (empty: the system clock).
  void SetClock(TklvJWTClock aClock) { FClock = std::move(aClock); }

protected:
  // Each returns the complete token for its algorithm family.
  virtual std::string DoSignHS();
  virtual std::string DoSignRS();
  virtual std::string DoSignES();

private:
  // Applies the OpenSSL options and returns the signing input "header.payload".
  std::string SigningInput();

  std::unique_ptr<TklvHTTP_JWT_HMAC> FHMAC;
  std::unique_ptr<TklvHTTP_JWT_RSA> FRSA;
  std::unique_ptr<TklvHTTP_JWT_ES> FES;
  std::unique_ptr<TklvHTTP_JWT_Client_Options> FJWTOptions;
  TklvJWTClock FClock;
};

} // namespace klv
