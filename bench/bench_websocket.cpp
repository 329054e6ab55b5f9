// WebSocket client and realtime translation session on loopback, each beside its peer:
//  - RoundTrip4KiB: a 4 KiB text message sent and its echo received over ws:// on 127.0.0.1,
//    one at a time: TklvWebSocketClient (Send, then wait for OnMessage on the worker thread)
//    against a minimal synchronous Beast client doing the same exchange. Both talk to the same
//    Beast echo server, which runs on a thread of this program. RoundTrip4KiB_klvChained sends
//    each next message from OnMessage, which leaves out the hand-off to the waiting thread.
//  - RealtimeStreaming: a realtime translation session fed 100 ms blocks of 24 kHz audio at
//    real-time pace for KLV_BENCH_STREAM_SECONDS (default 60) against a stand-in of the service
//    (TLS, as the session always uses wss://) that runs in a child process of this program, so
//    the CPU time counted here is the session's alone. The stand-in answers session.created,
//    session.updated and session.closed, and a small transcript delta for every audio message.
//    Reported: CPU time of this process as a share of one core, and the time from AppendAudio
//    to the stand-in holding the whole message (CLOCK_MONOTONIC on both sides; each block
//    carries its number in its first sample).
//
// Figures on the 2-core build machine with other builds running (load 2-5), RelWithDebInfo:
//  - klv_bench_websocket --benchmark_filter=RoundTrip --benchmark_repetitions=10
//      --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
//    medians of four runs, round trips per second against Beast: klv 0.29-0.49x (time per round
//    trip 2.0-3.4x), klvChained 0.33-0.69x. The difference is the hand-off between threads: per
//    round trip the client makes 3 futex, 4 epoll_wait and 2 timerfd_settime calls (the stall
//    timer) more than the synchronous client, which simply blocks in recvmsg (strace -f -c).
//  - klv_bench_websocket --benchmark_filter=RealtimeStreaming (60 s, two runs): 0.43-0.50 % of
//    one core; AppendAudio to the stand-in holding the message: median 0.31-0.36 ms, p99
//    3.2-3.8 ms. With KLV_BENCH_STREAM_SECONDS=10: 0.52 %, median 0.36 ms, p99 4.2 ms.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/klvNet_WebSocket.h"
#include "openai/klvHTTP_API_OpenAI_Realtime.h"
#include "tests/support/klvTestPKI.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// ---- round trip of a 4 KiB message ------------------------------------------------------------

// Echoes every message as it came, on a thread of its own; one Beast session per connection.
class TEchoServer {
public:
  TEchoServer() : FAcceptor(FIo, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    FThread = std::thread([this] { FIo.run(); });
  }
  ~TEchoServer() {
    FIo.stop();
    FThread.join();
  }
  unsigned short Port() const { return FAcceptor.local_endpoint().port(); }

private:
  struct TSession : std::enable_shared_from_this<TSession> {
    websocket::stream<beast::tcp_stream> WS;
    beast::flat_buffer Buffer;
    explicit TSession(tcp::socket socket) : WS(std::move(socket)) {}
    void Start() {
      beast::get_lowest_layer(WS).socket().set_option(tcp::no_delay(true));
      WS.async_accept([self = shared_from_this()](const error_code& ec) {
        if (!ec) self->Read();
      });
    }
    void Read() {
      WS.async_read(Buffer, [self = shared_from_this()](const error_code& ec, std::size_t) {
        if (ec) return;
        self->WS.text(self->WS.got_text());
        self->WS.async_write(self->Buffer.data(), [self](const error_code& ec2, std::size_t) {
          if (ec2) return;
          self->Buffer.clear();
          self->Read();
        });
      });
    }
  };

  void Accept() {
    FAcceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      if (ec) return;
      std::make_shared<TSession>(std::move(socket))->Start();
      Accept();
    });
  }

  asio::io_context FIo;
  tcp::acceptor FAcceptor;
  std::thread FThread;
};

