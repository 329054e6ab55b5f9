#include "translator/klvTranslator_Controller.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/klvMainThread.h"
#include "base/klvStrUtils.h"
#include "platform/klvAudioStream.h"
#include "platform/klvCaptureDevice_Pulse.h"
#include "translator/klvIniFile.h"
#include "translator/klvTranslator_RuntimeFolder.h"

namespace klv {

namespace {

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.compare(0, 4, "127.") != 0) return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

} // namespace

TklvServerAddress ParseServerURL(const std::string& aURL) {
  const EArgumentException refused(
      "The server address must be https://HOST[:PORT][/PATH], or http:// for this machine (127.0.0.1, [::1], "
      "localhost): " +
      aURL);
  TklvServerAddress result;
  std::string rest;
  for (const char* scheme : {"https", "http"}) {
    const std::string prefix = std::string(scheme) + "://";
    if (aURL.compare(0, prefix.size(), prefix) == 0) {
      result.Scheme = scheme;
      rest = aURL.substr(prefix.size());
      break;
    }
  }
  if (result.Scheme.empty()) throw refused;
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (host.empty()) throw refused;
  for (const char ch : host) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) throw refused;
  }
  // A name without brackets, or an IPv6 address in brackets; then nothing or ":" and the port.
  // Brackets anywhere else would make the client and libcurl read different hosts.
  size_t nameEnd = 0;
  if (host.front() == '[') {
    nameEnd = host.find(']');
    if (nameEnd == std::string::npos || nameEnd == 1 ||
        host.find_first_not_of("0123456789abcdefABCDEF:.", 1) != nameEnd)
      throw refused;
    ++nameEnd;
  } else {
    if (host.find_first_of("[]") != std::string::npos) throw refused;
    nameEnd = host.find(':');
    if (nameEnd == std::string::npos) nameEnd = host.size();
  }
  if (nameEnd == 0 || (nameEnd < host.size() && host[nameEnd] != ':')) throw refused;
  const size_t colon = nameEnd < host.size() ? nameEnd : std::string::npos;
  std::string name = host;
  if (colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535)
      throw refused;
    name = host.substr(0, colon);
  }
  // Unencrypted only where nothing leaves the machine: the key and the speech travel in it.
  if (result.Scheme == "http" && !IsLoopbackHost(name)) throw refused;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '/' || c == '%';
    if (!ok) throw refused;
  }
  result.Host = host;
  // A server named without a path serves the API under "/v1", as the public one does.
  result.BasePath = path.empty() ? "/v1" : path;
  return result;
}

namespace {

// The lines of a text file; EFOpenError naming the file and the system's reason when it cannot
// be read.
std::string ReadTextFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw EFOpenError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The translation as the text of a log line: one line, whatever the service sent. Each line
// break (LF, CR, NEL, the Unicode line and paragraph separators) and each tab is shown as one
// blank, so that a translation can never end its line and write lines that look like the
// program's own; the other controls and escape sequences are removed.
std::string OneLogLine(const std::string& aText) {
  std::string line = ScrubControlCharacters(aText, true);
  std::replace_if(
      line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
  return line;
}

// The "message" of a service's error body ({"error":{"message":"..."}}), or empty.
std::string ServiceErrorMessage(const std::string& aBody) {
  const size_t key = aBody.find("\"message\"");
  if (key == std::string::npos) return {};
  size_t i = aBody.find_first_not_of(" \t\r\n", key + 9);
  if (i == std::string::npos || aBody[i] != ':') return {};
  i = aBody.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos || aBody[i] != '"') return {};
  std::string text;
  for (++i; i < aBody.size() && aBody[i] != '"'; ++i) {
    if (aBody[i] != '\\' || i + 1 >= aBody.size()) {
      text += aBody[i];
      continue;
    }
    const char e = aBody[++i];
    text += e == 'n' || e == 't' || e == 'r' ? ' ' : e == 'u' ? '?' : e;
    if (e == 'u') i += 4;
  }
  return text.size() > 300 ? text.substr(0, 300) + "..." : text;
}

// The settings that decide how listening runs: what only the windows show, and the notes kept
// beside the settings, left out.
TklvTranslatorSettings RoadSettings(TklvTranslatorSettings s) {
  const TklvTranslatorSettings none;
  s.QuickConfiguration = none.QuickConfiguration;
  s.ShutdownNotice.clear();
  s.BarVisible = none.BarVisible;
  s.BarFontSize = none.BarFontSize;
  s.BarMaxLines = none.BarMaxLines;
  s.BarHistoryLines = none.BarHistoryLines;
  s.BarLeft = s.BarTop = s.BarWidth = s.BarHeight = 0;
  s.Transcript = none.Transcript;
  s.UnreadableAPIKey.clear();
  s.UnreadableAmazonSecretKey.clear();
  return s;
}

std::string Seconds(std::chrono::steady_clock::duration aTime) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(aTime + std::chrono::milliseconds(500)).count();
  return std::to_string(s < 0 ? 0 : s) + " s";
}

