// The table copier between two UDB files against SQLite's own copy between
// two database files: 200 000 rows of (integer, text, float), copied once
// each way of the run. Ours runs TCopier (task Copy, mode 0) over two
// TUdbDatabase objects; the anchor attaches the destination file to the
// source connection and runs INSERT ... SELECT through the SQLite driver.
// Filling the sources is not timed. Prints rows per second for both and
// our time divided by the anchor's.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "db/qxDataBaseSQLite.h"
#include "db/qxDataBaseSQLiteCMN.h"
#include "db/qxDataBaseUDB.h"
#include "db/qxdbCopier.h"
#include "foundation/dbutils.h"
#include "foundation/errors.h"
#include "platform/StringList.h"
#include "platform/Units.h"
#include "udb/UdbDataTable.h"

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

std::string MakeUdb(const std::string& file) {
  const TqxdbUDB* udb = TqxdbUDB::Class();
  std::filesystem::remove(file);
  udb->createDataBase(file, "pw");
  udb->openDataBase(file, "pw", "Making");
  TStringList script;
  for (const char* line : {"T, 1, 4096", "1, A, L, 4", "2, B, S, 21", "3, C, N, 8"}) script.Add(line);
  udb->executeQuery("Making", script, {});
  udb->closeDataBase("Making");
  return file;
}

void FillUdb(const std::string& file) {
  const TqxdbUDB* udb = TqxdbUDB::Class();
  udb->openDataBase(file, "pw", "Filling");
  {
    Ref<IDataSetLink> rows = udb->openTable("Filling", "T");
    rows->Open();
    for (int32_t i = 0; i < kRows; ++i) {
      rows->Append();
      rows->FieldByName("A").SetAsInteger(i);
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

double CopyUdb(const std::string& folder) {
  const std::string source = MakeUdb(folder + "/source.udb");
  const std::string destination = MakeUdb(folder + "/destination.udb");
  FillUdb(source);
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

double CopySqlite(const std::string& folder) {
  const std::string source = folder + "/source.db", destination = folder + "/destination.db";
  for (const std::string& file : {source, destination}) std::filesystem::remove(file);
  Sql()->openDataBase(destination, "", "Dst");
  Exec(Sql(), "Dst", "create table t (a INT32, b CHARACTER(20), c FLOAT)");
  Sql()->closeDataBase("Dst");
  Sql()->openDataBase(source, "", "Src");
  Exec(Sql(), "Src", "create table t (a INT32, b CHARACTER(20), c FLOAT)");
  Exec(Sql(),
       "Src",
       "with recursive n(i) as (select 0 union all select i + 1 from n where i < " + std::to_string(kRows - 1) +
           ") insert into t select i, 'Item ' || i, i * 0.25 from n");
  Sql()->attachDataBase("Src", destination, "dst");
  const double seconds = Seconds([] { Exec(Sql(), "Src", "insert into dst.t select a, b, c from t"); });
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
  const double ours = CopyUdb(folder);
  const double anchor = CopySqlite(folder);
  std::filesystem::remove_all(folder);
  std::printf("rows: %d\n", kRows);
  std::printf("UDB copier:            %.0f rows/s (%.3f s)\n", kRows / ours, ours);
  std::printf("SQLite INSERT...SELECT: %.0f rows/s (%.3f s)\n", kRows / anchor, anchor);
  std::printf("ratio (ours / anchor time): %.2f\n", ours / anchor);
  return 0;
}
