/*
 * Reads and writes TklvTranslatorSettings in an ini file, reads voice details from list rows, and
 * applies quick-configuration presets. LoadSettings starts from the values already in the settings
 * and replaces only those the file holds with acceptable values, so the caller's defaults survive
 * missing keys. Secrets pass through TklvSecretStore: Unprotect on load and Protect on save. Text
 * that cannot be opened is kept aside so a save writes it back unchanged. SaveSettings protects
 * both secrets before writing anything. Afterwards it forgets either the new secret items or the
 * replaced ones, depending on whether UpdateFile succeeded.
 */
#include "translator/klvTranslator_Settings.h"

#include <strings.h>
#include <cstdlib>

#include "base/klvSysUtils.h"

#include "platform/klvSecretStore.h"
#include "translator/klvIniFile.h"

namespace klv {

namespace {

// The current row is the default, so a missing key keeps it, but any row outside 0..count-1
// becomes -1. For the two recorder modes, a stored 5 reads as -1.
int ReadRow(const TklvIniFile& ini, const char* section, const char* key, int current, size_t count) {
  const int row = ini.ReadInteger(section, key, current);
  return row >= 0 && static_cast<size_t>(row) < count ? row : -1;
}

// Reads a secret; a protected value that cannot be opened reads as empty and its stored text goes
// to Unreadable, so a save writes it back as it was.
std::string ReadSecret(const TklvIniFile& ini, const char* section, const char* key, TklvSecretStore& secrets,
                       std::string& unreadable, std::vector<std::string>* warnings) {
  std::string warning;
  const std::string stored = ini.ReadString(section, key, "");
  std::string value = secrets.Unprotect(stored, &warning);
  // Unreadable holds the stored text only when Unprotect reported a warning; otherwise it is
  // cleared.
  unreadable = warning.empty() ? std::string() : stored;
  if (!warning.empty() && warnings) warnings->push_back(std::string(section) + "/" + key + ": " + warning);
  return value;
}

// The text stored for a secret: the value entered, protected (the text stored so far, Previous,
// when it already stands for it); with none entered, the stored text that could not be opened,
// unchanged.
std::string StoredSecret(TklvSecretStore& secrets, const std::string& value, const std::string& unreadable,
                         const std::string& previous, const std::string& label) {
  // With no value entered, the kept unreadable text is stored, and when that is empty too the
  // secret is stored empty.
  return value.empty() ? unreadable : secrets.Protect(value, previous, label);
}

// Field Index (from 0) of the row Row of List, the row split at every "_".
std::string RowField(const std::vector<std::string>& list, int row, size_t aIndex) {
  // "a_b_c" splits into "a", "b" and "c". At the last field, at is npos, so substr takes the rest
  // of the row. A row outside the list leaves no fields, so any index throws.
  std::vector<std::string> fields;
  if (row >= 0 && static_cast<size_t>(row) < list.size()) {
    const std::string& text = list[static_cast<size_t>(row)];
    size_t start = 0;
    for (;;) {
      const size_t at = text.find('_', start);
      fields.push_back(text.substr(start, at - start));
      if (at == std::string::npos) break;
      start = at + 1;
    }
  }
  if (aIndex >= fields.size()) throw EListError("List index out of bounds (" + std::to_string(aIndex) + ")");
  return fields[aIndex];
}

} // namespace

void ApplyQuickConfiguration(TklvTranslatorSettings& s, int aIndex) {
  const auto& presets = QuickConfigurations();
  // Choosing a row the list does not have leaves it with no row chosen.
  if (aIndex >= 0) s.QuickConfiguration = static_cast<size_t>(aIndex) < presets.size() ? aIndex : -1;
  if (s.QuickConfiguration < 0 || static_cast<size_t>(s.QuickConfiguration) >= presets.size()) return;
  s.Language = presets[static_cast<size_t>(s.QuickConfiguration)].LanguageRow;
  s.DetectLanguage = false;
  const std::string spoken = SpeechLanguageCode(s.Language);
  const std::string desktop = DesktopTargetLanguage();
  // Desktop "de" with spoken "fr" gives "de". Desktop "de" with spoken "de" gives "en". Desktop
  // "en" with spoken "en" keeps the current target, since neither other choice would differ from
  // the speech.
  s.TranslateInto = desktop != spoken ? desktop : (spoken == "en" ? s.TranslateInto : "en");
}

std::string QuickConfigurationCaption(const TklvTranslatorSettings& settings, int aIndex) {
  const auto& presets = QuickConfigurations();
  if (aIndex < 0 || static_cast<size_t>(aIndex) >= presets.size()) return {};
  // Works on a copy, so showing a caption never changes the caller's settings.
  TklvTranslatorSettings chosen = settings;
  ApplyQuickConfiguration(chosen, aIndex);
  const TklvTargetLanguage* into = FindTargetLanguage(chosen.TranslateInto);
  // Whisper always yields English, as does a target code missing from the list.
  const std::string target = chosen.Engine == TklvEngine::Whisper || !into ? "English" : into->Name;
  return "I speak: " + presets[static_cast<size_t>(aIndex)].Text + " / Translate into: " + target;
}

// Only the engine and the target language change; every other field keeps its value.
void ApplyNewInstallationDefaults(TklvTranslatorSettings& s) {
  s.Engine = TklvEngine::Transcribe;
  s.TranslateInto = DesktopTargetLanguage();
}

// Google rows read "voice_language_gender", so fields 0 to 2 are the voice, language and gender.
// With no valid voice row, each getter throws EListError.
std::string GetGoogleVoiceId(const TklvTranslatorSettings& s) { return RowField(GoogleVoices(), s.GoogleVoice, 0); }
std::string GetGoogleLanguage(const TklvTranslatorSettings& s) { return RowField(GoogleVoices(), s.GoogleVoice, 1); }
std::string GetGoogleGender(const TklvTranslatorSettings& s) { return RowField(GoogleVoices(), s.GoogleVoice, 2); }
std::string GetAmazonVoiceId(const TklvTranslatorSettings& s) { return RowField(AmazonVoices(), s.AmazonVoice, 0); }
std::string GetAmazonEngine(const TklvTranslatorSettings& s) {
  // Field 3 of an Amazon row is its neural flag.
  return AmazonEngineOf(RowField(AmazonVoices(), s.AmazonVoice, 3));
}

std::string AmazonEngineOf(const std::string& neuralField) {
  // The comparison ignores case, so "yes" and "Yes" give "neural"; anything else, empty included,
  // gives "standard".
  return ::strcasecmp(neuralField.c_str(), "YES") == 0 ? "neural" : "standard";
}

std::string DefaultSettingsFileName() {
  std::string base;
  // XDG_CONFIG_HOME counts only when absolute. With HOME=/home/u the file is
  // /home/u/.config/klv-translator/klv-translator.ini. Without either, the path is relative to the
  // working folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') base = x;
  else if (const char* h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.config";
  else base = ".";
  return base + "/klv-translator/klv-translator.ini";
}

void LoadSettings(const std::string& fileName, TklvTranslatorSettings& s, TklvSecretStore& secrets,
                  std::vector<std::string>* warnings) {
  const TklvIniFile ini(fileName);
  // A read error is only reported, and only when a warnings list is given; the reads below still
  // run.
  if (!ini.ReadError().empty() && warnings)
    warnings->push_back("The settings file " + fileName + " cannot be read (" + ini.ReadError() +
                        "); the defaults are used and the file is not saved over");
  // The API key is always replaced by what the file gives. The Amazon secret key is read only when
  // the key exists, so a missing one keeps both its current value and its unreadable text.
  s.APIKey = ReadSecret(ini, "OPENAI", "API_KEY", secrets, s.UnreadableAPIKey, warnings);

  s.Language = ReadRow(ini, "SPEECHTOTEXT", "Language", s.Language, SpeechToTextLanguages().size());
  s.Model = ini.ReadString("SPEECHTOTEXT", "Model", s.Model);
  s.Filename = ini.ReadString("SPEECHTOTEXT", "Filename", s.Filename);
  // A rejected row of -1 casts to arNone; the provider likewise becomes tpNone.
  s.AudioRecorder = static_cast<TklvAudioRecorderRow>(
      ReadRow(ini, "SPEECHTOTEXT", "AudioRecorder", s.AudioRecorder, AudioRecorderModes().size()));

  s.TextToSpeech = ini.ReadBool("TEXTTOSPEECH", "Enabled", s.TextToSpeech);
  s.Provider = static_cast<TklvTextToSpeechProvider>(
      ReadRow(ini, "TEXTTOSPEECH", "Provider", s.Provider, TextToSpeechProviders().size()));

  s.GoogleSettings = ini.ReadString("TEXTTOSPEECH.GOOGLE", "Settings", s.GoogleSettings);
  s.GoogleVoice = ReadRow(ini, "TEXTTOSPEECH.GOOGLE", "VoiceId", s.GoogleVoice, GoogleVoices().size());

  s.AmazonVoice = ReadRow(ini, "TEXTTOSPEECH.AMAZON", "VoiceId", s.AmazonVoice, AmazonVoices().size());
  s.AmazonAccessKey = ini.ReadString("TEXTTOSPEECH.AMAZON", "AccessKey", s.AmazonAccessKey);
  if (ini.ValueExists("TEXTTOSPEECH.AMAZON", "SecretKey"))
    s.AmazonSecretKey =
        ReadSecret(ini, "TEXTTOSPEECH.AMAZON", "SecretKey", secrets, s.UnreadableAmazonSecretKey, warnings);
  s.AmazonRegion = ini.ReadString("TEXTTOSPEECH.AMAZON", "Region", s.AmazonRegion);

  // An unknown engine or language code leaves the value as it was.
  TklvEngine engine;
  // engine is used only when EngineOfCode succeeds, so it is never read uninitialized.
  if (EngineOfCode(ini.ReadString("ENGINE", "Engine", ""), engine)) s.Engine = engine;
  const std::string into = ini.ReadString("ENGINE", "TranslateInto", "");
  if (FindTargetLanguage(into)) s.TranslateInto = into;
  s.ShowSource = ini.ReadBool("ENGINE", "ShowSource", s.ShowSource);
  s.DetectLanguage = ini.ReadBool("ENGINE", "DetectLanguage", s.DetectLanguage);
  s.Headphones = ini.ReadBool("ENGINE", "Headphones", s.Headphones);
  s.TranscriptionModel = ini.ReadString("ENGINE", "TranscriptionModel", s.TranscriptionModel);
  s.TextModel = ini.ReadString("ENGINE", "TextModel", s.TextModel);
  s.LiveModel = ini.ReadString("ENGINE", "LiveModel", s.LiveModel);
  s.ShutdownNotice = ini.ReadString("ENGINE", "ShutdownNotice", s.ShutdownNotice);

  s.NoiseFloor = ini.ReadBool("LEVEL", "NoiseFloor", s.NoiseFloor);
  const int margin = ini.ReadInteger("LEVEL", "NoiseMargin", s.NoiseMargin);
  // A margin outside 0..40 or a sensitivity outside 0..3 leaves the current value.
  if (margin >= 0 && margin <= 40) s.NoiseMargin = margin;
  s.VoiceDetection = ini.ReadBool("LEVEL", "VoiceDetection", s.VoiceDetection);
  const int sensitivity = ini.ReadInteger("LEVEL", "VoiceSensitivity", s.VoiceSensitivity);
  if (sensitivity >= 0 && sensitivity <= 3) s.VoiceSensitivity = sensitivity;
  s.BarVisible = ini.ReadBool("DISPLAY", "BarVisible", s.BarVisible);
  // The display values are taken without any range check.
  s.BarFontSize = ini.ReadInteger("DISPLAY", "BarFontSize", s.BarFontSize);
  s.BarMaxLines = ini.ReadInteger("DISPLAY", "BarMaxLines", s.BarMaxLines);
  s.BarHistoryLines = ini.ReadInteger("DISPLAY", "BarHistoryLines", s.BarHistoryLines);
  s.BarLeft = ini.ReadInteger("DISPLAY", "BarLeft", s.BarLeft);
  s.BarTop = ini.ReadInteger("DISPLAY", "BarTop", s.BarTop);
  s.BarWidth = ini.ReadInteger("DISPLAY", "BarWidth", s.BarWidth);
  s.BarHeight = ini.ReadInteger("DISPLAY", "BarHeight", s.BarHeight);
  s.ServerURL = ini.ReadString("SERVER", "URL", s.ServerURL);
  s.InputSource = ini.ReadString("INPUT", "Source", s.InputSource);
  s.Transcript = ini.ReadBool("TRANSCRIPT", "Enabled", s.Transcript);
}

void SaveSettings(const std::string& fileName, const TklvTranslatorSettings& s, TklvSecretStore& secrets) {
  // Opening the file first lets the previously stored secret texts be read back. They are passed
  // to Protect and compared afterwards to see what changed.
  TklvIniFile ini(fileName);
  // Protect first: a secret that cannot be protected stops the save before anything is written.
  const std::string oldAPIKey = ini.ReadString("OPENAI", "API_KEY", "");
  const std::string oldSecretKey = ini.ReadString("TEXTTOSPEECH.AMAZON", "SecretKey", "");
  // The label names the item for the secret store.
  const std::string apiKey =
      StoredSecret(secrets, s.APIKey, s.UnreadableAPIKey, oldAPIKey, "klv-translator: OpenAI API key");
  const std::string secretKey = StoredSecret(secrets, s.AmazonSecretKey, s.UnreadableAmazonSecretKey, oldSecretKey,
                                             "klv-translator: Amazon secret key");

  ini.WriteString("OPENAI", "API_KEY", apiKey);

  ini.WriteInteger("SPEECHTOTEXT", "Language", s.Language);
  ini.WriteString("SPEECHTOTEXT", "Model", s.Model);
  ini.WriteString("SPEECHTOTEXT", "Filename", s.Filename);
  ini.WriteInteger("SPEECHTOTEXT", "AudioRecorder", s.AudioRecorder);

  ini.WriteInteger("TEXTTOSPEECH", "Provider", s.Provider);
  ini.WriteBool("TEXTTOSPEECH", "Enabled", s.TextToSpeech);

  ini.WriteString("TEXTTOSPEECH.GOOGLE", "Settings", s.GoogleSettings);
  ini.WriteInteger("TEXTTOSPEECH.GOOGLE", "VoiceId", s.GoogleVoice);

  ini.WriteInteger("TEXTTOSPEECH.AMAZON", "VoiceId", s.AmazonVoice);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "AccessKey", s.AmazonAccessKey);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "SecretKey", secretKey);
  ini.WriteString("TEXTTOSPEECH.AMAZON", "Region", s.AmazonRegion);

