// The Google voice against HTTPS stand-ins for the token endpoint and the speech service on
// 127.0.0.1: the assertion it exchanges (checked with the service account's public key), the
// token cache on a hand-moved clock, the synthesize request, the audio handed to the player, and
// the errors of both services.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

#include "auth/klvHTTP_JWT_Classes.h"
#include "net/klvNet_Coder.h"
#include "net/klvNet_Exceptions.h"
#include "speech/klvAI_TextToSpeech_Google.h"
#include "tests/auth/klvTestKeys.h"
#include "tests/speech/klvSpeechFakes.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using namespace klvtest;

namespace {

const char* kEmail = "voice@project.iam.gserviceaccount.test";
const char* kAudience = "https://oauth2.googleapis.com/token";
const char* kScopeJSON = R"("https:\/\/www.googleapis.com\/auth\/cloud-platform")";

// An independent RS256 check with the public key (OpenSSL directly).
bool VerifyRS256(const std::string& aInput, const std::string& aSignature, const std::string& aPublicPEM) {
  BIO* B = BIO_new_mem_buf(aPublicPEM.data(), static_cast<int>(aPublicPEM.size()));
  EVP_PKEY* Key = PEM_read_bio_PUBKEY(B, nullptr, nullptr, nullptr);
  BIO_free(B);
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  const bool OK = Key && EVP_DigestVerifyInit(Ctx, nullptr, EVP_sha256(), nullptr, Key) == 1 &&
                  EVP_DigestVerify(Ctx, reinterpret_cast<const unsigned char*>(aSignature.data()), aSignature.size(),
                                   reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size()) == 1;
  EVP_MD_CTX_free(Ctx);
  EVP_PKEY_free(Key);
  return OK;
}

// A short MP3 made by lame from a tiny WAV file.
std::string MakeMP3() {
  static const std::string MP3 = [] {
    TTempDir Dir;
    std::string PCM;
    for (int I = 0; I < 16000; ++I) PCM += (I / 20) % 2 ? std::string("\x00\x20", 2) : std::string("\x00\xE0", 2);
    WriteFile(Dir.File("in.wav"), TinyWAV(PCM));
    RunCommand("lame --quiet " + Dir.File("in.wav") + " " + Dir.File("out.mp3"));
    return ReadFile(Dir.File("out.mp3"));
  }();
  return MP3;
}

class TTSGoogleIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    // The voice's HTTP clients use default TLS options: the test authority is named through the
    // conventional variable.
    if (const char* Old = std::getenv("SSL_CERT_FILE")) FOldCertFile = Old;
    setenv("SSL_CERT_FILE", PKI().CACert.c_str(), 1);
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir.Path());
    Voice.SetClock([this] { return Clock; });
    Voice.SetAudioPlayer(&Player);
    auto& O = Voice.GoogleOptions();
    O.SetHost(Speech.Host());
    O.SetTokenURL("https://" + Token.Host() + "/token");
    O.Settings().SetText(SettingsText(Keys().RSA.PKCS8));
    Token.SetReply(200, R"({"access_token":"ya29.first","expires_in":3599,"token_type":"Bearer"})");
    Speech.SetReply(200, "{\n  \"audioContent\": \"" + TIdEncoderMIME::EncodeString(MakeMP3()) + "\"\n}");
  }
  void TearDown() override {
    std::filesystem::current_path(FOldDir);
    if (FOldCertFile.empty()) unsetenv("SSL_CERT_FILE");
    else setenv("SSL_CERT_FILE", FOldCertFile.c_str(), 1);
  }

  // A service-account key file as the cloud console writes it (the key's line breaks escaped).
  static std::string SettingsText(const std::string& aKey) {
    return std::string("{\n  \"type\": \"service_account\",\n  \"project_id\": \"p\",\n") +
           "  \"private_key_id\": \"key-id-1\",\n  \"private_key\": \"" + EscapeJSONString(aKey) + "\",\n" +
           "  \"client_email\": \"" + kEmail + "\",\n  \"token_uri\": \"" + kAudience + "\"\n}\n";
  }

  // Checks one token request: the fixed body template around an RS256 assertion signed with the
  // service account's key, with the claims of the moment aIssued.
  void ExpectAssertion(const TRequest& aRequest, int64_t aIssued) {
    EXPECT_EQ(aRequest.Method, "POST");
    EXPECT_EQ(aRequest.Target, "/token");
    const std::string Prefix = R"({"assertion": ")";
    const std::string Suffix = R"(", "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})";
    const std::string& Body = aRequest.Body;
    ASSERT_EQ(Body.rfind(Prefix, 0), 0u) << Body;
    ASSERT_GT(Body.size(), Prefix.size() + Suffix.size());
    ASSERT_EQ(Body.substr(Body.size() - Suffix.size()), Suffix) << Body;
    const std::string JWT = Body.substr(Prefix.size(), Body.size() - Prefix.size() - Suffix.size());
    const size_t A = JWT.find('.'), B = JWT.rfind('.');
    ASSERT_NE(A, B);
    EXPECT_TRUE(VerifyRS256(JWT.substr(0, B), DecodeBase64URL(JWT.substr(B + 1)), Keys().RSA.SPKI));
    EXPECT_EQ(DecodeBase64URL(JWT.substr(0, A)), R"({"alg":"RS256","typ":"JWT","kid":"key-id-1"})");
    EXPECT_EQ(DecodeBase64URL(JWT.substr(A + 1, B - A - 1)),
              std::string(R"({"iss":")") + kEmail + R"(","sub":")" + kEmail + R"(","aud":"https:\/\/oauth2.googleapis.com\/token",)" +
                  R"("iat":)" + std::to_string(aIssued) + R"(,"exp":)" + std::to_string(aIssued + 3600) +
                  R"(,"scope":)" + kScopeJSON + "}");
  }

  int64_t Seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock.time_since_epoch()).count();
  }

  TTempDir Dir;
  THTTPSServer Token, Speech;
  std::chrono::system_clock::time_point Clock = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  TFakePlayer Player;
  TklvTextToSpeechGoogle Voice;

