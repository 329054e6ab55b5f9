// A multipart/form-data request body (RFC 7578) produced while it is sent.
//
// Wire form: each part, in the order added, is "--" boundary CRLF, a Content-Disposition line
// (form-data; name="..." and for files; filename="..."), a Content-Type line, a
// Content-Transfer-Encoding line, an empty line and the data followed by CRLF; the body ends with
// "--" boundary "--" CRLF. The boundary is eight hyphens and 15 digits (local time as
// month day year hour minute second millisecond). Text fields go out as their UTF-8 bytes
// ("text/plain; charset=utf-8", "8bit"); files as their bytes ("binary"), read from the file
// while the body is sent, never held whole in memory; only regular files can be added. A
// boundary that occurs in a part's data is replaced by another before sending. Field and file
// names go out as their UTF-8 bytes; only '"', CR and LF in them are percent-encoded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/klvNet_Streams.h"

namespace klv {

// MIME type of a file name's extension (case-insensitive), "application/octet-stream" when
// unknown. ".wav" -> "audio/x-wav", ".mp3" -> "audio/x-mpg"; images have their registered
// types (".png" -> "image/png", ".jpg" -> "image/jpeg", ".webp" -> "image/webp").
std::string GetMIMETypeFromFile(const std::string& fileName);

class TIdMultiPartFormDataStream : public TStream {
public:
  TIdMultiPartFormDataStream();
  ~TIdMultiPartFormDataStream() override;

  // A text field. ACharset and AContentType override the defaults when not empty.
  void AddFormField(const std::string& aFieldName, const std::string& aFieldValue, const std::string& aCharset = "",
                    const std::string& aContentType = "");
  // A file part. The file must be a regular file and readable now (raises EFOpenError
  // otherwise); its bytes are read when the body is sent. AContentType empty: by the file's extension.
  void AddFile(const std::string& aFieldName, const std::string& aFileName, const std::string& aContentType = "");

  const std::string& Boundary() const { return FBoundary; }
  // "multipart/form-data; boundary=" + Boundary.
  std::string RequestContentType() const { return "multipart/form-data; boundary=" + FBoundary; }

  // Checks the parts' data for the boundary (choosing another when it occurs), then positions
  // the stream at its start. Called by the transport before sending; Size and Read use it.
  void PrepareForSend();

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void*, int64_t) override { return 0; }
  // Only moving to the start (or staying) is supported.
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;

  // Generates a boundary of the wire form from the current local time.
  static std::string GenerateBoundary();

private:
  struct TPart;
  std::string PartHeader(const TPart& part) const;
  bool OpenSegment(size_t index);

  std::vector<std::unique_ptr<TPart>> FParts;
  std::string FBoundary;
  bool FPrepared = false;
  // Reading state: segment index over (header, data, trailer) of each part, then the closing.
  size_t FSegment = 0;
  std::string FPending;
  size_t FPendingPos = 0;
  void CloseFile();
  int FFileFd = -1;      // the file part being sent
  int64_t FFileLeft = 0; // its bytes still to send
  int64_t FPosition = 0;
};

} // namespace klv
