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
// The rows of AudioRecorderModes(), each value the row as stored; arNone: no row chosen.
enum TklvAudioRecorderRow : int { arNone = -1, arManual = 0, arAuto = 1 };
// Speech providers: "System", "Google", "Amazon", "Live voice" (the live translation session's
// own translated speech).
const std::vector<std::string>& TextToSpeechProviders();
// The rows of TextToSpeechProviders(), each value the row as stored; tpNone: no row chosen.
enum TklvTextToSpeechProvider : int { tpNone = -1, tpSystem = 0, tpGoogle = 1, tpAmazon = 2, tpLiveVoice = 3 };

// The ways speech becomes a translation, stored by their codes.
enum class TklvEngine { Whisper, Transcribe, Live };
struct TklvEngineChoice {
  TklvEngine Engine;
  const char* Code;    // "whisper", "transcribe", "live"
  const char* Caption; // "Whisper translation", ...
};
const std::vector<TklvEngineChoice>& Engines();
// The engine of a code; false when no engine has it.
bool EngineOfCode(const std::string& code, TklvEngine& engine);
const TklvEngineChoice& EngineChoice(TklvEngine engine);

// Languages a translation can go into: ISO 639-1 code and English name, stored by code.
struct TklvTargetLanguage {
  const char* Code; // "de"
  const char* Name; // "German"
};
const std::vector<TklvTargetLanguage>& TargetLanguages();
// The entry of a code, or nullptr.
const TklvTargetLanguage* FindTargetLanguage(const std::string& code);
// The desktop's language (LC_ALL, LC_MESSAGES, LANG: "de_DE.UTF-8" gives "de") when translations
// can go into it, else "en".
std::string DesktopTargetLanguage();
// The code of a speech-language row ("de" of "de-German"); empty for no row or a row without one.
std::string SpeechLanguageCode(int row);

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
