/*
 * Tests the layer that serves ABS database tables as UDB tables. It covers the UDB-style key
 * search, the per-file table version rows, the process-wide list of file objects, and the table
 * wrapper's locking and versions. It also covers copying in-memory tables, the field wrappers, and
 * values kept in the side file. Each fixture test builds its database from nothing in a temporary
 * folder, with the fixture's units started and the fixture's file object in `file_`. The last test
 * stops the unit alone and checks what remains reachable.
 */
#include "udb/abs/absasudb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/classes/Assert.h"
#include "platform/files/MemoryStreams.h"
#include "platform/classes/StringList.h"
#include "platform/testing/Messages.h"
#include "udb/abs/UPropFld.h"
#include "udb/abs/absasudbFindKey.h"
#include "udb/abs/testing/ABSasUDBFixture.h"

namespace qx {
namespace {

using testing::MessageOf;
using ABSasUDB = testing::ABSasUDBTest;

// Under UDBSortIndex the rows sort as (1,7,a) (2,3,y) (2,3,y2) (2,5,x) (2,9,w) (4,1,z). A hit
// lands on the first row of its run. A miss lands on the nearest row after the key, so {2,4} gives
// x and {3} gives z. A key past every row, {9}, leaves the cursor on the last row, z.
TEST_F(ABSasUDB, FindKeyLikeUDBFindsTheFirstRecordOfARun) {
  {
    // The writing table goes out of scope before the table under test opens, so the searches run
    // on a freshly opened table.
    TOwned<absdb::TABSTable> table = OpenFileTable();
    for (const auto& [g, k, name] : std::vector<std::tuple<int, int, const char*>>{
             {2, 5, "x"}, {1, 7, "a"}, {2, 3, "y"}, {2, 3, "y2"}, {4, 1, "z"}, {2, 9, "w"}})
      AddRow(*table, g, k, name);
  }
  TOwned<absdb::TABSTable> table = OpenFileTable();
  const struct {
    std::vector<int32_t> key;
    bool found;
    const char* name;
  } cases[] = {
      {{2}, true, "y"},                         // the first of G = 2, whatever its K
      {{2, 3}, true, "y"},                      // an exact hit on duplicates: the first of them
      {{2, 9}, true, "w"},  {{1}, true, "a"},   // a run at the start of the table
      {{3}, false, "z"},    {{2, 4}, false, "x"},  // a miss: the nearest after the key
      {{9}, false, "z"},                        // all smaller: the last
      {{0}, false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.key));
    // Each search starts from the last record, so the name checked after it comes from that search
    // and not from the previous case.
    table->Last();
    EXPECT_EQ(findKeyLikeUDB(*table, c.key), c.found);
    EXPECT_EQ(table->FieldByName("NAME").AsString(), c.name);
  }
  const std::vector<int32_t> three = {1, 2, 3};
  // Three values for a two-field index are refused before any search.
  EXPECT_EQ(MessageOf<EABSUtilsException>([&] { findKeyLikeUDB(*table, three); }),
            "findKeyLikeUDB(T): Values count and IndexFieldCount does not match");
  // Under a G;NAME index, a key that gives only G leaves the string field NAME without a minimum
  // to search from, and the search raises instead of answering.
  table->Close();
  table->AddIndex("ByName", "G;NAME");
  table->SetIndexName("ByName");
  table->Open();
  const std::vector<int32_t> one = {2};
  EXPECT_EQ(MessageOf<EABSUtilsException>([&] { findKeyLikeUDB(*table, one); }),
            "Index field \"T.NAME\": no minValue specified");
}

TEST_F(ABSasUDB, FindKeyLikeUDBOnAnEmptyTableAnswersFalse) {
  TOwned<absdb::TABSTable> table = OpenFileTable();
  const std::vector<int32_t> one = {2};
  EXPECT_FALSE(findKeyLikeUDB(*table, one));
}

// The file is found by its database name in any letter case, and a table without a row reads
// version 0. "Docs" and "dOCS" write the same row, stored as "DOCS", so two rows remain.
TEST_F(ABSasUDB, VersionRowsAreStoredUpperCasedAndFoundInAnyCase) {
  EXPECT_EQ(FindUDBFile("udb"), file_);
  EXPECT_EQ(FindUDBFile("other"), nullptr);
  EXPECT_EQ(file_->GetTableVersion("Docs"), 0);
  file_->SetTableVersion("Docs", 3);
  file_->SetTableVersion("Other", 5);
  file_->SetTableVersion("dOCS", 4);  // the same row
  EXPECT_EQ(file_->GetTableVersion("DOCS"), 4);
  EXPECT_EQ(file_->GetTableVersion("other"), 5);
  TOwned<absdb::TABSTable> rows = OpenFileTable("UPDATEVERSIONS");
  EXPECT_EQ(rows->RecordCount(), 2);
  EXPECT_TRUE(rows->Locate("TableName", Variant(std::string("DOCS")), {}));
}

// Reads share the version table's cursor with writes: a read that came in
// between a write's search and its post moved the write to another row.
TEST_F(ABSasUDB, AVersionReadWaitsForTheWriteInProgress) {
  // A and B are separate rows, so a read of B that moved the shared cursor would send A's write to
  // B's row.
  file_->SetTableVersion("A", 1);
  file_->SetTableVersion("B", 7);
  // The version table is found among the file's components by its type.
  absdb::TABSTable* versions = nullptr;
  for (int32_t i = 0; i < file_->ComponentCount(); ++i)
    if (auto* table = dynamic_cast<absdb::TABSTable*>(file_->Components(i))) versions = table;
  ASSERT_NE(versions, nullptr);
  std::atomic<int32_t> readMeanwhile = -1;
  std::thread reader;
  // AfterEdit runs inside SetTableVersion, after the row is put in edit and before the post. That
  // is the window in which the reader is started.
  versions->AfterEdit = [this, &readMeanwhile, &reader](TDataSet&) {
    // The reader runs while the write holds its row; with the lock it
    // waits, gives up after 100 ms and reads after the write.
    reader = std::thread([this, &readMeanwhile] { readMeanwhile = file_->GetTableVersion("B"); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (readMeanwhile < 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  EXPECT_NO_THROW(file_->SetTableVersion("A", 2));
  // Cleared before the join so that no later edit starts a second reader over a still-joinable
  // `reader`.
  versions->AfterEdit = nullptr;
  if (reader.joinable()) reader.join();
  // The reader gets B's value, 7, and A's write still lands on A's row.
  EXPECT_EQ(readMeanwhile, 7);
  EXPECT_EQ(file_->GetTableVersion("A"), 2);
  EXPECT_EQ(file_->GetTableVersion("B"), 7);
}

// File objects come and go on any thread while others look files up.
TEST_F(ABSasUDB, TheFileListServesManyThreads) {
  std::atomic<bool> lost = false;
  // Three threads in all, counting the main one. Each iteration creates a file object and frees it
  // at the end of the iteration, while looking up the fixture's file, which must never go missing.
  const auto churn = [&lost] {
    for (int i = 0; i < 2000; ++i) {
      TOwned<TABSasUDBFile> file(new TABSasUDBFile(nullptr));
      if (FindUDBFile("UDB") == nullptr) lost = true;
    }
  };
  std::thread first(churn), second(churn);
  churn();
  first.join();
  second.join();
  EXPECT_FALSE(lost);
  EXPECT_EQ(FindUDBFile("UDB"), file_);
}

TEST_F(ABSasUDB, LockTableWaitsForAnInMemoryTableInBrowseState) {
  TOwned<absdb::TABSTable> onDisk = OpenFileTable();
  // With the last argument false, the wrapper wraps the on-disk table: its lock is taken at once.
  TOwned<TABSAsUDBTable> plain(new TABSAsUDBTable(nullptr, onDisk.get(), kDatabase, false));
  EXPECT_TRUE(plain->LockTable(1));
  plain->UnlockTable();  // nothing to leave

  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  // Append leaves the in-memory table out of browse state, so another thread's lock must wait out
  // its 200 ms timeout and fail.
  memory->Append();  // held in edit by this thread
  bool locked = true;
  const auto start = std::chrono::steady_clock::now();
  // The lock is tried on a separate thread, and the join makes the wait synchronous for the timing
  // check.
  std::thread([&wrapper, &locked] { locked = wrapper->LockTable(200); }).join();
  EXPECT_FALSE(locked);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  memory->Cancel();
  std::thread([&wrapper, &locked] {
    locked = wrapper->LockTable(200);
    if (locked) wrapper->UnlockTable();
  }).join();
  EXPECT_TRUE(locked);
  // With the table back in browse state, even a zero timeout takes the lock.
  EXPECT_TRUE(wrapper->LockTable(0));
  wrapper->UnlockTable();
}

TEST_F(ABSasUDB, VersionsOfInMemoryTablesStayInTheWrapper) {
  TOwned<absdb::TABSTable> onDisk = OpenFileTable();
  TOwned<TABSAsUDBTable> plain(new TABSAsUDBTable(nullptr, onDisk.get(), kDatabase, false));
  // The on-disk wrapper keeps its version in the file's UPDATEVERSIONS row for T.
  plain->SetVersion(9);
  EXPECT_EQ(file_->GetTableVersion("T"), 9);
  EXPECT_EQ(plain->GetVersion(), 9);
  EXPECT_EQ(plain->DatabaseFileName(), dir_ / "data.abs");

  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  // The in-memory wrapper keeps 4 to itself, and the file's row for T still reads 9.
  wrapper->SetVersion(4);
  EXPECT_EQ(wrapper->GetVersion(), 4);
  EXPECT_EQ(file_->GetTableVersion("T"), 9);
  EXPECT_EQ(wrapper->DatabaseFileName(), dir_ / "data.abs");
}

TEST_F(ABSasUDB, CopyMemoryTableCopiesTheLiveTable) {
  TOwned<absdb::TABSTable> memory = MakeMemoryTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, memory.get(), kDatabase, true));
  AddRow(*memory, 2, 1, "b");
  AddRow(*memory, 1, 1, "a");
  TOwned<absdb::TABSTable> target(new absdb::TABSTable(nullptr));
  target->SetDatabaseName("MEMORY");
  target->SetTableName("memCacheT");
  // The ID is looked up in any letter case. The copy takes the rows in key order, so G=1's row "a"
  // comes first, and all of the source's fields come with them.
  CopyMemoryTable(nullptr, "udb.t", *target);
  ASSERT_EQ(target->RecordCount(), 2);
  target->First();
  EXPECT_EQ(target->FieldByName("NAME").AsString(), "a");
  EXPECT_EQ(target->FieldCount(), memory->FieldCount());

  EXPECT_EQ(MessageOf<Exception>([&] { CopyMemoryTable(nullptr, "UDB.X", *target); }), "No table with ID UDB.X");
  // Edit leaves the source out of browse state, so the copy's lock cannot be taken.
  memory->Edit();  // not in browse state for the copy's second
  EXPECT_EQ(MessageOf<Exception>([&] { CopyMemoryTable(nullptr, "UDB.T", *target); }),
            "Unable to lock table with id UDB.T");
  memory->Cancel();
  // The failed copy left the table unlocked.
  EXPECT_TRUE(wrapper->LockTable(50));
  wrapper->UnlockTable();
}

TEST_F(ABSasUDB, FieldWrappersGiveUDBTypesAndValues) {
  Exec("CREATE TABLE F (S VARCHAR (5), I SMALLINT, D DATE, B BYTES (4), L BLOB, X BOOLEAN)");
  TOwned<absdb::TABSTable> table = OpenFileTable("F");
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, table.get(), kDatabase, false));
  ASSERT_EQ(wrapper->FieldCount(), 6);
  std::vector<int> types;
  for (int32_t i = 0; i < wrapper->FieldCount(); ++i) types.push_back(wrapper->Fields(i).getUDBType());
  // One UDB type per column, in declaration order. The BOOLEAN column gives 255.
  EXPECT_EQ(types, (std::vector<int>{5, 1, 4, 6, 7, 255}));

  TABSAsUDBField& date = wrapper->Fields(2);
  TABSAsUDBField& bytes = wrapper->Fields(3);
  TABSAsUDBField& blob = wrapper->Fields(4);
  table->Append();
  date.setAsInteger(45000);
  bytes.setAsString("abcd");
  // Writing 3 bytes at offset 2 of an empty blob gives a 5-byte value whose first two bytes are
  // zero.
  blob.writeBlob(2, "xyz", 3);  // past the end: zeros before it
  EXPECT_EQ(date.getAsInteger(), 45000);
  EXPECT_EQ(bytes.getAsString(), "<Binary data>");
  EXPECT_EQ(blob.getBlobSize(), 5);
  char buffer[8] = {};
  // Reading 8 bytes from offset 3 of 5 returns the 2 bytes left.
  EXPECT_EQ(blob.readBlob(3, buffer, 8), 2);  // cut at the end
  EXPECT_EQ(std::string(buffer, 2), "yz");
  // Cutting the blob to 3 bytes leaves "\0\0x", which the stream receives.
  blob.setBlobSize(3);
  TStringStream out("");
  blob.saveToStream(out);
  EXPECT_EQ(out.DataString(), std::string("\0\0x", 3));
  // The second save appends at the stream's position, after the blob's 3 bytes, giving 7 bytes.
  bytes.saveToStream(out);
  EXPECT_EQ(out.DataString(), std::string("\0\0xabcd", 7));

  TABSAsUDBField& text = wrapper->Fields(0);
  // Only a message prefix is compared, because the rest of the assertion text follows it.
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { text.getBlobSize(); }).substr(0, 54),
            "TABSAsUDBField.getBlobSize: illegal blob field (absasu");
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { text.readBlob(0, buffer, 1); }).substr(0, 46),
            "TABSAsUDBField.saveToStream: illegal blob fiel");
  EXPECT_EQ(MessageOf<EAssertionFailed>([&] { text.loadFromStream(out); }).substr(0, 48),
            "TABSAsUDBField.loadFromStream: illegal blob fiel");
  table->Cancel();
}

