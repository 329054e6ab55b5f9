#include "auth/klvWSHTTPServer.h"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/klvHandles.h"
#include "http/klvHTTP_LogFile.h"
#include "net/klvNet_URI.h"

namespace klv {

namespace {
// The server whose request handler runs on this thread, if any.
thread_local const TklvWSHTTPServer* tHandlingServer = nullptr;

// The open file descriptors of this process.
std::vector<int> OpenDescriptors() {
  std::vector<int> Fds;
  if (const TklvCHandle<DIR, closedir> D{opendir("/proc/self/fd")}) {
    const int Own = dirfd(D.get());
    while (const dirent* E = readdir(D.get())) {
      char* End = nullptr;
      const long Fd = std::strtol(E->d_name, &End, 10);
      if (End != E->d_name && *End == '\0' && Fd != Own) Fds.push_back(static_cast<int>(Fd));
    }
    return Fds;
  }
  const long Max = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int Fd = 0; Fd < Max; ++Fd) Fds.push_back(Fd);
  return Fds;
}

// Ends every connection that the listener on Port accepted: the connected sockets of this
// process whose own port is Port (a listening socket has no peer, and the port of a bound
// listener is never given to an outgoing connection). The HTTP library keeps the sockets of its
// connections to itself, and its workers wait for a slow client until their read time-out runs
// out, one after the other; shut down, each connection's read ends at once and its worker closes
// it. The descriptors stay open (shutdown does not close them), so none is taken from its owner.
void ShutdownConnections(int Port) {
  for (const int Fd : OpenDescriptors()) {
    struct stat St;
    if (fstat(Fd, &St) != 0 || !S_ISSOCK(St.st_mode)) continue;
    sockaddr_storage Own{}, Peer{};
    socklen_t OwnSize = sizeof Own, PeerSize = sizeof Peer;
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Own), &OwnSize) != 0) continue;
    int OwnPort = -1;
    if (Own.ss_family == AF_INET) OwnPort = ntohs(reinterpret_cast<const sockaddr_in&>(Own).sin_port);
    else if (Own.ss_family == AF_INET6) OwnPort = ntohs(reinterpret_cast<const sockaddr_in6&>(Own).sin6_port);
    if (OwnPort != Port || getpeername(Fd, reinterpret_cast<sockaddr*>(&Peer), &PeerSize) != 0) continue;
    shutdown(Fd, SHUT_RDWR);
  }
}
} // namespace

void TklvHTTPOAuthSSL_Options::Assign(const TPersistent& Source) {
  TklvSocketTLS_Options_Base::Assign(Source);
  if (auto* S = dynamic_cast<const TklvHTTPOAuthSSL_Options*>(&Source)) TklvHTTPOAuthSSL_Options_Values::operator=(*S);
}

struct TklvWSHTTPServer::TImpl {
  std::unique_ptr<httplib::Server> Server;
  std::thread Thread;
  int BoundPort = 0;
  std::shared_ptr<std::atomic<bool>> Ended = std::make_shared<std::atomic<bool>>(false);  // the thread has returned

