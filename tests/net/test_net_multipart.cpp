#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "net/klvNet_MultipartFormData.h"

using namespace klv;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(TStream& S) {
  std::string Out;
  char Buf[7]; // small reads cross every segment boundary
  for (int64_t N; (N = S.Read(Buf, sizeof Buf)) > 0;) Out.append(Buf, static_cast<size_t>(N));
  return Out;
}

struct TTempFile {
  fs::path Path;
  TTempFile(const std::string& Name, const std::string& Bytes) {
    Path = fs::temp_directory_path() / ("klv_mp_" + std::to_string(::getpid()) + "_" + Name);
    std::ofstream(Path, std::ios::binary) << Bytes;
  }
  ~TTempFile() { fs::remove(Path); }
};

} // namespace

TEST(NetMultipart, WireFormOfTextAndFileParts) {
  using namespace std::string_literals;
  const std::string Wav = "RIFF\0\x01\xff--data\r\n"s;
  TTempFile File("clip.WAV", Wav);
  TIdMultiPartFormDataStream S;
  EXPECT_TRUE(std::regex_match(S.Boundary(), std::regex("-{8}[0-9]{15}")));
  S.AddFile("file", File.Path.string());
  S.AddFormField("model", "whisper-1");
  S.AddFormField("prompt", std::string(100, 'x') + "=é");
  S.PrepareForSend();
  const std::string B = S.Boundary();
  const std::string Expected =
      "--" + B + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + File.Path.filename().string() +
      "\"\r\nContent-Type: audio/x-wav\r\nContent-Transfer-Encoding: binary\r\n\r\n" + Wav + "\r\n" +
      "--" + B + "\r\nContent-Disposition: form-data; name=\"model\"\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\nwhisper-1\r\n" +
      "--" + B + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n" + std::string(100, 'x') + "=é\r\n" +
      "--" + B + "--\r\n";
  EXPECT_EQ(S.RequestContentType(), "multipart/form-data; boundary=" + B);
  EXPECT_EQ(S.Size(), static_cast<int64_t>(Expected.size()));
  EXPECT_EQ(ReadAll(S), Expected);
  S.Seek(0, TSeekOrigin::soBeginning); // a retry sends the same bytes again
  EXPECT_EQ(ReadAll(S), Expected);
}

TEST(NetMultipart, BoundaryFoundInDataIsReplaced) {
  // Where the boundary sits in the file: the scan reads blocks of 1 MiB, or of the file's size
  // when it is smaller, and carries the end of each block over into the next.
  const struct {
    const char* Case;
    size_t Before, After;
  } Cases[] = {
      {"across 64 KiB", 65530, 4},
      {"the whole file", 0, 0},
      {"at the end of a small file", 1000, 0},
      {"across the 1 MiB block edge", (1u << 20) - 5, 100},
      {"at the end of the second block", (2u << 20) - 23, 0},
  };
  for (const auto& C : Cases) {
    TIdMultiPartFormDataStream S;
    const std::string Original = S.Boundary();
    TTempFile File("blob.bin", std::string(C.Before, 'a') + Original + std::string(C.After, 'z'));
    S.AddFile("file", File.Path.string());
    S.AddFormField("note", "ok");
    S.PrepareForSend();
    EXPECT_NE(S.Boundary(), Original) << C.Case;
    EXPECT_TRUE(std::regex_match(S.Boundary(), std::regex("-{8}[0-9]{15}"))) << C.Case;
    std::string Body(static_cast<size_t>(S.Size()), '\0');
    ASSERT_EQ(S.Read(Body.data(), S.Size()), S.Size()) << C.Case;
    EXPECT_EQ(Body.rfind("--" + S.Boundary() + "--\r\n"), Body.size() - S.Boundary().size() - 6) << C.Case;
  }
  // A file that only holds the boundary's beginning keeps it.
  TIdMultiPartFormDataStream S;
  const std::string Original = S.Boundary();
  TTempFile File("near.bin", std::string((1u << 20) - 3, 'a') + Original.substr(0, Original.size() - 1));
  S.AddFile("file", File.Path.string());
  S.PrepareForSend();
  EXPECT_EQ(S.Boundary(), Original);
}

TEST(NetMultipart, NamesAndTypes) {
  const struct { const char* File; const char* Type; } Types[] = {
      {"a.wav", "audio/x-wav"}, {"B.MP3", "audio/x-mpg"}, {"c.Png", "image/png"},
      {"e.jpg", "image/jpeg"}, {"f.webp", "image/webp"},
      {"d.unknownext", "application/octet-stream"}, {"noext", "application/octet-stream"}};
  for (const auto& T : Types) EXPECT_EQ(GetMIMETypeFromFile(T.File), T.Type) << T.File;

  // Names outside ASCII go out as their UTF-8 bytes (multipart parsers keep encoded words
  // literally, and the file would lose its extension); only '"', CR and LF are escaped.
  TTempFile File("grabación.wav", "x");
  TIdMultiPartFormDataStream S;
  S.AddFile("fé", File.Path.string(), "text/plain");
  S.AddFormField("a\"b\r\nc", "v");
  const std::string Body = ReadAll(S);
  EXPECT_NE(Body.find("name=\"fé\"; filename=\"" + File.Path.filename().string() + "\"\r\n"), std::string::npos) << Body;
  EXPECT_NE(Body.find("name=\"a%22b%0D%0Ac\"\r\n"), std::string::npos) << Body;
  EXPECT_THROW(S.AddFile("f", "/nonexistent/klv/file.wav"), EFOpenError);
}

// Only a regular file can be sent: a folder or a pipe is refused when it is added, before any
// byte of the body goes out (the pipe without waiting for a writer).
TEST(NetMultipart, FilesThatAreNotRegularAreRefused) {
  const fs::path Dir = fs::temp_directory_path() / ("klv_mp_dir_" + std::to_string(::getpid()));
  fs::create_directories(Dir);
  const fs::path Fifo = Dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
  for (const fs::path& P : {Dir, Fifo}) {
    TIdMultiPartFormDataStream S;
    try {
      S.AddFile("file", P.string());
      ADD_FAILURE() << P;
    } catch (const EFOpenError& E) {
      EXPECT_EQ(std::string(E.what()), "Cannot open file \"" + P.string() + "\". Not a regular file.");
    }
  }
  // A file replaced by a folder after it was added is refused before sending too.
  const fs::path Later = Dir / "later.wav";
  std::ofstream(Later) << "x";
  TIdMultiPartFormDataStream S;
  S.AddFile("file", Later.string());
  fs::remove(Later);
  fs::create_directory(Later);
  EXPECT_THROW(S.PrepareForSend(), EFOpenError);
  fs::remove_all(Dir);
}