TEchoServer& EchoServer() {
  static TEchoServer s;
  return s;
}

const std::string& Message4KiB() {
  static const std::string m = [] {
    std::string s(4096, ' ');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  return m;
}

void SetRoundTripCounters(benchmark::State& state, int perIteration = 1) {
  const auto roundTrips = static_cast<double>(state.iterations() * perIteration);
  state.counters["round_trips_per_second"] = benchmark::Counter(roundTrips, benchmark::Counter::kIsRate);
}

void RoundTrip4KiB_klv(benchmark::State& state) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(EchoServer().Port()) + "/";
  const std::string& message = Message4KiB();
  std::mutex lock;
  std::condition_variable arrived;
  bool got = false;
  std::size_t gotSize = 0;
  klv::TklvWebSocketClient client;
  client.Options().UseEnvironmentProxy = false;
  client.OnMessage = [&](klv::TObject*, const std::string& data, bool) {
    {
      std::lock_guard<std::mutex> g(lock);
      got = true;
      gotSize = data.size();
    }
    arrived.notify_one();
  };
  try {
    client.Connect(url);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    if (!client.Send(message)) {
      state.SkipWithError("Send refused");
      break;
    }
    std::unique_lock<std::mutex> l(lock);
    arrived.wait(l, [&] { return got; });
    got = false;
    if (gotSize != message.size()) {
      state.SkipWithError("wrong echo");
      break;
    }
  }
  client.Close();
  client.WaitClosed(5000);
  SetRoundTripCounters(state);
}
BENCHMARK(RoundTrip4KiB_klv)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The client's own share of a round trip: each echo's OnMessage sends the next message on the
// worker thread, so the benchmark's thread is woken once per batch of 100 round trips instead
// of once per round trip.
void RoundTrip4KiB_klvChained(benchmark::State& state) {
  constexpr int kBatch = 100;
  const std::string url = "ws://127.0.0.1:" + std::to_string(EchoServer().Port()) + "/";
  const std::string& message = Message4KiB();
  std::mutex lock;
  std::condition_variable arrived;
  std::atomic<int> left{0};
  std::atomic<bool> aWrong{false};
  klv::TklvWebSocketClient client;
  client.Options().UseEnvironmentProxy = false;
  client.OnMessage = [&](klv::TObject*, const std::string& data, bool) {
    if (data.size() != message.size()) aWrong = true;
    if (--left > 0 && !aWrong) {
      client.Send(message);
      return;
    }
    std::lock_guard<std::mutex> g(lock);
    left = 0;
    arrived.notify_one();
  };
  try {
    client.Connect(url);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  for (auto _ : state) {
    std::unique_lock<std::mutex> l(lock);
    left = kBatch;
    client.Send(message);
    arrived.wait(l, [&] { return left == 0; });
    if (aWrong) {
      state.SkipWithError("wrong echo");
      break;
    }
  }
  client.Close();
  client.WaitClosed(5000);
  SetRoundTripCounters(state, kBatch);
}
BENCHMARK(RoundTrip4KiB_klvChained)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The same exchange with Beast's synchronous calls on the benchmark's thread.
void RoundTrip4KiB_Beast(benchmark::State& state) {
  const unsigned short port = EchoServer().Port();
  const std::string& message = Message4KiB();
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::flat_buffer aBuffer;
  try {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.text(true);
    for (auto _ : state) {
      ws.write(asio::buffer(message));
      ws.read(aBuffer);
      if (aBuffer.size() != message.size()) {
        state.SkipWithError("wrong echo");
        break;
      }
      aBuffer.clear();
    }
    ws.close(websocket::close_code::normal);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  SetRoundTripCounters(state);
}
BENCHMARK(RoundTrip4KiB_Beast)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// ---- streaming audio through the realtime session ---------------------------------------------

constexpr std::string_view kAppendPrefix = R"({"type":"session.input_audio_buffer.append","audio":")";

long long MonotonicNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

double ProcessCPUSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double ChildrenCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The first sample of a base64 block of PCM16: its first four characters hold its first three bytes.
int FirstSample(std::string_view base64) {
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
    return c == '+' ? 62u : 63u;
  };
  if (base64.size() < 4) return -1;
  const unsigned bits = value(base64[0]) << 18 | value(base64[1]) << 12 | value(base64[2]) << 6 | value(base64[3]);
  return static_cast<int16_t>(static_cast<uint16_t>((bits >> 16 & 0xFF) | (bits >> 8 & 0xFF) << 8));
}

