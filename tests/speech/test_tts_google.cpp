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
  BIO* b = BIO_new_mem_buf(aPublicPEM.data(), static_cast<int>(aPublicPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(aSignature.data()), aSignature.size(),
                                   reinterpret_cast<const unsigned char*>(aInput.data()), aInput.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// A short MP3 made by lame from a tiny WAV file.
std::string MakeMP3() {
  static const std::string mP3 = [] {
    TTempDir dir;
    std::string pcm;
    for (int i = 0; i < 16000; ++i) pcm += (i / 20) % 2 ? std::string("\x00\x20", 2) : std::string("\x00\xE0", 2);
    WriteFile(dir.File("in.wav"), TinyWAV(pcm));
    RunCommand("lame --quiet " + dir.File("in.wav") + " " + dir.File("out.mp3"));
    return ReadFile(dir.File("out.mp3"));
  }();
  return mP3;
}

class TTSGoogleIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    // The voice's HTTP clients use default TLS options: the test authority is named through the
    // conventional variable.
    if (const char* old = std::getenv("SSL_CERT_FILE")) FOldCertFile = old;
    setenv("SSL_CERT_FILE", PKI().CACert.c_str(), 1);
    FOldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir.Path());
    Voice.SetClock([this] { return Clock; });
    Voice.SetAudioPlayer(&Player);
    auto& o = Voice.GoogleOptions();
    o.SetHost(Speech.Host());
    o.SetTokenURL("https://" + Token.Host() + "/token");
    o.Settings().SetText(SettingsText(Keys().RSA.PKCS8));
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
    const std::string prefix = R"({"assertion": ")";
    const std::string suffix = R"(", "grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer"})";
    const std::string& body = aRequest.Body;
    ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
    ASSERT_GT(body.size(), prefix.size() + suffix.size());
    ASSERT_EQ(body.substr(body.size() - suffix.size()), suffix) << body;
    const std::string jwt = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
    const size_t a = jwt.find('.'), b = jwt.rfind('.');
    ASSERT_NE(a, b);
    EXPECT_TRUE(VerifyRS256(jwt.substr(0, b), DecodeBase64URL(jwt.substr(b + 1)), Keys().RSA.SPKI));
    EXPECT_EQ(DecodeBase64URL(jwt.substr(0, a)), R"({"alg":"RS256","typ":"JWT","kid":"key-id-1"})");
    EXPECT_EQ(DecodeBase64URL(jwt.substr(a + 1, b - a - 1)),
              std::string(R"({"iss":")") + kEmail + R"(","sub":")" + kEmail +
                  R"(","aud":"https:\/\/oauth2.googleapis.com\/token",)" + R"("iat":)" + std::to_string(aIssued) +
                  R"(,"exp":)" + std::to_string(aIssued + 3600) + R"(,"scope":)" + kScopeJSON + "}");
  }

  int64_t Seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(Clock.time_since_epoch()).count(); }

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
  const int64_t first = Seconds();
  Voice.TextToSpeech("Hello");
  Clock += std::chrono::seconds(1799); // the last instant of the half-life still uses it
  Voice.TextToSpeech("World");
  ASSERT_EQ(Token.Requests().size(), 1u);
  ExpectAssertion(Token.Requests()[0], first);

  const auto synth = Speech.Requests();
  ASSERT_EQ(synth.size(), 2u);
  for (const auto& r : synth) {
    EXPECT_EQ(r.Target, "/v1/text:synthesize");
    EXPECT_EQ(r.Header("Authorization"), "Bearer ya29.first");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(
      synth[0].Body,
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
  } cases[] = {
      {"say \"hi\" \\ now", R"(say \"hi\" \\ now)"},
      {"a/b", R"(a\/b)"},
      {"\b\t\n\f\r\x01\x1f", R"(\b\t\n\f\r\u0001\u001F)"},
      {"¿Qué tal, niño? €", R"(\u00BFQu\u00E9 tal, ni\u00F1o? \u20AC)"},
      {"😀", R"(\uD83D\uDE00)"},
      {"[1,2]", "[1,2]"},
      {"{\"x\":1}", R"({\"x\":1})"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Voice.TextToSpeech(c.Text);
    const std::string body = Speech.Last().Body;
    EXPECT_EQ(body, R"({"input":{"text":")" + c.Sent +
                        R"("},"voice":{"languageCode":"es-ES","name":"es-ES-Neural2-C","ssmlGender":"FEMALE"},)"
                        R"("audioConfig":{"audioEncoding":"MP3"}})")
        << c.Text;
    for (unsigned char ch : body) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.Text;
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
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 400);
    EXPECT_NE(e.ErrorMessage().find("Invalid JWT Signature."), std::string::npos) << e.ErrorMessage();
  }
  EXPECT_TRUE(Speech.Requests().empty());
  Token.SetReply(200, R"({"access_token":"ok","expires_in":3600})");
  Voice.TextToSpeech("y");
  EXPECT_EQ(Token.Requests().size(), 2u);

  // The speech service refuses: its message reaches the caller; no file is left, nothing played.
  Speech.SetReply(
      403,
      R"({"error":{"code":403,"message":"Cloud Text-to-Speech API has not been used","status":"PERMISSION_DENIED"}})");
  Player.Played.clear();
  try {
    Voice.TextToSpeech("z");
    FAIL() << "no exception";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 403);
    EXPECT_NE(e.ErrorMessage().find("Cloud Text-to-Speech API has not been used"), std::string::npos);
  }
  EXPECT_TRUE(Player.Played.empty());
  EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
}

