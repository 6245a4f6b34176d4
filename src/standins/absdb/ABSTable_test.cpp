/*
 * Tests of TABSTable through the ABSTest fixture, each on a fresh database file. A test builds a
 * table with FieldDefs and IndexDefs or with KeyedTable, then drives it with the dataset calls:
 * Edit, Append, Post, Delete, FindKey, FindNearest and index changes. Most tests then open a
 * second TABSTable on the same name and read it with ABSTest::Rows, to show the changes reached
 * the file and not only the first object's buffer. Error cases are checked through the exact
 * message text that MessageOf captures.
 */
#include "standins/absdb/ABSTable.h"

#include <gtest/gtest.h>

#include "platform/text/DateTime.h"
#include "testing/ABSFixture.h"

namespace qx::absdb {
namespace {

using testing::ABSTest;
using testing::MessageOf;

using ABSTable = ABSTest;

TEST_F(ABSTable, RowsPostedAndDeletedReachTheFile) {
  // The rows are appended out of key order; the open index UDBSortIndex on G;K decides where the
  // cursor finds them.
  TOwned<TABSTable> table = KeyedTable("T", {{2, 1, "b"}, {1, 1, "a"}, {3, 1, "c"}});
  ASSERT_TRUE(table->FindKey({2, 1}));
  table->Edit();
  table->FieldByName("NAME").SetAsString("B2");
  table->Post();
  // One key value against a two-field index matches on G alone, which here is the row 3,1,c.
  ASSERT_TRUE(table->FindKey({3}));
  table->Delete();
  table->Append();
  // NAME is left unset, so it reads back as an empty text, which gives the row "0,9,".
  table->FieldByName("G").SetAsInteger(0);
  table->FieldByName("K").SetAsInteger(9);
  table->Post();

  // The table is opened as "t" although it was made as "T"; the test expects the name to match
  // either way.
  TOwned<TABSTable> again = Table("t");
  // With the sort index active, G decides the order, so the appended G=0 row comes first.
  again->SetIndexName("UDBSortIndex");
  again->Open();
  EXPECT_EQ(ABSTest::Rows(*again), (std::vector<std::string>{"0,9,", "1,1,a", "2,1,B2"}));
}

TEST_F(ABSTable, EveryFieldTypeKeepsItsValue) {
  TOwned<TABSTable> table = Table("AllTypes");
  const std::vector<std::pair<TFieldType, Variant>> cases = {
      {ftString, Variant("0123")},
      {ftWideString, Variant(u"\u0416\u0436")},
      {ftSmallint, Variant(int32_t{-32768})},
      {ftInteger, Variant(int32_t{2147483647})},
      {ftLargeint, Variant(int64_t{1} << 40)},
      {ftFloat, Variant(0.1)},
      {ftDate, Variant::FromDate(45000)},
      {ftDateTime, Variant::FromDate(45000.25)},
      {ftBoolean, Variant(true)},
      {ftBytes, Variant::ByteArray(std::string("\0\1\2\3", 4))},
      {ftBlob, Variant::ByteArray(std::string("\0blob\xff", 6))},
      {ftMemo, Variant("42")},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const TFieldType type = cases[i].first;
    // The text types get size 10 and the bytes type gets 4, the exact length of its four-byte
    // value; the other types take no size.
    table->FieldDefs().Add("F" + std::to_string(i), type,
                           type == ftString || type == ftWideString ? 10
                           : type == ftBytes                        ? 4
                                                                    : 0);
  }
  table->CreateTable();
  table->Open();
  table->Append();
  for (size_t i = 0; i < cases.size(); ++i)
    table->Fields()[static_cast<int32_t>(i)].SetValue(cases[i].second);
  table->Post();
  // Close and then Open, so the checks below read the row back from the file rather than from the
  // posted record.
  table->Close();
  table->Open();
  for (size_t i = 0; i < cases.size(); ++i) {
    const TField& field = table->Fields()[static_cast<int32_t>(i)];
    SCOPED_TRACE(field.FieldName());
    EXPECT_EQ(field.DataType(), cases[i].first);
    // For a byte-array value, the expected text is its raw bytes, including the zero and 0xff
    // bytes.
    EXPECT_EQ(field.AsString(),
              cases[i].second.IsArray() ? cases[i].second.Bytes() : cases[i].second.AsString());
    EXPECT_EQ(field.GetValue().VarType(), cases[i].second.VarType());
  }
  // The first column was added as ftString with size 10, so the pack describes it as aftString of
  // size 10.
  EXPECT_EQ(table->AdvFieldDefs().at(0).DataType, aftString);
  EXPECT_EQ(table->AdvFieldDefs().at(0).Size, 10);
}

TEST_F(ABSTable, TheKeyedCursorFollowsTheActiveIndex) {
  TOwned<TABSTable> table =
      KeyedTable("T", {{2, 5, "x"}, {1, 7, "a"}, {2, 3, "y"}, {1, 2, "b"}, {4, 1, "z"}});
  ASSERT_EQ(table->IndexFieldCount(), 2);
  EXPECT_EQ(table->IndexFields(0).FieldName(), "G");
  EXPECT_EQ(table->IndexFields(1).FieldName(), "K");
  // Rows come out sorted by G and then by K, whatever order they were appended in.
  EXPECT_EQ(ABSTest::Rows(*table), (std::vector<std::string>{"1,2,b", "1,7,a", "2,3,y", "2,5,x", "4,1,z"}));

  // A key of G alone lands on the first row with G=2, which is 2,3,y rather than 2,5,x.
  ASSERT_TRUE(table->FindKey({2}));
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "y");
  EXPECT_FALSE(table->FindKey({3}));
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "y");  // stays
  // The smallest int32 as K puts the search before every row with G=3; none exists, so the cursor
  // lands on the next key, 4,1,z. The value is written as a subtraction because 2147483648 does
  // not fit an int.
  table->FindNearest({3, -2147483647 - 1});
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "z");
  table->Prior();
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "x");
  // Every row has a key below 9, so the cursor ends on the last row; a following Next then reaches
  // Eof.
  table->FindNearest({9});
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "z");  // the last when all are before
  table->Next();
  EXPECT_TRUE(table->Eof());

  // An empty index name leaves no index fields, and FindKey then refuses with a database error.
  table->SetIndexName("");
  EXPECT_EQ(table->IndexFieldCount(), 0);
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { table->FindKey({1}); }), "No index currently active");
}

