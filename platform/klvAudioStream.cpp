#include "platform/klvAudioStream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/klvPlayerDevice.h"
#include "platform/klvPulseConnection.h"
#include "platform/klvWaveFile.h"

namespace klv {

namespace {

// Samples in a frame of Milliseconds at Rate (at least one).
std::size_t FrameSamples(unsigned rate, unsigned milliseconds) {
  return std::max<std::size_t>(1, static_cast<std::size_t>(uint64_t(rate) * milliseconds / 1000));
}

// An input of the sound server, recorded on the client library's thread, which also runs the
// events: packets are gathered into frames of the asked size and each whole frame is handed on
// as soon as it is complete.
class TSoundServerFrameSource : public IklvAudioFrameSource {
public:
  explicit TSoundServerFrameSource(std::string source) : FSource(std::move(source)) {}
  ~TSoundServerFrameSource() override {
    Stop();
    FRetired.reset();
  }
  TSoundServerFrameSource(const TSoundServerFrameSource&) = delete;
  TSoundServerFrameSource& operator=(const TSoundServerFrameSource&) = delete;

  void Start(unsigned sampleRate, unsigned frameMilliseconds, TFramesEvent onFrames, TErrorEvent onError) override {
    Stop();
    if (FRetired && !FRetired->InLoopThread()) FRetired.reset();
    const auto fail = [&](const std::string& reason) {
      Stop();
      throw EklvCaptureError("Cannot open the " + PulseSourceLabel(FSource) + ": " + reason);
    };
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = sampleRate;
    spec.channels = 1;
    if (!pa_sample_spec_valid(&spec)) fail("a sample rate of " + std::to_string(sampleRate) + " Hz cannot be used");
    if (frameMilliseconds == 0) fail("frames must last at least a millisecond");
    FOnFrames = std::move(onFrames);
    FOnError = std::move(onError);
    FFrame.clear();
    FFrame.reserve(FrameSamples(sampleRate, frameMilliseconds));
    FFrameSamples = FrameSamples(sampleRate, frameMilliseconds);

    FConnection = std::make_unique<TklvPulseConnection>();
    FConnection->OnFailed = [this](const std::string& reason) { Fail(reason); };
    std::string error = FConnection->Connect();
    if (!error.empty()) fail(error);
    {
      TklvPulseConnection::TLock lock(*FConnection);
      error = ConnectStream(spec, frameMilliseconds);
      if (error.empty()) {
        FDelivering = true;
        FRunning = true;
      }
    }
    if (!error.empty()) fail(error);
  }

  void Stop() override {
    if (!FConnection) return;
    FConnection->Close([this] {
      FDelivering = false;
      FRunning = false;
      if (FStream) {
        pa_stream_set_state_callback(FStream, nullptr, nullptr);
        pa_stream_set_read_callback(FStream, nullptr, nullptr);
        pa_stream_disconnect(FStream);
        pa_stream_unref(FStream);
        FStream = nullptr;
      }
    });
    // Stopped from one of its own events: the loop's thread ends with the next Start or the
    // destructor.
    if (FConnection->InLoopThread()) FRetired = std::move(FConnection);
    FConnection.reset();
  }

  bool Running() const override { return FRunning; }

private:
  // With the loop locked: opens the recording stream and waits until it runs.
  std::string ConnectStream(const pa_sample_spec& spec, unsigned frameMilliseconds) {
    FStream = pa_stream_new(FConnection->Context(), "live input", &spec, nullptr);
    if (!FStream) return FConnection->LastError();
    pa_stream_set_state_callback(FStream, OnStreamState, this);
    pa_stream_set_read_callback(FStream, OnRead, this);
    // A packet per frame, so a frame leaves as soon as it has been heard; the server resamples.
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(uint64_t(frameMilliseconds) * PA_USEC_PER_MSEC, &spec));
    // Never moved to another input when this one goes away: the server would pick the monitor of
    // the speakers when no other input is left, and a live translation would then hear itself.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(FStream, FSource.empty() ? nullptr : FSource.c_str(), &attr, flags) < 0)
      return FConnection->LastError();
    const std::string error = FConnection->Wait([this] { return pa_stream_get_state(FStream) != PA_STREAM_CREATING; });
    if (!error.empty()) return error;
    if (pa_stream_get_state(FStream) != PA_STREAM_READY) return FConnection->LastError();
    return {};
  }

