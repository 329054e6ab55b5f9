// A shared library opened on its first use instead of at program start. A library linked the
// usual way is mapped and bound, with every library it needs, before main runs; one a program
// needs only for part of its work (HTTP, sound) is better opened when that work begins.
//
// Used with stand-ins: functions with the names and signatures of the library's own, hidden so
// that they stand in for it only inside the program that links them, each passing its call on:
//
//   KLV_STAND_IN CURL* curl_easy_init() {
//     KLV_LAZY_FUNCTION(CurlLibrary(), curl_easy_init);
//     return real();
//   }
//
// A function a program starts to call must be given a stand-in: the link fails until it is.
#pragma once

#include <mutex>
#include <string>

#include "base/klvSysUtils.h"

namespace klv {

// The library or one of its functions cannot be found.
class EklvLibraryError : public Exception {
public:
  using Exception::Exception;
};

class TklvLazyLibrary {
public:
  // FileName is the library's run-time name ("libcurl.so.4"); Purpose names what needs it in the
  // error ("HTTP"): "HTTP is not available: libcurl.so.4 cannot be loaded (...)".
  TklvLazyLibrary(const char* fileName, const char* purpose) : FFileName(fileName), FPurpose(purpose) {}
  TklvLazyLibrary(const TklvLazyLibrary&) = delete;
  TklvLazyLibrary& operator=(const TklvLazyLibrary&) = delete;

  // The address of the function Name, the library opened first if it is not open yet (a failed
  // opening is tried again on the next call). Raises EklvLibraryError.
  void* Function(const char* name);

private:
  const char* FFileName;
  const char* FPurpose;
  std::mutex FLock;
  void* FHandle = nullptr;
};

} // namespace klv

// Declares a stand-in for the library function of the same name (see above).
#define KLV_STAND_IN extern "C" __attribute__((visibility("hidden")))

// Inside a stand-in: `real`, the library's function of the same name and type, looked up once.
#define KLV_LAZY_FUNCTION(library, name) \
  static const auto real = reinterpret_cast<decltype(&::name)>((library).Function(#name))
