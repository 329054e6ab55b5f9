#include "translator/klvTranslator_Controller.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <fstream>
#include <sstream>

#include "translator/klvIniFile.h"

namespace klv {

namespace {

// The host (with port) of a base URL of the form "https://" + host + "/v1".
std::string HostOfBaseURL(const std::string& aURL) {
  const std::string scheme = "https://";
  const std::string prefix = "/v1";
  std::string url = aURL;
  if (!url.empty() && url.back() == '/') url.pop_back();
  const EArgumentException refused("The OpenAI base URL must have the form https://HOST[:PORT]/v1: " + aURL);
  if (url.size() <= scheme.size() + prefix.size() || url.compare(0, scheme.size(), scheme) != 0 ||
      url.compare(url.size() - prefix.size(), prefix.size(), prefix) != 0)
    throw refused;
  const std::string host = url.substr(scheme.size(), url.size() - scheme.size() - prefix.size());
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) throw refused;
  }
  const size_t close = host.front() == '[' ? host.find(']') : 0;
  if (close == std::string::npos) throw refused;
  const size_t colon = host.find(':', close);
  if (colon == 0 || (host.front() != '[' && colon != std::string::npos &&
                     host.find(':', colon + 1) != std::string::npos))
    throw refused;
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      throw refused;
  }
  return host;
}

// The lines of a text file; EFOpenError naming the file and the system's reason when it cannot
// be read.
std::string ReadTextFile(const std::string& FileName) {
  std::ifstream in(FileName, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + FileName + "\". " + std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The translation as the text of a log line: one line, whatever the service sent. Line breaks
// and the other control characters (C0, DEL, C1 with NEL, and the Unicode line and paragraph
// separators) are shown as blanks, so that a translation can never end its line and write lines
// that look like the program's own. Each such character becomes one blank.
std::string OneLogLine(const std::string& aText) {
  std::string line;
  line.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const auto c = static_cast<unsigned char>(aText[i]);
    const auto next = i + 1 < aText.size() ? static_cast<unsigned char>(aText[i + 1]) : 0;
    const auto third = i + 2 < aText.size() ? static_cast<unsigned char>(aText[i + 2]) : 0;
    if (c < 0x20 || c == 0x7F) {
      line += ' ';
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      line += ' ';
      i += 1;
    } else if (c == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
      line += ' ';
      i += 2;
    } else {
      line += aText[i];
    }
  }
  return line;
}

} // namespace

TklvTranslatorController::TklvTranslatorController(TComponent* AOwner)
    : TComponent(AOwner),
      FAudioRecorderMCI(new TklvAudioRecorderMCI(this)),
      FTextToSpeechSystem(new TklvTextToSpeechSystem(this)),
      FAudioPlayerMCI(new TklvAudioPlayerMCI(this)),
      FTextToSpeechGoogle(new TklvTextToSpeechGoogle(this)),
      FTextToSpeechAmazon(new TklvTextToSpeechAmazon(this)),
      FTranslator(new TklvAIOpenAITranslator(this)),
      FLiveTranslator(new TklvAI_OpenAI_LiveTranslator(this)),
      FSettingsFileName(DefaultSettingsFileName()) {
  FAudioRecorderMCI->SetName("AudioRecorderMCI");
  FAudioRecorderMCI->MCIOptions().SetLevelMin(1);
  FAudioRecorderMCI->MCIOptions().SetStopAfter(2);
  FAudioRecorderMCI->RecorderOptions().SetMode(TklvAudioRecorderMode::camoManual);
  FAudioRecorderMCI->RecorderOptions().SetFilename("klvTranslator.wav");

  FTextToSpeechSystem->SetName("TextToSpeechSystem");
  FAudioPlayerMCI->SetName("AudioPlayerMCI");

  FTextToSpeechGoogle->SetName("TextToSpeechGoogle");
  auto& google = FTextToSpeechGoogle->GoogleOptions();
  google.SetAudioEncoding("MP3");
  google.SetFileName("klvResponse.mp3");
  google.SetGender("FEMALE");
  google.SetLanguage("es-ES");
  google.SetVoiceId("es-ES-Neural2-C");

  FTextToSpeechAmazon->SetName("TextToSpeechAmazon");
  auto& amazon = FTextToSpeechAmazon->AmazonOptions();
  amazon.AWSOptions().SetRegion("us-east-1");
  amazon.SetEngine("neural");
  amazon.SetFileName("klvResponse.mp3");
  amazon.SetOutputFormat("mp3");
  amazon.SetTextType("text");
  amazon.SetVoiceId("Joanna");

  // Both cloud voices play through the one player, the Google voice linked first.
  FTextToSpeechGoogle->SetAudioPlayer(FAudioPlayerMCI);
  FTextToSpeechAmazon->SetAudioPlayer(FAudioPlayerMCI);

  FTranslator->SetName("Translator");
  FTranslator->OpenAIOptions().LogOptions().SetEnabled(false);
  FTranslator->TranslatorOptions().Translation().SetModel("whisper-1");
  FTranslator->SetOnAudioStart([this](TObject*) { TranslatorAudioStart(); });
  FTranslator->SetOnAudioStop([this](TObject*) { TranslatorAudioStop(); });
  FTranslator->SetOnTranslation(
      [this](TObject*, std::string& Text, bool& Accept) { TranslatorTranslation(Text, Accept); });
  FTranslator->SetOnSourceText([this](TObject*, const std::string& Text) {
    FSourceText = Text;
    if (OnSourceText && FSettings.ShowSource) OnSourceText(Text);
  });
  FTranslator->SetOnTranslationSoFar([this](TObject*, const std::string& Text) {
    if (OnTranslationSoFar) OnTranslationSoFar(Text);
  });

  FLiveTranslator->SetName("LiveTranslator");
  FLiveTranslator->OnAudioStart = [this](TObject*) { TranslatorAudioStart(); };
  FLiveTranslator->OnAudioStop = [this](TObject*) { TranslatorAudioStop(); };
  FLiveTranslator->OnTranslation = [this](TObject*, std::string& Text, bool& Accept) { TranslatorTranslation(Text, Accept); };
  FLiveTranslator->OnTranslationSoFar = [this](TObject*, const std::string& Text) {
    if (OnTranslationSoFar) OnTranslationSoFar(Text);
  };
  FLiveTranslator->OnSourceText = [this](TObject*, const std::string& Text) {
    FSourceText = Text;
    if (OnSourceText && FSettings.ShowSource) OnSourceText(Text);
  };
  FLiveTranslator->OnError = [this](TObject*, const std::string& Message, bool Fatal) {
    if (OnError) OnError(Message, Fatal);
  };
}

