// klv-openai's realtime.translate: streams a WAV file through a realtime translation session and
// prints the translation as it arrives.
#pragma once

#include <string>

#include "openai/klvHTTP_API_OpenAI.h"

namespace klv {

struct TRealtimeTranslateArgs {
  std::string File;               // the WAV file to translate
  std::string To;                 // target language
  std::string Model;              // empty: the session's default
  std::string OutFile;            // where the translated speech goes (WAV); empty: nowhere
  std::string TranscriptionModel; // model of the source transcript; empty: none
  std::string NoiseReduction;     // near_field, far_field or empty
  bool Fast = false;              // as fast as the session accepts instead of at real-time pace
};

// Runs the session with the service settings of Api (host, key, organisation, added authority
// file); the translation goes to standard output, the source transcript to standard error.
// Returns the exit status: 0 when the file was translated to its end, 1 when the session failed.
int RealtimeTranslate(TklvHTTP_API_OpenAI& api, const TRealtimeTranslateArgs& args);

} // namespace klv
