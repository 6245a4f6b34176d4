/*
 * Exercises the handle API: event reset modes, lowest-index selection, timeouts and cross-thread
 * wakes, recursive mutex ownership, abandonment, reference lifetime, argument errors and thread
 * ids. Waits with a zero timeout act as polls, and a poll consumes an auto-reset event it takes.
 */
#include "SyncObjects.h"

#include <gtest/gtest.h>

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
  // Each case lists the results of two polls in a row. Only a signalled auto-reset event changes
  // between them, because the first poll consumes it.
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
    ASSERT_TRUE(SetEvent(event));
    ASSERT_TRUE(ResetEvent(event));
    // After Set then Reset, even a manual-reset event is unsignalled.
    EXPECT_EQ(kWaitTimeout, WaitForSingleObject(event, 0));
    CloseHandle(event);
  }
}

TEST(SyncObjects, WaitForAnyTakesTheLowestSignalledIndexOnly) {
  THandle events[3] = {CreateEvent(false, false), CreateEvent(false, true), CreateEvent(false, true)};
  // Index 0 is unsignalled, so index 1 is taken and reset, then index 2, then nothing is left.
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(events, 0));
  EXPECT_EQ(kWaitObject0 + 2, WaitForMultipleObjects(events, 0));
  EXPECT_EQ(kWaitTimeout, WaitForMultipleObjects(events, 0));
  for (THandle event : events) CloseHandle(event);
}

TEST(SyncObjects, TimeOutAndWakeByAnotherThread) {
  THandle events[2] = {CreateEvent(true, false), CreateEvent(false, false)};
  uint32_t start = GetTickCount();
  EXPECT_EQ(kWaitTimeout, WaitForMultipleObjects(events, 40));
  // Checks 39 rather than 40 to allow for tick rounding.
  EXPECT_GE(TickDifference(start, GetTickCount()), 39u);

  std::thread setter([&] {
    std::this_thread::sleep_for(milliseconds(30));
    SetEvent(events[1]);
  });
  start = GetTickCount();
  // Blocks until the other thread sets index 1, about 30 ms later. The 5000 bound only catches a
  // hang.
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(events, kInfinite));
  EXPECT_LT(TickDifference(start, GetTickCount()), 5000u);
  setter.join();
  for (THandle event : events) CloseHandle(event);
}

TEST(SyncObjects, MutexIsRecursiveAndOwnedByOneThread) {
  THandle mutex = CreateMutex(true);
  // Creation made this thread the owner with count 1, and this take raises it to 2.
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(mutex, 0));  // owner again: count 2
  std::thread other([&] {
    EXPECT_EQ(kWaitTimeout, WaitForSingleObject(mutex, 0));
    errno = 0;
    // A release by a thread that does not own the mutex fails with EPERM and leaves the count
    // alone.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(EPERM, errno);
  });
  other.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  // One release leaves the count at 1, so the mutex is still owned.
  std::thread stillHeld([&] { EXPECT_EQ(kWaitTimeout, WaitForSingleObject(mutex, 0)); });
  stillHeld.join();
  EXPECT_TRUE(ReleaseMutex(mutex));
  // The count is already 0, so a third release fails.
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
  // The event is unsignalled, so the thread takes the mutex at index 1 and ends without releasing
  // it, which abandons it.
  std::thread owner([&] { EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(handles, 0)); });
  owner.join();
  // The abandoned state is seen once, and the main thread now owns the mutex.
  EXPECT_EQ(kWaitAbandoned0 + 1, WaitForMultipleObjects(handles, 1000));
  EXPECT_TRUE(ReleaseMutex(handles[1]));
  // After that release, the next take reports an ordinary kWaitObject0 + 1.
  EXPECT_EQ(kWaitObject0 + 1, WaitForMultipleObjects(handles, 0));
  EXPECT_TRUE(ReleaseMutex(handles[1]));
  for (THandle handle : handles) CloseHandle(handle);
}

TEST(SyncObjects, AWaiterGetsTheMutexWhenItsOwnerReleasesIt) {
  THandle mutex = CreateMutex(true);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_EQ(kWaitObject0, WaitForSingleObject(mutex, 5000));
    // The waiter can only get the mutex after the main thread releases it, which happens after
    // released is set.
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
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads times 2000 increments gives 8000. A lost increment would show that exclusion
      // failed.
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
  // The wait holds its own reference, so closing the original handle during it is harmless.
  std::thread waiter([&] { EXPECT_EQ(kWaitTimeout, WaitForSingleObject(event, 50)); });
  std::this_thread::sleep_for(milliseconds(10));
  THandle duplicate = DuplicateHandle(event);
  EXPECT_EQ(event, duplicate);
  // The duplicate is the same object with one more reference.
  CloseHandle(event);  // the wait and the duplicate still hold it
  waiter.join();
  EXPECT_TRUE(SetEvent(duplicate));
  EXPECT_EQ(kWaitObject0, WaitForSingleObject(duplicate, 0));
  CloseHandle(duplicate);
}

TEST(SyncObjects, BadArgumentsFail) {
  THandle event = CreateEvent(true, true);
  THandle mutex = CreateMutex(false);
  // One handle more than the limit. The same span cut to the limit succeeds, because the
  // manual-reset event stays signalled.
  const std::vector<THandle> tooMany(kMaximumWaitObjects + 1, event);
  const THandle withNull[2] = {event, nullptr};
  for (std::span<const THandle> handles :
       {std::span<const THandle>(), std::span<const THandle>(tooMany), std::span<const THandle>(withNull)}) {
    errno = 0;
    EXPECT_EQ(kWaitFailed, WaitForMultipleObjects(handles, 0));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(kWaitObject0, WaitForMultipleObjects(std::span(tooMany).first(kMaximumWaitObjects), 0));
  // Each call checks the object's kind, so using an event as a mutex or the reverse fails.
  EXPECT_FALSE(SetEvent(mutex));
  EXPECT_FALSE(ResetEvent(mutex));
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_FALSE(CloseHandle(nullptr));
  CloseHandle(event);
  CloseHandle(mutex);
}

TEST(SyncObjects, ThreadIdsDiffer) {
  const uint32_t mine = GetCurrentThreadId();
  uint32_t other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  // Id 0 is the mutex's "no owner" value, so a real thread id must differ from it.
  EXPECT_NE(0u, mine);
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace qx
