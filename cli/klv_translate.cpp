// klv-translate: the speech translator without a window. It listens (to the microphone, another
// input of the sound server, or a WAV file), translates each utterance and prints the log lines
// "#audio start", "#audio stop" and "[translation] TEXT" to standard output as they happen.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/klvHandles.h"
#include "base/klvMainThread.h"
#include "platform/klvAudioStream.h"
#include "platform/klvCaptureDevice.h"
#include "platform/klvCaptureDevice_Pulse.h"
#include "translator/klvTranslator_Controller.h"

using namespace klv;

namespace {

const char* const GUsage =
    "usage: klv-translate [--settings FILE] [--input WAV | --source NAME] [--list-sources]\n"
    "                     [--server URL]\n"
    "                     [--engine whisper|transcribe|live] [--to LANGUAGE] [--show-source]\n"
    "\n"
    "Listens and translates what is said, printing one line per event as it happens:\n"
    "  #audio start          listening (an utterance's recording) has begun\n"
    "  #audio stop           an utterance has ended and is being translated\n"
    "  [source] TEXT         what was said, in its language (with --show-source)\n"
    "  [translation] TEXT    the translation (spoken too when speech output is on)\n"
    "On a terminal the translation is shown as it streams in, its line rewritten in place.\n"
    "Errors go to standard error. Ctrl-C stops listening and ends the program.\n"
    "\n"
    "options:\n"
    "  --settings FILE   the settings file of klv-translator (default\n"
    "                    $XDG_CONFIG_HOME/klv-translator/klv-translator.ini, ~/.config when unset);\n"
    "                    it is only read, and read again when it changes while the program runs\n"
    "                    (saved by klv-translator's configuration page or an editor): the new\n"
    "                    settings apply from the next utterance, the options given here stay\n"
    "  --input WAV       hear a 16-bit PCM WAV file as if it were spoken, at its own pace, instead\n"
    "                    of an input of the sound server; the program ends once all of it has been\n"
    "                    heard and translated. Utterances are cut automatically whatever the\n"
    "                    settings' recorder mode; each utterance's \"#audio start\" is printed\n"
    "                    with its \"#audio stop\", and the silence after the file is not shown\n"
    "  --source NAME     record this input of the sound server instead of the settings' (default:\n"
    "                    the sound server's default input)\n"
    "  --list-sources    list the inputs of the sound server and exit\n"
    "  --server URL      an OpenAI-compatible server instead of the settings' (default: the\n"
    "                    public service): https://HOST[:PORT][/PATH], or http:// for a server on\n"
    "                    this machine (127.0.0.1, [::1], localhost); without a path, /v1\n"
    "  --engine ENGINE   how speech becomes a translation (default: the settings'):\n"
    "                      whisper     each utterance to the translations endpoint (English only;\n"
    "                                  the service retires it on 2027-02-26)\n"
    "                      transcribe  each utterance transcribed, then translated (any language)\n"
    "                      live        a live translation session fed continuously\n"
    "  --to LANGUAGE     the language to translate into, as a code (de, fr, ja, ...)\n"
    "  --show-source     print what was said above each translation\n"
    "  -h, --help        show this help\n"
    "\n"
    "environment:\n"
    "  OPENAI_API_KEY    the API key, used when the settings hold none\n"
    "  OPENAI_BASE_URL   another compatible server, as --server, used when neither --server nor\n"
    "                    the settings name one\n"
    "  SSL_CERT_FILE, SSL_CERT_DIR\n"
    "                    certificate authorities to trust instead of the system's\n"
    "\n"
    "\n"
    "exit status:\n"
    "  0    done: the input has been heard and translated, or the run was stopped (Ctrl-C,\n"
    "       SIGTERM)\n"
    "  1    the run cannot go on (no API key, an input that cannot be opened, an error that\n"
    "       ends the run)\n"
    "  2    usage error (an unknown option or value, an unknown --source)\n"
    "  130  a second Ctrl-C ended the run at once, without waiting for what was pending\n";

struct EUsage {
  std::string Message;
};

// A reason the run cannot start that is no misuse of the command line: one line, no usage.
struct ECannotStart {
  std::string Message;
};

// The termination signals, waited for on a thread of their own and handed to the main thread.
std::atomic<int> GSignals{0};

void BlockTerminationSignals(sigset_t& set) {
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2); // sent by the program to end the waiting thread
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// What the command line asks for.
struct TOptions {
  std::string SettingsFile, InputFile, Source, EngineCode, Into, Server;
  bool Help = false, ListSources = false, SourceGiven = false, ShowSource = false;
  TklvEngine Engine{};
};

// An option's value given as "--name=VALUE" (true, with the value) or none of it (false).
bool InlineValue(const std::string& arg, const char* name, std::string& value) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

TOptions ParseArguments(int argc, char** argv) {
  TOptions o;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The options with a value, as "--name VALUE" or "--name=VALUE".
  const std::pair<const char*, std::string TOptions::*> valued[] = {
      {"--settings", &TOptions::SettingsFile}, {"--input", &TOptions::InputFile}, {"--source", &TOptions::Source},
      {"--engine", &TOptions::EngineCode},     {"--to", &TOptions::Into},         {"--server", &TOptions::Server}};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      o.Help = true;
      return o;
    }
    if (a == "--list-sources") {
      o.ListSources = true;
      continue;
    }
    if (a == "--show-source") {
      o.ShowSource = true;
      continue;
    }
    bool known = false;
    for (const auto& [name, field] : valued) {
      if (a == name) {
        if (i + 1 >= args.size()) throw EUsage{"option " + a + " expects a value"};
        o.*field = args[++i];
      } else if (!InlineValue(a, name, o.*field)) {
        continue;
      }
      known = true;
      if (field == &TOptions::Source) o.SourceGiven = true;
      break;
    }
    if (!known) throw EUsage{"unrecognized argument: " + a};
  }
  return o;
}

