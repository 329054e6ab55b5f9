// Items and documents: building the items of a read on first use, finding items by name, adding,
// replacing and dropping items, and the items as iteration yields them.
#include <mutex>
#include <stdexcept>

#include "json/klvJSON.h"
#include "json/klvJSON_Arena.h"
#include "json/klvJSON_Convert.h"
#include "json/klvJSON_NameIndex.h"
#include "json/klvJSON_Parser.h"
#include "json/klvJSON_Unicode.h"

namespace klv {

// ---------------------------------------------------------------------------------------------
// Items

TklvObjectJSON::TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType,
                               std::string_view aValue)
    : FReadText(aValue), FName(aName), FHome(aHome), FJSONType(aType), FTextIsRead(true) {}

TklvObjectJSON::TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, std::string_view aValue, double aNumber)
    : FValue(aNumber),
      FReadText(aValue),
      FName(aName),
      FHome(aHome),
      FJSONType(TklvJSONtype::klvJSONNumber),
      FTextIsRead(true) {}

TklvObjectJSON::TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType)
    : FName(aName), FHome(aHome), FJSONType(aType) {}

TklvObjectJSON::TklvObjectJSON() = default;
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
  if (FTextIsRead) return TklvJSONValue(ReadText());
  return FValue;
}

// Scalars convert their stored value (or read text) in place; objects and arrays convert their
// text.
namespace {

bool IsContainer(TklvJSONtype aType) {
  return aType == TklvJSONtype::klvJSONObject || aType == TklvJSONtype::klvJSONList;
}

} // namespace

std::string TklvObjectJSON::AsString() const {
  if (IsContainer(FJSONType)) return Value().AsString();
  if (FTextIsRead) return std::string(ReadText());
  return FValue.AsString();
}
int32_t TklvObjectJSON::AsInteger() const {
  if (IsContainer(FJSONType)) return Value().AsInteger();
  if (FTextIsRead) return JSONTextAsInteger(ReadText());
  return FValue.AsInteger();
}
int64_t TklvObjectJSON::AsInt64() const {
  if (IsContainer(FJSONType)) return Value().AsInt64();
  if (FTextIsRead) return JSONTextAsInt64(ReadText());
  return FValue.AsInt64();
}
double TklvObjectJSON::AsDouble() const {
  if (IsContainer(FJSONType)) return Value().AsDouble();
  if (FTextIsRead) {
    // An array element the parser converted keeps that value (see BuildPending).
    if (const double* number = std::get_if<double>(&FValue.Data())) return *number;
    return JSONTextAsDouble(ReadText());
  }
  return FValue.AsDouble();
}
bool TklvObjectJSON::AsBoolean() const {
  if (IsContainer(FJSONType)) return Value().AsBoolean();
  if (FTextIsRead) return JSONTextAsBoolean(ReadText());
  return FValue.AsBoolean();
}

IklvJSON TklvObjectJSON::JSONObject() {
  if (!FJSONObject) {
    FJSONObject = NewNested();
    if (FJSONType != TklvJSONtype::klvJSONList) FJSONType = TklvJSONtype::klvJSONObject;
  }
  return TklvJSONArena::ToGive(FJSONObject);
}

std::string_view TklvObjectJSON::DecodedString(std::string& aBuffer) const {
  if (FTextIsRead && FReadDecoded) return FReadText;
  const std::string_view text = TextView();
  if (text.find('\\') == std::string_view::npos) return text;
  UnescapeJSONString(text, aBuffer);
  return aBuffer;
}

IklvJSON TklvObjectJSON::NewNested() const {
  if (FHome) return TklvJSONArena::Uncounted(FHome->AddDocument());
  return std::make_shared<TklvJSON>();
}

IklvJSON TklvObjectJSON::NestedJSON() const { return TklvJSONArena::ToGive(FJSONObject); }

void TklvObjectJSON::SetJSONObject(IklvJSON aValue) { FJSONObject = TklvJSONArena::ToStore(std::move(aValue), FHome); }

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

// ---------------------------------------------------------------------------------------------
// Finding items by name

void TklvObjectJSON::SetName(std::string aValue) {
  FName = std::move(aValue);
  gJSONRenames.fetch_add(1, std::memory_order_relaxed);
}

