#include "speech/klvAI_TextToSpeech_System.h"

#include "base/klvSysUtils.h"

namespace klv {

void TklvTextToSpeech_System::DoTextToSpeech(const std::string& /*aText*/) {
  DoStartEvent();
  DoStopEvent();
}

} // namespace klv
