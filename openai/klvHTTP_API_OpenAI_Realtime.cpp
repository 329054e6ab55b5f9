// The realtime translation session over the WebSocket client: the session's course (created,
// update, ready), the audio buffer that carries speech across reconnects, and the supervisor
// thread that waits out the pauses between reconnects and the bound on closing.
#include "openai/klvHTTP_API_OpenAI_Realtime.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "net/klvNet_Coder.h"
#include "net/klvNet_URI.h"

namespace klv {

namespace {

// One event of the service, read from its JSON text.
class TklvOpenAIClass_Realtime_Event : public TklvOpenAIClass {
public:
  // Filled by DoRead from the event's JSON; Type chooses the branch in OnSocketMessage, and Delta
  // holds either text or base64 audio depending on that type.
  std::string Type, Delta, Reason;
  int SampleRate = 0, Channels = 0;
  TklvOpenAIRealtimeError Error;

protected:
  void DoRead() override {
    Type = GetJSONString("type");
    Delta = GetJSONString("delta");
    Reason = GetJSONString("reason");
    SampleRate = GetJSONInteger("sample_rate");
    Channels = GetJSONInteger("channels");
    // A nested "error" object is parsed separately by the private reader below, and only when the
    // event carries one, so Error stays empty for ordinary events.
    const std::string errorText = GetJSONObjectText("error");
    if (!errorText.empty()) {
      auto e = Create<TklvOpenAIClass_Realtime_ErrorObject>(errorText);
      Error = e->Value;
    }
  }

private:
  class TklvOpenAIClass_Realtime_ErrorObject : public TklvOpenAIClass {
  public:
    TklvOpenAIRealtimeError Value;

  protected:
    void DoRead() override {
      Value.Type = GetJSONString("type");
      Value.Code = GetJSONString("code");
      Value.Message = GetJSONString("message");
      Value.EventId = GetJSONString("event_id");
    }
  };
};

// 24000 samples a second at 2 bytes each gives 48 bytes per millisecond, the unit that Trim and
// PendingMilliseconds convert with.
constexpr int kBytesPerMillisecond = TklvOpenAIRealtimeTranslation::SampleRate * 2 / 1000;
const char* const kAppendPrefix = "{\"type\":\"session.input_audio_buffer.append\",\"audio\":\"";

// A starts-with test: rfind anchored at 0 matches only when the message begins with the append
// prefix, which is how OnSocketClose picks audio out of the unsent messages.
bool IsAudioAppend(const std::string& message) { return message.rfind(kAppendPrefix, 0) == 0; }

// The service's message in a refusal's JSON body, else the body itself (cut short).
std::string RefusalMessage(const std::string& body) {
  auto reply = TklvOpenAIClass::Create<TklvOpenAIClass_Realtime_Event>(body);
  if (!reply->Error.Message.empty()) return reply->Error.Message;
  // Bodies longer than 300 characters keep their first 300 and get "..." appended, so a long HTML
  // error page does not flood the close reason.
  return body.size() > 300 ? body.substr(0, 300) + "..." : body;
}

} // namespace

// Everything the WebSocket events, the caller's threads and the supervisor share.
struct TklvOpenAIRealtimeTranslation::TState : std::enable_shared_from_this<TState> {
  enum class TPhase { Idle, Connecting, Configuring, Ready, Waiting, Closing };

  TklvOpenAIRealtimeTranslation* Owner = nullptr;
  std::unique_ptr<TklvWebSocketClient> Socket;
  std::string URL;
  TklvOpenAIRealtimeTranslation_Options Options;

  mutable std::mutex Lock;
  std::condition_variable Changed;
  TPhase Phase = TPhase::Idle;
  bool Active = false; // started and not yet ended
  bool CloseAsked = false;
  std::string Pending;          // audio waiting to be sent
  // Frames are kept after Send so that OnSocketClose can put back the ones the socket reports as
  // unsent; SentBytes is their total size.
  std::deque<std::string> Sent; // the latest frames handed to the socket, to send again when unsent
  std::size_t SentBytes = 0;
  // Reset to 0 by "session.updated". OnSocketClose uses Attempt 0 to stamp LostAt, so
  // ReconnectTimeout counts from the first loss and not from each retry.
  int Attempt = 0; // reconnect attempts since the session was last ready
  std::chrono::steady_clock::time_point LostAt{};
  std::chrono::steady_clock::time_point WakeAt = std::chrono::steady_clock::time_point::max();
  enum class TWake { None, Reconnect, CutClose } WakeFor = TWake::None;
  bool Quit = false;
  std::thread Supervisor;

