/*
 * Tests the embedded-database driver through the fixture's helpers: its registration and copier,
 * how it recognises pack files by their opening bytes, and how the file text picks multi-user
 * mode. It also covers reuse of a named database object, failed opens, the info list, tables and
 * sort indexes, queries and transactions, the UDB-style key search and the version table manager.
 * Each test makes its files in the fixture's own folder and opens them under names that the
 * fixture closes after the test. Database and table names match whatever their case, as the mixed
 * spellings in the cases show.
 */
#include "qxDataBaseABS.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "udb/abs/absasudbFindKey.h"
#include "platform/classes/Assert.h"
#include "platform/files/Streams.h"
#include "platform/testing/Fifo.h"
#include "standins/absdb/ABSQuery.h"
#include "standins/absdb/ABSSession.h"
#include "standins/absdb/ABSTable.h"
#include "testing/ABSDriverTest.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MessageOf;
using ::testing::StartsWith;

using ABSDriver = testing::ABSDriverTest;

// The driver must be registered under "abs". A copier keyed "TqxdbABS->TqxdbABS", the
// source->destination form that registerCopier builds from class names, must be of class
// TQXDBCopier4ABS.
TEST_F(ABSDriver, IsRegisteredWithItsCopier) {
  EXPECT_THAT(RegisteredDrivers(),
              ::testing::Contains(std::pair<std::string, const TQXDBIntf*>("abs", &driver_)));
  bool copier = false;
  // The flag is ORed over every registered copier, so one matching entry among several is enough.
  for (const auto& [key, registered] : RegisteredCopiers())
    copier =
        copier || (key == "TqxdbABS->TqxdbABS" && std::string(registered->ClassName()) == "TQXDBCopier4ABS");
  EXPECT_TRUE(copier);
}

