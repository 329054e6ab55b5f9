// The translator's settings: the values of every configuration control, and the INI file that
// keeps them between runs.
//
// File layout (every key is written every time, in this order):
//   [OPENAI]              API_KEY (protected)
//   [SPEECHTOTEXT]        Language, Model, Filename, AudioRecorder
//   [TEXTTOSPEECH]        Provider, Enabled (1/0)
//   [TEXTTOSPEECH.GOOGLE] Settings, VoiceId
//   [TEXTTOSPEECH.AMAZON] VoiceId, AccessKey, SecretKey (protected), Region
//   [ENGINE]              Engine (whisper, transcribe, live), TranslateInto (a language code),
//                         ShowSource, DetectLanguage, Headphones (1/0), TranscriptionModel,
//                         TextModel, LiveModel, ShutdownNotice (the day of the last notice)
//   [LEVEL]               NoiseFloor (1/0), NoiseMargin (decibels, 0..40), VoiceDetection (1/0),
//                         VoiceSensitivity (0..3)
//   [DISPLAY]             BarVisible (1/0), BarFontSize, BarMaxLines, BarHistoryLines, BarLeft,
//                         BarTop, BarWidth, BarHeight (the bar where it rests; BarWidth 0: never
//                         moved, placed along the bottom of the screen)
//   [SERVER]              URL (empty: the public service)
//   [INPUT]               Source (a source of the sound server by name; empty: its default input)
//   [TRANSCRIPT]          Enabled (1/0: every translation appended to a file per day)
// Lists are stored by row number, but for the engine and the target language (stored by code). A
// file without the [ENGINE] section keeps the road it always had: Whisper translation into
// English; one without [LEVEL] keeps cutting utterances by the fixed minimum level. The two secrets are written in the
// secret store's protected form; a plain value read from the file is taken as it is and protected at the next save. A
// protected secret that cannot be opened on this machine (the key file lost or unreadable, the
// secret service that holds it not running) reads as empty and is written back unchanged until a
// value is entered in its place. A secret that did not change keeps its stored text.
#pragma once

#include <string>
#include <vector>

#include "translator/klvTranslator_Lists.h"

namespace klv {

class TklvSecretStore;

// Values of the configuration controls. A list's row is -1 when no row is chosen.
struct TklvTranslatorSettings {
  std::string APIKey;
  int QuickConfiguration = 0; // shown, never stored
  int Language = DefaultLanguageRow;
  std::string Model = "whisper-1";
  std::string Filename = "klvSpeechToText.wav";
  TklvAudioRecorderRow AudioRecorder = arAuto;
  bool TextToSpeech = true;
  TklvTextToSpeechProvider Provider = tpSystem;
  std::string GoogleSettings;
  int GoogleVoice = DefaultGoogleVoiceRow;
  int AmazonVoice = DefaultAmazonVoiceRow;
  std::string AmazonAccessKey;
  std::string AmazonSecretKey;
  std::string AmazonRegion;
  // [ENGINE]
  TklvEngine Engine = TklvEngine::Whisper;
  std::string TranslateInto = "en"; // a code of TargetLanguages()
  bool ShowSource = false;          // the source transcript above the translation
  bool DetectLanguage = true;       // else the Language row is the spoken language
  bool Headphones = false;          // the input does not hear the speakers
  std::string TranscriptionModel = "gpt-transcribe";
  std::string TextModel = "gpt-6-luna";
  std::string LiveModel = "gpt-realtime-translate";
  std::string ShutdownNotice; // YYYY-MM-DD of the last shutdown notice shown
  // [LEVEL] How utterances are cut: by the fixed minimum level, or (NoiseFloor) by a level
  // NoiseMargin decibels above the noise floor measured while listening.
  bool NoiseFloor = false;
  int NoiseMargin = 12;
  // Or (VoiceDetection, before NoiseFloor) by a voice activity detector that hears speech with
  // VoiceSensitivity 0 (ignores the most noise) .. 3 (hears the quietest speech).
  bool VoiceDetection = false;
  int VoiceSensitivity = 1;
  // [DISPLAY] the subtitle bar
  bool BarVisible = true;
  int BarFontSize = 20;                                     // points of the translation's type
  int BarMaxLines = 3;                                      // lines of the latest translation shown at most
  int BarHistoryLines = 2;                                  // earlier translations shown above it
  int BarLeft = 0, BarTop = 0, BarWidth = 0, BarHeight = 0; // where it rests; width 0: never moved
  // [SERVER] an OpenAI-compatible server (see ParseServerURL); empty: the public service
  std::string ServerURL;
  // [INPUT] the sound server's source recorded (a microphone, or a monitor: what the computer
  // plays), by name; empty: the default input
  std::string InputSource;
  // [TRANSCRIPT] every translation appended to the day's file (DefaultTranscriptFolder())
  bool Transcript = true;

