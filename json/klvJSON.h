// The JSON document model: a document is an ordered list of named items, and an item may own a
// nested document. The parser is lenient and never reports errors; the writer is compact.
//
// The model is raw. The parser keeps string contents exactly as they stand between the quotes
// (escape sequences are not decoded) and keeps numbers as their source text; the writer escapes
// nothing. Decode a string value with UnescapeJSONString and escape text for a string value with
// EscapeJSONString or QuoteJSONString (json/klvJSON_Strings.h).
//
// Ownership is shared: a document owns its items and an item owns its nested document, and every
// handle (IklvJSON, IklvObjectJSON) that a caller holds keeps that item or document alive on its
// own, also after its owner has dropped it. The items read from one text share one block of
// memory, which is freed with the last handle to any of them; so do the items a document adds
// (with those of its nested documents, and with its last read's when it was read).
//
// Reading records the items compactly, as views into the document's copy of the text. Iterating
// a document reads them as recorded, without building or counting anything; a document builds
// its items (objects of their own) when one is first asked for by handle (GetNode, GetItem,
// Items, or keeping an item the iteration yields), so a caller that walks a reply and converts
// what it finds pays for no more than that.
//
// Reading:
//   klv::TklvJSON doc;
//   doc.Read(reply);
//   if (auto text = doc.GetNode("text")) std::string s = klv::UnescapeJSONString(text->AsString());
//   if (auto usage = doc.GetNode("usage")) int n = usage->GetNode("total_tokens")->AsInteger();
//   for (const auto& item : *doc.GetNode("data")->JSONObject()) ... item->Name(), item->AsDouble()
//   std::string buffer;                 // decoding many strings: a view, or one reused buffer
//   for (const auto& item : doc) std::string_view s = item->DecodedString(buffer);
//
// Writing:
//   klv::TklvJSON doc;
//   doc.AddPair("model", klv::QuoteJSONString(model));  // a finished string literal
//   doc.AddPair("n", 2);
//   doc.AddPair("temperature", 0.5);
//   doc.AddPair("stream", false);
//   auto messages = doc.AddArray("messages")->JSONObject();
//   auto message = messages->AddObjectElement()->JSONObject();  // appended, never looked up
//   message->AddPair("role", "user");                        // plain text is quoted by the writer
//   doc.AddPair("logit_bias", "{\"50256\":-100}");           // text starting with { or [ is raw JSON
//   std::string body = doc.Text();
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/klvClasses.h"
#include "json/klvJSON_Strings.h"

namespace klv {

// Kind of a JSON item.
enum class TklvJSONtype : uint8_t {
  klvJSONUndefined,
  klvJSONObject,
  klvJSONList,
  klvJSONString,
  klvJSONNumber,
  klvJSONBoolean,
  klvJSONNull
};

class TklvJSON;
class TklvObjectJSON;
class TklvJSONItemRef;
// Internal to json/ (the memory of a read, an item as read, the index of names, the parser).
class TklvJSONArena;
struct TklvJSONEntry;
class TklvJSONNameIndex;
class TklvJSONParser;

// Internal to json/: a string read with escapes is kept decoded, and the place and length of its
// text as read, then the length of the decoded text (32 bits each, as no value read is longer),
// lie in the 16 bytes before the decoded text (TklvJSONArena::AddDecoded).
constexpr size_t kDecodedHeader = 16;
inline std::string_view JSONReadTextOfDecoded(const char* aDecoded) {
  const char* raw;
  uint32_t rawLength;
  std::memcpy(&raw, aDecoded - kDecodedHeader, sizeof raw);
  std::memcpy(&rawLength, aDecoded - kDecodedHeader + sizeof raw, sizeof rawLength);
  return {raw, rawLength};
}

// Handles: shared ownership; an empty handle stands for "no such item/document".
using IklvJSON = std::shared_ptr<TklvJSON>;
using IklvObjectJSON = std::shared_ptr<TklvObjectJSON>;

// Internal to json/: the items of a document, a vector of handles in 16 bytes (a pointer, and a
// 32-bit count and room), which keeps the many documents of a large read small. Its room may be
// borrowed from the arena the document lives in, which frees it; growing moves it to the heap.
class TklvJSONItemList {
public:
  TklvJSONItemList() = default;
  TklvJSONItemList(const TklvJSONItemList&) = delete;
  TklvJSONItemList& operator=(const TklvJSONItemList&) = delete;
  ~TklvJSONItemList() {
    while (FSize) pop_back();
    if (!(FCapacity & kBorrowed)) ::operator delete(FData);
  }

  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }
  size_t capacity() const { return FCapacity & kMaxCapacity; }
  IklvObjectJSON& operator[](size_t aIndex) { return FData[aIndex]; }
  const IklvObjectJSON& operator[](size_t aIndex) const { return FData[aIndex]; }
  const IklvObjectJSON* begin() const { return FData; }
  const IklvObjectJSON* end() const { return FData + FSize; }

