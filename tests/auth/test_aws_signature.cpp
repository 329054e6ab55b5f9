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
  // Starts at the clock's epoch. Each test sets it before signing, so the date that gets signed is
  // always the chosen one.
  std::chrono::system_clock::time_point Now{};

protected:
  std::chrono::system_clock::time_point CurrentTime() const override { return Now; }
};

// timegm reads the fields as UTC, so the result does not depend on TZ. For example, UtcTime(2023,
// 6, 15, 9, 30, 12) sets tm_year 123 and tm_mon 5 and gives 09:30:12 UTC on the 15th of June. The
// tests that change TZ rely on this.
std::chrono::system_clock::time_point UtcTime(int y, int aM, int d, int h, int m, int s) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = aM - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

const char* const kAccess = "AKIDEXAMPLE";
const char* const kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The defaults match most cases in MatchesBotocore. The keys are fixed here, so only the region
// and service vary per case.
void SetKeys(TklvHTTP_Amazon_AWS_Signature_V4& aSigner, const std::string& aRegion = "us-east-1",
             const std::string& aService = "polly") {
  auto& o = aSigner.SignatureV4Options();
  o.SetAccessKey(kAccess);
  o.SetSecretKey(kSecret);
  o.SetRegion(aRegion);
  o.SetService(aService);
}