TEST_F(ABSTable, IndexNamesBelongToTheirTable) {
  TOwned<TABSTable> first = KeyedTable("First", {{1, 1, "a"}});
  TOwned<TABSTable> second = KeyedTable("Second", {{1, 1, "a"}});
  second->AddIndex("ByName", "NAME", TIndexOptions{ixUnique});
  // Index names are compared without regard to case within one table: "byname" clashes with
  // "ByName".
  EXPECT_EQ(MessageOf<EABSException>([&] { second->AddIndex("byname", "G"); }),
            "Index 'byname' already exists");
  TOwned<TABSTable> read = Table("Second");
  read->Open();
  // The file keeps the indexes in creation order, with the sort index first, and lists its fields
  // separated by ";".
  ASSERT_EQ(read->IndexDefs().Count(), 2);
  EXPECT_EQ(read->IndexDefs().Items(0).Name, "UDBSortIndex");
  EXPECT_EQ(read->IndexDefs().Items(0).Fields, "G;K");
  EXPECT_EQ(read->IndexDefs().Items(1).Name, "ByName");
  EXPECT_TRUE(read->IndexDefs().Items(1).Options.Contains(ixUnique));
  TOwned<TABSTable> other = Table("First");
  other->Open();
  // The index added to Second does not show up on First.
  EXPECT_EQ(other->IndexDefs().Count(), 1);
}

TEST_F(ABSTable, ASearchSeesChangesMadeSinceTheTableOpened) {
  TOwned<TABSTable> table = KeyedTable("T", {{1, 1, "a"}});
  // Through a query of the same database object.
  Exec("INSERT INTO T (G, K, NAME) VALUES (2, 1, 'q')");
  ASSERT_TRUE(table->FindKey({2}));
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "q");
  // Through another connection to the file.
  TOwned<TABSDatabase> other = Connect("Other");
  // A second database object, named "Other", gives a separate connection to the same file.
  TOwned<TABSTable> writer = Table("T", "Other");
  writer->SetIndexName("UDBSortIndex");
  writer->Open();
  ASSERT_TRUE(writer->FindKey({1}));
  writer->Edit();
  writer->FieldByName("NAME").SetAsString("changed");
  writer->Post();
  // The current row stays current across the re-read.
  EXPECT_TRUE(table->Locate("NAME", Variant("Q"), TLocateOptions{loCaseInsensitive}));
  table->Refresh();
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "q");
  ASSERT_TRUE(table->FindKey({1}));
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "changed");
  // A table's own posts do not make it read its rows again.
  table->Edit();
  table->FieldByName("NAME").SetAsString("own");
  table->Post();
  // A FindKey after the table's own post lands on the same bookmark, so the test expects the table
  // not to have re-read and renumbered its rows.
  const TBookmark before = table->GetBookmark();
  ASSERT_TRUE(table->FindKey({1}));
  EXPECT_EQ(table->GetBookmark(), before);
}

