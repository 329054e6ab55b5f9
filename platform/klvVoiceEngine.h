// The system voice: speaks a text with the desktop's default voice and returns when the speech
// has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/klvSysUtils.h"

namespace klv {

// The speech service is missing, refused the text, or did not finish speaking in time.
class EklvVoiceError : public Exception {
public:
  using Exception::Exception;
};

class IklvVoiceEngine {
public:
  virtual ~IklvVoiceEngine() = default;
  // Speaks Text synchronously with the default voice, rate and volume. An empty text returns at
  // once. Raises EklvVoiceError when speaking fails.
  virtual void Speak(const std::string& text) = 0;
  // Ends a Speak in progress on another thread soon: it returns without an error. Nothing by
  // default.
  virtual void Cancel() {}
};

using TklvVoiceEngineFactory = std::function<std::unique_ptr<IklvVoiceEngine>()>;

// The process-wide factory of the system voice. Without a registered factory,
// CreateDefaultVoiceEngine returns a TklvVoiceEngine_SpeechDispatcher.
void SetDefaultVoiceEngineFactory(TklvVoiceEngineFactory factory);
std::unique_ptr<IklvVoiceEngine> CreateDefaultVoiceEngine();

// Speaks through the desktop's speech service (speech-dispatcher, libspeechd). Each Speak opens a
// connection, queues the text and waits for the service's end-of-speech notice. The wait is
// bounded by SpeakTimeout(Text) (a base time plus a time per character, well above any voice's
// pace), so a silent or missing audio path is an error, never a hang.
class TklvVoiceEngine_SpeechDispatcher : public IklvVoiceEngine {
public:
  // Address: empty for the service's default address (the service is started on demand, as
  // desktops do), or an address such as "unix_socket:/path/to/socket" (never started on demand).
  explicit TklvVoiceEngine_SpeechDispatcher(std::string address = {});

  void Speak(const std::string& text) override;
  void Cancel() override;

  static std::chrono::milliseconds SpeakTimeout(const std::string& text);

private:
  std::string FAddress;
  std::shared_ptr<std::atomic<bool>> FCancelled = std::make_shared<std::atomic<bool>>(false);
};

} // namespace klv