  TklvOpenAIRealtimeTranslation& O() { return *Owner; }

  // ---- sending ----

  // Sends the pending audio in frames of at most 200 ms (lock held).
  void Flush() {
    while (Pending.size() >= 2) {
      // Frames are at most MaxFrameBytes (9600) and always even. With 10001 bytes pending, 9600
      // and then 400 bytes go out, and the odd byte stays for the next call.
      std::size_t n = std::min(Pending.size(), MaxFrameBytes) & ~std::size_t(1);
      std::string frame = Pending.substr(0, n);
      std::string message = kAppendPrefix + TIdEncoderMIME::EncodeString(frame) + "\"}";
      // Nothing is erased until Send accepts the message, so a refused frame stays at the front of
      // Pending and goes out first on the next Flush.
      if (!Socket->Send(std::move(message))) return; // the queue is full or the connection went: keep it
      Pending.erase(0, n);
      Sent.push_back(std::move(frame));
      SentBytes += n;
      // The socket's queue holds at most what fits its bound; older frames have left it.
      const std::size_t keep = Socket->Options().MaxSendQueue;
      // The oldest frames are dropped once SentBytes exceeds the socket's MaxSendQueue. Only the
      // newest frames are kept, to match against unsent messages later.
      while (SentBytes > keep && !Sent.empty()) {
        SentBytes -= Sent.front().size();
        Sent.pop_front();
      }
    }
  }

  // Keeps at most the buffer's bound of pending audio, dropping the oldest (lock held); returns
  // the milliseconds dropped.
  int Trim() {
    // With the default 30000 ms the bound is 1,440,000 bytes. At 1,440,101 bytes pending, drop is
    // 100 (kept even so samples stay aligned), and 100 / 48 = 2 ms is reported.
    const std::size_t aMax =
        static_cast<std::size_t>(std::max(0, Options.AudioBufferMilliseconds)) * kBytesPerMillisecond;
    if (Pending.size() <= aMax) return 0;
    const std::size_t drop = (Pending.size() - aMax) & ~std::size_t(1);
    Pending.erase(0, drop);
    return static_cast<int>(drop / kBytesPerMillisecond);
  }

  void SendUpdate() {
    std::string aInput;
    if (!Options.InputTranscriptionModel.empty())
      aInput += "\"transcription\":{\"model\":" + OpenAIJSONStringLiteral(Options.InputTranscriptionModel) + "}";
    if (!Options.NoiseReduction.empty())
      aInput += std::string(aInput.empty() ? "" : ",") +
                "\"noise_reduction\":{\"type\":" + OpenAIJSONStringLiteral(Options.NoiseReduction) + "}";
    // The message has one of two forms. Without the optional settings it is
    // {"type":"session.update","session":{"audio":{"output":{"language":"de"}}}}. With them, an
    // "input" object holding transcription and/or noise_reduction is placed before "output".
    std::string aAudio = "\"output\":{\"language\":" + OpenAIJSONStringLiteral(Options.TargetLanguage) + "}";
    if (!aInput.empty()) aAudio = "\"input\":{" + aInput + "}," + aAudio;
    Socket->Send("{\"type\":\"session.update\",\"session\":{\"audio\":{" + aAudio + "}}}");
  }

  // ---- the supervisor: pauses between reconnects, the bound on closing ----

  void Arm(TWake what, std::chrono::milliseconds after) {
    // Only one wake can be pending at a time: arming replaces any earlier kind and time, and the
    // notify makes Supervise re-read both.
    WakeFor = what;
    WakeAt = std::chrono::steady_clock::now() + after;
    Changed.notify_all();
  }

  void Supervise() {
    std::unique_lock<std::mutex> l(Lock);
    while (!Quit) {
      if (WakeFor == TWake::None) {
        Changed.wait(l);
        continue;
      }
      // A notify rather than a timeout goes back to the top of the loop, because WakeFor or WakeAt
      // may have changed. The next check catches a timeout that raced with a later Arm moving
      // WakeAt ahead.
      if (Changed.wait_until(l, WakeAt) != std::cv_status::timeout) continue;
      if (std::chrono::steady_clock::now() < WakeAt) continue;
      const TWake aWhat = WakeFor;
      WakeFor = TWake::None;
      // The phase is checked again, because Close or Ended may have moved the session on since the
      // wake was armed. A reconnect fires only while still Waiting, and the cut only while still
      // Closing.
      if (aWhat == TWake::Reconnect && Phase == TPhase::Waiting) {
        Phase = TPhase::Connecting;
        // Open and Close are called without Lock held; the socket's event handlers take Lock, and
        // std::mutex is not recursive.
        l.unlock();
        try {
          Socket->Open(URL);
        } catch (const std::exception& e) {
          l.lock();
          Ended(l, e.what());
          continue;
        }
        l.lock();
      } else if (aWhat == TWake::CutClose && Phase == TPhase::Closing) {
        l.unlock();
        Socket->Close(wsCloseNormal, "session.closed did not arrive");
        l.lock();
      }
    }
  }

