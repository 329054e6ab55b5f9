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
    {".wav", "audio/x-wav"},
    {".mp3", "audio/x-mpg"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".bmp", "image/bmp"},
    {".webp", "image/webp"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".ico", "image/vnd.microsoft.icon"},
    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".webm", "video/webm"},
    {".avi", "video/x-msvideo"},
    {".m4a", "audio/mp4"},
    {".mpga", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".flac", "audio/flac"},
    {".aac", "audio/aac"},
    {".txt", "text/plain"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".xml", "text/xml"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".jsonl", "application/jsonl"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".gz", "application/x-gzip"},
    {".tar", "application/x-tar"},
    {".doc", "application/msword"},
    {".rtf", "application/rtf"},
    {".bin", "application/octet-stream"},
};

constexpr int64_t kScanBlock = 1 << 20;

std::string BaseName(const std::string& path) {
  const auto p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

// A name for a Content-Disposition parameter: its UTF-8 bytes as they are (RFC 7578 section
// 4.2; multipart parsers take encoded words literally), with double quotes and line breaks
// percent-encoded so they cannot end the value or the line.
std::string EncodeHeaderName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

[[noreturn]] void RaiseOpenError(const std::string& fileName, const std::string& reason) {
  throw EFOpenError("Cannot open file \"" + fileName + "\". " + reason);
}

// A file descriptor closed with its owner.
struct TFd {
  int Fd = -1;
  TFd() = default;
  explicit TFd(int f) : Fd(f) {}
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  ~TFd() { Reset(); }
  void Reset(int f = -1) {
    if (Fd >= 0) ::close(Fd);
    Fd = f;
  }
};

// Opens a file to upload for reading and returns its size. Only a regular file can be sent: a
// folder, a device or a pipe is refused here, before any byte of the body goes out (a pipe is
// not waited on: the open does not block).
void OpenUploadFile(const std::string& fileName, TFd& aFile) {
  aFile.Reset(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (aFile.Fd < 0) RaiseOpenError(fileName, std::strerror(errno));
  struct stat st {};
  if (::fstat(aFile.Fd, &st) != 0) RaiseOpenError(fileName, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) RaiseOpenError(fileName, "Not a regular file.");
  const int flags = ::fcntl(aFile.Fd, F_GETFL);
  if (flags >= 0) ::fcntl(aFile.Fd, F_SETFL, flags & ~O_NONBLOCK);
}

int64_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Whether Needle occurs in the file's bytes. The file is read in large blocks into one reused
// buffer and each block is searched in place with the C library's skipping search (memmem); the
// last Needle.size() - 1 bytes of a block are carried over, so that an occurrence across two
// blocks is found. (Mapping the file instead costs more in page faults than the copy.)
bool FileContains(int fd, int64_t aSize, const std::string& needle) {
  if (aSize < static_cast<int64_t>(needle.size()) || needle.empty()) return false;
  const size_t step = static_cast<size_t>(std::min(kScanBlock, aSize)); // no larger than the file
  std::unique_ptr<char[]> block(new char[step + needle.size()]);
  size_t kept = 0;
  for (int64_t offset = 0;;) {
    const ssize_t n = ::pread(fd, block.get() + kept, step, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    const size_t length = kept + static_cast<size_t>(n);
    if (::memmem(block.get(), length, needle.data(), needle.size())) return true;
    kept = std::min(needle.size() - 1, length);
    std::memmove(block.get(), block.get() + length - kept, kept);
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

std::string GetMIMETypeFromFile(const std::string& fileName) {
  const std::string base = BaseName(fileName);
  const auto dot = base.rfind('.');
  if (dot != std::string::npos) {
    const std::string ext = LowerCase(base.substr(dot));
    for (const auto& e : kMIMETypes)
      if (ext == e.Ext) return e.Type;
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
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  const std::time_t t = tv.tv_sec;
  localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
  return std::string("--------") + buf;
}

void TIdMultiPartFormDataStream::AddFormField(const std::string& aFieldName, const std::string& aFieldValue,
                                              const std::string& aCharset, const std::string& aContentType) {
  auto p = std::make_unique<TPart>();
  p->FieldName = aFieldName;
  p->Value = aFieldValue;
  p->ContentType = aContentType.empty() ? "text/plain" : aContentType;
  p->Charset = aCharset.empty() ? "utf-8" : aCharset;
  p->TransferEncoding = "8bit";
  FParts.push_back(std::move(p));
  FPrepared = false;
}

void TIdMultiPartFormDataStream::AddFile(const std::string& aFieldName, const std::string& aFileName,
                                         const std::string& aContentType) {
  TFd check;
  OpenUploadFile(aFileName, check); // fails now when the file cannot be read or is no regular file
  auto p = std::make_unique<TPart>();
  p->FieldName = aFieldName;
  p->FileName = aFileName;
  p->IsFile = true;
  p->ContentType = aContentType.empty() ? GetMIMETypeFromFile(aFileName) : aContentType;
  p->TransferEncoding = "binary";
  FParts.push_back(std::move(p));
  FPrepared = false;
}

std::string TIdMultiPartFormDataStream::PartHeader(const TPart& part) const {
  std::string h = "--" + FBoundary + "\r\n";
  h += "Content-Disposition: form-data; name=\"" + EncodeHeaderName(part.FieldName) + "\"";
  if (part.IsFile) h += "; filename=\"" + EncodeHeaderName(BaseName(part.FileName)) + "\"";
  h += "\r\nContent-Type: " + part.ContentType;
  if (!part.Charset.empty()) h += "; charset=" + part.Charset;
  h += "\r\nContent-Transfer-Encoding: " + part.TransferEncoding + "\r\n\r\n";
  return h;
}

void TIdMultiPartFormDataStream::PrepareForSend() {
  for (auto& p : FParts)
    if (p->IsFile) {
      TFd f;
      OpenUploadFile(p->FileName, f);
      p->FileSize = SizeOf(f.Fd);
    }
  // The boundary must not occur in any part's data; look through every part and choose another
  // boundary until none holds it.
  std::mt19937_64 random(std::random_device{}());
  auto occurs = [this](const std::string& b) {
    for (const auto& p : FParts) {
      if (!p->IsFile) {
        if (p->Value.find(b) != std::string::npos) return true;
        continue;
      }
      TFd f;
      OpenUploadFile(p->FileName, f);
      if (FileContains(f.Fd, p->FileSize, b)) return true;
    }
    return false;
  };
  while (occurs(FBoundary)) {
    std::string digits;
    for (int i = 0; i < 15; ++i) digits += static_cast<char>('0' + random() % 10);
    FBoundary = "--------" + digits;
  }
  FPrepared = true;
  Seek(0, TSeekOrigin::soBeginning);
}

int64_t TIdMultiPartFormDataStream::Size() {
  if (!FPrepared) PrepareForSend();
  int64_t total = 0;
  for (const auto& p : FParts)
    total += static_cast<int64_t>(PartHeader(*p).size()) +
             (p->IsFile ? p->FileSize : static_cast<int64_t>(p->Value.size())) + 2;
  return total + static_cast<int64_t>(FBoundary.size()) + 6;
}

int64_t TIdMultiPartFormDataStream::Seek(int64_t offset, TSeekOrigin origin) {
  if (origin == TSeekOrigin::soCurrent && offset == 0) return FPosition;
  if (origin == TSeekOrigin::soEnd && offset == 0) return Size();
  if (!(origin == TSeekOrigin::soBeginning && offset == 0))
    throw EArgumentException("A multipart form stream can only be rewound to its start");
  FSegment = 0;
  FPending.clear();
  FPendingPos = 0;
  CloseFile();
  FPosition = 0;
  return 0;
}

// Segments: for each part header, data, CRLF; then the closing delimiter. Returns false past the end.
bool TIdMultiPartFormDataStream::OpenSegment(size_t index) {
  FPending.clear();
  FPendingPos = 0;
  CloseFile();
  const size_t partCount = FParts.size();
  if (index > partCount * 3) return false;
  if (index == partCount * 3) {
    FPending = "--" + FBoundary + "--\r\n";
    return true;
  }
  const TPart& p = *FParts[index / 3];
  switch (index % 3) {
  case 0: FPending = PartHeader(p); break;
  case 1:
    if (p.IsFile) {
      TFd f;
      OpenUploadFile(p.FileName, f);
      FFileFd = f.Fd;
      f.Fd = -1;
      FFileLeft = p.FileSize;
    } else {
      FPending = p.Value;
    }
    break;
  default: FPending = "\r\n"; break;
  }
  return true;
}

int64_t TIdMultiPartFormDataStream::Read(void* buffer, int64_t count) {
  if (!FPrepared) PrepareForSend();
  char* out = static_cast<char*>(buffer);
  int64_t done = 0;
  if (FSegment == 0 && FPosition == 0 && FPending.empty() && FFileFd < 0) {
    if (!OpenSegment(0)) return 0;
  }
  while (done < count) {
    if (FFileFd >= 0) {
      // The file's bytes go straight into the caller's buffer; the bytes left are counted here
      // rather than asked of the file.
      if (FFileLeft > 0) {
        const ssize_t n = ::read(FFileFd, out + done, static_cast<size_t>(std::min(count - done, FFileLeft)));
        if (n > 0) {
          done += n;
          FFileLeft -= n;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const TPart& p = *FParts[FSegment / 3];
        if (n < 0) throw EFOpenError("Cannot read file \"" + p.FileName + "\". " + std::strerror(errno));
        throw EFOpenError("File \"" + p.FileName + "\" became shorter while it was sent");
      }
    } else if (FPendingPos < FPending.size()) {
      const auto n = std::min<size_t>(static_cast<size_t>(count - done), FPending.size() - FPendingPos);
      std::memcpy(out + done, FPending.data() + FPendingPos, n);
      FPendingPos += n;
      done += static_cast<int64_t>(n);
      continue;
    }
    if (!OpenSegment(++FSegment)) {
      --FSegment;
      break;
    }
  }
  FPosition += done;
  return done;
}

} // namespace klv
