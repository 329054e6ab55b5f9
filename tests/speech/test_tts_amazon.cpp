// The Amazon voice end to end against an HTTPS stand-in of Polly on 127.0.0.1: the stand-in
// records each request (its signature is checked with botocore) and answers with an MP3 made
// with lame at test time; a recording player checks what it is handed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/klvMainThread.h"
#include "net/klvNet_Hash.h"
#include "platform/klvPlayerDevice.h"
#include "speech/klvAI.h"
#include "speech/klvAI_TextToSpeech_Amazon.h"
#include "tests/auth/klvTestBotocore.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using klvtest::PKI;

namespace {

const char* const kAccess = "AKIDEXAMPLE";
const char* const kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";

struct TPlay {
  std::string FileName, Bytes;
};

// A player device that opens the file at Play, as the sound server's device does, keeps its
// bytes, and reports the end of playback later on the main thread.
class TFakePlayerDevice : public IklvPlayerDevice {
public:
  explicit TFakePlayerDevice(std::vector<TPlay>& aPlays) : FPlays(aPlays) {}
  ~TFakePlayerDevice() override { MainThreadQueue().RemoveQueuedCalls(this); }
  void Play(const std::string& aFileName) override {
    if (!std::filesystem::is_regular_file(aFileName)) throw EklvPlayerError("cannot open " + aFileName);
    FPlays.push_back({aFileName, klvtest::ReadFile(aFileName)});
    MainThreadQueue().Queue(this, [this] {
      if (FOnEnd) FOnEnd(std::string());
    });
  }
  void Stop() override {}
  bool IsPlaying() const override { return false; }

private:
  std::vector<TPlay>& FPlays;
};

// A short MP3: a 440 Hz tone written as a WAV file and encoded with lame.
std::string MakeMP3(const klvtest::TTempDir& aDir) {
  const int Rate = 16000, Samples = Rate / 4;
  std::string Pcm;
  for (int I = 0; I < Samples; ++I) {
    const auto V = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * I / Rate));
    Pcm += static_cast<char>(V & 0xFF);
    Pcm += static_cast<char>((V >> 8) & 0xFF);
  }
  auto U32 = [](uint32_t V) { return std::string{char(V), char(V >> 8), char(V >> 16), char(V >> 24)}; };
  auto U16 = [](uint16_t V) { return std::string{char(V), char(V >> 8)}; };
  const std::string Wav = "RIFF" + U32(36 + static_cast<uint32_t>(Pcm.size())) + "WAVEfmt " + U32(16) + U16(1) +
                          U16(1) + U32(Rate) + U32(Rate * 2) + U16(2) + U16(16) + "data" +
                          U32(static_cast<uint32_t>(Pcm.size())) + Pcm;
  klvtest::WriteFile(aDir.File("tone.wav"), Wav);
  const std::string Command = "lame --quiet -b 32 '" + aDir.File("tone.wav") + "' '" + aDir.File("tone.mp3") + "'";
  if (std::system(Command.c_str()) != 0) throw std::runtime_error("lame failed");
  return klvtest::ReadFile(aDir.File("tone.mp3"));
}

class AmazonVoiceIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    MainThreadQueue().SetMainThread(std::this_thread::get_id());
    SetDefaultPlayerDeviceFactory([this] { return std::make_unique<TFakePlayerDevice>(Plays); });
    // The voice makes its own client per text: it trusts the stand-in's authority through the
    // conventional variable.
    setenv("SSL_CERT_FILE", PKI().CACert.c_str(), 1);
    OldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir.Path());
    MP3 = MakeMP3(Dir);
    Server.SetReply(200, MP3, "audio/mpeg");
    auto& Aws = Voice.AmazonOptions().AWSOptions();
    Aws.SetAccessKey(kAccess);
    Aws.SetSecretKey(kSecret);
    Aws.SetEndPoint("https://127.0.0.1:" + std::to_string(Server.Port()));
    Voice.SetAudioPlayer(&Player);
    Voice.SetOnStart([this](TObject*) { ++Starts; });
    Voice.SetOnStop([this](TObject*) { ++Stops; });
  }
  void TearDown() override {
    SetDefaultPlayerDeviceFactory(nullptr);
    std::filesystem::current_path(OldDir);
    unsetenv("SSL_CERT_FILE");
  }

  void ExpectSignedRequest(const klvtest::TRequest& R, const std::string& aRegion) {
    EXPECT_EQ(R.Method, "POST");
    EXPECT_EQ(R.Target, "/v1/speech");
    EXPECT_EQ(R.Header("x-amz-content-sha256"), ToHex(BuiltinSHA256(R.Body)));
    EXPECT_EQ(R.Header("x-amz-date").size(), 16u);
    EXPECT_EQ(R.Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_FALSE(R.HasHeader("Accept"));
    const std::string Auth = R.Header("Authorization");
    EXPECT_EQ(Auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + R.Header("x-amz-date").substr(0, 8) + "/" +
                             aRegion + "/polly/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
                                       "x-amz-date, Signature=",
                         0),
              0u);
    EXPECT_EQ(Auth, klvtest::BotocoreAuthorizationFor(R, kAccess, kSecret, aRegion, "polly"));
  }

  klvtest::TTempDir Dir;
  std::filesystem::path OldDir;
  std::string MP3;
  klvtest::THTTPSServer Server;
  std::vector<TPlay> Plays;
  TklvAudioPlayerMCI Player;
  TklvTextToSpeechAmazon Voice;
  int Starts = 0, Stops = 0;
};

} // namespace

