#include "translator/klvTranslator_Settings.h"

#include <cstdlib>
#include <strings.h>

#include "base/klvSysUtils.h"

#include "platform/klvSecretStore.h"
#include "translator/klvIniFile.h"

namespace klv {

namespace {

int ReadRow(const TklvIniFile& Ini, const char* Section, const char* Key, int Current,
            size_t Count) {
  const int row = Ini.ReadInteger(Section, Key, Current);
  return row >= 0 && static_cast<size_t>(row) < Count ? row : -1;
}

// Reads a secret; a protected value that cannot be opened reads as empty and its stored text goes
// to Unreadable, so a save writes it back as it was.
std::string ReadSecret(const TklvIniFile& Ini, const char* Section, const char* Key,
                       TklvSecretStore& Secrets, std::string& Unreadable,
                       std::vector<std::string>* Warnings) {
  std::string warning;
  const std::string stored = Ini.ReadString(Section, Key, "");
  std::string value = Secrets.Unprotect(stored, &warning);
  Unreadable = warning.empty() ? std::string() : stored;
  if (!warning.empty() && Warnings)
    Warnings->push_back(std::string(Section) + "/" + Key + ": " + warning);
  return value;
}

// The text stored for a secret: the value entered, protected (the text stored so far, Previous,
// when it already stands for it); with none entered, the stored text that could not be opened,
// unchanged.
std::string StoredSecret(TklvSecretStore& Secrets, const std::string& Value,
                         const std::string& Unreadable, const std::string& Previous,
                         const std::string& Label) {
  return Value.empty() ? Unreadable : Secrets.Protect(Value, Previous, Label);
}

// Field Index (from 0) of the row Row of List, the row split at every "_".
std::string RowField(const std::vector<std::string>& List, int Row, size_t Index) {
  std::vector<std::string> fields;
  if (Row >= 0 && static_cast<size_t>(Row) < List.size()) {
    const std::string& text = List[static_cast<size_t>(Row)];
    size_t start = 0;
    for (;;) {
      const size_t at = text.find('_', start);
      fields.push_back(text.substr(start, at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  if (Index >= fields.size())
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  return fields[Index];
}

} // namespace

void ApplyQuickConfiguration(TklvTranslatorSettings& S, int aIndex) {
  const auto& presets = QuickConfigurations();
  // Choosing a row the list does not have leaves it with no row chosen.
  if (aIndex >= 0) S.QuickConfiguration = static_cast<size_t>(aIndex) < presets.size() ? aIndex : -1;
  if (S.QuickConfiguration < 0 || static_cast<size_t>(S.QuickConfiguration) >= presets.size()) return;
  S.Language = presets[static_cast<size_t>(S.QuickConfiguration)].LanguageRow;
  S.DetectLanguage = false;
  const std::string spoken = SpeechLanguageCode(S.Language);
  const std::string desktop = DesktopTargetLanguage();
  S.TranslateInto = desktop != spoken ? desktop : (spoken == "en" ? S.TranslateInto : "en");
}

void ApplyNewInstallationDefaults(TklvTranslatorSettings& S) {
  S.Engine = TklvEngine::Transcribe;
  S.TranslateInto = DesktopTargetLanguage();
}

std::string GetGoogleVoiceId(const TklvTranslatorSettings& S) { return RowField(GoogleVoices(), S.GoogleVoice, 0); }
std::string GetGoogleLanguage(const TklvTranslatorSettings& S) { return RowField(GoogleVoices(), S.GoogleVoice, 1); }
std::string GetGoogleGender(const TklvTranslatorSettings& S) { return RowField(GoogleVoices(), S.GoogleVoice, 2); }
std::string GetAmazonVoiceId(const TklvTranslatorSettings& S) { return RowField(AmazonVoices(), S.AmazonVoice, 0); }
std::string GetAmazonEngine(const TklvTranslatorSettings& S) {
  return AmazonEngineOf(RowField(AmazonVoices(), S.AmazonVoice, 3));
}

std::string AmazonEngineOf(const std::string& NeuralField) {
  return ::strcasecmp(NeuralField.c_str(), "YES") == 0 ? "neural" : "standard";
}

std::string DefaultSettingsFileName() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = ".";
  return base + "/klv-translator/klv-translator.ini";
}

void LoadSettings(const std::string& FileName, TklvTranslatorSettings& S,
                  TklvSecretStore& Secrets, std::vector<std::string>* Warnings) {
  const TklvIniFile ini(FileName);
  if (!ini.ReadError().empty() && Warnings)
    Warnings->push_back("The settings file " + FileName + " cannot be read (" + ini.ReadError() +
                        "); the defaults are used and the file is not saved over");
  S.APIKey = ReadSecret(ini, "OPENAI", "API_KEY", Secrets, S.UnreadableAPIKey, Warnings);

  S.Language = ReadRow(ini, "SPEECHTOTEXT", "Language", S.Language, SpeechToTextLanguages().size());
  S.Model = ini.ReadString("SPEECHTOTEXT", "Model", S.Model);
  S.Filename = ini.ReadString("SPEECHTOTEXT", "Filename", S.Filename);
  S.AudioRecorder = static_cast<TklvAudioRecorderRow>(
      ReadRow(ini, "SPEECHTOTEXT", "AudioRecorder", S.AudioRecorder, AudioRecorderModes().size()));

  S.TextToSpeech = ini.ReadBool("TEXTTOSPEECH", "Enabled", S.TextToSpeech);
  S.Provider = static_cast<TklvTextToSpeechProvider>(
      ReadRow(ini, "TEXTTOSPEECH", "Provider", S.Provider, TextToSpeechProviders().size()));

  S.GoogleSettings = ini.ReadString("TEXTTOSPEECH.GOOGLE", "Settings", S.GoogleSettings);
  S.GoogleVoice = ReadRow(ini, "TEXTTOSPEECH.GOOGLE", "VoiceId", S.GoogleVoice, GoogleVoices().size());

  S.AmazonVoice = ReadRow(ini, "TEXTTOSPEECH.AMAZON", "VoiceId", S.AmazonVoice, AmazonVoices().size());
  S.AmazonAccessKey = ini.ReadString("TEXTTOSPEECH.AMAZON", "AccessKey", S.AmazonAccessKey);
  if (ini.ValueExists("TEXTTOSPEECH.AMAZON", "SecretKey"))
    S.AmazonSecretKey = ReadSecret(ini, "TEXTTOSPEECH.AMAZON", "SecretKey", Secrets,
                                   S.UnreadableAmazonSecretKey, Warnings);
  S.AmazonRegion = ini.ReadString("TEXTTOSPEECH.AMAZON", "Region", S.AmazonRegion);

  // An unknown engine or language code leaves the value as it was.
  TklvEngine engine;
  if (EngineOfCode(ini.ReadString("ENGINE", "Engine", ""), engine)) S.Engine = engine;
  const std::string into = ini.ReadString("ENGINE", "TranslateInto", "");
  if (FindTargetLanguage(into)) S.TranslateInto = into;
  S.ShowSource = ini.ReadBool("ENGINE", "ShowSource", S.ShowSource);
  S.DetectLanguage = ini.ReadBool("ENGINE", "DetectLanguage", S.DetectLanguage);
  S.Headphones = ini.ReadBool("ENGINE", "Headphones", S.Headphones);
  S.TranscriptionModel = ini.ReadString("ENGINE", "TranscriptionModel", S.TranscriptionModel);
  S.TextModel = ini.ReadString("ENGINE", "TextModel", S.TextModel);
  S.LiveModel = ini.ReadString("ENGINE", "LiveModel", S.LiveModel);
  S.ShutdownNotice = ini.ReadString("ENGINE", "ShutdownNotice", S.ShutdownNotice);

  S.NoiseFloor = ini.ReadBool("LEVEL", "NoiseFloor", S.NoiseFloor);
  const int margin = ini.ReadInteger("LEVEL", "NoiseMargin", S.NoiseMargin);
  if (margin >= 0 && margin <= 40) S.NoiseMargin = margin;
  S.VoiceDetection = ini.ReadBool("LEVEL", "VoiceDetection", S.VoiceDetection);
  const int sensitivity = ini.ReadInteger("LEVEL", "VoiceSensitivity", S.VoiceSensitivity);
  if (sensitivity >= 0 && sensitivity <= 3) S.VoiceSensitivity = sensitivity;
  S.BarVisible = ini.ReadBool("DISPLAY", "BarVisible", S.BarVisible);
  S.BarFontSize = ini.ReadInteger("DISPLAY", "BarFontSize", S.BarFontSize);
  S.BarMaxLines = ini.ReadInteger("DISPLAY", "BarMaxLines", S.BarMaxLines);
  S.BarHistoryLines = ini.ReadInteger("DISPLAY", "BarHistoryLines", S.BarHistoryLines);
  S.BarLeft = ini.ReadInteger("DISPLAY", "BarLeft", S.BarLeft);
  S.BarTop = ini.ReadInteger("DISPLAY", "BarTop", S.BarTop);
  S.BarWidth = ini.ReadInteger("DISPLAY", "BarWidth", S.BarWidth);
  S.BarHeight = ini.ReadInteger("DISPLAY", "BarHeight", S.BarHeight);
  S.ServerURL = ini.ReadString("SERVER", "URL", S.ServerURL);
  S.InputSource = ini.ReadString("INPUT", "Source", S.InputSource);
  S.Transcript = ini.ReadBool("TRANSCRIPT", "Enabled", S.Transcript);
}

void SaveSettings(const std::string& FileName, const TklvTranslatorSettings& S,
                  TklvSecretStore& Secrets) {
  TklvIniFile ini(FileName);
  // Protect first: a secret that cannot be protected stops the save before anything is written.
  const std::string oldAPIKey = ini.ReadString("OPENAI", "API_KEY", "");
  const std::string oldSecretKey = ini.ReadString("TEXTTOSPEECH.AMAZON", "SecretKey", "");
  const std::string apiKey =
      StoredSecret(Secrets, S.APIKey, S.UnreadableAPIKey, oldAPIKey, "klv-translator: OpenAI API key");
  const std::string secretKey = StoredSecret(Secrets, S.AmazonSecretKey, S.UnreadableAmazonSecretKey,
                                             oldSecretKey, "klv-translator: Amazon secret key");

  ini.WriteString("OPENAI", "API_KEY", apiKey);

  ini.WriteInteger("SPEECHTOTEXT", "Language", S.Language);
  ini.WriteString("SPEECHTOTEXT", "Model", S.Model);
  ini.WriteString("SPEECHTOTEXT", "Filename", S.Filename);
  ini.WriteInteger("SPEECHTOTEXT", "AudioRecorder", S.AudioRecorder);

  ini.WriteInteger("TEXTTOSPEECH", "Provider", S.Provider);
  ini.WriteBool("TEXTTOSPEECH", "Enabled", S.TextToSpeech);

  ini.WriteString("TEXTTOSPEECH.GOOGLE", "Settings", S.GoogleSettings);
  ini.WriteInteger("TEXTTOSPEECH.GOOGLE", "VoiceId", S.GoogleVoice);

  ini.WriteInteger("TEXTTOSPEECH.AMAZON", "VoiceId", S.AmazonVoice);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "AccessKey", S.AmazonAccessKey);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "SecretKey", secretKey);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "Region", S.AmazonRegion);

