#include "json/klvJSON.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <typeinfo>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/klvJSON_Unicode.h"

namespace klv {

// ---------------------------------------------------------------------------------------------
// Values

namespace {

const std::string kEmptyString;

const char* KindName(const TklvJSONValue::TData& aData) {
  switch (aData.index()) {
  case 0: return "Empty";
  case 1: return "String";
  case 2: return "Integer";
  case 3: return "Int64";
  case 4: return "Double";
  default: return "Boolean";
  }
}

[[noreturn]] void CannotConvert(const TklvJSONValue::TData& aData, const char* aTarget) {
  throw EConvertError(std::string("Could not convert variant of type (") + KindName(aData) + ") into type (" +
                      aTarget + ")");
}

std::string_view Trim(std::string_view S) {
  while (!S.empty() && (S.front() == ' ' || S.front() == '\t')) S.remove_prefix(1);
  while (!S.empty() && (S.back() == ' ' || S.back() == '\t')) S.remove_suffix(1);
  return S;
}

// Whether the decimal number aText (digits, an optional fraction and exponent, no sign), which is
// too small or too large for a double, is below 1 in magnitude, so too small.
bool BelowOne(std::string_view aText) {
  size_t I = 0;
  // The power of ten of the first significant digit, before the exponent.
  int64_t Lead = 0;
  bool Found = false;
  for (; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I) {
    if (Found) {
      ++Lead;
    } else if (aText[I] != '0') {
      Found = true;
    }
  }
  if (I < aText.size() && aText[I] == '.') {
    for (++I; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I) {
      if (!Found) {
        --Lead;
        Found = aText[I] != '0';
      }
    }
  }
  if (!Found) return true;
  int64_t Exponent = 0;
  if (I < aText.size() && (aText[I] == 'e' || aText[I] == 'E')) {
    ++I;
    const bool Negative = I < aText.size() && aText[I] == '-';
    if (I < aText.size() && (aText[I] == '-' || aText[I] == '+')) ++I;
    // Saturates far beyond any double's range.
    for (; I < aText.size() && aText[I] >= '0' && aText[I] <= '9'; ++I)
      Exponent = std::min<int64_t>(Exponent * 10 + (aText[I] - '0'), int64_t{1} << 40);
    if (Negative) Exponent = -Exponent;
  }
  return Lead + Exponent < 0;
}

// A whole text as a double ("+" allowed in front, "." as decimal separator). A number too small
// for a double gives zero of its sign, as strtod does; one too large is refused.
bool TextToDouble(std::string_view aText, double& aValue) {
  std::string_view S = Trim(aText);
  if (!S.empty() && S.front() == '+') {
    S.remove_prefix(1);
    if (!S.empty() && S.front() == '-') return false;
  }
  if (S.empty()) return false;
  auto [Ptr, Ec] = std::from_chars(S.data(), S.data() + S.size(), aValue);
  if (Ptr != S.data() + S.size()) return false;
  if (Ec == std::errc::result_out_of_range) {
    const bool Negative = S.front() == '-';
    if (!BelowOne(Negative ? S.substr(1) : S)) return false;
    aValue = Negative ? -0.0 : 0.0;
    return true;
  }
  return Ec == std::errc();
}

// A whole text as a 64-bit integer; the text of a number with a fraction or an exponent is
// rounded to the nearest integer (halves to even).
bool TextToInt64(std::string_view aText, int64_t& aValue) {
  std::string_view S = Trim(aText);
  std::string_view Digits = S;
  if (!Digits.empty() && Digits.front() == '+') {
    Digits.remove_prefix(1);
    if (!Digits.empty() && Digits.front() == '-') return false;
  }
  if (!Digits.empty()) {
    auto [Ptr, Ec] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), aValue);
    if (Ec == std::errc() && Ptr == Digits.data() + Digits.size()) return true;
  }
  double D;
  if (!TextToDouble(S, D) || !std::isfinite(D)) return false;
  D = std::nearbyint(D);
  if (D < -9223372036854775808.0 || D >= 9223372036854775808.0) return false;
  aValue = static_cast<int64_t>(D);
  return true;
}

bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = static_cast<char>(X + 32);
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y + 32);
    if (X != Y) return false;
  }
  return true;
}

// Appends a finite double in the general format: 15 significant digits, trailing zeros dropped,
// fixed notation for 1E-4 <= |v| < 1E15, else d.dddE[-]x.
void AppendFloat(std::string& aOut, double aValue) {
  char Buf[64];
  auto [End, Ec] = std::to_chars(Buf, Buf + sizeof(Buf), aValue, std::chars_format::general, 15);
  (void)Ec;
  char* E = static_cast<char*>(std::memchr(Buf, 'e', static_cast<size_t>(End - Buf)));
  if (!E) {
    aOut.append(Buf, End);
    return;
  }
  aOut.append(Buf, E);
  aOut += 'E';
  const char* P = E + 1;
  if (*P == '-') aOut += '-';
  if (*P == '+' || *P == '-') ++P;
  while (P < End - 1 && *P == '0') ++P;
  aOut.append(P, static_cast<size_t>(End - P));
}

