/*
 * Provides events and mutexes with wait semantics, built on std::mutex and condition variables and
 * handed out as reference-counted handles. A waiting thread builds a Waiter and registers it with
 * each object it fails to take. Set, Leave and Abandon wake all registered waiters under the
 * object's lock, and each woken thread retries the objects in index order. Mutexes are recursive
 * and owned by a thread id. A thread-local list abandons any mutex still held when its thread
 * ends, so the next taker sees kWaitAbandoned0. Each wait holds a reference to its objects,
 * keeping them alive if they are closed mid-wait.
 */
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
  // Set and checked under lock, so a wake arriving between a check and the wait is not lost.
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
  // kAbandoned means taken, but the previous owner's thread ended while still holding it.
  enum class Take { kNo, kYes, kAbandoned };

  SyncObject() = default;
  SyncObject(const SyncObject&) = delete;
  SyncObject& operator=(const SyncObject&) = delete;
  virtual ~SyncObject() = default;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    // Whichever call drops the last reference deletes the object. acq_rel orders earlier writes
    // before the delete.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Kind tests through virtual calls, so they hold across module boundaries.
  virtual EventObject* AsEvent() { return nullptr; }
  virtual MutexObject* AsMutex() { return nullptr; }

  // Takes the object for `thread` when it is signalled. REQUIRES: lock_ held.
  virtual Take TryTake(uint32_t thread) = 0;

  // REQUIRES: lock_ held.
  void AddWaiter(Waiter* waiter) { waiters_.push_back(waiter); }
  void RemoveWaiter(Waiter* waiter) { std::erase(waiters_, waiter); }

  // Public because waiting code locks it around TryTake and the waiter-list calls. It guards the
  // object's state and waiters_.
  std::mutex lock_;

 protected:
  // REQUIRES: lock_ held.
  void WakeWaiters() {
    // Every waiter is woken, not just one. Those that find the object already taken go back to
    // waiting.
    for (Waiter* waiter : waiters_) waiter->Wake();
  }

 private:
  std::atomic<int32_t> refs_{1};
  std::vector<Waiter*> waiters_;
};

namespace {

class EventObject final : public SyncObject {
 public:
  EventObject(bool manualReset, bool initialState) : manualReset_(manualReset), signalled_(initialState) {}

  EventObject* AsEvent() override { return this; }

  Take TryTake(uint32_t) override {
    // An auto-reset event is consumed by its one taker, while a manual-reset event stays
    // signalled.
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
    // Clearing needs no wake, since no waiter can take an unsignalled event.
    signalled_ = false;
  }

 private:
  const bool manualReset_;
  bool signalled_;
};

// The mutexes the current thread owns, each with a reference, so that the
// thread's end can abandon them.
class OwnedMutexes {
 public:
  ~OwnedMutexes();
  void Add(MutexObject* mutex);
  void Remove(MutexObject* mutex);

 private:
  std::vector<MutexObject*> owned_;
};

thread_local OwnedMutexes tOwnedMutexes;

class MutexObject final : public SyncObject {
 public:
  MutexObject* AsMutex() override { return this; }

  // The owner may take again, raising count_. Any other thread gets kNo until count_ returns to 0.
  Take TryTake(uint32_t thread) override {
    if (count_ > 0) {
      if (owner_ != thread) return Take::kNo;
      ++count_;
      return Take::kYes;
    }
    owner_ = thread;
    count_ = 1;
    // TryTake runs on the taking thread, so the mutex lands in that thread's list, which holds its
    // own reference.
    tOwnedMutexes.Add(this);
    // The abandoned state is reported to one taker only, then cleared.
    const bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned ? Take::kAbandoned : Take::kYes;
  }

  bool Leave(uint32_t thread) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      // Only the owning thread may release. false becomes EPERM in ReleaseMutex.
      if (count_ == 0 || owner_ != thread) return false;
      if (--count_ > 0) return true;
      owner_ = 0;
      WakeWaiters();
    }
    // Kept outside the guard's scope, because Remove may drop the last reference and delete the
    // mutex together with lock_.
    tOwnedMutexes.Remove(this);
    return true;
  }

  // Called at the end of `thread` for a mutex it may still own.
  void Abandon(uint32_t thread) {
    std::lock_guard<std::mutex> guard(lock_);
    // Does nothing unless the ending thread still owns the mutex.
    if (count_ == 0 || owner_ != thread) return;
    owner_ = 0;
    count_ = 0;
    abandoned_ = true;
    WakeWaiters();
  }

 private:
  // Owner 0 means unowned, and count_ is the recursion depth.
  uint32_t owner_ = 0;
  uint32_t count_ = 0;
  bool abandoned_ = false;
};

