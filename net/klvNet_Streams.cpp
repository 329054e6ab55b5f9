#include "net/klvNet_Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klv {

int64_t TStream::Size() {
  const int64_t Pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t End = Seek(0, TSeekOrigin::soEnd);
  Seek(Pos, TSeekOrigin::soBeginning);
  return End;
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count) throw Exception("Stream write error");
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count) {
  if (Count == 0) Count = INT64_MAX;
  char Buf[65536];
  int64_t Total = 0;
  while (Total < Count) {
    const int64_t N = Source.Read(Buf, std::min<int64_t>(sizeof Buf, Count - Total));
    if (N <= 0) break;
    WriteBuffer(Buf, N);
    Total += N;
  }
  return Total;
}

int64_t TMemoryStream::Read(void* Buffer, int64_t Count) {
  const int64_t N = std::clamp<int64_t>(static_cast<int64_t>(FData.size()) - FPosition, 0, Count);
  if (N > 0) std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(N));
  FPosition += N;
  return N;
}

int64_t TMemoryStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  const auto End = static_cast<size_t>(FPosition + Count);
  if (FData.size() < End) FData.resize(End);
  std::memcpy(FData.data() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition += Count;
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t Base = 0;
  if (Origin == TSeekOrigin::soCurrent) Base = FPosition;
  if (Origin == TSeekOrigin::soEnd) Base = static_cast<int64_t>(FData.size());
  FPosition = std::max<int64_t>(0, Base + Offset);
  return FPosition;
}

TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : FFileName(FileName) {
  const char* M = Mode == TFileMode::fmCreate ? "w+b" : Mode == TFileMode::fmOpenRead ? "rb" : "r+b";
  FFile.reset(std::fopen(FileName.c_str(), M));
  if (!FFile)
    throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
}

int64_t TFileStream::Read(void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return static_cast<int64_t>(std::fread(Buffer, 1, static_cast<size_t>(Count), FFile.get()));
}

int64_t TFileStream::Write(const void* Buffer, int64_t Count) {
  if (Count <= 0) return 0;
  return static_cast<int64_t>(std::fwrite(Buffer, 1, static_cast<size_t>(Count), FFile.get()));
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int W = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  if (!(Origin == TSeekOrigin::soCurrent && Offset == 0)) fseeko(FFile.get(), Offset, W);
  return ftello(FFile.get());
}

int64_t TIdEventStream::Write(const void* Buffer, int64_t Count) {
  if (OnWrite && Count > 0) OnWrite(static_cast<const char*>(Buffer), Count);
  return Count;
}

} // namespace klv
