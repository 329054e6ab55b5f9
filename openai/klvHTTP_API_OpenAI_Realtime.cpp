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
    const std::string ErrorText = GetJSONObjectText("error");
    if (!ErrorText.empty()) {
      auto E = Create<TklvOpenAIClass_Realtime_ErrorObject>(ErrorText);
      Error = E->Value;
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

constexpr int kBytesPerMillisecond = TklvOpenAIRealtimeTranslation::SampleRate * 2 / 1000;
const char* const kAppendPrefix = "{\"type\":\"session.input_audio_buffer.append\",\"audio\":\"";

bool IsAudioAppend(const std::string& Message) { return Message.rfind(kAppendPrefix, 0) == 0; }

// The service's message in a refusal's JSON body, else the body itself (cut short).
std::string RefusalMessage(const std::string& Body) {
  auto Reply = TklvOpenAIClass::Create<TklvOpenAIClass_Realtime_Event>(Body);
  if (!Reply->Error.Message.empty()) return Reply->Error.Message;
  return Body.size() > 300 ? Body.substr(0, 300) + "..." : Body;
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
  bool Active = false;          // started and not yet ended
  bool CloseAsked = false;
  std::string Pending;          // audio waiting to be sent
  std::deque<std::string> Sent; // the latest frames handed to the socket, to send again when unsent
  std::size_t SentBytes = 0;
  int Attempt = 0;              // reconnect attempts since the session was last ready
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
      std::size_t N = std::min(Pending.size(), MaxFrameBytes) & ~std::size_t(1);
      std::string Frame = Pending.substr(0, N);
      std::string Message = kAppendPrefix + TIdEncoderMIME::EncodeString(Frame) + "\"}";
      if (!Socket->Send(std::move(Message))) return; // the queue is full or the connection went: keep it
      Pending.erase(0, N);
      Sent.push_back(std::move(Frame));
      SentBytes += N;
      // The socket's queue holds at most what fits its bound; older frames have left it.
      const std::size_t Keep = Socket->Options().MaxSendQueue;
      while (SentBytes > Keep && !Sent.empty()) {
        SentBytes -= Sent.front().size();
        Sent.pop_front();
      }
    }
  }

  // Keeps at most the buffer's bound of pending audio, dropping the oldest (lock held); returns
  // the milliseconds dropped.
  int Trim() {
    const std::size_t Max = static_cast<std::size_t>(std::max(0, Options.AudioBufferMilliseconds)) * kBytesPerMillisecond;
    if (Pending.size() <= Max) return 0;
    const std::size_t Drop = (Pending.size() - Max) & ~std::size_t(1);
    Pending.erase(0, Drop);
    return static_cast<int>(Drop / kBytesPerMillisecond);
  }

  void SendUpdate() {
    std::string Input;
    if (!Options.InputTranscriptionModel.empty())
      Input += "\"transcription\":{\"model\":" + OpenAIJSONStringLiteral(Options.InputTranscriptionModel) + "}";
    if (!Options.NoiseReduction.empty())
      Input += std::string(Input.empty() ? "" : ",") + "\"noise_reduction\":{\"type\":" +
               OpenAIJSONStringLiteral(Options.NoiseReduction) + "}";
    std::string Audio = "\"output\":{\"language\":" + OpenAIJSONStringLiteral(Options.TargetLanguage) + "}";
    if (!Input.empty()) Audio = "\"input\":{" + Input + "}," + Audio;
    Socket->Send("{\"type\":\"session.update\",\"session\":{\"audio\":{" + Audio + "}}}");
  }

  // ---- the supervisor: pauses between reconnects, the bound on closing ----

  void Arm(TWake What, std::chrono::milliseconds After) {
    WakeFor = What;
    WakeAt = std::chrono::steady_clock::now() + After;
    Changed.notify_all();
  }

  void Supervise() {
    std::unique_lock<std::mutex> L(Lock);
    while (!Quit) {
      if (WakeFor == TWake::None) {
        Changed.wait(L);
        continue;
      }
      if (Changed.wait_until(L, WakeAt) != std::cv_status::timeout) continue;
      if (std::chrono::steady_clock::now() < WakeAt) continue;
      const TWake What = WakeFor;
      WakeFor = TWake::None;
      if (What == TWake::Reconnect && Phase == TPhase::Waiting) {
        Phase = TPhase::Connecting;
        L.unlock();
        try {
          Socket->Open(URL);
        } catch (const std::exception& E) {
          L.lock();
          Ended(L, E.what());
          continue;
        }
        L.lock();
      } else if (What == TWake::CutClose && Phase == TPhase::Closing) {
        L.unlock();
        Socket->Close(wsCloseNormal, "session.closed did not arrive");
        L.lock();
      }
    }
  }

  // The session is over: report it once (lock held on entry, released for the event).
  void Ended(std::unique_lock<std::mutex>& L, const std::string& Error, const std::string& Reason = {}) {
    if (!Active) return;
    Active = false;
    Phase = TPhase::Idle;
    WakeFor = TWake::None;
    Pending.clear();
    Sent.clear();
    SentBytes = 0;
    Changed.notify_all();
    L.unlock();
    if (O().OnClosed) O().OnClosed(&O(), Reason, Error);
    L.lock();
  }

  // ---- WebSocket events ----

  void OnSocketOpen() {
    std::lock_guard<std::mutex> G(Lock);
    if (Phase == TPhase::Connecting) Phase = TPhase::Configuring;
  }

  void OnSocketMessage(const std::string& Text, bool Binary) {
    if (Binary) return;
    auto Event = TklvOpenAIClass::Create<TklvOpenAIClass_Realtime_Event>(Text);
    const std::string& Type = Event->Type;
    auto& Self = O();
    if (Type == "session.output_transcript.delta") {
      if (Self.OnTranscriptDelta) Self.OnTranscriptDelta(&Self, Event->Delta);
    } else if (Type == "session.output_audio.delta") {
      if (Self.OnAudioDelta)
        Self.OnAudioDelta(&Self, TIdDecoderMIME::DecodeString(Event->Delta), Event->SampleRate > 0 ? Event->SampleRate : SampleRate,
                          Event->Channels > 0 ? Event->Channels : 1);
    } else if (Type == "session.input_transcript.delta") {
      if (Self.OnSourceTranscriptDelta) Self.OnSourceTranscriptDelta(&Self, Event->Delta);
    } else if (Type == "session.created") {
      std::lock_guard<std::mutex> G(Lock);
      if (Phase == TPhase::Configuring) SendUpdate();
    } else if (Type == "session.updated") {
      bool First = false;
      {
        std::lock_guard<std::mutex> G(Lock);
        if (Phase == TPhase::Configuring) {
          Phase = TPhase::Ready;
          Attempt = 0;
          First = true;
          Flush();
        }
      }
      if (First && Self.OnReady) Self.OnReady(&Self);
    } else if (Type == "error") {
      if (Self.OnServiceError) Self.OnServiceError(&Self, Event->Error);
    } else if (Type == "session.closed") {
      std::lock_guard<std::mutex> G(Lock);
      if (Phase == TPhase::Closing) {
        WakeFor = TWake::None;
        Socket->Close(wsCloseNormal);
      } else {
        // The service ended the session on its own (it expired): the connection's end starts a
        // new one.
        ClosedBy = Event->Reason.empty() ? "session.closed" : Event->Reason;
        Socket->Close(wsCloseNormal);
      }
    } else if (Self.OnUnknownEvent) {
      Self.OnUnknownEvent(&Self, Type, Text);
    }
  }
  std::string ClosedBy; // the reason of a session.closed that was not asked for

  void OnSocketClose(const TklvWebSocketCloseInfo& Info) {
    std::unique_lock<std::mutex> L(Lock);
    if (!Active) return;
    if (CloseAsked) return Ended(L, Phase == TPhase::Closing || Info.Clean ? "" : Info.Error, "closed");
    // Audio that never left goes back in front of what waits.
    std::size_t Unsent = std::count_if(Info.Unsent.begin(), Info.Unsent.end(), IsAudioAppend);
    std::string Back;
    while (Unsent > 0 && !Sent.empty()) {
      Back.insert(0, Sent.back());
      SentBytes -= Sent.back().size();
      Sent.pop_back();
      --Unsent;
    }
    Sent.clear();
    SentBytes = 0;
    Pending.insert(0, Back);
    if (!Info.Opened && Info.HTTPStatus >= 400 && Info.HTTPStatus < 500)
      return Ended(L, "The service refused the session (HTTP " + std::to_string(Info.HTTPStatus) + "): " +
                          RefusalMessage(Info.HTTPBody));
    const auto Now = std::chrono::steady_clock::now();
    if (Attempt == 0) LostAt = Now;
    if (Now - LostAt > std::chrono::milliseconds(Options.ReconnectTimeout))
      return Ended(L, "The connection to the service could not be made again: " +
                          (Info.Error.empty() ? std::string("closed") : Info.Error));
    ++Attempt;
    Phase = TPhase::Waiting;
    const int Pause = std::min(8000, 500 << std::min(Attempt - 1, 4));
    Arm(TWake::Reconnect, std::chrono::milliseconds(Pause));
    const std::string Why = !ClosedBy.empty() ? "the service ended the session: " + ClosedBy
                            : Info.Error.empty() ? "the connection was closed" : Info.Error;
    ClosedBy.clear();
    const int Number = Attempt;
    L.unlock();
    if (O().OnReconnecting) O().OnReconnecting(&O(), Number, Why);
  }
};

