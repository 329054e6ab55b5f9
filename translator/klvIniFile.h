// A small INI file: "[Section]" lines and "Key=Value" lines. Sections and keys are found without
// regard to letter case; values are read with the blanks around them removed. Lines that are
// neither (comments, blank lines) and sections and keys nobody writes are kept as they were.
//
// Reading never raises: a missing file reads as empty, and every value then as its default. A file
// that is there but cannot be read (permissions, a folder) reads as empty too, ReadError() says
// why, and UpdateFile refuses to write over it. Writes change the copy in memory; UpdateFile
// writes it to disk in one step, through a temporary file of mode 0600 in the same folder that is
// renamed over the file and the folder synced, so an interrupted save leaves the former file
// whole. A name that is a symbolic link is followed: the file it names is replaced (its
// temporary beside it) and the link stays. Temporaries of an earlier save that was cut short
// ("<name>.XXXXXX", a minute old) are removed at the next save.
#pragma once

#include <string>
#include <vector>

#include "base/klvSysUtils.h"

namespace klv {

// The file could not be written: "Unable to write to <path>: <the system's reason>".
class EIniFileException : public Exception {
public:
  using Exception::Exception;
};

class TklvIniFile {
public:
  explicit TklvIniFile(std::string fileName);

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& section, const std::string& key, const std::string& fallback) const;
  // A decimal integer; a missing key or a value that is not one gives fallback.
  int ReadInteger(const std::string& section, const std::string& key, int fallback) const;
  // An integer: true unless 0; a missing key or a value that is not an integer gives fallback.
  bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;
  bool ValueExists(const std::string& section, const std::string& key) const;

  // Sets a value, adding the section and the key at their ends when they are new. Line breaks
  // in Value are written as blanks, so a value can never start a line of its own.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int value);
  void WriteBool(const std::string& section, const std::string& key, bool value);

  // Why a file that is there could not be read; empty when it was read or is not there.
  const std::string& ReadError() const { return FReadError; }

  // The file's text as it would be written.
  std::string Text() const;
  // Writes the file (making its folder, mode 0700, when missing). Raises EIniFileException, also
  // when the file could not be read.
  void UpdateFile() const;

private:
  struct TLine {
    std::string Raw; // the line as read, for lines that are not key=value
    std::string Key; // empty for raw lines
    std::string Value;
  };
  struct TSection {
    std::string Name; // empty for lines before the first section
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(const std::string& name) const;
  const TLine* FindKey(const std::string& section, const std::string& key) const;

  std::string FFileName;
  std::string FReadError;
  std::vector<TSection> FSections;
};

} // namespace klv
