/*
 * Gives this process a private folder for its files, shared through GFolder and guarded by GLock.
 * TranslatorRuntimeFolder makes it lazily with MakeFolder. MakeFolder prefers
 * XDG_RUNTIME_DIR/klv-translator/<pid>, clearing the folders of ended processes on the way, and
 * otherwise uses mkdtemp under TMPDIR or /tmp. Every call checks the cached path again, so a
 * folder deleted from outside is made anew. RemoveTranslatorRuntimeFolder deletes the folder and
 * empties the cache, so a later call starts over.
 */
#include "translator/klvTranslator_RuntimeFolder.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "base/klvSysUtils.h"

namespace klv {

namespace {

std::mutex GLock;
std::string GFolder; // this process's folder, once made

// Whether Path is a folder of this user that nobody else may open (not a link).
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails S_ISDIR. The 077 mask rejects any group
  // or other permission bit.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Folders named after processes that no longer run.
void RemoveStaleFolders(const std::string& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    // Only names of one to nine digits are taken as process ids, so stol cannot overflow. "4711"
    // passes; "tmp" and "1234567890" are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // kill with signal 0 only probes for the process. Any failure other than ESRCH, such as EPERM
    // for another user's process, means it may still run, so its folder is kept.
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

std::string MakeFolder() {
  const std::string pid = std::to_string(::getpid());
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    const std::string base = std::string(runtime) + "/klv-translator";
    ::mkdir(base.c_str(), 0700);
    if (IsPrivateFolder(base)) {
      RemoveStaleFolders(base);
      const std::string folder = base + "/" + pid;
      ::mkdir(folder.c_str(), 0700);
      if (IsPrivateFolder(folder)) return folder;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/klv-translator-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and makes the folder with mode 0700. The error text drops
  // the leaf to name only the parent folder.
  if (!::mkdtemp(pattern.data()))
    throw EFOpenError("Cannot make a private folder for recordings in " + pattern.substr(0, pattern.rfind('/')) + ": " +
                      std::strerror(errno));
  return pattern;
}

} // namespace

std::string TranslatorRuntimeFolder() {
  std::lock_guard<std::mutex> lock(GLock);
  if (GFolder.empty() || !IsPrivateFolder(GFolder)) GFolder = MakeFolder();
  return GFolder;
}

std::string TranslatorRuntimeFile(const std::string& name) {
  std::string leaf = std::filesystem::path(name).filename().string();
  // "../x/rec.wav" gives "rec.wav". "dir/" has an empty leaf and falls back to "recording.wav".
  if (leaf.empty() || leaf == "." || leaf == "..") leaf = "recording.wav";
  return TranslatorRuntimeFolder() + "/" + leaf;
}

void RemoveTranslatorRuntimeFolder() {
  std::lock_guard<std::mutex> lock(GLock);
  if (GFolder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(GFolder, ec);
  // Clearing the cache makes the next TranslatorRuntimeFolder call make a fresh folder.
  GFolder.clear();
}

} // namespace klv
