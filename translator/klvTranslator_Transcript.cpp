/*
 * Formats transcript entries as local-time text lines or as SubRip cues, and appends one entry's
 * text lines to a file per day. LocalTime feeds both the clock stamps and the date in the file
 * name, so an entry's lines land in the file of its own local date. AppendTranscript makes the
 * folders, opens the day's file for appending and writes what TranscriptText gives until every
 * byte is out.
 */
#include "translator/klvTranslator_Transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/klvSysUtils.h"

namespace klv {

namespace {

std::tm LocalTime(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string Clock(std::chrono::system_clock::time_point time) {
  const std::tm tm = LocalTime(time);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Every control character, line breaks and tabs included, becomes a blank so an entry keeps to one
// line; bytes 0x80 and up (multi-byte UTF-8) are kept.
std::string OneLine(std::string text) {
  for (auto& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

std::string SRTTime(std::chrono::milliseconds t) {
  // A negative time shows as zero; 3723004 ms gives 01:02:03,004.
  const long long ms = std::max<long long>(0, t.count());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld,%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                ms % 1000);
  return buf;
}

} // namespace

std::string DefaultTranscriptFolder() {
  std::string base;
  // XDG_DATA_HOME counts only when it is an absolute path; a relative one falls back to HOME.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.local/share";
  else base = ".";
  return base + "/klv-translator";
}

std::string TranscriptFileName(const std::string& folder, std::chrono::system_clock::time_point time) {
  const std::tm tm = LocalTime(time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "/%04d-%02d-%02d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return folder + buf;
}

std::string TranscriptText(const std::vector<TklvTranscriptEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    const std::string clock = Clock(e.Time);
    if (!e.Source.empty()) out += clock + " [source] " + OneLine(e.Source) + "\n";
    out += clock + " [translation] " + OneLine(e.Translation) + "\n";
  }
  return out;
}

std::string TranscriptSRT(const std::vector<TklvTranscriptEntry>& entries) {
  using std::chrono::milliseconds;
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries out of time order give a negative start, which SRTTime shows as 00:00:00,000.
    const auto start = std::chrono::duration_cast<milliseconds>(entries[i].Time - entries.front().Time);
    // About 15 characters a second, at least 2 s and at most 7 s on screen.
    auto end = start + std::clamp(milliseconds(static_cast<long long>(entries[i].Translation.size()) * 66),
                                  milliseconds(2000), milliseconds(7000));
    // A cue is cut where the next one starts: a 100-character translation would last 6.6 s, but
    // ends at 3 s when the next entry comes 3 s later.
    if (i + 1 < entries.size())
      end = std::min(end, std::chrono::duration_cast<milliseconds>(entries[i + 1].Time - entries.front().Time));
    out += std::to_string(i + 1) + "\n" + SRTTime(start) + " --> " + SRTTime(end) + "\n" +
           OneLine(entries[i].Translation) + "\n\n";
  }
  return out;
}

void AppendTranscript(const std::string& aFolder, const TklvTranscriptEntry& entry) {
  // The folder and its parent (~/.local/share may not exist yet).
  const size_t slash = aFolder.rfind('/');
  // Only the folder and its direct parent are made, and mkdir failures (a folder already there)
  // are ignored; open reports what matters.
  if (slash != std::string::npos && slash > 0) ::mkdir(aFolder.substr(0, slash).c_str(), 0700);
  ::mkdir(aFolder.c_str(), 0700);
  const std::string file = TranscriptFileName(aFolder, entry.Time);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw EFOpenError("Cannot open file \"" + file + "\". " + std::strerror(errno));
  const std::string text = TranscriptText({entry});
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write goes on from the bytes already
    // done.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved first because close may change it.
      const int err = errno;
      ::close(fd);
      throw EFOpenError("Cannot write file \"" + file + "\". " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

} // namespace klv
