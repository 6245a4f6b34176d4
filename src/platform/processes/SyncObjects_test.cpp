/*
 * Exercises the waitable events and mutexes through their public calls alone: each test creates
 * handles, drives them from the main thread and short-lived std::thread workers, and checks the
 * wait codes, return values and errno against the wait rules the header gives. Timed checks read
 * the tick count and leave wide margins, so they prove that a wait lasted at least its time-out,
 * not that it ended exactly then. The last tests load a second copy of the code as a shared
 * library and pass handles across it, and one reads process memory through mallinfo2 to see that
 * repeated ownership leaves nothing behind.
 */
#include "SyncObjects.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "TickCount.h"

namespace qx {
namespace {

using std::chrono::milliseconds;

TEST(SyncObjects, EventsKeepOrResetTheirState) {
  struct Case {
    bool manual, initial;
    uint32_t first, second;
  };
  // Each row gives the answers of two zero-time waits in a row: an auto-reset event signalled at
  // creation lets the first through and then reads kWaitTimeout, while a manual-reset one stays
  // signalled for both.
  const Case cases[] = {
      {true, true, kWaitObject0, kWaitObject0},
      {false, true, kWaitObject0, kWaitTimeout},
      {true, false, kWaitTimeout, kWaitTimeout},
      {false, false, kWaitTimeout, kWaitTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    THandle event = CreateEvent(c.manual, c.initial);
    EXPECT_EQ(c.first, WaitForSingleObject(event, 0));
    EXPECT_EQ(c.second, WaitForSingleObject(event, 0));
    // SetEvent followed by ResetEvent leaves every kind unsignalled, so the third wait times out
    // whatever the row.
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(kWaitTimeout, WaitForSingleObject(event, 0));
    CloseHandle(event);
  }
}

TEST(SyncObjects, WaitForAnyTakesTheLowestSignalledIndexOnly) {
  THandle events[3] = {CreateEvent(false, false), CreateEvent(false, true), CreateEvent(false, true)};
  // Index 0 is unsignalled, so the first wait takes index 1, which resets itself; index 2,
  // untouched by that wait, answers the second, and then none is left.
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(events, 0));
  EXPECT_EQ(kWaitObject0 + 2, WaitForMultipleObjects(events, 0));
  EXPECT_EQ(kWaitTimeout, WaitForMultipleObjects(events, 0));
  for (THandle event : events) CloseHandle(event);
}

TEST(SyncObjects, TimeOutAndWakeByAnotherThread) {
  THandle events[2] = {CreateEvent(true, false), CreateEvent(false, false)};
  uint32_t start = GetTickCount();
  EXPECT_EQ(kWaitTimeout, WaitForMultipleObjects(events, 40));
  // Allows one tick of slack under the 40 ms time-out.
  EXPECT_GE(TickDifference(start, GetTickCount()), 39u);

  // The setter signals the auto-reset event at index 1 after 30 ms; the 5000 ms bound only catches
  // a wake far later than the signal.
  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    SetEvent(events[1]);
  });
  start = GetTickCount();
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(events, kInfinite));
  EXPECT_LT(TickDifference(start, GetTickCount()), 5000u);
  setter.join();
  for (THandle event : events) CloseHandle(event);
}

TEST(SyncObjects, MutexIsRecursiveAndOwnedByOneThread) {
  THandle mutex = CreateMutex(true);
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(mutex, 0));  // owner again: count 2
  // Another thread can neither take the owned mutex nor release it, and its failed release leaves
  // the count at 2.
  std::thread other([&] {
    EXPECT_EQ(kWaitTimeout, WaitForSingleObject(mutex, 0));
    errno = 0;
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(EPERM, errno);
  });
  other.join();
  // One release leaves count 1, so a second thread still times out; the next release frees it, and
  // a third, with nothing owned, fails.
  EXPECT_TRUE(ReleaseMutex(mutex));
  std::thread stillHeld([&] { EXPECT_EQ(kWaitTimeout, WaitForSingleObject(mutex, 0)); });
  stillHeld.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  std::thread taker([&] {
    EXPECT_EQ(kWaitObject0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
  });
  taker.join();
  CloseHandle(mutex);
}

