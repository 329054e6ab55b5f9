// Reads any bytes as a JSON document, writes it, and checks that the written text reads back to
// the same document: the parser keeps strings and numbers raw, so writing is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/klvJSON.h"

namespace {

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
  return 0;
}
