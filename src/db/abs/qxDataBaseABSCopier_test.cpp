/*
 * Exercises the copier end to end on real files in the fixture's folder: MakeFile builds closed
 * databases from SQL, Copy runs an upgrade with the fixed passwords "src-pw" and "dst-pw", and
 * results are reopened under the name "Check" and read back through the driver. The tests cover
 * structure alignment, quoted names, refused upgrades that must leave the destination's bytes and
 * the folder untouched, the temporary file's naming, the rename-based replacement and a crash just
 * before it. A second fixture opens one database "S" and calls ChangeDataBaseSettingsIfNeeded
 * directly, checking reconnection and that no password reaches a message or the error library's
 * log.
 */
#include "qxDataBaseABSCopier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/classes/Assert.h"
#include "platform/files/Files.h"
#include "platform/text/StrUtils.h"
#include "standins/absdb/ABSTable.h"
#include "standins/halvex32/Halvex32Control.h"
#include "testing/ABSDriverTest.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MessageOf;
using ::testing::Not;
using ::testing::StartsWith;

class ABSCopier : public testing::ABSDriverTest {
 protected:
  void TearDown() override {
    // The hook is process-wide state of the copier; clearing it keeps one test's hook from firing
    // in a later test's copies.
    TQXDBCopier4ABS::SetBeforeReplaceHookForTesting(nullptr);
    ABSDriverTest::TearDown();
  }

  // A closed file `name` made by the statements (separated by "GO" lines).
  std::string MakeFile(const std::string& name, const std::string& password, const std::string& sql) {
    // Every file goes into the folder that FolderFiles lists, so a temporary file left behind by a
    // copy would show up there.
    const std::string file = dir_ / name;
    driver_.createDataBase(file, password);
    driver_.openDataBase(file, password, "Maker");
    Exec("Maker", sql);
    // Closing "Maker" here lets the next MakeFile call open its own file under the same database
    // name.
    driver_.closeDataBase("Maker");
    return file;
  }

  // Two files of one structure: A (ID, NAME) keyed on ID, and the versions.
  static constexpr const char* kStructure =
      "CREATE TABLE A (ID INTEGER, NAME VARCHAR (20))\nGO\nCREATE INDEX UDBSortIndex ON A (ID)\nGO\n"
      "CREATE TABLE UPDATEVERSIONS (TableName VARCHAR (40), TableVers INTEGER)\nGO\n"
      "INSERT INTO UPDATEVERSIONS VALUES ('A', 3)\n";

  std::string Source() {
    // Source holds two rows in A, (1, 'one') and (2, 'two'), and the versions row ('A', 3).
    return MakeFile("source.abs", "src-pw",
                    std::string(kStructure) +
                        "GO\nINSERT INTO A VALUES (1, 'one')\nGO\n"
                        "INSERT INTO A VALUES (2, 'two')\n");
  }
  std::string Destination(const std::string& name = "dest.abs") {
    // One row (9, 'old') marks the destination, so a test can tell whether it was replaced; the
    // name is a parameter for the temporary-name test.
    return MakeFile(name, "dst-pw", std::string(kStructure) + "GO\nINSERT INTO A VALUES (9, 'old')\n");
  }

  bool Copy(const std::string& source, const std::string& destination) {
    // A null table list is what allows the upgrade; any list given makes Copy answer false at
    // once.
    return TQXDBCopier4ABS::Class()->Copy(source, "src-pw", nullptr, "dst-pw", destination);
  }

  // Opens the file under "Check" with the destination's password.
  void Check(const std::string& file) { Open(file, "Check", "dst-pw"); }

  std::vector<std::string> Tables(const std::string& db) {
    TStringList names;
    driver_.getTableList(db, "", names);
    return Lines(names);
  }

  // "name type" per column of the table.
  std::vector<std::string> Columns(const std::string& db, const std::string& table) {
    // openTable hands out the table unopened, so it must be opened before its field definitions
    // are read.
    Ref<IDataSetLink> link = driver_.openTable(db, table);
    link->Open();
    std::vector<std::string> columns;
    // TypeText gives the same type text the copier compares, e.g. "VARCHAR (40)".
    for (const auto& def : dynamic_cast<absdb::TABSTable*>(link->DataSet())->AdvFieldDefs())
      columns.push_back(def.Name + " " + absdb::TypeText(def.DataType, def.Size));
    return columns;
  }

