#include "translator/klvIniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/klvFileUtils.h"
#include "base/klvHandles.h"
#include "base/klvStrUtils.h"

namespace klv {

namespace {

// Blanks, tabs and line ends around names and values do not count.
std::string TrimLine(std::string_view s) { return Trim(s, " \t\r\n"); }

bool ParseInteger(const std::string& text, int& value) {
  const std::string t = TrimLine(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  int v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return false;
  value = v;
  return true;
}

// The file a name stands for: a symbolic link (or a chain of them) is followed, so a save
// replaces the file the link names and the link stays.
std::filesystem::path FollowLinks(std::filesystem::path aPath) {
  namespace fs = std::filesystem;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(aPath, ec))) break;
    const fs::path target = fs::read_symlink(aPath, ec);
    if (ec) break;
    aPath = target.is_absolute() ? target : aPath.parent_path() / target;
  }
  return aPath;
}

// Removes what a save that was cut short (a crash, a lost power) left: our own temporary files,
// "<name>.XXXXXX", untouched for a minute, so the temporary of a save under way elsewhere stays.
void RemoveStaleTemporaries(const std::filesystem::path& target) {
  const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
  const std::string prefix = target.filename().string() + ".";
  const TklvCHandle<DIR, ::closedir> dir(::opendir(folder.c_str()));
  if (!dir) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool ours = true;
    for (size_t i = prefix.size(); i < name.size(); ++i)
      ours = ours && std::isalnum(static_cast<unsigned char>(name[i]));
    struct stat st {};
    if (!ours || ::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - changed >= std::chrono::minutes(1)) ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
  }
}

} // namespace

TklvIniFile::TklvIniFile(std::string fileName) : FFileName(std::move(fileName)) {
  FSections.push_back({});
  // A file that is not there reads as empty; one that is there but cannot be read is noted, so
  // that a save never puts defaults in the place of values it could not see.
  std::string data;
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) FReadError = std::strerror(errno);
  } else {
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) FReadError = std::strerror(errno);
      if (n <= 0) break;
      data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (!FReadError.empty()) return;
  std::istringstream in(data);
  std::string line;
  while (in && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = TrimLine(line);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
      FSections.push_back({TrimLine(t.substr(1, t.size() - 2)), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos || t.empty() || t[0] == ';' || t[0] == '#' || TrimLine(line.substr(0, eq)).empty()) {
      FSections.back().Lines.push_back({line, {}, {}});
      continue;
    }
    FSections.back().Lines.push_back({{}, TrimLine(line.substr(0, eq)), TrimLine(line.substr(eq + 1))});
  }
}

const TklvIniFile::TSection* TklvIniFile::FindSection(const std::string& name) const {
  for (const auto& s : FSections)
    if (!s.Name.empty() && SameText(s.Name, name)) return &s;
  return nullptr;
}

const TklvIniFile::TLine* TklvIniFile::FindKey(const std::string& section, const std::string& key) const {
  const TSection* s = FindSection(section);
  if (!s) return nullptr;
  for (const auto& l : s->Lines)
    if (!l.Key.empty() && SameText(l.Key, key)) return &l;
  return nullptr;
}

bool TklvIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindKey(section, key) != nullptr;
}

std::string TklvIniFile::ReadString(const std::string& section, const std::string& key,
                                    const std::string& fallback) const {
  const TLine* l = FindKey(section, key);
  return l ? l->Value : fallback;
}

int TklvIniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
  const TLine* l = FindKey(section, key);
  int v = 0;
  return l && ParseInteger(l->Value, v) ? v : fallback;
}

bool TklvIniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void TklvIniFile::WriteString(const std::string& section, const std::string& aKey, const std::string& value) {
  std::string v = value;
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  v = TrimLine(v);
  auto* s = const_cast<TSection*>(FindSection(section));
  if (!s) {
    FSections.push_back({section, {}});
    s = &FSections.back();
  }
  for (auto& l : s->Lines)
    if (!l.Key.empty() && SameText(l.Key, aKey)) {
      l.Value = v;
      return;
    }
  // A new key goes after the section's last key, before trailing blank lines.
  auto pos = s->Lines.end();
  while (pos != s->Lines.begin() && (pos - 1)->Key.empty() && TrimLine((pos - 1)->Raw).empty()) --pos;
  s->Lines.insert(pos, {{}, aKey, v});
}

void TklvIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
  WriteString(section, key, std::to_string(value));
}

void TklvIniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

std::string TklvIniFile::Text() const {
  std::ostringstream out;
  for (size_t i = 0; i < FSections.size(); ++i) {
    const TSection& s = FSections[i];
    // Only the lines before the first section go without a header: a section whose name is
    // empty ("[]") keeps its own, so that its keys never join the section above it.
    if (i > 0) out << '[' << s.Name << "]\n";
    for (const auto& l : s.Lines) {
      if (l.Key.empty()) out << l.Raw << '\n';
      else out << l.Key << '=' << l.Value << '\n';
    }
  }
  return out.str();
}

void TklvIniFile::UpdateFile() const {
  namespace fs = std::filesystem;
  if (!FReadError.empty())
    throw EIniFileException("Unable to write to " + FFileName + ": it could not be read (" + FReadError +
                            "), so it is left as it is");
  // The message names the file and the system's reason.
  const auto failed = [this](const std::string& reason) {
    return EIniFileException("Unable to write to " + FFileName + ": " + reason);
  };
  const fs::path path = FollowLinks(FFileName);
  std::error_code ec;
  if (path.has_parent_path() && !fs::exists(path.parent_path(), ec)) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw failed(ec.message());
    fs::permissions(path.parent_path(), fs::perms::owner_all, ec);
  }
  RemoveStaleTemporaries(path);
  // Mode 0600, synced (the file and its folder), replacing the old file in one step.
  if (const int error = WriteFileAtomically(path.string(), Text())) throw failed(std::strerror(error));
}

} // namespace klv
