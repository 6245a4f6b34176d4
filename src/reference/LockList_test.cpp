/*
 * Checks that TLockList stations sharing one master lock table keep it consistent. The fixture
 * builds three station lists over one master table, and ExpectInvariants compares every master
 * entry with the stations' own entries after each operation. One test replays scripted steps on
 * ident 7 and checks each result and the master count. Others drive random operations on idents 1
 * to 3 from one thread or from four threads, and check that freeing every list leaves the master
 * table empty.
 */
#include "reference/LockList.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace qx {
namespace {

// Three stations' lock lists over one master table.
class LockListTest : public ::testing::Test {
 protected:
  LockListTest() : master_(NewMasterLockTable()) {
    // Each station gets its own list over the same master table; replacing a pointer destroys the
    // old list, and the tests rely on that to release the list's share.
    for (auto& station : stations_) station.reset(new TLockList(*master_));
  }

  TLockList& Station(int index) { return *stations_[static_cast<size_t>(index)]; }
  TSortCollection& Master() { return *master_; }

  // -1 when the master table has no entry.
  int32_t MasterCount(int32_t ident) const {
    const auto* entry = static_cast<TLockItem*>(master_->ItemByIdent(ident));
    return entry ? entry->WeakCount : -1;
  }

  // Every master entry is backed by the stations: its count is the sum of
  // theirs, its mode theirs, and a record lock has one holder; every station
  // entry has a master entry.
  void ExpectInvariants() {
    for (int32_t i = 0; i < master_->Count(); ++i) {
      const auto* entry = static_cast<TLockItem*>(master_->GetItem(i));
      int32_t sum = 0, holders = 0;
      for (auto& station : stations_) {
        // A station without an entry for this ident is not a holder and adds nothing to the sum.
        const auto* own = static_cast<TLockItem*>(station->ItemByIdent(entry->GetIdent()));
        if (!own) continue;
        ++holders;
        sum += own->WeakCount;
        EXPECT_EQ(entry->Mode, own->Mode) << entry->GetIdent();
      }
      EXPECT_EQ(entry->WeakCount, sum) << entry->GetIdent();
      EXPECT_GE(holders, 1) << entry->GetIdent();
      // A record (non-weak) entry must belong to exactly one station; weak entries may be shared.
      if (!entry->IsWeak()) {
        EXPECT_EQ(1, holders) << entry->GetIdent();
      }
    }
    // The reverse direction: a station entry with no master entry would never be counted in any
    // master sum.
    for (auto& station : stations_)
      for (int32_t i = 0; i < station->Count(); ++i)
        EXPECT_NE(nullptr, master_->ItemByIdent(station->GetItem(i)->GetIdent()));
  }

  // One random operation of `station` on ident 1 to 3.
  static void RandomStep(TLockList& station, std::mt19937& random) {
    // Two draws per step, the ident first and then one of four operations, so one seed always
    // yields the same sequence of both.
    const int32_t ident = static_cast<int32_t>(random() % 3) + 1;
    bool acquired = false;
    switch (random() % 4) {
      case 0:
        station.AddWeakLock(ident);
        break;
      case 1:
        station.AddRecordLock(ident, acquired);
        break;
      case 2:
        station.UnlockWeak(ident);
        break;
      default:
        station.UnlockRecord(ident);
        break;
    }
  }