  // The session is over: report it once (lock held on entry, released for the event).
  void Ended(std::unique_lock<std::mutex>& l, const std::string& error, const std::string& reason = {}) {
    // Active guards the report, so OnClosed runs once per session however many paths end it.
    if (!Active) return;
    Active = false;
    Phase = TPhase::Idle;
    WakeFor = TWake::None;
    Pending.clear();
    Sent.clear();
    SentBytes = 0;
    Changed.notify_all();
    // Unlocked for the handler, so OnClosed may call IsActive, Start or the other locking methods
    // without deadlocking.
    l.unlock();
    if (O().OnClosed) O().OnClosed(&O(), reason, error);
    l.lock();
  }

  // ---- WebSocket events ----

  void OnSocketOpen() {
    std::lock_guard<std::mutex> g(Lock);
    if (Phase == TPhase::Connecting) Phase = TPhase::Configuring;
  }

  void OnSocketMessage(const std::string& text, bool binary) {
    if (binary) return;
    auto event = TklvOpenAIClass::Create<TklvOpenAIClass_Realtime_Event>(text);
    const std::string& type = event->Type;
    auto& self = O();
    if (type == "session.output_transcript.delta") {
      if (self.OnTranscriptDelta) self.OnTranscriptDelta(&self, event->Delta);
    } else if (type == "session.output_audio.delta") {
      if (self.OnAudioDelta)
        self.OnAudioDelta(&self, TIdDecoderMIME::DecodeString(event->Delta),
                          event->SampleRate > 0 ? event->SampleRate : SampleRate,
                          event->Channels > 0 ? event->Channels : 1);
    } else if (type == "session.input_transcript.delta") {
      if (self.OnSourceTranscriptDelta) self.OnSourceTranscriptDelta(&self, event->Delta);
    } else if (type == "session.created") {
      std::lock_guard<std::mutex> g(Lock);
      // The update goes out only on the first "session.created" after a connect. Audio keeps
      // waiting in Pending until "session.updated" moves the phase to Ready.
      if (Phase == TPhase::Configuring) SendUpdate();
    } else if (type == "session.updated") {
      bool first = false;
      {
        std::lock_guard<std::mutex> g(Lock);
        if (Phase == TPhase::Configuring) {
          Phase = TPhase::Ready;
          Attempt = 0;
          first = true;
          // Audio buffered while connecting or reconnecting leaves now. OnReady runs after the
          // lock is released.
          Flush();
        }
      }
      if (first && self.OnReady) self.OnReady(&self);
    } else if (type == "error") {
      if (self.OnServiceError) self.OnServiceError(&self, event->Error);
    } else if (type == "session.closed") {
      std::lock_guard<std::mutex> g(Lock);
      if (Phase == TPhase::Closing) {
        WakeFor = TWake::None;
        Socket->Close(wsCloseNormal);
      } else {
        // The service ended the session on its own (it expired): the connection's end starts a
        // new one.
        ClosedBy = event->Reason.empty() ? "session.closed" : event->Reason;
        Socket->Close(wsCloseNormal);
      }
    } else if (self.OnUnknownEvent) {
      self.OnUnknownEvent(&self, type, text);
    }
  }
  std::string ClosedBy; // the reason of a session.closed that was not asked for

