#include "translator/klvIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <strings.h>

namespace klv {

namespace {

std::string Trim(const std::string& S) {
  const auto first = S.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = S.find_last_not_of(" \t\r\n");
  return S.substr(first, last - first + 1);
}

bool SameText(const std::string& A, const std::string& B) {
  return A.size() == B.size() && ::strncasecmp(A.data(), B.data(), A.size()) == 0;
}

bool ParseInteger(const std::string& Text, int& Value) {
  const std::string t = Trim(Text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  int v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return false;
  Value = v;
  return true;
}

} // namespace

TklvIniFile::TklvIniFile(std::string FileName) : FFileName(std::move(FileName)) {
  FSections.push_back({});
  std::ifstream in(FFileName, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      FSections.push_back({Trim(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || t.empty() || t[0] == ';' || t[0] == '#' ||
        Trim(line.substr(0, eq)).empty()) {
      FSections.back().Lines.push_back({line, {}, {}});
      continue;
    }
    FSections.back().Lines.push_back({{}, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))});
  }
}

const TklvIniFile::TSection* TklvIniFile::FindSection(const std::string& Name) const {
  for (const auto& s : FSections)
    if (!s.Name.empty() && SameText(s.Name, Name)) return &s;
  return nullptr;
}

const TklvIniFile::TLine* TklvIniFile::FindKey(const std::string& Section,
                                               const std::string& Key) const {
  const TSection* s = FindSection(Section);
  if (!s) return nullptr;
  for (const auto& l : s->Lines)
    if (!l.Key.empty() && SameText(l.Key, Key)) return &l;
  return nullptr;
}

bool TklvIniFile::ValueExists(const std::string& Section, const std::string& Key) const {
  return FindKey(Section, Key) != nullptr;
}

std::string TklvIniFile::ReadString(const std::string& Section, const std::string& Key,
                                    const std::string& Default) const {
  const TLine* l = FindKey(Section, Key);
  return l ? l->Value : Default;
}

int TklvIniFile::ReadInteger(const std::string& Section, const std::string& Key,
                             int Default) const {
  const TLine* l = FindKey(Section, Key);
  int v = 0;
  return l && ParseInteger(l->Value, v) ? v : Default;
}

bool TklvIniFile::ReadBool(const std::string& Section, const std::string& Key,
                           bool Default) const {
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TklvIniFile::WriteString(const std::string& Section, const std::string& Key,
                              const std::string& Value) {
  std::string v = Value;
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  v = Trim(v);
  auto* s = const_cast<TSection*>(FindSection(Section));
  if (!s) {
    FSections.push_back({Section, {}});
    s = &FSections.back();
  }
  for (auto& l : s->Lines)
    if (!l.Key.empty() && SameText(l.Key, Key)) {
      l.Value = v;
      return;
    }
  // A new key goes after the section's last key, before trailing blank lines.
  auto pos = s->Lines.end();
  while (pos != s->Lines.begin() && (pos - 1)->Key.empty() && Trim((pos - 1)->Raw).empty()) --pos;
  s->Lines.insert(pos, {{}, Key, v});
}

void TklvIniFile::WriteInteger(const std::string& Section, const std::string& Key, int Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TklvIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

std::string TklvIniFile::Text() const {
  std::ostringstream out;
  for (const auto& s : FSections) {
    if (!s.Name.empty()) out << '[' << s.Name << "]\n";
    for (const auto& l : s.Lines) {
      if (l.Key.empty()) out << l.Raw << '\n';
      else out << l.Key << '=' << l.Value << '\n';
    }
  }
  return out.str();
}

void TklvIniFile::UpdateFile() const {
  namespace fs = std::filesystem;
  const EIniFileException failed("Unable to write to " + FFileName);
  const fs::path path(FFileName);
  std::error_code ec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw failed;
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  }
  std::string temp = FFileName + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw failed;
  ::fchmod(fd, 0600);
  const std::string text = Text();
  size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), FFileName.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    throw failed;
  }
}

} // namespace klv