  ini.WriteString("ENGINE", "Engine", EngineChoice(S.Engine).Code);
  ini.WriteString("ENGINE", "TranslateInto", S.TranslateInto);
  ini.WriteBool("ENGINE", "ShowSource", S.ShowSource);
  ini.WriteBool("ENGINE", "DetectLanguage", S.DetectLanguage);
  ini.WriteBool("ENGINE", "Headphones", S.Headphones);
  ini.WriteString("ENGINE", "TranscriptionModel", S.TranscriptionModel);
  ini.WriteString("ENGINE", "TextModel", S.TextModel);
  ini.WriteString("ENGINE", "LiveModel", S.LiveModel);
  ini.WriteString("ENGINE", "ShutdownNotice", S.ShutdownNotice);

  ini.WriteBool("LEVEL", "NoiseFloor", S.NoiseFloor);
  ini.WriteInteger("LEVEL", "NoiseMargin", S.NoiseMargin);
  ini.WriteBool("LEVEL", "VoiceDetection", S.VoiceDetection);
  ini.WriteInteger("LEVEL", "VoiceSensitivity", S.VoiceSensitivity);
  ini.WriteBool("DISPLAY", "BarVisible", S.BarVisible);
  ini.WriteInteger("DISPLAY", "BarFontSize", S.BarFontSize);
  ini.WriteInteger("DISPLAY", "BarMaxLines", S.BarMaxLines);
  ini.WriteInteger("DISPLAY", "BarHistoryLines", S.BarHistoryLines);
  ini.WriteInteger("DISPLAY", "BarLeft", S.BarLeft);
  ini.WriteInteger("DISPLAY", "BarTop", S.BarTop);
  ini.WriteInteger("DISPLAY", "BarWidth", S.BarWidth);
  ini.WriteInteger("DISPLAY", "BarHeight", S.BarHeight);
  ini.WriteString("SERVER", "URL", S.ServerURL);
  ini.WriteString("INPUT", "Source", S.InputSource);
  ini.WriteBool("TRANSCRIPT", "Enabled", S.Transcript);
  // Items of the secret service are dropped once no file names them: the new ones when the file
  // could not be written, the former ones when it was.
  try {
    ini.UpdateFile();
  } catch (...) {
    if (apiKey != oldAPIKey) Secrets.Forget(apiKey);
    if (secretKey != oldSecretKey) Secrets.Forget(secretKey);
    throw;
  }
  if (apiKey != oldAPIKey) Secrets.Forget(oldAPIKey);
  if (secretKey != oldSecretKey) Secrets.Forget(oldSecretKey);
}

} // namespace klv