TEST(SyncObjects, AMutexLeftByAnEndedThreadIsAbandonedOnce) {
  THandle handles[2] = {CreateEvent(true, false), CreateMutex(false)};
  // The thread takes the mutex at index 1, the event at 0 being unsignalled, and ends owning it;
  // the next wait here reports kWaitAbandoned0 + 1 and owns it, and the one after its release
  // reads plain kWaitObject0 + 1.
  std::thread owner([&] { EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(handles, 0)); });
  owner.join();
  EXPECT_EQ(kWaitAbandoned0 + 1, WaitForMultipleObjects(handles, 1000));
  EXPECT_TRUE(ReleaseMutex(handles[1]));
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(handles, 0));
  EXPECT_TRUE(ReleaseMutex(handles[1]));
  for (THandle handle : handles) CloseHandle(handle);
}

TEST(SyncObjects, AWaiterGetsTheMutexWhenItsOwnerReleasesIt) {
  THandle mutex = CreateMutex(true);
  // Set just before the owner's release, so a waiter let through any earlier would read false; the
  // 20 ms sleep lets the waiter block first.
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_EQ(kWaitObject0, WaitForSingleObject(mutex, 5000));
    EXPECT_TRUE(released.load());
    ReleaseMutex(mutex);
  });
  std::this_thread::sleep_for(milliseconds(20));
  released = true;
  ReleaseMutex(mutex);
  waiter.join();
  CloseHandle(mutex);
}

TEST(SyncObjects, MutexExcludesConcurrentThreads) {
  THandle mutex = CreateMutex(false);
  int counter = 0;
  std::vector<std::thread> threads;
  // Four threads add 2000 each under the mutex; any lost update would leave the total under 8000.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(kWaitObject0, WaitForSingleObject(mutex, kInfinite));
        ++counter;
        ReleaseMutex(mutex);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(8000, counter);
  CloseHandle(mutex);
}

TEST(SyncObjects, AHandleLivesUntilItsLastReferenceIsClosed) {
  THandle event = CreateEvent(true, false);
  std::thread waiter([&] { EXPECT_EQ(kWaitTimeout, WaitForSingleObject(event, 50)); });
  std::this_thread::sleep_for(milliseconds(10));
  // The duplicate is the same pointer: a handle is the object itself, kept alive by its count of
  // references.
  THandle duplicate = DuplicateHandle(event);
  EXPECT_EQ(event, duplicate);
  CloseHandle(event);  // the wait and the duplicate still hold it
  waiter.join();
  // After the wait has ended the duplicate is the last reference, so the object still answers.
  EXPECT_TRUE(SetEvent(duplicate));
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(duplicate, 0));
  CloseHandle(duplicate);
}

// An owned mutex outlives its handles: it goes when its owner releases it or
// ends, and a waiter giving up while the owner releases never frees it under
// the owner's feet (the sanitizers' build tells a leak or a freed object).
TEST(SyncObjects, AnOwnedMutexWhoseHandlesAreClosedGoesWithItsOwnership) {
  THandle released = CreateMutex(true);
  CloseHandle(released);
  // The release succeeds after the only handle is closed, since an owned mutex outlives its
  // handles.
  EXPECT_TRUE(ReleaseMutex(released));

  std::thread([] { CloseHandle(CreateMutex(true)); }).join();  // abandoned at the thread's end

  // Each round sets the waiter's 1 ms wait against the owner's close and release; either way the
  // waiter releases only what it took and closes only its own reference, so each mutex is freed
  // once, at its last reference and ownership.
  for (int round = 0; round < 200; ++round) {
    THandle mutex = CreateMutex(true);
    THandle waiterHandle = DuplicateHandle(mutex);
    std::thread waiter([waiterHandle] {
      if (WaitForSingleObject(waiterHandle, 1) != kWaitTimeout) ReleaseMutex(waiterHandle);
      CloseHandle(waiterHandle);
    });
    CloseHandle(mutex);
    std::this_thread::yield();
    EXPECT_TRUE(ReleaseMutex(mutex));
    waiter.join();
  }
}

