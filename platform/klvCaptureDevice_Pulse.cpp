#include "platform/klvCaptureDevice_Pulse.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/klvPulseConnection.h"
#include "platform/klvWaveHeader.h"

namespace klv {

namespace {

// 100 ms of 16 kHz mono 16-bit: the size of the packets asked of the server.
constexpr unsigned KBlockBytes = 3200;
// The largest data chunk whose RIFF size still fits 32 bits.
constexpr uint64_t KMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

// The header of a 16 kHz mono 16-bit PCM WAV file with DataBytes of samples.
std::string WaveHeader(uint64_t dataBytes) {
  return WaveFileHeader(WavePCMFormatChunk(TklvCaptureDevice_Pulse::SampleRate, 1), dataBytes);
}

std::string FolderOf(const std::string& fileName) {
  const std::filesystem::path parent = std::filesystem::path(fileName).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// Makes an empty file with a unique name in Folder, named after Base; returns its descriptor.
int MakeTemporary(const std::string& folder, const std::string& base, std::string& name) {
  std::string pattern = folder + "/." + base + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd >= 0) name = buffer.data();
  return fd;
}

// Copies From into a new temporary file beside To, flushes it to disk and renames it to To, so
// To never holds part of a file.
void CopyBeside(const std::string& from, const std::string& to) {
  std::string temp;
  const int fd = MakeTemporary(FolderOf(to), std::filesystem::path(to).filename().string(), temp);
  if (fd < 0) throw EklvCaptureError("Cannot write the audio file \"" + to + "\": " + std::strerror(errno));
  FILE* in = std::fopen(from.c_str(), "rb");
  bool ok = in != nullptr;
  char buffer[1 << 15];
  while (ok) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, in);
    if (n == 0) break;
    for (size_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(fd, buffer + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) done += static_cast<size_t>(w);
    }
  }
  const int error = errno;
  if (in) std::fclose(in);
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || std::rename(temp.c_str(), to.c_str()) != 0) {
    const int e = ok ? errno : error;
    std::remove(temp.c_str());
    throw EklvCaptureError("Cannot write the audio file \"" + to + "\": " + std::strerror(e));
  }
}

// A connection of the asynchronous client API, for questions to the server.
class TServerQuery {
public:
  TServerQuery() {
    FLoop = pa_mainloop_new();
    FContext = pa_context_new(pa_mainloop_get_api(FLoop), KPulseClientName);
  }

  // Raises EklvCaptureError with the server's reason when it cannot be reached.
  void Connect() {
    if (pa_context_connect(FContext, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) Fail();
    for (;;) {
      const pa_context_state_t state = pa_context_get_state(FContext);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) Fail();
      if (pa_mainloop_iterate(FLoop, 1, nullptr) < 0) Fail();
    }
  }
  ~TServerQuery() {
    pa_context_disconnect(FContext);
    pa_context_unref(FContext);
    pa_mainloop_free(FLoop);
  }
  TServerQuery(const TServerQuery&) = delete;
  TServerQuery& operator=(const TServerQuery&) = delete;

  pa_context* Context() const { return FContext; }

  // Runs the loop until the operation has finished.
  void Wait(pa_operation* operation) {
    if (!operation) Fail();
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
      if (pa_mainloop_iterate(FLoop, 1, nullptr) < 0) {
        pa_operation_unref(operation);
        Fail();
      }
    pa_operation_unref(operation);
  }

  [[noreturn]] void Fail() {
    throw EklvCaptureError(std::string("Cannot reach the sound server: ") + pa_strerror(pa_context_errno(FContext)));
  }

private:
  pa_mainloop* FLoop = nullptr;
  pa_context* FContext = nullptr;
};

} // namespace