void AppendValueText(std::string& aOut, const TklvJSONValue::TData& aData) {
  switch (aData.index()) {
  case 1: aOut += std::get<1>(aData); break;
  case 2: {
    char Buf[16];
    auto R = std::to_chars(Buf, Buf + sizeof(Buf), std::get<2>(aData));
    aOut.append(Buf, R.ptr);
    break;
  }
  case 3: {
    char Buf[24];
    auto R = std::to_chars(Buf, Buf + sizeof(Buf), std::get<3>(aData));
    aOut.append(Buf, R.ptr);
    break;
  }
  case 4: {
    double D = std::get<4>(aData);
    if (std::isnan(D))
      aOut += "NAN";
    else if (std::isinf(D))
      aOut += D < 0 ? "-INF" : "INF";
    else
      AppendFloat(aOut, D);
    break;
  }
  case 5: aOut += std::get<5>(aData) ? "true" : "false"; break;
  default: break;
  }
}

} // namespace

std::string FloatToJSON(double aValue) {
  if (!std::isfinite(aValue)) return "null";
  std::string Result;
  AppendFloat(Result, aValue);
  return Result;
}

const std::string& TklvJSONValue::StringRef() const {
  if (const auto* S = std::get_if<std::string>(&FData)) return *S;
  return kEmptyString;
}

std::string TklvJSONValue::AsString() const {
  if (const auto* S = std::get_if<std::string>(&FData)) return *S;
  std::string Result;
  AppendValueText(Result, FData);
  return Result;
}

int64_t TklvJSONValue::AsInt64() const {
  switch (FData.index()) {
  case 0: return 0;
  case 1: {
    int64_t V;
    if (!TextToInt64(std::get<1>(FData), V)) CannotConvert(FData, "Int64");
    return V;
  }
  case 2: return std::get<2>(FData);
  case 3: return std::get<3>(FData);
  case 4: {
    double D = std::get<4>(FData);
    if (!std::isfinite(D) || D < -9223372036854775808.0 || D >= 9223372036854775808.0) CannotConvert(FData, "Int64");
    return static_cast<int64_t>(std::nearbyint(D));
  }
  default: return std::get<5>(FData) ? 1 : 0;
  }
}

int32_t TklvJSONValue::AsInteger() const {
  int64_t V = AsInt64();
  if (V < std::numeric_limits<int32_t>::min() || V > std::numeric_limits<int32_t>::max())
    CannotConvert(FData, "Integer");
  return static_cast<int32_t>(V);
}

double TklvJSONValue::AsDouble() const {
  switch (FData.index()) {
  case 0: return 0;
  case 1: {
    double D;
    if (!TextToDouble(std::get<1>(FData), D)) CannotConvert(FData, "Double");
    return D;
  }
  case 2: return std::get<2>(FData);
  case 3: return static_cast<double>(std::get<3>(FData));
  case 4: return std::get<4>(FData);
  default: return std::get<5>(FData) ? 1 : 0;
  }
}

bool TklvJSONValue::AsBoolean() const {
  switch (FData.index()) {
  case 0: return false;
  case 1: {
    const std::string& S = std::get<1>(FData);
    std::string_view T = Trim(S);
    if (SameTextAscii(T, "true")) return true;
    if (SameTextAscii(T, "false")) return false;
    double D;
    if (!TextToDouble(T, D)) CannotConvert(FData, "Boolean");
    return D != 0;
  }
  case 2: return std::get<2>(FData) != 0;
  case 3: return std::get<3>(FData) != 0;
  case 4: return std::get<4>(FData) != 0;
  default: return std::get<5>(FData);
  }
}

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

// Documents nested deeper than this end the parse like any other fault; no real reply comes
// near it, and it keeps hostile input from exhausting the stack.
constexpr int kMaxDepth = 512;

// The memory of the arenas comes in blocks of 64 KiB (more for a single large piece) and goes back
// to a small process-wide cache when an arena is freed, for the next read. Left to the C library,
// the memory of a large read is returned to the system when it is freed and every following read
// faults it in afresh, which costs more than the read itself.
constexpr size_t kBlockSize = size_t{64} << 10;
constexpr size_t kCacheLimit = size_t{16} << 20;
constexpr size_t kMaxLargeBlocks = 8;

class TklvJSONBlockCache {
public:
  // A block of at least aSize bytes; aSize becomes its actual size. Blocks below kBlockSize come
  // straight from the heap and are not cached: a small text keeps its arena small.
  void* Get(size_t& aSize) {
    if (aSize < kBlockSize) return ::operator new(aSize);
    aSize = aSize == kBlockSize ? kBlockSize : (aSize + 4095) / 4096 * 4096;
    {
      std::lock_guard<std::mutex> Lock(FLock);
      if (aSize == kBlockSize) {
        if (FSmall) {
          void* Result = FSmall;
          FSmall = *static_cast<void**>(FSmall);
          FBytes -= kBlockSize;
          return Result;
        }
      } else {
        for (size_t I = 0; I < FLargeCount; ++I) {
          if (FLarge[I].Size >= aSize && FLarge[I].Size / 2 <= aSize) {
            void* Result = FLarge[I].Block;
            aSize = FLarge[I].Size;
            FBytes -= aSize;
            FLarge[I] = FLarge[--FLargeCount];
            return Result;
          }
        }
      }
    }
    return ::operator new(aSize);
  }

  void Put(void* aBlock, size_t aSize) {
    if (aSize >= kBlockSize) {
      std::lock_guard<std::mutex> Lock(FLock);
      if (FBytes + aSize <= kCacheLimit) {
        if (aSize == kBlockSize) {
          *static_cast<void**>(aBlock) = FSmall;
          FSmall = aBlock;
          FBytes += aSize;
          return;
        }
        if (FLargeCount < kMaxLargeBlocks) {
          FLarge[FLargeCount++] = {aBlock, aSize};
          FBytes += aSize;
          return;
        }
      }
    }
    ::operator delete(aBlock);
  }

