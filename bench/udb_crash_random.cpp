// The longer, randomized crash run of the UDB table storage. Not a timed
// benchmark: it runs random operations on random tables, crashes each at a
// random write with a random fault (the write lost, or torn after a random
// number of bytes), for half of them crashes the recovering open as well,
// and checks what a fresh open finds, as the crash sweep of the tests does
// for fixed cases. Built with everything else, never run
// by the tests.
//
//   build/bench/udb_crash_random [SECONDS [SEED]]    (defaults: 60, the time)
//
// Prints the seed first, so that a failing run can be repeated.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/testing/TempDir.h"
#include "udb/testing/UdbCrashSweep.h"
#include "udb/testing/UdbStorageFiles.h"

namespace {

int gSeconds = 60;
unsigned gSeed = 0;

using qx::TODatabase;
using qx::TOTable;
namespace t = qx::testing;

// A random operation on table 0 of a table holding `records` records with
// ids 100, 200, ...; every operation keeps the ids sorted.
std::function<void(TODatabase&)> RandomOperation(std::mt19937& random, int32_t records, std::string& name) {
  const auto below = [&random](int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(random() % unsigned(n));
  };
  switch (below(records == 0 ? 1 : 5)) {
    case 0: {
      const int32_t at = below(records + 1);
      const int32_t count = 1 + below(17);
      name = "insert " + std::to_string(count) + " at " + std::to_string(at);
      return [at, count](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.InsertRange(at, t::RecordRun(table, t::Ids(at * 100 + 1, count)));
      };
    }
    case 1: {
      const int32_t at = below(records);
      const int32_t count = 1 + below(20);
      name = "delete " + std::to_string(count) + " at " + std::to_string(at);
      return [at, count](TODatabase& database) { (void)database.Table(0)->DeleteRange(at, count); };
    }
    case 2: {
      const int32_t at = below(records);
      name = "edit " + std::to_string(at);
      return [at](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.WriteRecord(at, t::MakeRecord(table, (at + 1) * 100, 0xEE));
      };
    }
    case 3: {
      const int32_t count = 1 + below(60);
      name = "reserve " + std::to_string(count);
      // Growth alone changes no record: an insert at the end follows it.
      return [count, records](TODatabase& database) {
        TOTable& table = *database.Table(0);
        (void)table.Reserve(count);
        (void)table.InsertRange(records, t::RecordRun(table, {records * 100 + 100}));
      };
    }
    default: {
      const int32_t at = below(records);
      const int32_t length = 1 + below(3000);
      const uint8_t fill = static_cast<uint8_t>(random());
      name = "blob of " + std::to_string(length) + " for " + std::to_string(at);
      return [at, length, fill](TODatabase& database) {
        TOTable& table = *database.Table(0);
        int32_t position = 0;
        (void)table.AllocateInHeap(length, position);
        (void)table.WriteHeap(position, 0, std::vector<uint8_t>(size_t(length), fill));
        t::Record record = t::MakeRecord(table, (at + 1) * 100, 0x77);
        qx::PutUdbI32(record, t::kBlobFieldAt, length);
        qx::PutUdbI32(record, t::kBlobFieldAt + 4, position);
        (void)table.WriteRecord(at, record);
      };
    }
  }
}

TEST(UdbCrashRandom, RandomOperationsSurviveRandomCrashes) {
  std::printf("seed %u, %d seconds\n", gSeed, gSeconds);
  std::mt19937 random(gSeed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(gSeconds);
  const t::ScopedTempDir dir;
  const std::string path = dir / "db.udb";
  qx::testing::UdbSweepOutcome outcome;
  int64_t operations = 0;
  while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
    t::CreateStorageFile(path);
    const int32_t records = static_cast<int32_t>(random() % 70);
    if (records > 0) t::AppendToStorageFile(path, 0, t::Ids(100, records, 100));
    t::AppendToStorageFile(path, 1, t::Ids(1, 1 + static_cast<int32_t>(random() % 40)));
    std::string name;
    const t::UdbCrashSweep sweep{path,
                                 0,
                                 int(t::kBlobFieldAt),
                                 RandomOperation(random, records, name),
                                 t::StorageUntouched(path),
                                 std::nullopt};
    const t::UdbCrashBaseline baseline = t::RunUdbOperationWhole(sweep);
    ++operations;
    for (int crash = 0; crash < 8 && baseline.writes > 0; ++crash) {
      const int64_t write = static_cast<int64_t>(random() % uint64_t(baseline.writes));
      const bool torn = random() % 2 == 1;
      const t::UdbFault fault{torn ? t::CrashingFileEnv::Fault::kTear : t::CrashingFileEnv::Fault::kDrop,
                              torn ? size_t(random() % 600) : 0};
      // Half of the crashes are followed by a crash of the open that
      // recovers from them.
      const int64_t recoveryWrite = random() % 2 == 1 ? static_cast<int64_t>(random() % 12) : -1;
      SCOPED_TRACE(name + " on " + std::to_string(records) + " records");
      t::CheckUdbCrash(sweep, baseline, write, fault, outcome, recoveryWrite);
      if (::testing::Test::HasFailure()) break;
    }
  }
  std::printf("%lld operations, %lld crashes: %lld left the state before, %lld the state after\n",
              static_cast<long long>(operations), static_cast<long long>(outcome.crashes),
              static_cast<long long>(outcome.before), static_cast<long long>(outcome.after));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gSeconds = std::atoi(argv[1]);
  gSeed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                   : static_cast<unsigned>(std::time(nullptr));
  return RUN_ALL_TESTS();
}
