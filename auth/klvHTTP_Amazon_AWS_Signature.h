// AWS Signature Version 4 ("AWS4-HMAC-SHA256"): the signer turns a method, a URL, a payload and
// optional extra header lines into the request timestamp, the payload hash, the signed-headers
// list, the signature and the complete Authorization header line. Every value of the last
// signing stays readable until the next one.
#pragma once

#include <chrono>
#include <string>

#include "base/klvBase_Classes.h"

namespace klv {

// Ordinary HTTP requests, or the form used to sign MQTT connections.
enum TklvHTTP_SignatureV4_Protocol { sv4pHTTP, sv4pMQTT };

// The content type signed for every request (the caller cannot choose another).
inline constexpr const char* klvAWSSignedContentType = "application/x-www-form-urlencoded; charset=utf-8";

// Hash primitives of the signer: OpenSSL when it is loaded and offers SHA-256, otherwise the
// built-in implementation; both give the same results.
class TklvHTTP_Amazon_AWS_Signature : public TklvComponent_Base {
public:
  using TklvComponent_Base::TklvComponent_Base;

  // HMAC-SHA256 of the bytes of aText under aKey; the 32 raw bytes.
  virtual std::string GetHMACSHA256(const std::string& aText, const std::string& aKey);
  // SHA-256 of the bytes of aText as 64 lower-case hexadecimal digits.
  virtual std::string GetSHA256(const std::string& aText);
};

// The values of TklvHTTP_Amazon_AWS_Signature_V4_Options, copied whole by its Assign:
// a field added here is copied too.
struct TklvHTTP_Amazon_AWS_Signature_V4_Options_Values {
  std::string FAccessKey, FRegion, FSecretKey, FService;
};

class TklvHTTP_Amazon_AWS_Signature_V4_Options : public TPersistent,
                                                 private TklvHTTP_Amazon_AWS_Signature_V4_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& AccessKey() const { return FAccessKey; }
  void SetAccessKey(std::string v) { FAccessKey = std::move(v); }
  const std::string& Region() const { return FRegion; }
  void SetRegion(std::string v) { FRegion = std::move(v); }
  // Used only to derive the signing key; never sent, logged or shown.
  const std::string& SecretKey() const { return FSecretKey; }
  void SetSecretKey(std::string v) { FSecretKey = std::move(v); }
  const std::string& Service() const { return FService; }
  void SetService(std::string v) { FService = std::move(v); }
};

class TklvHTTP_Amazon_AWS_Signature_V4 : public TklvHTTP_Amazon_AWS_Signature {
public:
  explicit TklvHTTP_Amazon_AWS_Signature_V4(TComponent* aOwner = nullptr);

  TklvHTTP_Amazon_AWS_Signature_V4_Options& SignatureV4Options() { return FSignatureV4Options; }
  const TklvHTTP_Amazon_AWS_Signature_V4_Options& SignatureV4Options() const { return FSignatureV4Options; }
  void SetSignatureV4Options(const TklvHTTP_Amazon_AWS_Signature_V4_Options& v) { FSignatureV4Options.Assign(v); }

  // Lower-case hex SHA-256 of the payload of the last signed request.
  const std::string& RequestContentSHA256() const { return FRequestContentSHA256; }
  void SetRequestContentSHA256(std::string v) { FRequestContentSHA256 = std::move(v); }
  // UTC timestamp of the last signed request, "20230615T093012Z".
  const std::string& RequestDate() const { return FRequestDate; }
  // Values of the last signing: the signed-headers list, the hash of the canonical request,
  // the canonical request itself and the string to sign.
  const std::string& SignedHeaders() const { return FSignedHeaders; }
  const std::string& HashedCanonicalRequest() const { return FHashedCanonicalRequest; }
  const std::string& CanonicalRequest() const { return FCanonicalRequest; }
  const std::string& StringToSign() const { return FStringToSign; }
  std::string Signature() { return GetSignature(); }
  std::string AuthorizationHeader() { return GetAuthorizationHeader(); }
  TklvHTTP_SignatureV4_Protocol Protocol() const { return FProtocol; }
  void SetProtocol(TklvHTTP_SignatureV4_Protocol v) { FProtocol = v; }

  // Sign a request. aHeaders: extra header lines "name:value" (lower-case name, no blank around
  // the colon), signed as given; nullptr for none. The payload is hashed as its bytes.
  void SignGET(const std::string& aURL, const TStringList* aHeaders = nullptr);
  void SignPOST(const std::string& aURL, const std::string& aRequestPayload, const TStringList* aHeaders = nullptr);
  void SignPUT(const std::string& aURL, const std::string& aRequestPayload, const TStringList* aHeaders = nullptr);
  void SignPATCH(const std::string& aURL, const std::string& aRequestPayload, const TStringList* aHeaders = nullptr);
  void SignDELETE(const std::string& aURL, const std::string& aRequestPayload, const TStringList* aHeaders = nullptr);

  // The UTC timestamp form of a moment: "yyyymmddThhnnssZ".
  static std::string FormatRequestDate(std::chrono::system_clock::time_point aTime);
  // The host as signed and as the HTTP client sends it in its Host header: the URL's host, with
  // its port when the URL names one other than the scheme's default.
  static std::string CanonicalHost(const std::string& aURL);

protected:
  // Builds the canonical request, the string to sign and the signature of one request.
  virtual void DoSign(const std::string& aRegion, const std::string& aService, const std::string& aMethod,
                      const std::string& aURL, const std::string& aRequestPayload, const TStringList* aHeaders,
                      const std::string& aContentType);
  virtual std::string GetAuthorizationHeader();
  virtual std::string GetSignature();
  // The moment a signing takes as "now"; tests fix it.
  virtual std::chrono::system_clock::time_point CurrentTime() const { return std::chrono::system_clock::now(); }

private:
  void Sign(const char* aMethod, const std::string& aURL, const std::string& aRequestPayload,
            const TStringList* aHeaders);

  TklvHTTP_Amazon_AWS_Signature_V4_Options FSignatureV4Options;
  std::string FRequestContentSHA256;
  std::string FRequestDate;
  std::string FSignedHeaders;
  std::string FHashedCanonicalRequest;
  std::string FCanonicalRequest;
  std::string FStringToSign;
  std::string FSignature;
  TklvHTTP_SignatureV4_Protocol FProtocol = sv4pHTTP;
  // The signing key of the last signing and what it was derived from.
  std::string FSigningKey, FKeySecret, FKeyDate, FKeyRegion, FKeyService;
};

} // namespace klv
