/*
 * Implements the stream base helpers and three concrete streams: one over an in-memory string, one
 * over a stdio FILE and one over a write callback. Size, WriteBuffer and CopyFrom are built only
 * on the virtual Read, Write and Seek, so each subclass needs just those three.
 */
#include "net/klvNet_Streams.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace klv {

// Measures by seeking to the end and back again, so Position is unchanged afterwards.
int64_t TStream::Size() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t end = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return end;
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count > 0 && Write(buffer, count) != count) throw Exception("Stream write error");
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // A count of 0 means copy to the end of the source.
  if (count == 0) count = INT64_MAX;
  char buf[65536];
  int64_t total = 0;
  while (total < count) {
    // Reads at most 64 KiB per round. A zero or negative read ends the copy, so the result can be
    // less than count.
    const int64_t n = source.Read(buf, std::min<int64_t>(sizeof buf, count - total));
    if (n <= 0) break;
    WriteBuffer(buf, n);
    total += n;
  }
  return total;
}

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  // The clamp keeps n between 0 and count, so a position past the end reads 0 bytes. For example,
  // 10 bytes at position 7 with count 5 gives 3.
  const int64_t n = std::clamp<int64_t>(static_cast<int64_t>(FData.size()) - FPosition, 0, count);
  if (n > 0) std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // Writing past the end grows the buffer and zero-fills any gap between the old end and
  // FPosition.
  const auto end = static_cast<size_t>(FPosition + count);
  if (FData.size() < end) FData.resize(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = FPosition;
  if (origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(FData.size());
  // Negative results are clamped to 0; positions past the end are kept.
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

TFileStream::TFileStream(const std::string& fileName, TFileMode mode) : FFileName(fileName) {
  // fmCreate creates or truncates, fmOpenRead opens read-only, and the remaining mode opens an
  // existing file for reading and writing.
  const char* m = mode == TFileMode::fmCreate ? "w+b" : mode == TFileMode::fmOpenRead ? "rb" : "r+b";
  FFile.reset(std::fopen(fileName.c_str(), m));
  if (!FFile) throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  return static_cast<int64_t>(std::fread(buffer, 1, static_cast<size_t>(count), FFile.get()));
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  return static_cast<int64_t>(std::fwrite(buffer, 1, static_cast<size_t>(count), FFile.get()));
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int w = origin == TSeekOrigin::soBeginning ? SEEK_SET : origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
  // A zero move from the current position only queries, so no seek is issued; ftello reports the
  // resulting position.
  if (!(origin == TSeekOrigin::soCurrent && offset == 0)) fseeko(FFile.get(), offset, w);
  return ftello(FFile.get());
}

int64_t TIdEventStream::Write(const void* buffer, int64_t count) {
  // Reports count as written even without a handler, so WriteBuffer never raises on this sink.
  if (OnWrite && count > 0) OnWrite(static_cast<const char*>(buffer), count);
  return count;
}

} // namespace klv
