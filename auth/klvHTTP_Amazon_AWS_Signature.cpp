/*
 * Computes AWS Signature Version 4 for a request. DoSign hashes the payload and builds the sorted
 * headers block and the signed-headers list. From these it assembles the canonical request, hashes
 * that into the string to sign, and signs it with a key derived from the secret, day, region and
 * service. The derived key is cached in members and made again only when one of those inputs
 * changes. Hashes use the library when it works and built-in code otherwise.
 */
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
bool LessHeaderLine(const THeaderLine& a, const THeaderLine& b) {
  // Two lines with the same name fall back to comparing the whole line, which then orders them by
  // their values.
  if (!SameText(a.Name, b.Name)) return LessText(a.Name, b.Name);
  return LessText(a.Line, b.Line);
}

} // namespace

// ---- hash primitives -----------------------------------------------------------------------

std::string TklvHTTP_Amazon_AWS_Signature::GetHMACSHA256(const std::string& aText, const std::string& aKey) {
  // Any failure of the library hash, its absence included, falls back to the built-in code, which
  // takes the key as its first argument.
  try {
    TIdHMACSHA256 hmac;
    if (!hmac.IsAvailable()) throw Exception("SHA256 hashing is not available!");
    hmac.Key = aKey;
    return hmac.HashValue(aText);
  } catch (...) {
    return BuiltinHMACSHA256(aKey, aText);
  }
}

// The fallback works the same way; the built-in result is raw bytes, so it is hex-encoded to match
// the library's hex string.
std::string TklvHTTP_Amazon_AWS_Signature::GetSHA256(const std::string& aText) {
  try {
    TIdHashSHA256 hash;
    if (!hash.IsAvailable()) throw Exception("SHA256 hashing is not available!");
    return hash.HashStringAsHex(aText);
  } catch (...) {
    return ToHex(BuiltinSHA256(aText));
  }
}

// ---- options -------------------------------------------------------------------------------

void TklvHTTP_Amazon_AWS_Signature_V4_Options::Assign(const TPersistent& source) {
  // When the source is of this type, all four values are copied from it; any other source goes to
  // the base class.
  if (auto* s = dynamic_cast<const TklvHTTP_Amazon_AWS_Signature_V4_Options*>(&source)) {
    TklvHTTP_Amazon_AWS_Signature_V4_Options_Values::operator=(*s);
    return;
  }
  TPersistent::Assign(source);
}

// ---- signer --------------------------------------------------------------------------------

TklvHTTP_Amazon_AWS_Signature_V4::TklvHTTP_Amazon_AWS_Signature_V4(TComponent* aOwner)
    : TklvHTTP_Amazon_AWS_Signature(aOwner) {}

