// The longer, randomized crash run of the UDB table storage. Not a timed
// benchmark: it runs random operations on random tables, crashes each at a
// random write with a random fault (the write lost, or torn after a random
// number of bytes), for half of them crashes the recovering open as well (at
// a random one of its writes, lost or torn), and checks what a fresh open
// finds against a model of the table, as the crash sweep of the tests does
// for fixed cases. Built with everything else, never run by the tests.
//
//   build/bench/udb_crash_random [SECONDS [SEED]]    (defaults: 60, the time)
//
// Prints the seed first, so that a failing run can be repeated: it is in the
// output whatever ends the run (an abort, a sanitizer, a watchdog's kill),
// since every line of the output reaches it as soon as it is printed, also
// into a file or a pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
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
using qx::TUdbRecordRun;
namespace t = qx::testing;

// A random operation on table 0 of a table holding `records` records with
// ids 100, 200, ... and an empty heap, with what it does to a model of the
// table; every operation keeps the ids sorted.
struct RandomOperation {
  std::string name;
  std::function<void(TODatabase&)> run;
  std::function<void(t::TableModel&)> model;
  // A state a crash may leave between the operation's two steps, if it has
  // two.
  std::function<void(t::TableModel&)> between;
  // What the table is given before the operation (not crashed), and the
  // same on the model of the state before.
  std::function<void(TODatabase&, t::TableModel&)> prepare = {};
  // An operation of several passes: what each pass does, in order; a crash
  // may leave the state after any of them.
  std::vector<std::function<void(t::TableModel&)>> passes = {};
};

// The blob heap of RECS (512-byte pages, 6 of them each page's header), as
// the engine places values: where a value of `length` bytes ends when it
// starts at `position`, and where the next one goes when the used end is
// `used` (at the used end, at the next page when it fits one page and
// would cross into the next).
constexpr int32_t kHeapPage = 512;
constexpr int32_t kHeapPayload = kHeapPage - 6;
int32_t HeapEnd(int32_t position, int32_t length) {
  return position + length + 6 * ((length + position % kHeapPage - 6) / kHeapPayload);
}
int32_t HeapPlace(int32_t used, int32_t length) {
  int32_t at = used % kHeapPage < 6 ? used - used % kHeapPage + 6 : used;
  if (length <= kHeapPayload && kHeapPage < length + at % kHeapPage)
    at = (at / kHeapPage + 1) * kHeapPage + 6;
  return at;
}

