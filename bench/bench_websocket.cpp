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
    explicit TSession(tcp::socket Socket) : WS(std::move(Socket)) {}
    void Start() {
      beast::get_lowest_layer(WS).socket().set_option(tcp::no_delay(true));
      WS.async_accept([Self = shared_from_this()](const error_code& Ec) {
        if (!Ec) Self->Read();
      });
    }
    void Read() {
      WS.async_read(Buffer, [Self = shared_from_this()](const error_code& Ec, std::size_t) {
        if (Ec) return;
        Self->WS.text(Self->WS.got_text());
        Self->WS.async_write(Self->Buffer.data(), [Self](const error_code& Ec2, std::size_t) {
          if (Ec2) return;
          Self->Buffer.clear();
          Self->Read();
        });
      });
    }
  };

  void Accept() {
    FAcceptor.async_accept([this](const error_code& Ec, tcp::socket Socket) {
      if (Ec) return;
      std::make_shared<TSession>(std::move(Socket))->Start();
      Accept();
    });
  }

  asio::io_context FIo;
  tcp::acceptor FAcceptor;
  std::thread FThread;
};

TEchoServer& EchoServer() {
  static TEchoServer S;
  return S;
}

const std::string& Message4KiB() {
  static const std::string M = [] {
    std::string S(4096, ' ');
    for (std::size_t I = 0; I < S.size(); ++I) S[I] = static_cast<char>('a' + I % 26);
    return S;
  }();
  return M;
}

void SetRoundTripCounters(benchmark::State& State, int PerIteration = 1) {
  const auto RoundTrips = static_cast<double>(State.iterations() * PerIteration);
  State.counters["round_trips_per_second"] = benchmark::Counter(RoundTrips, benchmark::Counter::kIsRate);
}

void RoundTrip4KiB_klv(benchmark::State& State) {
  const std::string URL = "ws://127.0.0.1:" + std::to_string(EchoServer().Port()) + "/";
  const std::string& Message = Message4KiB();
  std::mutex Lock;
  std::condition_variable Arrived;
  bool Got = false;
  std::size_t GotSize = 0;
  klv::TklvWebSocketClient Client;
  Client.Options().UseEnvironmentProxy = false;
  Client.OnMessage = [&](klv::TObject*, const std::string& Data, bool) {
    {
      std::lock_guard<std::mutex> G(Lock);
      Got = true;
      GotSize = Data.size();
    }
    Arrived.notify_one();
  };
  try {
    Client.Connect(URL);
  } catch (const std::exception& E) {
    State.SkipWithError(E.what());
    return;
  }
  for (auto _ : State) {
    if (!Client.Send(Message)) {
      State.SkipWithError("Send refused");
      break;
    }
    std::unique_lock<std::mutex> L(Lock);
    Arrived.wait(L, [&] { return Got; });
    Got = false;
    if (GotSize != Message.size()) {
      State.SkipWithError("wrong echo");
      break;
    }
  }
  Client.Close();
  Client.WaitClosed(5000);
  SetRoundTripCounters(State);
}
BENCHMARK(RoundTrip4KiB_klv)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The client's own share of a round trip: each echo's OnMessage sends the next message on the
// worker thread, so the benchmark's thread is woken once per batch of 100 round trips instead
// of once per round trip.
void RoundTrip4KiB_klvChained(benchmark::State& State) {
  constexpr int kBatch = 100;
  const std::string URL = "ws://127.0.0.1:" + std::to_string(EchoServer().Port()) + "/";
  const std::string& Message = Message4KiB();
  std::mutex Lock;
  std::condition_variable Arrived;
  std::atomic<int> Left{0};
  std::atomic<bool> Wrong{false};
  klv::TklvWebSocketClient Client;
  Client.Options().UseEnvironmentProxy = false;
  Client.OnMessage = [&](klv::TObject*, const std::string& Data, bool) {
    if (Data.size() != Message.size()) Wrong = true;
    if (--Left > 0 && !Wrong) {
      Client.Send(Message);
      return;
    }
    std::lock_guard<std::mutex> G(Lock);
    Left = 0;
    Arrived.notify_one();
  };
  try {
    Client.Connect(URL);
  } catch (const std::exception& E) {
    State.SkipWithError(E.what());
    return;
  }
  for (auto _ : State) {
    std::unique_lock<std::mutex> L(Lock);
    Left = kBatch;
    Client.Send(Message);
    Arrived.wait(L, [&] { return Left == 0; });
    if (Wrong) {
      State.SkipWithError("wrong echo");
      break;
    }
  }
  Client.Close();
  Client.WaitClosed(5000);
  SetRoundTripCounters(State, kBatch);
}
BENCHMARK(RoundTrip4KiB_klvChained)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// The same exchange with Beast's synchronous calls on the benchmark's thread.
void RoundTrip4KiB_Beast(benchmark::State& State) {
  const unsigned short Port = EchoServer().Port();
  const std::string& Message = Message4KiB();
  asio::io_context Io;
  websocket::stream<tcp::socket> WS(Io);
  beast::flat_buffer Buffer;
  try {
    WS.next_layer().connect({asio::ip::make_address("127.0.0.1"), Port});
    WS.next_layer().set_option(tcp::no_delay(true));
    WS.handshake("127.0.0.1:" + std::to_string(Port), "/");
    WS.text(true);
    for (auto _ : State) {
      WS.write(asio::buffer(Message));
      WS.read(Buffer);
      if (Buffer.size() != Message.size()) {
        State.SkipWithError("wrong echo");
        break;
      }
      Buffer.clear();
    }
    WS.close(websocket::close_code::normal);
  } catch (const std::exception& E) {
    State.SkipWithError(E.what());
    return;
  }
  SetRoundTripCounters(State);
}
BENCHMARK(RoundTrip4KiB_Beast)->UseRealTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// ---- streaming audio through the realtime session ---------------------------------------------

