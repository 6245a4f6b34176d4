#include "SyncObjects.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qx {

namespace {

// One waiting thread. Objects wake it under their own lock; it removes itself
// from every object before it goes, so no wake can reach it afterwards.
struct Waiter {
  std::mutex lock;
  std::condition_variable wake;
  bool woken = false;

  void Wake() {
    std::lock_guard<std::mutex> guard(lock);
    woken = true;
    wake.notify_one();
  }
};

class EventObject;
class MutexObject;

}  // namespace

class SyncObject {
 public:
  enum class Take { kNo, kYes, kAbandoned };

  SyncObject() = default;
  SyncObject(const SyncObject&) = delete;
  SyncObject& operator=(const SyncObject&) = delete;
  virtual ~SyncObject() = default;

  void AddRef() { word_.fetch_add(kOneRef, std::memory_order_relaxed); }
  void Release() {
    if (IsUnused(word_.fetch_sub(kOneRef, std::memory_order_acq_rel) - kOneRef)) delete this;
  }

  // Kind tests through virtual calls, so they hold across module boundaries.
  // The objects keep all they need (for a mutex, also the record of its
  // owner that it is on), so any module's copy of this code can work on
  // them.
  virtual EventObject* AsEvent() { return nullptr; }
  virtual MutexObject* AsMutex() { return nullptr; }

  // Takes the object for `thread` when it is signalled. Locks what it needs.
  virtual Take TryTake(uint32_t thread) = 0;

  // A waiter joins before it tries the object, so that a signal coming after
  // that try always finds it. Locks lock_.
  virtual void AddWaiter(Waiter* waiter) {
    std::lock_guard<std::mutex> guard(lock_);
    waiters_.push_back(waiter);
  }
  virtual void RemoveWaiter(Waiter* waiter) {
    std::lock_guard<std::mutex> guard(lock_);
    std::erase(waiters_, waiter);
  }

 protected:
  // The object's word: its references in the low bits and, for a mutex, the
  // number of its waiters and its owner's thread id above them, so that a
  // mutex is taken, and released with the question whether anybody must be
  // woken or the object freed answered, in one atomic step each. Thread ids
  // stay below 2^22 (the kernel's highest process id limit); the counts have
  // room for about two million references and waiters.
  static constexpr int kWaiterShift = 21;
  static constexpr int kOwnerShift = 42;
  static constexpr uint64_t kOneRef = 1;
  static constexpr uint64_t kOneWaiter = uint64_t{1} << kWaiterShift;
  static constexpr uint64_t kRefMask = kOneWaiter - 1;
  static constexpr uint64_t kWaiterMask = (uint64_t{1} << kOwnerShift) - kOneWaiter;
  static constexpr uint64_t kOwnerMask = ~uint64_t{0} << kOwnerShift;

  static uint32_t OwnerOf(uint64_t word) { return static_cast<uint32_t>(word >> kOwnerShift); }
  static bool HasWaiters(uint64_t word) { return (word & kWaiterMask) != 0; }
  // Nobody refers to the object and nobody owns it: it goes.
  static bool IsUnused(uint64_t word) { return (word & (kRefMask | kOwnerMask)) == 0; }

  // REQUIRES: lock_ held.
  void WakeWaiters() {
    for (Waiter* waiter : waiters_) waiter->Wake();
  }

  std::mutex lock_;  // guards waiters_ and the state of an event
  std::atomic<uint64_t> word_{kOneRef};

 private:
  std::vector<Waiter*> waiters_;
};