TklvTranslatorController::~TklvTranslatorController() {
  // Stop recording before the components go, so that no tick or event reaches a half-freed
  // controller; with the recorder's events cleared first, a recording in progress is dropped,
  // never uploaded on the way out.
  FTranslator->SetOnAudioStart(nullptr);
  FTranslator->SetOnAudioStop(nullptr);
  FTranslator->SetOnTranslation(nullptr);
  FLiveTranslator->OnAudioStart = nullptr;
  FLiveTranslator->OnAudioStop = nullptr;
  FLiveTranslator->OnTranslation = nullptr;
  FLiveTranslator->OnError = nullptr;
  FAudioRecorderMCI->SetOnStart(nullptr);
  FAudioRecorderMCI->SetOnStop(nullptr);
  FAudioRecorderMCI->SetOnAudio(nullptr);
  try {
    if (FAudioRecorderMCI->Recording()) FAudioRecorderMCI->Stop();
  } catch (...) {
  }
  DestroyComponents();
}

void TklvTranslatorController::SetOpenAIBaseURL(const std::string& aURL) {
  FOpenAIHost = aURL.empty() ? std::string() : HostOfBaseURL(aURL);
}

std::string TklvTranslatorController::EffectiveAPIKey() const {
  return FSettings.APIKey.empty() ? FFallbackAPIKey : FSettings.APIKey;
}

void TklvTranslatorController::SetFrameSourceFactory(TklvAI_OpenAI_LiveTranslator::TFrameSourceFactory Value) {
  FLiveTranslator->SetFrameSourceFactory(std::move(Value));
}

bool TklvTranslatorController::IsPublicService() const {
  return FOpenAIHost.empty() || FOpenAIHost == "api.openai.com" || FOpenAIHost == "api.openai.com:443";
}

void TklvTranslatorController::LoadSettings() {
  std::vector<std::string> warnings;
  // A new installation (no settings file yet) starts on the road that stays: transcription and
  // translation into the desktop's language.
  // A file that is there but cannot be read is not a new installation; LoadSettings warns of it.
  if (::access(FSettingsFileName.c_str(), F_OK) != 0 && errno == ENOENT)
    ApplyNewInstallationDefaults(FSettings);
  klv::LoadSettings(FSettingsFileName, FSettings, FSecretStore, &warnings);
  for (const auto& w : warnings)
    if (OnWarning) OnWarning(w);
  // An unchecked "Text To Speech" clears the voice link, as a click on the box does.
  if (!FSettings.TextToSpeech) SetTextToSpeechEnabled(false);
}

void TklvTranslatorController::SaveSettings() {
  klv::SaveSettings(FSettingsFileName, FSettings, FSecretStore);
}