std::vector<TklvAudioSource> ListAudioSources() {
  TServerQuery query;
  query.Connect();
  std::string defaultName;
  query.Wait(pa_context_get_server_info(
      query.Context(),
      [](pa_context*, const pa_server_info* info, void* user) {
        if (info && info->default_source_name) *static_cast<std::string*>(user) = info->default_source_name;
      },
      &defaultName));
  std::vector<TklvAudioSource> sources;
  query.Wait(pa_context_get_source_info_list(
      query.Context(),
      [](pa_context*, const pa_source_info* info, int eol, void* user) {
        if (eol || !info) return;
        TklvAudioSource source;
        source.Name = info->name ? info->name : "";
        source.Description = info->description ? info->description : "";
        source.IsMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        static_cast<std::vector<TklvAudioSource>*>(user)->push_back(std::move(source));
      },
      &sources));
  for (auto& s : sources) s.IsDefault = s.Name == defaultName;
  return sources;
}

// A recording stream: its own connection (and main loop thread), the stream, and the file that
// the packets go to.
struct TklvCaptureDevice_Pulse::TStream {
  explicit TStream(TklvCaptureDevice_Pulse& aOwner) : Owner(aOwner) {}
  ~TStream() {
    Disconnect();
    if (File) std::fclose(File);
  }
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Connects and starts recording Source; returns the server's reason when that fails.
  std::string Connect(const std::string& source) {
    Connection.OnFailed = [this](const std::string& reason) {
      if (Ready && !Closing) Owner.Fail(reason);
    };
    const std::string error = Connection.Connect(PA_CONTEXT_NOFLAGS);
    if (!error.empty()) return error;
    TklvPulseConnection::TLock lock(Connection);
    return ConnectLocked(source);
  }

  // Ends the stream; no callback runs afterwards.
  void Disconnect() {
    Connection.Close([this] {
      Closing = true;
      if (Stream) {
        pa_stream_disconnect(Stream);
        pa_stream_unref(Stream);
        Stream = nullptr;
      }
    });
  }

  TklvCaptureDevice_Pulse& Owner;
  TklvPulseConnection Connection;
  pa_stream* Stream = nullptr;
  FILE* File = nullptr;
  bool Ready = false;
  bool Closing = false;

private:
  std::string ConnectLocked(const std::string& source) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = SampleRate;
    spec.channels = 1;
    Stream = pa_stream_new(Connection.Context(), "recording", &spec, nullptr);
    if (!Stream) return Connection.LastError();
    pa_stream_set_state_callback(Stream, OnStreamState, this);
    pa_stream_set_read_callback(Stream, OnRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = KBlockBytes;
    if (pa_stream_connect_record(Stream, source.empty() ? nullptr : source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) <
        0)
      return Connection.LastError();
    const std::string error = Connection.Wait([this] { return pa_stream_get_state(Stream) != PA_STREAM_CREATING; });
    if (!error.empty()) return error;
    if (pa_stream_get_state(Stream) != PA_STREAM_READY) return Connection.LastError();
    Ready = true;
    return {};
  }

  static void OnStreamState(pa_stream* s, void* user) {
    auto* self = static_cast<TStream*>(user);
    if (self->Ready && !self->Closing && !PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
      self->Owner.Fail(self->Connection.LastError());
    self->Connection.Signal();
  }

  // Runs on the main loop's thread for every packet the server sends.
  static void OnRead(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<TStream*>(user);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->Owner.Fail(self->Connection.LastError());
        return;
      }
      if (bytes == 0) return;
      if (!self->Closing) self->Owner.Take(*self, data, bytes); // no data: a hole, heard as silence
      pa_stream_drop(s);
    }
  }
};

TklvCaptureDevice_Pulse::TklvCaptureDevice_Pulse(std::string source) : FSource(std::move(source)) {}

TklvCaptureDevice_Pulse::~TklvCaptureDevice_Pulse() { Close(); }

void TklvCaptureDevice_Pulse::Open() {
  // A short-lived stream asks the server exactly what Start will ask, so a missing server or
  // source is reported here with the server's reason.
  TStream probe(*this);
  const std::string error = probe.Connect(FSource);
  if (!error.empty()) throw EklvCaptureError("Cannot open the " + PulseSourceLabel(FSource) + ": " + error);
  FOpen = true;
}