  // Never destroyed: arenas may be freed while the program ends.
  static TklvJSONBlockCache& Instance() {
    static auto* Cache = new TklvJSONBlockCache;
    return *Cache;
  }

private:
  struct Large {
    void* Block;
    size_t Size;
  };
  std::mutex FLock;
  void* FSmall = nullptr;
  Large FLarge[kMaxLargeBlocks] = {};
  size_t FLargeCount = 0;
  size_t FBytes = 0;
};

// A pool of objects of one type, carved from blocks. The objects are destroyed with the pool.
template <typename T>
class TklvJSONPool {
public:
  // Chunks start at aFirstChunk bytes and double up to kBlockSize.
  explicit TklvJSONPool(size_t aFirstChunk) : FNextChunk(aFirstChunk) {}
  TklvJSONPool(const TklvJSONPool&) = delete;
  TklvJSONPool& operator=(const TklvJSONPool&) = delete;
  ~TklvJSONPool() {
    // Every chunk but the newest is full.
    T* Used = FPos;
    while (FChunks) {
      Chunk* Next = FChunks->Next;
      T* First = FChunks->Items();
      while (Used != First) {
        --Used;
        Used->T::~T();
      }
      TklvJSONBlockCache::Instance().Put(FChunks, FChunks->Size);
      FChunks = Next;
      if (FChunks) Used = FChunks->Items() + FChunks->Capacity();
    }
  }

  // Room for one object; Commit() once it is constructed there.
  void* Slot() {
    if (FPos == FEnd) NewChunk();
    return FPos;
  }
  void Commit() { ++FPos; }

private:
  struct Chunk {
    Chunk* Next;
    size_t Size;
    T* Items() { return reinterpret_cast<T*>(reinterpret_cast<char*>(this) + kHeader); }
    size_t Capacity() const { return (Size - kHeader) / sizeof(T); }
  };
  static constexpr size_t kHeader = (sizeof(Chunk) + alignof(T) - 1) / alignof(T) * alignof(T);

  void NewChunk() {
    size_t Size = std::max(FNextChunk, kHeader + 4 * sizeof(T));
    FNextChunk = std::min(FNextChunk * 2, kBlockSize);
    auto* C = static_cast<Chunk*>(TklvJSONBlockCache::Instance().Get(Size));
    C->Next = FChunks;
    C->Size = Size;
    FChunks = C;
    FPos = C->Items();
    FEnd = FPos + C->Capacity();
  }

  Chunk* FChunks = nullptr;
  T* FPos = nullptr;
  T* FEnd = nullptr;
  size_t FNextChunk;
};

} // namespace

// One item as read: its name and value are views into the arena's copy of the text (or, for the
// literals, into static text); an object or array has its nested document instead of a value.
struct TklvJSONEntry {
  const char* Name;
  union {
    const char* Text;
    TklvJSON* Nested;
  } Value;
  uint32_t NameLength;
  uint32_t ValueLength;
  TklvJSONtype Type;
};

// The items and nested documents read from one text, with a copy of the text. They live as long
// as the arena, which is shared: by the document the text was read into and by every handle given
// out for one of them (an aliasing handle). Reading records items compactly; they are built, in
// the arena and without a count of their own, when their document is first used, and dropping the
// document frees them a chunk at a time.
class TklvJSONArena : public std::enable_shared_from_this<TklvJSONArena> {
public:
  explicit TklvJSONArena(std::string_view aText)
      : FDocuments(std::clamp<size_t>(aText.size() / 2, 512, kBlockSize)),
        FItems(std::clamp<size_t>(aText.size() * 4, 1024, kBlockSize)),
        FNextBlock(std::clamp<size_t>(aText.size() * 2, 512, kBlockSize)) {
    char* Copy = static_cast<char*>(Allocate(aText.size() + 1, 1));
    if (!aText.empty()) std::memcpy(Copy, aText.data(), aText.size());
    Copy[aText.size()] = 0;
    FText = std::string_view(Copy, aText.size());
  }
  TklvJSONArena(const TklvJSONArena&) = delete;
  TklvJSONArena& operator=(const TklvJSONArena&) = delete;
  ~TklvJSONArena() {
    while (FBlocks) {
      Block* Next = FBlocks->Next;
      TklvJSONBlockCache::Instance().Put(FBlocks, FBlocks->Size);
      FBlocks = Next;
    }
  }

  // The arena's copy of the text.
  std::string_view Text() const { return FText; }

  // Room for aCount entries, freed with the arena.
  TklvJSONEntry* NewEntries(size_t aCount) {
    return static_cast<TklvJSONEntry*>(Allocate(aCount * sizeof(TklvJSONEntry), alignof(TklvJSONEntry)));
  }

  // Guards building items: documents of one arena may be used by different threads.
  std::mutex& BuildLock() { return FBuildLock; }

  TklvObjectJSON* NewItem(std::string_view aName, TklvJSONtype aType, std::string_view aValue) {
    auto* Item = new (FItems.Slot()) TklvObjectJSON(this, aName, aType, aValue);
    FItems.Commit();
    return Item;
  }
  TklvObjectJSON* NewItem(std::string_view aName, TklvJSONtype aType) {
    auto* Item = new (FItems.Slot()) TklvObjectJSON(this, aName, aType);
    FItems.Commit();
    return Item;
  }
  TklvJSON* NewDocument() {
    auto* Doc = new (FDocuments.Slot()) TklvJSON();
    Doc->FHome = this;
    FDocuments.Commit();
    return Doc;
  }

