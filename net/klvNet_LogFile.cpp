/*
 * Writes a connection's traffic to a log file and masks the credential header values of sent
 * headers. SetActive opens the file for appending and closes it again. While the file is open,
 * Connect, Disconnect, Send and Receive turn events into entries through LogStatus or
 * LogWriteString. Every entry reaches the file through WriteEntry, which writes and flushes it
 * between EnterCS and LeaveCS. With no file open, entries are dropped.
 */
#include "net/klvNet_LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/klvStrUtils.h"

namespace klv {

namespace {

// Local time of the call as "YYYY-MM-DD hh:mm:ss". These 19 characters fit in buf, and localtime_r
// fills the caller's tm instead of a shared one.
std::string Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

} // namespace

std::string MaskCredentialHeaders(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  bool inHeader = true;
  while (pos < bytes.size()) {
    size_t end = bytes.find('\n', pos);
    end = end == std::string::npos ? bytes.size() : end + 1;
    // The first empty line, CRLF or a bare LF, ends the header block. inHeader is never set back
    // to true, so every later line in the same call is copied unchanged.
    if (bytes.compare(pos, end - pos, "\r\n") == 0 || bytes.compare(pos, end - pos, "\n") == 0) inHeader = false;
    const std::string_view rest = std::string_view(bytes).substr(pos);
    const bool secret = inHeader && (StartsText(rest, "authorization:") || StartsText(rest, "proxy-authorization:"));
    if (secret) {
      // The colon always lies on this line, because the line was just matched as starting with a
      // header name that ends in one.
      const size_t colon = bytes.find(':', pos);
      out.append(bytes, pos, colon + 1 - pos);
      out += ' ';
      out += LogCredentialMask;
      // The original line ending is kept, so "Authorization: Bearer x\r\n" becomes "Authorization:
      // *****\r\n".
      size_t eol = end;
      if (eol > pos && bytes[eol - 1] == '\n') --eol;
      if (eol > pos && bytes[eol - 1] == '\r') --eol;
      out.append(bytes, eol, end - eol);
    } else {
      out.append(bytes, pos, end - pos);
    }
    pos = end;
  }
  return out;
}

TIdLogFile::~TIdLogFile() = default;

void TIdLogFile::SetFilename(const std::string& value) {
  if (Active()) throw Exception("Unable to set Filename while log file is open.");
  FFilename = value;
}

void TIdLogFile::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    // The log holds whole requests and replies (prompts, audio): a new file is readable by its
    // owner only. An existing file keeps the mode its owner gave it.
    const int fd = open(FFilename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // fdopen takes ownership of fd only when it succeeds; on failure the descriptor is closed
    // below.
    if (fd >= 0) FFile.reset(fdopen(fd, "ab"));
    if (!FFile) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      if (fd >= 0) close(fd);
      throw EFOpenError("Cannot open file \"" + FFilename + "\". " + std::strerror(error));
    }
  } else {
    FFile.reset();
  }
}

void TIdLogFile::Connect() { LogStatus("Connected."); }
void TIdLogFile::Disconnect() { LogStatus("Disconnected."); }
void TIdLogFile::Send(const std::string& bytes) { LogWriteString("Sent ", bytes); }
void TIdLogFile::Receive(const std::string& bytes) { LogWriteString("Recv ", bytes); }

void TIdLogFile::LogStatus(const std::string& text) { WriteEntry("Stat " + text + "\r\n"); }

void TIdLogFile::WriteEntry(const std::string& entry) {
  if (!FFile) return;
  EnterCS();
  std::fwrite(entry.data(), 1, entry.size(), FFile.get());
  std::fflush(FFile.get());
  LeaveCS();
}

void TIdLogFile::LogWriteString(const std::string& prefix, const std::string& data) {
  if (!FFile) return;
  std::string line = prefix + Now() + ": ";
  if (FReplaceCRLF) {
    for (size_t i = 0; i < data.size(); ++i) {
      // A CRLF pair becomes one "<EOL>", and a lone CR or LF becomes one each, so "a\r\nb\n" is
      // logged as "a<EOL>b<EOL>".
      if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') {
        line += "<EOL>";
        ++i;
      } else if (data[i] == '\r' || data[i] == '\n') {
        line += "<EOL>";
      } else {
        line += data[i];
      }
    }
  } else {
    line += data;
  }
  line += "\r\n";
  WriteEntry(line);
}

} // namespace klv
