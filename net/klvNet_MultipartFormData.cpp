#include "net/klvNet_MultipartFormData.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "base/klvStrUtils.h"
#include "net/klvNet_Coder.h"

namespace klv {

namespace {

struct TMIMEEntry {
  const char* Ext;
  const char* Type;
};

// Conventional extension-to-type pairs; the audio types are relied upon by callers. Images carry
// their registered types: the image endpoints check the declared type.
constexpr TMIMEEntry kMIMETypes[] = {
    {".wav", "audio/x-wav"},        {".mp3", "audio/x-mpg"},         {".png", "image/png"},
    {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
    {".bmp", "image/bmp"},          {".webp", "image/webp"},         {".tif", "image/tiff"},
    {".tiff", "image/tiff"},        {".ico", "image/vnd.microsoft.icon"},        {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},          {".mpeg", "video/mpeg"},         {".mpg", "video/mpeg"},
    {".webm", "video/webm"},        {".avi", "video/x-msvideo"},     {".m4a", "audio/mp4"},
    {".mpga", "audio/mpeg"},        {".ogg", "audio/ogg"},           {".oga", "audio/ogg"},
    {".flac", "audio/flac"},        {".aac", "audio/aac"},           {".txt", "text/plain"},
    {".htm", "text/html"},          {".html", "text/html"},          {".css", "text/css"},
    {".csv", "text/csv"},           {".xml", "text/xml"},            {".js", "application/javascript"},
    {".json", "application/json"},  {".jsonl", "application/jsonl"}, {".pdf", "application/pdf"},
    {".zip", "application/zip"},    {".gz", "application/x-gzip"},   {".tar", "application/x-tar"},
    {".doc", "application/msword"}, {".rtf", "application/rtf"},     {".bin", "application/octet-stream"},
};

constexpr int64_t kScanBlock = 1 << 20;

std::string BaseName(const std::string& Path) {
  const auto P = Path.find_last_of('/');
  return P == std::string::npos ? Path : Path.substr(P + 1);
}

// A name for a Content-Disposition parameter: its UTF-8 bytes as they are (RFC 7578 section
// 4.2; multipart parsers take encoded words literally), with double quotes and line breaks
// percent-encoded so they cannot end the value or the line.
std::string EncodeHeaderName(const std::string& Name) {
  std::string Out;
  for (char C : Name) {
    if (C == '"') Out += "%22";
    else if (C == '\r') Out += "%0D";
    else if (C == '\n') Out += "%0A";
    else Out += C;
  }
  return Out;
}

[[noreturn]] void RaiseOpenError(const std::string& FileName, const std::string& Reason) {
  throw EFOpenError("Cannot open file \"" + FileName + "\". " + Reason);
}

// A file descriptor closed with its owner.
struct TFd {
  int Fd = -1;
  TFd() = default;
  explicit TFd(int F) : Fd(F) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }
  void Reset(int F = -1) {
    if (Fd >= 0) ::close(Fd);
    Fd = F;
  }
};

// Opens a file to upload for reading and returns its size. Only a regular file can be sent: a
// folder, a device or a pipe is refused here, before any byte of the body goes out (a pipe is
// not waited on: the open does not block).
void OpenUploadFile(const std::string& FileName, TFd& File) {
  File.Reset(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (File.Fd < 0) RaiseOpenError(FileName, std::strerror(errno));
  struct stat St{};
  if (::fstat(File.Fd, &St) != 0) RaiseOpenError(FileName, std::strerror(errno));
  if (!S_ISREG(St.st_mode)) RaiseOpenError(FileName, "Not a regular file.");
  const int Flags = ::fcntl(File.Fd, F_GETFL);
  if (Flags >= 0) ::fcntl(File.Fd, F_SETFL, Flags & ~O_NONBLOCK);
}

int64_t SizeOf(int Fd) {
  struct stat St{};
  return ::fstat(Fd, &St) == 0 ? static_cast<int64_t>(St.st_size) : 0;
}

// Whether Needle occurs in the file's bytes. The file is read in large blocks into one reused
// buffer and each block is searched in place with the C library's skipping search (memmem); the
// last Needle.size() - 1 bytes of a block are carried over, so that an occurrence across two
// blocks is found. (Mapping the file instead costs more in page faults than the copy.)
bool FileContains(int Fd, int64_t Size, const std::string& Needle) {
  if (Size < static_cast<int64_t>(Needle.size()) || Needle.empty()) return false;
  const size_t Step = static_cast<size_t>(std::min(kScanBlock, Size)); // no larger than the file
  std::unique_ptr<char[]> Block(new char[Step + Needle.size()]);
  size_t Kept = 0;
  for (int64_t Offset = 0;;) {
    const ssize_t N = ::pread(Fd, Block.get() + Kept, Step, Offset);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Offset += N;
    const size_t Length = Kept + static_cast<size_t>(N);
    if (::memmem(Block.get(), Length, Needle.data(), Needle.size())) return true;
    Kept = std::min(Needle.size() - 1, Length);
    std::memmove(Block.get(), Block.get() + Length - Kept, Kept);
  }
}

} // namespace

struct TIdMultiPartFormDataStream::TPart {
  std::string FieldName;
  std::string Value;    // text fields
  std::string FileName; // file parts: the path
  std::string ContentType;
  std::string Charset;
  std::string TransferEncoding;
  bool IsFile = false;
  int64_t FileSize = 0;
};

std::string GetMIMETypeFromFile(const std::string& FileName) {
  const std::string Base = BaseName(FileName);
  const auto Dot = Base.rfind('.');
  if (Dot != std::string::npos) {
    const std::string Ext = LowerCase(Base.substr(Dot));
    for (const auto& E : kMIMETypes)
      if (Ext == E.Ext) return E.Type;
  }
  return "application/octet-stream";
}

TIdMultiPartFormDataStream::TIdMultiPartFormDataStream() : FBoundary(GenerateBoundary()) {}
TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() { CloseFile(); }

void TIdMultiPartFormDataStream::CloseFile() {
  if (FFileFd >= 0) ::close(FFileFd);
  FFileFd = -1;
  FFileLeft = 0;
}

std::string TIdMultiPartFormDataStream::GenerateBoundary() {
  timeval Tv{};
  gettimeofday(&Tv, nullptr);
  std::tm Tm{};
  const std::time_t T = Tv.tv_sec;
  localtime_r(&T, &Tm);
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%02d%02d%02d%02d%02d%02d%03d", Tm.tm_mon + 1, Tm.tm_mday,
                Tm.tm_year % 100, Tm.tm_hour, Tm.tm_min, Tm.tm_sec, static_cast<int>(Tv.tv_usec / 1000));
  return std::string("--------") + Buf;
}

void TIdMultiPartFormDataStream::AddFormField(const std::string& AFieldName, const std::string& AFieldValue,
                                              const std::string& ACharset, const std::string& AContentType) {
  auto P = std::make_unique<TPart>();
  P->FieldName = AFieldName;
  P->Value = AFieldValue;
  P->ContentType = AContentType.empty() ? "text/plain" : AContentType;
  P->Charset = ACharset.empty() ? "utf-8" : ACharset;
  P->TransferEncoding = "8bit";
  FParts.push_back(std::move(P));
  FPrepared = false;
}

void TIdMultiPartFormDataStream::AddFile(const std::string& AFieldName, const std::string& AFileName,
                                         const std::string& AContentType) {
  TFd Check;
  OpenUploadFile(AFileName, Check); // fails now when the file cannot be read or is no regular file
  auto P = std::make_unique<TPart>();
  P->FieldName = AFieldName;
  P->FileName = AFileName;
  P->IsFile = true;
  P->ContentType = AContentType.empty() ? GetMIMETypeFromFile(AFileName) : AContentType;
  P->TransferEncoding = "binary";
  FParts.push_back(std::move(P));
  FPrepared = false;
}

std::string TIdMultiPartFormDataStream::PartHeader(const TPart& Part) const {
  std::string H = "--" + FBoundary + "\r\n";
  H += "Content-Disposition: form-data; name=\"" + EncodeHeaderName(Part.FieldName) + "\"";
  if (Part.IsFile) H += "; filename=\"" + EncodeHeaderName(BaseName(Part.FileName)) + "\"";
  H += "\r\nContent-Type: " + Part.ContentType;
  if (!Part.Charset.empty()) H += "; charset=" + Part.Charset;
  H += "\r\nContent-Transfer-Encoding: " + Part.TransferEncoding + "\r\n\r\n";
  return H;
}

void TIdMultiPartFormDataStream::PrepareForSend() {
  for (auto& P : FParts)
    if (P->IsFile) {
      TFd F;
      OpenUploadFile(P->FileName, F);
      P->FileSize = SizeOf(F.Fd);
    }
  // The boundary must not occur in any part's data; look through every part and choose another
  // boundary until none holds it.
  std::mt19937_64 Random(std::random_device{}());
  auto Occurs = [this](const std::string& B) {
    for (const auto& P : FParts) {
      if (!P->IsFile) {
        if (P->Value.find(B) != std::string::npos) return true;
        continue;
      }
      TFd F;
      OpenUploadFile(P->FileName, F);
      if (FileContains(F.Fd, P->FileSize, B)) return true;
    }
    return false;
  };
  while (Occurs(FBoundary)) {
    std::string Digits;
    for (int I = 0; I < 15; ++I) Digits += static_cast<char>('0' + Random() % 10);
    FBoundary = "--------" + Digits;
  }
  FPrepared = true;
  Seek(0, TSeekOrigin::soBeginning);
}

int64_t TIdMultiPartFormDataStream::Size() {
  if (!FPrepared) PrepareForSend();
  int64_t Total = 0;
  for (const auto& P : FParts)
    Total += static_cast<int64_t>(PartHeader(*P).size()) + (P->IsFile ? P->FileSize : static_cast<int64_t>(P->Value.size())) + 2;
  return Total + static_cast<int64_t>(FBoundary.size()) + 6;
}

int64_t TIdMultiPartFormDataStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  if (Origin == TSeekOrigin::soCurrent && Offset == 0) return FPosition;
  if (Origin == TSeekOrigin::soEnd && Offset == 0) return Size();
  if (!(Origin == TSeekOrigin::soBeginning && Offset == 0))
    throw EArgumentException("A multipart form stream can only be rewound to its start");
  FSegment = 0;
  FPending.clear();
  FPendingPos = 0;
  CloseFile();
  FPosition = 0;
  return 0;
}

