#include "net/klvNet_LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/klvStrUtils.h"

namespace klv {

namespace {

std::string Now() {
  const std::time_t T = std::time(nullptr);
  std::tm Tm{};
  localtime_r(&T, &Tm);
  char Buf[32];
  std::strftime(Buf, sizeof Buf, "%Y-%m-%d %H:%M:%S", &Tm);
  return Buf;
}

} // namespace

std::string MaskCredentialHeaders(const std::string& Bytes) {
  std::string Out;
  Out.reserve(Bytes.size());
  size_t Pos = 0;
  bool InHeader = true;
  while (Pos < Bytes.size()) {
    size_t End = Bytes.find('\n', Pos);
    End = End == std::string::npos ? Bytes.size() : End + 1;
    if (Bytes.compare(Pos, End - Pos, "\r\n") == 0 || Bytes.compare(Pos, End - Pos, "\n") == 0)
      InHeader = false;
    const std::string_view Rest = std::string_view(Bytes).substr(Pos);
    const bool Secret = InHeader && (StartsText(Rest, "authorization:") || StartsText(Rest, "proxy-authorization:"));
    if (Secret) {
      const size_t Colon = Bytes.find(':', Pos);
      Out.append(Bytes, Pos, Colon + 1 - Pos);
      Out += ' ';
      Out += LogCredentialMask;
      size_t Eol = End;
      if (Eol > Pos && Bytes[Eol - 1] == '\n') --Eol;
      if (Eol > Pos && Bytes[Eol - 1] == '\r') --Eol;
      Out.append(Bytes, Eol, End - Eol);
    } else {
      Out.append(Bytes, Pos, End - Pos);
    }
    Pos = End;
  }
  return Out;
}

TIdLogFile::~TIdLogFile() = default;

void TIdLogFile::SetFilename(const std::string& Value) {
  if (Active()) throw Exception("Unable to set Filename while log file is open.");
  FFilename = Value;
}

void TIdLogFile::SetActive(bool Value) {
  if (Value == Active()) return;
  if (Value) {
    // The log holds whole requests and replies (prompts, audio): a new file is readable by its
    // owner only. An existing file keeps the mode its owner gave it.
    const int Fd = open(FFilename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (Fd >= 0) FFile.reset(fdopen(Fd, "ab"));
    if (!FFile) {
      const int Error = errno;
      if (Fd >= 0) close(Fd);
      throw EFOpenError("Cannot open file \"" + FFilename + "\". " + std::strerror(Error));
    }
  } else {
    FFile.reset();
  }
}

void TIdLogFile::Connect() { LogStatus("Connected."); }
void TIdLogFile::Disconnect() { LogStatus("Disconnected."); }
void TIdLogFile::Send(const std::string& Bytes) { LogWriteString("Sent ", Bytes); }
void TIdLogFile::Receive(const std::string& Bytes) { LogWriteString("Recv ", Bytes); }

void TIdLogFile::LogStatus(const std::string& Text) { WriteEntry("Stat " + Text + "\r\n"); }

void TIdLogFile::WriteEntry(const std::string& Entry) {
  if (!FFile) return;
  EnterCS();
  std::fwrite(Entry.data(), 1, Entry.size(), FFile.get());
  std::fflush(FFile.get());
  LeaveCS();
}

void TIdLogFile::LogWriteString(const std::string& Prefix, const std::string& Data) {
  if (!FFile) return;
  std::string Line = Prefix + Now() + ": ";
  if (FReplaceCRLF) {
    for (size_t I = 0; I < Data.size(); ++I) {
      if (Data[I] == '\r' && I + 1 < Data.size() && Data[I + 1] == '\n') {
        Line += "<EOL>";
        ++I;
      } else if (Data[I] == '\r' || Data[I] == '\n') {
        Line += "<EOL>";
      } else {
        Line += Data[I];
      }
    }
  } else {
    Line += Data;
  }
  Line += "\r\n";
  WriteEntry(Line);
}

} // namespace klv
