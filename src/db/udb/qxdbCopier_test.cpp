/*
 * Tests of the table copier, run on UDB files created at test time from the shop schema. The
 * Copier fixture fills rows through the driver under a short-lived alias, runs a copier between
 * two freshly opened databases and collects its messages as "kind:text" strings, so each test can
 * compare the rows read back with the messages it expects. Tests that hold their own database
 * objects release them before reading rows back through the driver. Later groups check the copier
 * registered for UDB files, the process-wide reporting helpers and a table of conversions between
 * pairs of field types.
 */
#include "qxdbCopier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "db/udb/testing/UdbDriverTest.h"
#include "foundation/helpers/VarRecUt.h"
#include "platform/text/Format.h"
#include "platform/text/StrUtils.h"
#include "udb/dataset/UdbDataTable.h"
#include "udb/testing/UdbTestFiles.h"

namespace qx {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each table line is followed by its field lines of number, name, type letter and size; Orders and
// Items each have an integer Id first and a second field that Fill sets as text.
const std::vector<std::string> kShop = {"Orders, 1, 1024", "1, Id, L, 4", "2, Name, S, 20",
                                        "Items, 1, 1024",  "1, Id, L, 4", "2, OrderId, L, 4"};

// Copier runs between two UDB files made at test time.
class Copier : public testing::UdbDriverTest {
 protected:
  // Both files get the same schema, so fields pair by name with equal types; tests needing another
  // layout call Create again and replace source_ or destination_ before filling.
  void SetUp() override {
    source_ = Create("source.udb", kShop);
    destination_ = Create("destination.udb", kShop);
  }

  // Adds rows of two integer fields through the driver.
  void Fill(const std::string& file, const std::string& table, const std::vector<std::pair<int32_t, int32_t>>& rows) {
    // The alias is opened and closed within this call; the inner block ends the data link before
    // closeDataBase runs.
    driver_.openDataBase(file, "pw", "Filling");
    {
      Ref<IDataSetLink> data = driver_.openTable("Filling", table);
      data->Open();
      // The second value is set as text so the same helper fills the string Name of Orders and the
      // integer OrderId of Items.
      for (const auto& [a, b] : rows) {
        data->Append();
        (*data->Fields())[0].SetAsInteger(a);
        (*data->Fields())[1].SetAsString(IntToStr(b));
        data->Post();
      }
    }
    driver_.closeDataBase("Filling");
  }

  // Rows come back as "a,b" strings; the expectations show them in key order, e.g. Orders filled
  // as 2 then 1 reads back as "1,10", "2,20".
  std::vector<std::string> RowsOf(const std::string& file, const std::string& table) {
    driver_.openDataBase(file, "pw", "Reading");
    std::vector<std::string> rows = Rows("Reading", table);
    driver_.closeDataBase("Reading");
    return rows;
  }

  // The alias equals the file name, and the caller owns the open database until it drops the
  // pointer.
  std::unique_ptr<TUdbDatabase> Database(const std::string& file) {
    auto database = std::make_unique<TUdbDatabase>();
    database->SetFileName(file);
    database->SetAlias(file);
    database->SetPassword("pw");
    database->Open();
    return database;
  }

  // Runs the script with the task; the messages are collected as
  // "kind:text" (kind 0 filled with its arguments).
  void RunCopier(const std::string& script, TCopyTask task, TCopier* copier = nullptr) {
    // A copier passed in keeps its mode, events and predefined variables, but its script text is
    // replaced here.
    TCopier own;
    TCopier& used = copier ? *copier : own;
    used.Script().SetText(script);
    // Both databases are destroyed when this helper returns, so a following RowsOf sees the
    // finished files.
    auto source = Database(source_), destination = Database(destination_);
    used.Run(source.get(), destination.get(), task,
             [this](int32_t kind, const std::string& text, int32_t, ArrayOfConst args) {
               // Kind 0 carries a template and its arguments; formatting them here lets tests
               // compare the finished sentence.
               if (kind == 0) messages_.push_back("0:" + Format(text, args));
               // Kind 1 passes the context as its first argument; progress kinds 2 to 6 are not
               // collected.
               if (kind == 1) messages_.push_back("1:" + text + " [" + VarRecToStr(args[0]) + "]");
             },
             false);
  }

