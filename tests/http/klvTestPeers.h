// Real peers for the HTTP tests, all on 127.0.0.1: HTTP(S) servers (cpp-httplib), child processes (tinyproxy, danted)
// with generated configurations, a small SOCKS 4/4A/5 server that records what clients offer, and a raw TCP server for
// broken peers.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/klvTestPKI.h"

namespace klvtest {

// A free TCP port on 127.0.0.1 (for peers that need a port in their configuration).
int FreePort();
// Waits until something accepts connections on the port (up to about 10 s).
bool WaitForPort(int port);

// An HTTP or HTTPS server running on its own thread; handlers are registered before Start.
class THTTPPeer {
public:
  THTTPPeer(); // plain HTTP
  // HTTPS; ClientCA non-empty: client certificates signed by it are required.
  THTTPPeer(const std::string& cert, const std::string& key, const std::string& clientCa = "");
  // HTTPS with a hand-made context (TLS versions, ALPN).
  explicit THTTPPeer(std::function<bool(SSL_CTX&)> setup);
  ~THTTPPeer();
  httplib::Server& Server() { return *FServer; }
  void Start();
  int Port() const { return FPort; }
  std::string URL(const std::string& path) const;

private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  int FPort = 0;
  bool FTLS = false;
};

// A child process started with arguments (no shell), stopped by its PID.
class TChildProcess {
public:
  TChildProcess(const std::vector<std::string>& args, const std::string& outputFile);
  ~TChildProcess();
  int Pid() const { return FPid; }

private:
  int FPid = -1;
};

// tinyproxy on a free port; with a user name, Basic credentials are required.
struct TTinyproxy {
  TTempDir Dir;
  int Port = 0;
  std::unique_ptr<TChildProcess> Process;
  explicit TTinyproxy(const std::string& user = "", const std::string& password = "");
  std::string Log() const { return ReadFile(Dir.File("tinyproxy.log")); }
};

// danted (SOCKS 4 and 5 without authentication) on a free port.
struct TDante {
  TTempDir Dir;
  int Port = 0;
  std::unique_ptr<TChildProcess> Process;
  TDante();
  std::string Log() const { return ReadFile(Dir.File("danted.log")); }
};

// A SOCKS 4/4A/5 server that records each handshake and relays the connection.
class TSocksPeer {
public:
  struct THandshake {
    int Version = 0;            // 4 or 5 (4A shows as 4 with a host name)
    std::vector<int> Methods;   // SOCKS 5 methods offered
    std::string User, Password; // SOCKS 4 user id; SOCKS 5 user name and password
    std::string Host;           // target as sent: dotted address or host name
    bool HostName = false;      // the proxy was asked to resolve a name
  };
  // With a user name, SOCKS 5 clients must authenticate with these credentials.
  explicit TSocksPeer(std::string user = "", std::string password = "");
  ~TSocksPeer();
  int Port() const { return FPort; }
  std::vector<THandshake> Handshakes();

private:
  void Serve(int client);
  std::string FUser, FPassword;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAcceptThread;
  std::vector<std::thread> FWorkers;
  std::mutex FLock;
  std::vector<THandshake> FHandshakes;
};

// A TCP server that hands each accepted connection to a handler on its own thread.
class TRawPeer {
public:
  explicit TRawPeer(std::function<void(int socket)> handler);
  ~TRawPeer();
  int Port() const { return FPort; }

private:
  std::function<void(int)> FHandler;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
  std::vector<std::thread> FWorkers;
};

// Reads from a socket until the end of the request header block (CRLF CRLF).
std::string ReadRequestHead(int socket);
void SendAll(int socket, const std::string& bytes);

} // namespace klvtest
