// The SQLite driver "sql" against raw sqlite3 calls on the same connection:
// 100 000 parameterised inserts in one transaction through
// executeQueryText, and a typed read of 100 000 rows through executeQuery
// (into the memory table). The anchor calls the same loaded library, found
// with dlsym, on the driver's own connection handle: it prepares once,
// binds, steps and resets for the inserts, and reads the rows into the same
// memory table through its public calls (Append, the fields' setters, Post)
// or, in a second row, into a vector of plain structs. After the runs the
// program prints our time divided by the anchor's, per operation.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "RatioReporter.h"
#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteCMN.h"
#include "foundation/errors/errors.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "platform/data/MemTable.h"
#include "sqlite/CSQLite3Wrap.h"
#include "sqlite/SQLite3.h"

namespace qx {
namespace {

// Name under which the driver opens the connection and by which every driver call below finds it;
// BenchDatabase opens it before any benchmark runs.
constexpr const char* kDb = "bench";
// The three placeholders bind in the order a, b, c, matching the {id, name, amount} lists the
// driver gets and the indexes 1 to 3 the anchor binds.
constexpr const char* kInsert = "insert into t (a, b, c) values (?, ?, ?)";
constexpr const char* kSelect = "select a, b, c from t";

// Every driver call in this file goes through the object returned here, so the driver and the
// anchor share one connection.
const TqxdbSQLite* Driver() {
  return qxDataBaseSQLiteCMN::TqxdbSQLiteCMN::Class();
}

// The entry points the anchor calls, from the library the driver loaded.
struct RawLibrary {
  // Each pointer's type comes from the sqlite3 header through decltype, so calls are checked
  // against those declarations while the addresses come from the library found at run time.
  decltype(&::sqlite3_exec) exec;
  decltype(&::sqlite3_prepare_v2) prepare;
  decltype(&::sqlite3_bind_int) bindInt;
  decltype(&::sqlite3_bind_text) bindText;
  decltype(&::sqlite3_bind_double) bindDouble;
  decltype(&::sqlite3_step) step;
  decltype(&::sqlite3_reset) reset;
  decltype(&::sqlite3_finalize) finalize;
  decltype(&::sqlite3_column_int) columnInt;
  decltype(&::sqlite3_column_text) columnText;
  decltype(&::sqlite3_column_bytes) columnBytes;
  decltype(&::sqlite3_column_double) columnDouble;
};

// Throws std::runtime_error naming the symbol when dlsym finds nothing, so a missing entry stops
// the setup instead of leaving a null pointer to be called later.
template <class Fn>
Fn Entry(void* module, const char* name) {
  void* address = dlsym(module, name);
  if (!address) throw std::runtime_error(std::string("no entry ") + name);
  return reinterpret_cast<Fn>(address);
}

// The driver's library, already loaded: dlopen without loading finds it.
RawLibrary LoadRaw() {
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so this must run
  // after openDataBase has loaded it, and the anchor then calls the same library instance as the
  // driver.
  void* module = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (!module) throw std::runtime_error("the plain library is not loaded");
  return {Entry<decltype(&::sqlite3_exec)>(module, "sqlite3_exec"),
          Entry<decltype(&::sqlite3_prepare_v2)>(module, "sqlite3_prepare_v2"),
          Entry<decltype(&::sqlite3_bind_int)>(module, "sqlite3_bind_int"),
          Entry<decltype(&::sqlite3_bind_text)>(module, "sqlite3_bind_text"),
          Entry<decltype(&::sqlite3_bind_double)>(module, "sqlite3_bind_double"),
          Entry<decltype(&::sqlite3_step)>(module, "sqlite3_step"),
          Entry<decltype(&::sqlite3_reset)>(module, "sqlite3_reset"),
          Entry<decltype(&::sqlite3_finalize)>(module, "sqlite3_finalize"),
          Entry<decltype(&::sqlite3_column_int)>(module, "sqlite3_column_int"),
          Entry<decltype(&::sqlite3_column_text)>(module, "sqlite3_column_text"),
          Entry<decltype(&::sqlite3_column_bytes)>(module, "sqlite3_column_bytes"),
          Entry<decltype(&::sqlite3_column_double)>(module, "sqlite3_column_double")};
}

struct Row {
  int32_t id;
  std::string name;
  double amount;
};

// Builds `count` rows with ident i, "Item i" and i * 0.25; for example, 3 gives (0, "Item 0", 0),
// (1, "Item 1", 0.25), (2, "Item 2", 0.5), and 0 gives an empty vector.
std::vector<Row> Rows(int32_t count) {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) rows.push_back({i, "Item " + std::to_string(i), i * 0.25});
  return rows;
}

// The database the benchmarks share: units started, "bench" open.
class BenchDatabase {
 public:
  // Members are set up in declaration order, so units_ starts and file_ is set before this body
  // runs. The body removes any old file, opens and creates the table, reads the handle under the
  // base's lock, and only then finds the library.
  BenchDatabase() : units_(Units()) {
    std::filesystem::remove(file_);
    Driver()->openDataBase(file_, "", kDb);
    Run("create table t (a INT32, b CHARACTER(20), c FLOAT)");
    Ref<ISQLiteBaseInfo> entry = FindDataBaseInfo(kDb, true);
    std::lock_guard guard(entry->BaseLock());
    handle_ = entry->dbObject().Handle();
    raw_ = LoadRaw();
  }
  // The body runs before units_ is destroyed, so the database closes while the units are still
  // running; the file is removed last.
  ~BenchDatabase() {
    Driver()->closeDataBase(kDb);
    std::filesystem::remove(file_);
  }