TEST(SyncObjects, BadArgumentsFail) {
  THandle event = CreateEvent(true, true);
  THandle mutex = CreateMutex(false);
  // One handle repeated kMaximumWaitObjects + 1 times passes the count limit by one; cut to the
  // limit, the same list is accepted and, the event being manual-reset and signalled, answers
  // index 0.
  const std::vector<THandle> tooMany(kMaximumWaitObjects + 1, event);
  const THandle withNull[2] = {event, nullptr};
  for (std::span<const THandle> handles :
       {std::span<const THandle>(), std::span<const THandle>(tooMany), std::span<const THandle>(withNull)}) {
    errno = 0;
    EXPECT_EQ(kWaitFailed, WaitForMultipleObjects(handles, 0));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(kWaitObject0, WaitForMultipleObjects(std::span(tooMany).first(kMaximumWaitObjects), 0));
  // A call of the wrong kind fails, and so does a null handle.
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_FALSE(ResetEvent(mutex));
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
  CloseHandle(event);
  CloseHandle(mutex);
}

// The entry points of a second module of the process that carries its own
// copy of this code, as a loaded library does.
struct OtherModule {
  void* module = dlopen(SYNCOBJECTS_MODULE, RTLD_NOW | RTLD_LOCAL);
  template <class F>
  F Entry(const char* name) const {
    // Null for a name the module does not export.
    return reinterpret_cast<F>(dlsym(module, name));
  }
  // Declared after `module`, so it is set before Entry reads it: members are initialised in
  // declaration order.
  THandle (*createMutex)(bool) = Entry<THandle (*)(bool)>("SyncModuleCreateMutex");
  uint32_t (*wait)(THandle, uint32_t) = Entry<uint32_t (*)(THandle, uint32_t)>("SyncModuleWaitForSingleObject");
  bool (*releaseMutex)(THandle) = Entry<bool (*)(THandle)>("SyncModuleReleaseMutex");
};

TEST(SyncObjects, AMutexIsTakenInOneModuleAndReleasedInTheOther) {
  const OtherModule other;
  ASSERT_NE(nullptr, other.createMutex);
  // `theirs` is made by the other module and used through this one, `ours` the other way round, so
  // every take and release crosses modules.
  THandle theirs = other.createMutex(false);
  THandle ours = CreateMutex(false);
  // The record of an owned mutex is found whichever module releases it:
  // nothing is left behind per round.
  const auto inUse = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // small blocks and mapped ones
  };
  const size_t before = inUse();
  for (int round = 0; round < 100000; ++round) {
    ASSERT_EQ(kWaitObject0, WaitForSingleObject(theirs, 0));
    ASSERT_TRUE(ReleaseMutex(theirs));
    ASSERT_EQ(kWaitObject0, other.wait(ours, 0));
    ASSERT_TRUE(other.releaseMutex(ours));
  }
  // Even one byte left per round would come to 100000 bytes, above the 65536 allowed.
  EXPECT_LT(inUse(), before + 64 * 1024);
  // A thread that ends owning them, taken through either module, abandons both.
  std::thread([&] {
    EXPECT_EQ(kWaitObject0, other.wait(theirs, 0));
    EXPECT_EQ(kWaitObject0, WaitForSingleObject(ours, 0));
  }).join();
  // The thread took `theirs` through the other module and `ours` through this one; each wait,
  // again crossing modules, reports the abandonment at index 0 of a single wait.
  EXPECT_EQ(kWaitAbandoned0, WaitForSingleObject(theirs, 1000));
  EXPECT_EQ(kWaitAbandoned0, other.wait(ours, 1000));
  EXPECT_TRUE(other.releaseMutex(theirs));
  EXPECT_TRUE(ReleaseMutex(ours));
  CloseHandle(theirs);
  CloseHandle(ours);
}

TEST(SyncObjects, ThreadIdsDiffer) {
  const uint32_t mine = GetCurrentThreadId();
  uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  // Neither id may be 0, and a second thread's id must differ from the main thread's.
  EXPECT_NE(0u, mine);
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace qx
