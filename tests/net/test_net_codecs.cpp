/*
 * Checks the networking helpers one at a time: the built-in SHA-2 digests and HMACs, Base64
 * coding, URI splitting and percent-encoding, the log file, the file stream, and credential
 * masking. The digest tests compare the built-in functions with fixed hex values and then with the
 * TIdHash and TIdHMAC classes over the same inputs. The file tests make their paths unique with
 * the process id, so parallel runs do not collide, and remove the files at the end.
 */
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
  const std::string key = "Jefe", data = "what do ya want for nothing?";
  EXPECT_EQ(ToHex(BuiltinHMACSHA256(key, data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(ToHex(BuiltinHMACSHA384(key, data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(ToHex(BuiltinHMACSHA512(key, data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
            "caeab1a34d4a6b4b636e070a38bce737");
}

// Lengths around the padding boundaries of both block sizes, and keys longer than a block.
TEST(NetDigests, BuiltinMatchesOpenSSLAcrossPaddingBoundaries) {
  ASSERT_TRUE(TIdHashSHA256().IsAvailable());
  std::mt19937 rng(7);
  // SHA-256 pads in 64-byte blocks and needs 9 bytes of padding, so 55 is the longest input that
  // fits one block and 56 spills into a second. SHA-384 and SHA-512 use 128-byte blocks with 17
  // bytes of padding, so the split falls between 111 and 112.
  for (size_t len : {0, 1, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000}) {
    std::string data(len, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    // At len 0 the key is 70 bytes, already over the 64-byte block. From len 59 on it also exceeds
    // 128 bytes, so every HMAC takes its key-hashing path.
    const std::string longKey(len + 70, 'k');
    SCOPED_TRACE(len);
    EXPECT_EQ(BuiltinSHA256(data), TIdHashSHA256().HashString(data));
    EXPECT_EQ(BuiltinSHA384(data), TIdHashSHA384().HashString(data));
    EXPECT_EQ(BuiltinSHA512(data), TIdHashSHA512().HashString(data));
    TIdHMACSHA256 h256;
    h256.Key = longKey;
    TIdHMACSHA384 h384;
    h384.Key = longKey;
    TIdHMACSHA512 h512;
    h512.Key = longKey;
    EXPECT_EQ(BuiltinHMACSHA256(longKey, data), h256.HashValue(data));
    EXPECT_EQ(BuiltinHMACSHA384(longKey, data), h384.HashValue(data));
    EXPECT_EQ(BuiltinHMACSHA512(longKey, data), h512.HashValue(data));
  }
  // The hex form must equal ToHex of the same digest checked in the first test.
  EXPECT_EQ(TIdHashSHA256().HashStringAsHex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NetBase64, RoundTripsAndRejectsGarbage) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {""s, ""s},        {"f"s, "Zg=="s},          {"fo"s, "Zm8="s},
      {"foo"s, "Zm9v"s}, {"foobar"s, "Zm9vYmFy"s}, {"\xff\xfe\x00"s, "//4A"s}};
  // "f" and "fo" need two and one '=' pad characters, and the last case holds a zero byte, which
  // the std::string literals keep.
  for (const auto& [Plain, Encoded] : cases) {
    EXPECT_EQ(TIdEncoderMIME::EncodeString(Plain), Encoded);
    EXPECT_EQ(TIdDecoderMIME::DecodeString(Encoded), Plain);
  }
  // CR and LF between groups are skipped, while any other byte outside the alphabet, such as '*',
  // raises EConvertError.
  EXPECT_EQ(TIdDecoderMIME::DecodeString("Zm9v\r\nYmFy"), "foobar");
  EXPECT_THROW(TIdDecoderMIME::DecodeString("Zm9v*"), EConvertError);
}

TEST(NetURI, ParsesPartsAndEncodes) {
  TIdURI u("https://user:pw@api.example.org:8443/v1/audio/translations?x=1&y=2#top");
  EXPECT_EQ(u.Protocol(), "https");
  EXPECT_EQ(u.Username(), "user");
  EXPECT_EQ(u.Password(), "pw");
  EXPECT_EQ(u.Host(), "api.example.org");
  EXPECT_EQ(u.Port(), "8443");
  // Path keeps the trailing slash, and the last segment goes to Document.
  EXPECT_EQ(u.Path(), "/v1/audio/");
  EXPECT_EQ(u.Document(), "translations");
  EXPECT_EQ(u.Params(), "x=1&y=2");
  EXPECT_EQ(u.Bookmark(), "top");
  // Brackets around an IPv6 host are stripped.
  EXPECT_EQ(TIdURI("http://[::1]:80/").Host(), "::1");

  // é goes out as its two UTF-8 bytes, each percent-encoded.
  EXPECT_EQ(TIdURI::PathEncode("/a b/é"), "/a%20b/%C3%A9");
  // '=', '&' and '/' are kept because they structure the query; only the space is encoded.
  EXPECT_EQ(TIdURI::ParamsEncode("scope=a b&state=x/y"), "scope=a%20b&state=x/y");
  // A component encodes '/' and ':' but keeps the unreserved '~'.
  EXPECT_EQ(TIdURI::URLEncodeComponent("a/b:c d~"), "a%2Fb%3Ac%20d~");
  // With the second argument true, '+' becomes a space; "%zz" is not hexadecimal and stays as
  // written.
  EXPECT_EQ(TIdURI::URLDecode("a%2Fb+c%zz", true), "a/b c%zz");
}

TEST(NetLogFile, FileNameIsFixedWhileOpen) {
  const std::string name = "/tmp/klv_log_" + std::to_string(::getpid()) + ".log";
  TIdLogFile aLog;
  aLog.SetFilename(name);
  aLog.SetActive(true);
  try {
    aLog.SetFilename("/tmp/other.log");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to set Filename while log file is open.");
  }
  aLog.SetActive(false);
  std::remove(name.c_str());
}

// The log holds prompts, replies and audio: a new file is readable by its owner only, whatever
// the umask; status lines carry no time stamp.
TEST(NetLogFile, NewFileIsPrivateAndStatusLinesAreBare) {
  const std::string name = "/tmp/klv_log_mode_" + std::to_string(::getpid()) + ".log";
  std::remove(name.c_str());
  // Under umask 022 a plain create would give 0644, so the expected 0600 shows the log sets the
  // mode itself.
  const mode_t old = ::umask(022);
  {
    TIdLogFile log;
    log.SetFilename(name);
    log.SetActive(true);
    log.Connect();
    log.Disconnect();
  }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Stat Connected.\r\nStat Disconnected.\r\n");
  std::remove(name.c_str());
}

// The file stream and the log close their file when they go or the log is turned off: the
// process has no descriptor more than before.
TEST(NetFiles, StreamAndLogCloseTheirFile) {
  auto openDescriptors = [] {
    // Each count includes the descriptor the iterator holds while it runs, so comparing two counts
    // cancels it out.
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const std::string name = "/tmp/klv_files_" + std::to_string(::getpid()) + ".bin";
  const auto before = openDescriptors();
  {
    TFileStream out(name, TFileMode::fmCreate);
    EXPECT_EQ(out.Write("hello", 5), 5);
    EXPECT_EQ(out.Seek(1, TSeekOrigin::soBeginning), 1);
    char got[4] = {};
    // After seeking to offset 1 in the 5-byte file, exactly 4 bytes remain: "ello".
    EXPECT_EQ(out.Read(got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ello");
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  try {
    TFileStream missing(name + ".missing", TFileMode::fmOpenRead);
    ADD_FAILURE();
  } catch (const EFOpenError& e) {
    // The message quotes the path and then adds the system's error text.
    EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + name + ".missing\". No such file or directory");
  }
  EXPECT_EQ(openDescriptors(), before);

  {
    TIdLogFile log;
    log.SetFilename(name);
    log.SetActive(true);
    log.SetActive(false);
    EXPECT_EQ(openDescriptors(), before);
    // Left active on purpose: the destructor must close the file.
    log.SetActive(true); // still open when the log goes
    EXPECT_EQ(openDescriptors(), before + 1);
  }
  EXPECT_EQ(openDescriptors(), before);
  std::remove(name.c_str());
}

TEST(NetLogFile, MasksCredentialHeaderValuesOnly) {
  const std::string sent =
      "POST /v1 HTTP/1.1\r\nauthorization: Bearer sk-secret\r\nProxy-Authorization: Basic dXM6cHc=\r\n"
      "X-Authorization-Note: keep\r\n\r\nAuthorization: body text stays\r\n";
  // Only the values of Authorization and Proxy-Authorization are masked, matched
  // case-insensitively and only before the blank line that ends the headers. X-Authorization-Note
  // merely contains the word, so it is kept.
  EXPECT_EQ(MaskCredentialHeaders(sent),
            "POST /v1 HTTP/1.1\r\nauthorization: *****\r\nProxy-Authorization: *****\r\n"
            "X-Authorization-Note: keep\r\n\r\nAuthorization: body text stays\r\n");
}