// The request botocore signs for the same inputs: the signed content type and date, the extra
// header lines; the host comes from the URL.
klvtest::TBotoRequest BotoFor(const TklvHTTP_Amazon_AWS_Signature_V4& aSigner, const std::string& aMethod,
                              const std::string& aURL, const std::string& aPayload,
                              const std::vector<std::string>& aHeaders) {
  klvtest::TBotoRequest r;
  r.Method = aMethod;
  r.URL = aURL;
  r.Body = aPayload;
  // The helper is given the signer's own x-amz-date text. Both sides then sign the same second,
  // but only after the signer has signed and set RequestDate.
  r.Timestamp = aSigner.RequestDate();
  r.AccessKey = kAccess;
  r.SecretKey = kSecret;
  r.Region = aSigner.SignatureV4Options().Region();
  r.Service = aSigner.SignatureV4Options().Service();
  // Content-Type and X-Amz-Date are listed explicitly because the signer signs both. Host is not
  // listed: the helper derives it from the URL, so port handling in the host is compared too.
  r.Headers = {{"Content-Type", klvAWSSignedContentType}, {"X-Amz-Date", aSigner.RequestDate()}};
  for (const auto& line : aHeaders) {
    // Each extra line is split at its first colon, and the value keeps the rest exactly as written
    // with no trimming. For example, "x-amz-meta-a:2" becomes the name "x-amz-meta-a" and the
    // value "2".
    const auto colon = line.find(':');
    r.Headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

// Headers holds "name:value" lines in the form TStringList takes them. Region and Service default
// to the values SetKeys uses.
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
  // The cases cover a GET with and without a query, an empty POST, and a POST whose JSON holds
  // escapes and one of raw UTF-8 bytes. They also include a PUT whose extra header names must be
  // lower-cased and sorted the way botocore does it (x-amz-meta sorts after x-amz-meta-a? botocore
  // decides), plus an explicit and a default port.
  const std::vector<TSignCase> cases = {
      {"get", "GET", "https://polly.us-east-1.amazonaws.com/v1/voices", "", {}},
      {"get with sorted query",
       "GET",
       "https://polly.us-east-1.amazonaws.com/v1/voices?Engine=neural&LanguageCode=en-US",
       "",
       {}},
      {"post empty", "POST", "https://polly.us-east-1.amazonaws.com/v1/speech", "", {}},
      {"post json",
       "POST",
       "https://polly.us-east-1.amazonaws.com/v1/speech",
       "{\"Text\":\"Gr\\u00FC\\u00DFe \\\"du\\\"\",\"VoiceId\":\"Joanna\"}",
       {}},
      {"post utf-8 bytes", "POST", "https://polly.eu-west-1.amazonaws.com/v1/speech", "Grüße, 世界", {}, "eu-west-1"},
      {"put with extra headers",
       "PUT",
       "https://dynamodb.us-west-2.amazonaws.com/",
       "{}",
       {"x-amz-target:DynamoDB_20120810.ListTables", "accept-language:en", "x-amz-meta-a:2", "x-amz-meta:1"},
       "us-west-2",
       "dynamodb"},
      {"explicit port", "POST", "https://127.0.0.1:8443/v1/speech", "x", {}},
      {"default port", "DELETE", "https://polly.us-east-1.amazonaws.com:443/v1/lexicons/x", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixedTimeSigner signer;
    signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
    SetKeys(signer, c.Region, c.Service);
    TStringList extra;
    for (const auto& h : c.Headers) extra.Add(h);
    // A null pointer is passed when a case has no extra headers, so the path each Sign call takes
    // without extras is the one compared.
    const TStringList* extraPtr = c.Headers.empty() ? nullptr : &extra;
    const std::string m = c.Method;
    // Any method other than GET, POST or PUT goes to SignDELETE. Only the "default port" case
    // reaches it.
    if (m == "GET") signer.SignGET(c.URL, extraPtr);
    else if (m == "POST") signer.SignPOST(c.URL, c.Payload, extraPtr);
    else if (m == "PUT") signer.SignPUT(c.URL, c.Payload, extraPtr);
    else signer.SignDELETE(c.URL, c.Payload, extraPtr);

    // The botocore request is built after signing, because it reads RequestDate from the signer.
    const auto boto = klvtest::BotocoreSign(BotoFor(signer, m, c.URL, c.Payload, c.Headers));
    EXPECT_EQ(signer.RequestDate(), "20230615T093012Z");
    // The content hash is the hex SHA-256 of the payload bytes exactly as given, including raw
    // UTF-8.
    EXPECT_EQ(signer.RequestContentSHA256(), ToHex(BuiltinSHA256(c.Payload)));
    EXPECT_EQ(signer.CanonicalRequest(), boto.CanonicalRequest);
    EXPECT_EQ(signer.StringToSign(), boto.StringToSign);
    EXPECT_EQ(signer.Signature(), boto.Signature);
    // AuthorizationHeader returns the whole header line. The helper returns only the value, hence
    // the prefix.
    EXPECT_EQ(signer.AuthorizationHeader(), "Authorization: " + boto.Authorization);
  }
}

// One signer signing one request after another gives each the signature a new signer gives it,
// whichever of the values its signing key is derived from changed in between (or none).
TEST(AWSSignature, SigningKeyFollowsSecretDayRegionAndService) {
  // Each step changes one input the signing key depends on (secret, day, region or service), or
  // none. The time in "nothing" stays on the same UTC day, and "day" crosses midnight by one
  // second.
  struct TStep {
    const char* Change;
    std::chrono::system_clock::time_point Now;
    const char *Secret, *Region, *Service;
  } steps[] = {
      {"first", UtcTime(2023, 6, 15, 9, 30, 12), "secret-1", "us-east-1", "polly"},
      {"nothing", UtcTime(2023, 6, 15, 23, 59, 59), "secret-1", "us-east-1", "polly"},
      {"day", UtcTime(2023, 6, 16, 0, 0, 0), "secret-1", "us-east-1", "polly"},
      {"secret", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "us-east-1", "polly"},
      {"region", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "eu-west-1", "polly"},
      {"service", UtcTime(2023, 6, 16, 0, 0, 0), "secret-2", "eu-west-1", "translate"},
      {"back to the first", UtcTime(2023, 6, 15, 9, 30, 12), "secret-1", "us-east-1", "polly"},
  };
  auto configure = [](TFixedTimeSigner& signer, const TStep& s) {
    signer.Now = s.Now;
    signer.SignatureV4Options().SetAccessKey("AKIDEXAMPLE");
    signer.SignatureV4Options().SetSecretKey(s.Secret);
    signer.SignatureV4Options().SetRegion(s.Region);
    signer.SignatureV4Options().SetService(s.Service);
  };
  // One signer is reused across every step, so anything it keeps from one signing to the next is
  // exercised. A fresh signer per step gives the reference result. "back to the first" catches a
  // kept key that is not rebuilt when the values return to earlier ones.
  TFixedTimeSigner kept;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.Change);
    TFixedTimeSigner fresh;
    configure(kept, s);
    configure(fresh, s);
    kept.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    fresh.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    EXPECT_EQ(kept.AuthorizationHeader(), fresh.AuthorizationHeader());
  }
}