constexpr std::string_view kAppendPrefix = R"({"type":"session.input_audio_buffer.append","audio":")";

long long MonotonicNanoseconds() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return static_cast<long long>(T.tv_sec) * 1000000000LL + T.tv_nsec;
}

double ProcessCPUSeconds() {
  timespec T{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) / 1e9;
}

double ChildrenCPUSeconds() {
  rusage U{};
  getrusage(RUSAGE_CHILDREN, &U);
  return static_cast<double>(U.ru_utime.tv_sec + U.ru_stime.tv_sec) +
         static_cast<double>(U.ru_utime.tv_usec + U.ru_stime.tv_usec) / 1e6;
}

// The first sample of a base64 block of PCM16: its first four characters hold its first three bytes.
int FirstSample(std::string_view Base64) {
  auto Value = [](char C) -> unsigned {
    if (C >= 'A' && C <= 'Z') return static_cast<unsigned>(C - 'A');
    if (C >= 'a' && C <= 'z') return static_cast<unsigned>(C - 'a' + 26);
    if (C >= '0' && C <= '9') return static_cast<unsigned>(C - '0' + 52);
    return C == '+' ? 62u : 63u;
  };
  if (Base64.size() < 4) return -1;
  const unsigned Bits = Value(Base64[0]) << 18 | Value(Base64[1]) << 12 | Value(Base64[2]) << 6 | Value(Base64[3]);
  return static_cast<int16_t>(static_cast<uint16_t>((Bits >> 16 & 0xFF) | (Bits >> 8 & 0xFF) << 8));
}

