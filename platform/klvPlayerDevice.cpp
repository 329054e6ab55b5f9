#include "platform/klvPlayerDevice.h"

#include <fcntl.h>
#include <mpg123.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/klvMainThread.h"
#include "platform/klvPulseConnection.h"
#include "platform/klvWaveHeader.h"

namespace klv {

namespace {

std::mutex GFactoryLock;
TklvPlayerDeviceFactory GFactory;

// Reads Size bytes at Offset; returns how many were there.
size_t ReadAt(int fd, void* buffer, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

} // namespace

// An opened file that yields raw samples in the sample format Format. It owns the file descriptor,
// so the file stays readable after its name has been deleted.
struct TklvPlayerDevice_Pulse::TDecoder {
  explicit TDecoder(int aFd) : Fd(aFd) {}
  virtual ~TDecoder() { ::close(Fd); }
  TDecoder(const TDecoder&) = delete;
  TDecoder& operator=(const TDecoder&) = delete;

  // Fills Buffer with up to Size bytes; returns the count (0 at the end). Raises
  // EklvPlayerError when the data cannot be decoded.
  virtual size_t Read(unsigned char* buffer, size_t size) = 0;

  int Fd;
  pa_sample_spec Format{};
};

namespace {

class TWaveDecoder : public TklvPlayerDevice_Pulse::TDecoder {
public:
  using TDecoder::TDecoder;

  // Reads the header; false when the file is not a PCM WAV file we can play.
  bool Parse() {
    TklvWaveLayout layout;
    try {
      layout = ReadWaveHeader(Fd);
    } catch (const EklvWaveFileError&) {
      return false;
    }
    const unsigned tag = layout.Format.Format, channels = layout.Format.Channels, rate = layout.Format.SampleRate,
                   align = layout.Format.BlockAlign, bits = layout.Format.BitsPerSample;
    if (tag == 1 && bits == 8) Format.format = PA_SAMPLE_U8;
    else if (tag == 1 && bits == 16) Format.format = PA_SAMPLE_S16LE;
    else if (tag == 1 && bits == 24) Format.format = PA_SAMPLE_S24LE;
    else if (tag == 1 && bits == 32) Format.format = PA_SAMPLE_S32LE;
    else if (tag == 3 && bits == 32) Format.format = PA_SAMPLE_FLOAT32LE;
    else return false;
    Format.channels = static_cast<uint8_t>(std::min(channels, 255u));
    Format.rate = rate;
    if (channels == 0 || channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&Format) || align != channels * (bits / 8))
      return false;
    FPos = static_cast<off_t>(layout.DataOffset);
    // A writer that never came back to fill in the size leaves 0 or the largest value: play to the end.
    const uint64_t size = layout.DataSize;
    FEnd = size == 0 || size == 0xFFFFFFFFu ? -1 : FPos + static_cast<off_t>(size);
    return true;
  }

  size_t Read(unsigned char* buffer, size_t size) override {
    const size_t frame = pa_frame_size(&Format);
    if (FEnd >= 0) size = std::min<size_t>(size, static_cast<size_t>(std::max<off_t>(0, FEnd - FPos)));
    size_t n = ReadAt(Fd, buffer, size - size % frame, FPos);
    n -= n % frame;
    FPos += static_cast<off_t>(n);
    return n;
  }

private:
  off_t FPos = 0;
  off_t FEnd = -1;
};

class TMP3Decoder : public TklvPlayerDevice_Pulse::TDecoder {
public:
  using TDecoder::TDecoder;
  ~TMP3Decoder() override {
    if (FHandle) {
      mpg123_close(FHandle);
      mpg123_delete(FHandle);
    }
  }

  // Opens the stream and reads its format from the first frame; false when none is found.
  bool Parse() {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int error = MPG123_OK;
    FHandle = mpg123_new(nullptr, &error);
    if (!FHandle) return false;
    // Every rate and channel count, always as signed 16-bit samples.
    mpg123_param(FHandle, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    mpg123_format_none(FHandle);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
      mpg123_format(FHandle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_fd(FHandle, Fd) != MPG123_OK) return false;
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_getformat(FHandle, &rate, &channels, &encoding) != MPG123_OK) return false;
    Format.format = PA_SAMPLE_S16LE;
    Format.rate = static_cast<uint32_t>(rate);
    Format.channels = static_cast<uint8_t>(channels);
    return pa_sample_spec_valid(&Format) != 0;
  }