// The stand-in of the realtime service, run as a child process: takes one TLS connection, prints
// "PORT <n>" once it listens and, when the connection has ended, one line "<block> <ns>" per
// audio message: the number in its first sample and the CLOCK_MONOTONIC time it was read whole.
int RealtimeStandIn(const std::string& certFile, const std::string& keyFile) {
  try {
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(certFile);
    tls.use_private_key_file(keyFile, asio::ssl::context::pem);
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("PORT %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(acceptor.accept(), tls);
    beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
    ws.next_layer().handshake(asio::ssl::stream_base::server);
    ws.accept();
    ws.text(true);
    auto answer = [&ws](std::string_view text) { ws.write(asio::buffer(text.data(), text.size())); };
    answer(R"({"type":"session.created","session":{}})");

    std::vector<std::pair<int, long long>> arrivals;
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      ws.read(buffer, ec);
      if (ec) break; // the client's close, or a lost connection
      const long long now = MonotonicNanoseconds();
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (text.starts_with(kAppendPrefix)) {
        arrivals.emplace_back(FirstSample(text.substr(kAppendPrefix.size())), now);
        answer(R"({"type":"session.output_transcript.delta","delta":"Hallo "})");
      } else if (text.starts_with(R"({"type":"session.update")")) {
        answer(R"({"type":"session.updated","session":{}})");
      } else if (text.starts_with(R"({"type":"session.close")")) {
        answer(R"({"type":"session.closed"})");
      }
      buffer.clear();
    }
    for (const auto& [Block, At] : arrivals) std::printf("%d %lld\n", Block, At);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "realtime stand-in: %s\n", e.what());
    return 1;
  }
}

