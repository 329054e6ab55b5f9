// A critical section and two containers guarded by one.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/klvClasses.h"

namespace klv {

// The system refused a lock: the caller does not hold it.
class ELockError : public Exception {
public:
  using Exception::Exception;
};

// A recursive lock. Acquire raises ELockError when the system refuses the lock (a thread
// that holds it too many times over), so a caller never runs unlocked nor later releases a
// lock it does not hold; Release and TryAcquire never raise.
class TklvCriticalSection : public TObject {
public:
  void Acquire();
  void Release() noexcept;
  // Enters only if the section is free (or already held by this thread); returns whether it did.
  bool TryAcquire() noexcept;

private:
  std::recursive_mutex FSection;
};

enum class TklvThreadListType { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };
enum class TDirection { FromBeginning, FromEnd };

// A list of untyped items guarded by a lock.
class TklvThreadList : public TObject {
public:
  TklvThreadList() = default;
  ~TklvThreadList() override;

  // Adds Item by the duplicate policy: dupAccept adds always; otherwise an item already present
  // is skipped, or with dupError refused with EListError.
  void Add(void* item);
  void AddKey(void* item, const void* aKey); // the key is ignored
  void Delete(int index);
  void DeleteKey(int index, const void* aKey); // the key is ignored
  // Removes the first occurrence; returns its index or -1.
  int Remove(void* item);
  int RemoveItem(void* item, TDirection direction);
  void Clear();
  // Enters the lock and returns the list; UnlockList leaves it (and takes note of the count,
  // which the caller may have changed).
  std::vector<void*>& LockList();
  void UnlockList();
  // There is no dictionary: always nothing.
  void* GetValue(const void* aKey) const;
  // Reads the count without the lock: the count of the last change made under it.
  bool IsEmpty() const;
  int Count();

  TDuplicates Duplicates() const { return FDuplicates; }
  void SetDuplicates(TDuplicates value) { FDuplicates = value; }
  // The list is only a thread list: the type always reads tdlOnlyThread.
  TklvThreadListType ListType() const { return FListType; }
  void SetListType(TklvThreadListType) { FListType = TklvThreadListType::tdlOnlyThread; }

private:
  // Called under the lock after every change of FList.
  void NoteCount() { FCount.store(FList.size(), std::memory_order_release); }

  std::vector<void*> FList;
  // FList's size, kept under the lock, so that IsEmpty can read it without the lock.
  std::atomic<std::size_t> FCount{0};
  TklvCriticalSection FLock;
  TDuplicates FDuplicates = TDuplicates::dupIgnore;
  TklvThreadListType FListType = TklvThreadListType::tdlOnlyThread;
};

// A string list whose Add, Clear, Delete, IndexOf and IndexOfName run under its lock.
class TklvThreadSafeStringList : public TStringList {
public:
  int Add(const std::string& s) override;
  void Clear() override;
  void Delete(int index) override;
  int IndexOf(const std::string& s) const override;
  int IndexOfName(const std::string& name) const override;

private:
  mutable TklvCriticalSection FLock;
};

} // namespace klv