  // An empty document or item made after the read for a document or item of this arena; it lives
  // here too, so that it holds the other items of the read without a count, as they hold each
  // other: a counted handle there would keep the arena alive for ever. Other threads may be
  // building items of this arena meanwhile, hence the lock.
  TklvJSON* AddDocument() {
    std::lock_guard<std::mutex> Lock(FBuildLock);
    return NewDocument();
  }
  TklvObjectJSON* AddItem(std::string_view aName) {
    std::lock_guard<std::mutex> Lock(FBuildLock);
    return NewItem(aName, TklvJSONtype::klvJSONUndefined);
  }

  // A counted handle for a stored one: a handle stored without a count gets one on the arena its
  // item lives in.
  static IklvObjectJSON Counted(const IklvObjectJSON& aItem) {
    if (aItem && aItem.use_count() == 0 && aItem->FHome)
      return IklvObjectJSON(aItem->FHome->shared_from_this(), aItem.get());
    return aItem;
  }
  static IklvJSON Counted(const IklvJSON& aDoc) {
    if (aDoc && aDoc.use_count() == 0 && aDoc->FHome) return IklvJSON(aDoc->FHome->shared_from_this(), aDoc.get());
    return aDoc;
  }
  // A handle without a count for an object that lives at least as long as its holder.
  template <typename T>
  static std::shared_ptr<T> Uncounted(T* aObject) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), aObject);
  }

private:
  struct Block {
    Block* Next;
    size_t Size;
  };
  static constexpr size_t kBlockHeader = 16;
  static_assert(sizeof(Block) <= kBlockHeader && alignof(TklvJSONEntry) <= kBlockHeader);

  // aSize bytes aligned to aAlign (at most 16), freed with the arena. A piece that does not fit
  // the current block gets a new one; a piece larger than a block gets a block of its own and
  // keeps the current one.
  void* Allocate(size_t aSize, size_t aAlign) {
    if (FPos) {
      const size_t Pad = (aAlign - reinterpret_cast<uintptr_t>(FPos) % aAlign) % aAlign;
      if (static_cast<size_t>(FEnd - FPos) >= Pad + aSize) {
        char* At = FPos + Pad;
        FPos = At + aSize;
        return At;
      }
    }
    // The text gets a block of its own size; the entries get growing blocks.
    size_t Size = kBlockHeader + aSize;
    if (FText.data()) {
      Size = std::max(Size, FNextBlock);
      FNextBlock = std::min(FNextBlock * 2, kBlockSize);
    }
    auto* B = static_cast<Block*>(TklvJSONBlockCache::Instance().Get(Size));
    B->Size = Size;
    B->Next = FBlocks;
    FBlocks = B;
    char* Start = reinterpret_cast<char*>(B) + kBlockHeader;
    if (Size - kBlockHeader - aSize >= static_cast<size_t>(FEnd - FPos)) {
      FPos = Start + aSize;
      FEnd = reinterpret_cast<char*>(B) + Size;
    }
    return Start;
  }

  std::string_view FText;
  // The documents and items refer to each other without counts, so the order in which the two
  // pools are destroyed does not matter.
  TklvJSONPool<TklvJSON> FDocuments;
  TklvJSONPool<TklvObjectJSON> FItems;
  Block* FBlocks = nullptr;
  char* FPos = nullptr;
  char* FEnd = nullptr;
  size_t FNextBlock;
  std::mutex FBuildLock;
};

// ---------------------------------------------------------------------------------------------
// Items

TklvObjectJSON::TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType,
                               std::string_view aValue)
    : FName(aName), FHome(aHome), FJSONType(aType) {
  FValue.FData.emplace<std::string>(aValue);
}

TklvObjectJSON::TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType)
    : FName(aName), FHome(aHome), FJSONType(aType) {}

TklvObjectJSON::~TklvObjectJSON() = default;

TklvJSONValue TklvObjectJSON::Value() const {
  if (FJSONType == TklvJSONtype::klvJSONObject) {
    if (!FJSONObject) return TklvJSONValue(std::string("{}"));
    return TklvJSONValue(FJSONObject->Text());
  }
  if (FJSONType == TklvJSONtype::klvJSONList) {
    if (!FJSONObject) return TklvJSONValue(std::string("[]"));
    // Read arrays are marked already; marking only when needed keeps this a reader for them.
    if (!FJSONObject->IsArray()) FJSONObject->SetIsArray(true);
    return TklvJSONValue(FJSONObject->Text());
  }
  return FValue;
}

std::string TklvObjectJSON::AsString() const {
  if (FJSONType == TklvJSONtype::klvJSONObject || FJSONType == TklvJSONtype::klvJSONList) return Value().AsString();
  return FValue.AsString();
}
int32_t TklvObjectJSON::AsInteger() const { return Value().AsInteger(); }
int64_t TklvObjectJSON::AsInt64() const { return Value().AsInt64(); }
double TklvObjectJSON::AsDouble() const {
  if (FJSONType == TklvJSONtype::klvJSONObject || FJSONType == TklvJSONtype::klvJSONList) return Value().AsDouble();
  return FValue.AsDouble();
}
bool TklvObjectJSON::AsBoolean() const { return Value().AsBoolean(); }

IklvJSON TklvObjectJSON::JSONObject() {
  if (!FJSONObject) {
    FJSONObject = NewNested();
    if (FJSONType != TklvJSONtype::klvJSONList) FJSONType = TklvJSONtype::klvJSONObject;
  }
  return TklvJSONArena::Counted(FJSONObject);
}

IklvJSON TklvObjectJSON::NewNested() const {
  if (FHome) return TklvJSONArena::Uncounted(FHome->AddDocument());
  return std::make_shared<TklvJSON>();
}

