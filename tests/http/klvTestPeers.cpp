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

int ListenLoopback(int& Port) {
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  int One = 1;
  setsockopt(S, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  A.sin_port = 0;
  if (bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0 || listen(S, 64) != 0) {
    close(S);
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t L = sizeof A;
  getsockname(S, reinterpret_cast<sockaddr*>(&A), &L);
  Port = ntohs(A.sin_port);
  return S;
}

int ConnectTo(const std::string& Host, int Port) {
  addrinfo Hints{}, *Res = nullptr;
  Hints.ai_family = AF_INET;
  Hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &Hints, &Res) != 0) return -1;
  const int S = socket(AF_INET, SOCK_STREAM, 0);
  const int R = connect(S, Res->ai_addr, Res->ai_addrlen);
  freeaddrinfo(Res);
  if (R != 0) {
    close(S);
    return -1;
  }
  return S;
}

bool ReadExact(int S, void* Buf, size_t N) {
  auto* P = static_cast<char*>(Buf);
  while (N > 0) {
    const ssize_t R = recv(S, P, N, 0);
    if (R <= 0) return false;
    P += R;
    N -= static_cast<size_t>(R);
  }
  return true;
}

std::string ReadZeroTerminated(int S) {
  std::string Out;
  char C;
  while (ReadExact(S, &C, 1) && C != 0) Out += C;
  return Out;
}

void Relay(int A, int B) {
  pollfd P[2] = {{A, POLLIN, 0}, {B, POLLIN, 0}};
  char Buf[16384];
  for (;;) {
    if (poll(P, 2, 200) < 0) break;
    bool Done = false;
    for (int I = 0; I < 2; ++I) {
      if (P[I].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t N = recv(P[I].fd, Buf, sizeof Buf, 0);
        if (N <= 0) {
          Done = true;
          break;
        }
        SendAll(P[1 - I].fd, std::string(Buf, static_cast<size_t>(N)));
      }
    }
    if (Done) break;
  }
}

} // namespace

int FreePort() {
  int Port = 0;
  close(ListenLoopback(Port));
  return Port;
}

