// The UDB storage engine against SQLite on the same records: an int32 key,
// an int32 quantity, a double price and a 20-character name; 4096-byte
// pages on both sides and no flush to the disk on either (the engine's
// default durability, SQLite with synchronous=OFF). Both files are used
// by this process alone: the engine in its exclusive mode, SQLite with
// locking_mode=EXCLUSIVE, so that neither pays for locks between
// processes. SQLite is the system library, loaded at run time through the
// project's binding, as the product loads it.
//
// Operations, each on both stores:
//   PacketAppend  100 000 records in key order: one packet of the engine,
//                 one SQLite transaction.
//   Lookup        100 000 searches by key, 10% of them for missing keys,
//                 reading the quantity of every record found.
//   Scan          the quantity of every record, in key order.
//   Insert        one record with a random key into a table of N records,
//                 each insert its own operation (an SQLite transaction of
//                 its own). The engine keeps records in key order in a
//                 chain of pages, so an insert moves every record after
//                 its place: its cost grows with the table, where SQLite's
//                 B-tree stays near constant. The curve at N = 10 000,
//                 100 000 and 1 000 000 shows it.
//   DatasetScan   20 000 records of two integer fields read through the
//                 dataset layer (TUdbDataTable: First, Next and both
//                 fields' values) against the same reads made on the
//                 engine itself (TODatabase), on one file opened shared
//                 (mode 66), as the drivers open it. Its anchor is the
//                 engine, not SQLite.
//   BlobScan      the 1 KB blob value of each of 20 000 records read whole,
//                 in key order, one read a value, from a file opened shared
//                 (mode 66, as the drivers open it), against SQLite reading
//                 the same values in one SELECT (its normal locking, the
//                 file shared too). Each of the engine's reads takes the
//                 table's lock, so that it gives one posted version of its
//                 value whatever other processes write.
//   SharedWrite   N records in a file opened shared (mode 66); for a fixed
//                 time each writing process alternates appending a record
//                 (its key past all others) and editing a random record's
//                 value, one operation per lock. One process against three
//                 processes on the same table: the time is per operation
//                 of all processes together, and its anchor is the one
//                 process. The counters give the operations per second,
//                 the longest time in which no process finished an
//                 operation (idle_ms) and the longest time one process
//                 waited between two of its own (wait_ms).
//   FreshPasses   N records of a number and a 256-byte blob value in a file
//                 opened shared (mode 66); for a fixed time a forked
//                 process posts continuously (an edit of a random record's
//                 number each, one operation per lock) while this process
//                 makes whole passes, each by a handle opened anew: the
//                 blob value of every record, in key order, one read a
//                 value. SQLite makes each pass on a new connection in one
//                 SELECT, beside a process updating one row a
//                 transaction. The time is per pass; the counters give the
//                 passes completed, the longest single read (for SQLite, a
//                 step of the SELECT) in microseconds and the writer's
//                 posts meanwhile.
//   BlobPieces    a 4 MB value of a new record written in N pieces within
//                 one append (N = 1 and 64): the engine grows the value
//                 piece by piece, as a blob stream without Allocate does,
//                 keeping what it holds; SQLite, which cannot grow a blob
//                 in place, inserts a zeroblob of 4 MB and writes the
//                 pieces into it, in one transaction.
//   BlobRewrite   the stored 4 MB value of a record written again in N
//                 pieces within one edit, at its length: the engine keeps
//                 the bytes each piece replaces in the edit's undo log and
//                 writes the piece in place; SQLite writes the pieces into
//                 the stored blob in one transaction.
//   SideFileRewrite  the 4 MB side-file value of a record (a "BLST_"
//                 field) written again whole in one edit: a new blob of
//                 the side file, the old one freed at the post; against
//                 SQLite writing the stored 4 MB blob in one transaction.
//                 side_blocks: the side file's blocks after the runs, the
//                 room the rewrites left.
//   BlobEdit      10 bytes at a random place of a record's stored 1 MB
//                 value, one edit each (SmallEdit), against the whole value
//                 written again at its length in one edit (WholeValue):
//                 an edit costs what it writes, not the value's size.
// Times are per iteration in microseconds; the table after the runs gives
// the engine's time divided by SQLite's (for DatasetScan: the dataset's
// time divided by the engine's; for SharedWrite: three processes' time
// per operation divided by one process's; for BlobEdit: the small edit's
// time divided by the whole value's).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <numeric>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "RatioReporter.h"
#include "platform/processes/Units.h"
#include "sqlite/SQLite3.h"
#include "udb/components/UdbFile.h"
#include "udb/dataset/UdbDataTable.h"
#include "udb/longvalues/UPropFldUDB.h"
#include "udb/storage/UdbBytes.h"
#include "udb/storage/UdbDatabase.h"

namespace qx {
namespace {

constexpr int32_t kRecords = 100000;

struct Item {
  int32_t key;
  int32_t quantity;
  double price;
  std::string name;
};

// Keys 0, 2, 4, ...: every odd key is missing.
Item MakeItem(int32_t index) {
  return {index * 2, index % 1000, index * 0.25, "Item " + std::to_string(index)};
}

std::string TempFile(const std::string& name) {
  static const std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "udb_bench.XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
  }();
  return dir + "/" + name;
}

void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

class UdbStore {
 public:
  explicit UdbStore(const std::string& path) {
    std::filesystem::remove(path);
    TODatabase creator;
    Require(creator.SetFileName(path) == udbOk, "file name");
    Require(creator.AddTable("ITEMS", 1, 4096) == udbOk, "table");
    Require(creator.AddField(0, "KEY", udbFtLongInt, 0) == udbOk, "field");
    Require(creator.AddField(0, "QUANTITY", udbFtLongInt, 0) == udbOk, "field");
    Require(creator.AddField(0, "PRICE", udbFtDouble, 0) == udbOk, "field");
    Require(creator.AddField(0, "NAME", udbFtString, 20) == udbOk, "field");
    Require(creator.Create() == udbOk, "create");
    Require(database_.SetFileName(path) == udbOk && database_.SetMode(udbModeExclusive) == udbOk, "mode");
    Require(database_.Open() == udbOk, "open");
  }