  // Room for aCapacity items (at most kMaxCapacity).
  void reserve(size_t aCapacity);
  // Takes aRoom, room for aCapacity handles that outlives the list, as the room of a list that has
  // none yet.
  void borrow(void* aRoom, size_t aCapacity) {
    FData = static_cast<IklvObjectJSON*>(aRoom);
    FCapacity = static_cast<uint32_t>(aCapacity) | kBorrowed;
  }
  void push_back(IklvObjectJSON aItem) {
    if (FSize == capacity()) reserve(FSize ? size_t{FSize} * 2 : 4);
    new (FData + FSize) IklvObjectJSON(std::move(aItem));
    ++FSize;
  }
  void pop_back() {
    FData[FSize - 1].~IklvObjectJSON();
    --FSize;
  }

  // The most items a document holds, as Count gives them.
  static constexpr uint32_t kMaxCapacity = INT32_MAX;

private:
  // In FCapacity: the room is borrowed and not freed here.
  static constexpr uint32_t kBorrowed = uint32_t{1} << 31;
  IklvObjectJSON* FData = nullptr;
  uint32_t FSize = 0;
  uint32_t FCapacity = 0;
};

// The value of an item: nothing, text, a 32-bit integer, a 64-bit integer, a double or a boolean.
// Conversions between the kinds are those of a variant: text converts to a number when it is a
// number's text (a parsed number arrives as its source text), numbers convert to text in the
// writer's format (decimal integers; doubles with at most 15 significant digits and "." as the
// decimal separator whatever the locale). A conversion that is impossible raises EConvertError.
// An empty value converts to "", 0 and false.
class TklvJSONValue {
public:
  using TData = std::variant<std::monostate, std::string, int32_t, int64_t, double, bool>;

  TklvJSONValue() = default;
  TklvJSONValue(std::string aValue) : FData(std::move(aValue)) {}
  TklvJSONValue(std::string_view aValue) : FData(std::string(aValue)) {}
  TklvJSONValue(const char* aValue) : FData(std::string(aValue)) {}
  TklvJSONValue(int32_t aValue) : FData(aValue) {}
  TklvJSONValue(int64_t aValue) : FData(aValue) {}
  TklvJSONValue(double aValue) : FData(aValue) {}
  TklvJSONValue(bool aValue) : FData(aValue) {}
  // Other integer types: 32-bit when they fit a signed 32-bit integer by type, else 64-bit; an
  // unsigned value above the 64-bit signed range is kept as its decimal text, as a parsed number
  // is, so that it is written as it is.
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t>) TklvJSONValue(T aValue) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(int32_t)) {
      FData = static_cast<int32_t>(aValue);
    } else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (aValue > static_cast<T>(INT64_MAX)) FData = std::to_string(aValue);
      else FData = static_cast<int64_t>(aValue);
    } else {
      FData = static_cast<int64_t>(aValue);
    }
  }

  bool IsEmpty() const { return FData.index() == 0; }
  bool IsString() const { return FData.index() == 1; }
  const TData& Data() const { return FData; }
  // The stored text of a text value (empty for the other kinds).
  const std::string& StringRef() const;

  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  // Text "true"/"false" in any letter case, or a number (not zero is true).
  bool AsBoolean() const;

  friend bool operator==(const TklvJSONValue& a, const TklvJSONValue& b) { return a.FData == b.FData; }

private:
  TData FData;
};

// A double in the writer's format: general format with at most 15 significant digits, trailing
// zeros dropped, fixed notation from 0.0001 up to below 1E15, otherwise E notation (1E-5, 1.5E20);
// "." whatever the locale. Not-a-number and the infinities, which JSON cannot express, give null.
std::string FloatToJSON(double aValue);

