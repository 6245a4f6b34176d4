// Test support: proves that a table operation survives a crash at every one
// of its writes, and a second crash in the open that recovers from it. The
// operation runs once to count its writes and learn the state it leaves;
// then, for every write k and every fault (the write lost, or torn after a
// few bytes), it runs again on a fresh copy of the file with the crash armed
// at k; the open that recovers is crashed in turn at its own writes (all
// of them or one, see RunUdbCrashSweep), lost and torn; and a fresh open of
// what the crashes left must give 0, leave no pending flag, hold the records
// (with their blob values) of the state before or of the state after the
// whole operation, keep the keys sorted, keep the table's chains linked as
// the format has them (the last page of each ends it), and leave the header
// and every other table byte for byte as they were. Header-only; used by the
// tests and the randomized crash program.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "UdbChainLinks.h"
#include "UdbTestFiles.h"
#include "platform/testing/CrashingFileEnv.h"
#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx::testing {

// What a table holds: its records and, per record, the blob value its blob
// field names (empty for none). `failure` tells what could not be read.
struct UdbTableState {
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::vector<uint8_t>> blobs;
  std::string failure;
  bool operator==(const UdbTableState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const UdbTableState& state) {
  out << state.records.size() << " records";
  if (!state.failure.empty()) out << " (" << state.failure << ")";
  out << ", ids";
  for (const auto& record : state.records) out << ' ' << GetUdbI32(record, 0);
  return out;
}

// The state of table `index`; `blobAt` is the offset of a blob field in
// the record, or a negative value when the table has none.
inline UdbTableState ReadTableState(TODatabase& database, int32_t index, int blobAt) {
  UdbTableState state;
  TOTable& table = *database.Table(index);
  int32_t count = 0;
  if (database.GetRecordCount(index, count) != udbOk) {
    state.failure = "record count";
    return state;
  }
  for (int32_t r = 0; r < count; ++r) {
    std::vector<uint8_t> record(table.RecordSize());
    if (table.ReadRecord(r, record) != udbOk) {
      state.failure = "record " + std::to_string(r);
      return state;
    }
    std::vector<uint8_t> blob;
    if (blobAt >= 0) {
      const int32_t length = GetUdbI32(record, static_cast<size_t>(blobAt));
      if (length > 0 && length < (1 << 20)) {
        blob.resize(static_cast<size_t>(length));
        if (table.ReadHeap(GetUdbI32(record, static_cast<size_t>(blobAt) + 4), 0, blob) != udbOk) {
          state.failure = "blob of record " + std::to_string(r);
          return state;
        }
      }
    }
    state.records.push_back(std::move(record));
    state.blobs.push_back(std::move(blob));
  }
  return state;
}

struct UdbCrashSweep {
  std::string path;
  int32_t table = 0;  // the table the operation changes
  int blobAt = -1;    // its blob field's offset in the record, if any
  // Runs the operation on a database open on `path`.
  std::function<void(TODatabase&)> operation;
  // Byte ranges {offset, length} that no crash may change.
  std::vector<std::pair<int64_t, int64_t>> untouched;
  // What a model of the table says it holds before and after the
  // operation; when given, the engine's own states must equal them.
  std::optional<std::pair<UdbTableState, UdbTableState>> model;
  // States an operation of several steps may leave between them, besides
  // the states before and after (the runs of a packet, the passes of a
  // scattered delete).
  std::vector<UdbTableState> between;
  // Whether the open that recovers from each crash is crashed at every one
  // of its writes with every fault, rather than at one of them (see
  // RunUdbCrashSweep).
  bool everyRecoveryCrash = false;
};

struct UdbSweepOutcome {
  int64_t writes = 0;  // writes of one whole run of the operation
  int64_t crashes = 0;
  int64_t recoveryCrashes = 0;  // of them, crashes whose recovering open crashed too
  int64_t before = 0;           // crashes that left the state before the operation
  int64_t after = 0;
  int64_t between = 0;  // crashes that left one of the states between
};

// Opens the file afresh and reads table `table`; `openWrites`, when given,
// receives the writes the open itself made (those of its recovery).
inline UdbTableState OpenAndRead(const std::string& path, int32_t table, int blobAt, int32_t& opened,
                                 uint8_t& flags, int64_t* openWrites = nullptr) {
  CrashingFileEnv env;  // unarmed: it only counts
  TODatabase database(&env);
  (void)database.SetFileName(path);
  opened = database.Open();
  if (openWrites) *openWrites = env.writes();
  if (opened != udbOk) return {};
  UdbTableState state = ReadTableState(database, table, blobAt);
  flags = database.Table(table)->Control().Pending().flags;
  return state;
}

inline std::vector<uint8_t> Ranges(const std::vector<uint8_t>& bytes,
                                   const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  std::vector<uint8_t> picked;
  for (const auto& [offset, length] : ranges) {
    const auto from = std::min<size_t>(bytes.size(), static_cast<size_t>(offset));
    const auto to = std::min<size_t>(bytes.size(), static_cast<size_t>(offset + length));
    picked.insert(picked.end(), bytes.begin() + static_cast<ptrdiff_t>(from),
                  bytes.begin() + static_cast<ptrdiff_t>(to));
  }
  return picked;
}

// The faults tried at every write: lost whole, torn after its first two
// bytes (inside the checksum), torn half way through a 512-byte page.
struct UdbFault {
  CrashingFileEnv::Fault fault;
  size_t tornBytes;
};
inline const std::vector<UdbFault>& UdbSweepFaults() {
  static const std::vector<UdbFault> faults = {{CrashingFileEnv::Fault::kDrop, 0},
                                               {CrashingFileEnv::Fault::kTear, 2},
                                               {CrashingFileEnv::Fault::kTear, 256}};
  return faults;
}

// What every crash of one operation is checked against: the file before
// it, the states before and after the whole operation, the bytes no crash
// may change, and the writes of one whole run.
struct UdbCrashBaseline {
  std::vector<uint8_t> file;
  UdbTableState before;
  UdbTableState after;
  std::vector<uint8_t> kept;
  int64_t writes = 0;
};

// Runs the operation once, whole, and leaves the file as it left it.
inline UdbCrashBaseline RunUdbOperationWhole(const UdbCrashSweep& sweep) {
  UdbCrashBaseline baseline;
  baseline.file = FileBytes(sweep.path);
  int32_t opened = 0;
  uint8_t flags = 0;
  baseline.before = OpenAndRead(sweep.path, sweep.table, sweep.blobAt, opened, flags);
  EXPECT_TRUE(baseline.before.failure.empty()) << baseline.before;
  baseline.kept = Ranges(baseline.file, sweep.untouched);
  CrashingFileEnv env;
  {
    TODatabase database(&env);
    (void)database.SetFileName(sweep.path);
    EXPECT_EQ(udbOk, database.Open());
    env.Reset();
    sweep.operation(database);
    baseline.writes = env.writes();
  }
  baseline.after = OpenAndRead(sweep.path, sweep.table, sweep.blobAt, opened, flags);
  EXPECT_TRUE(baseline.after.failure.empty()) << baseline.after;
  EXPECT_EQ("", UdbChainLinkFault(sweep.path, sweep.table)) << "after the whole operation";
  if (sweep.model) {
    EXPECT_EQ(sweep.model->first, baseline.before) << "the state before differs from the model";
    EXPECT_EQ(sweep.model->second, baseline.after) << "the state after differs from the model";
  }
  return baseline;
}

// A crash of the first open after the operation's crash, the one that
// replays: at its write `write` (none when negative), with `fault`.
struct UdbRecoveryCrash {
  int64_t write = -1;
  UdbFault fault = {CrashingFileEnv::Fault::kDrop, 0};
};

inline std::string DescribeUdbFault(const UdbFault& fault) {
  return fault.fault == CrashingFileEnv::Fault::kDrop
             ? std::string("dropped")
             : "torn after " + std::to_string(fault.tornBytes) + " bytes";
}

// A crash of the operation: the file as the crash left it, and what
// happened, for the failures' messages.
struct UdbCrashedFile {
  std::vector<uint8_t> bytes;
  std::string where;
};

// Runs the operation on the file as it was before, crashing at write
// `write` with `fault`.
inline UdbCrashedFile CrashUdbOperation(const UdbCrashSweep& sweep, const UdbCrashBaseline& baseline,
                                        int64_t write, const UdbFault& fault) {
  PutFileBytes(sweep.path, baseline.file);
  CrashingFileEnv env;
  {
    TODatabase database(&env);
    (void)database.SetFileName(sweep.path);
    EXPECT_EQ(udbOk, database.Open());
    env.Reset();
    env.CrashAt(write, fault.fault, fault.tornBytes);
    sweep.operation(database);
  }
  return {FileBytes(sweep.path), "crash at write " + std::to_string(write) + " of " +
                                     std::to_string(baseline.writes) + ", " + DescribeUdbFault(fault)};
}

// Puts the crashed file in place and checks what a fresh open finds. With
// a `recovery` write of 0 or more, the first open after the crash, which
// replays, crashes too at that write of its own. Every broken promise is a
// test failure naming the writes and the faults. Returns the writes the
// open after the crash made to recover (all of them when it did not crash).
inline int64_t CheckUdbRecovery(const UdbCrashSweep& sweep, const UdbCrashBaseline& baseline,
                                const UdbCrashedFile& crashed, UdbSweepOutcome& outcome,
                                const UdbRecoveryCrash& recovery = {}) {
  PutFileBytes(sweep.path, crashed.bytes);
  int64_t recoveryWrites = 0;
  if (recovery.write >= 0) {
    CrashingFileEnv env;
    env.CrashAt(recovery.write, recovery.fault.fault, recovery.fault.tornBytes);
    TODatabase recovering(&env);
    (void)recovering.SetFileName(sweep.path);
    (void)recovering.Open();
    recoveryWrites = env.writes();
    ++outcome.recoveryCrashes;
  }
  ++outcome.crashes;
  const std::string where =
      crashed.where + (recovery.write >= 0 ? "; recovery crashed at write " + std::to_string(recovery.write) +
                                                 ", " + DescribeUdbFault(recovery.fault)
                                           : std::string());
  int32_t opened = 0;
  uint8_t flags = 0;
  const UdbTableState state = OpenAndRead(sweep.path, sweep.table, sweep.blobAt, opened, flags,
                                          recovery.write >= 0 ? nullptr : &recoveryWrites);
  EXPECT_EQ(udbOk, opened) << where;
  EXPECT_EQ(0, flags) << where;
  const bool between = std::find(sweep.between.begin(), sweep.between.end(), state) != sweep.between.end();
  EXPECT_TRUE(state == baseline.before || state == baseline.after || between) << where << ": " << state;
  outcome.before += state == baseline.before;
  outcome.after += state == baseline.after;
  outcome.between += between && state != baseline.before && state != baseline.after;
  std::vector<int32_t> ids;
  for (const auto& record : state.records) ids.push_back(GetUdbI32(record, 0));
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << where;
  EXPECT_EQ("", UdbChainLinkFault(sweep.path, sweep.table)) << where;
  EXPECT_EQ(baseline.kept, Ranges(FileBytes(sweep.path), sweep.untouched)) << where;
  return recoveryWrites;
}

// Both of the above: the operation crashed at write `write` with `fault`,
// and what a fresh open finds checked.
inline int64_t CheckUdbCrash(const UdbCrashSweep& sweep, const UdbCrashBaseline& baseline, int64_t write,
                             const UdbFault& fault, UdbSweepOutcome& outcome,
                             const UdbRecoveryCrash& recovery = {}) {
  return CheckUdbRecovery(sweep, baseline, CrashUdbOperation(sweep, baseline, write, fault), outcome,
                          recovery);
}

// The whole sweep: every write, every fault; and after each such crash,
// the open that recovers from it crashed in turn, its write lost or torn.
// With `everyRecoveryCrash` that open is crashed at each of its writes with
// each fault; else, so that a long sweep stays short, at one write: after
// the n-th crash of the sweep, at the recovering open's write n modulo the
// writes it makes, lost, and again torn (by UdbSweepFaults' two tears in
// turn). Stops at the first crash that breaks a promise.
inline UdbSweepOutcome RunUdbCrashSweep(const UdbCrashSweep& sweep) {
  UdbSweepOutcome outcome;
  const UdbCrashBaseline baseline = RunUdbOperationWhole(sweep);
  // Only an operation whose model changes nothing (a cancelled edit) may
  // leave the table as it was.
  if (!sweep.model || sweep.model->first != sweep.model->second) {
    EXPECT_NE(baseline.before, baseline.after) << "the operation changes nothing";
  }
  outcome.writes = baseline.writes;
  const std::vector<UdbFault>& faults = UdbSweepFaults();
  for (int64_t k = 0; k < baseline.writes; ++k) {
    for (size_t f = 0; f < faults.size(); ++f) {
      const int64_t n = k * static_cast<int64_t>(faults.size()) + static_cast<int64_t>(f);
      const UdbCrashedFile crashed = CrashUdbOperation(sweep, baseline, k, faults[f]);
      const int64_t recoveryWrites = CheckUdbRecovery(sweep, baseline, crashed, outcome);
      if (::testing::Test::HasFailure()) return outcome;
      for (int64_t r = 0; r < recoveryWrites; ++r)
        for (size_t g = 0; g < faults.size(); ++g) {
          const bool picked = r == n % recoveryWrites && (g == 0 || g == 1 + static_cast<size_t>(n % 2));
          if (!sweep.everyRecoveryCrash && !picked) continue;
          CheckUdbRecovery(sweep, baseline, crashed, outcome, {r, faults[g]});
          if (::testing::Test::HasFailure()) return outcome;
        }
    }
  }
  return outcome;
}

}  // namespace qx::testing