  // On the loop's thread: the input went away; tells once, and delivers nothing more.
  void Fail(const std::string& reason) {
    if (!FDelivering) return;
    FDelivering = false;
    FRunning = false;
    if (FOnError) FOnError("The " + PulseSourceLabel(FSource) + " went away: " + reason);
  }

  static void OnStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<TSoundServerFrameSource*>(user);
    self->FConnection->Signal();
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) self->Fail(self->FConnection->LastError());
  }

  static void OnRead(pa_stream* aStream, size_t, void* user) {
    auto* self = static_cast<TSoundServerFrameSource*>(user);
    while (self->FDelivering && pa_stream_readable_size(aStream) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(aStream, &data, &bytes) < 0) return self->Fail(self->FConnection->LastError());
      if (bytes == 0) return;
      self->Take(static_cast<const unsigned char*>(data), bytes / 2);
      if (!self->FDelivering) return; // stopped by an event: the stream is gone
      pa_stream_drop(aStream);
    }
  }

  // Adds Count samples (Data null: a hole in the input, heard as silence) and hands on every
  // frame they complete.
  void Take(const unsigned char* aData, std::size_t count) {
    while (count > 0 && FDelivering) {
      const std::size_t n = std::min(count, FFrameSamples - FFrame.size());
      const std::size_t at = FFrame.size();
      FFrame.resize(at + n);
      if (aData) {
        std::memcpy(FFrame.data() + at, aData, n * 2);
        aData += n * 2;
      }
      count -= n;
      if (FFrame.size() == FFrameSamples) {
        if (FOnFrames) FOnFrames(FFrame.data(), FFrame.size());
        FFrame.clear();
      }
    }
  }

  const std::string FSource;
  std::unique_ptr<TklvPulseConnection> FConnection;
  std::unique_ptr<TklvPulseConnection> FRetired; // stopped from its own event
  std::atomic<bool> FRunning{false};
  // Touched with the loop locked:
  pa_stream* FStream = nullptr;
  bool FDelivering = false;
  TFramesEvent FOnFrames;
  TErrorEvent FOnError;
  std::vector<int16_t> FFrame;
  std::size_t FFrameSamples = 1;
};

// A WAV file heard as if spoken, on a thread of its own: each frame is handed on once the time it
// lasts has passed since Start, as a microphone would deliver it.
class TFileFrameSource : public IklvAudioFrameSource {
public:
  explicit TFileFrameSource(std::string fileName) : FFileName(std::move(fileName)) {}
  ~TFileFrameSource() override { Stop(); }
  TFileFrameSource(const TFileFrameSource&) = delete;
  TFileFrameSource& operator=(const TFileFrameSource&) = delete;

  void Start(unsigned sampleRate, unsigned frameMilliseconds, TFramesEvent onFrames, TErrorEvent onError) override {
    Stop();
    if (FThread.joinable()) FThread.join(); // stopped from its own event
    if (sampleRate == 0 || frameMilliseconds == 0)
      throw EklvCaptureError("Cannot read \"" + FFileName + "\" as frames of " + std::to_string(frameMilliseconds) +
                             " ms at " + std::to_string(sampleRate) + " Hz");
    std::unique_ptr<TklvWaveReader> reader;
    try {
      reader = std::make_unique<TklvWaveReader>(FFileName);
    } catch (const EklvWaveFileError& e) {
      throw EklvCaptureError(e.what());
    }
    FStopRequested = false;
    FFinished = false;
    FRunning = true;
    FThread = std::thread([this, r = std::move(reader), sampleRate, frameMilliseconds, onFrames = std::move(onFrames),
                           onError = std::move(onError)]() mutable {
      try {
        if (Deliver(*r, sampleRate, frameMilliseconds, onFrames)) FFinished = true;
      } catch (const std::exception& e) {
        if (onError && !StopRequested()) onError("The audio file \"" + FFileName + "\" failed: " + e.what());
      }
      FRunning = false;
    });
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStopRequested = true;
    }
    FWake.notify_all();
    // Stopped from its own event, the thread ends as soon as the event returns and is joined by
    // the next Start or the destructor.
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
    FRunning = false;
  }

  bool Running() const override { return FRunning; }
  bool Finished() const override { return FFinished; }

