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
  const size_t h = std::hash<std::string_view>()(aName);
  return static_cast<uint32_t>(h ^ (static_cast<uint64_t>(h) >> 32));
}

// An open-addressing table of the position of the first item of each name, by the hash of the
// name. It holds positions only, never the names: a probe compares the name of the item at the
// position, so the table stays sound as long as the items keep their names and positions.
class TklvJSONNameIndex {
public:
  // Indexes aItems; aStamp is the rename count read before the names are.
  TklvJSONNameIndex(const TklvJSONItemList& aItems, uint64_t aStamp) : Stamp(aStamp) {
    size_t aSize = 32;
    while (aSize < aItems.size() * 2) aSize *= 2;
    FSlots.assign(aSize, Slot{});
    for (size_t i = 0; i < aItems.size(); ++i) Added(aItems, i);
  }

  // The position of the first item named aName, or -1.
  ptrdiff_t Find(const TklvJSONItemList& aItems, std::string_view aName, uint32_t aHash) const {
    const size_t mask = FSlots.size() - 1;
    for (size_t at = aHash & mask;; at = (at + 1) & mask) {
      const Slot& s = FSlots[at];
      if (s.Position == 0) return -1;
      if (s.Hash == aHash && aItems[s.Position - 1]->FName == aName) return s.Position - 1;
    }
  }

  // Takes in the item at aPosition, the last one indexed so far: it becomes the first of its name
  // unless an earlier item has that name.
  void Added(const TklvJSONItemList& aItems, size_t aPosition) {
    const TklvObjectJSON* item = aItems[aPosition].get();
    if (!item) return;
    if ((FUsed + 1) * 2 > FSlots.size()) Grow();
    const uint32_t hash = JSONNameHash(item->FName);
    const size_t mask = FSlots.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& s = FSlots[at];
      if (s.Position == 0) {
        s = {hash, static_cast<uint32_t>(aPosition + 1)};
        ++FUsed;
        return;
      }
      if (s.Hash == hash && aItems[s.Position - 1]->FName == item->FName) return;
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
    std::vector<Slot> old(FSlots.size() * 2);
    old.swap(FSlots);
    const size_t mask = FSlots.size() - 1;
    for (const Slot& s : old) {
      if (s.Position == 0) continue;
      size_t at = s.Hash & mask;
      while (FSlots[at].Position != 0) at = (at + 1) & mask;
      FSlots[at] = s;
    }
  }

  std::vector<Slot> FSlots;
  size_t FUsed = 0;
};

} // namespace klv