  void AppendPacket(int32_t count) {
    Require(database_.PacketAppend(0) == udbOk, "packet");
    int32_t position = 0;
    for (int32_t i = 0; i < count; ++i) {
      Set(MakeItem(i));
      Require(database_.Post(0, position) == udbOk, "post");
    }
    Require(database_.PacketPost(0, position) == udbOk, "packet post");
  }
  void Insert(const Item& item) {
    int32_t position = 0;
    Require(database_.Append(0) == udbOk, "append");
    Set(item);
    Require(database_.Post(0, position) == udbOk, "post");
  }
  bool Lookup(int32_t key, int32_t& quantity) {
    uint8_t bytes[4];
    PutUdbI32(bytes, 0, key);
    (void)database_.SetKeyMode(0);
    (void)database_.SetFieldValue(0, 0, bytes);
    int32_t position = 0;
    bool exact = false;
    Require(database_.FindFirst(0, position, exact) == udbOk, "find");
    return exact && database_.GetKeyValue(0, 1, position, quantity) == udbOk;
  }
  int64_t Scan() {
    int32_t count = 0;
    (void)database_.GetRecordCount(0, count);
    int64_t sum = 0;
    for (int32_t r = 0; r < count; ++r) {
      int32_t quantity = 0;
      Require(database_.GetKeyValue(0, 1, r, quantity) == udbOk, "read");
      sum += quantity;
    }
    return sum;
  }

 private:
  void Set(const Item& item) {
    uint8_t number[8];
    PutUdbI32(number, 0, item.key);
    (void)database_.SetFieldValue(0, 0, std::span(number, 4));
    PutUdbI32(number, 0, item.quantity);
    (void)database_.SetFieldValue(0, 1, std::span(number, 4));
    uint64_t bits = 0;
    std::memcpy(&bits, &item.price, 8);
    PutUdbU32(number, 0, static_cast<uint32_t>(bits));
    PutUdbU32(number, 4, static_cast<uint32_t>(bits >> 32));
    Require(database_.SetFieldValue(0, 2, number) == udbOk, "price");
    // The length byte, then the characters (sized once: growing a one-byte
    // vector by an insert draws a false bounds warning from GCC 12).
    std::vector<uint8_t> text(item.name.size() + 1, static_cast<uint8_t>(item.name.size()));
    std::copy(item.name.begin(), item.name.end(), text.begin() + 1);
    (void)database_.SetFieldValue(0, 3, text);
  }

