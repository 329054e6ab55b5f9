#include "speech/klvAI_TextToSpeech_System.h"

#include "platform/klvVoiceEngine.h"

namespace klv {

void TklvTextToSpeech_System::DoTextToSpeech(const std::string& aText) {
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
}

} // namespace klv
