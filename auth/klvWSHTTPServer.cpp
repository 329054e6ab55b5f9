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
  std::vector<int> fds;
  if (const TklvCHandle<DIR, closedir> d{opendir("/proc/self/fd")}) {
    const int own = dirfd(d.get());
    while (const dirent* e = readdir(d.get())) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
    }
    return fds;
  }
  const long max = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 0; fd < max; ++fd) fds.push_back(fd);
  return fds;
}

// Ends every connection that the listener on Port accepted: the connected sockets of this
// process whose own port is Port (a listening socket has no peer, and the port of a bound
// listener is never given to an outgoing connection). The HTTP library keeps the sockets of its
// connections to itself, and its workers wait for a slow client until their read time-out runs
// out, one after the other; shut down, each connection's read ends at once and its worker closes
// it. The descriptors stay open (shutdown does not close them), so none is taken from its owner.
void ShutdownConnections(int port) {
  for (const int fd : OpenDescriptors()) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage own{}, peer{};
    socklen_t ownSize = sizeof own, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0) continue;
    int ownPort = -1;
    if (own.ss_family == AF_INET) ownPort = ntohs(reinterpret_cast<const sockaddr_in&>(own).sin_port);
    else if (own.ss_family == AF_INET6) ownPort = ntohs(reinterpret_cast<const sockaddr_in6&>(own).sin6_port);
    if (ownPort != port || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    shutdown(fd, SHUT_RDWR);
  }
}
} // namespace

void TklvHTTPOAuthSSL_Options::Assign(const TPersistent& source) {
  TklvSocketTLS_Options_Base::Assign(source);
  if (auto* s = dynamic_cast<const TklvHTTPOAuthSSL_Options*>(&source)) TklvHTTPOAuthSSL_Options_Values::operator=(*s);
}

struct TklvWSHTTPServer::TImpl {
  std::unique_ptr<httplib::Server> Server;
  std::thread Thread;
  int BoundPort = 0;
  std::shared_ptr<std::atomic<bool>> Ended = std::make_shared<std::atomic<bool>>(false); // the thread has returned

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
      for (int round = 0; round < 100 && !Ended->load(); ++round) {
        ShutdownConnections(BoundPort);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    Thread.join();
  }
};

TklvWSHTTPServer::TklvWSHTTPServer(TComponent* aOwner) : TklvComponent_Base(aOwner) {}

TklvWSHTTPServer::~TklvWSHTTPServer() {
  SetActive(false);
  std::vector<std::unique_ptr<TImpl>> retired;
  {
    std::lock_guard l(FLock);
    retired.swap(FRetired);
  }
  for (auto& i : retired) i->StopAndJoin();
}

bool TklvWSHTTPServer::Active() const {
  std::lock_guard l(FLock);
  return FImpl != nullptr;
}

int TklvWSHTTPServer::BoundPort() const {
  std::lock_guard l(FLock);
  return FImpl ? FImpl->BoundPort : 0;
}