  TODatabase database_;
};

class SqliteStore {
 public:
  explicit SqliteStore(const std::string& path) {
    std::filesystem::remove(path);
    Require(SQLite3().sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite open");
    Exec(
        "PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
        "CREATE TABLE items(key INTEGER PRIMARY KEY, quantity INTEGER, price REAL, name TEXT)");
    insert_ = Prepare("INSERT INTO items VALUES(?, ?, ?, ?)");
    lookup_ = Prepare("SELECT quantity FROM items WHERE key = ?");
    scan_ = Prepare("SELECT quantity FROM items ORDER BY key");
  }
  ~SqliteStore() {
    for (sqlite3_stmt* statement : {insert_, lookup_, scan_}) SQLite3().sqlite3_finalize(statement);
    SQLite3().sqlite3_close(db_);
  }

  void AppendPacket(int32_t count) {
    Exec("BEGIN");
    for (int32_t i = 0; i < count; ++i) Insert(MakeItem(i));
    Exec("COMMIT");
  }
  void Insert(const Item& item) {
    SQLite3().sqlite3_bind_int(insert_, 1, item.key);
    SQLite3().sqlite3_bind_int(insert_, 2, item.quantity);
    SQLite3().sqlite3_bind_double(insert_, 3, item.price);
    SQLite3().sqlite3_bind_text(insert_, 4, item.name.c_str(), static_cast<int>(item.name.size()),
                                SQLITE_STATIC);
    Require(SQLite3().sqlite3_step(insert_) == SQLITE_DONE, "sqlite insert");
    SQLite3().sqlite3_reset(insert_);
  }
  bool Lookup(int32_t key, int32_t& quantity) {
    SQLite3().sqlite3_bind_int(lookup_, 1, key);
    const bool found = SQLite3().sqlite3_step(lookup_) == SQLITE_ROW;
    if (found) quantity = SQLite3().sqlite3_column_int(lookup_, 0);
    SQLite3().sqlite3_reset(lookup_);
    return found;
  }
  int64_t Scan() {
    int64_t sum = 0;
    while (SQLite3().sqlite3_step(scan_) == SQLITE_ROW) sum += SQLite3().sqlite3_column_int(scan_, 0);
    SQLite3().sqlite3_reset(scan_);
    return sum;
  }

 private:
  void Exec(const char* sql) {
    Require(SQLite3().sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Require(SQLite3().sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
    return statement;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* scan_ = nullptr;
};

struct Udb {
  using Store = UdbStore;
  static constexpr const char* kFile = "items.udb";
};
struct SQLite {
  using Store = SqliteStore;
  static constexpr const char* kFile = "items.sqlite";
};

template <class S>
void PacketAppend(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    {
      typename S::Store store(TempFile(S::kFile));
      state.ResumeTiming();
      store.AppendPacket(count);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
}

// Search keys: nine of ten present (even), one of ten missing (odd).
std::vector<int32_t> LookupKeys(int32_t records, int32_t count) {
  std::mt19937 random(3);
  std::vector<int32_t> keys(static_cast<size_t>(count));
  for (int32_t& key : keys) {
    key = static_cast<int32_t>(random() % static_cast<uint32_t>(records)) * 2;
    if (random() % 10 == 0) key += 1;
  }
  return keys;
}

template <class S>
void Lookup(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  typename S::Store store(TempFile(S::kFile));
  store.AppendPacket(count);
  const std::vector<int32_t> keys = LookupKeys(count, count);
  for (auto _ : state) {
    int32_t found = 0;
    for (const int32_t key : keys) {
      int32_t quantity = 0;
      found += store.Lookup(key, quantity);
    }
    benchmark::DoNotOptimize(found);
  }
}

template <class S>
void Scan(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  typename S::Store store(TempFile(S::kFile));
  store.AppendPacket(count);
  for (auto _ : state) benchmark::DoNotOptimize(store.Scan());
}

template <class S>
void Insert(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  typename S::Store store(TempFile(S::kFile));
  store.AppendPacket(count);
  // Places between two records, each used once (SQLite's key is unique).
  std::vector<int32_t> places(static_cast<size_t>(count));
  std::iota(places.begin(), places.end(), 0);
  std::shuffle(places.begin(), places.end(), std::mt19937(4));
  size_t next = 0;
  for (auto _ : state) {
    Item item = MakeItem(places[next++ % places.size()]);
    item.key += 1;
    store.Insert(item);
  }
}

// A file of one keyed table (its key the first field, KEY; then `fields`),
// filled with `count` records by packet append: record i's KEY is i, and
// `fill` sets its other fields.
struct BenchField {
  const char* name;
  uint8_t type;
  uint16_t size;
};
std::string MakeKeyedFile(const char* name, std::initializer_list<BenchField> fields, int32_t count,
                          const std::function<void(TODatabase&, int32_t)>& fill) {
  const std::string path = TempFile(std::string(name) + ".udb");
  std::filesystem::remove(path);
  TODatabase database;
  Require(database.SetFileName(path) == udbOk, "file name");
  Require(database.AddTable(name, 1, 4096) == udbOk, "table");
  Require(database.AddField(0, "KEY", udbFtLongInt, 0) == udbOk, "field");
  for (const BenchField& field : fields) {
    Require(database.AddField(0, field.name, field.type, field.size) == udbOk, "field");
  }
  Require(database.Create() == udbOk, "create");
  Require(database.Open() == udbOk, "open");
  Require(database.PacketAppend(0) == udbOk, "packet");
  int32_t position = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint8_t number[4];
    PutUdbI32(number, 0, i);
    (void)database.SetFieldValue(0, 0, number);
    fill(database, i);
    Require(database.Post(0, position) == udbOk, "post");
  }
  Require(database.PacketPost(0, position) == udbOk, "packet post");
  return path;
}

// A file of one table of two integer fields, filled with `count` records.
std::string MakeTwoIntegerFile(int32_t count) {
  return MakeKeyedFile("PAIRS", {{"VALUE", udbFtLongInt, 0}}, count, [](TODatabase& database, int32_t i) {
    uint8_t number[4];
    PutUdbI32(number, 0, i % 1000);
    (void)database.SetFieldValue(0, 1, number);
  });
}

// The dataset layer's scan: TUdbDataTable over the file's table.
void DatasetScanThroughDataset(benchmark::State& state) {
  const std::string path = MakeTwoIntegerFile(static_cast<int32_t>(state.range(0)));
  TUdbDatabase database;
  database.SetFileName(path);
  database.SetAlias("bench");
  database.Open();
  TDataSet& pairs = *database.FindTable("PAIRS")->DataSet();
  pairs.Open();
  TField& key = pairs.Fields()[0];
  TField& value = pairs.Fields()[1];
  for (auto _ : state) {
    int64_t sum = 0;
    for (pairs.First(); !pairs.Eof(); pairs.Next()) sum += key.AsInteger() + value.AsInteger();
    benchmark::DoNotOptimize(sum);
  }
}

// The same reads made on the engine.
void DatasetScanThroughEngine(benchmark::State& state) {
  const std::string path = MakeTwoIntegerFile(static_cast<int32_t>(state.range(0)));
  TODatabase database;
  Require(database.SetFileName(path) == udbOk && database.Open() == udbOk, "open");
  for (auto _ : state) {
    int32_t count = 0;
    Require(database.GetRecordCount(0, count) == udbOk, "count");
    int64_t sum = 0;
    for (int32_t r = 0; r < count; ++r) {
      int32_t key = 0, value = 0;
      Require(database.GetKeyValue(0, 0, r, key) == udbOk && database.GetKeyValue(0, 1, r, value) == udbOk,
              "read");
      sum += key + value;
    }
    benchmark::DoNotOptimize(sum);
  }
}

constexpr int32_t kBlobBytes = 4 << 20;

// Piece `index` of `pieces` of a 4 MB value, each byte from its offset.
std::vector<uint8_t> BlobPiece(int32_t index, int32_t pieces) {
  const int32_t size = kBlobBytes / pieces;
  std::vector<uint8_t> piece(static_cast<size_t>(size));
  for (int32_t i = 0; i < size; ++i)
    piece[static_cast<size_t>(i)] = static_cast<uint8_t>((index * size + i) % 251);
  return piece;
}

// A keyed table BLOBS of a key and a blob value; record 0 (key 0) holds a
// 4 MB value.
class UdbBlobStore {
 public:
  explicit UdbBlobStore(const std::string&) {
    const std::string path =
        MakeKeyedFile("BLOBS", {{"DATA", udbFtBlob, 0}}, 1, [](TODatabase& database, int32_t) {
          Require(database.SetBlobLength(0, 1, kBlobBytes) == udbOk, "blob length");
          for (int32_t p = 0; p < 64; ++p)
            Require(database.WriteBlobPart(0, 1, p * (kBlobBytes / 64), BlobPiece(p, 64)) == udbOk, "blob");
        });
    Require(database_.SetFileName(path) == udbOk && database_.SetMode(udbModeExclusive) == udbOk, "mode");
    Require(database_.Open() == udbOk, "open");
  }
  // A new record with key `key`, its value growing by each piece.
  void Append(int32_t key, int32_t pieces) {
    Require(database_.Append(0) == udbOk, "append");
    uint8_t number[4];
    PutUdbI32(number, 0, key);
    (void)database_.SetFieldValue(0, 0, number);
    const int32_t size = kBlobBytes / pieces;
    for (int32_t p = 0; p < pieces; ++p) {
      Require(database_.SetBlobLength(0, 1, (p + 1) * size, true) == udbOk, "blob length");
      Require(database_.WriteBlobPart(0, 1, p * size, BlobPiece(p, pieces)) == udbOk, "blob");
    }
    int32_t position = 0;
    Require(database_.Post(0, position) == udbOk, "post");
  }
  void Rewrite(int32_t pieces) {
    Require(database_.Edit(0, 0) == udbOk, "edit");
    for (int32_t p = 0; p < pieces; ++p)
      Require(database_.WriteBlobPart(0, 1, p * (kBlobBytes / pieces), BlobPiece(p, pieces)) == udbOk,
              "blob");
    int32_t position = 0;
    Require(database_.Post(0, position) == udbOk, "post");
  }

 private:
  TODatabase database_;
};

class SqliteBlobStore {
 public:
  explicit SqliteBlobStore(const std::string& path) {
    std::filesystem::remove(path);
    Require(SQLite3().sqlite3_open(path.c_str(), &db_) == SQLITE_OK, "sqlite open");
    Exec(
        "PRAGMA page_size=4096; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
        "CREATE TABLE blobs(key INTEGER PRIMARY KEY, data BLOB)");
    Append(0, 64);
  }
  ~SqliteBlobStore() { SQLite3().sqlite3_close(db_); }
  void Append(int32_t key, int32_t pieces) {
    Exec("BEGIN");
    Exec(("INSERT INTO blobs VALUES(" + std::to_string(key) + ", zeroblob(" + std::to_string(kBlobBytes) +
          "))")
             .c_str());
    WritePieces(key, pieces);
    Exec("COMMIT");
  }
  void Rewrite(int32_t pieces) {
    Exec("BEGIN");
    WritePieces(0, pieces);
    Exec("COMMIT");
  }

 private:
  void WritePieces(int32_t key, int32_t pieces) {
    sqlite3_blob* blob = nullptr;
    Require(SQLite3().sqlite3_blob_open(db_, "main", "blobs", "data", key, 1, &blob) == SQLITE_OK,
            "blob open");
    const int32_t size = kBlobBytes / pieces;
    for (int32_t p = 0; p < pieces; ++p)
      Require(SQLite3().sqlite3_blob_write(blob, BlobPiece(p, pieces).data(), size, p * size) == SQLITE_OK,
              "blob write");
    Require(SQLite3().sqlite3_blob_close(blob) == SQLITE_OK, "blob close");
  }
  void Exec(const char* sql) {
    Require(SQLite3().sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }

  sqlite3* db_ = nullptr;
};

struct UdbBlobs {
  using Store = UdbBlobStore;
  static constexpr const char* kFile = "blobs.udb";
};
struct SQLiteBlobs {
  using Store = SqliteBlobStore;
  static constexpr const char* kFile = "blobs.sqlite";
};

template <class S>
void BlobPieces(benchmark::State& state) {
  const auto pieces = static_cast<int32_t>(state.range(0));
  typename S::Store store(TempFile(S::kFile));
  int32_t key = 0;
  for (auto _ : state) store.Append(++key, pieces);
}

template <class S>
void BlobRewrite(benchmark::State& state) {
  const auto pieces = static_cast<int32_t>(state.range(0));
  typename S::Store store(TempFile(S::kFile));
  for (auto _ : state) store.Rewrite(pieces);
}

// Record 1 of a keyed table holding a 4 MB side-file value, through the
// components and the long-value layer.
class UdbSideFileStore {
 public:
  UdbSideFileStore() : units_(kUnits), owner_(new TComponent(nullptr)) {
    const std::string path = TempFile("sidefile.udb");
    std::filesystem::remove(path);
    std::filesystem::remove(TempFile("sidefile.bls"));
    TODatabase creator;
    Require(creator.SetFileName(path) == udbOk && creator.AddTable("NOTES", 1, 4096) == udbOk, "table");
    Require(creator.AddField(0, "ID", udbFtLongInt, 0) == udbOk, "field");
    Require(creator.AddField(0, "BLST_BODY", udbFtLongInt, 0) == udbOk, "field");
    Require(creator.Create() == udbOk, "create");
    auto* file = new TUdbFile(owner_);
    file->SetFileName(path);
    file->SetAlias("SideFileBench");
    table_ = new TUdbTable(owner_);
    table_->SetAlias("SideFileBench");
    table_->SetTableName("NOTES");
    table_->Open();
    table_->Append();
    table_->FieldByName("ID")->SetAsInteger(1);
    WriteLongValue(Body(), Value(0));
    table_->Post();
  }
  ~UdbSideFileStore() {
    owner_->Free();
    units_.Finalize();
  }
  static std::string Value(int salt) {
    const std::vector<uint8_t> bytes = BlobPiece(salt, 1);
    return std::string(bytes.begin(), bytes.end());
  }
  void Rewrite(const std::string& value) {
    table_->Edit();
    WriteLongValue(Body(), value);
    table_->Post();
  }
  int32_t Blocks() { return SideFileOf(Body()).BlockCount(); }

 private:
  TUdbField& Body() { return *table_->FieldByName("BLST_BODY"); }
  inline static const UnitEntry kUnits[] = {UPropFldUDBUnit};
  UnitRunner units_;
  TComponent* owner_;
  TUdbTable* table_ = nullptr;
};

void SideFileRewrite(benchmark::State& state) {
  UdbSideFileStore store;
  const std::string values[2] = {UdbSideFileStore::Value(0), UdbSideFileStore::Value(1)};
  int salt = 0;
  for (auto _ : state) store.Rewrite(values[++salt % 2]);
  state.counters["side_blocks"] = store.Blocks();
}

// Record 0 of a keyed table holding a 1 MB value, edited in place.
class UdbValueEdits {
 public:
  static constexpr int32_t kValueBytes = 1 << 20;
  UdbValueEdits() {
    const std::string path =
        MakeKeyedFile("VALUES", {{"DATA", udbFtBlob, 0}}, 1, [](TODatabase& database, int32_t) {
          Require(database.SetBlobLength(0, 1, kValueBytes) == udbOk, "blob length");
          Require(database.WriteBlobPart(0, 1, 0, Value(0)) == udbOk, "blob");
        });
    Require(database_.SetFileName(path) == udbOk && database_.SetMode(udbModeExclusive) == udbOk, "mode");
    Require(database_.Open() == udbOk, "open");
  }
  static std::vector<uint8_t> Value(int salt) {
    std::vector<uint8_t> value(kValueBytes);
    for (size_t i = 0; i < value.size(); ++i)
      value[i] = static_cast<uint8_t>((i + static_cast<size_t>(salt)) % 251);
    return value;
  }
  void Edit(int32_t offset, std::span<const uint8_t> bytes) {
    Require(database_.Edit(0, 0) == udbOk, "edit");
    Require(database_.WriteBlobPart(0, 1, offset, bytes) == udbOk, "blob");
    int32_t position = 0;
    Require(database_.Post(0, position) == udbOk, "post");
  }

 private:
  TODatabase database_;
};

void BlobEditSmall(benchmark::State& state) {
  UdbValueEdits store;
  std::mt19937 random(11);
  const std::vector<uint8_t> part(10, 0x5A);
  for (auto _ : state)
    store.Edit(static_cast<int32_t>(random() % (UdbValueEdits::kValueBytes - part.size())), part);
}

void BlobEditWhole(benchmark::State& state) {
  UdbValueEdits store;
  int salt = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<uint8_t> value = UdbValueEdits::Value(++salt);
    state.ResumeTiming();
    store.Edit(0, value);
  }
}

constexpr int32_t kScanValueBytes = 1024;

// Value `index` of the blob scan: each byte from its offset and the index.
std::vector<uint8_t> ScanValue(int32_t index) {
  std::vector<uint8_t> value(kScanValueBytes);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>((i + static_cast<size_t>(index)) % 251);
  return value;
}

void BlobScanUdb(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  const std::string path =
      MakeKeyedFile("SCAN", {{"DATA", udbFtBlob, 0}}, count, [](TODatabase& database, int32_t i) {
        Require(database.SetBlobLength(0, 1, kScanValueBytes) == udbOk, "blob length");
        Require(database.WriteBlobPart(0, 1, 0, ScanValue(i)) == udbOk, "blob");
      });
  TODatabase database;
  Require(database.SetFileName(path) == udbOk && database.Open() == udbOk, "open");
  std::vector<uint8_t> value(kScanValueBytes);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t r = 0; r < count; ++r) {
      int32_t copied = 0;
      Require(database.ReadBlobPart(0, 1, r, 0, value, copied) == udbOk && copied == kScanValueBytes, "read");
      sum += value[static_cast<size_t>(r) % value.size()];
    }
    benchmark::DoNotOptimize(sum);
  }
}

void BlobScanSQLite(benchmark::State& state) {
  const auto count = static_cast<int32_t>(state.range(0));
  const std::string path = TempFile("scan.sqlite");
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  Require(SQLite3().sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
  const auto exec = [db](const char* sql) {
    Require(SQLite3().sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  };
  const auto prepare = [db](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Require(SQLite3().sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
    return statement;
  };
  exec("PRAGMA page_size=4096; PRAGMA synchronous=OFF; CREATE TABLE scan(key INTEGER PRIMARY KEY, data BLOB)");
  exec("BEGIN");
  sqlite3_stmt* insert = prepare("INSERT INTO scan VALUES(?, ?)");
  for (int32_t i = 0; i < count; ++i) {
    const std::vector<uint8_t> value = ScanValue(i);
    SQLite3().sqlite3_bind_int(insert, 1, i);
    SQLite3().sqlite3_bind_blob(insert, 2, value.data(), kScanValueBytes, SQLITE_TRANSIENT);
    Require(SQLite3().sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
    SQLite3().sqlite3_reset(insert);
  }
  SQLite3().sqlite3_finalize(insert);
  exec("COMMIT");
  sqlite3_stmt* scan = prepare("SELECT data FROM scan ORDER BY key");
  std::vector<uint8_t> value(kScanValueBytes);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t r = 0; SQLite3().sqlite3_step(scan) == SQLITE_ROW; ++r) {
      const auto* bytes = static_cast<const uint8_t*>(SQLite3().sqlite3_column_blob(scan, 0));
      const int size = SQLite3().sqlite3_column_bytes(scan, 0);
      std::copy_n(bytes, std::min(size, kScanValueBytes), value.begin());
      sum += value[static_cast<size_t>(r) % value.size()];
    }
    SQLite3().sqlite3_reset(scan);
    benchmark::DoNotOptimize(sum);
  }
  SQLite3().sqlite3_finalize(scan);
  SQLite3().sqlite3_close(db);
}

// A keyed table of a key, a value and a name, with `count` records.
std::string MakeSharedFile(int32_t count) {
  return MakeKeyedFile("SHARED", {{"VALUE", udbFtLongInt, 0}, {"NAME", udbFtString, 20}}, count,
                       [](TODatabase&, int32_t) {});
}

using SharedClock = std::chrono::steady_clock;

// One writing process: appends and edits until `end`; the time of each
// finished operation, in nanoseconds since `start`, goes to `out`.
void WriteShared(const std::string& path, int process, SharedClock::time_point start,
                 SharedClock::time_point end, int out) {
  TODatabase database;
  Require(database.SetFileName(path) == udbOk && database.Open() == udbOk, "open shared");
  std::mt19937 random(static_cast<uint32_t>(process) + 7);
  std::vector<int64_t> done;
  for (bool append = true; SharedClock::now() < end; append = !append) {
    int32_t position = 0;
    uint8_t number[4];
    if (append) {
      // The key is the time taken under the table's lock, which the append
      // holds: each new record goes after all others, whichever process
      // appends it.
      Require(database.Append(0) == udbOk, "append");
      const auto now = std::chrono::duration_cast<std::chrono::microseconds>(SharedClock::now() - start);
      PutUdbI32(number, 0, (1 << 24) + static_cast<int32_t>(now.count()));
      (void)database.SetFieldValue(0, 0, number);
    } else {
      int32_t count = 0;
      Require(database.GetRecordCount(0, count) == udbOk && count > 0, "count");
      const auto record = static_cast<int32_t>(random() % static_cast<uint32_t>(count));
      // A record moved by another process between the count and the edit
      // answers 15: that try is no operation.
      if (database.Edit(0, record) != udbOk) continue;
      PutUdbI32(number, 0, static_cast<int32_t>(random()));
      (void)database.SetFieldValue(0, 1, number);
    }
    Require(database.Post(0, position) == udbOk, "post");
    done.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(SharedClock::now() - start).count());
  }
  const size_t bytes = done.size() * sizeof(int64_t);
  Require(write(out, done.data(), bytes) == static_cast<ssize_t>(bytes), "report");
}

template <int Processes>
void SharedWrite(benchmark::State& state) {
  constexpr auto kRun = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    const std::string path = MakeSharedFile(static_cast<int32_t>(state.range(0)));
    const SharedClock::time_point start = SharedClock::now() + std::chrono::milliseconds(50);
    const SharedClock::time_point end = start + kRun;
    std::vector<int> reports;
    for (int process = 0; process < Processes; ++process) {
      int pipeEnds[2];
      Require(pipe(pipeEnds) == 0, "pipe");
      const pid_t child = fork();
      Require(child >= 0, "fork");
      if (child == 0) {
        close(pipeEnds[0]);
        std::this_thread::sleep_until(start);
        int status = 0;
        try {
          WriteShared(path, process, start, end, pipeEnds[1]);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "writer %d: %s\n", process, error.what());
          status = 1;
        }
        _exit(status);
      }
      close(pipeEnds[1]);
      reports.push_back(pipeEnds[0]);
    }
    // Each process's times, in order; then all of them merged.
    std::vector<int64_t> all;
    double longestWait = 0;
    for (const int report : reports) {
      std::vector<int64_t> times;
      int64_t time = 0;
      while (read(report, &time, sizeof time) == static_cast<ssize_t>(sizeof time)) times.push_back(time);
      close(report);
      int64_t last = 0;
      for (const int64_t t : times) longestWait = std::max(longestWait, (t - last) / 1e6), last = t;
      all.insert(all.end(), times.begin(), times.end());
    }
    for (int process = 0; process < Processes; ++process) {
      int status = 0;
      Require(wait(&status) > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "writer failed");
    }
    std::sort(all.begin(), all.end());
    double longestIdle = 0;
    int64_t last = 0;
    for (const int64_t t : all) longestIdle = std::max(longestIdle, (t - last) / 1e6), last = t;
    const double seconds = std::chrono::duration<double>(kRun).count();
    Require(!all.empty(), "no operation");
    state.SetIterationTime(seconds / static_cast<double>(all.size()));
    state.counters["ops_per_s"] = static_cast<double>(all.size()) / seconds;
    state.counters["idle_ms"] = longestIdle;
    state.counters["wait_ms"] = longestWait;
  }
}

// Fresh passes beside a writer: a table of a key, a number and a blob
// value; the writer runs in a forked process from `start` to `end`, this
// process makes passes meanwhile. Each store gives the file, the writer's
// loop and one pass.
constexpr int32_t kPassValueBytes = 256;

// Record `index`'s blob value.
std::vector<uint8_t> PassValue(int32_t index) {
  return std::vector<uint8_t>(kPassValueBytes, static_cast<uint8_t>(index));
}

struct UdbPasses {
  static std::string MakeFile(int32_t count) {
    return MakeKeyedFile("PASSES", {{"VALUE", udbFtLongInt, 0}, {"DATA", udbFtBlob, 0}}, count,
                         [](TODatabase& database, int32_t i) {
                           Require(database.SetBlobLength(0, 2, kPassValueBytes) == udbOk, "blob length");
                           Require(database.WriteBlobPart(0, 2, 0, PassValue(i)) == udbOk, "blob");
                         });
  }
  // Posts edits until `end`; how many.
  static int64_t Write(const std::string& path, SharedClock::time_point end) {
    TODatabase database;
    Require(database.SetFileName(path) == udbOk && database.Open() == udbOk, "open writer");
    std::mt19937 random(5);
    int32_t count = 0;
    Require(database.GetRecordCount(0, count) == udbOk && count > 0, "count");
    int64_t posts = 0;
    while (SharedClock::now() < end) {
      if (database.Edit(0, static_cast<int32_t>(random() % static_cast<uint32_t>(count))) != udbOk) continue;
      uint8_t number[4];
      PutUdbI32(number, 0, static_cast<int32_t>(random()));
      (void)database.SetFieldValue(0, 1, number);
      int32_t position = 0;
      Require(database.Post(0, position) == udbOk, "post");
      ++posts;
    }
    return posts;
  }
  // One pass by a handle opened anew; the longest read goes to `worst`.
  static int64_t Pass(const std::string& path, double& worst) {
    TODatabase database;
    Require(database.SetFileName(path) == udbOk && database.Open() == udbOk, "open reader");
    int32_t count = 0;
    Require(database.GetRecordCount(0, count) == udbOk, "count");
    int64_t sum = 0;
    std::vector<uint8_t> value(kPassValueBytes);
    for (int32_t r = 0; r < count; ++r) {
      const SharedClock::time_point before = SharedClock::now();
      int32_t copied = 0;
      Require(database.ReadBlobPart(0, 2, r, 0, value, copied) == udbOk && copied == kPassValueBytes, "read");
      worst = std::max(worst, std::chrono::duration<double, std::micro>(SharedClock::now() - before).count());
      sum += value[0];
    }
    return sum;
  }
};

struct SQLitePasses {
  static sqlite3* Connect(const std::string& path) {
    sqlite3* db = nullptr;
    Require(SQLite3().sqlite3_open(path.c_str(), &db) == SQLITE_OK, "sqlite open");
    SQLite3().sqlite3_busy_timeout(db, 60000);
    return db;
  }
  static void Exec(sqlite3* db, const char* sql) {
    Require(SQLite3().sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql);
  }
  static sqlite3_stmt* Prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* statement = nullptr;
    Require(SQLite3().sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, sql);
    return statement;
  }
  static std::string MakeFile(int32_t count) {
    const std::string path = TempFile("passes.sqlite");
    std::filesystem::remove(path);
    sqlite3* db = Connect(path);
    Exec(db,
         "PRAGMA page_size=4096; CREATE TABLE passes(key INTEGER PRIMARY KEY, value INTEGER, data BLOB); "
         "BEGIN");
    sqlite3_stmt* insert = Prepare(db, "INSERT INTO passes VALUES(?, 0, ?)");
    for (int32_t i = 0; i < count; ++i) {
      const std::vector<uint8_t> value = PassValue(i);
      SQLite3().sqlite3_bind_int(insert, 1, i);
      SQLite3().sqlite3_bind_blob(insert, 2, value.data(), kPassValueBytes, SQLITE_TRANSIENT);
      Require(SQLite3().sqlite3_step(insert) == SQLITE_DONE, "sqlite insert");
      SQLite3().sqlite3_reset(insert);
    }
    SQLite3().sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    SQLite3().sqlite3_close(db);
    return path;
  }
  static int64_t Write(const std::string& path, SharedClock::time_point end) {
    sqlite3* db = Connect(path);
    Exec(db, "PRAGMA synchronous=OFF");
    sqlite3_stmt* update = Prepare(db, "UPDATE passes SET value = ? WHERE key = ?");
    std::mt19937 random(5);
    int32_t count = 0;
    {
      sqlite3_stmt* counting = Prepare(db, "SELECT count(*) FROM passes");
      Require(SQLite3().sqlite3_step(counting) == SQLITE_ROW, "sqlite count");
      count = SQLite3().sqlite3_column_int(counting, 0);
      SQLite3().sqlite3_finalize(counting);
    }
    int64_t posts = 0;
    for (; SharedClock::now() < end; ++posts) {
      SQLite3().sqlite3_bind_int(update, 1, static_cast<int>(random()));
      SQLite3().sqlite3_bind_int(update, 2, static_cast<int>(random() % static_cast<uint32_t>(count)));
      Require(SQLite3().sqlite3_step(update) == SQLITE_DONE, "sqlite update");
      SQLite3().sqlite3_reset(update);
    }
    SQLite3().sqlite3_finalize(update);
    SQLite3().sqlite3_close(db);
    return posts;
  }
  static int64_t Pass(const std::string& path, double& worst) {
    sqlite3* db = Connect(path);
    sqlite3_stmt* scan = Prepare(db, "SELECT data FROM passes ORDER BY key");
    std::vector<uint8_t> value(kPassValueBytes);
    int64_t sum = 0;
    for (;;) {
      const SharedClock::time_point before = SharedClock::now();
      const int step = SQLite3().sqlite3_step(scan);
      worst = std::max(worst, std::chrono::duration<double, std::micro>(SharedClock::now() - before).count());
      if (step != SQLITE_ROW) {
        Require(step == SQLITE_DONE, "sqlite scan");
        break;
      }
      const auto* bytes = static_cast<const uint8_t*>(SQLite3().sqlite3_column_blob(scan, 0));
      std::copy_n(bytes, std::min(SQLite3().sqlite3_column_bytes(scan, 0), kPassValueBytes), value.begin());
      sum += value[0];
    }
    SQLite3().sqlite3_finalize(scan);
    SQLite3().sqlite3_close(db);
    return sum;
  }
};

template <class S>
void FreshPasses(benchmark::State& state) {
  constexpr auto kRun = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    const std::string path = S::MakeFile(static_cast<int32_t>(state.range(0)));
    const SharedClock::time_point start = SharedClock::now() + std::chrono::milliseconds(50);
    const SharedClock::time_point end = start + kRun;
    int report[2];
    Require(pipe(report) == 0, "pipe");
    const pid_t child = fork();
    Require(child >= 0, "fork");
    if (child == 0) {
      close(report[0]);
      int status = 0;
      try {
        std::this_thread::sleep_until(start);
        const int64_t posts = S::Write(path, end);
        Require(write(report[1], &posts, sizeof posts) == static_cast<ssize_t>(sizeof posts), "report");
      } catch (const std::exception& error) {
        std::fprintf(stderr, "writer: %s\n", error.what());
        status = 1;
      }
      _exit(status);
    }
    std::this_thread::sleep_until(start);
    int64_t passes = 0;
    double worst = 0;
    int64_t sum = 0;
    while (SharedClock::now() < end) {
      sum += S::Pass(path, worst);
      ++passes;
    }
    benchmark::DoNotOptimize(sum);
    close(report[1]);
    int64_t posts = 0;
    Require(read(report[0], &posts, sizeof posts) == static_cast<ssize_t>(sizeof posts), "writer's report");
    close(report[0]);
    int status = 0;
    Require(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0,
            "writer failed");
    Require(passes > 0, "no pass");
    state.SetIterationTime(std::chrono::duration<double>(kRun).count() / static_cast<double>(passes));
    state.counters["passes"] = static_cast<double>(passes);
    state.counters["worst_read_us"] = worst;
    state.counters["writer_posts"] = static_cast<double>(posts);
  }
}