TEST(AWSSignature, EmptyPayloadAndPollyAuthorizationLine) {
  TFixedTimeSigner signer;
  signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(signer);
  // A GET with no payload has to sign the hash of empty input.
  signer.SignGET("https://polly.us-east-1.amazonaws.com/v1/speech");
  EXPECT_EQ(signer.RequestContentSHA256(), kEmptySHA256);
  // The layout is: method, path, an empty query line, then the lower-cased headers in sorted
  // order, each as name:value. A blank line follows, then the signed header names joined by ';',
  // and last the payload hash, with no newline at the end.
  EXPECT_EQ(signer.CanonicalRequest(),
            "GET\n/v1/speech\n\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:polly.us-east-1.amazonaws.com\n"
            "x-amz-content-sha256:" +
                kEmptySHA256 +
                "\n"
                "x-amz-date:20230615T093012Z\n\n"
                "content-type;host;x-amz-content-sha256;x-amz-date\n" +
                kEmptySHA256);
  // HashedCanonicalRequest is the hex SHA-256 of the exact canonical request text.
  EXPECT_EQ(signer.HashedCanonicalRequest(), ToHex(BuiltinSHA256(signer.CanonicalRequest())));
  const std::string line = signer.AuthorizationHeader();
  // The credential scope is access key/date/region/service/aws4_request, and the date is the first
  // eight characters of x-amz-date.
  const std::string head =
      "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20230615/us-east-1/polly/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=";
  ASSERT_EQ(line.substr(0, head.size()), head);
  // The signature is 64 characters, the lower-case hex of a 32-byte HMAC-SHA256.
  EXPECT_EQ(line.size(), head.size() + 64);
  EXPECT_EQ(line.find_first_not_of("0123456789abcdef", head.size()), std::string::npos);
}

// The query is signed as written. AWS itself sorts the query parameters when it builds the
// canonical request, so a query written out of order gets a signature AWS does not accept.
TEST(AWSSignature, QuerySignedAsWritten) {
  // The parameters are deliberately out of order: b before a.
  const std::string url = "https://polly.us-east-1.amazonaws.com/v1/voices?b=2&a=1";
  TFixedTimeSigner signer;
  signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(signer);
  signer.SignGET(url);
  EXPECT_NE(signer.CanonicalRequest().find("\n/v1/voices\nb=2&a=1\n"), std::string::npos);

  auto boto = BotoFor(signer, "GET", url, "", {});
  // With RawQuery set, the helper is expected to keep b=2&a=1 as written, so its signature is the
  // one the signer produced.
  boto.RawQuery = true;
  EXPECT_EQ(signer.Signature(), klvtest::BotocoreSign(boto).Signature);
  boto.RawQuery = false; // the canonical form AWS computes: a=1&b=2
  const auto sorted = klvtest::BotocoreSign(boto);
  EXPECT_NE(sorted.CanonicalRequest.find("\na=1&b=2\n"), std::string::npos);
  // The two signatures differ because only the query order differs between the two canonical
  // requests.
  EXPECT_NE(signer.Signature(), sorted.Signature);
}

