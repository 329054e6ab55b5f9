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

std::atomic<bool> GInterrupted{false};

extern "C" void OnInterrupt(int) { GInterrupted = true; }

using TClock = std::chrono::steady_clock;

} // namespace

int RealtimeTranslate(TklvHTTP_API_OpenAI& Api, const TRealtimeTranslateArgs& Args) {
  TklvWaveReader Reader(Args.File);
  std::unique_ptr<TklvWaveWriter> Writer;

  std::mutex Lock;
  std::condition_variable Changed;
  bool Ready = false, Closed = false;
  std::string Failure;
  TClock::time_point LastOutput = TClock::now();

  TklvOpenAIRealtimeTranslation Session;
  Session.OpenAIOptions().SetHost(Api.OpenAIOptions().Host());
  Session.OpenAIOptions().SetApiKey(Api.OpenAIOptions().ApiKey());
  Session.OpenAIOptions().SetOrganization(Api.OpenAIOptions().Organization());
  Session.WebSocketOptions().SSL.AdditionalRootCertFile = Api.TLSOptions().AdditionalRootCertFile();
  if (!Args.Model.empty()) Session.Options().Model = Args.Model;
  Session.Options().TargetLanguage = Args.To;
  Session.Options().InputTranscriptionModel = Args.TranscriptionModel;
  Session.Options().NoiseReduction = Args.NoiseReduction;

  const auto Touch = [&] {
    std::lock_guard<std::mutex> G(Lock);
    LastOutput = TClock::now();
  };
  Session.OnReady = [&](TObject*) {
    std::lock_guard<std::mutex> G(Lock);
    Ready = true;
    Changed.notify_all();
  };
  Session.OnTranscriptDelta = [&](TObject*, const std::string& Delta) {
    std::fwrite(Delta.data(), 1, Delta.size(), stdout);
    std::fflush(stdout);
    Touch();
  };
  Session.OnSourceTranscriptDelta = [&](TObject*, const std::string& Delta) {
    std::fwrite(Delta.data(), 1, Delta.size(), stderr);
    Touch();
  };
  Session.OnAudioDelta = [&](TObject*, const std::string& PCM, int Rate, int Channels) {
    Touch();
    if (Args.OutFile.empty()) return;
    try {
      if (!Writer) Writer = std::make_unique<TklvWaveWriter>(Args.OutFile, Rate, Channels);
      Writer->Write(PCM);
    } catch (const std::exception& E) {
      std::lock_guard<std::mutex> G(Lock);
      if (Failure.empty()) Failure = E.what();
    }
  };
  Session.OnServiceError = [](TObject*, const TklvOpenAIRealtimeError& E) {
    std::cerr << "\nklv-openai: the service reports: " << E.Message << (E.Code.empty() ? "" : " (" + E.Code + ")") << "\n";
  };
  Session.OnReconnecting = [](TObject*, int Attempt, const std::string& Why) {
    std::cerr << "\nklv-openai: " << Why << "; connecting again (attempt " << Attempt << ")\n";
  };
  Session.OnAudioDropped = [](TObject*, int Milliseconds) {
    std::cerr << "\nklv-openai: " << Milliseconds << " ms of audio were dropped while the service was unreachable\n";
  };
  Session.OnClosed = [&](TObject*, const std::string&, const std::string& Error) {
    std::lock_guard<std::mutex> G(Lock);
    Closed = true;
    if (!Error.empty() && Failure.empty()) Failure = Error;
    Changed.notify_all();
  };

  struct sigaction Action {}, OldInt {}, OldTerm {};
  Action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &Action, &OldInt);
  sigaction(SIGTERM, &Action, &OldTerm);
  const auto Restore = [&] {
    sigaction(SIGINT, &OldInt, nullptr);
    sigaction(SIGTERM, &OldTerm, nullptr);
  };

  Session.Start();
  {
    std::unique_lock<std::mutex> L(Lock);
    Changed.wait_for(L, std::chrono::seconds(60), [&] { return Ready || Closed || GInterrupted.load(); });
  }

  // The file at its own pace (or as fast as the session takes it), 100 ms at a time, then two
  // seconds of silence so that the end of the speech is translated too.
  TklvResampler Resampler(Reader.Format().SampleRate, TklvOpenAIRealtimeTranslation::SampleRate);
  std::vector<int16_t> Block, Converted;
  const std::size_t Step = std::max(1u, Reader.Format().SampleRate / 10);
  const auto Start = TClock::now();
  uint64_t Sent = 0; // samples at 24 kHz
  const auto Feed = [&](const std::vector<int16_t>& Samples) {
    Session.AppendAudio(Samples.data(), Samples.size());
    Sent += Samples.size();
    if (Args.Fast) {
      while (Session.PendingMilliseconds() > 2000 && Session.IsActive() && !GInterrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_until(Start + std::chrono::microseconds(Sent * 1000000 / TklvOpenAIRealtimeTranslation::SampleRate));
    }
  };
  const auto Going = [&] {
    std::lock_guard<std::mutex> G(Lock);
    return !Closed && !GInterrupted;
  };
  while (Going() && Reader.ReadMono16(Step, Block)) {
    Converted.clear();
    Resampler.Process(Block.data(), Block.size(), Converted);
    Feed(Converted);
  }
  for (int I = 0; I < 20 && Going(); ++I) Feed(std::vector<int16_t>(TklvOpenAIRealtimeTranslation::SampleRate / 10, 0));

  // Waits until the translation has settled (nothing new for two seconds, at most 30 s).
  {
    const auto Deadline = TClock::now() + std::chrono::seconds(30);
    std::unique_lock<std::mutex> L(Lock);
    while (!Closed && !GInterrupted && TClock::now() < Deadline && TClock::now() - LastOutput < std::chrono::seconds(2))
      Changed.wait_for(L, std::chrono::milliseconds(100));
  }
  Session.Close();
  Session.WaitClosed(Session.Options().CloseTimeout + 2000);
  Restore();
  std::fputs("\n", stdout);
  if (Writer) {
    try {
      Writer->Close();
    } catch (const std::exception& E) {
      if (Failure.empty()) Failure = E.what();
    }
  }
  std::lock_guard<std::mutex> G(Lock);
  if (!Failure.empty()) {
    std::cerr << "klv-openai: " << Failure << "\n";
    return 1;
  }
  if (GInterrupted) {
    std::cerr << "klv-openai: interrupted\n";
    return 1;
  }
  return 0;
}

} // namespace klv