// The stand-in of the realtime service, run as a child process: takes one TLS connection, prints
// "PORT <n>" once it listens and, when the connection has ended, one line "<block> <ns>" per
// audio message: the number in its first sample and the CLOCK_MONOTONIC time it was read whole.
int RealtimeStandIn(const std::string& CertFile, const std::string& KeyFile) {
  try {
    asio::io_context Io;
    asio::ssl::context TLS(asio::ssl::context::tls_server);
    TLS.use_certificate_chain_file(CertFile);
    TLS.use_private_key_file(KeyFile, asio::ssl::context::pem);
    tcp::acceptor Acceptor(Io, {asio::ip::make_address("127.0.0.1"), 0});
    std::printf("PORT %u\n", static_cast<unsigned>(Acceptor.local_endpoint().port()));
    std::fflush(stdout);

    websocket::stream<beast::ssl_stream<beast::tcp_stream>> WS(Acceptor.accept(), TLS);
    beast::get_lowest_layer(WS).socket().set_option(tcp::no_delay(true));
    WS.next_layer().handshake(asio::ssl::stream_base::server);
    WS.accept();
    WS.text(true);
    auto Answer = [&WS](std::string_view Text) { WS.write(asio::buffer(Text.data(), Text.size())); };
    Answer(R"({"type":"session.created","session":{}})");

    std::vector<std::pair<int, long long>> Arrivals;
    beast::flat_buffer Buffer;
    for (;;) {
      error_code Ec;
      WS.read(Buffer, Ec);
      if (Ec) break; // the client's close, or a lost connection
      const long long Now = MonotonicNanoseconds();
      const std::string_view Text(static_cast<const char*>(Buffer.data().data()), Buffer.size());
      if (Text.starts_with(kAppendPrefix)) {
        Arrivals.emplace_back(FirstSample(Text.substr(kAppendPrefix.size())), Now);
        Answer(R"({"type":"session.output_transcript.delta","delta":"Hallo "})");
      } else if (Text.starts_with(R"({"type":"session.update")")) {
        Answer(R"({"type":"session.updated","session":{}})");
      } else if (Text.starts_with(R"({"type":"session.close")")) {
        Answer(R"({"type":"session.closed"})");
      }
      Buffer.clear();
    }
    for (const auto& [Block, At] : Arrivals) std::printf("%d %lld\n", Block, At);
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "realtime stand-in: %s\n", E.what());
    return 1;
  }
}

