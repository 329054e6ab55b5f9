// The system voice: speaks synchronously with the desktop's default voice, without a file.
#pragma once

#include "speech/klvAI_TextToSpeech.h"

namespace klv {

// TextToSpeech returns when the speech has ended. OnStart fires before speaking and OnStop
// after it, also when speaking failed (the error then travels on to the caller).
class TklvTextToSpeech_System : public TklvTextToSpeech {
public:
  using TklvTextToSpeech::TklvTextToSpeech;

protected:
  void DoTextToSpeech(const std::string& aText) override;
};

} // namespace klv
