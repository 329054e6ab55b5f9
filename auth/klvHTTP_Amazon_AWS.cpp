/*
 * Sends signed AWS requests. Each GetURL or PostURL first copies the region, service, keys and log
 * settings from the options into the signer and the HTTP client. It then signs the URL and
 * payload, puts the resulting headers on the HTTP client, and lets a derived class's hook rewrite
 * or veto the URL. The signer and HTTP client are made on first use and kept between requests.
 */
#include "auth/klvHTTP_Amazon_AWS.h"

namespace klv {

// When the source is of this type, every option value is copied from it; any other source goes to
// the base class's Assign.
void TklvHTTP_Amazon_AWS_Options::Assign(const TPersistent& source) {
  if (auto* s = dynamic_cast<const TklvHTTP_Amazon_AWS_Options*>(&source)) {
    TklvHTTP_Amazon_AWS_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

TklvHTTP_Amazon_AWS_Client::TklvHTTP_Amazon_AWS_Client(TComponent* aOwner)
    : TklvHTTP_Amazon_AWS_Base(aOwner),
      FAWSOptions(std::make_unique<TklvHTTP_Amazon_AWS_Options>()),
      FLogFile(std::make_unique<TklvAWSLogFile>()) {}

TklvHTTP_Amazon_AWS_Client::~TklvHTTP_Amazon_AWS_Client() {
  FLogFile.reset();
  FSignature.reset();
  FAWSOptions.reset();
  FHTTPClient.reset();
}

std::string TklvHTTP_Amazon_AWS_Client::GetEndPoint() const {
  std::string endPoint = FAWSOptions->EndPoint();
  if (!endPoint.empty()) {
    while (!endPoint.empty() && endPoint.back() == '/') endPoint.pop_back();
    return endPoint;
  }
  const std::string& region = FAWSOptions->Region();
  const bool china = region.rfind("cn-", 0) == 0;
  return "https://" + FAWSOptions->Service() + "." + region + "." +
         (china ? klvAWSChinaDomainSuffix : klvAWSDomainSuffix);
}

TklvHTTP_Amazon_AWS_Signature_V4& TklvHTTP_Amazon_AWS_Client::Signature() {
  if (!FSignature) FSignature = std::make_unique<TklvHTTP_Amazon_AWS_Signature_V4>();
  return *FSignature;
}

TklvIdHTTP& TklvHTTP_Amazon_AWS_Client::HTTPClient() {
  if (!FHTTPClient) {
    FHTTPClient = std::make_unique<TklvIdHTTP>();
    FHTTPClient->TLSOptions().SetVersion(tls1_2);
  }
  return *FHTTPClient;
}

bool TklvHTTP_Amazon_AWS_Client::DoBeforeGet(std::string&) { return true; }
bool TklvHTTP_Amazon_AWS_Client::DoBeforePost(std::string&) { return true; }

void TklvHTTP_Amazon_AWS_Client::PrepareRequest() {
  TklvIdHTTP& http = HTTPClient();
  // This runs before each signing, so options or log settings changed since the last request take
  // effect on the next one.
  http.LogOptions().SetFileName(FLogFile->FileName());
  http.SetLog(FLogFile->Enabled());
  auto& opt = Signature().SignatureV4Options();
  opt.SetRegion(FAWSOptions->Region());
  opt.SetService(FAWSOptions->Service());
  opt.SetAccessKey(FAWSOptions->AccessKey());
  opt.SetSecretKey(FAWSOptions->SecretKey());
}

void TklvHTTP_Amazon_AWS_Client::ApplySigningHeaders() {
  TklvIdHTTP& http = HTTPClient();
  TklvHTTP_Amazon_AWS_Signature_V4& signer = Signature();
  TStringList& custom = http.Request().CustomHeaders();
  // Cleared so that headers of the previous request do not carry over; the three lines added come
  // from the signing just done, so this must follow it.
  custom.Clear();
  custom.Add("x-amz-content-sha256:" + signer.RequestContentSHA256());
  custom.Add("x-amz-date:" + signer.RequestDate());
  custom.Add(signer.AuthorizationHeader());
  // This must equal the content type DoSign put into the signed headers, or the signature would
  // not match.
  http.Request().SetContentType(klvAWSSignedContentType);
  http.Request().SetAccept(std::string());
}

void TklvHTTP_Amazon_AWS_Client::DoSignGet(const std::string& aURL) {
  PrepareRequest();
  Signature().SignGET(aURL, nullptr);
  ApplySigningHeaders();
}

void TklvHTTP_Amazon_AWS_Client::DoSignPost(const std::string& aURL, const std::string& aRequestPayload) {
  PrepareRequest();
  Signature().SignPOST(aURL, aRequestPayload, nullptr);
  ApplySigningHeaders();
}

bool TklvHTTP_Amazon_AWS_Client::GetURL(const std::string& aURL, std::string& aResponse, std::string& aError) {
  aResponse.clear();
  aError.clear();
  DoSignGet(aURL);
  TStringStream reply;
  std::string url = aURL;
  try {
    if (!DoBeforeGet(url)) return false;
    HTTPClient().Get(url, reply);
    aResponse = reply.DataString();
    return true;
  } catch (const EIdHTTPProtocolException& e) {
    aError = e.ErrorMessage();
    return false;
  }
}

bool TklvHTTP_Amazon_AWS_Client::PostURL(const std::string& aURL, TStringStream& aBody, TStream& aResponse,
                                         std::string& aError) {
  aError.clear();
  DoSignPost(aURL, aBody.DataString());
  std::string url = aURL;
  try {
    if (!DoBeforePost(url)) return false;
    HTTPClient().Post(url, aBody, aResponse);
    return true;
  } catch (const EIdHTTPProtocolException& e) {
    aError = e.ErrorMessage();
    return false;
  }
}

} // namespace klv