IklvJSON TklvObjectJSON::NestedJSON() const { return TklvJSONArena::Counted(FJSONObject); }

void TklvObjectJSON::SetJSONObject(IklvJSON aValue) {
  // A document of this item's own arena is held without a count: a count would keep the arena,
  // and with it this item, alive for ever.
  if (aValue && FHome && aValue->FHome == FHome)
    FJSONObject = TklvJSONArena::Uncounted(aValue.get());
  else
    FJSONObject = std::move(aValue);
}

int TklvObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

IklvObjectJSON TklvObjectJSON::GetNode(std::string_view aName) {
  if (!FJSONObject) JSONObject();
  return FJSONObject->GetNode(aName);
}
void TklvObjectJSON::SetNode(std::string_view aName, IklvObjectJSON aValue) {
  if (!FJSONObject) JSONObject();
  FJSONObject->SetNode(aName, std::move(aValue));
}
IklvObjectJSON TklvObjectJSON::GetItem(int aIndex) {
  if (!FJSONObject) JSONObject();
  return FJSONObject->GetItem(aIndex);
}
void TklvObjectJSON::SetItem(int aIndex, IklvObjectJSON aValue) {
  if (!FJSONObject) JSONObject();
  FJSONObject->SetItem(aIndex, std::move(aValue));
}

// Reads JSON text by index into a document. Every routine returns false on the first fault,
// which ends the whole parse; what was appended before stays. The items of the document being
// read wait on a stack and move into their document, allocated once, when it ends.
class TklvJSONParser {
public:
  // Reads the arena's copy of the text.
  explicit TklvJSONParser(TklvJSONArena& aArena)
      : P(aArena.Text().data()), End(aArena.Text().data() + aArena.Text().size()), Arena(aArena) {
    Stack.reserve(256);
  }
  TklvJSONParser(const TklvJSONParser&) = delete;
  TklvJSONParser& operator=(const TklvJSONParser&) = delete;

  void ReadDocument(TklvJSON& aDoc, bool aArray) {
    if (aArray)
      ParseArray(aDoc, 1);
    else
      ParseObject(aDoc, 1);
  }

private:
  const char* P;
  const char* End;
  TklvJSONArena& Arena;
  std::vector<TklvJSONEntry> Stack;

  // Moves the items from aMark up into aDoc, to be built when aDoc is first used.
  void Finish(TklvJSON& aDoc, size_t aMark) {
    const size_t Count = Stack.size() - aMark;
    if (Count == 0) return;
    TklvJSONEntry* Entries = Arena.NewEntries(Count);
    std::memcpy(static_cast<void*>(Entries), Stack.data() + aMark, Count * sizeof(TklvJSONEntry));
    aDoc.FPending = Entries;
    aDoc.FPendingCount.store(Count, std::memory_order_relaxed);
    Stack.resize(aMark);
  }

  // False for a name or value of 4 GiB or more, which the entries cannot hold; that ends the
  // parse like any other fault.
  bool Push(std::string_view aName, TklvJSONtype aType, std::string_view aValue) {
    if ((aName.size() | aValue.size()) > UINT32_MAX) return false;
    TklvJSONEntry& E = Stack.emplace_back();
    E.Name = aName.data();
    E.NameLength = static_cast<uint32_t>(aName.size());
    E.Value.Text = aValue.data();
    E.ValueLength = static_cast<uint32_t>(aValue.size());
    E.Type = aType;
    return true;
  }

  void SkipBlanks() {
    while (P < End) {
      char C = *P;
      if (C == ' ' || C == '\n' || C == '\r' || C == '\t' || C == '\f') {
        ++P;
      } else if (C == '#') {
        const void* Lf = std::memchr(P, '\n', static_cast<size_t>(End - P));
        P = Lf ? static_cast<const char*>(Lf) : End;
      } else {
        break;
      }
    }
  }

  // P is on the opening quote. On success aText is the raw text between the quotes and P is
  // past the closing quote. An escape "\u" takes the backslash, the u and four more characters;
  // any other escape takes two.
  bool ReadString(std::string_view& aText) {
    const char* Start = P + 1;
    const char* Q = Start;
    for (;;) {
      Q = FindQuoteOrBackslash(Q, End);
      if (Q >= End) return false;
      if (*Q == '"') break;
      if (End - Q < 2) return false;
      if (Q[1] == 'u') {
        if (End - Q < 6) return false;
        Q += 6;
      } else {
        Q += 2;
      }
    }
    aText = std::string_view(Start, static_cast<size_t>(Q - Start));
    P = Q + 1;
    return true;
  }

  // The first '"' or '\\' in [aFrom, aEnd), or aEnd.
  static const char* FindQuoteOrBackslash(const char* aFrom, const char* aEnd) {
#if defined(__SSE2__)
    const __m128i Quote = _mm_set1_epi8('"');
    const __m128i Backslash = _mm_set1_epi8('\\');
    while (aEnd - aFrom >= 16) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aFrom));
      const int Mask =
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Chunk, Quote), _mm_cmpeq_epi8(Chunk, Backslash)));
      if (Mask) return aFrom + __builtin_ctz(static_cast<unsigned>(Mask));
      aFrom += 16;
    }
