// Test support: a peer written in Python (Debian's /usr/bin/python3) started as a child process.
// The script prints "PORT <n>" on its first line once it listens; the peer is killed when the
// object goes away. Its standard error goes to the test's, so its complaints show in the log.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace klvtest {

class TPythonPeer {
public:
  TPythonPeer(const std::string& aScript, const std::vector<std::string>& aArgs) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{"/usr/bin/python3", "-u", aScript};
    argv.insert(argv.end(), aArgs.begin(), aArgs.end());
    FPid = fork();
    if (FPid < 0) throw std::runtime_error("fork failed");
    if (FPid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]);
    FOut = fdopen(out[0], "r");
    char line[256];
    if (!FOut || !std::fgets(line, sizeof line, FOut) || std::sscanf(line, "PORT %d", &FPort) != 1) {
      Stop();
      throw std::runtime_error("the Python peer " + aScript + " did not start");
    }
  }
  ~TPythonPeer() { Stop(); }
  TPythonPeer(const TPythonPeer&) = delete;
  TPythonPeer& operator=(const TPythonPeer&) = delete;

  int Port() const { return FPort; }
  // The next line the peer prints (without its line break); empty at its end.
  std::string ReadLine() {
    std::string result;
    char buffer[4096];
    while (FOut && std::fgets(buffer, sizeof buffer, FOut)) {
      result += buffer;
      if (!result.empty() && result.back() == '\n') {
        result.pop_back();
        break;
      }
    }
    return result;
  }

private:
  void Stop() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
      FPid = -1;
    }
    if (FOut) {
      std::fclose(FOut);
      FOut = nullptr;
    }
  }

  pid_t FPid = -1;
  std::FILE* FOut = nullptr;
  int FPort = 0;
};

} // namespace klvtest
