// Test support for the table storage: a two-table file whose first table
// has small pages (five 100-byte records a page, so a few records span many
// pages) and a blob field, records built from an id and a fill byte, and a
// look at a whole table. Header-only; used by tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UdbCrashSweep.h"
#include "UdbTestFiles.h"
#include "UdbTestTables.h"
#include "platform/testing/TempDir.h"
#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx::testing {

using Record = std::vector<uint8_t>;

// Table 0 "RECS" (page 512, keyed by ID): ID, BLOB (length, heap position),
// PAD of 88 bytes; 100 bytes a record, 5 records a page. Table 1 "OTHER"
// (page 512, no key): ID and 28 bytes, 15 records a page.
inline std::vector<TUdbTableDescriptor> StorageTables() {
  return {
      {"RECS", 1, 512, {Field("ID", udbFtLongInt), Field("BLOB", udbFtBlob), Field("PAD", udbFtBinary, 88)}},
      {"OTHER", 0, 512, {Field("ID", udbFtLongInt), Field("PAD", udbFtBinary, 28)}},
  };
}
inline constexpr size_t kBlobFieldAt = 4;

// A record of `table` with `id` in its first field and every other byte
// `fill` (the blob field of RECS empty).
inline Record MakeRecord(const TOTable& table, int32_t id, uint8_t fill) {
  Record record(table.RecordSize(), fill);
  PutUdbI32(record, 0, id);
  if (table.Description().fields.size() > 1 && table.Description().fields[1].type == udbFtBlob) {
    PutUdbI32(record, kBlobFieldAt, 0);
    PutUdbI32(record, kBlobFieldAt + 4, 0);
  }
  return record;
}

inline int32_t RecordId(const Record& record) {
  return GetUdbI32(record, 0);
}

// Records `ids` (fill byte: the id's low byte), as one byte run.
inline std::vector<uint8_t> RecordRun(const TOTable& table, const std::vector<int32_t>& ids) {
  std::vector<uint8_t> run;
  for (const int32_t id : ids) {
    const Record record = MakeRecord(table, id, static_cast<uint8_t>(id));
    run.insert(run.end(), record.begin(), record.end());
  }
  return run;
}

// Every record of the table, read through the page cache; an assertion
// fails when one can not be read.
inline std::vector<Record> AllRecords(TODatabase& database, int32_t index) {
  TOTable& table = *database.Table(index);
  int32_t count = 0;
  EXPECT_EQ(udbOk, database.GetRecordCount(index, count));
  std::vector<Record> records;
  for (int32_t r = 0; r < count; ++r) {
    Record record(table.RecordSize());
    EXPECT_EQ(udbOk, table.ReadRecord(r, record)) << "record " << r;
    records.push_back(std::move(record));
  }
  return records;
}

// A model of a table: records as MakeRecord builds them, with their blob
// values.
struct TableModel {
  const TOTable* table;
  UdbTableState state;

  TableModel(const TOTable& t, const std::vector<int32_t>& ids) : table(&t) {
    for (const int32_t id : ids) {
      state.records.push_back(MakeRecord(t, id, uint8_t(id)));
      state.blobs.emplace_back();
    }
  }
  void Insert(int32_t at, const std::vector<int32_t>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      state.records.insert(state.records.begin() + at + ptrdiff_t(i),
                           MakeRecord(*table, ids[i], uint8_t(ids[i])));
      state.blobs.insert(state.blobs.begin() + at + ptrdiff_t(i), std::vector<uint8_t>());
    }
  }
  void Erase(int32_t at, int32_t count) {
    state.records.erase(state.records.begin() + at, state.records.begin() + at + count);
    state.blobs.erase(state.blobs.begin() + at, state.blobs.begin() + at + count);
  }
  void Set(int32_t at, Record record, std::vector<uint8_t> blob = {}) {
    state.records[size_t(at)] = std::move(record);
    state.blobs[size_t(at)] = std::move(blob);
  }
};

// A record whose blob field names `value` at heap position `position`.
inline Record WithBlob(const TOTable& table, int32_t id, int32_t position,
                       const std::vector<uint8_t>& value) {
  Record record = MakeRecord(table, id, uint8_t(id));
  PutUdbI32(record, kBlobFieldAt, static_cast<int32_t>(value.size()));
  PutUdbI32(record, kBlobFieldAt + 4, position);
  return record;
}

// Writes a new storage file at `path`.
inline void CreateStorageFile(const std::string& path) {
  TODatabase creator;
  ASSERT_EQ(udbOk, creator.SetFileName(path));
  DescribeTables(creator, StorageTables());
  ASSERT_EQ(udbOk, creator.Create());
}

// Appends records `ids` to table `index` of the file at `path`.
inline void AppendToStorageFile(const std::string& path, int32_t index, const std::vector<int32_t>& ids) {
  TODatabase database;
  ASSERT_EQ(udbOk, database.SetFileName(path));
  ASSERT_EQ(udbOk, database.Open());
  TOTable& table = *database.Table(index);
  ASSERT_EQ(udbOk, table.InsertRange(table.RecordCount(), RecordRun(table, ids)));
}

// What no operation on table 0 may change: the header, table 1's fixed
// pages and its data pages.
inline std::vector<std::pair<int64_t, int64_t>> StorageUntouched(const std::string& path) {
  const auto tables = StorageTables();
  std::vector<std::pair<int64_t, int64_t>> ranges = {
      {0, 0x8000}, {UdbControlPageOffset(1), 512}, {UdbScratchPageOffset(tables, 1), 1024}};
  TODatabase database;
  EXPECT_EQ(udbOk, database.SetFileName(path));
  EXPECT_EQ(udbOk, database.Open());
  TOTable& other = *database.Table(1);
  for (int32_t p = 0; p < other.PageCount(0); ++p) {
    int32_t offset = 0;
    EXPECT_EQ(udbOk, other.PageOffset(0, p, offset));
    ranges.push_back({offset, 512});
  }
  return ranges;
}

// A folder with the storage file "db.udb" written by Create.
class UdbStorageTest : public ::testing::Test {
 public:
  void SetUp() override { CreateStorageFile(path_); }

  // Opens `database` on the file; the code of Open.
  int32_t Open(TODatabase& database, uint16_t mode = udbModeShare) {
    EXPECT_EQ(udbOk, database.SetFileName(path_));
    EXPECT_EQ(udbOk, database.SetMode(mode));
    return database.Open();
  }

  // Appends records `ids` to table `index`.
  void Append(int32_t index, const std::vector<int32_t>& ids) { AppendToStorageFile(path_, index, ids); }

  const ScopedTempDir dir_;
  const std::string path_ = dir_ / "db.udb";
};

// Ids from `first` on, `step` apart.
inline std::vector<int32_t> Ids(int32_t first, int32_t count, int32_t step = 1) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < count; ++i) ids.push_back(first + i * step);
  return ids;
}

}  // namespace qx::testing