  // The names in the test's folder.
  std::vector<std::string> FolderFiles() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
      names.push_back(entry.path().filename().string());
    // Sorted, because directory order is unspecified and ElementsAre checks order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // An absent file yields "<missing>", which compares unequal to any real content instead of
  // failing the read.
  static std::string Bytes(const std::string& file) { return ReadWholeFile(file).value_or("<missing>"); }
};

TEST_F(ABSCopier, IdenticalStructureCopiesTheSourceAndEmptiesTheVersions) {
  const std::string source = Source(), destination = Destination();
  ASSERT_TRUE(Copy(source, destination));
  // The temporary copy was renamed onto dest.abs, so only the two original names remain.
  EXPECT_THAT(FolderFiles(), ElementsAre("dest.abs", "source.abs"));  // no temporary file left
  // The copy took the destination's settings, its password among them, so the source's password no
  // longer opens the result.
  EXPECT_THROW(driver_.openDataBase(destination, "src-pw", "Wrong"), EQXDBIntfCannotOpenDbFile);
  Check(destination);
  EXPECT_THAT(Rows("Check", "SELECT * FROM A ORDER BY ID"), ElementsAre("1,one", "2,two"));
  // The source's row ('A', 3) is gone: the upgrade empties UPDATEVERSIONS.
  EXPECT_TRUE(Rows("Check", "SELECT * FROM UPDATEVERSIONS").empty());
  TStringList index;
  driver_.getTableIndex("Check", driver_.openTable("Check", "A")->DataSet(), index);
  EXPECT_THAT(Lines(index), ElementsAre("ID"));
}

TEST_F(ABSCopier, TheSourceDataTakesTheDestinationsStructure) {
  const std::string source =
      MakeFile("source.abs", "src-pw",
               "CREATE TABLE A (ID INTEGER, NAME VARCHAR (20), OLD INTEGER)\nGO\n"
               "INSERT INTO A VALUES (1, 'one', 11)\nGO\nCREATE TABLE EXTRA (X INTEGER)\nGO\n"
               "INSERT INTO EXTRA VALUES (5)\n");
  // The lower-case "a" matches the source's "A" because names are compared with ASCII case
  // ignored; OLD must be dropped, NAME widened from 20 to 40 and NEW added.
  const std::string destination =
      MakeFile("dest.abs", "dst-pw",
               "CREATE TABLE a (ID INTEGER, NAME VARCHAR (40), NEW BIGINT)\nGO\n"
               "CREATE TABLE MISSING (Y INTEGER, Z VARCHAR (5))\nGO\nCREATE INDEX ByY ON MISSING (Y)\nGO\n"
               "INSERT INTO MISSING VALUES (7, 'dest')\n");
  ASSERT_TRUE(Copy(source, destination));
  Check(destination);
  // "A" keeps the copy's spelling; EXTRA was dropped and MISSING made from the destination's
  // structure.
  EXPECT_THAT(Tables("Check"), ::testing::UnorderedElementsAre("A", "MISSING"));
  EXPECT_THAT(Columns("Check", "A"), ElementsAre("ID INTEGER", "NAME VARCHAR (40)", "NEW BIGINT"));
  // OLD's value 11 is dropped with its column, and the added NEW column is empty.
  EXPECT_THAT(Rows("Check", "SELECT * FROM A"), ElementsAre("1,one,"));
  EXPECT_THAT(Columns("Check", "MISSING"), ElementsAre("Y INTEGER", "Z VARCHAR (5)"));
  EXPECT_TRUE(Rows("Check", "SELECT * FROM MISSING").empty());  // made empty, from the structure
  Ref<IDataSetLink> missing = driver_.openTable("Check", "MISSING");
  missing->Open();
  // ByY arrives with MISSING's structure, which is why the indexes still compare equal.
  const TIndexDefs& indexes = dynamic_cast<absdb::TABSTable*>(missing->DataSet())->IndexDefs();
  ASSERT_EQ(indexes.Count(), 1);
  EXPECT_EQ(indexes.Items(0).Name, "ByY");
}