std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// An edit of record `at`'s stored blob value (placed by `prepare`, the
// heap's only one, so that it ends at the used end), posted or cancelled:
// grown, with its bytes kept and the rest written or all of it written
// again (a post leaves the value in new room), or rewritten in place at its
// length in one to three parts that may overlap. A cancel, or a crash
// before the post, leaves the stored value whole.
RandomOperation MakeBlobEdit(std::mt19937& random, int32_t at, bool grow) {
  const auto below = [&random](int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(random() % unsigned(n));
  };
  const int32_t id = (at + 1) * 100;
  const std::vector<uint8_t> old = RandomBytes(random, size_t(1 + below(1200)));
  const auto oldLength = static_cast<int32_t>(old.size());
  std::vector<uint8_t> value = old;
  // The parts written, in order: their offsets and bytes.
  std::vector<std::pair<int32_t, std::vector<uint8_t>>> parts;
  if (grow) {
    value.resize(old.size() + size_t(1 + below(1500)));
    const int32_t offset = random() % 2 == 0 ? 0 : oldLength;  // all of it again, or only what is new
    parts.emplace_back(offset, RandomBytes(random, value.size() - size_t(offset)));
  } else {
    for (int32_t k = 1 + below(3); k > 0; --k) {
      const int32_t offset = below(oldLength);
      parts.emplace_back(offset, RandomBytes(random, size_t(1 + below(oldLength - offset))));
    }
  }
  for (const auto& [offset, part] : parts) std::copy(part.begin(), part.end(), value.begin() + offset);
  const bool post = random() % 2 == 0;
  const auto newLength = static_cast<int32_t>(value.size());
  const int32_t position = grow ? HeapPlace(HeapEnd(6, oldLength), newLength) : 6;
  std::string name = std::string(grow ? "growth of" : "rewrite of") + " blob of " +
                     std::to_string(oldLength) + " to " + std::to_string(newLength) + " in " +
                     std::to_string(parts.size()) + " parts from " + std::to_string(parts.front().first) +
                     " for " + std::to_string(at) + (post ? ", posted" : ", cancelled");
  return {std::move(name),
          [at, grow, newLength, parts, post](TODatabase& database) {
            int32_t where = 0;
            (void)database.Edit(0, at);
            if (grow) (void)database.SetBlobLength(0, 1, newLength, true);
            for (const auto& [offset, part] : parts) (void)database.WriteBlobPart(0, 1, offset, part);
            (void)(post ? database.Post(0, where) : database.Cancel(0));
          },
          [at, id, position, value, post](t::TableModel& model) {
            if (post) model.Set(at, t::WithBlob(*model.table, id, position, value), value);
          },
          {},
          [at, id, old](TODatabase& database, t::TableModel& model) {
            int32_t where = 0;
            (void)database.Edit(0, at);
            (void)database.SetBlobLength(0, 1, static_cast<int32_t>(old.size()));
            (void)database.WriteBlobPart(0, 1, 0, old);
            (void)database.Post(0, where);
            model.Set(at, t::WithBlob(*model.table, id, 6, old), old);
          }};
}

RandomOperation MakeRandomOperation(std::mt19937& random, int32_t records) {
  const auto below = [&random](int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(random() % unsigned(n));
  };
  switch (below(records == 0 ? 1 : 8)) {
    case 0: {
      const int32_t at = below(records + 1);
      const std::vector<int32_t> ids = t::Ids(at * 100 + 1, 1 + below(17));
      return {"insert " + std::to_string(ids.size()) + " at " + std::to_string(at),
              [at, ids](TODatabase& database) {
                TOTable& table = *database.Table(0);
                (void)table.InsertRange(at, t::RecordRun(table, ids));
              },
              [at, ids](t::TableModel& model) { model.Insert(at, ids); },
              {}};
    }
    case 1: {
      const int32_t at = below(records);
      const int32_t count = 1 + below(20);
      return {"delete " + std::to_string(count) + " at " + std::to_string(at),
              [at, count](TODatabase& database) { (void)database.Table(0)->DeleteRange(at, count); },
              [at, count, records](t::TableModel& model) { model.Erase(at, std::min(count, records - at)); },
              {}};
    }
    case 2: {
      const int32_t at = below(records);
      return {
          "edit " + std::to_string(at),
          [at](TODatabase& database) {
            TOTable& table = *database.Table(0);
            (void)table.WriteRecord(at, t::MakeRecord(table, (at + 1) * 100, 0xEE));
          },
          [at](t::TableModel& model) { model.Set(at, t::MakeRecord(*model.table, (at + 1) * 100, 0xEE)); },
          {}};
    }
    case 3: {
      const int32_t count = 1 + below(60);
      // Growth alone changes no record: an insert at the end follows it.
      return {"reserve " + std::to_string(count),
              [count, records](TODatabase& database) {
                TOTable& table = *database.Table(0);
                (void)table.Reserve(count);
                (void)table.InsertRange(records, t::RecordRun(table, {records * 100 + 100}));
              },
              [records](t::TableModel& model) { model.Insert(records, {records * 100 + 100}); },
              {}};
    }
    case 4: {
      // Record `at` takes the id after record `to`'s: rewritten in place
      // when that keeps it between its neighbours, else moved.
      const int32_t at = below(records);
      const int32_t to = below(records);
      const int32_t id = (to + 1) * 100 + 50;
      const bool moved = to > at || to < at - 1;
      const int32_t place = to < at ? to + 1 : to;  // after the old record is gone
      return {"post " + std::to_string(at) + " with id " + std::to_string(id),
              [at, id](TODatabase& database) {
                const t::Record record = t::MakeRecord(*database.Table(0), id, uint8_t(id));
                int32_t position = 0;
                (void)database.Edit(0, at);
                (void)database.SetFieldValue(0, 0, std::span(record).first(4));
                (void)database.SetFieldValue(0, 2, std::span(record).subspan(12));
                (void)database.Post(0, position);
              },
              [at, id, moved, place](t::TableModel& model) {
                if (!moved) {
                  model.Set(at, t::MakeRecord(*model.table, id, uint8_t(id)));
                  return;
                }
                model.Erase(at, 1);
                model.Insert(place, {id});
              },
              {}};
    }
    case 5:
    case 6:
      return MakeBlobEdit(random, below(records), random() % 2 == 0);
    default: {
      const int32_t at = below(records);
      const std::vector<uint8_t> value(size_t(1 + below(3000)), static_cast<uint8_t>(random()));
      // The heap is empty: the value starts at offset 6 of its first page.
      return {"blob of " + std::to_string(value.size()) + " for " + std::to_string(at),
              [at, value](TODatabase& database) {
                TOTable& table = *database.Table(0);
                int32_t position = 0;
                (void)table.AllocateInHeap(static_cast<int32_t>(value.size()), position);
                (void)table.WriteHeap(position, 0, value);
                (void)table.WriteRecord(at, t::WithBlob(table, (at + 1) * 100, position, value));
              },
              [at, value](t::TableModel& model) {
                model.Set(at, t::WithBlob(*model.table, (at + 1) * 100, 6, value), value);
              },
              {}};
    }
  }
}

