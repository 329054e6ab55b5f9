// Finding a large document's items by name. Internal to json/.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "json/klvJSON.h"

namespace klv {

// Below this many items a document searches its items one by one.
constexpr size_t kJSONIndexFrom = 16;

// Counts the renames of items (SetName) in the whole process: an index made before the last
// rename may point at names that are no longer there.
inline std::atomic<uint64_t> gJSONRenames = 0;

inline uint32_t JSONNameHash(std::string_view aName) {
  const size_t H = std::hash<std::string_view>()(aName);
  return static_cast<uint32_t>(H ^ (static_cast<uint64_t>(H) >> 32));
}

// An open-addressing table of the position of the first item of each name, by the hash of the
// name. It holds positions only, never the names: a probe compares the name of the item at the
// position, so the table stays sound as long as the items keep their names and positions.
class TklvJSONNameIndex {
public:
  // Indexes aItems; aStamp is the rename count read before the names are.
  TklvJSONNameIndex(const TklvJSON::TItems& aItems, uint64_t aStamp) : Stamp(aStamp) {
    size_t Size = 32;
    while (Size < aItems.size() * 2) Size *= 2;
    FSlots.assign(Size, Slot{});
    for (size_t I = 0; I < aItems.size(); ++I) Added(aItems, I);
  }

  // The position of the first item named aName, or -1.
  ptrdiff_t Find(const TklvJSON::TItems& aItems, std::string_view aName, uint32_t aHash) const {
    const size_t Mask = FSlots.size() - 1;
    for (size_t At = aHash & Mask;; At = (At + 1) & Mask) {
      const Slot& S = FSlots[At];
      if (S.Position == 0) return -1;
      if (S.Hash == aHash && aItems[S.Position - 1]->FName == aName) return S.Position - 1;
    }
  }

  // Takes in the item at aPosition, the last one indexed so far: it becomes the first of its name
  // unless an earlier item has that name.
  void Added(const TklvJSON::TItems& aItems, size_t aPosition) {
    const TklvObjectJSON* Item = aItems[aPosition].get();
    if (!Item) return;
    if ((FUsed + 1) * 2 > FSlots.size()) Grow();
    const uint32_t Hash = JSONNameHash(Item->FName);
    const size_t Mask = FSlots.size() - 1;
    for (size_t At = Hash & Mask;; At = (At + 1) & Mask) {
      Slot& S = FSlots[At];
      if (S.Position == 0) {
        S = {Hash, static_cast<uint32_t>(aPosition + 1)};
        ++FUsed;
        return;
      }
      if (S.Hash == Hash && aItems[S.Position - 1]->FName == Item->FName) return;
    }
  }

  // Whether aCount items fit the 32-bit positions.
  static bool Fits(size_t aCount) { return aCount < UINT32_MAX; }

  // The rename count read before the names were.
  const uint64_t Stamp;
  // The out-of-date index this one replaced, kept (and freed with this one) until the document
  // next changes, as readers may still be using it.
  TklvJSONNameIndex* Replaced = nullptr;

  ~TklvJSONNameIndex() { delete Replaced; }
  TklvJSONNameIndex(const TklvJSONNameIndex&) = delete;
  TklvJSONNameIndex& operator=(const TklvJSONNameIndex&) = delete;

private:
  struct Slot {
    uint32_t Hash = 0;
    // The item's position plus one; 0 marks a free slot.
    uint32_t Position = 0;
  };

  void Grow() {
    std::vector<Slot> Old(FSlots.size() * 2);
    Old.swap(FSlots);
    const size_t Mask = FSlots.size() - 1;
    for (const Slot& S : Old) {
      if (S.Position == 0) continue;
      size_t At = S.Hash & Mask;
      while (FSlots[At].Position != 0) At = (At + 1) & Mask;
      FSlots[At] = S;
    }
  }

  std::vector<Slot> FSlots;
  size_t FUsed = 0;
};

} // namespace klv