namespace {

class EventObject final : public SyncObject {
 public:
  EventObject(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  EventObject* AsEvent() override { return this; }

  Take TryTake(uint32_t) override {
    std::lock_guard<std::mutex> guard(lock_);
    if (!signalled_) return Take::kNo;
    if (!manualReset_) signalled_ = false;
    return Take::kYes;
  }

  void Set() {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = true;
    WakeWaiters();
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(lock_);
    signalled_ = false;
  }

 private:
  const bool manualReset_;
  bool signalled_;
};

// The mutexes one thread owns, so that the thread's end can abandon them:
// one list per thread in each module that has taken mutexes for it. An owned
// mutex is linked in through its own fields and knows the list it is on, so
// that whichever module releases it unlinks it from the right one.
struct OwnedMutexes {
  MutexObject* first = nullptr;
};

// Constant-initialised and trivially destroyed, so that taking a mutex
// reaches the list without a per-thread set-up check; the guard that
// abandons what the thread still owns at its end is made at its first take.
constinit thread_local OwnedMutexes tOwnedMutexes;
constinit thread_local bool tAbandonAtEndArranged = false;

struct AbandonAtThreadEnd {
  ~AbandonAtThreadEnd();
};

OwnedMutexes* ThisThreadsOwnedMutexes() {
  if (!tAbandonAtEndArranged) [[unlikely]] {
    static thread_local AbandonAtThreadEnd guard;
    (void)guard;
    tAbandonAtEndArranged = true;
  }
  return &tOwnedMutexes;
}

// An owned, recursive mutex. Taking and releasing an unowned mutex costs one
// atomic step each on the object's word (owner, waiters and references), and
// the lock is taken only to wake waiters. An owned mutex lives until it is
// released or abandoned, whatever happens to its handles. `count_` and the
// record fields are used by the owner alone; `abandoned_` is written before
// the owner is cleared and read by the next owner after it set itself.
class MutexObject final : public SyncObject {
 public:
  MutexObject* AsMutex() override { return this; }

  Take TryTake(uint32_t thread) override {
    uint64_t word = word_.load(std::memory_order_relaxed);
    if (OwnerOf(word) == thread) {
      ++count_;
      return Take::kYes;
    }
    do {
      if (OwnerOf(word) != 0) return Take::kNo;
    } while (!word_.compare_exchange_weak(word, word | uint64_t{thread} << kOwnerShift,
                                          std::memory_order_acq_rel, std::memory_order_relaxed));
    count_ = 1;
    Link(ThisThreadsOwnedMutexes());
    const bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned ? Take::kAbandoned : Take::kYes;
  }

  // Counted in the word before the waiter's first try: either a release sees
  // the waiter and wakes it, or that try finds the mutex free.
  void AddWaiter(Waiter* waiter) override {
    word_.fetch_add(kOneWaiter, std::memory_order_seq_cst);
    SyncObject::AddWaiter(waiter);
  }
  void RemoveWaiter(Waiter* waiter) override {
    SyncObject::RemoveWaiter(waiter);
    word_.fetch_sub(kOneWaiter, std::memory_order_relaxed);
  }

  // Gives up one level of ownership; false when `thread` is not the owner.
  bool Leave(uint32_t thread) {
    if (OwnerOf(word_.load(std::memory_order_relaxed)) != thread) return false;
    if (--count_ == 0) Free(false);
    return true;
  }

  // Called at the end of the owner thread.
  void Abandon() { Free(true); }

 private:
  void Link(OwnedMutexes* record) {
    record_ = record;
    previous_ = nullptr;
    next_ = record->first;
    if (next_) next_->previous_ = this;
    record->first = this;
  }

  void Unlink() {
    (previous_ ? previous_->next_ : record_->first) = next_;
    if (next_) next_->previous_ = previous_;
    record_ = nullptr;
  }

  // REQUIRES: called by the owner. When there are waiters, the owner keeps a
  // reference of its own through the wake (a waiter that gives up may drop
  // the last one meanwhile); otherwise the object is not touched after the
  // step that frees it, unless nobody refers to it any more.
  void Free(bool abandoned) {
    Unlink();
    count_ = 0;
    abandoned_ = abandoned;
    uint64_t word = word_.load(std::memory_order_relaxed);
    uint64_t freed;
    do {
      freed = (word & ~kOwnerMask) + (HasWaiters(word) ? kOneRef : 0);
    } while (!word_.compare_exchange_weak(word, freed, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (HasWaiters(word)) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        WakeWaiters();
      }
      Release();
    } else if (IsUnused(freed)) {
      delete this;
    }
  }

  uint32_t count_ = 0;
  bool abandoned_ = false;
  OwnedMutexes* record_ = nullptr;  // the owner's list, while owned
  MutexObject* next_ = nullptr;     // on that list
  MutexObject* previous_ = nullptr;

