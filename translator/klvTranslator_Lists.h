// The translator's choice lists and quick-configuration presets. The settings file stores each
// list's choice by its position, so the rows and their order are fixed: a row is never inserted,
// removed or moved.
#pragma once

#include <string>
#include <vector>

namespace klv {

// Speech languages, "code-name" (165 rows; row 38 "en-English" is the default).
const std::vector<std::string>& SpeechToTextLanguages();
// Google voices, "voice_language_gender" (415 rows; row 102 is the default).
const std::vector<std::string>& GoogleVoices();
// Amazon voices, "voice_language_gender_neural" (90 rows; row 23 is the default).
const std::vector<std::string>& AmazonVoices();
// Recorder modes: "Manual", "Auto" (the row is the recorder mode's value).
const std::vector<std::string>& AudioRecorderModes();
// Speech providers: "System", "Google", "Amazon".
const std::vector<std::string>& TextToSpeechProviders();

// One quick-configuration preset: its text and the language row it selects.
struct TklvQuickConfiguration {
  std::string Text;
  int LanguageRow;
};
// The presets in list order: English, German, French, Italian, Spanish, Dutch, Polish.
const std::vector<TklvQuickConfiguration>& QuickConfigurations();

// Default rows of the lists.
inline constexpr int DefaultLanguageRow = 38;
inline constexpr int DefaultGoogleVoiceRow = 102;
inline constexpr int DefaultAmazonVoiceRow = 23;

} // namespace klv
