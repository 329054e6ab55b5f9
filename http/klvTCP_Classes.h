// The option classes under the names the TCP components use.
#pragma once

#include "http/klvSocket_Classes.h"

namespace klv {

using TklvTCPTLS_Options_Base = TklvSocketTLS_Options_Base;
using TklvTCPTLS_Options = TklvSocketTLS_Options;
using TklvTCPProxy_Options = TklvSocketProxy_Options;
using TklvTCPKeepAlive = TklvSocketKeepAlive;
using TklvTCPLogFile = TklvSocketLogFile;
using TklvTCPThrottle = TklvSocketThrottle;

} // namespace klv