void TklvWSHTTPServer::SetActive(bool value) {
  if (!value) {
    std::unique_ptr<TImpl> old;
    {
      std::lock_guard l(FLock);
      old = std::move(FImpl);
      if (old && tHandlingServer == this) {
        // A handler of this server stops it: stop accepting now; the thread, which waits for
        // this handler to return, is joined later.
        old->Server->stop();
        FRetired.push_back(std::move(old));
        return;
      }
    }
    if (old) old->StopAndJoin();
    return;
  }

  std::vector<std::unique_ptr<TImpl>> retired;
  {
    std::lock_guard l(FLock);
    if (FImpl) return;
    if (tHandlingServer != this) retired.swap(FRetired);
  }
  for (auto& i : retired) i->StopAndJoin();

  auto i = std::make_unique<TImpl>();
  if (FSSL) {
    auto s = std::make_unique<httplib::SSLServer>(
        FSSLOptions.CertFile().c_str(), FSSLOptions.KeyFile().c_str(),
        FSSLOptions.RootCertFile().empty() ? nullptr : FSSLOptions.RootCertFile().c_str(), nullptr,
        FSSLOptions.Password().empty() ? nullptr : FSSLOptions.Password().c_str());
    if (!s->is_valid()) throw Exception("Could not load the certificate or the key of the listener.");
    i->Server = std::move(s);
  } else {
    i->Server = std::make_unique<httplib::Server>();
  }
  // Address reuse for a quick restart, but no port sharing: no other socket may take over the
  // port and receive the redirect with its authorization code.
  i->Server->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  // One request per connection, and a slow or silent client is dropped after a few seconds
  // (waiting for its first byte, for each read, for each write); stopping does not wait even
  // for that (StopAndJoin).
  i->Server->set_keep_alive_max_count(1);
  i->Server->set_keep_alive_timeout(5);
  i->Server->set_read_timeout(5);
  i->Server->set_write_timeout(5);
  i->Server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    int aStatus = 200;
    std::string body, type;
    HandleGet(req.method, req.target, req.remote_addr, aStatus, body, type);
    res.status = aStatus;
    res.set_content(body, type.c_str());
  });

  const std::string ip = FBindings.empty() ? std::string("127.0.0.1") : FBindings.front().IP;
  const int aPort = FBindings.empty() ? FPort : FBindings.front().Port;
  if (aPort == 0) {
    i->BoundPort = i->Server->bind_to_any_port(ip);
  } else if (i->Server->bind_to_port(ip, aPort)) {
    i->BoundPort = aPort;
  } else {
    i->BoundPort = -1;
  }
  if (i->BoundPort <= 0)
    throw Exception("Could not bind socket. Address and port are already in use (" + ip + ":" + std::to_string(aPort) +
                    ").");
  httplib::Server* server = i->Server.get();
  auto ended = i->Ended;
  i->Thread = std::thread([server, ended] {
    server->listen_after_bind();
    ended->store(true);
  });
  while (!server->is_running() && !ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!server->is_running()) {
    i->StopAndJoin();
    throw Exception("The listener could not start on " + ip + ":" + std::to_string(i->BoundPort) + ".");
  }

  std::lock_guard l(FLock);
  FImpl = std::move(i);
}

void TklvWSHTTPServer::HandleGet(const std::string& method, const std::string& target, const std::string& remoteIp,
                                 int& status, std::string& body, std::string& contentType) {
  TIdHTTPRequestInfo request;
  TIdHTTPResponseInfo response;
  request.FCommand = method;
  request.FRemoteIP = remoteIp;
  const auto q = target.find('?');
  request.FDocument = TIdURI::URLDecode(target.substr(0, q));
  if (q != std::string::npos) {
    const std::string query = target.substr(q + 1);
    size_t at = 0;
    while (at <= query.size()) {
      size_t end = query.find('&', at);
      if (end == std::string::npos) end = query.size();
      const std::string pair = query.substr(at, end - at);
      if (!pair.empty()) {
        const auto eq = pair.find('=');
        const std::string name = TIdURI::URLDecode(pair.substr(0, eq), true);
        const std::string value =
            eq == std::string::npos ? std::string() : TIdURI::URLDecode(pair.substr(eq + 1), true);
        request.FParams.Add(name + "=" + value);
      }
      at = end + 1;
    }
  }
  // The query is left out of the log: it carries the authorization code.
  Log(false, method + " " + request.FDocument);

  const TklvWSHTTPServer* outer = tHandlingServer;
  tHandlingServer = this;
  try {
    if (OnCommandGet) OnCommandGet(this, request, response);
  } catch (...) {
    response.SetResponseNo(500);
    response.SetContentText("Internal error.");
  }
  tHandlingServer = outer;
  status = response.ResponseNo();
  body = response.ContentText();
  contentType = response.ContentType();
  Log(true, "HTTP " + std::to_string(status));
}

void TklvWSHTTPServer::Log(bool sent, const std::string& text) {
  if (!FLogFile.Enabled() || FLogFile.FileName().empty()) return;
  std::lock_guard l(FLogLock);
  try {
    TklvIdLogFileBase writer;
    writer.SetFilename(FLogFile.FileName());
    writer.SetActive(true);
    if (sent) writer.Send(text);
    else writer.Receive(text);
    writer.SetActive(false);
  } catch (...) {
    // A log that cannot be written does not stop the listener.
  }
}

} // namespace klv
