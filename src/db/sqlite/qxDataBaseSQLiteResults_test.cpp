/*
 * Checks query results for each driver in testing::SQLiteDrivers. The cases cover how declared
 * types become field definitions and are split back, how DBTextToDateTime reads date texts, and
 * how a typed table loads into memory tables through Query and into row sets through
 * executeQueryData. The fixture opens a database and creates one column per declared type, plus x
 * with none. Further cases check that a failed value or a failed step part-way through the rows
 * raises, logs the failed stage, the SQL and the arguments, and leaves BaseLock released. A closed
 * database answers with a link over no dataset.
 */
#include "db/sqlite/qxDataBaseSQLiteResults.h"

#include <gtest/gtest.h>

#include <cmath>

#include "db/sqlite/testing/SQLiteTestDatabase.h"
#include "platform/testing/Messages.h"
#include "standins/halvex32/Halvex32Control.h"

namespace qx {
namespace {

using testing::MessageOf;
using testing::Script;

// The cases cover exact names in any case, and prefixes that must match case: "character(10)"
// falls back to a string of 256. A bare "STRING" and "CHARACTER(x)" give size 0, and "INTEGER" and
// the empty type take the default.
TEST(SQLiteDeclaredTypes, MapToFieldDefinitions) {
  struct Case {
    const char* declared;
    const char* expected;
  };
  const Case cases[] = {
      {"INT16", "c,2,0"},          {"int32", "c,3,0"},        {"Int64", "c,25,0"},
      {"BLOB", "c,15,0"},          {"date", "c,9,0"},         {"TIME", "c,10,0"},
      {"DATETIME", "c,11,0"},      {"float", "c,6,0"},        {"CHARACTER(20)", "c,1,20"},
      {"character(10)", "c,1,256"}, {"STRING", "c,24,0"},     {"STRING(40)", "c,24,40"},
      {"BINARY VARYING(16)", "c,12,16"}, {"CHARACTER(x)", "c,1,0"}, {"INTEGER", "c,1,256"},
      {"", "c,1,256"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, DeclTypeToFieldDef("c", c.declared)) << c.declared;
}

// The last case has a type text "x" that reads as 0, which is ftUnknown, and a size that reads as
// 0.
TEST(SQLiteDeclaredTypes, SplitKeepsNamesWithCommasWhole) {
  struct Case {
    const char* text;
    const char* name;
    TFieldType type;
    int32_t size;
  };
  const Case cases[] = {
      {"A,3,0", "A", ftInteger, 0},
      {"COALESCE(a, 0),1,256", "COALESCE(a, 0)", ftString, 256},
      {"a,b,c,24,7", "a,b,c", ftWideString, 7},
      {"A,x,y", "A", ftUnknown, 0},
  };
  for (const Case& c : cases) {
    const TSQLiteFieldDef def = SplitFieldDef(c.text);
    EXPECT_EQ(c.name, def.name) << c.text;
    EXPECT_EQ(c.type, def.fieldType) << c.text;
    EXPECT_EQ(c.size, def.size) << c.text;
  }
}

// "T08:00:00.000" gives the time alone and "2024-05-17" gives midnight. The empty text reads every
// part as 0, which gives 0.
TEST(SQLiteDateTexts, ReadLeniently) {
  struct Case {
    const char* text;
    TDateTime expected;
  };
  const Case cases[] = {
      {"2024-05-17T13:45:10.250", EncodeDate(2024, 5, 17) + EncodeTime(13, 45, 10, 250)},
      {"2024-05-17", EncodeDate(2024, 5, 17)},
      {"T08:00:00.000", EncodeTime(8, 0, 0, 0)},
      {"1899-12-30T00:00:00.000", 0},
      {"", 0},
      // Before 1899-12-30 the time still counts forwards from the day's
      // midnight: what TDateTimeToTXT writes of -1.25 and -693592.5.
      {"1899-12-29T06:00:00.000", -1.25},
      {"0001-01-02T12:00:00.000", -693592.5},
  };
  // A tolerance is used because a date plus a time is a floating sum.
  for (const Case& c : cases) EXPECT_NEAR(c.expected, DBTextToDateTime(c.text), 1e-9) << c.text;
  // Month 13 and hour 25 are refused by the encoding calls, not by the reading.
  EXPECT_THROW(DBTextToDateTime("2024-13-01"), EConvertError);
  EXPECT_THROW(DBTextToDateTime("T25:00:00.000"), EConvertError);
}

template <class Driver>
class SQLiteResultTest : public testing::SQLiteDatabaseTest<Driver> {
 protected:
  // Every column has a declared type that maps to a different field type, except x, which has none
  // and so becomes a string of 256.
  SQLiteResultTest() {
    this->Open();
    this->Run(
        "create table typed (i16 INT16, i32 INT32, i64 INT64, f FLOAT, d DATE, t TIME, dt DATETIME, s "
        "CHARACTER(10), w STRING(10), b BLOB, v BINARY VARYING(4), x)");
  }
};
// Each test runs once per driver type in testing::SQLiteDrivers.
TYPED_TEST_SUITE(SQLiteResultTest, testing::SQLiteDrivers);

// The first row has one value of each kind, including a value past 32 bits for i64, a UTF-8 text
// for the wide-string column and a blob with a zero byte. The second row has a REAL 7.0, numeric
// texts and NULLs.
TYPED_TEST(SQLiteResultTest, ColumnsLoadAsTheirFieldTypes) {
  this->Run(
      "insert into typed values (7, '5.0', 5000000000, 1.5, '2024-05-17', 'T08:00:00.000', "
      "'2024-05-17T13:45:10.250', 'abc', 'w\xC3\xA9', x'00ff', x'0102', 42)");
  this->Run("insert into typed values (7.0, NULL, '12', '2.5', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  Ref<IDataSetLink> rows = this->Query("select * from typed order by rowid");
  ASSERT_EQ(2, rows->RecordCount());
  const TFieldType expectedTypes[] = {ftSmallint, ftInteger, ftLargeint, ftFloat,      ftDate,  ftTime,
                                      ftDateTime, ftString,  ftWideString, ftBlob,     ftBytes, ftString};
  for (int32_t i = 0; i < rows->FieldCount(); ++i)
    EXPECT_EQ(expectedTypes[i], (*rows->Fields())[i].DataType()) << (*rows->Fields())[i].FieldName();
  EXPECT_EQ("SomeUniqueName", rows->Name());
  EXPECT_EQ(7, rows->FieldByName("i16").AsInteger());
  EXPECT_EQ(5, rows->FieldByName("i32").AsInteger());
  EXPECT_EQ(5000000000, rows->FieldByName("i64").AsLargeInt());
  EXPECT_EQ(1.5, rows->FieldByName("f").AsFloat());
  EXPECT_EQ(EncodeDate(2024, 5, 17), rows->FieldByName("d").AsDateTime());
  EXPECT_NEAR(EncodeTime(8, 0, 0, 0), rows->FieldByName("t").AsDateTime(), 1e-9);
  EXPECT_NEAR(EncodeDate(2024, 5, 17) + EncodeTime(13, 45, 10, 250), rows->FieldByName("dt").AsDateTime(), 1e-9);
  EXPECT_EQ("abc", rows->FieldByName("s").AsString());
  EXPECT_EQ(u"w\u00e9", rows->FieldByName("w").AsWideString());
  EXPECT_EQ(std::string("\x00\xff", 2), rows->FieldByName("b").AsString());
  // x has no declared type, so its integer loads into a string field as text.
  EXPECT_EQ("42", rows->FieldByName("x").AsString());
  rows->Next();
  EXPECT_EQ(7, rows->FieldByName("i16").AsInteger()) << "a REAL 7.0";
  EXPECT_TRUE(rows->FieldByName("i32").IsNull()) << "a NULL stays NULL in a memory table";
  EXPECT_EQ(12, rows->FieldByName("i64").AsLargeInt()) << "a numeric text";
  EXPECT_TRUE(rows->FieldByName("s").IsNull());
}

// Row sets turn NULLs into zero or empty values instead of leaving gaps.
TYPED_TEST(SQLiteResultTest, RowSetsHoldEmptyValuesForNulls) {
  this->Run("insert into typed (i32, i64, s, f) values ('5.0', 9, 'abc', 2.5)");
  this->Run("insert into typed (i32) values (NULL)");
  Ref<IQXQueryResult> rows =
      this->driver()->executeQueryData("db", Script{"select i32, i64, s, f, dt, w from typed order by rowid"}, {});
  ASSERT_EQ(2, rows->RowCount());
  EXPECT_EQ("I32", rows->ColumnName(0));
  EXPECT_EQ("5, 9, abc, 2.5, 0, ", ArrayOfConstToStr(ArrayOfConstValues(rows->GetRow(0))));
  // The second row's NULLs show as 0 for numbers and dates and as empty for texts.
  EXPECT_EQ("0, 0, , 0, 0, ", ArrayOfConstToStr(ArrayOfConstValues(rows->GetRow(1))));
  // The 64-bit column keeps its 64-bit kind even for a NULL.
  EXPECT_EQ(vtInt64, rows->GetRow(1)[1].VType());
}

// count(*) has no declared type, so it becomes a string of 256.
TYPED_TEST(SQLiteResultTest, ComputedColumnsAndStatementsWithoutColumns) {
  this->Run("insert into typed (i32) values (1)");
  Ref<IDataSetLink> count = this->Query("select count(*) from typed");
  EXPECT_EQ(ftString, (*count->Fields())[0].DataType());
  EXPECT_EQ(256, (*count->Fields())[0].Size());
  EXPECT_EQ("1", (*count->Fields())[0].AsString());
  Ref<IDataSetLink> coalesced = this->Query("select COALESCE(i32, 0) from typed");
  // The name keeps its inner comma through SplitFieldDef.
  EXPECT_EQ("COALESCE(i32, 0)", (*coalesced->Fields())[0].FieldName());
  // An UPDATE has no columns, so both paths give null without stepping; the last check shows that
  // neither update ran.
  EXPECT_EQ(nullptr, this->Query("update typed set i32 = 2")->DataSet());
  EXPECT_EQ(nullptr, this->driver()->executeQueryData("db", Script{"update typed set i32 = 3"}, {}).get());
  EXPECT_EQ("1", this->Value("select i32 from typed")) << "a statement without columns is not stepped";
}

TYPED_TEST(SQLiteResultTest, ALoadFailureIsTracedAndRaised) {
  // The text '5.5' cannot be an integer, so loading i32 raises in IntegerText.
  this->Run("insert into typed (i32) values ('5.5')");
  EXPECT_EQ("TqxdbSQLite.loadStatement2Data: invalid integer data (i32, 5.5)",
            MessageOf<Exception>([&] { this->Query("select i32 from typed where ? = 1", {int32_t{1}}); }));
  const std::string log = testing::Halvex32Control().Log();
  EXPECT_NE(std::string::npos,
            log.find("EqxdbSQLiteError(TqxdbSQLite.loadStatement2Data: invalid integer data (i32, 5.5)) on "
                     "LoadStatement2Data(dbStatement, Result)"))
      << log;
  // The second log line holds the database name, the SQL and the bound argument.
  EXPECT_NE(std::string::npos, log.find("db: select i32 from typed where ? = 1\r\n\r\n1")) << log;
  EXPECT_EQ("ok", this->Value("select 'ok'")) << "BaseLock was released";
  // Every open statement on the connection is a cached one, so the failed query's statement was
  // freed.
  EXPECT_EQ(0u, FindDataBaseInfo("db", true)->dbObject().StatementCount() -
                    FindDataBaseInfo("db", true)->CachedStatementCount())
      << "the statement was freed";
}

// A step that fails part-way through the rows (here abs() overflowing on the
// third row) fails the query: two rows and no error would pass for the
// whole result.
TYPED_TEST(SQLiteResultTest, AStepErrorAfterSomeRowsFailsTheQuery) {
  // abs() of INT64_MIN overflows, so stepping fails on the third row after two good ones.
  for (int64_t value : {int64_t{1}, int64_t{2}, INT64_MIN, int64_t{4}})
    this->Run("insert into typed (i64) values (?)", {value});
  const std::string sql = "select abs(i64) from typed order by rowid";
  const std::string expected = "SQLite3 error: 1 (1), integer overflow. " + sql + "\r\n";
  EXPECT_EQ(expected, MessageOf<Exception>([&] { this->Query(sql); }));
  // The row-set path fails the same way as the memory-table path.
  EXPECT_EQ(expected, MessageOf<Exception>([&] { this->driver()->executeQueryData("db", Script{sql}, {}); }));
  EXPECT_NE(std::string::npos,
            testing::Halvex32Control().Log().find("ESQLite3Error(" + expected +
                                                  ") on LoadStatement2Data(dbStatement, Result)"));
  // A query after the failure shows that the guard released BaseLock during unwinding.
  EXPECT_EQ("ok", this->Value("select 'ok'")) << "BaseLock was released";
}

TYPED_TEST(SQLiteResultTest, AClosedDatabaseAnswersALinkOverNoDataset) {
  this->driver()->closeQXDataBase("db");
  // RunQuery returns its noConnection link, whose dataset is null.
  EXPECT_EQ(nullptr, this->Query("select 1")->DataSet());
}

}  // namespace
}  // namespace qx