// One item of a document: a name (empty for array elements), a kind, a value and, for objects and
// arrays, a nested document.
class TklvObjectJSON : public TObject {
public:
  // Defined out of line, so that making one (make_shared value-initializes) does not first fill
  // it with zeros.
  TklvObjectJSON();
  TklvObjectJSON(std::string aName, TklvJSONtype aType, TklvJSONValue aValue = {})
      : FValue(std::move(aValue)), FName(std::move(aName)), FJSONType(aType) {}
  ~TklvObjectJSON() override;

  static IklvObjectJSON Create() { return std::make_shared<TklvObjectJSON>(); }

  const std::string& Name() const { return FName; }
  // Renaming an item makes the documents that find their items by name look afresh (see TklvJSON).
  void SetName(std::string aValue);

  TklvJSONtype JSONType() const { return FJSONType; }
  void SetJSONType(TklvJSONtype aValue) { FJSONType = aValue; }

  // False only for a string item whose text was added starting with '{' or '[' (raw JSON); such
  // text is written unquoted.
  bool Quoted() const { return FQuoted; }
  void SetQuoted(bool aValue) { FQuoted = aValue; }

  // Object: the nested document's text; array: the nested document's text as an array (this
  // marks the nested document as an array); every other kind: the stored value.
  TklvJSONValue Value() const;
  // Stores the value; the kind is not changed.
  void SetValue(TklvJSONValue aValue) {
    FValue = std::move(aValue);
    FTextIsRead = false;
  }
  // The stored text of the value without a copy: a string's contents as stored (escapes not
  // decoded), a number's text as read, "true"/"false"; empty when the value is not held as text
  // (numbers given as numbers, objects, arrays). Valid while the item is neither changed nor freed.
  std::string_view TextView() const { return FTextIsRead ? ReadText() : std::string_view(FValue.StringRef()); }
  // The contents of a string item decoded (UnescapeJSONString): a view of the stored text when
  // it holds no escape sequence, else of aBuffer, into which it is decoded. Raises EklvJSONError
  // on a malformed escape.
  std::string_view DecodedString(std::string& aBuffer) const;

  // Shortcuts for Value() converted (see TklvJSONValue).
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const;
  bool AsBoolean() const;
  bool IsNull() const { return FJSONType == TklvJSONtype::klvJSONNull; }

  // The nested document, created empty on first request; creating it makes the item an object
  // unless it is an array.
  IklvJSON JSONObject();
  // The nested document if there is one, else an empty handle; never creates it.
  IklvJSON NestedJSON() const;
  void SetJSONObject(IklvJSON aValue);

  // The nested document's Count, or 0 when there is none.
  int Count() const;
  // Forwarded to the nested document, which is created first (so asking a scalar item for a
  // child turns it into an empty object item).
  IklvObjectJSON GetNode(std::string_view aName);
  void SetNode(std::string_view aName, IklvObjectJSON aValue);
  IklvObjectJSON GetItem(int aIndex);
  void SetItem(int aIndex, IklvObjectJSON aValue);
  // Drops the nested document.
  void Clear() { FJSONObject.reset(); }

private:
  friend class TklvJSON;
  friend class TklvJSONArena;
  friend class TklvJSONNameIndex;

  // An item built from a read, in the read's arena.
  TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType, std::string_view aValue);
  // The same for a number the parser converted, which keeps its value beside its text.
  TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, std::string_view aValue, double aNumber);
  TklvObjectJSON(TklvJSONArena* aHome, std::string_view aName, TklvJSONtype aType);
  // An empty document to become this item's nested document: in the item's arena for an item of
  // a read, else one of its own.
  IklvJSON NewNested() const;
  // The value's text as read (valid while FTextIsRead).
  std::string_view ReadText() const { return FReadDecoded ? JSONReadTextOfDecoded(FReadText.data()) : FReadText; }

  // The value: the text read for an item of a read (a view into the read's copy of the text,
  // until the value is changed; for a string decoded as it was read, a view of the decoded text,
  // see ReadText) or the text a new string item was added with (a view of its copy in the
  // arena), else FValue.
  TklvJSONValue FValue;
  std::string_view FReadText;
  std::string FName;
  // Counted or not by the rule in json/klvJSON_Arena.h.
  IklvJSON FJSONObject;
  // The arena this item lives in, or null for an item of its own.
  TklvJSONArena* FHome = nullptr;
  TklvJSONtype FJSONType = TklvJSONtype::klvJSONUndefined;
  bool FQuoted = true;
  bool FTextIsRead = false;
  bool FReadDecoded = false;
};

