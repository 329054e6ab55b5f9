// Reads any bytes as a JSON document, writes it, and checks that the written text reads back to
// the same document: the parser keeps strings and numbers raw, so writing is a fixed point. Also
// checks that iteration, which reads the items as recorded, gives what the built items give.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/klvJSON.h"

namespace {

// A conversion's result as bytes, or "!" when it raises.
template <typename TRead>
std::string Outcome(TRead aRead) {
  try {
    const auto Value = aRead();
    std::string Bytes(sizeof(Value), '\0');
    std::memcpy(Bytes.data(), &Value, sizeof(Value));
    return Bytes;
  } catch (const klv::EConvertError&) {
    return "!";
  }
}

// Everything reading an item gives, one record per item, nested documents included.
template <typename TItem>
std::string Describe(const TItem& aItem) {
  std::string Buffer, Decoded;
  try {
    Decoded = std::string(aItem->DecodedString(Buffer));
  } catch (const klv::EklvJSONError&) {
    Decoded = "!";
  }
  return std::string(aItem->Name()) + '\1' + std::to_string(static_cast<int>(aItem->JSONType())) + '\1' +
         std::string(aItem->TextView()) + '\1' + aItem->AsString() + '\1' + std::to_string(aItem->Count()) +
         '\1' + Outcome([&] { return aItem->AsInteger(); }) + Outcome([&] { return aItem->AsInt64(); }) +
         Outcome([&] { return aItem->AsDouble(); }) + Outcome([&] { return aItem->AsBoolean(); }) + '\1' +
         Decoded + '\2';
}

std::string DescribeAll(const klv::TklvJSON& aDoc, bool aHandles) {
  std::string Out;
  for (const auto& Item : aDoc) {
    Out += aHandles ? Describe(klv::IklvObjectJSON(Item)) : Describe(Item);
    if (auto Nested = Item->NestedJSON()) Out += DescribeAll(*Nested, aHandles);
  }
  return Out;
}

// Asks every item for itself, so that all of them exist as items (reading only records them).
void Walk(const klv::TklvJSON& aDoc) {
  for (int I = 0; I < aDoc.Count(); ++I)
    if (auto Nested = aDoc.GetItem(I)->NestedJSON()) Walk(*Nested);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);
  klv::TklvJSON Doc(Text);
  const std::string Written = Doc.Text();
  if (Written.empty() || (Written.front() != '{' && Written.front() != '[')) std::abort();

  klv::TklvJSON Again(Written);
  if (Again.Text() != Written || Again.Count() != Doc.Count() || Again.IsArray() != Doc.IsArray()) std::abort();

  // Walk the items the way callers do: values, conversions and nested documents.
  for (const auto& Item : Doc) {
    (void)Item->Value();
    try {
      (void)Item->AsDouble();
    } catch (const klv::EConvertError&) {
    }
    if (const auto& Nested = Item->NestedJSON()) (void)Nested->GetNode(Item->Name());
  }
  // Written from the items it gives the same text as written from what was read.
  Walk(Again);
  if (Again.Text() != Written) std::abort();

  // Iteration over recorded items reads what the built items give.
  klv::TklvJSON Third(Written);
  const std::string Recorded = DescribeAll(Third, false);
  if (DescribeAll(Third, true) != Recorded || DescribeAll(Third, false) != Recorded) std::abort();
  return 0;
}
