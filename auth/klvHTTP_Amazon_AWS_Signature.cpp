#include "auth/klvHTTP_Amazon_AWS_Signature.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "base/klvStrUtils.h"
#include "net/klvNet_Hash.h"
#include "net/klvNet_URI.h"

namespace klv {

namespace {

const char* const kAlgorithm = "AWS4-HMAC-SHA256";
const char* const kTerminator = "aws4_request";

// One line of the canonical headers block and the header name it signs.
struct THeaderLine {
  std::string Name;
  std::string Line;
};

// Header lines ordered by name, then by the whole line. For names of which none is the start of
// another this is the order of the whole lines; where one is (x-amz-meta and x-amz-meta-a) the
// shorter name comes first, as AWS orders them.
bool LessHeaderLine(const THeaderLine& A, const THeaderLine& B) {
  if (!SameText(A.Name, B.Name)) return LessText(A.Name, B.Name);
  return LessText(A.Line, B.Line);
}

} // namespace

// ---- hash primitives -----------------------------------------------------------------------

std::string TklvHTTP_Amazon_AWS_Signature::GetHMACSHA256(const std::string& aText, const std::string& aKey) {
  try {
    TIdHMACSHA256 Hmac;
    if (!Hmac.IsAvailable()) throw Exception("SHA256 hashing is not available!");
    Hmac.Key = aKey;
    return Hmac.HashValue(aText);
  } catch (...) {
    return BuiltinHMACSHA256(aKey, aText);
  }
}

std::string TklvHTTP_Amazon_AWS_Signature::GetSHA256(const std::string& aText) {
  try {
    TIdHashSHA256 Hash;
    if (!Hash.IsAvailable()) throw Exception("SHA256 hashing is not available!");
    return Hash.HashStringAsHex(aText);
  } catch (...) {
    return ToHex(BuiltinSHA256(aText));
  }
}

// ---- options -------------------------------------------------------------------------------

void TklvHTTP_Amazon_AWS_Signature_V4_Options::Assign(const TPersistent& Source) {
  if (auto* S = dynamic_cast<const TklvHTTP_Amazon_AWS_Signature_V4_Options*>(&Source)) {
    TklvHTTP_Amazon_AWS_Signature_V4_Options_Values::operator=(*S);
    return;
  }
  TPersistent::Assign(Source);
}

// ---- signer --------------------------------------------------------------------------------

TklvHTTP_Amazon_AWS_Signature_V4::TklvHTTP_Amazon_AWS_Signature_V4(TComponent* AOwner)
    : TklvHTTP_Amazon_AWS_Signature(AOwner) {}

void TklvHTTP_Amazon_AWS_Signature_V4::Sign(const char* aMethod, const std::string& aURL,
                                            const std::string& aRequestPayload, const TStringList* aHeaders) {
  DoSign(FSignatureV4Options.Region(), FSignatureV4Options.Service(), aMethod, aURL, aRequestPayload, aHeaders,
         klvAWSSignedContentType);
}

void TklvHTTP_Amazon_AWS_Signature_V4::SignGET(const std::string& aURL, const TStringList* aHeaders) {
  Sign("GET", aURL, std::string(), aHeaders);
}
void TklvHTTP_Amazon_AWS_Signature_V4::SignPOST(const std::string& aURL, const std::string& aRequestPayload,
                                                const TStringList* aHeaders) {
  Sign("POST", aURL, aRequestPayload, aHeaders);
}
void TklvHTTP_Amazon_AWS_Signature_V4::SignPUT(const std::string& aURL, const std::string& aRequestPayload,
                                               const TStringList* aHeaders) {
  Sign("PUT", aURL, aRequestPayload, aHeaders);
}
void TklvHTTP_Amazon_AWS_Signature_V4::SignPATCH(const std::string& aURL, const std::string& aRequestPayload,
                                                 const TStringList* aHeaders) {
  Sign("PATCH", aURL, aRequestPayload, aHeaders);
}
void TklvHTTP_Amazon_AWS_Signature_V4::SignDELETE(const std::string& aURL, const std::string& aRequestPayload,
                                                  const TStringList* aHeaders) {
  Sign("DELETE", aURL, aRequestPayload, aHeaders);
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::FormatRequestDate(std::chrono::system_clock::time_point aTime) {
  const std::time_t Seconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm Utc{};
  gmtime_r(&Seconds, &Utc);
  char Buffer[32];
  std::strftime(Buffer, sizeof Buffer, "%Y%m%dT%H%M%SZ", &Utc);
  return Buffer;
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::CanonicalHost(const std::string& aURL) {
  const TIdURI URI(aURL);
  std::string Host = URI.Host();
  if (Host.find(':') != std::string::npos) Host = "[" + Host + "]"; // an IPv6 address
  const std::string& Port = URI.Port();
  const bool DefaultPort = Port.empty() || (SameText(URI.Protocol(), "https") && Port == "443") ||
                           (SameText(URI.Protocol(), "http") && Port == "80");
  return DefaultPort ? Host : Host + ":" + Port;
}

void TklvHTTP_Amazon_AWS_Signature_V4::DoSign(const std::string& aRegion, const std::string& aService,
                                              const std::string& aMethod, const std::string& aURL,
                                              const std::string& aRequestPayload, const TStringList* aHeaders,
                                              const std::string& aContentType) {
  FHashedCanonicalRequest.clear();
  // One timestamp for the x-amz-date header, the credential scope and the signing key.
  FRequestDate = FormatRequestDate(CurrentTime());
  const std::string CredentialDate = FRequestDate.substr(0, 8);
  const std::string Host = CanonicalHost(aURL);

  std::string HeadersBlock;
  if (FProtocol == sv4pMQTT) {
    FRequestContentSHA256 = GetSHA256(std::string());
    HeadersBlock = "host:" + Host + "\n";
    FSignedHeaders = "host";
  } else {
    FRequestContentSHA256 = GetSHA256(aRequestPayload);
    std::vector<THeaderLine> Lines = {
        {"content-type", "content-type:" + aContentType},
        {"host", "host:" + Host},
        {"x-amz-content-sha256", "x-amz-content-sha256:" + FRequestContentSHA256},
        {"x-amz-date", "x-amz-date:" + FRequestDate},
    };
    if (aHeaders)
      for (const std::string& Line : *aHeaders) {
        const auto Colon = Line.find(':');
        Lines.push_back({Colon == std::string::npos ? std::string() : Line.substr(0, Colon), Line});
      }
    std::stable_sort(Lines.begin(), Lines.end(), LessHeaderLine);
    FSignedHeaders.clear();
    for (size_t I = 0; I < Lines.size(); ++I) {
      HeadersBlock += Lines[I].Line;
      HeadersBlock += '\n';
      if (I) FSignedHeaders += ';';
      FSignedHeaders += Lines[I].Name;
    }
  }

  // Path and query exactly as written in the URL.
  const TIdURI URI(aURL);
  const auto Question = aURL.find('?');
  const std::string Query = Question == std::string::npos ? std::string() : aURL.substr(Question + 1);

  FCanonicalRequest.clear();
  FCanonicalRequest.reserve(aMethod.size() + URI.Path().size() + URI.Document().size() + Query.size() +
                            HeadersBlock.size() + FSignedHeaders.size() + 80);
  FCanonicalRequest += aMethod;
  FCanonicalRequest += '\n';
  FCanonicalRequest += URI.Path();
  FCanonicalRequest += URI.Document();
  FCanonicalRequest += '\n';
  FCanonicalRequest += Query;
  FCanonicalRequest += '\n';
  FCanonicalRequest += HeadersBlock;
  FCanonicalRequest += '\n';
  FCanonicalRequest += FSignedHeaders;
  FCanonicalRequest += '\n';
  FCanonicalRequest += FRequestContentSHA256;
  FHashedCanonicalRequest = GetSHA256(FCanonicalRequest);

  FStringToSign = std::string(kAlgorithm) + "\n" + FRequestDate + "\n" + CredentialDate + "/" + aRegion + "/" +
                  aService + "/" + kTerminator + "\n" + FHashedCanonicalRequest;

  // The signing key depends on the secret, the day, the region and the service only: it is
  // derived again when one of them changed since the last signing, else reused (one HMAC per
  // signature instead of five).
  const auto& O = FSignatureV4Options;
  if (FSigningKey.empty() || FKeyDate != CredentialDate || FKeyRegion != O.Region() || FKeyService != O.Service() ||
      FKeySecret != O.SecretKey()) {
    FSigningKey.clear();
    const std::string kDate = GetHMACSHA256(CredentialDate, "AWS4" + O.SecretKey());
    const std::string kRegion = GetHMACSHA256(O.Region(), kDate);
    const std::string kService = GetHMACSHA256(O.Service(), kRegion);
    FSigningKey = GetHMACSHA256(kTerminator, kService);
    FKeySecret = O.SecretKey();
    FKeyDate = CredentialDate;
    FKeyRegion = O.Region();
    FKeyService = O.Service();
  }
  FSignature = ToHex(GetHMACSHA256(FStringToSign, FSigningKey));
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::GetAuthorizationHeader() {
  return std::string("Authorization: ") + kAlgorithm + " Credential=" + FSignatureV4Options.AccessKey() + "/" +
         FRequestDate.substr(0, 8) + "/" + FSignatureV4Options.Region() + "/" + FSignatureV4Options.Service() +
         "/" + kTerminator + ", SignedHeaders=" + FSignedHeaders + ", Signature=" + GetSignature();
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::GetSignature() { return FSignature; }

} // namespace klv
