/*
 * Tests the UDB driver through the UdbDriverTest fixture, which creates files from creation
 * scripts, opens them under aliases and reads rows back. The tests cover listing tables, key
 * lookup and the ordering of appended rows. They also cover refusals of queries, of wrong
 * passwords and of datasets of the wrong type. The last tests check the magic-byte check and how
 * the version manager behaves on current and older "Version" tables.
 */
#include "qxDataBaseUDB.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db/udb/testing/UdbDriverTest.h"
#include "platform/classes/Assert.h"
#include "platform/data/DB.h"
#include "platform/testing/Messages.h"
#include "udb/dataset/UdbDataTable.h"

namespace qx {
namespace {

using ::testing::HasSubstr;
using testing::MessageOf;

// A creation script whose first line declares the table Orders and whose later lines declare its
// fields ID and Name.
const std::vector<std::string> kOrders = {"Orders, 1, 4096", "1, ID, L, 4", "2, Name, S, 20"};

class UdbDriver : public testing::UdbDriverTest {
 protected:
  // Appends (id, name) to the table of db.
  void AddOrder(const std::string& db, int32_t id, const std::string& name) {
    // Each call opens a fresh link on the table.
    Ref<IDataSetLink> orders = driver_.openTable(db, "Orders");
    orders->Open();
    orders->Append();
    orders->FieldByName("ID").SetAsInteger(id);
    orders->FieldByName("Name").SetAsString(name);
    orders->Post();
  }
};

TEST_F(UdbDriver, CreatedFileOpensAfterClosingWithItsTablesAndKey) {
  const std::string file = Create("shop.udb", {"Orders, 1, 4096", "1, ID, L, 4", "2, Name, S, 20",
                                               "Notes, 0, 1024", "1, Text, S, 40"});
  EXPECT_TRUE(driver_.isDataBaseFile(file));
  Open(file, "Shop");
  TStringList names;
  driver_.getTableList("Shop", "", names);
  // The names come back in the order the script declares the tables, not sorted.
  EXPECT_EQ("Orders\r\nNotes\r\n", names.Text());
  // A db that is not open gives an empty list rather than an error.
  driver_.getTableList("NotOpen", "", names);
  EXPECT_EQ(0, names.Count());

  AddOrder("Shop", 7, "seven");
  AddOrder("Shop", 3, "three");
  // The rows come back in key order, not in append order: 7 is appended before 3, yet 3 comes
  // first.
  EXPECT_EQ((std::vector<std::string>{"3,three", "7,seven"}), Rows("Shop", "Orders"));

  Ref<IDataSetLink> orders = driver_.openTable("Shop", "Orders");
  TStringList key;
  driver_.getTableIndex("Shop", orders->DataSet(), key);
  EXPECT_EQ("ID\r\n", key.Text());
  const int32_t seven[] = {7};
  EXPECT_TRUE(driver_.findKey("Shop", orders->DataSet(), seven));
  // findKey leaves the dataset on the found record, so reading Name after it gives that record's
  // value.
  EXPECT_EQ("seven", orders->FieldByName("Name").AsString());
}

TEST_F(UdbDriver, ScriptErrorRaisesTheScriptsMessage) {
  EXPECT_THAT(MessageOf<Exception>([&] { Create("bad.udb", {"Orders, 1, 4096", "Orders 1 4096"}); }),
              HasSubstr("Unrecognized string at line 3"));
}

TEST_F(UdbDriver, RefusalsOfPendingAndOpenDatabases) {
  const std::string file = Create("shop.udb", kOrders);
  Open(file, "Shop");
  // "Shop" was opened as a file and is no longer pending, so its query is refused.
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.executeQuery("Shop", Lines(kOrders), {}); }),
              HasSubstr("TqxdbUDB.executeQuery: allows only create requests"));

  const std::string pending = dir_ / "pending.udb";
  driver_.createDataBase(pending, "right");
  // The password check happens before the db name is recorded, so the pending row can still be
  // opened with the right password next.
  EXPECT_THAT(MessageOf<Exception>([&] { driver_.openDataBase(pending, "wrong", "Pending"); }),
              HasSubstr("TqxdbUDB.openQXDataBase: password mistmatchs"));
  driver_.openDataBase(pending, "right", "Pending");
  driver_.closeDataBase("Pending");  // forgets the pending row: no file was written
  // Without executeQuery on the pending database, no file is written.
  EXPECT_FALSE(std::ifstream(pending).good());

  Ref<IDataSetLink> orders = driver_.openTable("Shop", "Orders");
  TDataSet* notUdb = nullptr;
  TStringList key;
  // A null dataset fails the same type check as a dataset of another class.
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { driver_.getTableIndex("Shop", notUdb, key); }),
              HasSubstr("TqxdbUDB.getTableIndex: invalid dataset type"));
}

