// The AWS request client: signs each request with Signature Version 4, attaches the signing
// headers and performs the GET or POST through the HTTP client component. Error statuses are
// not exceptions here: GetURL and PostURL return false with the server's error body.
#pragma once

#include <memory>
#include <string>

#include "auth/klvHTTP_Amazon_AWS_Signature.h"
#include "http/klvHTTP_Client.h"
#include "http/klvTCP_Classes.h"

namespace klv {

// The public domain suffix of AWS endpoints, and that of the China partition (regions "cn-").
inline constexpr const char* klvAWSDomainSuffix = "amazonaws.com";
inline constexpr const char* klvAWSChinaDomainSuffix = "amazonaws.com.cn";

// The values of TklvHTTP_Amazon_AWS_Options, copied whole by its Assign:
// a field added here is copied too.
struct TklvHTTP_Amazon_AWS_Options_Values {
  std::string FAccessKey;
  std::string FRegion = "us-east-1";
  std::string FSecretKey;
  std::string FService;
  std::string FEndPoint;
};

// Credentials, region and service of every AWS request.
class TklvHTTP_Amazon_AWS_Options : public TPersistent, private TklvHTTP_Amazon_AWS_Options_Values {
public:
  void Assign(const TPersistent& source) override;

  const std::string& AccessKey() const { return FAccessKey; }
  void SetAccessKey(std::string v) { FAccessKey = std::move(v); }
  const std::string& Region() const { return FRegion; }
  void SetRegion(std::string v) { FRegion = std::move(v); }
  const std::string& SecretKey() const { return FSecretKey; }
  void SetSecretKey(std::string v) { FSecretKey = std::move(v); }
  const std::string& Service() const { return FService; }
  void SetService(std::string v) { FService = std::move(v); }
  // The service's base URL ("https://host[:port]"); empty: the regional AWS endpoint of the
  // service. Set it to reach a compatible or private endpoint.
  const std::string& EndPoint() const { return FEndPoint; }
  void SetEndPoint(std::string v) { FEndPoint = std::move(v); }
};

// Traffic log of an AWS client (the Authorization line is masked in it).
class TklvAWSLogFile : public TklvTCPLogFile {
public:
  using TklvTCPLogFile::TklvTCPLogFile;
};

// Common base of the AWS components.
class TklvHTTP_Amazon_AWS_Base : public TklvComponent_Base {
public:
  using TklvComponent_Base::TklvComponent_Base;
};

class TklvHTTP_Amazon_AWS_Client : public TklvHTTP_Amazon_AWS_Base {
public:
  explicit TklvHTTP_Amazon_AWS_Client(TComponent* aOwner = nullptr);
  ~TklvHTTP_Amazon_AWS_Client() override;

  TklvHTTP_Amazon_AWS_Options& AWSOptions() { return *FAWSOptions; }
  const TklvHTTP_Amazon_AWS_Options& AWSOptions() const { return *FAWSOptions; }
  void SetAWSOptions(const TklvHTTP_Amazon_AWS_Options& v) { FAWSOptions->Assign(v); }
  TklvAWSLogFile& LogFile() { return *FLogFile; }
  const TklvAWSLogFile& LogFile() const { return *FLogFile; }
  void SetLogFile(const TklvAWSLogFile& v) { FLogFile->Assign(v); }

  // "https://" service "." region "." domain suffix, or AWSOptions.EndPoint when set.
  std::string EndPoint() const { return GetEndPoint(); }
  std::string GetEndPoint() const;

  // Signed GET; aResponse receives the reply body. False with the error body in aError when the
  // server answers with an error status (or a hook vetoed the request, aError then empty).
  bool GetURL(const std::string& aURL, std::string& aResponse, std::string& aError);
  // Signed POST of aBody's bytes; the reply body is written to aResponse.
  bool PostURL(const std::string& aURL, TStringStream& aBody, TStream& aResponse, std::string& aError);

  // The signer and the HTTP client, made on first use and kept for later requests.
  TklvHTTP_Amazon_AWS_Signature_V4& Signature();
  TklvIdHTTP& HTTPClient();

protected:
  // Hooks of derived clients: may rewrite the URL requested, or veto the request with false.
  virtual bool DoBeforeGet(std::string& aURL);
  virtual bool DoBeforePost(std::string& aURL);
  // Sign the request and set its headers on the HTTP client.
  virtual void DoSignGet(const std::string& aURL);
  virtual void DoSignPost(const std::string& aURL, const std::string& aRequestPayload);

private:
  void PrepareRequest();
  void ApplySigningHeaders();

  std::unique_ptr<TklvHTTP_Amazon_AWS_Signature_V4> FSignature;
  std::unique_ptr<TklvIdHTTP> FHTTPClient;
  std::unique_ptr<TklvHTTP_Amazon_AWS_Options> FAWSOptions;
  std::unique_ptr<TklvAWSLogFile> FLogFile;
};

} // namespace klv