// A delete of scattered runs of a table of at least two records, with room
// for a few kept records a pass, so that it takes several passes (each one
// operation).
RandomOperation MakeScatteredDelete(std::mt19937& random, int32_t records) {
  const auto below = [&random](int32_t n) {
    return n <= 0 ? 0 : static_cast<int32_t>(random() % unsigned(n));
  };
  std::vector<TUdbRecordRun> runs;
  for (int32_t at = below(3); at < records; at += 1 + below(6)) {
    runs.push_back({at, 1 + below(4)});
    at += runs.back().count;
  }
  const size_t keptBytes = size_t(below(12)) * 100;  // 100-byte records
  std::string name = "delete runs";
  for (const TUdbRecordRun& run : runs)
    name += " " + std::to_string(run.first) + "+" + std::to_string(run.count);
  name += " keeping " + std::to_string(keptBytes / 100) + " a pass";
  // The passes as the engine makes them: from the last run back, as many
  // runs as keep at most keptBytes between them.
  std::vector<std::function<void(t::TableModel&)>> passes = {};
  std::vector<TUdbRecordRun> valid;
  for (const TUdbRecordRun& run : runs)
    if (run.first < records) valid.push_back({run.first, std::min(run.count, records - run.first)});
  for (size_t end = valid.size(); end > 0;) {
    size_t begin = end - 1;
    size_t kept = 0;
    while (begin > 0) {
      const size_t gap = size_t(valid[begin].first - valid[begin - 1].first - valid[begin - 1].count);
      if ((kept + gap) * 100 > keptBytes) break;
      kept += gap;
      --begin;
    }
    const std::vector<TUdbRecordRun> pass(valid.begin() + ptrdiff_t(begin), valid.begin() + ptrdiff_t(end));
    passes.push_back([pass](t::TableModel& model) {
      for (auto run = pass.rbegin(); run != pass.rend(); ++run) model.Erase(run->first, run->count);
    });
    end = begin;
  }
  return {name,
          [runs, keptBytes](TODatabase& database) { (void)database.Table(0)->DeleteRuns(runs, keptBytes); },
          [passes](t::TableModel& model) {
            for (const auto& pass : passes) pass(model);
          },
          {},
          {},
          passes};
}