// ---- the component --------------------------------------------------------------------------

TklvOpenAIRealtimeTranslation::TklvOpenAIRealtimeTranslation(TComponent* AOwner)
    : TComponent(AOwner), FState(std::make_shared<TState>()) {
  FState->Owner = this;
  FState->Supervisor = std::thread([S = FState.get()] { S->Supervise(); });
}

TklvOpenAIRealtimeTranslation::~TklvOpenAIRealtimeTranslation() {
  // No event runs into a session being torn down: the socket goes first.
  if (FState->Socket) {
    FState->Socket->OnClose = nullptr;
    FState->Socket->OnMessage = nullptr;
    FState->Socket->OnOpen = nullptr;
    FState->Socket.reset();
  }
  {
    std::lock_guard<std::mutex> G(FState->Lock);
    FState->Quit = true;
    FState->Changed.notify_all();
  }
  FState->Supervisor.join();
}

std::string TklvOpenAIRealtimeTranslation::URL() const {
  const std::string scheme = FOpenAIOptions.Scheme() == "http" ? "ws://" : "wss://";
  return scheme + FOpenAIOptions.Host() + FOpenAIOptions.BasePath() + "/realtime/translations?model=" +
         TIdURI::URLEncodeComponent(FOptions.Model);
}

void TklvOpenAIRealtimeTranslation::Start() {
  if (FOptions.TargetLanguage.empty()) throw EConvertError("The realtime translation session needs a target language");
  auto& S = *FState;
  {
    std::lock_guard<std::mutex> G(S.Lock);
    if (S.Active) return;
  }
  if (!S.Socket) {
    S.Socket = std::make_unique<TklvWebSocketClient>();
    S.Socket->OnOpen = [&S](TObject*) { S.OnSocketOpen(); };
    S.Socket->OnMessage = [&S](TObject*, const std::string& D, bool B) { S.OnSocketMessage(D, B); };
    S.Socket->OnClose = [&S](TObject*, const TklvWebSocketCloseInfo& I) { S.OnSocketClose(I); };
  }
  TklvWebSocketOptions Socket = FWebSocketOptions;
  Socket.EventsOnMainThread = FOptions.EventsOnMainThread;
  Socket.Headers.push_back("Authorization: Bearer " + FOpenAIOptions.ApiKey());
  if (!FOpenAIOptions.Organization().empty()) Socket.Headers.push_back("OpenAI-Organization: " + FOpenAIOptions.Organization());
  for (const auto& Line : Socket.Headers) CheckHeaderLine(Line);
  S.Socket->Options() = Socket;
  {
    std::lock_guard<std::mutex> G(S.Lock);
    S.URL = URL();
    S.Options = FOptions;
    S.Active = true;
    S.CloseAsked = false;
    S.Attempt = 0;
    S.Phase = TState::TPhase::Connecting;
    S.Pending.clear();
  }
  try {
    S.Socket->Open(S.URL);
  } catch (...) {
    std::lock_guard<std::mutex> G(S.Lock);
    S.Active = false;
    S.Phase = TState::TPhase::Idle;
    throw;
  }
}

