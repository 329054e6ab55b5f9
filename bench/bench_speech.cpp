// Speed and cost of the speech road:
//  - EndOfUtteranceToTranslation: from the last sound of an utterance to OnTranslation, with the
//    recorder on a capture device that hears sound until a known moment and then silence, the
//    real level timer (100 ms ticks on the main thread) and an HTTPS stand-in of the
//    translations endpoint on 127.0.0.1 that answers at once. The time reported is the overhead
//    beyond StopAfter: at most one tick, saving, the upload and the reply.
//  - EndOfUtteranceToFirstText: the same for "transcribe and translate" with listening going on,
//    to the first delta of the transcript and of the translation.
//  - LiveSoundToFirstDelta: live translation, from sound played on the test sound server to the
//    session's first delta (see there).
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/klvMainThread.h"
#include "speech/klvAI.h"
#include "speech/klvAI_OpenAI_LiveTranslator.h"
#include "tests/support/klvTestHTTPS.h"
#include "tests/support/klvTestPython.h"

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
      return "RIFF" + le(36 + 32000, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) +
             le(2, 2) + le(16, 2) + "data" + le(32000, 4) + pcm;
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

// A recorder in automatic mode that ends an utterance after one second of silence, and a
// pipeline on it that trusts the stand-in Server.
struct TUtteranceRig {
  static constexpr int StopAfter = 1;
  explicit TUtteranceRig(const klvtest::THTTPSServer& server) {
    Recorder->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
    Recorder->RecorderOptions().SetFilename(Dir.File("utterance.wav"));
    Recorder->MCIOptions().SetStopAfter(StopAfter);
    Translator->OpenAIOptions().SetHost(server.Host());
    Translator->Trust(klvtest::PKI().CACert);
  }
  // One utterance: starts listening to a device that hears sound for 350 ms from a moment
  // between two ticks, then silence, and runs the main thread until Done. Returns when the sound
  // stopped, or nothing when Done did not come within 30 s.
  std::optional<TClock::time_point> Utterance(const bool& done) {
    const TClock::time_point silence = TClock::now() + 350ms;
    Recorder->SetCaptureDeviceFactory([silence] { return std::make_unique<TTimedCapture>(silence); });
    Translator->Start();
    if (!MainThreadQueue().RunUntil([&] { return done; }, 30s)) return std::nullopt;
    return silence;
  }

  klvtest::TTempDir Dir;
  TComponent Owner;
  TklvAudioRecorderMCI* Recorder = new TklvAudioRecorderMCI(&Owner);
  TBenchTranslator* Translator = new TBenchTranslator(&Owner);
};

