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
  static std::mutex Lock;
  return Lock;
}

TklvOpenURLHandler& Handler() {
  static TklvOpenURLHandler H;
  return H;
}

bool AcceptableURL(const std::string& URL) {
  if (URL.empty() || URL[0] == '-') return false;
  for (unsigned char C : URL)
    if (C < 0x20 || C == 0x7F) return false;
  return true;
}

bool IsWebURL(const std::string& URL) {
  return StartsText(URL, "https://") || StartsText(URL, "http://");
}

// Text for an HTML attribute value in double quotes.
std::string HTMLAttribute(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '"': Out += "&quot;"; break;
      case '\'': Out += "&#39;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      default: Out += C;
    }
  }
  return Out;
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
  static TPages P;
  return P;
}

// Where the page's folder is made: the user's runtime folder (private to the user), else the
// temporary folder.
std::string PageBase() {
  for (const char* Name : {"XDG_RUNTIME_DIR", "TMPDIR"})
    if (const char* V = std::getenv(Name); V && *V == '/') return V;
  return "/tmp";
}

// Writes a page that sends the browser on to URL, in a new folder of mode 0700 as a file of
// mode 0600; returns its path, or "" when it could not be written.
std::string WriteRedirectPage(const std::string& URL) {
  std::string Folder = PageBase() + "/klv-open-XXXXXX";
  if (!::mkdtemp(Folder.data())) return {};
  const std::string File = Folder + "/open.html";
  const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (Fd < 0) {
    ::rmdir(Folder.c_str());
    return {};
  }
  const std::string Target = HTMLAttribute(URL);
  // The refresh takes everything after "url=" as the address, so quotes inside it need no care
  // beyond the attribute's own; the link is there for a browser that does not follow it.
  const std::string Page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + Target + "\">\n"
      "<title>Opening the sign-in page</title></head>\n"
      "<body><p><a href=\"" + Target + "\">Continue to the sign-in page</a></p></body></html>\n";
  size_t Done = 0;
  while (Done < Page.size()) {
    const ssize_t N = ::write(Fd, Page.data() + Done, Page.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) break;
    Done += static_cast<size_t>(N);
  }
  ::close(Fd);
  TPage New{Folder, File};
  if (Done != Page.size()) {
    New.Remove();
    return {};
  }
  std::lock_guard L(Pages().Lock);
  Pages().Last.Remove();
  Pages().Last = New;
  return File;
}

// Starts the desktop's opener with Argument and waits for it; true when it exited with status 0.
bool RunOpener(const std::string& Argument) {
  // The argument travels as one argument vector entry: no shell ever parses it.
  std::string Program = "xdg-open";
  std::string Arg = Argument;
  std::vector<char*> Argv{Program.data(), Arg.data(), nullptr};
  pid_t Child = 0;
  if (posix_spawnp(&Child, Program.c_str(), nullptr, nullptr, Argv.data(), environ) != 0) return false;
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

} // namespace

bool OpenURLWithDesktop(const std::string& URL) {
  // A program's arguments are readable by every local user (ps, /proc/PID/cmdline), and a web
  // address may carry what must stay private (an authorization request's state). The opener
  // gets the path of a private page that redirects the browser instead, and the address never
  // appears in an argument list. Other addresses (mailto:, files) go to the opener as they are,
  // since only their own handler understands them.
  // Limit: a browser confined away from the runtime and temporary folders (a snap) cannot read
  // the page and shows an error instead of the sign-in page.
  if (!IsWebURL(URL)) return RunOpener(URL);
  const std::string Page = WriteRedirectPage(URL);
  return !Page.empty() && RunOpener(Page);
}

bool OpenURL(const std::string& URL) {
  if (!AcceptableURL(URL)) return false;
  TklvOpenURLHandler H;
  {
    std::lock_guard L(HandlerLock());
    H = Handler();
  }
  return H ? H(URL) : OpenURLWithDesktop(URL);
}

TklvOpenURLHandler SetOpenURLHandler(TklvOpenURLHandler NewHandler) {
  std::lock_guard L(HandlerLock());
  TklvOpenURLHandler Old = std::move(Handler());
  Handler() = std::move(NewHandler);
  return Old;
}

} // namespace klv