TEST_F(ABSTable, ARefusedPostChangesNothingAndCanBeCancelled) {
  TOwned<TABSTable> table = KeyedTable("T", {{1, 1, "a"}, {2, 2, "b"}});
  table->AddIndex("OneName", "NAME", TIndexOptions{ixUnique});
  table->Append();
  table->FieldByName("NAME").SetAsString("a");
  // A duplicate NAME under the unique index fails with the SQL engine's constraint message. The
  // table stays in dsInsert so that Cancel can drop the new row.
  EXPECT_NE(MessageOf<EABSException>([&] { table->Post(); }).find("UNIQUE constraint failed"),
            std::string::npos);
  EXPECT_EQ(table->State(), dsInsert);
  table->Cancel();
  ASSERT_TRUE(table->FindKey({2, 2}));
  table->Edit();
  table->FieldByName("NAME").SetAsString("a");
  EXPECT_THROW(table->Post(), EABSException);
  table->Cancel();
  // Neither the refused insert nor the refused edit is left behind, either in this object or in
  // the file read below.
  EXPECT_EQ(ABSTest::Rows(*table), (std::vector<std::string>{"1,1,a", "2,2,b"}));
  TOwned<TABSTable> again = Table("T");
  again->SetIndexName("UDBSortIndex");
  again->Open();
  EXPECT_EQ(ABSTest::Rows(*again), (std::vector<std::string>{"1,1,a", "2,2,b"}));
}

TEST_F(ABSTable, BlobStreamsWriteThroughPost) {
  TOwned<TABSTable> table = Table("B");
  table->FieldDefs().Add("ID", ftInteger);
  table->FieldDefs().Add("DATA", ftBlob);
  table->CreateTable();
  table->Open();
  table->Append();
  table->FieldByName("ID").SetAsInteger(1);
  {
    std::unique_ptr<TStream> stream = table->CreateBlobStream(table->FieldByName("DATA"), bmWrite);
    stream->WriteBuffer(std::string(70000, 'x').data(), 70000);
  }
  table->Post();
  TOwned<TABSTable> again = Table("B");
  again->Open();
  std::unique_ptr<TStream> stream = again->CreateBlobStream(again->FieldByName("DATA"), bmRead);
  // The blob is read through a separate table object, so the size comes from the file.
  EXPECT_EQ(stream->GetSize(), 70000);
}

TEST_F(ABSTable, NamesThatReachSQLAreQuoted) {
  // The name holds quotes and an SQL statement, so every statement the table builds must quote it
  // as one identifier.
  const std::string name = "Order \"Items\"; DROP TABLE x";
  TOwned<TABSTable> table = Table(name);
  table->FieldDefs().Add("select", ftInteger);
  table->FieldDefs().Add("a\"b", ftString, 5);
  table->FieldDefs().Add("rank, other", ftInteger);
  // Index fields are separated by ";", which keeps the comma in "rank, other" as part of a single
  // field name.
  table->IndexDefs().Add("my index", "select;a\"b");
  table->CreateTable();
  table->SetIndexName("my index");
  table->Open();
  table->AppendRecord({2, "two", 0});
  table->AppendRecord({1, "one", 0});
  ASSERT_TRUE(table->FindKey({2}));
  table->Edit();
  table->FieldByName("rank, other").SetAsInteger(7);
  table->Post();
  ASSERT_TRUE(table->FindKey({1}));
  table->Delete();
  // EmptyTable runs after the single Delete and removes the remaining row, so only the row
  // appended next is left.
  table->EmptyTable();
  table->AppendRecord({3, "three", 3});
  table->AddIndex("rank \"index\"", "rank, other");

  TOwned<TABSTable> again = Table(name);
  again->Open();
  EXPECT_EQ(ABSTest::Rows(*again), std::vector<std::string>{"3,three,3"});
  EXPECT_EQ(again->IndexDefs().Count(), 2);
  // Each inner double quote is doubled and each name is wrapped in quotes, as QuoteIdentifier
  // does.
  EXPECT_EQ(
      again->StructureSQL(),
      "CREATE TABLE \"Order \"\"Items\"\"; DROP TABLE x\" (\n"
      "  \"select\" INTEGER,\n"
      "  \"a\"\"b\" VARCHAR (5),\n"
      "  \"rank, other\" INTEGER\n"
      ");\n"
      "CREATE INDEX \"my index\" ON \"Order \"\"Items\"\"; DROP TABLE x\" (\"select\", \"a\"\"b\");\n"
      "CREATE INDEX \"rank \"\"index\"\"\" ON \"Order \"\"Items\"\"; DROP TABLE x\" (\"rank, other\");\n");
  again->DeleteTable();
  EXPECT_FALSE(again->Exists());
  // After DeleteTable, the database object lists no tables.
  EXPECT_TRUE(database->TableNames().empty());
}