private:
  bool StopRequested() {
    std::lock_guard<std::mutex> lock(FLock);
    return FStopRequested;
  }

  // Hands on the whole file at its own pace; false when stopped before its end.
  bool Deliver(TklvWaveReader& reader, unsigned rate, unsigned milliseconds, const TFramesEvent& onFrames) {
    const unsigned fileRate = reader.Format().SampleRate;
    TklvResampler resampler(fileRate, rate);
    const std::size_t frame = FrameSamples(rate, milliseconds);
    const std::size_t step = FrameSamples(fileRate, milliseconds);
    std::vector<int16_t> block, pending;
    bool atEnd = false;
    int16_t last = 0;
    bool any = false;
    uint64_t delivered = 0;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      while (pending.size() < frame && !atEnd) {
        if (reader.ReadMono16(step, block)) {
          resampler.Process(block.data(), block.size(), pending);
          last = block.back();
          any = true;
        } else {
          atEnd = true;
          // The resampler waits for the sample after each point it makes; the last sample once
          // more lets it make the points up to the file's end, so the stream lasts as the file.
          if (any && fileRate != rate) resampler.Process(&last, 1, pending);
        }
      }
      if (pending.empty()) return true;
      const std::size_t n = std::min(frame, pending.size());
      delivered += n;
      {
        const auto due = start + std::chrono::microseconds(delivered * 1000000 / rate);
        std::unique_lock<std::mutex> lock(FLock);
        if (FWake.wait_until(lock, due, [this] { return FStopRequested; })) return false;
      }
      if (onFrames) onFrames(pending.data(), n);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }

  const std::string FFileName;
  std::thread FThread;
  std::atomic<bool> FRunning{false};
  std::atomic<bool> FFinished{false};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopRequested = false; // guarded by FLock
};

// A playback stream of the sound server. Its state lives with its connection (TOutput) and is
// touched with that connection's loop locked, so a Write racing a Close or an Open on another
// thread finds either the output it started with, closed, or none.
class TSoundServerPCMStreamPlayer : public IklvPCMStreamPlayer {
public:
  explicit TSoundServerPCMStreamPlayer(std::string sink) : FSink(std::move(sink)) {}
  ~TSoundServerPCMStreamPlayer() override {
    Close();
    FRetired.reset();
  }
  TSoundServerPCMStreamPlayer(const TSoundServerPCMStreamPlayer&) = delete;
  TSoundServerPCMStreamPlayer& operator=(const TSoundServerPCMStreamPlayer&) = delete;