void TklvHTTP_Amazon_AWS_Signature_V4::Sign(const char* aMethod, const std::string& aURL,
                                            const std::string& aRequestPayload, const TStringList* aHeaders) {
  // Region and service come from the options, and the content type is always the fixed signed one.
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
  const std::time_t seconds = std::chrono::system_clock::to_time_t(aTime);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  // For example, 2023-06-15 09:30:12 UTC gives "20230615T093012Z", 16 characters, well within the
  // buffer.
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::CanonicalHost(const std::string& aURL) {
  const TIdURI uri(aURL);
  std::string host = uri.Host();
  // A host holding a colon is taken as an IPv6 address and gets its brackets back.
  if (host.find(':') != std::string::npos) host = "[" + host + "]"; // an IPv6 address
  const std::string& port = uri.Port();
  const bool defaultPort = port.empty() || (SameText(uri.Protocol(), "https") && port == "443") ||
                           (SameText(uri.Protocol(), "http") && port == "80");
  return defaultPort ? host : host + ":" + port;
}

void TklvHTTP_Amazon_AWS_Signature_V4::DoSign(const std::string& aRegion, const std::string& aService,
                                              const std::string& aMethod, const std::string& aURL,
                                              const std::string& aRequestPayload, const TStringList* aHeaders,
                                              const std::string& aContentType) {
  FHashedCanonicalRequest.clear();
  // One timestamp for the x-amz-date header, the credential scope and the signing key.
  FRequestDate = FormatRequestDate(CurrentTime());
  // The first eight characters hold the day, e.g. "20230615", used in the credential scope and in
  // key derivation.
  const std::string credentialDate = FRequestDate.substr(0, 8);
  const std::string aHost = CanonicalHost(aURL);

  std::string headersBlock;
  // MQTT signs only the host and hashes an empty payload, whatever aRequestPayload holds.
  if (FProtocol == sv4pMQTT) {
    FRequestContentSHA256 = GetSHA256(std::string());
    headersBlock = "host:" + aHost + "\n";
    FSignedHeaders = "host";
  } else {
    FRequestContentSHA256 = GetSHA256(aRequestPayload);
    std::vector<THeaderLine> lines = {
        {"content-type", "content-type:" + aContentType},
        {"host", "host:" + aHost},
        {"x-amz-content-sha256", "x-amz-content-sha256:" + FRequestContentSHA256},
        {"x-amz-date", "x-amz-date:" + FRequestDate},
    };
    if (aHeaders)
      for (const std::string& line : *aHeaders) {
        const auto colon = line.find(':');
        // The name is the text before the first colon; a line with no colon gets an empty name.
        lines.push_back({colon == std::string::npos ? std::string() : line.substr(0, colon), line});
      }
    // The sort is stable, so fully equal lines keep their given order.
    std::stable_sort(lines.begin(), lines.end(), LessHeaderLine);
    FSignedHeaders.clear();
    // Each line goes into the block with its newline, and its name joins the list with ";" between
    // names, e.g. "content-type;host;x-amz-content-sha256;x-amz-date" when no extra headers are
    // given.
    for (size_t i = 0; i < lines.size(); ++i) {
      headersBlock += lines[i].Line;
      headersBlock += '\n';
      if (i) FSignedHeaders += ';';
      FSignedHeaders += lines[i].Name;
    }
  }

  // Path and query exactly as written in the URL.
  const TIdURI uri(aURL);
  const auto question = aURL.find('?');
  // The query is everything after the first "?", neither sorted nor re-encoded.
  const std::string query = question == std::string::npos ? std::string() : aURL.substr(question + 1);

  FCanonicalRequest.clear();
  // The extra 80 bytes cover the five separators and the 64-digit payload hash.
  FCanonicalRequest.reserve(aMethod.size() + uri.Path().size() + uri.Document().size() + query.size() +
                            headersBlock.size() + FSignedHeaders.size() + 80);
  FCanonicalRequest += aMethod;
  FCanonicalRequest += '\n';
  FCanonicalRequest += uri.Path();
  FCanonicalRequest += uri.Document();
  FCanonicalRequest += '\n';
  FCanonicalRequest += query;
  FCanonicalRequest += '\n';
  FCanonicalRequest += headersBlock;
  // The headers block already ends in a newline, so this one leaves a blank line between it and
  // the signed-headers list.
  FCanonicalRequest += '\n';
  FCanonicalRequest += FSignedHeaders;
  FCanonicalRequest += '\n';
  FCanonicalRequest += FRequestContentSHA256;
  FHashedCanonicalRequest = GetSHA256(FCanonicalRequest);

  // For example,
  // "AWS4-HMAC-SHA256\n20230615T093012Z\n20230615/us-east-1/transcribe/aws4_request\n" followed by
  // the hex hash of the canonical request.
  FStringToSign = std::string(kAlgorithm) + "\n" + FRequestDate + "\n" + credentialDate + "/" + aRegion + "/" +
                  aService + "/" + kTerminator + "\n" + FHashedCanonicalRequest;

  // The signing key depends on the secret, the day, the region and the service only: it is
  // derived again when one of them changed since the last signing, else reused (one HMAC per
  // signature instead of five).
  const auto& o = FSignatureV4Options;
  // An empty key forces derivation on the first signing.
  if (FSigningKey.empty() || FKeyDate != credentialDate || FKeyRegion != o.Region() || FKeyService != o.Service() ||
      FKeySecret != o.SecretKey()) {
    FSigningKey.clear();
    // In the chain, the secret prefixed with "AWS4" keys the day, and each raw result keys the
    // next of region, service and "aws4_request".
    const std::string kDate = GetHMACSHA256(credentialDate, "AWS4" + o.SecretKey());
    const std::string kRegion = GetHMACSHA256(o.Region(), kDate);
    const std::string kService = GetHMACSHA256(o.Service(), kRegion);
    FSigningKey = GetHMACSHA256(kTerminator, kService);
    FKeySecret = o.SecretKey();
    FKeyDate = credentialDate;
    FKeyRegion = o.Region();
    FKeyService = o.Service();
  }
  // The raw HMAC of the string to sign under the derived key, hex-encoded.
  FSignature = ToHex(GetHMACSHA256(FStringToSign, FSigningKey));
}

std::string TklvHTTP_Amazon_AWS_Signature_V4::GetAuthorizationHeader() {
  // This reads the access key, region and service from the options now, but the date and signed
  // headers from the last signing, so call it after signing and before the options change.
  return std::string("Authorization: ") + kAlgorithm + " Credential=" + FSignatureV4Options.AccessKey() + "/" +
         FRequestDate.substr(0, 8) + "/" + FSignatureV4Options.Region() + "/" + FSignatureV4Options.Service() + "/" +
         kTerminator + ", SignedHeaders=" + FSignedHeaders + ", Signature=" + GetSignature();
}

// It is empty until the first signing.
std::string TklvHTTP_Amazon_AWS_Signature_V4::GetSignature() { return FSignature; }

} // namespace klv