  TOwned<TSortCollection> master_;
  TOwned<TLockList> stations_[3];
};

TEST_F(LockListTest, StepsOfSharedAndRecordLocks) {
  enum Op { Weak, Record, UnlockW, UnlockR, FreeList };
  struct Step {
    int station;
    Op op;
    bool result;
    int32_t masterCount;  // after the step; -1: no master entry
    // Checked only when a record lock step succeeds.
    bool acquired = false;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a record lock waits for the other station's weak lock",
       {{0, Weak, true, 1},
        {1, Weak, true, 2},
        {0, Record, false, 2},
        {1, UnlockW, true, 1},
        {0, Record, true, 1, true},
        {1, Weak, false, 1}}},
      {"weak locks inside a station's own record lock",
       {{0, Record, true, 0, true},
        {0, Weak, true, 1},
        {0, Record, true, 1, false},
        {0, UnlockR, true, 1},
        {0, UnlockR, false, 1},
        {0, UnlockW, true, -1},
        {0, UnlockW, false, -1}}},
      {"a weak lock is refused beside another station's record lock",
       {{0, Record, true, 0, true},
        {1, Weak, false, 0},
        {1, Record, false, 0},
        {1, UnlockR, false, 0},
        {0, UnlockR, true, -1}}},
      {"freeing a list releases its share",
       {{0, Weak, true, 1},
        {0, Weak, true, 2},
        {1, Weak, true, 3},
        {0, FreeList, true, 1},
        {1, UnlockW, true, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh lists for every case; the assertion below also confirms that dropping the previous
    // case's lists emptied the master table.
    for (auto& station : stations_) station.reset(new TLockList(*master_));
    ASSERT_EQ(0, master_->Count());
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      TLockList& station = Station(step.station);
      bool acquired = false;
      switch (step.op) {
        case Weak:
          EXPECT_EQ(step.result, station.AddWeakLock(7));
          break;
        case Record:
          // acquired tells whether this call took the record lock; in the second case a repeat by
          // the holder returns true with acquired false.
          EXPECT_EQ(step.result, station.AddRecordLock(7, acquired));
          if (step.result) {
            EXPECT_EQ(step.acquired, acquired);
          }
          break;
        case UnlockW:
          EXPECT_EQ(step.result, station.UnlockWeak(7));
          break;
        case UnlockR:
          EXPECT_EQ(step.result, station.UnlockRecord(7));
          break;
        case FreeList:
          // Replacing the list destroys the old one; in the last case this takes out station 0's
          // two weak locks, and the master count falls from 3 to 1.
          stations_[static_cast<size_t>(step.station)].reset(new TLockList(*master_));
          break;
      }
      // E.g. the first case: two weak locks make the count 2, and station 0's record lock is
      // refused until station 1 unlocks and the count is back to 1.
      EXPECT_EQ(step.masterCount, MasterCount(7));
      ExpectInvariants();
    }
  }
}

TEST_F(LockListTest, ModesOfAStationsEntries) {
  bool acquired = false;
  Station(0).AddWeakLock(1);
  Station(0).AddRecordLock(2, acquired);
  EXPECT_TRUE(Station(0).IsRecordWeakLock(1));
  EXPECT_FALSE(Station(0).IsRecordWriteLock(1));
  EXPECT_TRUE(Station(0).IsRecordWriteLock(2));
  EXPECT_FALSE(Station(1).IsRecordWriteLock(2));
}

TEST_F(LockListTest, RandomRunKeepsMasterAndStationsInStep) {
  // A fixed seed makes the 3000 steps repeatable, so a failure can be replayed.
  std::mt19937 random(20261212);
  for (int step = 0; step < 3000; ++step) {
    RandomStep(Station(static_cast<int>(random() % 3)), random);
    ExpectInvariants();
    // Stops at the first broken invariant and names the step, instead of repeating failures for
    // the rest of the run.
    if (HasFailure()) FAIL() << "after step " << step;
  }
  for (auto& station : stations_) station.reset();
  EXPECT_EQ(0, master_->Count());
}

// Each station locks from its own thread; every operation is one step for
// the others, so the tables agree whenever the threads stop.
TEST_F(LockListTest, StationsOnFourThreads) {
  // The fourth list is not in stations_, so ExpectInvariants cannot see its entries until it is
  // freed.
  TOwned<TLockList> fourth(new TLockList(*master_));
  std::vector<TLockList*> lists = {&Station(0), &Station(1), &Station(2), fourth.get()};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < lists.size(); ++t) {
    // Each thread gets its index as seed and its own generator; only the lists and the shared
    // master table are used by more than one thread.
    threads.emplace_back([list = lists[t], seed = static_cast<uint32_t>(t)] {
      std::mt19937 random(seed);
      for (int step = 0; step < 20000; ++step) RandomStep(*list, random);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Freeing the fourth list takes its share out in one step; the three
  // checked stations then hold the rest.
  fourth.reset();
  ExpectInvariants();
  for (auto& station : stations_) station.reset();
  // With every list gone, no master entry may remain.
  EXPECT_EQ(0, master_->Count());
}

}  // namespace
}  // namespace qx