void TklvCaptureDevice_Pulse::BeginRecording(uint64_t limitBytes) {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  if (FRecording) EndRecording();
  DiscardTemporary();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FError.clear();
    std::fill(std::begin(FPeaks), std::end(FPeaks), 0);
    FPeakPos = 0;
    FBlockPeak = 0;
    FBlockSamples = 0;
    FSamples.clear();
  }
  FDataBytes = 0;
  FLimitBytes = limitBytes;

  const std::string folder = FTargetFile.empty() ? TemporaryFolder() : FolderOf(FTargetFile);
  const std::string base =
      FTargetFile.empty() ? std::string("klvCapture.wav") : std::filesystem::path(FTargetFile).filename().string();
  auto stream = std::make_unique<TStream>(*this);
  const int fd = MakeTemporary(folder, base, FTempFile);
  if (fd < 0) throw EklvCaptureError("Cannot create the recording in \"" + folder + "\": " + std::strerror(errno));
  stream->File = fdopen(fd, "wb");
  const std::string header = WaveHeader(0);
  if (!stream->File || std::fwrite(header.data(), 1, header.size(), stream->File) != header.size()) {
    const int e = errno;
    if (!stream->File) ::close(fd);
    stream.reset();
    DiscardTemporary();
    throw EklvCaptureError("Cannot write the recording in \"" + folder + "\": " + std::strerror(e));
  }
  const std::string error = stream->Connect(FSource);
  if (!error.empty()) {
    stream.reset();
    DiscardTemporary();
    throw EklvCaptureError("Cannot open the " + PulseSourceLabel(FSource) + ": " + error);
  }
  FStream = std::move(stream);
  FRecording = true;
}

void TklvCaptureDevice_Pulse::Fail(const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FError.empty()) FError = reason;
  }
  FChanged.notify_all();
}

void TklvCaptureDevice_Pulse::Take(TStream& stream, const void* data, size_t bytes) {
  if (!stream.File) return; // the probe of Open
  const uint64_t room = FLimitBytes - std::min(FLimitBytes, FDataBytes.load());
  bytes = static_cast<size_t>(std::min<uint64_t>(bytes, room)) & ~size_t(1);
  if (bytes == 0) return;
  static const int16_t kSilence[512] = {};
  const auto* samples = static_cast<const int16_t*>(data);
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (size_t i = 0; i < bytes / 2; ++i) {
      if (samples) FBlockPeak = std::max(FBlockPeak, std::abs(static_cast<int>(samples[i])));
      if (++FBlockSamples == KBlockBytes / 2 / std::size(FPeaks)) {
        FPeaks[FPeakPos] = FBlockPeak;
        FPeakPos = (FPeakPos + 1) % std::size(FPeaks);
        FBlockPeak = 0;
        FBlockSamples = 0;
      }
    }
    if (FKeepSamples) {
      if (samples) FSamples.insert(FSamples.end(), samples, samples + bytes / 2);
      else FSamples.resize(FSamples.size() + bytes / 2, 0);
      // A taker that stopped asking costs no more than two seconds of samples.
      if (FSamples.size() > 2 * SampleRate) FSamples.erase(FSamples.begin(), FSamples.end() - SampleRate);
    }
  }
  bool written = true;
  if (samples) {
    written = std::fwrite(samples, 1, bytes, stream.File) == bytes;
  } else {
    for (size_t left = bytes; written && left > 0;) {
      const size_t n = std::min(left, sizeof kSilence);
      written = std::fwrite(kSilence, 1, n, stream.File) == n;
      left -= n;
    }
  }
  if (!written) return Fail(std::string("cannot write the recording: ") + std::strerror(errno));
  FDataBytes += bytes;
  if (FDataBytes >= FLimitBytes) FChanged.notify_all();
}

void TklvCaptureDevice_Pulse::Start() { BeginRecording(KMaxDataBytes); }