  friend struct AbandonAtThreadEnd;
};

AbandonAtThreadEnd::~AbandonAtThreadEnd() {
  while (tOwnedMutexes.first) tOwnedMutexes.first->Abandon();
}

uint32_t TakeResult(SyncObject::Take take, size_t index) {
  return static_cast<uint32_t>(index) +
         (take == SyncObject::Take::kAbandoned ? kWaitAbandoned0 : kWaitObject0);
}

}  // namespace

THandle CreateEvent(bool manualReset, bool initialState) {
  return new EventObject(manualReset, initialState);
}

THandle CreateMutex(bool initialOwner) {
  auto* mutex = new MutexObject;
  if (initialOwner) mutex->TryTake(GetCurrentThreadId());
  return mutex;
}

bool SetEvent(THandle event) {
  EventObject* object = event ? event->AsEvent() : nullptr;
  if (!object) return errno = EINVAL, false;
  object->Set();
  return true;
}

bool ResetEvent(THandle event) {
  EventObject* object = event ? event->AsEvent() : nullptr;
  if (!object) return errno = EINVAL, false;
  object->Reset();
  return true;
}

bool ReleaseMutex(THandle mutex) {
  MutexObject* object = mutex ? mutex->AsMutex() : nullptr;
  if (!object || !object->Leave(GetCurrentThreadId())) return errno = EPERM, false;
  return true;
}

bool CloseHandle(THandle handle) {
  if (!handle) return errno = EINVAL, false;
  handle->Release();
  return true;
}

THandle DuplicateHandle(THandle handle) {
  if (handle) handle->AddRef();
  return handle;
}

uint32_t WaitForSingleObject(THandle handle, uint32_t timeoutMs) {
  // A mere poll of one object, the usual way a free mutex is taken, needs no
  // list of handles.
  if (handle && timeoutMs == 0) {
    const SyncObject::Take take = handle->TryTake(GetCurrentThreadId());
    return take == SyncObject::Take::kNo ? kWaitTimeout : TakeResult(take, 0);
  }
  return WaitForMultipleObjects(std::span<const THandle>(&handle, 1), timeoutMs);
}

namespace {

// One try of each handle, lowest index first; kWaitTimeout when none was taken.
uint32_t TryEach(std::span<const THandle> handles, uint32_t self) {
  for (size_t i = 0; i < handles.size(); ++i) {
    const SyncObject::Take take = handles[i]->TryTake(self);
    if (take != SyncObject::Take::kNo) return TakeResult(take, i);
  }
  return kWaitTimeout;
}

}  // namespace

uint32_t WaitForMultipleObjects(std::span<const THandle> handles, uint32_t timeoutMs) {
  if (handles.empty() || handles.size() > kMaximumWaitObjects ||
      std::find(handles.begin(), handles.end(), nullptr) != handles.end()) {
    errno = EINVAL;
    return kWaitFailed;
  }
  // A handle that is free now, or a mere poll, needs neither a waiter nor
  // the clock.
  const uint32_t self = GetCurrentThreadId();
  uint32_t result = TryEach(handles, self);
  if (result != kWaitTimeout || timeoutMs == 0) return result;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Waiter waiter;
  for (THandle handle : handles) {
    handle->AddRef();  // a handle closed during the wait stays valid for it
    handle->AddWaiter(&waiter);
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(waiter.lock);
      waiter.woken = false;
    }
    result = TryEach(handles, self);
    if (result != kWaitTimeout) break;
    std::unique_lock<std::mutex> lock(waiter.lock);
    if (timeoutMs == kInfinite) {
      waiter.wake.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.wake.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      break;
    }
  }
  for (THandle handle : handles) {
    handle->RemoveWaiter(&waiter);
    handle->Release();
  }
  return result;
}

uint32_t GetCurrentThreadId() {
  // Constant-initialised, so reading it needs no per-thread set-up check.
  thread_local uint32_t id = 0;
  if (id == 0) [[unlikely]]
    id = static_cast<uint32_t>(gettid());
  return id;
}

}  // namespace qx
