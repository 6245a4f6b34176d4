// The table copier between two UDB files against SQLite's own copy between
// two database files: 200 000 rows, copied once each way of the run, in two
// cases:
//   same keys       rows of (integer, text, float) keyed by the integer on
//                   both sides;
//   other key order the destination is keyed by another integer field (a
//                   permutation of the rows): the copier walks the source in
//                   the destination's key order, SQLite keeps the
//                   destination's key index.
//   scattered remove
//                   every other row (P = 1) removed from the source: task
//                   Remove with the script "T Remove (P=1)" against
//                   DELETE ... WHERE p = 1.
// Ours runs TCopier (task Copy, mode 0) over two TUdbDatabase objects
// opened shared, as the drivers open them; the anchor attaches the
// destination file to the source connection, sets it up as the driver sets
// up its main database (synchronous off, journal in memory) and runs
// INSERT ... SELECT through the SQLite driver. Filling the sources is not
// timed. Prints rows per second for both and our time divided by the
// anchor's, per case.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/sqlite/qxDataBaseSQLite.h"
#include "db/sqlite/qxDataBaseSQLiteCMN.h"
#include "db/udb/qxDataBaseUDB.h"
#include "db/udb/qxdbCopier.h"
#include "foundation/helpers/dbutils.h"
#include "foundation/errors/errors.h"
#include "platform/classes/StringList.h"
#include "platform/processes/Units.h"
#include "udb/dataset/UdbDataTable.h"