// Each text is sent escaped once as a JSON string (also when it looks like JSON), signed, and
// the audio is played from the default file, which is gone when TextToSpeech returns.
TEST_F(AmazonVoiceIntegration, SpeaksThroughPlayerAndDeletesFile) {
  const std::string Tail = ",\"VoiceId\":\"Joanna\",\"Engine\":\"neural\",\"OutputFormat\":\"mp3\",\"TextType\":\"text\"}";
  struct TCase {
    std::string Text, Escaped;
  };
  const std::vector<TCase> Cases = {
      {"Hello", "Hello"},
      {"[Music]", "[Music]"},
      {"{\"a\":1}", "{\\\"a\\\":1}"},
      {"", ""},
      {"say \"hi\" \\ a/b\nnext\tcol", "say \\\"hi\\\" \\\\ a\\/b\\nnext\\tcol"},
      {"Grüße 😀", "Gr\\u00FC\\u00DFe \\uD83D\\uDE00"},
  };
  int Expected = 0;
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    Voice.TextToSpeech(C.Text);
    ++Expected;
    ASSERT_EQ(Server.Requests().size(), static_cast<size_t>(Expected));
    const klvtest::TRequest R = Server.Last();
    EXPECT_EQ(R.Body, "{\"Text\":\"" + C.Escaped + "\"" + Tail);
    ExpectSignedRequest(R, "us-east-1");
    ASSERT_EQ(Plays.size(), static_cast<size_t>(Expected));
    EXPECT_EQ(Plays.back().FileName, "klvResponse.mp3");
    EXPECT_EQ(Plays.back().Bytes, MP3);
    EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
    EXPECT_EQ(Starts, Expected);
    // The end of playback arrives through the main thread's queue.
    EXPECT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == Expected; }, std::chrono::seconds(10)));
  }
}

TEST_F(AmazonVoiceIntegration, OtherFileNameVoiceAndRegion) {
  const std::string Other = Dir.File("sub/answer.mp3");
  std::filesystem::create_directory(Dir.File("sub"));
  auto& O = Voice.AmazonOptions();
  O.SetFileName(Other);
  O.SetVoiceId("Vicki");
  O.SetEngine("standard");
  O.AWSOptions().SetRegion("eu-central-1");
  Voice.TextToSpeech("Guten Tag");
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Last().Body, "{\"Text\":\"Guten Tag\",\"VoiceId\":\"Vicki\",\"Engine\":\"standard\","
                                "\"OutputFormat\":\"mp3\",\"TextType\":\"text\"}");
  ExpectSignedRequest(Server.Last(), "eu-central-1");
  ASSERT_EQ(Plays.size(), 1u);
  EXPECT_EQ(Plays[0].FileName, Other);
  EXPECT_EQ(Plays[0].Bytes, MP3);
  EXPECT_FALSE(std::filesystem::exists(Other));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
}

// An error reply raises with Polly's status and message; nothing is played and no file stays.
TEST_F(AmazonVoiceIntegration, ErrorReplyRaisesWithPollyMessage) {
  struct TCase {
    int Status;
    std::string Body, Message;
  };
  for (const TCase& C : {
           TCase{400, "{\"message\":\"Voice Bogus is not available\"}", "Voice Bogus is not available"},
           TCase{403, "{\"Message\":\"The security token included in the request is invalid.\"}",
                 "The security token included in the request is invalid."},
           TCase{503, "Slow down", "Slow down"},
       }) {
    SCOPED_TRACE(C.Status);
    Server.SetReply(C.Status, C.Body);
    try {
      Voice.TextToSpeech("Hello");
      ADD_FAILURE() << "no error raised";
    } catch (const EIdHTTPProtocolException& E) {
      EXPECT_EQ(E.ErrorCode(), C.Status);
      EXPECT_EQ(E.ErrorMessage(), C.Body);
      const std::string What = E.what();
      EXPECT_NE(What.find(std::to_string(C.Status)), std::string::npos) << What;
      EXPECT_NE(What.find(C.Message), std::string::npos) << What;
      EXPECT_EQ(What.find(kSecret), std::string::npos);
    }
    EXPECT_TRUE(Plays.empty());
    EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
  }
  EXPECT_EQ(Starts, 0);
}

