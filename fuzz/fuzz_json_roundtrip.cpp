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
template <typename TRead> std::string Outcome(TRead aRead) {
  try {
    const auto value = aRead();
    std::string bytes(sizeof(value), '\0');
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
  } catch (const klv::EConvertError&) {
    return "!";
  }
}

// Everything reading an item gives, one record per item, nested documents included.
template <typename TItem> std::string Describe(const TItem& aItem) {
  std::string buffer, decoded;
  try {
    decoded = std::string(aItem->DecodedString(buffer));
  } catch (const klv::EklvJSONError&) {
    decoded = "!";
  }
  return std::string(aItem->Name()) + '\1' + std::to_string(static_cast<int>(aItem->JSONType())) + '\1' +
         std::string(aItem->TextView()) + '\1' + aItem->AsString() + '\1' + std::to_string(aItem->Count()) + '\1' +
         Outcome([&] { return aItem->AsInteger(); }) + Outcome([&] { return aItem->AsInt64(); }) +
         Outcome([&] { return aItem->AsDouble(); }) + Outcome([&] { return aItem->AsBoolean(); }) + '\1' + decoded +
         '\2';
}

std::string DescribeAll(const klv::TklvJSON& aDoc, bool aHandles) {
  std::string out;
  for (const auto& item : aDoc) {
    out += aHandles ? Describe(klv::IklvObjectJSON(item)) : Describe(item);
    if (auto nested = item->NestedJSON()) out += DescribeAll(*nested, aHandles);
  }
  return out;
}

// Asks every item for itself, so that all of them exist as items (reading only records them).
void Walk(const klv::TklvJSON& aDoc) {
  for (int i = 0; i < aDoc.Count(); ++i)
    if (auto nested = aDoc.GetItem(i)->NestedJSON()) Walk(*nested);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  klv::TklvJSON doc(text);
  const std::string aWritten = doc.Text();
  if (aWritten.empty() || (aWritten.front() != '{' && aWritten.front() != '[')) std::abort();

  klv::TklvJSON again(aWritten);
  if (again.Text() != aWritten || again.Count() != doc.Count() || again.IsArray() != doc.IsArray()) std::abort();

  // Walk the items the way callers do: values, conversions and nested documents.
  for (const auto& item : doc) {
    (void)item->Value();
    try {
      (void)item->AsDouble();
    } catch (const klv::EConvertError&) {
    }
    if (const auto& nested = item->NestedJSON()) (void)nested->GetNode(item->Name());
  }
  // Written from the items it gives the same text as written from what was read.
  Walk(again);
  if (again.Text() != aWritten) std::abort();

  // Iteration over recorded items reads what the built items give.
  klv::TklvJSON third(aWritten);
  const std::string recorded = DescribeAll(third, false);
  if (DescribeAll(third, true) != recorded || DescribeAll(third, false) != recorded) std::abort();
  return 0;
}