// One item of a document as iteration yields it: reached without a count, and read as it was
// recorded when the document had not built its items when the reference was made. It has the
// reading members of an item; for anything else, or to keep the item beyond the loop, take a
// handle: it converts to IklvObjectJSON (which builds the document's items and counts), and the
// reference reads the built item from then on. Valid while the document is neither changed nor
// freed.
class TklvJSONItemRef {
public:
  std::string_view Name() const { return FEntry ? FName : ItemName(); }
  TklvJSONtype JSONType() const { return FEntry ? FType : ItemType(); }
  bool Quoted() const;
  // See TklvObjectJSON.
  std::string_view TextView() const;
  std::string_view DecodedString(std::string& aBuffer) const;
  TklvJSONValue Value() const;
  std::string AsString() const;
  int32_t AsInteger() const;
  int64_t AsInt64() const;
  double AsDouble() const { return FEntry && FConverted ? FNumber : ConvertDouble(); }
  bool AsBoolean() const;
  bool IsNull() const { return JSONType() == TklvJSONtype::klvJSONNull; }
  int Count() const;
  // The nested document (counted), or an empty handle.
  IklvJSON NestedJSON() const;

  // A counted handle to the item.
  IklvObjectJSON Handle() const;
  operator IklvObjectJSON() const { return Handle(); }
  // So that item->Name() reads the same whether item is this or a handle.
  const TklvJSONItemRef* operator->() const { return this; }

private:
  friend class TklvJSON;
  // aText is the text the document's recorded items lie in, when it has any (else found here).
  TklvJSONItemRef(const TklvJSON* aDoc, size_t aIndex, const char* aText);
  // The entry as read while the document had not built its items, else null.
  const TklvJSONEntry* Entry() const { return FEntry; }
  // The built item (when Entry() is null).
  const TklvObjectJSON& Item() const;
  std::string_view ItemName() const;
  TklvJSONtype ItemType() const;
  double ConvertDouble() const;
  // A conversion: of the built item, of a recorded scalar's text, or of a nested document's text.
  template <typename T>
  T Convert(T (TklvObjectJSON::*aOfItem)() const, T (*aOfText)(std::string_view),
            T (TklvJSONValue::*aOfValue)() const) const;

  const TklvJSON* FDoc;
  size_t FIndex;
  mutable const TklvJSONEntry* FEntry;
  // Read from the entry when the reference is made: what a walk asks of every item.
  std::string_view FName;
  double FNumber = 0;
  TklvJSONtype FType = TklvJSONtype::klvJSONUndefined;
  // Whether FNumber holds the number, converted as it was read.
  bool FConverted = false;
};

// A JSON document: an ordered list of items, written as an object, or as an array when IsArray.
//
// Threads: as with a standard container, any number of threads may use the const members of one
// document at the same time (Count, GetNode, GetItem, Items, iteration, Text, WriteText), and
// likewise the const members of its items and of the nested documents reached through them;
// building read items on first use is safe under that. Every other member (AddPair, SetNode,
// SetItem, Read, Clear, ...) changes the document and needs it to itself: no other thread may
// use the document at the same time. The item members that create a missing nested document
// (JSONObject, GetNode, GetItem of an item) count as changes when the item has none, and so does
// Value() of an array item whose nested document is not yet marked as an array; read items
// always have their nested documents, marked.
class TklvJSON : public TObject {
public:
  using TItems = std::vector<IklvObjectJSON>;

  // Out of line, as TklvObjectJSON's.
  TklvJSON();
  // Reads aText (see Read).
  explicit TklvJSON(std::string_view aText) { Read(aText); }
  ~TklvJSON() override;

  static IklvJSON Create() { return std::make_shared<TklvJSON>(); }
  static IklvJSON Create(std::string_view aText) { return std::make_shared<TklvJSON>(aText); }