// A time to a tenth of a second: "1.4 s".
std::string TenthsOfSeconds(std::chrono::steady_clock::duration aTime) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(aTime).count());
  return text;
}

} // namespace

TklvTranslatorController::TklvTranslatorController(TComponent* aOwner)
    : TComponent(aOwner),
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
  FTranslator->SetOnAudioStart([this](TObject*) {
    if (FRoad == TRoad::None) {
      // Manual mode without a voice: the translation after a stop starts the next recording,
      // with the settings it had; a change waits for this recording's end.
      FRoad = TRoad::Recorder;
      if (RoadSettings(FSettings) != RoadSettings(FApplied)) {
        FChangePending = true;
        FChangeSince = std::chrono::steady_clock::now();
      }
    }
    TranslatorAudioStart();
  });
  FTranslator->SetOnAudioStop([this](TObject*) { TranslatorAudioStop(); });
  FTranslator->SetOnTranslation(
      [this](TObject*, std::string& text, bool& accept) { TranslatorTranslation(text, accept); });
  // The service's texts reach the window, the terminal and the transcript without the controls
  // and escape sequences they may hold.
  FTranslator->SetOnSourceText([this](TObject*, const std::string& text) {
    FSourceText = ScrubControlCharacters(text, true);
    if (OnSourceText && FSettings.ShowSource) OnSourceText(FSourceText);
  });
  FTranslator->SetOnTranslationSoFar([this](TObject*, const std::string& text) {
    if (OnTranslationSoFar) OnTranslationSoFar(ScrubControlCharacters(text, true));
  });
  // Listening goes on while utterances are translated; failures are reported and the work goes
  // on; the system voice speaks without holding up the window.
  FTranslator->SetListenWhileTranslating(true);
  FTranslator->SetOnTranslationError([this](TObject*, const std::exception& e, TklvTranslationFailure failure,
                                            std::chrono::milliseconds delay) { TranslatorFailure(e, failure, delay); });
  FTranslator->SetOnPendingChanged([this](TObject*, int pending) { PendingChanged(pending); });
  FAudioRecorderMCI->SetOnError([this](TObject*, const std::exception& e) { InputFailed(e); });
  // No voice holds up the window: the system voice speaks, and the cloud voices fetch their
  // audio, on threads of their own; a failure is told and the translation goes on.
  const std::pair<TklvTextToSpeech*, const char*> voices[] = {{FTextToSpeechSystem, "The system voice"},
                                                              {FTextToSpeechGoogle, "The Google voice"},
                                                              {FTextToSpeechAmazon, "The Amazon voice"}};
  for (const auto& [voice, name] : voices) {
    voice->SetAsynchronous(true);
    voice->OnError = [this, name = std::string(name)](TObject*, const std::string& message) {
      if (OnError) OnError(name + " failed: " + OneLogLine(message), false);
    };
  }

  FLiveTranslator->SetName("LiveTranslator");
  FLiveTranslator->OnAudioStart = [this](TObject*) { TranslatorAudioStart(); };
  FLiveTranslator->OnAudioStop = [this](TObject*) { LiveAudioStop(); };
  FLiveTranslator->OnTranslation = [this](TObject*, std::string& text, bool& accept) {
    TranslatorTranslation(text, accept);
  };
  FLiveTranslator->OnTranslationSoFar = [this](TObject*, const std::string& text) {
    FLiveLine = text;
    if (OnTranslationSoFar) OnTranslationSoFar(ScrubControlCharacters(text, true));
    // The line is finished: a boundary (not taken inside the session's own event).
    if (text.empty() && FChangePending) MainThreadQueue().Queue(this, [this] { ApplyPendingChange(); });
  };
  FLiveTranslator->OnSourceText = [this](TObject*, const std::string& text) {
    FSourceText = ScrubControlCharacters(text, true);
    if (OnSourceText && FSettings.ShowSource) OnSourceText(FSourceText);
  };
  FLiveTranslator->OnError = [this](TObject*, const std::string& message, bool fatal) {
    // A session that no longer takes the input (its road was replaced) ends nothing by failing.
    if (OnError) OnError(OneLogLine(message), fatal && FRoad != TRoad::Recorder);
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
  FTranslator->SetOnTranslationError(nullptr);
  FTranslator->SetOnPendingChanged(nullptr);
  FTextToSpeechSystem->OnError = nullptr;
  FTextToSpeechGoogle->OnError = nullptr;
  FTextToSpeechAmazon->OnError = nullptr;
  FAudioRecorderMCI->SetOnStart(nullptr);
  FAudioRecorderMCI->SetOnStop(nullptr);
  FAudioRecorderMCI->SetOnAudio(nullptr);
  FAudioRecorderMCI->SetOnError(nullptr);
  FInputTimer.reset();
  FChangeTimer.reset();
  FShutdownCheckAbandoned = true;
  if (FShutdownCheck.joinable()) FShutdownCheck.join();
  MainThreadQueue().RemoveQueuedCalls(this);
  try {
    if (FAudioRecorderMCI->Recording()) FAudioRecorderMCI->Stop();
  } catch (...) {
  }
  DestroyComponents();
  // Recordings, replies and voice files of this run go with it.
  RemoveTranslatorRuntimeFolder();
}

