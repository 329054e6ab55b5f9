#include "platform/klvOpenURL.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/klvStrUtils.h"

extern char** environ;

namespace klv {

namespace {

std::mutex& HandlerLock() {
  static std::mutex lock;
  return lock;
}

TklvOpenURLHandler& Handler() {
  static TklvOpenURLHandler h;
  return h;
}

bool AcceptableURL(const std::string& url) {
  if (url.empty() || url[0] == '-') return false;
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool IsWebURL(const std::string& url) { return StartsText(url, "https://") || StartsText(url, "http://"); }

// Text for an HTML attribute value in double quotes.
std::string HTMLAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '"': out += "&quot;"; break;
    case '\'': out += "&#39;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
    }
  }
  return out;
}

// The page written last: its folder and file, removed when the next page is written and when the
// program ends (the browser may still be reading it when the opener returns).
struct TPage {
  std::string Folder, File;
  void Remove() {
    if (!File.empty()) ::unlink(File.c_str());
    if (!Folder.empty()) ::rmdir(Folder.c_str());
    File.clear();
    Folder.clear();
  }
};

struct TPages {
  std::mutex Lock;
  TPage Last;
  ~TPages() { Last.Remove(); }
};

TPages& Pages() {
  static TPages p;
  return p;
}

// Where the page's folder is made: the user's runtime folder (private to the user), else the
// temporary folder.
std::string PageBase() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
    if (const char* v = std::getenv(name); v && *v == '/') return v;
  return "/tmp";
}

// Writes a page that sends the browser on to URL, in a new folder of mode 0700 as a file of
// mode 0600; returns its path, or "" when it could not be written.
std::string WriteRedirectPage(const std::string& url) {
  std::string folder = PageBase() + "/klv-open-XXXXXX";
  if (!::mkdtemp(folder.data())) return {};
  const std::string file = folder + "/open.html";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::rmdir(folder.c_str());
    return {};
  }
  const std::string target = HTMLAttribute(url);
  // The refresh takes everything after "url=" as the address, so quotes inside it need no care
  // beyond the attribute's own; the link is there for a browser that does not follow it.
  const std::string aPage =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      target +
      "\">\n"
      "<title>Opening the sign-in page</title></head>\n"
      "<body><p><a href=\"" +
      target + "\">Continue to the sign-in page</a></p></body></html>\n";
  size_t done = 0;
  while (done < aPage.size()) {
    const ssize_t n = ::write(fd, aPage.data() + done, aPage.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  TPage added{folder, file};
  if (done != aPage.size()) {
    added.Remove();
    return {};
  }
  std::lock_guard l(Pages().Lock);
  Pages().Last.Remove();
  Pages().Last = added;
  return file;
}

// Starts the desktop's opener with Argument and waits for it; true when it exited with status 0.
bool RunOpener(const std::string& aArgument) {
  // The argument travels as one argument vector entry: no shell ever parses it.
  std::string program = "xdg-open";
  std::string arg = aArgument;
  std::vector<char*> argv{program.data(), arg.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

bool OpenURLWithDesktop(const std::string& url) {
  // A program's arguments are readable by every local user (ps, /proc/PID/cmdline), and a web
  // address may carry what must stay private (an authorization request's state). The opener
  // gets the path of a private page that redirects the browser instead, and the address never
  // appears in an argument list. Other addresses (mailto:, files) go to the opener as they are,
  // since only their own handler understands them.
  // Limit: a browser confined away from the runtime and temporary folders (a snap) cannot read
  // the page and shows an error instead of the sign-in page.
  if (!IsWebURL(url)) return RunOpener(url);
  const std::string page = WriteRedirectPage(url);
  return !page.empty() && RunOpener(page);
}

bool OpenURL(const std::string& url) {
  if (!AcceptableURL(url)) return false;
  TklvOpenURLHandler h;
  {
    std::lock_guard l(HandlerLock());
    h = Handler();
  }
  return h ? h(url) : OpenURLWithDesktop(url);
}

TklvOpenURLHandler SetOpenURLHandler(TklvOpenURLHandler newHandler) {
  std::lock_guard l(HandlerLock());
  TklvOpenURLHandler old = std::move(Handler());
  Handler() = std::move(newHandler);
  return old;
}

} // namespace klv
