// HTTP client speed and memory on loopback:
//  - requests per second of TklvHTTPAPI_client.Get (a new connection per call) against raw
//    libcurl doing the same (a new handle, hence a new connection, per call);
//  - peak resident memory of a process uploading a 2 MB and a 200 MB file as multipart/form-data;
//  - multipart upload speed of TklvHTTPAPI_client against raw libcurl's MIME API, both into a
//    sink server that drops the body unparsed (a parsing server would cap both and hide the
//    difference), over a new connection per upload;
//  - TLS uploads of a 3-second 16 kHz recording to an HTTPS stand-in (TLS 1.3): the API client
//    trusting the system's authorities (plus the stand-in's) against the same upload trusting
//    one certificate, and against raw libcurl reading the authorities for every connection (as
//    the transport once did) or sharing one store; a new connection per upload, and the API
//    client keeping its connection.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http/klvHTTP_API.h"
#include "tests/support/klvTestHTTPS.h"

extern char** environ;

namespace {

struct TServer {
  httplib::Server Server;
  std::thread Thread;
  int Port = 0;
  TServer() {
    Server.Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(200, 'x'), "application/json");
    });
    Server.Post("/upload", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
      size_t total = 0; // bytes of the parts' data, read and dropped
      reader([](const httplib::MultipartFormData&) { return true; },
             [&](const char*, size_t len) {
               total += len;
               return true;
             });
      res.set_content(std::to_string(total), "text/plain");
    });
    Port = Server.bind_to_any_port("127.0.0.1");
    Thread = std::thread([this] { Server.listen_after_bind(); });
    while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TServer() {
    Server.stop();
    Thread.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(Port) + path; }
};

TServer& Server() {
  static TServer s;
  return s;
}

size_t Collect(char* ptr, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// A listening socket on a free port of 127.0.0.1; its port number goes to port.
int ListenOnLoopback(int& port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t l = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  listen(listener, 16);
  return listener;
}

// Reads each request's head and drops its body (by Content-Length), answers 200 and closes.
// TCP_NODELAY on, so the reply leaves at once.
struct TSinkServer {
  int Listen = -1;
  int Port = 0;
  std::atomic<bool> Stop{false};
  std::thread Thread;
  TSinkServer() {
    Listen = ListenOnLoopback(Port);
    Thread = std::thread([this] {
      std::vector<char> buf(1 << 20);
      while (!Stop) {
        const int c = accept(Listen, nullptr, nullptr);
        if (c < 0) continue;
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::string head;
        size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          head.append(buf.data(), static_cast<size_t>(n));
        }
        if (end != std::string::npos) {
          long long left = 0;
          for (const char* name : {"Content-Length:", "content-length:"})
            if (auto p = head.find(name); p != std::string::npos) left = std::atoll(head.c_str() + p + 15);
          if (head.find("100-continue") != std::string::npos)
            send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
          left -= static_cast<long long>(head.size() - end - 4);
          while (left > 0) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            left -= n;
          }
          const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
        }
        close(c);
      }
    });
  }
  ~TSinkServer() {
    Stop = true;
    shutdown(Listen, SHUT_RDWR);
    close(Listen);
    Thread.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port) + "/v1/audio/translations"; }
};

TSinkServer& Sink() {
  static TSinkServer s;
  return s;
}

// A 64 MiB file of random bytes (in the page cache after the first read).
const std::string& UploadFile() {
  static const std::string file = [] {
    const std::string name =
        (std::filesystem::temp_directory_path() / ("klv_bench_sink_" + std::to_string(getpid()) + ".wav")).string();
    std::FILE* f = std::fopen(name.c_str(), "wb");
    std::mt19937_64 rng(7);
    std::vector<uint64_t> block(1 << 17);
    for (int i = 0; i < 64; ++i) {
      for (auto& w : block) w = rng();
      std::fwrite(block.data(), sizeof(uint64_t), block.size(), f);
    }
    std::fclose(f);
    std::atexit([] {
      std::filesystem::remove(
          (std::filesystem::temp_directory_path() / ("klv_bench_sink_" + std::to_string(getpid()) + ".wav")));
    });
    return name;
  }();
  return file;
}

