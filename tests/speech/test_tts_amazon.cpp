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

// One entry per Play call: the bytes are read at that moment because the voice deletes the file
// once TextToSpeech returns, so the tests can still compare them with the served MP3 afterwards.
struct TPlay {
  std::string FileName, Bytes;
};

// A player device that opens the file at Play, as the sound server's device does, keeps its
// bytes, and reports the end of playback later on the main thread.
class TFakePlayerDevice : public IklvPlayerDevice {
public:
  // Keeps a reference to the fixture's vector, which must outlive every device the factory makes.
  explicit TFakePlayerDevice(std::vector<TPlay>& aPlays) : FPlays(aPlays) {}
  // Drops this device's queued end-of-playback call, so a device destroyed before the queue is
  // pumped never has its lambda run on a dead object.
  ~TFakePlayerDevice() override { MainThreadQueue().RemoveQueuedCalls(this); }
  // Throws like a real device when the file is missing; otherwise it records the bytes at once and
  // signals the end only later, through the main thread's queue, with an empty string.
  void Play(const std::string& aFileName) override {
    if (!std::filesystem::is_regular_file(aFileName)) throw EklvPlayerError("cannot open " + aFileName);
    FPlays.push_back({aFileName, klvtest::ReadFile(aFileName)});
    MainThreadQueue().Queue(this, [this] {
      if (FOnEnd) FOnEnd(std::string());
    });
  }
  // IsPlaying reports false at all times, so the queued call in Play is the only end-of-playback
  // signal.
  void Stop() override {}
  bool IsPlaying() const override { return false; }

private:
  std::vector<TPlay>& FPlays;
};

// A short MP3: a 440 Hz tone written as a WAV file and encoded with lame.
std::string MakeMP3(const klvtest::TTempDir& aDir) {
  // 16000 Hz for a quarter second gives 4000 samples, which is 8000 bytes of 16-bit mono PCM.
  const int rate = 16000, samples = rate / 4;
  std::string pcm;
  for (int i = 0; i < samples; ++i) {
    // An amplitude of 8000 stays well inside the int16 range, so the cast never overflows.
    const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * i / rate));
    // WAV data is little-endian: the low byte of each sample comes first.
    pcm += static_cast<char>(v & 0xFF);
    pcm += static_cast<char>((v >> 8) & 0xFF);
  }
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size is 36 plus the data size: 4 for "WAVE", 24 for the fmt chunk and 8 for the data
  // header, e.g. 36 + 8000 = 8036; the fmt fields are PCM (1), one channel, 16000 Hz, 32000
  // bytes/s, block align 2 and 16 bits.
  const std::string aWav = "RIFF" + u32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) +
                           u16(1) + u32(rate) + u32(rate * 2) + u16(2) + u16(16) + "data" +
                           u32(static_cast<uint32_t>(pcm.size())) + pcm;
  klvtest::WriteFile(aDir.File("tone.wav"), aWav);
  const std::string command = "lame --quiet -b 32 '" + aDir.File("tone.wav") + "' '" + aDir.File("tone.mp3") + "'";
  // A failing lame throws, so SetUp fails instead of serving an empty reply.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("lame failed");
  return klvtest::ReadFile(aDir.File("tone.mp3"));
}

class AmazonVoiceIntegration : public ::testing::Test {
protected:
  void SetUp() override {
    // Marks the test thread as the main thread, so queued calls such as the fake device's end of
    // playback run when the test pumps the queue with RunUntil.
    MainThreadQueue().SetMainThread(std::this_thread::get_id());
    SetDefaultPlayerDeviceFactory([this] { return std::make_unique<TFakePlayerDevice>(Plays); });
    // The voice makes its own client per text: it trusts the stand-in's authority through the
    // conventional variable.
    setenv("SSL_CERT_FILE", PKI().CACert.c_str(), 1);
    // The voice's default file name is relative, so the working directory is moved into the
    // temporary directory and restored in TearDown.
    OldDir = std::filesystem::current_path();
    std::filesystem::current_path(Dir.Path());
    MP3 = MakeMP3(Dir);
    Server.SetReply(200, MP3, "audio/mpeg");
    auto& aws = Voice.AmazonOptions().AWSOptions();
    aws.SetAccessKey(kAccess);
    aws.SetSecretKey(kSecret);
    // Points the client at the local HTTPS server instead of the region's endpoint, while the
    // region still goes into the signature's credential scope.
    aws.SetEndPoint("https://127.0.0.1:" + std::to_string(Server.Port()));
    Voice.SetAudioPlayer(&Player);
    Voice.SetOnStart([this](TObject*) { ++Starts; });
    Voice.SetOnStop([this](TObject*) { ++Stops; });
  }
  // Undoes the process-wide state SetUp changed (player factory, working directory and environment
  // variable), which would otherwise leak into later tests.
  void TearDown() override {
    SetDefaultPlayerDeviceFactory(nullptr);
    std::filesystem::current_path(OldDir);
    unsetenv("SSL_CERT_FILE");
  }