void TklvTranslatorController::ApplyConfiguration() {
  FTranslator->OpenAIOptions().SetApiKey(EffectiveAPIKey());
  if (!FOpenAIHost.empty()) FTranslator->OpenAIOptions().SetHost(FOpenAIHost);
  FTranslator->OpenAIOptions().SetTranslationModel(FSettings.TextModel);
  auto& translation = FTranslator->TranslatorOptions().Translation();
  translation.SetModel(FSettings.Model);
  translation.SetEngine(FSettings.Engine == TklvEngine::Transcribe ? TklvTranslationEngine::teTranscribe
                                                                   : TklvTranslationEngine::teWhisper);
  translation.SetTranscriptionModel(FSettings.TranscriptionModel);
  const std::string spoken = SpeechLanguageCode(FSettings.Language);
  translation.SetLanguages(FSettings.DetectLanguage || spoken.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{spoken});
  const TklvTargetLanguage* into = FindTargetLanguage(FSettings.TranslateInto);
  translation.SetTargetLanguage(into ? into->Name : "English");

  FLiveTranslator->OpenAIOptions().Assign(FTranslator->OpenAIOptions());
  auto& live = FLiveTranslator->LiveOptions();
  live.Model = FSettings.LiveModel;
  live.TargetLanguage = into ? into->Code : "en";
  live.InputTranscriptionModel = FSettings.ShowSource ? "gpt-live-transcribe" : "";
  FLiveTranslator->SetLiveVoice(FSettings.TextToSpeech && FSettings.Provider == LiveVoiceProviderRow);
  FLiveTranslator->SetMuteInputWhileSpeaking(!FSettings.Headphones && !FInputIsMonitor);
  FLiveTranslator->SetTextToSpeech(nullptr);
  FAudioRecorderMCI->RecorderOptions().SetFilename(FSettings.Filename);
  // A mode list with no row chosen leaves the recorder's mode as it was.
  if (FSettings.AudioRecorder == 0)
    FAudioRecorderMCI->RecorderOptions().SetMode(TklvAudioRecorderMode::camoManual);
  else if (FSettings.AudioRecorder == 1)
    FAudioRecorderMCI->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  FAudioRecorderMCI->MCIOptions().SetNoiseFloor(FSettings.NoiseFloor);
  FAudioRecorderMCI->MCIOptions().SetNoiseMargin(FSettings.NoiseMargin);

  if (!FSettings.TextToSpeech || FSettings.Provider == LiveVoiceProviderRow) {
    // The live voice belongs to live translation; the per-utterance engines then speak nothing.
    FTranslator->SetTextToSpeech(nullptr);
    return;
  }
  switch (FSettings.Provider) {
    case 0:
      FTranslator->SetTextToSpeech(FTextToSpeechSystem);
      break;
    case 1: {
      auto& options = FTextToSpeechGoogle->GoogleOptions();
      if (!FSettings.GoogleSettings.empty())
        options.Settings().SetText(ReadTextFile(FSettings.GoogleSettings));
      options.SetVoiceId(GetGoogleVoiceId());
      options.SetGender(GetGoogleGender());
      options.SetLanguage(GetGoogleLanguage());
      // The player reports to the voice linked last: link it to the chosen voice, so that the
      // end of playback reaches this voice and, through it, the translator.
      FTextToSpeechGoogle->SetAudioPlayer(FAudioPlayerMCI);
      FTranslator->SetTextToSpeech(FTextToSpeechGoogle);
      break;
    }
    case 2: {
      auto& options = FTextToSpeechAmazon->AmazonOptions();
      options.AWSOptions().SetAccessKey(FSettings.AmazonAccessKey);
      options.AWSOptions().SetSecretKey(FSettings.AmazonSecretKey);
      options.AWSOptions().SetRegion(FSettings.AmazonRegion);
      options.SetVoiceId(GetAmazonVoiceId());
      options.SetEngine(GetAmazonEngine());
      FTextToSpeechAmazon->SetAudioPlayer(FAudioPlayerMCI);
      FTranslator->SetTextToSpeech(FTextToSpeechAmazon);
      break;
    }
    default:
      break;  // no provider chosen: the voice link stays as it was
  }
  // Live translation speaks each finished sentence with the same voice; it is not linked there,
  // so its end of speech does not restart a recorder.
  if (FSettings.Engine == TklvEngine::Live) {
    FLiveTranslator->SetTextToSpeech(FTranslator->TextToSpeech());
    FTranslator->SetTextToSpeech(nullptr);
  }
}