// A running stand-in: the child process and the read end of its standard output.
class TStandInProcess {
public:
  explicit TStandInProcess(const klvtest::TTestPKI& PKI) {
    int Pipe[2];
    if (pipe(Pipe) != 0) return;
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
    posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
    std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string Mode = "--realtime-standin", Cert = PKI.ServerCert, Key = PKI.ServerKey;
    char* Argv[] = {Self.data(), Mode.data(), Cert.data(), Key.data(), nullptr};
    if (posix_spawn(&FPid, Self.c_str(), &Actions, nullptr, Argv, environ) != 0) FPid = -1;
    posix_spawn_file_actions_destroy(&Actions);
    close(Pipe[1]);
    FOut = fdopen(Pipe[0], "r");
    char Line[64];
    unsigned P = 0;
    if (FOut && std::fgets(Line, sizeof Line, FOut) && std::sscanf(Line, "PORT %u", &P) == 1) FPort = static_cast<int>(P);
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
  bool Finish(std::vector<std::pair<int, long long>>& Arrivals) {
    char Line[64];
    int Block = 0;
    long long At = 0;
    while (FOut && std::fgets(Line, sizeof Line, FOut))
      if (std::sscanf(Line, "%d %lld", &Block, &At) == 2) Arrivals.emplace_back(Block, At);
    int Status = -1;
    if (FPid > 0) waitpid(FPid, &Status, 0);
    FPid = -1;
    return Status == 0;
  }

private:
  pid_t FPid = -1;
  FILE* FOut = nullptr;
  int FPort = 0;
};

// 100 ms of a quiet 440 Hz tone; the first sample is overwritten with the block's number.
std::string ToneBlock() {
  constexpr int Samples = klv::TklvOpenAIRealtimeTranslation::SampleRate / 10;
  std::string Bytes(Samples * 2, '\0');
  for (int I = 0; I < Samples; ++I) {
    const auto V = static_cast<uint16_t>(static_cast<int16_t>(3000 * std::sin(2 * std::numbers::pi * 440 * I / 24000.0)));
    Bytes[2 * I] = static_cast<char>(V & 0xFF);
    Bytes[2 * I + 1] = static_cast<char>(V >> 8);
  }
  return Bytes;
}

double Percentile(std::vector<double> Values, double P) {
  if (Values.empty()) return 0;
  std::sort(Values.begin(), Values.end());
  const auto Rank = static_cast<std::size_t>(std::ceil(P * static_cast<double>(Values.size())));
  return Values[std::clamp<std::size_t>(Rank, 1, Values.size()) - 1];
}

void RealtimeStreaming(benchmark::State& State) {
  const char* Env = std::getenv("KLV_BENCH_STREAM_SECONDS");
  const int Seconds = Env ? std::max(1, std::atoi(Env)) : 60;
  const int Blocks = Seconds * 10;
  const auto& PKI = klvtest::PKI();
  for (auto _ : State) {
    const double ChildCPUBefore = ChildrenCPUSeconds();
    TStandInProcess StandIn(PKI);
    if (StandIn.Port() == 0) {
      State.SkipWithError("the stand-in did not start");
      return;
    }
    std::mutex Lock;
    std::condition_variable Changed;
    bool Ready = false, Closed = false;
    std::string CloseError;
    klv::TklvOpenAIRealtimeTranslation Session;
    Session.OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(StandIn.Port()));
    Session.OpenAIOptions().SetApiKey("sk-bench");
    Session.Options().TargetLanguage = "de";
    Session.WebSocketOptions().SSL.RootCertFile = PKI.CACert;
    Session.WebSocketOptions().UseEnvironmentProxy = false;
    Session.OnReady = [&](klv::TObject*) {
      std::lock_guard<std::mutex> G(Lock);
      Ready = true;
      Changed.notify_all();
    };
    Session.OnClosed = [&](klv::TObject*, const std::string&, const std::string& Error) {
      std::lock_guard<std::mutex> G(Lock);
      Closed = true;
      CloseError = Error;
      Changed.notify_all();
    };
    Session.Start();
    {
      std::unique_lock<std::mutex> L(Lock);
      if (!Changed.wait_for(L, std::chrono::seconds(10), [&] { return Ready || Closed; }) || !Ready) {
        State.SkipWithError(("the session did not get ready: " + CloseError).c_str());
        return;
      }
    }

    // Real-time pace: block I is handed over at Start + I * 100 ms.
    std::string Block = ToneBlock();
    std::vector<long long> HandedAt(static_cast<std::size_t>(Blocks));
    const double CPUStart = ProcessCPUSeconds();
    const auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < Blocks; ++I) {
      std::this_thread::sleep_until(Start + std::chrono::milliseconds(100) * I);
      Block[0] = static_cast<char>(I & 0xFF);
      Block[1] = static_cast<char>(I >> 8 & 0xFF);
      HandedAt[static_cast<std::size_t>(I)] = MonotonicNanoseconds();
      Session.AppendAudio(Block);
    }
    std::this_thread::sleep_until(Start + std::chrono::milliseconds(100) * Blocks);
    const double Wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    const double CPU = ProcessCPUSeconds() - CPUStart;

    Session.Close();
    if (!Session.WaitClosed(10000)) {
      State.SkipWithError("the session did not close");
      return;
    }
    std::vector<std::pair<int, long long>> Arrivals;
    if (!StandIn.Finish(Arrivals) || static_cast<int>(Arrivals.size()) != Blocks) {
      State.SkipWithError(("the stand-in got " + std::to_string(Arrivals.size()) + " of " + std::to_string(Blocks) +
                           " audio messages")
                              .c_str());
      return;
    }
    std::vector<double> LatencyMs;
    for (const auto& [Number, At] : Arrivals) {
      if (Number < 0 || Number >= Blocks) continue;
      LatencyMs.push_back(static_cast<double>(At - HandedAt[static_cast<std::size_t>(Number)]) / 1e6);
    }
    State.SetIterationTime(Wall);
    State.counters["cpu_percent_of_one_core"] = CPU / Wall * 100;
    State.counters["standin_cpu_percent_of_one_core"] = (ChildrenCPUSeconds() - ChildCPUBefore) / Wall * 100;
    State.counters["latency_median_ms"] = Percentile(LatencyMs, 0.5);
    State.counters["latency_p99_ms"] = Percentile(LatencyMs, 0.99);
    State.counters["latency_max_ms"] = Percentile(LatencyMs, 1.0);
    State.counters["audio_messages"] = static_cast<double>(LatencyMs.size());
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