// A source the sound server does not have would fail later with the server's bare "No such
// entity". When the server cannot be reached the name is not judged here: opening the input says
// why.
void CheckSourceExists(const std::string& aSource) {
  std::vector<TklvAudioSource> known;
  try {
    known = ListAudioSources();
  } catch (const std::exception&) {
  }
  bool found = known.empty();
  for (const auto& s : known) found = found || s.Name == aSource;
  if (!found) throw EUsage{"unknown --source " + aSource + "; klv-translate --list-sources lists the inputs"};
}

// Raises EUsage for options that contradict each other or values out of their range.
void CheckOptions(TOptions& o) {
  if (!o.InputFile.empty() && o.SourceGiven) throw EUsage{"--input and --source exclude each other"};
  if (!o.Server.empty()) {
    try {
      ParseServerURL(o.Server);
    } catch (const EArgumentException& e) {
      throw EUsage{std::string("--server: ") + e.what()};
    }
  }
  if (!o.EngineCode.empty() && !EngineOfCode(o.EngineCode, o.Engine))
    throw EUsage{"--engine expects whisper, transcribe or live: " + o.EngineCode};
  if (!o.Into.empty() && !FindTargetLanguage(o.Into)) {
    std::string codes;
    for (const auto& l : TargetLanguages()) codes += std::string(codes.empty() ? "" : " ") + l.Code;
    throw EUsage{"--to expects one of these language codes: " + codes};
  }
  if (o.SourceGiven && !o.ListSources) CheckSourceExists(o.Source);
}

void PrintSources() {
  for (const auto& s : ListAudioSources())
    std::cout << s.Name << (s.IsDefault ? " (default)" : "") << (s.IsMonitor ? " (monitor)" : "") << "\t"
              << s.Description << "\n";
}

// The command line's choices over the settings.
void ApplyOptions(TklvTranslatorSettings& settings, const TOptions& o) {
  if (!o.EngineCode.empty()) settings.Engine = o.Engine;
  if (!o.Into.empty()) settings.TranslateInto = o.Into;
  if (o.ShowSource) settings.ShowSource = true;
  if (!o.Server.empty()) settings.ServerURL = o.Server;
  if (!o.InputFile.empty()) settings.AudioRecorder = arAuto; // cut the file into utterances
}