  void ExpectSignedRequest(const klvtest::TRequest& r, const std::string& aRegion) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.Target, "/v1/speech");
    EXPECT_EQ(r.Header("x-amz-content-sha256"), ToHex(BuiltinSHA256(r.Body)));
    // 16 characters is the basic ISO 8601 form, e.g. 20240101T000000Z; its first 8 are the date
    // used in the credential scope below.
    EXPECT_EQ(r.Header("x-amz-date").size(), 16u);
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_FALSE(r.HasHeader("Accept"));
    const std::string auth = r.Header("Authorization");
    // rfind with position 0 is a starts-with test: the header must begin with the fixed algorithm,
    // credential scope and signed header list.
    EXPECT_EQ(
        auth.rfind("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/" + r.Header("x-amz-date").substr(0, 8) + "/" + aRegion +
                       "/polly/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
                       "x-amz-date, Signature=",
                   0),
        0u);
    // The whole header must equal what botocore computes for the same request and key, so the
    // signature itself is checked and not just its shape.
    EXPECT_EQ(auth, klvtest::BotocoreAuthorizationFor(r, kAccess, kSecret, aRegion, "polly"));
  }

  klvtest::TTempDir Dir;
  std::filesystem::path OldDir;
  std::string MP3;
  klvtest::THTTPSServer Server;
  // Player is declared before Voice, so Voice is destroyed first and never outlives the player it
  // was given.
  std::vector<TPlay> Plays;
  TklvAudioPlayerMCI Player;
  TklvTextToSpeechAmazon Voice;
  int Starts = 0, Stops = 0;
};

} // namespace

// Each text is sent escaped once as a JSON string (also when it looks like JSON), signed, and
// the audio is played from the default file, which is gone when TextToSpeech returns.
TEST_F(AmazonVoiceIntegration, SpeaksThroughPlayerAndDeletesFile) {
  const std::string tail =
      ",\"VoiceId\":\"Joanna\",\"Engine\":\"neural\",\"OutputFormat\":\"mp3\",\"TextType\":\"text\"}";
  struct TCase {
    std::string Text, Escaped;
  };
  const std::vector<TCase> cases = {
      {"Hello", "Hello"},
      {"[Music]", "[Music]"},
      {"{\"a\":1}", "{\\\"a\\\":1}"},
      {"", ""},
      {"say \"hi\" \\ a/b\nnext\tcol", "say \\\"hi\\\" \\\\ a\\/b\\nnext\\tcol"},
      {"Grüße 😀", "Gr\\u00FC\\u00DFe \\uD83D\\uDE00"},
  };
  // The server's log and Plays accumulate over the cases, so each case expects one more entry than
  // the one before.
  int expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    Voice.TextToSpeech(c.Text);
    ++expected;
    // A synchronous TextToSpeech has sent its request and played the reply by the time it returns.
    ASSERT_EQ(Server.Requests().size(), static_cast<size_t>(expected));
    const klvtest::TRequest r = Server.Last();
    EXPECT_EQ(r.Body, "{\"Text\":\"" + c.Escaped + "\"" + tail);
    ExpectSignedRequest(r, "us-east-1");
    ASSERT_EQ(Plays.size(), static_cast<size_t>(expected));
    EXPECT_EQ(Plays.back().FileName, "klvResponse.mp3");
    EXPECT_EQ(Plays.back().Bytes, MP3);
    EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
    EXPECT_EQ(Starts, expected);
    // The end of playback arrives through the main thread's queue.
    EXPECT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == expected; }, std::chrono::seconds(10)));
  }
}