// A file counts only when it is strictly longer than the 16-byte signature and starts with it byte
// for byte. The exact 16 bytes, lower case, a letter O for the zero and an empty file all fail.
TEST_F(ABSDriver, RecognisesFilesLongerThanTheSignature) {
  const struct {
    std::string content;
    bool recognised;
  } cases[] = {
      {"ABS0LUTEDATABASE", false},                                 // exactly the 16 bytes
      {"ABS0LUTEDATABASE?", true},  {"ABSOLUTEDATABASE?", false},  // a letter O in place of the zero
      {"abs0lutedatabase?", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(driver_.isDataBaseFile(dir_.WriteFile("f", c.content)), c.recognised);
  }
  // A missing file is not a plain false: the check raises the stream's open error.
  EXPECT_THROW(driver_.isDataBaseFile(dir_ / "missing"), EFOpenError);

  const std::string made = dir_ / "made.abs";
  driver_.createDataBase(made, "pw");
  // findQXDBFormat asks each registered driver in turn, so a file made by createDataBase must lead
  // back to this driver.
  EXPECT_EQ(TQXDBIntf::findQXDBFormat(made), &driver_);
}

// Text after the file name is split at commas, and a piece equal to "multiusers" in any case turns
// multi-user on ("-1"). A leading or trailing space spoils the piece, and the reported filename
// never carries the suffix.
TEST_F(ABSDriver, TheFileTextChoosesMultiUserModeByAWholePiece) {
  const std::string file = dir_ / "mu.abs";
  driver_.createDataBase(file, "");
  const struct {
    std::string suffix;
    const char* multiusr;
  } cases[] = {{"", "0"},
               {",multiusers", "-1"},
               {",MultiUsers", "-1"},
               {", multiusers", "0"},
               {",x,multiusers", "-1"},
               {",multiusers ", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    Open(file + c.suffix, "MU");
    TStringList info;
    driver_.qxDataBaseInfo("MU", info);
    EXPECT_EQ(info.Values("multiusr"), c.multiusr);
    EXPECT_EQ(info.Values("filename"), file);
    driver_.closeDataBase("MU");
  }
}

// A second open under an existing name in another spelling reconnects the same object with its
// first file and single-user mode. The new file text and its ",multiusers" are not applied, and
// only closeDataBase drops the object.
TEST_F(ABSDriver, ReopeningANameConnectsTheSameObjectAndKeepsItsConfiguration) {
  const std::string first = CreateAndOpen("first.abs", "Main");
  driver_.createDataBase(dir_ / "second.abs", "");
  absdb::TABSDatabase* object = TqxdbABS::FindDatabase("main");
  ASSERT_NE(object, nullptr);
  // The object is disconnected by hand, so the open below must reconnect it rather than find it
  // still connected.
  object->Close();
  Open(dir_ / "second.abs,multiusers", "MAIN");
  EXPECT_EQ(TqxdbABS::FindDatabase("Main"), object);
  EXPECT_TRUE(object->Connected());
  EXPECT_EQ(object->DatabaseFileName(), first);
  EXPECT_FALSE(object->MultiUser());

  driver_.closeDataBase("Main");
  EXPECT_EQ(TqxdbABS::FindDatabase("Main"), nullptr);
  // Closing a name whose object is already gone is expected not to throw.
  driver_.closeQXDataBase("Main");  // nothing left to close
}

// openDataBase rethrows any driver Exception as EQXDBIntfCannotOpenDbFile with the inner message.
// Neither a wrong password nor a missing file leaves an object under the name.
TEST_F(ABSDriver, AFailedOpenLeavesNoDatabaseObject) {
  const std::string file = dir_ / "locked.abs";
  driver_.createDataBase(file, "right");
  EXPECT_EQ(MessageOf<EQXDBIntfCannotOpenDbFile>([&] { driver_.openDataBase(file, "wrong", "Locked"); }),
            "Invalid password");
  EXPECT_EQ(TqxdbABS::FindDatabase("Locked"), nullptr);
  EXPECT_THAT(
      MessageOf<EQXDBIntfCannotOpenDbFile>([&] { driver_.openDataBase(dir_ / "none.abs", "", "None"); }),
      HasSubstr("not found"));
  EXPECT_EQ(TqxdbABS::FindDatabase("None"), nullptr);
}

// A FIFO in the pack file's place is refused at once, by the file test and
// by the open alike.
TEST_F(ABSDriver, AFifoIsRefusedWithoutWaiting) {
  const testing::FifoInPlace fifo(dir_ / "fifo.abs");
  EXPECT_THROW(driver_.isDataBaseFile(fifo.path()), EFOpenError);
  EXPECT_THROW(driver_.openDataBase(fifo.path(), "", "Fifo"), EQXDBIntfCannotOpenDbFile);
  EXPECT_EQ(TqxdbABS::FindDatabase("Fifo"), nullptr);
  // The FIFO was never opened for waiting, so neither call could have blocked on it.
  EXPECT_FALSE(fifo.WasWaitedOn());
}

// Lines already in the list stay, and a key the driver sets is overwritten in place ("page_size=1"
// becomes 8192). The remaining settings are appended in this fixed order, with the password as
// given at creation.
TEST_F(ABSDriver, InfoListsTheDatabaseSettings) {
  const std::string file = CreateAndOpen("info.abs", "Info", "secret");
  TStringList info;
  info.Add("kept=1");
  info.Add("page_size=1");
  driver_.qxDataBaseInfo("Info", info);
  EXPECT_THAT(Lines(info),
              ElementsAre("kept=1", "page_size=8192", "filename=" + file, "password=secret", "multiusr=0",
                          "crypto_algorithm=None", "page_count_in_extent=16", "max_connections=500"));
  EXPECT_EQ(MessageOf<Exception>([&] { driver_.qxDataBaseInfo("Nowhere", info); }),
            "TqxdbABS.qxDataBaseInfo: unable to find database (Nowhere)");
}

TEST_F(ABSDriver, TablesAndTheirSortIndexRoundTrip) {
  CreateAndOpen("tables.abs", "T");
  TFieldDefs defs;
  defs.Add("ID", ftInteger);
  defs.Add("SUB", ftSmallint);
  defs.Add("NAME", ftString, 20);
  driver_.createTable("T", "Parts", defs);
  driver_.createTable("T", "Plain", defs);
  TStringList names;
  names.Add("stale");
  // The list is replaced, not appended to: "stale" is gone and only the two created tables remain.
  driver_.getTableList("T", "", names);
  EXPECT_THAT(Lines(names), ElementsAre("Parts", "Plain"));

  Ref<IDataSetLink> parts = driver_.openTable("T", "Parts");
  // The returned link's dataset is closed, and setTableIndexFields works on it while it is closed.
  EXPECT_FALSE(parts->DataSet()->Active());
  EXPECT_EQ(parts->Name(), "Parts");
  TStringList fields;
  fields.Add("ID");
  fields.Add("SUB");
  driver_.setTableIndexFields("T", parts->DataSet(), fields);
  TStringList none;
  // An empty field list leaves "Plain" without a sort index, so getTableIndex later yields an
  // empty list for it.
  driver_.setTableIndexFields("T", driver_.openTable("T", "Plain")->DataSet(), none);

  TStringList read;
  read.Add("stale");
  // The table name matches in any case ("PARTS"), and the output list is cleared before the index
  // fields are added.
  driver_.getTableIndex("T", driver_.openTable("T", "PARTS")->DataSet(), read);
  EXPECT_THAT(Lines(read), ElementsAre("ID", "SUB"));
  driver_.getTableIndex("T", driver_.openTable("T", "Plain")->DataSet(), read);
  EXPECT_TRUE(read.IsEmpty());
  Ref<IDataSetLink> reopened = driver_.openTable("T", "Parts");
  reopened->Open();
  EXPECT_EQ(reopened->FieldByName("NAME").Size(), 20);

  // Any dataset that is not a table, including a query or null, fails an assertion whose message
  // names the type found.
  TOwned<absdb::TABSQuery> query(new absdb::TABSQuery(nullptr));
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.getTableIndex("T", query.get(), read); }),
              StartsWith("TqxdbABS.getTableIndex: invalid dataset type ("));
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.setTableIndexFields("T", nullptr, fields); }),
              StartsWith("TqxdbABS.setTableIndexFields: invalid dataset type ("));

  driver_.closeDataBase("T");
  // After the close, listing tables gives an empty list rather than an error.
  driver_.getTableList("T", "", names);
  EXPECT_TRUE(names.IsEmpty());
}