#define UDB_BENCH(operation, ...)                                                                          \
  BENCHMARK_TEMPLATE(operation, Udb)->Name(#operation "<Udb>")->Unit(benchmark::kMicrosecond) __VA_ARGS__; \
  BENCHMARK_TEMPLATE(operation, SQLite)                                                                    \
      ->Name(#operation "<SQLite>")                                                                        \
      ->Unit(benchmark::kMicrosecond) __VA_ARGS__

UDB_BENCH(PacketAppend, ->Arg(kRecords)->Iterations(5));
UDB_BENCH(Lookup, ->Arg(kRecords)->Iterations(5));
UDB_BENCH(Scan, ->Arg(kRecords)->Iterations(20));
UDB_BENCH(Insert, ->Arg(10000)->Iterations(200));
UDB_BENCH(Insert, ->Arg(100000)->Iterations(50));
UDB_BENCH(Insert, ->Arg(1000000)->Iterations(10));
#define BLOB_BENCH(operation)                \
  BENCHMARK_TEMPLATE(operation, UdbBlobs)    \
      ->Name(#operation "<Udb>")             \
      ->Arg(1)                               \
      ->Arg(64)                              \
      ->Iterations(10)                       \
      ->Unit(benchmark::kMicrosecond);       \
  BENCHMARK_TEMPLATE(operation, SQLiteBlobs) \
      ->Name(#operation "<SQLite>")          \
      ->Arg(1)                               \
      ->Arg(64)                              \
      ->Iterations(10)                       \
      ->Unit(benchmark::kMicrosecond)

BLOB_BENCH(BlobPieces);
BLOB_BENCH(BlobRewrite);
BENCHMARK(SideFileRewrite)
    ->Name("SideFileRewrite<Udb>")
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BlobRewrite, SQLiteBlobs)
    ->Name("SideFileRewrite<SQLite>")
    ->Arg(1)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BlobEditSmall)->Name("BlobEdit<SmallEdit>")->Arg(1)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlobEditWhole)->Name("BlobEdit<WholeValue>")->Arg(1)->Iterations(20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlobScanUdb)->Name("BlobScan<Udb>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BlobScanSQLite)->Name("BlobScan<SQLite>")->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DatasetScanThroughDataset)->Name("DatasetScan<Dataset>")->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(DatasetScanThroughEngine)->Name("DatasetScan<Engine>")->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(SharedWrite, 1)
    ->Name("SharedWrite<OneProcess>")
    ->Arg(15000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(SharedWrite, 3)
    ->Name("SharedWrite<ThreeProcesses>")
    ->Arg(15000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(FreshPasses, UdbPasses)
    ->Name("FreshPasses<Udb>")
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(FreshPasses, SQLitePasses)
    ->Name("FreshPasses<SQLite>")
    ->Arg(2000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  return qx::RunBenchmarksWithRatios(argc, argv, "SQLite", {"records", "UDB", "SQLite", " us"},
                                     {"Engine", "OneProcess", "WholeValue"});
}