  std::string source_, destination_;
  std::vector<std::string> messages_;
};

// The destination row 9,90 disappears because the default append mode empties the destination
// table first; the source keeps both rows because Copy does not touch it.
TEST_F(Copier, CopyOfAnEmptyScriptTakesEveryTableAndEmptiesTheDestination) {
  Fill(source_, "Orders", {{2, 20}, {1, 10}});
  Fill(source_, "Items", {{5, 1}});
  Fill(destination_, "Orders", {{9, 90}});
  RunCopier("", ctCopy);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,10", "2,20"));
  EXPECT_THAT(RowsOf(destination_, "Items"), ElementsAre("5,1"));
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre("1,10", "2,20"));
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

// Orders is copied and then removed from the source; Items is refused in the copy pass and counts
// as unfinished, so its source row 5,1 survives the removal pass.
TEST_F(Copier, MoveRemovesOnlyTablesWhoseCopyFinished) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  Fill(source_, "Items", {{5, 1}});
  // Items is refused in the copy pass (Verify inside Move): its source stays.
  RunCopier("Orders\r\nItems Verify", ctMove);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,10", "2,20"));
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre());
  EXPECT_THAT(RowsOf(source_, "Items"), ElementsAre("5,1"));
  EXPECT_THAT(messages_, ElementsAre("0:Task 4 is not allowed in the context of Task 2."));
}

// This destination has no Items table, so the Items copy cannot finish and Move must leave 5,1 in
// the source.
TEST_F(Copier, MoveKeepsTheSourceOfATableWithoutDestination) {
  destination_ = Create("ordersonly.udb", {"Orders, 1, 1024", "1, Id, L, 4", "2, Name, S, 20"});
  Fill(source_, "Items", {{5, 1}});
  RunCopier("Orders\r\nItems", ctMove);
  EXPECT_THAT(RowsOf(source_, "Items"), ElementsAre("5,1"));
}

// A source database whose tables count their record deletions.
class CountingTable final : public IqxTable {
 public:
  // Every IqxTable call is forwarded to the wrapped table; only DeleteRecords is recorded, one
  // entry per call with its count.
  explicit CountingTable(IqxTable& inner) : inner_(inner) {}
  TDataSet* DataSet() override { return inner_.DataSet(); }
  int32_t GetVersion() override { return inner_.GetVersion(); }
  int32_t KeyFieldCount() override { return inner_.KeyFieldCount(); }
  TField* KeyField(int32_t index) override { return inner_.KeyField(index); }
  void SetVersion(int32_t version) override { inner_.SetVersion(version); }
  bool FindKey(const std::vector<int32_t>& keys) override { return inner_.FindKey(keys); }
  void Reserve(int32_t count) override { inner_.Reserve(count); }
  void DeleteRecords(int32_t count) override {
    deletions.push_back(count);
    inner_.DeleteRecords(count);
  }
  void PacketAppend() override { inner_.PacketAppend(); }
  void PacketEdit() override { inner_.PacketEdit(); }
  void PacketPost() override { inner_.PacketPost(); }
  void EmptyTable() override { inner_.EmptyTable(); }
  int32_t AllocateBlob(TStream& stream, int32_t size) override { return inner_.AllocateBlob(stream, size); }

  std::vector<int32_t> deletions;

 private:
  IqxTable& inner_;
};

