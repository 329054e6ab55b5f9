#include "platform/klvOpenURL.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <vector>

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

} // namespace

bool OpenURLWithDesktop(const std::string& URL) {
  // The URL travels as one argument vector entry: no shell ever parses it.
  std::string Program = "xdg-open";
  std::string Argument = URL;
  std::vector<char*> Argv{Program.data(), Argument.data(), nullptr};
  pid_t Child = 0;
  if (posix_spawnp(&Child, Program.c_str(), nullptr, nullptr, Argv.data(), environ) != 0) return false;
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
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
