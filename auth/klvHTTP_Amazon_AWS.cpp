#include "auth/klvHTTP_Amazon_AWS.h"

namespace klv {

void TklvHTTP_Amazon_AWS_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_Amazon_AWS_Options*>(&Source)) {
    TklvHTTP_Amazon_AWS_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

TklvHTTP_Amazon_AWS_Client::TklvHTTP_Amazon_AWS_Client(TComponent* AOwner)
    : TklvHTTP_Amazon_AWS_Base(AOwner), FAWSOptions(std::make_unique<TklvHTTP_Amazon_AWS_Options>()),
      FLogFile(std::make_unique<TklvAWSLogFile>()) {}

TklvHTTP_Amazon_AWS_Client::~TklvHTTP_Amazon_AWS_Client() {
  FLogFile.reset();
  FSignature.reset();
  FAWSOptions.reset();
  FHTTPClient.reset();
}

std::string TklvHTTP_Amazon_AWS_Client::GetEndPoint() const {
  std::string EndPoint = FAWSOptions->EndPoint();
  if (!EndPoint.empty()) {
    while (!EndPoint.empty() && EndPoint.back() == '/') EndPoint.pop_back();
    return EndPoint;
  }
  const std::string& Region = FAWSOptions->Region();
  const bool China = Region.rfind("cn-", 0) == 0;
  return "https://" + FAWSOptions->Service() + "." + Region + "." +
         (China ? klvAWSChinaDomainSuffix : klvAWSDomainSuffix);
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
  TklvIdHTTP& Http = HTTPClient();
  Http.LogOptions().SetFileName(FLogFile->FileName());
  Http.SetLog(FLogFile->Enabled());
  auto& Opt = Signature().SignatureV4Options();
  Opt.SetRegion(FAWSOptions->Region());
  Opt.SetService(FAWSOptions->Service());
  Opt.SetAccessKey(FAWSOptions->AccessKey());
  Opt.SetSecretKey(FAWSOptions->SecretKey());
}

void TklvHTTP_Amazon_AWS_Client::ApplySigningHeaders() {
  TklvIdHTTP& Http = HTTPClient();
  TklvHTTP_Amazon_AWS_Signature_V4& Signer = Signature();
  TStringList& Custom = Http.Request().CustomHeaders();
  Custom.Clear();
  Custom.Add("x-amz-content-sha256:" + Signer.RequestContentSHA256());
  Custom.Add("x-amz-date:" + Signer.RequestDate());
  Custom.Add(Signer.AuthorizationHeader());
  Http.Request().SetContentType(klvAWSSignedContentType);
  Http.Request().SetAccept(std::string());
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
  TStringStream Reply;
  std::string URL = aURL;
  try {
    if (!DoBeforeGet(URL)) return false;
    HTTPClient().Get(URL, Reply);
    aResponse = Reply.DataString();
    return true;
  } catch (const EIdHTTPProtocolException& E) {
    aError = E.ErrorMessage();
    return false;
  }
}

bool TklvHTTP_Amazon_AWS_Client::PostURL(const std::string& aURL, TStringStream& aBody, TStream& aResponse,
                                         std::string& aError) {
  aError.clear();
  DoSignPost(aURL, aBody.DataString());
  std::string URL = aURL;
  try {
    if (!DoBeforePost(URL)) return false;
    HTTPClient().Post(URL, aBody, aResponse);
    return true;
  } catch (const EIdHTTPProtocolException& E) {
    aError = E.ErrorMessage();
    return false;
  }
}

} // namespace klv