void TklvTranslatorController::SetOpenAIBaseURL(const std::string& aURL) {
  FBaseURLServer = aURL.empty() ? TklvServerAddress{} : ParseServerURL(aURL);
  FOpenAIHost = FBaseURLServer.Host;
}

void TklvTranslatorController::SetInputSource(const std::string& name) {
  const std::string monitor = ".monitor";
  FInputIsMonitor =
      name.size() > monitor.size() && name.compare(name.size() - monitor.size(), monitor.size(), monitor) == 0;
  FAudioRecorderMCI->SetCaptureDeviceFactory([name] { return std::make_unique<TklvCaptureDevice_Pulse>(name); });
  FLiveTranslator->SetFrameSourceFactory([name] { return CreateSoundServerFrameSource(name); });
}

TklvServerAddress TklvTranslatorController::EffectiveServer() const {
  return FSettings.ServerURL.empty() ? FBaseURLServer : ParseServerURL(FSettings.ServerURL);
}

std::string TklvTranslatorController::EffectiveAPIKey() const {
  return FSettings.APIKey.empty() ? FFallbackAPIKey : FSettings.APIKey;
}

void TklvTranslatorController::SetFrameSourceFactory(TklvAI_OpenAI_LiveTranslator::TFrameSourceFactory value) {
  FLiveTranslator->SetFrameSourceFactory(std::move(value));
}

bool TklvTranslatorController::IsPublicService() const {
  std::string host;
  try {
    host = EffectiveServer().Host;
  } catch (const EArgumentException&) {
    return false; // an address the user typed is no public service
  }
  return host.empty() || host == "api.openai.com" || host == "api.openai.com:443";
}

void TklvTranslatorController::LoadSettings() {
  std::vector<std::string> warnings;
  // A new installation (no settings file yet) starts on the road that stays: transcription and
  // translation into the desktop's language.
  // A file that is there but cannot be read is not a new installation; LoadSettings warns of it.
  if (::access(FSettingsFileName.c_str(), F_OK) != 0 && errno == ENOENT) ApplyNewInstallationDefaults(FSettings);
  klv::LoadSettings(FSettingsFileName, FSettings, FSecretStore, &warnings);
  for (const auto& w : warnings)
    if (OnWarning) OnWarning(w);
  // An unchecked "Text To Speech" clears the voice link, as a click on the box does.
  if (!FSettings.TextToSpeech) SetTextToSpeechEnabled(false);
}

void TklvTranslatorController::SaveSettings() { klv::SaveSettings(FSettingsFileName, FSettings, FSecretStore); }

void TklvTranslatorController::SettingsToOpenAIOptions(TklvHTTPOpenAI_Options& openAI) const {
  openAI.SetApiKey(EffectiveAPIKey());
  // The server of the settings, else the one of the environment, else the public service.
  const TklvServerAddress server = EffectiveServer();
  const TklvHTTPOpenAI_Options defaults;
  openAI.SetScheme(server.Host.empty() ? defaults.Scheme() : server.Scheme);
  openAI.SetHost(server.Host.empty() ? defaults.Host() : server.Host);
  openAI.SetBasePath(server.Host.empty() ? defaults.BasePath() : server.BasePath);
  openAI.SetTranslationModel(FSettings.TextModel);
}

