// The AWS request client against an HTTPS stand-in on 127.0.0.1 that checks each signature
// with botocore, as AWS would.

#include <gtest/gtest.h>

#include <string>

#include "auth/klvHTTP_Amazon_AWS.h"
#include "tests/auth/klvTestBotocore.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using klvtest::PKI;

namespace {

const char* const kAccess = "AKIDEXAMPLE";
const char* const kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

// A client that rewrites or vetoes requests through the hooks.
class THookedClient : public TklvHTTP_Amazon_AWS_Client {
public:
  bool Allow = true;
  std::string Rewrite;

protected:
  bool DoBeforeGet(std::string& aURL) override { return Apply(aURL); }
  bool DoBeforePost(std::string& aURL) override { return Apply(aURL); }

private:
  bool Apply(std::string& aURL) {
    if (!Rewrite.empty()) aURL = Rewrite;
    return Allow;
  }
};

class AWSClientIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    Client.AWSOptions().SetAccessKey(kAccess);
    Client.AWSOptions().SetSecretKey(kSecret);
    Client.AWSOptions().SetService("polly");
    Client.AWSOptions().SetEndPoint("https://127.0.0.1:" + std::to_string(Server.Port()) + "/");
    Client.HTTPClient().TLSOptions().SetRootCertFile(PKI().CACert);
  }

  // The request the server received carries a signature that botocore computes alike, the
  // signed content type, the signing headers and no Accept header.
  void ExpectSigned(const klvtest::TRequest& r) {
    EXPECT_EQ(r.Header("x-amz-date"), Client.Signature().RequestDate());
    EXPECT_EQ(r.Header("x-amz-content-sha256"), ToHex(BuiltinSHA256(r.Body)));
    EXPECT_EQ(r.Header("Content-Type"), klvAWSSignedContentType);
    EXPECT_FALSE(r.HasHeader("Accept"));
    EXPECT_EQ("Authorization: " + r.Header("Authorization"), Client.Signature().AuthorizationHeader());
    EXPECT_NE(r.Header("Authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
    EXPECT_EQ(r.Header("Authorization"), klvtest::BotocoreAuthorizationFor(r, kAccess, kSecret, "us-east-1", "polly"));
  }

  klvtest::THTTPSServer Server;
  THookedClient Client;
};

} // namespace

TEST_F(AWSClientIntegration, SignedGetAndPost) {
  Server.SetReply(200, "{\"Voices\":[]}");
  std::string response, error;
  ASSERT_TRUE(Client.GetURL(Client.EndPoint() + "/v1/voices?Engine=neural", response, error));
  EXPECT_EQ(response, "{\"Voices\":[]}");
  EXPECT_EQ(error, "");
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Last().Method, "GET");
  EXPECT_EQ(Server.Last().Target, "/v1/voices?Engine=neural");
  ExpectSigned(Server.Last());

  Server.SetReply(200, std::string("ID3\x03\x00audio", 10), "audio/mpeg");
  TStringStream body("{\"Text\":\"Hello\"}");
  TMemoryStream audio;
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", body, audio, error));
  EXPECT_EQ(audio.Bytes(), std::string("ID3\x03\x00audio", 10));
  EXPECT_EQ(Server.Last().Method, "POST");
  EXPECT_EQ(Server.Last().Body, "{\"Text\":\"Hello\"}");
  ExpectSigned(Server.Last());

  // An empty body is signed with the hash of the empty text.
  TStringStream empty;
  TMemoryStream sink;
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", empty, sink, error));
  EXPECT_EQ(Server.Last().Body, "");
  ExpectSigned(Server.Last());
}

TEST_F(AWSClientIntegration, ErrorStatusReturnsFalseWithBody) {
  const std::string refusal = "{\"message\":\"The security token included in the request is invalid.\"}";
  Server.SetReply(403, refusal);
  std::string response = "stale", error;
  EXPECT_FALSE(Client.GetURL(Client.EndPoint() + "/v1/voices", response, error));
  EXPECT_EQ(response, "");
  EXPECT_EQ(error, refusal);

  TStringStream body("{}");
  TMemoryStream audio;
  EXPECT_FALSE(Client.PostURL(Client.EndPoint() + "/v1/speech", body, audio, error));
  EXPECT_EQ(error, refusal);
  EXPECT_EQ(audio.Size(), 0);
  EXPECT_EQ(error.find(kSecret), std::string::npos);
}

TEST_F(AWSClientIntegration, HooksVetoOrRewrite) {
  std::string response, error = "stale";
  TStringStream body("{}");
  TMemoryStream audio;
  Client.Allow = false;
  EXPECT_FALSE(Client.GetURL(Client.EndPoint() + "/v1/voices", response, error));
  EXPECT_FALSE(Client.PostURL(Client.EndPoint() + "/v1/speech", body, audio, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(Server.Requests().empty());

  // The rewritten URL is requested; the signature still covers the URL given to the signer.
  Client.Allow = true;
  Client.Rewrite = Client.EndPoint() + "/v1/rewritten";
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", body, audio, error));
  EXPECT_EQ(Server.Last().Target, "/v1/rewritten");
  EXPECT_NE(Client.Signature().CanonicalRequest().find("\n/v1/speech\n"), std::string::npos);
}

TEST_F(AWSClientIntegration, TrafficLogHoldsNoSecret) {
  klvtest::TTempDir dir;
  TklvAWSLogFile aLog;
  aLog.SetEnabled(true);
  aLog.SetFileName(dir.File("aws.log"));
  Client.SetLogFile(aLog);
  std::string response, error;
  ASSERT_TRUE(Client.GetURL(Client.EndPoint() + "/v1/voices", response, error));
  Client.HTTPClient().SetLog(false); // closes the log file
  const std::string text = klvtest::ReadFile(dir.File("aws.log"));
  EXPECT_NE(text.find("x-amz-date:"), std::string::npos);
  EXPECT_EQ(text.find(kSecret), std::string::npos);
  EXPECT_EQ(text.find(Client.Signature().Signature()), std::string::npos);
}

TEST(AWSClient, EndPoint) {
  struct TCase {
    const char* Service;
    const char* Region;
    const char* Option;
    const char* Expected;
  };
  for (const TCase& c : {
           TCase{"polly", "us-east-1", "", "https://polly.us-east-1.amazonaws.com"},
           TCase{"polly", "eu-central-1", "", "https://polly.eu-central-1.amazonaws.com"},
           TCase{"polly", "cn-northwest-1", "", "https://polly.cn-northwest-1.amazonaws.com.cn"},
           TCase{"polly", "us-east-1", "https://speech.example.test:8443/", "https://speech.example.test:8443"},
       }) {
    TklvHTTP_Amazon_AWS_Client client;
    client.AWSOptions().SetService(c.Service);
    client.AWSOptions().SetRegion(c.Region);
    client.AWSOptions().SetEndPoint(c.Option);
    EXPECT_EQ(client.EndPoint(), c.Expected);
  }
  TklvHTTP_Amazon_AWS_Client fresh;
  EXPECT_EQ(fresh.AWSOptions().Region(), "us-east-1");
  EXPECT_EQ(fresh.HTTPClient().TLSOptions().Version(), tls1_2);
}