  // Built on the first call by whichever benchmark runs first, then shared, so every benchmark
  // sees the same table t and must empty it itself.
  static BenchDatabase& Get() {
    static BenchDatabase database;
    return database;
  }

  // Sends one statement as a one-line text list with no parameters.
  void Run(const std::string& sql) {
    TStringList lines;
    lines.Add(sql);
    Driver()->executeQueryText(kDb, lines, {});
  }
  sqlite3* Handle() const { return handle_; }
  const RawLibrary& Raw() const { return raw_; }

 private:
  // The array is static so the span handed to UnitRunner stays valid for the runner's whole life.
  static std::span<const UnitEntry> Units() {
    static const UnitEntry units[] = {errorsUnit, qxDataBaseIntfUnit, qxDataBaseSQLiteUnit};
    return units;
  }

  UnitRunner units_;
  const std::string file_ = (std::filesystem::temp_directory_path() / "qx_sqlite_bench.db").string();
  sqlite3* handle_ = nullptr;
  RawLibrary raw_{};
};

// --- Inserts

struct DriverStore {
  // One statement list is reused for every row, with only the parameter list changing, and a
  // single transaction wraps all the rows, as the anchor's BEGIN and COMMIT do.
  static void Insert(const std::vector<Row>& rows) {
    const TqxdbSQLite* driver = Driver();
    TStringList lines;
    lines.Add(kInsert);
    driver->InternalStartTransaction(kDb);
    for (const Row& row : rows) driver->executeQueryText(kDb, lines, {row.id, row.name, row.amount});
    driver->InternalCommit(kDb);
  }
  static size_t Read() {
    TStringList lines;
    lines.Add(kSelect);
    Ref<IDataSetLink> result = Driver()->executeQuery(kDb, lines, {});
    return static_cast<size_t>(result->RecordCount());
  }
  // Same as Read, so the ReadVsVector row sets the driver's memory-table read against the anchor's
  // read into plain structs.
  static size_t ReadIntoVector() { return Read(); }
};

struct RawStore {
  static void Insert(const std::vector<Row>& rows) {
    const BenchDatabase& database = BenchDatabase::Get();
    const RawLibrary& raw = database.Raw();
    sqlite3_stmt* statement = nullptr;
    raw.exec(database.Handle(), "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);
    // Prepared once with length -1, so SQLite reads the SQL up to its terminating NUL; reset after
    // each step lets the next bindings replace the old ones on the same statement.
    raw.prepare(database.Handle(), kInsert, -1, &statement, nullptr);
    for (const Row& row : rows) {
      raw.bindInt(statement, 1, row.id);
      // The explicit length spares a scan for the NUL, and SQLITE_TRANSIENT makes SQLite take its
      // own copy of the text.
      raw.bindText(statement, 2, row.name.data(), static_cast<int>(row.name.size()), SQLITE_TRANSIENT);
      raw.bindDouble(statement, 3, row.amount);
      raw.step(statement);
      raw.reset(statement);
    }
    raw.finalize(statement);
    raw.exec(database.Handle(), "COMMIT;", nullptr, nullptr, nullptr);
  }
  // The rows into a memory table of the driver's field types.
  static size_t Read() {
    const BenchDatabase& database = BenchDatabase::Get();
    const RawLibrary& raw = database.Raw();
    sqlite3_stmt* statement = nullptr;
    raw.prepare(database.Handle(), kSelect, -1, &statement, nullptr);
    // Field types mirror the table's columns, with b's size 20 matching CHARACTER(20).
    TOwned<TADMemTable> table(new TADMemTable(nullptr));
    table->FieldDefs().Add("a", ftInteger);
    table->FieldDefs().Add("b", ftString, 20);
    table->FieldDefs().Add("c", ftFloat);
    table->CreateDataSet();
    table->SetLogChanges(false);
    // The fields are looked up by index once, so each row only appends, sets three values and
    // posts.
    TField& a = table->Fields()[0];
    TField& b = table->Fields()[1];
    TField& c = table->Fields()[2];
    table->DisableControls();
    // The loop ends on any result other than SQLITE_ROW, whether the statement is done or failed.
    while (raw.step(statement) == SQLITE_ROW) {
      table->Append();
      a.SetAsInteger(raw.columnInt(statement, 0));
      // The text pointer holds only until the next step, so the string is copied at once, using
      // columnBytes for its length.
      const auto* text = reinterpret_cast<const char*>(raw.columnText(statement, 1));
      b.SetAsString(std::string(text, static_cast<size_t>(raw.columnBytes(statement, 1))));
      c.SetAsFloat(raw.columnDouble(statement, 2));
      table->Post();
    }
    table->EnableControls();
    table->First();
    raw.finalize(statement);
    return static_cast<size_t>(table->RecordCount());
  }
  static size_t ReadIntoVector() {
    const BenchDatabase& database = BenchDatabase::Get();
    const RawLibrary& raw = database.Raw();
    sqlite3_stmt* statement = nullptr;
    raw.prepare(database.Handle(), kSelect, -1, &statement, nullptr);
    std::vector<Row> rows;
    // The same step loop, but each row goes into a plain Row with no table in between.
    while (raw.step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(raw.columnText(statement, 1));
      rows.push_back({raw.columnInt(statement, 0), std::string(text, static_cast<size_t>(raw.columnBytes(statement, 1))),
                      raw.columnDouble(statement, 2)});
    }
    raw.finalize(statement);
    return rows.size();
  }
};

// Rows are built once outside the loop, and the delete runs with timing paused, so only the
// inserts are measured; items processed is iterations times rows, for example 5 × 100000 = 500000.
template <class Store>
void Insert(benchmark::State& state) {
  BenchDatabase& database = BenchDatabase::Get();
  const std::vector<Row> rows = Rows(static_cast<int32_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    database.Run("delete from t");
    state.ResumeTiming();
    Store::Insert(rows);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The table is emptied and filled through RawStore whichever store is measured, so both read the
// same rows, and the Insert benchmarks' leftovers do not matter.
template <class Store>
void Read(benchmark::State& state) {
  BenchDatabase& database = BenchDatabase::Get();
  database.Run("delete from t");
  RawStore::Insert(Rows(static_cast<int32_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(Store::Read());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <class Store>
void ReadVsVector(benchmark::State& state) {
  BenchDatabase& database = BenchDatabase::Get();
  database.Run("delete from t");
  RawStore::Insert(Rows(static_cast<int32_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(Store::ReadIntoVector());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Registers the driver run and then the raw run of one operation, each with 100000 rows and
// reported in milliseconds.
#define QX_SQLITE_BENCHMARK(Operation)                                                  \
  BENCHMARK_TEMPLATE(Operation, DriverStore)->Arg(100000)->Unit(benchmark::kMillisecond); \
  BENCHMARK_TEMPLATE(Operation, RawStore)->Arg(100000)->Unit(benchmark::kMillisecond)

QX_SQLITE_BENCHMARK(Insert);
QX_SQLITE_BENCHMARK(Read);
QX_SQLITE_BENCHMARK(ReadVsVector);

}  // namespace
}  // namespace qx

int main(int argc, char** argv) {
  // Passes RawStore as the anchor whose times divide the driver's, together with the labels for
  // the printed ratio table.
  return qx::RunBenchmarksWithRatios(argc, argv, "RawStore", {"rows", "driver sql", "raw sqlite3", " ms"});
}
