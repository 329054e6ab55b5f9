// klv-translate: the speech translator without a window. It listens (to the microphone, another
// input of the sound server, or a WAV file), translates each utterance and prints the log lines
// "#audio start", "#audio stop" and "[translation] TEXT" to standard output as they happen.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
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
    "                    it is only read\n"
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

void BlockTerminationSignals(sigset_t& Set) {
  sigemptyset(&Set);
  sigaddset(&Set, SIGINT);
  sigaddset(&Set, SIGTERM);
  sigaddset(&Set, SIGUSR2);  // sent by the program to end the waiting thread
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

int Run(int argc, char** argv) {
  std::string settingsFile, inputFile, source, engineCode, into, server;
  bool listSources = false, sourceGiven = false, showSource = false;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw EUsage{"option " + a + " expects a value"};
      return args[++i];
    };
    if (a == "-h" || a == "--help") {
      std::cout << GUsage;
      return 0;
    }
    if (a == "--settings") settingsFile = value();
    else if (a.rfind("--settings=", 0) == 0) settingsFile = a.substr(11);
    else if (a == "--input") inputFile = value();
    else if (a.rfind("--input=", 0) == 0) inputFile = a.substr(8);
    else if (a == "--source") source = value(), sourceGiven = true;
    else if (a.rfind("--source=", 0) == 0) source = a.substr(9), sourceGiven = true;
    else if (a == "--list-sources") listSources = true;
    else if (a == "--engine") engineCode = value();
    else if (a.rfind("--engine=", 0) == 0) engineCode = a.substr(9);
    else if (a == "--to") into = value();
    else if (a.rfind("--to=", 0) == 0) into = a.substr(5);
    else if (a == "--show-source") showSource = true;
    else if (a == "--server") server = value();
    else if (a.rfind("--server=", 0) == 0) server = a.substr(9);
    else throw EUsage{"unrecognized argument: " + a};
  }
  if (!inputFile.empty() && sourceGiven) throw EUsage{"--input and --source exclude each other"};
  if (!server.empty()) {
    try {
      ParseServerURL(server);
    } catch (const EArgumentException& e) {
      throw EUsage{std::string("--server: ") + e.what()};
    }
  }
  TklvEngine engine{};
  if (!engineCode.empty() && !EngineOfCode(engineCode, engine))
    throw EUsage{"--engine expects whisper, transcribe or live: " + engineCode};
  if (!into.empty() && !FindTargetLanguage(into)) {
    std::string codes;
    for (const auto& l : TargetLanguages()) codes += std::string(codes.empty() ? "" : " ") + l.Code;
    throw EUsage{"--to expects one of these language codes: " + codes};
  }

  // A source the sound server does not have would fail later with the server's bare "No such
  // entity". When the server cannot be reached the name is not judged here: opening the input says
  // why.
  if (sourceGiven && !listSources) {
    std::vector<TklvAudioSource> known;
    try {
      known = ListAudioSources();
    } catch (const std::exception&) {
    }
    bool found = known.empty();
    for (const auto& s : known) found = found || s.Name == source;
    if (!found)
      throw EUsage{"unknown --source " + source + "; klv-translate --list-sources lists the inputs"};
  }

  if (listSources) {
    for (const auto& s : ListAudioSources())
      std::cout << s.Name << (s.IsDefault ? " (default)" : "") << (s.IsMonitor ? " (monitor)" : "")
                << "\t" << s.Description << "\n";
    return 0;
  }

  sigset_t signals;
  BlockTerminationSignals(signals);  // before any thread starts, so every thread inherits it

  TklvMainThreadQueue& queue = MainThreadQueue();
  TklvTranslatorController controller;
  if (!settingsFile.empty()) controller.SetSettingsFileName(settingsFile);
  if (const char* base = std::getenv("OPENAI_BASE_URL"); base && *base)
    controller.SetOpenAIBaseURL(base);
  if (const char* key = std::getenv("OPENAI_API_KEY")) controller.SetFallbackAPIKey(key);
  controller.OnWarning = [](const std::string& M) { std::cerr << "klv-translate: warning: " << M << "\n"; };
  // Keys that klv-translator keeps in the desktop's secret service are read from there.
  controller.SecretStore().ConnectSecretService();
  controller.LoadSettings();
  if (!engineCode.empty()) controller.Settings().Engine = engine;
  if (!into.empty()) controller.Settings().TranslateInto = into;
  if (showSource) controller.Settings().ShowSource = true;
  if (!server.empty()) controller.Settings().ServerURL = server;
  if (controller.EffectiveAPIKey().empty() && controller.EffectiveServer().Host.empty())
    throw ECannotStart{"no API key: put one in the settings (klv-translator's configuration page) or set "
                       "OPENAI_API_KEY"};

  // On a terminal the caption that streams in is drawn on the current line and rewritten as it
  // grows; log lines replace it. Elsewhere only whole lines are printed.
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  bool captionShown = false;
  auto print = [&](const std::string& Line) {
    if (captionShown) std::cout << "\r\033[K";
    captionShown = false;
    std::cout << Line << std::endl;
  };
  // With a file, a recording's "#audio start" is printed together with its "#audio stop", after
  // any translation that came in meanwhile: the recording that begins after the file's last
  // utterance hears nothing, and the run ends without printing it.
  // --input: the file is one continuous sound; each recording gets a device over it, and every
  // device goes on where the last one stopped.
  std::shared_ptr<TklvCaptureFeed> feed;
  bool startHeld = false;
  bool dropEmptyRecording = false;
  controller.OnLog = [&](const std::string& Line) {
    if (feed && controller.Engine() != TklvEngine::Live) {
      if (Line == TklvTranslatorController::LogAudioStart) {
        startHeld = true;
        return;
      }
      if (Line == TklvTranslatorController::LogAudioStop && startHeld) {
        startHeld = false;
        if (dropEmptyRecording) return;
        print(TklvTranslatorController::LogAudioStart);
      }
    }
    print(Line);
  };
  if (terminal) {
    controller.OnTranslationSoFar = [&](const std::string& SoFar) {
      std::string shown = SoFar;
      for (auto& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
      std::cout << "\r\033[K" << shown << std::flush;
      captionShown = true;
    };
  }
  // Without --input or --source, the input chosen on klv-translator's configuration page.
  if (inputFile.empty() && !sourceGiven && !controller.Settings().InputSource.empty()) {
    source = controller.Settings().InputSource;
    sourceGiven = true;
  }

  auto& recorder = controller.AudioRecorderMCI();
  if (!inputFile.empty()) {
    feed = std::make_shared<TklvCaptureFeed>(inputFile, true);
    recorder.SetCaptureDeviceFactory([feed] { return std::make_unique<TklvCaptureDevice_File>(feed); });
    controller.SetFrameSourceFactory([inputFile] { return CreateFileFrameSource(inputFile); });
  } else if (sourceGiven) {
    controller.SetInputSource(source);
  }

  int status = 0;
  bool stopping = false;
  auto finish = [&](int Status) {
    if (stopping) return;
    stopping = true;
    status = Status;
    try {
      // Live translation ends with the session's goodbye, which brings the last words: the run
      // ends when it has come (bounded by the session's own close time-outs).
      if (controller.LiveTranslator().Active()) {
        controller.OnListeningChanged = [&](bool Listening) {
          if (!Listening) queue.Quit();
        };
        controller.StopListening();
        if (controller.LiveTranslator().Active()) return;
      } else {
        controller.StopListening();
      }
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << e.what() << "\n";
      status = 1;
    }
    queue.Quit();
  };
  controller.OnError = [&](const std::string& Message, bool Fatal) {
    if (captionShown) std::cout << "\r\033[K" << std::flush;
    captionShown = false;
    std::cerr << "klv-translate: " << Message << "\n";
    if (Fatal) queue.Queue(&controller, [&] {
      if (stopping) return queue.Quit();
      finish(1);
    });
  };
  // An error raised on the translator's road ends the run: nothing restarts recording after it.
  queue.SetOnError([&](std::exception_ptr Error) {
    try {
      std::rethrow_exception(Error);
    } catch (const std::exception& e) {
      std::cerr << "klv-translate: " << controller.ExplainError(e) << "\n";
    } catch (...) {
      std::cerr << "klv-translate: unknown error\n";
    }
    finish(1);
  });

  std::thread signalWaiter([&] {
    int sig = 0;
    while (sigwait(&signals, &sig) == 0) {
      if (sig == SIGUSR2) return;  // the program is ending
      if (GSignals.fetch_add(1) > 0) _exit(130);  // a second Ctrl-C ends at once
      queue.Queue(&GSignals, [&] { finish(0); });
    }
  });

  // With a file, look every 100 ms whether all of it has been heard and nothing is pending (no
  // utterance waiting for its end or its translation, nothing spoken): the recorder then waits
  // for sound that never comes.
  TklvTimerPtr<> watch;
  int settledTicks = 0;
  if (feed) {
    controller.Settings().AudioRecorder = arAuto;  // cut the file into utterances
    watch.reset(new TklvTimer());
    watch->SetInterval(100);
    watch->SetNotifyEvents(TwsNotifyEvent::neAsynchronous);
    watch->SetOnTimer([&](TObject*) {
      if (controller.Engine() == TklvEngine::Live) {
        // Live: the file has been sent; the translation settles within a few seconds after it.
        auto& live = controller.LiveTranslator();
        if (live.InputFinished() && live.PendingMilliseconds() == 0) {
          if (++settledTicks >= 40) finish(0);
        }
        return;
      }
      const bool pending = controller.Busy() || controller.AudioPlayerMCI().Playing() ||
                           recorder.UtteranceInProgress();
      if (feed->AtEnd() && !pending) {
        dropEmptyRecording = true;
        finish(0);
      }
    });
  }

  queue.Queue(&controller, [&] {
    controller.StartListening();
    if (watch) watch->Start();
  });
  queue.Run();

  watch.reset();
  queue.RemoveQueuedCalls(&GSignals);
  sigaddset(&signals, SIGUSR2);
  pthread_kill(signalWaiter.native_handle(), SIGUSR2);
  signalWaiter.join();
  return status;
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