  void OnSocketClose(const TklvWebSocketCloseInfo& info) {
    std::unique_lock<std::mutex> l(Lock);
    if (!Active) return;
    // A close the caller asked for ends the session. The error is dropped when the session was
    // already Closing or the close was clean.
    if (CloseAsked) return Ended(l, Phase == TPhase::Closing || info.Clean ? "" : info.Error, "closed");
    // Audio that never left goes back in front of what waits.
    std::size_t unsent = std::count_if(info.Unsent.begin(), info.Unsent.end(), IsAudioAppend);
    std::string aBack;
    // The last `unsent` frames of Sent are the ones the socket never wrote. For Sent = A,B,C and
    // two unsent appends, aBack becomes B+C, so order is kept ahead of newer audio.
    while (unsent > 0 && !Sent.empty()) {
      aBack.insert(0, Sent.back());
      SentBytes -= Sent.back().size();
      Sent.pop_back();
      --unsent;
    }
    Sent.clear();
    SentBytes = 0;
    Pending.insert(0, aBack);
    // A 4xx during the handshake ends the session at once instead of retrying, carrying the
    // service's message.
    if (!info.Opened && info.HTTPStatus >= 400 && info.HTTPStatus < 500)
      return Ended(l, "The service refused the session (HTTP " + std::to_string(info.HTTPStatus) +
                          "): " + RefusalMessage(info.HTTPBody));
    const auto aNow = std::chrono::steady_clock::now();
    if (Attempt == 0) LostAt = aNow;
    if (aNow - LostAt > std::chrono::milliseconds(Options.ReconnectTimeout))
      return Ended(l, "The connection to the service could not be made again: " +
                          (info.Error.empty() ? std::string("closed") : info.Error));
    ++Attempt;
    Phase = TPhase::Waiting;
    // The pause doubles from 500 ms: attempt 1 waits 500 ms, then 1000, 2000, 4000, and from
    // attempt 5 on a steady 8000 ms.
    const int pause = std::min(8000, 500 << std::min(Attempt - 1, 4));
    Arm(TWake::Reconnect, std::chrono::milliseconds(pause));
    const std::string why = !ClosedBy.empty()    ? "the service ended the session: " + ClosedBy
                            : info.Error.empty() ? "the connection was closed"
                                                 : info.Error;
    ClosedBy.clear();
    const int number = Attempt;
    l.unlock();
    // OnReconnecting gets the attempt number copied under the lock, and runs unlocked like every
    // other event.
    if (O().OnReconnecting) O().OnReconnecting(&O(), number, why);
  }
};

// ---- the component --------------------------------------------------------------------------

TklvOpenAIRealtimeTranslation::TklvOpenAIRealtimeTranslation(TComponent* aOwner)
    : TComponent(aOwner), FState(std::make_shared<TState>()) {
  FState->Owner = this;
  // The thread holds a raw pointer; this stays valid because the destructor joins the thread
  // before FState can be released.
  FState->Supervisor = std::thread([s = FState.get()] { s->Supervise(); });
}

TklvOpenAIRealtimeTranslation::~TklvOpenAIRealtimeTranslation() {
  // No event runs into a session being torn down: the socket goes first.
  if (FState->Socket) {
    // The handlers are cleared and the socket destroyed before the supervisor is stopped, so no
    // socket event or Open runs into a TState being torn down.
    FState->Socket->OnClose = nullptr;
    FState->Socket->OnMessage = nullptr;
    FState->Socket->OnOpen = nullptr;
    FState->Socket.reset();
  }
  {
    std::lock_guard<std::mutex> g(FState->Lock);
    FState->Quit = true;
    FState->Changed.notify_all();
  }
  FState->Supervisor.join();
}

std::string TklvOpenAIRealtimeTranslation::URL() const {
  const std::string scheme = FOpenAIOptions.Scheme() == "http" ? "ws://" : "wss://";
  return scheme + FOpenAIOptions.Host() + FOpenAIOptions.BasePath() +
         "/realtime/translations?model=" + TIdURI::URLEncodeComponent(FOptions.Model);
}

void TklvOpenAIRealtimeTranslation::Start() {
  // The check is made before any state changes, so a missing language leaves the component idle.
  if (FOptions.TargetLanguage.empty()) throw EConvertError("The realtime translation session needs a target language");
  auto& s = *FState;
  {
    std::lock_guard<std::mutex> g(s.Lock);
    // A second Start while a session is active does nothing.
    if (s.Active) return;
  }
  if (!s.Socket) {
    s.Socket = std::make_unique<TklvWebSocketClient>();
    // The socket is created once and reused by later Starts. Its handlers capture the TState by
    // reference, and TState outlives the socket.
    s.Socket->OnOpen = [&s](TObject*) { s.OnSocketOpen(); };
    s.Socket->OnMessage = [&s](TObject*, const std::string& d, bool b) { s.OnSocketMessage(d, b); };
    s.Socket->OnClose = [&s](TObject*, const TklvWebSocketCloseInfo& i) { s.OnSocketClose(i); };
  }
  TklvWebSocketOptions socket = FWebSocketOptions;
  socket.EventsOnMainThread = FOptions.EventsOnMainThread;
  socket.Headers.push_back("Authorization: Bearer " + FOpenAIOptions.ApiKey());
  if (!FOpenAIOptions.Organization().empty())
    socket.Headers.push_back("OpenAI-Organization: " + FOpenAIOptions.Organization());
  // Every header line, including the one built from the key, is checked before any state is
  // touched.
  for (const auto& line : socket.Headers) CheckHeaderLine(line);
  s.Socket->Options() = socket;
  {
    std::lock_guard<std::mutex> g(s.Lock);
    s.URL = URL();
    s.Options = FOptions;
    s.Active = true;
    s.CloseAsked = false;
    s.Attempt = 0;
    s.Phase = TState::TPhase::Connecting;
    s.Pending.clear();
  }
  try {
    s.Socket->Open(s.URL);
  } catch (...) {
    std::lock_guard<std::mutex> g(s.Lock);
    s.Active = false;
    s.Phase = TState::TPhase::Idle;
    throw;
  }
}

void TklvOpenAIRealtimeTranslation::AppendAudio(const std::string& pcM16) {
  auto& s = *FState;
  int dropped = 0;
  {
    std::lock_guard<std::mutex> g(s.Lock);
    // Audio is refused once Close was asked, so nothing new is queued behind "session.close".
    if (!s.Active || s.CloseAsked) return;
    s.Pending += pcM16;
    if (s.Phase == TState::TPhase::Ready) s.Flush();
    // Trim runs after Flush, so only audio that could not be sent counts against the buffer bound.
    // OnAudioDropped runs unlocked.
    dropped = s.Trim();
  }
  if (dropped > 0 && OnAudioDropped) OnAudioDropped(this, dropped);
}

void TklvOpenAIRealtimeTranslation::AppendAudio(const int16_t* samples, std::size_t count) {
  std::string bytes(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    // Each sample is written low byte first; for example -2 becomes 0xFFFE and is stored as FE FF.
    const auto v = static_cast<uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<char>(v & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(v >> 8);
  }
  AppendAudio(bytes);
}

void TklvOpenAIRealtimeTranslation::Close() {
  auto& s = *FState;
  std::unique_lock<std::mutex> l(s.Lock);
  if (!s.Active || s.CloseAsked) return;
  s.CloseAsked = true;
  switch (s.Phase) {
  // With a live session the pending audio and "session.close" are sent, and the supervisor cuts
  // the connection if "session.closed" has not come within CloseTimeout.
  case TState::TPhase::Ready:
  case TState::TPhase::Configuring:
    // What is still pending goes out before the close.
    if (s.Phase == TState::TPhase::Ready) s.Flush();
    s.Phase = TState::TPhase::Closing;
    s.Socket->Send("{\"type\":\"session.close\"}");
    s.Arm(TState::TWake::CutClose, std::chrono::milliseconds(std::max(0, s.Options.CloseTimeout)));
    break;
  // While waiting between reconnects there is no connection to close, so the session ends at once.
  case TState::TPhase::Waiting: s.Ended(l, "", "closed"); break;
  default:
    // Otherwise the session is still connecting, and the socket is closed directly. OnSocketClose
    // then ends the session because CloseAsked is set.
    s.Phase = TState::TPhase::Closing;
    l.unlock();
    s.Socket->Close(wsCloseNormal);
    break;
  }
}

bool TklvOpenAIRealtimeTranslation::WaitClosed(int timeout) {
  std::unique_lock<std::mutex> l(FState->Lock);
  // The predicate form rechecks Active after each wake; Ended notifies Changed when the session
  // ends.
  return FState->Changed.wait_for(l, std::chrono::milliseconds(timeout), [&] { return !FState->Active; });
}

bool TklvOpenAIRealtimeTranslation::IsReady() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  return FState->Phase == TState::TPhase::Ready;
}

bool TklvOpenAIRealtimeTranslation::IsActive() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  return FState->Active;
}

int TklvOpenAIRealtimeTranslation::PendingMilliseconds() const {
  std::lock_guard<std::mutex> g(FState->Lock);
  // Pending bytes divided by 48, so for example 4800 bytes report 100 ms.
  return static_cast<int>(FState->Pending.size() / kBytesPerMillisecond);
}

} // namespace klv