TEST_F(AmazonVoiceIntegration, OtherFileNameVoiceAndRegion) {
  const std::string other = Dir.File("sub/answer.mp3");
  // The voice writes the answer into sub, which must already exist.
  std::filesystem::create_directory(Dir.File("sub"));
  auto& o = Voice.AmazonOptions();
  o.SetFileName(other);
  o.SetVoiceId("Vicki");
  o.SetEngine("standard");
  o.AWSOptions().SetRegion("eu-central-1");
  Voice.TextToSpeech("Guten Tag");
  ASSERT_EQ(Server.Requests().size(), 1u);
  EXPECT_EQ(Server.Last().Body,
            "{\"Text\":\"Guten Tag\",\"VoiceId\":\"Vicki\",\"Engine\":\"standard\","
            "\"OutputFormat\":\"mp3\",\"TextType\":\"text\"}");
  ExpectSignedRequest(Server.Last(), "eu-central-1");
  ASSERT_EQ(Plays.size(), 1u);
  EXPECT_EQ(Plays[0].FileName, other);
  EXPECT_EQ(Plays[0].Bytes, MP3);
  EXPECT_FALSE(std::filesystem::exists(other));
  EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
}

// An error reply raises with Polly's status and message; nothing is played and no file stays.
TEST_F(AmazonVoiceIntegration, ErrorReplyRaisesWithPollyMessage) {
  struct TCase {
    int Status;
    std::string Body, Message;
  };
  // Polly's message is taken from a lower-case or capitalised "message" key; a body that is not
  // JSON is used as it stands.
  for (const TCase& c : {
           TCase{400, "{\"message\":\"Voice Bogus is not available\"}", "Voice Bogus is not available"},
           TCase{403, "{\"Message\":\"The security token included in the request is invalid.\"}",
                 "The security token included in the request is invalid."},
           TCase{503, "Slow down", "Slow down"},
       }) {
    SCOPED_TRACE(c.Status);
    Server.SetReply(c.Status, c.Body);
    try {
      Voice.TextToSpeech("Hello");
      ADD_FAILURE() << "no error raised";
    } catch (const EIdHTTPProtocolException& e) {
      // ErrorMessage holds the raw reply body, while what() carries the status and the extracted
      // message.
      EXPECT_EQ(e.ErrorCode(), c.Status);
      EXPECT_EQ(e.ErrorMessage(), c.Body);
      const std::string aWhat = e.what();
      EXPECT_NE(aWhat.find(std::to_string(c.Status)), std::string::npos) << aWhat;
      EXPECT_NE(aWhat.find(c.Message), std::string::npos) << aWhat;
      // The secret key must never appear in the error text.
      EXPECT_EQ(aWhat.find(kSecret), std::string::npos);
    }
    EXPECT_TRUE(Plays.empty());
    EXPECT_FALSE(std::filesystem::exists(Dir.File("klvResponse.mp3")));
  }
  // A text whose request failed never fires OnStart.
  EXPECT_EQ(Starts, 0);
}