// Ids 3, 4 and 5 form one contiguous run of matches and 8 a second one, so two DeleteRecords calls
// with counts 3 and 1 are expected, not four single deletions.
TEST_F(Copier, RemoveDeletesEachRunOfRecordsInOneCall) {
  // Records 3, 4, 5 and 8 match the condition, which stays bound to the
  // source's fields from one run to the next.
  Fill(source_, "Orders", {{1, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 1}, {6, 0}, {7, 0}, {8, 1}});
  auto source = Database(source_);
  CountingTable orders(*source->FindTable("Orders"));
  // A copier whose Remove pass works on the counting table.
  class Remover : public TCopier {
   public:
    explicit Remover(CountingTable& table) : table_(table) {}
    // Only the source table is swapped for the counting wrapper; the destination, task, index and
    // clear flag pass through unchanged.
    void CopyTable(const std::string& name, IqxTable*, IqxTable* destination, TCopyTask task, int32_t index,
                   bool clear) override {
      TCopier::CopyTable(name, &table_, destination, task, index, clear);
    }

   private:
    CountingTable& table_;
  } remover(orders);
  remover.Script().SetText("Orders (Name=1)");
  // Remove needs no destination database, and a null message event is passed to show that a run
  // works without one.
  remover.Run(source.get(), nullptr, ctRemove, nullptr, false);
  EXPECT_THAT(orders.deletions, ElementsAre(3, 1));
  // The source database is released before its file is read back through the driver.
  source.reset();
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre("1,0", "2,0", "6,0", "7,0"));
}

TEST_F(Copier, RemoveDeletesRunsOfRecords) {
  Fill(source_, "Orders", {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}});
  TCopier copier;
  // Accepting through OnFilterRecord instead of a script condition must select the same runs,
  // leaving ids 1, 2, 6 and 7.
  copier.OnFilterRecord = [](const std::string&, TDataSet& source, bool& accept) {
    const int32_t id = source.FieldByName("Id").AsInteger();
    accept = id == 3 || id == 4 || id == 5 || id == 8;
  };
  RunCopier("Orders", ctRemove, &copier);
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre("1,0", "2,0", "6,0", "7,0"));
}

TEST_F(Copier, RemoveByConditionsTakesEveryMatchingRunAndCollectsItsValues) {
  // Matching records in runs of one and two, so that several runs are
  // deleted while the conditions stay bound to the source's fields.
  Fill(source_, "Orders", {{1, 5}, {2, 0}, {3, 5}, {4, 5}, {5, 0}, {6, 5}, {7, 0}, {8, 0}, {9, 5}, {10, 5}});
  Fill(source_, "Items", {{11, 1}, {12, 2}, {13, 3}, {14, 6}, {15, 7}, {16, 10}});
  // Name=5 matches ids 1, 3, 4, 6, 9 and 10, which are removed in runs {1}, {3,4}, {6}, {9,10} and
  // collected in Ids; Items rows whose OrderId is 1, 3, 6 or 10 (ids 11, 13, 14, 16) then go too,
  // leaving 12,2 and 15,7.
  RunCopier("Orders Remove (Name=5) {Ids=Id}\r\nItems Remove (OrderId=Ids)", ctRemove);
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre("2,0", "5,0", "7,0", "8,0"));
  EXPECT_THAT(RowsOf(source_, "Items"), ElementsAre("12,2", "15,7"));
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(Copier, TablesAreLeftUnlockedAfterACopyAndAfterAFailedOne) {
  std::vector<std::pair<int32_t, int32_t>> rows;
  // 3000 rows make the copy work through several batches, so any lock taken per batch is
  // exercised.
  for (int32_t i = 0; i < 3000; ++i) rows.push_back({i, i % 7});  // several batches
  Fill(source_, "Orders", rows);
  auto source = Database(source_), destination = Database(destination_);
  // A table counts as locked when either of its first two table lock bytes is held in the file.
  const auto locked = [](const std::string& file) {
    return testing::RangeIsLocked(file, UdbTableLockByte(0), 1) ||
           testing::RangeIsLocked(file, UdbTableLockByte(1), 1);
  };
  for (const bool fail : {false, true}) {
    TCopier copier;
    copier.stopOnError = true;
    int32_t records = 0;
    copier.OnBeforeRecord = [&](TDataSet&, TDataSet*) {
      // With stopOnError set, the throw on the 1500th record ends the run, and Run passes the
      // exception on to the caller.
      if (fail && ++records == 1500) throw Exception("copy stopped");
    };
    copier.Script().SetText("Orders");
    if (fail)
      EXPECT_THROW(copier.Run(source.get(), destination.get(), ctCopy, nullptr, false), Exception);
    else
      copier.Run(source.get(), destination.get(), ctCopy, nullptr, false);
    EXPECT_FALSE(locked(source_)) << fail;
    EXPECT_FALSE(locked(destination_)) << fail;
  }
  destination.reset();
  // The failing run emptied the destination and posted 1499 records before the throw; those
  // records stay.
  EXPECT_EQ(1499u, RowsOf(destination_, "Orders").size());
}

