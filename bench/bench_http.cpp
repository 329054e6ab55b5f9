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
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
    Server.Get("/small", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content(std::string(200, 'x'), "application/json");
    });
    Server.Post("/upload", [](const httplib::Request&, httplib::Response& Res, const httplib::ContentReader& Reader) {
      size_t Total = 0; // bytes of the parts' data, read and dropped
      Reader([](const httplib::MultipartFormData&) { return true; },
             [&](const char*, size_t Len) {
               Total += Len;
               return true;
             });
      Res.set_content(std::to_string(Total), "text/plain");
    });
    Port = Server.bind_to_any_port("127.0.0.1");
    Thread = std::thread([this] { Server.listen_after_bind(); });
    while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TServer() {
    Server.stop();
    Thread.join();
  }
  std::string URL(const std::string& Path) const { return "http://127.0.0.1:" + std::to_string(Port) + Path; }
};

TServer& Server() {
  static TServer S;
  return S;
}

size_t Collect(char* Ptr, size_t Size, size_t N, void* User) {
  static_cast<std::string*>(User)->append(Ptr, Size * N);
  return Size * N;
}

// Reads each request's head and drops its body (by Content-Length), answers 200 and closes.
// TCP_NODELAY on, so the reply leaves at once.
struct TSinkServer {
  int Listen = -1;
  int Port = 0;
  std::atomic<bool> Stop{false};
  std::thread Thread;
  TSinkServer() {
    Listen = socket(AF_INET, SOCK_STREAM, 0);
    int One = 1;
    setsockopt(Listen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    socklen_t L = sizeof A;
    getsockname(Listen, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    listen(Listen, 16);
    Thread = std::thread([this] {
      std::vector<char> Buf(1 << 20);
      while (!Stop) {
        const int C = accept(Listen, nullptr, nullptr);
        if (C < 0) continue;
        int On = 1;
        setsockopt(C, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
        std::string Head;
        size_t End = std::string::npos;
        while ((End = Head.find("\r\n\r\n")) == std::string::npos) {
          const ssize_t N = recv(C, Buf.data(), Buf.size(), 0);
          if (N <= 0) break;
          Head.append(Buf.data(), static_cast<size_t>(N));
        }
        if (End != std::string::npos) {
          long long Left = 0;
          for (const char* Name : {"Content-Length:", "content-length:"})
            if (auto P = Head.find(Name); P != std::string::npos) Left = std::atoll(Head.c_str() + P + 15);
          if (Head.find("100-continue") != std::string::npos) send(C, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
          Left -= static_cast<long long>(Head.size() - End - 4);
          while (Left > 0) {
            const ssize_t N = recv(C, Buf.data(), Buf.size(), 0);
            if (N <= 0) break;
            Left -= N;
          }
          const char Reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          send(C, Reply, sizeof Reply - 1, MSG_NOSIGNAL);
        }
        close(C);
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
  static TSinkServer S;
  return S;
}

// A 64 MiB file of random bytes (in the page cache after the first read).
const std::string& UploadFile() {
  static const std::string File = [] {
    const std::string Name = (std::filesystem::temp_directory_path() /
                              ("klv_bench_sink_" + std::to_string(getpid()) + ".wav")).string();
    std::FILE* F = std::fopen(Name.c_str(), "wb");
    std::mt19937_64 Rng(7);
    std::vector<uint64_t> Block(1 << 17);
    for (int I = 0; I < 64; ++I) {
      for (auto& W : Block) W = Rng();
      std::fwrite(Block.data(), sizeof(uint64_t), Block.size(), F);
    }
    std::fclose(F);
    std::atexit([] { std::filesystem::remove((std::filesystem::temp_directory_path() /
                                              ("klv_bench_sink_" + std::to_string(getpid()) + ".wav"))); });
    return Name;
  }();
  return File;
}

void BM_MultipartUploadToSink_klv(benchmark::State& State) {
  const std::string URL = Sink().URL();
  const std::string& File = UploadFile();
  klv::TklvHTTPAPI_client Client;
  for (auto _ : State) {
    klv::TIdMultiPartFormDataStream Form;
    Form.AddFormField("model", "whisper-1");
    Form.AddFile("file", File);
    if (Client.Post(URL, "", nullptr, &Form) != "ok") State.SkipWithError("upload failed");
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(std::filesystem::file_size(File)));
}
BENCHMARK(BM_MultipartUploadToSink_klv)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The boundary check alone: the whole file searched once before sending.
void BM_MultipartBoundaryScan(benchmark::State& State) {
  const std::string& File = UploadFile();
  for (auto _ : State) {
    klv::TIdMultiPartFormDataStream Form;
    Form.AddFile("file", File);
    Form.PrepareForSend();
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(std::filesystem::file_size(File)));
}
BENCHMARK(BM_MultipartBoundaryScan)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reading the body through the stream alone, in the transport's 64 KiB steps.
void BM_MultipartRead(benchmark::State& State) {
  const std::string& File = UploadFile();
  std::vector<char> Buf(65536);
  for (auto _ : State) {
    klv::TIdMultiPartFormDataStream Form;
    Form.AddFile("file", File);
    Form.PrepareForSend();
    while (Form.Read(Buf.data(), static_cast<int64_t>(Buf.size())) > 0) {
    }
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(std::filesystem::file_size(File)));
}
BENCHMARK(BM_MultipartRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MultipartUploadToSink_RawCurlMIME(benchmark::State& State) {
  const std::string URL = Sink().URL();
  const std::string& File = UploadFile();
  for (auto _ : State) {
    std::string Reply;
    CURL* E = curl_easy_init();
    curl_mime* Mime = curl_mime_init(E);
    curl_mimepart* Part = curl_mime_addpart(Mime);
    curl_mime_name(Part, "model");
    curl_mime_data(Part, "whisper-1", CURL_ZERO_TERMINATED);
    Part = curl_mime_addpart(Mime);
    curl_mime_name(Part, "file");
    curl_mime_filedata(Part, File.c_str());
    curl_mime_type(Part, "audio/x-wav");
    curl_slist* Headers = curl_slist_append(nullptr, "Expect:"); // as the klv client sends it
    curl_easy_setopt(E, CURLOPT_URL, URL.c_str());
    curl_easy_setopt(E, CURLOPT_MIMEPOST, Mime);
    curl_easy_setopt(E, CURLOPT_HTTPHEADER, Headers);
    curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(E, CURLOPT_WRITEDATA, &Reply);
    if (curl_easy_perform(E) != CURLE_OK || Reply != "ok") State.SkipWithError("upload failed");
    curl_easy_cleanup(E);
    curl_mime_free(Mime);
    curl_slist_free_all(Headers);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * static_cast<int64_t>(std::filesystem::file_size(File)));
}
BENCHMARK(BM_MultipartUploadToSink_RawCurlMIME)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);


void BM_APIClientGet(benchmark::State& State) {
  const std::string URL = Server().URL("/small");
  klv::TklvHTTPAPI_client Client;
  for (auto _ : State) {
    std::string Reply = Client.Get(URL, nullptr);
    if (Reply.size() != 200) State.SkipWithError("wrong reply");
    benchmark::DoNotOptimize(Reply);
  }
  State.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_APIClientGet)->UseRealTime();

void BM_RawCurlGet(benchmark::State& State) {
  const std::string URL = Server().URL("/small");
  for (auto _ : State) {
    std::string Reply;
    CURL* E = curl_easy_init();
    curl_easy_setopt(E, CURLOPT_URL, URL.c_str());
    curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(E, CURLOPT_WRITEDATA, &Reply);
    curl_easy_setopt(E, CURLOPT_USERAGENT, "bench");
    if (curl_easy_perform(E) != CURLE_OK || Reply.size() != 200) State.SkipWithError("request failed");
    curl_easy_cleanup(E);
    benchmark::DoNotOptimize(Reply);
  }
  State.counters["requests_per_second"] = benchmark::Counter(static_cast<double>(State.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawCurlGet)->UseRealTime();

// ---- TLS uploads ---------------------------------------------------------------------------

klvtest::THTTPSServer& TLSServer() {
  static klvtest::THTTPSServer S;
  return S;
}

// A 3-second 16 kHz mono 16-bit recording, as the translator uploads one utterance.
const std::string& UtteranceFile() {
  static const std::string File = [] {
    const std::string Name = (std::filesystem::temp_directory_path() /
                              ("klv_bench_utterance_" + std::to_string(getpid()) + ".wav")).string();
    const uint32_t Data = 3 * 16000 * 2;
    auto LE = [](uint32_t V, int N) {
      std::string S;
      for (int I = 0; I < N; ++I) S += static_cast<char>((V >> (8 * I)) & 0xFF);
      return S;
    };
    std::string PCM(Data, '\0');
    std::mt19937 Rng(3);
    for (auto& C : PCM) C = static_cast<char>(Rng() & 0x0F);
    std::ofstream(Name, std::ios::binary) << "RIFF" << LE(36 + Data, 4) << "WAVEfmt " << LE(16, 4) << LE(1, 2)
                                          << LE(1, 2) << LE(16000, 4) << LE(32000, 4) << LE(2, 2) << LE(16, 2)
                                          << "data" << LE(Data, 4) << PCM;
    std::atexit([] {
      std::filesystem::remove(std::filesystem::temp_directory_path() /
                              ("klv_bench_utterance_" + std::to_string(getpid()) + ".wav"));
    });
    return Name;
  }();
  return File;
}

enum TTrust { trSystemBundle, trOneCertificate };

// The API client's upload: Arg 0 trusts the system's authorities and the stand-in's, Arg 1 the
// stand-in's certificate alone; Arg 2 of 1 keeps the connection between uploads.
void BM_TLSUpload_klv(benchmark::State& State) {
  const std::string URL = "https://" + TLSServer().Host() + "/v1/audio/translations";
  klv::TklvHTTPAPI_client Client;
  if (State.range(0) == trSystemBundle) Client.TLSOptions().SetAdditionalRootCertFile(klvtest::PKI().CACert);
  else Client.TLSOptions().SetRootCertFile(klvtest::PKI().CACert);
  if (State.range(1)) Client.SetKeepConnections(true);
  for (auto _ : State) {
    klv::TIdMultiPartFormDataStream Form;
    Form.AddFormField("model", "whisper-1");
    Form.AddFile("file", UtteranceFile());
    if (Client.Post(URL, "", nullptr, &Form) != "{}") State.SkipWithError("upload failed");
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
  static X509_STORE* Store = [] {
    X509_STORE* S = X509_STORE_new();
    X509_STORE_set_flags(S, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    char* File = nullptr;
    char* Dir = nullptr;
    CURL* E = curl_easy_init();
    curl_easy_getinfo(E, CURLINFO_CAINFO, &File);
    curl_easy_getinfo(E, CURLINFO_CAPATH, &Dir);
    if (File) X509_STORE_load_file(S, File);
    if (Dir) X509_STORE_load_path(S, Dir);
    curl_easy_cleanup(E);
    X509_STORE_load_file(S, klvtest::PKI().CACert.c_str());
    return S;
  }();
  return Store;
}

// Raw libcurl, a new handle (a new connection, a full handshake) per upload, trusting the
// system's authorities and the stand-in's: Arg 0 lets libcurl read them for every connection,
// Arg 1 hands every connection one store read once.
CURLcode AddStandInAuthority(CURL*, void* Ctx, void*) {
  return X509_STORE_load_file(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(Ctx)), klvtest::PKI().CACert.c_str()) == 1
             ? CURLE_OK
             : CURLE_SSL_CACERT_BADFILE;
}
CURLcode UseSharedStore(CURL*, void* Ctx, void*) {
  X509_STORE_up_ref(SharedBenchStore());
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(Ctx), SharedBenchStore());
  return CURLE_OK;
}
void BM_TLSUpload_RawCurl(benchmark::State& State) {
  const std::string URL = "https://" + TLSServer().Host() + "/v1/audio/translations";
  const bool Shared = State.range(0) == 1;
  if (Shared) SharedBenchStore();
  for (auto _ : State) {
    std::string Reply;
    CURL* E = curl_easy_init();
    curl_mime* Mime = curl_mime_init(E);
    curl_mimepart* Part = curl_mime_addpart(Mime);
    curl_mime_name(Part, "model");
    curl_mime_data(Part, "whisper-1", CURL_ZERO_TERMINATED);
    Part = curl_mime_addpart(Mime);
    curl_mime_name(Part, "file");
    curl_mime_filedata(Part, UtteranceFile().c_str());
    curl_slist* Headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(E, CURLOPT_URL, URL.c_str());
    curl_easy_setopt(E, CURLOPT_MIMEPOST, Mime);
    curl_easy_setopt(E, CURLOPT_HTTPHEADER, Headers);
    curl_easy_setopt(E, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(E, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(E, CURLOPT_WRITEDATA, &Reply);
    if (Shared) {
      curl_easy_setopt(E, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      curl_easy_setopt(E, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
      curl_easy_setopt(E, CURLOPT_SSL_CTX_FUNCTION, UseSharedStore);
    } else {
      curl_easy_setopt(E, CURLOPT_SSL_CTX_FUNCTION, AddStandInAuthority);
      curl_easy_setopt(E, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    }
    if (curl_easy_perform(E) != CURLE_OK || Reply != "{}") State.SkipWithError("upload failed");
    curl_easy_cleanup(E);
    curl_mime_free(Mime);
    curl_slist_free_all(Headers);
  }
}
BENCHMARK(BM_TLSUpload_RawCurl)->ArgName("shared_store")->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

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
    Listen = socket(AF_INET, SOCK_STREAM, 0);
    int One = 1;
    setsockopt(Listen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Listen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    socklen_t L = sizeof A;
    getsockname(Listen, reinterpret_cast<sockaddr*>(&A), &L);
    Port = ntohs(A.sin_port);
    listen(Listen, 16);
    Acceptor = std::thread([this] {
      while (!Stop) {
        const int C = accept(Listen, nullptr, nullptr);
        if (C < 0) continue;
        const int T = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in B{};
        B.sin_family = AF_INET;
        B.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        B.sin_port = htons(static_cast<uint16_t>(TargetPort));
        std::this_thread::sleep_for(OneWay); // the connection's own round trip: SYN there ...
        if (connect(T, reinterpret_cast<sockaddr*>(&B), sizeof B) != 0) {
          close(C);
          close(T);
          continue;
        }
        std::this_thread::sleep_for(OneWay); // ... and SYN-ACK back
        int On = 1;
        setsockopt(C, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
        setsockopt(T, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
        std::lock_guard G(Lock);
        Pipes.emplace_back([this, C, T] { Pipe(C, T); });
        Pipes.emplace_back([this, C, T] { Pipe(T, C); });
      }
    });
  }
  // Moves bytes from From to To, each piece OneWay after it was read; shuts To down at the end.
  void Pipe(int From, int To) {
    struct TPiece {
      std::chrono::steady_clock::time_point Due;
      std::string Bytes;
    };
    std::mutex M;
    std::condition_variable CV;
    std::deque<TPiece> Queue;
    bool Ended = false;
    std::thread Sender([&] {
      std::unique_lock U(M);
      for (;;) {
        CV.wait(U, [&] { return Ended || !Queue.empty(); });
        if (Queue.empty()) break;
        TPiece P = std::move(Queue.front());
        Queue.pop_front();
        U.unlock();
        std::this_thread::sleep_until(P.Due);
        send(To, P.Bytes.data(), P.Bytes.size(), MSG_NOSIGNAL);
        U.lock();
      }
      shutdown(To, SHUT_WR);
    });
    std::vector<char> Buf(1 << 16);
    for (;;) {
      const ssize_t N = recv(From, Buf.data(), Buf.size(), 0);
      std::lock_guard G(M);
      if (N <= 0) {
        Ended = true;
        CV.notify_one();
        break;
      }
      Queue.push_back({std::chrono::steady_clock::now() + OneWay, std::string(Buf.data(), static_cast<size_t>(N))});
      CV.notify_one();
    }
    Sender.join();
  }
  ~TDelayRelay() {
    Stop = true;
    shutdown(Listen, SHUT_RDWR);
    close(Listen);
    Acceptor.join();
    for (auto& P : Pipes) P.detach(); // they end with their connections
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
    Server.Post(".*", [this](const httplib::Request& Req, httplib::Response& Res, const httplib::ContentReader& Reader) {
      Reader([](const httplib::MultipartFormData&) { return true; }, [](const char*, size_t) { return true; });
      {
        std::lock_guard G(Lock);
        RemotePorts.push_back(Req.remote_port);
      }
      Res.set_content("{}", "application/json");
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
  size_t Connections(size_t First) {
    std::lock_guard G(Lock);
    return std::set<int>(RemotePorts.begin() + static_cast<std::ptrdiff_t>(First), RemotePorts.end()).size();
  }
  size_t Requests() {
    std::lock_guard G(Lock);
    return RemotePorts.size();
  }
};

// From the end of an utterance to its text over a 50 ms round trip: the upload of the recording
// and the reply, Arg 0 over a new connection per call (the translations road), Arg 1 over the
// client's kept connection (the newer roads). Reports the connections the timed uploads used.
void BM_UtteranceToTextOver50msRoundTrip(benchmark::State& State) {
  static TKeptHTTPSServer Target;
  static TDelayRelay Relay(Target.Port, std::chrono::milliseconds(25));
  const std::string URL = "https://127.0.0.1:" + std::to_string(Relay.Port) + "/v1/audio/transcriptions";
  klv::TklvHTTPAPI_client Client;
  Client.TLSOptions().SetAdditionalRootCertFile(klvtest::PKI().CACert);
  Client.SetKeepConnections(State.range(0) == 1);
  auto Upload = [&] {
    klv::TIdMultiPartFormDataStream Form;
    Form.AddFormField("model", "whisper-1");
    Form.AddFile("file", UtteranceFile());
    return Client.Post(URL, "", nullptr, &Form);
  };
  Upload(); // the kept connection is open before the first utterance, as after the first one
  const size_t First = Target.Requests();
  for (auto _ : State)
    if (Upload() != "{}") State.SkipWithError("upload failed");
  State.counters["connections"] = static_cast<double>(Target.Connections(First));
}
BENCHMARK(BM_UtteranceToTextOver50msRoundTrip)->ArgName("kept")->Arg(0)->Arg(1)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same upload by the official OpenAI Node SDK (one client, its keep-alive agent), run by
// node in a child process against the same stand-in; the package is installed into the build's
// bench folder on first use. Reports the SDK's mean milliseconds per upload as node_ms.
void BM_TLSUpload_NodeSDK(benchmark::State& State) {
  const std::string Dir = KLV_BENCH_NODE_DIR;
  const std::string Script = std::string(KLV_BENCH_SOURCE_DIR) + "/node/sdk_upload.mjs";
  if (!std::filesystem::exists(Dir + "/node_modules/openai")) {
    const std::string Install = "npm install --no-save --no-audit --no-fund --prefix '" + Dir + "' openai@7.74.1 >/dev/null 2>&1";
    if (std::system(Install.c_str()) != 0) {
      State.SkipWithError("npm install openai failed");
      return;
    }
  }
  double Mean = 0;
  for (auto _ : State) {
    const std::string Command = "cd '" + Dir + "' && NODE_EXTRA_CA_CERTS='" + klvtest::PKI().CACert + "' node '" + Script +
                                "' https://" + TLSServer().Host() + "/v1 '" + UtteranceFile() + "' 100";
    std::FILE* P = popen(Command.c_str(), "r");
    char Line[64] = {};
    if (!P || !std::fgets(Line, sizeof Line, P)) State.SkipWithError("node failed");
    if (P && pclose(P) != 0) State.SkipWithError("node failed");
    Mean = std::atof(Line);
  }
  State.counters["node_ms"] = Mean;
}
BENCHMARK(BM_TLSUpload_NodeSDK)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Uploads a sparse file of the given size in a child process of this program and reports the
// child's peak resident memory.
void BM_MultipartUploadPeakMemory(benchmark::State& State) {
  const auto MB = State.range(0);
  const std::string File = (std::filesystem::temp_directory_path() /
                            ("klv_bench_upload_" + std::to_string(getpid()) + "_" + std::to_string(MB) + ".wav")).string();
  { std::FILE* F = std::fopen(File.c_str(), "wb"); std::fclose(F); }
  std::filesystem::resize_file(File, static_cast<uintmax_t>(MB) * 1024 * 1024);
  double PeakMB = 0;
  for (auto _ : State) {
    int Pipe[2];
    if (pipe(Pipe) != 0) State.SkipWithError("pipe");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string Mode = "--upload-child", URL = Server().URL("/upload");
    char* Argv[] = {Self.data(), Mode.data(), URL.data(), const_cast<char*>(File.c_str()), nullptr};
    pid_t Pid = 0;
    posix_spawn(&Pid, Self.c_str(), &Actions, nullptr, Argv, environ);
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    char Buf[64] = {};
    const ssize_t N = read(Pipe[0], Buf, sizeof Buf - 1);
    close(Pipe[0]);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    if (N <= 0 || Status != 0) State.SkipWithError("upload child failed");
    PeakMB = std::atof(Buf) / 1024.0;
  }
  State.counters["peak_rss_MB"] = PeakMB;
  State.counters["file_MB"] = static_cast<double>(MB);
  std::filesystem::remove(File);
}
BENCHMARK(BM_MultipartUploadPeakMemory)->Arg(2)->Arg(200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int UploadChild(const std::string& URL, const std::string& File) {
  klv::TklvHTTPAPI_client Client;
  klv::TIdMultiPartFormDataStream Form;
  Form.AddFile("file", File);
  Form.AddFormField("model", "whisper-1");
  const std::string Reply = Client.Post(URL, "", nullptr, &Form);
  if (std::stoll(Reply) != static_cast<long long>(std::filesystem::file_size(File)) + 9) return 1; // file + "whisper-1"
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  std::printf("%ld\n", Usage.ru_maxrss); // kilobytes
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