// Names read from the files reach SQL as quoted identifiers, whatever they
// hold.
TEST_F(ABSCopier, NamesWithQuotesAreQuotedIdentifiers) {
  // A doubled quote inside a quoted identifier stands for one quote character, so this table is
  // named Odd"Table.
  const std::string source =
      MakeFile("source.abs", "src-pw",
               "CREATE TABLE \"Odd\"\"Table\" (X INTEGER)\nGO\n"
               "CREATE TABLE T (ID INTEGER, \"Gone\"\"Col\" INTEGER, \"Kept\"\"Col\" VARCHAR (5))\n"
               "GO\nINSERT INTO T VALUES (1, 2, 'k')\n");
  const std::string destination =
      MakeFile("dest.abs", "dst-pw",
               "CREATE TABLE T (ID INTEGER, \"Kept\"\"Col\" VARCHAR (9), \"New\"\"Col\" INTEGER)\n");
  // Dropping Odd"Table and Gone"Col and adding New"Col each reach SQL through QuoteIdentifier.
  ASSERT_TRUE(Copy(source, destination));
  Check(destination);
  EXPECT_THAT(Tables("Check"), ElementsAre("T"));
  EXPECT_THAT(Columns("Check", "T"), ElementsAre("ID INTEGER", "Kept\"Col VARCHAR (9)", "New\"Col INTEGER"));
  EXPECT_THAT(Rows("Check", "SELECT * FROM T"), ElementsAre("1,k,"));
}

TEST_F(ABSCopier, DifferentIndexesLeaveTheDestinationsBytesUnchanged) {
  const std::string source = Source();
  // ByName exists only in the destination, so IndexesEqual fails and Copy answers false before any
  // column is aligned.
  const std::string destination =
      MakeFile("dest.abs", "dst-pw", std::string(kStructure) + "GO\nCREATE INDEX ByName ON A (NAME)\n");
  const std::string before = Bytes(destination);
  EXPECT_FALSE(Copy(source, destination));
  // The destination was opened to read its structure, yet its bytes are identical.
  EXPECT_EQ(Bytes(destination), before);
  EXPECT_THAT(FolderFiles(), ElementsAre("dest.abs", "source.abs"));
}

// SQLite cannot drop a UNIQUE column: the alignment fails, which answers
// False and is not raised.
TEST_F(ABSCopier, AFailedAlignmentAnswersFalseAndLeavesTheDestination) {
  const std::string source =
      MakeFile("source.abs", "src-pw",
               "CREATE TABLE T (ID INTEGER, OLD INTEGER UNIQUE)\nGO\nINSERT INTO T VALUES (1, 2)\n");
  const std::string destination = MakeFile("dest.abs", "dst-pw", "CREATE TABLE T (ID INTEGER)\n");
  const std::string before = Bytes(destination);
  EXPECT_FALSE(Copy(source, destination));
  EXPECT_EQ(Bytes(destination), before);
  EXPECT_THAT(FolderFiles(), ElementsAre("dest.abs", "source.abs"));
}

TEST_F(ABSCopier, ATableListTouchesNothing) {
  const std::string source = Source(), destination = Destination();
  const std::string before = Bytes(destination);
  TStringList tables;
  // An empty list still counts as given; only a null pointer leads to an upgrade.
  EXPECT_FALSE(TQXDBCopier4ABS::Class()->Copy(source, "src-pw", &tables, "dst-pw", destination));
  EXPECT_EQ(Bytes(destination), before);
  EXPECT_THAT(FolderFiles(), ElementsAre("dest.abs", "source.abs"));
}

// The temporary copy has a name of its own: neither a destination named
// *.tmp nor another file named like the destination with ".tmp" is touched.
TEST_F(ABSCopier, TheTemporaryFileNeverTakesAnExistingName) {
  const std::string source = Source();
  // The temporary file's name is made unique with the prefix "x." and the suffix ".tmp", so it
  // never equals a destination named x.tmp.
  const std::string tmpDestination = Destination("x.tmp");
  ASSERT_TRUE(Copy(source, tmpDestination));
  Check(tmpDestination);
  EXPECT_THAT(Rows("Check", "SELECT * FROM A ORDER BY ID"), ElementsAre("1,one", "2,two"));
  driver_.closeDataBase("Check");

  const std::string destination = Destination("y.abs");
  // y.tmp is the name a fixed stem-plus-".tmp" scheme would take; the unique name leaves it alone.
  const std::string unrelated = dir_.WriteFile("y.tmp", "someone else's file");
  ASSERT_TRUE(Copy(source, destination));
  EXPECT_EQ(Bytes(unrelated), "someone else's file");
  // Four names: neither copy left a temporary file.
  EXPECT_THAT(FolderFiles(), ElementsAre("source.abs", "x.tmp", "y.abs", "y.tmp"));
}

