// Parsing and writing the JSON documents this system handles, side by side with RapidJSON,
// nlohmann/json and simdjson. Every document is generated here, deterministically: a chat
// completion reply, a models list, an embeddings reply (16 vectors of 1536 numbers), a fine-tune
// list, a generic document of several MB, and three the system does not otherwise handle: a
// reply of long text with every non-ASCII character escaped, 10,000 objects of mixed kinds and a
// speech transcript with its segments and token numbers.
//
// The cases:
//  - KlvParse, RapidParse, ...: parse only. klv records where the items are (resolving string
//    escapes and converting the numbers that convert exactly and quickly), the others build a
//    converted DOM, so these do not compare like with like.
//  - KlvWrite, RapidWrite, ...: write a parsed document back (klv copies slices of the text).
//  - ReadAll/<library>/<document>: parse, then read every name, decode every string, convert
//    every number to a double and every boolean to bool; equal work for every library, checked
//    before the run (all libraries must read the same). klv walks by iteration (klv) and by
//    Count and GetItem (klv_getitem); RapidJSON runs with its default number conversion and
//    with its full-precision one (rapidjson_precise); the context lines say per document whether
//    the default is exact there.
//  - HeldMemory/<library>/<document>: the heap held by the parsed, fully read document, measured
//    in a fresh child process (one run each).
//  - WriteRecords/<library>: build a document from the same native records and write it, the
//    output checked to read back to the records before the run.
//  - KlvBuild..., KlvReadLookups: klv's costs as the member count grows.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/klvJSON.h"

extern char** environ;