  virtual int Count() const { return static_cast<int>(ItemCount()); }
  // The first item whose name equals aName exactly, or an empty handle.
  virtual IklvObjectJSON GetNode(std::string_view aName) const;
  // Replaces the first item named aName; does nothing when there is none (or aValue is empty).
  virtual void SetNode(std::string_view aName, IklvObjectJSON aValue);
  // Item aIndex (from 0), or an empty handle when aIndex is out of range.
  virtual IklvObjectJSON GetItem(int aIndex) const;
  // Replaces item aIndex when it is in range (and aValue is not empty), else does nothing.
  virtual void SetItem(int aIndex, IklvObjectJSON aValue);
  virtual bool IsArray() const { return FIsArray; }
  virtual void SetIsArray(bool aValue) { FIsArray = aValue; }

  // When true, AddPair escapes names and string values (codes above 127 and control codes as \u
  // escapes). Off by default: callers hand in text escaped with EscapeJSONString.
  bool EscapeStrings() const { return FEscapeStrings; }
  void SetEscapeStrings(bool aValue) { FEscapeStrings = aValue; }

  // Adds a member and returns its item. When an item of that name exists already (first match,
  // exact), that item takes the new kind and value in its place and nothing is appended.
  // Text: a string item. Text that begins with '{' or '[' is raw JSON and written as it stands;
  // text that begins with '"' is taken as a finished string literal and not quoted again.
  IklvObjectJSON AddPair(std::string_view aName, std::string_view aValue);
  IklvObjectJSON AddPair(std::string_view aName, const std::string& aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IklvObjectJSON AddPair(std::string_view aName, const char* aValue) {
    return AddPair(aName, std::string_view(aValue));
  }
  IklvObjectJSON AddPair(std::string_view aName, int32_t aValue);
  IklvObjectJSON AddPair(std::string_view aName, int64_t aValue);
  IklvObjectJSON AddPair(std::string_view aName, double aValue);
  IklvObjectJSON AddPair(std::string_view aName, bool aValue);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t>) IklvObjectJSON
      AddPair(std::string_view aName, T aValue) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(int32_t))
      return AddPair(aName, static_cast<int32_t>(aValue));
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t))
      // Above the 64-bit signed range: a number item holding the decimal text.
      return Add(aName, TklvJSONValue(aValue), TklvJSONtype::klvJSONNumber);
    else return AddPair(aName, static_cast<int64_t>(aValue));
  }
  // A null member.
  IklvObjectJSON AddPair(std::string_view aName);
  // An object (or array) member whose nested document is read from aValue; empty text leaves
  // the nested document empty. Build on through the item's JSONObject().
  IklvObjectJSON AddObject(std::string_view aName, std::string_view aValue = {});
  IklvObjectJSON AddArray(std::string_view aName, std::string_view aValue = {});

  // Appends an element to an array: an item without a name, made as AddPair, AddObject and
  // AddArray make theirs, but always appended (no item is looked for, none is replaced).
  IklvObjectJSON AddElement(std::string_view aValue);
  IklvObjectJSON AddElement(const std::string& aValue) { return AddElement(std::string_view(aValue)); }
  IklvObjectJSON AddElement(const char* aValue) { return AddElement(std::string_view(aValue)); }
  IklvObjectJSON AddElement(int32_t aValue);
  IklvObjectJSON AddElement(int64_t aValue);
  IklvObjectJSON AddElement(double aValue);
  IklvObjectJSON AddElement(bool aValue);
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, int32_t> && !std::same_as<T, int64_t>) IklvObjectJSON
      AddElement(T aValue) {
    if constexpr (std::is_signed_v<T> && sizeof(T) <= sizeof(int32_t)) return AddElement(static_cast<int32_t>(aValue));
    else if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t))
      return Add({}, TklvJSONValue(aValue), TklvJSONtype::klvJSONNumber, {}, false);
    else return AddElement(static_cast<int64_t>(aValue));
  }
  // A null element.
  IklvObjectJSON AddElement();
  IklvObjectJSON AddObjectElement(std::string_view aValue = {});
  IklvObjectJSON AddArrayElement(std::string_view aValue = {});

  // Drops all items; IsArray is left as it is.
  void Clear();
  // Clears, then parses aText. A text whose first character is '[' is read as an array, any
  // other as an object (blanks may precede the '{'). Parsing never fails loudly: it stops at the
  // first fault, keeping the items completed before it.
  void Read(std::string_view aText);
  // The compact JSON text of the document.
  std::string Text() const;
  // Appends the compact JSON text of the document to aOut.
  void WriteText(std::string& aOut) const;

  // Walks the items in order, yielding a TklvJSONItemRef for each.
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = TklvJSONItemRef;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = TklvJSONItemRef;

    const_iterator() = default;
    TklvJSONItemRef operator*() const { return TklvJSONItemRef(FDoc, FAt, FText); }
    const_iterator& operator++() {
      ++FAt;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++FAt;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.FAt == b.FAt; }

  private:
    friend class TklvJSON;
    const_iterator(const TklvJSON* aDoc, size_t aAt, const char* aText = nullptr)
        : FDoc(aDoc), FAt(aAt), FText(aText) {}
    const TklvJSON* FDoc = nullptr;
    size_t FAt = 0;
    // The text the recorded items lie in, found once for the walk.
    const char* FText = nullptr;
  };

  // The items in order, as counted handles (this builds them).
  TItems Items() const;
  const_iterator begin() const {
    return const_iterator(this, 0, FPendingCount.load(std::memory_order_acquire) ? PendingText() : nullptr);
  }
  const_iterator end() const { return const_iterator(this, ItemCount()); }

