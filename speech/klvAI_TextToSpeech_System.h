// The system voice: speaks with the desktop's default voice, without a file.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "speech/klvAI_TextToSpeech.h"

namespace klv {

class IklvVoiceEngine;

// Synchronous (the default): TextToSpeech returns when the speech has ended. OnStart fires
// before speaking and OnStop after it, also when speaking failed (the error then travels on to
// the caller).
// Asynchronous: TextToSpeech fires OnStart and returns at once; the speech runs on a thread of
// its own and OnStop comes on the main thread when it has ended, after OnError when it failed.
// A text given while one is spoken ends that one first (its OnStop comes first). Silence ends
// the speech in progress.
class TklvTextToSpeech_System : public TklvTextToSpeech {
public:
  explicit TklvTextToSpeech_System(TComponent* aOwner = nullptr);
  ~TklvTextToSpeech_System() override;

  // True from an asynchronous TextToSpeech until its OnStop.
  bool Speaking() const { return FSpeaking > 0; }

protected:
  void DoTextToSpeech(const std::string& aText) override;
  void DoSilence() override;

private:
  int FSpeaking = 0;
  // The engine of the speech in progress, to cancel it.
  std::shared_ptr<IklvVoiceEngine> FEngine;
  // Cleared when this voice goes: a speech thread that ends later then touches nothing of it.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace klv