private:
  std::string FOldCertFile;
  std::filesystem::path FOldDir;
};

} // namespace

TEST_F(TTSGoogleIntegration, TokenIsExchangedOnceAndReusedForHalfItsLifetime) {
  const int64_t First = Seconds();
  Voice.TextToSpeech("Hello");
  Clock += std::chrono::seconds(1799); // the last instant of the half-life still uses it
  Voice.TextToSpeech("World");
  ASSERT_EQ(Token.Requests().size(), 1u);
  ExpectAssertion(Token.Requests()[0], First);

  const auto Synth = Speech.Requests();
  ASSERT_EQ(Synth.size(), 2u);
  for (const auto& R : Synth) {
    EXPECT_EQ(R.Target, "/v1/text:synthesize");
    EXPECT_EQ(R.Header("Authorization"), "Bearer ya29.first");
    EXPECT_EQ(R.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(Synth[0].Body,
            R"({"input":{"text":"Hello"},"voice":{"languageCode":"es-ES","name":"es-ES-Neural2-C","ssmlGender":"FEMALE"},)"
            R"("audioConfig":{"audioEncoding":"MP3"}})");
  // The player got the decoded MP3 each time; the file is gone afterwards.
  EXPECT_EQ(Player.Played, (std::vector<std::string>{MakeMP3(), MakeMP3()}));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));

  // One second later the cached token is past its time: a new exchange, a new assertion.
  Clock += std::chrono::seconds(1);
  Token.SetReply(200, R"({"access_token":"ya29.second","expires_in":3600})");
  Voice.TextToSpeech("Again");
  ASSERT_EQ(Token.Requests().size(), 2u);
  ExpectAssertion(Token.Requests()[1], Seconds());
  EXPECT_EQ(Speech.Last().Header("Authorization"), "Bearer ya29.second");
}

TEST_F(TTSGoogleIntegration, ReplyWithoutExpiryIsReusedForOneSecond) {
  Token.SetReply(200, R"({"access_token":"short"})");
  Voice.TextToSpeech("a");
  Clock += std::chrono::seconds(1);
  Voice.TextToSpeech("b");
  EXPECT_EQ(Token.Requests().size(), 1u);
  Clock += std::chrono::milliseconds(1);
  Voice.TextToSpeech("c");
  EXPECT_EQ(Token.Requests().size(), 2u);
  // A reply without a token keeps the previous one.
  Token.SetReply(200, R"({"expires_in":100})");
  Clock += std::chrono::seconds(2);
  Voice.TextToSpeech("d");
  EXPECT_EQ(Token.Requests().size(), 3u);
  EXPECT_EQ(Speech.Last().Header("Authorization"), "Bearer short");
}

TEST_F(TTSGoogleIntegration, TextsAreEscapedOnceIntoPureASCII) {
  struct {
    std::string Text, Sent;
  } Cases[] = {
      {"say \"hi\" \\ now", R"(say \"hi\" \\ now)"},
      {"a/b", R"(a\/b)"},
      {"\b\t\n\f\r\x01\x1f", R"(\b\t\n\f\r\u0001\u001F)"},
      {"¿Qué tal, niño? €", R"(\u00BFQu\u00E9 tal, ni\u00F1o? \u20AC)"},
      {"😀", R"(\uD83D\uDE00)"},
      {"[1,2]", "[1,2]"},
      {"{\"x\":1}", R"({\"x\":1})"},
      {"", ""},
  };
  for (const auto& C : Cases) {
    Voice.TextToSpeech(C.Text);
    const std::string Body = Speech.Last().Body;
    EXPECT_EQ(Body, R"({"input":{"text":")" + C.Sent +
                        R"("},"voice":{"languageCode":"es-ES","name":"es-ES-Neural2-C","ssmlGender":"FEMALE"},)"
                        R"("audioConfig":{"audioEncoding":"MP3"}})")
        << C.Text;
    for (unsigned char Ch : Body) EXPECT_TRUE(Ch >= 0x20 && Ch < 0x7F) << C.Text;
  }
  EXPECT_EQ(Token.Requests().size(), 1u);
}