TEST_F(TTSGoogleIntegration, EmptySettingsFailAndTheSetUpIsTriedAgain) {
  const std::string settings = Voice.GoogleOptions().Settings().Text();
  Voice.GoogleOptions().Settings().Clear();
  try {
    Voice.TextToSpeech("x");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Google JSON Settings cannot be empty!!!!");
  }
  EXPECT_TRUE(Token.Requests().empty());
  Voice.GoogleOptions().Settings().SetText(settings);
  Voice.TextToSpeech("x");
  ASSERT_EQ(Token.Requests().size(), 1u);
  ExpectAssertion(Token.Requests()[0], Seconds());
}

TEST_F(TTSGoogleIntegration, AudioThatDecodesToNothingStillReachesThePlayer) {
  for (const char* reply : {R"({"audioContent":""})", "{}"}) {
    Speech.SetReply(200, reply);
    Player.Played.clear();
    Voice.TextToSpeech("x");
    EXPECT_EQ(Player.Played, std::vector<std::string>{""}) << reply;
  }
  // An unreadable key in the settings: the signing error reaches the caller, no request is made.
  TklvTextToSpeechGoogle other;
  other.SetGoogleOptions(Voice.GoogleOptions());
  other.GoogleOptions().Settings().SetText(
      SettingsText("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"));
  const size_t before = Token.Requests().size();
  try {
    other.TextToSpeech("x");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to load private key");
  }
  EXPECT_EQ(Token.Requests().size(), before);
}

TEST(TTSGoogle, OptionsDefaultsAndAssign) {
  TklvTextToSpeechGoogleOptions o;
  EXPECT_EQ(o.AudioEncoding(), "MP3");
  EXPECT_EQ(o.FileName(), "klvResponse.mp3");
  EXPECT_EQ(o.Gender(), "FEMALE");
  EXPECT_EQ(o.Language(), "es-ES");
  EXPECT_EQ(o.VoiceId(), "es-ES-Neural2-C");
  EXPECT_EQ(o.Settings().Count(), 0);
  EXPECT_EQ(o.Host(), "texttospeech.googleapis.com");
  EXPECT_EQ(o.TokenURL(), "https://oauth2.googleapis.com/token");
  TklvTextToSpeechGoogleOptions p;
  p.SetAudioEncoding("OGG_OPUS");
  p.SetFileName("f");
  p.SetGender("MALE");
  p.SetLanguage("en-GB");
  p.SetVoiceId("v");
  p.Settings().SetText("{}");
  p.SetHost("h");
  p.SetTokenURL("t");
  TklvTextToSpeechGoogle aVoice;
  aVoice.SetGoogleOptions(p);
  const auto& q = aVoice.GoogleOptions();
  EXPECT_EQ(q.AudioEncoding() + q.FileName() + q.Gender() + q.Language() + q.VoiceId() + q.Settings().Text() +
                q.Host() + q.TokenURL(),
            "OGG_OPUSfMALEen-GBv{}\r\nht");
  EXPECT_EQ(aVoice.SynthesizeBody("x"),
            R"({"input":{"text":"x"},"voice":{"languageCode":"en-GB","name":"v","ssmlGender":"MALE"},)"
            R"("audioConfig":{"audioEncoding":"OGG_OPUS"}})");
  EXPECT_THROW(aVoice.GoogleOptions().Assign(TStringList()), EConvertError);
}
