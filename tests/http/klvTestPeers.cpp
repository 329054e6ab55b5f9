#include "tests/http/klvTestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace klvtest {

// ---- ports ----------------------------------------------------------------------------------

namespace {

// Binding port 0 lets the kernel choose a free port, which getsockname then writes into port. On a
// bind or listen failure the socket is closed and runtime_error is thrown.
int ListenLoopback(int& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
    close(s);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t l = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return s;
}

// Resolves the host as IPv4 only. Returns -1 if resolution or connect fails; otherwise the caller
// owns the returned socket.
int ConnectTo(const std::string& host, int port) {
  addrinfo hints{}, *res = nullptr;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  const int r = connect(s, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (r != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Loops because recv may return fewer bytes than asked. Returns false on EOF or error, leaving the
// buffer partly filled; n of 0 returns true at once.
bool ReadExact(int s, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = recv(s, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The terminating NUL is dropped. On EOF this returns whatever was read so far.
std::string ReadZeroTerminated(int s) {
  std::string out;
  char c;
  while (ReadExact(s, &c, 1) && c != 0) out += c;
  return out;
}

// Copies bytes both ways until either side reports EOF or an error; a 200 ms poll timeout just
// loops again.
void Relay(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[16384];
  for (;;) {
    if (poll(p, 2, 200) < 0) break;
    bool done = false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) {
          done = true;
          break;
        }
        // Index 1 - i is the other socket, so data read from a goes to b and data from b goes to
        // a.
        SendAll(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)));
      }
    }
    if (done) break;
  }
}

} // namespace

// The listening socket is closed before returning, so only the number survives for a peer to bind.
int FreePort() {
  int port = 0;
  close(ListenLoopback(port));
  return port;
}

