// Where the translator keeps what it records and what the voices fetch: a folder only the user
// can open, never the working folder, emptied when the program ends.
#pragma once

#include <string>

namespace klv {

// This process's folder for recordings, replies and voice files, made on first use (and again
// when it was removed): "$XDG_RUNTIME_DIR/klv-translator/<process id>" (mode 0700; the runtime
// folder belongs to the user and is emptied at logout), else a private folder made under the
// temporary folder ($TMPDIR, else /tmp). A klv-translator folder that is not the user's own, is
// a symbolic link or can be opened by others is not used. Folders left by processes that have
// ended (a crash, a kill) are removed when the folder is made. Raises EFOpenError naming the
// reason when no folder can be made.
std::string TranslatorRuntimeFolder();
// The path of Name inside that folder; only the last component of Name is used, so a setting
// cannot point outside it.
std::string TranslatorRuntimeFile(const std::string& name);
// Removes this process's folder and everything in it.
void RemoveTranslatorRuntimeFolder();

} // namespace klv