// What tells a settings file's change: its inode, size and time of change; empty while it is not
// there. Only looked at, never opened.
std::string FileStamp(const std::string& fileName) {
  struct stat st {};
  if (::stat(fileName.c_str(), &st) != 0) return {};
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// The settings file read again after a change, with the command line over it; the input given
// on the command line stays.
void ReloadSettings(TklvTranslatorController& controller, const TOptions& o) {
  auto& settings = controller.Settings();
  const std::string input = settings.InputSource;
  controller.LoadSettings();
  ApplyOptions(settings, o);
  if (!o.InputFile.empty() || o.SourceGiven) settings.InputSource = input;
  else if (settings.InputSource != input) controller.SetInputSource(settings.InputSource);
  if (controller.ApplySettings())
    std::cerr << "klv-translate: the settings changed; listening goes on with them from the next utterance\n";
}

// The settings file read, then the environment and the command line over it.
void ConfigureController(TklvTranslatorController& controller, const TOptions& o) {
  if (!o.SettingsFile.empty()) controller.SetSettingsFileName(o.SettingsFile);
  if (const char* base = std::getenv("OPENAI_BASE_URL"); base && *base) controller.SetOpenAIBaseURL(base);
  if (const char* key = std::getenv("OPENAI_API_KEY")) controller.SetFallbackAPIKey(key);
  controller.OnWarning = [](const std::string& m) { std::cerr << "klv-translate: warning: " << m << "\n"; };
  // Keys that klv-translator keeps in the desktop's secret service are read from there.
  controller.SecretStore().ConnectSecretService();
  controller.LoadSettings();
  ApplyOptions(controller.Settings(), o);
  if (controller.APIKeyMissing())
    throw ECannotStart{
        "no API key: put one in the settings (klv-translator's configuration page) or set "
        "OPENAI_API_KEY"};
}

// With a file: whether all of it has been heard and nothing is pending (no utterance waiting for
// its end or its translation, nothing spoken), so the recorder would wait for sound that never
// comes. Live: whether the translation has settled for 40 looks after the file was sent.
bool FileHeardOut(TklvTranslatorController& controller, const TklvCaptureFeed& feed, int& settledTicks) {
  if (controller.Engine() == TklvEngine::Live) {
    auto& live = controller.LiveTranslator();
    return live.InputFinished() && live.PendingMilliseconds() == 0 && ++settledTicks >= 40;
  }
  const bool pending =
      controller.Busy() || controller.AudioPlayerMCI().Playing() || controller.AudioRecorderMCI().UtteranceInProgress();
  return feed.AtEnd() && !pending;
}

// One run's console and ending: what is printed as the controller reports, and how the run stops
// (on a signal, a fatal error or, with a file, once all of it has been heard).
class TRun {
public:
  TRun(TklvTranslatorController& controller, TklvMainThreadQueue& queue) : FController(controller), FQueue(queue) {}

  // --input: the file is one continuous sound; each recording gets a device over it, and every
  // device goes on where the last one stopped.
  std::shared_ptr<TklvCaptureFeed> Feed;
  int Status = 0;

  void Print(const std::string& line) {
    if (FCaptionShown) std::cout << "\r\033[K";
    FCaptionShown = false;
    std::cout << line << std::endl;
  }

  // With a file, a recording's "#audio start" is printed together with its "#audio stop", after
  // any translation that came in meanwhile: the recording that begins after the file's last
  // utterance hears nothing, and the run ends without printing it.
  void Log(const std::string& line) {
    if (Feed && FController.Engine() != TklvEngine::Live) {
      if (line == TklvTranslatorController::LogAudioStart) {
        FStartHeld = true;
        return;
      }
      if (line == TklvTranslatorController::LogAudioStop && FStartHeld) {
        FStartHeld = false;
        if (FDropEmptyRecording) return;
        Print(TklvTranslatorController::LogAudioStart);
      }
    }
    Print(line);
  }

  // On a terminal the caption that streams in is drawn on the current line and rewritten as it
  // grows; log lines replace it.
  void ShowSoFar(const std::string& soFar) {
    std::string shown = soFar;
    for (auto& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    std::cout << "\r\033[K" << shown << std::flush;
    FCaptionShown = true;
  }

  void ReportError(const std::string& message, bool fatal) {
    if (FCaptionShown) std::cout << "\r\033[K" << std::flush;
    FCaptionShown = false;
    std::cerr << "klv-translate: " << message << "\n";
    if (fatal)
      FQueue.Queue(&FController, [this] {
        if (FStopping) return FQueue.Quit();
        Finish(1);
      });
  }

  // An error raised on the translator's road ends the run: nothing restarts recording after it.
  void ReportException(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << FController.ExplainError(e) << "\n";
    } catch (...) {
      std::cerr << "klv-translate: unknown error\n";
    }
    Finish(1);
  }

  void Finish(int aStatus) {
    if (FStopping) return;
    FStopping = true;
    Status = aStatus;
    try {
      // Live translation ends with the session's goodbye, which brings the last words: the run
      // ends when it has come (bounded by the session's own close time-outs).
      if (FController.LiveTranslator().Active()) {
        FController.OnListeningChanged = [&queue = FQueue](bool listening) {
          if (!listening) queue.Quit();
        };
        FController.StopListening();
        if (FController.LiveTranslator().Active()) return;
      } else {
        FController.StopListening();
      }
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << e.what() << "\n";
      Status = 1;
    }
    FQueue.Quit();
  }

  // A look of the file's watch: the run ends once all of the file has been heard.
  void WatchTick() {
    if (!FileHeardOut(FController, *Feed, FSettledTicks)) return;
    if (FController.Engine() != TklvEngine::Live) FDropEmptyRecording = true;
    Finish(0);
  }

private:
  TklvTranslatorController& FController;
  TklvMainThreadQueue& FQueue;
  bool FCaptionShown = false;
  bool FStartHeld = false;
  bool FDropEmptyRecording = false;
  bool FStopping = false;
  int FSettledTicks = 0;
};

int Run(int argc, char** argv) {
  TOptions options = ParseArguments(argc, argv);
  if (options.Help) {
    std::cout << GUsage;
    return 0;
  }
  CheckOptions(options);
  if (options.ListSources) {
    PrintSources();
    return 0;
  }

  sigset_t signals;
  BlockTerminationSignals(signals); // before any thread starts, so every thread inherits it

  TklvMainThreadQueue& queue = MainThreadQueue();
  TklvTranslatorController controller;
  ConfigureController(controller, options);
  TRun run(controller, queue);
  controller.OnLog = [&run](const std::string& line) { run.Log(line); };
  // Elsewhere than on a terminal only whole lines are printed.
  if (isatty(STDOUT_FILENO) == 1)
    controller.OnTranslationSoFar = [&run](const std::string& soFar) { run.ShowSoFar(soFar); };
  // Without --input or --source, the input chosen on klv-translator's configuration page.
  if (options.InputFile.empty() && !options.SourceGiven && !controller.Settings().InputSource.empty()) {
    options.Source = controller.Settings().InputSource;
    options.SourceGiven = true;
  }

  if (!options.InputFile.empty()) {
    run.Feed = std::make_shared<TklvCaptureFeed>(options.InputFile, true);
    controller.AudioRecorderMCI().SetCaptureDeviceFactory(
        [feed = run.Feed] { return std::make_unique<TklvCaptureDevice_File>(feed); });
    controller.SetFrameSourceFactory([inputFile = options.InputFile] { return CreateFileFrameSource(inputFile); });
  } else if (options.SourceGiven) {
    controller.SetInputSource(options.Source);
  }

  controller.OnError = [&run](const std::string& message, bool fatal) { run.ReportError(message, fatal); };
  queue.SetOnError([&run](std::exception_ptr error) { run.ReportException(error); });

  std::thread signalWaiter([&] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      if (sig == SIGUSR2) return;                // the program is ending
      if (GSignals.fetch_add(1) > 0) _exit(130); // a second Ctrl-C ends at once
      queue.Queue(&GSignals, [&run] { run.Finish(0); });
    }
  });

  // Once a second, whether the settings file has changed.
  TklvTimerPtr<> settingsWatch(new TklvTimer());
  settingsWatch->SetInterval(1000);
  settingsWatch->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
  settingsWatch->SetOnTimer(
      [&controller, &options, stamp = FileStamp(controller.SettingsFileName())](TObject*) mutable {
        const std::string now = FileStamp(controller.SettingsFileName());
        // A file removed leaves the settings as they are.
        if (now == stamp || now.empty()) return;
        stamp = now;
        ReloadSettings(controller, options);
      });

  // With a file, look every 100 ms whether all of it has been heard.
  TklvTimerPtr<> watch;
  if (run.Feed) {
    watch.reset(new TklvTimer());
    watch->SetInterval(100);
    watch->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
    watch->SetOnTimer([&run](TObject*) { run.WatchTick(); });
  }

  queue.Queue(&controller, [&] {
    controller.StartListening();
    if (watch) watch->Start();
    settingsWatch->Start();
  });
  queue.Run();

  watch.reset();
  settingsWatch.reset();
  queue.RemoveQueuedCalls(&GSignals);
  sigaddset(&signals, SIGUSR2);
  pthread_kill(signalWaiter.native_handle(), SIGUSR2);
  signalWaiter.join();
  return run.Status;
}

} // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const EUsage& e) {
    std::cerr << "klv-translate: error: " << e.Message << "\n"
              << "Try 'klv-translate --help' for the options.\n";
    return 2;
  } catch (const ECannotStart& e) {
    std::cerr << "klv-translate: " << e.Message << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "klv-translate: " << e.what() << "\n";
    return 1;
  }
}