TEST_F(Copier, ConditionsAndAssignmentsChooseTheRecords) {
  Fill(source_, "Orders", {{1, 5}, {2, 6}, {3, 5}});
  Fill(source_, "Items", {{10, 1}, {20, 2}, {30, 3}});
  // Name=5 keeps Orders 1 and 3 and stores their ids in Ids, so only Items whose OrderId is 1 or 3
  // (rows 10 and 30) are copied.
  RunCopier("Orders Copy (Name=5) {Ids=Id}\r\nItems Copy (OrderId=Ids)", ctCopy);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,5", "3,5"));
  EXPECT_THAT(RowsOf(destination_, "Items"), ElementsAre("10,1", "30,3"));
}

TEST_F(Copier, PredefinedVariablesFilterAfterEveryReset) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}, {3, 30}});
  TCopier copier;
  // Each loop pass below adds one single-value tuple, so Chosen holds the ids 2 and 3.
  auto chosen = std::make_unique<TTermItem>("Chosen", 1);
  for (int32_t id : {2, 3}) {
    const int32_t tuple[] = {id};
    chosen->Values().AddValues(tuple);
  }
  copier.Script().AddPredefined(std::move(chosen), "Orders", {"Id"}, 0, false);
  // The predefined values admit ids 2 and 3, and the condition then drops 3, so only 2,20 arrives.
  RunCopier("Orders Copy (NOT Id=3)", ctCopy, &copier);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("2,20"));
}

TEST_F(Copier, VerifyReportsMissingRecordsAndCountsOncePerText) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  Fill(destination_, "Orders", {{1, 10}, {2, 21}, {3, 30}});
  // Orders is listed twice, yet each filled message appears once; record 2 differs (20 against 21)
  // and is reported as missing, and the row count differs, 2 against 3.
  RunCopier("Orders\r\nOrders", ctVerify);
  EXPECT_THAT(messages_, ElementsAre("0:Different record count (table: Orders)",
                                     "0:Whole record missing (table: Orders, recno: 2)"));
}

TEST_F(Copier, DifferentKeysAreWalkedInDestinationKeyOrder) {
  // In this destination Name is the leading integer field and Id second, so the two tables order
  // by different keys.
  destination_ = Create("bycode.udb", {"Orders, 1, 1024", "1, Name, L, 4", "2, Id, L, 4"});
  Fill(source_, "Orders", {{1, 30}, {2, 10}, {3, 20}});
  TCopier copier;
  std::vector<int32_t> visited;
  copier.OnBeforeRecord = [&visited](TDataSet& source, TDataSet*) {
    visited.push_back(source.FieldByName("Id").AsInteger());
  };
  RunCopier("Orders", ctCopy, &copier);
  // Source names 30, 10 and 20 sort as 10 (id 2), 20 (id 3), 30 (id 1), which gives the visiting
  // order 2, 3, 1.
  EXPECT_THAT(visited, ElementsAre(2, 3, 1));
  // The string names convert into the integer key field: a type message.
  EXPECT_THAT(messages_, ElementsAre("0:Type mismatch: Table 'Orders': Fields Name -> Name."));
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("10,2", "20,3", "30,1"));
}

