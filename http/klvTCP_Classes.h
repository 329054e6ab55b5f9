// The option classes under the names the TCP components use, and the OpenSSL transport handler
// whose reads and writes on one connection are serialised by a lock.
#pragma once

#include "base/klvWebSocket_Classes_SyncObjs.h"
#include "http/klvSocket_Classes.h"
#include "net/klvNet_HTTP.h"

namespace klv {

using TklvTCPTLS_Options_Base = TklvSocketTLS_Options_Base;
using TklvTCPTLS_Options = TklvSocketTLS_Options;
using TklvTCPProxy_Options = TklvSocketProxy_Options;
using TklvTCPKeepAlive = TklvSocketKeepAlive;
using TklvTCPLogFile = TklvSocketLogFile;
using TklvTCPThrottle = TklvSocketThrottle;

// Used like TIdSSLIOHandlerSocketOpenSSL; every step in which the transport reads from or writes
// to the connection holds the handler's critical section, so a thread that shares the
// connection (one reading, others writing) never meets a half-done read or write.
class TklvIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketOpenSSL {
public:
  using TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL;

  void BeginReadWrite() override { EnterCS(); }
  void EndReadWrite() override { LeaveCS(); }

protected:
  virtual void EnterCS() { FCS.Acquire(); }
  virtual void LeaveCS() { FCS.Release(); }

private:
  TklvCriticalSection FCS;
};

} // namespace klv