ptrdiff_t TklvJSON::Find(std::string_view aName) const {
  const size_t aCount = FItems.size();
  if (aCount < kJSONIndexFrom || !TklvJSONNameIndex::Fits(aCount)) {
    for (size_t i = 0; i < aCount; ++i)
      if (FItems[i] && FItems[i]->FName == aName) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  // A rename of one of these items happens before this look-up (a rename is a change), so the
  // count read here includes it.
  const uint64_t now = gJSONRenames.load(std::memory_order_relaxed);
  TklvJSONNameIndex* aIndex = FIndex.load(std::memory_order_acquire);
  if (!aIndex) {
    auto* made = new TklvJSONNameIndex(FItems, now);
    if (FIndex.compare_exchange_strong(aIndex, made, std::memory_order_acq_rel, std::memory_order_acquire))
      aIndex = made;
    else delete made; // another reader published one first; Index holds it
  }
  if (aIndex->Stamp != now && !aIndex->Replaced) {
    // Out of date: replaced once, keeping the old index (other readers may be using it) until the
    // next change. When two readers race to it, the first to publish wins.
    auto* made = new TklvJSONNameIndex(FItems, now);
    made->Replaced = aIndex;
    if (FIndex.compare_exchange_strong(aIndex, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      aIndex = made;
    } else {
      made->Replaced = nullptr;
      delete made; // Index holds the winner
    }
  }
  if (aIndex->Stamp != now) {
    // Out of date again before a change: the items one by one.
    for (size_t i = 0; i < aCount; ++i)
      if (FItems[i] && FItems[i]->FName == aName) return static_cast<ptrdiff_t>(i);
    return -1;
  }
  return aIndex->Find(FItems, aName, JSONNameHash(aName));
}

ptrdiff_t TklvJSON::FindForChange(std::string_view aName) {
  // A change has the document to itself: no reader still uses a replaced index.
  TklvJSONNameIndex* index = FIndex.load(std::memory_order_relaxed);
  if (index && index->Stamp != gJSONRenames.load(std::memory_order_relaxed)) {
    delete index;
    FIndex.store(nullptr, std::memory_order_relaxed);
  } else if (index) {
    delete index->Replaced;
    index->Replaced = nullptr;
  }
  return Find(aName);
}

void TklvJSON::DropIndex() {
  // Most documents never make an index: a plain load spares them the locked exchanges.
  if (FIndex.load(std::memory_order_relaxed)) delete FIndex.exchange(nullptr, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// Documents

void TklvJSONItemList::reserve(size_t aCapacity) {
  if (aCapacity <= capacity()) return;
  if (aCapacity > kMaxCapacity) {
    if (capacity() == kMaxCapacity) throw std::length_error("a JSON document holds at most 2^31 - 1 items");
    aCapacity = kMaxCapacity;
  }
  auto* data = static_cast<IklvObjectJSON*>(::operator new(aCapacity * sizeof(IklvObjectJSON)));
  for (uint32_t i = 0; i < FSize; ++i) {
    new (data + i) IklvObjectJSON(std::move(FData[i]));
    FData[i].~IklvObjectJSON();
  }
  if (!(FCapacity & kBorrowed)) ::operator delete(FData);
  FData = data;
  FCapacity = static_cast<uint32_t>(aCapacity);
}

TklvJSON::TklvJSON() = default;
TklvJSON::~TklvJSON() { Clear(); }

// Building the items of a read.
//
// Reading records the items of each document as entries (FPending, FPendingCount of them, in the
// arena) and builds items from them when one is first asked for by handle; writing, counting and
// iterating read the entries and build nothing. Building changes no observable state, so it
// happens behind const members too, and readers on several threads may race to it: the first
// builds under the arena's build lock, the others wait for that lock and find the work done.
// While FPendingCount is not 0, FItems is empty and only the builder writes it; the release store
// that ends the build pairs with the acquire loads of Materialize and ItemCount, so a reader that
// sees 0 sees the built FItems. FPending is written only by the changing members (Read, Clear),
// so a writer or an iteration may keep walking the entries while another thread builds.

const char* TklvJSON::PendingText() const { return (FOwnArena ? FOwnArena : FHome)->Text().data(); }

void TklvJSON::BuildPending() const {
  TklvJSONArena& aArena = FOwnArena ? *FOwnArena : *FHome;
  // One lock per arena serves every document of the read: the items come from the arena's pool,
  // and a reader that finds another thread building waits here, then finds the count at 0.
  std::lock_guard<TklvJSONLock> lock(aArena.BuildLock());
  const size_t pending = FPendingCount.load(std::memory_order_relaxed);
  if (pending == 0) return;
  // A document of the read borrows the room for its handles from the arena, which the many small
  // documents of a large read would otherwise each take from the heap.
  if (FHome == &aArena && FItems.capacity() == 0) FItems.borrow(aArena.NewHandles(pending), pending);
  else FItems.reserve(pending);
  const char* const aText = aArena.Text().data();
  for (const TklvJSONEntry* e = FPending; e != FPending + pending; ++e) {
    const std::string_view name = e->Name(aText);
    TklvObjectJSON* aItem;
    if (IsContainer(e->Type())) {
      aItem = aArena.NewItem(name, e->Type());
      aItem->FJSONObject = TklvJSONArena::Uncounted(e->Nested());
    } else if (e->Converted) {
      // A number the parser converted keeps its value beside its text, for AsDouble; FValue of
      // an item of a read is otherwise unused until the value is changed.
      aItem = aArena.NewItem(name, e->RawText(aText), e->Number());
    } else {
      // A decoded string's item keeps the decoded text (and finds the text as read from it).
      aItem = aArena.NewItem(name, e->Type(), e->IsDecoded ? e->DecodedText() : e->RawText(aText));
      aItem->FReadDecoded = e->IsDecoded;
    }
    FItems.push_back(TklvJSONArena::Uncounted(aItem));
  }
  // FPending stays: a writer on another thread may still be walking the entries.
  FPendingCount.store(0, std::memory_order_release);
}

TklvJSON::TItems TklvJSON::Items() const {
  Materialize();
  TItems result;
  result.reserve(FItems.size());
  for (const auto& item : FItems) result.push_back(TklvJSONArena::ToGive(item));
  return result;
}

IklvObjectJSON TklvJSON::GetNode(std::string_view aName) const {
  Materialize();
  const ptrdiff_t at = Find(aName);
  return at < 0 ? nullptr : TklvJSONArena::ToGive(FItems[static_cast<size_t>(at)]);
}

void TklvJSON::SetNode(std::string_view aName, IklvObjectJSON aValue) {
  if (!aValue) return;
  Materialize();
  const ptrdiff_t at = FindForChange(aName);
  if (at < 0) return;
  // The index holds while the position keeps its name.
  if (aValue->FName != aName) DropIndex();
  FItems[static_cast<size_t>(at)] = TklvJSONArena::ToStore(std::move(aValue), FHome, FOwnArena);
}

IklvObjectJSON TklvJSON::GetItem(int aIndex) const {
  if (aIndex < 0 || aIndex >= Count()) return nullptr;
  Materialize();
  return TklvJSONArena::ToGive(FItems[static_cast<size_t>(aIndex)]);
}

void TklvJSON::SetItem(int aIndex, IklvObjectJSON aValue) {
  if (!aValue || aIndex < 0 || aIndex >= Count()) return;
  Materialize();
  IklvObjectJSON& old = FItems[static_cast<size_t>(aIndex)];
  if (!old || old->FName != aValue->FName) DropIndex();
  old = TklvJSONArena::ToStore(std::move(aValue), FHome, FOwnArena);
}

void TklvJSON::Clear() {
  DropIndex();
  // Last to first; an item still held elsewhere lives on.
  while (!FItems.empty()) FItems.pop_back();
  FPending = nullptr;
  FPendingCount.store(0, std::memory_order_relaxed);
  // No item of the last read is held any longer.
  SetOwnArena(nullptr);
}

void TklvJSON::SetOwnArena(std::shared_ptr<TklvJSONArena> aArena) {
  // The count on the old arena leaves it before it may be freed, and is freed here.
  const std::shared_ptr<TklvJSONArena> old = FOwnArena ? std::move(FOwnArena->FOwnerCount) : nullptr;
  FOwnArena = aArena.get();
  if (FOwnArena) FOwnArena->FOwnerCount = std::move(aArena);
}

IklvObjectJSON TklvJSON::Add(std::string_view aName, TklvJSONValue aValue, TklvJSONtype aType, std::string_view aText,
                             bool aLookup) {
  // Names are compared in the form they are stored in.
  std::string escapedName;
  if (FEscapeStrings) {
    EscapeJSONText(aName, escapedName, true);
    aName = escapedName;
  }
  Materialize();
  IklvObjectJSON aItem;
  if (aLookup) {
    const ptrdiff_t at = FindForChange(aName);
    if (at >= 0) aItem = FItems[static_cast<size_t>(at)];
  }
  const bool isNew = !aItem;
  // A string's text as it is stored: escaped first when the document escapes.
  std::string escaped;
  std::string_view stored = aText;
  if (aType == TklvJSONtype::klvJSONString && FEscapeStrings) {
    EscapeJSONText(aText, escaped, true);
    stored = escaped;
  }
  // A new string item keeps its text in the arena, as an item of a read does (a view, read as its
  // text as read), copied there with the item; a member given a new value keeps it in a string of
  // its own, which the next change frees, so that changing a member over and over does not grow
  // the arena.
  std::string_view arenaText;
  bool inArena = false;
  if (isNew) {
    // New items live in an arena, as the items of a read do (see AddItem): the one this document
    // lives in, else its own, made with its first item. A built document then costs a few blocks
    // rather than an allocation per item and per nested document, and is freed a block at a time.
    TklvJSONArena* home = FHome;
    if (!home) {
      if (!FOwnArena) SetOwnArena(std::make_shared<TklvJSONArena>(std::string_view()));
      home = FOwnArena;
    }
    if (aType == TklvJSONtype::klvJSONString) {
      arenaText = stored;
      inArena = true;
    }
    aItem = TklvJSONArena::Uncounted(home->AddItem(aName, arenaText));
  }
  // The new value is complete before the item changes: aText may be the item's own stored text,
  // or lie in the nested document that the new value replaces.
  TklvJSONValue value;
  IklvJSON nested;
  bool quoted = true;
  switch (aType) {
  case TklvJSONtype::klvJSONObject:
  case TklvJSONtype::klvJSONList:
    nested = aItem->NewNested();
    if (!aText.empty()) nested->Read(aText);
    break;
  case TklvJSONtype::klvJSONString:
    if (!isNew) value = FEscapeStrings ? TklvJSONValue(std::move(escaped)) : TklvJSONValue(stored);
    quoted = aText.empty() || (aText.front() != '{' && aText.front() != '[');
    break;
  case TklvJSONtype::klvJSONNull: value = TklvJSONValue(std::string()); break;
  default: break;
  }
  // An existing member takes the new kind and value in its place.
  aItem->FJSONType = aType;
  aItem->FQuoted = quoted;
  // Numbers and booleans keep the value given (moved once).
  const bool given = !IsContainer(aType) && aType != TklvJSONtype::klvJSONString && aType != TklvJSONtype::klvJSONNull;
  aItem->FValue = std::move(given ? aValue : value);
  aItem->FTextIsRead = inArena;
  aItem->FReadText = arenaText;
  aItem->FReadDecoded = false;
  aItem->FJSONObject = std::move(nested);
  if (isNew) {
    // Most documents built here hold a few members: room for four spares the first regrowths.
    if (FItems.capacity() == 0) FItems.reserve(4);
    FItems.push_back(aItem);
    // An index made before a rename is dropped; the next look-up makes a new one.
    if (TklvJSONNameIndex* index = FIndex.load(std::memory_order_relaxed)) {
      if (index->Stamp == gJSONRenames.load(std::memory_order_relaxed) && TklvJSONNameIndex::Fits(FItems.size()))
        index->Added(FItems, FItems.size() - 1);
      else DropIndex();
    }
  }
  return TklvJSONArena::ToGive(aItem);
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

IklvObjectJSON TklvJSON::AddElement(std::string_view aValue) {
  return Add({}, {}, TklvJSONtype::klvJSONString, aValue, false);
}
IklvObjectJSON TklvJSON::AddElement(int32_t aValue) { return Add({}, aValue, TklvJSONtype::klvJSONNumber, {}, false); }
IklvObjectJSON TklvJSON::AddElement(int64_t aValue) { return Add({}, aValue, TklvJSONtype::klvJSONNumber, {}, false); }
IklvObjectJSON TklvJSON::AddElement(double aValue) { return Add({}, aValue, TklvJSONtype::klvJSONNumber, {}, false); }
IklvObjectJSON TklvJSON::AddElement(bool aValue) {
  return Add({}, TklvJSONValue(std::string(aValue ? "true" : "false")), TklvJSONtype::klvJSONBoolean, {}, false);
}
IklvObjectJSON TklvJSON::AddElement() { return Add({}, {}, TklvJSONtype::klvJSONNull, {}, false); }
IklvObjectJSON TklvJSON::AddObjectElement(std::string_view aValue) {
  return Add({}, {}, TklvJSONtype::klvJSONObject, aValue, false);
}
IklvObjectJSON TklvJSON::AddArrayElement(std::string_view aValue) {
  return Add({}, {}, TklvJSONtype::klvJSONList, aValue, false);
}

void TklvJSON::Read(std::string_view aText) {
  // The arena copies the text before Clear drops the old items: aText may lie in them, so only
  // the copy is read from here on.
  auto arena = std::make_shared<TklvJSONArena>(aText);
  Clear();
  FIsArray = false;
  SetOwnArena(std::move(arena));
  ReadJSONText(*FOwnArena, *this);
  if (FPendingCount.load(std::memory_order_relaxed) == 0) SetOwnArena(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Items as iteration yields them

const TklvObjectJSON& TklvJSONItemRef::Item() const { return *FDoc->FItems[FIndex]; }

std::string_view TklvJSONItemRef::ItemName() const { return Item().Name(); }

TklvJSONtype TklvJSONItemRef::ItemType() const { return Item().JSONType(); }

bool TklvJSONItemRef::Quoted() const {
  if (Entry()) return true;
  return Item().Quoted();
}

std::string_view TklvJSONItemRef::TextView() const {
  if (const TklvJSONEntry* e = Entry()) {
    if (IsContainer(e->Type())) return {};
    return e->RawText(FDoc->PendingText());
  }
  return Item().TextView();
}

std::string_view TklvJSONItemRef::DecodedString(std::string& aBuffer) const {
  const TklvJSONEntry* e = Entry();
  if (!e) return Item().DecodedString(aBuffer);
  // The parser noted whether the text holds a backslash, and decoded it when it could.
  if (IsContainer(e->Type())) return {};
  if (e->IsDecoded) return e->DecodedText();
  const std::string_view text = e->RawText(FDoc->PendingText());
  if (e->Type() != TklvJSONtype::klvJSONString || !e->Flag) return text;
  UnescapeJSONString(text, aBuffer);
  return aBuffer;
}

// An entry's value as its item would give it: the text as recorded, or the nested document's text.
// The text of a recorded array is written as an array whatever its nested document is marked as,
// as a built item gives it (which marks the document; a reader does not).
TklvJSONValue TklvJSONItemRef::Value() const {
  if (const TklvJSONEntry* e = Entry()) {
    if (IsContainer(e->Type())) return TklvJSONValue(AsString());
    return TklvJSONValue(e->RawText(FDoc->PendingText()));
  }
  return Item().Value();
}

std::string TklvJSONItemRef::AsString() const {
  if (const TklvJSONEntry* e = Entry()) {
    if (e->Type() == TklvJSONtype::klvJSONList) return e->Nested()->ArrayText();
    if (e->Type() == TklvJSONtype::klvJSONObject) return e->Nested()->Text();
    return std::string(e->RawText(FDoc->PendingText()));
  }
  return Item().AsString();
}

// The conversions of a recorded scalar read its text in place; a nested document converts as its
// text does (which fails for every kind but text).
template <typename T>
T TklvJSONItemRef::Convert(T (TklvObjectJSON::*aOfItem)() const, T (*aOfText)(std::string_view),
                           T (TklvJSONValue::*aOfValue)() const) const {
  const TklvJSONEntry* e = Entry();
  if (!e) return (Item().*aOfItem)();
  if (IsContainer(e->Type())) return (Value().*aOfValue)();
  return aOfText(e->RawText(FDoc->PendingText()));
}

int32_t TklvJSONItemRef::AsInteger() const {
  return Convert(&TklvObjectJSON::AsInteger, &JSONTextAsInteger, &TklvJSONValue::AsInteger);
}
int64_t TklvJSONItemRef::AsInt64() const {
  return Convert(&TklvObjectJSON::AsInt64, &JSONTextAsInt64, &TklvJSONValue::AsInt64);
}
double TklvJSONItemRef::ConvertDouble() const {
  return Convert(&TklvObjectJSON::AsDouble, &JSONTextAsDouble, &TklvJSONValue::AsDouble);
}
bool TklvJSONItemRef::AsBoolean() const {
  return Convert(&TklvObjectJSON::AsBoolean, &JSONTextAsBoolean, &TklvJSONValue::AsBoolean);
}

int TklvJSONItemRef::Count() const {
  if (const TklvJSONEntry* e = Entry()) return IsContainer(e->Type()) ? e->Nested()->Count() : 0;
  return Item().Count();
}

IklvJSON TklvJSONItemRef::NestedJSON() const {
  if (const TklvJSONEntry* e = Entry()) {
    if (!IsContainer(e->Type())) return nullptr;
    return TklvJSONArena::ToGive(TklvJSONArena::Uncounted(e->Nested()));
  }
  return Item().NestedJSON();
}

IklvObjectJSON TklvJSONItemRef::Handle() const {
  FDoc->Materialize();
  // The handle may change the item: read the built item from now on.
  FEntry = nullptr;
  return TklvJSONArena::ToGive(FDoc->FItems[FIndex]);
}

} // namespace klv