TEST_F(Copier, ModesByKeyUpdateOrSkipAndRaiseTheVersion) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  Fill(destination_, "Orders", {{2, 99}, {3, 30}});
  TCopier update;
  update.mode = cmUpdate;
  // Update edits the existing key 2 from 99 to 20, appends key 1 and leaves key 3, which has no
  // source record, untouched.
  RunCopier("Orders", ctCopy, &update);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,10", "2,20", "3,30"));

  Fill(source_, "Orders", {{4, 40}});
  Fill(destination_, "Orders", {{4, 44}});
  TCopier skip;
  skip.mode = cmSkipExisting;
  // Keys 1 and 2 already exist and are skipped; key 4 keeps its destination value 44 instead of
  // the source's 40.
  RunCopier("Orders", ctCopy, &skip);
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,10", "2,20", "3,30", "4,44"));
}

TEST_F(Copier, BlobFieldsCopyWholeValues) {
  const std::vector<std::string> docs = {"Docs, 1, 1024", "1, Id, L, 4", "2, Doc, F, 8"};
  source_ = Create("docs-source.udb", docs);
  destination_ = Create("docs-destination.udb", docs);
  std::string large(10000, '\0');
  // The filler contains zero bytes and changes across every 256-byte block, so a copy cut short or
  // shifted would not compare equal.
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 256);
  // An empty value, one with an embedded zero byte, and one large enough to need more than a short
  // stored form.
  const std::vector<std::string> values = {"", std::string("short\0value", 11), large};
  driver_.openDataBase(source_, "pw", "Filling");
  {
    Ref<IDataSetLink> rows = driver_.openTable("Filling", "Docs");
    rows->Open();
    for (size_t i = 0; i < values.size(); ++i) {
      rows->Append();
      rows->FieldByName("Id").SetAsInteger(static_cast<int32_t>(i + 1));
      rows->FieldByName("Doc").SetAsString(values[i]);
      rows->Post();
    }
  }
  driver_.closeDataBase("Filling");
  // A value the copy has to replace, not extend.
  Fill(destination_, "Docs", {{9, 99}});

  RunCopier("Docs", ctCopy);
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  driver_.openDataBase(destination_, "pw", "Reading");
  {
    Ref<IDataSetLink> rows = driver_.openTable("Reading", "Docs");
    rows->Open();
    std::vector<std::string> copied;
    for (rows->First(); !rows->Eof(); rows->Next()) {
      // Ids read back as 1, 2, 3 in order, showing that the pre-filled row 9 was emptied away.
      EXPECT_EQ(static_cast<int32_t>(copied.size() + 1), rows->FieldByName("Id").AsInteger());
      copied.push_back(rows->FieldByName("Doc").AsString());
    }
    EXPECT_EQ(values, copied);
  }
  driver_.closeDataBase("Reading");
}

// A copier whose pairing of fields by name fails for the field "Name".
class NameRefusingCopier : public TCopier {
 public:
  explicit NameRefusingCopier(std::string failure) : failure_(std::move(failure)) {}

 protected:
  // The comparison is case-insensitive through SameText and throws only when the first name is
  // Name, so every other field pairs normally.
  bool FieldNamesEqual(const std::string& a, const std::string& b) const override {
    if (SameText(a, "Name")) throw Exception(failure_);
    return TCopier::FieldNamesEqual(a, b);
  }

 private:
  std::string failure_;
};

TEST_F(Copier, AFieldThatCannotBePairedIsReportedAndLeftOut) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  // Pairing by name fails for one field: that field is dropped, the rest
  // of the record is copied, and the failure is reported once.
  NameRefusingCopier copier("no name pairing");
  RunCopier("Orders", ctCopy, &copier);
  // The Name value is empty in both copied rows, while their Ids arrive.
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre("1,", "2,"));
  // The failure text arrives with kind 1 and the context as its first argument, and only once
  // although both records are copied.
  EXPECT_THAT(messages_, ElementsAre("1:no name pairing [link field Name]"));
}

