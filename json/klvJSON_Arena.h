// Where the items of a read live: a block cache shared by the process, pools of objects carved from
// blocks, the arena of one read, and the rule for when a handle counts on an arena. Internal to
// json/.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "json/klvJSON.h"

namespace klv {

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
      std::lock_guard<std::mutex> lock(FLock);
      if (aSize == kBlockSize) {
        if (FSmall) {
          void* result = FSmall;
          FSmall = *static_cast<void**>(FSmall);
          FBytes -= kBlockSize;
          return result;
        }
      } else {
        for (size_t i = 0; i < FLargeCount; ++i) {
          if (FLarge[i].Size >= aSize && FLarge[i].Size / 2 <= aSize) {
            void* result = FLarge[i].Block;
            aSize = FLarge[i].Size;
            FBytes -= aSize;
            FLarge[i] = FLarge[--FLargeCount];
            return result;
          }
        }
      }
    }
    return ::operator new(aSize);
  }

  void Put(void* aBlock, size_t aSize) {
    if (aSize >= kBlockSize) {
      std::lock_guard<std::mutex> lock(FLock);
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
  static TklvJSONBlockCache& Instance();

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
template <typename T> class TklvJSONPool {
public:
  // Chunks start at aFirstChunk bytes and double up to kBlockSize.
  explicit TklvJSONPool(size_t aFirstChunk) : FNextChunk(aFirstChunk) {}
  TklvJSONPool(const TklvJSONPool&) = delete;
  TklvJSONPool& operator=(const TklvJSONPool&) = delete;
  ~TklvJSONPool() {
    // Every chunk but the newest is full.
    T* used = FPos;
    while (FChunks) {
      Chunk* next = FChunks->Next;
      T* first = FChunks->Items();
      while (used != first) {
        --used;
        used->T::~T();
      }
      TklvJSONBlockCache::Instance().Put(FChunks, FChunks->Size);
      FChunks = next;
      if (FChunks) used = FChunks->Items() + FChunks->Capacity();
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
    size_t size = std::max(FNextChunk, kHeader + 4 * sizeof(T));
    FNextChunk = std::min(FNextChunk * 2, kBlockSize);
    auto* c = static_cast<Chunk*>(TklvJSONBlockCache::Instance().Get(size));
    c->Next = FChunks;
    c->Size = size;
    FChunks = c;
    FPos = c->Items();
    FEnd = FPos + c->Capacity();
  }

  Chunk* FChunks = nullptr;
  T* FPos = nullptr;
  T* FEnd = nullptr;
  size_t FNextChunk;
};

// The lock of an arena's memory. Taking and releasing it uncontended costs one locked
// instruction where a mutex costs two, which matters as every item a caller adds takes it; a
// thread that finds it taken (another thread building a large read's items) yields until it is
// free.
class TklvJSONLock {
public:
  void lock() {
    while (FTaken.exchange(true, std::memory_order_acquire))
      while (FTaken.load(std::memory_order_relaxed)) std::this_thread::yield();
  }
  void unlock() { FTaken.store(false, std::memory_order_release); }

private:
  std::atomic<bool> FTaken = false;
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
    char* copy = static_cast<char*>(Allocate(aText.size() + 1, 1));
    if (!aText.empty()) std::memcpy(copy, aText.data(), aText.size());
    copy[aText.size()] = 0;
    FText = std::string_view(copy, aText.size());
  }
  TklvJSONArena(const TklvJSONArena&) = delete;
  TklvJSONArena& operator=(const TklvJSONArena&) = delete;
  ~TklvJSONArena() = default;

  // The arena's copy of the text.
  std::string_view Text() const { return FText; }

  // Room for aCount entries, freed with the arena.
  TklvJSONEntry* NewEntries(size_t aCount) {
    return static_cast<TklvJSONEntry*>(Allocate(aCount * sizeof(TklvJSONEntry), alignof(TklvJSONEntry)));
  }

  // Room for aCount item handles, freed with the arena.
  void* NewHandles(size_t aCount) { return Allocate(aCount * sizeof(IklvObjectJSON), alignof(IklvObjectJSON)); }

  // A string decoded as it was read: aDecoded copied into the arena after the place and length of
  // aRaw (in the arena's text) and its own length, which JSONReadTextOfDecoded and
  // JSONDecodedLength find again. Both lengths fit 32 bits (the parser takes no longer value).
  // Returns the copy.
  const char* AddDecoded(std::string_view aRaw, const char* aDecoded, size_t aLength) {
    char* header = static_cast<char*>(Allocate(kDecodedHeader + aLength, alignof(uint64_t)));
    const char* raw = aRaw.data();
    const auto rawLength = static_cast<uint32_t>(aRaw.size());
    const auto length = static_cast<uint32_t>(aLength);
    std::memcpy(header, &raw, sizeof raw);
    std::memcpy(header + sizeof raw, &rawLength, sizeof rawLength);
    std::memcpy(header + sizeof raw + sizeof rawLength, &length, sizeof length);
    if (aLength) std::memcpy(header + kDecodedHeader, aDecoded, aLength);
    return header + kDecodedHeader;
  }

  // The place of an item that does not fit an entry.
  const TklvJSONWideEntry* AddWide(std::string_view aName, std::string_view aText, uint64_t aPayload) {
    auto* wide = static_cast<TklvJSONWideEntry*>(Allocate(sizeof(TklvJSONWideEntry), alignof(TklvJSONWideEntry)));
    return new (wide) TklvJSONWideEntry{aName, aText, aPayload};
  }

  // About the length of the text the items added after the read write (see Text).
  size_t AddedBytes() const { return FAddedBytes.load(std::memory_order_relaxed); }

  // Guards building items: documents of one arena may be used by different threads.
  TklvJSONLock& BuildLock() { return FBuildLock; }

  TklvObjectJSON* NewItem(std::string_view aName, TklvJSONtype aType, std::string_view aValue) {
    auto* item = new (FItems.Slot()) TklvObjectJSON(this, aName, aType, aValue);
    FItems.Commit();
    return item;
  }
  TklvObjectJSON* NewItem(std::string_view aName, std::string_view aValue, double aNumber) {
    auto* item = new (FItems.Slot()) TklvObjectJSON(this, aName, aValue, aNumber);
    FItems.Commit();
    return item;
  }
  TklvObjectJSON* NewItem(std::string_view aName, TklvJSONtype aType) {
    auto* item = new (FItems.Slot()) TklvObjectJSON(this, aName, aType);
    FItems.Commit();
    return item;
  }
  TklvJSON* NewDocument() {
    auto* doc = new (FDocuments.Slot()) TklvJSON();
    doc->FHome = this;
    FDocuments.Commit();
    return doc;
  }

  // An empty document or item made after the read for a document or item of this arena; it lives
  // here too, so that it holds the other items of the read without a count, as they hold each
  // other: a counted handle there would keep the arena alive for ever. Other threads may be
  // building items of this arena meanwhile, hence the lock.
  TklvJSON* AddDocument() {
    std::lock_guard<TklvJSONLock> lock(FBuildLock);
    return NewDocument();
  }
  // The item comes with a copy of aText here, for its value (aText is then its stored text, read
  // as a read item's text is); empty text is not copied. One lock serves both.
  TklvObjectJSON* AddItem(std::string_view aName, std::string_view& aText) {
    std::lock_guard<TklvJSONLock> lock(FBuildLock);
    // Its name, quotes, colon, comma and a short value. Only holders of the lock change the
    // count, so a plain load and store keep it.
    FAddedBytes.store(FAddedBytes.load(std::memory_order_relaxed) + aName.size() + 8 + aText.size(),
                      std::memory_order_relaxed);
    if (!aText.empty()) {
      char* copy = static_cast<char*>(Allocate(aText.size(), 1));
      std::memcpy(copy, aText.data(), aText.size());
      aText = {copy, aText.size()};
    }
    return NewItem(aName, TklvJSONtype::klvJSONUndefined);
  }

  // When a handle counts on the arena.
  //
  // The objects of an arena are freed all at once, with the arena. A handle stored inside a
  // document or item (the holder) to an object of the arena the holder lives in, or of the arena
  // the holder keeps (a document's last read), is stored without a count: the holder cannot
  // outlive its target, and a count there would be the arena counting on itself, so it would
  // never be freed. Every other stored handle, and every handle given to a caller, counts: on the
  // arena for an object of an arena (an aliasing handle), on the object itself otherwise.
  //
  // The form of aTarget to store in a holder that lives in aLivesIn and keeps aKeeps (either may
  // be null).
  template <typename T>
  static std::shared_ptr<T> ToStore(std::shared_ptr<T> aTarget, const TklvJSONArena* aLivesIn,
                                    const TklvJSONArena* aKeeps = nullptr) {
    if (aTarget && aTarget->FHome && (aTarget->FHome == aLivesIn || aTarget->FHome == aKeeps))
      return Uncounted(aTarget.get());
    return aTarget;
  }
  // The handle to give a caller for a stored one.
  template <typename T> static std::shared_ptr<T> ToGive(const std::shared_ptr<T>& aStored) {
    if (aStored && aStored.use_count() == 0 && aStored->FHome)
      return std::shared_ptr<T>(aStored->FHome->shared_from_this(), aStored.get());
    return aStored;
  }
  // A handle without a count, for a holder in aObject's own arena (the first case above).
  template <typename T> static std::shared_ptr<T> Uncounted(T* aObject) {
    return std::shared_ptr<T>(std::shared_ptr<T>(), aObject);
  }

private:
  struct Block {
    Block* Next;
    size_t Size;
  };
  static constexpr size_t kBlockHeader = 16;
  static_assert(sizeof(Block) <= kBlockHeader && alignof(TklvJSONEntry) <= kBlockHeader);
  // The blocks, newest first. They go back to the cache only after the pools have destroyed
  // their objects (see the order of the members): documents keep their items' handles in them.
  struct TBlocks {
    Block* First = nullptr;
    TBlocks() = default;
    TBlocks(const TBlocks&) = delete;
    TBlocks& operator=(const TBlocks&) = delete;
    ~TBlocks() {
      while (First) {
        Block* next = First->Next;
        TklvJSONBlockCache::Instance().Put(First, First->Size);
        First = next;
      }
    }
  };

  // aSize bytes aligned to aAlign (at most 16), freed with the arena. A piece that does not fit
  // the current block gets a new one; a piece of more than a quarter of a block gets a block of
  // its own size (a large array's entries would otherwise leave most of a block's rest unused).
  void* Allocate(size_t aSize, size_t aAlign) {
    if (FPos) {
      const size_t pad = (aAlign - reinterpret_cast<uintptr_t>(FPos) % aAlign) % aAlign;
      if (static_cast<size_t>(FEnd - FPos) >= pad + aSize) {
        char* at = FPos + pad;
        FPos = at + aSize;
        return at;
      }
    }
    // The text gets a block of its own size; the entries get growing blocks.
    size_t size = kBlockHeader + aSize;
    if (FText.data() && aSize <= FNextBlock / 4) {
      size = std::max(size, FNextBlock);
      FNextBlock = std::min(FNextBlock * 2, kBlockSize);
    }
    auto* b = static_cast<Block*>(TklvJSONBlockCache::Instance().Get(size));
    b->Size = size;
    b->Next = FBlocks.First;
    FBlocks.First = b;
    char* start = reinterpret_cast<char*>(b) + kBlockHeader;
    if (size - kBlockHeader - aSize >= static_cast<size_t>(FEnd - FPos)) {
      FPos = start + aSize;
      FEnd = reinterpret_cast<char*>(b) + size;
    }
    return start;
  }

  // First, so that it is destroyed last.
  TBlocks FBlocks;
  std::string_view FText;
  // The documents and items refer to each other without counts, so the order in which the two
  // pools are destroyed does not matter.
  TklvJSONPool<TklvJSON> FDocuments;
  TklvJSONPool<TklvObjectJSON> FItems;
  char* FPos = nullptr;
  char* FEnd = nullptr;
  size_t FNextBlock;
  // The count of the document whose own arena this is (see TklvJSON::SetOwnArena): held here so
  // that the document keeps a plain pointer. Never a count of the arena on itself otherwise: the
  // document drops it when it lets the arena go.
  std::shared_ptr<TklvJSONArena> FOwnerCount;
  friend class TklvJSON;
  // Atomic: a document written on one thread may share its arena with one changed on another.
  std::atomic<size_t> FAddedBytes = 0;
  TklvJSONLock FBuildLock;
};

} // namespace klv