// 200 attempts with a 50 ms sleep after each failure give roughly 10 s.
bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    const int s = ConnectTo("127.0.0.1", port);
    if (s >= 0) {
      close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void SendAll(int socket, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE; on an error the
    // rest is silently dropped.
    const ssize_t n = send(socket, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

std::string ReadRequestHead(int socket) {
  std::string out;
  char c;
  while (out.find("\r\n\r\n") == std::string::npos && recv(socket, &c, 1, 0) == 1) out += c;
  return out;
}

// ---- HTTP peer -----------------------------------------------------------------------------

THTTPPeer::THTTPPeer() : FServer(std::make_unique<httplib::Server>()) {}

// An empty clientCa passes nullptr, so no client certificate is demanded.
THTTPPeer::THTTPPeer(const std::string& cert, const std::string& key, const std::string& clientCa)
    : FServer(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str(),
                                                   clientCa.empty() ? nullptr : clientCa.c_str())),
      FTLS(true) {}

THTTPPeer::THTTPPeer(std::function<bool(SSL_CTX&)> setup)
    : FServer(std::make_unique<httplib::SSLServer>(setup)), FTLS(true) {}

THTTPPeer::~THTTPPeer() {
  // stop() makes listen_after_bind return, which lets the join finish.
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

void THTTPPeer::Start() {
  FPort = FServer->bind_to_any_port("127.0.0.1");
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // stop() only ends a server whose loop has started; wait for it.
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string THTTPPeer::URL(const std::string& path) const {
  return std::string(FTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + path;
}

// ---- child processes -----------------------------------------------------------------------

TChildProcess::TChildProcess(const std::vector<std::string>& args, const std::string& outputFile) {
  FPid = fork();
  if (FPid == 0) {
    setpgid(0, 0); // its own group, so helpers it forks are stopped with it
    // The file is truncated, and both stdout and stderr of the child go into it.
    const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only if execvp fails; _exit skips the parent's copied destructors and atexit
    // handlers.
    _exit(127);
  }
}

TChildProcess::~TChildProcess() {
  if (FPid <= 0) return;
  // A negative pid signals the whole group that setpgid created.
  kill(-FPid, SIGTERM);
  int status = 0;
  // Waits up to 100 × 20 ms, about 2 s, for a clean exit before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(FPid, &status, WNOHANG) == FPid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-FPid, SIGKILL);
  waitpid(FPid, &status, 0);
}

// Port is chosen before the configuration is written, because tinyproxy reads it from there.
TTinyproxy::TTinyproxy(const std::string& user, const std::string& password) : Port(FreePort()) {
  std::string aConf = "Port " + std::to_string(Port) +
                      "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                      Dir.File("tinyproxy.log") + "\"\n";
  // A BasicAuth line is added only when a user name is given.
  if (!user.empty()) aConf += "BasicAuth " + user + " " + password + "\n";
  WriteFile(Dir.File("tinyproxy.conf"), aConf);
  Process = std::make_unique<TChildProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", Dir.File("tinyproxy.conf")}, Dir.File("tinyproxy.out"));
  // If this throws, the already built Process member is destroyed, which terminates the child.
  if (!WaitForPort(Port)) throw std::runtime_error("tinyproxy did not start");
}

// The generated danted configuration accepts loopback clients without authentication and passes
// TCP only.
TDante::TDante() : Port(FreePort()) {
  WriteFile(Dir.File("danted.conf"),
            "logoutput: " + Dir.File("danted.log") + "\ninternal: 127.0.0.1 port = " + std::to_string(Port) +
                "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect\n}\n");
  Process = std::make_unique<TChildProcess>(
      std::vector<std::string>{"danted", "-f", Dir.File("danted.conf"), "-p", Dir.File("danted.pid")},
      Dir.File("danted.out"));
  if (!WaitForPort(Port)) throw std::runtime_error("danted did not start");
}

// ---- SOCKS peer ----------------------------------------------------------------------------

TSocksPeer::TSocksPeer(std::string user, std::string password)
    : FUser(std::move(user)), FPassword(std::move(password)) {
  FListen = ListenLoopback(FPort);
  FAcceptThread = std::thread([this] {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      // The 100 ms timeout bounds how long FStop may go unchecked.
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(FListen, nullptr, nullptr);
      if (c < 0) continue;
      // FLock also guards FHandshakes, which workers append to concurrently.
      std::lock_guard l(FLock);
      FWorkers.emplace_back([this, c] {
        Serve(c);
        close(c);
      });
    }
  });
}

// The accept thread is joined first so no worker is added while FWorkers is iterated. Workers
// stuck in Relay end only when one side closes.
TSocksPeer::~TSocksPeer() {
  FStop = true;
  FAcceptThread.join();
  close(FListen);
  for (auto& w : FWorkers) w.join();
}

// Returns a copy taken under the lock, so callers can read it while workers keep appending.
std::vector<TSocksPeer::THandshake> TSocksPeer::Handshakes() {
  std::lock_guard l(FLock);
  return FHandshakes;
}

void TSocksPeer::Serve(int client) {
  THandshake h;
  unsigned char ver;
  if (!ReadExact(client, &ver, 1)) return;
  h.Version = ver;
  int port = 0;
  if (ver == 4) {
    unsigned char req[7];
    if (!ReadExact(client, req, 7)) return;
    // The SOCKS 4 request after the version byte is command, big-endian port, then IPv4 address.
    // For example, port bytes 0x1F 0x90 give 8080.
    port = (req[1] << 8) | req[2];
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, req + 3, ip, sizeof ip);
    h.User = ReadZeroTerminated(client);
    h.Host = ip;
    // An address of 0.0.0.x with x nonzero marks SOCKS 4A, so the host name follows the user id.
    if (req[3] == 0 && req[4] == 0 && req[5] == 0 && req[6] != 0) { // 4A: the name follows
      h.Host = ReadZeroTerminated(client);
      h.HostName = true;
    }
  } else if (ver == 5) {
    unsigned char n;
    if (!ReadExact(client, &n, 1)) return;
    std::vector<unsigned char> methods(n);
    if (!ReadExact(client, methods.data(), n)) return;
    for (auto m : methods) h.Methods.push_back(m);
    const bool wantAuth = !FUser.empty();
    // With no configured user, method 0 is chosen. With a user, method 2 is chosen if offered,
    // else 0xFF. For example, an offer of {0} with a user set gives 0xFF, and the handshake is
    // recorded before returning.
    const unsigned char chosen = wantAuth ? (std::count(methods.begin(), methods.end(), 2) ? 2 : 0xFF) : 0;
    SendAll(client, std::string{5, static_cast<char>(chosen)});
    if (chosen == 0xFF) {
      std::lock_guard l(FLock);
      FHandshakes.push_back(h);
      return;
    }
    if (chosen == 2) {
      unsigned char av, ul;
      if (!ReadExact(client, &av, 1) || !ReadExact(client, &ul, 1)) return;
      // The username/password subnegotiation is version, user length and user, then password
      // length and password. The reply status is 0 for a match and 1 otherwise.
      h.User.resize(ul);
      ReadExact(client, h.User.data(), ul);
      unsigned char pl;
      ReadExact(client, &pl, 1);
      h.Password.resize(pl);
      ReadExact(client, h.Password.data(), pl);
      const bool ok = h.User == FUser && h.Password == FPassword;
      SendAll(client, std::string{1, static_cast<char>(ok ? 0 : 1)});
      if (!ok) {
        std::lock_guard l(FLock);
        FHandshakes.push_back(h);
        return;
      }
    }
    // The request is version, command, reserved, then address type. Type 1 is IPv4 and 3 is a
    // name; any other type returns without recording.
    unsigned char req[4];
    if (!ReadExact(client, req, 4)) return;
    if (req[3] == 1) {
      unsigned char a[4];
      ReadExact(client, a, 4);
      char ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, a, ip, sizeof ip);
      h.Host = ip;
    } else if (req[3] == 3) {
      unsigned char l;
      ReadExact(client, &l, 1);
      h.Host.resize(l);
      ReadExact(client, h.Host.data(), l);
      h.HostName = true;
    } else {
      return;
    }
    unsigned char p[2];
    ReadExact(client, p, 2);
    port = (p[0] << 8) | p[1];
  } else {
    return;
  }
  {
    std::lock_guard l(FLock);
    // The handshake is recorded before connecting, so it counts even when the target is
    // unreachable.
    FHandshakes.push_back(h);
  }
  const int target = ConnectTo(h.Host, port);
  // SOCKS 4 replies 0x5A (granted) or 0x5B (rejected). SOCKS 5 replies 0 or 5 (connection refused)
  // with address type 1. Both send a zero address and port.
  if (ver == 4) SendAll(client, std::string{0, static_cast<char>(target >= 0 ? 0x5A : 0x5B), 0, 0, 0, 0, 0, 0});
  else SendAll(client, std::string{5, static_cast<char>(target >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0});
  if (target < 0) return;
  Relay(client, target);
  close(target);
}

// ---- raw peer ------------------------------------------------------------------------------

TRawPeer::TRawPeer(std::function<void(int)> handler) : FHandler(std::move(handler)) {
  FListen = ListenLoopback(FPort);
  FThread = std::thread([this] {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const int c = accept(FListen, nullptr, nullptr);
      if (c < 0) continue;
      // Only this thread appends to FWorkers, and the destructor reads it after joining this
      // thread, so no lock is taken.
      FWorkers.emplace_back([this, c] {
        FHandler(c);
        close(c);
      });
    }
  });
}

TRawPeer::~TRawPeer() {
  FStop = true;
  FThread.join();
  close(FListen);
  for (auto& w : FWorkers) w.join();
}

} // namespace klvtest

namespace klvtest {
namespace {
// Tests talk to their own peers on loopback; proxy settings of the machine must not interfere.
const bool GProxyEnvironmentCleared = [] {
  // Runs during static initialization through the immediately invoked lambda, before any test
  // creates a client.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    unsetenv(name);
  return true;
}();
} // namespace
} // namespace klvtest