TEST_F(ABSDriver, QueriesTransactionsAndClearing) {
  CreateAndOpen("q.abs", "Q");
  Exec("Q", "CREATE TABLE Items (ID INTEGER, NAME VARCHAR (10))");
  const std::string name = "b";
  // Both statements run in one call and the counts add up: two single-row inserts give 2. :N is
  // bound from the argument list.
  EXPECT_EQ(Exec("Q", "INSERT INTO Items VALUES (1, 'a');\nINSERT INTO Items VALUES (2, :N)", {name}), 2);

  Ref<ITransactionManager> manager = driver_.getTransactionManager("Q");
  manager->StartTransaction(false, "test", false);
  EXPECT_TRUE(driver_.InternalIsInTransaction("Q"));
  Exec("Q", "DELETE FROM Items");
  // The rollback restores the deleted rows and the commit keeps the update. The later select
  // therefore sees rows 1 and 2, and the last one's NAME is "c".
  manager->Rollback();
  EXPECT_FALSE(driver_.InternalIsInTransaction("Q"));
  manager->StartTransaction(false, "test", false);
  Exec("Q", "UPDATE Items SET NAME = 'c' WHERE ID = 2");
  manager->Commit();

  TStringList select;
  select.Add("SELECT NAME FROM Items WHERE ID >= :LOW ORDER BY ID");
  const int64_t low = 1;
  Ref<IDataSetLink> rows = driver_.executeQuery("Q", select, {low});
  ASSERT_EQ(rows->RecordCount(), 2);
  rows->Last();
  EXPECT_EQ(rows->FieldByName("NAME").AsString(), "c");

  driver_.ClearTable("Q", "Items");
  EXPECT_TRUE(Rows("Q", "SELECT * FROM Items").empty());
  // Backup is refused with a message that names the database and ends in a space.
  EXPECT_EQ(MessageOf<Exception>([&] { driver_.backupDataBase("Q", "copy.abs"); }),
            "TqxdbABS.backupDataBase(Q): not implemented ");
}

