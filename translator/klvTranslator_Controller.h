// The translator without a face: the components of the translator window with their starting
// values, the settings, the configuration step that carries the settings onto the components at
// every start of listening, the listening state and the log lines. The desktop program and
// klv-translate are front-ends over it: they subscribe to its events and call its operations, all
// on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/klvClasses.h"
#include "platform/klvSecretStore.h"
#include "speech/klvAI.h"
#include "speech/klvAI_TextToSpeech_Amazon.h"
#include "speech/klvAI_TextToSpeech_Google.h"
#include "translator/klvTranslator_Settings.h"

namespace klv {

class TklvTranslatorController : public TComponent {
public:
  // Log lines, the only three kinds there are.
  static constexpr const char* LogAudioStart = "#audio start";
  static constexpr const char* LogAudioStop = "#audio stop";
  static constexpr const char* LogTranslation = "[translation] ";

  explicit TklvTranslatorController(TComponent* AOwner = nullptr);
  ~TklvTranslatorController() override;

  // The owned components.
  TklvAudioRecorderMCI& AudioRecorderMCI() { return *FAudioRecorderMCI; }
  TklvTextToSpeechSystem& TextToSpeechSystem() { return *FTextToSpeechSystem; }
  TklvTextToSpeechGoogle& TextToSpeechGoogle() { return *FTextToSpeechGoogle; }
  TklvTextToSpeechAmazon& TextToSpeechAmazon() { return *FTextToSpeechAmazon; }
  TklvAudioPlayerMCI& AudioPlayerMCI() { return *FAudioPlayerMCI; }
  TklvAIOpenAITranslator& Translator() { return *FTranslator; }

  // The values of the configuration page; front-ends edit them directly.
  TklvTranslatorSettings& Settings() { return FSettings; }
  // The settings file (default: DefaultSettingsFileName()).
  const std::string& SettingsFileName() const { return FSettingsFileName; }
  void SetSettingsFileName(std::string Value) { FSettingsFileName = std::move(Value); }
  TklvSecretStore& SecretStore() { return FSecretStore; }
  void SetSecretStore(const TklvSecretStore& Value) { FSecretStore = Value; }

  // The OpenAI server: "https://HOST[:PORT]/v1" (empty: the public service). Raises
  // EArgumentException for any other form.
  void SetOpenAIBaseURL(const std::string& aURL);
  const std::string& OpenAIHost() const { return FOpenAIHost; }
  // A key used when the settings hold none (klv-translate takes OPENAI_API_KEY); never saved.
  void SetFallbackAPIKey(std::string Value) { FFallbackAPIKey = std::move(Value); }
  // The key the next start of listening uses.
  std::string EffectiveAPIKey() const;

  // Reads the settings file; warnings (a secret that cannot be opened) go to OnWarning.
  void LoadSettings();
  // Writes the settings file. Raises EIniFileException or EklvSecretStoreError.
  void SaveSettings();

  // The configuration step: copies the settings onto the components and links the chosen voice.
  // Raises EFOpenError for a Google settings file that cannot be read and EListError when the
  // chosen provider's voice list has no row.
  void ApplyConfiguration();
  // The configuration step, then the recorder linked and the translator started.
  void StartListening();
  // Stops the recorder; does nothing while nothing is recording.
  void StopListening();
  // A quick-configuration preset chosen: stops listening when listening (it is not restarted),
  // then applies the preset.
  void QuickConfigurationChanged(int aIndex);
  // The "Text To Speech" check box clicked: cleared, it unlinks the voice at once; checked, the
  // voice is linked at the next start.
  void SetTextToSpeechEnabled(bool aValue);

  // True between the translator's audio start and audio stop.
  bool Listening() const { return FListening; }

  // Voice-row readers of the current settings.
  std::string GetGoogleVoiceId() const { return klv::GetGoogleVoiceId(FSettings); }
  std::string GetGoogleLanguage() const { return klv::GetGoogleLanguage(FSettings); }
  std::string GetGoogleGender() const { return klv::GetGoogleGender(FSettings); }
  std::string GetAmazonVoiceId() const { return klv::GetAmazonVoiceId(FSettings); }
  std::string GetAmazonEngine() const { return klv::GetAmazonEngine(FSettings); }

  // Events, on the main thread. OnListeningChanged comes before the start line is logged and
  // before the stop line is logged; OnTranslation before its line is logged. OnTranslation gets
  // the text as translated; in its log line, which is always one line, line breaks and other
  // control characters are blanks.
  std::function<void(const std::string& Line)> OnLog;
  std::function<void(bool Listening)> OnListeningChanged;
  std::function<void(const std::string& Text)> OnTranslation;
  std::function<void(const std::string& Message)> OnWarning;

protected:
  virtual void TranslatorAudioStart();
  virtual void TranslatorAudioStop();
  virtual void TranslatorTranslation(std::string& Text, bool& Accept);
  void DoLog(const std::string& aText);

private:
  TklvAudioRecorderMCI* FAudioRecorderMCI;
  TklvTextToSpeechSystem* FTextToSpeechSystem;
  TklvAudioPlayerMCI* FAudioPlayerMCI;
  TklvTextToSpeechGoogle* FTextToSpeechGoogle;
  TklvTextToSpeechAmazon* FTextToSpeechAmazon;
  TklvAIOpenAITranslator* FTranslator;

  TklvTranslatorSettings FSettings;
  std::string FSettingsFileName;
  TklvSecretStore FSecretStore;
  std::string FOpenAIHost;
  std::string FFallbackAPIKey;
  bool FListening = false;
};

} // namespace klv
