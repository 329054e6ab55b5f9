// Byte streams used for request bodies and reply sinks: memory, string, file and an event
// stream that hands every written chunk to a handler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/klvClasses.h"
#include "base/klvHandles.h"

namespace klv {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A sequence of bytes with a position. Read and Write move the position and return the number
// of bytes moved; Size is the total length (or -1 when unknown).
class TStream : public TObject {
public:
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t value) { Seek(value, TSeekOrigin::soBeginning); }

  // Writes all of Buffer or raises; reads until Count bytes or the end.
  void WriteBuffer(const void* buffer, int64_t count);
  void WriteString(const std::string& s) { WriteBuffer(s.data(), static_cast<int64_t>(s.size())); }
  // Copies Count bytes (0: everything from the current position) from Source.
  int64_t CopyFrom(TStream& source, int64_t count = 0);
};

// Bytes held in memory.
class TMemoryStream : public TStream {
public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }
  void Clear() {
    FData.clear();
    FPosition = 0;
  }
  const std::string& Bytes() const { return FData; }

protected:
  std::string FData;
  int64_t FPosition = 0;
};

// A memory stream made from and read back as a string (bytes unchanged).
class TStringStream : public TMemoryStream {
public:
  TStringStream() = default;
  explicit TStringStream(std::string data) { FData = std::move(data); }
  const std::string& DataString() const { return FData; }
};

enum class TFileMode { fmOpenRead, fmCreate, fmOpenReadWrite };

// A file on disk. Opening failures raise EFOpenError "Cannot open file "<name>". <reason>".
class TFileStream : public TStream {
public:
  TFileStream(const std::string& fileName, TFileMode mode);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  const std::string& FileName() const { return FFileName; }

private:
  TklvCHandle<std::FILE, std::fclose> FFile; // closed with the stream
  std::string FFileName;
};

// A sink that hands each written chunk to OnWrite as it arrives and keeps nothing.
class TIdEventStream : public TStream {
public:
  using TWriteEvent = std::function<void(const char* buffer, int64_t count)>;

  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }

  TWriteEvent OnWrite;
};

} // namespace klv