// A request signed a second before midnight UTC carries that UTC date in x-amz-date, in the
// credential scope and in the signing key, whatever the local time zone.
TEST(AWSSignature, UtcDateJustBeforeMidnightInOtherTimeZones) {
  // The getenv result is copied before setenv, because setenv may invalidate the returned pointer.
  const char* const oldTz = std::getenv("TZ");
  const std::string saved = oldTz ? oldTz : "";
  // At 23:59:59 UTC on the 31st of December, local time is already the 1st of January in
  // Kiritimati (UTC+14, 13:59:59) and in Kolkata (UTC+5:30, 05:29:59). In Los Angeles (UTC-8) it
  // is still the 31st, at 15:59:59. A signer that used the local date would sign the wrong day in
  // two of these zones.
  for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    // tzset makes the C library pick up the new TZ before any time conversion.
    tzset();
    TFixedTimeSigner signer;
    signer.Now = UtcTime(2023, 12, 31, 23, 59, 59);
    SetKeys(signer);
    signer.SignPOST("https://polly.us-east-1.amazonaws.com/v1/speech", "{}");
    EXPECT_EQ(signer.RequestDate(), "20231231T235959Z");
    EXPECT_NE(signer.AuthorizationHeader().find("Credential=AKIDEXAMPLE/20231231/us-east-1/polly/aws4_request"),
              std::string::npos);
    EXPECT_EQ(
        signer.Signature(),
        klvtest::BotocoreSign(BotoFor(signer, "POST", "https://polly.us-east-1.amazonaws.com/v1/speech", "{}", {}))
            .Signature);
  }
  // If TZ was unset on entry, it is unset again rather than set to an empty value, which would
  // mean something different.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(AWSSignature, RealClockGivesUtcTimestamp) {
  TklvHTTP_Amazon_AWS_Signature_V4 signer;
  SetKeys(signer);
  // Because the date text has fixed width (YYYYMMDDTHHMMSSZ), string comparison orders it the same
  // way as time. Bracketing the call between two readings of the real clock therefore checks that
  // the signer used UTC now.
  const auto before = TklvHTTP_Amazon_AWS_Signature_V4::FormatRequestDate(std::chrono::system_clock::now());
  signer.SignGET("https://polly.us-east-1.amazonaws.com/");
  const auto after = TklvHTTP_Amazon_AWS_Signature_V4::FormatRequestDate(std::chrono::system_clock::now());
  EXPECT_GE(signer.RequestDate(), before);
  EXPECT_LE(signer.RequestDate(), after);
}

TEST(AWSSignature, MQTTFormSignsHostOnly) {
  TFixedTimeSigner signer;
  signer.Now = UtcTime(2023, 6, 15, 9, 30, 12);
  SetKeys(signer, "eu-central-1", "iotdevicegateway");
  // In the MQTT form, the payload and the extra header lines given below do not enter the
  // signature.
  signer.SetProtocol(sv4pMQTT);
  TStringList extra{"x-amz-target:ignored"};
  signer.SignPOST("wss://a1b2.iot.eu-central-1.amazonaws.com/mqtt?X-Amz-Algorithm=AWS4-HMAC-SHA256", "payload", &extra);
  EXPECT_EQ(signer.RequestContentSHA256(), kEmptySHA256);
  EXPECT_EQ(signer.SignedHeaders(), "host");
  // The query stays as written, host is the only signed header, and the body hash is that of empty
  // input.
  EXPECT_EQ(signer.CanonicalRequest(),
            "POST\n/mqtt\nX-Amz-Algorithm=AWS4-HMAC-SHA256\nhost:a1b2.iot.eu-central-1.amazonaws.com\n\nhost\n" +
                kEmptySHA256);
  EXPECT_NE(signer.AuthorizationHeader().find(", SignedHeaders=host, "), std::string::npos);
}

// RFC 4231 test case 2; both primitives return lower-case hex or raw bytes as documented.
TEST(AWSSignature, HashPrimitives) {
  // The hash primitives are members of the base class, so no V4 options are needed.
  TklvHTTP_Amazon_AWS_Signature signer;
  // Arguments are data first, then key. The HMAC comes back as raw bytes, hence ToHex, while
  // GetSHA256 already returns lower-case hex.
  EXPECT_EQ(ToHex(signer.GetHMACSHA256("what do ya want for nothing?", "Jefe")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(signer.GetSHA256(""), kEmptySHA256);
  EXPECT_EQ(signer.GetSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}
