// HTTP client speed and memory on loopback:
//  - requests per second of TklvHTTPAPI_client.Get (a new connection per call) against raw
//    libcurl doing the same (a new handle, hence a new connection, per call);
//  - peak resident memory of a process uploading a 2 MB and a 200 MB file as multipart/form-data.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "http/klvHTTP_API.h"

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
