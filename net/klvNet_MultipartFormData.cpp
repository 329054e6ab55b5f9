#include "net/klvNet_MultipartFormData.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <random>

#include "net/klvNet_Coder.h"

namespace klv {

namespace {

struct TMIMEEntry {
  const char* Ext;
  const char* Type;
};

// Conventional extension-to-type pairs; the first three are relied upon by callers.
constexpr TMIMEEntry kMIMETypes[] = {
    {".wav", "audio/x-wav"},        {".mp3", "audio/x-mpg"},         {".png", "image/x-png"},
    {".jpg", "image/jpeg"},         {".jpeg", "image/jpeg"},         {".gif", "image/gif"},
    {".bmp", "image/bmp"},          {".webp", "image/webp"},         {".tif", "image/tiff"},
    {".tiff", "image/tiff"},        {".ico", "image/x-icon"},        {".svg", "image/svg+xml"},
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

constexpr int64_t kScanBlock = 1 << 16;

std::string LowerCase(std::string S) {
  for (auto& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

std::string BaseName(const std::string& Path) {
  const auto P = Path.find_last_of('/');
  return P == std::string::npos ? Path : Path.substr(P + 1);
}

// A name for a Content-Disposition parameter: MIME encoded word when it holds non-ASCII bytes;
// double quotes and line breaks percent-encoded so they cannot end the value or the line.
std::string EncodeHeaderName(const std::string& Name) {
  const bool Ascii = std::all_of(Name.begin(), Name.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
  if (!Ascii) return "=?UTF-8?B?" + TIdEncoderMIME::EncodeString(Name) + "?=";
  std::string Out;
  for (char C : Name) {
    if (C == '"') Out += "%22";
    else if (C == '\r') Out += "%0D";
    else if (C == '\n') Out += "%0A";
    else Out += C;
  }
  return Out;
}

int64_t FileSizeOf(const std::string& FileName) {
  struct stat St{};
  if (stat(FileName.c_str(), &St) != 0) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
  return St.st_size;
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
TIdMultiPartFormDataStream::~TIdMultiPartFormDataStream() = default;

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
  TFileStream Check(AFileName, TFileMode::fmOpenRead); // fails now when the file cannot be read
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
    if (P->IsFile) P->FileSize = FileSizeOf(P->FileName);
  // The boundary must not occur in any part's data; look through every part (files are read in
  // blocks, never whole) and choose another boundary until none holds it.
  std::mt19937_64 Random(std::random_device{}());
  auto Occurs = [this](const std::string& B) {
    for (const auto& P : FParts) {
      if (!P->IsFile) {
        if (P->Value.find(B) != std::string::npos) return true;
        continue;
      }
      TFileStream F(P->FileName, TFileMode::fmOpenRead);
      std::string Window;
      std::string Block(static_cast<size_t>(kScanBlock), '\0');
      for (;;) {
        const int64_t N = F.Read(Block.data(), kScanBlock);
        if (N <= 0) break;
        Window.append(Block.data(), static_cast<size_t>(N));
        if (Window.find(B) != std::string::npos) return true;
        if (Window.size() >= B.size()) Window.erase(0, Window.size() - (B.size() - 1));
      }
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
  FFile.reset();
  FPosition = 0;
  return 0;
}

// Segments: for each part header, data, CRLF; then the closing delimiter. Returns false past the end.
bool TIdMultiPartFormDataStream::OpenSegment(size_t Index) {
  FPending.clear();
  FPendingPos = 0;
  FFile.reset();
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
      if (P.IsFile) FFile = std::make_unique<TFileStream>(P.FileName, TFileMode::fmOpenRead);
      else FPending = P.Value;
      break;
    default: FPending = "\r\n"; break;
  }
  return true;
}

int64_t TIdMultiPartFormDataStream::Read(void* Buffer, int64_t Count) {
  if (!FPrepared) PrepareForSend();
  char* Out = static_cast<char*>(Buffer);
  int64_t Done = 0;
  if (FSegment == 0 && FPosition == 0 && FPending.empty() && !FFile) {
    if (!OpenSegment(0)) return 0;
  }
  while (Done < Count) {
    if (FFile) {
      const TPart& P = *FParts[FSegment / 3];
      const int64_t Left = P.FileSize - (FFile->Position());
      const int64_t N = Left > 0 ? FFile->Read(Out + Done, std::min(Count - Done, Left)) : 0;
      if (N > 0) {
        Done += N;
        continue;
      }
      if (Left > 0) throw EFOpenError("File \"" + P.FileName + "\" became shorter while it was sent");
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