TEST_F(UdbDriver, MagicNeedsMoreThanFourBytes) {
  const std::string magic("\x69\xC3\x52\xAF", 4);
  // Four bytes alone are refused because the file must be longer than 4 bytes.
  EXPECT_FALSE(driver_.isDataBaseFile(dir_.WriteFile("four.udb", magic)));
  EXPECT_TRUE(driver_.isDataBaseFile(dir_.WriteFile("five.udb", magic + "x")));
  // Only the last magic byte differs here, and that is enough for the file to be refused.
  EXPECT_FALSE(driver_.isDataBaseFile(dir_.WriteFile("other.udb", "\x69\xC3\x52\xAE" "xyz")));
}

TEST_F(UdbDriver, VersionsAreReadAndWrittenByName) {
  Open(Create("refs.udb", {"Version, 0, 1024", "1, UDBName, S, 40", "2, NUMBER, L, 4", "3, MINCOMPATIBLE, L, 4",
                           "4, CRC, L, 4"}),
       "Refs");
  Ref<IQXDBVersionManager> versions = driver_.getVersionManager("Refs");
  // The start values show that a missing name overwrites all three fields with (-1, 0, 0).
  TQXDBVersion read{5, 5, 5};
  versions->getRefsDataBaseFileVersion("Goods", read);
  EXPECT_EQ(-1, read.number);
  versions->setRefsDataBaseFileVersion("Goods", {3, 2, 99});
  versions->setRefsDataBaseFileVersion("Shops", {8, 1, 0});
  versions->setRefsDataBaseFileVersion("goods", {4, 2, 77});  // the same record, case aside
  versions->getRefsDataBaseFileVersion("GOODS", read);
  EXPECT_EQ(4, read.number);
  EXPECT_EQ(2, read.minCompatible);
  EXPECT_EQ(77, read.crc);
  // Three writes under two names, matched without regard to case, leave two records.
  EXPECT_EQ(2u, Rows("Refs", "Version").size());
  EXPECT_THAT(MessageOf<EAssertionFailed>([&] { versions->getDataVersion("Goods"); }),
              HasSubstr("Not implemented; use SQLite databases"));
}

TEST_F(UdbDriver, OlderVersionTables) {
  // Without "UDBName" the first record answers for every name; without
  // "MINCOMPATIBLE" the minimum reads 0; without the table nothing is found.
  Open(Create("old.udb", {"Version, 0, 1024", "1, NUMBER, L, 4", "Other, 0, 1024", "1, X, L, 4"}), "Old");
  Ref<IDataSetLink> table = driver_.openTable("Old", "Version");
  table->Open();
  table->Append();
  // With no "UDBName" field, this single record is the one found for any name.
  table->FieldByName("NUMBER").SetAsInteger(12);
  table->Post();
  TQXDBVersion read;
  driver_.getVersionManager("Old")->getRefsDataBaseFileVersion("anything", read);
  EXPECT_EQ(12, read.number);
  EXPECT_EQ(0, read.minCompatible);
  EXPECT_THAT(MessageOf<EAssertionFailed>(
                  [&] { driver_.getVersionManager("Old")->setRefsDataBaseFileVersion("x", {1, 0, 0}); }),
              HasSubstr("illegal database structure"));

  Open(Create("names.udb", {"Version, 0, 1024", "1, UDBName, S, 40", "2, NUMBER, L, 4"}), "Names");
  // MINCOMPATIBLE and CRC have no columns here, so 3 and 1 are dropped while NUMBER 6 is stored.
  driver_.getVersionManager("Names")->setRefsDataBaseFileVersion("Goods", {6, 3, 1});
  driver_.getVersionManager("Names")->getRefsDataBaseFileVersion("Goods", read);
  EXPECT_EQ(6, read.number);
  EXPECT_EQ(0, read.minCompatible);

  Open(Create("none.udb", kOrders), "None");
  // There is no "Version" table, so opening it raises and the read falls back to -1.
  driver_.getVersionManager("None")->getRefsDataBaseFileVersion("Goods", read);
  EXPECT_EQ(-1, read.number);
}

}  // namespace
}  // namespace qx
