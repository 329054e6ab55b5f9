#include "speech/klvAI_OpenAI_LiveTranslator.h"

#include <cstring>
#include <vector>

#include "base/klvMainThread.h"
#include "platform/klvPlayerDevice.h"

namespace klv {

namespace {

bool IsBlank(unsigned char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

// The length of the sentence end that starts at Pos (0 when there is none): ".", "!", "?", "…"
// (U+2026) and the full-width "。", "！", "？" (U+3002, U+FF01, U+FF1F), each followed by closing
// quotation marks or brackets.
std::size_t SentenceEndAt(const std::string& T, std::size_t Pos) {
  static const char* const Ends[] = {".", "!", "?", "\xE2\x80\xA6", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F"};
  static const char* const Closers[] = {"\"", "'", ")", "]", "\xE2\x80\x9D", "\xE2\x80\x99", "\xC2\xBB", "\xE3\x80\x8D"};
  for (const char* E : Ends) {
    const std::size_t N = std::strlen(E);
    if (T.compare(Pos, N, E) != 0) continue;
    std::size_t End = Pos + N;
    for (bool More = true; More;) {
      More = false;
      for (const char* C : Closers)
        if (T.compare(End, std::strlen(C), C) == 0) {
          End += std::strlen(C);
          More = true;
        }
    }
    return End - Pos;
  }
  return 0;
}

// Full-width sentence ends need no blank after them (the scripts that use them put none).
bool IsFullWidthEnd(const std::string& T, std::size_t Pos) {
  return T.compare(Pos, 3, "\xE3\x80\x82") == 0 || T.compare(Pos, 3, "\xEF\xBC\x81") == 0 ||
         T.compare(Pos, 3, "\xEF\xBC\x9F") == 0;
}

} // namespace

std::string TakeFinishedSentences(std::string& Text) {
  std::size_t Cut = 0;
  for (std::size_t I = 0; I < Text.size();) {
    const std::size_t N = SentenceEndAt(Text, I);
    if (N == 0) {
      ++I;
      continue;
    }
    const std::size_t After = I + N;
    // A sentence is finished once something follows its end: a blank, or (after a full-width
    // end) the next sentence.
    if (After < Text.size() && (IsBlank(static_cast<unsigned char>(Text[After])) || IsFullWidthEnd(Text, I)))
      Cut = After;
    I = After;
  }
  std::string Done = Text.substr(0, Cut);
  std::size_t Rest = Cut;
  while (Rest < Text.size() && IsBlank(static_cast<unsigned char>(Text[Rest]))) ++Rest;
  Text.erase(0, Rest);
  return Done;
}

TklvAI_OpenAI_LiveTranslator::TklvAI_OpenAI_LiveTranslator(TComponent* AOwner) : TklvAI_OpenAI_Base(AOwner) {}

TklvAI_OpenAI_LiveTranslator::~TklvAI_OpenAI_LiveTranslator() {
  OnAudioStop = nullptr;
  OnTranslation = nullptr;
  OnError = nullptr;
  EndInput();
  FSession.reset();
  FPlayer.reset();
  MainThreadQueue().RemoveQueuedCalls(this);
}

void TklvAI_OpenAI_LiveTranslator::SetTextToSpeech(TklvTextToSpeech* Value) {
  FTextToSpeech = Value;
  if (Value) Value->FreeNotification(this);
}

void TklvAI_OpenAI_LiveTranslator::Notification(TComponent* AComponent, TOperation Operation) {
  TklvAI_OpenAI_Base::Notification(AComponent, Operation);
  if (Operation == TOperation::opRemove && AComponent == FTextToSpeech) FTextToSpeech = nullptr;
}

void TklvAI_OpenAI_LiveTranslator::Start() {
  if (FActive) return;
  FLine.clear();
  FSourceText.clear();
  FStarted = false;
  FPlayerOpen = false;

  FSession = std::make_unique<TklvOpenAIRealtimeTranslation>();
  FSession->OpenAIOptions().Assign(OpenAIOptions());
  FSession->Options() = FLiveOptions;
  FSession->Options().EventsOnMainThread = true;
  FSession->WebSocketOptions() = FWebSocketOptions;
  FSession->OnReady = [this](TObject*) {
    if (FStarted) return;
    FStarted = true;
    if (OnAudioStart) OnAudioStart(this);
  };
  FSession->OnTranscriptDelta = [this](TObject*, const std::string& D) { Delta(D); };
  FSession->OnSourceTranscriptDelta = [this](TObject*, const std::string& D) {
    FSourceText += D;
    if (OnSourceText) OnSourceText(this, FSourceText);
  };
  FSession->OnAudioDelta = [this](TObject*, const std::string& PCM, int Rate, int Channels) {
    if (!FLiveVoice) return;
    try {
      if (!FPlayer) FPlayer = FPlayerFactory ? FPlayerFactory() : CreateSoundServerPCMStreamPlayer();
      if (!FPlayerOpen) {
        FPlayer->Open(static_cast<unsigned>(Rate), static_cast<unsigned>(Channels));
        FPlayerOpen = true;
      }
      FPlayer->Write(PCM);
    } catch (const std::exception& E) {
      FLiveVoice = false; // reported once, then the text goes on without the voice
      Failed(std::string("The translated speech cannot be played: ") + E.what(), false);
    }
  };
  FSession->OnServiceError = [this](TObject*, const TklvOpenAIRealtimeError& E) { Failed(E.Message, false); };
  FSession->OnReconnecting = [this](TObject*, int, const std::string& Why) {
    Failed("Live translation interrupted (" + Why + "); connecting again", false);
  };
  FSession->OnAudioDropped = [this](TObject*, int Ms) {
    Failed(std::to_string(Ms) + " ms of speech could not be sent while the service was unreachable", false);
  };
  FSession->OnClosed = [this](TObject*, const std::string&, const std::string& Error) {
    if (!FActive) return;
    EndInput();
    if (!FLine.empty()) Finish(FLine);
    FLine.clear();
    FActive = false;
    if (!Error.empty()) Failed(Error, true);
    if (OnAudioStop) OnAudioStop(this);
  };

  FSource = FFrameSourceFactory ? FFrameSourceFactory() : CreateSoundServerFrameSource();
  FActive = true;
  try {
    FSession->Start();
    FSource->Start(TklvOpenAIRealtimeTranslation::SampleRate, 100,
                   [this](const int16_t* S, std::size_t N) { Frames(S, N); },
                   [this](const std::string& Message) {
                     MainThreadQueue().Queue(this, [this, Message] {
                       if (!FActive) return;
                       Failed("The audio input stopped: " + Message, true);
                       Stop();
                     });
                   });
  } catch (...) {
    FActive = false;
    EndInput();
    FSession.reset();
    throw;
  }
}

void TklvAI_OpenAI_LiveTranslator::Frames(const int16_t* Samples, std::size_t Count) {
  // Runs on the input's thread: the session takes audio from any thread.
  const bool Speaking = FMuteInputWhileSpeaking && FPlayer && FPlayerOpen && FPlayer->Playing();
  if (Speaking) {
    const std::vector<int16_t> Silence(Count, 0);
    FSession->AppendAudio(Silence.data(), Count);
  } else {
    FSession->AppendAudio(Samples, Count);
  }
}

void TklvAI_OpenAI_LiveTranslator::Delta(const std::string& aDelta) {
  FLine += aDelta;
  const std::string Done = TakeFinishedSentences(FLine);
  if (!Done.empty()) Finish(Done);
  if (OnTranslationSoFar) OnTranslationSoFar(this, FLine);
}

void TklvAI_OpenAI_LiveTranslator::Finish(const std::string& aText) {
  std::string Text = aText;
  bool Accept = !Text.empty();
  if (OnTranslation) OnTranslation(this, Text, Accept);
  FSourceText.clear();
  if (Accept && FTextToSpeech && !FLiveVoice) FTextToSpeech->TextToSpeech(Text);
}

void TklvAI_OpenAI_LiveTranslator::Failed(const std::string& aMessage, bool aFatal) {
  if (OnError) OnError(this, aMessage, aFatal);
}

void TklvAI_OpenAI_LiveTranslator::EndInput() {
  if (FSource) {
    FSource->Stop();
  }
}

bool TklvAI_OpenAI_LiveTranslator::InputFinished() const { return FSource && FSource->Finished(); }

void TklvAI_OpenAI_LiveTranslator::Stop() {
  if (!FActive) return;
  EndInput();
  if (FPlayer) FPlayer->Stop();
  // The session says goodbye; OnClosed reports the end (and the unfinished line) when it comes.
  FSession->Close();
}

} // namespace klv