TEST_F(TTSGoogleIntegration, ServiceErrorsRaiseWithTheServiceMessage) {
  // The token endpoint refuses: its message reaches the caller, nothing is sent or played, and
  // the next text tries again.
  Token.SetReply(400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  try {
    Voice.TextToSpeech("x");
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& E) {
    EXPECT_EQ(E.ErrorCode(), 400);
    EXPECT_NE(E.ErrorMessage().find("Invalid JWT Signature."), std::string::npos) << E.ErrorMessage();
  }
  EXPECT_TRUE(Speech.Requests().empty());
  Token.SetReply(200, R"({"access_token":"ok","expires_in":3600})");
  Voice.TextToSpeech("y");
  EXPECT_EQ(Token.Requests().size(), 2u);

  // The speech service refuses: its message reaches the caller; no file is left, nothing played.
  Speech.SetReply(403, R"({"error":{"code":403,"message":"Cloud Text-to-Speech API has not been used","status":"PERMISSION_DENIED"}})");
  Player.Played.clear();
  try {
    Voice.TextToSpeech("z");
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& E) {
    EXPECT_EQ(E.ErrorCode(), 403);
    EXPECT_NE(E.ErrorMessage().find("Cloud Text-to-Speech API has not been used"), std::string::npos);
  }
  EXPECT_TRUE(Player.Played.empty());
  EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
}

TEST_F(TTSGoogleIntegration, EmptySettingsFailAndTheSetUpIsTriedAgain) {
  const std::string Settings = Voice.GoogleOptions().Settings().Text();
  Voice.GoogleOptions().Settings().Clear();
  try {
    Voice.TextToSpeech("x");
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Google JSON Settings cannot be empty!!!!");
  }
  EXPECT_TRUE(Token.Requests().empty());
  Voice.GoogleOptions().Settings().SetText(Settings);
  Voice.TextToSpeech("x");
  ASSERT_EQ(Token.Requests().size(), 1u);
  ExpectAssertion(Token.Requests()[0], Seconds());
}

TEST_F(TTSGoogleIntegration, AudioThatDecodesToNothingStillReachesThePlayer) {
  for (const char* Reply : {R"({"audioContent":""})", "{}"}) {
    Speech.SetReply(200, Reply);
    Player.Played.clear();
    Voice.TextToSpeech("x");
    EXPECT_EQ(Player.Played, std::vector<std::string>{""}) << Reply;
  }
  // An unreadable key in the settings: the signing error reaches the caller, no request is made.
  TklvTextToSpeechGoogle Other;
  Other.SetGoogleOptions(Voice.GoogleOptions());
  Other.GoogleOptions().Settings().SetText(SettingsText("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  const size_t Before = Token.Requests().size();
  try {
    Other.TextToSpeech("x");
    FAIL() << "no exception";
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Unable to load private key");
  }
  EXPECT_EQ(Token.Requests().size(), Before);
}

TEST(TTSGoogle, OptionsDefaultsAndAssign) {
  TklvTextToSpeechGoogleOptions O;
  EXPECT_EQ(O.AudioEncoding(), "MP3");
  EXPECT_EQ(O.FileName(), "klvResponse.mp3");
  EXPECT_EQ(O.Gender(), "FEMALE");
  EXPECT_EQ(O.Language(), "es-ES");
  EXPECT_EQ(O.VoiceId(), "es-ES-Neural2-C");
  EXPECT_EQ(O.Settings().Count(), 0);
  EXPECT_EQ(O.Host(), "texttospeech.googleapis.com");
  EXPECT_EQ(O.TokenURL(), "https://oauth2.googleapis.com/token");
  TklvTextToSpeechGoogleOptions P;
  P.SetAudioEncoding("OGG_OPUS");
  P.SetFileName("f");
  P.SetGender("MALE");
  P.SetLanguage("en-GB");
  P.SetVoiceId("v");
  P.Settings().SetText("{}");
  P.SetHost("h");
  P.SetTokenURL("t");
  TklvTextToSpeechGoogle Voice;
  Voice.SetGoogleOptions(P);
  const auto& Q = Voice.GoogleOptions();
  EXPECT_EQ(Q.AudioEncoding() + Q.FileName() + Q.Gender() + Q.Language() + Q.VoiceId() + Q.Settings().Text() + Q.Host() +
                Q.TokenURL(),
            "OGG_OPUSfMALEen-GBv{}\r\nht");
  EXPECT_EQ(Voice.SynthesizeBody("x"),
            R"({"input":{"text":"x"},"voice":{"languageCode":"en-GB","name":"v","ssmlGender":"MALE"},)"
            R"("audioConfig":{"audioEncoding":"OGG_OPUS"}})");
  EXPECT_THROW(Voice.GoogleOptions().Assign(TStringList()), EConvertError);
}