void EndOfUtteranceToTranslation(benchmark::State& state) {
  klvtest::THTTPSServer server;
  server.SetReply(200, R"({"text":"Hola"})");
  TUtteranceRig rig(server);
  auto* recorder = rig.Recorder;
  auto* p = rig.Translator;
  const int stopAfter = TUtteranceRig::StopAfter;
  p->SetAudioRecorder(recorder);
  TClock::time_point silence, stopped, translated;
  bool done = false;
  p->SetOnAudioStop([&](TObject*) { stopped = TClock::now(); });
  p->SetOnTranslation([&](TObject*, std::string&, bool& accept) {
    translated = TClock::now();
    done = true;
    accept = false; // no restart: each round starts its own recording
  });
  double worst = -1e9, total = 0, upload = 0;
  for (auto _ : state) {
    done = false;
    const auto heard = rig.Utterance(done);
    if (!heard) {
      state.SkipWithError("no translation");
      break;
    }
    silence = *heard;
    const double overhead = std::chrono::duration<double>(translated - silence).count() - stopAfter;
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

// "Transcribe and translate" as the programs run it (listening while translating): from the last
// sound of an utterance to the first text that reaches the bar (the transcript's first delta),
// and to the translation's first delta, beyond StopAfter; the stand-in streams both at once.
void EndOfUtteranceToFirstText(benchmark::State& state) {
  klvtest::THTTPSServer server;
  const auto sse = [](const std::string& json) { return "data: " + json + "\n\n"; };
  server.SetReplyFor("/v1/audio/transcriptions",
                     klvtest::TReply(200, "", "text/event-stream",
                                     {sse(R"({"type":"transcript.text.delta","delta":"Hello"})"),
                                      sse(R"({"type":"transcript.text.done","text":"Hello"})")}));
  server.SetReplyFor("/v1/responses", klvtest::TReply(200, "", "text/event-stream",
                                                      {sse(R"({"type":"response.output_text.delta","delta":"Hallo"})"),
                                                       sse(R"({"type":"response.output_text.done","text":"Hallo"})")}));
  TUtteranceRig rig(server);
  auto* recorder = rig.Recorder;
  auto* p = rig.Translator;
  const int stopAfter = TUtteranceRig::StopAfter;
  p->TranslatorOptions().Translation().SetEngine(TklvTranslationEngine::teTranscribe);
  p->TranslatorOptions().Translation().SetTargetLanguage("German");
  p->SetListenWhileTranslating(true);
  p->SetAudioRecorder(recorder);
  TClock::time_point silence, stopped, firstSource, firstTranslation;
  bool done = false;
  p->SetOnAudioStop([&](TObject*) {
    if (stopped == TClock::time_point{}) stopped = TClock::now();
  });
  p->SetOnSourceText([&](TObject*, const std::string&) {
    if (firstSource == TClock::time_point{}) firstSource = TClock::now();
  });
  p->SetOnTranslationSoFar([&](TObject*, const std::string&) {
    if (firstTranslation == TClock::time_point{}) firstTranslation = TClock::now();
  });
  p->SetOnTranslation([&](TObject*, std::string&, bool& accept) {
    done = true;
    accept = false;
  });
  double source = 0, translation = 0, worst = -1e9, fromStop = 0;
  for (auto _ : state) {
    stopped = firstSource = firstTranslation = {};
    done = false;
    const auto heard = rig.Utterance(done);
    if (!heard) {
      state.SkipWithError("no translation");
      break;
    }
    silence = *heard;
    p->Stop(); // the recording after the utterance hears only silence
    const double toSource = std::chrono::duration<double>(firstSource - silence).count() - stopAfter;
    const double toTranslation = std::chrono::duration<double>(firstTranslation - silence).count() - stopAfter;
    state.SetIterationTime(toSource);
    source += toSource;
    translation += toTranslation;
    fromStop += std::chrono::duration<double>(firstSource - stopped).count();
    worst = std::max(worst, toSource);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["first_text_ms"] = source / n * 1000;
  state.counters["worst_first_text_ms"] = worst * 1000;
  state.counters["first_translation_ms"] = translation / n * 1000;
  // From the recorder's stop to the first text: the hand-over to the worker, saving, the upload
  // and the first event of the stream.
  state.counters["stop_to_first_text_ms"] = fromStop / n * 1000;
}
BENCHMARK(EndOfUtteranceToFirstText)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// Live translation: from sound written to the speakers of the test sound server (heard on its
// microphone, their monitor) to the first delta of a session whose stand-in answers a frame
// that holds sound at once. The time includes the playback stream's own buffer (20 ms asked),
// the capture block, the frame, the socket both ways and the main-thread queue; painting the
// bar is not in it. Needs scripts/test-services.sh start.
void LiveSoundToFirstDelta(benchmark::State& state) {
  klvtest::TPythonPeer peer(std::string(KLV_BENCH_SOURCE_DIR) + "/../tests/openai/realtime_peer.py",
                            {"loud", klvtest::PKI().ServerCert, klvtest::PKI().ServerKey});
  setenv("SSL_CERT_FILE", klvtest::PKI().CACert.c_str(), 1);
  FILE* speakers = popen("pacat --playback --latency-msec=20 --raw --format=s16le --rate=24000 --channels=1", "w");
  if (!speakers) {
    state.SkipWithError("pacat did not start");
    return;
  }
  // Silence keeps the stream going; Loud switches it to a tone for half a second.
  std::atomic<bool> running{true};
  std::atomic<TClock::rep> loudFrom{0};
  std::thread writer([&] {
    std::vector<int16_t> block(240); // 10 ms
    auto next = TClock::now();
    for (unsigned n = 0; running; ++n) {
      const auto from = TClock::time_point(TClock::duration(loudFrom.load()));
      const bool loud = from != TClock::time_point{} && TClock::now() >= from && TClock::now() < from + 500ms;
      for (size_t i = 0; i < block.size(); ++i) block[i] = loud ? static_cast<int16_t>((i / 12) % 2 ? 8000 : -8000) : 0;
      fwrite(block.data(), 2, block.size(), speakers);
      fflush(speakers);
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
  TComponent owner;
  auto* live = new TklvAI_OpenAI_LiveTranslator(&owner);
  live->OpenAIOptions().SetHost("127.0.0.1:" + std::to_string(peer.Port()));
  live->LiveOptions().TargetLanguage = "de";
  TClock::time_point delta;
  bool active = false;
  live->OnAudioStart = [&](TObject*) { active = true; };
  live->OnTranslationSoFar = [&](TObject*, const std::string&) {
    if (delta == TClock::time_point{}) delta = TClock::now();
  };
  live->Start();
  if (!MainThreadQueue().RunUntil([&] { return active; }, 10s)) state.SkipWithError("no session");
  double total = 0, worst = 0;
  for (auto _ : state) {
    if (!active) break;
    MainThreadQueue().RunUntil([] { return false; }, 1000ms); // the last tone has gone
    delta = {};
    const auto from = TClock::now() + 20ms;
    loudFrom = from.time_since_epoch().count();
    if (!MainThreadQueue().RunUntil([&] { return delta != TClock::time_point{}; }, 5s)) {
      state.SkipWithError("no delta");
      break;
    }
    const double took = std::chrono::duration<double>(delta - from).count();
    state.SetIterationTime(took);
    total += took;
    worst = std::max(worst, took);
  }
  live->Stop();
  MainThreadQueue().RunUntil([&] { return !live->Active(); }, 5s);
  running = false;
  writer.join();
  pclose(speakers);
  state.counters["mean_ms"] = total / static_cast<double>(std::max<int64_t>(1, state.iterations())) * 1000;
  state.counters["worst_ms"] = worst * 1000;
}
BENCHMARK(LiveSoundToFirstDelta)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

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
    state.counters["recording_KiB"] =
        static_cast<double>(std::filesystem::file_size(dir.File("listen.wav"), ec) / 1024);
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
