// The traffic log writer of the HTTP client: a log file whose writes are serialised by a lock,
// so that chunks of the sending and the receiving side never interleave within an entry.
#pragma once

#include <mutex>
#include <string>

#include "net/klvNet_LogFile.h"

namespace klv {

class TklvIdLogFileBase : public TIdLogFile {
public:
  using TIdLogFile::TIdLogFile;

  virtual void LogSendString(const std::string& s) { Send(s); }
  virtual void LogSendDecodedString(const std::string& s) { Send(s); }
  virtual void LogRecvString(const std::string& s) { Receive(s); }
  virtual void LogRecvDecodedString(const std::string& s) { Receive(s); }

protected:
  void EnterCS() override { FCS.lock(); }
  void LeaveCS() override { FCS.unlock(); }

private:
  std::recursive_mutex FCS;
};

class TklvIdLogFileClient : public TklvIdLogFileBase {
public:
  using TklvIdLogFileBase::TklvIdLogFileBase;
};

} // namespace klv
