// Capture from the sound server: resident memory and CPU while recording silence, for recordings
// of different lengths. Needs the sound server of the tests (scripts/test-services.sh start); the
// default input is then the virtual microphone, fed digital silence.
//
// Counters per recording length (seconds, the argument):
//   rss_growth_kB  resident memory at the end of the recording minus at its start, split into
//   anon_growth_kB the process's own memory (flat: the recording streams to disk, whatever its
//                  length) and
//   shmem_growth_kB the sound server's shared sample pool as the client library touches more of
//                  it (bounded by the pool, not by the recording);
//   file_kB        the size of the recording on disk;
//   cpu_pct        CPU of this process (the capture thread plus a level query every 100 ms, as a
//                  recorder does) as a share of one core;
//   server_cpu_pct CPU of the sound server in the same time (its resampling to 16 kHz and the
//                  silent stream that keeps the null sink running), as a share of one core.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "platform/klvCaptureDevice_Pulse.h"

namespace {

// A line of /proc/self/status in kB: "VmRSS" (all resident memory), "RssAnon" (the process's own
// memory), "RssShmem" (shared memory: the sound server's sample pool, mapped by the client
// library; bounded by the pool's size).
long StatusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return 0;
}

double ProcessCPUSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the sound server, from /proc (0 when its PID is not known).
double ServerCPUSeconds() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return 0;
  std::ifstream pidFile(std::string(runtime) + "/pulse/pid");
  long pid = 0;
  if (!(pidFile >> pid)) return 0;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the command name: state is field 3; utime and stime are fields 14 and 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void BM_CaptureSilence(benchmark::State& state) {
  const auto seconds = std::chrono::seconds(state.range(0));
  const std::string target = (std::filesystem::temp_directory_path() / "klv-bench-capture.wav").string();
  for (auto _ : state) {
    klv::TklvCaptureDevice_Pulse device;
    device.SetTargetFile(target);
    device.Open();
    device.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the stream is running
    const long rss0 = StatusKB("VmRSS"), anon0 = StatusKB("RssAnon"), shm0 = StatusKB("RssShmem");
    const double cpu0 = ProcessCPUSeconds(), server0 = ServerCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    int level = 0;
    while (std::chrono::steady_clock::now() - t0 < seconds) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      level = std::max(level, device.Level());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = ProcessCPUSeconds() - cpu0, server = ServerCPUSeconds() - server0;
    const long rss1 = StatusKB("VmRSS"), anon1 = StatusKB("RssAnon"), shm1 = StatusKB("RssShmem");
    device.Stop();
    device.SaveToFile(target);
    device.Close();
    state.counters["rss_growth_kB"] = static_cast<double>(rss1 - rss0);
    state.counters["anon_growth_kB"] = static_cast<double>(anon1 - anon0);
    state.counters["shmem_growth_kB"] = static_cast<double>(shm1 - shm0);
    state.counters["file_kB"] = static_cast<double>(std::filesystem::file_size(target)) / 1024;
    state.counters["cpu_pct"] = 100 * cpu / wall;
    state.counters["server_cpu_pct"] = 100 * server / wall;
    state.counters["max_level"] = level;
    std::filesystem::remove(target);
  }
}
BENCHMARK(BM_CaptureSilence)->Arg(5)->Arg(60)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