// Asynchronous, TextToSpeech returns before the reply; the audio is played when it has come, a
// refusal reaches OnError, Silence drops audio still on its way, and a voice that goes while its
// audio is on the way leaves nothing behind. OnStop comes once for every text.
TEST_F(AmazonVoiceIntegration, AsynchronousTextsAreFetchedOffTheCallersThread) {
  std::vector<std::string> errors;
  Voice.SetAsynchronous(true);
  Voice.OnError = [&](TObject*, const std::string& Message) { errors.push_back(Message); };
  auto slow = [&](int Status, const std::string& Body) {
    klvtest::TReply r(Status, Body, Status == 200 ? "audio/mpeg" : "application/json");
    r.DelayMs = 400;
    return r;
  };
  auto mp3sLeft = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path()))
      if (e.path().extension() == ".mp3" && e.path().filename() != "tone.mp3") ++n;
    return n;
  };

  Server.QueueReplies({slow(200, MP3)});
  Voice.TextToSpeech("Hello");
  EXPECT_TRUE(Plays.empty()) << "returned before the reply";
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == 1; }, std::chrono::seconds(10)));
  ASSERT_EQ(Plays.size(), 1u);
  EXPECT_EQ(Plays[0].Bytes, MP3);
  EXPECT_EQ(Starts, 1);
  EXPECT_TRUE(errors.empty());

  Server.QueueReplies({slow(403, "{\"message\":\"The security token included in the request is invalid.\"}")});
  Voice.TextToSpeech("Hello");
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == 2; }, std::chrono::seconds(10)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("403"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("security token"), std::string::npos) << errors[0];

  Server.QueueReplies({slow(200, MP3)});
  Voice.TextToSpeech("Hello");
  Voice.Silence();
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(Plays.size(), 1u) << "silenced before it came: not played";
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(mp3sLeft(), 0);

  Server.QueueReplies({slow(200, MP3)});
  {
    TklvTextToSpeechAmazon gone;
    gone.AmazonOptions().SetAWSOptions(Voice.AmazonOptions().AWSOptions());
    gone.SetAsynchronous(true);
    gone.SetAudioPlayer(&Player);
    gone.TextToSpeech("Hello");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  MainThreadQueue().RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(Plays.size(), 1u);
  EXPECT_EQ(mp3sLeft(), 0) << "the late audio of a voice that went is deleted";
  EXPECT_EQ(Server.Requests().size(), 4u);
}

TEST(AmazonVoice, OptionsDefaultsAndAssign) {
  TklvTextToSpeechAmazon Voice;
  const auto& D = Voice.AmazonOptions();
  EXPECT_EQ(D.AWSOptions().Region(), "us-east-1");
  EXPECT_EQ(D.AWSOptions().Service(), "polly");
  EXPECT_EQ(D.VoiceId() + D.Engine() + D.OutputFormat() + D.TextType() + D.FileName(),
            std::string("Joanna") + "neural" + "mp3" + "text" + "klvResponse.mp3");
  EXPECT_EQ(TklvHTTP_Amazon_AWS_Client_Polly().EndPoint(), "https://polly.us-east-1.amazonaws.com");

  TklvTextToSpeechAmazonOptions Source;
  Source.AWSOptions().SetAccessKey("A");
  Source.AWSOptions().SetSecretKey("S");
  Source.AWSOptions().SetRegion("cn-north-1");
  Source.AWSOptions().SetService("polly-fips");
  Source.AWSOptions().SetEndPoint("https://e.test");
  Source.SetVoiceId("Matthew");
  Source.SetEngine("standard");
  Source.SetFileName("x.ogg");
  Source.SetOutputFormat("ogg_vorbis");
  Source.SetTextType("ssml");
  Voice.SetAmazonOptions(Source);
  const auto& O = Voice.AmazonOptions();
  EXPECT_EQ(&O, &Voice.AmazonOptions()); // the owned object stays, its values change
  EXPECT_EQ(O.AWSOptions().AccessKey() + O.AWSOptions().SecretKey() + O.AWSOptions().Region() +
                O.AWSOptions().Service() + O.AWSOptions().EndPoint(),
            "AScn-north-1polly-fipshttps://e.test");
  EXPECT_EQ(O.VoiceId() + O.Engine() + O.FileName() + O.OutputFormat() + O.TextType(),
            "Matthewstandardx.oggogg_vorbisssml");
  EXPECT_THROW(Voice.AmazonOptions().Assign(TklvHTTP_Amazon_AWS_Options()), EConvertError);
}