TEST_F(ABSTable, StructureExportMakesTheTableAgain) {
  TOwned<TABSTable> table = Table("Doc");
  // The fourth argument makes ID required, which is written as NOT NULL and read back through
  // Required().
  table->FieldDefs().Add("ID", ftInteger, 0, true);
  table->FieldDefs().Add("TITLE", ftString, 40);
  table->FieldDefs().Add("BODY", ftBlob);
  table->IndexDefs().Add("UDBSortIndex", "ID", TIndexOptions{ixUnique});
  // ixCaseInsensitive becomes COLLATE NOCASE and ixDescending becomes DESC on the indexed column.
  table->IndexDefs().Add("ByTitle", "TITLE", TIndexOptions{ixCaseInsensitive, ixDescending});
  table->CreateTable();
  const std::string sql = table->StructureSQL();
  EXPECT_EQ(
      sql,
      "CREATE TABLE \"Doc\" (\n  \"ID\" INTEGER NOT NULL,\n  \"TITLE\" VARCHAR (40),\n  \"BODY\" BLOB\n);\n"
      "CREATE UNIQUE INDEX \"UDBSortIndex\" ON \"Doc\" (\"ID\");\n"
      "CREATE INDEX \"ByTitle\" ON \"Doc\" (\"TITLE\" COLLATE NOCASE DESC);\n");
  table->DeleteTable();
  // The whole exported text, one table and two index statements, is run as a single Exec, and
  // reading it back gives the same text.
  Exec(sql);
  TOwned<TABSTable> made = Table("Doc");
  made->Open();
  EXPECT_EQ(made->StructureSQL(), sql);
  EXPECT_TRUE(made->FieldByName("ID").Required());
}

TEST_F(ABSTable, MemoryTablesLiveInTheirObject) {
  // The table is on the database object named "memory"; it is in memory, and the file database
  // keeps no table for it.
  TOwned<TABSTable> table = Table("memCacheT", "memory");
  EXPECT_TRUE(table->InMemory());
  EXPECT_FALSE(table->Exists());
  table->FieldDefs().Add("G", ftInteger);
  table->FieldDefs().Add("NAME", ftString, 10);
  table->IndexDefs().Add("UDBSortIndex", "G");
  table->SetIndexName("UDBSortIndex");
  table->CreateTable();
  EXPECT_TRUE(table->Exists());
  table->AppendRecord({2, "b"});
  table->AppendRecord({1, "a"});
  ASSERT_TRUE(table->FindKey({1}));
  EXPECT_EQ(table->FieldByName("NAME").AsString(), "a");
  EXPECT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(table->StructureSQL(),
            "CREATE TABLE \"memCacheT\" (\n  \"G\" INTEGER,\n  \"NAME\" VARCHAR (10)\n);\n"
            "CREATE INDEX \"UDBSortIndex\" ON \"memCacheT\" (\"G\");\n");
  table->EmptyTable();
  EXPECT_EQ(table->RecordCount(), 0);
  EXPECT_TRUE(database->TableNames().empty());
}

TEST_F(ABSTable, MissingThingsAreNamed) {
  TOwned<TABSTable> table = Table("Nope");
  EXPECT_EQ(MessageOf<EABSException>([&] { table->Open(); }), "Table 'Nope' not found");
  EXPECT_FALSE(table->Active());
  TOwned<TABSTable> lost = Table("T", "NoSuchDb");
  EXPECT_EQ(MessageOf<EABSException>([&] { lost->Open(); }), "Database 'NoSuchDb' not found");
  // The returned table is discarded; only the table T it creates in the file is needed, so that
  // "t" clashes with it below.
  KeyedTable("T", {});
  TOwned<TABSTable> twice = Table("t");
  twice->FieldDefs().Add("A", ftInteger);
  EXPECT_EQ(MessageOf<EABSException>([&] { twice->CreateTable(); }), "Table 't' already exists");
}

}  // namespace
}  // namespace qx::absdb
