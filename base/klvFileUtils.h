// Files written in one step: a reader sees the old content or the new one, never a part.
#pragma once

#include <string>
#include <string_view>

namespace klv {

// How WriteFileAtomically stores a file.
struct TAtomicWriteOptions {
  unsigned Mode = 0600; // permissions of the new file (the umask does not apply)
  // The data reaches the disk before the file takes its name, and the name before the call
  // returns (the folder is synced too).
  bool Sync = true;
  // False: a file already there under the name is kept (the first writer wins), and the call
  // still succeeds.
  bool Replace = true;
};

// Writes Data to FileName through a temporary file beside it ("<name>.XXXXXX") that takes the
// name only once it is complete, so that a reader sees the old content or the new one, never a
// part. Returns 0, or the errno of the step that failed (ENOSPC for a write that stored
// nothing); the temporary file is gone either way. The folder must exist.
int WriteFileAtomically(const std::string& fileName, std::string_view data, const TAtomicWriteOptions& options = {});

} // namespace klv