namespace qx {
namespace {

constexpr int32_t kRows = 200000;

const TQXDBIntf* Sql() {
  return qxDataBaseSQLiteCMN::TqxdbSQLiteCMN::Class();
}

void Exec(const TQXDBIntf* driver, const std::string& db, const std::string& sql) {
  TStringList lines;
  lines.Add(sql);
  driver->executeQueryText(db, lines, {});
}

// One case: the UDB creation scripts of both files' table T, the SQLite
// tables, and the source's rows (the fields A, R, B, C or those it has).
struct Case {
  const char* name;
  std::vector<std::string> udbSource, udbDestination;
  const char* sqliteSource;
  const char* sqliteDestination;
  bool hasR;
};

// R: a permutation of the row numbers, so that its order is not A's.
int32_t ROf(int32_t i) {
  return static_cast<int32_t>((int64_t{i} * 7919) % kRows);
}

std::string MakeUdb(const std::string& file, const std::vector<std::string>& lines) {
  const TqxdbUDB* udb = TqxdbUDB::Class();
  std::filesystem::remove(file);
  udb->createDataBase(file, "pw");
  udb->openDataBase(file, "pw", "Making");
  TStringList script;
  for (const std::string& line : lines) script.Add(line);
  udb->executeQuery("Making", script, {});
  udb->closeDataBase("Making");
  return file;
}

void FillUdb(const std::string& file, bool hasR) {
  const TqxdbUDB* udb = TqxdbUDB::Class();
  udb->openDataBase(file, "pw", "Filling");
  {
    Ref<IDataSetLink> rows = udb->openTable("Filling", "T");
    rows->Open();
    for (int32_t i = 0; i < kRows; ++i) {
      rows->Append();
      rows->FieldByName("A").SetAsInteger(i);
      if (hasR) rows->FieldByName("R").SetAsInteger(ROf(i));
      if (TField* parity = rows->FindField("P")) parity->SetAsInteger(i % 2);
      rows->FieldByName("B").SetAsString("Item " + std::to_string(i));
      rows->FieldByName("C").SetAsFloat(i * 0.25);
      rows->Post();
    }
  }
  udb->closeDataBase("Filling");
}

double Seconds(const std::function<void()>& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double CopyUdb(const std::string& folder, const Case& c) {
  const std::string source = MakeUdb(folder + "/source.udb", c.udbSource);
  const std::string destination = MakeUdb(folder + "/destination.udb", c.udbDestination);
  FillUdb(source, c.hasR);
  TUdbDatabase s, d;
  for (auto [database, file] : {std::pair{&s, source}, std::pair{&d, destination}}) {
    database->SetFileName(file);
    database->SetAlias(file);
    database->SetPassword("pw");
    database->Open();
  }
  return Seconds([&] {
    TCopier copier;
    copier.Script().SetText("T Copy");
    copier.Run(&s, &d, ctCopy, nullptr, false);
  });
}

double RemoveUdb(const std::string& folder) {
  const std::string source = MakeUdb(folder + "/source.udb",
                                     {"T, 1, 4096", "1, A, L, 4", "2, P, L, 4", "3, B, S, 21", "4, C, N, 8"});
  FillUdb(source, false);
  TUdbDatabase s;
  s.SetFileName(source);
  s.SetAlias(source);
  s.SetPassword("pw");
  s.Open();
  return Seconds([&] {
    TCopier copier;
    copier.Script().SetText("T Remove (P=1)");
    copier.Run(&s, nullptr, ctRemove, nullptr, false);
  });
}

double RemoveSqlite(const std::string& folder) {
  const std::string source = folder + "/source.db";
  std::filesystem::remove(source);
  Sql()->openDataBase(source, "", "Src");
  Exec(Sql(), "Src", "create table t (a INT32, p INT32, b CHARACTER(20), c FLOAT)");
  Exec(Sql(), "Src",
       "with recursive n(i) as (select 0 union all select i + 1 from n where i < " +
           std::to_string(kRows - 1) + ") insert into t select i, i % 2, 'Item ' || i, i * 0.25 from n");
  const double seconds = Seconds([] { Exec(Sql(), "Src", "delete from t where p = 1"); });
  Sql()->closeDataBase("Src");
  return seconds;
}

double CopySqlite(const std::string& folder, const Case& c) {
  const std::string source = folder + "/source.db", destination = folder + "/destination.db";
  for (const std::string& file : {source, destination}) std::filesystem::remove(file);
  Sql()->openDataBase(destination, "", "Dst");
  Exec(Sql(), "Dst", c.sqliteDestination);
  Sql()->closeDataBase("Dst");
  Sql()->openDataBase(source, "", "Src");
  Exec(Sql(), "Src", c.sqliteSource);
  const std::string r = c.hasR ? "(i * 7919) % " + std::to_string(kRows) + ", " : "";
  Exec(Sql(), "Src",
       "with recursive n(i) as (select 0 union all select i + 1 from n where i < " +
           std::to_string(kRows - 1) + ") insert into t select i, " + r + "'Item ' || i, i * 0.25 from n");
  Sql()->attachDataBase("Src", destination, "dst");
  // The attached file as the driver keeps its main one.
  Exec(Sql(), "Src", "PRAGMA dst.synchronous=OFF");
  Exec(Sql(), "Src", "PRAGMA dst.journal_mode=MEMORY");
  const std::string columns = c.hasR ? "a, r, b, c" : "a, b, c";
  const double seconds = Seconds(
      [&] { Exec(Sql(), "Src", "insert into dst.t (" + columns + ") select " + columns + " from t"); });
  Sql()->closeDataBase("Src");
  return seconds;
}

}  // namespace
}  // namespace qx

int main() {
  using namespace qx;
  static const UnitEntry units[] = {errorsUnit, dbutilsUnit, qxDataBaseIntfUnit, qxDataBaseSQLiteUnit,
                                    qxDataBaseUDBUnit};
  UnitRunner runner(units);
  const std::string folder = std::filesystem::temp_directory_path() / ("copier_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const Case cases[] = {
      {"same keys",
       {"T, 1, 4096", "1, A, L, 4", "2, B, S, 21", "3, C, N, 8"},
       {"T, 1, 4096", "1, A, L, 4", "2, B, S, 21", "3, C, N, 8"},
       "create table t (a INT32, b CHARACTER(20), c FLOAT)",
       "create table t (a INT32, b CHARACTER(20), c FLOAT)",
       false},
      {"other key order",
       {"T, 1, 4096", "1, A, L, 4", "2, R, L, 4", "3, B, S, 21", "4, C, N, 8"},
       {"T, 1, 4096", "1, R, L, 4", "2, A, L, 4", "3, B, S, 21", "4, C, N, 8"},
       "create table t (a INT32, r INT32, b CHARACTER(20), c FLOAT)",
       "create table t (r INT32 not null, a INT32, b CHARACTER(20), c FLOAT, primary key (r))",
       true},
  };
  std::printf("rows: %d\n", kRows);
  for (const Case& c : cases) {
    const double ours = CopyUdb(folder, c);
    const double anchor = CopySqlite(folder, c);
    std::printf("%s\n", c.name);
    std::printf("  UDB copier:             %.0f rows/s (%.3f s)\n", kRows / ours, ours);
    std::printf("  SQLite INSERT...SELECT: %.0f rows/s (%.3f s)\n", kRows / anchor, anchor);
    std::printf("  ratio (ours / anchor time): %.2f\n", ours / anchor);
  }
  const double ours = RemoveUdb(folder);
  const double anchor = RemoveSqlite(folder);
  std::printf("scattered remove (every other row)\n");
  std::printf("  UDB copier:             %.0f rows/s (%.3f s)\n", kRows / ours, ours);
  std::printf("  SQLite DELETE:          %.0f rows/s (%.3f s)\n", kRows / anchor, anchor);
  std::printf("  ratio (ours / anchor time): %.2f\n", ours / anchor);
  std::filesystem::remove_all(folder);
  return 0;
}