// The upgraded copy is renamed into place: the old destination is never
// written, so a reader that holds it open still reads it whole.
TEST_F(ABSCopier, TheDestinationIsReplacedByARenameNotRewritten) {
  const std::string source = Source(), destination = Destination();
  const std::string before = Bytes(destination);
  // The stream opened before the copy keeps the old file; after the rename it still reads the old
  // contents.
  std::ifstream reader(destination, std::ios::binary);
  ASSERT_TRUE(Copy(source, destination));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), before);
  // The path itself now names the new file.
  EXPECT_NE(Bytes(destination), before);
}

TEST_F(ABSCopier, ACrashBeforeTheRenameLeavesTheOldDatabase) {
  const std::string source = Source(), destination = Destination();
  const std::string before = Bytes(destination);
  std::string seenTemporary;
  // The hook is set before the fork, so the child inherits it.
  TQXDBCopier4ABS::SetBeforeReplaceHookForTesting([&seenTemporary](const std::string& temporary) {
    seenTemporary = temporary;
    // _exit skips destructors, so TemporaryCopy does not delete the file, as in a real crash; 42
    // means the hook ran with a non-empty temporary file, 1 an empty one.
    _exit(Bytes(temporary).empty() ? 1 : 42);  // the process dies with the copy complete
  });
  // The simulated crash kills only the child; the parent inspects the files afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Copy(source, destination);
    // Exit code 2 would mean Copy returned without reaching the hook.
    _exit(2);  // the hook was not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Only 42 proves the process died at the hook with the copy complete.
  ASSERT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(Bytes(destination), before);
  Check(destination);
  EXPECT_THAT(Rows("Check", "SELECT * FROM A"), ElementsAre("9,old"));
  // The next Copy opens the destination itself, so "Check" is closed first.
  driver_.closeDataBase("Check");

  // The left-over temporary file stands in no later upgrade's way.
  TQXDBCopier4ABS::SetBeforeReplaceHookForTesting(nullptr);
  EXPECT_TRUE(Copy(source, destination));
  // Three files: source, destination and the child's leftover temporary file, which a later copy's
  // unique name does not disturb.
  EXPECT_EQ(FolderFiles().size(), 3u);
}

TEST_F(ABSCopier, FailuresToOpenPassOnAndLeaveNoTemporaryFile) {
  const std::string source = Source(), destination = Destination();
  const std::string before = Bytes(destination);
  // A wrong source password fails when the temporary copy is opened.
  EXPECT_EQ(MessageOf<EQXDBIntfCannotOpenDbFile>(
                [&] { TQXDBCopier4ABS::Class()->Copy(source, "wrong", nullptr, "dst-pw", destination); }),
            "Invalid password");
  // Here the temporary copy is already open; unwinding closes it and deletes its file.
  EXPECT_EQ(MessageOf<EQXDBIntfCannotOpenDbFile>(
                [&] { TQXDBCopier4ABS::Class()->Copy(source, "src-pw", nullptr, "wrong", destination); }),
            "Invalid password");
  // A missing source fails in CopyFile; the unique file is unlinked before the OS error is raised.
  EXPECT_THROW(Copy(dir_ / "missing.abs", destination), EOSError);
  EXPECT_EQ(Bytes(destination), before);
  EXPECT_THAT(FolderFiles(), ElementsAre("dest.abs", "source.abs"));
  EXPECT_EQ(TqxdbABS::FindDatabase(destination), nullptr);
  // The failed open removed its transaction manager, so none is left under the destination's name.
  EXPECT_THROW(driver_.getTransactionManager(destination), EQXDBIntfError);
}

class ABSCopierSettings : public ABSCopier {
 protected:
  void SetUp() override {
    // The password contains "Secret", the text the leak test searches for.
    CreateAndOpen("s.abs", "S", "Old-Secret-1");
    // current_ holds the name=value lines in the form the copier compares.
    driver_.qxDataBaseInfo("S", current_);
  }

