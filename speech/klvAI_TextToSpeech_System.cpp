#include "speech/klvAI_TextToSpeech_System.h"

#include <thread>

#include "base/klvMainThread.h"
#include "platform/klvVoiceEngine.h"

namespace klv {

TklvTextToSpeech_System::TklvTextToSpeech_System(TComponent* aOwner) : TklvTextToSpeech(aOwner) {}

TklvTextToSpeech_System::~TklvTextToSpeech_System() {
  FAlive->store(false);
  if (FEngine) FEngine->Cancel();
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvTextToSpeech_System::DoTextToSpeech(const std::string& aText) {
  if (!Asynchronous()) {
    DoStartEvent();
    try {
      // A new engine for every text: the desktop's default voice, rate and volume as they are now.
      std::unique_ptr<IklvVoiceEngine> engine = CreateDefaultVoiceEngine();
      engine->Speak(aText);
    } catch (...) {
      DoStopEvent();
      throw;
    }
    DoStopEvent();
    return;
  }
  if (FEngine) FEngine->Cancel();
  std::shared_ptr<IklvVoiceEngine> engine = CreateDefaultVoiceEngine();
  FEngine = engine;
  ++FSpeaking;
  DoStartEvent();
  // The engine bounds its own wait, so the thread always ends; it reports through the main
  // thread's queue, and only to a voice that is still there.
  std::thread([this, engine, aText, alive = FAlive] {
    std::string error;
    try {
      engine->Speak(aText);
    } catch (const std::exception& e) {
      error = e.what();
    }
    MainThreadQueue().Queue(this, [this, engine, error, alive] {
      if (!alive->load()) return;
      if (FEngine == engine) FEngine.reset();
      if (FSpeaking > 0) --FSpeaking;
      if (!error.empty() && OnError) OnError(this, error);
      DoStopEvent();
    });
  }).detach();
}

void TklvTextToSpeech_System::DoSilence() {
  if (FEngine) FEngine->Cancel();
}

} // namespace klv
