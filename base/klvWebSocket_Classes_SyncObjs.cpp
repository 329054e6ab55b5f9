/*
 * Implements a critical section over a recursive mutex and two containers guarded by it. Each
 * change of the thread list runs under a scoped TLocked and then stores the list's size in an
 * atomic, so IsEmpty can read it without the lock. LockList and UnlockList bracket direct access
 * to the vector, and the string list wraps five base operations in the same kind of lock.
 */
#include "base/klvWebSocket_Classes_SyncObjs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace klv {

// ---- TklvCriticalSection ----

void TklvCriticalSection::Acquire() {
  try {
    FSection.lock();
  } catch (const std::system_error& e) {
    // A refused lock raises instead of returning, so nothing after Acquire runs without the
    // section.
    throw ELockError(std::string("The lock could not be taken: ") + e.what());
  }
}

void TklvCriticalSection::Release() noexcept {
  // Release is noexcept, so any exception from unlock is swallowed here rather than ending the
  // program.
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
// Holds the section for one scope and leaves it on every exit, exceptions included, so list
// methods that throw still release it.
struct TLocked {
  TklvCriticalSection& Lock;
  explicit TLocked(TklvCriticalSection& l) : Lock(l) { Lock.Acquire(); }
  ~TLocked() { Lock.Release(); }
};
} // namespace

// ---- TklvThreadList ----

TklvThreadList::~TklvThreadList() {
  // Taking the section first makes the destructor wait for a thread that is between LockList and
  // UnlockList.
  FLock.Acquire();
  FList.clear();
  NoteCount();
  FLock.Release();
}

void TklvThreadList::Add(void* item) {
  TLocked lock(FLock);
  if (FDuplicates != TDuplicates::dupAccept && std::find(FList.begin(), FList.end(), item) != FList.end()) {
    if (FDuplicates == TDuplicates::dupIgnore) return;
    // Thirty-two bytes hold the upper-case hex digits of any address, at most sixteen for a 64-bit
    // one.
    char address[32];
    std::snprintf(address, sizeof address, "%jX", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(item)));
    throw EListError(std::string("List does not allow duplicates ($0") + address + ")");
  }
  FList.push_back(item);
  NoteCount();
}

void TklvThreadList::AddKey(void* item, const void* /*aKey*/) { Add(item); }

void TklvThreadList::Delete(int aIndex) {
  TLocked lock(FLock);
  if (aIndex < 0 || aIndex >= static_cast<int>(FList.size()))
    throw EListError("List index out of bounds (" + std::to_string(aIndex) + ")");
  FList.erase(FList.begin() + aIndex);
  NoteCount();
}

void TklvThreadList::DeleteKey(int index, const void* /*aKey*/) { Delete(index); }

int TklvThreadList::Remove(void* item) { return RemoveItem(item, TDirection::FromBeginning); }

int TklvThreadList::RemoveItem(void* item, TDirection direction) {
  TLocked lock(FLock);
  int index = -1;
  if (direction == TDirection::FromBeginning) {
    auto it = std::find(FList.begin(), FList.end(), item);
    if (it != FList.end()) index = static_cast<int>(it - FList.begin());
  } else {
    auto it = std::find(FList.rbegin(), FList.rend(), item);
    // With three items and a match at the last one, it is rbegin(), rend() - it is 3, and the
    // index is 2.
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

// Returns with the section still held; the same thread must call UnlockList, or every other caller
// blocks.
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

int TklvThreadSafeStringList::Add(const std::string& s) {
  // Each wrapper holds the lock only for its own call, so a caller that needs IndexOf and then
  // Delete as one step must lock around both itself.
  TLocked lock(FLock);
  return TStringList::Add(s);
}

void TklvThreadSafeStringList::Clear() {
  TLocked lock(FLock);
  TStringList::Clear();
}

void TklvThreadSafeStringList::Delete(int index) {
  TLocked lock(FLock);
  TStringList::Delete(index);
}

int TklvThreadSafeStringList::IndexOf(const std::string& s) const {
  TLocked lock(FLock);
  return TStringList::IndexOf(s);
}

int TklvThreadSafeStringList::IndexOfName(const std::string& name) const {
  TLocked lock(FLock);
  return TStringList::IndexOfName(name);
}

} // namespace klv
