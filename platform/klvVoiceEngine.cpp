#include "platform/klvVoiceEngine.h"

#include <mutex>

namespace klv {

namespace {
std::mutex GFactoryLock;
TklvVoiceEngineFactory GFactory;
} // namespace

void SetDefaultVoiceEngineFactory(TklvVoiceEngineFactory Factory) {
  std::lock_guard<std::mutex> lock(GFactoryLock);
  GFactory = std::move(Factory);
}

std::unique_ptr<IklvVoiceEngine> CreateDefaultVoiceEngine() {
  TklvVoiceEngineFactory factory;
  {
    std::lock_guard<std::mutex> lock(GFactoryLock);
    factory = GFactory;
  }
  if (factory)
    if (auto engine = factory()) return engine;
  return std::make_unique<TklvVoiceEngine_SpeechDispatcher>();
}

TklvVoiceEngine_SpeechDispatcher::TklvVoiceEngine_SpeechDispatcher(std::string Address)
    : FAddress(std::move(Address)) {}

std::chrono::milliseconds TklvVoiceEngine_SpeechDispatcher::SpeakTimeout(const std::string& Text) {
  return std::chrono::milliseconds(10000 + 200 * static_cast<long long>(Text.size()));
}

void TklvVoiceEngine_SpeechDispatcher::Speak(const std::string&) { throw EklvVoiceError("Not available yet"); }

} // namespace klv
