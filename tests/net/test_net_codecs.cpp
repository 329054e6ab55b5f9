#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "net/klvNet_Coder.h"
#include "net/klvNet_Hash.h"
#include "net/klvNet_LogFile.h"
#include "net/klvNet_Streams.h"
#include "net/klvNet_URI.h"

using namespace klv;

TEST(NetDigests, BuiltinMatchesKnownVectors) {
  EXPECT_EQ(ToHex(BuiltinSHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ToHex(BuiltinSHA384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(ToHex(BuiltinSHA512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  // RFC 4231 test case 2.
  const std::string Key = "Jefe", Data = "what do ya want for nothing?";
  EXPECT_EQ(ToHex(BuiltinHMACSHA256(Key, Data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ToHex(BuiltinHMACSHA384(Key, Data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(ToHex(BuiltinHMACSHA512(Key, Data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
}

// Lengths around the padding boundaries of both block sizes, and keys longer than a block.
TEST(NetDigests, BuiltinMatchesOpenSSLAcrossPaddingBoundaries) {
  ASSERT_TRUE(TIdHashSHA256().IsAvailable());
  std::mt19937 Rng(7);
  for (size_t Len : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000}) {
    std::string Data(Len, '\0');
    for (auto& C : Data) C = static_cast<char>(Rng());
    const std::string LongKey(Len + 70, 'k');
    SCOPED_TRACE(Len);
    EXPECT_EQ(BuiltinSHA256(Data), TIdHashSHA256().HashString(Data));
    EXPECT_EQ(BuiltinSHA384(Data), TIdHashSHA384().HashString(Data));
    EXPECT_EQ(BuiltinSHA512(Data), TIdHashSHA512().HashString(Data));
    TIdHMACSHA256 H256;
    H256.Key = LongKey;
    TIdHMACSHA384 H384;
    H384.Key = LongKey;
    TIdHMACSHA512 H512;
    H512.Key = LongKey;
    EXPECT_EQ(BuiltinHMACSHA256(LongKey, Data), H256.HashValue(Data));
    EXPECT_EQ(BuiltinHMACSHA384(LongKey, Data), H384.HashValue(Data));
    EXPECT_EQ(BuiltinHMACSHA512(LongKey, Data), H512.HashValue(Data));
  }
  EXPECT_EQ(TIdHashSHA256().HashStringAsHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NetBase64, RoundTripsAndRejectsGarbage) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> Cases[] = {
      {""s, ""s}, {"f"s, "Zg=="s}, {"fo"s, "Zm8="s}, {"foo"s, "Zm9v"s}, {"foobar"s, "Zm9vYmFy"s}, {"\xff\xfe\x00"s, "//4A"s}};
  for (const auto& [Plain, Encoded] : Cases) {
    EXPECT_EQ(TIdEncoderMIME::EncodeString(Plain), Encoded);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(Encoded), Plain);
  }
  EXPECT_EQ(TIdDecoderMIME::DecodeString("Zm9v\r\nYmFy"), "foobar");
  EXPECT_THROW(TIdDecoderMIME::DecodeString("Zm9v*"), EConvertError);
}

TEST(NetURI, ParsesPartsAndEncodes) {
  TIdURI U("https://user:pw@api.example.org:8443/v1/audio/translations?x=1&y=2#top");
  EXPECT_EQ(U.Protocol(), "https");
  EXPECT_EQ(U.Username(), "user");
  EXPECT_EQ(U.Password(), "pw");
  EXPECT_EQ(U.Host(), "api.example.org");
  EXPECT_EQ(U.Port(), "8443");
  EXPECT_EQ(U.Path(), "/v1/audio/");
  EXPECT_EQ(U.Document(), "translations");
  EXPECT_EQ(U.Params(), "x=1&y=2");
  EXPECT_EQ(U.Bookmark(), "top");
  EXPECT_EQ(TIdURI("http://[::1]:80/").Host(), "::1");

  EXPECT_EQ(TIdURI::PathEncode("/a b/é"), "/a%20b/%C3%A9");
  EXPECT_EQ(TIdURI::ParamsEncode("scope=a b&state=x/y"), "scope=a%20b&state=x/y");
  EXPECT_EQ(TIdURI::URLEncodeComponent("a/b:c d~"), "a%2Fb%3Ac%20d~");
  EXPECT_EQ(TIdURI::URLDecode("a%2Fb+c%zz", true), "a/b c%zz");
}

TEST(NetLogFile, FileNameIsFixedWhileOpen) {
  const std::string Name = "/tmp/klv_log_" + std::to_string(::getpid()) + ".log";
  TIdLogFile Log;
  Log.SetFilename(Name);
  Log.SetActive(true);
  try {
    Log.SetFilename("/tmp/other.log");
    ADD_FAILURE();
  } catch (const Exception& E) {
    EXPECT_STREQ(E.what(), "Unable to set Filename while log file is open.");
  }
  Log.SetActive(false);
  std::remove(Name.c_str());
}

// The log holds prompts, replies and audio: a new file is readable by its owner only, whatever
// the umask; status lines carry no time stamp.
TEST(NetLogFile, NewFileIsPrivateAndStatusLinesAreBare) {
  const std::string Name = "/tmp/klv_log_mode_" + std::to_string(::getpid()) + ".log";
  std::remove(Name.c_str());
  const mode_t Old = ::umask(022);
  {
    TIdLogFile Log;
    Log.SetFilename(Name);
    Log.SetActive(true);
    Log.Connect();
    Log.Disconnect();
  }
  ::umask(Old);
  struct stat St{};
  ASSERT_EQ(::stat(Name.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  std::ifstream In(Name, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  EXPECT_EQ(Text.str(), "Stat Connected.\r\nStat Disconnected.\r\n");
  std::remove(Name.c_str());
}

// The file stream and the log close their file when they go or the log is turned off: the
// process has no descriptor more than before.
TEST(NetFiles, StreamAndLogCloseTheirFile) {
  auto OpenDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const std::string Name = "/tmp/klv_files_" + std::to_string(::getpid()) + ".bin";
  const auto Before = OpenDescriptors();
  {
    TFileStream Out(Name, TFileMode::fmCreate);
    EXPECT_EQ(Out.Write("hello", 5), 5);
    EXPECT_EQ(Out.Seek(1, TSeekOrigin::soBeginning), 1);
    char Got[4] = {};
    EXPECT_EQ(Out.Read(Got, 4), 4);
    EXPECT_EQ(std::string(Got, 4), "ello");
    EXPECT_EQ(OpenDescriptors(), Before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), Before);
  try {
    TFileStream Missing(Name + ".missing", TFileMode::fmOpenRead);
    ADD_FAILURE();
  } catch (const EFOpenError& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot open file \"" + Name + ".missing\". No such file or directory");
  }
  EXPECT_EQ(OpenDescriptors(), Before);

  {
    TIdLogFile Log;
    Log.SetFilename(Name);
    Log.SetActive(true);
    Log.SetActive(false);
    EXPECT_EQ(OpenDescriptors(), Before);
    Log.SetActive(true); // still open when the log goes
    EXPECT_EQ(OpenDescriptors(), Before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), Before);
  std::remove(Name.c_str());
}

TEST(NetLogFile, MasksCredentialHeaderValuesOnly) {
  const std::string Sent = "POST /v1 HTTP/1.1\r\nauthorization: Bearer sk-secret\r\nProxy-Authorization: Basic dXM6cHc=\r\n"
                           "X-Authorization-Note: keep\r\n\r\nAuthorization: body text stays\r\n";
  EXPECT_EQ(MaskCredentialHeaders(Sent),
            "POST /v1 HTTP/1.1\r\nauthorization: *****\r\nProxy-Authorization: *****\r\n"
            "X-Authorization-Note: keep\r\n\r\nAuthorization: body text stays\r\n");
}