TEST_F(Copier, MoveKeepsTheSourceOfATableWithAFieldLeftOut) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  Fill(source_, "Items", {{5, 1}});
  // The names of Orders are not copied: removing its source would lose them.
  NameRefusingCopier copier("no name pairing for a move");
  // Orders had a field left out, so it counts as unfinished and keeps its source; Items finished
  // and is moved out of the source.
  RunCopier("Orders\r\nItems", ctMove, &copier);
  EXPECT_THAT(RowsOf(source_, "Orders"), ElementsAre("1,10", "2,20"));
  EXPECT_THAT(RowsOf(source_, "Items"), ElementsAre());
  EXPECT_THAT(RowsOf(destination_, "Items"), ElementsAre("5,1"));
}

TEST_F(Copier, StartAndFinishCarryTheFileNamesForTheirTemplate) {
  Fill(source_, "Orders", {{1, 10}, {2, 20}});
  std::vector<std::string> reports;
  TCopier copier;
  copier.Script().SetText("Orders");
  auto source = Database(source_), destination = Database(destination_);
  copier.Run(source.get(), destination.get(), ctCopy,
             [&reports](int32_t kind, const std::string& text, int32_t, ArrayOfConst args) {
               // Start and finish send a template with %s placeholders plus the two file names as
               // arguments, so the unformatted and formatted texts are both checked.
               if (kind == 2 || kind == 3) reports.push_back(text + " | " + Format(text, args));
               // The start's third argument is expected to format as 2 in this run.
               if (kind == 2) reports.push_back(Format("total %d", {args[2]}));
             },
             false);
  const std::string names = "[" + source_ + " -> " + destination_ + "]";
  EXPECT_THAT(reports, ElementsAre("Started [%s -> %s] | Started " + names, "total 2",
                                   "Finished [%s -> %s] | Finished " + names));
}

TEST_F(Copier, AnotherCodeTakesItsTextArgumentsAsTemplate) {
  class Messenger : public TCopier {
   public:
    using TCopier::Message;
  } copier;
  // The View run leaves the event on the copier, so Message below still reaches messages_.
  RunCopier("Orders", ctView, &copier);  // the run leaves its event with the copier
  // Code 90 has no template of its own, so the text arguments "first" and "second" are joined into
  // the template and the integer 7 is dropped; the repeated call fills the same text and is
  // suppressed.
  copier.Message(90, {"first", 7, "second"});
  copier.Message(90, {"first", 7, "second"});
  EXPECT_THAT(messages_, ElementsAre("0:first, second"));
}

TEST(CopierReporting, NestedRunsReportOneStartAndFinish) {
  std::vector<int32_t> kinds;
  const TCopierMessageEvent event = [&kinds](int32_t kind, const std::string&, int32_t, ArrayOfConst) {
    kinds.push_back(kind);
  };
  // Nesting trace: start (0 to 1) reported; start (1 to 2) silent; finish (2 to 1) silent; fail (1
  // to 0) reported; finish at zero stays at zero and is reported; start (0 to 1) and finish (1 to
  // 0) reported.
  ReportCopierProgress(2, {}, event);
  ReportCopierProgress(2, {}, event);
  ReportCopierProgress(3, {}, event);
  ReportCopierProgress(4, {}, event);
  ReportCopierProgress(3, {}, event);  // stays at zero, so it reports again
  ReportCopierProgress(2, {}, event);
  ReportCopierProgress(3, {}, event);
  EXPECT_THAT(kinds, ElementsAre(2, 4, 3, 2, 3));
}

