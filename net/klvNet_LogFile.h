// The raw traffic log written for a connection: one entry per chunk sent or received,
//   "Sent <date time>: <bytes>\r\n", "Recv <date time>: <bytes>\r\n",
// and the status lines "Stat Connected.\r\n" / "Stat Disconnected.\r\n" (without a time).
// Date and time are local, "YYYY-MM-DD hh:mm:ss". A new log file is created with mode 0600. The transport masks the
// values of the Authorization and Proxy-Authorization header lines before it hands sent headers to the log.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "base/klvClasses.h"
#include "base/klvHandles.h"

namespace klv {

// What a connection reports to an attached intercept.
class TIdConnectionIntercept : public TComponent {
public:
  using TComponent::TComponent;
  virtual void Connect() {}
  virtual void Disconnect() {}
  virtual void Send(const std::string& bytes) { (void)bytes; }
  virtual void Receive(const std::string& bytes) { (void)bytes; }
  // False: the transport hands a long run of bytes of one direction over in pieces of about
  // 64 KiB, so that it holds no more than that. True: each run comes whole, however long; an
  // intercept that masks values in the data needs that, since a value cut by a piece boundary
  // would escape its mask.
  virtual bool WantsWholeRuns() const { return false; }
};

// Mask that replaces the values of credential header lines in the log.
inline constexpr const char* LogCredentialMask = "*****";

// Replaces the value of every "Authorization:" and "Proxy-Authorization:" line (any letter case)
// of a header block (up to its first empty line) by LogCredentialMask; other bytes are kept.
std::string MaskCredentialHeaders(const std::string& bytes);

class TIdLogFile : public TIdConnectionIntercept {
public:
  using TIdConnectionIntercept::TIdConnectionIntercept;
  ~TIdLogFile() override;

  const std::string& Filename() const { return FFilename; }
  // Raises "Unable to set Filename while log file is open." while Active.
  void SetFilename(const std::string& value);
  // Replace line breaks in logged data by "<EOL>" (default true; the HTTP client turns it off).
  bool ReplaceCRLF() const { return FReplaceCRLF; }
  void SetReplaceCRLF(bool value) { FReplaceCRLF = value; }
  // Opening appends to the file (created when missing, readable by its owner only); failures
  // raise EFOpenError.
  bool Active() const { return FFile != nullptr; }
  void SetActive(bool value);

  void Connect() override;
  void Disconnect() override;
  void Send(const std::string& bytes) override;
  void Receive(const std::string& bytes) override;

protected:
  // Writes one entry: Prefix, date and time, ": ", Data, CRLF.
  virtual void LogWriteString(const std::string& prefix, const std::string& data);
  // Writes a status line: "Stat ", Text, CRLF.
  virtual void LogStatus(const std::string& text);
  // Serialise writes; the base does nothing.
  virtual void EnterCS() {}
  virtual void LeaveCS() {}

private:
  void WriteEntry(const std::string& entry);

  std::string FFilename;
  bool FReplaceCRLF = true;
  TklvCHandle<std::FILE, std::fclose> FFile; // closed when deactivated or with the log
};

} // namespace klv
