// The speech components as they are placed on a window: the recorder, the player, the system
// voice and the translator.
#pragma once

#include "speech/klvAI_AudioPlayer_MCI.h"
#include "speech/klvAI_AudioRecorder_MCI.h"
#include "speech/klvAI_OpenAI_Audio_Translator.h"
#include "speech/klvAI_TextToSpeech_System.h"

namespace klv {

class TklvAudioRecorderMCI : public TklvAudioRecorder_MCI {
public:
  using TklvAudioRecorder_MCI::TklvAudioRecorder_MCI;
};

class TklvAudioPlayerMCI : public TklvAudioPlayer_MCI {
public:
  using TklvAudioPlayer_MCI::TklvAudioPlayer_MCI;
};

class TklvTextToSpeechSystem : public TklvTextToSpeech_System {
public:
  using TklvTextToSpeech_System::TklvTextToSpeech_System;
};

class TklvAIOpenAITranslator : public TklvAI_OpenAI_Translator {
public:
  using TklvAI_OpenAI_Translator::TklvAI_OpenAI_Translator;
};

} // namespace klv