// Asynchronous, TextToSpeech returns before the reply; the audio is played when it has come, a
// refusal reaches OnError, Silence drops audio still on its way, and a voice that goes while its
// audio is on the way leaves nothing behind. OnStop comes once for every text.
TEST_F(AmazonVoiceIntegration, AsynchronousTextsAreFetchedOffTheCallersThread) {
  std::vector<std::string> errors;
  Voice.SetAsynchronous(true);
  Voice.OnError = [&](TObject*, const std::string& message) { errors.push_back(message); };
  // The 400 ms delay keeps the reply from arriving before TextToSpeech returns, which is what the
  // asynchronous checks depend on.
  auto slow = [&](int status, const std::string& body) {
    klvtest::TReply r(status, body, status == 200 ? "audio/mpeg" : "application/json");
    r.DelayMs = 400;
    return r;
  };
  // Counts the audio files left anywhere under the directory, leaving out the tone fixture MakeMP3
  // made.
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

  // A refusal goes to OnError rather than raising, and OnStop still follows, which is why Stops
  // reaches 2.
  Server.QueueReplies({slow(403, "{\"message\":\"The security token included in the request is invalid.\"}")});
  Voice.TextToSpeech("Hello");
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == 2; }, std::chrono::seconds(10)));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("403"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("security token"), std::string::npos) << errors[0];

  Server.QueueReplies({slow(200, MP3)});
  Voice.TextToSpeech("Hello");
  // Silence comes while the reply is still delayed: OnStop still fires, but nothing is played and
  // the downloaded file is removed.
  Voice.Silence();
  ASSERT_TRUE(MainThreadQueue().RunUntil([&] { return Stops == 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(Plays.size(), 1u) << "silenced before it came: not played";
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(mp3sLeft(), 0);

  Server.QueueReplies({slow(200, MP3)});
  {
    // The voice is destroyed at the end of this block while its request is still in flight.
    TklvTextToSpeechAmazon gone;
    gone.AmazonOptions().SetAWSOptions(Voice.AmazonOptions().AWSOptions());
    gone.SetAsynchronous(true);
    gone.SetAudioPlayer(&Player);
    gone.TextToSpeech("Hello");
  }
  // Sleeping past the 400 ms delay lets the reply arrive; the queue is then pumped with a
  // predicate that is never true, so any queued call runs before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  MainThreadQueue().RunUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(Plays.size(), 1u);
  EXPECT_EQ(mp3sLeft(), 0) << "the late audio of a voice that went is deleted";
  // Four requests show the departed voice's request was still sent; only its late audio was thrown
  // away.
  EXPECT_EQ(Server.Requests().size(), 4u);
}

TEST(AmazonVoice, OptionsDefaultsAndAssign) {
  TklvTextToSpeechAmazon voice;
  const auto& d = voice.AmazonOptions();
  EXPECT_EQ(d.AWSOptions().Region(), "us-east-1");
  EXPECT_EQ(d.AWSOptions().Service(), "polly");
  EXPECT_EQ(d.VoiceId() + d.Engine() + d.OutputFormat() + d.TextType() + d.FileName(),
            std::string("Joanna") + "neural" + "mp3" + "text" + "klvResponse.mp3");
  // The default Polly endpoint is built from the default region.
  EXPECT_EQ(TklvHTTP_Amazon_AWS_Client_Polly().EndPoint(), "https://polly.us-east-1.amazonaws.com");

  TklvTextToSpeechAmazonOptions source;
  source.AWSOptions().SetAccessKey("A");
  source.AWSOptions().SetSecretKey("S");
  source.AWSOptions().SetRegion("cn-north-1");
  source.AWSOptions().SetService("polly-fips");
  source.AWSOptions().SetEndPoint("https://e.test");
  source.SetVoiceId("Matthew");
  source.SetEngine("standard");
  source.SetFileName("x.ogg");
  source.SetOutputFormat("ogg_vorbis");
  source.SetTextType("ssml");
  voice.SetAmazonOptions(source);
  const auto& o = voice.AmazonOptions();
  // SetAmazonOptions copies values into the voice's own options object instead of replacing it, so
  // references taken earlier stay valid.
  EXPECT_EQ(&o, &voice.AmazonOptions()); // the owned object stays, its values change
  EXPECT_EQ(o.AWSOptions().AccessKey() + o.AWSOptions().SecretKey() + o.AWSOptions().Region() +
                o.AWSOptions().Service() + o.AWSOptions().EndPoint(),
            "AScn-north-1polly-fipshttps://e.test");
  EXPECT_EQ(o.VoiceId() + o.Engine() + o.FileName() + o.OutputFormat() + o.TextType(),
            "Matthewstandardx.oggogg_vorbisssml");
  // Assigning a plain AWS options object to the voice's options is refused with EConvertError.
  EXPECT_THROW(voice.AmazonOptions().Assign(TklvHTTP_Amazon_AWS_Options()), EConvertError);
}