OwnedMutexes::~OwnedMutexes() {
  const uint32_t self = GetCurrentThreadId();
  // Runs as the thread-local list is destroyed at thread end. Each mutex is abandoned and the
  // reference taken in Add is dropped.
  for (MutexObject* mutex : owned_) {
    mutex->Abandon(self);
    mutex->Release();
  }
}

void OwnedMutexes::Add(MutexObject* mutex) {
  mutex->AddRef();
  owned_.push_back(mutex);
}

void OwnedMutexes::Remove(MutexObject* mutex) {
  const auto it = std::find(owned_.begin(), owned_.end(), mutex);
  if (it == owned_.end()) return;
  owned_.erase(it);
  mutex->Release();
}

uint32_t TakeResult(SyncObject::Take take, size_t index) {
  // An abandoned mutex at index 1 gives kWaitAbandoned0 + 1.
  return static_cast<uint32_t>(index) +
         (take == SyncObject::Take::kAbandoned ? kWaitAbandoned0 : kWaitObject0);
}

}  // namespace

THandle CreateEvent(bool manualReset, bool initialState) {
  return new EventObject(manualReset, initialState);
}

THandle CreateMutex(bool initialOwner) {
  auto* mutex = new MutexObject;
  if (initialOwner) {
    std::lock_guard<std::mutex> guard(mutex->lock_);
    // Holds lock_ as TryTake requires, and the creating thread becomes owner with count 1.
    mutex->TryTake(GetCurrentThreadId());
  }
  return mutex;
}

bool SetEvent(THandle event) {
  EventObject* object = event ? event->AsEvent() : nullptr;
  // The comma expression sets errno and returns false in one statement.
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
  return WaitForMultipleObjects(std::span<const THandle>(&handle, 1), timeoutMs);
}

uint32_t WaitForMultipleObjects(std::span<const THandle> handles, uint32_t timeoutMs) {
  if (handles.empty() || handles.size() > kMaximumWaitObjects ||
      std::find(handles.begin(), handles.end(), nullptr) != handles.end()) {
    errno = EINVAL;
    return kWaitFailed;
  }
  const uint32_t self = GetCurrentThreadId();
  // The deadline is fixed once, so wakes that take nothing do not stretch the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // These references keep every object alive if its handle is closed during the wait.
  for (THandle handle : handles) handle->AddRef();

  Waiter waiter;
  bool registered = false;
  uint32_t result = kWaitTimeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(waiter.lock);
      // Cleared before each scan, so a wake during the scan still ends the next sleep at once.
      waiter.woken = false;
    }
    // Lowest index first; the waiter joins every object it passes, so a
    // signal arriving after an object was looked at still wakes it.
    bool taken = false;
    for (size_t i = 0; i < handles.size() && !taken; ++i) {
      std::lock_guard<std::mutex> guard(handles[i]->lock_);
      const SyncObject::Take take = handles[i]->TryTake(self);
      if (take != SyncObject::Take::kNo) {
        result = TakeResult(take, i);
        taken = true;
      } else if (!registered && timeoutMs != 0) {
        // Registration happens only on the first pass and lasts across retries. A zero timeout
        // never sleeps, so it never registers.
        handles[i]->AddWaiter(&waiter);
      }
    }
    // A zero timeout is a single poll.
    if (taken || timeoutMs == 0) break;
    registered = true;
    std::unique_lock<std::mutex> lock(waiter.lock);
    if (timeoutMs == kInfinite) {
      waiter.wake.wait(lock, [&] { return waiter.woken; });
    } else if (!waiter.wake.wait_until(lock, deadline, [&] { return waiter.woken; })) {
      break;
    }
  }

  for (THandle handle : handles) {
    // Removal matches the registration rule, and erasing a waiter that never joined is harmless.
    if (timeoutMs != 0) {
      std::lock_guard<std::mutex> guard(handle->lock_);
      handle->RemoveWaiter(&waiter);
    }
    handle->Release();
  }
  return result;
}

uint32_t GetCurrentThreadId() {
  // Cached per thread. gettid gives the kernel's thread id.
  thread_local const uint32_t id = static_cast<uint32_t>(gettid());
  return id;
}

}  // namespace qx