#endif
    while (aFrom < aEnd && *aFrom != '"' && *aFrom != '\\') ++aFrom;
    return aFrom;
  }

  bool ReadNumber() {
    if (*P == '+' || *P == '-') ++P;
    const char* Digits = P;
    while (P < End && static_cast<unsigned char>(*P - '0') < 10) ++P;
    if (P == Digits) return false;
    if (P < End && *P == '.') {
      Digits = ++P;
      while (P < End && static_cast<unsigned char>(*P - '0') < 10) ++P;
      if (P == Digits) return false;
    }
    if (P < End && (*P == 'e' || *P == 'E')) {
      ++P;
      if (P < End && (*P == '+' || *P == '-')) ++P;
      Digits = P;
      while (P < End && static_cast<unsigned char>(*P - '0') < 10) ++P;
      if (P == Digits) return false;
    }
    return true;
  }

  bool ReadLiteral(const char* aLower, size_t aLength) {
    if (static_cast<size_t>(End - P) < aLength) return false;
    for (size_t I = 0; I < aLength; ++I) {
      char C = P[I];
      if (C >= 'A' && C <= 'Z') C = static_cast<char>(C + 32);
      if (C != aLower[I]) return false;
    }
    P += aLength;
    return true;
  }

  // Reads one value named aName onto the stack, at nesting level aDepth.
  bool ParseValue(std::string_view aName, int aDepth) {
    if (P >= End) return false;
    const char* Start = P;
    switch (*P) {
    case '"': {
      std::string_view Text;
      if (!ReadString(Text)) return false;
      return Push(aName, TklvJSONtype::klvJSONString, Text);
    }
    case '+': case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
    case '8': case '9':
      if (!ReadNumber()) return false;
      return Push(aName, TklvJSONtype::klvJSONNumber, std::string_view(Start, static_cast<size_t>(P - Start)));
    case 't': case 'T':
      if (!ReadLiteral("true", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "true");
    case 'f': case 'F':
      if (!ReadLiteral("false", 5)) return false;
      return Push(aName, TklvJSONtype::klvJSONBoolean, "false");
    case 'n': case 'N':
      if (!ReadLiteral("null", 4)) return false;
      return Push(aName, TklvJSONtype::klvJSONNull, "null");
    case '[':
    case '{': {
      if (aDepth >= kMaxDepth) return false;
      const bool IsArray = *P == '[';
      TklvJSON& Nested = *Arena.NewDocument();
      bool Ok;
      if (IsArray) {
        Nested.FIsArray = true;
        Ok = ParseArray(Nested, aDepth + 1);
      } else {
        Ok = ParseObject(Nested, aDepth + 1);
      }
      // The nested item is kept also when its contents end in a fault.
      if (!Push(aName, IsArray ? TklvJSONtype::klvJSONList : TklvJSONtype::klvJSONObject, {})) return false;
      Stack.back().Value.Nested = &Nested;
      return Ok;
    }
    default: return false;
    }
  }

  bool ParseObject(TklvJSON& aDoc, int aDepth) {
    SkipBlanks();
    if (P >= End || *P != '{') return false;
    ++P;
    const size_t Mark = Stack.size();
    bool Ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == '}') {
        ++P;
        Ok = true;
        break;
      }
      if (*P != '"') break;
      std::string_view Name;
      if (!ReadString(Name)) break;
      SkipBlanks();
      if (P >= End || *P != ':') break;
      ++P;
      SkipBlanks();
      if (!ParseValue(Name, aDepth)) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, Mark);
    return Ok;
  }

  bool ParseArray(TklvJSON& aDoc, int aDepth) {
    if (P >= End || *P != '[') return false;
    ++P;
    const size_t Mark = Stack.size();
    bool Ok = false;
    for (;;) {
      SkipBlanks();
      if (P >= End) break;
      if (*P == ']') {
        ++P;
        Ok = true;
        break;
      }
      if (!ParseValue(std::string_view(), aDepth)) break;
      SkipBlanks();
      if (P < End && *P == ',') ++P;
    }
    Finish(aDoc, Mark);
    return Ok;
  }
};

// ---------------------------------------------------------------------------------------------
// Documents

TklvJSON::~TklvJSON() { Clear(); }

IklvObjectJSON TklvJSON::Shared(const IklvObjectJSON& aItem) { return TklvJSONArena::Counted(aItem); }

bool TklvJSON::HoldsArenaOf(const TklvObjectJSON& aItem) const {
  return aItem.FHome && (aItem.FHome == FHome || aItem.FHome == FOwnArena.get());
}

void TklvJSON::BuildPending() const {
  TklvJSONArena& Arena = FOwnArena ? *FOwnArena : *FHome;
  // One lock per arena serves every document of the read: the items come from the arena's pool,
  // and a reader that finds another thread building waits here, then finds the count at 0.
  std::lock_guard<std::mutex> Lock(Arena.BuildLock());
  const size_t Pending = FPendingCount.load(std::memory_order_relaxed);
  if (Pending == 0) return;
  TItems Built;
  Built.reserve(Pending);
  for (const TklvJSONEntry* E = FPending; E != FPending + Pending; ++E) {
    const std::string_view Name(E->Name, E->NameLength);
    TklvObjectJSON* Item;
    if (E->Type == TklvJSONtype::klvJSONObject || E->Type == TklvJSONtype::klvJSONList) {
      Item = Arena.NewItem(Name, E->Type);
      Item->FJSONObject = TklvJSONArena::Uncounted(E->Value.Nested);
    } else {
      Item = Arena.NewItem(Name, E->Type, std::string_view(E->Value.Text, E->ValueLength));
    }
    Built.push_back(TklvJSONArena::Uncounted(Item));
  }
  FItems = std::move(Built);
  // FPending stays: a writer on another thread may still be walking the entries.
  FPendingCount.store(0, std::memory_order_release);
}