// Each transaction primitive on an unknown name asserts with its own message followed by " (". The
// two calls below instead raise EAbstractError, the error the base driver's Abstract throws.
TEST_F(ABSDriver, TransactionOperationsNeedAnOpenDatabase) {
  const struct {
    std::function<void()> operation;
    const char* message;
  } cases[] = {
      {[this] { driver_.InternalStartTransaction("Gone"); },
       "TqxdbABS.InternalStartTransaction: database not found"},
      {[this] { driver_.InternalCommit("Gone"); }, "TqxdbABS.InternalCommit: database not found"},
      {[this] { driver_.InternalRollback("Gone"); }, "TqxdbABS.InternalRollback: database not found"},
      {[this] { driver_.InternalIsInTransaction("Gone"); },
       "TqxdbABS.InternalIsInTransaction: database not found"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(MessageOf<EAssertionFailed>(c.operation), StartsWith(std::string(c.message) + " ("));
  TStringList lines;
  EXPECT_THROW(driver_.internalListdbQueryParam("Gone", lines, lines), EAbstractError);
  EXPECT_THROW(driver_.setNotifier("Gone", nullptr), EAbstractError);
}

// The UDB key search under "UDBSortIndex" (G;K): rows of one G form a run.
class ABSDriverFindKey : public ABSDriver {
 protected:
  // The rows go in unsorted. Under UDBSortIndex (G;K) they read a(1,7), y(2,3), y2(2,3), x(2,5),
  // w(2,9), z(4,1), and the cases below rely on that order.
  void SetUp() override {
    CreateAndOpen("keys.abs", "K");
    Exec("K", "CREATE TABLE T (G INTEGER, K INTEGER, NAME VARCHAR (10), S SMALLINT)");
    Exec("K", "CREATE INDEX UDBSortIndex ON T (G, K)");
    for (const char* row : {"(2, 5, 'x', 0)", "(1, 7, 'a', 0)", "(2, 3, 'y', 0)", "(2, 3, 'y2', 0)",
                            "(4, 1, 'z', 0)", "(2, 9, 'w', 0)"})
      Exec("K", std::string("INSERT INTO T VALUES ") + row);
    link_ = driver_.openTable("K", "T");
    link_->Open();
    // table_ points into link_'s dataset, so it stays usable only while link_ holds the link.
    table_ = dynamic_cast<absdb::TABSTable*>(link_->DataSet());
  }

  // Reads NAME at the table's current record, which shows where a search left the cursor.
  std::string Name() { return table_->FieldByName("NAME").AsString(); }

  Ref<IDataSetLink> link_;
  absdb::TABSTable* table_ = nullptr;
};

// A hit stops on the first record whose key starts with the values, and a miss stops on the
// nearest record after them. For {2,4} the records after (2,3),(2,3) begin with x at (2,5). For
// {3} the next is z at (4,1), {9} finds nothing larger and stays on z, the last, and {0} lands on
// a.
TEST_F(ABSDriverFindKey, FindsTheFirstRecordOfARun) {
  const struct {
    std::vector<int32_t> key;
    bool found;
    const char* name;
  } cases[] = {
      {{2}, true, "y"},                         // the first of G = 2, whatever its K
      {{2, 3}, true, "y"},                      // an exact hit on duplicates: the first of them
      {{2, 9}, true, "w"},  {{3}, false, "z"},  // a miss: the nearest after the key
      {{2, 4}, false, "x"}, {{9}, false, "z"},  // all smaller: the last
      {{0}, false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    // Each search starts from the last record, so no case depends on where the previous one left
    // the cursor.
    table_->Last();
    EXPECT_EQ(driver_.findKey("K", table_, c.key), c.found);
    EXPECT_EQ(Name(), c.name);
  }
}

// A key with more values than index fields is refused. A shorter key is completed with each
// remaining field's minimum value, which a VARCHAR field in "ByName" lacks. A null dataset
// asserts, and an empty table returns false without error.
TEST_F(ABSDriverFindKey, RefusesKeysItCannotComplete) {
  const std::vector<int32_t> three = {1, 2, 3};
  EXPECT_EQ(MessageOf<EABSUtilsException>([&] { driver_.findKey("K", table_, three); }),
            "findKeyLikeUDB(T): Values count and IndexFieldCount does not match");
  Exec("K", "CREATE INDEX ByName ON T (G, NAME)");
  Ref<IDataSetLink> byName = driver_.openTable("K", "T");
  auto* byNameTable = dynamic_cast<absdb::TABSTable*>(byName->DataSet());
  byNameTable->SetIndexName("ByName");
  byNameTable->Open();
  const std::vector<int32_t> one = {2};
  EXPECT_EQ(MessageOf<EABSUtilsException>([&] { findKeyLikeUDB(*byNameTable, one); }),
            "Index field \"T.NAME\": no minValue specified");
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { driver_.findKey("K", nullptr, one); }).substr(0, 19),
            "Assertion failure (");

  Exec("K", "DELETE FROM T");
  table_->Refresh();
  EXPECT_FALSE(driver_.findKey("K", table_, one));
}

// The version table VERSION (UDBName, NUMBER, MINCOMPATIBLE[, CRC]).
TEST_F(ABSDriver, VersionManagerReadsAndWritesVersionRows) {
  CreateAndOpen("v.abs", "V");
  Exec("V",
       "CREATE TABLE VERSION (UDBName VARCHAR (40), NUMBER INTEGER, MINCOMPATIBLE INTEGER, CRC INTEGER)");
  Ref<IQXDBVersionManager> manager = driver_.getVersionManager("V");
  // The sevens show that a missing row overwrites all three fields, not just number.
  TQXDBVersion version{7, 7, 7};
  manager->getRefsDataBaseFileVersion("refs.udb", version);
  EXPECT_EQ(version.number, -1);
  EXPECT_EQ(version.minCompatible, 0);
  EXPECT_EQ(version.crc, 0);

  // Names match without regard to case, so "REFS.UDB" later updates this same row and replaces the
  // stored spelling with its own.
  manager->setRefsDataBaseFileVersion("Refs.udb", {3, 2, 99});   // into the empty table
  manager->setRefsDataBaseFileVersion("other.udb", {1, 1, 1});   // a new row
  manager->setRefsDataBaseFileVersion("REFS.UDB", {4, 2, 100});  // its own row
  // Two names give exactly two rows: the third call did not append.
  EXPECT_THAT(Rows("V", "SELECT * FROM VERSION ORDER BY rowid"),
              ElementsAre("REFS.UDB,4,2,100", "other.udb,1,1,1"));
  manager->getRefsDataBaseFileVersion("refs.UDB", version);
  EXPECT_EQ(version.number, 4);
  EXPECT_EQ(version.minCompatible, 2);
  EXPECT_EQ(version.crc, 100);

  // A last row with an empty name is taken over by the next new name instead of a row being
  // appended.
  Exec("V", "INSERT INTO VERSION VALUES ('', 0, 0, 0)");
  manager->setRefsDataBaseFileVersion("third.udb", {5, 5, 5});  // reuses the empty last row
  EXPECT_THAT(Rows("V", "SELECT UDBName FROM VERSION ORDER BY rowid"),
              ElementsAre("REFS.UDB", "other.udb", "third.udb"));
}

// Without a CRC column the crc is neither stored nor read, and it reads back as 0.
TEST_F(ABSDriver, VersionManagerWithoutTheOptionalColumns) {
  CreateAndOpen("v2.abs", "V2");
  Exec("V2", "CREATE TABLE VERSION (UDBName VARCHAR (40), NUMBER INTEGER, MINCOMPATIBLE INTEGER)");
  Ref<IQXDBVersionManager> manager = driver_.getVersionManager("V2");
  manager->setRefsDataBaseFileVersion("a", {8, 6, 5});
  TQXDBVersion version;
  manager->getRefsDataBaseFileVersion("A", version);
  EXPECT_EQ(version.number, 8);
  EXPECT_EQ(version.minCompatible, 6);
  EXPECT_EQ(version.crc, 0);

  Exec("V2", "ALTER TABLE VERSION DROP COLUMN NUMBER");
  // Without NUMBER the write fails with EDatabaseError, and the row it had begun to append is
  // cancelled.
  EXPECT_THROW(manager->setRefsDataBaseFileVersion("b", {1, 1, 1}), EDatabaseError);
  EXPECT_THAT(Rows("V2", "SELECT UDBName FROM VERSION"), ElementsAre("a"));  // the append was cancelled

  std::string guid;
  const std::function<void()> unimplemented[] = {
      [&] { manager->getDataVersion("a"); }, [&] { manager->getTransactionGUID("a", guid); },
      [&] { manager->setTransactionIdent("a", 1); }, [&] { manager->setDriver(&driver_, "V2"); },
      [&] { manager->getDriver(); }};
  // These operations assert with the message that TFileVersionManager's methods use, followed by "
  // (".
  for (const auto& operation : unimplemented)
    EXPECT_THAT(MessageOf<EAssertionFailed>(operation),
                StartsWith("Not implemented; use SQLite databases ("));
}

}  // namespace
}  // namespace qx
