// The Signature Version 4 signer against botocore's signer: same time, keys and headers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "auth/klvHTTP_Amazon_AWS_Signature.h"
#include "net/klvNet_Hash.h"
#include "tests/auth/klvTestBotocore.h"

using namespace klv;

namespace {

// A signer whose clock stands at a chosen moment.
class TFixedTimeSigner : public TklvHTTP_Amazon_AWS_Signature_V4 {
public:
  std::chrono::system_clock::time_point Now{};

protected:
  std::chrono::system_clock::time_point CurrentTime() const override { return Now; }
};

std::chrono::system_clock::time_point UtcTime(int Y, int M, int D, int h, int m, int s) {
  std::tm T{};
  T.tm_year = Y - 1900;
  T.tm_mon = M - 1;
  T.tm_mday = D;
  T.tm_hour = h;
  T.tm_min = m;
  T.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&T));
}

const char* const kAccess = "AKIDEXAMPLE";
const char* const kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void SetKeys(TklvHTTP_Amazon_AWS_Signature_V4& aSigner, const std::string& aRegion = "us-east-1",
             const std::string& aService = "polly") {
  auto& O = aSigner.SignatureV4Options();
  O.SetAccessKey(kAccess);
  O.SetSecretKey(kSecret);
  O.SetRegion(aRegion);
  O.SetService(aService);
}

// The request botocore signs for the same inputs: the signed content type and date, the extra
// header lines; the host comes from the URL.
klvtest::TBotoRequest BotoFor(const TklvHTTP_Amazon_AWS_Signature_V4& aSigner, const std::string& aMethod,
                              const std::string& aURL, const std::string& aPayload,
                              const std::vector<std::string>& aHeaders) {
  klvtest::TBotoRequest R;
  R.Method = aMethod;
  R.URL = aURL;
  R.Body = aPayload;
  R.Timestamp = aSigner.RequestDate();
  R.AccessKey = kAccess;
  R.SecretKey = kSecret;
  R.Region = aSigner.SignatureV4Options().Region();
  R.Service = aSigner.SignatureV4Options().Service();
  R.Headers = {{"Content-Type", klvAWSSignedContentType}, {"X-Amz-Date", aSigner.RequestDate()}};
  for (const auto& Line : aHeaders) {
    const auto Colon = Line.find(':');
    R.Headers.emplace_back(Line.substr(0, Colon), Line.substr(Colon + 1));
  }
  return R;
}

struct TSignCase {
  const char* Name;
  const char* Method;
  std::string URL;
  std::string Payload;
  std::vector<std::string> Headers;
  std::string Region = "us-east-1";
  std::string Service = "polly";
};

} // namespace

