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
//  - GetItemBuilt/klv/<document>: the klv_getitem walk again over a document it has read and
//    walked once: a handle per item and its accessors, without the parse and the building.
//  - HeldMemory/<library>/<document>: the heap held by the parsed, fully read document, measured
//    in a fresh child process (one run each).
//  - WriteRecords/<library>: build a document from the same native records and write it, the
//    output checked to read back to the records before the run.
//  - KlvBuild..., KlvReadLookups: klv's costs as the member count grows.
//  - AddAtomicsFloor: the locked instructions each item added to a document costs (its lock and
//    the counted handle it returns), timed alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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
  int Range(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

std::string Float(Random& r, int decimals) {
  char buf[32];
  double v = (static_cast<double>(r.Next()) / 4294967296.0 - 0.5) * 0.1;
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

std::string Words(Random& r, int aN) {
  static const char* pool[] = {"the",   "speech", "translator", "listens",    "to",      "microphone",
                               "and",   "shows",  "text",       "caf\\u00e9", "line\\n", "\\\"quoted\\\"",
                               "model", "reply"};
  std::string s;
  for (int i = 0; i < aN; ++i) {
    if (i) s += ' ';
    s += pool[r.Range(14)];
  }
  return s;
}

std::string ChatCompletion() {
  Random r;
  return "{\"id\":\"chatcmpl-7QyqpwdfhqwajicIEznoc6Q47XAyW\",\"object\":\"chat.completion\",\"created\":1686676106,"
         "\"model\":\"gpt-3.5-turbo-0613\",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
         Quote(Words(r, 180)) +
         "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":52,\"completion_tokens\":240,\"total_tokens\":292}}";
}

std::string ModelsList() {
  Random r;
  std::string s = "{\"object\":\"list\",\"data\":[";
  for (int i = 0; i < 70; ++i) {
    if (i) s += ',';
    const std::string aId = "model-" + std::to_string(i) + (i % 3 ? "-turbo" : "-0613");
    s += "{\"id\":" + Quote(aId) + ",\"object\":\"model\",\"created\":" + std::to_string(1649358449 + r.Range(99999)) +
         ",\"owned_by\":\"openai\",\"permission\":[{\"id\":\"modelperm-" + std::to_string(r.Next()) +
         "\",\"object\":\"model_permission\",\"created\":" + std::to_string(1669085501 + r.Range(99999)) +
         ",\"allow_create_engine\":false,\"allow_sampling\":true,\"allow_logprobs\":true,"
         "\"allow_search_indices\":false,\"allow_view\":true,\"allow_fine_tuning\":false,\"organization\":\"*\","
         "\"group\":null,\"is_blocking\":false}],\"root\":" +
         Quote(aId) + ",\"parent\":null}";
  }
  return s + "]}";
}

std::string Embeddings() {
  Random r;
  std::string s = "{\"object\":\"list\",\"data\":[";
  for (int i = 0; i < 16; ++i) {
    if (i) s += ',';
    s += "{\"object\":\"embedding\",\"index\":" + std::to_string(i) + ",\"embedding\":[";
    for (int k = 0; k < 1536; ++k) {
      if (k) s += ',';
      s += Float(r, 10);
    }
    s += "]}";
  }
  return s + "],\"model\":\"text-embedding-ada-002\",\"usage\":{\"prompt_tokens\":8000,\"total_tokens\":8000}}";
}

std::string FineTunes() {
  Random r;
  auto aFile = [&](const char* aPurpose) {
    return "{\"id\":\"file-" + std::to_string(r.Next()) +
           "\",\"object\":\"file\",\"bytes\":" + std::to_string(r.Range(10000000)) +
           ",\"created_at\":1669599635,\"filename\":\"my-data-" + std::to_string(r.Range(100)) +
           ".jsonl\",\"purpose\":\"" + aPurpose + "\",\"status\":\"processed\"," + "\"status_details\":null}";
  };
  std::string s = "{\"object\":\"list\",\"data\":[";
  for (int i = 0; i < 25; ++i) {
    if (i) s += ',';
    s += "{\"id\":\"ft-" + std::to_string(r.Next()) + "\",\"object\":\"fine-tune\",\"model\":\"curie\"," +
         "\"created_at\":" + std::to_string(1614807352 + r.Range(999999)) + ",\"events\":[";
    for (int e = 0; e < 8; ++e) {
      if (e) s += ',';
      s += "{\"object\":\"fine-tune-event\",\"created_at\":" + std::to_string(1614807352 + e) +
           ",\"level\":\"info\",\"message\":" + Quote(Words(r, 8)) + "}";
    }
    s +=
        "],\"fine_tuned_model\":\"curie:ft-acmeco-2021-03-03-21-44-20\",\"hyperparams\":{\"batch_size\":4,"
        "\"learning_rate_multiplier\":0.1,\"n_epochs\":4,\"prompt_loss_weight\":0.1},\"organization_id\":\"org-123\"," +
        std::string("\"result_files\":[") + aFile("fine-tune-results") + "],\"status\":\"succeeded\"," +
        "\"validation_files\":[],\"training_files\":[" + aFile("fine-tune") + "],\"updated_at\":1614807865}";
  }
  return s + "]}";
}

std::string Generic() {
  Random r;
  std::string s = "[";
  for (int i = 0; s.size() < 4 * 1024 * 1024; ++i) {
    if (i) s += ',';
    s += "{\"id\":" + std::to_string(i) + ",\"guid\":\"" + std::to_string(r.Next()) + "-" + std::to_string(r.Next()) +
         "\",\"active\":" + (r.Range(2) ? "true" : "false") + ",\"balance\":" + Float(r, 2) +
         ",\"score\":" + std::to_string(r.Range(1000000)) + ",\"name\":" + Quote(Words(r, 3)) +
         ",\"about\":" + Quote(Words(r, 30)) + ",\"tags\":[";
    for (int t = 0; t < 6; ++t) {
      if (t) s += ',';
      s += Quote(Words(r, 1));
    }
    s += "],\"location\":{\"latitude\":" + Float(r, 6) + ",\"longitude\":" + Float(r, 6) +
         ",\"address\":null},\"friends\":[{\"id\":0,\"name\":" + Quote(Words(r, 2)) +
         "},{\"id\":1,\"name\":" + Quote(Words(r, 2)) + "}]}";
  }
  return s + "]";
}

// A chat reply whose content is a long text of many languages, written as most services write
// it: every character outside ASCII as a \u escape (characters outside the basic plane as a
// surrogate pair), line breaks and quotes escaped.
std::string EscapedText() {
  static const char* pool[] = {"caf\\u00e9",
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
  Random r;
  std::string aContent;
  while (aContent.size() < 64 * 1024) {
    if (!aContent.empty()) aContent += ' ';
    aContent += pool[r.Range(static_cast<int>(std::size(pool)))];
  }
  return "{\"id\":\"chatcmpl-8Xq2\",\"object\":\"chat.completion\",\"created\":1702000000,\"model\":\"gpt-4\","
         "\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":" +
         Quote(aContent) +
         "},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":90,\"completion_tokens\":16000,"
         "\"total_tokens\":16090}}";
}

// 10,000 objects of mixed kinds: integers, doubles of every size, strings with and without
// escapes, booleans, nulls, a small nested object and array.
std::string MixedObjects() {
  Random r;
  std::string s = "[";
  for (int i = 0; i < 10000; ++i) {
    if (i) s += ',';
    char aBig[32], aSmall[32];
    std::snprintf(aBig, sizeof aBig, "%.17g", static_cast<double>(r.Next()) * 1e10 / 3.0);
    std::snprintf(aSmall, sizeof aSmall, "%.6e", static_cast<double>(r.Next()) * 1e-20);
    s += "{\"n\":" + std::to_string(i) + ",\"neg\":-" + std::to_string(r.Range(100000)) + ",\"ratio\":" + Float(r, 4) +
         ",\"big\":" + aBig + ",\"small\":" + aSmall + ",\"label\":" + Quote(Words(r, 2)) +
         ",\"flag\":" + (r.Range(2) ? "true" : "false") +
         ",\"none\":null,\"pos\":{\"x\":" + std::to_string(r.Range(1920)) + ",\"y\":" + std::to_string(r.Range(1080)) +
         "},\"ids\":[" + std::to_string(r.Range(1000)) + "," + std::to_string(r.Range(1000)) + "]}";
  }
  return s + "]";
}

// A speech transcript as the transcription services give it verbosely: the text, then segments
// with times, figures and the token numbers of each.
std::string Transcript() {
  Random r;
  std::string aSegments, aText;
  double time = 0;
  for (int i = 0; i < 400; ++i) {
    if (i) aSegments += ',';
    const std::string said = Words(r, 14);
    aText += (i ? " " : "") + said;
    const double aStart = time;
    time += 1.5 + r.Range(300) / 100.0;
    char figures[256];
    std::snprintf(figures, sizeof figures,
                  "\"start\":%.2f,\"end\":%.2f,\"temperature\":0.0,\"avg_logprob\":%.16g,"
                  "\"compression_ratio\":%.16g,\"no_speech_prob\":%.16g",
                  aStart, time, -r.Range(100000) / 200000.0, 1 + r.Range(100000) / 100000.0, r.Range(100000) / 1e7);
    aSegments += "{\"id\":" + std::to_string(i) + ",\"seek\":" + std::to_string(i / 10 * 3000) + "," + figures +
                 ",\"text\":" + Quote(said) + ",\"tokens\":[";
    for (int t = 0; t < 24; ++t) aSegments += (t ? "," : "") + std::to_string(50364 + r.Range(20000));
    aSegments += "]}";
  }
  return "{\"task\":\"transcribe\",\"language\":\"english\",\"duration\":" + std::to_string(time) +
         ",\"text\":" + Quote(aText) + ",\"segments\":[" + aSegments + "]}";
}

// The documents, by index (the benchmarks' argument).
struct TDocumentKind {
  const char* Name;
  std::string (*Make)();
};
const TDocumentKind kDocuments[] = {
    {"chat_completion", ChatCompletion}, {"models_list", ModelsList}, {"embeddings", Embeddings},
    {"fine_tunes", FineTunes},           {"generic", Generic},        {"escaped_text", EscapedText},
    {"mixed_objects", MixedObjects},     {"transcript", Transcript}};
constexpr int kDocumentCount = static_cast<int>(std::size(kDocuments));

// Document aIndex, made on first use: a child process that measures memory makes only its own.
const std::string& Document(int aIndex) {
  static std::string made[kDocumentCount];
  if (made[aIndex].empty()) made[aIndex] = kDocuments[aIndex].Make();
  return made[aIndex];
}

// ----- klv

void KlvParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    klv::TklvJSON doc(text);
    benchmark::DoNotOptimize(doc.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Reading records the items and builds them on first use: this reads and then asks for every item
// of every nested document, as a caller that visits the whole document would.
void Visit(const klv::TklvJSON& aDoc) {
  for (int i = 0; i < aDoc.Count(); ++i)
    if (auto nested = aDoc.GetItem(i)->NestedJSON()) Visit(*nested);
}

void KlvParseVisit(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    klv::TklvJSON doc(text);
    Visit(doc);
    benchmark::DoNotOptimize(doc.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Times Write(), which returns the written text, and counts its bytes; returns the text's size.
template <class TWrite> size_t TimeWrites(benchmark::State& state, TWrite write) {
  size_t aSize = 0;
  for (auto _ : state) {
    std::string out = write();
    aSize = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * aSize));
  return aSize;
}

void KlvWrite(benchmark::State& state) {
  const klv::TklvJSON doc(Document(static_cast<int>(state.range(0))));
  TimeWrites(state, [&] { return doc.Text(); });
}

// The same once every item has been built.
void KlvWriteVisited(benchmark::State& state) {
  const klv::TklvJSON doc(Document(static_cast<int>(state.range(0))));
  Visit(doc);
  TimeWrites(state, [&] { return doc.Text(); });
}

// ----- klv: building and looking up n members (their costs grow with n, which the fits show)

std::vector<std::string> MemberNames(int64_t aCount) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(aCount));
  for (int64_t i = 0; i < aCount; ++i) names.push_back("member_" + std::to_string(i));
  return names;
}

// n AddPair of distinct names, then GetNode of each.
void KlvBuildPairs(benchmark::State& state) {
  const auto names = MemberNames(state.range(0));
  for (auto _ : state) {
    klv::TklvJSON doc;
    for (size_t i = 0; i < names.size(); ++i) doc.AddPair(names[i], static_cast<int32_t>(i));
    for (const auto& name : names) benchmark::DoNotOptimize(doc.GetNode(name).get());
  }
  state.SetComplexityN(state.range(0));
}

// n AddObject of distinct names, each with one member.
void KlvBuildObjects(benchmark::State& state) {
  const auto names = MemberNames(state.range(0));
  for (auto _ : state) {
    klv::TklvJSON doc;
    for (const auto& name : names) doc.AddObject(name)->JSONObject()->AddPair("k", 1);
    benchmark::DoNotOptimize(doc.Count());
  }
  state.SetComplexityN(state.range(0));
}

// What each added item costs in locked instructions alone, on this machine: taking and releasing
// a lock (the lock of the document's memory, as TklvJSON::Add takes it) and taking and dropping a
// counted handle from a weak one (the handle Add returns). Per item: one iteration.
void AddAtomicsFloor(benchmark::State& state) {
  const auto owner = std::make_shared<int>(1);
  const std::weak_ptr<int> weak = owner;
  std::atomic<bool> taken = false;
  for (auto _ : state) {
    while (taken.exchange(true, std::memory_order_acquire)) {
    }
    taken.store(false, std::memory_order_release);
    benchmark::DoNotOptimize(weak.lock());
  }
}

// n array elements appended with AddElement.
void KlvBuildElements(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    klv::TklvJSON doc;
    doc.SetIsArray(true);
    for (int64_t i = 0; i < n; ++i) doc.AddElement(i);
    benchmark::DoNotOptimize(doc.Count());
  }
  state.SetComplexityN(n);
}

// Read an object of n members, then GetNode of each.
void KlvReadLookups(benchmark::State& state) {
  const auto names = MemberNames(state.range(0));
  std::string text = "{";
  for (size_t i = 0; i < names.size(); ++i) text += (i ? ",\"" : "\"") + names[i] + "\":" + std::to_string(i);
  text += '}';
  for (auto _ : state) {
    klv::TklvJSON doc(text);
    for (const auto& name : names) benchmark::DoNotOptimize(doc.GetNode(name).get());
  }
  state.SetComplexityN(state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(10)->Range(1000, 100000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

// ----- RapidJSON (DOM)

void RapidParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(doc.IsObject());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void RapidWrite(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// ----- nlohmann/json

void NlohmannParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void NlohmannWrite(benchmark::State& state) {
  const nlohmann::json doc = nlohmann::json::parse(Document(static_cast<int>(state.range(0))));
  TimeWrites(state, [&] { return doc.dump(); });
}

// ----- simdjson (DOM parse; the parser is reused, as it is meant to be)

void SimdjsonParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  simdjson::padded_string padded(text);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse error");
    benchmark::DoNotOptimize(root.is_object());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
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
    TChecksum sum;
    Visit(*FDoc, sum);
    return sum;
  }

private:
  void Visit(const klv::TklvJSON& aDoc, TChecksum& aSum) {
    for (const auto& item : aDoc) {
      aSum.Name(item->Name());
      switch (item->JSONType()) {
      case klv::TklvJSONtype::klvJSONString: aSum.String(item->DecodedString(FScratch)); break;
      case klv::TklvJSONtype::klvJSONNumber: aSum.Number(item->AsDouble()); break;
      case klv::TklvJSONtype::klvJSONBoolean: aSum.Boolean(item->AsBoolean()); break;
      case klv::TklvJSONtype::klvJSONObject:
      case klv::TklvJSONtype::klvJSONList: Visit(*item->NestedJSON(), aSum); break;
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
    return Revisit();
  }
  // The same walk again over the document of the last Read, whose items are built by then: what
  // GetItem costs beyond building, a counted handle per item and its accessors.
  TChecksum Revisit() {
    TChecksum sum;
    Visit(*FDoc, sum);
    return sum;
  }

private:
  void Visit(const klv::TklvJSON& aDoc, TChecksum& aSum) {
    const int count = aDoc.Count();
    for (int i = 0; i < count; ++i) {
      const klv::IklvObjectJSON item = aDoc.GetItem(i);
      aSum.Name(item->Name());
      switch (item->JSONType()) {
      case klv::TklvJSONtype::klvJSONString: aSum.String(item->DecodedString(FScratch)); break;
      case klv::TklvJSONtype::klvJSONNumber: aSum.Number(item->AsDouble()); break;
      case klv::TklvJSONtype::klvJSONBoolean: aSum.Boolean(item->AsBoolean()); break;
      case klv::TklvJSONtype::klvJSONObject:
      case klv::TklvJSONtype::klvJSONList: Visit(*item->NestedJSON(), aSum); break;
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
    for (const auto& member : aValue.GetObject()) {
      aSum.Name({member.name.GetString(), member.name.GetStringLength()});
      VisitRapid(member.value, aSum);
    }
    break;
  case rapidjson::kArrayType:
    for (const auto& element : aValue.GetArray()) VisitRapid(element, aSum);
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
template <bool InSitu, bool Precise = false> class TRapidReader {
public:
  explicit TRapidReader(const std::string& aText) : FText(aText) {}
  TChecksum Read() {
    FDoc.reset(); // before its in-situ text is overwritten
    FDoc.emplace();
    constexpr unsigned flags = Precise ? rapidjson::kParseFullPrecisionFlag : rapidjson::kParseDefaultFlags;
    if constexpr (InSitu) {
      FBuffer = FText;
      FDoc->template ParseInsitu<flags>(FBuffer.data());
    } else {
      FDoc->template Parse<flags>(FText.data(), FText.size());
    }
    if (FDoc->HasParseError()) throw std::runtime_error("RapidJSON: parse error");
    TChecksum sum;
    VisitRapid(*FDoc, sum);
    return sum;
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
    for (auto it = aValue.begin(); it != aValue.end(); ++it) {
      aSum.Name(it.key());
      VisitNlohmann(it.value(), aSum);
    }
    break;
  case nlohmann::json::value_t::array:
    for (const auto& element : aValue) VisitNlohmann(element, aSum);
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
    TChecksum sum;
    VisitNlohmann(FDoc, sum);
    return sum;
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
    for (auto member : aValue.get_object()) {
      aSum.Name(member.key);
      VisitSimdDom(member.value, aSum);
    }
    break;
  case element_type::ARRAY:
    for (auto element : aValue.get_array()) VisitSimdDom(element, aSum);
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
    TChecksum sum;
    VisitSimdDom(FParser.parse(FPadded).value(), sum);
    return sum;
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
    for (auto field : aValue.get_object()) {
      aSum.Name(field.unescaped_key().value());
      VisitSimdOnDemand(field.value().value(), aSum);
    }
    break;
  case json_type::array:
    for (auto element : aValue.get_array()) VisitSimdOnDemand(element.value(), aSum);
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
    TChecksum sum;
    VisitSimdOnDemand(FDoc.get_value().value(), sum);
    return sum;
  }

private:
  simdjson::padded_string FPadded;
  simdjson::ondemand::parser FParser;
  simdjson::ondemand::document FDoc;
};

// Times Read() of document aDocument with one reader; the rate is of the document's text.
template <class TReader> void ReadAll(benchmark::State& state, int aDocument) {
  const std::string& text = Document(aDocument);
  TReader reader(text);
  for (auto _ : state) {
    TChecksum sum = reader.Read();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// The GetItem walk over a read document whose items are all built: the part of the klv_getitem
// road that reading and building do not explain.
void KlvGetItemBuilt(benchmark::State& state, int aDocument) {
  const std::string& text = Document(aDocument);
  TKlvItemReader reader(text);
  benchmark::DoNotOptimize(reader.Read());
  for (auto _ : state) {
    TChecksum sum = reader.Revisit();
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ----- Memory held: the heap a library holds for a parsed and fully read document. Each
// measurement runs in a fresh child process of this program, as klv keeps a process-wide cache
// of freed blocks that earlier cases would have filled.

// Bytes of heap in use: small blocks plus the blocks glibc serves by mmap.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap a reader of aText holds after one Read(): its document, parser, copies of the text.
template <class TReader> size_t HeldBytes(const std::string& aText) {
  const size_t before = HeapInUse();
  TReader reader(aText);
  TChecksum sum = reader.Read();
  benchmark::DoNotOptimize(sum);
  const size_t after = HeapInUse(); // Reader is still alive
  return after > before ? after - before : 0;
}

// The libraries compared by read-all and memory held, by index (the child's argument).
struct TLibrary {
  const char* Name;
  void (*Bench)(benchmark::State&, int);
  TChecksum (*ReadOnce)(const std::string&);
  size_t (*Held)(const std::string&);
};

template <class TReader> constexpr TLibrary Library(const char* aName) {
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
  const std::string& text = Document(aDocument);
  std::printf("%zu\n", kLibraries[aLibrary].Held(text));
  return 0;
}

// The environment for the child: ours with glibc's per-thread cache of freed blocks turned off,
// as mallinfo2 counts the blocks in that cache as in use.
std::vector<std::string> HeldChildEnvironment() {
  std::vector<std::string> env;
  std::string tunables = "GLIBC_TUNABLES=";
  for (char** e = environ; *e; ++e) {
    const std::string_view var = *e;
    if (var.starts_with(tunables)) tunables = std::string(var) + ":";
    else env.emplace_back(var);
  }
  env.push_back(tunables + "glibc.malloc.tcache_count=0");
  return env;
}

// Runs HeldChild in a fresh process of this program and returns what it printed, or -1.
long long SpawnHeldChild(int aLibrary, int aDocument) {
  int aPipe[2];
  if (pipe(aPipe) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, aPipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, aPipe[0]);
  std::string aSelf = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string mode = kHeldChild, lib = std::to_string(aLibrary), doc = std::to_string(aDocument);
  char* argv[] = {aSelf.data(), mode.data(), lib.data(), doc.data(), nullptr};
  std::vector<std::string> env = HeldChildEnvironment();
  std::vector<char*> envp;
  for (auto& var : env) envp.push_back(var.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, aSelf.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(aPipe[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; spawned == 0 && (n = read(aPipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(aPipe[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::atoll(out.c_str());
}

void HeldMemory(benchmark::State& state, int aLibrary, int aDocument) {
  long long held = -1;
  for (auto _ : state) held = SpawnHeldChild(aLibrary, aDocument);
  if (held < 0) {
    state.SkipWithError("memory child failed");
    return;
  }
  // MB of 2^20 bytes, as Google Benchmark counts the bytes of its rates.
  state.counters["held_MB"] = static_cast<double>(held) / (1024.0 * 1024.0);
  state.counters["held_per_text_byte"] = static_cast<double>(held) / static_cast<double>(Document(aDocument).size());
}

// Every library must read the same names, strings, numbers and booleans from every document;
// number sums may differ in the last digits (the libraries round differently). Returns what was
// read from each document, or nothing when the libraries disagree.
std::optional<std::vector<TChecksum>> CheckReadersAgree() {
  std::vector<TChecksum> aRead;
  bool agree = true;
  for (int d = 0; d < kDocumentCount; ++d) {
    const TChecksum want = aRead.emplace_back(kLibraries[0].ReadOnce(Document(d)));
    for (const auto& lib : kLibraries) {
      const TChecksum got = lib.ReadOnce(Document(d));
      const double scale = std::max({std::abs(want.NumberSum), std::abs(got.NumberSum), 1.0});
      if (got.NameBytes == want.NameBytes && got.StringBytes == want.StringBytes && got.Trues == want.Trues &&
          std::abs(got.NumberSum - want.NumberSum) <= 1e-9 * scale)
        continue;
      std::fprintf(stderr,
                   "read-all: %s reads %s differently from %s: name bytes %llu/%llu, string bytes %llu/%llu, "
                   "trues %llu/%llu, number sum %.17g/%.17g\n",
                   lib.Name, kDocuments[d].Name, kLibraries[0].Name, static_cast<unsigned long long>(got.NameBytes),
                   static_cast<unsigned long long>(want.NameBytes), static_cast<unsigned long long>(got.StringBytes),
                   static_cast<unsigned long long>(want.StringBytes), static_cast<unsigned long long>(got.Trues),
                   static_cast<unsigned long long>(want.Trues), got.NumberSum, want.NumberSum);
      agree = false;
    }
  }
  if (!agree) return std::nullopt;
  return aRead;
}

// Whether RapidJSON's default conversion reads every number of aText to the same double as its
// full-precision mode (which is correctly rounded); where it does not, the full-precision mode
// is the one to compare with.
void CollectRapidNumbers(const rapidjson::Value& aValue, std::vector<double>& aOut) {
  if (aValue.IsObject()) {
    for (const auto& member : aValue.GetObject()) CollectRapidNumbers(member.value, aOut);
  } else if (aValue.IsArray()) {
    for (const auto& element : aValue.GetArray()) CollectRapidNumbers(element, aOut);
  } else if (aValue.IsNumber()) {
    aOut.push_back(aValue.GetDouble());
  }
}

bool RapidDefaultIsExact(const std::string& aText) {
  rapidjson::Document defaultMode, precise;
  defaultMode.Parse(aText.data(), aText.size());
  precise.Parse<rapidjson::kParseFullPrecisionFlag>(aText.data(), aText.size());
  std::vector<double> a, b;
  CollectRapidNumbers(defaultMode, a);
  CollectRapidNumbers(precise, b);
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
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
const TDoubleField kDoubleFields[] = {
    {"ratio", &TRecord::Ratio}, {"tiny", &TRecord::Tiny}, {"amount", &TRecord::Amount}};
const TIntField kIntFields[] = {{"id", &TRecord::Id}, {"bytes", &TRecord::Bytes}};

// About 1 MB of text from every writer.
constexpr int kRecordCount = 3000;

const std::vector<TRecord>& Records() {
  static const std::vector<TRecord> made = [] {
    std::vector<TRecord> r;
    for (int i = 0; i < kRecordCount; ++i) {
      const std::string n = std::to_string(i);
      r.push_back({"The \"record\" number " + n, "C:\\data\\records\\" + n + ".json",
                   "first line\nsecond line\tafter a tab", "caf\u00e9 na\u00efve \u65e5\u672c\u8a9e \U0001F600 #" + n,
                   std::string("bell\x07 and \x01 control ") + n, 0.1 * (1 + i % 7), 1e-7 * (1 + i % 13),
                   123456.789 + i, i, (int64_t{1} << 40) + i * 7919});
    }
    return r;
  }();
  return made;
}

std::string KlvWriteRecords(const std::vector<TRecord>& aRecords) {
  klv::TklvJSON doc;
  auto array = doc.AddArray("records")->JSONObject();
  for (const auto& r : aRecords) {
    auto object = array->AddObjectElement()->JSONObject();
    for (const auto& f : kStringFields) object->AddPair(f.Name, klv::QuoteJSONString(r.*f.Member));
    for (const auto& f : kDoubleFields) object->AddPair(f.Name, r.*f.Member);
    for (const auto& f : kIntFields) object->AddPair(f.Name, r.*f.Member);
  }
  return doc.Text();
}

// The document owns copies of the strings, as the other libraries' documents do; the member
// names are constants and referenced.
std::string RapidWriteRecords(const std::vector<TRecord>& aRecords) {
  rapidjson::Document doc(rapidjson::kObjectType);
  auto& alloc = doc.GetAllocator();
  rapidjson::Value array(rapidjson::kArrayType);
  for (const auto& r : aRecords) {
    rapidjson::Value object(rapidjson::kObjectType);
    for (const auto& f : kStringFields) {
      const std::string& s = r.*f.Member;
      object.AddMember(rapidjson::StringRef(f.Name),
                       rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc), alloc);
    }
    for (const auto& f : kDoubleFields) object.AddMember(rapidjson::StringRef(f.Name), r.*f.Member, alloc);
    for (const auto& f : kIntFields) object.AddMember(rapidjson::StringRef(f.Name), r.*f.Member, alloc);
    array.PushBack(object, alloc);
  }
  doc.AddMember("records", array, alloc);
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  return {buffer.GetString(), buffer.GetSize()};
}

std::string NlohmannWriteRecords(const std::vector<TRecord>& aRecords) {
  nlohmann::json aArray = nlohmann::json::array();
  for (const auto& r : aRecords) {
    nlohmann::json aObject = nlohmann::json::object();
    for (const auto& f : kStringFields) aObject[f.Name] = r.*f.Member;
    for (const auto& f : kDoubleFields) aObject[f.Name] = r.*f.Member;
    for (const auto& f : kIntFields) aObject[f.Name] = r.*f.Member;
    aArray.push_back(std::move(aObject));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["records"] = std::move(aArray);
  return doc.dump();
}

struct TRecordWriter {
  const char* Name;
  std::string (*Write)(const std::vector<TRecord>&);
};
const TRecordWriter kRecordWriters[] = {
    {"klv", KlvWriteRecords}, {"rapidjson", RapidWriteRecords}, {"nlohmann", NlohmannWriteRecords}};

// Bytes are each writer's own output (klv writes non-ASCII as \u escapes, the others as UTF-8,
// so the sizes differ); the time per build and write is the figure to compare.
void WriteRecords(benchmark::State& state, int aWriter) {
  const auto& data = Records();
  const size_t aSize = TimeWrites(state, [&] { return kRecordWriters[aWriter].Write(data); });
  state.counters["records"] = static_cast<double>(data.size());
  state.counters["output_bytes"] = static_cast<double>(aSize);
}

// Every writer's text must read back (with nlohmann/json) to the records: the strings equal,
// the doubles to 1e-12 relative, the integers equal.
bool CheckWritersAgree() {
  const auto& data = Records();
  bool agree = true;
  for (const auto& w : kRecordWriters) {
    std::string fault;
    try {
      const nlohmann::json doc = nlohmann::json::parse(w.Write(data));
      const auto& array = doc.at("records");
      if (array.size() != data.size()) fault = "record count " + std::to_string(array.size());
      for (size_t i = 0; i < data.size() && fault.empty(); ++i) {
        const auto& got = array.at(i);
        const TRecord& want = data[i];
        for (const auto& f : kStringFields)
          if (got.at(f.Name).get<std::string>() != want.*f.Member) fault = f.Name;
        for (const auto& f : kDoubleFields) {
          const double g = got.at(f.Name).get<double>(), e = want.*f.Member;
          if (std::abs(g - e) > 1e-12 * std::abs(e)) fault = f.Name;
        }
        for (const auto& f : kIntFields)
          if (got.at(f.Name).get<int64_t>() != want.*f.Member) fault = f.Name;
        if (!fault.empty()) fault = "record " + std::to_string(i) + ", " + fault;
      }
    } catch (const std::exception& e) {
      fault = e.what();
    }
    if (!fault.empty()) {
      std::fprintf(stderr, "write: %s's text does not read back to the records (%s)\n", w.Name, fault.c_str());
      agree = false;
    }
  }
  return agree;
}

void Documents(benchmark::internal::Benchmark* b) {
  for (int i = 0; i < kDocumentCount; ++i) b->Arg(i);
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
BENCHMARK(AddAtomicsFloor);
BENCHMARK(KlvReadLookups)->Apply(Sizes);

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == kHeldChild) return HeldChild(std::atoi(argv[2]), std::atoi(argv[3]));
  // The comparisons below mean something only if every library did the same work.
  const auto read = CheckReadersAgree();
  const bool writersAgree = CheckWritersAgree();
  if (!read || !writersAgree) {
    std::fprintf(stderr, "the libraries disagree (see above): not benchmarking\n");
    return 1;
  }
  const int libraryCount = static_cast<int>(std::size(kLibraries));
  auto caseName = [](const char* aGroup, int aLibrary, int aDocument) {
    return std::string(aGroup) + "/" + kLibraries[aLibrary].Name + "/" + kDocuments[aDocument].Name;
  };
  for (int l = 0; l < libraryCount; ++l)
    for (int d = 0; d < kDocumentCount; ++d)
      benchmark::RegisterBenchmark(caseName("ReadAll", l, d).c_str(), kLibraries[l].Bench, d);
  for (int d = 0; d < kDocumentCount; ++d)
    benchmark::RegisterBenchmark((std::string("GetItemBuilt/klv/") + kDocuments[d].Name).c_str(), KlvGetItemBuilt, d);
  for (int l = 0; l < libraryCount; ++l)
    for (int d = 0; d < kDocumentCount; ++d)
      benchmark::RegisterBenchmark(caseName("HeldMemory", l, d).c_str(), HeldMemory, l, d)
          ->Iterations(1)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
  for (int w = 0; w < static_cast<int>(std::size(kRecordWriters)); ++w)
    benchmark::RegisterBenchmark((std::string("WriteRecords/") + kRecordWriters[w].Name).c_str(), WriteRecords, w)
        ->Unit(benchmark::kMillisecond);
  for (int i = 0; i < kDocumentCount; ++i) {
    const TChecksum& sum = (*read)[static_cast<size_t>(i)];
    char aNumbers[48];
    std::snprintf(aNumbers, sizeof aNumbers, "%.17g", sum.NumberSum);
    benchmark::AddCustomContext(std::string("doc") + std::to_string(i),
                                std::string(kDocuments[i].Name) + ", " + std::to_string(Document(i).size()) +
                                    " bytes; every library reads " + std::to_string(sum.NameBytes) + " name bytes, " +
                                    std::to_string(sum.StringBytes) + " string bytes, " + std::to_string(sum.Trues) +
                                    " trues, numbers summing to " + aNumbers +
                                    (RapidDefaultIsExact(Document(i)) ? "; RapidJSON's default conversion is exact here"
                                                                      : "; RapidJSON's default conversion is inexact "
                                                                        "here: compare with rapidjson_precise"));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
