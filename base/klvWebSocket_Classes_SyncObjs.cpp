#include "base/klvWebSocket_Classes_SyncObjs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace klv {

// ---- TklvCriticalSection ----

void TklvCriticalSection::Acquire() {
  try {
    FSection.lock();
  } catch (const std::system_error& E) {
    throw ELockError(std::string("The lock could not be taken: ") + E.what());
  }
}

void TklvCriticalSection::Release() noexcept {
  try {
    FSection.unlock();
  } catch (...) {
  }
}

bool TklvCriticalSection::TryAcquire() noexcept {
  try {
    return FSection.try_lock();
  } catch (...) {
    return false;
  }
}

namespace {
struct TLocked {
  TklvCriticalSection& Lock;
  explicit TLocked(TklvCriticalSection& L) : Lock(L) { Lock.Acquire(); }
  ~TLocked() { Lock.Release(); }
};
} // namespace

// ---- TklvThreadList ----

TklvThreadList::~TklvThreadList() {
  FLock.Acquire();
  FList.clear();
  NoteCount();
  FLock.Release();
}

void TklvThreadList::Add(void* Item) {
  TLocked lock(FLock);
  if (FDuplicates != TDuplicates::dupAccept && std::find(FList.begin(), FList.end(), Item) != FList.end()) {
    if (FDuplicates == TDuplicates::dupIgnore) return;
    char address[32];
    std::snprintf(address, sizeof address, "%jX", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(Item)));
    throw EListError(std::string("List does not allow duplicates ($0") + address + ")");
  }
  FList.push_back(Item);
  NoteCount();
}

void TklvThreadList::AddKey(void* Item, const void* /*aKey*/) { Add(Item); }

void TklvThreadList::Delete(int Index) {
  TLocked lock(FLock);
  if (Index < 0 || Index >= static_cast<int>(FList.size()))
    throw EListError("List index out of bounds (" + std::to_string(Index) + ")");
  FList.erase(FList.begin() + Index);
  NoteCount();
}

void TklvThreadList::DeleteKey(int Index, const void* /*aKey*/) { Delete(Index); }

int TklvThreadList::Remove(void* Item) { return RemoveItem(Item, TDirection::FromBeginning); }

int TklvThreadList::RemoveItem(void* Item, TDirection Direction) {
  TLocked lock(FLock);
  int index = -1;
  if (Direction == TDirection::FromBeginning) {
    auto it = std::find(FList.begin(), FList.end(), Item);
    if (it != FList.end()) index = static_cast<int>(it - FList.begin());
  } else {
    auto it = std::find(FList.rbegin(), FList.rend(), Item);
    if (it != FList.rend()) index = static_cast<int>(FList.rend() - it) - 1;
  }
  if (index >= 0) FList.erase(FList.begin() + index);
  NoteCount();
  return index;
}

void TklvThreadList::Clear() {
  TLocked lock(FLock);
  FList.clear();
  NoteCount();
}

std::vector<void*>& TklvThreadList::LockList() {
  FLock.Acquire();
  return FList;
}

void TklvThreadList::UnlockList() {
  NoteCount();
  FLock.Release();
}

void* TklvThreadList::GetValue(const void* /*aKey*/) const { return nullptr; }

bool TklvThreadList::IsEmpty() const { return FCount.load(std::memory_order_acquire) == 0; }

int TklvThreadList::Count() {
  TLocked lock(FLock);
  return static_cast<int>(FList.size());
}

// ---- TklvThreadSafeStringList ----

int TklvThreadSafeStringList::Add(const std::string& S) {
  TLocked lock(FLock);
  return TStringList::Add(S);
}

void TklvThreadSafeStringList::Clear() {
  TLocked lock(FLock);
  TStringList::Clear();
}

void TklvThreadSafeStringList::Delete(int Index) {
  TLocked lock(FLock);
  TStringList::Delete(Index);
}

int TklvThreadSafeStringList::IndexOf(const std::string& S) const {
  TLocked lock(FLock);
  return TStringList::IndexOf(S);
}

int TklvThreadSafeStringList::IndexOfName(const std::string& Name) const {
  TLocked lock(FLock);
  return TStringList::IndexOfName(Name);
}

} // namespace klv
