// Speed and cost of the speech road:
//  - EndOfUtteranceToTranslation: from the last sound of an utterance to OnTranslation, with the
//    recorder on a capture device that hears sound until a known moment and then silence, the
//    real level timer (100 ms ticks on the main thread) and an HTTPS stand-in of the
//    translations endpoint on 127.0.0.1 that answers at once. The time reported is the overhead
//    beyond StopAfter: at most one tick, saving, the upload and the reply.
//  - ListeningToSilence: the recorder in automatic mode on the sound server's default input for
//    KLV_BENCH_LISTEN_SECONDS (default 60) of silence: CPU time used by the whole process as a
//    share of one core, and resident memory at the start and at the end. Needs a sound server
//    (scripts/test-services.sh start). Argument 0 listens on the sound server, argument 1 on a
//    silent stand-in device (the recorder's own share); CaptureDeviceAlone is the device without
//    the recorder.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/klvMainThread.h"
#include "speech/klvAI.h"
#include "tests/support/klvTestHTTPS.h"

using namespace klv;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {

// Hears sound until Silence, then silence; saves a one-second recording.
class TTimedCapture : public IklvCaptureDevice {
public:
  explicit TTimedCapture(TClock::time_point aSilence) : FSilence(aSilence) {}
  void Open() override { FOpen = true; }
  bool IsOpen() const override { return FOpen; }
  void Record(unsigned) override {}
  void Start() override {}
  void Stop() override {}
  int Level() override { return TClock::now() < FSilence ? 60 : 0; }
  void SaveToFile(const std::string& aFileName) override {
    static const std::string wav = [] {
      std::string pcm(32000, '\0');
      auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
        return s;
      };
      return "RIFF" + le(36 + 32000, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
             le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(32000, 4) + pcm;
    }();
    std::ofstream(aFileName, std::ios::binary) << wav;
  }
  void Close() override { FOpen = false; }

private:
  TClock::time_point FSilence;
  bool FOpen = false;
};

class TBenchTranslator : public TklvAIOpenAITranslator {
public:
  using TklvAIOpenAITranslator::TklvAIOpenAITranslator;
  void Trust(const std::string& aCA) { GetOpenAIClient().TLSOptions().SetRootCertFile(aCA); }
};

void EndOfUtteranceToTranslation(benchmark::State& state) {
  klvtest::THTTPSServer server;
  server.SetReply(200, R"({"text":"Hola"})");
  klvtest::TTempDir dir;
  TComponent owner;
  auto* recorder = new TklvAudioRecorderMCI(&owner);
  recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  recorder->RecorderOptions().SetFilename(dir.File("utterance.wav"));
  const int stopAfter = 1;
  recorder->MCIOptions().SetStopAfter(stopAfter);
  auto* p = new TBenchTranslator(&owner);
  p->OpenAIOptions().SetHost(server.Host());
  p->Trust(klvtest::PKI().CACert);
  p->SetAudioRecorder(recorder);
  TClock::time_point silence, stopped, translated;
  bool done = false;
  p->SetOnAudioStop([&](TObject*) { stopped = TClock::now(); });
  p->SetOnTranslation([&](TObject*, std::string&, bool& accept) {
    translated = TClock::now();
    done = true;
    accept = false;  // no restart: each round starts its own recording
  });
  double worst = 0, total = 0, upload = 0;
  for (auto _ : state) {
    // Sound for 350 ms from a moment between two ticks, then silence.
    silence = TClock::now() + 350ms;
    recorder->SetCaptureDeviceFactory([silence] { return std::make_unique<TTimedCapture>(silence); });
    done = false;
    p->Start();
    if (!MainThreadQueue().RunUntil([&] { return done; }, 30s)) {
      state.SkipWithError("no translation");
      break;
    }
    const double overhead =
        std::chrono::duration<double>(translated - silence).count() - stopAfter;
    state.SetIterationTime(overhead);
    worst = std::max(worst, overhead);
    total += overhead;
    upload += std::chrono::duration<double>(translated - stopped).count();
  }
  state.counters["mean_overhead_ms"] = total / static_cast<double>(state.iterations()) * 1000;
  state.counters["worst_overhead_ms"] = worst * 1000;
  // From the recorder's stop to OnTranslation: saving, the upload and the reply.
  state.counters["stop_to_translation_ms"] = upload / static_cast<double>(state.iterations()) * 1000;
}
BENCHMARK(EndOfUtteranceToTranslation)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void ListeningToSilence(benchmark::State& state) {
  const char* env = std::getenv("KLV_BENCH_LISTEN_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  klvtest::TTempDir dir;
  for (auto _ : state) {
    TklvAudioRecorderMCI recorder;
    // Argument 1: a device that hears silence without a sound server, to show the recorder's
    // own share (level timer and ticks).
    if (state.range(0) == 1)
      recorder.SetCaptureDeviceFactory([] { return std::make_unique<TTimedCapture>(TClock::now()); });
    recorder.RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    recorder.RecorderOptions().SetFilename(dir.File("listen.wav"));
    bool handed = false;
    recorder.SetOnAudio([&](TObject*) { handed = true; });
    try {
      recorder.Start();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Let the stream settle before measuring.
    MainThreadQueue().RunUntil([] { return false; }, 2s);
    const long rssStart = ResidentKiB();
    const double cpuStart = CPUSeconds();
    const auto start = TClock::now();
    long rssPeak = rssStart;
    for (int i = 0; i < seconds; ++i) {
      MainThreadQueue().RunUntil([] { return false; }, 1s);
      rssPeak = std::max(rssPeak, ResidentKiB());
    }
    const double wall = std::chrono::duration<double>(TClock::now() - start).count();
    const double cpu = CPUSeconds() - cpuStart;
    const long rssEnd = ResidentKiB();
    recorder.Stop();
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_one_core"] = cpu / wall * 100;
    state.counters["rss_start_KiB"] = static_cast<double>(rssStart);
    state.counters["rss_end_KiB"] = static_cast<double>(rssEnd);
    state.counters["rss_peak_KiB"] = static_cast<double>(rssPeak);
    std::error_code ec;
    state.counters["recording_KiB"] = static_cast<double>(std::filesystem::file_size(dir.File("listen.wav"), ec) / 1024);
    state.counters["handed_over"] = handed ? 1 : 0;
  }
}
// The same minute with the capture device alone (no recorder, no level timer), to tell the two
// costs apart.
void CaptureDeviceAlone(benchmark::State& state) {
  const char* env = std::getenv("KLV_BENCH_LISTEN_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  klvtest::TTempDir dir;
  for (auto _ : state) {
    std::unique_ptr<IklvCaptureDevice> device = CreateDefaultCaptureDevice();
    try {
      device->SetTargetFile(dir.File("alone.wav"));
      device->Open();
      device->Start();
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    std::this_thread::sleep_for(2s);
    const double cpuStart = CPUSeconds();
    const auto start = TClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(TClock::now() - start).count();
    const double cpu = CPUSeconds() - cpuStart;
    device->Stop();
    device->Close();
    state.SetIterationTime(wall);
    state.counters["cpu_percent_of_one_core"] = cpu / wall * 100;
  }
}
BENCHMARK(CaptureDeviceAlone)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK(ListeningToSilence)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
