/*
 * Tests statement splitting and the query component against the fixture's database. The query
 * tests cover named parameters, rows-affected counts, the field types and sizes of a result, and
 * the result types of aggregates. They also check the pack's ALTER, CREATE INDEX and DROP
 * statements as the table's structure SQL then shows them, and that a MODIFY which raises leaves
 * the rows and indexes as they were.
 */
#include "standins/absdb/ABSQuery.h"

#include <gtest/gtest.h>

#include "testing/ABSFixture.h"

namespace qx::absdb {
namespace {

using testing::ABSTest;
using testing::MessageOf;

TEST(SplitStatements, SemicolonsInsideQuotesAndCommentsDoNotSplit) {
  // A semicolon inside single or double quotes or a "--" comment does not end a statement; the
  // comment stays at the head of the next statement's text, and the empty statement between ";;"
  // and the trailing blanks is dropped.
  EXPECT_EQ(SplitStatements("SELECT ';' FROM \"a;b\"; -- x; y\n UPDATE T SET A = 1;;  "),
            (std::vector<std::string>{"SELECT ';' FROM \"a;b\"", "-- x; y\n UPDATE T SET A = 1"}));
  // Separators and blanks alone give no statements at all.
  EXPECT_TRUE(SplitStatements(" ; ").empty());
}

using ABSQuery = ABSTest;

TEST_F(ABSQuery, NamedParametersAndRowsAffected) {
  Exec("CREATE TABLE UPDATEVERSIONS (TableName VARCHAR (255), TableVers INTEGER)");
  const std::string update =
      "UPDATE UPDATEVERSIONS SET TABLEVERS = (:TABLEVERS) WHERE UPPER(TABLENAME) = UPPER(:TABLENAME)";
  const std::string insert =
      "INSERT INTO UPDATEVERSIONS (TABLENAME, TABLEVERS) VALUES (:TABLENAME, :TABLEVERS)";
  // Exec returns the rows affected: the UPDATE finds no row before the INSERT has made one.
  EXPECT_EQ(Exec(update, {{"TABLENAME", Variant("Items")}, {"TABLEVERS", Variant(3)}}), 0);
  EXPECT_EQ(Exec(insert, {{"TABLENAME", Variant("Items")}, {"TABLEVERS", Variant(3)}}), 1);
  // UPPER on both sides lets "ITEMS" match the stored "Items".
  EXPECT_EQ(Exec(update, {{"TABLENAME", Variant("ITEMS")}, {"TABLEVERS", Variant(4)}}), 1);

  TOwned<TABSQuery> query(new TABSQuery(nullptr));
  query->SetDatabaseName(kDatabaseName);
  query->SetSQL("SELECT * FROM UPDATEVERSIONS WHERE upper(TableName) = :NAME OR :NAME IS NULL");
  // One parameter per placeholder, as the drivers fill them by position.
  ASSERT_EQ(query->Params().Count(), 2);
  query->Params().Items(1)->SetValue(Variant("ITEMS"));
  query->Open();
  ASSERT_EQ(query->RecordCount(), 1);
  EXPECT_EQ(query->FieldByName("TABLEVERS").AsInteger(), 4);
  // VARCHAR (255) reads back as an ftString field of size 255.
  EXPECT_EQ(query->FieldByName("TableName").DataType(), ftString);
  EXPECT_EQ(query->FieldByName("TableName").Size(), 255);
  // Editing a query's result raises EDatabaseError with a message.
  EXPECT_EQ(MessageOf<EDatabaseError>([&] { query->Edit(); }).empty(), false);
  query->Close();

  query->SetSQL("SELECT COUNT(*) AS N, MAX(TableName) AS M FROM UPDATEVERSIONS");
  query->Open();
  // COUNT(*) comes back as a 64-bit whole field.
  EXPECT_EQ(query->FieldByName("N").DataType(), ftLargeint);
  EXPECT_EQ(query->FieldByName("N").AsInteger(), 1);
  EXPECT_EQ(query->FieldByName("M").AsString(), "Items");
}

TEST_F(ABSQuery, ThePacksOwnStatements) {
  TOwned<TABSTable> table = KeyedTable("T", {{1, 1, "a"}, {2, 2, "bb"}});
  // The ALTER and CREATE INDEX statements below run while the table is closed; Open then reads the
  // changed structure.
  table->Close();
  Exec("ALTER TABLE \"T\" ADD (\"Extra Col\" VARCHAR (20))");
  Exec("ALTER TABLE \"T\" MODIFY (\"NAME\" VARCHAR (40))");
  Exec("ALTER TABLE \"T\" DROP COLUMN \"Extra Col\"");
  Exec("CREATE INDEX \"ByName\" ON \"T\" (\"NAME\")");
  table->Open();
  // The dropped column is gone, NAME is widened to 40, and ByName follows the fixture's
  // UDBSortIndex; each statement ends with ";" and a line break.
  EXPECT_EQ(table->StructureSQL(),
            "CREATE TABLE \"T\" (\n  \"G\" INTEGER,\n  \"K\" INTEGER,\n  \"NAME\" VARCHAR (40)\n);\n"
            "CREATE INDEX \"UDBSortIndex\" ON \"T\" (\"G\", \"K\");\n"
            "CREATE INDEX \"ByName\" ON \"T\" (\"NAME\");\n");
  EXPECT_EQ(ABSTest::Rows(*table), (std::vector<std::string>{"1,1,a", "2,2,bb"}));
  table->Close();

  EXPECT_EQ(Exec("DELETE FROM \"T\""), 2);
  Exec("DROP TABLE \"T\"");
  // TableNames leaves out the hidden settings table, so the list is empty once T is dropped.
  EXPECT_TRUE(database->TableNames().empty());
  // MODIFY on a table that no longer exists raises EABSException.
  EXPECT_NE(MessageOf<EABSException>([this] { Exec("ALTER TABLE \"T\" MODIFY (\"NAME\" VARCHAR (4))"); }),
            "");
}

TEST_F(ABSQuery, AFailingModifyLeavesTheTableAsItWas) {
  TOwned<TABSTable> table = KeyedTable("T", {{1, 1, "a"}});
  table->Close();
  // An unknown type text is rejected before the column is looked up, and both errors are raised
  // before the table is rebuilt.
  EXPECT_EQ(MessageOf<EABSException>([this] { Exec("ALTER TABLE T MODIFY (NAME WHATEVER (3))"); }),
            "Unknown type 'WHATEVER (3)'");
  EXPECT_EQ(MessageOf<EABSException>([this] { Exec("ALTER TABLE T MODIFY (NOPE INTEGER)"); }),
            "Field 'NOPE' not found in table 'T'");
  table->Open();
  EXPECT_EQ(ABSTest::Rows(*table), std::vector<std::string>{"1,1,a"});
  // The fixture's one index survives both failed statements.
  EXPECT_EQ(table->IndexDefs().Count(), 1);
}

}  // namespace
}  // namespace qx::absdb
