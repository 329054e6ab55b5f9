// The realtime translation session: a continuous audio stream goes to the service over a
// WebSocket ("wss://" + Host + "/v1/realtime/translations?model=" + Model) and the translation
// comes back as text deltas and speech frames in the chosen language while the speaker talks.
//
// The course of a session: Start connects; after the service's "session.created" the session
// sends "session.update" (target language, optional source transcription and noise reduction)
// and waits for "session.updated" before any audio goes out. Audio handed to AppendAudio (24 kHz
// mono PCM16 little-endian, silence included) leaves as "session.input_audio_buffer.append"
// events of at most 200 ms each. Close sends "session.close" and waits (bounded) for
// "session.closed".
//
// Faults. A dropped connection, or a session the service ends on its own (expired), is opened
// again with growing pauses (0.5 s doubling to 8 s) for up to ReconnectTimeout; audio handed in
// meanwhile waits in a buffer of AudioBufferMilliseconds (oldest dropped beyond it, reported by
// OnAudioDropped) and is sent once the new session is ready. Audio messages that were still
// queued, or whose write failed, when the connection dropped are sent again; audio already
// written to the socket counts as delivered. A refused handshake (401, 403, 404, 429 and every
// other 4xx) ends the session with the service's message. "error" events from the service are
// reported by OnServiceError and the session goes on.
//
// Threads. AppendAudio may be called from any thread and never waits for the network. Events run
// on the WebSocket client's worker thread, or on the main thread with EventsOnMainThread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/klvClasses.h"
#include "net/klvNet_WebSocket.h"
#include "openai/klvHTTP_API_OpenAI.h"

namespace klv {

// An "error" event of the service, or a failure of the session itself.
struct TklvOpenAIRealtimeError {
  std::string Type;    // "invalid_request_error", "server_error", ...
  std::string Code;    // "invalid_value", "session_expired", ...
  std::string Message; // the service's words
  std::string EventId; // the client event it answers, when the service says
};

// What the session asks of the service (a plain value: copied as a whole when the session starts).
struct TklvOpenAIRealtimeTranslation_Options {
  std::string Model = "gpt-realtime-translate";
  // Target language of the translated speech and text ("de", "fr", "es", ...). Required.
  std::string TargetLanguage;
  // Model of the source-language transcript (e.g. "gpt-live-transcribe"); empty: no source
  // transcript (no OnSourceTranscriptDelta).
  std::string InputTranscriptionModel;
  // "near_field", "far_field", or empty for none.
  std::string NoiseReduction;
  // Most milliseconds of audio kept while the session is not ready (connecting, reconnecting).
  int AudioBufferMilliseconds = 30000;
  // How long a lost session is tried again before it ends with an error (ms).
  int ReconnectTimeout = 60000;
  // How long Close waits for "session.closed" (ms).
  int CloseTimeout = 5000;
  // Run the events on the main thread instead of the WebSocket worker thread.
  bool EventsOnMainThread = false;
};

class TklvOpenAIRealtimeTranslation : public TComponent {
public:
  // 24 kHz mono 16-bit samples: the only input format of the session.
  static constexpr int SampleRate = 24000;
  // The longest audio message: 200 ms.
  static constexpr std::size_t MaxFrameBytes = SampleRate / 5 * 2;

  using TTextEvent = std::function<void(TObject* sender, const std::string& delta)>;
  using TAudioEvent = std::function<void(TObject* sender, const std::string& pcM16, int sampleRate, int channels)>;
  using TErrorEvent = std::function<void(TObject* sender, const TklvOpenAIRealtimeError& error)>;
  using TReconnectEvent = std::function<void(TObject* sender, int attempt, const std::string& reason)>;
  using TDroppedEvent = std::function<void(TObject* sender, int milliseconds)>;
  using TClosedEvent = std::function<void(TObject* sender, const std::string& reason, const std::string& error)>;
  using TRawEvent = std::function<void(TObject* sender, const std::string& type, const std::string& json)>;

  explicit TklvOpenAIRealtimeTranslation(TComponent* aOwner = nullptr);
  ~TklvOpenAIRealtimeTranslation() override;

  // Key, organisation and host of the service (LogOptions are not used: a session writes no
  // traffic log, so neither the key nor the audio reaches a file).
  TklvHTTPOpenAI_Options& OpenAIOptions() { return FOpenAIOptions; }
  TklvOpenAIRealtimeTranslation_Options& Options() { return FOptions; }
  // TLS, time-outs, proxy and queue of the WebSocket connection.
  TklvWebSocketOptions& WebSocketOptions() { return FWebSocketOptions; }
  // "wss://" + Host + "/v1/realtime/translations?model=" + Model (the model percent-encoded).
  std::string URL() const;

  // Starts the session; returns at once (OnReady follows, or OnClosed with the error). Raises
  // EConvertError without a target language, EIdInvalidHeader for a key with a line break.
  void Start();
  // Hands audio to the session (24 kHz mono PCM16 little-endian bytes); a trailing odd byte
  // waits for the next call. Ignored when the session is not started.
  void AppendAudio(const std::string& pcM16);
  void AppendAudio(const int16_t* samples, std::size_t count);
  // Ends the session: "session.close", then the connection is closed when "session.closed"
  // arrives or CloseTimeout has passed. OnClosed follows. Returns at once.
  void Close();
  // Waits until the session has ended (OnClosed ran); false when Timeout (ms) passed first. Not
  // on the main thread when events run there.
  bool WaitClosed(int timeout);

  bool IsReady() const;
  bool IsActive() const; // started and not yet ended
  // Milliseconds of audio waiting to be sent now.
  int PendingMilliseconds() const;

  TNotifyEvent OnReady;               // "session.updated": audio flows (again after a reconnect)
  TTextEvent OnTranscriptDelta;       // translated text, append-only, no spaces added between deltas
  TTextEvent OnSourceTranscriptDelta; // source-language text (with InputTranscriptionModel)
  TAudioEvent OnAudioDelta;           // translated speech
  TErrorEvent OnServiceError;         // an "error" event; the session goes on
  TReconnectEvent OnReconnecting;     // the connection dropped; trying again
  TDroppedEvent OnAudioDropped;       // the buffer overflowed while not ready
  TClosedEvent OnClosed;              // the session ended: Error empty when closed as asked
  TRawEvent OnUnknownEvent;           // an event of a type this session does not know

private:
  struct TState;
  TklvHTTPOpenAI_Options FOpenAIOptions;
  TklvOpenAIRealtimeTranslation_Options FOptions;
  TklvWebSocketOptions FWebSocketOptions;
  std::shared_ptr<TState> FState;
};

} // namespace klv