TEST_F(ABSasUDB, SideFileValuesRoundTrip) {
  TOwned<absdb::TABSTable> table = OpenFileTable();
  TOwned<TABSAsUDBTable> wrapper(new TABSAsUDBTable(nullptr, table.get(), kDatabase, false));
  TABSAsUDBField& body = wrapper->Fields(3);
  TABSAsUDBField& notes = wrapper->Fields(4);
  // BLST_BODY holds an id into the data.bls side file. NOTES has BLEN_NOTES as its length
  // companion.
  ASSERT_TRUE(IsBlobStoreField(&body));
  ASSERT_EQ(FindLengthField(&notes), &wrapper->Fields(5));
  table->Append();
  body.setAsInteger(0);
  EXPECT_EQ(Blob2String(&body), "");
  // Id 0 reads as an empty value without creating the side file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data.bls"));  // id 0 never opens it

  const std::string longText(70000, 'q');
  String2Blob(body, "first value", true);
  String2Blob(notes, longText, false);
  EXPECT_EQ(wrapper->Fields(5).getAsInteger(), 70000);
  // The blob grows in powers of two from 512 up to the first one that holds 70000 bytes, which is
  // 131072. BLEN_NOTES keeps the true length.
  EXPECT_EQ(notes.getBlobSize(), 131072);  // powers of two from 512
  table->Post();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data.bls"));
  // Writing to the side file raised the table's version from 0 to 1.
  EXPECT_EQ(wrapper->GetVersion(), 1);  // raised by the side-file write

  table->Edit();
  // Overwriting in place keeps the id, and the post raises the version to 2.
  String2Blob(body, "second", true);  // overwrites its blob in place
  const int32_t id = body.getAsInteger();
  table->Post();
  EXPECT_EQ(Blob2String(&body), "second");
  EXPECT_EQ(body.getAsInteger(), id);
  EXPECT_EQ(Blob2String(&notes), longText);
  EXPECT_EQ(wrapper->GetVersion(), 2);
  // The companion is only a number: the value never reads past the blob.
  table->Edit();
  // A length past the blob reads only the blob's 131072 bytes, and a negative length reads
  // nothing.
  wrapper->Fields(5).setAsInteger(1 << 30);
  EXPECT_EQ(Blob2String(&notes).size(), 131072u);
  wrapper->Fields(5).setAsInteger(-1);
  EXPECT_EQ(Blob2String(&notes), "");
  table->Cancel();
  EXPECT_EQ(Blob2String(nullptr), "");

  // String lists go through the registered writer and reader.
  const TABSRecordClass* strings = FindABSRecordClass(TStringList::StaticClassInfo());
  ASSERT_NE(strings, nullptr);
  TStringList lines;
  lines.SetText("one\ntwo\n");
  table->Edit();
  strings->writer(notes, lines);
  table->Post();
  TStringList back;
  strings->reader(notes, back);
  EXPECT_EQ(back.Text(), lines.Text());
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// The cache's writer may still copy while the unit shuts down: it then
// finds no table, and the change stays queued.
TEST(ABSasUDBShutDown, ACopyAfterShutDownFindsNoTable) {
  static const UnitEntry kUnits[] = {absasudbUnit};
  // Finalizing the unit leaves no table registered under any ID, so the copy raises "No table"
  // instead of copying.
  UnitRunner(kUnits).Finalize();
  TOwned<absdb::TABSTable> target(new absdb::TABSTable(nullptr));
  target->SetDatabaseName("MEMORY");
  target->SetTableName("memCacheT");
  EXPECT_EQ(testing::MessageOf<Exception>([&] { CopyMemoryTable(nullptr, "UDB.T", *target); }),
            "No table with ID UDB.T");
}

}  // namespace
}  // namespace qx