bool WaitForPort(int Port) {
  for (int I = 0; I < 200; ++I) {
    const int S = ConnectTo("127.0.0.1", Port);
    if (S >= 0) {
      close(S);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void SendAll(int Socket, const std::string& Bytes) {
  size_t Off = 0;
  while (Off < Bytes.size()) {
    const ssize_t N = send(Socket, Bytes.data() + Off, Bytes.size() - Off, MSG_NOSIGNAL);
    if (N <= 0) return;
    Off += static_cast<size_t>(N);
  }
}

std::string ReadRequestHead(int Socket) {
  std::string Out;
  char C;
  while (Out.find("\r\n\r\n") == std::string::npos && recv(Socket, &C, 1, 0) == 1) Out += C;
  return Out;
}

// ---- HTTP peer -----------------------------------------------------------------------------

THTTPPeer::THTTPPeer() : FServer(std::make_unique<httplib::Server>()) {}

THTTPPeer::THTTPPeer(const std::string& Cert, const std::string& Key, const std::string& ClientCA)
    : FServer(std::make_unique<httplib::SSLServer>(Cert.c_str(), Key.c_str(), ClientCA.empty() ? nullptr : ClientCA.c_str())),
      FTLS(true) {}

THTTPPeer::THTTPPeer(std::function<bool(SSL_CTX&)> Setup)
    : FServer(std::make_unique<httplib::SSLServer>(Setup)), FTLS(true) {}

THTTPPeer::~THTTPPeer() {
  FServer->stop();
  if (FThread.joinable()) FThread.join();
}

void THTTPPeer::Start() {
  FPort = FServer->bind_to_any_port("127.0.0.1");
  FThread = std::thread([this] { FServer->listen_after_bind(); });
  // stop() only ends a server whose loop has started; wait for it.
  while (!FServer->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string THTTPPeer::URL(const std::string& Path) const {
  return std::string(FTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(FPort) + Path;
}

// ---- child processes -----------------------------------------------------------------------

TChildProcess::TChildProcess(const std::vector<std::string>& Args, const std::string& OutputFile) {
  FPid = fork();
  if (FPid == 0) {
    setpgid(0, 0); // its own group, so helpers it forks are stopped with it
    const int Fd = open(OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(Fd, 1);
    dup2(Fd, 2);
    std::vector<char*> Argv;
    for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    execvp(Argv[0], Argv.data());
    _exit(127);
  }
}

TChildProcess::~TChildProcess() {
  if (FPid <= 0) return;
  kill(-FPid, SIGTERM);
  int Status = 0;
  for (int I = 0; I < 100; ++I) {
    if (waitpid(FPid, &Status, WNOHANG) == FPid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-FPid, SIGKILL);
  waitpid(FPid, &Status, 0);
}

TTinyproxy::TTinyproxy(const std::string& User, const std::string& Password) : Port(FreePort()) {
  std::string Conf = "Port " + std::to_string(Port) +
                     "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\nLogFile \"" +
                     Dir.File("tinyproxy.log") + "\"\n";
  if (!User.empty()) Conf += "BasicAuth " + User + " " + Password + "\n";
  WriteFile(Dir.File("tinyproxy.conf"), Conf);
  Process = std::make_unique<TChildProcess>(std::vector<std::string>{"tinyproxy", "-d", "-c", Dir.File("tinyproxy.conf")},
                                            Dir.File("tinyproxy.out"));
  if (!WaitForPort(Port)) throw std::runtime_error("tinyproxy did not start");
}

TDante::TDante() : Port(FreePort()) {
  WriteFile(Dir.File("danted.conf"),
            "logoutput: " + Dir.File("danted.log") + "\ninternal: 127.0.0.1 port = " + std::to_string(Port) +
                "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  protocol: tcp\n  log: connect\n}\n");
  Process = std::make_unique<TChildProcess>(
      std::vector<std::string>{"danted", "-f", Dir.File("danted.conf"), "-p", Dir.File("danted.pid")}, Dir.File("danted.out"));
  if (!WaitForPort(Port)) throw std::runtime_error("danted did not start");
}

// ---- SOCKS peer ----------------------------------------------------------------------------

TSocksPeer::TSocksPeer(std::string User, std::string Password)
    : FUser(std::move(User)), FPassword(std::move(Password)) {
  FListen = ListenLoopback(FPort);
  FAcceptThread = std::thread([this] {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 100) <= 0) continue;
      const int C = accept(FListen, nullptr, nullptr);
      if (C < 0) continue;
      std::lock_guard L(FLock);
      FWorkers.emplace_back([this, C] {
        Serve(C);
        close(C);
      });
    }
  });
}

TSocksPeer::~TSocksPeer() {
  FStop = true;
  FAcceptThread.join();
  close(FListen);
  for (auto& W : FWorkers) W.join();
}

std::vector<TSocksPeer::THandshake> TSocksPeer::Handshakes() {
  std::lock_guard L(FLock);
  return FHandshakes;
}

void TSocksPeer::Serve(int Client) {
  THandshake H;
  unsigned char Ver;
  if (!ReadExact(Client, &Ver, 1)) return;
  H.Version = Ver;
  int Port = 0;
  if (Ver == 4) {
    unsigned char Req[7];
    if (!ReadExact(Client, Req, 7)) return;
    Port = (Req[1] << 8) | Req[2];
    char Ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, Req + 3, Ip, sizeof Ip);
    H.User = ReadZeroTerminated(Client);
    H.Host = Ip;
    if (Req[3] == 0 && Req[4] == 0 && Req[5] == 0 && Req[6] != 0) { // 4A: the name follows
      H.Host = ReadZeroTerminated(Client);
      H.HostName = true;
    }
  } else if (Ver == 5) {
    unsigned char N;
    if (!ReadExact(Client, &N, 1)) return;
    std::vector<unsigned char> Methods(N);
    if (!ReadExact(Client, Methods.data(), N)) return;
    for (auto M : Methods) H.Methods.push_back(M);
    const bool WantAuth = !FUser.empty();
    const unsigned char Chosen = WantAuth ? (std::count(Methods.begin(), Methods.end(), 2) ? 2 : 0xFF) : 0;
    SendAll(Client, std::string{5, static_cast<char>(Chosen)});
    if (Chosen == 0xFF) {
      std::lock_guard L(FLock);
      FHandshakes.push_back(H);
      return;
    }
    if (Chosen == 2) {
      unsigned char AV, UL;
      if (!ReadExact(Client, &AV, 1) || !ReadExact(Client, &UL, 1)) return;
      H.User.resize(UL);
      ReadExact(Client, H.User.data(), UL);
      unsigned char PL;
      ReadExact(Client, &PL, 1);
      H.Password.resize(PL);
      ReadExact(Client, H.Password.data(), PL);
      const bool Ok = H.User == FUser && H.Password == FPassword;
      SendAll(Client, std::string{1, static_cast<char>(Ok ? 0 : 1)});
      if (!Ok) {
        std::lock_guard L(FLock);
        FHandshakes.push_back(H);
        return;
      }
    }
    unsigned char Req[4];
    if (!ReadExact(Client, Req, 4)) return;
    if (Req[3] == 1) {
      unsigned char A[4];
      ReadExact(Client, A, 4);
      char Ip[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, A, Ip, sizeof Ip);
      H.Host = Ip;
    } else if (Req[3] == 3) {
      unsigned char L;
      ReadExact(Client, &L, 1);
      H.Host.resize(L);
      ReadExact(Client, H.Host.data(), L);
      H.HostName = true;
    } else {
      return;
    }
    unsigned char P[2];
    ReadExact(Client, P, 2);
    Port = (P[0] << 8) | P[1];
  } else {
    return;
  }
  {
    std::lock_guard L(FLock);
    FHandshakes.push_back(H);
  }
  const int Target = ConnectTo(H.Host, Port);
  if (Ver == 4) SendAll(Client, std::string{0, static_cast<char>(Target >= 0 ? 0x5A : 0x5B), 0, 0, 0, 0, 0, 0});
  else SendAll(Client, std::string{5, static_cast<char>(Target >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0});
  if (Target < 0) return;
  Relay(Client, Target);
  close(Target);
}

// ---- raw peer ------------------------------------------------------------------------------

TRawPeer::TRawPeer(std::function<void(int)> Handler) : FHandler(std::move(Handler)) {
  FListen = ListenLoopback(FPort);
  FThread = std::thread([this] {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      if (poll(&P, 1, 100) <= 0) continue;
      const int C = accept(FListen, nullptr, nullptr);
      if (C < 0) continue;
      FWorkers.emplace_back([this, C] {
        FHandler(C);
        close(C);
      });
    }
  });
}

TRawPeer::~TRawPeer() {
  FStop = true;
  FThread.join();
  close(FListen);
  for (auto& W : FWorkers) W.join();
}

} // namespace klvtest

namespace klvtest {
namespace {
// Tests talk to their own peers on loopback; proxy settings of the machine must not interfere.
const bool GProxyEnvironmentCleared = [] {
  for (const char* Name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"})
    unsetenv(Name);
  return true;
}();
} // namespace
} // namespace klvtest
