#include "base/klvLazyLibrary.h"

#include <dlfcn.h>

namespace klv {

void* TklvLazyLibrary::Function(const char* name) {
  std::lock_guard lock(FLock);
  const auto unavailable = [this](const std::string& why) {
    return EklvLibraryError(std::string(FPurpose) + " is not available: " + FFileName + " " + why);
  };
  if (!FHandle) {
    // Local: its symbols are found through this object only, never in place of another library's.
    FHandle = dlopen(FFileName, RTLD_NOW | RTLD_LOCAL);
    if (!FHandle) {
      const char* why = dlerror();
      throw unavailable(std::string("cannot be loaded (") + (why ? why : "unknown reason") + ")");
    }
  }
  void* symbol = dlsym(FHandle, name);
  if (!symbol) throw unavailable(std::string("has no function ") + name);
  return symbol;
}

} // namespace klv
