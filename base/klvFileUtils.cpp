#include "base/klvFileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace klv {

namespace {

// Writes all of Data to Fd; 0 or the errno of the failure (ENOSPC for a write that stored
// nothing).
int WriteAll(int Fd, std::string_view Data) {
  size_t Done = 0;
  while (Done < Data.size()) {
    const ssize_t N = ::write(Fd, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) return errno;
    if (N == 0) return ENOSPC;
    Done += static_cast<size_t>(N);
  }
  return 0;
}

// Makes a new name in the folder of FileName last through a crash.
void SyncFolderOf(const std::string& FileName) {
  const auto Slash = FileName.rfind('/');
  const std::string Folder = Slash == std::string::npos ? "." : Slash == 0 ? "/" : FileName.substr(0, Slash);
  const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return;
  ::fsync(Fd);
  ::close(Fd);
}

// Gives the complete temporary file its final name.
int Publish(const std::string& Temp, const std::string& FileName, bool Replace) {
  if (Replace) return ::rename(Temp.c_str(), FileName.c_str()) == 0 ? 0 : errno;
  return ::link(Temp.c_str(), FileName.c_str()) == 0 || errno == EEXIST ? 0 : errno;
}

} // namespace

int WriteFileAtomically(const std::string& FileName, std::string_view Data, const TAtomicWriteOptions& Options) {
  std::string Temp = FileName + ".XXXXXX";
  const int Fd = ::mkstemp(Temp.data());
  if (Fd < 0) return errno;
  int Error = ::fchmod(Fd, static_cast<mode_t>(Options.Mode)) == 0 ? 0 : errno;
  if (!Error) Error = WriteAll(Fd, Data);
  if (!Error && Options.Sync && ::fsync(Fd) != 0) Error = errno;
  if (::close(Fd) != 0 && !Error) Error = errno;
  if (!Error) Error = Publish(Temp, FileName, Options.Replace);
  // After a rename the temporary name is gone already; after a link or a failure it goes now.
  if (Error || !Options.Replace) ::unlink(Temp.c_str());
  if (!Error && Options.Sync) SyncFolderOf(FileName);
  return Error;
}

} // namespace klv
