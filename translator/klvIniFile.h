// A small INI file: "[Section]" lines and "Key=Value" lines. Sections and keys are found without
// regard to letter case; values are read with the blanks around them removed. Lines that are
// neither (comments, blank lines) and sections and keys nobody writes are kept as they were.
//
// Reading never fails: a missing or unreadable file reads as empty, and every value then as its
// default. Writes change the copy in memory; UpdateFile writes it to disk in one step, through a
// temporary file of mode 0600 in the same folder that is renamed over the file, so an interrupted
// save leaves the former file whole.
#pragma once

#include <string>
#include <vector>

#include "base/klvSysUtils.h"

namespace klv {

// The file could not be written: "Unable to write to <path>".
class EIniFileException : public Exception {
public:
  using Exception::Exception;
};

class TklvIniFile {
public:
  explicit TklvIniFile(std::string FileName);

  const std::string& FileName() const { return FFileName; }

  std::string ReadString(const std::string& Section, const std::string& Key,
                         const std::string& Default) const;
  // A decimal integer; a missing key or a value that is not one gives Default.
  int ReadInteger(const std::string& Section, const std::string& Key, int Default) const;
  // An integer: true unless 0; a missing key or a value that is not an integer gives Default.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;
  bool ValueExists(const std::string& Section, const std::string& Key) const;

  // Sets a value, adding the section and the key at their ends when they are new. Line breaks
  // in Value are written as blanks, so a value can never start a line of its own.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int Value);
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

  // The file's text as it would be written.
  std::string Text() const;
  // Writes the file (making its folder, mode 0700, when missing). Raises EIniFileException.
  void UpdateFile() const;

private:
  struct TLine {
    std::string Raw;      // the line as read, for lines that are not key=value
    std::string Key;      // empty for raw lines
    std::string Value;
  };
  struct TSection {
    std::string Name;     // empty for lines before the first section
    std::vector<TLine> Lines;
  };

  const TSection* FindSection(const std::string& Name) const;
  const TLine* FindKey(const std::string& Section, const std::string& Key) const;

  std::string FFileName;
  std::vector<TSection> FSections;
};

} // namespace klv