void TklvCaptureDevice_Pulse::Record(unsigned aMilliseconds) {
  const uint64_t wanted = static_cast<uint64_t>(aMilliseconds) * SampleRate / 1000 * 2;
  BeginRecording(wanted);
  {
    // The asked time, and ten seconds more for an input that is slow to start.
    std::unique_lock<std::mutex> lock(FLock);
    if (!FChanged.wait_for(lock, std::chrono::milliseconds(aMilliseconds) + std::chrono::seconds(10),
                           [&] { return FDataBytes >= wanted || !FError.empty(); }))
      FError = "the input delivered no sound";
  }
  Stop();
}

void TklvCaptureDevice_Pulse::EndRecording() {
  FRecording = false;
  std::unique_ptr<TStream> stream = std::move(FStream);
  stream->Disconnect();
  std::string error;
  {
    std::lock_guard<std::mutex> lock(FLock);
    error = FError;
    FError.clear();
    std::fill(std::begin(FPeaks), std::end(FPeaks), 0);
    FBlockPeak = 0;
  }
  const std::string header = WaveHeader(FDataBytes.load());
  if (error.empty() && (std::fflush(stream->File) != 0 || std::fseek(stream->File, 0, SEEK_SET) != 0 ||
                        std::fwrite(header.data(), 1, header.size(), stream->File) != header.size() ||
                        std::fflush(stream->File) != 0 || ::fsync(fileno(stream->File)) != 0))
    error = std::string("cannot write the recording: ") + std::strerror(errno);
  const bool closed = std::fclose(stream->File) == 0;
  stream->File = nullptr;
  if (error.empty() && !closed) error = std::string("cannot write the recording: ") + std::strerror(errno);
  if (!error.empty()) {
    DiscardTemporary();
    throw EklvCaptureError("The " + PulseSourceLabel(FSource) + " stopped recording: " + error);
  }
  FHaveRecording = true;
}

void TklvCaptureDevice_Pulse::Stop() {
  if (FRecording) EndRecording();
}

int TklvCaptureDevice_Pulse::Level() {
  std::lock_guard<std::mutex> lock(FLock);
  // A recording the server broke off (the input unplugged, the server gone) or that cannot be
  // written (a full disk) says so at once, so a caller that watches the level never waits on it.
  if (!FError.empty()) throw EklvCaptureError("The " + PulseSourceLabel(FSource) + " stopped recording: " + FError);
  // The last five whole blocks of 20 ms, and the one being filled.
  return std::max(FBlockPeak, *std::max_element(std::begin(FPeaks), std::end(FPeaks))) / 256;
}

unsigned TklvCaptureDevice_Pulse::TakeSamples(std::vector<int16_t>& samples) {
  std::lock_guard<std::mutex> lock(FLock);
  FKeepSamples = true;
  samples.clear();
  const size_t keep = std::min<size_t>(FSamples.size(), SampleRate);
  samples.assign(FSamples.end() - static_cast<std::ptrdiff_t>(keep), FSamples.end());
  FSamples.clear();
  return SampleRate;
}

void TklvCaptureDevice_Pulse::SaveToFile(const std::string& fileName) {
  Stop();
  if (!FHaveRecording) throw EklvCaptureError("Nothing has been recorded");
  std::error_code ec;
  std::filesystem::rename(FTempFile, fileName, ec);
  if (ec && ec != std::errc::cross_device_link)
    throw EklvCaptureError("Cannot write the audio file \"" + fileName + "\": " + ec.message());
  if (ec) {
    // Another file system: copy beside the target, then rename there.
    CopyBeside(FTempFile, fileName);
    DiscardTemporary();
  }
  FTempFile.clear();
  FHaveRecording = false;
}

void TklvCaptureDevice_Pulse::DiscardTemporary() {
  if (!FTempFile.empty()) std::remove(FTempFile.c_str());
  FTempFile.clear();
  FHaveRecording = false;
}

void TklvCaptureDevice_Pulse::Close() {
  try {
    Stop();
  } catch (const EklvCaptureError&) {
    // Closing gives up the recording either way.
  }
  DiscardTemporary();
  FOpen = false;
}

} // namespace klv