void TklvOpenAIRealtimeTranslation::AppendAudio(const std::string& PCM16) {
  auto& S = *FState;
  int Dropped = 0;
  {
    std::lock_guard<std::mutex> G(S.Lock);
    if (!S.Active || S.CloseAsked) return;
    S.Pending += PCM16;
    if (S.Phase == TState::TPhase::Ready) S.Flush();
    Dropped = S.Trim();
  }
  if (Dropped > 0 && OnAudioDropped) OnAudioDropped(this, Dropped);
}

void TklvOpenAIRealtimeTranslation::AppendAudio(const int16_t* Samples, std::size_t Count) {
  std::string Bytes(Count * 2, '\0');
  for (std::size_t I = 0; I < Count; ++I) {
    const auto V = static_cast<uint16_t>(Samples[I]);
    Bytes[2 * I] = static_cast<char>(V & 0xFF);
    Bytes[2 * I + 1] = static_cast<char>(V >> 8);
  }
  AppendAudio(Bytes);
}

void TklvOpenAIRealtimeTranslation::Close() {
  auto& S = *FState;
  std::unique_lock<std::mutex> L(S.Lock);
  if (!S.Active || S.CloseAsked) return;
  S.CloseAsked = true;
  switch (S.Phase) {
    case TState::TPhase::Ready:
    case TState::TPhase::Configuring:
      // What is still pending goes out before the close.
      if (S.Phase == TState::TPhase::Ready) S.Flush();
      S.Phase = TState::TPhase::Closing;
      S.Socket->Send("{\"type\":\"session.close\"}");
      S.Arm(TState::TWake::CutClose, std::chrono::milliseconds(std::max(0, S.Options.CloseTimeout)));
      break;
    case TState::TPhase::Waiting:
      S.Ended(L, "", "closed");
      break;
    default:
      S.Phase = TState::TPhase::Closing;
      L.unlock();
      S.Socket->Close(wsCloseNormal);
      break;
  }
}

bool TklvOpenAIRealtimeTranslation::WaitClosed(int Timeout) {
  std::unique_lock<std::mutex> L(FState->Lock);
  return FState->Changed.wait_for(L, std::chrono::milliseconds(Timeout), [&] { return !FState->Active; });
}

bool TklvOpenAIRealtimeTranslation::IsReady() const {
  std::lock_guard<std::mutex> G(FState->Lock);
  return FState->Phase == TState::TPhase::Ready;
}

bool TklvOpenAIRealtimeTranslation::IsActive() const {
  std::lock_guard<std::mutex> G(FState->Lock);
  return FState->Active;
}

int TklvOpenAIRealtimeTranslation::PendingMilliseconds() const {
  std::lock_guard<std::mutex> G(FState->Lock);
  return static_cast<int>(FState->Pending.size() / kBytesPerMillisecond);
}

} // namespace klv