protected:
  // Appends one item: the value only when aValueOnly (elements of an array), else "name":value.
  virtual void GetItemText(const TklvObjectJSON& aItem, bool aValueOnly, std::string& aOut) const;

private:
  friend class TklvObjectJSON;
  friend class TklvJSONItemRef;
  friend class TklvJSONArena;
  friend class TklvJSONParser;

  // Makes an item as AddPair describes: in place of the first item named aName when aLookup and
  // there is one, else appended.
  IklvObjectJSON Add(std::string_view aName, TklvJSONValue aValue, TklvJSONtype aType, std::string_view aText = {},
                     bool aLookup = true);
  // The position of the first item named aName, or -1; the items are built.
  ptrdiff_t Find(std::string_view aName) const;
  // The same for the changing members, which keep the index current or drop it.
  ptrdiff_t FindForChange(std::string_view aName);
  // Frees the index and the one it replaced.
  void DropIndex();
  // The number of items, built or recorded (Count without the virtual call).
  size_t ItemCount() const {
    const size_t pending = FPendingCount.load(std::memory_order_acquire);
    return pending ? pending : FItems.size();
  }
  // Makes aArena this document's own arena, or drops the one it has (aArena empty).
  void SetOwnArena(std::shared_ptr<TklvJSONArena> aArena);
  // Builds the items recorded by the last read, once (see json/klvJSON_Document.cpp).
  void Materialize() const {
    if (FPendingCount.load(std::memory_order_acquire)) BuildPending();
  }
  void BuildPending() const;
  // The text the recorded items' names lie in.
  const char* PendingText() const;
  // Appends the items, value-only or as members, separated by commas.
  void WriteMembers(bool aValueOnly, std::string& aOut) const;
  // The text of the document as an array, whether it is marked as one or not.
  std::string ArrayText() const;

  // The built items; those of a read are stored by the rule in json/klvJSON_Arena.h.
  mutable TklvJSONItemList FItems;
  // The items recorded by the last read and not built yet (FPendingCount of them at FPending).
  const TklvJSONEntry* FPending = nullptr;
  // Finds items by name once there are many (json/klvJSON_NameIndex.h).
  mutable std::atomic<TklvJSONNameIndex*> FIndex = nullptr;
  // The arena of the last Read, or the one made for the items added since the last Clear; kept
  // while items of it may be held. The document's count on it is kept by the arena itself (see
  // TklvJSONArena::Own), which keeps this pointer at 8 bytes.
  TklvJSONArena* FOwnArena = nullptr;
  // The arena this document lives in, or null for a document of its own.
  TklvJSONArena* FHome = nullptr;
  // Next to the flags, so that the many documents of a large read stay small.
  mutable std::atomic<uint32_t> FPendingCount = 0;
  bool FIsArray = false;
  bool FEscapeStrings = false;
};

} // namespace klv

// The entries iteration reads, and the inline members that read them.
#include "json/klvJSON_Entry.h"