// Segments: for each part header, data, CRLF; then the closing delimiter. Returns false past the end.
bool TIdMultiPartFormDataStream::OpenSegment(size_t Index) {
  FPending.clear();
  FPendingPos = 0;
  CloseFile();
  const size_t PartCount = FParts.size();
  if (Index > PartCount * 3) return false;
  if (Index == PartCount * 3) {
    FPending = "--" + FBoundary + "--\r\n";
    return true;
  }
  const TPart& P = *FParts[Index / 3];
  switch (Index % 3) {
    case 0: FPending = PartHeader(P); break;
    case 1:
      if (P.IsFile) {
        TFd F;
        OpenUploadFile(P.FileName, F);
        FFileFd = F.Fd;
        F.Fd = -1;
        FFileLeft = P.FileSize;
      } else {
        FPending = P.Value;
      }
      break;
    default: FPending = "\r\n"; break;
  }
  return true;
}

int64_t TIdMultiPartFormDataStream::Read(void* Buffer, int64_t Count) {
  if (!FPrepared) PrepareForSend();
  char* Out = static_cast<char*>(Buffer);
  int64_t Done = 0;
  if (FSegment == 0 && FPosition == 0 && FPending.empty() && FFileFd < 0) {
    if (!OpenSegment(0)) return 0;
  }
  while (Done < Count) {
    if (FFileFd >= 0) {
      // The file's bytes go straight into the caller's buffer; the bytes left are counted here
      // rather than asked of the file.
      if (FFileLeft > 0) {
        const ssize_t N = ::read(FFileFd, Out + Done, static_cast<size_t>(std::min(Count - Done, FFileLeft)));
        if (N > 0) {
          Done += N;
          FFileLeft -= N;
          continue;
        }
        if (N < 0 && errno == EINTR) continue;
        const TPart& P = *FParts[FSegment / 3];
        if (N < 0) throw EFOpenError("Cannot read file \"" + P.FileName + "\". " + std::strerror(errno));
        throw EFOpenError("File \"" + P.FileName + "\" became shorter while it was sent");
      }
    } else if (FPendingPos < FPending.size()) {
      const auto N = std::min<size_t>(static_cast<size_t>(Count - Done), FPending.size() - FPendingPos);
      std::memcpy(Out + Done, FPending.data() + FPendingPos, N);
      FPendingPos += N;
      Done += static_cast<int64_t>(N);
      continue;
    }
    if (!OpenSegment(++FSegment)) {
      --FSegment;
      break;
    }
  }
  FPosition += Done;
  return Done;
}

} // namespace klv