// A running stand-in: the child process and the read end of its standard output.
class TStandInProcess {
public:
  explicit TStandInProcess(const klvtest::TTestPKI& pki) {
    int aPipe[2];
    if (pipe(aPipe) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aPipe[1], 1);
    posix_spawn_file_actions_addclose(&actions, aPipe[0]);
    std::string aSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string mode = "--realtime-standin", cert = pki.ServerCert, key = pki.ServerKey;
    char* argv[] = {aSelf.data(), mode.data(), cert.data(), key.data(), nullptr};
    if (posix_spawn(&FPid, aSelf.c_str(), &actions, nullptr, argv, environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(aPipe[1]);
    FOut = fdopen(aPipe[0], "r");
    char line[64];
    unsigned p = 0;
    if (FOut && std::fgets(line, sizeof line, FOut) && std::sscanf(line, "PORT %u", &p) == 1)
      FPort = static_cast<int>(p);
  }
  // A stand-in that was not finished (the session never got through) is stopped.
  ~TStandInProcess() {
    if (FPid > 0) {
      kill(FPid, SIGTERM);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut) std::fclose(FOut);
  }
  int Port() const { return FPort; }

  // The arrival lines, once the connection has ended; false when the child did not end well.
  bool Finish(std::vector<std::pair<int, long long>>& arrivals) {
    char line[64];
    int block = 0;
    long long at = 0;
    while (FOut && std::fgets(line, sizeof line, FOut))
      if (std::sscanf(line, "%d %lld", &block, &at) == 2) arrivals.emplace_back(block, at);
    int status = -1;
    if (FPid > 0) waitpid(FPid, &status, 0);
    FPid = -1;
    return status == 0;
  }

private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
  int FPort = 0;
};

// 100 ms of a quiet 440 Hz tone; the first sample is overwritten with the block's number.
std::string ToneBlock() {
  constexpr int samples = klv::TklvOpenAIRealtimeTranslation::SampleRate / 10;
  std::string bytes(samples * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    const auto v =
        static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 440 * i / 24000.0)));
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return bytes;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void RealtimeStreaming(benchmark::State& state) {
  const char* env = std::getenv("KLV_BENCH_STREAM_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 60;
  const int blocks = seconds * 10;
  const auto& pki = klvtest::PKI();
  for (auto _ : state) {
    const double childCpuBefore = ChildrenCPUSeconds();
    TStandInProcess standIn(pki);
    if (standIn.Port() == 0) {
      state.SkipWithError("the stand-in did not start");
      return;
    }
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false, closed = false;
    std::string closeError;
    klv::TklvOpenAIRealtimeTranslation aSession;
    aSession.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(standIn.Port()));
    aSession.OpenAIOptions().SetApiKey("sk-bench");
    aSession.Options().TargetLanguage = "de";
    aSession.WebSocketOptions().SSL.RootCertFile = pki.CACert;
    aSession.WebSocketOptions().UseEnvironmentProxy = false;
    aSession.OnReady = [&](klv::TObject*) {
      std::lock_guard<std::mutex> g(lock);
      ready = true;
      changed.notify_all();
    };
    aSession.OnClosed = [&](klv::TObject*, const std::string&, const std::string& error) {
      std::lock_guard<std::mutex> g(lock);
      closed = true;
      closeError = error;
      changed.notify_all();
    };
    aSession.Start();
    {
      std::unique_lock<std::mutex> l(lock);
      if (!changed.wait_for(l, std::chrono::seconds(10), [&] { return ready || closed; }) || !ready) {
        state.SkipWithError(("the session did not get ready: " + closeError).c_str());
        return;
      }
    }

    // Real-time pace: block I is handed over at Start + I * 100 ms.
    std::string block = ToneBlock();
    std::vector<long long> handedAt(static_cast<std::size_t>(blocks));
    const double cpuStart = ProcessCPUSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < blocks; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * i);
      block[0] = static_cast<char>(i & 0xFF);
      block[1] = static_cast<char>(i >> 8 & 0xFF);
      handedAt[static_cast<std::size_t>(i)] = MonotonicNanoseconds();
      aSession.AppendAudio(block);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * blocks);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCPUSeconds() - cpuStart;

    aSession.Close();
    if (!aSession.WaitClosed(10000)) {
      state.SkipWithError("the session did not close");
      return;
    }
    std::vector<std::pair<int, long long>> arrivals;
    if (!standIn.Finish(arrivals) || static_cast<int>(arrivals.size()) != blocks) {
      state.SkipWithError(
          ("the stand-in got " + std::to_string(arrivals.size()) + " of " + std::to_string(blocks) + " audio messages")
              .c_str());
      return;
    }
    std::vector<double> latencyMs;
    for (const auto& [Number, At] : arrivals) {
      if (Number < 0 || Number >= blocks) continue;
      latencyMs.push_back(static_cast<double>(At - handedAt[static_cast<std::size_t>(Number)]) / 1e6);
    }
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_one_core"] = cpu / wall * 100;
    state.counters["standin_cpu_percent_of_one_core"] = (ChildrenCPUSeconds() - childCpuBefore) / wall * 100;
    state.counters["latency_median_ms"] = Percentile(latencyMs, 0.5);
    state.counters["latency_p99_ms"] = Percentile(latencyMs, 0.99);
    state.counters["latency_max_ms"] = Percentile(latencyMs, 1.0);
    state.counters["audio_messages"] = static_cast<double>(latencyMs.size());
  }
}
BENCHMARK(RealtimeStreaming)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--realtime-standin") return RealtimeStandIn(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
