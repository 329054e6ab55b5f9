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
  void ExpectSigned(const klvtest::TRequest& R) {
    EXPECT_EQ(R.Header("x-amz-date"), Client.Signature().RequestDate());
    EXPECT_EQ(R.Header("x-amz-content-sha256"), ToHex(BuiltinSHA256(R.Body)));
    EXPECT_EQ(R.Header("Content-Type"), klvAWSSignedContentType);
    EXPECT_FALSE(R.HasHeader("Accept"));
    EXPECT_EQ("Authorization: " + R.Header("Authorization"), Client.Signature().AuthorizationHeader());
    EXPECT_NE(R.Header("Authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "),
              std::string::npos);
    EXPECT_EQ(R.Header("Authorization"), klvtest::BotocoreAuthorizationFor(R, kAccess, kSecret, "us-east-1", "polly"));
  }

  klvtest::THTTPSServer Server;
  THookedClient Client;
};

} // namespace

TEST_F(AWSClientIntegration, SignedGetAndPost) {
  Server.SetReply(200, "{\"Voices\":[]}");
  std::string Response, Error;
  ASSERT_TRUE(Client.GetURL(Client.EndPoint() + "/v1/voices?Engine=neural", Response, Error));
  EXPECT_EQ(Response, "{\"Voices\":[]}");
  EXPECT_EQ(Error, "");
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Last().Method, "GET");
  EXPECT_EQ(Server.Last().Target, "/v1/voices?Engine=neural");
  ExpectSigned(Server.Last());

  Server.SetReply(200, std::string("ID3\x03\x00audio", 10), "audio/mpeg");
  TStringStream Body("{\"Text\":\"Hello\"}");
  TMemoryStream Audio;
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", Body, Audio, Error));
  EXPECT_EQ(Audio.Bytes(), std::string("ID3\x03\x00audio", 10));
  EXPECT_EQ(Server.Last().Method, "POST");
  EXPECT_EQ(Server.Last().Body, "{\"Text\":\"Hello\"}");
  ExpectSigned(Server.Last());

  // An empty body is signed with the hash of the empty text.
  TStringStream Empty;
  TMemoryStream Sink;
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", Empty, Sink, Error));
  EXPECT_EQ(Server.Last().Body, "");
  ExpectSigned(Server.Last());
}

TEST_F(AWSClientIntegration, ErrorStatusReturnsFalseWithBody) {
  const std::string Refusal = "{\"message\":\"The security token included in the request is invalid.\"}";
  Server.SetReply(403, Refusal);
  std::string Response = "stale", Error;
  EXPECT_FALSE(Client.GetURL(Client.EndPoint() + "/v1/voices", Response, Error));
  EXPECT_EQ(Response, "");
  EXPECT_EQ(Error, Refusal);

  TStringStream Body("{}");
  TMemoryStream Audio;
  EXPECT_FALSE(Client.PostURL(Client.EndPoint() + "/v1/speech", Body, Audio, Error));
  EXPECT_EQ(Error, Refusal);
  EXPECT_EQ(Audio.Size(), 0);
  EXPECT_EQ(Error.find(kSecret), std::string::npos);
}

TEST_F(AWSClientIntegration, HooksVetoOrRewrite) {
  std::string Response, Error = "stale";
  TStringStream Body("{}");
  TMemoryStream Audio;
  Client.Allow = false;
  EXPECT_FALSE(Client.GetURL(Client.EndPoint() + "/v1/voices", Response, Error));
  EXPECT_FALSE(Client.PostURL(Client.EndPoint() + "/v1/speech", Body, Audio, Error));
  EXPECT_EQ(Error, "");
  EXPECT_TRUE(Server.Requests().empty());

  // The rewritten URL is requested; the signature still covers the URL given to the signer.
  Client.Allow = true;
  Client.Rewrite = Client.EndPoint() + "/v1/rewritten";
  ASSERT_TRUE(Client.PostURL(Client.EndPoint() + "/v1/speech", Body, Audio, Error));
  EXPECT_EQ(Server.Last().Target, "/v1/rewritten");
  EXPECT_NE(Client.Signature().CanonicalRequest().find("\n/v1/speech\n"), std::string::npos);
}

TEST_F(AWSClientIntegration, TrafficLogHoldsNoSecret) {
  klvtest::TTempDir Dir;
  TklvAWSLogFile Log;
  Log.SetEnabled(true);
  Log.SetFileName(Dir.File("aws.log"));
  Client.SetLogFile(Log);
  std::string Response, Error;
  ASSERT_TRUE(Client.GetURL(Client.EndPoint() + "/v1/voices", Response, Error));
  Client.HTTPClient().SetLog(false); // closes the log file
  const std::string Text = klvtest::ReadFile(Dir.File("aws.log"));
  EXPECT_NE(Text.find("x-amz-date:"), std::string::npos);
  EXPECT_EQ(Text.find(kSecret), std::string::npos);
  EXPECT_EQ(Text.find(Client.Signature().Signature()), std::string::npos);
}

TEST(AWSClient, EndPoint) {
  struct TCase {
    const char* Service;
    const char* Region;
    const char* Option;
    const char* Expected;
  };
  for (const TCase& C : {
           TCase{"polly", "us-east-1", "", "https://polly.us-east-1.amazonaws.com"},
           TCase{"polly", "eu-central-1", "", "https://polly.eu-central-1.amazonaws.com"},
           TCase{"polly", "cn-northwest-1", "", "https://polly.cn-northwest-1.amazonaws.com.cn"},
           TCase{"polly", "us-east-1", "https://speech.example.test:8443/", "https://speech.example.test:8443"},
       }) {
    TklvHTTP_Amazon_AWS_Client Client;
    Client.AWSOptions().SetService(C.Service);
    Client.AWSOptions().SetRegion(C.Region);
    Client.AWSOptions().SetEndPoint(C.Option);
    EXPECT_EQ(Client.EndPoint(), C.Expected);
  }
  TklvHTTP_Amazon_AWS_Client Fresh;
  EXPECT_EQ(Fresh.AWSOptions().Region(), "us-east-1");
  EXPECT_EQ(Fresh.HTTPClient().TLSOptions().Version(), tls1_2);
}