namespace {

// Deterministic pseudo-random numbers.
struct Random {
  uint64_t State = 0x9E3779B97F4A7C15ull;
  uint32_t Next() {
    State = State * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(State >> 33);
  }
  int Range(int N) { return static_cast<int>(Next() % static_cast<uint32_t>(N)); }
};

std::string Quote(const std::string& S) { return "\"" + S + "\""; }

std::string Float(Random& R, int Decimals) {
  char Buf[32];
  double V = (static_cast<double>(R.Next()) / 4294967296.0 - 0.5) * 0.1;
  std::snprintf(Buf, sizeof(Buf), "%.*f", Decimals, V);
  return Buf;
}

std::string Words(Random& R, int N) {
  static const char* Pool[] = {"the",  "speech", "translator", "listens", "to",       "microphone", "and",
                               "shows", "text",  "caf\\u00e9", "line\\n", "\\\"quoted\\\"", "model", "reply"};
  std::string S;
  for (int I = 0; I < N; ++I) {
    if (I) S += ' ';
    S += Pool[R.Range(14)];
  }
  return S;
}

std::string ChatCompletion() {
  Random R;
  return "{\"id\":\"chatcmpl-7QyqpwdfhqwajicIEznoc6Q47XAyW\",\"object\":\"chat.completion\",\"created\":1686676106,"
         "\"model\":\"gpt-3.5-turbo-0613\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
         Quote(Words(R, 180)) +
         "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":52,\"completion_tokens\":240,\"total_tokens\":292}}";
}

std::string ModelsList() {
  Random R;
  std::string S = "{\"object\":\"list\",\"data\":[";
  for (int I = 0; I < 70; ++I) {
    if (I) S += ',';
    const std::string Id = "model-" + std::to_string(I) + (I % 3 ? "-turbo" : "-0613");
    S += "{\"id\":" + Quote(Id) + ",\"object\":\"model\",\"created\":" + std::to_string(1649358449 + R.Range(99999)) +
         ",\"owned_by\":\"openai\",\"permission\":[{\"id\":\"modelperm-" + std::to_string(R.Next()) +
         "\",\"object\":\"model_permission\",\"created\":" + std::to_string(1669085501 + R.Range(99999)) +
         ",\"allow_create_engine\":false,\"allow_sampling\":true,\"allow_logprobs\":true,"
         "\"allow_search_indices\":false,\"allow_view\":true,\"allow_fine_tuning\":false,\"organization\":\"*\","
         "\"group\":null,\"is_blocking\":false}],\"root\":" +
         Quote(Id) + ",\"parent\":null}";
  }
  return S + "]}";
}

std::string Embeddings() {
  Random R;
  std::string S = "{\"object\":\"list\",\"data\":[";
  for (int I = 0; I < 16; ++I) {
    if (I) S += ',';
    S += "{\"object\":\"embedding\",\"index\":" + std::to_string(I) + ",\"embedding\":[";
    for (int K = 0; K < 1536; ++K) {
      if (K) S += ',';
      S += Float(R, 10);
    }
    S += "]}";
  }
  return S + "],\"model\":\"text-embedding-ada-002\",\"usage\":{\"prompt_tokens\":8000,\"total_tokens\":8000}}";
}

std::string FineTunes() {
  Random R;
  auto File = [&](const char* Purpose) {
    return "{\"id\":\"file-" + std::to_string(R.Next()) + "\",\"object\":\"file\",\"bytes\":" +
           std::to_string(R.Range(10000000)) + ",\"created_at\":1669599635,\"filename\":\"my-data-" +
           std::to_string(R.Range(100)) + ".jsonl\",\"purpose\":\"" + Purpose + "\",\"status\":\"processed\"," +
           "\"status_details\":null}";
  };
  std::string S = "{\"object\":\"list\",\"data\":[";
  for (int I = 0; I < 25; ++I) {
    if (I) S += ',';
    S += "{\"id\":\"ft-" + std::to_string(R.Next()) + "\",\"object\":\"fine-tune\",\"model\":\"curie\"," +
         "\"created_at\":" + std::to_string(1614807352 + R.Range(999999)) + ",\"events\":[";
    for (int E = 0; E < 8; ++E) {
      if (E) S += ',';
      S += "{\"object\":\"fine-tune-event\",\"created_at\":" + std::to_string(1614807352 + E) +
           ",\"level\":\"info\",\"message\":" + Quote(Words(R, 8)) + "}";
    }
    S += "],\"fine_tuned_model\":\"curie:ft-acmeco-2021-03-03-21-44-20\",\"hyperparams\":{\"batch_size\":4,"
         "\"learning_rate_multiplier\":0.1,\"n_epochs\":4,\"prompt_loss_weight\":0.1},\"organization_id\":\"org-123\"," +
         std::string("\"result_files\":[") + File("fine-tune-results") + "],\"status\":\"succeeded\"," +
         "\"validation_files\":[],\"training_files\":[" + File("fine-tune") + "],\"updated_at\":1614807865}";
  }
  return S + "]}";
}

std::string Generic() {
  Random R;
  std::string S = "[";
  for (int I = 0; S.size() < 4 * 1024 * 1024; ++I) {
    if (I) S += ',';
    S += "{\"id\":" + std::to_string(I) + ",\"guid\":\"" + std::to_string(R.Next()) + "-" + std::to_string(R.Next()) +
         "\",\"active\":" + (R.Range(2) ? "true" : "false") + ",\"balance\":" + Float(R, 2) +
         ",\"score\":" + std::to_string(R.Range(1000000)) + ",\"name\":" + Quote(Words(R, 3)) +
         ",\"about\":" + Quote(Words(R, 30)) + ",\"tags\":[";
    for (int T = 0; T < 6; ++T) {
      if (T) S += ',';
      S += Quote(Words(R, 1));
    }
    S += "],\"location\":{\"latitude\":" + Float(R, 6) + ",\"longitude\":" + Float(R, 6) +
         ",\"address\":null},\"friends\":[{\"id\":0,\"name\":" + Quote(Words(R, 2)) + "},{\"id\":1,\"name\":" +
         Quote(Words(R, 2)) + "}]}";
  }
  return S + "]";
}

// A chat reply whose content is a long text of many languages, written as most services write
// it: every character outside ASCII as a \u escape (characters outside the basic plane as a
// surrogate pair), line breaks and quotes escaped.
std::string EscapedText() {
  static const char* Pool[] = {"caf\\u00e9",
                               "\\u65e5\\u672c\\u8a9e",
                               "\\u0437\\u0434\\u0440\\u0430\\u0432\\u0441\\u0442\\u0432\\u0443\\u0439\\u0442\\u0435",
                               "\\ud83d\\ude00",
                               "\\u00fcber",
                               "\\\"quoted\\\"",
                               "line\\n",
                               "translator",
                               "\\u0645\\u0631\\u062d\\u0628\\u0627",
                               "tab\\there",
                               "na\\u00efve",
                               "\\u4f60\\u597d"};
  Random R;
  std::string Content;
  while (Content.size() < 64 * 1024) {
    if (!Content.empty()) Content += ' ';
    Content += Pool[R.Range(static_cast<int>(std::size(Pool)))];
  }
  return "{\"id\":\"chatcmpl-8Xq2\",\"object\":\"chat.completion\",\"created\":1702000000,\"model\":\"gpt-4\","
         "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
         Quote(Content) +
         "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":90,\"completion_tokens\":16000,"
         "\"total_tokens\":16090}}";
}

// 10,000 objects of mixed kinds: integers, doubles of every size, strings with and without
// escapes, booleans, nulls, a small nested object and array.
std::string MixedObjects() {
  Random R;
  std::string S = "[";
  for (int I = 0; I < 10000; ++I) {
    if (I) S += ',';
    char Big[32], Small[32];
    std::snprintf(Big, sizeof Big, "%.17g", static_cast<double>(R.Next()) * 1e10 / 3.0);
    std::snprintf(Small, sizeof Small, "%.6e", static_cast<double>(R.Next()) * 1e-20);
    S += "{\"n\":" + std::to_string(I) + ",\"neg\":-" + std::to_string(R.Range(100000)) + ",\"ratio\":" +
         Float(R, 4) + ",\"big\":" + Big + ",\"small\":" + Small + ",\"label\":" + Quote(Words(R, 2)) +
         ",\"flag\":" + (R.Range(2) ? "true" : "false") + ",\"none\":null,\"pos\":{\"x\":" +
         std::to_string(R.Range(1920)) + ",\"y\":" + std::to_string(R.Range(1080)) + "},\"ids\":[" +
         std::to_string(R.Range(1000)) + "," + std::to_string(R.Range(1000)) + "]}";
  }
  return S + "]";
}

// A speech transcript as the transcription services give it verbosely: the text, then segments
// with times, figures and the token numbers of each.
std::string Transcript() {
  Random R;
  std::string Segments, Text;
  double Time = 0;
  for (int I = 0; I < 400; ++I) {
    if (I) Segments += ',';
    const std::string Said = Words(R, 14);
    Text += (I ? " " : "") + Said;
    const double Start = Time;
    Time += 1.5 + R.Range(300) / 100.0;
    char Figures[256];
    std::snprintf(Figures, sizeof Figures,
                  "\"start\":%.2f,\"end\":%.2f,\"temperature\":0.0,\"avg_logprob\":%.16g,"
                  "\"compression_ratio\":%.16g,\"no_speech_prob\":%.16g",
                  Start, Time, -R.Range(100000) / 200000.0, 1 + R.Range(100000) / 100000.0,
                  R.Range(100000) / 1e7);
    Segments += "{\"id\":" + std::to_string(I) + ",\"seek\":" + std::to_string(I / 10 * 3000) + "," + Figures +
                ",\"text\":" + Quote(Said) + ",\"tokens\":[";
    for (int T = 0; T < 24; ++T) Segments += (T ? "," : "") + std::to_string(50364 + R.Range(20000));
    Segments += "]}";
  }
  return "{\"task\":\"transcribe\",\"language\":\"english\",\"duration\":" + std::to_string(Time) +
         ",\"text\":" + Quote(Text) + ",\"segments\":[" + Segments + "]}";
}

// The documents, by index (the benchmarks' argument).
struct TDocumentKind {
  const char* Name;
  std::string (*Make)();
};
const TDocumentKind kDocuments[] = {{"chat_completion", ChatCompletion},
                                    {"models_list", ModelsList},
                                    {"embeddings", Embeddings},
                                    {"fine_tunes", FineTunes},
                                    {"generic", Generic},
                                    {"escaped_text", EscapedText},
                                    {"mixed_objects", MixedObjects},
                                    {"transcript", Transcript}};
constexpr int kDocumentCount = static_cast<int>(std::size(kDocuments));

// Document aIndex, made on first use: a child process that measures memory makes only its own.
const std::string& Document(int aIndex) {
  static std::string Made[kDocumentCount];
  if (Made[aIndex].empty()) Made[aIndex] = kDocuments[aIndex].Make();
  return Made[aIndex];
}

// ----- klv

void KlvParse(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    klv::TklvJSON Doc(Text);
    benchmark::DoNotOptimize(Doc.Count());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

// Reading records the items and builds them on first use: this reads and then asks for every item
// of every nested document, as a caller that visits the whole document would.
void Visit(const klv::TklvJSON& aDoc) {
  for (int I = 0; I < aDoc.Count(); ++I)
    if (auto Nested = aDoc.GetItem(I)->NestedJSON()) Visit(*Nested);
}

void KlvParseVisit(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    klv::TklvJSON Doc(Text);
    Visit(Doc);
    benchmark::DoNotOptimize(Doc.Count());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

// Times Write(), which returns the written text, and counts its bytes; returns the text's size.
template <class TWrite>
size_t TimeWrites(benchmark::State& State, TWrite Write) {
  size_t Size = 0;
  for (auto _ : State) {
    std::string Out = Write();
    Size = Out.size();
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
  return Size;
}

void KlvWrite(benchmark::State& State) {
  const klv::TklvJSON Doc(Document(static_cast<int>(State.range(0))));
  TimeWrites(State, [&] { return Doc.Text(); });
}

// The same once every item has been built.
void KlvWriteVisited(benchmark::State& State) {
  const klv::TklvJSON Doc(Document(static_cast<int>(State.range(0))));
  Visit(Doc);
  TimeWrites(State, [&] { return Doc.Text(); });
}

// ----- klv: building and looking up n members (their costs grow with n, which the fits show)

std::vector<std::string> MemberNames(int64_t aCount) {
  std::vector<std::string> Names;
  Names.reserve(static_cast<size_t>(aCount));
  for (int64_t I = 0; I < aCount; ++I) Names.push_back("member_" + std::to_string(I));
  return Names;
}

// n AddPair of distinct names, then GetNode of each.
void KlvBuildPairs(benchmark::State& State) {
  const auto Names = MemberNames(State.range(0));
  for (auto _ : State) {
    klv::TklvJSON Doc;
    for (size_t I = 0; I < Names.size(); ++I) Doc.AddPair(Names[I], static_cast<int32_t>(I));
    for (const auto& Name : Names) benchmark::DoNotOptimize(Doc.GetNode(Name).get());
  }
  State.SetComplexityN(State.range(0));
}

// n AddObject of distinct names, each with one member.
void KlvBuildObjects(benchmark::State& State) {
  const auto Names = MemberNames(State.range(0));
  for (auto _ : State) {
    klv::TklvJSON Doc;
    for (const auto& Name : Names) Doc.AddObject(Name)->JSONObject()->AddPair("k", 1);
    benchmark::DoNotOptimize(Doc.Count());
  }
  State.SetComplexityN(State.range(0));
}

// n array elements appended with AddElement.
void KlvBuildElements(benchmark::State& State) {
  const int64_t N = State.range(0);
  for (auto _ : State) {
    klv::TklvJSON Doc;
    Doc.SetIsArray(true);
    for (int64_t I = 0; I < N; ++I) Doc.AddElement(I);
    benchmark::DoNotOptimize(Doc.Count());
  }
  State.SetComplexityN(N);
}

// Read an object of n members, then GetNode of each.
void KlvReadLookups(benchmark::State& State) {
  const auto Names = MemberNames(State.range(0));
  std::string Text = "{";
  for (size_t I = 0; I < Names.size(); ++I) Text += (I ? ",\"" : "\"") + Names[I] + "\":" + std::to_string(I);
  Text += '}';
  for (auto _ : State) {
    klv::TklvJSON Doc(Text);
    for (const auto& Name : Names) benchmark::DoNotOptimize(Doc.GetNode(Name).get());
  }
  State.SetComplexityN(State.range(0));
}

void Sizes(benchmark::internal::Benchmark* B) {
  B->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

// ----- RapidJSON (DOM)

void RapidParse(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    rapidjson::Document Doc;
    Doc.Parse(Text.data(), Text.size());
    if (Doc.HasParseError()) State.SkipWithError("parse error");
    benchmark::DoNotOptimize(Doc.IsObject());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

void RapidWrite(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  rapidjson::Document Doc;
  Doc.Parse(Text.data(), Text.size());
  size_t Size = 0;
  for (auto _ : State) {
    rapidjson::StringBuffer Buffer;
    rapidjson::Writer<rapidjson::StringBuffer> Writer(Buffer);
    Doc.Accept(Writer);
    Size = Buffer.GetSize();
    benchmark::DoNotOptimize(Buffer.GetString());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
}

// ----- nlohmann/json

void NlohmannParse(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    nlohmann::json Doc = nlohmann::json::parse(Text);
    benchmark::DoNotOptimize(Doc.size());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

void NlohmannWrite(benchmark::State& State) {
  const nlohmann::json Doc = nlohmann::json::parse(Document(static_cast<int>(State.range(0))));
  TimeWrites(State, [&] { return Doc.dump(); });
}

// ----- simdjson (DOM parse; the parser is reused, as it is meant to be)

void SimdjsonParse(benchmark::State& State) {
  const std::string& Text = Document(static_cast<int>(State.range(0)));
  simdjson::padded_string Padded(Text);
  simdjson::dom::parser Parser;
  for (auto _ : State) {
    simdjson::dom::element Root;
    if (Parser.parse(Padded).get(Root)) State.SkipWithError("parse error");
    benchmark::DoNotOptimize(Root.is_object());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

// ----- Read-all: parse, then read every name, decode every string, convert every number to a
// double and every boolean to bool, for every library on the same documents. Unlike the parse
// cases above, every library does the same work here: RapidJSON, nlohmann and simdjson DOM decode
// and convert while they parse, klv and simdjson On Demand when asked.

// What a reader read. All libraries must agree on it (CheckReadersAgree), which shows they did
// the same work, and folding it into one value keeps the compiler from dropping any of it.
struct TChecksum {
  uint64_t NameBytes = 0;   // member names
  uint64_t StringBytes = 0; // decoded string values
  uint64_t Trues = 0;
  double NumberSum = 0;

  void Name(std::string_view aName) { NameBytes += aName.size(); }
  void String(std::string_view aDecoded) { StringBytes += aDecoded.size(); }
  void Number(double aValue) { NumberSum += aValue; }
  void Boolean(bool aValue) { Trues += aValue; }
};

// Each reader below is made once per text (outside the timed loop) and holds what its library
// keeps between reads (a reused parser, a padded copy of the text); Read() parses the text and
// reads all of it, and keeps the parsed document until the next Read(), so that the memory
// measurement sees it alive.

// klv: items are walked through the public API; a string with escapes is decoded into one reused
// buffer, one without is its own decoded contents (DecodedString gives a view either way).
class TKlvReader {
public:
  explicit TKlvReader(const std::string& aText) : FText(aText) {}
  TChecksum Read() {
    FDoc.emplace(FText);
    TChecksum Sum;
    Visit(*FDoc, Sum);
    return Sum;
  }

private:
  void Visit(const klv::TklvJSON& aDoc, TChecksum& aSum) {
    for (const auto& Item : aDoc) {
      aSum.Name(Item->Name());
      switch (Item->JSONType()) {
      case klv::TklvJSONtype::klvJSONString:
        aSum.String(Item->DecodedString(FScratch));
        break;
      case klv::TklvJSONtype::klvJSONNumber: aSum.Number(Item->AsDouble()); break;
      case klv::TklvJSONtype::klvJSONBoolean: aSum.Boolean(Item->AsBoolean()); break;
      case klv::TklvJSONtype::klvJSONObject:
      case klv::TklvJSONtype::klvJSONList: Visit(*Item->NestedJSON(), aSum); break;
      default: break;
      }
    }
  }

  const std::string& FText;
  std::optional<klv::TklvJSON> FDoc;
  std::string FScratch;
};

// klv by the handle road: Count and GetItem at every level, as code written against the
// document's indexed members reads a reply (this builds every item).
class TKlvItemReader {
public:
  explicit TKlvItemReader(const std::string& aText) : FText(aText) {}
  TChecksum Read() {
    FDoc.emplace(FText);
    TChecksum Sum;
    Visit(*FDoc, Sum);
    return Sum;
  }

private:
  void Visit(const klv::TklvJSON& aDoc, TChecksum& aSum) {
    const int Count = aDoc.Count();
    for (int I = 0; I < Count; ++I) {
      const klv::IklvObjectJSON Item = aDoc.GetItem(I);
      aSum.Name(Item->Name());
      switch (Item->JSONType()) {
      case klv::TklvJSONtype::klvJSONString: aSum.String(Item->DecodedString(FScratch)); break;
      case klv::TklvJSONtype::klvJSONNumber: aSum.Number(Item->AsDouble()); break;
      case klv::TklvJSONtype::klvJSONBoolean: aSum.Boolean(Item->AsBoolean()); break;
      case klv::TklvJSONtype::klvJSONObject:
      case klv::TklvJSONtype::klvJSONList: Visit(*Item->NestedJSON(), aSum); break;
      default: break;
      }
    }
  }

  const std::string& FText;
  std::optional<klv::TklvJSON> FDoc;
  std::string FScratch;
};

// RapidJSON's DOM, which decodes strings and converts numbers while it parses (default flags).
void VisitRapid(const rapidjson::Value& aValue, TChecksum& aSum) {
  switch (aValue.GetType()) {
  case rapidjson::kObjectType:
    for (const auto& Member : aValue.GetObject()) {
      aSum.Name({Member.name.GetString(), Member.name.GetStringLength()});
      VisitRapid(Member.value, aSum);
    }
    break;
  case rapidjson::kArrayType:
    for (const auto& Element : aValue.GetArray()) VisitRapid(Element, aSum);
    break;
  case rapidjson::kStringType: aSum.String({aValue.GetString(), aValue.GetStringLength()}); break;
  case rapidjson::kNumberType: aSum.Number(aValue.GetDouble()); break;
  case rapidjson::kTrueType:
  case rapidjson::kFalseType: aSum.Boolean(aValue.GetBool()); break;
  case rapidjson::kNullType: break;
  }
}

// Parse copies the strings into the document; ParseInsitu decodes them in place, in a copy of the
// text made on each read into a buffer kept between reads (the copy is part of its cost, as the
// caller's text would otherwise be destroyed), and the document points into that copy.
// Its default number conversion is quick but not always correctly rounded; Precise asks for
// the full-precision conversion, which is.
template <bool InSitu, bool Precise = false>
class TRapidReader {
public:
  explicit TRapidReader(const std::string& aText) : FText(aText) {}
  TChecksum Read() {
    FDoc.reset(); // before its in-situ text is overwritten
    FDoc.emplace();
    constexpr unsigned Flags = Precise ? rapidjson::kParseFullPrecisionFlag : rapidjson::kParseDefaultFlags;
    if constexpr (InSitu) {
      FBuffer = FText;
      FDoc->template ParseInsitu<Flags>(FBuffer.data());
    } else {
      FDoc->template Parse<Flags>(FText.data(), FText.size());
    }
    if (FDoc->HasParseError()) throw std::runtime_error("RapidJSON: parse error");
    TChecksum Sum;
    VisitRapid(*FDoc, Sum);
    return Sum;
  }

private:
  const std::string& FText;
  std::string FBuffer;
  std::optional<rapidjson::Document> FDoc;
};

// nlohmann/json: decodes and converts while it parses.
void VisitNlohmann(const nlohmann::json& aValue, TChecksum& aSum) {
  switch (aValue.type()) {
  case nlohmann::json::value_t::object:
    for (auto It = aValue.begin(); It != aValue.end(); ++It) {
      aSum.Name(It.key());
      VisitNlohmann(It.value(), aSum);
    }
    break;
  case nlohmann::json::value_t::array:
    for (const auto& Element : aValue) VisitNlohmann(Element, aSum);
    break;
  case nlohmann::json::value_t::string: aSum.String(aValue.get_ref<const std::string&>()); break;
  case nlohmann::json::value_t::number_integer:
  case nlohmann::json::value_t::number_unsigned:
  case nlohmann::json::value_t::number_float: aSum.Number(aValue.get<double>()); break;
  case nlohmann::json::value_t::boolean: aSum.Boolean(aValue.get<bool>()); break;
  default: break; // null
  }
}

class TNlohmannReader {
public:
  explicit TNlohmannReader(const std::string& aText) : FText(aText) {}
  TChecksum Read() {
    FDoc = nlohmann::json::parse(FText);
    TChecksum Sum;
    VisitNlohmann(FDoc, Sum);
    return Sum;
  }

private:
  const std::string& FText;
  nlohmann::json FDoc;
};

// simdjson DOM: one parser reused for every read (its documents live in it), the padded text made
// once. Errors throw simdjson_error.
void VisitSimdDom(simdjson::dom::element aValue, TChecksum& aSum) {
  using simdjson::dom::element_type;
  switch (aValue.type()) {
  case element_type::OBJECT:
    for (auto Member : aValue.get_object()) {
      aSum.Name(Member.key);
      VisitSimdDom(Member.value, aSum);
    }
    break;
  case element_type::ARRAY:
    for (auto Element : aValue.get_array()) VisitSimdDom(Element, aSum);
    break;
  case element_type::STRING: aSum.String(aValue.get_string().value()); break;
  case element_type::INT64:
  case element_type::UINT64:
  case element_type::DOUBLE: aSum.Number(aValue.get_double().value()); break;
  case element_type::BOOL: aSum.Boolean(aValue.get_bool().value()); break;
  case element_type::NULL_VALUE: break;
  }
}

class TSimdDomReader {
public:
  explicit TSimdDomReader(const std::string& aText) : FPadded(aText) {}
  TChecksum Read() {
    TChecksum Sum;
    VisitSimdDom(FParser.parse(FPadded).value(), Sum);
    return Sum;
  }

private:
  simdjson::padded_string FPadded;
  simdjson::dom::parser FParser;
};

// simdjson On Demand: decodes and converts only what is asked for, in document order, so every
// value is visited by its type(); names are decoded with unescaped_key(). Errors throw.
void VisitSimdOnDemand(simdjson::ondemand::value aValue, TChecksum& aSum) {
  using simdjson::ondemand::json_type;
  switch (aValue.type().value()) {
  case json_type::object:
    for (auto Field : aValue.get_object()) {
      aSum.Name(Field.unescaped_key().value());
      VisitSimdOnDemand(Field.value().value(), aSum);
    }
    break;
  case json_type::array:
    for (auto Element : aValue.get_array()) VisitSimdOnDemand(Element.value(), aSum);
    break;
  case json_type::string: aSum.String(aValue.get_string().value()); break;
  case json_type::number: aSum.Number(aValue.get_double().value()); break;
  case json_type::boolean: aSum.Boolean(aValue.get_bool().value()); break;
  case json_type::null: break;
  }
}

class TSimdOnDemandReader {
public:
  explicit TSimdOnDemandReader(const std::string& aText) : FPadded(aText) {}
  TChecksum Read() {
    FDoc = FParser.iterate(FPadded).value();
    TChecksum Sum;
    VisitSimdOnDemand(FDoc.get_value().value(), Sum);
    return Sum;
  }

private:
  simdjson::padded_string FPadded;
  simdjson::ondemand::parser FParser;
  simdjson::ondemand::document FDoc;
};

// Times Read() of document aDocument with one reader; the rate is of the document's text.
template <class TReader>
void ReadAll(benchmark::State& State, int aDocument) {
  const std::string& Text = Document(aDocument);
  TReader Reader(Text);
  for (auto _ : State) {
    TChecksum Sum = Reader.Read();
    benchmark::DoNotOptimize(Sum);
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Text.size()));
}

// ----- Memory held: the heap a library holds for a parsed and fully read document. Each
// measurement runs in a fresh child process of this program, as klv keeps a process-wide cache
// of freed blocks that earlier cases would have filled.

// Bytes of heap in use: small blocks plus the blocks glibc serves by mmap.
size_t HeapInUse() {
  const struct mallinfo2 Info = mallinfo2();
  return Info.uordblks + Info.hblkhd;
}

// The heap a reader of aText holds after one Read(): its document, parser, copies of the text.
template <class TReader>
size_t HeldBytes(const std::string& aText) {
  const size_t Before = HeapInUse();
  TReader Reader(aText);
  TChecksum Sum = Reader.Read();
  benchmark::DoNotOptimize(Sum);
  const size_t After = HeapInUse(); // Reader is still alive
  return After > Before ? After - Before : 0;
}

// The libraries compared by read-all and memory held, by index (the child's argument).
struct TLibrary {
  const char* Name;
  void (*Bench)(benchmark::State&, int);
  TChecksum (*ReadOnce)(const std::string&);
  size_t (*Held)(const std::string&);
};

template <class TReader>
constexpr TLibrary Library(const char* aName) {
  return {aName, &ReadAll<TReader>, [](const std::string& aText) { return TReader(aText).Read(); },
          &HeldBytes<TReader>};
}

const TLibrary kLibraries[] = {Library<TKlvReader>("klv"),
                               Library<TKlvItemReader>("klv_getitem"),
                               Library<TRapidReader<false>>("rapidjson"),
                               Library<TRapidReader<false, true>>("rapidjson_precise"),
                               Library<TRapidReader<true>>("rapidjson_insitu"),
                               Library<TNlohmannReader>("nlohmann"),
                               Library<TSimdDomReader>("simdjson_dom"),
                               Library<TSimdOnDemandReader>("simdjson_ondemand")};

const char kHeldChild[] = "--held-child";

// Child process: prints the bytes library aLibrary holds for document aDocument.
int HeldChild(int aLibrary, int aDocument) {
  const std::string& Text = Document(aDocument);
  std::printf("%zu\n", kLibraries[aLibrary].Held(Text));
  return 0;
}

// The environment for the child: ours with glibc's per-thread cache of freed blocks turned off,
// as mallinfo2 counts the blocks in that cache as in use.
std::vector<std::string> HeldChildEnvironment() {
  std::vector<std::string> Env;
  std::string Tunables = "GLIBC_TUNABLES=";
  for (char** E = environ; *E; ++E) {
    const std::string_view Var = *E;
    if (Var.starts_with(Tunables))
      Tunables = std::string(Var) + ":";
    else
      Env.emplace_back(Var);
  }
  Env.push_back(Tunables + "glibc.malloc.tcache_count=0");
  return Env;
}

// Runs HeldChild in a fresh process of this program and returns what it printed, or -1.
long long SpawnHeldChild(int aLibrary, int aDocument) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return -1;
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], 1);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::string Self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string Mode = kHeldChild, Lib = std::to_string(aLibrary), Doc = std::to_string(aDocument);
  char* Argv[] = {Self.data(), Mode.data(), Lib.data(), Doc.data(), nullptr};
  std::vector<std::string> Env = HeldChildEnvironment();
  std::vector<char*> Envp;
  for (auto& Var : Env) Envp.push_back(Var.data());
  Envp.push_back(nullptr);
  pid_t Pid = 0;
  const int Spawned = posix_spawn(&Pid, Self.c_str(), &Actions, nullptr, Argv, Envp.data());
  posix_spawn_file_actions_destroy(&Actions);
  close(Pipe[1]);
  std::string Out;
  char Buf[64];
  for (ssize_t N; Spawned == 0 && (N = read(Pipe[0], Buf, sizeof Buf)) > 0;) Out.append(Buf, static_cast<size_t>(N));
  close(Pipe[0]);
  if (Spawned != 0) return -1;
  int Status = 0;
  waitpid(Pid, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0 || Out.empty()) return -1;
  return std::atoll(Out.c_str());
}

void HeldMemory(benchmark::State& State, int aLibrary, int aDocument) {
  long long Held = -1;
  for (auto _ : State) Held = SpawnHeldChild(aLibrary, aDocument);
  if (Held < 0) {
    State.SkipWithError("memory child failed");
    return;
  }
  // MB of 2^20 bytes, as Google Benchmark counts the bytes of its rates.
  State.counters["held_MB"] = static_cast<double>(Held) / (1024.0 * 1024.0);
  State.counters["held_per_text_byte"] = static_cast<double>(Held) / static_cast<double>(Document(aDocument).size());
}

// Every library must read the same names, strings, numbers and booleans from every document;
// number sums may differ in the last digits (the libraries round differently). Returns what was
// read from each document, or nothing when the libraries disagree.
std::optional<std::vector<TChecksum>> CheckReadersAgree() {
  std::vector<TChecksum> Read;
  bool Agree = true;
  for (int D = 0; D < kDocumentCount; ++D) {
    const TChecksum Want = Read.emplace_back(kLibraries[0].ReadOnce(Document(D)));
    for (const auto& Lib : kLibraries) {
      const TChecksum Got = Lib.ReadOnce(Document(D));
      const double Scale = std::max({std::abs(Want.NumberSum), std::abs(Got.NumberSum), 1.0});
      if (Got.NameBytes == Want.NameBytes && Got.StringBytes == Want.StringBytes && Got.Trues == Want.Trues &&
          std::abs(Got.NumberSum - Want.NumberSum) <= 1e-9 * Scale)
        continue;
      std::fprintf(stderr,
                   "read-all: %s reads %s differently from %s: name bytes %llu/%llu, string bytes %llu/%llu, "
                   "trues %llu/%llu, number sum %.17g/%.17g\n",
                   Lib.Name, kDocuments[D].Name, kLibraries[0].Name,
                   static_cast<unsigned long long>(Got.NameBytes), static_cast<unsigned long long>(Want.NameBytes),
                   static_cast<unsigned long long>(Got.StringBytes), static_cast<unsigned long long>(Want.StringBytes),
                   static_cast<unsigned long long>(Got.Trues), static_cast<unsigned long long>(Want.Trues),
                   Got.NumberSum, Want.NumberSum);
      Agree = false;
    }
  }
  if (!Agree) return std::nullopt;
  return Read;
}

// Whether RapidJSON's default conversion reads every number of aText to the same double as its
// full-precision mode (which is correctly rounded); where it does not, the full-precision mode
// is the one to compare with.
void CollectRapidNumbers(const rapidjson::Value& aValue, std::vector<double>& aOut) {
  if (aValue.IsObject()) {
    for (const auto& Member : aValue.GetObject()) CollectRapidNumbers(Member.value, aOut);
  } else if (aValue.IsArray()) {
    for (const auto& Element : aValue.GetArray()) CollectRapidNumbers(Element, aOut);
  } else if (aValue.IsNumber()) {
    aOut.push_back(aValue.GetDouble());
  }
}

bool RapidDefaultIsExact(const std::string& aText) {
  rapidjson::Document Default, Precise;
  Default.Parse(aText.data(), aText.size());
  Precise.Parse<rapidjson::kParseFullPrecisionFlag>(aText.data(), aText.size());
  std::vector<double> A, B;
  CollectRapidNumbers(Default, A);
  CollectRapidNumbers(Precise, B);
  return A.size() == B.size() && std::memcmp(A.data(), B.data(), A.size() * sizeof(double)) == 0;
}

// ----- Writing from native data: each library builds a document from the same records and
// writes it to text, timed together. Every record has strings that need escaping (quotes,
// backslashes, a line feed, a tab, non-ASCII UTF-8, a control code), doubles and integers.

struct TRecord {
  std::string Title, Path, Note, Greeting, Raw;
  double Ratio, Tiny, Amount;
  int64_t Id, Bytes;
};

// The record's members by name, so that every writer and the check walk the same list.
struct TStringField {
  const char* Name;
  std::string TRecord::*Member;
};
struct TDoubleField {
  const char* Name;
  double TRecord::*Member;
};
struct TIntField {
  const char* Name;
  int64_t TRecord::*Member;
};
const TStringField kStringFields[] = {{"title", &TRecord::Title},
                                      {"path", &TRecord::Path},
                                      {"note", &TRecord::Note},
                                      {"greeting", &TRecord::Greeting},
                                      {"raw", &TRecord::Raw}};
const TDoubleField kDoubleFields[] = {{"ratio", &TRecord::Ratio}, {"tiny", &TRecord::Tiny}, {"amount", &TRecord::Amount}};
const TIntField kIntFields[] = {{"id", &TRecord::Id}, {"bytes", &TRecord::Bytes}};

// About 1 MB of text from every writer.
constexpr int kRecordCount = 3000;

const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> Made = [] {
    std::vector<TRecord> R;
    for (int I = 0; I < kRecordCount; ++I) {
      const std::string N = std::to_string(I);
      R.push_back({"The \"record\" number " + N,
                   "C:\\data\\records\\" + N + ".json",
                   "first line\nsecond line\tafter a tab",
                   "caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \U0001F600 #" + N,
                   std::string("bell\x07 and \x01 control ") + N,
                   0.1 * (1 + I % 7),
                   1e-7 * (1 + I % 13),
                   123456.789 + I,
                   I,
                   (int64_t{1} << 40) + I * 7919});
    }
    return R;
  }();
  return Made;
}

// A finished JSON string literal for aText, as the header's "Writing" example makes it with
// "\"" + EscapeJSONString(text) + "\"" (spelled out: GCC 12 warns falsely on that form here).
std::string KlvStringLiteral(std::string_view aText) {
  std::string Literal = klv::EscapeJSONString(aText);
  Literal.insert(Literal.begin(), '"');
  Literal += '"';
  return Literal;
}

std::string KlvWriteRecords(const std::vector<TRecord>& aRecords) {
  klv::TklvJSON Doc;
  auto Array = Doc.AddArray("records")->JSONObject();
  for (const auto& R : aRecords) {
    auto Object = Array->AddObjectElement()->JSONObject();
    for (const auto& F : kStringFields) Object->AddPair(F.Name, KlvStringLiteral(R.*F.Member));
    for (const auto& F : kDoubleFields) Object->AddPair(F.Name, R.*F.Member);
    for (const auto& F : kIntFields) Object->AddPair(F.Name, R.*F.Member);
  }
  return Doc.Text();
}

// The document owns copies of the strings, as the other libraries' documents do; the member
// names are constants and referenced.
std::string RapidWriteRecords(const std::vector<TRecord>& aRecords) {
  rapidjson::Document Doc(rapidjson::kObjectType);
  auto& Alloc = Doc.GetAllocator();
  rapidjson::Value Array(rapidjson::kArrayType);
  for (const auto& R : aRecords) {
    rapidjson::Value Object(rapidjson::kObjectType);
    for (const auto& F : kStringFields) {
      const std::string& S = R.*F.Member;
      Object.AddMember(rapidjson::StringRef(F.Name),
                       rapidjson::Value(S.data(), static_cast<rapidjson::SizeType>(S.size()), Alloc), Alloc);
    }
    for (const auto& F : kDoubleFields) Object.AddMember(rapidjson::StringRef(F.Name), R.*F.Member, Alloc);
    for (const auto& F : kIntFields) Object.AddMember(rapidjson::StringRef(F.Name), R.*F.Member, Alloc);
    Array.PushBack(Object, Alloc);
  }
  Doc.AddMember("records", Array, Alloc);
  rapidjson::StringBuffer Buffer;
  rapidjson::Writer<rapidjson::StringBuffer> Writer(Buffer);
  Doc.Accept(Writer);
  return {Buffer.GetString(), Buffer.GetSize()};
}

std::string NlohmannWriteRecords(const std::vector<TRecord>& aRecords) {
  nlohmann::json Array = nlohmann::json::array();
  for (const auto& R : aRecords) {
    nlohmann::json Object = nlohmann::json::object();
    for (const auto& F : kStringFields) Object[F.Name] = R.*F.Member;
    for (const auto& F : kDoubleFields) Object[F.Name] = R.*F.Member;
    for (const auto& F : kIntFields) Object[F.Name] = R.*F.Member;
    Array.push_back(std::move(Object));
  }
  nlohmann::json Doc = nlohmann::json::object();
  Doc["records"] = std::move(Array);
  return Doc.dump();
}

struct TRecordWriter {
  const char* Name;
  std::string (*Write)(const std::vector<TRecord>&);
};
const TRecordWriter kRecordWriters[] = {
    {"klv", KlvWriteRecords}, {"rapidjson", RapidWriteRecords}, {"nlohmann", NlohmannWriteRecords}};

// Bytes are each writer's own output (klv writes non-ASCII as \u escapes, the others as UTF-8,
// so the sizes differ); the time per build and write is the figure to compare.
void WriteRecords(benchmark::State& State, int aWriter) {
  const auto& Data = Records();
  const size_t Size = TimeWrites(State, [&] { return kRecordWriters[aWriter].Write(Data); });
  State.counters["records"] = static_cast<double>(Data.size());
  State.counters["output_bytes"] = static_cast<double>(Size);
}

// Every writer's text must read back (with nlohmann/json) to the records: the strings equal,
// the doubles to 1e-12 relative, the integers equal.
bool CheckWritersAgree() {
  const auto& Data = Records();
  bool Agree = true;
  for (const auto& W : kRecordWriters) {
    std::string Fault;
    try {
      const nlohmann::json Doc = nlohmann::json::parse(W.Write(Data));
      const auto& Array = Doc.at("records");
      if (Array.size() != Data.size()) Fault = "record count " + std::to_string(Array.size());
      for (size_t I = 0; I < Data.size() && Fault.empty(); ++I) {
        const auto& Got = Array.at(I);
        const TRecord& Want = Data[I];
        for (const auto& F : kStringFields)
          if (Got.at(F.Name).get<std::string>() != Want.*F.Member) Fault = F.Name;
        for (const auto& F : kDoubleFields) {
          const double G = Got.at(F.Name).get<double>(), E = Want.*F.Member;
          if (std::abs(G - E) > 1e-12 * std::abs(E)) Fault = F.Name;
        }
        for (const auto& F : kIntFields)
          if (Got.at(F.Name).get<int64_t>() != Want.*F.Member) Fault = F.Name;
        if (!Fault.empty()) Fault = "record " + std::to_string(I) + ", " + Fault;
      }
    } catch (const std::exception& E) {
      Fault = E.what();
    }
    if (!Fault.empty()) {
      std::fprintf(stderr, "write: %s's text does not read back to the records (%s)\n", W.Name, Fault.c_str());
      Agree = false;
    }
  }
  return Agree;
}

void Documents(benchmark::internal::Benchmark* B) {
  for (int I = 0; I < kDocumentCount; ++I) B->Arg(I);
}

} // namespace

BENCHMARK(KlvParse)->Apply(Documents);
BENCHMARK(KlvParseVisit)->Apply(Documents);
BENCHMARK(RapidParse)->Apply(Documents);
BENCHMARK(NlohmannParse)->Apply(Documents);
BENCHMARK(SimdjsonParse)->Apply(Documents);
BENCHMARK(KlvWrite)->Apply(Documents);
BENCHMARK(KlvWriteVisited)->Apply(Documents);
BENCHMARK(RapidWrite)->Apply(Documents);
BENCHMARK(NlohmannWrite)->Apply(Documents);
BENCHMARK(KlvBuildPairs)->Apply(Sizes);
BENCHMARK(KlvBuildObjects)->Apply(Sizes);
BENCHMARK(KlvBuildElements)->Apply(Sizes);
BENCHMARK(KlvReadLookups)->Apply(Sizes);

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == kHeldChild) return HeldChild(std::atoi(argv[2]), std::atoi(argv[3]));
  // The comparisons below mean something only if every library did the same work.
  const auto Read = CheckReadersAgree();
  const bool WritersAgree = CheckWritersAgree();
  if (!Read || !WritersAgree) {
    std::fprintf(stderr, "the libraries disagree (see above): not benchmarking\n");
    return 1;
  }
  const int LibraryCount = static_cast<int>(std::size(kLibraries));
  auto CaseName = [](const char* aGroup, int aLibrary, int aDocument) {
    return std::string(aGroup) + "/" + kLibraries[aLibrary].Name + "/" + kDocuments[aDocument].Name;
  };
  for (int L = 0; L < LibraryCount; ++L)
    for (int D = 0; D < kDocumentCount; ++D)
      benchmark::RegisterBenchmark(CaseName("ReadAll", L, D).c_str(), kLibraries[L].Bench, D);
  for (int L = 0; L < LibraryCount; ++L)
    for (int D = 0; D < kDocumentCount; ++D)
      benchmark::RegisterBenchmark(CaseName("HeldMemory", L, D).c_str(), HeldMemory, L, D)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  for (int W = 0; W < static_cast<int>(std::size(kRecordWriters)); ++W)
    benchmark::RegisterBenchmark((std::string("WriteRecords/") + kRecordWriters[W].Name).c_str(), WriteRecords, W)
        ->Unit(benchmark::kMillisecond);
  for (int I = 0; I < kDocumentCount; ++I) {
    const TChecksum& Sum = (*Read)[static_cast<size_t>(I)];
    char Numbers[48];
    std::snprintf(Numbers, sizeof Numbers, "%.17g", Sum.NumberSum);
    benchmark::AddCustomContext(std::string("doc") + std::to_string(I),
                                std::string(kDocuments[I].Name) + ", " + std::to_string(Document(I).size()) +
                                    " bytes; every library reads " + std::to_string(Sum.NameBytes) + " name bytes, " +
                                    std::to_string(Sum.StringBytes) + " string bytes, " + std::to_string(Sum.Trues) +
                                    " trues, numbers summing to " + Numbers +
                                    (RapidDefaultIsExact(Document(I)) ? "; RapidJSON's default conversion is exact here"
                                                                      : "; RapidJSON's default conversion is inexact "
                                                                        "here: compare with rapidjson_precise"));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
