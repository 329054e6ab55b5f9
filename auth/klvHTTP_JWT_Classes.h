// JSON Web Tokens in the JWS compact form: the algorithms, the header and payload objects that
// write their JSON texts, base64url without padding, and the base of the signers.
//
//   TklvHTTP_JWTHeader header;                  // typ "JWT"
//   header.Setalg(jwtRS256);
//   TklvHTTP_JWTPayload payload;
//   payload.Setiss("me@example.com");
//   payload.AddKeyValue("scope", "read");
//   std::string input = EncodeBase64URL(header.JSONText()) + "." + EncodeBase64URL(payload.JSONText());
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/klvClasses.h"
#include "json/klvJSON.h"

namespace klv {

enum TklvHTTP_JWT_Algorithm {
  jwtNone,
  jwtHS256,
  jwtHS384,
  jwtHS512,
  jwtRS256,
  jwtRS384,
  jwtRS512,
  jwtES256,
  jwtES384,
  jwtES512
};

// The "alg" text of an algorithm ("" for jwtNone).
std::string JWTAlgorithmToString(TklvHTTP_JWT_Algorithm aAlgorithm);
// The algorithm named by an exact "alg" text; jwtNone for any other text.
TklvHTTP_JWT_Algorithm StringToJWTAlgorithm(std::string_view aText);

// Base64 (standard alphabet) without padding, with '-' for '+' and '_' for '/'.
std::string EncodeBase64URL(std::string_view aBytes);
// The reverse of EncodeBase64URL; padding may be present or not. Raises EConvertError
// "Invalid Base64 text" for characters outside the alphabet.
std::string DecodeBase64URL(std::string_view aText);

// A failure while signing or validating a token; the message is the fixed text of the step.
class EklvJWTError : public Exception {
public:
  using Exception::Exception;
};

// Base of the header and the payload: a JSON document and the custom claims, kept as lines
// "name=value" and written after the standard members.
class TklvHTTP_JWTBase_JSON : public TPersistent {
public:
  TklvHTTP_JWTBase_JSON();
  ~TklvHTTP_JWTBase_JSON() override;

  void ClearKeyValues();
  // Adds the claim line aKey=aValue. When the JSON text is written, a value "true" or "false"
  // becomes a boolean, a value that reads whole as a 64-bit integer (decimal, or hexadecimal
  // after "$", "x" or "0x") a number, a value beginning with '{' or '[' is embedded as the JSON
  // text it is, anything else becomes an escaped string. The name is escaped as a string value
  // is (so "a/b" is written "a\/b"). A claim whose name is already written replaces that member
  // in place.
  void AddKeyValue(const std::string& aKey, const std::string& aValue);
  void AddKeyValue(const std::string& aKey, const char* aValue) { AddKeyValue(aKey, std::string(aValue)); }
  void AddKeyValue(const std::string& aKey, bool aValue);
  // The custom claim lines, in the order added.
  const TStringList& KeyValues() const;

  // The compact JSON text: the standard members, then the custom claims.
  std::string JSONText() { return GetJSONText(); }

protected:
  virtual std::string GetJSONText();
  // Clears the document and writes the standard members.
  virtual void BuildJSON();
  TklvJSON& JSON();

private:
  std::unique_ptr<TklvJSON> FJSON;
  std::unique_ptr<TStringList> FKeyValues;
};

// The values of TklvHTTP_JWTHeader, copied whole by its Assign: a field added here is copied
// too.
struct TklvHTTP_JWTHeader_Values {
  TklvHTTP_JWT_Algorithm Falg = jwtNone;
  std::string Fkid;
  std::string Ftyp = "JWT";
};

class TklvHTTP_JWTHeader : public TklvHTTP_JWTBase_JSON, private TklvHTTP_JWTHeader_Values {
public:
  TklvHTTP_JWTHeader();
  void Assign(const TPersistent& source) override; // alg, typ, kid

  TklvHTTP_JWT_Algorithm alg() const { return Falg; }
  void Setalg(TklvHTTP_JWT_Algorithm aValue) { Falg = aValue; }
  const std::string& kid() const { return Fkid; }
  void Setkid(std::string aValue) { Fkid = std::move(aValue); }
  const std::string& typ() const { return Ftyp; }
  void Settyp(std::string aValue) { Ftyp = std::move(aValue); }

protected:
  // alg, typ (also when empty), kid (when not empty).
  void BuildJSON() override;
};

// The standard claims of TklvHTTP_JWTPayload, copied whole by its Assign: a field added here is
// copied too.
struct TklvHTTP_JWTPayload_Values {
  std::string Faud;
  int64_t Fexp = 0;
  int64_t Fiat = 0;
  int64_t Fnbf = 0;
  std::string Fiss;
  std::string Fsub;
  std::string Fjti;
};

class TklvHTTP_JWTPayload : public TklvHTTP_JWTBase_JSON, private TklvHTTP_JWTPayload_Values {
public:
  void Assign(const TPersistent& source) override; // the seven standard claims

  const std::string& aud() const { return Faud; }
  void Setaud(std::string aValue) { Faud = std::move(aValue); }
  int64_t exp() const { return Fexp; }
  void Setexp(int64_t aValue) { Fexp = aValue; }
  int64_t iat() const { return Fiat; }
  void Setiat(int64_t aValue) { Fiat = aValue; }
  int64_t nbf() const { return Fnbf; }
  void Setnbf(int64_t aValue) { Fnbf = aValue; }
  const std::string& iss() const { return Fiss; }
  void Setiss(std::string aValue) { Fiss = std::move(aValue); }
  const std::string& sub() const { return Fsub; }
  void Setsub(std::string aValue) { Fsub = std::move(aValue); }
  const std::string& jti() const { return Fjti; }
  void Setjti(std::string aValue) { Fjti = std::move(aValue); }

protected:
  // iss, sub, aud, jti when not empty; iat, exp, nbf when greater than 0.
  void BuildJSON() override;
};

// Base of the signers.
class TklvHTTP_JWT_Base : public TObject {};

namespace jwt_detail {
// Loads the OpenSSL libraries through the process-wide binding; raises
// EIdOSSLCouldNotLoadSSLLibrary "Could not load SSL library." when they cannot be loaded.
void PrepareOpenSSL();
// Raises EklvJWTError "Method <name> cannot be loaded." for the first name the loaded libcrypto
// lacks. Once a list passed, aChecked is set and later calls return at once.
void RequireOpenSSLMethods(std::atomic<bool>& aChecked, std::initializer_list<const char*> aNames);
// Parses a claim value as the custom claims do: true when it reads whole as a 64-bit integer.
bool TryClaimToInt64(std::string_view aText, int64_t& aValue);
// Equality of two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view aLeft, std::string_view aRight);
} // namespace jwt_detail

} // namespace klv
