/*
 * Translates a WAV file through a realtime session. It reads the file in 100 ms blocks, resamples
 * them to the session's rate and feeds them in, then writes translated text to stdout and source
 * text to stderr, and can save the audio it gets back to a WAV file. Session callbacks run on
 * other threads and share ready, closed, failure and lastOutput with the feeding thread under one
 * mutex. Options and callbacks are set before Start, then come the wait for readiness, the
 * feeding, a wait for output to settle, and Close with WaitClosed before the signal handlers are
 * restored.
 */
#include "cli/klvOpenAI_Realtime.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "openai/klvHTTP_API_OpenAI_Realtime.h"
#include "platform/klvWaveFile.h"

namespace klv {

namespace {

// Set only by the signal handler; being atomic, the handler's store is seen by every loop that
// polls it.
std::atomic<bool> GInterrupted{false};

extern "C" void OnInterrupt(int) { GInterrupted = true; }

using TClock = std::chrono::steady_clock;

} // namespace

int RealtimeTranslate(TklvHTTP_API_OpenAI& api, const TRealtimeTranslateArgs& args) {
  TklvWaveReader reader(args.File);
  std::unique_ptr<TklvWaveWriter> writer;

  std::mutex lock;
  std::condition_variable changed;
  bool ready = false, closed = false;
  std::string failure;
  // Time of the latest delta of any kind; the settle wait at the end ends once it is two seconds
  // old.
  TClock::time_point lastOutput = TClock::now();

  TklvOpenAIRealtimeTranslation aSession;
  aSession.OpenAIOptions().SetHost(api.OpenAIOptions().Host());
  aSession.OpenAIOptions().SetApiKey(api.OpenAIOptions().ApiKey());
  aSession.OpenAIOptions().SetOrganization(api.OpenAIOptions().Organization());
  aSession.WebSocketOptions().SSL.AdditionalRootCertFile = api.TLSOptions().AdditionalRootCertFile();
  if (!args.Model.empty()) aSession.Options().Model = args.Model;
  aSession.Options().TargetLanguage = args.To;
  aSession.Options().InputTranscriptionModel = args.TranscriptionModel;
  aSession.Options().NoiseReduction = args.NoiseReduction;

  // Runs on the session's callback thread, so it takes the lock under which the main thread reads
  // lastOutput.
  const auto touch = [&] {
    std::lock_guard<std::mutex> g(lock);
    lastOutput = TClock::now();
  };
  aSession.OnReady = [&](TObject*) {
    std::lock_guard<std::mutex> g(lock);
    ready = true;
    changed.notify_all();
  };
  aSession.OnTranscriptDelta = [&](TObject*, const std::string& delta) {
    std::fwrite(delta.data(), 1, delta.size(), stdout);
    std::fflush(stdout);
    touch();
  };
  aSession.OnSourceTranscriptDelta = [&](TObject*, const std::string& delta) {
    std::fwrite(delta.data(), 1, delta.size(), stderr);
    touch();
  };
  aSession.OnAudioDelta = [&](TObject*, const std::string& pcm, int rate, int channels) {
    touch();
    if (args.OutFile.empty()) return;
    try {
      // The writer is made on the first audio delta with the rate and channels that delta reports,
      // so no file is created if no audio arrives or OutFile is empty.
      if (!writer) writer = std::make_unique<TklvWaveWriter>(args.OutFile, rate, channels);
      writer->Write(pcm);
    } catch (const std::exception& e) {
      std::lock_guard<std::mutex> g(lock);
      // Only the first failure is kept; OnClosed and the final writer Close follow the same rule.
      if (failure.empty()) failure = e.what();
    }
  };
  aSession.OnServiceError = [](TObject*, const TklvOpenAIRealtimeError& e) {
    std::cerr << "\nklv-openai: the service reports: " << e.Message << (e.Code.empty() ? "" : " (" + e.Code + ")")
              << "\n";
  };
  aSession.OnReconnecting = [](TObject*, int aAttempt, const std::string& why) {
    std::cerr << "\nklv-openai: " << why << "; connecting again (attempt " << aAttempt << ")\n";
  };
  aSession.OnAudioDropped = [](TObject*, int milliseconds) {
    std::cerr << "\nklv-openai: " << milliseconds << " ms of audio were dropped while the service was unreachable\n";
  };
  aSession.OnClosed = [&](TObject*, const std::string&, const std::string& error) {
    std::lock_guard<std::mutex> g(lock);
    closed = true;
    if (!error.empty() && failure.empty()) failure = error;
    changed.notify_all();
  };

  // SIGINT and SIGTERM only set GInterrupted while the session runs; restore puts the previous
  // handlers back after WaitClosed.
  struct sigaction action {
  }, oldInt{}, oldTerm{};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, &oldInt);
  sigaction(SIGTERM, &action, &oldTerm);
  const auto restore = [&] {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  };