TEST(AWSSignature, MatchesBotocore) {
  const std::vector<TSignCase> Cases = {
      {"get", "GET", "https://polly.us-east-1.amazonaws.com/v1/voices", "", {}},
      {"get with sorted query", "GET", "https://polly.us-east-1.amazonaws.com/v1/voices?Engine=neural&LanguageCode=en-US", "", {}},
      {"post empty", "POST", "https://polly.us-east-1.amazonaws.com/v1/speech", "", {}},
      {"post json", "POST", "https://polly.us-east-1.amazonaws.com/v1/speech",
       "{\"Text\":\"Gr\\u00FC\\u00DFe \\\"du\\\"\",\"VoiceId\":\"Joanna\"}", {}},
      {"post utf-8 bytes", "POST", "https://polly.eu-west-1.amazonaws.com/v1/speech", "Grüße, 世界", {}, "eu-west-1"},
      {"put with extra headers", "PUT", "https://dynamodb.us-west-2.amazonaws.com/", "{}",
       {"x-amz-target:DynamoDB_20120810.ListTables", "accept-language:en", "x-amz-meta-a:2", "x-amz-meta:1"},
       "us-west-2", "dynamodb"},
      {"explicit port", "POST", "https://127.0.0.1:8443/v1/speech", "x", {}},
      {"default port", "DELETE", "https://polly.us-east-1.amazonaws.com:443/v1/lexicons/x", "", {}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    TFixedTimeSigner Signer;
    Signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
    SetKeys(Signer, C.Region, C.Service);
    TStringList Extra;
    for (const auto& H : C.Headers) Extra.Add(H);
    const TStringList* ExtraPtr = C.Headers.empty() ? nullptr : &Extra;
    const std::string M = C.Method;
    if (M == "GET") Signer.SignGET(C.URL, ExtraPtr);
    else if (M == "POST") Signer.SignPOST(C.URL, C.Payload, ExtraPtr);
    else if (M == "PUT") Signer.SignPUT(C.URL, C.Payload, ExtraPtr);
    else Signer.SignDELETE(C.URL, C.Payload, ExtraPtr);

    const auto Boto = klvtest::BotocoreSign(BotoFor(Signer, M, C.URL, C.Payload, C.Headers));
    EXPECT_EQ(Signer.RequestDate(), "20230615T093012Z");
    EXPECT_EQ(Signer.RequestContentSHA256(), ToHex(BuiltinSHA256(C.Payload)));
    EXPECT_EQ(Signer.CanonicalRequest(), Boto.CanonicalRequest);
    EXPECT_EQ(Signer.StringToSign(), Boto.StringToSign);
    EXPECT_EQ(Signer.Signature(), Boto.Signature);
    EXPECT_EQ(Signer.AuthorizationHeader(), "Authorization: " + Boto.Authorization);
  }
}

// One signer signing one request after another gives each the signature a new signer gives it,
// whichever of the values its signing key is derived from changed in between (or none).
TEST(AWSSignature, SigningKeyFollowsSecretDayRegionAndService) {
  struct TStep {
    const char* Change;
    std::chrono::system_clock::time_point Now;
    const char *Secret, *Region, *Service;
  } Steps[] = {
      {"first", UtcTime(2023, 6, 15, 9, 30, 12), "secret-1", "us-east-1", "polly"},
      {"nothing", UtcTime(2023, 6, 15, 23, 59, 59), "secret-1", "us-east-1", "polly"},
      {"day", UtcTime(2023, 6, 16, 0, 0, 0), "secret-1", "us-east-1", "polly"},
      {"secret", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "us-east-1", "polly"},
      {"region", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "eu-west-1", "polly"},
      {"service", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "eu-west-1", "translate"},
      {"back to the first", UtcTime(2023, 6, 15, 9, 30, 12), "secret-1", "us-east-1", "polly"},
  };
  auto Configure = [](TFixedTimeSigner& Signer, const TStep& S) {
    Signer.Now = S.Now;
    Signer.SignatureV4Options().SetAccessKey("AKIDEXAMPLE");
    Signer.SignatureV4Options().SetSecretKey(S.Secret);
    Signer.SignatureV4Options().SetRegion(S.Region);
    Signer.SignatureV4Options().SetService(S.Service);
  };
  TFixedTimeSigner Kept;
  for (const auto& S : Steps) {
    SCOPED_TRACE(S.Change);
    TFixedTimeSigner Fresh;
    Configure(Kept, S);
    Configure(Fresh, S);
    Kept.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    Fresh.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    EXPECT_EQ(Kept.AuthorizationHeader(), Fresh.AuthorizationHeader());
  }
}

TEST(AWSSignature, EmptyPayloadAndPollyAuthorizationLine) {
  TFixedTimeSigner Signer;
  Signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(Signer);
  Signer.SignGET("https://polly.us-east-1.amazonaws.com/v1/speech");
  EXPECT_EQ(Signer.RequestContentSHA256(), kEmptySHA256);
  EXPECT_EQ(Signer.CanonicalRequest(),
            "GET\n/v1/speech\n\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:polly.us-east-1.amazonaws.com\n"
            "x-amz-content-sha256:" + kEmptySHA256 + "\n"
            "x-amz-date:20230615T093012Z\n\n"
            "content-type;host;x-amz-content-sha256;x-amz-date\n" + kEmptySHA256);
  EXPECT_EQ(Signer.HashedCanonicalRequest(), ToHex(BuiltinSHA256(Signer.CanonicalRequest())));
  const std::string Line = Signer.AuthorizationHeader();
  const std::string Head = "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20230615/us-east-1/polly/aws4_request, "
                           "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=";
  ASSERT_EQ(Line.substr(0, Head.size()), Head);
  EXPECT_EQ(Line.size(), Head.size() + 64);
  EXPECT_EQ(Line.find_first_not_of("0123456789abcdef", Head.size()), std::string::npos);
}

// The query is signed as written. AWS itself sorts the query parameters when it builds the
// canonical request, so a query written out of order gets a signature AWS does not accept.
TEST(AWSSignature, QuerySignedAsWritten) {
  const std::string URL = "https://polly.us-east-1.amazonaws.com/v1/voices?b=2&a=1";
  TFixedTimeSigner Signer;
  Signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(Signer);
  Signer.SignGET(URL);
  EXPECT_NE(Signer.CanonicalRequest().find("\n/v1/voices\nb=2&a=1\n"), std::string::npos);

  auto Boto = BotoFor(Signer, "GET", URL, "", {});
  Boto.RawQuery = true;
  EXPECT_EQ(Signer.Signature(), klvtest::BotocoreSign(Boto).Signature);
  Boto.RawQuery = false; // the canonical form AWS computes: a=1&b=2
  const auto Sorted = klvtest::BotocoreSign(Boto);
  EXPECT_NE(Sorted.CanonicalRequest.find("\na=1&b=2\n"), std::string::npos);
  EXPECT_NE(Signer.Signature(), Sorted.Signature);
}

// A request signed a second before midnight UTC carries that UTC date in x-amz-date, in the
// credential scope and in the signing key, whatever the local time zone.
TEST(AWSSignature, UtcDateJustBeforeMidnightInOtherTimeZones) {
  const char* const OldTZ = std::getenv("TZ");
  const std::string Saved = OldTZ ? OldTZ : "";
  for (const char* Zone : {"Pacific/Kiritimati", "America/Los_Angeles", "Asia/Kolkata"}) {
    SCOPED_TRACE(Zone);
    setenv("TZ", Zone, 1);
    tzset();
    TFixedTimeSigner Signer;
    Signer.Now = UtcTime(2023, 12, 31, 23, 59, 59);
    SetKeys(Signer);
    Signer.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    EXPECT_EQ(Signer.RequestDate(), "20231231T235959Z");
    EXPECT_NE(Signer.AuthorizationHeader().find("Credential=AKIDEXAMPLE/20231231/us-east-1/polly/aws4_request"),
              std::string::npos);
    EXPECT_EQ(Signer.Signature(),
              klvtest::BotocoreSign(BotoFor(Signer, "POST", "https://polly.us-east-1.amazonaws.com/v1/speech", "{}", {}))
                  .Signature);
  }
  if (OldTZ) setenv("TZ", Saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(AWSSignature, RealClockGivesUtcTimestamp) {
  TklvHTTP_Amazon_AWS_Signature_V4 Signer;
  SetKeys(Signer);
  const auto Before = TklvHTTP_Amazon_AWS_Signature_V4::FormatRequestDate(std::chrono::system_clock::now());
  Signer.SignGET("https://polly.us-east-1.amazonaws.com/");
  const auto After = TklvHTTP_Amazon_AWS_Signature_V4::FormatRequestDate(std::chrono::system_clock::now());
  EXPECT_GE(Signer.RequestDate(), Before);
  EXPECT_LE(Signer.RequestDate(), After);
}

TEST(AWSSignature, MQTTFormSignsHostOnly) {
  TFixedTimeSigner Signer;
  Signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(Signer, "eu-central-1", "iotdevicegateway");
  Signer.SetProtocol(sv4pMQTT);
  TStringList Extra{"x-amz-target:ignored"};
  Signer.SignPOST("wss://a1b2.iot.eu-central-1.amazonaws.com/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256", "payload", &Extra);
  EXPECT_EQ(Signer.RequestContentSHA256(), kEmptySHA256);
  EXPECT_EQ(Signer.SignedHeaders(), "host");
  EXPECT_EQ(Signer.CanonicalRequest(),
            "POST\n/mqtt\nX-Amz-Algorithm=AWS4-HMAC-SHA256\nhost:a1b2.iot.eu-central-1.amazonaws.com\n\nhost\n" +
                kEmptySHA256);
  EXPECT_NE(Signer.AuthorizationHeader().find(", SignedHeaders=host, "), std::string::npos);
}

// RFC 4231 test case 2; both primitives return lower-case hex or raw bytes as documented.
TEST(AWSSignature, HashPrimitives) {
  TklvHTTP_Amazon_AWS_Signature Signer;
  EXPECT_EQ(ToHex(Signer.GetHMACSHA256("what do ya want for nothing?", "Jefe")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Signer.GetSHA256(""), kEmptySHA256);
  EXPECT_EQ(Signer.GetSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