TEST(CopierReporting, AnExceptionIsReportedOncePerProcess) {
  std::vector<std::string> texts;
  const TCopierMessageEvent event = [&texts](int32_t, const std::string& text, int32_t, ArrayOfConst) {
    texts.push_back(text);
  };
  // The same exception text is reported in both passes; the memory of reported exceptions is
  // process-wide, so this text is unique to this test.
  for (int run = 0; run < 2; ++run) {
    try {
      throw Exception("copier test failure");
    } catch (...) {
      ReportCopierException("context", event);
    }
  }
  EXPECT_THAT(texts, ElementsAre("copier test failure"));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// A driver of files that start with "OTHER", so that a file of another
// registered format exists.
class OtherDriver final : public TQXDBIntf {
 public:
  // The function-local static gives the registry one instance that lives for the whole process.
  static const OtherDriver* Class() {
    static const OtherDriver driver;
    return &driver;
  }
  const char* ClassName() const override { return "OtherDriver"; }
  // Only the opening bytes of the file decide whether it belongs to this format.
  bool isDataBaseFile(const std::string& fileName) const override {
    return fileStartsWith(fileName, "OTHER");
  }
};

class UdbCopier : public Copier {};

TEST_F(UdbCopier, RegisteredForUdbFilesAndCopiesTheNamedTables) {
  const TQXDBCopier* copier = nullptr;
  for (const auto& [key, registered] : RegisteredCopiers())
    if (key == "TqxdbUDB->TqxdbUDB") copier = registered;
  ASSERT_EQ(TQXDBCopier4UDB::Class(), copier);
  Fill(source_, "Orders", {{1, 10}});
  Fill(source_, "Items", {{5, 1}});
  TStringList tables;
  tables.Add("Items");
  // With a table list only Items is copied; Orders in the destination stays empty.
  EXPECT_TRUE(copier->Copy(source_, "pw", &tables, "pw", destination_));
  EXPECT_THAT(RowsOf(destination_, "Items"), ElementsAre("5,1"));
  EXPECT_THAT(RowsOf(destination_, "Orders"), ElementsAre());

  const std::string text = dir_.WriteFile("other.db", "not a database at all");
  // A file that no registered driver recognises is refused with an exception.
  EXPECT_THROW(copier->Copy(source_, "pw", &tables, "pw", text), EQXDBIntfUnsupportedDbFormat);
  registerDriver("other", OtherDriver::Class());
  // Once the other driver is registered, its file is a known format that is not UDB, so Copy
  // returns false instead of throwing.
  EXPECT_FALSE(copier->Copy(source_, "pw", &tables, "pw", dir_.WriteFile("other.oth", "OTHER file")));
}

}  // namespace
}  // namespace qx

namespace qx {
namespace {

// One value through a field pair of two types, as the copier converts it.
class FieldConversion : public testing::UdbDriverTest {
 protected:
  // The stored text of the destination field (dates as their day number)
  // and the copier messages.
  std::pair<std::string, std::vector<std::string>> Convert(const std::string& from, const std::string& to,
                                                           const Variant& value) {
    // A counter makes fresh file names for each call, so cases never share files or leftover rows.
    const std::string name = "c" + std::to_string(++files_);
    const std::string source = Create(name + "s.udb", {"T, 1, 1024", "1, Id, L, 4", "2, V, " + from});
    const std::string destination = Create(name + "d.udb", {"T, 1, 1024", "1, Id, L, 4", "2, V, " + to});
    driver_.openDataBase(source, "pw", "Conv");
    {
      Ref<IDataSetLink> rows = driver_.openTable("Conv", "T");
      rows->Open();
      rows->Append();
      rows->FieldByName("Id").SetAsInteger(1);
      rows->FieldByName("V").SetValue(value);
      rows->Post();
    }
    driver_.closeDataBase("Conv");

    std::vector<std::string> messages;
    TUdbDatabase s, d;
    for (auto [database, file] : {std::pair{&s, source}, std::pair{&d, destination}}) {
      database->SetFileName(file);
      database->SetAlias(file);
      database->SetPassword("pw");
      database->Open();
    }
    TCopier copier;
    // No script text is set, so the run takes every table, here only T with its one record.
    copier.Run(&s, &d, ctCopy,
               [&messages](int32_t kind, const std::string& text, int32_t, ArrayOfConst args) {
                 if (kind == 0 || kind == 1) messages.push_back(Format(text, args));
               },
               false);
    TDataSet& stored = *d.FindTable("T")->DataSet();
    stored.Open();
    stored.First();
    const TField& field = stored.FieldByName("V");
    // Date fields are read as their numeric day value so that conversions to and from dates
    // compare exactly.
    const std::string text = field.DataType() == ftDate ? FloatToStr(field.AsFloat()) : field.AsString();
    return {text, messages};
  }