  // Stops accepting and ends the open connections; a connection accepted while the listener
  // was stopping is ended too, so the thread, which waits for the workers of all connections,
  // returns at once.
  void StopAndJoin() {
    Server->stop();
    if (!Thread.joinable()) return;
    if (Thread.get_id() == std::this_thread::get_id()) {
      Thread.detach();
      return;
    }
    if (BoundPort > 0)
      for (int Round = 0; Round < 100 && !Ended->load(); ++Round) {
        ShutdownConnections(BoundPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    Thread.join();
  }
};

TklvWSHTTPServer::TklvWSHTTPServer(TComponent* AOwner) : TklvComponent_Base(AOwner) {}

TklvWSHTTPServer::~TklvWSHTTPServer() {
  SetActive(false);
  std::vector<std::unique_ptr<TImpl>> Retired;
  {
    std::lock_guard L(FLock);
    Retired.swap(FRetired);
  }
  for (auto& I : Retired) I->StopAndJoin();
}

bool TklvWSHTTPServer::Active() const {
  std::lock_guard L(FLock);
  return FImpl != nullptr;
}

int TklvWSHTTPServer::BoundPort() const {
  std::lock_guard L(FLock);
  return FImpl ? FImpl->BoundPort : 0;
}

void TklvWSHTTPServer::SetActive(bool Value) {
  if (!Value) {
    std::unique_ptr<TImpl> Old;
    {
      std::lock_guard L(FLock);
      Old = std::move(FImpl);
      if (Old && tHandlingServer == this) {
        // A handler of this server stops it: stop accepting now; the thread, which waits for
        // this handler to return, is joined later.
        Old->Server->stop();
        FRetired.push_back(std::move(Old));
        return;
      }
    }
    if (Old) Old->StopAndJoin();
    return;
  }

  std::vector<std::unique_ptr<TImpl>> Retired;
  {
    std::lock_guard L(FLock);
    if (FImpl) return;
    if (tHandlingServer != this) Retired.swap(FRetired);
  }
  for (auto& I : Retired) I->StopAndJoin();

  auto I = std::make_unique<TImpl>();
  if (FSSL) {
    auto S = std::make_unique<httplib::SSLServer>(
        FSSLOptions.CertFile().c_str(), FSSLOptions.KeyFile().c_str(),
        FSSLOptions.RootCertFile().empty() ? nullptr : FSSLOptions.RootCertFile().c_str(), nullptr,
        FSSLOptions.Password().empty() ? nullptr : FSSLOptions.Password().c_str());
    if (!S->is_valid()) throw Exception("Could not load the certificate or the key of the listener.");
    I->Server = std::move(S);
  } else {
    I->Server = std::make_unique<httplib::Server>();
  }
  // Address reuse for a quick restart, but no port sharing: no other socket may take over the
  // port and receive the redirect with its authorization code.
  I->Server->set_socket_options([](socket_t Sock) {
    int Yes = 1;
    setsockopt(Sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&Yes), sizeof(Yes));
  });
  // One request per connection, and a slow or silent client is dropped after a few seconds
  // (waiting for its first byte, for each read, for each write); stopping does not wait even
  // for that (StopAndJoin).
  I->Server->set_keep_alive_max_count(1);
  I->Server->set_keep_alive_timeout(5);
  I->Server->set_read_timeout(5);
  I->Server->set_write_timeout(5);
  I->Server->Get(".*", [this](const httplib::Request& Req, httplib::Response& Res) {
    int Status = 200;
    std::string Body, Type;
    HandleGet(Req.method, Req.target, Req.remote_addr, Status, Body, Type);
    Res.status = Status;
    Res.set_content(Body, Type.c_str());
  });

  const std::string IP = FBindings.empty() ? std::string("127.0.0.1") : FBindings.front().IP;
  const int Port = FBindings.empty() ? FPort : FBindings.front().Port;
  if (Port == 0) {
    I->BoundPort = I->Server->bind_to_any_port(IP);
  } else if (I->Server->bind_to_port(IP, Port)) {
    I->BoundPort = Port;
  } else {
    I->BoundPort = -1;
  }
  if (I->BoundPort <= 0)
    throw Exception("Could not bind socket. Address and port are already in use (" + IP + ":" +
                    std::to_string(Port) + ").");
  httplib::Server* Server = I->Server.get();
  auto Ended = I->Ended;
  I->Thread = std::thread([Server, Ended] {
    Server->listen_after_bind();
    Ended->store(true);
  });
  while (!Server->is_running() && !Ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!Server->is_running()) {
    I->StopAndJoin();
    throw Exception("The listener could not start on " + IP + ":" + std::to_string(I->BoundPort) + ".");
  }

  std::lock_guard L(FLock);
  FImpl = std::move(I);
}

void TklvWSHTTPServer::HandleGet(const std::string& Method, const std::string& Target, const std::string& RemoteIP,
                                 int& Status, std::string& Body, std::string& ContentType) {
  TIdHTTPRequestInfo Request;
  TIdHTTPResponseInfo Response;
  Request.FCommand = Method;
  Request.FRemoteIP = RemoteIP;
  const auto Q = Target.find('?');
  Request.FDocument = TIdURI::URLDecode(Target.substr(0, Q));
  if (Q != std::string::npos) {
    const std::string Query = Target.substr(Q + 1);
    size_t At = 0;
    while (At <= Query.size()) {
      size_t End = Query.find('&', At);
      if (End == std::string::npos) End = Query.size();
      const std::string Pair = Query.substr(At, End - At);
      if (!Pair.empty()) {
        const auto Eq = Pair.find('=');
        const std::string Name = TIdURI::URLDecode(Pair.substr(0, Eq), true);
        const std::string Value = Eq == std::string::npos ? std::string() : TIdURI::URLDecode(Pair.substr(Eq + 1), true);
        Request.FParams.Add(Name + "=" + Value);
      }
      At = End + 1;
    }
  }
  // The query is left out of the log: it carries the authorization code.
  Log(false, Method + " " + Request.FDocument);

  const TklvWSHTTPServer* Outer = tHandlingServer;
  tHandlingServer = this;
  try {
    if (OnCommandGet) OnCommandGet(this, Request, Response);
  } catch (...) {
    Response.SetResponseNo(500);
    Response.SetContentText("Internal error.");
  }
  tHandlingServer = Outer;
  Status = Response.ResponseNo();
  Body = Response.ContentText();
  ContentType = Response.ContentType();
  Log(true, "HTTP " + std::to_string(Status));
}

void TklvWSHTTPServer::Log(bool Sent, const std::string& Text) {
  if (!FLogFile.Enabled() || FLogFile.FileName().empty()) return;
  std::lock_guard L(FLogLock);
  try {
    TklvIdLogFileBase Writer;
    Writer.SetFilename(FLogFile.FileName());
    Writer.SetActive(true);
    if (Sent) Writer.Send(Text);
    else Writer.Receive(Text);
    Writer.SetActive(false);
  } catch (...) {
    // A log that cannot be written does not stop the listener.
  }
}

} // namespace klv
