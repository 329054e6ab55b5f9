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
int WriteAll(int fd, std::string_view aData) {
  size_t done = 0;
  while (done < aData.size()) {
    const ssize_t n = ::write(fd, aData.data() + done, aData.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Makes a new name in the folder of FileName last through a crash.
void SyncFolderOf(const std::string& fileName) {
  const auto slash = fileName.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileName.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the complete temporary file its final name.
int Publish(const std::string& temp, const std::string& fileName, bool replace) {
  if (replace) return ::rename(temp.c_str(), fileName.c_str()) == 0 ? 0 : errno;
  return ::link(temp.c_str(), fileName.c_str()) == 0 || errno == EEXIST ? 0 : errno;
}

} // namespace

int WriteFileAtomically(const std::string& fileName, std::string_view aData, const TAtomicWriteOptions& options) {
  std::string temp = fileName + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return errno;
  int error = ::fchmod(fd, static_cast<mode_t>(options.Mode)) == 0 ? 0 : errno;
  if (!error) error = WriteAll(fd, aData);
  if (!error && options.Sync && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  if (!error) error = Publish(temp, fileName, options.Replace);
  // After a rename the temporary name is gone already; after a link or a failure it goes now.
  if (error || !options.Replace) ::unlink(temp.c_str());
  if (!error && options.Sync) SyncFolderOf(fileName);
  return error;
}

} // namespace klv