  int files_ = 0;
};

// Each case lists the source and destination field types, the stored value, the expected stored
// text and the expected messages; every conversion between different types reports a type
// mismatch, and values that do not fit add an Invalid message and store 0.
TEST_F(FieldConversion, TableOfTypePairs) {
  const std::string type = "Type mismatch: Table 'T': Fields V -> V.";
  const std::string size = "Size mismatch: Table 'T': Fields V -> V.";
  const struct {
    const char* from;
    const char* to;
    Variant value;
    std::string stored;
    std::vector<std::string> messages;
  } cases[] = {
      {"S, 10", "S, 20", Variant(std::string("abc")), "abc", {size}},
      {"S, 10", "L, 4", Variant(std::string("12.5")), "12", {type}},
      {"S, 10",
       "L, 4",
       Variant(std::string("x")),
       "0",
       {type, "Invalid to Integer: Table 'T': Fields V -> V."}},
      {"S, 10",
       "N, 8",
       Variant(std::string("x")),
       "0",
       {type, "Invalid to Double: Table 'T': Fields V -> V."}},
      {"W, 8", "D, 4", Variant(int64_t{2 * 86400000}), "2", {type}},
      {"W, 8", "L, 4", Variant(int64_t{77}), "77", {type}},
      {"D, 4", "W, 8", Variant(3.0), "259200000", {type}},
      {"V, 2", "S, 10", Variant(std::string("\x01\xAB", 2)), "01AB", {type}},
      {"S, 10", "V, 4", Variant(std::string("01AB")), std::string("\x01\xAB\0\0", 4), {type}},
      {"L, 4", "S, 10", Variant(int32_t{42}), "42", {type}},
      // Numbers the destination cannot hold are refused like texts that are
      // no numbers, never wrapped.
      {"S, 12",
       "L, 4",
       Variant(std::string("99999999999")),
       "0",
       {type, "Invalid to Integer: Table 'T': Fields V -> V."}},
      {"S, 12", "L, 4", Variant(std::string("-2147483648")), "-2147483648", {type}},
      {"W, 8",
       "L, 4",
       Variant(int64_t{5000000000}),
       "0",
       {type, "Invalid to Integer: Table 'T': Fields V -> V."}},
      {"S, 10",
       "I, 2",
       Variant(std::string("40000")),
       "0",
       {type, "Invalid to Integer: Table 'T': Fields V -> V."}},
      {"W, 8", "I, 2", Variant(int64_t{-32768}), "-32768", {type}},
      {"S, 10",
       "W, 8",
       Variant(std::string("1e30")),
       "0",
       {type, "Invalid to Comp: Table 'T': Fields V -> V."}},
      {"N, 8", "L, 4", Variant(3e9), "0", {type, "Invalid to Integer: Table 'T': Fields V -> V."}},
      {"S, 10",
       "D, 4",
       Variant(std::string("1e12")),
       "0",
       {type, "Invalid to Date: Table 'T': Fields V -> V."}},
  };
  // Each case runs on its own file pair, and a failure names its type pair.
  for (const auto& c : cases) {
    const auto [stored, messages] = Convert(c.from, c.to, c.value);
    EXPECT_EQ(c.stored, stored) << c.from << " -> " << c.to;
    EXPECT_EQ(c.messages, messages) << c.from << " -> " << c.to;
  }
}

}  // namespace
}  // namespace qx