  // The stored text of a saved secret that cannot be opened on this machine (empty when there
  // is none). While the secret's value is empty, a save writes this back unchanged; a value
  // entered replaces it. Clear it to erase the saved secret.
  std::string UnreadableAPIKey;
  std::string UnreadableAmazonSecretKey;
  // Whether a saved secret cannot be read, for the configuration page to ask for it again.
  bool APIKeyUnreadable() const { return !UnreadableAPIKey.empty(); }
  bool AmazonSecretKeyUnreadable() const { return !UnreadableAmazonSecretKey.empty(); }

  bool operator==(const TklvTranslatorSettings&) const = default;
};

// $XDG_CONFIG_HOME/klv-translator/klv-translator.ini (XDG_CONFIG_HOME defaults to ~/.config).
std::string DefaultSettingsFileName();

// Reads the file into Settings. Each value's default is its current value in Settings, except
// the API key, whose default is empty. A missing or unreadable file, a missing key or a value that
// is not a number leaves the default; a stored row outside its list leaves the list with no row
// (-1). A file that is there but cannot be read adds a line to Warnings (and a save then refuses
// to write over it). A protected secret that cannot be opened reads as empty, keeps its stored
// text in Unreadable..., and adds a line to Warnings.
void LoadSettings(const std::string& fileName, TklvTranslatorSettings& settings, TklvSecretStore& secrets,
                  std::vector<std::string>* warnings = nullptr);

// Writes every key into the file, keeping what else it holds. Raises EIniFileException
// ("Unable to write to <path>...") when the file cannot be written or could not be read,
// EklvSecretStoreError when a secret cannot be protected (nothing is written then).
void SaveSettings(const std::string& fileName, const TklvTranslatorSettings& settings, TklvSecretStore& secrets);

// The settings of a new installation (no settings file): "Transcribe and translate" into the
// desktop's language.
void ApplyNewInstallationDefaults(TklvTranslatorSettings& settings);

// Chooses the quick-configuration preset aIndex when it is 0 or more, then selects the language
// row of the chosen preset as the spoken language (no longer detected) and a target language:
// the desktop's language, or English when that is the spoken one. With no preset chosen, or one
// outside the list, nothing changes.
void ApplyQuickConfiguration(TklvTranslatorSettings& settings, int aIndex);
// The row aIndex of the quick-configuration list as it reads with these settings, saying what
// choosing it sets: "I speak: Spanish / Translate into: English" (Whisper translates into English
// only). Empty for a row the list does not have.
std::string QuickConfigurationCaption(const TklvTranslatorSettings& settings, int aIndex);

// The voice-row readers: each splits the chosen row of a voice list at every "_" and returns one
// field. With no row chosen there is no field: EListError "List index out of bounds (<field>)".
std::string GetGoogleVoiceId(const TklvTranslatorSettings& settings);  // field 1
std::string GetGoogleLanguage(const TklvTranslatorSettings& settings); // field 2
std::string GetGoogleGender(const TklvTranslatorSettings& settings);   // field 3
std::string GetAmazonVoiceId(const TklvTranslatorSettings& settings);  // field 1
// "neural" when field 4 is "YES" in any letter case, else "standard".
std::string GetAmazonEngine(const TklvTranslatorSettings& settings);
// The engine for a row's last field, as GetAmazonEngine decides it.
std::string AmazonEngineOf(const std::string& neuralField);

} // namespace klv