  aSession.Start();
  {
    std::unique_lock<std::mutex> l(lock);
    changed.wait_for(l, std::chrono::seconds(60), [&] { return ready || closed || GInterrupted.load(); });
  }

  // The file at its own pace (or as fast as the session takes it), 100 ms at a time, then two
  // seconds of silence so that the end of the speech is translated too.
  TklvResampler resampler(reader.Format().SampleRate, TklvOpenAIRealtimeTranslation::SampleRate);
  std::vector<int16_t> block, converted;
  // For example 44100 Hz reads 4410 samples per block; max keeps the step at least 1 for rates
  // below 10 Hz.
  const std::size_t step = std::max(1u, reader.Format().SampleRate / 10);
  const auto start = TClock::now();
  // Pacing uses resampled samples: after 48000 samples at 24 kHz, sleep_until waits for start plus
  // 2 s.
  uint64_t sent = 0; // samples at 24 kHz
  const auto feed = [&](const std::vector<int16_t>& samples) {
    aSession.AppendAudio(samples.data(), samples.size());
    sent += samples.size();
    // With Fast there is no clock pacing; it only waits while more than 2000 ms are pending,
    // unless the session goes inactive or an interrupt arrives.
    if (args.Fast) {
      while (aSession.PendingMilliseconds() > 2000 && aSession.IsActive() && !GInterrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(sent * 1000000 / TklvOpenAIRealtimeTranslation::SampleRate));
    }
  };
  const auto going = [&] {
    std::lock_guard<std::mutex> g(lock);
    return !closed && !GInterrupted;
  };
  while (going() && reader.ReadMono16(step, block)) {
    converted.clear();
    resampler.Process(block.data(), block.size(), converted);
    feed(converted);
  }
  // Twenty blocks of SampleRate/10 zero samples make the two seconds of silence.
  for (int i = 0; i < 20 && going(); ++i) feed(std::vector<int16_t>(TklvOpenAIRealtimeTranslation::SampleRate / 10, 0));

  // Waits until the translation has settled (nothing new for two seconds, at most 30 s).
  {
    const auto deadline = TClock::now() + std::chrono::seconds(30);
    std::unique_lock<std::mutex> l(lock);
    // Wakes on each notify or every 100 ms to recheck the close flag, the interrupt, the 30 s
    // deadline and the two-second quiet window.
    while (!closed && !GInterrupted && TClock::now() < deadline && TClock::now() - lastOutput < std::chrono::seconds(2))
      changed.wait_for(l, std::chrono::milliseconds(100));
  }
  aSession.Close();
  // Gives the session its own close timeout plus a 2000 ms margin.
  aSession.WaitClosed(aSession.Options().CloseTimeout + 2000);
  restore();
  std::fputs("\n", stdout);
  if (writer) {
    try {
      writer->Close();
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  std::lock_guard<std::mutex> g(lock);
  // A recorded failure is reported before an interruption; both return 1.
  if (!failure.empty()) {
    std::cerr << "klv-openai: " << failure << "\n";
    return 1;
  }
  if (GInterrupted) {
    std::cerr << "klv-openai: interrupted\n";
    return 1;
  }
  return 0;
}

} // namespace klv