void BM_MultipartUploadToSink_klv(benchmark::State& state) {
  const std::string url = Sink().URL();
  const std::string& aFile = UploadFile();
  klv::TklvHTTPAPI_client client;
  for (auto _ : state) {
    klv::TIdMultiPartFormDataStream form;
    form.AddFormField("model", "whisper-1");
    form.AddFile("file", aFile);
    if (client.Post(url, "", nullptr, &form) != "ok") state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(aFile)));
}
BENCHMARK(BM_MultipartUploadToSink_klv)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The boundary check alone: the whole file searched once before sending.
void BM_MultipartBoundaryScan(benchmark::State& state) {
  const std::string& aFile = UploadFile();
  for (auto _ : state) {
    klv::TIdMultiPartFormDataStream form;
    form.AddFile("file", aFile);
    form.PrepareForSend();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(aFile)));
}
BENCHMARK(BM_MultipartBoundaryScan)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reading the body through the stream alone, in the transport's 64 KiB steps.
void BM_MultipartRead(benchmark::State& state) {
  const std::string& aFile = UploadFile();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    klv::TIdMultiPartFormDataStream form;
    form.AddFile("file", aFile);
    form.PrepareForSend();
    while (form.Read(buf.data(), static_cast<int64_t>(buf.size())) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(aFile)));
}
BENCHMARK(BM_MultipartRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MultipartUploadToSink_RawCurlMIME(benchmark::State& state) {
  const std::string url = Sink().URL();
  const std::string& aFile = UploadFile();
  for (auto _ : state) {
    std::string reply;
    CURL* e = curl_easy_init();
    curl_mime* mime = curl_mime_init(e);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "model");
    curl_mime_data(part, "whisper-1", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, aFile.c_str());
    curl_mime_type(part, "audio/x-wav");
    curl_slist* headers = curl_slist_append(nullptr, "Expect:"); // as the klv client sends it
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(e) != CURLE_OK || reply != "ok") state.SkipWithError("upload failed");
    curl_easy_cleanup(e);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(std::filesystem::file_size(aFile)));
}
BENCHMARK(BM_MultipartUploadToSink_RawCurlMIME)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_APIClientGet(benchmark::State& state) {
  const std::string url = Server().URL("/small");
  klv::TklvHTTPAPI_client client;
  for (auto _ : state) {
    std::string aReply = client.Get(url, nullptr);
    if (aReply.size() != 200) state.SkipWithError("wrong reply");
    benchmark::DoNotOptimize(aReply);
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_APIClientGet)->UseRealTime();

void BM_RawCurlGet(benchmark::State& state) {
  const std::string url = Server().URL("/small");
  for (auto _ : state) {
    std::string reply;
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "bench");
    if (curl_easy_perform(e) != CURLE_OK || reply.size() != 200) state.SkipWithError("request failed");
    curl_easy_cleanup(e);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawCurlGet)->UseRealTime();

// ---- TLS uploads ---------------------------------------------------------------------------

klvtest::THTTPSServer& TLSServer() {
  static klvtest::THTTPSServer s;
  return s;
}

// A 3-second 16 kHz mono 16-bit recording, as the translator uploads one utterance.
const std::string& UtteranceFile() {
  static const std::string file = [] {
    const std::string name =
        (std::filesystem::temp_directory_path() / ("klv_bench_utterance_" + std::to_string(getpid()) + ".wav"))
            .string();
    const uint32_t aData = 3 * 16000 * 2;
    auto le = [](uint32_t v, int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
      return s;
    };
    std::string pcm(aData, '\0');
    std::mt19937 rng(3);
    for (auto& c : pcm) c = static_cast<char>(rng() & 0x0F);
    std::ofstream(name, std::ios::binary)
        << "RIFF" << le(36 + aData, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2) << le(16000, 4)
        << le(32000, 4) << le(2, 2) << le(16, 2) << "data" << le(aData, 4) << pcm;
    std::atexit([] {
      std::filesystem::remove(std::filesystem::temp_directory_path() /
                              ("klv_bench_utterance_" + std::to_string(getpid()) + ".wav"));
    });
    return name;
  }();
  return file;
}

enum TTrust { trSystemBundle, trOneCertificate };

// The API client's upload: Arg 0 trusts the system's authorities and the stand-in's, Arg 1 the
// stand-in's certificate alone; Arg 2 of 1 keeps the connection between uploads.
void BM_TLSUpload_klv(benchmark::State& state) {
  const std::string url = "https://" + TLSServer().Host() + "/v1/audio/translations";
  klv::TklvHTTPAPI_client client;
  if (state.range(0) == trSystemBundle) client.TLSOptions().SetAdditionalRootCertFile(klvtest::PKI().CACert);
  else client.TLSOptions().SetRootCertFile(klvtest::PKI().CACert);
  if (state.range(1)) client.SetKeepConnections(true);
  for (auto _ : state) {
    klv::TIdMultiPartFormDataStream form;
    form.AddFormField("model", "whisper-1");
    form.AddFile("file", UtteranceFile());
    if (client.Post(url, "", nullptr, &form) != "{}") state.SkipWithError("upload failed");
  }
}
BENCHMARK(BM_TLSUpload_klv)
    ->ArgNames({"trust", "kept"})
    ->Args({trSystemBundle, 0})
    ->Args({trOneCertificate, 0})
    ->Args({trSystemBundle, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

X509_STORE* SharedBenchStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    X509_STORE_set_flags(s, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    char* file = nullptr;
    char* dir = nullptr;
    CURL* e = curl_easy_init();
    curl_easy_getinfo(e, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(e, CURLINFO_CAPATH, &dir);
    if (file) X509_STORE_load_file(s, file);
    if (dir) X509_STORE_load_path(s, dir);
    curl_easy_cleanup(e);
    X509_STORE_load_file(s, klvtest::PKI().CACert.c_str());
    return s;
  }();
  return store;
}

// Raw libcurl, a new handle (a new connection, a full handshake) per upload, trusting the
// system's authorities and the stand-in's: Arg 0 lets libcurl read them for every connection,
// Arg 1 hands every connection one store read once.
CURLcode AddStandInAuthority(CURL*, void* ctx, void*) {
  return X509_STORE_load_file(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx)), klvtest::PKI().CACert.c_str()) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}
CURLcode UseSharedStore(CURL*, void* ctx, void*) {
  X509_STORE_up_ref(SharedBenchStore());
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ctx), SharedBenchStore());
  return CURLE_OK;
}
void BM_TLSUpload_RawCurl(benchmark::State& state) {
  const std::string url = "https://" + TLSServer().Host() + "/v1/audio/translations";
  const bool shared = state.range(0) == 1;
  if (shared) SharedBenchStore();
  for (auto _ : state) {
    std::string reply;
    CURL* e = curl_easy_init();
    curl_mime* mime = curl_mime_init(e);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "model");
    curl_mime_data(part, "whisper-1", CURL_ZERO_TERMINATED);
    part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    curl_mime_filedata(part, UtteranceFile().c_str());
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    if (shared) {
      curl_easy_setopt(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, UseSharedStore);
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, AddStandInAuthority);
      curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    if (curl_easy_perform(e) != CURLE_OK || reply != "{}") state.SkipWithError("upload failed");
    curl_easy_cleanup(e);
    curl_mime_free(mime);
    curl_slist_free_all(headers);
  }
}
BENCHMARK(BM_TLSUpload_RawCurl)
    ->ArgName("shared_store")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// A TCP relay on 127.0.0.1 that delivers every byte a fixed time after it arrived, in each