TEST(UdbCrashRandom, RandomOperationsSurviveRandomCrashes) {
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
    const RandomOperation operation = records > 1 && random() % 7 == 0 ? MakeScatteredDelete(random, records)
                                                                       : MakeRandomOperation(random, records);
    std::optional<std::pair<t::UdbTableState, t::UdbTableState>> model;
    std::vector<t::UdbTableState> between;
    {
      TODatabase database;
      (void)database.SetFileName(path);
      (void)database.Open();
      t::TableModel before(*database.Table(0),
                           records > 0 ? t::Ids(100, records, 100) : std::vector<int32_t>{});
      if (operation.prepare) operation.prepare(database, before);
      t::TableModel after = before;
      operation.model(after);
      model = {before.state, after.state};
      if (operation.between) {
        t::TableModel twice = before;
        operation.between(twice);
        between.push_back(twice.state);
      }
      t::TableModel passed = before;
      for (const auto& pass : operation.passes) {
        pass(passed);
        between.push_back(passed.state);
      }
    }
    const std::string name = operation.name;
    const t::UdbCrashSweep sweep{
        path, 0, int(t::kBlobFieldAt), operation.run, t::StorageUntouched(path), model, between};
    const t::UdbCrashBaseline baseline = t::RunUdbOperationWhole(sweep);
    ++operations;
    for (int crash = 0; crash < 8 && baseline.writes > 0; ++crash) {
      const int64_t write = static_cast<int64_t>(random() % uint64_t(baseline.writes));
      const bool torn = random() % 2 == 1;
      const t::UdbFault fault{torn ? t::CrashingFileEnv::Fault::kTear : t::CrashingFileEnv::Fault::kDrop,
                              torn ? size_t(random() % 600) : 0};
      SCOPED_TRACE(name + " on " + std::to_string(records) + " records");
      const t::UdbCrashedFile crashed = t::CrashUdbOperation(sweep, baseline, write, fault);
      const int64_t recoveryWrites = t::CheckUdbRecovery(sweep, baseline, crashed, outcome);
      if (::testing::Test::HasFailure()) break;
      // Half of the crashes are followed by a crash of the open that
      // recovers from them, at a random one of its writes, lost or torn.
      if (recoveryWrites == 0 || random() % 2 == 0) continue;
      const int64_t recoveryWrite = static_cast<int64_t>(random() % uint64_t(recoveryWrites));
      const bool recoveryTorn = random() % 2 == 1;
      const t::UdbFault recoveryFault{
          recoveryTorn ? t::CrashingFileEnv::Fault::kTear : t::CrashingFileEnv::Fault::kDrop,
          recoveryTorn ? size_t(random() % 600) : 0};
      t::CheckUdbRecovery(sweep, baseline, crashed, outcome, {recoveryWrite, recoveryFault});
      if (::testing::Test::HasFailure()) break;
    }
  }
  std::printf(
      "%lld operations, %lld crashes (%lld with the recovering open crashed too): %lld left the state "
      "before, %lld the state after\n",
      static_cast<long long>(operations), static_cast<long long>(outcome.crashes),
      static_cast<long long>(outcome.recoveryCrashes), static_cast<long long>(outcome.before),
      static_cast<long long>(outcome.after));
}

}  // namespace

int main(int argc, char** argv) {
  // Line by line into a file or a pipe as well, not when a buffer fills or
  // the process exits: a run that dies of a signal keeps what it printed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gSeconds = std::atoi(argv[1]);
  gSeed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                   : static_cast<unsigned>(std::time(nullptr));
  std::printf("seed %u, %d seconds\n", gSeed, gSeconds);
  std::fflush(stdout);
  return RUN_ALL_TESTS();
}