void TklvTranslatorController::ApplyConfiguration() {
  SettingsToOpenAIOptions(FTranslator->OpenAIOptions());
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
  FLiveTranslator->SetLiveVoice(FSettings.TextToSpeech && FSettings.Provider == tpLiveVoice);
  FLiveTranslator->SetMuteInputWhileSpeaking(!FSettings.Headphones && !FInputIsMonitor);
  FLiveTranslator->SetTextToSpeech(nullptr);
  // What is recorded and fetched stays in the private runtime folder, under the names the
  // settings give.
  FAudioRecorderMCI->RecorderOptions().SetFilename(TranslatorRuntimeFile(FSettings.Filename));
  FTextToSpeechGoogle->GoogleOptions().SetFileName(TranslatorRuntimeFile("klvResponse.mp3"));
  FTextToSpeechAmazon->AmazonOptions().SetFileName(TranslatorRuntimeFile("klvResponse.mp3"));
  FTranslator->SetInputHearsVoice(!FSettings.Headphones && !FInputIsMonitor);
  // A mode list with no row chosen leaves the recorder's mode as it was.
  if (FSettings.AudioRecorder == arManual)
    FAudioRecorderMCI->RecorderOptions().SetMode(TklvAudioRecorderMode::camoManual);
  else if (FSettings.AudioRecorder == arAuto)
    FAudioRecorderMCI->RecorderOptions().SetMode(TklvAudioRecorderMode::camoAuto);
  FAudioRecorderMCI->MCIOptions().SetNoiseFloor(FSettings.NoiseFloor);
  FAudioRecorderMCI->MCIOptions().SetNoiseMargin(FSettings.NoiseMargin);
  FAudioRecorderMCI->MCIOptions().SetVoiceDetection(FSettings.VoiceDetection);
  FAudioRecorderMCI->MCIOptions().SetVoiceSensitivity(FSettings.VoiceSensitivity);

  if (!FSettings.TextToSpeech || FSettings.Provider == tpLiveVoice) {
    // The live voice belongs to live translation; the per-utterance engines then speak nothing.
    FTranslator->SetTextToSpeech(nullptr);
    return;
  }
  switch (FSettings.Provider) {
  case tpSystem: FTranslator->SetTextToSpeech(FTextToSpeechSystem); break;
  case tpGoogle: {
    auto& options = FTextToSpeechGoogle->GoogleOptions();
    if (!FSettings.GoogleSettings.empty()) options.Settings().SetText(ReadTextFile(FSettings.GoogleSettings));
    options.SetVoiceId(GetGoogleVoiceId());
    options.SetGender(GetGoogleGender());
    options.SetLanguage(GetGoogleLanguage());
    // The player reports to the voice linked last: link it to the chosen voice, so that the
    // end of playback reaches this voice and, through it, the translator.
    FTextToSpeechGoogle->SetAudioPlayer(FAudioPlayerMCI);
    FTranslator->SetTextToSpeech(FTextToSpeechGoogle);
    break;
  }
  case tpAmazon: {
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
  default: break; // no provider chosen: the voice link stays as it was
  }
  // Live translation speaks each finished sentence with the same voice; it is not linked there,
  // so its end of speech does not restart a recorder.
  if (FSettings.Engine == TklvEngine::Live) {
    FLiveTranslator->SetTextToSpeech(FTranslator->TextToSpeech());
    FTranslator->SetTextToSpeech(nullptr);
  }
}

bool TklvTranslatorController::APIKeyMissing() const { return EffectiveAPIKey().empty() && IsPublicService(); }

void TklvTranslatorController::StartListening() {
  if (APIKeyMissing()) throw EklvNoAPIKey();
  ApplyConfiguration();
  const TRoad road = RoadOf(FSettings.Engine);
  // Started anew on the other road: the one running ends first (a recording in progress in
  // manual mode is translated).
  if (FRoad == TRoad::Recorder && road == TRoad::Live) {
    FTranslator->Stop();
    FTranslator->SetAudioRecorder(nullptr);
  } else if (road == TRoad::Recorder && FLiveTranslator->Active()) {
    FLiveTranslator->Release();
  }
  FApplied = FSettings;
  FChangePending = false;
  FChangeTimer.reset();
  FInputTimer.reset();
  FPausedReason.clear();
  FRoad = road;
  NotifyStatus();
  StartRoad();
}

void TklvTranslatorController::StartRoad() {
  if (FRoad == TRoad::Live) {
    // A session still saying goodbye after a stop goes on in the background.
    FLiveTranslator->Release();
    FLiveLine.clear();
    FLiveTranslator->Start();
    return;
  }
  FTranslator->SetAudioRecorder(FAudioRecorderMCI);
  try {
    FTranslator->Start();
  } catch (const EklvCaptureError& e) {
    // No sound server or no microphone (yet): the program waits for it instead of failing.
    InputFailed(e);
  }
}

void TklvTranslatorController::StopListening() {
  const TRoad road = std::exchange(FRoad, TRoad::None);
  FChangeTimer.reset();
  FInputTimer.reset();
  const bool wasPaused = !FPausedReason.empty();
  FPausedReason.clear();
  FTranslator->Silence();
  if (wasPaused || road != TRoad::None) NotifyStatus();
  if (road != TRoad::Recorder && FLiveTranslator->Active()) {
    FLiveTranslator->Stop();
    return;
  }
  // Nothing is recording (recording may be paused while the voice speaks): no recording ends,
  // only the restart after the voice is forgone.
  if (!FAudioRecorderMCI->Recording()) {
    if (FTranslator->AudioRecorder() && FAudioRecorderMCI->RecorderOptions().Mode() == TklvAudioRecorderMode::camoAuto)
      FTranslator->Stop();
    return;
  }
  FTranslator->Stop();
}

bool TklvTranslatorController::ApplySettings() {
  if (!Running() || RoadSettings(FSettings) == RoadSettings(FApplied)) {
    FChangePending = false;
    return false;
  }
  if (const std::string why = RefusedChange(); !why.empty()) {
    FChangePending = false;
    if (OnWarning) OnWarning("The changed settings are not used yet: " + why);
    return false;
  }
  if (!FChangePending) FChangeSince = std::chrono::steady_clock::now();
  FChangePending = true;
  ApplyPendingChange();
  return true;
}

std::string TklvTranslatorController::RefusedChange() const {
  try {
    EffectiveServer();
  } catch (const EArgumentException& e) {
    return e.what();
  }
  return APIKeyMissing() ? EklvNoAPIKey().what() : std::string();
}

bool TklvTranslatorController::AtUtteranceBoundary() const {
  if (FRoad == TRoad::Live)
    return FLiveLine.empty() ||
           std::chrono::steady_clock::now() - FChangeSince >= std::chrono::milliseconds(LiveChangeWait);
  // A session released for the recorder's road is still saying goodbye: the live road waits.
  if (FSettings.Engine == TklvEngine::Live && FLiveTranslator->Active()) return false;
  if (!FAudioRecorderMCI->Recording()) return true;
  // In manual mode the whole recording is the utterance; in automatic mode only silence so far.
  if (FAudioRecorderMCI->RecorderOptions().Mode() != TklvAudioRecorderMode::camoAuto) return false;
  return !FAudioRecorderMCI->UtteranceInProgress();
}

void TklvTranslatorController::ApplyPendingChange() {
  if (!FChangePending) return;
  if (Running() && !AtUtteranceBoundary()) {
    // The live line may go on: the wait is bounded. The recorder's road is told at each stop.
    if (FRoad == TRoad::Live && !FChangeTimer) {
      FChangeTimer.reset(new TklvTimer());
      FChangeTimer->SetInterval(250);
      FChangeTimer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
      FChangeTimer->SetOnTimer([this](TObject*) { ApplyPendingChange(); });
      FChangeTimer->Start();
    }
    return;
  }
  FChangePending = false;
  FChangeTimer.reset();
  if (const std::string why = RefusedChange(); !why.empty()) {
    if (OnWarning) OnWarning("The changed settings are not used yet: " + why);
    return;
  }
  if (Running()) {
    ReplaceRoad();
    return;
  }
  // Stopped meanwhile: the components take the settings, so that a recording the translation
  // starts again (manual mode without a voice) has them; nothing is restarted for them.
  try {
    ApplyConfiguration();
  } catch (const std::exception& e) {
    if (OnError) OnError("The voice settings cannot be used: " + OneLogLine(ExplainError(e)), false);
  }
  if (RoadOf(FSettings.Engine) == TRoad::Live) FTranslator->SetAudioRecorder(nullptr);
  FApplied = FSettings;
}

void TklvTranslatorController::ReplaceRoad() {
  const TRoad from = FRoad == TRoad::None ? TRoad::Recorder : FRoad;
  const TRoad to = RoadOf(FSettings.Engine);
  const bool newInput = FSettings.InputSource != FApplied.InputSource || FSettings.Filename != FApplied.Filename;
  try {
    ApplyConfiguration();
  } catch (const std::exception& e) {
    // Only the voice's step can fail (its settings file, a list without a row): the rest is
    // taken, the voice stays as it was.
    if (OnError) OnError("The voice settings cannot be used: " + OneLogLine(ExplainError(e)), false);
  }
  FApplied = FSettings;
  try {
    if (from == TRoad::Recorder && to == TRoad::Recorder) {
      // The input or the file changes: recording begins again (only silence was heard so far).
      if (newInput && FAudioRecorderMCI->Recording()) {
        FReplacing = true;
        FAudioRecorderMCI->Stop();
        try {
          FTranslator->Start();
        } catch (...) {
          // The new input cannot be opened: listening to the old one has ended.
          FReplacing = false;
          if (OnListeningChanged) OnListeningChanged(false);
          DoLog(LogAudioStop);
          throw;
        }
        FReplacing = false;
      }
    } else if (from == TRoad::Live && to == TRoad::Live) {
      FLiveTranslator->ReplaceSession();
    } else if (to == TRoad::Live) {
      FTranslator->Stop();
      FTranslator->SetAudioRecorder(nullptr);
      FRoad = TRoad::Live;
      StartRoad();
    } else {
      FRoad = TRoad::Recorder;
      FLiveTranslator->Release();
      StartRoad();
    }
  } catch (const std::exception& e) {
    // The recorder waits for an input that is missing; a live session that cannot be replaced
    // goes on; anything else ends listening.
    if (FRoad == TRoad::Recorder && dynamic_cast<const EklvCaptureError*>(&e)) {
      InputFailed(e);
    } else if (from == TRoad::Live && to == TRoad::Live) {
      if (OnError) OnError("The new settings cannot be used: " + OneLogLine(ExplainError(e)), false);
    } else {
      if (OnError) OnError("Listening stopped: " + OneLogLine(ExplainError(e)), true);
      StopListening();
    }
  }
  NotifyStatus();
}

void TklvTranslatorController::LiveAudioStop() {
  // The live road ended by a stop or a failure; a session released for the recorder's road only
  // says that listening to it ended.
  if (FRoad == TRoad::Live) FRoad = TRoad::None;
  TranslatorAudioStop();
  ApplyPendingChange();
}

void TklvTranslatorController::TranslatorFailure(const std::exception& e, TklvTranslationFailure failure,
                                                 std::chrono::milliseconds delay) {
  const std::string why = OneLogLine(ExplainError(e));
  std::string message;
  switch (failure) {
  case TklvTranslationFailure::tfRetry:
    FRetryAt = std::chrono::steady_clock::now() + delay;
    message = "The translation failed (" + why + "); trying again in " + Seconds(delay) + ".";
    break;
  case TklvTranslationFailure::tfSkip: message = "An utterance was not translated: " + why; break;
  case TklvTranslationFailure::tfPause:
    FRoad = TRoad::None;
    FPausedReason = why;
    message = "Listening paused: " + why + " Fix it on the configuration page, then start again.";
    break;
  }
  // A failed translation took no round trip to tell.
  if (failure != TklvTranslationFailure::tfRetry) FLastTook = FLastRoundTrip = {};
  if (OnError) OnError(message, failure == TklvTranslationFailure::tfPause);
  NotifyStatus();
}

void TklvTranslatorController::PendingChanged(int pending) {
  const auto now = std::chrono::steady_clock::now();
  while (FHandOvers.size() < static_cast<size_t>(pending)) FHandOvers.push_back(now);
  while (FHandOvers.size() > static_cast<size_t>(pending)) {
    FLastTook = now - FHandOvers.front();
    FHandOvers.pop_front();
  }
  if (pending == 0) {
    FTranslatingSince = {};
    FRetryAt = {};
  } else if (FTranslatingSince == std::chrono::steady_clock::time_point{}) {
    FTranslatingSince = std::chrono::steady_clock::now();
  }
  if (pending <= MaxWaiting) {
    FBehindTold = false;
  } else if (!FBehindTold) {
    FBehindTold = true;
    if (OnError)
      OnError("The translation is behind: " + std::to_string(pending) +
                  " utterances wait; nothing is dropped, they come out in order.",
              false);
  }
  NotifyStatus();
}

void TklvTranslatorController::InputFailed(const std::exception& e) {
  FPausedReason = "no input (" + OneLogLine(e.what()) + ")";
  if (OnError) OnError("Listening paused: " + FPausedReason + ". It starts again when the input is back.", false);
  if (!FInputTimer) {
    FInputTimer.reset(new TklvTimer());
    FInputTimer->SetInterval(2000);
    FInputTimer->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
    FInputTimer->SetOnTimer([this](TObject*) { TryInputAgain(); });
    FInputTimer->Start();
  }
  NotifyStatus();
}

void TklvTranslatorController::TryInputAgain() {
  if (FAudioRecorderMCI->Recording()) {
    FInputTimer.reset();
    return;
  }
  try {
    FTranslator->Start();
  } catch (const EklvCaptureError&) {
    return; // still missing: the next tick tries again
  }
  FInputTimer.reset();
  FPausedReason.clear();
  NotifyStatus();
}

std::string TklvTranslatorController::StatusText() const {
  if (!FPausedReason.empty()) return "Paused: " + FPausedReason;
  const auto now = std::chrono::steady_clock::now();
  std::string text = FRoad == TRoad::Live      ? "Live translation"
                     : FListening              ? "Listening"
                     : FTranslator->Speaking() ? "Speaking"
                                               : "Stopped";
  const int pending = FTranslator->Pending();
  if (pending > 0) {
    text += pending > 1 ? ", translating " + std::to_string(pending) + " utterances" : std::string(", translating");
    text += " (" + Seconds(now - FTranslatingSince) + ")";
    if (FRetryAt > now) text += ", trying again in " + Seconds(FRetryAt - now);
  } else if (FLastRoundTrip.count() > 0) {
    text += "; the last translation took " + TenthsOfSeconds(FLastRoundTrip);
  }
  return text;
}

void TklvTranslatorController::NotifyStatus() {
  if (OnStatusChanged) OnStatusChanged();
}

void TklvTranslatorController::QuickConfigurationChanged(int aIndex) {
  ApplyQuickConfiguration(FSettings, aIndex);
  ApplySettings();
}

void TklvTranslatorController::SetTextToSpeechEnabled(bool aValue) {
  FSettings.TextToSpeech = aValue;
  if (!aValue) FTranslator->SetTextToSpeech(nullptr);
}

void TklvTranslatorController::TranslatorAudioStart() {
  FListening = true;
  if (FReplacing) return;
  if (OnListeningChanged) OnListeningChanged(true);
  DoLog(LogAudioStart);
  NotifyStatus();
}

void TklvTranslatorController::TranslatorAudioStop() {
  FListening = false;
  // The recorder opened again for new settings: listening goes on.
  if (FReplacing) return;
  if (OnListeningChanged) OnListeningChanged(false);
  DoLog(LogAudioStop);
  NotifyStatus();
  // After the hand-over of the utterance (which takes the settings it began with), a waiting
  // change is carried over.
  if (FChangePending) MainThreadQueue().Queue(this, [this] { ApplyPendingChange(); });
}

void TklvTranslatorController::TranslatorTranslation(std::string& text, bool&) {
  text = ScrubControlCharacters(text, true);
  FRetryAt = {};
  // The live session has no utterances: no round trip is taken from an earlier one.
  FLastRoundTrip = std::exchange(FLastTook, {});
  if (OnTranslation) OnTranslation(text);
  if (!text.empty()) {
    FTranscript.push_back({std::chrono::system_clock::now(), FSourceText, text});
    if (FSettings.Transcript) {
      try {
        AppendTranscript(FTranscriptFolder, FTranscript.back());
        FTranscriptError.clear();
      } catch (const std::exception& e) {
        // Said once per reason; the translation goes on.
        if (FTranscriptError != e.what() && OnWarning)
          OnWarning(std::string("The transcript is not kept: ") + e.what());
        FTranscriptError = e.what();
      }
    }
  }
  if (FSettings.ShowSource && !FSourceText.empty()) DoLog(LogSource + OneLogLine(FSourceText));
  FSourceText.clear();
  std::string line = LogTranslation + OneLogLine(text);
  if (LogRoundTrip && !text.empty() && FLastRoundTrip.count() > 0) line += " (" + TenthsOfSeconds(FLastRoundTrip) + ")";
  DoLog(line);
}

namespace {

// What a shutdown check asks and how it words its notices.
struct TShutdownCheck {
  std::vector<std::string> Models;
  bool PublicService = false; // a model it does not know is gone; elsewhere, only unknown
  std::string Advice;
  std::string Today, DayAfter30;
  TklvHTTPOpenAI_Options OpenAI;
  TklvIdHTTPTLS_Options TLS;
};

struct TShutdownCheckAbandoned {};

std::vector<std::string> AskForShutdowns(const TShutdownCheck& aCheck, const std::atomic<bool>* aAbandoned) {
  std::vector<std::string> notices;
  TklvHTTP_API_OpenAI client;
  client.SetOpenAIOptions(aCheck.OpenAI);
  client.TLSOptions().Assign(aCheck.TLS);
  client.SetTotalTimeout(10000);
  if (aAbandoned)
    client.OnIdle = [aAbandoned] {
      if (aAbandoned->load()) throw TShutdownCheckAbandoned();
    };
  for (const auto& model : aCheck.Models) {
    if (model.empty()) continue;
    try {
      const std::string date = client.GetModel(model)->ShutdownDate();
      if (date.empty() || date > aCheck.DayAfter30) continue;
      notices.push_back("The model " + model + (date <= aCheck.Today ? " was shut down on " : " shuts down on ") +
                        date + ": " + aCheck.Advice + ".");
    } catch (const EIdHTTPProtocolException& e) {
      // Another server may simply not list its models.
      if (aCheck.PublicService && (e.ErrorCode() == 404 || e.ErrorCode() == 410))
        notices.push_back("The service no longer offers the model " + model + ": " + aCheck.Advice + ".");
    } catch (const std::exception&) {
      // The notice is advice: a failure to ask for it is not the user's concern here.
    }
  }
  return notices;
}

} // namespace

// Fills aCheck; false when no check is due (a notice given today, no key for the public service,
// a server address that is refused).
static bool PrepareShutdownCheck(TklvTranslatorController& aController, bool aPublic, const std::string& today,
                                 TShutdownCheck& aCheck) {
  const TklvTranslatorSettings& settings = aController.Settings();
  if (!aController.ShutdownChecks() || settings.ShutdownNotice == today || aController.APIKeyMissing()) return false;
  try {
    aController.EffectiveServer();
  } catch (const EArgumentException&) {
    return false;
  }
  aCheck.PublicService = aPublic || aController.IsPublicService();
  switch (settings.Engine) {
  case TklvEngine::Whisper: aCheck.Models = {settings.Model}; break;
  case TklvEngine::Transcribe: aCheck.Models = {settings.TranscriptionModel, settings.TextModel}; break;
  case TklvEngine::Live: aCheck.Models = {settings.LiveModel}; break;
  }
  aCheck.Advice = settings.Engine == TklvEngine::Whisper
                      ? "switch to \"Transcribe and translate\" or \"Live translation\" on the configuration page"
                      : "choose another model or engine on the configuration page";
  aCheck.Today = today;
  // Thirty days after Today, as a date string: dates compare as text.
  aCheck.DayAfter30 = [&today]() {
    std::tm tm{};
    if (!strptime(today.c_str(), "%Y-%m-%d", &tm)) return today;
    tm.tm_mday += 30;
    tm.tm_isdst = -1;
    std::mktime(&tm);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
    return std::string(buffer);
  }();
  aCheck.OpenAI.Assign(aController.Translator().OpenAIOptions());
  aController.SettingsToOpenAIOptions(aCheck.OpenAI);
  return true;
}

std::vector<std::string> TklvTranslatorController::CheckModelShutdowns(const std::string& today) {
  TShutdownCheck check;
  if (!PrepareShutdownCheck(*this, FShutdownChecksEverywhere, today, check)) return {};
  std::vector<std::string> notices = AskForShutdowns(check, nullptr);
  if (!notices.empty()) FSettings.ShutdownNotice = today;
  return notices;
}

void TklvTranslatorController::CheckModelShutdownsInBackground(
    const std::string& today, std::function<void(const std::vector<std::string>& notices)> done) {
  auto check = std::make_shared<TShutdownCheck>();
  if (FShutdownCheck.joinable() || !PrepareShutdownCheck(*this, FShutdownChecksEverywhere, today, *check)) return;
  FShutdownCheck = std::thread([this, check, done = std::move(done)] {
    std::vector<std::string> notices;
    try {
      notices = AskForShutdowns(*check, &FShutdownCheckAbandoned);
    } catch (const TShutdownCheckAbandoned&) {
      return;
    }
    MainThreadQueue().Queue(this, [this, check, notices, done] {
      if (!notices.empty()) FSettings.ShutdownNotice = check->Today;
      if (done) done(notices);
    });
  });
}

std::string TklvTranslatorController::ExplainError(const std::exception& e) const {
  if (const auto* http = dynamic_cast<const EIdHTTPProtocolException*>(&e)) {
    const std::string& body = http->ErrorMessage();
    const bool gone = http->ErrorCode() == 404 || http->ErrorCode() == 410 ||
                      body.find("model_not_found") != std::string::npos || body.find("deprecated") != std::string::npos;
    if (gone) {
      const char* engine = EngineChoice(FSettings.Engine).Caption;
      return std::string("The service no longer offers what \"") + engine + "\" uses (" +
             std::to_string(http->ErrorCode()) + "): choose " +
             (FSettings.Engine == TklvEngine::Whisper ? "\"Transcribe and translate\" or \"Live translation\""
                                                      : "another engine or model") +
             " on the configuration page.";
    }
    // The status in words and the service's own message, not the raw reply.
    std::string status = http->Message();
    if (const size_t space = status.find(' '); status.rfind("HTTP/", 0) == 0 && space != std::string::npos)
      status.erase(0, space + 1);
    if (const size_t dot = status.find(". "); dot != std::string::npos) status.erase(dot);
    std::string text = "The service answered " + status;
    if (const std::string message = ServiceErrorMessage(body); !message.empty()) text += ": " + message;
    if (http->ErrorCode() == 401) text += " (check the API key on the configuration page)";
    return OneLogLine(text + ".");
  }
  return OneLogLine(e.what());
}

void TklvTranslatorController::DoLog(const std::string& aText) {
  if (OnLog) OnLog(aText);
}

} // namespace klv