TklvJSON::TItems TklvJSON::Items() const {
  Materialize();
  TItems Result;
  Result.reserve(FItems.size());
  for (const auto& Item : FItems) Result.push_back(Shared(Item));
  return Result;
}

IklvObjectJSON TklvJSON::GetNode(std::string_view aName) const {
  Materialize();
  for (const auto& Item : FItems)
    if (Item && Item->FName == aName) return Shared(Item);
  return nullptr;
}

void TklvJSON::SetNode(std::string_view aName, IklvObjectJSON aValue) {
  if (!aValue) return;
  Materialize();
  for (auto& Item : FItems) {
    if (Item && Item->FName == aName) {
      Item = HoldsArenaOf(*aValue) ? TklvJSONArena::Uncounted(aValue.get()) : std::move(aValue);
      return;
    }
  }
}

IklvObjectJSON TklvJSON::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  Materialize();
  return Shared(FItems[static_cast<size_t>(aIndex)]);
}

void TklvJSON::SetItem(int aIndex, IklvObjectJSON aValue) {
  if (!aValue || aIndex < 0 || aIndex >= Count()) return;
  Materialize();
  FItems[static_cast<size_t>(aIndex)] =
      HoldsArenaOf(*aValue) ? TklvJSONArena::Uncounted(aValue.get()) : std::move(aValue);
}

void TklvJSON::Clear() {
  // Last to first; an item still held elsewhere lives on.
  while (!FItems.empty()) FItems.pop_back();
  FPending = nullptr;
  FPendingCount.store(0, std::memory_order_relaxed);
  // No item of the last read is held any longer.
  FOwnArena.reset();
}

IklvObjectJSON TklvJSON::Add(std::string_view aName, TklvJSONValue aValue, TklvJSONtype aType,
                             std::string_view aText) {
  // Names are compared in the form they are stored in.
  std::string EscapedName;
  if (FEscapeStrings) {
    EscapeJSONText(aName, EscapedName, true);
    aName = EscapedName;
  }
  Materialize();
  IklvObjectJSON Item;
  for (const auto& Existing : FItems) {
    if (Existing && Existing->FName == aName) {
      Item = Existing;
      break;
    }
  }
  const bool IsNew = !Item;
  if (IsNew) {
    // A document of a read keeps its new items in the read's arena (see AddItem).
    if (FHome) {
      Item = TklvJSONArena::Uncounted(FHome->AddItem(aName));
    } else {
      Item = std::make_shared<TklvObjectJSON>();
      Item->FName.assign(aName.data(), aName.size());
    }
  }
  // The new value is complete before the item changes: aText may be the item's own stored text,
  // or lie in the nested document that the new value replaces.
  TklvJSONValue Value;
  IklvJSON Nested;
  bool Quoted = true;
  switch (aType) {
  case TklvJSONtype::klvJSONObject:
  case TklvJSONtype::klvJSONList:
    Nested = Item->NewNested();
    if (!aText.empty()) Nested->Read(aText);
    break;
  case TklvJSONtype::klvJSONString:
    if (FEscapeStrings) {
      std::string Escaped;
      EscapeJSONText(aText, Escaped, true);
      Value = TklvJSONValue(std::move(Escaped));
    } else {
      Value = TklvJSONValue(aText);
    }
    Quoted = aText.empty() || (aText.front() != '{' && aText.front() != '[');
    break;
  case TklvJSONtype::klvJSONNull: Value = TklvJSONValue(std::string()); break;
  default: Value = std::move(aValue); break;
  }
  // An existing member takes the new kind and value in its place.
  Item->FJSONType = aType;
  Item->FQuoted = Quoted;
  Item->FValue = std::move(Value);
  Item->FJSONObject = std::move(Nested);
  if (IsNew) FItems.push_back(Item);
  return Shared(Item);
}

IklvObjectJSON TklvJSON::AddPair(std::string_view aName, std::string_view aValue) {
  return Add(aName, {}, TklvJSONtype::klvJSONString, aValue);
}
IklvObjectJSON TklvJSON::AddPair(std::string_view aName, int32_t aValue) {
  return Add(aName, aValue, TklvJSONtype::klvJSONNumber);
}
IklvObjectJSON TklvJSON::AddPair(std::string_view aName, int64_t aValue) {
  return Add(aName, aValue, TklvJSONtype::klvJSONNumber);
}
IklvObjectJSON TklvJSON::AddPair(std::string_view aName, double aValue) {
  return Add(aName, aValue, TklvJSONtype::klvJSONNumber);
}
IklvObjectJSON TklvJSON::AddPair(std::string_view aName, bool aValue) {
  return Add(aName, TklvJSONValue(std::string(aValue ? "true" : "false")), TklvJSONtype::klvJSONBoolean);
}
IklvObjectJSON TklvJSON::AddPair(std::string_view aName) { return Add(aName, {}, TklvJSONtype::klvJSONNull); }
IklvObjectJSON TklvJSON::AddObject(std::string_view aName, std::string_view aValue) {
  return Add(aName, {}, TklvJSONtype::klvJSONObject, aValue);
}
IklvObjectJSON TklvJSON::AddArray(std::string_view aName, std::string_view aValue) {
  return Add(aName, {}, TklvJSONtype::klvJSONList, aValue);
}

