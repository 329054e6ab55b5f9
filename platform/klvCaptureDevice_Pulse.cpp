#include "platform/klvCaptureDevice_Pulse.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace klv {

namespace {

constexpr unsigned KBlockBytes = 640;  // 20 ms of 16 kHz mono 16-bit
constexpr unsigned KHeaderBytes = 44;
// The largest data chunk whose RIFF size still fits 32 bits.
constexpr uint64_t KMaxDataBytes = 0xFFFFFFFFull - 36 - 1;

const char* KClientName = "klv";

std::string SourceLabel(const std::string& Source) {
  return Source.empty() ? std::string("default input") : "audio input \"" + Source + "\"";
}

void PutLE(unsigned char* p, uint32_t v, int Bytes) {
  for (int i = 0; i < Bytes; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

// The 44-byte header of a 16 kHz mono 16-bit PCM WAV file with DataBytes of samples.
void WaveHeader(unsigned char* h, uint32_t DataBytes) {
  std::memcpy(h, "RIFF", 4);
  PutLE(h + 4, 36 + DataBytes, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE(h + 16, 16, 4);
  PutLE(h + 20, 1, 2);  // PCM
  PutLE(h + 22, 1, 2);  // mono
  PutLE(h + 24, TklvCaptureDevice_Pulse::SampleRate, 4);
  PutLE(h + 28, TklvCaptureDevice_Pulse::SampleRate * 2, 4);
  PutLE(h + 32, 2, 2);
  PutLE(h + 34, 16, 2);
  std::memcpy(h + 36, "data", 4);
  PutLE(h + 40, DataBytes, 4);
}

pa_simple* OpenRecordStream(const std::string& Source, int& Error) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = TklvCaptureDevice_Pulse::SampleRate;
  spec.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = KBlockBytes;
  return pa_simple_new(nullptr, KClientName, PA_STREAM_RECORD, Source.empty() ? nullptr : Source.c_str(),
                       "recording", &spec, nullptr, &attr, &Error);
}

std::string FolderOf(const std::string& FileName) {
  const std::filesystem::path parent = std::filesystem::path(FileName).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string TemporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? std::string(tmp) : std::string("/tmp");
}

// Makes an empty file with a unique name in Folder, named after Base; returns its descriptor.
int MakeTemporary(const std::string& Folder, const std::string& Base, std::string& Name) {
  std::string pattern = Folder + "/." + Base + ".XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = mkstemp(buffer.data());
  if (fd >= 0) Name = buffer.data();
  return fd;
}

// Copies From into a new temporary file beside To, flushes it to disk and renames it to To, so
// To never holds part of a file.
void CopyBeside(const std::string& From, const std::string& To) {
  std::string temp;
  const int fd = MakeTemporary(FolderOf(To), std::filesystem::path(To).filename().string(), temp);
  if (fd < 0) throw EklvCaptureError("Cannot write the audio file \"" + To + "\": " + std::strerror(errno));
  FILE* in = std::fopen(From.c_str(), "rb");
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
  if (!ok || std::rename(temp.c_str(), To.c_str()) != 0) {
    const int e = ok ? errno : error;
    std::remove(temp.c_str());
    throw EklvCaptureError("Cannot write the audio file \"" + To + "\": " + std::strerror(e));
  }
}

// A connection of the asynchronous client API, for questions to the server.
class TServerQuery {
public:
  TServerQuery() {
    FLoop = pa_mainloop_new();
    FContext = pa_context_new(pa_mainloop_get_api(FLoop), KClientName);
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
  void Wait(pa_operation* Operation) {
    if (!Operation) Fail();
    while (pa_operation_get_state(Operation) == PA_OPERATION_RUNNING)
      if (pa_mainloop_iterate(FLoop, 1, nullptr) < 0) {
        pa_operation_unref(Operation);
        Fail();
      }
    pa_operation_unref(Operation);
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

struct TklvCaptureDevice_Pulse::TStream {
  pa_simple* Simple = nullptr;
  FILE* File = nullptr;
  ~TStream() {
    if (Simple) pa_simple_free(Simple);
    if (File) std::fclose(File);
  }
};

TklvCaptureDevice_Pulse::TklvCaptureDevice_Pulse(std::string Source) : FSource(std::move(Source)) {}

TklvCaptureDevice_Pulse::~TklvCaptureDevice_Pulse() { Close(); }

void TklvCaptureDevice_Pulse::Open() {
  // A short-lived stream asks the server exactly what Start will ask, so a missing server or
  // source is reported here with the server's reason.
  int error = 0;
  pa_simple* probe = OpenRecordStream(FSource, error);
  if (!probe) throw EklvCaptureError("Cannot open the " + SourceLabel(FSource) + ": " + pa_strerror(error));
  pa_simple_free(probe);
  FOpen = true;
}

void TklvCaptureDevice_Pulse::BeginRecording() {
  if (!FOpen) throw EklvCaptureError("The audio input is not open");
  if (FRecording) EndRecording();
  DiscardTemporary();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FError.clear();
    std::fill(std::begin(FPeaks), std::end(FPeaks), 0);
    FPeakPos = 0;
  }
  FDataBytes = 0;
  FStopRequested = false;

  const std::string folder = FTargetFile.empty() ? TemporaryFolder() : FolderOf(FTargetFile);
  const std::string base =
      FTargetFile.empty() ? std::string("klvCapture.wav") : std::filesystem::path(FTargetFile).filename().string();
  auto stream = std::make_unique<TStream>();
  const int fd = MakeTemporary(folder, base, FTempFile);
  if (fd < 0)
    throw EklvCaptureError("Cannot create the recording in \"" + folder + "\": " + std::strerror(errno));
  stream->File = fdopen(fd, "wb");
  unsigned char header[KHeaderBytes];
  WaveHeader(header, 0);
  if (!stream->File || std::fwrite(header, 1, sizeof header, stream->File) != sizeof header) {
    const int e = errno;
    if (!stream->File) ::close(fd);
    stream.reset();
    DiscardTemporary();
    throw EklvCaptureError("Cannot write the recording in \"" + folder + "\": " + std::strerror(e));
  }
  int error = 0;
  stream->Simple = OpenRecordStream(FSource, error);
  if (!stream->Simple) {
    stream.reset();
    DiscardTemporary();
    throw EklvCaptureError("Cannot open the " + SourceLabel(FSource) + ": " + pa_strerror(error));
  }
  FStream = std::move(stream);
  FRecording = true;
}

void TklvCaptureDevice_Pulse::NoteBlock(const int16_t* Samples, size_t Count) {
  int peak = 0;
  for (size_t i = 0; i < Count; ++i) peak = std::max(peak, std::abs(static_cast<int>(Samples[i])));
  std::lock_guard<std::mutex> lock(FLock);
  FPeaks[FPeakPos] = peak;
  FPeakPos = (FPeakPos + 1) % std::size(FPeaks);
}

void TklvCaptureDevice_Pulse::CaptureLoop() {
  int16_t block[KBlockBytes / 2];
  while (!FStopRequested) {
    int error = 0;
    if (pa_simple_read(FStream->Simple, block, sizeof block, &error) < 0) {
      std::lock_guard<std::mutex> lock(FLock);
      FError = pa_strerror(error);
      return;
    }
    NoteBlock(block, std::size(block));
    if (FDataBytes + sizeof block > KMaxDataBytes) continue;  // the WAV format is full
    if (std::fwrite(block, 1, sizeof block, FStream->File) != sizeof block) {
      std::lock_guard<std::mutex> lock(FLock);
      FError = std::string("cannot write the recording: ") + std::strerror(errno);
      return;
    }
    FDataBytes += sizeof block;
  }
}

void TklvCaptureDevice_Pulse::Start() {
  BeginRecording();
  FThread = std::thread([this] { CaptureLoop(); });
}

void TklvCaptureDevice_Pulse::Record(unsigned Milliseconds) {
  BeginRecording();
  // Reads on the calling thread until the asked length has arrived.
  const uint64_t wanted = static_cast<uint64_t>(Milliseconds) * SampleRate / 1000 * 2;
  int16_t block[KBlockBytes / 2];
  while (FDataBytes < wanted) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof block, wanted - FDataBytes));
    int error = 0;
    if (pa_simple_read(FStream->Simple, block, n, &error) < 0) {
      std::lock_guard<std::mutex> lock(FLock);
      FError = pa_strerror(error);
      break;
    }
    NoteBlock(block, n / 2);
    if (std::fwrite(block, 1, n, FStream->File) != n) {
      std::lock_guard<std::mutex> lock(FLock);
      FError = std::string("cannot write the recording: ") + std::strerror(errno);
      break;
    }
    FDataBytes += n;
  }
  Stop();
}

void TklvCaptureDevice_Pulse::EndRecording() {
  FStopRequested = true;
  if (FThread.joinable()) FThread.join();
  FRecording = false;
  std::unique_ptr<TStream> stream = std::move(FStream);
  std::string error;
  {
    std::lock_guard<std::mutex> lock(FLock);
    error = FError;
    std::fill(std::begin(FPeaks), std::end(FPeaks), 0);
  }
  pa_simple_free(stream->Simple);
  stream->Simple = nullptr;
  unsigned char header[KHeaderBytes];
  WaveHeader(header, static_cast<uint32_t>(FDataBytes.load()));
  if (error.empty() && (std::fflush(stream->File) != 0 || std::fseek(stream->File, 0, SEEK_SET) != 0 ||
                        std::fwrite(header, 1, sizeof header, stream->File) != sizeof header ||
                        std::fflush(stream->File) != 0 || ::fsync(fileno(stream->File)) != 0))
    error = std::string("cannot write the recording: ") + std::strerror(errno);
  const bool closed = std::fclose(stream->File) == 0;
  stream->File = nullptr;
  if (error.empty() && !closed) error = std::string("cannot write the recording: ") + std::strerror(errno);
  if (!error.empty()) {
    DiscardTemporary();
    throw EklvCaptureError("The " + SourceLabel(FSource) + " stopped recording: " + error);
  }
  FHaveRecording = true;
}

void TklvCaptureDevice_Pulse::Stop() {
  if (FRecording) EndRecording();
}

int TklvCaptureDevice_Pulse::Level() {
  std::lock_guard<std::mutex> lock(FLock);
  const int peak = *std::max_element(std::begin(FPeaks), std::end(FPeaks));
  return peak / 256;
}

void TklvCaptureDevice_Pulse::SaveToFile(const std::string& FileName) {
  Stop();
  if (!FHaveRecording) throw EklvCaptureError("Nothing has been recorded");
  std::error_code ec;
  std::filesystem::rename(FTempFile, FileName, ec);
  if (ec && ec != std::errc::cross_device_link)
    throw EklvCaptureError("Cannot write the audio file \"" + FileName + "\": " + ec.message());
  if (ec) {
    // Another file system: copy beside the target, then rename there.
    CopyBeside(FTempFile, FileName);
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