// direction: a stand-in for the service's round trip. (A delay inside a network namespace of
// the kernel's own would do the same where its network emulation is available.)
struct TDelayRelay {
  int Listen = -1;
  int Port = 0;
  int TargetPort = 0;
  std::chrono::milliseconds OneWay;
  std::atomic<bool> Stop{false};
  std::thread Acceptor;
  std::mutex Lock;
  std::vector<std::thread> Pipes;

  TDelayRelay(int aTargetPort, std::chrono::milliseconds aOneWay) : TargetPort(aTargetPort), OneWay(aOneWay) {
    Listen = ListenOnLoopback(Port);
    Acceptor = std::thread([this] {
      while (!Stop) {
        const int c = accept(Listen, nullptr, nullptr);
        if (c < 0) continue;
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        b.sin_port = htons(static_cast<uint16_t>(TargetPort));
        std::this_thread::sleep_for(OneWay); // the connection's own round trip: SYN there ...
        if (connect(t, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
          close(c);
          close(t);
          continue;
        }
        std::this_thread::sleep_for(OneWay); // ... and SYN-ACK back
        int on = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(t, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard g(Lock);
        Pipes.emplace_back([this, c, t] { Pipe(c, t); });
        Pipes.emplace_back([this, c, t] { Pipe(t, c); });
      }
    });
  }
  // Moves bytes from From to To, each piece OneWay after it was read; shuts To down at the end.
  void Pipe(int from, int to) {
    struct TPiece {
      std::chrono::steady_clock::time_point Due;
      std::string Bytes;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<TPiece> queue;
    bool ended = false;
    std::thread sender([&] {
      std::unique_lock u(m);
      for (;;) {
        cv.wait(u, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        TPiece p = std::move(queue.front());
        queue.pop_front();
        u.unlock();
        std::this_thread::sleep_until(p.Due);
        send(to, p.Bytes.data(), p.Bytes.size(), MSG_NOSIGNAL);
        u.lock();
      }
      shutdown(to, SHUT_WR);
    });
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = recv(from, buf.data(), buf.size(), 0);
      std::lock_guard g(m);
      if (n <= 0) {
        ended = true;
        cv.notify_one();
        break;
      }
      queue.push_back({std::chrono::steady_clock::now() + OneWay, std::string(buf.data(), static_cast<size_t>(n))});
      cv.notify_one();
    }
    sender.join();
  }
  ~TDelayRelay() {
    Stop = true;
    shutdown(Listen, SHUT_RDWR);
    close(Listen);
    Acceptor.join();
    for (auto& p : Pipes) p.detach(); // they end with their connections
  }
};

// The HTTPS stand-in behind the delay relay: it reads the multipart upload and answers "{}", as
// TLSServer() does, but keeps a connection for as many requests as the service does. httplib's
// servers close a connection after its fifth request by default, which would open a new
// connection (two more round trips over the relay) for one upload in five of the kept arm.
// Records the client port of every request, so a run can tell how many connections it used.
struct TKeptHTTPSServer {
  httplib::SSLServer Server{klvtest::PKI().ServerCert.c_str(), klvtest::PKI().ServerKey.c_str()};
  std::thread Thread;
  int Port = 0;
  std::mutex Lock;
  std::vector<int> RemotePorts;
  TKeptHTTPSServer() {
    Server.Post(
        ".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
          {
            std::lock_guard g(Lock);
            RemotePorts.push_back(req.remote_port);
          }
          res.set_content("{}", "application/json");
        });
    Server.set_keep_alive_max_count(1000000);
    Server.set_tcp_nodelay(true);
    Port = Server.bind_to_any_port("127.0.0.1");
    Thread = std::thread([this] { Server.listen_after_bind(); });
    while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TKeptHTTPSServer() {
    Server.stop();
    Thread.join();
  }
  // The connections used by the requests from the First-th on.
  size_t Connections(size_t first) {
    std::lock_guard g(Lock);
    return std::set<int>(RemotePorts.begin() + static_cast<std::ptrdiff_t>(first), RemotePorts.end()).size();
  }
  size_t Requests() {
    std::lock_guard g(Lock);
    return RemotePorts.size();
  }
};

// From the end of an utterance to its text over a 50 ms round trip: the upload of the recording
// and the reply, Arg 0 over a new connection per call (the translations road), Arg 1 over the
// client's kept connection (the newer roads). Reports the connections the timed uploads used.
void BM_UtteranceToTextOver50msRoundTrip(benchmark::State& state) {
  static TKeptHTTPSServer target;
  static TDelayRelay relay(target.Port, std::chrono::milliseconds(25));
  const std::string url = "https://127.0.0.1:" + std::to_string(relay.Port) + "/v1/audio/transcriptions";
  klv::TklvHTTPAPI_client client;
  client.TLSOptions().SetAdditionalRootCertFile(klvtest::PKI().CACert);
  client.SetKeepConnections(state.range(0) == 1);
  auto upload = [&] {
    klv::TIdMultiPartFormDataStream form;
    form.AddFormField("model", "whisper-1");
    form.AddFile("file", UtteranceFile());
    return client.Post(url, "", nullptr, &form);
  };
  upload(); // the kept connection is open before the first utterance, as after the first one
  const size_t first = target.Requests();
  for (auto _ : state)
    if (upload() != "{}") state.SkipWithError("upload failed");
  state.counters["connections"] = static_cast<double>(target.Connections(first));
}
BENCHMARK(BM_UtteranceToTextOver50msRoundTrip)
    ->ArgName("kept")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same upload by the official OpenAI Node SDK (one client, its keep-alive agent), run by
// node in a child process against the same stand-in; the package is installed into the build's
// bench folder on first use. Reports the SDK's mean milliseconds per upload as node_ms.
void BM_TLSUpload_NodeSDK(benchmark::State& state) {
  const std::string dir = KLV_BENCH_NODE_DIR;
  const std::string script = std::string(KLV_BENCH_SOURCE_DIR) + "/node/sdk_upload.mjs";
  if (!std::filesystem::exists(dir + "/node_modules/openai")) {
    const std::string aInstall =
        "npm install --no-save --no-audit --no-fund --prefix '" + dir + "' openai@7.74.1 >/dev/null 2>&1";
    if (std::system(aInstall.c_str()) != 0) {
      state.SkipWithError("npm install openai failed");
      return;
    }
  }
  double mean = 0;
  for (auto _ : state) {
    const std::string command = "cd '" + dir + "' && NODE_EXTRA_CA_CERTS='" + klvtest::PKI().CACert + "' node '" +
                                script + "' https://" + TLSServer().Host() + "/v1 '" + UtteranceFile() + "' 100";
    std::FILE* p = popen(command.c_str(), "r");
    char line[64] = {};
    if (!p || !std::fgets(line, sizeof line, p)) state.SkipWithError("node failed");
    if (p && pclose(p) != 0) state.SkipWithError("node failed");
    mean = std::atof(line);
  }
  state.counters["node_ms"] = mean;
}
BENCHMARK(BM_TLSUpload_NodeSDK)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Uploads a sparse file of the given size in a child process of this program and reports the
// child's peak resident memory.
void BM_MultipartUploadPeakMemory(benchmark::State& state) {
  const auto mb = state.range(0);
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("klv_bench_upload_" + std::to_string(getpid()) + "_" + std::to_string(mb) + ".wav"))
                               .string();
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fclose(f);
  }
  std::filesystem::resize_file(file, static_cast<uintmax_t>(mb) * 1024 * 1024);
  double peakMb = 0;
  for (auto _ : state) {
    int aPipe[2];
    if (pipe(aPipe) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aPipe[1], 1);
    std::string aSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string mode = "--upload-child", url = Server().URL("/upload");
    char* argv[] = {aSelf.data(), mode.data(), url.data(), const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn(&pid, aSelf.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(aPipe[1]);
    char buf[64] = {};
    const ssize_t n = read(aPipe[0], buf, sizeof buf - 1);
    close(aPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0 || status != 0) state.SkipWithError("upload child failed");
    peakMb = std::atof(buf) / 1024.0;
  }
  state.counters["peak_rss_MB"] = peakMb;
  state.counters["file_MB"] = static_cast<double>(mb);
  std::filesystem::remove(file);
}
BENCHMARK(BM_MultipartUploadPeakMemory)->Arg(2)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int UploadChild(const std::string& url, const std::string& aFile) {
  klv::TklvHTTPAPI_client client;
  klv::TIdMultiPartFormDataStream form;
  form.AddFile("file", aFile);
  form.AddFormField("model", "whisper-1");
  const std::string reply = client.Post(url, "", nullptr, &form);
  if (std::stoll(reply) != static_cast<long long>(std::filesystem::file_size(aFile)) + 9)
    return 1; // file + "whisper-1"
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%ld\n", usage.ru_maxrss); // kilobytes
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--upload-child") return UploadChild(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