void TklvJSON::Read(std::string_view aText) {
  // The arena copies the text before Clear drops the old items: aText may lie in them, so only
  // the copy is read from here on.
  auto Arena = std::make_shared<TklvJSONArena>(aText);
  Clear();
  FIsArray = false;
  FOwnArena = std::move(Arena);
  const std::string_view Text = FOwnArena->Text();
  TklvJSONParser Parser(*FOwnArena);
  if (!Text.empty() && Text.front() == '[') {
    FIsArray = true;
    Parser.ReadDocument(*this, true);
  } else {
    Parser.ReadDocument(*this, false);
  }
  if (FPendingCount.load(std::memory_order_relaxed) == 0) FOwnArena.reset();
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Appends aItems value-only or as members, a comma between two items unless the text so far
// already ends with one. An item that writes nothing leaves no comma behind.
template <typename WriteItem>
void AppendItems(const TklvJSON::TItems& aItems, std::string& aOut, WriteItem&& aWrite) {
  const size_t Start = aOut.size();
  for (const auto& Item : aItems) {
    if (!Item) continue;
    const size_t Before = aOut.size();
    bool Comma = false;
    if (Before > Start && aOut.back() != ',') {
      aOut += ',';
      Comma = true;
    }
    const size_t AfterComma = aOut.size();
    aWrite(*Item);
    if (Comma && aOut.size() == AfterComma) aOut.resize(Before);
  }
}

} // namespace

void TklvJSON::WriteMembers(bool aValueOnly, std::string& aOut) const {
  // Items not built yet are written from their entries, as GetItemText writes them once built
  // (read items always write something, so no comma needs taking back). A class that writes
  // items its own way gets them built.
  const size_t Pending = FPendingCount.load(std::memory_order_acquire);
  if (Pending && typeid(*this) == typeid(TklvJSON)) {
    for (const TklvJSONEntry* E = FPending; E != FPending + Pending; ++E) {
      if (E != FPending) aOut += ',';
      if (!aValueOnly) {
        aOut += '"';
        aOut.append(E->Name, E->NameLength);
        aOut += "\":";
      }
      switch (E->Type) {
      case TklvJSONtype::klvJSONObject: E->Value.Nested->WriteText(aOut); break;
      case TklvJSONtype::klvJSONList:
        aOut += '[';
        E->Value.Nested->WriteMembers(true, aOut);
        aOut += ']';
        break;
      case TklvJSONtype::klvJSONString:
        // The text between the quotes as read: it never begins with a quote.
        aOut += '"';
        aOut.append(E->Value.Text, E->ValueLength);
        aOut += '"';
        break;
      default: aOut.append(E->Value.Text, E->ValueLength); break;
      }
    }
    return;
  }
  Materialize();
  AppendItems(FItems, aOut, [&](const TklvObjectJSON& Item) { GetItemText(Item, aValueOnly, aOut); });
}

void TklvJSON::WriteText(std::string& aOut) const {
  aOut += FIsArray ? '[' : '{';
  WriteMembers(FIsArray, aOut);
  aOut += FIsArray ? ']' : '}';
}

std::string TklvJSON::Text() const {
  std::string Result;
  // A document written back after a read comes out about as long as the text it was read from;
  // reserving that once spares the large text its repeated growth.
  if (FOwnArena) Result.reserve(FOwnArena->Text().size() + 2);
  WriteText(Result);
  return Result;
}

void TklvJSON::GetItemText(const TklvObjectJSON& aItem, bool aValueOnly, std::string& aOut) const {
  auto Key = [&] {
    aOut += '"';
    aOut += aItem.FName;
    aOut += "\":";
  };
  switch (aItem.FJSONType) {
  case TklvJSONtype::klvJSONObject:
    if (!aValueOnly) Key();
    if (aItem.FJSONObject)
      aItem.FJSONObject->WriteText(aOut);
    else
      aOut += "{}";
    break;
  case TklvJSONtype::klvJSONList:
    if (!aValueOnly) Key();
    aOut += '[';
    if (aItem.FJSONObject) aItem.FJSONObject->WriteMembers(true, aOut);
    aOut += ']';
    break;
  case TklvJSONtype::klvJSONString: {
    if (!aValueOnly) Key();
    const TklvJSONValue::TData& Data = aItem.FValue.Data();
    if (const auto* S = std::get_if<std::string>(&Data)) {
      if (aItem.FQuoted && (S->empty() || S->front() != '"')) {
        aOut += '"';
        aOut += *S;
        aOut += '"';
      } else {
        aOut += *S;
      }
    } else {
      std::string Text = aItem.FValue.AsString();
      if (aItem.FQuoted && (Text.empty() || Text.front() != '"')) {
        aOut += '"';
        aOut += Text;
        aOut += '"';
      } else {
        aOut += Text;
      }
    }
    break;
  }
  case TklvJSONtype::klvJSONNumber: {
    if (!aValueOnly) Key();
    const TklvJSONValue::TData& Data = aItem.FValue.Data();
    if (const auto* S = std::get_if<std::string>(&Data)) {
      const size_t At = aOut.size();
      aOut += *S;
      if (S->find(',') != std::string::npos)
        for (size_t I = At; I < aOut.size(); ++I)
          if (aOut[I] == ',') aOut[I] = '.';
    } else if (const auto* D = std::get_if<double>(&Data)) {
      if (std::isfinite(*D))
        AppendFloat(aOut, *D);
      else
        aOut += "null";
    } else {
      AppendValueText(aOut, Data);
    }
    break;
  }
  case TklvJSONtype::klvJSONBoolean:
    if (!aValueOnly) Key();
    AppendValueText(aOut, aItem.FValue.Data());
    break;
  case TklvJSONtype::klvJSONNull:
    if (!aValueOnly) Key();
    aOut += "null";
    break;
  case TklvJSONtype::klvJSONUndefined: break;
  }
}

} // namespace klv