  void Open(unsigned sampleRate, unsigned aChannels) override {
    Close();
    {
      std::shared_ptr<TOutput> retired;
      std::lock_guard<std::mutex> lock(FLock);
      if (FRetired && !FRetired->Connection.InLoopThread()) retired = std::move(FRetired);
    }
    const auto fail = [&](const std::string& reason) {
      throw EklvPlayerError("Cannot open the " + PulseSinkLabel(FSink) + ": " + reason);
    };
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = sampleRate;
    spec.channels = static_cast<uint8_t>(std::min(aChannels, 255u));
    if (aChannels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      fail("16-bit audio of " + std::to_string(sampleRate) + " Hz and " + std::to_string(aChannels) +
           " channels cannot be played");
    auto output = std::make_shared<TOutput>(*this);
    output->Connection.OnFailed = [o = output.get()](const std::string& reason) { o->Fail(reason); };
    std::string error = output->Connection.Connect();
    if (error.empty()) {
      TklvPulseConnection::TLock lock(output->Connection);
      error = output->ConnectStream(spec, FSink);
    }
    if (!error.empty()) {
      output->Close();
      fail(error);
    }
    std::lock_guard<std::mutex> lock(FLock);
    FOutput = std::move(output);
  }

  void Write(const std::string& pcM16) override {
    // Without an open output (not yet opened, closed, or failed) the audio has nowhere to go.
    if (const auto output = Current()) output->Write(pcM16);
  }

  void Stop() override {
    if (const auto output = Current()) output->Stop();
  }

  void Close() override {
    std::shared_ptr<TOutput> output;
    {
      std::lock_guard<std::mutex> lock(FLock);
      output = std::move(FOutput);
    }
    if (!output) return;
    output->Close();
    // Closed from its own OnError: the loop's thread ends with the next Open or the destructor.
    if (output->Connection.InLoopThread()) {
      std::lock_guard<std::mutex> lock(FLock);
      FRetired = std::move(output);
    }
  }

  bool Playing() const override {
    const auto output = Current();
    return output && output->Playing;
  }

private:
  struct TOutput {
    explicit TOutput(TSoundServerPCMStreamPlayer& aOwner) : Owner(aOwner) {}
    ~TOutput() { Close(); }
    TOutput(const TOutput&) = delete;
    TOutput& operator=(const TOutput&) = delete;

    // With the loop locked: opens the playback stream and waits until it runs.
    std::string ConnectStream(const pa_sample_spec& spec, const std::string& sink) {
      pa_channel_map map;
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
      Stream = pa_stream_new(Connection.Context(), "live speech", &spec, &map);
      if (!Stream) return Connection.LastError();
      FrameBytes = pa_frame_size(&spec);
      pa_stream_set_state_callback(Stream, OnStreamState, this);
      pa_stream_set_write_callback(Stream, OnWritable, this);
      pa_stream_set_underflow_callback(Stream, OnUnderflow, this);
      // A fifth of a second in the server rides out a busy machine; the rest waits here, so Stop
      // has little to flush and Write never depends on the server's room.
      pa_buffer_attr attr{};
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(200 * PA_USEC_PER_MSEC, &spec));
      if (pa_stream_connect_playback(Stream, sink.empty() ? nullptr : sink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                     nullptr, nullptr) < 0)
        return Connection.LastError();
      const std::string error = Connection.Wait([this] { return pa_stream_get_state(Stream) != PA_STREAM_CREATING; });
      if (!error.empty()) return error;
      if (pa_stream_get_state(Stream) != PA_STREAM_READY) return Connection.LastError();
      Open = true;
      return {};
    }

    void Write(const std::string& pcM16) {
      TklvPulseConnection::TLock lock(Connection);
      if (!Open || pcM16.empty()) return;
      Pending.append(pcM16);
      Playing = true;
      if (Feed())
        // Everything is with the server: play it now, even if it is less than the server waits
        // for before it starts (the last words of a reply, or a reply after a pause).
        if (pa_operation* o = pa_stream_trigger(Stream, nullptr, nullptr)) pa_operation_unref(o);
    }

    void Stop() {
      TklvPulseConnection::TLock lock(Connection);
      Pending.clear();
      PendingPos = 0;
      Playing = false;
      if (!Open) return;
      pa_operation* flush = pa_stream_flush(Stream, nullptr, nullptr);
      // On the loop's own thread (from OnError) the flush is sent without waiting for it.
      if (Connection.InLoopThread()) {
        if (flush) pa_operation_unref(flush);
      } else {
        Connection.WaitFor(flush); // a failure is the stream's, and reported by OnError
      }
    }

    void Close() {
      Connection.Close([this] {
        Open = false;
        Playing = false;
        Pending.clear();
        PendingPos = 0;
        if (Stream) {
          pa_stream_set_state_callback(Stream, nullptr, nullptr);
          pa_stream_set_write_callback(Stream, nullptr, nullptr);
          pa_stream_set_underflow_callback(Stream, nullptr, nullptr);
          pa_stream_disconnect(Stream);
          pa_stream_unref(Stream);
          Stream = nullptr;
        }
      });
    }

    // Hands the server as much of the queue as it has room for (whole frames); true when all of
    // it has gone.
    bool Feed() {
      while (Open && Pending.size() - PendingPos >= FrameBytes) {
        const size_t room = pa_stream_writable_size(Stream);
        if (room == static_cast<size_t>(-1)) {
          Fail(Connection.LastError());
          return false;
        }
        const size_t available = Pending.size() - PendingPos;
        const size_t n = std::min(room, available - available % FrameBytes);
        if (n == 0) break;
        if (pa_stream_write(Stream, Pending.data() + PendingPos, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
          Fail(Connection.LastError());
          return false;
        }
        PendingPos += n;
      }
      // Keeps a part of a frame for the next Write.
      if (PendingPos > 0 && (PendingPos >= Pending.size() / 2 || PendingPos == Pending.size())) {
        Pending.erase(0, PendingPos);
        PendingPos = 0;
      }
      return Open && Pending.size() - PendingPos < FrameBytes;
    }

    // The output failed; tells once. The server's news comes on the loop's thread; a write that
    // the client library refuses (which it does only for a stream that has failed already) is
    // found on the writer's.
    void Fail(const std::string& reason) {
      if (!Open) return;
      Open = false;
      Playing = false;
      if (Owner.OnError) Owner.OnError("The " + PulseSinkLabel(Owner.FSink) + " failed: " + reason);
    }

    static void OnStreamState(pa_stream* s, void* user) {
      auto* self = static_cast<TOutput*>(user);
      self->Connection.Signal();
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->Fail(self->Connection.LastError());
    }

    static void OnWritable(pa_stream*, size_t, void* user) { static_cast<TOutput*>(user)->Feed(); }

    // The server ran out of audio. A Write may have crossed the notice on its way; the positions
    // of playing and writing, fetched afresh, tell whether anything is still to be heard.
    static void OnUnderflow(pa_stream* s, void* user) {
      if (pa_operation* o = pa_stream_update_timing_info(
              s,
              [](pa_stream* s, int success, void* user) {
                auto* self = static_cast<TOutput*>(user);
                if (self->Pending.size() - self->PendingPos >= self->FrameBytes) return;
                const pa_timing_info* t = pa_stream_get_timing_info(s);
                if (!success || !t || t->write_index_corrupt || t->read_index_corrupt ||
                    t->read_index >= t->write_index)
                  self->Playing = false;
              },
              user))
        pa_operation_unref(o);
    }

    TSoundServerPCMStreamPlayer& Owner;
    TklvPulseConnection Connection;
    std::atomic<bool> Playing{false};
    // Touched with the loop locked:
    pa_stream* Stream = nullptr;
    bool Open = false;
    size_t FrameBytes = 2;
    std::string Pending; // bytes from PendingPos on wait for room in the server
    size_t PendingPos = 0;
  };

  std::shared_ptr<TOutput> Current() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FOutput;
  }

  const std::string FSink;
  mutable std::mutex FLock;
  std::shared_ptr<TOutput> FOutput;  // guarded by FLock
  std::shared_ptr<TOutput> FRetired; // closed from its own OnError; guarded by FLock
};

} // namespace

std::unique_ptr<IklvAudioFrameSource> CreateSoundServerFrameSource(const std::string& source) {
  return std::make_unique<TSoundServerFrameSource>(source);
}

std::unique_ptr<IklvAudioFrameSource> CreateFileFrameSource(const std::string& fileName) {
  return std::make_unique<TFileFrameSource>(fileName);
}

std::unique_ptr<IklvPCMStreamPlayer> CreateSoundServerPCMStreamPlayer(const std::string& sink) {
  return std::make_unique<TSoundServerPCMStreamPlayer>(sink);
}

} // namespace klv
