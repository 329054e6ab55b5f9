// Parsing and writing the JSON documents this system handles, side by side with RapidJSON (DOM),
// nlohmann/json and simdjson (DOM parse only). Every document is generated here, deterministically:
// a chat completion reply, a models list, an embeddings reply (16 vectors of 1536 numbers), a
// fine-tune list and a generic document of several MB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <simdjson.h>
#include <string>
#include <vector>

#include "json/klvJSON.h"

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

const std::string& Document(int aIndex) {
  static const std::string Docs[] = {ChatCompletion(), ModelsList(), Embeddings(), FineTunes(), Generic()};
  return Docs[aIndex];
}

const char* kNames[] = {"chat_completion", "models_list", "embeddings", "fine_tunes", "generic"};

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

// Times Write(), which returns the written text, and counts its bytes.
template <class TWrite>
void TimeWrites(benchmark::State& State, TWrite Write) {
  size_t Size = 0;
  for (auto _ : State) {
    std::string Out = Write();
    Size = Out.size();
    benchmark::DoNotOptimize(Out.data());
  }
  State.SetBytesProcessed(static_cast<int64_t>(State.iterations() * Size));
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

void Documents(benchmark::internal::Benchmark* B) {
  for (int I = 0; I < 5; ++I) B->Arg(I);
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
  for (int I = 0; I < 5; ++I)
    benchmark::AddCustomContext(std::string("doc") + std::to_string(I),
                                std::string(kNames[I]) + ", " + std::to_string(Document(I).size()) + " bytes");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