  // The current settings with one value changed.
  std::unique_ptr<TStringList> With(const std::string& name, const std::string& value) {
    auto settings = std::make_unique<TStringList>();
    settings->AddStrings(current_);
    // SetValue replaces the value of the existing line of that name.
    settings->SetValue(name, value);
    return settings;
  }

  TStringList current_;
};

TEST_F(ABSCopierSettings, AChangedSettingIsAppliedAndTheDatabaseReconnected) {
  absdb::TABSDatabase* database = TqxdbABS::FindDatabase("S");
  // multiusr is not among the compared settings, so the lists count as equal and nothing changes.
  const auto same = With("multiusr", "-1");  // not a compared setting
  TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("S", &current_, same.get());
  EXPECT_EQ(database->Password(), "Old-Secret-1");

  const auto changed = With("password", "New-Secret-2");
  changed->SetValue("page_size", "4096");
  changed->SetValue("crypto_algorithm", "AES256");
  // Three compared settings differ, so the database is closed, changed and connected again.
  TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("S", &current_, changed.get());
  EXPECT_TRUE(database->Connected());
  TStringList now;
  driver_.qxDataBaseInfo("S", now);
  EXPECT_EQ(now.Values("password"), "New-Secret-2");
  EXPECT_EQ(now.Values("page_size"), "4096");
  EXPECT_EQ(now.Values("crypto_algorithm"), "AES256");
}

// Neither a refusal's message nor the error library's log carries a
// password of the settings lists.
TEST_F(ABSCopierSettings, RefusalsKeepTheDatabaseAndNameNoPassword) {
  testing::Halvex32Control errorLibrary;
  // Reset first, so the log searched below holds only what this test's calls wrote.
  errorLibrary.Reset();
  absdb::TABSDatabase* database = TqxdbABS::FindDatabase("S");
  std::vector<std::string> messages;
  // Records the message, or "no error", then checks that the database was reconnected and kept its
  // old password.
  auto refuse = [&](const TStringList& settings) {
    try {
      TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("S", &current_, &settings);
      messages.push_back("no error");
    } catch (const Exception& e) {
      messages.push_back(e.Message());
    }
    EXPECT_TRUE(database->Connected());
    EXPECT_EQ(database->Password(), "Old-Secret-1");
  };
  // The pack refuses page size 1000; the password is changed too, so a leak would show "Secret".
  const auto badSize = With("page_size", "1000");
  badSize->SetValue("password", "New-Secret-2");
  refuse(*badSize);
  // StrToInt fails on "many" after the database is closed but inside the try, so the handler
  // reconnects before the error passes on.
  const auto notANumber = With("max_connections", "many");
  notANumber->SetValue("password", "New-Secret-2");
  refuse(*notANumber);
  EXPECT_THAT(messages, ElementsAre("TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: unable "
                                    "ChangeDatabaseSettings (S): Invalid page size 1000",
                                    "'many' is not a valid integer value"));

  messages.push_back(MessageOf<Exception>(
      [&] { TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("Nowhere", &current_, &current_); }));
  EXPECT_EQ(messages.back(),
            "TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: unable to find database (Nowhere)");
  messages.push_back(MessageOf<EAssertionFailed>(
      [&] { TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("S", nullptr, &current_); }));
  EXPECT_THAT(messages.back(),
              StartsWith("TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: argument ACurParam is nil ("));
  messages.push_back(MessageOf<EAssertionFailed>(
      [&] { TQXDBCopier4ABS::ChangeDataBaseSettingsIfNeeded("S", &current_, nullptr); }));
  EXPECT_THAT(messages.back(),
              StartsWith("TQXDBCopier4ABS.ChangeDataBaseSettingsIfNeeded: argument ANewParam is nil ("));

  for (const std::string& text : messages) {
    // Every collected message, the refusals' included, is searched for the password text.
    EXPECT_THAT(text, Not(HasSubstr("Secret")));
  }
  EXPECT_THAT(errorLibrary.Log(), Not(HasSubstr("Secret")));
  EXPECT_THAT(errorLibrary.Trace(), Not(HasSubstr("Secret")));
}

}  // namespace
}  // namespace qx