  size_t Read(unsigned char* buffer, size_t size) override {
    size_t done = 0;
    for (;;) {
      const int result = mpg123_read(FHandle, buffer, size, &done);
      if (result == MPG123_OK || result == MPG123_DONE) return done;
      if (result == MPG123_NEW_FORMAT) {
        if (done > 0) return done;
        continue; // the output format is fixed above; nothing changes for the stream
      }
      throw EklvPlayerError(std::string("cannot decode the MP3 data: ") + mpg123_strerror(FHandle));
    }
  }

private:
  mpg123_handle* FHandle = nullptr;
};

} // namespace

void SetDefaultPlayerDeviceFactory(TklvPlayerDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(factory);
}

std::unique_ptr<IklvPlayerDevice> CreateDefaultPlayerDevice() {
  TklvPlayerDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GFactory;
  }
  if (factory)
    if (auto device = factory()) return device;
  return std::make_unique<TklvPlayerDevice_Pulse>();
}

TklvPlayerDevice_Pulse::TklvPlayerDevice_Pulse(std::string sink)
    : FSink(std::move(sink)), FAlive(std::make_shared<std::atomic<bool>>(true)) {}

TklvPlayerDevice_Pulse::~TklvPlayerDevice_Pulse() {
  *FAlive = false;
  Join();
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvPlayerDevice_Pulse::Play(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EklvPlayerError("Cannot play \"" + fileName + "\": " + std::strerror(errno));
  std::unique_ptr<TDecoder> decoder;
  unsigned char head[4] = {};
  if (ReadAt(fd, head, 4, 0) == 4 && std::memcmp(head, "RIFF", 4) == 0) {
    auto wave = std::make_unique<TWaveDecoder>(fd);
    if (wave->Parse()) decoder = std::move(wave);
  } else {
    auto mp3 = std::make_unique<TMP3Decoder>(fd);
    if (mp3->Parse()) decoder = std::move(mp3);
  }
  if (!decoder) throw EklvPlayerError("Cannot play \"" + fileName + "\": it is neither an MP3 nor a PCM WAV file");

  Join(); // ends the current playback; its end notice is queued before this one's
  FStopRequested = false;
  FPlaying = true;
  FThread = std::thread([this, d = std::move(decoder)]() mutable { Worker(std::move(d)); });
}

namespace {

// How long the sound server may take to play out what it holds once the whole file has been
// handed over: the stream's buffer (a third of a second) and the output's own latency, with room
// for a busy machine.
constexpr std::chrono::milliseconds KDrainTimeout = KPulseTimeout + std::chrono::milliseconds(2000);

void SignalConnection(void* connection) { static_cast<TklvPulseConnection*>(connection)->Signal(); }

} // namespace

// Plays the file through a stream of its own connection. Every wait on the sound server (the
// connection, the stream's start, room for the next block, the end of playback) is bounded and
// also ends when Stop is asked for, so a server that hangs ends the playback with an error
// instead of holding the worker (and with it the next Play, Stop and the destructor).
void TklvPlayerDevice_Pulse::Worker(std::unique_ptr<TDecoder> decoder) {
  std::string error;
  TklvPulseConnection connection;
  pa_stream* stream = nullptr;
  const auto stopped = [this] { return FStopRequested.load(); };
  try {
    std::string reason = connection.Connect();
    if (!reason.empty()) throw EklvPlayerError("cannot open the audio output: " + reason);
    {
      std::lock_guard<std::mutex> lock(FConnectionLock);
      FConnection = &connection;
    }
    const pa_sample_spec& format = decoder->Format;
    const size_t frame = pa_frame_size(&format);
    {
      TklvPulseConnection::TLock lock(connection);
      pa_channel_map map;
      pa_channel_map_init_extend(&map, format.channels, PA_CHANNEL_MAP_DEFAULT);
      stream = pa_stream_new(connection.Context(), "playback", &format, &map);
      if (!stream) throw EklvPlayerError("cannot open the audio output: " + connection.LastError());
      pa_stream_set_state_callback(
          stream, [](pa_stream*, void* user) { SignalConnection(user); }, &connection);
      pa_stream_set_write_callback(
          stream, [](pa_stream*, size_t, void* user) { SignalConnection(user); }, &connection);
      // A third of a second of buffer rides out a busy machine; Stop and a new Play do not wait
      // for it (the stream is dropped with what it holds), only the natural end of playback does.
      pa_buffer_attr attr{};
      attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(300000, &format));
      if (pa_stream_connect_playback(stream, FSink.empty() ? nullptr : FSink.c_str(), &attr, PA_STREAM_ADJUST_LATENCY,
                                     nullptr, nullptr) < 0)
        throw EklvPlayerError("cannot open the audio output: " + connection.LastError());
      reason = connection.Wait([&] { return stopped() || pa_stream_get_state(stream) != PA_STREAM_CREATING; });
      if (!reason.empty()) throw EklvPlayerError("cannot open the audio output: " + reason);
      if (!stopped() && pa_stream_get_state(stream) != PA_STREAM_READY)
        throw EklvPlayerError("cannot open the audio output: " + connection.LastError());
    }
    const auto failed = [&](const std::string& reason) {
      return EklvPlayerError("the audio output failed: " + reason);
    };
    std::vector<unsigned char> buffer(pa_usec_to_bytes(50000, &format) + frame);
    while (!stopped()) {
      const size_t n = decoder->Read(buffer.data(), buffer.size());
      if (n == 0) break;
      TklvPulseConnection::TLock lock(connection);
      for (size_t at = 0; at < n;) {
        // Room comes as the server plays; a server that stops taking audio is a failure.
        reason = connection.Wait([&] {
          return stopped() || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) ||
                 pa_stream_writable_size(stream) >= frame;
        });
        if (!reason.empty()) throw failed(reason);
        if (stopped()) break;
        const size_t room = pa_stream_writable_size(stream);
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) || room == static_cast<size_t>(-1))
          throw failed(connection.LastError());
        const size_t count = std::min(room - room % frame, n - at);
        if (pa_stream_write(stream, buffer.data() + at, count, nullptr, 0, PA_SEEK_RELATIVE) < 0)
          throw failed(connection.LastError());
        at += count;
      }
    }
    if (!stopped()) {
      TklvPulseConnection::TLock lock(connection);
      pa_operation* drain = pa_stream_drain(stream, nullptr, nullptr);
      if (!drain) throw failed(connection.LastError());
      pa_operation_set_state_callback(
          drain, [](pa_operation*, void* user) { SignalConnection(user); }, &connection);
      reason = connection.Wait(
          [&] {
            return stopped() || pa_operation_get_state(drain) != PA_OPERATION_RUNNING ||
                   !PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
          },
          KDrainTimeout);
      const bool drained = pa_operation_get_state(drain) == PA_OPERATION_DONE;
      pa_operation_set_state_callback(drain, nullptr, nullptr);
      if (pa_operation_get_state(drain) == PA_OPERATION_RUNNING) pa_operation_cancel(drain);
      pa_operation_unref(drain);
      if (!reason.empty()) throw failed(reason);
      if (!stopped() && !drained) throw failed(connection.LastError());
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(FConnectionLock);
    FConnection = nullptr;
  }
  connection.Close([&] {
    if (!stream) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  });
  decoder.reset();
  FPlaying = false;
  MainThreadQueue().Queue(this, [this, alive = FAlive, error] {
    if (*alive && FOnEnd) FOnEnd(error);
  });
}

void TklvPlayerDevice_Pulse::Join() {
  FStopRequested = true;
  {
    // Wakes the worker where it waits for the sound server.
    std::lock_guard<std::mutex> lock(FConnectionLock);
    if (FConnection) {
      TklvPulseConnection::TLock loop(*FConnection);
      FConnection->Signal();
    }
  }
  if (FThread.joinable()) FThread.join();
}

void TklvPlayerDevice_Pulse::Stop() { Join(); }

} // namespace klv