void TklvTranslatorController::StartListening() {
  ApplyConfiguration();
  if (FSettings.Engine == TklvEngine::Live) {
    FLiveTranslator->Start();
    return;
  }
  FTranslator->SetAudioRecorder(FAudioRecorderMCI);
  FTranslator->Start();
}

void TklvTranslatorController::StopListening() {
  if (FLiveTranslator->Active()) {
    FLiveTranslator->Stop();
    return;
  }
  // Nothing is recording: a stop would report the end of a recording that never began and, in
  // manual mode, hand over a file that does not exist.
  if (!FAudioRecorderMCI->Recording()) return;
  FTranslator->Stop();
}

void TklvTranslatorController::QuickConfigurationChanged(int aIndex) {
  if (FListening) StopListening();
  ApplyQuickConfiguration(FSettings, aIndex);
}

void TklvTranslatorController::SetTextToSpeechEnabled(bool aValue) {
  FSettings.TextToSpeech = aValue;
  if (!aValue) FTranslator->SetTextToSpeech(nullptr);
}

void TklvTranslatorController::TranslatorAudioStart() {
  FListening = true;
  if (OnListeningChanged) OnListeningChanged(true);
  DoLog(LogAudioStart);
}

void TklvTranslatorController::TranslatorAudioStop() {
  FListening = false;
  if (OnListeningChanged) OnListeningChanged(false);
  DoLog(LogAudioStop);
}

void TklvTranslatorController::TranslatorTranslation(std::string& Text, bool&) {
  if (OnTranslation) OnTranslation(Text);
  if (FSettings.ShowSource && !FSourceText.empty()) DoLog(LogSource + OneLogLine(FSourceText));
  FSourceText.clear();
  DoLog(LogTranslation + OneLogLine(Text));
}

std::vector<std::string> TklvTranslatorController::CheckModelShutdowns(const std::string& Today) {
  std::vector<std::string> notices;
  if ((!IsPublicService() && !FShutdownChecksEverywhere) || FSettings.ShutdownNotice == Today) return notices;
  std::vector<std::string> models;
  switch (FSettings.Engine) {
    case TklvEngine::Whisper: models = {FSettings.Model}; break;
    case TklvEngine::Transcribe: models = {FSettings.TranscriptionModel, FSettings.TextModel}; break;
    case TklvEngine::Live: models = {FSettings.LiveModel}; break;
  }
  const std::string advice = FSettings.Engine == TklvEngine::Whisper
                                 ? "switch to \"Transcribe and translate\" or \"Live translation\" on the configuration page"
                                 : "choose another model or engine on the configuration page";
  // Thirty days after Today, as a date string: dates compare as text.
  const auto dayAfter30 = [&Today]() {
    std::tm tm{};
    if (!strptime(Today.c_str(), "%Y-%m-%d", &tm)) return Today;
    tm.tm_mday += 30;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return std::string(buffer);
  }();
  ApplyConfiguration();
  TklvHTTP_API_OpenAI client;
  client.SetOpenAIOptions(FTranslator->OpenAIOptions());
  client.SetTotalTimeout(10000);
  for (const auto& model : models) {
    if (model.empty()) continue;
    try {
      const std::string date = client.GetModel(model)->ShutdownDate();
      if (date.empty() || date > dayAfter30) continue;
      notices.push_back("The model " + model + (date <= Today ? " was shut down on " : " shuts down on ") + date +
                        ": " + advice + ".");
    } catch (const EIdHTTPProtocolException& e) {
      if (e.ErrorCode() == 404 || e.ErrorCode() == 410)
        notices.push_back("The service no longer offers the model " + model + ": " + advice + ".");
    } catch (const std::exception&) {
      // The notice is advice: a failure to ask for it is not the user's concern here.
    }
  }
  if (!notices.empty()) FSettings.ShutdownNotice = Today;
  return notices;
}

std::string TklvTranslatorController::ExplainError(const std::exception& E) const {
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&E)) {
    const std::string& body = http->ErrorMessage();
    const bool gone = http->ErrorCode() == 404 || http->ErrorCode() == 410 ||
                      body.find("model_not_found") != std::string::npos ||
                      body.find("deprecated") != std::string::npos;
    if (gone) {
      const char* engine = EngineChoice(FSettings.Engine).Caption;
      return std::string("The service no longer offers what \"") + engine +
             "\" uses (" + std::to_string(http->ErrorCode()) + "): choose " +
             (FSettings.Engine == TklvEngine::Whisper ? "\"Transcribe and translate\" or \"Live translation\""
                                                     : "another engine or model") +
             " on the configuration page.";
    }
  }
  return E.what();
}

void TklvTranslatorController::DoLog(const std::string& aText) {
  if (OnLog) OnLog(aText);
}

} // namespace klv