  // The engine is stored by its code rather than its position, unlike the list rows.
  ini.WriteString("ENGINE", "Engine", EngineChoice(s.Engine).Code);
  ini.WriteString("ENGINE", "TranslateInto", s.TranslateInto);
  ini.WriteBool("ENGINE", "ShowSource", s.ShowSource);
  ini.WriteBool("ENGINE", "DetectLanguage", s.DetectLanguage);
  ini.WriteBool("ENGINE", "Headphones", s.Headphones);
  ini.WriteString("ENGINE", "TranscriptionModel", s.TranscriptionModel);
  ini.WriteString("ENGINE", "TextModel", s.TextModel);
  ini.WriteString("ENGINE", "LiveModel", s.LiveModel);
  ini.WriteString("ENGINE", "ShutdownNotice", s.ShutdownNotice);

  ini.WriteBool("LEVEL", "NoiseFloor", s.NoiseFloor);
  ini.WriteInteger("LEVEL", "NoiseMargin", s.NoiseMargin);
  ini.WriteBool("LEVEL", "VoiceDetection", s.VoiceDetection);
  ini.WriteInteger("LEVEL", "VoiceSensitivity", s.VoiceSensitivity);
  ini.WriteBool("DISPLAY", "BarVisible", s.BarVisible);
  ini.WriteInteger("DISPLAY", "BarFontSize", s.BarFontSize);
  ini.WriteInteger("DISPLAY", "BarMaxLines", s.BarMaxLines);
  ini.WriteInteger("DISPLAY", "BarHistoryLines", s.BarHistoryLines);
  ini.WriteInteger("DISPLAY", "BarLeft", s.BarLeft);
  ini.WriteInteger("DISPLAY", "BarTop", s.BarTop);
  ini.WriteInteger("DISPLAY", "BarWidth", s.BarWidth);
  ini.WriteInteger("DISPLAY", "BarHeight", s.BarHeight);
  ini.WriteString("SERVER", "URL", s.ServerURL);
  ini.WriteString("INPUT", "Source", s.InputSource);
  ini.WriteBool("TRANSCRIPT", "Enabled", s.Transcript);
  // Items of the secret service are dropped once no file names them: the new ones when the file
  // could not be written, the former ones when it was.
  try {
    ini.UpdateFile();
  } catch (...) {
    // A stored text equal to the old one still belongs to the file on disk, so only a changed text
    // is forgotten.
    if (apiKey != oldAPIKey) secrets.Forget(apiKey);
    if (secretKey != oldSecretKey) secrets.Forget(secretKey);
    throw;
  }
  // Once the file is written, the replaced secret items are no longer named anywhere.
  if (apiKey != oldAPIKey) secrets.Forget(oldAPIKey);
  if (secretKey != oldSecretKey) secrets.Forget(oldSecretKey);
}

} // namespace klv
