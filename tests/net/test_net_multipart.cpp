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

std::string ReadAll(TStream& s) {
  std::string out;
  char buf[7]; // small reads cross every segment boundary
  for (int64_t n; (n = s.Read(buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct TTempFile {
  fs::path Path;
  TTempFile(const std::string& name, const std::string& bytes) {
    Path = fs::temp_directory_path() / ("klv_mp_" + std::to_string(::getpid()) + "_" + name);
    std::ofstream(Path, std::ios::binary) << bytes;
  }
  ~TTempFile() { fs::remove(Path); }
};

} // namespace

TEST(NetMultipart, WireFormOfTextAndFileParts) {
  using namespace std::string_literals;
  const std::string aWav = "RIFF\0\x01\xff--data\r\n"s;
  TTempFile aFile("clip.WAV", aWav);
  TIdMultiPartFormDataStream s;
  EXPECT_TRUE(std::regex_match(s.Boundary(), std::regex("-{8}[0-9]{15}")));
  s.AddFile("file", aFile.Path.string());
  s.AddFormField("model", "whisper-1");
  s.AddFormField("prompt", std::string(100, 'x') + "=é");
  s.PrepareForSend();
  const std::string b = s.Boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + aFile.Path.filename().string() +
      "\"\r\nContent-Type: audio/x-wav\r\nContent-Transfer-Encoding: binary\r\n\r\n" + aWav + "\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"model\"\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\nwhisper-1\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"prompt\"\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\n\r\n" +
      std::string(100, 'x') + "=é\r\n" + "--" + b + "--\r\n";
  EXPECT_EQ(s.RequestContentType(), "multipart/form-data; boundary=" + b);
  EXPECT_EQ(s.Size(), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(ReadAll(s), expected);
  s.Seek(0, TSeekOrigin::soBeginning); // a retry sends the same bytes again
  EXPECT_EQ(ReadAll(s), expected);
}

TEST(NetMultipart, BoundaryFoundInDataIsReplaced) {
  // Where the boundary sits in the file: the scan reads blocks of 1 MiB, or of the file's size
  // when it is smaller, and carries the end of each block over into the next.
  const struct {
    const char* Case;
    size_t Before, After;
  } cases[] = {
      {"across 64 KiB", 65530, 4},
      {"the whole file", 0, 0},
      {"at the end of a small file", 1000, 0},
      {"across the 1 MiB block edge", (1u << 20) - 5, 100},
      {"at the end of the second block", (2u << 20) - 23, 0},
  };
  for (const auto& c : cases) {
    TIdMultiPartFormDataStream s;
    const std::string original = s.Boundary();
    TTempFile aFile("blob.bin", std::string(c.Before, 'a') + original + std::string(c.After, 'z'));
    s.AddFile("file", aFile.Path.string());
    s.AddFormField("note", "ok");
    s.PrepareForSend();
    EXPECT_NE(s.Boundary(), original) << c.Case;
    EXPECT_TRUE(std::regex_match(s.Boundary(), std::regex("-{8}[0-9]{15}"))) << c.Case;
    std::string body(static_cast<size_t>(s.Size()), '\0');
    ASSERT_EQ(s.Read(body.data(), s.Size()), s.Size()) << c.Case;
    EXPECT_EQ(body.rfind("--" + s.Boundary() + "--\r\n"), body.size() - s.Boundary().size() - 6) << c.Case;
  }
  // A file that only holds the boundary's beginning keeps it.
  TIdMultiPartFormDataStream s;
  const std::string original = s.Boundary();
  TTempFile aFile("near.bin", std::string((1u << 20) - 3, 'a') + original.substr(0, original.size() - 1));
  s.AddFile("file", aFile.Path.string());
  s.PrepareForSend();
  EXPECT_EQ(s.Boundary(), original);
}

TEST(NetMultipart, NamesAndTypes) {
  const struct {
    const char* File;
    const char* Type;
  } types[] = {{"a.wav", "audio/x-wav"},
               {"B.MP3", "audio/x-mpg"},
               {"c.Png", "image/png"},
               {"e.jpg", "image/jpeg"},
               {"f.webp", "image/webp"},
               {"d.unknownext", "application/octet-stream"},
               {"noext", "application/octet-stream"}};
  for (const auto& t : types) EXPECT_EQ(GetMIMETypeFromFile(t.File), t.Type) << t.File;

  // Names outside ASCII go out as their UTF-8 bytes (multipart parsers keep encoded words
  // literally, and the file would lose its extension); only '"', CR and LF are escaped.
  TTempFile file("grabación.wav", "x");
  TIdMultiPartFormDataStream s;
  s.AddFile("fé", file.Path.string(), "text/plain");
  s.AddFormField("a\"b\r\nc", "v");
  const std::string body = ReadAll(s);
  EXPECT_NE(body.find("name=\"fé\"; filename=\"" + file.Path.filename().string() + "\"\r\n"), std::string::npos)
      << body;
  EXPECT_NE(body.find("name=\"a%22b%0D%0Ac\"\r\n"), std::string::npos) << body;
  EXPECT_THROW(s.AddFile("f", "/nonexistent/klv/file.wav"), EFOpenError);
}

// Only a regular file can be sent: a folder or a pipe is refused when it is added, before any
// byte of the body goes out (the pipe without waiting for a writer).
TEST(NetMultipart, FilesThatAreNotRegularAreRefused) {
  const fs::path dir = fs::temp_directory_path() / ("klv_mp_dir_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path fifo = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {dir, fifo}) {
    TIdMultiPartFormDataStream s;
    try {
      s.AddFile("file", p.string());
      ADD_FAILURE() << p;
    } catch (const EFOpenError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file \"" + p.string() + "\". Not a regular file.");
    }
  }
  // A file replaced by a folder after it was added is refused before sending too.
  const fs::path aLater = dir / "later.wav";
  std::ofstream(aLater) << "x";
  TIdMultiPartFormDataStream s;
  s.AddFile("file", aLater.string());
  fs::remove(aLater);
  fs::create_directory(aLater);
  EXPECT_THROW(s.PrepareForSend(), EFOpenError);
  fs::remove_all(dir);
}
